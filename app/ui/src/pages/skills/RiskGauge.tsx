import { cn } from "../../lib/cn";
import { gaugeColor, gaugeGeometry, LEVEL_LABEL, LEVEL_TEXT, scoreLevel } from "./report";

// The half-circle score gauge (size 90 in the summary banner, 72 on a location card).
export function RiskGauge({ score, size }: { score: number; size: number }) {
  const g = gaugeGeometry(size, score);
  const level = scoreLevel(score);
  return (
    <div className="flex shrink-0 flex-col items-center" data-gauge={size}>
      <svg width={g.width} height={g.height} viewBox={`0 0 ${g.width} ${g.height}`} aria-label={`Risk score ${score} of 100`}>
        <path d={g.arch} fill="none" stroke="#e5e7eb" strokeWidth={6} strokeLinecap="round" />
        {score > 0 && (
          <path
            d={g.arch}
            fill="none"
            stroke={gaugeColor(score)}
            strokeWidth={6}
            strokeLinecap="round"
            strokeDasharray={`${g.filled} ${g.length}`}
          />
        )}
        <text
          x={g.scoreAt[0]}
          y={g.scoreAt[1]}
          textAnchor="middle"
          fontSize={18}
          fontFamily="var(--font-mono)"
          fontWeight={600}
          fill="currentColor"
        >
          {score}
        </text>
        <text x={g.outOfAt[0]} y={g.outOfAt[1]} textAnchor="middle" fontSize={8} fill="#6b7280">
          / 100
        </text>
      </svg>
      <span className={cn("text-[10px] font-semibold uppercase tracking-wide", LEVEL_TEXT[level])}>{LEVEL_LABEL[level]}</span>
    </div>
  );
}
