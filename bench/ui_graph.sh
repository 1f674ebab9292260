#!/usr/bin/env bash
# The provenance graph page's frame times in Chromium (bench/ui/graph.mjs); BUILD_DIR is not used.
set -euo pipefail
exec node "$(cd "$(dirname "$0")" && pwd)/ui/graph.mjs"
