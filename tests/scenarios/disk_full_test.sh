#!/usr/bin/env bash
# A spill disk that fills up mid-capture: a small tmpfs mounted as the spill directory.
# The filter keeps running, loses only the frames that could not be written, and stores
# frames again once there is space; the graph stops cleanly and no spill file is left.
#
#   disk_full_test.sh WINE_RUN DVCAP_EXE WORK_DIR
#
# Skips (exit 77) where this machine does not allow mounting a tmpfs.
#
# Case "space returns": a 64 MB tmpfs with a 60 MB file on it; the capture fills the
# rest, then, once the filter has gone on capturing into the full disk, the file is
# deleted and the capture goes on.
# Case "disk smaller than a spill file": an 8 MB tmpfs, nothing else on it; the output
# side can only free space once it is handed what was written.
#
# These cases are about the writes that fail, so the disk guard's reserve is off
# ("SpillReserveMB" 0): the default reserve of 1 GB would hold back every hand-over on
# a volume this small (disk_guard_test.sh covers the guard). dvcap runs under a name of
# its own, so that the setting under its host key reaches no other test.
set -u
wine_run=$1
dvcap_built=$2
work=$3
. "${BASH_SOURCE%/*}/tmpfs_volume.sh"
tmpfs_volume spill
dvcap=$work/dvcap_diskfull.exe
cp "$dvcap_built" "$dvcap"
"$wine_run" reg add 'HKCU\Software\Zelvora\Common\DVBuffer\dvcap_diskfull' /v SpillReserveMB \
    /t REG_DWORD /d 0 /f >/dev/null 2>&1 || { echo "cannot set SpillReserveMB for dvcap_diskfull"; exit 1; }

win_spill="Z:${mnt//\//\\}\\take.dat"
frames=450         # 15 s at 29.97 frames a second
frame_bytes=120000 # one DV frame
half_frames=64     # a half of the double buffer ("DVBufferSize" by default)

avail() { df -B1 --output=avail "$mnt" | tail -1 | tr -d ' '; }
# The frames the buffer has received so far, from dvcap's last progress line (one a
# second into a file); 0 before the first.
received() { sed -n 's/.* in *\([0-9][0-9]*\) .*/\1/p' "$work/dvcap.err" | tail -1 | grep . || echo 0; }

# Waits (at most $1 seconds) until the disk has no room for a frame and the buffer has
# then received more than two halves: at least one half was handed over and given back
# after the disk was full, so a write was refused and frames were lost. Not a fixed
# time, which a slow start of Wine on a busy machine can outlast.
wait_full_and_refused() {
    local pid=$1 deadline=$((SECONDS + $2)) at
    while [ "$(avail)" -ge $frame_bytes ]; do
        kill -0 "$pid" 2>/dev/null || return 1
        [ $SECONDS -lt "$deadline" ] || return 1
        sleep 0.1
    done
    at=$(received)
    echo "disk full at $at frames received"
    while [ "$(received)" -le $((at + 2 * half_frames)) ]; do
        kill -0 "$pid" 2>/dev/null || return 1
        [ $SECONDS -lt "$deadline" ] || return 1
        sleep 0.1
    done
    echo "$(received) frames received with the disk full"
}

# Runs dvcap at real-time pace into the tmpfs; $1: 1 to delete the filler file once the
# disk is full and frames were refused (0: none). Leaves the summary in
# $work/summary.txt and dvcap's exit status in $rc; its progress lines go to
# $work/dvcap.err.
run_capture() {
    # The spill path itself: no RAM tier, every frame through spill files.
    "$wine_run" "$dvcap" --frames $frames --no-output --timeout 90 --ram 0 \
        --spill "$win_spill" --chart "Z:${work//\//\\}\\$2.svg" >"$work/summary.txt" 2>"$work/dvcap.err" &
    local pid=$!
    if [ "$1" -gt 0 ]; then
        if ! wait_full_and_refused "$pid" 60; then
            echo "the disk did not fill while dvcap captured (free: $(avail) bytes)"
            tail -3 "$work/dvcap.err"
        fi
        rm -f "$mnt/filler"
        echo "filler deleted"
    fi
    wait "$pid"
    rc=$?
    cat "$work/summary.txt"
}

field() { tr -d '\r' <"$work/summary.txt" | sed -n "s/^  $1 *: *//p" | head -1; }

failed=0
check_case() { # $1 case name; $2 1 when frames must be stored again before the end
    local name=$1
    local lost out altered left stopped
    lost=$(field "frames lost" | cut -d' ' -f1)
    out=$(field "frames out (sink)")
    altered=$(field "frames altered or misplaced" | cut -d' ' -f1)
    left=$(field "spill files left")
    stretches=$(field "frames lost" | sed -n 's/.*(frames \(.*\))/\1/p')
    echo "[$name] exit $rc, lost $lost ($stretches), out $out, altered $altered, spill files left $left"
    bad() { echo "FAIL [$name]: $1"; failed=1; }
    [ "$rc" -eq 1 ] || bad "dvcap's exit status is $rc, not 1 (frames lost, nothing else wrong)"
    [ "${altered:-x}" = 0 ] || bad "frames were altered or misplaced"
    [ "${left:-x}" = 0 ] || bad "spill files were left"
    [ -n "$lost" ] && [ "$lost" -gt 0 ] || bad "no frame was lost although the disk was full"
    [ -n "$out" ] && [ "$out" -gt 0 ] || bad "no frame reached the consumer"
    # Recovery: the last lost stretch ends before the end of the clip.
    local last_end
    last_end=$(echo "$stretches" | tr ',' '\n' | tail -1 | sed 's/.*-//; s/ //g')
    if [ -n "$last_end" ] && [ "$last_end" -ge $((frames - 1)) ]; then
        bad "capture never stored frames again: every frame from the first lost one to the end of the clip is lost"
    fi
}

echo "== space returns: 64 MB tmpfs holding a 60 MB file; the file goes once the disk is full"
try_mount 64m
head -c 60M /dev/zero >"$mnt/filler"
df -h "$mnt" | tail -1
run_capture 1 space-returns
check_case space-returns

echo "== disk smaller than a spill file: 8 MB tmpfs"
try_mount 8m
run_capture 0 smaller-than-a-spill-file
check_case smaller-than-a-spill-file

exit $failed
