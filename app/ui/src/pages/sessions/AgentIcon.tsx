import type { ReactNode } from "react";
import { cn } from "../../lib/cn";

// Rounded squares in the family colour with a white glyph, drawn on a 40 by 40 grid.
const W = { stroke: "#fff", strokeWidth: 3, fill: "none", strokeLinecap: "round", strokeLinejoin: "round" } as const;

export const agentIcons: Record<string, { color: string; glyph: ReactNode }> = {
  "claude-code": {
    color: "#D97757",
    glyph: (
      <g {...W}>
        <path d="M12 25 20 13l8 12" />
        <path d="M15 21h10" />
      </g>
    ),
  },
  cursor: {
    color: "#000000",
    glyph: (
      <g>
        <path d="M20 9 31 20 20 31 9 20Z" fill="#fff" />
        <path d="M20 15 25 20 20 25 15 20Z" fill="#000" />
      </g>
    ),
  },
  "github-copilot": {
    color: "#24292F",
    glyph: (
      <g {...W}>
        <path d="M10 18a10 8 0 0 1 20 0" />
        <circle cx="16" cy="21" r="1.6" fill="#fff" stroke="none" />
        <circle cx="24" cy="21" r="1.6" fill="#fff" stroke="none" />
        <path d="M15 26q5 4 10 0" />
      </g>
    ),
  },
  openclaw: {
    color: "#01696F",
    glyph: (
      <g {...W}>
        <path d="M26 13.5A9 9 0 1 0 29 20" />
        <path d="M23 11h7v7M30 11l-7 7" />
      </g>
    ),
  },
  gemini: {
    color: "#1A73E8",
    glyph: (
      <g fill="#fff">
        <path d="M20 8q2 12 0 24q-2-12 0-24Z" />
        <path d="M8 20q12-2 24 0q-12 2-24 0Z" opacity="0.5" />
      </g>
    ),
  },
  windsurf: {
    color: "#7C3AED",
    glyph: (
      <g {...W}>
        <path d="M9 23q5-8 11 0t11 0" />
      </g>
    ),
  },
  devin: {
    color: "#F97316",
    glyph: (
      <g>
        <rect x="11" y="11" width="18" height="18" rx="4" {...W} />
        <circle cx="20" cy="20" r="3" fill="#fff" />
      </g>
    ),
  },
  codex: {
    color: "#10A37F",
    glyph: (
      <g {...W} strokeWidth={2.5}>
        <path d="M14 14 8 20l6 6M26 14l6 6-6 6M22 12l-4 16" />
      </g>
    ),
  },
  unknown: {
    color: "#6b7280",
    // A terminal symbol of three fifths of the square (24 of 40), centred.
    glyph: (
      <svg x="8" y="8" width="24" height="24" viewBox="0 0 24 24" {...W} strokeWidth={2.5}>
        <path d="M5 7l5 5-5 5M13 18h6" />
      </svg>
    ),
  },
};

// The icon of a family name; nothing for a name outside the table.
export function AgentIcon({ agent, className }: { agent: string; className?: string }) {
  const icon = Object.hasOwn(agentIcons, agent) ? agentIcons[agent] : undefined;
  if (!icon) return null;
  return (
    <svg viewBox="0 0 40 40" width={40} height={40} className={cn("shrink-0", className)} role="img" aria-label={agent} data-agent={agent}>
      <rect width="40" height="40" rx="10" fill={icon.color} />
      {icon.glyph}
    </svg>
  );
}
