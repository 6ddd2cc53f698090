#!/usr/bin/env bash
# The benchmarks: installs what is missing, builds, runs zvbench.exe under Wine and the
# peer programs (GStreamer's queue2 and mbuffer, each with a temporary file) natively on
# the same frames and the same disk, and prints one table of medians with the target
# ratios, all from this one run. Writes bench/results.md and bench/throughput.svg.
# Each round of peer runs ends with the harness alone (the native generator, a splice
# relay and the verifier), the ceiling that each peer's pipe figure is measured against,
# and with cat in the relay's place (a peer that copies in and out and buffers nothing).
#
# Beside each figure with the buffer as described (no RAM tier), the same run with a RAM
# tier: end to end with a fast consumer (against mbuffer and against the limit of two
# threads handing frames over through memory, measured in the limits runs twice: bare,
# and with the source's fill and the sink's check of every frame that the end-to-end
# runs do, the figure the tier's target is judged against), live
# 1500 -> 1000 fps with a tier smaller than the run's backlog (the bytes it spilled
# against the backlog past the tier), the processor share and each frame's hand-over to
# arrival time at 29.97 fps (with the tier and without), and Receive's cost with it.
#
# Last, Receive's cost with the run statistics and without them, on each architecture
# built: zvbench.exe against zvbench_bare.exe (the same program with the statistics
# compiled out), in pairs whose order alternates.
#
# Settings (environment): BENCH_FRAMES (10000 frames of 120000 bytes per run),
# BENCH_RUNS (5 runs per figure), BENCH_LIVE_RUNS (3), BENCH_MEM_FRAMES (100000),
# BENCH_RT_FRAMES (600, about 20 s at 29.97 fps), BENCH_RT_RUNS (3),
# BENCH_DVFILE_FRAMES (3000 frames per run of the DV writers),
# BENCH_TIER_MB (256: the RAM tier of the end-to-end, real-time and Receive runs with a
# tier, and the memory limit's ring), BENCH_LIVE_TIER_MB (the live runs' tier: by default
# half the backlog that 1500 in and 1000 out leave, 190 MB for 10,000 frames),
# BENCH_RECV_TIER_RUNS (3 Receive-cost runs with the tier),
# BENCH_RECV_FRAMES (50000 frames per Receive-cost run), BENCH_RECV_PAIRS (8 pairs of
# runs per architecture and setting), BENCH_RECV_CPU (the processor of the one-processor
# pairs; the last one this script may use).
# BENCH_TIER_ONLY=1 runs only what the RAM tier's figures need (the limits, end to end
# with and without the tier, mbuffer, the harness, the live runs, the real-time runs and
# Receive with the tier) and writes its table to $ZV_BUILD_DIR/bench-results/results.md,
# leaving bench/ as it is.
# Without ZV_ARCH and ZV_BUILD_DIR both architectures are built: the x86-64 build
# (build/x64) runs everything, the x86 build (build/x86) the Receive-cost pairs too.
# The spill directory is $ZV_BUILD_DIR/bench-spill, on the build's disk (build/x64 by
# default; ZV_BUILD_DIR names another build folder).
if [ -z "${ZV_ARCH:-}" ] && [ -z "${ZV_BUILD_DIR:-}" ]; then
    ZV_ARCHS="x86_64 i686"
fi
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

FRAMES=${BENCH_FRAMES:-10000}
RUNS=${BENCH_RUNS:-5}
LIVE_RUNS=${BENCH_LIVE_RUNS:-3}
MEM_FRAMES=${BENCH_MEM_FRAMES:-100000}
RT_FRAMES=${BENCH_RT_FRAMES:-600}
RT_RUNS=${BENCH_RT_RUNS:-3}
RECV_FRAMES=${BENCH_RECV_FRAMES:-50000}
RECV_PAIRS=${BENCH_RECV_PAIRS:-8}
DVFILE_FRAMES=${BENCH_DVFILE_FRAMES:-3000}
TIER_MB=${BENCH_TIER_MB:-256}
# 1500 in, 1000 out: a third of the frames wait at the end of the source; half of that.
LIVE_TIER_MB=${BENCH_LIVE_TIER_MB:-$((FRAMES * 120000 / 6 / 1048576 > 1 ? FRAMES * 120000 / 6 / 1048576 : 1))}
RECV_TIER_RUNS=${BENCH_RECV_TIER_RUNS:-3}
TIER_ONLY=${BENCH_TIER_ONLY:-0}
# The processor of the one-processor runs: the last one this script may use.
RECV_CPU=${BENCH_RECV_CPU:-$(awk '/^Cpus_allowed_list/ {n = split($2, a, /[,-]/); print a[n]}' /proc/self/status)}

# The peers and the native frame tool's compiler, from Debian's packages.
bench_packages=(gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good mbuffer g++ python3)
bench_missing=()
for p in "${bench_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || bench_missing+=("$p")
done
if [ ${#bench_missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "== installing: ${bench_missing[*]}"
        apt-get update -q >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${bench_missing[@]}" >/dev/null
    else
        echo "Missing packages: ${bench_missing[*]}" >&2
        echo "Run as root:  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${bench_missing[*]}" >&2
        exit 1
    fi
fi

B=$ZV_BUILD_DIR
SPILL=$B/bench-spill
OUT=$B/bench-results
ZVBENCH=$B/bin/zvbench.exe
PIN=() # a command that wine_bench's runs start under (taskset), or none
ZVFRAMES=$B/bench-native/zvframes
mkdir -p "$SPILL" "$OUT" "$B/bench-native"
rm -f "$SPILL"/* "$OUT"/*.txt
g++ -O3 -o "$ZVFRAMES" "$ZV_ROOT/bench/native/zvframes.cpp"

# One zvbench command under Wine into $OUT/<name>.txt (the program $ZVBENCH, with the
# current architecture's loader and prefix, under ${PIN[@]}); the Linux process's VmHWM and
# largest VmRSS (wine-notes 6.1: the pid comes from $!, not from /proc/self) and its
# processor time are sampled every 100 ms and appended.
wine_bench() {
    local name=$1
    shift
    local f=$OUT/$name.txt
    "${PIN[@]}" "${ZV_WINE_LOADER:-wine64}" "$ZVBENCH" "$@" >"$f" 2>"$OUT/$name.err" &
    local pid=$! hwm=0 rss=0 ticks=0 line
    while kill -0 "$pid" 2>/dev/null; do
        if line=$(grep -E '^(VmHWM|VmRSS):' "/proc/$pid/status" 2>/dev/null); then
            local h r
            h=$(awk '/VmHWM/ {print $2}' <<<"$line")
            r=$(awk '/VmRSS/ {print $2}' <<<"$line")
            [ -n "$h" ] && [ "$h" -gt "$hwm" ] && hwm=$h
            [ -n "$r" ] && [ "$r" -gt "$rss" ] && rss=$r
            t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) && [ -n "$t" ] && ticks=$t
        fi
        sleep 0.1
    done
    wait "$pid" && rc=0 || rc=$?
    {
        echo "rc=$rc"
        echo "linux_vmhwm_mb=$(awk -v k="$hwm" 'BEGIN {print k * 1024 / 1e6}')"
        echo "linux_vmrss_max_mb=$(awk -v k="$rss" 'BEGIN {print k * 1024 / 1e6}')"
        echo "linux_cpu_s=$(awk -v t="$ticks" 'BEGIN {print t / 100}')"
    } >>"$f"
    rm -f "$SPILL"/*
}

# wine_bench, keeping the spill directory's files (the DV writers' input clip).
wine_bench_keep() {
    local name=$1
    shift
    "${ZV_WINE_LOADER:-wine64}" "$ZVBENCH" "$@" >"$OUT/$name.txt" 2>"$OUT/$name.err" && rc=0 || rc=$?
    echo "rc=$rc" >>"$OUT/$name.txt"
}

# A peer between the native generator and verifier (pipes); the verifier times it from
# its first byte to the last frame and checks every frame. With `zvframes relay` as the
# peer (splice, no copy) this is the harness's own ceiling.
peer_pipe() {
    local name=$1
    shift
    "$ZVFRAMES" gen "$FRAMES" | "$@" | "$ZVFRAMES" verify "$FRAMES" | tr ' ' '\n' >"$OUT/$name.txt" || true
    rm -f "$SPILL"/*
}

# A peer reading the frames from a file on the spill disk (in the page cache) and
# writing to /dev/null: its best case, timed from start to exit. Its frames were
# checked in the pipe runs of the same settings.
peer_file() {
    local name=$1
    shift
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>"$OUT/$name.err" && rc=0 || rc=$?
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" -v n="$FRAMES" -v rc="$rc" \
        'BEGIN {s = b - a; printf "rc=%d\nseconds=%.4f\nfps=%.1f\nmbps=%.1f\n", rc, s, n / s, n * 0.12 / s}' \
        >"$OUT/$name.txt"
    rm -f "$SPILL"/q2-* "$SPILL"/mb.tmp
}

Q2="queue2 temp-template=$SPILL/q2-XXXXXX ring-buffer-max-size=536870912"
MB=(mbuffer -q -T "$SPILL/mb.tmp" -m 512M)

echo "== benchmark: $FRAMES frames of 120000 bytes, $RUNS runs; spill directory $SPILL"
for i in $(seq 1 "$RUNS"); do
    echo "-- run $i of $RUNS"
    awk '{print "load1=" $1}' /proc/loadavg >"$OUT/load-$i.txt"
    wine_bench "limits-$i" limits "$SPILL" "$FRAMES" ram="$TIER_MB"
    wine_bench "e2e-$i" e2e "$SPILL" "$FRAMES"
    wine_bench "e2e-tier-$i" e2e "$SPILL" "$FRAMES" ram="$TIER_MB"
    if [ "$TIER_ONLY" != 1 ]; then
        peer_pipe "queue2-pipe-$i" gst-launch-1.0 -q fdsrc fd=0 blocksize=120000 ! $Q2 ! fdsink fd=1 sync=false
    fi
    peer_pipe "mbuffer-pipe-$i" "${MB[@]}"
    if [ "$TIER_ONLY" != 1 ]; then
        "$ZVFRAMES" gen "$FRAMES" >"$SPILL/frames.in"
        peer_file "queue2-file-$i" gst-launch-1.0 -q filesrc location="$SPILL/frames.in" blocksize=120000 ! $Q2 ! \
            filesink location=/dev/null sync=false
    fi
    "$ZVFRAMES" gen "$FRAMES" >"$SPILL/frames.in"
    peer_file "mbuffer-file-$i" "${MB[@]}" -i "$SPILL/frames.in" -o /dev/null
    rm -f "$SPILL"/*
    peer_pipe "harness-$i" "$ZVFRAMES" relay
    peer_pipe "cat-$i" cat
done

# The DV tools' file writers side by side: the raw DV sink and the DV AVI writer (type 1
# and type 2), each fed by the DV source from a file of $DVFILE_FRAMES frames (made in
# the spill directory by the first run). The order rotates from run to run, and every
# run starts after a sync, so that no writer meets the write-back of the one before.
all_kinds=(dv avi1 avi2)
for i in $(seq 1 "$([ "$TIER_ONLY" = 1 ] && echo 0 || echo "$RUNS")"); do
    echo "-- DV writers, run $i of $RUNS: $DVFILE_FRAMES frames, raw DV, AVI type 1, AVI type 2"
    for j in 0 1 2; do
        k=${all_kinds[$(((i + j) % 3))]}
        sync
        ZVBENCH=$B/bin/zvbench_dvfile.exe wine_bench_keep "dvfile-$k-$i" "$SPILL" "$DVFILE_FRAMES" "$k"
    done
done
rm -f "$SPILL"/*

for i in $(seq 1 "$LIVE_RUNS"); do
    echo "-- live run $i of $LIVE_RUNS: 1500 fps in, 1000 fps out, 100 ms deadline"
    wine_bench "live-$i" live "$SPILL" "$FRAMES" 1500 1000 100
    echo "-- live run $i of $LIVE_RUNS with a RAM tier of $LIVE_TIER_MB MB"
    wine_bench "live-tier-$i" live "$SPILL" "$FRAMES" 1500 1000 100 ram="$LIVE_TIER_MB"
done

if [ "$TIER_ONLY" != 1 ]; then
    echo "-- memory run: $MEM_FRAMES frames"
    wine_bench "memory-1" e2e "$SPILL" "$MEM_FRAMES" $((MEM_FRAMES / 10))
fi

for i in $(seq 1 "$RT_RUNS"); do
    echo "-- real-time run $i of $RT_RUNS: $RT_FRAMES frames at 29.97 fps, with the buffer (without and with a RAM tier of $TIER_MB MB) and without it"
    wine_bench "realtime-$i" realtime "$SPILL" "$RT_FRAMES"
    wine_bench "realtime-tier-$i" realtime "$SPILL" "$RT_FRAMES" ram="$TIER_MB"
    wine_bench "direct-$i" realtime "$SPILL" "$RT_FRAMES" direct
done

for i in $(seq 1 "$RECV_TIER_RUNS"); do
    echo "-- Receive cost with a RAM tier of $TIER_MB MB, run $i of $RECV_TIER_RUNS: $RECV_FRAMES frames"
    wine_bench "recvtier-$i" receive "$SPILL" "$RECV_FRAMES" ram="$TIER_MB"
done

wineserver -w || true

if [ "$TIER_ONLY" = 1 ]; then
    python3 "$ZV_ROOT/bench/report.py" "$OUT" "$OUT/results.md" "$OUT/throughput.svg"
    exit 0
fi

# Receive with the run statistics (zvbench.exe) and without them (zvbench_bare.exe),
# each architecture in its own build and prefix, once on one processor ($RECV_CPU,
# where the graph's threads take turns and a run's median moves least) and once on
# all; the order within a pair alternates, so that a drift of the machine's speed
# meets both alike.
for a in "${zv_archs[@]}"; do
    zv_use_arch "$a"
    for i in $(seq 1 "$RECV_PAIRS"); do
        echo "-- Receive cost ($ZV_ARCH_LABEL), pair $i of $RECV_PAIRS: $RECV_FRAMES frames with the run statistics and without, on processor $RECV_CPU and on all"
        order=(stats bare)
        if [ $((i % 2)) -eq 0 ]; then
            order=(bare stats)
        fi
        for mode in one all; do
            PIN=()
            if [ "$mode" = one ]; then
                PIN=(taskset -c "$RECV_CPU")
            fi
            for v in "${order[@]}"; do
                ZVBENCH=$ZV_BUILD_DIR/bin/zvbench.exe
                if [ "$v" = bare ]; then
                    ZVBENCH=$ZV_BUILD_DIR/bin/zvbench_bare.exe
                fi
                wine_bench "recv-$mode-$v-$ZV_ARCH_LABEL-$i" receive "$SPILL" "$RECV_FRAMES"
            done
        done
    done
    PIN=()
    wineserver -w || true
done
zv_use_arch "${zv_archs[0]}"

python3 "$ZV_ROOT/bench/report.py" "$OUT" "$ZV_ROOT/bench/results.md" "$ZV_ROOT/bench/throughput.svg"

# The tape reading's cost and Receive beside it (bench/results-tape.md).
ZV_ARCH=${zv_archs[0]} "$ZV_ROOT/scripts/bench-tape.sh"
