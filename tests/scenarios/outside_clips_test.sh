#!/usr/bin/env bash
# dvcap on DV written by outside tools, as a user's material comes: FFmpeg's dv muxer,
# GStreamer's DV muxer and libdv's encoder. Their time code packs carry no drop-frame
# flag on 625/50 or on 525/60 non-drop timecode, and libdv's none at all; the clips are
# made here, at test time.
#   - a pause with a rewind (by frame number and by timecode) stores a stream
#     byte-identical to the input, on FFmpeg and GStreamer clips, 625/50 and 525/60
#     non-drop;
#   - clips joined A + B + A report their two breaks at their frames with the labels on
#     either side;
#   - a rewind across midnight (FFmpeg's -timecode: the only one of the three tools that
#     sets a start label) is exact;
#   - a libdv clip (no readable timecode): dvcap refuses --pause-at with one line saying
#     why (exit 2), and with --no-rewind pauses and resumes, the buffer's event and its
#     count of pauses without timecode in the summary and the report.
#
#   outside_clips_test.sh WINE_RUN DVCAP_EXE WORK_DIR
# A tool that is not installed skips its cases (all missing: exit 77).
set -u
wine_run=$1
dvcap=$2
work=$3
mkdir -p "$work"
cd "$work" || exit 1
rm -f -- *.dv *.json *.out *.err

failures=0
passed=0
ran=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
show() { # the last run's output
    echo "--- stdout"; cat dvcap.out 2>/dev/null
    echo "--- stderr"; tail -20 dvcap.err 2>/dev/null
}
have() { command -v "$1" >/dev/null 2>&1; }

# dvcap ARGS...: one run, time-limited; its status in $rc, output in dvcap.out/err.
dvcap_run() {
    timeout 150 "$wine_run" "$dvcap" --quiet --spill "Z:$work/spill.dat" "$@" >dvcap.out 2>dvcap.err
    rc=$?
    # Text-mode output of a Windows program ends its lines in CR LF.
    sed -i 's/\r$//' dvcap.out dvcap.err
    ran=$((ran + 1))
}

# ---- the clips --------------------------------------------------------------------

# ffmpeg_clip OUT SYSTEM FRAMES TIMECODE: FFmpeg's dv muxer, non-drop labels (':').
ffmpeg_clip() {
    local size rate pix
    if [ "$2" = pal ]; then size=720x576 rate=25 pix=yuv420p; else size=720x480 rate=30000/1001 pix=yuv411p; fi
    # More audio than video: the muxer drops the last frames when it runs short of audio.
    timeout 120 ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=$size:rate=$rate,trim=end_frame=$3" \
        -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=$(($3 / 10 + 5))" \
        -pix_fmt $pix -c:v dvvideo -c:a pcm_s16le -ac 2 -timecode "$4" -f dv "$1"
}
# gst_clip OUT SYSTEM FRAMES: GStreamer's DV muxer, non-drop labels from 00:00:00:00.
gst_clip() {
    local caps
    if [ "$2" = pal ]; then caps=width=720,height=576,framerate=25/1; else caps=width=720,height=480,framerate=30000/1001; fi
    timeout 120 gst-launch-1.0 -q videotestsrc num-buffers="$3" pattern=smpte ! "video/x-raw,$caps" ! \
        avenc_dvvideo ! avmux_dv ! filesink location="$1" >/dev/null
}
# libdv_clip OUT SYSTEM FRAMES: libdv's encodedv, from PPM frames; no time code pack.
libdv_clip() {
    local size rate
    if [ "$2" = pal ]; then size=720x576 rate=25; else size=720x480 rate=30000/1001; fi
    rm -rf ppm && mkdir ppm &&
        timeout 120 ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=$size:rate=$rate" -frames:v "$3" \
            -start_number 0 ppm/%04d.ppm || return 1
    # Debian 12's encodedv reads its file name argument after freeing it (so it opens a
    # name of garbage and writes nothing); with free() made a no-op it runs as meant.
    printf 'void free(void *p) { (void)p; }\n' >nofree.c
    gcc -shared -fPIC -o nofree.so nofree.c || return 1
    LD_PRELOAD=$PWD/nofree.so timeout 120 encodedv -e $(($3 - 1)) ppm/%04d.ppm >"$1" 2>/dev/null
    rm -rf ppm
}
frames_of() { # FILE FRAME_BYTES
    echo $(($(stat -c %s "$1") / $2))
}

# ---- a pause with a rewind stores the input byte for byte -------------------------

# pause_case LABEL CLIP FRAME_BYTES PAUSE [REWIND]
pause_case() {
    local label=$1 clip=$2 bytes=$3 n
    n=$(frames_of "$clip" "$bytes")
    local extra=()
    [ $# -ge 5 ] && extra=(--rewind-to "$5")
    dvcap_run --input "Z:$work/$clip" --output "Z:$work/out.dv" --source-fps 300 --pause-at "$4" "${extra[@]}" \
        --report "Z:$work/report.json"
    if [ "$rc" -ne 0 ]; then
        fail "$label: dvcap ended with status $rc"; show; return
    fi
    grep -q '^  resume  *: rewound to [0-9:]* (frame [0-9]*), resumed$' dvcap.out ||
        { fail "$label: no rewind and resume in the summary"; show; return; }
    grep -q '"skipped": [1-9]' report.json || { fail "$label: nothing skipped at the resume"; show; return; }
    grep -q '"no_timecode": 0,' report.json || { fail "$label: frames without timecode"; show; return; }
    grep -q '"timecode_breaks": 0,' report.json || { fail "$label: a break reported"; show; return; }
    cmp -s "$clip" out.dv || { fail "$label: the stored stream differs from the input ($n frames)"; show; return; }
    echo "ok: $label: paused at $4, rewound, stored $n frames byte-identical"
    passed=$((passed + 1))
}

# breaks_case LABEL CLIP FRAME1 PREV1 TC1 FRAME2 PREV2 TC2
# At 300 frames a second, as the pause cases: at 1000 the spill writer on two busy cores
# fell one frame behind the 64-frame halves, and the buffer dropped it, by design.
breaks_case() {
    dvcap_run --input "Z:$work/$2" --no-output --source-fps 300 --report "Z:$work/report.json"
    if [ "$rc" -ne 0 ]; then
        fail "$1: dvcap ended with status $rc"; show; return
    fi
    grep -q '"timecode_breaks": 2,' report.json || { fail "$1: not two breaks"; cat report.json; return; }
    grep -q '"no_timecode": 0,' report.json || { fail "$1: frames without timecode"; cat report.json; return; }
    grep -qF "{\"frame\": $3, \"previous\": \"$4\", \"timecode\": \"$5\"}" report.json ||
        { fail "$1: the break at frame $3 ($4 -> $5) is not listed"; cat report.json; return; }
    grep -qF "{\"frame\": $6, \"previous\": \"$7\", \"timecode\": \"$8\"}" report.json ||
        { fail "$1: the break at frame $6 ($7 -> $8) is not listed"; cat report.json; return; }
    grep -q "^  timecode breaks  *: 2 (first at frame $3: $4 -> $5)\$" dvcap.out ||
        { fail "$1: the summary does not name the first break"; show; return; }
    echo "ok: $1: breaks at frames $3 and $6 with both labels"
    passed=$((passed + 1))
}

if have ffmpeg; then
    for sys in pal ntsc; do
        bytes=144000
        [ $sys = ntsc ] && bytes=120000
        ffmpeg_clip ff-$sys.dv $sys 300 00:10:00:00 || fail "ffmpeg could not write a $sys clip"
        pause_case "ffmpeg $sys: pause at frame 150" ff-$sys.dv $bytes 150
    done
    # By timecode, which ffprobe reads too: 00:10:06:00 is frame 150 in 625/50.
    pause_case "ffmpeg pal: pause at 00:10:06:00, rewind to 00:10:02:10" ff-pal.dv 144000 00:10:06:00 00:10:02:10
    pause_case "ffmpeg ntsc non-drop: pause at 00:10:05:00" ff-ntsc.dv 120000 00:10:05:00

    # Across midnight: pause after it, rewind to before it.
    ffmpeg_clip ff-pal-midnight.dv pal 300 23:59:55:00 || fail "ffmpeg could not write the midnight clip"
    pause_case "ffmpeg pal across midnight" ff-pal-midnight.dv 144000 00:00:02:00 23:59:59:00
    ffmpeg_clip ff-ntsc-midnight.dv ntsc 300 23:59:57:00 || fail "ffmpeg could not write the midnight clip"
    pause_case "ffmpeg ntsc non-drop across midnight" ff-ntsc-midnight.dv 120000 00:00:02:00 23:59:59:15

    # A + B + A: two recordings joined, the first one again behind.
    ffmpeg_clip ff-a.dv pal 100 00:10:00:00 && ffmpeg_clip ff-b.dv pal 100 01:00:00:00 &&
        cat ff-a.dv ff-b.dv ff-a.dv >ff-aba.dv || fail "ffmpeg could not write A and B"
    breaks_case "ffmpeg pal A+B+A" ff-aba.dv 100 00:10:03:24 01:00:00:00 200 01:00:03:24 00:10:00:00
    ffmpeg_clip ff-an.dv ntsc 90 00:20:00:00 && ffmpeg_clip ff-bn.dv ntsc 60 02:00:00:00 &&
        cat ff-an.dv ff-bn.dv ff-an.dv >ff-aban.dv || fail "ffmpeg could not write A and B"
    breaks_case "ffmpeg ntsc non-drop A+B+A" ff-aban.dv 90 00:20:02:29 02:00:00:00 150 02:00:01:29 00:20:00:00
else
    echo "ffmpeg not installed: its cases skipped"
fi

if have gst-launch-1.0 && gst-inspect-1.0 avmux_dv >/dev/null 2>&1; then
    for sys in pal ntsc; do
        bytes=144000
        [ $sys = ntsc ] && bytes=120000
        gst_clip gst-$sys.dv $sys 300 || fail "gstreamer could not write a $sys clip"
        pause_case "gstreamer $sys: pause at frame 150" gst-$sys.dv $bytes 150
    done
    pause_case "gstreamer pal: pause at 00:00:08:00, rewind to 00:00:05:00" gst-pal.dv 144000 00:00:08:00 00:00:05:00
    # GStreamer's labels always start at 00:00:00:00: A and B differ in length.
    gst_clip gst-a.dv pal 100 && gst_clip gst-b.dv pal 50 && cat gst-a.dv gst-b.dv gst-a.dv >gst-aba.dv ||
        fail "gstreamer could not write A and B"
    breaks_case "gstreamer pal A+B+A" gst-aba.dv 100 00:00:03:24 00:00:00:00 150 00:00:01:24 00:00:00:00
    gst_clip gst-an.dv ntsc 100 && gst_clip gst-bn.dv ntsc 50 && cat gst-an.dv gst-bn.dv gst-an.dv >gst-aban.dv ||
        fail "gstreamer could not write A and B"
    breaks_case "gstreamer ntsc non-drop A+B+A" gst-aban.dv 100 00:00:03:09 00:00:00:00 150 00:00:01:19 00:00:00:00
else
    echo "gstreamer (gst-launch-1.0 with avmux_dv) not installed: its cases skipped"
fi

# ---- a tape without readable timecode ----------------------------------------------

if have encodedv && have gcc && have ffmpeg; then
    libdv_clip libdv-pal.dv pal 300 || fail "encodedv could not write a clip"
    if [ "$(frames_of libdv-pal.dv 144000)" -ne 300 ]; then
        fail "encodedv wrote $(frames_of libdv-pal.dv 144000) frames, not 300"
    else
        # Refused before the run, in one line that says why and what to give instead.
        dvcap_run --input "Z:$work/libdv-pal.dv" --no-output --source-fps 300 --pause-at 150
        if [ "$rc" -ne 2 ]; then
            fail "libdv: --pause-at without timecode ended with status $rc, not 2"; show
        elif ! grep -q '^  graph  *: could not pause and rewind on this source: none of its frames carries a readable timecode.*--no-rewind' dvcap.out; then
            fail "libdv: the refusal does not say why"; show
        else
            echo "ok: libdv: --pause-at refused: $(grep '^  graph' dvcap.out | cut -c33-)"
            passed=$((passed + 1))
        fi
        dvcap_run --input "Z:$work/libdv-pal.dv" --no-output --source-fps 300 --pause-at 00:00:04:00
        if [ "$rc" -ne 2 ] || ! grep -q 'none of its frames carries a readable timecode' dvcap.out; then
            fail "libdv: --pause-at by timecode not refused with the reason (status $rc)"; show
        else
            passed=$((passed + 1))
        fi

        # With --no-rewind: paused and resumed, the event and the count.
        dvcap_run --input "Z:$work/libdv-pal.dv" --output "Z:$work/out.dv" --source-fps 300 --pause-at 150 \
            --no-rewind --report "Z:$work/report.json"
        ok=1
        [ "$rc" -eq 0 ] || { fail "libdv --no-rewind: dvcap ended with status $rc"; ok=0; }
        grep -q '^  pauses without timecode  *: 1 ' dvcap.out || { fail "libdv --no-rewind: no count of 1 in the summary"; ok=0; }
        grep -q '^  resume  *: without rewinding, at frame ' dvcap.out || { fail "libdv --no-rewind: no resume line"; ok=0; }
        grep -q '"pauses_without_timecode": 1,' report.json || { fail "libdv --no-rewind: the report's statistics lack the count"; ok=0; }
        grep -q '"pause_without_timecode": 1' report.json || { fail "libdv --no-rewind: the report's events lack the event"; ok=0; }
        grep -q '"no_timecode": [1-9]' report.json || { fail "libdv --no-rewind: no frame counted without timecode"; ok=0; }
        grep -q '"ignored": [1-9]' report.json || { fail "libdv --no-rewind: nothing ignored while paused"; ok=0; }
        grep -q '"skipped": 0,' report.json || { fail "libdv --no-rewind: frames skipped at the resume"; ok=0; }
        # The stored stream: the input's first frames up to the one where the pause took
        # effect (at 300 frames a second the host's request lands a few frames after 150),
        # then the input from the resume on.
        out=$(frames_of out.dv 144000)
        p=$(sed -n 's/^  pause  *: no timecode at frame \([0-9]*\).*/\1/p' dvcap.out)
        [ -n "$p" ] && [ "$p" -ge 150 ] || { fail "libdv --no-rewind: no pause frame in the summary"; ok=0; p=150; }
        [ "$out" -lt 300 ] && [ "$out" -ge "$p" ] || { fail "libdv --no-rewind: $out frames stored"; ok=0; }
        cmp -s -n $((p * 144000)) libdv-pal.dv out.dv || { fail "libdv --no-rewind: the frames before the pause differ"; ok=0; }
        tail -c $(((out - p) * 144000)) out.dv | cmp -s - <(tail -c $(((out - p) * 144000)) libdv-pal.dv) ||
            { fail "libdv --no-rewind: the frames after the resume are not the input's last ones"; ok=0; }
        if [ $ok -eq 1 ]; then
            echo "ok: libdv --no-rewind: paused at $p, resumed without rewinding, $out frames stored, event and count shown"
            passed=$((passed + 1))
        else
            show; cat report.json
        fi
    fi
else
    echo "libdv (encodedv), gcc or ffmpeg not installed: the no-timecode cases skipped"
fi

echo "$passed passed, $failures failed"
[ $ran -gt 0 ] || exit 77
[ $failures -eq 0 ]
