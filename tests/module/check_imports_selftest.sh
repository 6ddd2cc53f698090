#!/bin/sh
# Runs the import check on a program with known imports and expects it to fail and to
# name exactly the expected DLLs, no more (an allowed one among them must pass).
#
#   check_imports_selftest.sh CHECKER OBJDUMP PROGRAM EXPECTED_DLL...
set -u
checker=$1 objdump=$2 program=$3
shift 3

out=$(sh "$checker" "$objdump" "$program")
rc=$?
printf '%s\n' "$out"
if [ "$rc" -ne 1 ]; then
    echo "selftest: the check returned $rc, expected 1"
    exit 1
fi
got=$(printf '%s\n' "$out" | sed -n 's/^.*: imports \([^ ]*\) (.*$/\1/p' | sort)
want=$(for d in "$@"; do echo "$d"; done | sort)
if [ "$got" != "$want" ]; then
    echo "selftest: reported [$(echo $got)], expected [$(echo $want)]"
    exit 1
fi
echo "selftest: rejected exactly [$(echo $want)]"
