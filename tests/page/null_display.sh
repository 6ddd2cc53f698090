#!/bin/sh
# Gives a Wine prefix Wine's null graphics driver and a screen DPI, so that programs
# there create real windows (dialogs, property pages) without an X server, at that DPI.
#
#   null_display.sh WRAPPER PREFIX DPI
#
# WRAPPER runs a program in PREFIX (and makes the prefix when it is missing). Both
# values are read when the prefix's first process starts, so the prefix's processes
# are ended once after a value changes; a prefix that has both already is left running
# as it is. No other suite uses PREFIX.
set -u
wrapper=$1
WINEPREFIX=$2
dpi=$3
export WINEPREFIX
PATH=/usr/lib/wine:$PATH
export PATH

hex=$(printf '0x%x' "$dpi")
has_values() {
    "$wrapper" reg query 'HKCU\Software\Wine\Drivers' /v Graphics 2>/dev/null | grep -q 'null' &&
        "$wrapper" reg query 'HKCU\Control Panel\Desktop' /v LogPixels 2>/dev/null | grep -qi "$hex"
}

if has_values; then
    echo "null_display: $WINEPREFIX has the null graphics driver at $dpi DPI"
    exit 0
fi
"$wrapper" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null &&
    "$wrapper" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null || {
    echo "null_display: reg add failed"
    exit 1
}
# The values are on disk once the server has saved them; the next process starts afresh.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
if ! has_values; then
    echo "null_display: the values did not stay"
    exit 1
fi
echo "null_display: $WINEPREFIX set to the null graphics driver at $dpi DPI"
exit 0
