#!/usr/bin/env bash
# The tape reading's benchmark: what reading each stored frame's DIF blocks costs the
# spill writer thread (zvbench_tape.exe: ns per frame, and the share of one processor at
# the real-time rate), and that Receive's median did not move: `zvbench receive` with
# the reading (zvbench.exe) against the same program without it (zvbench_notape.exe,
# ZV_TAPE_ANALYSIS=0), in pairs whose order alternates, once on one processor and once
# on all. Writes bench/results-tape.md; scripts/bench.sh runs it last.
#
# Settings (environment): BENCH_TAPE_FRAMES (20000 frames per timing run),
# BENCH_TAPE_RUNS (5), BENCH_RECV_FRAMES (50000 frames per Receive run),
# BENCH_TAPE_PAIRS (6 pairs per setting), BENCH_RECV_CPU (the one processor).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

TAPE_FRAMES=${BENCH_TAPE_FRAMES:-20000}
TAPE_RUNS=${BENCH_TAPE_RUNS:-5}
RECV_FRAMES=${BENCH_RECV_FRAMES:-50000}
PAIRS=${BENCH_TAPE_PAIRS:-6}
RECV_CPU=${BENCH_RECV_CPU:-$(awk '/^Cpus_allowed_list/ {n = split($2, a, /[,-]/); print a[n]}' /proc/self/status)}
B=$ZV_BUILD_DIR
SPILL=$B/bench-spill-tape
OUT=$B/bench-results-tape
mkdir -p "$SPILL" "$OUT"
rm -f "$SPILL"/* "$OUT"/*.txt

# tape_run NAME PROGRAM ARGS...: one program under Wine into $OUT/NAME.txt.
tape_run() {
    local name=$1 prog=$2
    shift 2
    "${PIN[@]}" "${ZV_WINE_LOADER:-wine64}" "$prog" "$@" >"$OUT/$name.txt" 2>"$OUT/$name.err" || true
    rm -f "$SPILL"/*
}

echo "-- the tape reading per frame: $TAPE_RUNS runs of $TAPE_FRAMES frames, 625/50 and 525/60"
PIN=()
tape_run reading "$B/bin/zvbench_tape.exe" "$TAPE_FRAMES" "$TAPE_RUNS"

for i in $(seq 1 "$PAIRS"); do
    order=(tape notape)
    [ $((i % 2)) -eq 0 ] && order=(notape tape)
    for mode in one all; do
        PIN=()
        [ "$mode" = one ] && PIN=(taskset -c "$RECV_CPU")
        echo "-- Receive, pair $i of $PAIRS ($mode processor(s)): ${order[*]}"
        for v in "${order[@]}"; do
            prog=$B/bin/zvbench.exe
            [ "$v" = notape ] && prog=$B/bin/zvbench_notape.exe
            tape_run "recv-$mode-$v-$i" "$prog" receive "$SPILL" "$RECV_FRAMES"
        done
    done
done
wineserver -w || true

python3 - "$OUT" "$ZV_ROOT/bench/results-tape.md" "$ZV_ARCH_LABEL" <<'PY'
import glob, os, statistics, sys
out, md, arch = sys.argv[1:4]
def kv(path):
    d = {}
    for line in open(path, errors="replace"):
        k, _, v = line.strip().partition("=")
        try:
            d[k] = float(v)
        except ValueError:
            pass
    return d
r = kv(os.path.join(out, "reading.txt"))
lines = ["# The tape reading's cost (" + arch + ")", "",
         "Made by `scripts/bench-tape.sh` on this machine; the spill writer thread reads every stored",
         "frame's DIF blocks once (capture/tape_analysis.cpp), Receive never does.", "",
         "| system | ns per frame (median) | runs' range | one processor at real time |",
         "|---|---|---|---|"]
for s, name in (("pal", "625/50"), ("ntsc", "525/60")):
    lines.append("| %s | %.0f | %.0f to %.0f | %.4f %% |" % (
        name, r.get("tape_%s_ns_per_frame" % s, 0), r.get("tape_%s_ns_min" % s, 0),
        r.get("tape_%s_ns_max" % s, 0), r.get("tape_%s_cpu_percent_realtime" % s, 0)))
lines += ["", "Receive's figures (`zvbench receive`, 120000-byte frames) with the reading and without",
          "it (zvbench_notape, ZV_TAPE_ANALYSIS=0), medians of the pairs' runs and their range, us:", "",
          "| processors | variant | runs | p50 median | p50 range | p99 median |", "|---|---|---|---|---|---|"]
for mode in ("one", "all"):
    for v in ("tape", "notape"):
        runs = [kv(p) for p in sorted(glob.glob(os.path.join(out, "recv-%s-%s-*.txt" % (mode, v))))]
        p50 = [x["recv_p50_us"] for x in runs if "recv_p50_us" in x]
        p99 = [x["recv_p99_us"] for x in runs if "recv_p99_us" in x]
        if not p50:
            lines.append("| %s | %s | 0 | - | - | - |" % (mode, v))
            continue
        lines.append("| %s | %s | %d | %.2f | %.2f to %.2f | %.2f |" % (
            mode, "with the reading" if v == "tape" else "without", len(p50), statistics.median(p50),
            min(p50), max(p50), statistics.median(p99) if p99 else 0))
open(md, "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
PY
