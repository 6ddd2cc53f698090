// Every way a capture run can end, with the default queue and with a queue of one spill
// file ("SetFileCount" 1): each step returns within its limit, exactly one end
// notification reaches the host, nothing stored is altered, and no spill file is left
// on disk once the graph has stopped and been released. And two runs in a row on one
// graph, the second after each kind of ending.
#include "tests/scenarios/scenario_fixture.h"
#include "tests/support/buffer_stats.h"

#include <memory>

using namespace zvscen;

namespace {

enum class Order
{
    StopCaptureDrain,      // IZVDVBuffer2::StopCapture, wait for the notification, graph Stop
    GraphPauseFromRunning, // graph Pause while running (ends capture and delivery at once), then Stop
    StopFromPausedNoRun,   // graph Pause from stopped, frames arrive, graph Stop without Run
    StopWhileStalled,      // graph Stop while the consumer is stalled and spill files are queued
};

const char *OrderText(Order o)
{
    switch (o) {
    case Order::StopCaptureDrain:
        return "StopCapture, drain";
    case Order::GraphPauseFromRunning:
        return "graph Pause from running";
    case Order::StopFromPausedNoRun:
        return "graph Stop from paused without Run";
    case Order::StopWhileStalled:
        return "graph Stop while the consumer is stalled";
    }
    return "?";
}

struct StopOrderCase {
    const char *label;
    Order order;
    DWORD dwQueueCapacity; // "SetFileCount"; 0: not set (1024 spill files)
    LONG nStallEvery;      // consumer stalls before every N-th frame
    LONG nStallMs;
    LONG nStoredBefore; // frames stored before the ending starts
    DWORD dwTierMB;     // "RamTierMB"; 0: not set (no RAM tier)
};

// The RAM tier of the suite's tier cases: some 70 frames, far fewer than the stalled
// consumer's backlog, so that these runs use the tier and the spill files both.
constexpr DWORD kTierMB = 8;
constexpr LONG kTierFrames = static_cast<LONG>(kTierMB * 1024 * 1024 / 120000);

// The host settings of a case, for as long as it runs.
struct CaseSettings {
    explicit CaseSettings(const StopOrderCase &c)
    {
        if (c.dwQueueCapacity)
            capacity.reset(new ScopedHostSetting("SetFileCount", c.dwQueueCapacity));
        if (c.dwTierMB)
            tier.reset(new ScopedHostSetting("RamTierMB", c.dwTierMB));
    }
    std::unique_ptr<ScopedHostSetting> capacity;
    std::unique_ptr<ScopedHostSetting> tier;
};

constexpr DWORD kStepLimitMs = 15000;  // any one state change
constexpr DWORD kDrainLimitMs = 60000; // StopCapture to the notification

// Runs one capture on an existing session and ends it in the given order. Returns false
// when a step failed (the failure is already recorded).
bool CaptureAndEnd(Session &s, const StopOrderCase &c, int nNotificationsBefore)
{
    dvcap::CaptureGraph &g = s.Graph();
    if (c.order == Order::StopFromPausedNoRun) {
        if (!s.Pause(kStepLimitMs))
            return false;
    } else if (!s.Run(kStepLimitMs)) {
        return false;
    }
    // The source delivers while paused as well, so frames arrive in every order.
    EXPECT_TRUE(WaitUntil(30000, [&] { return s.Stored() >= c.nStoredBefore; }))
        << "stored " << s.Stored() << " of " << c.nStoredBefore;

    switch (c.order) {
    case Order::StopCaptureDrain: {
        EXPECT_EQ(s.Buffer()->StopCapture(), S_OK);
        EXPECT_TRUE(s.Window().WaitForCount(nNotificationsBefore + 1, kDrainLimitMs))
            << "no end notification within " << kDrainLimitMs << " ms of StopCapture";
        EXPECT_TRUE(WaitUntil(5000, [&] { return g.SinkEnded(); })) << "the sink got no end of stream";
        // Everything stored was delivered before the notification.
        EXPECT_EQ(s.Delivered(), s.Stored());
        EXPECT_EQ(g.SinkFrames(), s.Stored());
        break;
    }
    case Order::GraphPauseFromRunning:
        if (!s.Pause(kStepLimitMs))
            return false;
        // Delivery ends at once, and says so, as soon as the consumer gives the
        // delivering thread back.
        EXPECT_TRUE(s.Window().WaitForCount(nNotificationsBefore + 1, 10000 + static_cast<DWORD>(c.nStallMs)))
            << "no end notification after the graph's Pause";
        break;
    case Order::StopWhileStalled:
        // The consumer sits in its stall with spill files behind it: one being read,
        // queued ones, and the one being written.
        EXPECT_LT(g.SinkFrames(), s.Stored());
        EXPECT_GE(SpillFiles(s.Dir()).size(), 2u);
        if (c.dwQueueCapacity == 1) {
            // The setting is in force: with one file read and one queued, the writer
            // waits to queue the third, so the halves fill and storing stops short of
            // three spill files (at most 363 frames each) and two halves.
            s.Window().PumpFor(1000);
            EXPECT_LE(s.Stored(), 3 * 363 + 2 * 64 + (c.dwTierMB ? kTierFrames : 0));
            EXPECT_GT(g.SourceDelivered(), s.Stored() + 1000) << "frames are dropped while the writer waits";
        }
        break;
    case Order::StopFromPausedNoRun:
        break;
    }
    if (!s.Stop(kStepLimitMs))
        return false;
    // One notification per run, also when the run never ran or was cut short.
    s.Window().PumpFor(300);
    EXPECT_EQ(s.Window().Count(), nNotificationsBefore + 1);
    // The run has ended: every stored frame was delivered, lost or thrown away, once,
    // whichever tier held it.
    const ZVDVBUFFER_STATS st = zvtest::BufferStats(s.Buffer());
    EXPECT_EQ(st.nStored, st.nDelivered + st.nWriteLost + st.nReserveLost + st.nDiscarded);
    EXPECT_EQ(st.nTierFrames, 0u);
    EXPECT_EQ(st.nTierBytes, 0u);
    EXPECT_EQ(st.nDiskFrames, 0u);
    if (c.dwTierMB) {
        EXPECT_EQ(st.nTierCapacityBytes, static_cast<ULONGLONG>(kTierFrames) * 120000);
        EXPECT_GT(st.nPeakTierFrames, 0u);
        EXPECT_LE(st.nPeakTierFrames, static_cast<ULONGLONG>(kTierFrames));
        EXPECT_EQ(st.nPeakTierBytes, st.nPeakTierFrames * 120000);
    } else {
        EXPECT_EQ(st.nTierCapacityBytes, 0u);
        EXPECT_EQ(st.nPeakTierFrames, 0u);
    }
    return true;
}

// What the sink took is a stretch of the clip's frames in order, unaltered, time stamped
// from 0 without a gap; with nothing dropped on the way in it is all that was stored.
// nDroppedAtInput: frames the buffer itself says it dropped at its input (both halves
// full), which the output may lack; no other frame may be missing.
void ExpectOutputInOrder(Session &s, bool bNothingDropped, ULONGLONG nDroppedAtInput = 0)
{
    dvcap::CaptureGraph &g = s.Graph();
    const OutputLists out = OutputOf(g);
    const LONG nSource = g.SourceDelivered();
    dvcap::ExpectedStream expected;
    expected.Add(0, nSource, false);
    const dvcap::CheckResult check =
        dvcap::CompareOutput(ClipHashes(false, nSource), expected, out.hashes, out.starts, g.FrameDuration());
    EXPECT_EQ(check.nUnexpected, 0) << "first at output frame " << check.nFirstUnexpected;
    EXPECT_EQ(check.nBadTimes, 0) << "first at output frame " << check.nFirstBadTime;
    if (bNothingDropped) {
        dvcap::ExpectedStream all;
        all.Add(0, static_cast<LONG>(out.hashes.size()), true);
        const LONG nLost =
            dvcap::CompareOutput(ClipHashes(false, nSource), all, out.hashes, out.starts, g.FrameDuration())
                .nLost;
        if (nDroppedAtInput == 0) {
            EXPECT_EQ(nLost, 0);
        } else {
            EXPECT_LE(static_cast<ULONGLONG>(nLost), nDroppedAtInput) << "lost more than the buffer dropped";
        }
    }
}

dvcap::GraphConfig FastEndlessClip(const StopOrderCase &c)
{
    dvcap::GraphConfig gc;
    gc.bFast = true;
    gc.nFrames = 0; // endless: the source never ends during a test
    gc.nStallEvery = c.nStallEvery;
    gc.nStallMs = c.nStallMs;
    return gc;
}

} // namespace

class ScenarioStopOrder : public testing::TestWithParam<StopOrderCase> {};

TEST_P(ScenarioStopOrder, EndsInTimeAndLeavesNoSpillFile)
{
    const StopOrderCase &c = GetParam();
    SCOPED_TRACE(OrderText(c.order));
    TempDir dir(std::string("order-") + c.label);
    const CaseSettings settings(c);
    {
        Session s(dir);
        ASSERT_EQ(s.Build(FastEndlessClip(c)), S_OK);
        ASSERT_TRUE(CaptureAndEnd(s, c, 0));
        // The stopped graph holds no spill file any more: the read ones were closed, the
        // queued ones closed unread.
        EXPECT_EQ(SpillFiles(dir).size(), 0u) << "spill files left after the graph stopped";
        ExpectOutputInOrder(s, false);
        s.Release(kStepLimitMs);
        ASSERT_FALSE(s.Abandoned());
    }
    EXPECT_EQ(SpillFiles(dir).size(), 0u) << "spill files left after the graph was released";
}

// Two runs on one graph: after each kind of ending, a second run (counters reset while
// stopped) starts from an empty queue and delivers its own frames, all of them.
TEST_P(ScenarioStopOrder, SecondRunAfterThisEndingIsComplete)
{
    const StopOrderCase &c = GetParam();
    SCOPED_TRACE(OrderText(c.order));
    TempDir dir(std::string("again-") + c.label);
    const CaseSettings settings(c);
    Session s(dir);
    ASSERT_EQ(s.Build(FastEndlessClip(c)), S_OK);
    ASSERT_TRUE(CaptureAndEnd(s, c, 0));
    EXPECT_EQ(SpillFiles(dir).size(), 0u);

    // Second run: a plain capture drained to the end, with a consumer that keeps up and
    // a source the spill writer keeps up with.
    EXPECT_EQ(s.Buffer()->ResetBuffer(), S_OK) << "a stopped filter does the whole reset";
    ASSERT_EQ(s.Graph().Sink()->SetStalls(0, 0), S_OK);
    ASSERT_EQ(s.Graph().Source()->SetPace(ZV_DVPACE_REALTIME), S_OK);
    ASSERT_EQ(s.Graph().Source()->SetPaceRate(kQuickSourceFps), S_OK);
    StopOrderCase second = {"second", Order::StopCaptureDrain, c.dwQueueCapacity, 0, 0, 1000, c.dwTierMB};
    ASSERT_TRUE(CaptureAndEnd(s, second, 1));
    LONG nIn = -1, nOut = -1;
    ASSERT_EQ(s.Buffer()->GetFrameCounts(&nIn, &nOut), S_OK);
    EXPECT_GE(nIn, 1000);
    EXPECT_EQ(nOut, nIn) << "the second run delivered what it stored, and only that";
    // On two busy cores the writer can fall 64 frames behind the quick source even so
    // (67 frames dropped at the input were seen): the buffer's own drops, by design.
    const ZVDVBUFFER_STATS st = zvtest::BufferStats(s.Buffer());
    EXPECT_EQ(st.nWriteLost + st.nReserveLost + st.nDiscarded, 0u)
        << "a stored frame of the second run was lost";
    ExpectOutputInOrder(s, c.dwQueueCapacity == 0, st.nDropped);
    EXPECT_EQ(SpillFiles(dir).size(), 0u);
    s.Release(kStepLimitMs);
    EXPECT_EQ(SpillFiles(dir).size(), 0u);
}

// Every ending without a RAM tier, and the same with one (dwTierMB): the tier's frames
// and the spill files' together.
StopOrderCase WithTier(StopOrderCase c, const char *pszLabel)
{
    c.label = pszLabel;
    c.dwTierMB = kTierMB;
    return c;
}

const StopOrderCase kOrders[] = {
    {"stopcapture_drain", Order::StopCaptureDrain, 0, 700, 1500, 1500, 0},
    {"graph_pause", Order::GraphPauseFromRunning, 0, 700, 1500, 1500, 0},
    {"stop_from_paused", Order::StopFromPausedNoRun, 0, 0, 0, 800, 0},
    {"stop_while_stalled", Order::StopWhileStalled, 0, 20, 60000, 2000, 0},
    // One spill file in the queue: with the consumer stalled the writer waits for a
    // slot, the halves fill and frames are dropped; every ending must still finish.
    {"queue1_stopcapture_drain", Order::StopCaptureDrain, 1, 700, 1500, 1500, 0},
    {"queue1_graph_pause", Order::GraphPauseFromRunning, 1, 100, 1500, 700, 0},
    {"queue1_stop_from_paused", Order::StopFromPausedNoRun, 1, 0, 0, 800, 0},
    {"queue1_stop_while_stalled", Order::StopWhileStalled, 1, 20, 60000, 700, 0},
};

INSTANTIATE_TEST_SUITE_P(Orders, ScenarioStopOrder, testing::ValuesIn(kOrders),
                         [](const testing::TestParamInfo<StopOrderCase> &info) {
                             return std::string(info.param.label);
                         });

INSTANTIATE_TEST_SUITE_P(TierOrders, ScenarioStopOrder,
                         testing::Values(WithTier(kOrders[0], "tier_stopcapture_drain"),
                                         WithTier(kOrders[1], "tier_graph_pause"),
                                         WithTier(kOrders[2], "tier_stop_from_paused"),
                                         WithTier(kOrders[3], "tier_stop_while_stalled"),
                                         WithTier(kOrders[4], "tier_queue1_stopcapture_drain"),
                                         WithTier(kOrders[5], "tier_queue1_graph_pause"),
                                         WithTier(kOrders[6], "tier_queue1_stop_from_paused"),
                                         WithTier(kOrders[7], "tier_queue1_stop_while_stalled")),
                         [](const testing::TestParamInfo<StopOrderCase> &info) {
                             return std::string(info.param.label);
                         });
