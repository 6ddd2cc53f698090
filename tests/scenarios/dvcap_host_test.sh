#!/usr/bin/env bash
# dvcap's own faults as a user meets them, each a run of dvcap.exe:
#  - an executable name outside ASCII reads and writes the buffer's own settings key;
#  - a long clip stopped early ends at once (only the captured frames are hashed);
#  - a chart or report path that cannot be written, a missing spill directory and a
#    spill volume without room above the reserve refuse the run before it starts
#    (exit 2, in words; --force runs anyway), as does --properties without a display;
#  - a pause point at the source's last frame ends the run with a line, not at the
#    time limit;
#  - on a small tmpfs (skipped where mounting is not allowed): an output volume that
#    fills up ends the run at once ("output: disk full", exit 1), and a report that
#    does not fit is an error (exit 2) in words.
#
#   dvcap_host_test.sh WINE_RUN DVCAP_EXE WORK_DIR
set -u
wine_run=$1
dvcap_built=$2
work=$3
mkdir -p "$work"
cd "$work" || exit 1
mnt=$work/vol
mkdir -p "$mnt"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; }
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- stdout"; cat dvcap.out 2>/dev/null
    echo "--- stderr"; cat dvcap.err 2>/dev/null
    exit 1
}
win() { echo "Z:${1//\//\\}"; }
# run EXE LIMIT ARGS...: dvcap with a time limit of its own; rc holds its status.
run() {
    local exe=$1 limit=$2
    shift 2
    rm -f dvcap.out dvcap.err
    timeout "$limit" "$wine_run" "$exe" "$@" >dvcap.out 2>dvcap.err
    rc=$?
    sed -i 's/\r$//' dvcap.out dvcap.err
    [ "$rc" -ne 124 ] || fail "dvcap did not end within $limit s: $*"
}

# 1. A name outside ASCII: the reserve the run sets is the one dvcap reads back.
exe=$work/dvcäp.exe
cp "$dvcap_built" "$exe"
run "$exe" 120 --frames 30 --fast --no-output --spill-reserve 2048 --force
grep -q 'the 2 GB reserve' dvcap.err || fail "dvcäp.exe did not read its own 2 GB reserve"
echo "a name outside ASCII: the run's 2 GB reserve read back"

# 2. The largest clip, stopped after 300 frames: the check hashes what it compares. At
# 600 fps, not as fast as the graph takes frames: a busy machine then drops some.
run "$dvcap_built" 120 --frames 10000000 --source-fps 600 --stop-after 300 --no-output --timeout 60
[ "$rc" -eq 0 ] || fail "a clip stopped early ended with $rc"
grep -q '^  output                      : identical to the input frame for frame ([0-9]* frames)$' dvcap.out ||
    fail "not the some 300 frames captured"
echo "a long clip stopped early: checked and ended at once"

# 3. Paths and volumes refused before the run.
refused() { # what (the words expected in the summary)
    [ "$rc" -eq 2 ] || fail "$1: exit status $rc, not 2"
    grep -q "$1" dvcap.out || fail "no words for: $1"
    if grep -q ' s  run$' dvcap.err; then fail "$1: the graph ran first"; fi
}
missing=$(win "$work/no-such-dir")
run "$dvcap_built" 60 --frames 30 --fast --no-output --report "$missing\\r.json"
refused 'could not write the report .*r.json (its directory does not exist)'
run "$dvcap_built" 60 --frames 30 --fast --no-output --chart "$missing\\c.svg"
refused 'could not write the chart .*c.svg (its directory does not exist)'
run "$dvcap_built" 60 --frames 30 --fast --no-output --spill "$missing\\take.dat"
refused 'the spill directory .*no-such-dir\\ does not exist; --force runs anyway'
run "$dvcap_built" 60 --frames 30 --fast --no-output --spill "$missing\\take.dat" --force --ram 0
[ "$rc" -eq 1 ] || fail "--force with a missing spill directory: exit $rc, not 1"
# With dvcap's RAM tier the same backlog never reaches the spill side: nothing is lost.
run "$dvcap_built" 60 --frames 30 --fast --no-output --spill "$missing\\take.dat" --force
[ "$rc" -eq 0 ] || fail "--force with a missing spill directory and the RAM tier: exit $rc, not 0"
grep -q '^  RAM tier *: .* no frame in a spill file$' dvcap.out || fail "the RAM tier did not carry the backlog"
run "$dvcap_built" 60 --frames 30 --fast --no-output --properties
refused 'property page (--properties needs a display; DISPLAY is not set)'
echo "refused before the run: bad report and chart paths, a missing spill directory, no display"

# 4. The pause point at the last frame: the source ends while pausing.
run "$dvcap_built" 60 --frames 100 --fast --pause-at 99 --no-output --timeout 30
[ "$rc" -le 1 ] || fail "a pause at the last frame ended with $rc"
grep -q 'the source ended while pausing' dvcap.err || fail "no line for the source's end while pausing"
echo "a pause at the last frame: the run ends with the source"

# 5. Small volumes.
if ! mount -t tmpfs -o size=8m tmpfs "$mnt" 2>mount.err; then
    echo "SKIP (the rest): this machine does not allow mounting a tmpfs: $(cat mount.err)"
    exit 0
fi
run "$dvcap_built" 120 --frames 300 --fast --output "$(win "$mnt/out.dv")" --chart "$(win "$work/c.svg")" --spill-reserve 0
[ "$rc" -eq 1 ] || fail "a full output volume: exit $rc, not 1"
grep -q '^  run aborted                 : output: disk full, [0-9]* frame(s) reached the output$' dvcap.out ||
    fail "no 'output: disk full' line"
grep -q ' s  run ended: output: disk full' dvcap.err || fail "the run did not end at the abort"
echo "a full output volume: the run ends at once, in words"
# The volume full after the check before the run: the report cannot be written.
rm -f "$mnt/out.dv" "$mnt"/*.svg
dd if=/dev/zero of="$mnt/fill" bs=4096 count=2048 2>/dev/null
run "$dvcap_built" 120 --frames 30 --fast --no-output --report "$(win "$mnt/r.json")" --spill "$(win "$work/take.dat")"
[ "$rc" -eq 2 ] || fail "a report that does not fit: exit $rc, not 2"
grep -q 'dvcap: cannot write the report .*r.json: .*(0x80070070)' dvcap.err || fail "no disk full words for the report"
echo "a report that does not fit: an error in words"
exit 0
