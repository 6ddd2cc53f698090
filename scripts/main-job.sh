#!/usr/bin/env bash
# What the main job runs once the build and prefix exist (called by run.sh, which sets
# ZV_BUILD_DIR, WINEPREFIX and ZV_WINE_LOADER for the chosen architecture): the capture
# demo of scripts/dvcap-demo.sh. Arguments replace the demo's dvcap options when given
# (see `dvcap.exe --help`).
set -euo pipefail
if [ $# -eq 0 ]; then
    exec "$(dirname "${BASH_SOURCE[0]}")/dvcap-demo.sh"
fi
bin=$ZV_BUILD_DIR/bin
wine=${ZV_WINE_LOADER:-wine64}
"$wine" regsvr32 /s "$bin/ZVDVBuffer.ax"
exec "$wine" "$bin/dvcap.exe" "$@"
