#!/usr/bin/env bash
# Compile-time report from a Ninja build's .ninja_log: the summed duration of every build step
# (the CPU the build cost, one core per step), the number of steps and the slowest translation units.
#   scripts/build-report.sh [BUILD_DIR] [COUNT]     (default: build, 20)
# Ninja appends a line per step each time it runs, so a target rebuilt later appears more than once:
# only the last line per output counts, and outputs that no longer exist are left out.
set -euo pipefail
build="${1:-build}"
count="${2:-20}"
log="$build/.ninja_log"
if [ ! -r "$log" ]; then
  echo "build-report: no $log (build first)" >&2
  exit 1
fi
case "$count" in
  '' | *[!0-9]*) echo "build-report: COUNT must be a number" >&2; exit 2 ;;
esac

# One line per output: "<milliseconds> <output>", the last entry for that output.
steps="$(mktemp)"
trap 'rm -f "$steps"' EXIT
awk -F'\t' '
  /^#/ || NF < 4 { next }
  { if (!($4 in ms)) order[++n] = $4; ms[$4] = $2 - $1 }
  END { for (i = 1; i <= n; i++) print ms[order[i]] "\t" order[i] }
' "$log" | while IFS=$'\t' read -r ms out; do
  path="$out"
  case "$path" in /*) ;; *) path="$build/$out" ;; esac
  # Phony/verify steps leave no file; those and outputs removed since are not part of the build.
  [ -e "$path" ] && printf '%s\t%s\n' "$ms" "$out"
done > "$steps"

awk -F'\t' '
  { total += $1; n++
    if ($2 ~ /\.(o|gch|pch)$/) { ctotal += $1; cn++ } else { ltotal += $1; ln++ } }
  END {
    printf "build-report: total %.1f s over %d steps (compile %.1f s in %d translation units, link and other %.1f s in %d steps)\n",
      total / 1000, n, ctotal / 1000, cn, ltotal / 1000, ln
  }
' "$steps"

echo "slowest translation units:"
awk -F'\t' '$2 ~ /\.(o|gch|pch)$/' "$steps" | sort -t$'\t' -k1,1nr | head -n "$count" |
  awk -F'\t' '{
    tu = $2
    sub(/\.(o|gch|pch)$/, "", tu)        # foo.cpp.o -> foo.cpp
    sub(/^.*CMakeFiles\/[^\/]+\.dir\//, "", tu)
    printf "  %7.1f s  %s\n", $1 / 1000, $2 ~ /cmake_pch/ ? $2 : (dir($2) tu)
  }
  function dir(p,   d) { d = p; sub(/CMakeFiles\/.*$/, "", d); return d }'
