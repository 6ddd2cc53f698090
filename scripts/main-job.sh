#!/usr/bin/env bash
# What the main job runs once the build and prefix exist (called by run.sh, which sets
# ZV_BUILD_DIR, WINEPREFIX and ZV_WINE_LOADER for the chosen architecture).
set -euo pipefail
bin=$ZV_BUILD_DIR/bin
wine=${ZV_WINE_LOADER:-wine64}
echo "== registering the test module with regsvr32 in $WINEPREFIX"
"$wine" regsvr32 "$bin/ZVTestModule.ax"
echo "== running the graph smoke program"
"$wine" "$bin/graph_smoke.exe" "$@"
