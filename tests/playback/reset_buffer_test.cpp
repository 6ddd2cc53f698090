// IZVDVBuffer2::ResetBuffer against a running output worker: the whole reset rebuilds
// the queue, so it may only run when no thread waits in it or will use it again. A run
// whose input pin is not connected has no spill writer and so never gets an end
// marker: its worker waits in the queue until the graph stops, and the run stays in
// progress until then.
#include "tests/playback/playback_fixture.h"

#include <gtest/gtest.h>

using namespace pbtest;

// During the run only the counters are cleared (S_FALSE): the queue the worker waits in
// is left as it is, so a spill file queued afterwards still reaches downstream. Once the
// graph has stopped, the whole reset runs (S_OK).
TEST(ResetBuffer, RunWithoutInputLeavesTheQueueItsWorkerWaitsIn)
{
    TempDir dir("reset");
    Graph g;
    ASSERT_EQ(S_OK, g.Build(GraphOptions())); // no source: the input pin stays unconnected
    ASSERT_EQ(S_OK, g.Pause());
    // The worker has gone into the queue's wait and not come out.
    ZVDVBufferOutputPin *pOut = g.buf.Out();
    ASSERT_TRUE(WaitUntil(
        5000, [&] { return pOut->m_nQueueWaitsBegun.load() >= 1 && pOut->m_nQueueWaitsEnded.load() == 0; }));

    g.buf.Out()->m_nDelivered.store(7);
    EXPECT_EQ(S_FALSE, g.buf.control->ResetBuffer());
    LONG nReceived = -1, nDelivered = -1;
    EXPECT_EQ(S_OK, g.buf.control->GetFrameCounts(&nReceived, &nDelivered));
    EXPECT_EQ(0, nDelivered);

    const std::wstring path = dir.File(L"after-reset");
    HANDLE h = MakeSpillFile(path, 0, 3, kSmallFrame);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    g.Queue({h, nullptr});
    ASSERT_EQ(S_OK, g.Run());
    EXPECT_TRUE(g.sink->WaitForEndOfStream(10000)) << "the worker never saw the file queued after the reset";
    EXPECT_EQ(3, g.sink->SampleCount());

    EXPECT_EQ(S_OK, g.Stop());
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(0, g.buf.p->m_FileQueue.Count());
    EXPECT_EQ(S_OK, g.buf.control->ResetBuffer());
}
