#!/usr/bin/env bash
# DV AVI files past 4 GB: a type 1 and a type 2 file of more than 4 GiB (20,000 frames and
# more beyond it) written by the DV AVI writer in Wine's filter graph (dvavi_graph: DV
# source at full speed -> DV AVI writer, the default 1 GiB RIFF chunks), each checked by
# FFmpeg: ffprobe's duration and its count of the video packets, every packet read
# without an error, and the video stream copied out byte-identical to the input frames.
# The files are deleted afterwards. Not part of the test command (some 14 GB of disk at
# the peak: the input clip and one AVI file at a time).
#
#   ./scripts/avi-4gb.sh [WORK_DIR]     (default build/x64/avi-4gb)
# AVI_4GB_FRAMES changes the clip length (default 56,000 frames of 525/60: 6.7 GB, some
# 20,200 frames beyond 4 GiB).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/x64
work=${1:-$build/avi-4gb}
frames=${AVI_4GB_FRAMES:-56000}
command -v ffprobe >/dev/null || { echo "ffprobe is needed (apt-get install ffmpeg)"; exit 2; }
[ -x "$build/bin/dvavi_graph.exe" ] || (cd "$root" && ZV_ARCH=x86_64 ./scripts/test.sh -R '^$' >/dev/null)
mkdir -p "$work"
need=$(( (frames * 120000 * 2 + frames * 7000) / 1024 / 1024 / 1024 + 1 ))
avail=$(df -BG --output=avail "$work" | tail -1 | tr -dc 0-9)
[ "$avail" -gt "$need" ] || { echo "avi-4gb: $need GB of disk needed in $work, $avail GB free"; exit 2; }
clip=$work/clip.dv
cleanup() { rm -f "$clip" "$work"/big-t?.avi; }
trap cleanup EXIT
wine_run=$build/wine-run.sh
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

t0=$SECONDS
"$wine_run" "$build/bin/dvgen.exe" --frames "$frames" --start 01:00:00:00 "Z:$clip"
echo "input: $frames frames, $(stat -c %s "$clip") bytes ($((SECONDS - t0)) s)"
for type in 1 2; do
    out=$work/big-t$type.avi
    t0=$SECONDS
    "$wine_run" "$build/bin/dvavi_graph.exe" write --type $type --input "Z:$clip" "Z:$out" | tr -d '\r' >"$out.txt"
    secs=$((SECONDS - t0))
    size=$(stat -c %s "$out")
    written=$(sed -n 's/^written=//p' "$out.txt")
    riffs=$(sed -n 's/^riffs=//p' "$out.txt")
    echo "type $type: $written frames, $size bytes in $riffs RIFF chunks, written in $secs s" \
         "($(( size / 1048576 / (secs > 0 ? secs : 1) )) MB/s)"
    [ "$written" = "$frames" ] || fail "type $type: $written frames written of $frames"
    beyond=$(( (size - 4294967296) / (type == 1 ? 120008 : 120008 + 6424) ))
    [ "$size" -gt 4294967296 ] && [ "$beyond" -ge 20000 ] || fail "type $type: only $beyond frames beyond 4 GiB"
    echo "  frames beyond 4 GiB: about $beyond"
    t0=$SECONDS
    d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out")
    want=$(awk -v n="$frames" 'BEGIN { printf "%.6f", n * 1001 / 30000 }')
    [ "$d" = "$want" ] || fail "type $type: ffprobe's duration is $d s, not $want"
    n=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$out")
    [ "$n" = "$frames" ] || fail "type $type: ffprobe reads $n video packets"
    echo "  ffprobe: $n frames, $d s ($((SECONDS - t0)) s)"
    t0=$SECONDS
    errors=$(ffmpeg -nostdin -v error -i "$out" -map 0:v -c copy -f rawvideo - 2>"$out.err" | cmp - "$clip" 2>&1) ||
        fail "type $type: the video chunks are not the input frames: $errors $(head -c 300 "$out.err")"
    [ -s "$out.err" ] && fail "type $type: ffmpeg complained: $(head -c 300 "$out.err")"
    echo "  video chunks byte-identical to the input frames ($((SECONDS - t0)) s)"
    rm -f "$out" "$out.err"
done
[ $failures -eq 0 ] && echo "avi-4gb: both files read back whole"
[ $failures -eq 0 ]
