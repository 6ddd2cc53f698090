// Every way a capture run can be stopped, with a source feeding the input pin and the
// real spill writer: each completes within its limit, posts one end notification per
// activation and leaves no spill file on disk. Each order runs several times on the
// same graph, because a shutdown race shows up only now and then. The filter is the
// in-process object, or the one from the registered module as a host creates it.
#include "tests/playback/playback_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

using namespace pbtest;

namespace {

constexpr DWORD kStopLimitMs = 8000;
constexpr int kRepeats = 3;
constexpr DWORD kStallMs = 1500;

// A running source of small DV frames, about one per millisecond: a spill file (300
// frames) is finished every few hundred milliseconds.
zvtest::TestSourceConfig CapturingSource()
{
    zvtest::TestSourceConfig cfg;
    cfg.mt = zvtest::MakeDvType(kSmallFrame);
    cfg.cbSample = kSmallFrame;
    cfg.nSamples = -1;
    cfg.dwPacingMs = 1;
    return cfg;
}

struct StopOrder {
    const char *label;
    Downstream down;
    bool bCapturing;  // the source delivers frames (else it sends none)
    bool bSinkBlocks; // the sink's Receive blocks from sample 20 until released
    bool bNoSource;   // nothing upstream: no spill writer runs, so no end marker ever comes
    // Runs the order up to (not including) the graph's Stop; returns false on failure.
    std::function<bool(Graph &)> before;
    bool bStalled; // Stop must not return before the stalled consumer was released
    // Where the rows differ from the plain case (all zero / false there):
    bool bThroughCom;        // the filter from the registered module ZVDVBuffer.ax
    DWORD dwBufferFrames;    // "DVBufferSize" (frames per half); 0: the default
    DWORD dwFileCount;       // "SetFileCount" (spill files the queue holds); 0: the default
    DWORD dwConsumerDelayMs; // the Sample Grabber callback takes this long for every sample
};

// Names the step of an order that failed.
#define STEP(expr) ((expr) ? true : (ADD_FAILURE() << "step failed: " #expr, false))

bool WaitForFrames(Graph &g, int n)
{
    if (g.frames)
        return g.frames->WaitForCount(n, 10000);
    return g.sink->WaitForSamples(n, 10000);
}

// Frames the filter has stored (its input count), through its control interface.
LONG Stored(Graph &g)
{
    LONG nIn = -1, nOut = -1;
    g.buf.control->GetFrameCounts(&nIn, &nOut);
    return nIn;
}

// More than one spill file of 300 frames stored.
bool WaitForStored(Graph &g, LONG n)
{
    return WaitUntil(20000, [&] { return Stored(g) >= n; });
}

// Set just before a stalled consumer is released, so that a Stop that returned without
// waiting for it finds it still clear, however long the Stop took.
std::atomic<bool> g_bReleased{false};

// Releases the stalled consumer p (a FrameCollector or a TestSink) from a thread of its
// own after kStallMs, while the graph's Stop waits for the worker.
template <class T> void ReleaseLater(const zv::ComPtr<T> &p, void (T::*release)())
{
    std::thread([p, release] {
        Sleep(kStallMs);
        g_bReleased.store(true);
        (p.Get()->*release)();
    }).detach();
}

TEST(StopOrder, EveryStopOrderCompletesAndLeavesNoSpillFile)
{
    const StopOrder orders[] = {
        {"Stop from Pause without Run, nothing captured", Downstream::GrabberAndNull, false, false, false,
         [](Graph &g) {
             Sleep(100);
             return STEP(SUCCEEDED(g.control->Pause()));
         },
         false},
        {"Stop from Pause without Run while capturing", Downstream::GrabberAndNull, true, false, false,
         [](Graph &g) {
             // Spill files pile up while the Null Renderer holds the first sample.
             return STEP(SUCCEEDED(g.control->Pause())) && STEP(g.source->WaitForDelivered(700, 10000));
         },
         false},
        {"Stop from Pause without Run, sink taking samples", Downstream::Sink, true, false, false,
         [](Graph &g) { return STEP(SUCCEEDED(g.control->Pause())) && STEP(WaitForFrames(g, 350)); }, false},
        {"Stop from running", Downstream::GrabberAndNull, true, false, false,
         [](Graph &g) {
             return STEP(SUCCEEDED(g.control->Pause())) && STEP(SUCCEEDED(g.control->Run())) &&
                    STEP(WaitForFrames(g, 400));
         },
         false},
        {"Stop while the Sample Grabber callback stalls", Downstream::GrabberAndNull, true, false, false,
         [](Graph &g) {
             g.frames->SetStall(20, 0, INFINITE);
             if (!STEP(SUCCEEDED(g.control->Pause())) || !STEP(SUCCEEDED(g.control->Run())) ||
                 !STEP(g.frames->WaitUntilStalled(10000)))
                 return false;
             ReleaseLater(g.frames, &FrameCollector::EndStall);
             return true;
         },
         true},
        {"Stop while the sink's Receive blocks", Downstream::Sink, true, true, false,
         [](Graph &g) {
             if (FAILED(g.control->Pause()) || FAILED(g.control->Run()) ||
                 !STEP(g.sink->WaitUntilBlocked(10000)))
                 return false;
             // Released from another thread while Stop waits for the worker.
             ReleaseLater(g.sink, &zvtest::TestSink::Unblock);
             return true;
         },
         true},
        {"Pause from running, then Stop (the Null Renderer holds the next sample)",
         Downstream::GrabberAndNull, true, false, false,
         [](Graph &g) {
             return STEP(SUCCEEDED(g.control->Pause())) && STEP(SUCCEEDED(g.control->Run())) &&
                    STEP(WaitForFrames(g, 50)) && STEP(SUCCEEDED(g.control->Pause()));
         },
         false},
        {"Pause from running, then Stop (delivery ends at the Pause)", Downstream::Sink, true, false, false,
         [](Graph &g) {
             const int n = g.notify.Count();
             return STEP(SUCCEEDED(g.control->Pause())) && STEP(SUCCEEDED(g.control->Run())) &&
                    STEP(WaitForFrames(g, 50)) && STEP(SUCCEEDED(g.control->Pause())) &&
                    STEP(g.notify.WaitForCount(n + 1, 5000)) && STEP(g.sink->EndOfStreamCount() == 1);
         },
         false},
        {"Stop from Pause without Run, no spill writer", Downstream::GrabberAndNull, false, false, true,
         [](Graph &g) {
             Sleep(100);
             return STEP(SUCCEEDED(g.control->Pause()));
         },
         false},
        {"Stop from running, no spill writer, files queued", Downstream::Sink, false, false, true,
         [](Graph &g) {
             // A file being read and one queued, and no end marker behind them.
             static int s_n = 0;
             wchar_t a[16], b[16];
             swprintf(a, 16, L"a%d", ++s_n);
             swprintf(b, 16, L"b%d", s_n);
             if (!STEP(SUCCEEDED(g.control->Pause())))
                 return false;
             g.Queue({MakeSpillFile(g.pDir->File(a), 0, 40, kSmallFrame),
                      MakeSpillFile(g.pDir->File(b), 40, 5, kSmallFrame)});
             return STEP(SUCCEEDED(g.control->Run())) && STEP(WaitForFrames(g, 20));
         },
         false},
        {"Stop right after Pause", Downstream::GrabberAndNull, true, false, false,
         [](Graph &g) { return STEP(SUCCEEDED(g.control->Pause())); }, false},

        // The filter from the registered module, halves of 4 frames, more than one spill
        // file stored before the ending; a consumer that takes 300 ms a sample, and a
        // queue of one spill file, where the writer then waits for a free slot.
        {"module: Stop from Pause without Run", Downstream::GrabberAndNull, true, false, false,
         [](Graph &g) { return STEP(SUCCEEDED(g.control->Pause())) && STEP(WaitForStored(g, 400)); }, false,
         true, 4, 0, 0},
        {"module: Stop from running", Downstream::GrabberAndNull, true, false, false,
         [](Graph &g) {
             return STEP(SUCCEEDED(g.control->Pause())) && STEP(SUCCEEDED(g.control->Run())) &&
                    STEP(WaitForStored(g, 400));
         },
         false, true, 4, 0, 0},
        {"module: Pause from running, then Stop", Downstream::GrabberAndNull, true, false, false,
         [](Graph &g) {
             return STEP(SUCCEEDED(g.control->Pause())) && STEP(SUCCEEDED(g.control->Run())) &&
                    STEP(WaitForStored(g, 400)) && STEP(SUCCEEDED(g.control->Pause()));
         },
         false, true, 4, 0, 0},
        {"module: StopCapture while running, then Stop, slow consumer", Downstream::GrabberAndNull, true,
         false, false,
         [](Graph &g) {
             return STEP(SUCCEEDED(g.control->Pause())) && STEP(SUCCEEDED(g.control->Run())) &&
                    STEP(WaitForStored(g, 400)) && STEP(g.buf.control->StopCapture() == S_OK);
         },
         false, true, 4, 0, 300},
        {"module: Stop from running, slow consumer, queue of one", Downstream::GrabberAndNull, true, false,
         false,
         [](Graph &g) {
             return STEP(SUCCEEDED(g.control->Pause())) && STEP(SUCCEEDED(g.control->Run())) &&
                    STEP(WaitForStored(g, 400));
         },
         false, true, 4, 1, 300},
        {"module: Pause from running, then Stop, slow consumer, queue of one", Downstream::GrabberAndNull,
         true, false, false,
         [](Graph &g) {
             return STEP(SUCCEEDED(g.control->Pause())) && STEP(SUCCEEDED(g.control->Run())) &&
                    STEP(WaitForStored(g, 400)) && STEP(SUCCEEDED(g.control->Pause()));
         },
         false, true, 4, 1, 300},
        {"module: StopCapture while running, then Stop, slow consumer, queue of one",
         Downstream::GrabberAndNull, true, false, false,
         [](Graph &g) {
             return STEP(SUCCEEDED(g.control->Pause())) && STEP(SUCCEEDED(g.control->Run())) &&
                    STEP(WaitForStored(g, 400)) && STEP(g.buf.control->StopCapture() == S_OK);
         },
         false, true, 4, 1, 300},
    };

    for (const auto &order : orders) {
        SCOPED_TRACE(order.label);
        TempDir dir("stop");
        // Read by the filter when it is created.
        std::unique_ptr<ScopedHostSetting> halves, files;
        if (order.dwBufferFrames)
            halves.reset(new ScopedHostSetting("DVBufferSize", order.dwBufferFrames));
        if (order.dwFileCount)
            files.reset(new ScopedHostSetting("SetFileCount", order.dwFileCount));
        Graph g;
        GraphOptions opt;
        opt.bThroughCom = order.bThroughCom;
        opt.bSource = !order.bNoSource;
        opt.source = CapturingSource();
        if (!order.bCapturing)
            opt.source.nSamples = 0;
        opt.down = order.down;
        if (order.bSinkBlocks) {
            opt.sink.nBlockAt = 20;
            opt.sink.bReleaseBlockOnStop = false;
        }
        const std::wstring base = SpillBase(dir);
        opt.pszBasePath = base.c_str();
        ASSERT_EQ(S_OK, g.Build(opt));
        g.pDir = &dir;

        for (int run = 0; run < kRepeats; ++run) {
            SCOPED_TRACE(run);
            if (g.frames)
                g.frames->SetStall(order.dwConsumerDelayMs ? 0 : -1, 1, order.dwConsumerDelayMs);
            if (g.sink)
                g.sink->SetConfig(g.sink->Config()); // re-arms the block
            const int nBefore = g.notify.Count();
            g_bReleased.store(false);
            ASSERT_TRUE(order.before(g));

            DWORD ms = 0;
            EXPECT_EQ(S_OK, g.Stop(&ms));
            EXPECT_LT(ms, kStopLimitMs + (order.bStalled ? kStallMs : 0));
            if (order.bStalled) {
                EXPECT_TRUE(g_bReleased.load()) << "Stop returned before the stalled consumer was released";
            }
            if (g.frames)
                g.frames->EndStall();
            if (g.sink)
                g.sink->Unblock();

            ASSERT_TRUE(g.notify.Sync());
            EXPECT_EQ(nBefore + 1, g.notify.Count()) << "one end notification per activation";
            EXPECT_TRUE(dir.Files().empty()) << "spill files left: " << dir.Files().size();
            if (g.buf.p) {
                EXPECT_EQ(0, g.buf.p->m_FileQueue.Count());
            }

            // What was delivered came in order from frame 0 with continuous times. With
            // halves of 4 frames a spill write that takes longer than 4 ms, and with a
            // queue of one a slow consumer, make the filter drop frames at its input (by
            // design), so there the frames only keep their order.
            const bool bMayDrop = order.dwBufferFrames != 0 || order.dwFileCount != 0;
            if (g.frames) {
                auto frames = g.frames->Frames();
                for (size_t k = 0; k < frames.size(); ++k) {
                    if (bMayDrop) {
                        ASSERT_TRUE(k == 0 || frames[k].index > frames[k - 1].index) << k;
                    } else {
                        ASSERT_EQ(static_cast<int>(k), frames[k].index);
                    }
                    ASSERT_TRUE(frames[k].bPatternOk) << k;
                    ASSERT_EQ(static_cast<REFERENCE_TIME>(k) * kFrame60, frames[k].tStart) << k;
                }
                g.frames = FrameCollector::Create();
                ASSERT_EQ(S_OK, g.frames->Attach(g.grabber.Get()));
            } else {
                auto samples = g.sink->Samples();
                for (size_t k = 0; k < samples.size(); ++k) {
                    ASSERT_EQ(static_cast<int>(k), samples[k].frameIndex);
                    ASSERT_TRUE(samples[k].bPatternOk) << k;
                    ASSERT_EQ(static_cast<REFERENCE_TIME>(k) * kFrame60, samples[k].tStart) << k;
                }
            }
        }
    }
}

// A downstream filter may check formats on the delivering thread, inside Receive (the
// Sample Grabber's callback runs there, even while the graph stops): QueryAccept,
// EnumMediaTypes and ConnectionMediaType on the buffer's output pin. The graph's Stop
// holds the filter lock while it waits for the worker, so none of these may wait for
// that lock. Stopped at many points, from Running and from Paused, every Stop returns.
TEST(StopOrder, TypeQueriesFromInsideReceiveNeverBlockAStop)
{
    static const struct {
        const char *label;
        DWORD dwQueries;
    } rows[] = {
        {"QueryAccept", zvtest::kQueryAccept},
        {"EnumMediaTypes", zvtest::kQueryEnumTypes},
        {"ConnectionMediaType", zvtest::kQueryConnectionType},
    };
    // Rounds of queries in each Receive: the worker spends most of a pass in them, so a
    // Stop usually finds it there.
    constexpr int kRounds = 50;
    constexpr int kRepeats = 40;
    constexpr int kFrames = 400;
    constexpr DWORD kLimitMs = 10000;
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir("queries");
        Graph g;
        GraphOptions opt;
        opt.sink.nPeerQueryRounds = kRounds;
        opt.sink.dwPeerQueries = row.dwQueries;
        ASSERT_EQ(S_OK, g.Build(opt));

        std::mt19937 random(20261224); // the same stop points on every run
        std::uniform_int_distribution<int> stopAfter(1, kFrames - 100);
        std::uniform_int_distribution<int> extraUs(0, 300);
        for (int rep = 0; rep < kRepeats; ++rep) {
            const bool bRun = rep % 2 == 0;
            const int nStopAfter = stopAfter(random);
            const int nExtraUs = extraUs(random);
            SCOPED_TRACE(testing::Message()
                         << "repetition " << rep << (bRun ? ", running" : ", paused") << ", stop after "
                         << nStopAfter << " samples + " << nExtraUs << " us");
            const int nNotified = g.notify.Count();
            ASSERT_EQ(S_OK, g.Pause());
            const std::wstring path = dir.File((L"s" + std::to_wstring(rep)).c_str());
            g.Queue({MakeSpillFile(path, 0, kFrames, kSmallFrame), nullptr});
            if (bRun) {
                ASSERT_EQ(S_OK, g.Run());
            }
            ASSERT_TRUE(g.sink->WaitForSamples(nStopAfter, 10000));
            // On into the next samples by a few microseconds, so that the Stop lands at
            // changing places of the worker's pass.
            LARGE_INTEGER t0, t;
            QueryPerformanceCounter(&t0);
            do {
                QueryPerformanceCounter(&t);
            } while ((t.QuadPart - t0.QuadPart) * 1000000 / freq.QuadPart < nExtraUs);

            HRESULT hr = E_FAIL;
            const std::string what = std::string("IMediaControl::Stop while the sink calls ") + row.label +
                                     " in Receive (repetition " + std::to_string(rep) + ")";
            CallWithinOrExit(kLimitMs, what.c_str(), [&] { hr = g.control->Stop(); });
            EXPECT_EQ(S_OK, hr);
            ASSERT_TRUE(g.notify.Sync());
            EXPECT_EQ(nNotified + 1, g.notify.Count()) << "one end notification per activation";
            EXPECT_FALSE(FileExists(path));
        }
        EXPECT_GE(g.sink->PeerQueries(), kRepeats * kRounds);
        EXPECT_EQ(0, g.sink->PeerQueryFailures()) << "the output pin answered a query wrongly";
        EXPECT_TRUE(dir.Files().empty());
    }
}

} // namespace
