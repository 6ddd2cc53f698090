// Capture to delivery end to end, with the filter created through COM from the
// registered module: a source feeds several thousand frames through the
// input pin, the double buffer, the spill writer's files and the output pin to Wine's
// Sample Grabber and Null Renderer, while the consumer stalls for 1.5 s at a time. Every
// frame must arrive, whole and in order, with the time stamps k x d.
#include "tests/playback/playback_fixture.h"

#include <gtest/gtest.h>

using namespace pbtest;

namespace {

constexpr int kFrames = 3000;
constexpr LONG kFrameBytes = 24000;
constexpr DWORD kStallMs = 1500;

TEST(EndToEnd, EveryCapturedFrameIsDeliveredInOrderThroughASlowConsumer)
{
    TempDir dir("e2e");
    Graph g;
    GraphOptions opt;
    opt.bSource = true;
    opt.source.mt = zvtest::MakeDvType(kFrameBytes);
    opt.source.cbSample = kFrameBytes;
    opt.source.nSamples = kFrames;
    opt.source.dwPacingMs = 1;
    opt.down = Downstream::GrabberAndNull;
    opt.bThroughCom = true; // as a host has it: from the registered module
    const std::wstring base = SpillBase(dir);
    opt.pszBasePath = base.c_str();
    ASSERT_EQ(S_OK, g.Build(opt));
    // Stalls at frames 500, 1500 and 2500, while capture runs on into spill files.
    g.frames->SetStall(500, 1000, kStallMs);

    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(g.frames->WaitUntilStalled(20000));
    EXPECT_FALSE(dir.Files().empty()) << "frames wait in spill files while the consumer stalls";

    ASSERT_TRUE(g.source->WaitForDelivered(kFrames, 60000));
    // The host ends capture; everything buffered is still delivered.
    ASSERT_EQ(S_OK, g.buf.control->StopCapture());
    ASSERT_TRUE(g.notify.WaitForCount(1, 60000));
    ASSERT_EQ(S_OK, zvtest::WaitForGraphEvent(g.graph.Get(), EC_COMPLETE, 10000));

    auto frames = g.frames->Frames();
    ASSERT_EQ(static_cast<size_t>(kFrames), frames.size());
    for (int k = 0; k < kFrames; ++k) {
        const Frame &f = frames[static_cast<size_t>(k)];
        ASSERT_EQ(k, f.index) << "frame " << k;
        ASSERT_TRUE(f.bPatternOk) << "frame " << k;
        ASSERT_EQ(kFrameBytes, f.cbActual) << "frame " << k;
        ASSERT_EQ(S_OK, f.hrTime) << "frame " << k;
        ASSERT_EQ(k * kFrame60, f.tStart) << "frame " << k;
        ASSERT_EQ((k + 1) * kFrame60, f.tStop) << "frame " << k;
    }
    LONG nReceived = -1, nDelivered = -1;
    ASSERT_EQ(S_OK, g.buf.control->GetFrameCounts(&nReceived, &nDelivered));
    EXPECT_EQ(kFrames, nReceived);
    EXPECT_EQ(kFrames, nDelivered);
    EXPECT_TRUE(dir.Files().empty()) << "every spill file read and deleted";

    DWORD ms = 0;
    EXPECT_EQ(S_OK, g.Stop(&ms));
    EXPECT_LT(ms, 5000u);
    ASSERT_TRUE(g.notify.Sync());
    EXPECT_EQ(1, g.notify.Count());
    EXPECT_TRUE(dir.Files().empty());
}

} // namespace
