#!/usr/bin/env bash
# Makes docs/property-page.png, the picture of the filter's property page in the
# README: the real dialog, in the platform's property frame that `dvcap --properties`
# opens during a capture run, under Wine on an X server of its own (Xvfb), captured
# with ImageMagick's import once the figures are moving.
#
#   scripts/page-picture.sh [OUTPUT.png]
#
# Needs the x86-64 build (scripts/test.sh or ZV_ARCH=x86_64 scripts/test.sh makes it).
# Installs xvfb, x11-utils and imagemagick when they are missing (as root; otherwise it
# prints the command). Uses a Wine prefix of its own (build/x64/wineprefix-picture)
# with Wine's X11 driver; the test prefixes are not touched.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/docs/property-page.png}
bin=$root/build/x64/bin
for f in "$bin/ZVDVBuffer.ax" "$bin/dvcap.exe"; do
    [ -f "$f" ] || { echo "page-picture: $f is missing: build first (ZV_ARCH=x86_64 scripts/test.sh)"; exit 2; }
done

missing=()
command -v xvfb-run >/dev/null || missing+=(xvfb)
command -v xwininfo >/dev/null || missing+=(x11-utils)
[ -x /usr/bin/import ] || missing+=(imagemagick)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -q >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    else
        echo "page-picture: install first: sudo apt-get install -y ${missing[*]}"
        exit 2
    fi
fi
command -v xwininfo >/dev/null || { echo "page-picture: xwininfo missing (x11-utils)"; exit 2; }

export WINEPREFIX=$root/build/x64/wineprefix-picture
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winealsa.drv=d;mscoree=d;mshtml=d"
export PATH=/usr/lib/wine:$PATH
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== creating the Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wine64 wineboot -i >/dev/null 2>&1
    wineserver -w
fi

# Runs inside xvfb-run (the script again, ZV_PICTURE_INSIDE=1): DISPLAY is the new server's.
shoot() {
    local out=$1 bin=$2 log
    log=$(mktemp)
    # The prefix's processes of an earlier display are gone, so Wine's desktop opens on this one.
    wineserver -k 2>/dev/null || true
    wine64 regsvr32 /s "$bin/ZVDVBuffer.ax"
    # A 40 s capture at the tape's own pace with a slow consumer, so the backlog grows
    # while the picture is taken.
    (cd "$(dirname "$log")" && wine64 "$bin/dvcap.exe" --properties --frames 1200 --sink-fps 20 --no-output \
        >"$log" 2>&1) &
    local pid=$! id="" i
    for i in $(seq 1 150); do
        id=$(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Properties for Zelvora DV Buffer".*/\1/p' | head -n 1)
        [ -n "$id" ] && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.2
    done
    if [ -z "$id" ]; then
        echo "page-picture: the property frame did not appear; dvcap said:"
        cat "$log"
        kill $pid 2>/dev/null || true
        wineserver -k 2>/dev/null || true
        return 1
    fi
    # Twelve seconds of capture on the page (its figures refresh twice a second): the
    # first spill file is complete and its frames are being delivered.
    sleep 12
    import -window "$id" "$out"
    echo "page-picture: window $id captured"
    kill $pid 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    rm -f "$log"
}

if [ "${ZV_PICTURE_INSIDE:-}" = 1 ]; then
    shoot "$out" "$bin"
    exit
fi
mkdir -p "$(dirname "$out")"
ZV_PICTURE_INSIDE=1 xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" "${BASH_SOURCE[0]}" "$out"
echo "page-picture: $out"
