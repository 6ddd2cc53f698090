#!/usr/bin/env bash
# The tape reader on DV written by outside tools, made here at test time: FFmpeg's dv
# muxer (625/50 and 525/60, its creation_time as the recording date, 16:9, 32 kHz on 625/50),
# FFmpeg recordings joined with cat (a segment starts exactly at each join, with the
# date MediaInfo reads from that part), GStreamer's muxer (no audio) and libdv's encoder
# (the wall clock's date). No frame reads as damaged. The reading itself is the unit
# test DvAnalysisOutside.ClipsReadAsTheirMakersWroteThem, given the clips' directory.
#
#   outside_clips_analysis.sh WINE_RUN UNIT_TESTS_EXE WORK_DIR
# A tool that is not installed skips its clips (none at all: exit 77).
set -u
wine_run=$1
tests_exe=$2
work=$3
mkdir -p "$work"
cd "$work" || exit 1
rm -f -- *.dv *.expect clips.txt
have() { command -v "$1" >/dev/null 2>&1; }
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# ffmpeg_clip OUT pal|ntsc FRAMES CREATION_TIME TIMECODE ASPECT RATE
ffmpeg_clip() {
    local size rate pix
    if [ "$2" = pal ]; then size=720x576 rate=25 pix=yuv420p; else size=720x480 rate=30000/1001 pix=yuv411p; fi
    timeout 120 ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=$size:rate=$rate,trim=end_frame=$3" \
        -f lavfi -i "sine=frequency=1000:sample_rate=$7:duration=$(($3 / 10 + 5))" \
        -pix_fmt $pix -c:v dvvideo -aspect "$6" -c:a pcm_s16le -ac 2 -timecode "$5" \
        -metadata creation_time="$4" -f dv "$1"
}
# MediaInfo's recorded date of a clip as YYYY-MM-DDTHH:MM:SS ("" when it reads none).
mediainfo_date() {
    mediainfo --Inform='General;%Recorded_Date%' "$1" 2>/dev/null | head -1 | sed 's/ /T/; s/\r//' | cut -c1-19
}
# expect CLIP LINE...: the clip's segments, one "FRAME REASONS DATE ASPECT RATE" each.
expect() {
    local clip=$1
    shift
    printf '%s\n' "$@" >"$clip.expect"
    echo "$clip" >>clips.txt
}

if have ffmpeg; then
    ffmpeg_clip pal.dv pal 100 2006-01-02T10:00:00 00:10:00:00 4:3 48000 || fail "ffmpeg pal"
    expect pal.dv "0 1 2006-01-02T10:00:00 1 48000"
    # (FFmpeg's muxer takes 32 kHz on 625/50 only.)
    ffmpeg_clip ntsc.dv ntsc 90 2005-12-24T16:43:48 '00:10:00;00' 16:9 48000 || fail "ffmpeg ntsc"
    expect ntsc.dv "0 1 2005-12-24T16:43:48 2 48000"
    # Three recordings joined: each join breaks the timecode and jumps the date (the
    # second also changes the aspect, the third the sample rate).
    ffmpeg_clip a.dv pal 60 2006-01-02T10:00:00 00:10:00:00 4:3 48000 &&
        ffmpeg_clip b.dv pal 50 2007-03-04T15:00:00 01:00:00:00 16:9 48000 &&
        ffmpeg_clip c.dv pal 40 2006-01-01T08:00:00 00:00:10:00 16:9 32000 || fail "ffmpeg parts"
    cat a.dv b.dv c.dv >joined.dv
    expect joined.dv "0 1 2006-01-02T10:00:00 1 48000" "60 44 2007-03-04T15:00:00 2 48000" \
        "110 28 2006-01-01T08:00:00 2 32000"
    if have mediainfo; then
        for part in a:2006-01-02T10:00:00 b:2007-03-04T15:00:00 c:2006-01-01T08:00:00; do
            got=$(mediainfo_date "${part%%:*}.dv")
            if [ "$got" != "${part#*:}" ]; then
                fail "MediaInfo reads ${part%%:*}.dv's recorded date as '$got', not ${part#*:}"
            else
                echo "ok: MediaInfo reads ${part%%:*}.dv recorded $got, as the segment has it"
            fi
        done
    else
        echo "mediainfo not installed: its reading of the parts skipped"
    fi
else
    echo "ffmpeg not installed: its clips skipped"
fi
if have gst-launch-1.0; then
    timeout 120 gst-launch-1.0 -q videotestsrc num-buffers=60 ! video/x-raw,width=720,height=480,framerate=30000/1001 \
        ! avenc_dvvideo ! avmux_dv ! filesink location=gst.dv >/dev/null || fail "gstreamer"
    # No audio at all (no AAUX packs: no audio mode, and no damage), the muxer's date of 1970.
    expect gst.dv "0 1 1970-01-01T00:00:00 1 0"
else
    echo "gst-launch-1.0 not installed: its clip skipped"
fi
if have encodedv && have gcc && have ffmpeg; then
    rm -rf ppm && mkdir ppm &&
        timeout 120 ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=720x576:rate=25" -frames:v 30 \
            -start_number 0 ppm/%04d.ppm || fail "ppm frames"
    # Debian 12's encodedv reads its file name argument after freeing it; with free()
    # made a no-op it runs as meant.
    printf 'void free(void *p) { (void)p; }\n' >nofree.c
    gcc -shared -fPIC -o nofree.so nofree.c || fail "gcc"
    LD_PRELOAD=$PWD/nofree.so timeout 120 encodedv -e 29 ppm/%04d.ppm >libdv.dv 2>/dev/null || fail "encodedv"
    rm -rf ppm
    expect libdv.dv "0 1 * 1 0"
else
    echo "encodedv, gcc or ffmpeg not installed: the libdv clip skipped"
fi
[ -f clips.txt ] || { echo "no outside tool installed"; exit 77; }
[ "$failures" -eq 0 ] || exit 1

ZV_DV_CLIPS="Z:$work" WINEDEBUG=-all timeout 240 "$wine_run" "$tests_exe" \
    --gtest_filter='DvAnalysisOutside.*' --gtest_color=no >reader.out 2>&1
rc=$?
cat reader.out
[ "$rc" -eq 0 ] && grep -q '^\[  PASSED  \] 1 test' reader.out || exit 1
echo "outside clips read as written: $(wc -l <clips.txt) clips"
