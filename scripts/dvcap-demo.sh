#!/usr/bin/env bash
# The main job's demo: dvcap captures the generated NTSC clip (900 frames, 30 s) at
# real-time pace through ZVDVBuffer into a DV file, while the consumer stalls for 5 s
# before every 200th frame; at 00:00:15:00 it pauses capture, rewinds the source two
# seconds and resumes. It ends with the summary ("no frame lost", output identical to
# the input frame for frame) and a backlog chart. About 40 s.
#
# Needs ZV_BUILD_DIR and WINEPREFIX (scripts/setup.sh sets both). Exit status: dvcap's.
set -euo pipefail
: "${ZV_BUILD_DIR:?set ZV_BUILD_DIR (scripts/setup.sh does)}"
: "${WINEPREFIX:?set WINEPREFIX (scripts/setup.sh does)}"
export PATH=/usr/lib/wine:$PATH
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winealsa.drv=d;mscoree=d;mshtml=d}
unset DISPLAY

bin=$ZV_BUILD_DIR/bin
wine=${ZV_WINE_LOADER:-wine64} # the loader of the build's architecture
demo=$ZV_BUILD_DIR/dvcap-demo
mkdir -p "$demo/spill"
rm -f "$demo"/spill/* "$demo/capture.dv" "$demo/capture.svg"

echo "== registering $bin/ZVDVBuffer.ax with regsvr32 in $WINEPREFIX"
"$wine" regsvr32 /s "$bin/ZVDVBuffer.ax"

echo "== dvcap: 900 frames at real-time pace, consumer stalls 5 s every 200 frames, pause/rewind/resume at 00:00:15:00"
rc=0
"$wine" "$bin/dvcap.exe" --frames 900 --stall-every 200 --stall-ms 5000 \
    --pause-at 00:00:15:00 --rewind-to 00:00:13:00 \
    --output "$demo/capture.dv" --spill "$demo/spill/take.dat" --chart "$demo/capture.svg" || rc=$?
echo "== stored stream: $demo/capture.dv, backlog chart: $demo/capture.svg"
left=$(find "$demo/spill" -type f | wc -l)
echo "== spill files left on disk: $left"
[ "$left" -eq 0 ] || rc=1
exit $rc
