#!/usr/bin/env bash
# Checks that the checked-in .clang-format is applied: every tracked C and C++ file must
# come out of clang-format unchanged. Lists the files that differ and exits 1 when any
# does. `scripts/check-format.sh --fix` rewrites them in place instead.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if ! command -v clang-format >/dev/null; then
    echo "clang-format is missing (Debian package clang-format)" >&2
    exit 1
fi

# The tracked files; without git metadata (an exported tree), the same extensions found
# outside build/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
else
    mapfile -t files < <(find . -path ./build -prune -o -type f \
        \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||' | sort)
fi

if [ "${1:-}" = --fix ]; then
    clang-format -i "${files[@]}"
    exit 0
fi

bad=()
for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
    echo "== formatting: ${#bad[@]} of ${#files[@]} files differ from .clang-format" \
        "(scripts/check-format.sh --fix rewrites them):"
    printf '   %s\n' "${bad[@]}"
    exit 1
fi
echo "== formatting: all ${#files[@]} C and C++ files follow .clang-format"
