#!/usr/bin/env bash
# The main job's demo, in two runs of dvcap.
#
# 1. The generated NTSC clip (900 frames, 30 s) at real-time pace through ZVDVBuffer
#    into a DV file, while the consumer stalls for 5 s before every 200th frame; at
#    00:00:15:00 it pauses capture, rewinds the source two seconds and resumes. Its
#    backlog (150 frames at most, 17 MB) stays in the buffer's RAM tier (dvcap's
#    default, 256 MB in the 64-bit host): no spill file is made. About 40 s.
# 2. A tape at ten times real time (300 frames a second, 3000 frames) into a consumer
#    that takes 200 a second, with a RAM tier of 32 MB: the backlog grows past the tier
#    (about 1000 frames, 114 MB) and only the part past it goes to spill files. About
#    16 s.
#
# Each ends with the summary ("no frame lost", output identical to the input frame for
# frame, the RAM tier's line) and a backlog chart that shows both tiers.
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
rm -f "$demo"/spill/* "$demo/capture.dv" "$demo/capture.svg" "$demo/spill-run.dv" "$demo/spill-run.svg"

echo "== registering $bin/ZVDVBuffer.ax with regsvr32 in $WINEPREFIX"
"$wine" regsvr32 /s "$bin/ZVDVBuffer.ax"

echo "== dvcap: 900 frames at real-time pace, consumer stalls 5 s every 200 frames, pause/rewind/resume at 00:00:15:00 (the backlog stays in RAM)"
rc=0
"$wine" "$bin/dvcap.exe" --frames 900 --stall-every 200 --stall-ms 5000 \
    --pause-at 00:00:15:00 --rewind-to 00:00:13:00 \
    --output "$demo/capture.dv" --spill "$demo/spill/take.dat" --chart "$demo/capture.svg" || rc=$?
echo "== stored stream: $demo/capture.dv, backlog chart: $demo/capture.svg"

echo "== dvcap: 3000 frames at 300 fps into a consumer of 200 fps, RAM tier 32 MB (the backlog passes it and spills)"
"$wine" "$bin/dvcap.exe" --frames 3000 --source-fps 300 --sink-fps 200 --ram 32 \
    --output "$demo/spill-run.dv" --spill "$demo/spill/fast.dat" --chart "$demo/spill-run.svg" || rc=$?
echo "== stored stream: $demo/spill-run.dv, backlog chart: $demo/spill-run.svg"
left=$(find "$demo/spill" -type f | wc -l)
echo "== spill files left on disk: $left"
[ "$left" -eq 0 ] || rc=1
exit $rc
