#!/usr/bin/env bash
# Shared by the README's commands: installs what a fresh Debian machine lacks, then
# configures and builds into ./build (or $ZV_BUILD_DIR). Sourced, not run.
set -euo pipefail

ZV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZV_BUILD_DIR=${ZV_BUILD_DIR:-$ZV_ROOT/build}
ZV_JOBS=${ZV_JOBS:-$(nproc)}

zv_packages=(cmake make g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
             wine64 wine googletest util-linux ffmpeg)

zv_missing=()
for p in "${zv_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || zv_missing+=("$p")
done
if [ ${#zv_missing[@]} -gt 0 ]; then
    zv_install="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${zv_missing[*]}"
    if [ "$(id -u)" = 0 ]; then
        echo "== installing: ${zv_missing[*]}"
        apt-get update -q >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${zv_missing[@]}" >/dev/null
    else
        echo "Missing packages: ${zv_missing[*]}" >&2
        echo "Run as root:  $zv_install" >&2
        exit 1
    fi
fi

export PATH=/usr/lib/wine:$PATH

echo "== configuring and building in $ZV_BUILD_DIR"
cmake -S "$ZV_ROOT" -B "$ZV_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$ZV_ROOT/cmake/toolchain-mingw-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$ZV_BUILD_DIR" -j "$ZV_JOBS"

# The build's private Wine prefix; ~/.wine is never touched.
export WINEPREFIX=$ZV_BUILD_DIR/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winealsa.drv=d;mscoree=d;mshtml=d"
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== creating the Wine prefix $WINEPREFIX"
    wine64 wineboot -i >/dev/null 2>&1
fi
