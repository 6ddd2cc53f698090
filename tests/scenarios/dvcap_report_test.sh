#!/usr/bin/env bash
# dvcap as a user runs it: a tape with two timecode breaks made by dvgen, captured with
# --report and the disk guard's options. The report names both breaks at their frames
# with the labels on either side, the spill volume's line is printed before the run with
# the run's reserve (which the buffer uses), and the host's own settings are untouched:
# dvcap gives the run's values to the buffer object, not to the registry.
#
#   dvcap_report_test.sh WINE_RUN DVCAP_EXE DVGEN_EXE WORK_DIR
set -u
wine_run=$1
dvcap=$2
dvgen=$3
work=$4
mkdir -p "$work"
cd "$work" || exit 1
rm -f tape.dv report.json dvcap.out dvcap.err

key='HKCU\SOFTWARE\Zelvora\Common\DVBuffer\dvcap'
reg() { timeout 60 "$wine_run" reg "$@" >/dev/null 2>&1; }
cleanup() {
    reg delete "$key" /v SpillReserveMB /f
    reg delete "$key" /v SpillLimitMB /f
    reg delete "$key" /v DVBufferSize /f
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- stdout"; cat dvcap.out 2>/dev/null
    echo "--- stderr"; cat dvcap.err 2>/dev/null
    echo "--- report"; cat report.json 2>/dev/null
    exit 1
}

timeout 120 "$wine_run" "$dvgen" --frames 300 --break jump:120:45 --break repeat:200 tape.dv ||
    fail "dvgen could not write the tape"
# The host's own reserve before the run; no limit. Halves of half a second at the pace
# below, so that a busy disk does not make the buffer drop (which would not hide a break
# either: dropped frames are compared like stored ones).
reg add "$key" /v SpillReserveMB /t REG_DWORD /d 4096 /f || fail "cannot write $key"
reg delete "$key" /v SpillLimitMB /f
reg add "$key" /v DVBufferSize /t REG_DWORD /d 500 /f

timeout 120 "$wine_run" "$dvcap" --input tape.dv --source-fps 1000 --no-output --report report.json \
    --spill-reserve 300 --spill-limit 2048 >dvcap.out 2>dvcap.err
rc=$?
# Text-mode output of a Windows program ends its lines in CR LF.
sed -i 's/\r$//' dvcap.out dvcap.err
[ "$rc" -le 1 ] || fail "dvcap ended with status $rc"
grep -q '^dvcap: spill volume: .* free above the 300 MB reserve, \(limit 2 GB, \)\?[0-9].* of DV$' dvcap.err ||
    grep -q '^dvcap: spill volume: .* not above the 300 MB reserve' dvcap.err ||
    fail "no spill volume line with the run's reserve"
grep -q "report *: report.json" dvcap.out || fail "the summary does not name the report"
[ -s report.json ] || fail "no report written"
grep -q '"schema": "zvdvbuffer-capture-report"' report.json || fail "not the report's schema"
grep -q '"timecode_breaks": 2,' report.json || fail "not exactly two breaks counted"
grep -qF '{"frame": 120, "previous": "00:00:03:29", "timecode": "00:00:05:15"}' report.json ||
    fail "the jump at frame 120 is not listed"
grep -qF '{"frame": 200, "previous": "00:00:08:04", "timecode": "00:00:08:04"}' report.json ||
    fail "the repeat at frame 200 is not listed"
[ "$(grep -c '"frame": ' report.json)" -eq "$(( 2 + $(grep -o '"frame": [0-9]*, "timecode"' report.json | wc -l) ))" ] ||
    fail "the report lists more than the two breaks and the drops"
grep -q '"reserve_bytes": 314572800,' report.json || fail "the report's spill volume has another reserve"
grep -q '"spill_reserve_bytes": 314572800,' report.json || fail "the buffer did not use the run's reserve"

# The host's settings untouched.
out=$(timeout 60 "$wine_run" reg query "$key" /v SpillReserveMB 2>/dev/null | tr -d '\r')
echo "$out" | grep -q 'REG_DWORD *0x1000$' || fail "SpillReserveMB changed from 4096: $out"
if timeout 60 "$wine_run" reg query "$key" /v SpillLimitMB >/dev/null 2>&1; then
    fail "SpillLimitMB written"
fi
echo "breaks reported at frames 120 and 200; the host's settings untouched"
exit 0
