#!/usr/bin/env bash
# Runs every benchmark of a build: each bench_* executable in BUILD_DIR/bench (pinned to one
# core when taskset is there), then every other executable bench/*.sh with BUILD_DIR.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

pin=()
if command -v taskset > /dev/null 2>&1 && taskset -c 0 true 2> /dev/null; then
  pin=(taskset -c 0)
fi

status=0
found=0
shopt -s nullglob
for exe in "$build"/bench/bench_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  found=1
  echo "== $(basename "$exe")"
  "${pin[@]}" "$exe" || { echo "$(basename "$exe") failed" >&2; status=1; }
done
if [ $found -eq 0 ]; then
  echo "no bench_* executables in $build/bench" >&2
fi

for script in "$here"/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  [ -x "$script" ] || continue
  echo "== $(basename "$script")"
  "$script" "$build" || { echo "$(basename "$script") failed" >&2; status=1; }
done
exit $status
