#!/usr/bin/env bash
# What the main job runs once the build and prefix exist (called by run.sh).
set -euo pipefail
bin=$ZV_BUILD_DIR/bin
echo "== registering the test module with regsvr32 in $WINEPREFIX"
wine64 regsvr32 "$bin/ZVTestModule.ax"
echo "== running the graph smoke program"
wine64 "$bin/graph_smoke.exe" "$@"
