#!/usr/bin/env bash
# The main job: builds the module and runs the demo capture under Wine.
#
#   ./scripts/run.sh [--x86] [ARGS...]
#
# --x86 builds the 32-bit tree (build/x86; installs the i686 cross compiler and Wine's
# 32-bit part, wine32:i386, when missing) and runs the main job with the 32-bit module
# and 32-bit programs; ZV_ARCH=i686 does the same. Other arguments go to the main job.
if [ "${1:-}" = --x86 ]; then
    ZV_ARCH=i686
    shift
fi
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
# dvcap's --properties opens the buffer's property page: it needs the user's display.
for arg in "$@"; do
    if [ "$arg" = --properties ] && [ -n "$ZV_USER_DISPLAY" ]; then
        export DISPLAY=$ZV_USER_DISPLAY
    fi
done
echo "== main job ($ZV_ARCH_LABEL, $ZV_BUILD_DIR)"
rc=0
"$ZV_ROOT/scripts/main-job.sh" "$@" || rc=$?
wineserver -w || true
exit $rc
