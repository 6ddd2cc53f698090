#!/usr/bin/env bash
# The disk guard on small volumes of a fixed size: a tmpfs mounted for each case, named
# to the scenario tests' DiskGuardVolume cases in ZV_GUARD_VOLUME.
#
#   disk_guard_test.sh WINE_RUN SCENARIO_TESTS_EXE WORK_DIR
#
# Skips (exit 77) where this machine does not allow mounting a tmpfs.
#
# The test executable runs under a name of its own, so that the settings its cases set
# under their host key reach no other test running at the same time.
set -u
wine_run=$1
tests_built=$2
work=$3
. "${BASH_SOURCE%/*}/tmpfs_volume.sh"
tmpfs_volume vol
tests=$work/scenario_guard.exe
cp "$tests_built" "$tests"

failed=0
run_case() { # gtest name
    echo "== $1 on $(df -h --output=size,avail,target "$mnt" | tail -1)"
    if ! ZV_GUARD_VOLUME="Z:${mnt//\//\\}" timeout 240 "$wine_run" "$tests" --gtest_filter="DiskGuardVolume.$1" \
        >"$work/$1.log" 2>&1; then
        failed=1
        echo "FAIL: $1"
    fi
    tr -d '\r' <"$work/$1.log" | grep -E '^\[ *(OK|FAILED|SKIPPED) *\]|Failure|Expected|Which is|actual|^  ' | head -60
    # A case that reports itself skipped here would test nothing.
    if grep -q '^\[  SKIPPED \]' "$work/$1.log"; then
        failed=1
        echo "FAIL: $1 was skipped with the volume mounted"
    fi
}

try_mount 48m
run_case ReserveIsNeverCutInto

try_mount 48m
run_case ResumesOnceTheVolumeHasRoomAgain

try_mount 64k
run_case SmallerThanOneFrame

try_mount 8m ro
run_case ReadOnly

exit $failed
