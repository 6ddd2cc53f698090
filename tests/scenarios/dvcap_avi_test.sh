#!/usr/bin/env bash
# dvcap writing AVI through the DV AVI writer, as a user runs it, with the files read by
# FFmpeg:
#  - a .avi output is type 2 by default, --format avi1 makes type 1, --format dv a raw
#    DV file whatever the name; the summary names the file, its kind, frames and size;
#    dvcap's frame check passes, and says every audio chunk is its frame's own audio;
#  - type 2's PCM equals FFmpeg's decoding of the DV input's audio (a tone clip made by
#    FFmpeg), and the video chunks are the input frames;
#  - a consumer that stalls writes the same file;
#  - an output disk that fills (a small tmpfs; skipped where mounting is not allowed)
#    ends the run at once with "frames lost" (exit 1, not the time limit's 3), for AVI
#    and raw DV alike (both with the disk-full error), and the file holds exactly the
#    frames the summary names (the raw file ends at its last whole frame).
#
#   dvcap_avi_test.sh WINE_RUN DVCAP_EXE WORK_DIR
# Exit 77 (skipped) when ffmpeg is not installed.
set -u
wine_run=$1 dvcap=$2 work=$3
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "ffmpeg not installed: skipped"; exit 77; }
mkdir -p "$work"
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
win() { echo "Z:${1//\//\\}"; }
run() { # NAME ARGS... -> $NAME.out / $NAME.err, $rc
    local name=$1
    shift
    # A tape at some 17x real time: --fast can outrun the spill disk of a busy machine.
    timeout 200 "$wine_run" "$dvcap" --quiet --source-fps 500 "$@" >"$name.out" 2>"$name.err"
    rc=$?
    tr -d '\r' <"$name.out" >"$name.tmp" && mv "$name.tmp" "$name.out"
}
line() { sed -n "s/^  $2 *: //p" "$1.out"; }

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=720x480:rate=30000/1001,trim=end_frame=150" \
    -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=20" \
    -pix_fmt yuv411p -c:v dvvideo -c:a pcm_s16le -ac 2 -f dv tone.dv || fail "ffmpeg clip"
ffmpeg -nostdin -v error -y -i tone.dv -map 0:a -f s16le tone.pcm

# name / options / AVI type expected (0: raw DV)
while read -r name type opts; do
    out=$work/$name
    rm -f "$out"
    # shellcheck disable=SC2086
    run "$name" --input "$(win "$work/tone.dv")" --output "$(win "$out")" $opts
    [ $rc = 0 ] || fail "$name: exit $rc"$'\n'"$(cat "$name.out" "$name.err")"
    [ "$(line "$name" output)" = "identical to the input frame for frame (150 frames)" ] ||
        fail "$name: frame check: $(line "$name" output)"
    if [ "$type" = 0 ]; then
        [ "$(stat -c %s "$out")" = 18000000 ] || fail "$name: not a raw DV file of 150 frames"
        grep -q "AVI type" "$name.out" && fail "$name: the summary names an AVI type"
        continue
    fi
    want="$(win "$out") (AVI type $type), 150 frames in 1 RIFF chunk, $(stat -c %s "$out") bytes"
    [ "$(line "$name" "output file")" = "$want" ] || fail "$name: output file line '$(line "$name" "output file")', not '$want'"
    if [ "$type" = 2 ]; then
        [ "$(line "$name" "output audio")" = "48000 Hz 16-bit stereo; every chunk is its DV frame's own audio (150 chunks)" ] ||
            fail "$name: audio line: $(line "$name" "output audio")"
    fi
    errors=$(ffmpeg -nostdin -v error -i "$out" -f null - 2>&1)
    [ -z "$errors" ] || fail "$name: ffmpeg complained: $errors"
    n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$out")
    [ "$n" = 150 ] || fail "$name: ffprobe reads $n frames"
    ffmpeg -nostdin -v error -y -i "$out" -map 0:v -c copy -f rawvideo "$out.video"
    cmp -s "$out.video" tone.dv || fail "$name: the video chunks are not the input frames"
    ffmpeg -nostdin -v error -y -i "$out" -map 0:a -f s16le "$out.pcm"
    cmp -s "$out.pcm" tone.pcm || fail "$name: audio differs from FFmpeg's decoding of the DV audio"
    rm -f "$out.video" "$out.pcm"
done <<'CASES'
default.avi 2
type1.avi 1 --format avi1
type2.AVI 2 --format avi2
raw.avi 0 --format dv
stalls.avi 2 --stall-every 40 --stall-ms 100 --sink-fps 400
CASES

# An output disk that fills.
mnt=$work/full
mkdir -p "$mnt"
if mount -t tmpfs -o size=16m tmpfs "$mnt" 2>/dev/null; then
    trap 'mountpoint -q "$mnt" && umount "$mnt"' EXIT
    for fmt in avi2 avi1 dv; do
        rm -f "$mnt"/*
        out=$mnt/full.$fmt
        # Without a RAM tier the whole clip is captured before the first frame reaches
        # the output (its first spill file), so every frame not written counts as lost.
        run "full-$fmt" --frames 300 --format $fmt --output "$(win "$out")" --ram 0
        [ $rc = 1 ] || fail "full disk ($fmt): exit $rc, not 1"$'\n'"$(cat "full-$fmt.out")"
        grep -q "graph event 3 (0x80070070)" "full-$fmt.out" || fail "full disk ($fmt): no EC_ERRORABORT with the disk-full error"
        sink=$(line "full-$fmt" "frames out (sink)")
        [ "$sink" -gt 0 ] && [ "$sink" -lt 300 ] || fail "full disk ($fmt): $sink frames out"
        lost=$(line "full-$fmt" "frames lost" | cut -d' ' -f1)
        [ "$lost" = $((300 - sink)) ] || fail "full disk ($fmt): $lost frames lost, $sink out of 300"
        if [ $fmt = dv ]; then
            [ "$(stat -c %s "$out")" = $((sink * 120000)) ] || fail "full disk (dv): the raw file does not end at its last whole frame"
        else
            n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$out")
            [ "$n" = "$sink" ] || fail "full disk ($fmt): ffprobe reads $n frames, the summary says $sink"
            errors=$(ffmpeg -nostdin -v error -i "$out" -f null - 2>&1)
            [ -z "$errors" ] || fail "full disk ($fmt): ffmpeg complained: $errors"
            line "full-$fmt" "output file" | grep -q "(AVI type ${fmt#avi}), $sink frames in" ||
                fail "full disk ($fmt): output file line: $(line "full-$fmt" "output file")"
        fi
    done
    umount "$mnt"
else
    echo "note: cannot mount a tmpfs here: the full-disk case is skipped"
fi

[ $failures -eq 0 ] && echo "dvcap writes AVI type 1 and type 2 as checked"
[ $failures -eq 0 ]
