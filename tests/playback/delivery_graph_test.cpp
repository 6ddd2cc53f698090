// The delivery loop in Wine's filter graph: spill files fed straight into the filter's
// queue come out downstream frame by frame with continuous times; a downstream that
// refuses a sample, and the exit request of a graph Pause, end delivery as they should.
#include "tests/playback/playback_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pbtest;

namespace {

struct SpillFileShape {
    int nFrames;
    LONG cbTail;   // bytes of a partial frame after the whole ones
    bool bInvalid; // a spill file that could not be created
};

TEST(Delivery, SpillFilesComeOutFrameByFrameWithContinuousTimes)
{
    static const struct {
        const char *label;
        std::vector<SpillFileShape> files;
        LONG cbFrame;
        Downstream down;
        int nExpected;
    } rows[] = {
        {"300, 300 and 12 frames",
         {{300, 0, false}, {300, 0, false}, {12, 0, false}},
         kSmallFrame,
         Downstream::Sink,
         612},
        {"300, 300 and 12 DV frames through the Sample Grabber",
         {{300, 0, false}, {300, 0, false}, {12, 0, false}},
         120000,
         Downstream::GrabberAndNull,
         612},
        {"2.5 frames", {{2, kSmallFrame / 2, false}}, kSmallFrame, Downstream::Sink, 2},
        {"an empty file", {{0, 0, false}}, kSmallFrame, Downstream::Sink, 0},
        {"an empty file between two others",
         {{3, 0, false}, {0, 0, false}, {2, 0, false}},
         kSmallFrame,
         Downstream::Sink,
         5},
        {"a file that could not be created",
         {{2, 0, false}, {0, 0, true}, {2, 0, false}},
         kSmallFrame,
         Downstream::Sink,
         4},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir("delivery");
        Graph g;
        GraphOptions opt;
        opt.cbFrame = row.cbFrame;
        opt.down = row.down;
        ASSERT_EQ(S_OK, g.Build(opt));
        ASSERT_EQ(S_OK, g.Pause());

        std::vector<std::wstring> paths;
        int index = 0;
        for (const SpillFileShape &shape : row.files) {
            if (shape.bInvalid) {
                g.Queue({INVALID_HANDLE_VALUE});
                continue;
            }
            wchar_t name[16];
            swprintf(name, 16, L"s%zu", paths.size());
            paths.push_back(dir.File(name));
            HANDLE h = MakeSpillFile(paths.back(), index, shape.nFrames, row.cbFrame, shape.cbTail);
            ASSERT_NE(INVALID_HANDLE_VALUE, h);
            g.Queue({h});
            index += shape.nFrames;
        }
        g.Queue({nullptr});
        ASSERT_EQ(S_OK, g.Run(10000));

        // The end of the stream: the sink counts end-of-stream calls itself; behind the
        // Sample Grabber the Null Renderer turns it into the graph's EC_COMPLETE.
        if (row.down == Downstream::Sink) {
            ASSERT_TRUE(g.sink->WaitForEndOfStream(20000));
        } else
            ASSERT_EQ(S_OK, zvtest::WaitForGraphEvent(g.graph.Get(), EC_COMPLETE, 20000));
        ASSERT_TRUE(g.notify.WaitForCount(1, 5000));

        struct Seen {
            int index;
            bool bPatternOk;
            HRESULT hrTime;
            REFERENCE_TIME tStart, tStop;
            long cbActual;
        };
        std::vector<Seen> seen;
        if (row.down == Downstream::Sink) {
            for (const auto &s : g.sink->Samples())
                seen.push_back({s.frameIndex, s.bPatternOk, s.hrTime, s.tStart, s.tStop, s.cbActual});
        } else {
            for (const auto &s : g.frames->Frames()) {
                seen.push_back({s.index, s.bPatternOk, s.hrTime, s.tStart, s.tStop, s.cbActual});
                EXPECT_TRUE(s.bSyncPoint);
            }
        }
        ASSERT_EQ(static_cast<size_t>(row.nExpected), seen.size());
        for (int k = 0; k < row.nExpected; ++k) {
            const Seen &s = seen[static_cast<size_t>(k)];
            ASSERT_EQ(k, s.index) << "sample " << k;
            ASSERT_TRUE(s.bPatternOk) << "sample " << k;
            ASSERT_EQ(S_OK, s.hrTime) << "sample " << k;
            ASSERT_EQ(k * kFrame60, s.tStart) << "sample " << k;
            ASSERT_EQ((k + 1) * kFrame60, s.tStop) << "sample " << k;
            ASSERT_EQ(row.cbFrame, s.cbActual) << "sample " << k;
        }
        // Two passes that fill no sample per spill file: one opens it, one meets its end.
        EXPECT_EQ(2 * static_cast<LONG>(row.files.size()), g.buf.Out()->m_nUnfilledPasses.load());
        EXPECT_EQ(1, g.buf.Out()->m_nEndMarkersMet.load());
        for (const auto &p : paths)
            EXPECT_FALSE(FileExists(p)) << "read to the end, closed and deleted";

        EXPECT_EQ(S_OK, g.Stop());
        ASSERT_TRUE(g.notify.Sync());
        EXPECT_EQ(1, g.notify.Count());
        if (row.down == Downstream::Sink) {
            EXPECT_EQ(1, g.sink->EndOfStreamCount());
        }
        EXPECT_EQ(0, g.buf.p->m_FileQueue.Count());
        LONG nReceived = -1, nDelivered = -1;
        EXPECT_EQ(S_OK, g.buf.control->GetFrameCounts(&nReceived, &nDelivered));
        EXPECT_EQ(row.nExpected, nDelivered);
    }
}

TEST(Delivery, RefusedSampleEndsTheStreamAndTheNotificationFollowsAtStop)
{
    static const struct {
        const char *label;
        Downstream down;
        int nRefuseAt;
        HRESULT hrRefuse;
        bool bOneShot;
        int nAccepted; // samples seen downstream
    } rows[] = {
        {"sink answers S_FALSE at the sixth sample", Downstream::Sink, 5, S_FALSE, false, 5},
        {"sink fails the first sample", Downstream::Sink, 0, E_FAIL, false, 0},
        {"Sample Grabber in one-shot mode", Downstream::GrabberAndNull, -1, S_OK, true, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir("refuse");
        Graph g;
        GraphOptions opt;
        opt.down = row.down;
        opt.sink.nRefuseAt = row.nRefuseAt;
        opt.sink.hrRefuse = row.hrRefuse;
        ASSERT_EQ(S_OK, g.Build(opt));
        if (row.bOneShot) {
            ASSERT_EQ(S_OK, g.sg->SetOneShot(TRUE));
        }
        ASSERT_EQ(S_OK, g.Pause());
        const std::wstring a = dir.File(L"a"), b = dir.File(L"b");
        g.Queue({MakeSpillFile(a, 0, 20, kSmallFrame), MakeSpillFile(b, 20, 5, kSmallFrame), nullptr});
        EXPECT_TRUE(SUCCEEDED(g.control->Run()));

        if (row.down == Downstream::Sink) {
            ASSERT_TRUE(g.sink->WaitForEndOfStream(5000));
        } else {
            ASSERT_EQ(S_OK, zvtest::WaitForGraphEvent(g.graph.Get(), EC_COMPLETE, 5000));
        }
        Sleep(200); // room for samples that should not come
        EXPECT_EQ(row.nAccepted, g.Delivered());
        if (row.down == Downstream::Sink) {
            EXPECT_EQ(1, g.sink->EndOfStreamCount());
        }
        ASSERT_TRUE(g.notify.Sync());
        EXPECT_EQ(0, g.notify.Count()) << "not before the worker ends";
        EXPECT_TRUE(FileExists(a)) << "being read";
        EXPECT_TRUE(FileExists(b)) << "queued";

        DWORD ms = 0;
        EXPECT_EQ(S_OK, g.Stop(&ms));
        EXPECT_LT(ms, 5000u);
        ASSERT_TRUE(g.notify.Sync());
        EXPECT_EQ(1, g.notify.Count());
        EXPECT_FALSE(FileExists(a));
        EXPECT_FALSE(FileExists(b));
        EXPECT_EQ(0, g.buf.p->m_FileQueue.Count());
    }
}

// A delivery sample that cannot take the frame (its pointer or its length cannot be
// had, or the filter's frame size no longer fits it) is a failure of the run: the graph
// hears EC_ERRORABORT with the cause before any completion, the host's end notification
// does not come while the run only looks finished, and the spill files still go at Stop.
TEST(Delivery, SampleThatCannotTakeTheFrameAbortsTheRunAndLeavesNoSpillFile)
{
    // The samples of the sink's own allocator fail from the seventh on: one sample
    // opens the first file, five carry frames 0..4. A frame size accepted meanwhile
    // (by the unconnected input pin, which records it) is accepted while the sixth
    // frame waits in the sink.
    constexpr int kFaultAt = 6;
    constexpr int kBlockAt = 5;
    static const struct {
        const char *label;
        zvtest::SampleFault fault;
        LONG cbAccepted; // -1: none; 0: a type with variable-size samples
        HRESULT hrAbort;
        int nDelivered;
    } rows[] = {
        {"GetPointer fails", zvtest::SampleFault::PointerFails, -1, E_UNEXPECTED, 5},
        {"GetPointer gives NULL", zvtest::SampleFault::NullPointer, -1, E_POINTER, 5},
        {"SetActualDataLength fails", zvtest::SampleFault::LengthFails, -1, VFW_E_BUFFER_OVERFLOW, 5},
        {"frame size 0 from a variable-size type", zvtest::SampleFault::None, 0, VFW_E_INVALIDMEDIATYPE, 6},
        {"frame size larger than the samples", zvtest::SampleFault::None, 2 * kSmallFrame,
         VFW_E_BUFFER_OVERFLOW, 6},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir("abort");
        Graph g;
        GraphOptions opt;
        opt.sink.sampleFault = row.fault;
        opt.sink.nFaultAt = kFaultAt;
        if (row.cbAccepted >= 0)
            opt.sink.nBlockAt = kBlockAt;
        ASSERT_EQ(S_OK, g.Build(opt));
        ASSERT_EQ(S_OK, g.Pause());
        const std::wstring a = dir.File(L"a"), b = dir.File(L"b");
        g.Queue({MakeSpillFile(a, 0, 20, kSmallFrame), MakeSpillFile(b, 20, 5, kSmallFrame), nullptr});
        ASSERT_EQ(S_OK, g.Run());
        if (row.cbAccepted >= 0) {
            ASSERT_TRUE(g.sink->WaitUntilBlocked(5000));
            CMediaType mt = zvtest::MakeDvType(row.cbAccepted);
            if (row.cbAccepted == 0)
                mt.SetVariableSize();
            zv::ComPtr<IPin> in = zvtest::FindPinByDir(g.buf.filter.Get(), PINDIR_INPUT);
            ASSERT_TRUE(in);
            EXPECT_EQ(S_OK, in->QueryAccept(&mt));
            EXPECT_EQ(row.cbAccepted, g.buf.p->m_lFrameSize.load());
            g.sink->Unblock();
        }

        LONG_PTR hrEvent = 0;
        std::vector<zvtest::GraphEvent> before;
        const HRESULT hrWait =
            zvtest::WaitForGraphEvent(g.graph.Get(), EC_ERRORABORT, 5000, &hrEvent, nullptr, &before);
        std::string codes;
        for (const auto &e : before)
            codes += " " + std::to_string(e.code);
        EXPECT_EQ(S_OK, hrWait) << "the failure must reach the graph; events instead:" << codes;
        if (hrWait == S_OK) {
            EXPECT_EQ(row.hrAbort, static_cast<HRESULT>(hrEvent));
        }
        for (const auto &e : before)
            EXPECT_NE(EC_COMPLETE, e.code) << "the graph heard of a complete run before the error";

        // The consumer still hears end-of-stream after the error, so it can close what it holds.
        ASSERT_TRUE(g.sink->WaitForEndOfStream(5000));
        EXPECT_EQ(1, g.sink->EndOfStreamCount());
        const auto samples = g.sink->Samples();
        ASSERT_EQ(static_cast<size_t>(row.nDelivered), samples.size());
        for (int k = 0; k < row.nDelivered; ++k) {
            EXPECT_EQ(k, samples[static_cast<size_t>(k)].frameIndex);
            EXPECT_TRUE(samples[static_cast<size_t>(k)].bPatternOk);
        }
        ASSERT_TRUE(g.notify.Sync());
        EXPECT_EQ(0, g.notify.Count()) << "no \"delivery has ended\" while the run is only aborted";
        EXPECT_TRUE(FileExists(a)) << "the file being read stays open until the worker ends";
        EXPECT_TRUE(FileExists(b));

        DWORD ms = 0;
        EXPECT_EQ(S_OK, g.Stop(&ms));
        EXPECT_LT(ms, 5000u);
        ASSERT_TRUE(g.notify.Sync());
        EXPECT_EQ(1, g.notify.Count()) << "one end notification per activation, at the worker's end";
        EXPECT_FALSE(FileExists(a));
        EXPECT_FALSE(FileExists(b));
        EXPECT_TRUE(dir.Files().empty());
        EXPECT_EQ(0, g.buf.p->m_FileQueue.Count());
    }
}

TEST(Delivery, GraphPauseFromRunningEndsDeliveryBeforeTheNextSample)
{
    TempDir dir("exit");
    Graph g;
    GraphOptions opt;
    opt.sink.nBlockAt = 10; // the eleventh Receive waits until released
    ASSERT_EQ(S_OK, g.Build(opt));
    ASSERT_EQ(S_OK, g.Pause());
    const std::wstring a = dir.File(L"a"), b = dir.File(L"b");
    g.Queue({MakeSpillFile(a, 0, 30, kSmallFrame), MakeSpillFile(b, 30, 30, kSmallFrame), nullptr});
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_TRUE(g.sink->WaitUntilBlocked(5000));

    // The filter's Pause from running sets the exit request while a sample is out.
    ASSERT_EQ(S_OK, g.control->Pause());
    g.sink->Unblock();
    ASSERT_TRUE(g.sink->WaitForEndOfStream(5000));
    ASSERT_TRUE(g.notify.WaitForCount(1, 5000));
    Sleep(200);
    EXPECT_EQ(11, g.sink->SampleCount()) << "no sample after the exit request";
    EXPECT_EQ(1, g.sink->EndOfStreamCount());
    EXPECT_TRUE(FileExists(a)) << "the file being read stays open until the worker ends";
    EXPECT_TRUE(FileExists(b));

    DWORD ms = 0;
    EXPECT_EQ(S_OK, g.Stop(&ms));
    EXPECT_LT(ms, 5000u);
    ASSERT_TRUE(g.notify.Sync());
    EXPECT_EQ(1, g.notify.Count()) << "one end notification per activation";
    EXPECT_EQ(1, g.sink->EndOfStreamCount());
    EXPECT_FALSE(FileExists(a));
    EXPECT_FALSE(FileExists(b));
    EXPECT_EQ(0, g.buf.p->m_FileQueue.Count());
}

} // namespace
