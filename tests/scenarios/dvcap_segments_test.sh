#!/usr/bin/env bash
# dvcap and the tape's segments: clips whose record dvgen writes at known frames (each
# kind of segment start, each kind of damage) and FFmpeg recordings of different
# creation_time joined with cat. For each:
#   - the report's segments (first frame, frames, recorded date and time, reasons) and
#     damaged frames (frame, concealed blocks, faults) are the truth, and the summary's
#     table and damaged-frame line say the same;
#   - --split writes one file per chosen start, named from the recorded date and time
#     (else the segment index), each the tape's own frames byte for byte, together the
#     unsplit output; AVI types 1 and 2 one file per part, read back by dvcap itself;
#   - a pause with a rewind, which shifts the run's frame numbers, cuts the files at the
#     same tape frames;
#   - FFmpeg's joins: the segments begin exactly at the joins with the dates MediaInfo
#     reads from each part, and MediaInfo reads the same date from each split file.
# The sources are paced at 300 frames a second so that the buffer drops nothing on a
# busy machine. A missing FFmpeg or MediaInfo skips the cases that need it.
#
#   dvcap_segments_test.sh WINE_RUN DVCAP_EXE DVGEN_EXE WORK_DIR
set -u
wine_run=$1
dvcap=$2
dvgen=$3
work=$4
mkdir -p "$work"
cd "$work" || exit 1
rm -f -- *.dv *.avi *.json *.out *.err *.svg

failures=0
skipped=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
show() {
    echo "--- stdout"; cat dvcap.out 2>/dev/null
    echo "--- stderr"; tail -20 dvcap.err 2>/dev/null
}
have() { command -v "$1" >/dev/null 2>&1; }

dvcap_run() {
    timeout 200 "$wine_run" "$dvcap" --quiet --spill "Z:$work/spill.dat" --source-fps 300 "$@" \
        >dvcap.out 2>dvcap.err
    rc=$?
    sed -i 's/\r$//' dvcap.out dvcap.err
}

# The report's segments, one "first:frames:recorded:reasons" a line.
segments_of() {
    sed -n 's/^ *{"index": [0-9]*, "first_frame": \([0-9]*\), "frames": \([0-9]*\), .*"recorded": \([^,]*\), .*"reasons": \[\([^]]*\)\].*/\1:\2:\3:\4/p' "$1" |
        tr -d '" '
}
# The report's damaged frames, one "frame:blocks:faults" a line.
damaged_of() {
    sed -n 's/^ *{"frame": \([0-9]*\), "timecode": [^,]*, "concealed_blocks": \([0-9]*\), "faults": \[\([^]]*\)\].*/\1:\2:\3/p' "$1" |
        tr -d '" '
}
# same_frames FILE TAPE FIRST COUNT FRAME_BYTES: FILE is frames [FIRST, FIRST+COUNT) of TAPE.
same_frames() {
    [ "$(stat -c %s "$1" 2>/dev/null)" = "$(($4 * $5))" ] || return 1
    dd if="$2" bs="$5" skip="$3" count="$4" status=none | cmp -s - "$1"
}

# ---- dvgen clips with their truth ---------------------------------------------------
# name | dvgen options | dvcap options | segments | damaged frames | split files "name:first:count"
fb=120000
cases=(
"date|--rec-time 2006-01-02T10:00:00 --rec-time-at 120=2006-01-05T08:30:00||0:120:2006-01-02T10:00:00:run-start 120:180:2006-01-05T08:30:00:datetime||take-2006-01-02_10-00-00.dv:0:120 take-2006-01-05_08-30-00.dv:120:180"
"recstart|--rec-time 2006-01-02T10:00:00 --rec-start 90 --rec-start 200||0:90:2006-01-02T10:00:00:run-start 90:110:2006-01-02T10:00:03:rec-start 200:100:2006-01-02T10:00:06:rec-start||take-2006-01-02_10-00-00.dv:0:90 take-2006-01-02_10-00-03.dv:90:110 take-2006-01-02_10-00-06.dv:200:100"
"audio-default|--audio-at 150=32000,12||0:150:null:run-start 150:150:null:audio||take-0000.dv:0:300"
"audio|--audio-at 150=32000,12|--split-on audio|0:150:null:run-start 150:150:null:audio||take-0000.dv:0:150 take-0001.dv:150:150"
"aspect|--aspect-at 100=16:9|--split-on aspect,rec-start|0:100:null:run-start 100:200:null:aspect||take-0000.dv:0:100 take-0001.dv:100:200"
"timecode|--break jump:120:45|--split-on timecode|0:120:null:run-start 120:180:null:timecode||take-0000.dv:0:120 take-0001.dv:120:180"
"damage|--rec-time 2006-01-02T10:00:00 --conceal 40-42=25 --no-audio-packs 70 --garble-subcode 80||0:300:2006-01-02T10:00:00:run-start|40:25:video-concealed 41:25:video-concealed 42:25:video-concealed 70:0:audio-missing 80:0:subcode-garbled|take-2006-01-02_10-00-00.dv:0:300"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name gen opts want_segs want_damaged want_files <<<"$c"
    echo "== $name"
    rm -f -- take*.dv tape.dv report.json
    # shellcheck disable=SC2086
    timeout 120 "$wine_run" "$dvgen" --frames 300 $gen tape.dv >/dev/null || { fail "$name: dvgen"; continue; }
    # shellcheck disable=SC2086
    dvcap_run --input tape.dv --output "Z:$work/take.dv" --split $opts --report report.json
    [ "$rc" -eq 0 ] || { fail "$name: dvcap ended with status $rc"; show; continue; }
    got=$(segments_of report.json | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want_segs" ] || fail "$name: segments $got, not $want_segs"
    got=$(damaged_of report.json | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want_damaged" ] || fail "$name: damaged frames $got, not $want_damaged"
    nseg=$(echo "$want_segs" | wc -w)
    grep -q "^  segments *: $nseg (" dvcap.out || fail "$name: the summary does not count $nseg segments"
    ndam=$(echo "$want_damaged" | wc -w)
    # The buffer's events, taken until after the graph's Stop, name every start and
    # every damaged frame once.
    grep -q "\"segment_start_starts\": $nseg," report.json || fail "$name: the events do not name $nseg starts"
    grep -q "\"damaged_frames_frames\": $ndam$" report.json || fail "$name: the events do not name $ndam damaged frames"
    blocks=0
    for d in $want_damaged; do blocks=$((blocks + $(echo "$d" | cut -d: -f2))); done
    grep -q "^    \"segments\": $nseg,$" report.json && grep -q "^    \"concealed_blocks\": $blocks,\?$" report.json ||
        fail "$name: the statistics do not count $nseg segments and $blocks concealed blocks"
    grep -q "^  damaged frames *: $ndam\b" dvcap.out || fail "$name: the summary does not count $ndam damaged frames"
    for s in $want_segs; do
        IFS=: read -r first frames _ <<<"$s"
        grep -Eq "^ +[0-9]+ +$first +$frames  " dvcap.out || fail "$name: no table row for segment at $first"
    done
    nfiles=0
    for f in $want_files; do
        IFS=: read -r fname first count <<<"$f"
        nfiles=$((nfiles + 1))
        same_frames "$fname" tape.dv "$first" "$count" $fb ||
            fail "$name: $fname is not tape frames $first..$((first + count - 1))"
    done
    # shellcheck disable=SC2012
    [ "$(ls take*.dv | wc -l)" -eq "$nfiles" ] || fail "$name: files $(ls take*.dv | tr '\n' ' ')"
    [ -e take.dv ] && fail "$name: the base name was written too"
done

# ---- the date clip: unsplit, AVI, a pause with a rewind ----------------------------
echo "== date clip: unsplit, AVI, pause"
rm -f -- take*.dv take*.avi tape.dv
timeout 120 "$wine_run" "$dvgen" --frames 300 --rec-time 2006-01-02T10:00:00 \
    --rec-time-at 120=2006-01-05T08:30:00 tape.dv >/dev/null || fail "dvgen"
dvcap_run --input tape.dv --output "Z:$work/whole.dv" --report whole.json
[ "$rc" -eq 0 ] || { fail "unsplit: status $rc"; show; }
grep -q 'segment start(s)' whole.svg || fail "the chart marks no segment start"
grep -q '"version": 2,' whole.json || fail "the report is not of version 2"
grep -q '"split": null' whole.json || fail "an unsplit run reports a split"
dvcap_run --input tape.dv --output "Z:$work/take.dv" --split
cat take-2006-01-02_10-00-00.dv take-2006-01-05_08-30-00.dv | cmp -s - whole.dv ||
    fail "the split files together are not the unsplit output"
for fmt in avi1 avi2; do
    rm -f -- take*.avi
    dvcap_run --input tape.dv --output "Z:$work/take.avi" --format $fmt --split
    [ "$rc" -eq 0 ] || { fail "$fmt: status $rc (the files' frames are not the input's)"; show; }
    for f in take-2006-01-02_10-00-00.avi:120 take-2006-01-05_08-30-00.avi:180; do
        [ -s "${f%:*}" ] || fail "$fmt: no ${f%:*}"
        if have ffprobe; then
            n=$(timeout 60 ffprobe -v error -count_frames -select_streams v:0 \
                -show_entries stream=nb_read_frames -of csv=p=0 "${f%:*}" 2>/dev/null)
            [ "$n" = "${f#*:}" ] || fail "$fmt: FFmpeg reads $n frames from ${f%:*}, not ${f#*:}"
        fi
    done
done
rm -f -- take*.dv
dvcap_run --input tape.dv --output "Z:$work/take.dv" --split --pause-at 60 --rewind-to 30 --report pause.json
[ "$rc" -eq 0 ] || { fail "pause: status $rc"; show; }
same_frames take-2006-01-02_10-00-00.dv tape.dv 0 120 $fb || fail "pause: the first file is not frames 0..119"
same_frames take-2006-01-05_08-30-00.dv tape.dv 120 180 $fb || fail "pause: the second file is not frames 120..299"
got=$(segments_of pause.json | cut -d: -f2 | tr '\n' ' ')
[ "$got" = "120 180 " ] || fail "pause: segment frame counts $got"

# ---- FFmpeg recordings joined ------------------------------------------------------
if ! have ffmpeg || ! have mediainfo; then
    echo "SKIP: FFmpeg's joined recordings (ffmpeg or mediainfo not installed)"
    skipped=1
else
    # MediaInfo 23.04 reads the packs' two-digit year as 20YY below 25 and 19YY from 25
    # on: the dates here lie where both readings agree.
    for sys in ntsc pal; do
        echo "== FFmpeg $sys"
        if [ $sys = pal ]; then size=720x576 rate=25 pix=yuv420p fbs=144000; else size=720x480 rate=30000/1001 pix=yuv411p fbs=120000; fi
        rm -f -- joined*.dv part*.dv cap*.dv
        i=0
        for recording in 2019-06-01T10:00:00:90:00:10:00:00 2021-03-04T15:30:00:120:00:00:00:00 2003-11-20T08:05:09:60:01:00:00:00; do
            ct=${recording:0:19} rest=${recording:20}
            n=${rest%%:*} tc=${rest#*:}
            timeout 120 ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=$size:rate=$rate,trim=end_frame=$n" \
                -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=$((n / 10 + 5))" \
                -pix_fmt $pix -c:v dvvideo -c:a pcm_s16le -ac 2 -timecode "$tc" \
                -metadata creation_time="$ct" -f dv part$i.dv || fail "ffmpeg part $i"
            i=$((i + 1))
        done
        cat part0.dv part1.dv part2.dv >joined.dv
        dvcap_run --input joined.dv --output "Z:$work/cap.dv" --split --report joined.json
        [ "$rc" -eq 0 ] || { fail "$sys: status $rc"; show; continue; }
        first=0
        k=0
        want=""
        segs=$(segments_of joined.json)
        for p in part0.dv part1.dv part2.dv; do
            n=$(($(stat -c %s $p) / fbs))
            md=$(mediainfo --Inform='General;%Recorded_Date%' $p | tr -d '\r' | cut -c1-19)
            iso=${md/ /T}
            line=$(echo "$segs" | sed -n "$((k + 1))p")
            [ "${line%%:*}" = "$first" ] || fail "$sys: segment $k begins at ${line%%:*}, not at the join $first"
            echo "$line" | grep -q "^$first:$n:$iso:" || fail "$sys: segment $k is $line, not $first:$n:$iso (MediaInfo: $md)"
            name="cap-${iso//[:T]/-}"
            name="${name:0:14}_${name:15}.dv"
            if ! cmp -s "$name" $p; then
                fail "$sys: $name is not $p byte for byte"
            else
                md2=$(mediainfo --Inform='General;%Recorded_Date%' "$name" | tr -d '\r' | cut -c1-19)
                [ "$md2" = "$md" ] || fail "$sys: MediaInfo reads $md2 from $name, $md from its part"
            fi
            first=$((first + n))
            k=$((k + 1))
        done
        [ "$(echo "$segs" | wc -l)" -eq 3 ] || fail "$sys: $(echo "$segs" | wc -l) segments, not 3: $segs"
    done
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "segments, damaged frames and split files as written"
exit 0
