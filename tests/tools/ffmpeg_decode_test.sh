#!/usr/bin/env bash
# An independent DV decoder (Debian's ffmpeg, a Linux program) decodes the generated clip
# of both systems without a complaint, reads the stream parameters the clip's header,
# VAUX, AAUX and subcode packs announce, and shows the intended picture: eight 75%
# colour bars and a white band 48 lines high whose top is at line 16 * n in frame n.
#
#   ffmpeg_decode_test.sh WINE_RUN DVGEN_EXE WORK_DIR
# Exit 77 (skipped) when ffmpeg is not installed.
set -u
wine_run=$1 dvgen=$2 work=$3
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "ffmpeg not installed: skipped"; exit 77; }
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

frames=12
# Expected RGB of the 75% bars, left to right, each 90 pixels wide.
bars=("191 191 191" "191 191 0" "0 191 191" "0 191 0" "191 0 191" "191 0 0" "0 0 191" "0 0 0")
tolerance=12

# pixel FILE HEIGHT FRAME X Y -> "R G B"
pixel() {
    local off=$(( (($3 * $2 + $5) * 720 + $4) * 3 ))
    od -An -tu1 -j "$off" -N3 "$1" | awk '{print $1, $2, $3}'
}
near() { # "R G B" "R G B"
    local a=($1) b=($2) i
    for i in 0 1 2; do
        local d=$(( a[i] - b[i] )); [ $d -lt 0 ] && d=$(( -d ))
        [ $d -le $tolerance ] || return 1
    done
}

for sys in ntsc pal; do
    clip=$work/clip-$sys.dv rgb=$work/clip-$sys.rgb
    if [ $sys = pal ]; then
        flag=--pal height=576 size=144000 pixfmt=yuv420p rate=25/1 tc=01:00:00:00
    else
        flag=--ntsc height=480 size=120000 pixfmt=yuv411p rate=30000/1001 tc="01:00:00;00"
    fi
    rm -f "$clip" "$rgb"
    "$wine_run" "$dvgen" $flag --frames $frames --start 01:00:00:00 "Z:$clip" || { fail "$sys: dvgen failed"; continue; }
    [ "$(stat -c %s "$clip")" = $((frames * size)) ] || fail "$sys: clip is $(stat -c %s "$clip") bytes"

    probe=$(ffprobe -v error -f dv -show_entries stream=codec_name,width,height,pix_fmt,r_frame_rate,sample_rate,channels:format_tags=timecode -of default=noprint_wrappers=1 "$clip" 2>&1)
    for want in codec_name=dvvideo width=720 height=$height pix_fmt=$pixfmt r_frame_rate=$rate \
                codec_name=pcm_s16le sample_rate=48000 channels=2 "TAG:timecode=$tc"; do
        grep -qx -- "$want" <<<"$probe" || fail "$sys: ffprobe does not report $want"$'\n'"$probe"
    done

    errors=$(ffmpeg -nostdin -v error -f dv -i "$clip" -map 0 -f null - 2>&1)
    [ -z "$errors" ] || fail "$sys: decoder complained: $errors"
    ffmpeg -nostdin -v error -f dv -i "$clip" -f rawvideo -pix_fmt rgb24 -y "$rgb" || { fail "$sys: decode to rgb failed"; continue; }
    [ "$(stat -c %s "$rgb")" = $((frames * 720 * height * 3)) ] || fail "$sys: $frames frames expected"

    for ((n = 0; n < frames; n++)); do
        band=$((16 * n + 24))
        for b in 0 1 2 3 4 5 6 7; do
            x=$((45 + 90 * b))
            got=$(pixel "$rgb" $height $n $x $((band + 96)))
            near "$got" "${bars[b]}" || fail "$sys frame $n: bar $b at ($x,$((band + 96))) is $got, expected ${bars[b]}"
            got=$(pixel "$rgb" $height $n $x $band)
            near "$got" "255 255 255" || fail "$sys frame $n: band at ($x,$band) is $got, expected white"
        done
        # The last 16 columns (special macroblocks in 525/60) follow the picture too.
        got=$(pixel "$rgb" $height $n 712 $band)
        near "$got" "255 255 255" || fail "$sys frame $n: band at the right edge is $got"
        got=$(pixel "$rgb" $height $n 712 $((band + 96)))
        near "$got" "0 0 0" || fail "$sys frame $n: black bar at the right edge is $got"
    done
done

[ $failures -eq 0 ] && echo "ffmpeg decodes both clips as intended"
[ $failures -eq 0 ]
