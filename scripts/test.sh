#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs CTest under Wine.
#
# Without ZV_ARCH and ZV_BUILD_DIR: both architectures, x86-64 (build/x64) and x86
# (build/x86, whose suite also registers both modules side by side), built one after
# the other and tested at the same time (each in its own Wine prefix; the x86 output is
# shown when the x86-64 run has ended; ZV_TEST_SERIAL=1 runs them one after the other).
# The exit status is non-zero when either failed. With ZV_ARCH (x86_64 or i686) or
# ZV_BUILD_DIR: that one build only (x86-64 unless ZV_ARCH says otherwise).
# Arguments go to CTest.
if [ -z "${ZV_ARCH:-}" ] && [ -z "${ZV_BUILD_DIR:-}" ]; then
    ZV_ARCHS="x86_64 i686"
fi
# The formatting check below needs clang-format beside the build's packages.
ZV_EXTRA_PACKAGES="clang-format ${ZV_EXTRA_PACKAGES:-}"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# zv_run_tests ARGS...: the current architecture's suite; ends its prefix's processes.
zv_run_tests() {
    local rc=0
    echo "== running the tests ($ZV_ARCH_LABEL, $ZV_BUILD_DIR): a line as each suite starts and ends"
    ctest --test-dir "$ZV_BUILD_DIR" --output-on-failure -j "${ZV_TEST_JOBS:-4}" "$@" || rc=$?
    wineserver -w || true
    return $rc
}

rc=0
summary=()
note() { # label, exit code, seconds
    if [ "$2" -eq 0 ]; then
        summary+=("$1: passed ($3 s)")
    else
        summary+=("$1: FAILED ($3 s, ctest exit $2)")
        rc=$2
    fi
}

# The checked-in .clang-format stays applied: a file that differs fails the command
# (after the tests have run, so one run shows both).
frc=0
"$ZV_ROOT/scripts/check-format.sh" || frc=$?
if [ $frc -eq 0 ]; then
    summary+=("formatting: passed")
else
    summary+=("formatting: FAILED (scripts/check-format.sh lists the files)")
fi

# The layers stay layers: no file includes (and no library links) a layer above its own.
if "$ZV_ROOT/scripts/check-layers.sh"; then
    summary+=("layers: passed")
else
    summary+=("layers: FAILED (scripts/check-layers.sh lists the includes)")
    frc=1
fi

# The prefixes the tests use beside the build's own, made now and not while the tests
# run: the registration round trips' and the property page's prefixes of each build,
# and the fresh one of the side-by-side registration test, which the x86 build has when
# both are built. Each is some 1.3 GB of files, made at the same time.
echo "== making the Wine prefixes of the tests (about a minute on a fresh build)"
prep=()
for a in "${zv_archs[@]}"; do
    zv_use_arch "$a"
    zv_make_prefix "$ZV_BUILD_DIR/wineprefix-reg" &
    prep+=($!)
    # The property page suite's own prefix (tests/page: Wine's null display driver).
    zv_make_prefix "$ZV_BUILD_DIR/wineprefix-page" &
    prep+=($!)
    if [ "$ZV_ARCH" = i686 ] && zv_has_arch x86_64; then
        sbs=$ZV_BUILD_DIR/wineprefix-side-by-side
        # Under set -e a failing last command of an && list ends the script, and
        # wineserver -k fails when no server runs there: the second run in a checkout
        # ended silently right after its build.
        if [ -d "$sbs" ]; then
            WINEPREFIX=$sbs wineserver -k 2>/dev/null || true
        fi
        rm -rf "$sbs"
        (zv_make_prefix "$sbs" && touch "$sbs/.zv-fresh") &
        prep+=($!)
    fi
done
for p in "${prep[@]}"; do
    wait "$p" || true
done

# The build and the new prefixes leave gigabytes of unwritten data in the page cache,
# which the kernel writes back about 30 s later, in the middle of the scenario tests.
# While it does, one spill write can take half a second or more, and a test that plays
# a tape many times faster than real time sees the filter drop frames at its input, as
# it must when the disk falls behind. Write that data out before the tests.
sync

start=$SECONDS
if [ ${#zv_archs[@]} -gt 1 ] && [ "${ZV_TEST_SERIAL:-0}" != 1 ]; then
    # The later architectures in the background, their output kept until the first ends.
    pids=() logs=() labels=() tails=()
    for a in "${zv_archs[@]:1}"; do
        zv_use_arch "$a"
        log=$ZV_BUILD_DIR/test-output.log
        zv_run_tests "$@" >"$log" 2>&1 &
        pids+=($!) logs+=("$log") labels+=("$ZV_ARCH_LABEL")
        # Its suites' start and end lines as they come, marked; the whole log at the end.
        label=$ZV_ARCH_LABEL
        (tail -n +1 --pid="${pids[-1]}" -F "$log" 2>/dev/null | grep --line-buffered -E '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test)' |
            sed -u "s/^ */[$label] /") &
        tails+=($!)
    done
    zv_use_arch "${zv_archs[0]}"
    arc=0
    zv_run_tests "$@" || arc=$?
    note "$ZV_ARCH_LABEL" $arc $((SECONDS - start))
    for i in "${!pids[@]}"; do
        arc=0
        wait "${pids[$i]}" || arc=$?
        wait "${tails[$i]}" || true # tail ends with the run it follows
        echo "== ${labels[$i]}: the whole output"
        cat "${logs[$i]}"
        note "${labels[$i]}" $arc $((SECONDS - start))
    done
else
    for a in "${zv_archs[@]}"; do
        zv_use_arch "$a"
        arc=0
        zv_run_tests "$@" || arc=$?
        note "$ZV_ARCH_LABEL" $arc $((SECONDS - start))
        start=$SECONDS
    done
fi
echo "== summary"
printf '   %s\n' "${summary[@]}"
[ $rc -eq 0 ] && [ $frc -ne 0 ] && rc=$frc
exit $rc
