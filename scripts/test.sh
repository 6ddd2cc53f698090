#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs CTest under Wine.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
echo "== running the tests"
rc=0
ctest --test-dir "$ZV_BUILD_DIR" --output-on-failure -j "${ZV_TEST_JOBS:-4}" "$@" || rc=$?
wineserver -w || true
exit $rc
