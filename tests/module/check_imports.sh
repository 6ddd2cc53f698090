#!/bin/sh
# Fails when a built module or program imports anything but system DLLs.
#
#   check_imports.sh OBJDUMP PATH...
#
# Each PATH is a PE file or a directory whose *.ax, *.dll and *.exe are checked. The
# runtime is linked statically (-static), so an import of libstdc++, libgcc or
# libwinpthread means a target lost that, and the module would not load on a clean
# Windows (regsvr32 exit 3). A check that finds nothing to look at fails too.
set -u

objdump=$1
shift

# Lower-case names of the DLLs every Windows installation has; api-ms-win-* sets are
# matched by prefix below.
allowed=" kernel32.dll advapi32.dll ole32.dll oleaut32.dll user32.dll shlwapi.dll msvcrt.dll \
gdi32.dll winmm.dll shell32.dll pdh.dll ntdll.dll rpcrt4.dll version.dll ws2_32.dll \
comctl32.dll comdlg32.dll setupapi.dll bcrypt.dll crypt32.dll secur32.dll psapi.dll \
dbghelp.dll quartz.dll "

files=$(mktemp)
trap 'rm -f "$files"' EXIT
for p in "$@"; do
    if [ -d "$p" ]; then
        find "$p" -maxdepth 1 -type f \( -iname '*.ax' -o -iname '*.dll' -o -iname '*.exe' \) | sort >>"$files"
    elif [ -f "$p" ]; then
        echo "$p" >>"$files"
    else
        echo "check_imports: no such file or directory: $p"
        exit 2
    fi
done
if [ ! -s "$files" ]; then
    echo "check_imports: no .ax, .dll or .exe found in: $*"
    exit 2
fi

bad=0
checked=0
while IFS= read -r f; do
    if ! dump=$("$objdump" -p "$f" 2>&1); then
        echo "$f: objdump failed: $dump"
        bad=1
        continue
    fi
    checked=$((checked + 1))
    names=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr -d '\r')
    for dll in $names; do
        lower=$(printf '%s' "$dll" | tr 'A-Z' 'a-z')
        case "$lower" in
        api-ms-win-*) continue ;;
        libstdc++*|libgcc*|libwinpthread*)
            echo "$f: imports $dll (runtime DLL: link it statically)"
            bad=1
            continue ;;
        esac
        case "$allowed" in
        *" $lower "*) ;;
        *)
            echo "$f: imports $dll (not a system DLL)"
            bad=1 ;;
        esac
    done
done <"$files"

if [ "$bad" -ne 0 ]; then
    echo "check_imports: FAILED"
    exit 1
fi
echo "check_imports: $checked file(s), system DLLs only"
exit 0
