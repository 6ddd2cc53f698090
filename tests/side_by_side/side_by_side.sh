#!/bin/sh
# The 64-bit and the 32-bit ZVDVBuffer.ax registered side by side in one WoW64 prefix
# (the filter and its property page):
# each with its own regsvr32 (system32's 64-bit one, syswow64's 32-bit one), each host
# (host_probe.exe of its build) gets its own module through COM, and unregistering one
# leaves the other registered.
#
#   side_by_side.sh X64_BIN X86_BIN PREFIX
#
# X64_BIN and X86_BIN are the bin/ folders of the two builds (ZVDVBuffer.ax and
# host_probe.exe in each). PREFIX is a fresh prefix of this test's own, shut down at the
# end; no other test uses it. scripts/test.sh makes it before the tests start and marks
# it with .zv-fresh (its gigabyte of files is then on disk before the tests that need a
# quiet disk run); without the mark it is made afresh here.
set -u

x64=$(cd "$1" && pwd -P) || exit 2
x86=$(cd "$2" && pwd -P) || exit 2
WINEPREFIX=$3
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winealsa.drv=d;mscoree=d;mshtml=d"
unset DISPLAY
PATH=/usr/lib/wine:$PATH
export PATH

for f in "$x64/ZVDVBuffer.ax" "$x64/host_probe.exe" "$x86/ZVDVBuffer.ax" "$x86/host_probe.exe"; do
    [ -f "$f" ] || { echo "side_by_side: missing $f (build both architectures first)"; exit 2; }
done

# A fresh WoW64 prefix: wine64 builds one when the 32-bit part (wine32) is installed.
if [ -f "$WINEPREFIX/.zv-fresh" ] && [ -f "$WINEPREFIX/system.reg" ]; then
    rm -f "$WINEPREFIX/.zv-fresh"
else
    [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wine64 wineboot -i >/dev/null 2>&1
fi
if [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/regsvr32.exe" ]; then
    echo "side_by_side: $WINEPREFIX cannot run 32-bit programs (is wine32:i386 installed?)"
    wineserver -k 2>/dev/null
    exit 1
fi

# The paths as the modules see themselves (Wine's Z: drive is the Unix root).
win() { printf 'Z:%s' "$1" | tr / '\\'; }
mod64=$(win "$x64/ZVDVBuffer.ax")
mod32=$(win "$x86/ZVDVBuffer.ax")

reg64() { wine64 'C:\windows\system32\regsvr32.exe' /s "$@"; }
reg32() { wine 'C:\windows\syswow64\regsvr32.exe' /s "$@"; }

failed=0
step() {
    echo "== $*"
    "$@" || { echo "FAIL: $* exited $?"; failed=1; }
}

# probe 64|32 LINE...: runs that architecture's host, which must report every LINE.
probe() {
    bits=$1
    shift
    if [ "$bits" = 64 ]; then
        out=$(wine64 "$x64/host_probe.exe" 2>&1)
    else
        out=$(wine "$x86/host_probe.exe" 2>&1)
    fi
    rc=$?
    out=$(printf '%s\n' "$out" | tr -d '\r')
    ok=1
    [ $rc -eq 0 ] || ok=0
    for line in "bits $bits" "$@"; do
        printf '%s\n' "$out" | grep -Fxq -- "$line" || { ok=0; printf "   expected: %s\n" "$line"; }
    done
    if [ $ok -eq 1 ]; then
        echo "   $bits-bit host: ok"
    else
        echo "FAIL: $bits-bit host (exit $rc) reported:"
        printf '%s\n' "$out" | sed 's/^/      /'
        failed=1
    fi
}

notreg="create 0x80040154"

echo "== both registered"
step reg64 "$x64/ZVDVBuffer.ax"
step reg32 "$x86/ZVDVBuffer.ax"
probe 64 "create 0x00000000" "module $mod64" "calls ok" \
      "server64 $mod64" "server32 $mod32" "filter64 yes" "filter32 yes" "page64 $mod64" "page32 $mod32"
probe 32 "create 0x00000000" "module $mod32" "calls ok" \
      "server64 $mod64" "server32 $mod32" "filter64 yes" "filter32 yes" "page64 $mod64" "page32 $mod32"

echo "== the 32-bit module unregistered"
step reg32 /u "$x86/ZVDVBuffer.ax"
probe 64 "create 0x00000000" "module $mod64" "calls ok" \
      "server64 $mod64" "server32 -" "filter64 yes" "filter32 no" "page64 $mod64" "page32 -"
probe 32 "$notreg" "module -"

echo "== the 32-bit module registered again, the 64-bit one unregistered"
step reg32 "$x86/ZVDVBuffer.ax"
step reg64 /u "$x64/ZVDVBuffer.ax"
probe 64 "$notreg" "module -" "server64 -" "server32 $mod32" "filter64 no" "filter32 yes" "page64 -" \
      "page32 $mod32"
probe 32 "create 0x00000000" "module $mod32" "calls ok" \
      "server64 -" "server32 $mod32" "filter64 no" "filter32 yes" "page64 -" "page32 $mod32"

echo "== both unregistered"
step reg32 /u "$x86/ZVDVBuffer.ax"
probe 32 "$notreg" "server64 -" "server32 -" "filter64 no" "filter32 no" "page64 -" "page32 -"

wineserver -k 2>/dev/null
if [ $failed -ne 0 ]; then
    echo "side_by_side: FAILED"
    exit 1
fi
echo "side_by_side: passed"
