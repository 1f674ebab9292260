#!/usr/bin/env bash
# The web front end's Overview render benchmark (bench/ui/overview_render.mjs); needs app/ui built
# with its node_modules and Debian's chromium. BUILD_DIR is not used.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node > /dev/null 2>&1 || [ ! -d "$here/../app/ui/node_modules" ]; then
  echo "overview_render skipped: node or app/ui/node_modules missing"
  exit 0
fi
exec node "$here/ui/overview_render.mjs"
