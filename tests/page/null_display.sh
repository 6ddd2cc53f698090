#!/bin/sh
# Gives a Wine prefix Wine's null graphics driver, so that programs there create real
# windows (dialogs, property pages) without an X server.
#
#   null_display.sh WRAPPER PREFIX
#
# WRAPPER runs a program in PREFIX (and makes the prefix when it is missing). The
# driver is chosen when the prefix's first window is made, so the prefix's processes
# are ended once after the value changes; a prefix that has the value already is left
# running as it is. No other suite uses PREFIX.
set -u
wrapper=$1
WINEPREFIX=$2
export WINEPREFIX
PATH=/usr/lib/wine:$PATH
export PATH

if "$wrapper" reg query 'HKCU\Software\Wine\Drivers' /v Graphics 2>/dev/null | grep -q 'null'; then
    echo "null_display: $WINEPREFIX has the null graphics driver"
    exit 0
fi
"$wrapper" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null || {
    echo "null_display: reg add failed"
    exit 1
}
# The value is on disk when the server has saved it; the next process starts afresh.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
if ! "$wrapper" reg query 'HKCU\Software\Wine\Drivers' /v Graphics 2>/dev/null | grep -q 'null'; then
    echo "null_display: the value did not stay"
    exit 1
fi
echo "null_display: $WINEPREFIX set to the null graphics driver"
exit 0
