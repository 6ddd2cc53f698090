#!/usr/bin/env bash
# The product's layers, lowest first: base < run < capture, playback < filter, and perf
# on its own (under playback and filter). A file may include its own layer's headers
# and those of the layers below it, never one above or beside it (capture and playback
# know neither each other nor the filter); each layer's library links the same way.
# Prints every include and link that breaks that; the exit status is non-zero then.
set -u
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The layers each layer may use (itself included).
declare -A allowed=(
    [base]="base"
    [perf]="base perf"
    [run]="base run"
    [capture]="base run capture"
    [playback]="base perf run playback"
    [filter]="base perf run capture playback filter"
)
declare -A library=([base]=zvbase [perf]=zvperf [run]=zvrun [capture]=zvcapture [playback]=zvplayback
                    [filter]=zvfilter)

bad=0
for layer in "${!allowed[@]}"; do
    for file in "$layer"/*.h "$layer"/*.cpp; do
        [ -e "$file" ] || continue
        while IFS=: read -r line text; do
            target=$(sed 's/^[^"]*"\([^"]*\)".*/\1/' <<<"$text")
            used=${target%%/*}
            [ "$used" != "$target" ] && [ -n "${allowed[$used]+x}" ] || continue # a system or public header
            case " ${allowed[$layer]} " in
            *" $used "*) ;;
            *)
                echo "$file:$line: $layer includes $target, of the layer $used above or beside it"
                bad=1
                ;;
            esac
        done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
    done
    # The libraries its CMakeLists.txt links.
    for lib in $(sed 's/#.*//' "$layer/CMakeLists.txt" | awk '/target_link_libraries\(/ { f = 1 } f { print } /\)/ { f = 0 }' |
        grep -o '\bzv[a-z]*\b' | sort -u); do
        for used in "${!library[@]}"; do
            [ "${library[$used]}" = "$lib" ] || continue
            [ "$lib" = "${library[$layer]}" ] && continue
            case " ${allowed[$layer]} " in
            *" $used "*) ;;
            *)
                echo "$layer/CMakeLists.txt: ${library[$layer]} links $lib, of the layer $used above or beside it"
                bad=1
                ;;
            esac
        done
    done
done
if [ $bad -eq 0 ]; then
    echo "layers: every include and link of base, perf, run, capture, playback and filter goes downwards"
fi
exit $bad
