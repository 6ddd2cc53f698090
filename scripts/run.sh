#!/usr/bin/env bash
# The main job: builds the module and runs the demo capture under Wine.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
rc=0
"$ZV_ROOT/scripts/main-job.sh" "$@" || rc=$?
wineserver -w || true
exit $rc
