#!/usr/bin/env bash
# dvcap's RAM tier against the real buffer: its default (256 MB in the 64-bit dvcap,
# 64 MB in the 32-bit one), a backlog that stays in RAM (no frame reaches a spill file), one that
# passes a small tier (only the part past it goes to spill files, the tier never holds
# more than its size), and --ram 0 (every frame through spill files, as before the tier).
# Each run keeps every frame; the summary's "RAM tier" line and the report's figures say
# which tier carried the backlog.
#
#   dvcap_ram_test.sh WINE_RUN DVCAP_EXE WORK_DIR
set -u
wine_run=$1
dvcap=$2
work=$3
mkdir -p "$work/spill"
cd "$work" || exit 1

case "$(od -An -tx1 -j"$(( $(od -An -tu4 -j60 -N4 "$dvcap") + 24 ))" -N2 "$dvcap" | tr -d ' ')" in
0b02) default_mb=256 ;; # PE32+: the 64-bit dvcap
*) default_mb=64 ;;
esac

fail() {
    echo "FAIL ($case_name): $*"
    echo "--- stdout"; cat dvcap.out 2>/dev/null
    echo "--- stderr"; cat dvcap.err 2>/dev/null
    echo "--- report"; cat report.json 2>/dev/null
    exit 1
}
# A figure of the report's statistics.
stat() { grep -o "\"$1\": [0-9]*" report.json | head -1 | grep -o '[0-9]*$'; }

# name | dvcap options | tier asked for in bytes | frames in spill files: none, some
cases=(
    "default|--frames 300 --source-fps 300 --sink-fps 150|$((default_mb << 20))|none"
    "past a small tier|--ram 16 --frames 600 --source-fps 300 --sink-fps 100|$((16 << 20))|some"
    "no tier|--ram 0 --frames 300 --source-fps 300 --sink-fps 150|0|some"
)
for row in "${cases[@]}"; do
    IFS='|' read -r case_name opts capacity files <<<"$row"
    rm -f spill/* report.json dvcap.out dvcap.err
    # shellcheck disable=SC2086
    timeout 120 "$wine_run" "$dvcap" $opts --no-output --spill "spill\\take.dat" --report report.json \
        >dvcap.out 2>dvcap.err
    rc=$?
    sed -i 's/\r$//' dvcap.out dvcap.err
    [ "$rc" -eq 0 ] || fail "dvcap ended with status $rc"
    [ -s report.json ] || fail "no report written"
    # The tier holds whole frames: its size is the most frames that fit what was asked.
    tier=$(stat tier_capacity_bytes)
    [ -n "$tier" ] && [ "$tier" -le "$capacity" ] && [ "$tier" -gt $((capacity > 144000 ? capacity - 144000 : 0)) ] ||
        [ "$tier" = "$capacity" ] || fail "tier of $tier bytes for $capacity asked"
    grep -q '"refused": false' report.json || fail "the tier counted as refused"
    created=$(stat files_created)
    peak_bytes=$(stat peak_tier_bytes)
    [ "$(stat stored)" = "$(stat delivered)" ] || fail "stored and delivered differ"
    line=$(grep '^  RAM tier *: ' dvcap.out) || fail "no RAM tier line in the summary"
    case "$files" in
    none)
        # No frame reaches a spill file (the writer may still open its first one).
        [ "$(stat bytes_written)" = 0 ] || fail "bytes written to spill files"
        [ "$(stat peak_spill_bytes)" = 0 ] || fail "spill files held bytes"
        [ "$peak_bytes" -gt 0 ] || fail "the tier never held a frame"
        echo "$line" | grep -q 'in RAM; no frame in a spill file$' || fail "summary: $line"
        ;;
    some)
        [ "$created" -gt 0 ] && [ "$(stat bytes_written)" -gt 0 ] || fail "no frame went to a spill file"
        if [ "$capacity" -gt 0 ]; then
            [ "$peak_bytes" -gt 0 ] && [ "$peak_bytes" -le "$capacity" ] ||
                fail "the tier held $peak_bytes bytes at most, its size is $capacity"
            echo "$line" | grep -q 'in RAM; past it .* written to [0-9]* spill file(s)$' || fail "summary: $line"
        else
            [ "$peak_bytes" = 0 ] || fail "frames in a tier that is off"
            echo "$line" | grep -q ': off (every frame through spill files)$' || fail "summary: $line"
        fi
        ;;
    esac
    grep -q '^result: no frame lost$' dvcap.out || fail "frames lost"
    [ -z "$(ls spill)" ] || fail "spill files left"
    echo "$case_name: tier $tier bytes, $(stat bytes_written) bytes in $created spill file(s), peak in RAM $peak_bytes bytes"
done
exit 0
