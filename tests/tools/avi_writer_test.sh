#!/usr/bin/env bash
# The DV AVI writer, checked by tools nobody here wrote: dvavi_graph runs DV source ->
# DV AVI writer in Wine's filter graph, then ffprobe and ffmpeg (and GStreamer's avidemux
# and MediaInfo where installed) read the files:
#   - every frame reads without an error, the frame count, rate, duration and audio
#     format are right, and the video chunks are the input frames byte for byte;
#   - type 2's PCM equals FFmpeg's own decoding of the DV input's audio, sample for
#     sample (48 kHz 525/60 and 32 kHz 625/50 clips made by FFmpeg with a sine tone, and
#     the same clips with 12-bit four-channel audio, whose first pair is compared);
#   - a RIFF limit of 8 MB makes the files cross several RIFF chunks (OpenDML), and the
#     header counts (avih, strh, dmlh, the indexes) agree with the frames;
#   - a disk that fills mid-file (a 20 MB tmpfs, skipped where mounting is not allowed)
#     ends the file at a whole frame that ffmpeg reads to the end, with EC_ERRORABORT
#     and the disk-full error, and the frames in the file are those reported written.
#
#   avi_writer_test.sh WINE_RUN DVAVI_GRAPH_EXE DVGEN_EXE WORK_DIR
# Exit 77 (skipped) when ffmpeg is not installed.
set -u
wine_run=$1 tool=$2 dvgen=$3 work=$4
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || { echo "ffmpeg not installed: skipped"; exit 77; }
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
riff=8388608

# write TYPE INPUT OUT [more args] -> the writer's counters in $work/OUT.txt
write() {
    local type=$1 in=$2 out=$3
    shift 3
    "$wine_run" "$tool" write --type "$type" --riff $riff --input "Z:$in" "$@" "Z:$out" 2>&1 | tr -d '\r' >"$out.txt"
    [ "${PIPESTATUS[0]}" = 0 ] ||
        fail "$out: dvavi_graph failed: $(cat "$out.txt")"
}
counter() { sed -n "s/^$2=//p" "$1.txt"; }

# A structural walk of the file by a reader of this test's own: the RIFF chunks, their
# sizes and kinds, the header's counts and the indexes. Prints key=value lines.
riff_walk() {
    python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
pos, riffs, kinds = 0, [], []
while pos + 12 <= len(d):
    fcc, size = struct.unpack('<4sI', d[pos:pos + 8])
    if fcc != b'RIFF':
        print('bad_chunk_at=%d' % pos); break
    kinds.append(d[pos + 8:pos + 12].decode()); riffs.append(size + 8)
    pos += 8 + size + (size & 1)
print('end_matches=%d' % (pos == len(d)))
print('riff_kinds=%s' % ','.join(kinds))
print('riff_max=%d' % max(riffs))
def find(buf, tag):
    i = buf.find(tag)
    return i
i = find(d, b'avih'); print('avih_total=%d' % struct.unpack('<I', d[i + 24:i + 28])[0])
print('avih_streams=%d' % struct.unpack('<I', d[i + 32:i + 36])[0])
i = find(d, b'dmlh'); print('dmlh_total=%d' % struct.unpack('<I', d[i + 8:i + 12])[0])
p, n = 0, 0
while True:
    j = d.find(b'strh', p)
    if j < 0 or j > 40000: break
    print('strh%d=%s/%s rate=%d/%d length=%d' % (n, d[j+8:j+12].decode(), d[j+12:j+16].decode(errors='replace'),
          struct.unpack('<I', d[j+32:j+36])[0], struct.unpack('<I', d[j+28:j+32])[0], struct.unpack('<I', d[j+40:j+44])[0]))
    p, n = j + 4, n + 1
i = find(d, b'indx'); print('indx_entries=%d' % struct.unpack('<I', d[i + 12:i + 16])[0])
# Frames in the first RIFF chunk by idx1 (its video entries).
i = d.find(b'idx1')
vids = 0
if i >= 0:
    size = struct.unpack('<I', d[i + 4:i + 8])[0]
    for k in range(size // 16):
        if d[i + 8 + 16 * k + 2:i + 8 + 16 * k + 4] in (b'dc', b'__'): vids += 1
print('idx1_video=%d' % vids)
PY
}

check_file() { # FILE TYPE FRAMES RATE HEIGHT AUDIO_RATE REFERENCE_DV
    local f=$1 type=$2 frames=$3 rate=$4 height=$5 arate=$6 ref=$7 errors probe want walk
    errors=$(ffmpeg -nostdin -v error -i "$f" -f null - 2>&1)
    [ -z "$errors" ] || fail "$f: ffmpeg complained: $errors"
    probe=$(ffprobe -v error -count_frames -show_entries stream=codec_name,codec_type,width,height,r_frame_rate,nb_read_frames,sample_rate,channels:format=duration -of default=noprint_wrappers=1 "$f" 2>&1 | tr -d "\000")
    local dur
    dur=$(python3 -c "r='$rate'.split('/'); print('%.6f' % ($frames * int(r[1]) / int(r[0])))")
    for want in codec_name=dvvideo width=720 height=$height r_frame_rate=$rate nb_read_frames=$frames \
                codec_name=pcm_s16le sample_rate=$arate channels=2 duration=$dur; do
        grep -qx -- "$want" <<<"$probe" || fail "$f: ffprobe does not report $want"$'\n'"$probe"
    done
    # The video chunks, in order, are the input frames.
    ffmpeg -nostdin -v error -y -i "$f" -map 0:v -c copy -f rawvideo "$f.video" || fail "$f: video copy failed"
    cmp -s "$f.video" "$ref" || fail "$f: the video chunks are not the input frames"
    rm -f "$f.video"
    walk=$(riff_walk "$f")
    grep -qx end_matches=1 <<<"$walk" || fail "$f: RIFF chunks do not end at the end of the file"$'\n'"$walk"
    grep -qx "dmlh_total=$frames" <<<"$walk" || fail "$f: dmlh total frames wrong"$'\n'"$walk"
    local first_frames riffs max
    first_frames=$(sed -n 's/^idx1_video=//p' <<<"$walk")
    grep -qx "avih_total=$first_frames" <<<"$walk" || fail "$f: avih total frames is not the first RIFF's ($first_frames)"$'\n'"$walk"
    [ "$first_frames" -gt 0 ] && [ "$first_frames" -lt "$frames" ] || fail "$f: the first RIFF chunk holds $first_frames of $frames frames"
    max=$(sed -n 's/^riff_max=//p' <<<"$walk")
    [ "$max" -le $riff ] || fail "$f: a RIFF chunk of $max bytes, over the limit $riff"
    riffs=$(sed -n 's/^riff_kinds=//p' <<<"$walk" | tr ',' '\n' | grep -c .)
    grep -qx "indx_entries=$riffs" <<<"$walk" || fail "$f: super index entries are not the $riffs RIFF chunks"$'\n'"$walk"
    sed -n 's/^riff_kinds=//p' <<<"$walk" | grep -qx 'AVI \(,AVIX\)*' || fail "$f: RIFF kinds $(sed -n 's/^riff_kinds=//p' <<<"$walk")"
    if [ "$type" = 1 ]; then
        grep -q "^strh0=iavs/dvsd rate=$rate length=$frames" <<<"$walk" || fail "$f: type 1 stream header"$'\n'"$walk"
        grep -qx avih_streams=1 <<<"$walk" || fail "$f: type 1 has one stream"
    else
        grep -q "^strh0=vids/dvsd rate=$rate length=$frames" <<<"$walk" || fail "$f: type 2 video stream header"$'\n'"$walk"
        grep -q "^strh1=auds/" <<<"$walk" || fail "$f: type 2 audio stream header"$'\n'"$walk"
    fi
    if command -v gst-launch-1.0 >/dev/null && gst-inspect-1.0 avidemux >/dev/null 2>&1; then
        local n pad=video_0
        n=$(gst-launch-1.0 -v filesrc location="$f" ! avidemux name=d d.video_0 ! fakesink silent=false 2>&1 | grep -c chain)
        [ "$n" = "$frames" ] || fail "$f: GStreamer's avidemux gave $n video buffers, not $frames"
        if [ "$type" = 2 ]; then
            n=$(gst-launch-1.0 -v filesrc location="$f" ! avidemux name=d d.audio_0 ! fakesink silent=false 2>&1 | grep -c chain)
            [ "$n" = "$frames" ] || fail "$f: GStreamer's avidemux gave $n audio buffers, not $frames"
        fi
    fi
    if command -v mediainfo >/dev/null; then
        local mi fps
        fps=$(python3 -c "r='$rate'.split('/'); print('%.3f' % (int(r[0]) / int(r[1])))")
        mi=$(mediainfo --Inform='Video;%FrameCount% %FrameRate% %Format%' "$f")
        [ "$mi" = "$frames $fps DV" ] || fail "$f: MediaInfo reads the video as '$mi', not '$frames $fps DV'"
        mi=$(mediainfo --Inform='Audio;%SamplingRate% %Format% %Channels%' "$f")
        [ "$mi" = "$arate PCM 2" ] || fail "$f: MediaInfo reads the audio as '$mi', not '$arate PCM 2'"
        mi=$(mediainfo --Inform='General;%Format% %Format_Profile%' "$f")
        [ "$mi" = "AVI OpenDML" ] || fail "$f: MediaInfo reads the container as '$mi'"
    fi
}

# ---- generated clips (dvgen's silent audio), both systems, both types ----
for sys in ntsc pal; do
    if [ $sys = pal ]; then n=250 flag=--pal rate=25/1 height=576; else n=300 flag=--ntsc rate=30000/1001 height=480; fi
    clip=$work/gen-$sys.dv
    "$wine_run" "$dvgen" $flag --frames $n --start 01:00:00:00 "Z:$clip" || { fail "dvgen $sys"; continue; }
    for type in 1 2; do
        out=$work/gen-$sys-t$type.avi
        write $type "$clip" "$out"
        [ "$(counter "$out" complete)" = 1 ] || fail "$out: no EC_COMPLETE from the graph"
        [ "$(counter "$out" written)" = $n ] || fail "$out: $(counter "$out" written) frames written, not $n"
        [ "$(counter "$out" bytes)" = "$(stat -c %s "$out")" ] || fail "$out: reported bytes are not the file's size"
        check_file "$out" $type $n $rate $height 48000 "$clip"
    done
done

# ---- FFmpeg's clips with a tone: 48 kHz 525/60 and 32 kHz 625/50 ----
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=720x480:rate=30000/1001,trim=end_frame=150" \
    -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=20" \
    -pix_fmt yuv411p -c:v dvvideo -c:a pcm_s16le -ac 2 -f dv "$work/tone-ntsc48.dv" || fail "ffmpeg ntsc clip"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=720x576:rate=25,trim=end_frame=150" \
    -f lavfi -i "sine=frequency=440:sample_rate=32000:duration=20" \
    -pix_fmt yuv420p -c:v dvvideo -c:a pcm_s16le -ac 2 -ar 32000 -f dv "$work/tone-pal32.dv" || fail "ffmpeg pal clip"
for name in ntsc48 pal32; do
    clip=$work/tone-$name.dv
    if [ $name = pal32 ]; then rate=25/1 height=576 arate=32000; else rate=30000/1001 height=480 arate=48000; fi
    ffmpeg -nostdin -v error -y -i "$clip" -map 0:a:0 -f s16le "$clip.pcm"
    [ "$(od -An -tx1 -N4096 "$clip.pcm" | tr -d ' \n' | tr -d 0)" != "" ] || fail "$clip: the tone is silent"
    for type in 1 2; do
        out=$work/tone-$name-t$type.avi
        write $type "$clip" "$out"
        check_file "$out" $type 150 $rate $height $arate "$clip"
        ffmpeg -nostdin -v error -y -i "$out" -map 0:a:0 -f s16le "$out.pcm"
        cmp -s "$clip.pcm" "$out.pcm" || fail "$out: audio differs from FFmpeg's decoding of the DV audio ($(cmp "$clip.pcm" "$out.pcm" 2>&1))"
    done
    # 12-bit 32 kHz four-channel audio: the file carries the first pair, as 16 bit.
    clip12=$work/tone-$name-12bit.dv
    "$wine_run" "$tool" make12 "Z:$clip" "Z:$clip12" || fail "make12 $name"
    ffmpeg -nostdin -v error -y -i "$clip12" -map 0:a:0 -f s16le "$clip12.pcm"
    out=$work/tone-$name-12bit-t2.avi
    write 2 "$clip12" "$out"
    [ "$(counter "$out" sample_rate)" = 32000 ] || fail "$out: sample rate $(counter "$out" sample_rate)"
    check_file "$out" 2 150 $rate $height 32000 "$clip12"
    ffmpeg -nostdin -v error -y -i "$out" -map 0:a:0 -f s16le "$out.pcm"
    cmp -s "$clip12.pcm" "$out.pcm" || fail "$out: 12-bit audio differs from FFmpeg's decoding ($(cmp "$clip12.pcm" "$out.pcm" 2>&1))"
done

# ---- an audio mode change: 48 kHz frames, then 32 kHz ones; one format, a warning ----
mixed=$work/mixed.dv
head -c $((60 * 144000)) "$work/gen-pal.dv" >"$mixed"
cat "$work/tone-pal32.dv" >>"$mixed"
out=$work/mixed-t2.avi
write 2 "$mixed" "$out"
[ "$(counter "$out" sample_rate)" = 48000 ] || fail "$out: the file's rate is not the first frame's"
[ "$(counter "$out" mode_changes)" = 1 ] || fail "$out: $(counter "$out" mode_changes) mode changes counted, not 1"
[ "$(counter "$out" silent_audio)" = 150 ] || fail "$out: $(counter "$out" silent_audio) frames of silence, not 150"
check_file "$out" 2 210 25/1 576 48000 "$mixed"
samples=$(ffmpeg -nostdin -v error -i "$out" -map 0:a -f s16le - | wc -c)
[ "$samples" = $((210 * 1920 * 4)) ] || fail "$out: $samples bytes of audio, not 210 frames' worth at 48 kHz"

# ---- a disk that fills mid-file ----
mnt=$work/full
mkdir -p "$mnt"
if mount -t tmpfs -o size=20m tmpfs "$mnt" 2>/dev/null; then
    trap 'mountpoint -q "$mnt" && umount "$mnt"' EXIT
    for type in 1 2; do
        out=$mnt/full-t$type.avi
        "$wine_run" "$tool" write --type $type --riff $riff --input "Z:$work/gen-ntsc.dv" "Z:$out" 2>&1 | tr -d '\r' >"$work/full-t$type.txt"
        c() { sed -n "s/^$1=//p" "$work/full-t$type.txt"; }
        [ "$(c errorabort)" = 0x80070070 ] || fail "full disk type $type: EC_ERRORABORT $(c errorabort), not 0x80070070 (disk full)"
        w=$(c written) nw=$(c not_written)
        [ "$w" -gt 0 ] && [ "$w" -lt 300 ] && [ "$nw" -gt 0 ] || fail "full disk type $type: $w written, $nw not written"
        [ "$(c bytes)" = "$(stat -c %s "$out")" ] || fail "full disk type $type: reported bytes are not the file's size"
        errors=$(ffmpeg -nostdin -v error -i "$out" -f null - 2>&1)
        [ -z "$errors" ] || fail "full disk type $type: ffmpeg complained: $errors"
        got=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$out")
        [ "$got" = "$w" ] || fail "full disk type $type: ffprobe reads $got frames, $w reported written"
        head -c $((w * 120000)) "$work/gen-ntsc.dv" >"$work/full-ref.dv"
        ffmpeg -nostdin -v error -y -i "$out" -map 0:v -c copy -f rawvideo "$work/full.video"
        cmp -s "$work/full.video" "$work/full-ref.dv" || fail "full disk type $type: frames in the file are not the first $w input frames"
        rm -f "$out" "$work/full.video" "$work/full-ref.dv"
    done
    umount "$mnt"
else
    echo "note: cannot mount a tmpfs here: the full-disk case is skipped"
fi

[ $failures -eq 0 ] && echo "DV AVI writer: all files read back as written"
[ $failures -eq 0 ]
