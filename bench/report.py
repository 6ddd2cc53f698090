#!/usr/bin/env python3
"""Makes the benchmark table from the raw key=value files of scripts/bench.sh.

usage: report.py RESULTS_DIR RESULTS_MD THROUGHPUT_SVG

Every figure is the median over the runs of its kind (files <kind>-<run>.txt); every
ratio is computed from the medians of this same set of runs. Prints the table and
writes it, with the machine it ran on, to RESULTS_MD; writes a bar chart of the
throughputs to THROUGHPUT_SVG.
"""
import glob
import os
import platform
import re
import statistics
import subprocess
import sys
import time


def load(results):
    runs = {}
    for path in sorted(glob.glob(os.path.join(results, "*.txt"))):
        m = re.match(r"(.+)-(\d+)\.txt$", os.path.basename(path))
        if not m:
            continue
        kv = {"_run": int(m.group(2))}
        with open(path) as f:
            for line in f:
                if "=" in line:
                    k, v = line.strip().split("=", 1)
                    try:
                        kv[k] = float(v)
                    except ValueError:
                        pass
        runs.setdefault(m.group(1), []).append(kv)
    return runs


class Figures:
    def __init__(self, runs):
        self.runs = runs

    def med(self, kind, key, default=float("nan")):
        vals = [r[key] for r in self.runs.get(kind, []) if key in r]
        return statistics.median(vals) if vals else default

    def all(self, kind, key):
        return [r[key] for r in self.runs.get(kind, []) if key in r]

    def count(self, kind):
        return len(self.runs.get(kind, []))


def machine():
    cpu = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            mem = f"{kb / 1024 / 1024:.0f} GiB RAM"
    except (OSError, ValueError, IndexError):
        pass

    def run(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            return ""

    wine = run(["/usr/lib/wine/wine64", "--version"]) or "wine"
    fs = run(["df", "--output=fstype", os.path.dirname(os.path.abspath(sys.argv[1]))]).splitlines()
    fs = fs[-1].strip() if fs else "?"
    return (f"{cpu}, {os.cpu_count()} cores, {mem}; Linux {platform.release()}; {wine}; "
            f"spill disk {fs}")


def fmt(v, digits=0):
    if v != v:  # NaN
        return "n/a"
    return f"{v:,.{digits}f}"


def pct(share):
    return "n/a" if share != share else f"{share * 100:.0f} %"


def spread(F, kind, key="fps", digits=0):
    """The lowest and the highest figure of the runs of a kind, as "a–b"."""
    vals = F.all(kind, key)
    return f"{fmt(min(vals), digits)}–{fmt(max(vals), digits)}" if vals else "n/a"


def signed(v, digits=2):
    return "n/a" if v != v else f"{v:+.{digits}f}"


# Receive with the run statistics and without them: the architectures' labels and the
# two settings of the pairs (scripts/bench.sh), each pair matched by its run number.
RECV_ARCHS = ("x86-64", "x86")
RECV_MODES = (("one", "one processor"), ("all", "all processors"))


def receive_pairs(F, mode, arch, key):
    """The with-statistics and without-statistics figures of each pair, as (with, without)."""
    bare = {r["_run"]: r[key] for r in F.runs.get(f"recv-{mode}-bare-{arch}", []) if key in r}
    return [(r[key], bare[r["_run"]]) for r in F.runs.get(f"recv-{mode}-stats-{arch}", [])
            if key in r and r["_run"] in bare]


def receive_cost(F, mode, arch, key):
    """The median of the pairs' differences (with less without), their lowest and highest."""
    d = [a - b for a, b in receive_pairs(F, mode, arch, key)]
    if not d:
        return float("nan"), float("nan"), float("nan")
    return statistics.median(d), min(d), max(d)


# A peer whose pipe runs reach this share of the harness's own ceiling gets no ratio:
# its figure may be the harness's.
BOUND_SHARE = 0.8


def main():
    results, md_path, svg_path = sys.argv[1:4]
    F = Figures(load(results))
    frames = F.med("e2e", "frames")
    rows = []  # (area, what, figure, note)

    def row(section, what, figure, note=""):
        rows.append((section, what, figure, note))

    # Limits
    mc50, mc99, mcmax = F.med("limits", "memcpy_p50_us"), F.med("limits", "memcpy_p99_us"), F.med("limits", "memcpy_max_us")
    row("Limits (Wine)", "one-frame memcpy p50 / p99 / max", f"{mc50:.1f} / {mc99:.1f} / {mcmax:.1f} µs",
        f"{F.med('limits', 'memcpy_gbps'):.1f} GB/s")
    pc_new, pc_always = F.med("limits", "percall_fps"), F.med("limits", "percall_always_fps")
    row("Limits (Wine)", "delete-on-close files, 1 frame per call, 1 thread (write + read back)",
        f"{fmt(pc_new)} fps", f"CREATE_ALWAYS: {fmt(pc_always)} fps")
    pipe, pipe_always = F.med("limits", "pipe_fps"), F.med("limits", "pipe_always_fps")
    row("Limits (Wine)", "two-thread pipeline, 64 frames per write, 1 per read",
        f"{fmt(pipe)} fps, {fmt(pipe * 0.12)} MB/s",
        f"CREATE_ALWAYS: {fmt(pipe_always)} fps; close per 320-frame file "
        f"{F.med('limits', 'pipe_close_ms'):.1f} ms vs {F.med('limits', 'pipe_always_close_ms'):.1f} ms")

    # Filter end to end
    e2e = F.med("e2e", "fps")
    e2e_lost = max(F.all("e2e", "lost") or [float("nan")])
    e2e_bad = max(F.all("e2e", "bad") or [float("nan")])
    row("ZVDVBuffer", "end to end: fast source → ZVDVBuffer → checking sink",
        f"{fmt(e2e)} fps, {fmt(e2e * 0.12)} MB/s",
        f"runs {spread(F, 'e2e')}; lost {fmt(e2e_lost)}, bad {fmt(e2e_bad)} (worst run); source re-sends {fmt(F.med('e2e', 'source_retries'))}")

    # The DV tools' file writers, fed by the DV source at full speed from a file in the
    # page cache: the raw DV sink (one WriteFile per frame) and the DV AVI writer.
    if F.count("dvfile-dv"):
        raw = F.med("dvfile-dv", "fps")
        for kind, label in (("avi1", "type 1"), ("avi2", "type 2")):
            fps = F.med(f"dvfile-{kind}", "fps")
            ok = all(r.get("ok") == 1 for r in F.runs.get(f"dvfile-{kind}", []))
            row("DV writers", f"DV source → DV AVI writer, AVI {label}", f"{fmt(fps)} fps, {fmt(fps * 0.12)} MB/s",
                f"runs {spread(F, f'dvfile-{kind}')}; {fps / raw:.2f} × the raw DV sink; every frame written: "
                f"{'yes' if ok else 'no'}")
        row("DV writers", "DV source → raw DV sink", f"{fmt(raw)} fps, {fmt(raw * 0.12)} MB/s",
            f"runs {spread(F, 'dvfile-dv')}; {fmt(F.med('dvfile-dv', 'frames'))} frames a run")

    # Peers. Their pipe runs sit between the native generator and verifier; the harness
    # alone (generator → splice relay → verifier: the same two pipes, no peer) is the
    # ceiling of those runs. A peer whose pipe runs reach BOUND_SHARE of that ceiling may
    # be held back by the harness, so its figure there is only a lower bound.
    harness = F.med("harness", "fps")
    peers = {}  # name -> (best fps, every frame kept, best is only a lower bound)
    for name in ("queue2", "mbuffer"):
        pipe_fps = F.med(f"{name}-pipe", "fps")
        file_fps = F.med(f"{name}-file", "fps")
        frames_ok = all(r.get("frames") == r.get("expected") and r.get("bad", 1) == 0
                        for r in F.runs.get(f"{name}-pipe", [])) and F.count(f"{name}-pipe") > 0
        file_ok = all(r.get("rc", 1) == 0 for r in F.runs.get(f"{name}-file", []))
        best = max(v for v in (pipe_fps, file_fps) if v == v) if (pipe_fps == pipe_fps or file_fps == file_fps) else float("nan")
        share = pipe_fps / harness
        # Without a ceiling (NaN) a pipe figure cannot be told from the harness's.
        pipe_bound = not share < BOUND_SHARE
        bound = best == pipe_fps and pipe_bound
        peers[name] = (best, frames_ok and file_ok, bound)
        ratio = e2e / best
        if bound:
            versus = (f"at least {fmt(best)} fps = {fmt(best * 0.12)} MB/s (its pipe runs reached the harness "
                      f"ceiling); ZVDVBuffer at most {ratio:.2f} × this")
        else:
            versus = f"best {fmt(best)} fps = {fmt(best * 0.12)} MB/s; ZVDVBuffer {ratio:.2f} × this"
        row("Peers (native)", f"{name} with a temp file: through pipes / file → /dev/null",
            f"{fmt(pipe_fps)} / {fmt(file_fps)} fps",
            f"runs {spread(F, f'{name}-pipe')} / {spread(F, f'{name}-file')}; pipes at {pct(share)} of the "
            f"harness ceiling ({fmt(harness)} fps); {versus}; every frame checked: {'yes' if frames_ok else 'NO'}")
    cat = F.med("cat", "fps")
    row("Peers (native)", "cat between generator and verifier (copies in and out, no buffer)", f"{fmt(cat)} fps",
        f"runs {spread(F, 'cat')}; {pct(cat / harness)} of the harness ceiling")
    row("Peers (native)", "harness alone: generator → splice relay → verifier through pipes", f"{fmt(harness)} fps",
        f"runs {spread(F, 'harness')}; ceiling of the pipe runs on this machine")

    # Live
    lv = "live"
    row("Live 1500 → 1000 fps", "frames delivered / lost (worst run)",
        f"{fmt(min(F.all(lv, 'delivered') or [float('nan')]))} / {fmt(max(F.all(lv, 'lost') or [float('nan')]))}",
        f"of {fmt(F.med(lv, 'frames'))}; dropped at the source's 100 ms deadline: {fmt(max(F.all(lv, 'source_late') or [float('nan')]))}")
    row("Live 1500 → 1000 fps", "peak disk use / peak resident memory",
        f"{fmt(F.med(lv, 'peak_disk_mb'))} MB / {fmt(F.med(lv, 'linux_vmhwm_mb'), 1)} MB",
        "spill directory sampled every 20 ms; VmHWM of the wine64 process")

    # Receive cost
    r50, r99, rmax = F.med(lv, "receive_p50_us"), F.med(lv, "receive_p99_us"), F.med(lv, "receive_max_us")
    row("Receive cost", "live run: p50 / p99 / max per call", f"{r50:.1f} / {r99:.1f} / {rmax:.1f} µs",
        f"p99 = {r99 / mc50:.1f} × memcpy p50")
    s50, s99, smax = F.med(lv, "server_call_p50_us"), F.med(lv, "server_call_p99_us"), F.med(lv, "server_call_max_us")
    row("Receive cost", "live run: one bare wineserver round trip, p50 / p99 / max",
        f"{s50:.1f} / {s99:.1f} / {smax:.1f} µs", "a zero-timeout wait made by the source before each Receive")
    e50, e99, emax = F.med("e2e", "receive_p50_us"), F.med("e2e", "receive_p99_us"), F.med("e2e", "receive_max_us")
    row("Receive cost", "end-to-end run: p50 / p99 / max per call", f"{e50:.1f} / {e99:.1f} / {emax:.1f} µs",
        f"p99 = {e99 / mc50:.1f} × memcpy p50")

    # Receive with the run statistics and without them
    recv_costs = {}  # (mode, arch) -> median p50 difference
    for arch in RECV_ARCHS:
        for mode, where in RECV_MODES:
            kind, bare = f"recv-{mode}-stats-{arch}", f"recv-{mode}-bare-{arch}"
            if not F.count(kind):
                continue
            w50, w99 = F.med(kind, "recv_p50_us"), F.med(kind, "recv_p99_us")
            b50, b99 = F.med(bare, "recv_p50_us"), F.med(bare, "recv_p99_us")
            c50, lo50, hi50 = receive_cost(F, mode, arch, "recv_p50_us")
            c99, lo99, hi99 = receive_cost(F, mode, arch, "recv_p99_us")
            recv_costs[(mode, arch)] = c50
            row(f"Receive, run statistics ({arch})", f"{where}: p50 / p99 with them → without",
                f"{w50:.2f} / {w99:.1f} → {b50:.2f} / {b99:.1f} µs",
                f"cost at p50 {signed(c50)} µs (pairs {signed(lo50)} to {signed(hi50)}), at p99 {signed(c99, 1)} µs "
                f"(pairs {signed(lo99, 1)} to {signed(hi99, 1)}); mean {F.med(kind, 'recv_mean_us'):.2f} → "
                f"{F.med(bare, 'recv_mean_us'):.2f} µs; {len(receive_pairs(F, mode, arch, 'recv_p50_us'))} pairs "
                f"of {fmt(F.med(kind, 'recv_calls'))} calls")

    # CPU
    rt_cpu, rt_ws = F.med("realtime", "cpu_ms_per_s"), F.med("realtime", "wineserver_cpu_ms_per_s")
    d_cpu, d_ws = F.med("direct", "cpu_ms_per_s"), F.med("direct", "wineserver_cpu_ms_per_s")
    row("CPU at 29.97 fps", "process / wineserver, with ZVDVBuffer", f"{rt_cpu:.1f} / {rt_ws:.1f} ms per s",
        f"{(rt_cpu + rt_ws) / 10:.2f} % of one core in all")
    row("CPU at 29.97 fps", "process / wineserver, same graph without it", f"{d_cpu:.1f} / {d_ws:.1f} ms per s",
        f"the filter's share: {(rt_cpu + rt_ws - d_cpu - d_ws) / 10:.2f} % of one core")

    # Memory
    mem = F.runs.get("memory", [{}])[0] if F.runs.get("memory") else {}
    cps = sorted((int(k[7:-3]), v) for k, v in mem.items() if k.startswith("rss_at_") and k.endswith("_mb"))
    if cps:
        first, last = cps[0][1], cps[-1][1]
        row("Memory", f"resident memory over {fmt(mem.get('frames', 0))} frames",
            " → ".join(f"{v:.0f}" for _, v in cps) + " MB",
            f"largest rise over the value at {cps[0][0]:,} frames: {max(v for _, v in cps) - first:+.1f} MB "
            f"(at the end, after the graph stopped: {last - first:+.1f} MB); "
            f"VmHWM {mem.get('linux_vmhwm_mb', float('nan')):.1f} MB; {fmt(mem.get('fps', float('nan')))} fps, "
            f"lost {fmt(mem.get('lost', float('nan')))}")

    # The RAM tier, beside the figures above (which have none), from the same run.
    tier = {}
    if F.count("e2e-tier"):
        tier_mb = F.med("e2e-tier", "ram_tier_mb")
        # Two figures of the same ring: bare (index stamped and checked only) and with the
        # harness's work per frame (the source's fill, the sink's check of every byte), the
        # like-for-like limit of the end-to-end runs, which do both.
        mem_bare = F.med("limits", "mem_pipe_fps")
        mem = F.med("limits", "mem_pipe_work_fps")
        e2t = F.med("e2e-tier", "fps")
        mb_best, _, mb_bound = peers.get("mbuffer", (float("nan"), False, False))
        tier.update(mem=mem, mem_bare=mem_bare, e2t=e2t, mb_best=mb_best, mb_bound=mb_bound, tier_mb=tier_mb)
        ring = f"{fmt(F.med('limits', 'mem_ring_mb'))} MB ring"
        row("Limits (Wine)", f"two threads through memory, bare: one copy in, one out ({ring})",
            f"{fmt(mem_bare)} fps, {fmt(mem_bare * 0.12)} MB/s", "the writer stamps the index into a frame filled once, "
            "the reader checks the index only; a side that finds the ring full or empty sleeps on a condition "
            "variable; the limit of a RAM tier alone on this machine")
        row("Limits (Wine)", f"two threads through memory with the harness's work: fill, copy in, copy out, check ({ring})",
            f"{fmt(mem)} fps, {fmt(mem * 0.12)} MB/s", "the same ring; the writer also computes every frame whole "
            "(the benchmark source's fill) and the reader checks every byte of its copy (the checking sink's "
            f"check), as in the end-to-end runs; {mem / mem_bare:.2f} × the bare ring; the limit the RAM tier's "
            "end-to-end target is judged against")
        row(f"RAM tier {fmt(tier_mb)} MB", "end to end: fast source → ZVDVBuffer → checking sink",
            f"{fmt(e2t)} fps, {fmt(e2t * 0.12)} MB/s",
            f"runs {spread(F, 'e2e-tier')}; lost {fmt(max(F.all('e2e-tier', 'lost') or [float('nan')]))}, bad "
            f"{fmt(max(F.all('e2e-tier', 'bad') or [float('nan')]))} (worst run); {e2t / e2e:.2f} × without the tier; "
            f"{'at most ' if mb_bound else ''}{e2t / mb_best:.2f} × mbuffer's best; {e2t / mem:.2f} × the memory limit "
            f"with the harness's work, {e2t / mem_bare:.2f} × the bare one; "
            f"spilled {fmt(F.med('e2e-tier', 'spill_bytes_written') / 2**20, 1)} MB in "
            f"{fmt(F.med('e2e-tier', 'spill_files_created'))} files (median), peak in RAM "
            f"{fmt(F.med('e2e-tier', 'peak_tier_bytes') / 2**20, 1)} MB")
    if F.count("live-tier"):
        lt = "live-tier"
        cap = F.med(lt, "tier_capacity_bytes")
        # The backlog past the tier: the most the run held at once, less the tier's size.
        past = [max(0.0, r.get("peak_backlog_frames", 0) * 120000 - r.get("tier_capacity_bytes", 0))
                for r in F.runs.get(lt, [])]
        spilled = F.all(lt, "spill_bytes_written")
        tier.update(live_lost=max(F.all(lt, "lost") or [float("nan")]), live_past=past, live_spilled=spilled)
        row(f"Live 1500 → 1000 fps, RAM tier {fmt(F.med(lt, 'ram_tier_mb'))} MB", "frames delivered / lost (worst run)",
            f"{fmt(min(F.all(lt, 'delivered') or [float('nan')]))} / {fmt(tier['live_lost'])}",
            f"of {fmt(F.med(lt, 'frames'))}; dropped at the source's 100 ms deadline: "
            f"{fmt(max(F.all(lt, 'source_late') or [float('nan')]))}; peak backlog "
            f"{fmt(F.med(lt, 'peak_backlog_frames'))} frames = {fmt(F.med(lt, 'peak_backlog_frames') * 0.12)} MB, "
            f"the tier {fmt(cap / 1e6)} MB")
        row(f"Live 1500 → 1000 fps, RAM tier {fmt(F.med(lt, 'ram_tier_mb'))} MB",
            "bytes spilled / backlog past the tier (each run)",
            ", ".join(f"{a / 1e6:.0f} / {b / 1e6:.0f} MB" for a, b in zip(spilled, past)),
            f"peak disk use {fmt(F.med(lt, 'peak_disk_mb'))} MB (sampled every 20 ms), peak in RAM "
            f"{fmt(F.med(lt, 'peak_tier_bytes') / 1e6)} MB; VmHWM {fmt(F.med(lt, 'linux_vmhwm_mb'), 1)} MB; "
            "1 MB = 10^6 bytes here")
    if F.count("realtime-tier"):
        tc, tw = F.med("realtime-tier", "cpu_ms_per_s"), F.med("realtime-tier", "wineserver_cpu_ms_per_s")
        tier_share = (tc + tw - d_cpu - d_ws) / 10
        tier.update(share=tier_share)
        row(f"CPU at 29.97 fps, RAM tier {fmt(F.med('realtime-tier', 'ram_tier_mb'))} MB",
            "process / wineserver, with ZVDVBuffer and its tier", f"{tc:.1f} / {tw:.1f} ms per s",
            f"the filter's share: {tier_share:.2f} % of one core (without the tier "
            f"{(rt_cpu + rt_ws - d_cpu - d_ws) / 10:.2f} %); runs {spread(F, 'realtime-tier', 'cpu_ms_per_s', 1)} / "
            f"{spread(F, 'realtime-tier', 'wineserver_cpu_ms_per_s', 1)}; spill files created "
            f"{fmt(F.med('realtime-tier', 'spill_files_created'))}")
        for kind, label in (("realtime", "without the tier"), ("realtime-tier", "with the tier")):
            row("Hand-over to arrival at 29.97 fps", f"{label}: p50 / p99 / max",
                f"{F.med(kind, 'latency_p50_us') / 1000:.2f} / {F.med(kind, 'latency_p99_us') / 1000:.2f} / "
                f"{F.med(kind, 'latency_max_us') / 1000:.2f} ms",
                f"{fmt(F.med(kind, 'latency_frames'))} frames a run; from the source's Deliver of a frame to the "
                "sink's Receive of it, by tables of both, nothing added to the frame or to Receive")
        row("Hand-over to arrival at 29.97 fps", "the same graph without the buffer: p50 / p99",
            f"{F.med('direct', 'latency_p50_us'):.1f} / {F.med('direct', 'latency_p99_us'):.1f} µs",
            "the tables' own cost and the direct delivery")
    if F.count("recvtier"):
        t50, t99, tmax = (F.med("recvtier", k) for k in ("recv_p50_us", "recv_p99_us", "recv_max_us"))
        tier.update(r50=t50, r99=t99)
        off = "recv-all-stats-x86-64"
        row(f"Receive cost, RAM tier {fmt(F.med('recvtier', 'ram_tier_mb'))} MB",
            "all processors: p50 / p99 / max per call", f"{t50:.2f} / {t99:.1f} / {tmax:.1f} µs",
            f"p50 = {t50 / mc50:.1f} ×, p99 = {t99 / mc50:.1f} × memcpy p50 ({mc50:.1f} µs); without the tier "
            f"{F.med(off, 'recv_p50_us'):.2f} / {F.med(off, 'recv_p99_us'):.1f} µs; {F.count('recvtier')} runs of "
            f"{fmt(F.med('recvtier', 'recv_calls'))} calls, time stamp counter")

    # Targets
    keeps = [(v, bound) for v, ok, bound in peers.values() if ok and v == v]
    fastest, fastest_bound = max(keeps) if keeps else (float("nan"), False)
    if fastest_bound:
        # The peer's rate is at least its figure, so the ratio is at most this; it
        # settles the target only when it falls short.
        versus_peer = (f"at most {e2e / fastest:.2f} ×",
                       "no" if e2e < 1.2 * fastest else "not known (the peer reached the harness ceiling)")
    else:
        versus_peer = (f"{e2e / fastest:.2f} ×", e2e >= 1.2 * fastest)
    # The largest rise over the first checkpoint, the end of the run included.
    growth = (max(v for _, v in cps) - cps[0][1]) if cps else float("nan")
    targets = [
        ("end to end ≥ 1.2 × fastest peer that keeps every frame",) + versus_peer,
        ("end to end ≥ 0.8 × two-thread pipeline limit", f"{e2e / pipe:.2f} ×", e2e >= 0.8 * pipe),
        ("Receive p99 ≤ 3 × one-frame memcpy (live run)", f"{r99 / mc50:.1f} ×", r99 <= 3 * mc50),
        ("Receive maximum ≤ 2 ms (live run)", f"{rmax / 1000:.2f} ms", rmax <= 2000),
        ("live versus slow sink loses 0 frames", fmt(max(F.all(lv, "lost") or [float("nan")])),
         max(F.all(lv, "lost") or [1]) == 0),
        ("CPU at real-time NTSC ≤ 1 % of one core (process + wineserver)", f"{(rt_cpu + rt_ws) / 10:.2f} %",
         rt_cpu + rt_ws <= 10),
        ("resident memory flat over the memory run (rise ≤ 5 MB)", f"{growth:+.1f} MB", abs(growth) <= 5),
    ]
    if "e2t" in tier:
        at_most = "at most " if tier["mb_bound"] else ""
        targets.append((f"end to end with the RAM tier ≥ 3 × mbuffer", f"{at_most}{tier['e2t'] / tier['mb_best']:.2f} ×",
                        tier["e2t"] >= 3 * tier["mb_best"] or (
                            "not known (mbuffer reached the harness ceiling)" if tier["mb_bound"] else False)))
        targets.append(("end to end with the RAM tier ≥ 0.8 × the memory limit (two threads, a copy in and out, "
                        "with the source's fill and the sink's check of every frame)",
                        f"{tier['e2t'] / tier['mem']:.2f} ×", tier["e2t"] >= 0.8 * tier["mem"]))
    if "live_lost" in tier:
        targets.append(("live with a tier smaller than the backlog loses 0 frames", fmt(tier["live_lost"]),
                        tier["live_lost"] == 0))
        # Spill files take the backlog past the tier: the bytes written stay within a
        # half's worth (the last hand-over before the tier has room again) of it.
        worst = max((a - b for a, b in zip(tier["live_spilled"], tier["live_past"])), default=float("nan"))
        targets.append(("…and spills only the backlog past the tier (bytes spilled less the backlog past it, worst run)",
                        f"{worst / 1e6:+.1f} MB", worst <= 0.05 * max(tier["live_past"] or [1]) + 8e6))
        held = [r.get("peak_disk_mb", float("nan")) * 1e6 - p for r, p in zip(F.runs.get("live-tier", []), tier["live_past"])]
        worst_held = max(held, default=float("nan"))
        tier["live_held_excess"] = worst_held
        targets.append(("…and its spill files hold at most the backlog past the tier (peak disk use less it, worst run)",
                        f"{worst_held / 1e6:+.1f} MB", worst_held <= 0.05 * max(tier["live_past"] or [1]) + 8e6))
    if "share" in tier:
        targets.append(("the filter's processor share at 29.97 fps with the RAM tier ≤ 0.25 % of a core",
                        f"{tier['share']:.2f} %", tier["share"] <= 0.25))
    for arch in RECV_ARCHS:
        c = recv_costs.get(("one", arch))
        if c is not None:
            targets.append((f"the run statistics cost Receive < 1 µs at p50 ({arch}, one processor)",
                            f"{signed(c)} µs", c < 1))

    # The time of the runs: the newest raw file.
    newest = max((os.path.getmtime(p) for p in glob.glob(os.path.join(results, "*.txt"))), default=time.time())
    when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(newest))
    lines = [f"Benchmark of {when} on {machine()}.",
             f"{fmt(frames)} frames of 120000 bytes per run; medians of {F.count('e2e')} runs "
             f"({F.count('live')} live, {F.count('realtime')} real-time); peers and the filter interleaved.", "",
             "| Area | Measure | Figure | Note |", "|---|---|---|---|"]
    lines += [f"| {s} | {w} | {fig} | {n} |" for s, w, fig, n in rows]
    lines += ["", "| Target | This run | Met |", "|---|---|---|"]
    lines += [f"| {t} | {v} | {ok if isinstance(ok, str) else 'yes' if ok else 'no'} |" for t, v, ok in targets]
    # What stands under the table: first sentences made of this run's figures only, then
    # the notes, which come from the code and from work done by hand, not from this run:
    # how the filter's path is built and what stands in the way of each missed target.
    filter_share = (rt_cpu + rt_ws - d_cpu - d_ws) / 10
    per_frame_us = (rt_cpu + rt_ws - d_cpu - d_ws) * 1000 / 29.97
    q2_share, mb_share = F.med("queue2-pipe", "fps") / harness, F.med("mbuffer-pipe", "fps") / harness
    lines += [
        "",
        "Figures of this run:",
        "",
        f"- One bare wineserver round trip (the source's zero-timeout wait in the live run) costs {s50:.0f} µs "
        f"at the median (p99 {s99:.0f} µs, max {smax / 1000:.1f} ms).",
        f"- wineserver's processor time at 29.97 fps is {rt_ws:.1f} ms per s with ZVDVBuffer in the graph and "
        f"{d_ws:.1f} ms per s without it (runs {spread(F, 'realtime', 'wineserver_cpu_ms_per_s', 1)} and "
        f"{spread(F, 'direct', 'wineserver_cpu_ms_per_s', 1)}): a difference of "
        f"{round((rt_ws - d_ws) * 1000 / 29.97) or 0:+d} µs per frame.",
        f"- The filter's share of the processor at 29.97 fps is {filter_share:.2f} % of one core (process and "
        f"wineserver, with it less without it), about {per_frame_us:.0f} µs per frame; the graph without it "
        f"takes {(d_cpu + d_ws) / 10:.2f} %.",
        f"- The harness alone (generator → splice relay → verifier) reached {fmt(harness)} fps (runs "
        f"{spread(F, 'harness')}), cat in its middle {fmt(cat)} fps. Through the same pipes queue2 reached "
        f"{pct(q2_share)} of that ceiling and mbuffer {pct(mb_share)}; a peer at {BOUND_SHARE * 100:.0f} % or "
        "more is shown as \"at least\", with no ratio.",
    ]
    recv_arches = [a for a in RECV_ARCHS if ("one", a) in recv_costs]
    if recv_arches:
        def named(a):
            c, lo, hi = receive_cost(F, "one", a, "recv_p50_us")
            return f"{signed(c)} µs on {a} (pairs {signed(lo)} to {signed(hi)})"
        spreads = ", ".join(
            f"{signed(receive_cost(F, 'all', a, 'recv_p50_us')[1])} to "
            f"{signed(receive_cost(F, 'all', a, 'recv_p50_us')[2])} µs on {a}"
            for a in RECV_ARCHS if ("all", a) in recv_costs)
        lines.append(
            f"- The run statistics cost Receive {' and '.join(named(a) for a in recv_arches)} at the median, on "
            "one processor: the median of the pairs' differences, with them less without them (target under "
            "1 µs). Where a figure lies inside its pairs' spread, the cost is below what these runs resolve. "
            "On all processors a run's median moves by microseconds with where the graph's threads land and "
            f"what else the machine runs: there the pairs' differences spread from {spreads or 'n/a'}.")
        stats_runs = [r for a in recv_arches for m, _ in RECV_MODES for r in F.runs.get(f"recv-{m}-stats-{a}", [])]
        bare_runs = [r for a in recv_arches for m, _ in RECV_MODES for r in F.runs.get(f"recv-{m}-bare-{a}", [])]
        read_all = all(r.get("stats_no_timecode", 1) == 0 and r.get("stats_stored") == r.get("frames")
                       and r.get("run_stats") == 1 for r in stats_runs)
        breaks_resends = all(r.get("stats_breaks") == r.get("source_retries") for r in stats_runs)
        bare_zero = all(r.get("run_stats") == 0 and r.get("stats_stored", 1) == 0 for r in bare_runs)
        lines.append(
            f"- With the statistics every run stored each frame once and read its timecode (frames without one: "
            f"0): {'yes' if read_all else 'NO'}; the breaks counted equal the source's re-sends (a frame sent "
            f"again after the buffer dropped it repeats that frame's timecode): {'yes' if breaks_resends else 'NO'}. "
            f"Without them every figure read 0: {'yes' if bare_zero else 'NO'}.")
    lines += [
        f"- The machine's load average (1 minute, taken before each run) was {spread(F, 'load', 'load1', 1)} "
        f"on its {os.cpu_count()} cores.",
    ]
    notes = [
        "",
        "Notes (from the code and from a profile taken by hand; not measured by this run):",
        "",
        "- Wine 8 as Debian ships it makes one wineserver request for every wait, set or reset of a kernel "
        "event or semaphore. The filter's per-frame path makes none: the hand-over events of the double "
        "buffer are in-process events, the output pin's memory allocator is the base classes' own (SRW lock "
        "and condition variable), and the delivery loop's command check is a load while no command is "
        "pending. What is left per frame is one copy into the half, one write and one read of the frame "
        "through the page cache, and the spill writer's wake-up; per 300-frame spill file, a create, two "
        "queue operations and a close that frees the file's page cache (the limit pipeline's close above).",
    ]
    if not r99 <= 3 * mc50:
        notes.append(
            "- Receive p99: while the writer keeps up, every frame hands over a one-frame half and wakes the "
            "sleeping writer through a condition variable (a system call, no wineserver request); the hand-over "
            "rule (a switch as soon as the writer has given the other half back) makes that nearly every "
            "frame. The tail beyond the wake was not broken down further.")
    if not rmax <= 2000:
        notes.append("- Receive maximum: see the p99 above.")
    if not rt_cpu + rt_ws <= 10:
        notes.append(
            "- CPU at 29.97 fps: the filter's share goes to the copy, the write, the read, the delivery and "
            "two thread wake-ups per frame. A profile of the real-time run (10 s at 29.97 fps) put most of it "
            "in the spill writer's one write call per frame, inside the kernel's page cache (page allocation, "
            "memory accounting, the copy), and about a quarter in reading the frames back and closing the "
            "spill files; the spill writer made no wineserver request per frame.")
    if not e2e >= 1.2 * fastest or not e2e >= 0.8 * pipe:
        notes.append(
            "- End to end: the spill writer writes one-frame halves while it keeps up, one write call per "
            "frame, where the limit pipeline writes 64 frames per call.")
    if recv_costs:
        notes.append(
            "- Receive with and without the run statistics: zvbench_bare.exe is zvbench.exe with the playback, "
            "capture and filter sources compiled again with ZV_RUN_STATS=0. That leaves out of Receive the "
            "counter updates, the peak RAM backlog (two loads of the writer's counters and two compares), the "
            "timecode read and the break check, and the event bookkeeping of drop bursts and breaks (the "
            "mailboxes the spill writer posts from); the frame's run number beside its slot (one load, one store) "
            "stays. The module has no such switch at run time. Both programs send frames that carry DV "
            "timecodes in sequence, as fast as the buffer stores them (a frame it drops is sent again), time "
            "each Receive with the processor's time stamp counter, and leave each run's first 500 calls out "
            "(they fault the pages in). By the code, what the statistics add per stored frame is a few hundred "
            "instructions at most (CountStored, CheckTimecode, the timecode reader, the next-timecode step "
            "and the burst bookkeeping, not all on one path) and two loads of counters the spill writer "
            "updates, side by side: on one processor they are in the same cache, on several their line "
            "can cost a transfer from the writer's core (well under a microsecond), which the all-processor pairs are too wide to show.")
    if "e2t" in tier and not (tier["e2t"] >= 3 * tier["mb_best"] and tier["e2t"] >= 0.8 * tier["mem"]):
        notes.append(
            "- End to end with the RAM tier: Receive copies each frame straight into the tier's slot given "
            "back last, the output worker copies it into the sample, and the tape is read between the two by "
            "the output worker (the frame it takes next) or the spill writer (the ones behind it): two copies "
            "and three threads, where the memory limit has two copies and two threads and no filter graph "
            "between them. The source's fill and the sink's check of every byte are in both the filter's runs "
            "and the limit the target is judged against; the bare ring leaves them out.")
    if "live_spilled" in tier and tier["live_spilled"]:
        notes.append(
            "- Live with a tier smaller than the backlog: once a spill file holds frames, the tier takes frames "
            "again only when the consumer has made room in it for min(300 frames, a quarter of the tier), so the "
            "two tiers interleave in capture order in a few long turns (about ten spill files a run, where a "
            "switch for every freed slot made hundreds of small ones); frames that went to spill files early are "
            "read back before the backlog's peak while later ones go to the room made in the tier. So over the "
            "run more bytes pass through the files than the backlog past the tier, and at the peak they can "
            "hold up to that room (300 frames, 36 MB here) more than it.")
    if "share" in tier and not tier["share"] <= 0.25:
        notes.append(
            "- CPU at 29.97 fps with the RAM tier: per frame Receive copies the frame into the tier and wakes "
            "the output worker, which reads the frame for the tape, copies it into a sample and delivers it: one "
            "thread wake-up per frame (a futex, no wineserver request) beside the graph without the buffer, "
            "where the source hands the frame to the consumer on its own thread. On this virtual machine one "
            "sleep and wake-up of a thread costs some 50 us of processor (a program that only sleeps 33 ms at a "
            "time and wakes a second thread each time, measured by hand), which alone is about 0.15 % of a core "
            "at 29.97 fps, both sides of it counted.")
    if "share" in tier:
        notes.append(
            "- Hand-over to arrival with the RAM tier: Receive stores the frame into the tier and wakes the "
            "output worker, which delivers it at once; without the tier a frame waits for its 300-frame spill "
            "file.")
    notes.append(
        "- Other work on the machine shows as a higher load average and as wider spreads between the runs; "
        "the peers and the filter run interleaved, so each meets the same load.")
    lines += notes
    text = "\n".join(lines) + "\n"
    print(text)
    with open(md_path, "w") as f:
        f.write("# Benchmark results\n\nMade by `scripts/bench.sh`; the chart is `throughput.svg`.\n\n")
        f.write(text)

    bars = ([("ZVDVBuffer, RAM tier", tier["e2t"]), ("memory limit, with fill + check", tier["mem"]),
             ("memory limit, bare ring", tier["mem_bare"])]
            if "e2t" in tier else []) + [("ZVDVBuffer end to end", e2e), ("two-thread pipeline limit", pipe),
            (f"mbuffer -T (best{', at least' if peers['mbuffer'][2] else ''})", peers["mbuffer"][0]),
            (f"queue2 temp file (best{', at least' if peers['queue2'][2] else ''})", peers["queue2"][0]),
            ("harness ceiling (no peer)", harness)]
    write_svg(svg_path, bars, when)


def write_svg(path, bars, when):
    width, left, bar_h, gap, top = 720, 210, 26, 12, 40
    top_val = max((v for _, v in bars if v == v), default=1) or 1
    scale = (width - left - 200) / top_val
    height = top + len(bars) * (bar_h + gap) + 30
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="13">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="10" y="22" font-size="15" font-weight="bold">Throughput, 120000-byte frames through the '
           f'disk (frames/s)</text>']
    colours = ["#2b6cb0", "#718096", "#dd6b20", "#38a169", "#a0aec0", "#805ad5", "#d53f8c"]
    for i, (label, v) in enumerate(bars):
        y = top + i * (bar_h + gap)
        w = 0 if v != v else v * scale
        out.append(f'<text x="{left - 8}" y="{y + bar_h * 0.68:.0f}" text-anchor="end">{label}</text>')
        out.append(f'<rect x="{left}" y="{y}" width="{w:.1f}" height="{bar_h}" fill="{colours[i % len(colours)]}"/>')
        out.append(f'<text x="{left + w + 6:.1f}" y="{y + bar_h * 0.68:.0f}">{fmt(v)} fps, {fmt(v * 0.12)} MB/s</text>')
    out.append(f'<text x="10" y="{height - 10}" font-size="11" fill="#555">medians, scripts/bench.sh, {when}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
