#!/usr/bin/env bash
# The capture host killed mid-capture (SIGKILL of its Wine process, as a crash would end
# it) leaves no spill file behind: the spill files are delete-on-close, and the wineserver
# closes a dead process's handles. The wineserver itself is left alone.
#
#   host_killed_test.sh WINE_RUN DVCAP_EXE WORK_DIR
#
# dvcap captures fast into WORK_DIR/spill with a consumer stalled at its fifth frame, so
# that at the kill one spill file is open for reading, several are queued and one is
# being written. Passes when every spill file is gone within 2 s of the kill.
set -u
wine_run=$1
dvcap=$2
work=$3
spill=$work/spill
mkdir -p "$spill"
rm -f "$spill"/*

# A Windows path for the spill base, so that it does not depend on the current drive.
win_spill="Z:${spill//\//\\}\\take.dat"
"$wine_run" "$dvcap" --fast --frames 0 --no-output --quiet --stall-every 5 --stall-ms 60000 \
    --spill "$win_spill" >"$work/dvcap.log" 2>&1 &
pid=$!

count() { find "$spill" -maxdepth 1 -name 'take(*)' | wc -l; }
# Up to 30 s for three spill files: one read, one or more queued, one being written.
for _ in $(seq 1 600); do
    [ "$(count)" -ge 3 ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
before=$(count)
echo "spill files before the kill: $before"
ls -l "$spill"
if [ "$before" -lt 3 ]; then
    echo "FAIL: dvcap did not get three spill files on disk within 30 s"
    kill -9 "$pid" 2>/dev/null
    cat "$work/dvcap.log"
    exit 1
fi

kill -9 "$pid"
start=$(date +%s%N)
left=$before
for _ in $(seq 1 40); do
    left=$(count)
    [ "$left" -eq 0 ] && break
    sleep 0.05
done
ms=$(( ($(date +%s%N) - start) / 1000000 ))
wait "$pid" 2>/dev/null
if [ "$left" -ne 0 ]; then
    echo "FAIL: $left spill files still on disk ${ms} ms after the host was killed:"
    ls -l "$spill"
    exit 1
fi
echo "all $before spill files gone ${ms} ms after the kill"
exit 0
