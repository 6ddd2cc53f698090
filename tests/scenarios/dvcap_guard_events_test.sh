#!/usr/bin/env bash
# dvcap as a user runs it against the real buffer's disk guard, on a spill volume of a
# fixed size (a tmpfs, so that no other program's files change its free space):
#  - a 24 MB limit while the consumer takes a third of what the source delivers: the
#    line before the run gives the volume's room, and the buffer's own count of free
#    bytes agrees with it within what the run wrote; the progress line shows the spill
#    time left; the warning comes exactly once on stderr and names the limit; the spill
#    files never held more than the limit; "disk guard" events at the rate of every
#    event, as many as the report counts, whose frames add up to those held back; the summary's "lost, disk guard" is the buffer's count; the
#    host's own settings are back afterwards;
#  - a reserve that leaves 8 MB: the warning names the reserve;
#  - a spill directory that does not exist: "spill directory unusable" at the start,
#    and no spill time left shown or warned about, as the free space is unknown.
#
#   dvcap_guard_events_test.sh WINE_RUN DVCAP_EXE WORK_DIR
#
# Skips (exit 77) where this machine does not allow mounting a tmpfs.
set -u
wine_run=$1
dvcap_built=$2
work=$3
mnt=$work/vol
mkdir -p "$mnt"
cd "$work" || exit 1
# A name of its own: the settings it writes under its host key reach no other test.
dvcap=$work/dvcap_guard.exe
cp "$dvcap_built" "$dvcap"
key='HKCU\SOFTWARE\Zelvora\Common\DVBuffer\dvcap_guard'
reg() { timeout 60 "$wine_run" reg "$@" >/dev/null 2>&1; }
cleanup() {
    mountpoint -q "$mnt" && umount "$mnt"
    reg delete "$key" /f
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- stdout"; cat dvcap.out 2>/dev/null
    echo "--- stderr"; cat dvcap.err 2>/dev/null
    echo "--- report"; cat report.json 2>/dev/null
    exit 1
}
mount_volume() { # size
    mountpoint -q "$mnt" && umount "$mnt"
    if ! mount -t tmpfs -o "size=$1" tmpfs "$mnt" 2>mount.err; then
        echo "SKIP: this machine does not allow mounting a tmpfs: $(cat mount.err)"
        exit 77
    fi
}
# A number from the report: json FIELD (the first of that name).
json() { grep -o "\"$1\": [0-9]*" report.json | head -1 | grep -o '[0-9]*$'; }
spill="Z:${mnt//\//\\}"

run_dvcap() { # arguments
    rm -f report.json dvcap.out dvcap.err
    # The disk guard acts on spill files: no RAM tier, every frame through them.
    timeout 120 "$wine_run" "$dvcap" --no-output --report report.json --ram 0 "$@" >dvcap.out 2>dvcap.err
    rc=$?
    # Text-mode output of a Windows program ends its lines in CR LF.
    sed -i 's/\r$//' dvcap.out dvcap.err
    [ "$rc" -le 1 ] || fail "dvcap ended with status $rc"
    [ -s report.json ] || fail "no report written"
}

# The host's own reserve before the runs, no limit; halves of half a second at 150
# frames a second, so that a write stalled by a busy disk does not make the buffer drop.
reg add "$key" /v SpillReserveMB /t REG_DWORD /d 4096 /f || fail "cannot write $key"
reg add "$key" /v DVBufferSize /t REG_DWORD /d 75 /f

# 1. The limit.
mount_volume 128m
run_dvcap --frames 900 --source-fps 150 --sink-fps 50 --spill "$spill\\take.dat" \
    --spill-reserve 16 --spill-limit 24
grep -qx 'dvcap: spill volume: 112 MB free above the 16 MB reserve, limit 24 MB, 6 s of DV' dvcap.err ||
    fail "not the 128 MB volume's line with the run's reserve and limit"
free_before=$(json free_bytes)
free_buffer=$(json spill_free_bytes)
peak=$(json peak_spill_bytes)
[ "$free_before" = 134217728 ] || fail "the host measured $free_before bytes free on a fresh 128 MB volume"
diff=$(( free_before > free_buffer ? free_before - free_buffer : free_buffer - free_before ))
[ "$diff" -le "$peak" ] ||
    fail "the buffer counts $free_buffer bytes free, $diff from the host's $free_before, more than the $peak it wrote"
[ "$peak" -gt 0 ] && [ "$peak" -le $((24 << 20)) ] || fail "the spill files held $peak bytes, limit 24 MB"
[ "$(json spill_limit_bytes)" = $((24 << 20)) ] || fail "the buffer does not report the 24 MB limit"
[ "$(grep -c 'dvcap: warning: ' dvcap.err)" -eq 1 ] || fail "not exactly one warning"
grep -q '^ *[0-9.]* s  dvcap: warning: spill volume: 6 s of DV left under the 24 MB limit (less than 5 min)$' dvcap.err ||
    fail "the warning does not name the limit"
grep -q '  spill left 0 min$' dvcap.err || fail "no progress line with the spill time left"
lost=$(json reserve_lost)
events=$(json disk_reserve)
[ "$lost" -gt 0 ] || fail "the guard never held the run back"
[ "$events" -ge 1 ] || fail "no disk guard event"
# One line a burst: its first event's, then, for a burst of more, its count.
firsts=$(grep -c '^ *[0-9.]* s  disk guard: [0-9]* frame(s) not written, [0-9]* MB free$' dvcap.err)
more=$(sed -n 's/^ *[0-9.]* s  disk guard: \([0-9]*\) holds in [0-9.]* s, [0-9]* frame(s) not written in all$/\1/p' dvcap.err |
    awk '{ n += $1 - 1 } END { print n + 0 }')
[ $((firsts + more)) -eq "$events" ] ||
    fail "the disk guard lines ($firsts bursts, $more more) are not the $events events the report counts"
grep -q "^  buffer: lost, disk guard    : $lost\$" dvcap.out || fail "the summary's disk guard class is not $lost"
grep -q "^  buffer events               : 0 dropped, 0 breaks, 0 write failures, $events disk guard, 0 spill dir unusable\$" \
    dvcap.out || grep -q '^  buffer: dropped (full)      : [1-9]' dvcap.out ||
    fail "the summary's buffer events line does not show the $events disk guard events"
# Once per episode: each episode is one stretch of frames the output lacks (when the
# buffer lost nothing else).
if grep -q '^  buffer: dropped (full)      : 0$' dvcap.out; then
    line=$(grep '^  frames lost  ' dvcap.out)
    if [[ $line =~ \.\.\.\ ([0-9]+)\ stretches ]]; then
        stretches=${BASH_REMATCH[1]}
    else
        stretches=$(echo "$line" | sed 's/.*(frames //; s/)$//' | tr ',' '\n' | grep -c '[0-9]')
    fi
    # An event when an episode begins (episodes within 250 ms share one), and one more
    # at the run's end for frames held back after the last.
    [ "$events" -le $((stretches + 1)) ] || fail "$events disk guard events for $stretches stretches of lost frames"
fi
# The events' frames add up to the frames the guard held back.
# (dvcap shows a burst's first event and then its total, so the sum is the report's.)
sum=$(json disk_reserve_frames)
[ "${sum:-0}" -eq "$lost" ] || fail "the disk guard events count ${sum:-0} frames, the buffer held back $lost"
out=$(timeout 60 "$wine_run" reg query "$key" /v SpillReserveMB 2>/dev/null | tr -d '\r')
echo "$out" | grep -q 'REG_DWORD *0x1000$' || fail "SpillReserveMB changed from 4096: $out"
if timeout 60 "$wine_run" reg query "$key" /v SpillLimitMB >/dev/null 2>&1; then
    fail "SpillLimitMB written"
fi
echo "limit: $events disk guard events, $lost frames held back, peak $peak bytes; one warning"

# 2. The reserve: 8 MB above it on a 48 MB volume, no limit.
mount_volume 48m
run_dvcap --frames 300 --source-fps 150 --sink-fps 50 --spill "$spill\\take.dat" --spill-reserve 40
grep -qx 'dvcap: spill volume: 8 MB free above the 40 MB reserve, 2 s of DV' dvcap.err ||
    fail "not the 48 MB volume's line with the 40 MB reserve"
[ "$(grep -c 'dvcap: warning: ' dvcap.err)" -eq 1 ] || fail "not exactly one warning"
grep -q 'dvcap: warning: spill volume: [0-9]* s of DV left above the reserve (less than 5 min)$' dvcap.err ||
    fail "the warning does not name the reserve"
[ "$(json reserve_lost)" -gt 0 ] && [ "$(json disk_reserve)" -ge 1 ] || fail "the reserve held nothing back"
echo "reserve: $(json disk_reserve) disk guard events, $(json reserve_lost) frames held back"

# 3. A spill directory that does not exist.
run_dvcap --frames 60 --source-fps 1000 --spill "$spill\\missing\\take.dat" --force
grep -q '^ *[0-9.]* s  spill directory unusable (error 3)$' dvcap.err || fail "no spill directory event"
[ "$(json spill_dir_unusable)" = 1 ] || fail "the report does not count one spill directory event"
grep -q '^  buffer events               : .* 1 spill dir unusable$' dvcap.out ||
    fail "the summary does not show the spill directory event"
# The free space is not known then: no figure of the time left, and no warning from it.
if grep -q 'dvcap: warning: \|spill left' dvcap.err; then
    fail "a spill time left shown for a volume whose free space nobody could read"
fi
echo "missing spill directory reported at the start"
exit 0
