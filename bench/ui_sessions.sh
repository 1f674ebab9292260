#!/usr/bin/env bash
# The Sessions page's front-end benchmarks (needs app/ui/node_modules and Chromium): the
# virtualised group scrolled through 10,000 sessions against 100, and parsePromptText on 1 MiB
# captures cut short against the plain pattern.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ui="$here/../app/ui"
if [ ! -d "$ui/node_modules" ] || ! command -v node > /dev/null 2>&1; then
  echo "ui_sessions: skipped (app/ui/node_modules or node missing)"
  exit 0
fi
status=0
HV_UI_HARNESS="${1:-$here/../build}/ui-harness" node "$here/ui/sessions_scroll.mjs" || status=1
(cd "$ui" && node node_modules/vitest/vitest.mjs bench --run src/pages/sessions/promptParse.bench.ts) || status=1
exit $status
