// zvbench_tape: what reading the tape costs the spill writer thread per stored frame
// (ZvRecordTapeFrame: the DIF blocks read, the segment decided, the run's lists entered
// under their lock), on dvgen frames of both systems that carry every pack the reader
// looks at. Prints key=value lines for scripts/bench-tape.sh.
//
//   zvbench_tape FRAMES RUNS
//
// Each run times FRAMES frames (a 250-frame clip in memory, over and over) by the
// performance counter; the figures are the runs' median and spread in ns per frame, and
// the share of one processor the reading takes at the system's real-time rate.
#include "capture/tape_analysis.h"
#include "dv_clip.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double RunOnce(const std::vector<std::vector<BYTE>> &clip, long nFrames, ZvDvSystem type)
{
    ZvRunTape tape;
    tape.Begin();
    ZvDvSegmenter seg;
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    for (long n = 0; n < nFrames; ++n) {
        const std::vector<BYTE> &frame = clip[static_cast<size_t>(n) % clip.size()];
        ZvRecordTapeFrame(seg, tape, frame.data(), static_cast<LONG>(frame.size()), type,
                          static_cast<uint64_t>(n));
    }
    QueryPerformanceCounter(&t1);
    return static_cast<double>(t1.QuadPart - t0.QuadPart) * 1e9 / static_cast<double>(f.QuadPart) / nFrames;
}

} // namespace

int main(int argc, char **argv)
{
    const long nFrames = argc > 1 ? std::atol(argv[1]) : 20000;
    const int nRuns = argc > 2 ? std::atoi(argv[2]) : 5;
    if (nFrames < 1 || nRuns < 1) {
        std::fputs("usage: zvbench_tape FRAMES RUNS\n", stderr);
        return 1;
    }
    for (dvgen::DvSystem s : {dvgen::DvSystem::Pal, dvgen::DvSystem::Ntsc}) {
        const bool bPal = s == dvgen::DvSystem::Pal;
        dvgen::ClipOptions o;
        o.system = s;
        o.bRecTime = true;
        o.recTimes.push_back({0, dvgen::RecordingTime{2006, 1, 2, 10, 0, 0}});
        o.concealed.push_back({100, 109, 20}); // ten damaged frames in 250
        const dvgen::DvClip clip(o);
        std::vector<std::vector<BYTE>> frames(250, std::vector<BYTE>(clip.FrameBytes()));
        for (size_t i = 0; i < frames.size(); ++i)
            clip.RenderFrame(static_cast<std::int64_t>(i), frames[i].data());
        std::vector<double> ns;
        RunOnce(frames, 1000, bPal ? kZvDv625_50 : kZvDv525_60); // warm-up
        for (int r = 0; r < nRuns; ++r)
            ns.push_back(RunOnce(frames, nFrames, bPal ? kZvDv625_50 : kZvDv525_60));
        std::sort(ns.begin(), ns.end());
        const double median = ns[ns.size() / 2];
        const double fps = bPal ? 25.0 : 30000.0 / 1001.0;
        const char *pszSys = bPal ? "pal" : "ntsc";
        std::printf("tape_%s_ns_per_frame=%.0f\n", pszSys, median);
        std::printf("tape_%s_ns_min=%.0f\n", pszSys, ns.front());
        std::printf("tape_%s_ns_max=%.0f\n", pszSys, ns.back());
        // The writer's processor time for the reading at the real-time rate, % of one processor.
        std::printf("tape_%s_cpu_percent_realtime=%.4f\n", pszSys, median * fps / 1e9 * 100.0);
    }
    return 0;
}
