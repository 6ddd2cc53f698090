#!/usr/bin/env bash
# Shared by the README's commands: installs what a fresh Debian machine lacks, then
# configures and builds, and creates each build's private Wine prefix. Sourced, not run.
#
# Architectures: ZV_ARCH picks one, x86_64 (the default; also x64) or i686 (also x86).
# A script that wants both sets ZV_ARCHS="x86_64 i686" before sourcing this when
# neither ZV_ARCH nor ZV_BUILD_DIR is given (test.sh does). Build folders: build/x64
# and build/x86; a given ZV_BUILD_DIR is the folder of a single-architecture run.
# The x86 build needs Wine's 32-bit part (Debian's wine32:i386, from the i386
# architecture, which is added to dpkg when missing) and runs in a WoW64 prefix.
#
# Afterwards the first architecture is the current one: ZV_BUILD_DIR, WINEPREFIX and
# ZV_WINE_LOADER (wine64, or wine for x86) name its build, prefix and Wine loader;
# zv_use_arch ARCH switches to another one that was set up.
set -euo pipefail

ZV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZV_JOBS=${ZV_JOBS:-$(nproc)}
zv_given_build_dir=${ZV_BUILD_DIR:-}

zv_norm_arch() {
    case "$1" in
    x86_64 | x64 | amd64 | win64) echo x86_64 ;;
    i686 | x86 | i386 | win32) echo i686 ;;
    *)
        echo "Unknown ZV_ARCH '$1' (x86_64 or i686)" >&2
        return 1
        ;;
    esac
}

if [ -n "${ZV_ARCH:-}" ]; then
    ZV_ARCHS=$(zv_norm_arch "$ZV_ARCH")
elif [ -n "$zv_given_build_dir" ] || [ -z "${ZV_ARCHS:-}" ]; then
    ZV_ARCHS=x86_64
fi
zv_archs=()
for a in $ZV_ARCHS; do
    zv_archs+=("$(zv_norm_arch "$a")")
done
if [ -n "$zv_given_build_dir" ] && [ ${#zv_archs[@]} -gt 1 ]; then
    echo "ZV_BUILD_DIR names the folder of one architecture; set ZV_ARCH too" >&2
    exit 1
fi

zv_has_arch() {
    local a
    for a in "${zv_archs[@]}"; do
        [ "$a" = "$1" ] && return 0
    done
    return 1
}

zv_build_dir_of() {
    if [ -n "$zv_given_build_dir" ]; then
        echo "$zv_given_build_dir"
    elif [ "$1" = i686 ]; then
        echo "$ZV_ROOT/build/x86"
    else
        echo "$ZV_ROOT/build/x64"
    fi
}

# ---- packages ----

# ffmpeg, GStreamer (its tools, the libav plugins with the DV encoder and muxer) and
# libdv's encodedv (with gcc for the shim Debian 12's encodedv needs) write the outside
# tools' DV clips of the scenario tests.
zv_packages=(cmake make g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
             wine64 wine googletest util-linux ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-libav
             gstreamer1.0-plugins-good libdv-bin gcc mediainfo)
# A script may ask for more (test.sh: clang-format for its formatting check).
read -r -a zv_extra <<<"${ZV_EXTRA_PACKAGES:-}"
zv_packages+=("${zv_extra[@]}")
zv_need_i386=0
if zv_has_arch i686; then
    zv_packages+=(g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686 wine32:i386)
    dpkg --print-foreign-architectures | grep -qx i386 || zv_need_i386=1
fi

zv_missing=()
for p in "${zv_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || zv_missing+=("$p")
done
if [ ${#zv_missing[@]} -gt 0 ]; then
    zv_install="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${zv_missing[*]}"
    [ $zv_need_i386 -eq 1 ] && zv_install="dpkg --add-architecture i386 && $zv_install"
    if [ "$(id -u)" = 0 ]; then
        if [ $zv_need_i386 -eq 1 ]; then
            echo "== adding the i386 architecture to dpkg (for wine32:i386)"
            dpkg --add-architecture i386
        fi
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
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winealsa.drv=d;mscoree=d;mshtml=d"
# Builds and tests use no display; the user's is kept in ZV_USER_DISPLAY for a host
# that asks for one (scripts/run.sh with dvcap's --properties).
ZV_USER_DISPLAY=${DISPLAY:-}
unset DISPLAY

# ---- builds and prefixes ----

# zv_use_arch ARCH: makes ARCH's build, prefix and loader the current ones.
zv_use_arch() {
    ZV_ARCH=$(zv_norm_arch "$1")
    ZV_BUILD_DIR=$(zv_build_dir_of "$ZV_ARCH")
    export ZV_ARCH ZV_BUILD_DIR
    export WINEPREFIX=$ZV_BUILD_DIR/wineprefix
    if [ "$ZV_ARCH" = i686 ]; then
        export ZV_WINE_LOADER=wine ZV_ARCH_LABEL=x86
    else
        export ZV_WINE_LOADER=wine64 ZV_ARCH_LABEL=x86-64
    fi
}

# zv_make_prefix DIR: a Wine prefix in DIR unless there is one; ~/.wine is never
# touched. wine64 makes a WoW64 prefix, which runs 32-bit programs once wine32 is
# installed; an x86 build's prefix made before that is made again.
zv_make_prefix() {
    local dir=$1
    if [ -f "$dir/system.reg" ] && [ "$ZV_ARCH" = i686 ] &&
        [ ! -f "$dir/drive_c/windows/syswow64/kernel32.dll" ]; then
        echo "== $dir cannot run 32-bit programs: making it again"
        WINEPREFIX=$dir wineserver -k 2>/dev/null || true
        rm -rf "$dir"
    fi
    if [ ! -f "$dir/system.reg" ]; then
        echo "== creating the Wine prefix $dir"
        mkdir -p "$dir"
        WINEPREFIX=$dir wine64 wineboot -i >/dev/null 2>&1
        # The registry files (system.reg, which the test wrapper looks for) are written
        # when the prefix's wineserver has finished.
        WINEPREFIX=$dir wineserver -w
    fi
}

# The build's private Wine prefix.
zv_prefix() {
    zv_make_prefix "$WINEPREFIX"
}

zv_build() {
    local toolchain=$ZV_ROOT/cmake/toolchain-mingw-$ZV_ARCH.cmake
    local extra=()
    if [ "$ZV_ARCH" = i686 ]; then
        # The side-by-side registration test runs in the x86 build when the x86-64
        # build beside it is built in this run, or was built before in build/x64.
        local x64=""
        if zv_has_arch x86_64; then
            x64=$(zv_build_dir_of x86_64)
        elif [ -z "$zv_given_build_dir" ] && [ -f "$ZV_ROOT/build/x64/bin/host_probe.exe" ]; then
            x64=$ZV_ROOT/build/x64
        fi
        extra+=("-DZV_X64_BUILD_DIR=$x64")
    fi
    echo "== configuring and building ($ZV_ARCH_LABEL) in $ZV_BUILD_DIR"
    cmake -S "$ZV_ROOT" -B "$ZV_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
    cmake --build "$ZV_BUILD_DIR" -j "$ZV_JOBS"
}

for a in "${zv_archs[@]}"; do
    zv_use_arch "$a"
    zv_build
    zv_prefix
done
zv_use_arch "${zv_archs[0]}"
