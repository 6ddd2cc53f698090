// Frames thrown away when delivery ends before the backlog drains, in Wine's graph: a
// Stop without StopCapture, a graph Pause from running, a consumer that refuses a
// sample. Every stored frame ends in one class (delivered, or lost by a failed write,
// the disk guard, or discarded), the disk backlog is empty once the files are gone,
// IAMDroppedFrames counts the discarded frames as dropped, and the drop list gives the
// run's first lost frames in increasing order whatever lost them.
#include "tests/filter/filter_fixture.h"
#include "tests/support/buffer_stats.h"

#include "tests/support/filter_graph.h"
#include "tests/support/graph_util.h"
#include "tests/support/test_filters.h"

#include <strmif.h>
#include <uuids.h>

#include <atomic>
#include <string>
#include <vector>

using namespace zvft;
using zv::ComPtr;

namespace {

constexpr LONG kFrame = 1000; // bytes per frame: a small DV-typed stream

class TeardownTest : public FilterTest {};

std::string Describe(const ZVDVBUFFER_STATS &s)
{
    return "stored " + std::to_string(s.nStored) + " delivered " + std::to_string(s.nDelivered) +
           " discarded " + std::to_string(s.nDiscarded) + " reason " + std::to_string(s.dwDiscardReason) +
           " writeLost " + std::to_string(s.nWriteLost) + " reserveLost " + std::to_string(s.nReserveLost) +
           " dropped " + std::to_string(s.nDropped) + " diskFrames " + std::to_string(s.nDiskFrames) +
           " diskBytes " + std::to_string(s.nDiskBytes) + " ramFrames " + std::to_string(s.nRamFrames) +
           " created " + std::to_string(s.nFilesCreated) + " deleted " + std::to_string(s.nFilesDeleted);
}

struct DropFigures {
    long nDropped = -1;
    long nNotDropped = -1;
    std::vector<long> frames;
};

DropFigures ReadDrops(zvtest::Graph &g)
{
    DropFigures d;
    ComPtr<IAMDroppedFrames> p;
    EXPECT_EQ(g.buf.filter->QueryInterface(IID_IAMDroppedFrames, p.AssignVoid()), S_OK);
    if (!p)
        return d;
    EXPECT_EQ(p->GetNumDropped(&d.nDropped), S_OK);
    EXPECT_EQ(p->GetNumNotDropped(&d.nNotDropped), S_OK);
    std::vector<long> a(400, -1);
    long n = -1;
    EXPECT_EQ(p->GetDroppedInfo(static_cast<long>(a.size()), a.data(), &n), S_OK);
    a.resize(n > 0 ? static_cast<size_t>(n) : 0);
    d.frames = a;
    return d;
}

// Once every spill file of the run is closed: each stored frame is in one class, none
// is left on disk, and IAMDroppedFrames agrees.
void ExpectRunAccounted(zvtest::Graph &g, const ZVDVBUFFER_STATS &s)
{
    SCOPED_TRACE(Describe(s));
    EXPECT_EQ(s.nStored, s.nDelivered + s.nDiscarded + s.nWriteLost + s.nReserveLost);
    EXPECT_EQ(s.nRamFrames, 0u);
    EXPECT_EQ(s.nDiskFrames, 0u);
    EXPECT_EQ(s.nDiskBytes, 0u);
    EXPECT_EQ(s.nFilesDeleted, s.nFilesCreated);
    const DropFigures d = ReadDrops(g);
    EXPECT_EQ(static_cast<uint64_t>(d.nDropped), s.nDropped + s.nWriteLost + s.nReserveLost + s.nDiscarded);
    EXPECT_EQ(static_cast<uint64_t>(d.nNotDropped), s.nDelivered);
    // The first lost frames, ascending, as many as were lost (up to the list's 256).
    const uint64_t nLost = static_cast<uint64_t>(d.nDropped);
    EXPECT_EQ(d.frames.size(), nLost < 256 ? nLost : 256u);
    for (size_t i = 1; i < d.frames.size(); ++i)
        EXPECT_LT(d.frames[i - 1], d.frames[i]) << i;
}

// Fails the next g_nFailNextWrites spill writes with ERROR_DISK_FULL, writing nothing.
std::atomic<int> g_nFailNextWrites{0};
BOOL WINAPI FailNextWrites(HANDLE h, LPCVOID pv, DWORD cb, LPDWORD pcbWritten, LPOVERLAPPED po)
{
    if (g_nFailNextWrites.fetch_sub(1) > 0) {
        if (pcbWritten)
            *pcbWritten = 0;
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    g_nFailNextWrites.store(0);
    return WriteFile(h, pv, cb, pcbWritten, po);
}

zvtest::GraphOptions SmallFrameGraph(const std::wstring &base, int nSamples)
{
    zvtest::GraphOptions opt;
    opt.bSource = true;
    opt.source.mt = zvtest::MakeDvType(kFrame);
    opt.source.cbSample = kFrame;
    opt.source.nSamples = nSamples;
    opt.source.bTimestamps = false;
    opt.down = zvtest::Downstream::Sink;
    opt.pszBasePath = base.c_str();
    return opt;
}

} // namespace

// The run ends while the consumer holds the second sample and 1000 frames were offered
// (spill files handed on at their 300th frame, the rest in the writer's file and the
// RAM half): the graph's Stop without StopCapture, or its Pause from running and then
// its Stop. The spill files are closed unread and deleted; what they held is counted
// as discarded, for the graph's stop, and no longer as disk backlog. The held sample
// comes back refused by the stopping consumer (VFW_E_WRONG_STATE): discarded too, and
// for the stop, not as a refusal.
TEST_F(TeardownTest, StopBeforeTheBacklogDrainedDiscardsWhatTheFilesHeld)
{
    const struct {
        const char *label;
        bool bPauseFirst;
    } rows[] = {
        {"Stop without StopCapture", false},
        {"Pause from running, then Stop", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const std::wstring base = m_dir.File(L"take.dv");
        zvtest::GraphOptions opt = SmallFrameGraph(base, 1000);
        opt.sink.nBlockAt = 1;
        opt.source.dwPacingMs = 1; // the writer keeps up: spill files are handed on at 300 frames
        zvtest::Graph g;
        ASSERT_EQ(g.Build(opt), S_OK);
        ASSERT_TRUE(SUCCEEDED(g.control->Run()));
        ASSERT_TRUE(
            WaitUntil(20000, [&] { return zvtest::BufferStats(g.buf.filter.Get()).nOffered == 1000; }));
        ASSERT_TRUE(g.sink->WaitUntilBlocked(20000))
            << "no spill file reached the consumer: " << Describe(zvtest::BufferStats(g.buf.filter.Get()));
        ZVDVBUFFER_STATS s = zvtest::BufferStats(g.buf.filter.Get());
        EXPECT_EQ(s.nDiscarded, 0u);
        EXPECT_EQ(s.nDelivered, 1u);

        if (row.bPauseFirst) {
            HRESULT hrPause = E_FAIL;
            ASSERT_TRUE(CallWithin(10000, [&] { hrPause = g.control->Pause(); }));
            ASSERT_TRUE(SUCCEEDED(hrPause));
            // The run's frames all reach the spill files; none is gone yet.
            ASSERT_TRUE(WaitUntil(10000, [&] { return WaitWriterEnded(g.buf.p->m_pInputPin, 0); }));
            s = zvtest::BufferStats(g.buf.filter.Get());
            EXPECT_EQ(s.nDiscarded, 0u) << Describe(s);
            EXPECT_EQ(s.nRamFrames, 0u) << Describe(s);
            EXPECT_EQ(s.nDiskFrames + s.nDelivered + s.nWriteLost + s.nReserveLost, s.nStored) << Describe(s);
        }
        ASSERT_EQ(g.Stop(), S_OK);
        s = zvtest::BufferStats(g.buf.filter.Get());
        ExpectRunAccounted(g, s);
        EXPECT_GT(s.nDiscarded, 250u) << Describe(s);
        EXPECT_EQ(s.dwDiscardReason, static_cast<DWORD>(ZVDVBUFFER_DISCARD_STOPPED));
        const DropFigures d = ReadDrops(g);
        ASSERT_FALSE(d.frames.empty());
        // Nothing was lost before the discarded frames: the first one follows the last
        // frame delivered.
        if (s.nDropped == 0 && s.nWriteLost == 0 && s.nReserveLost == 0) {
            EXPECT_EQ(static_cast<uint64_t>(d.frames.front()), s.nDelivered);
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_FALSE(m_dir.Exists((L"take(" + std::to_wstring(i) + L")").c_str())) << i;
    }
}

// One run that loses frames every way but the disk guard's, the later losses first
// counted after the earlier ones: with the writer held busy, the first hand-over
// (frame 0) waits while frames 1 to 64 fill the other half and 65 to 399 are dropped;
// then its write fails (frame 0 lost). StopCapture flushes 1 to 64 into a file; the
// consumer takes 1 to 3 and refuses 4 with an error, so 4 is not delivered, and the
// rest of the file (5 to 64) is discarded when the graph stops. The drop list is the
// run's first 256 lost frames in increasing order: 0, then 4 to 258.
TEST_F(TeardownTest, DropListIsTheRunsFirstLossesWhateverLostThem)
{
    const std::wstring base = m_dir.File(L"take.dv");
    zvtest::GraphOptions opt = SmallFrameGraph(base, 400);
    opt.sink.nRefuseAt = 3;
    opt.sink.hrRefuse = E_FAIL;
    zvtest::Graph g;
    ASSERT_EQ(g.Build(opt), S_OK);
    ZVDVBufferInputPin *pPin = g.buf.p->m_pInputPin;
    zv::UniqueHandle hGate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    pPin->m_hTestWriteGate = hGate.Get();
    pPin->m_pfnWriteFile = FailNextWrites;
    g_nFailNextWrites = 1;

    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(WaitUntil(20000, [&] { return zvtest::BufferStats(g.buf.filter.Get()).nOffered == 400; }));
    ZVDVBUFFER_STATS s = zvtest::BufferStats(g.buf.filter.Get());
    ASSERT_EQ(s.nStored, 65u) << Describe(s);
    ASSERT_EQ(s.nDropped, 335u);
    SetEvent(hGate.Get());
    ASSERT_TRUE(WaitUntil(10000, [&] { return zvtest::BufferStats(g.buf.filter.Get()).nWriteLost == 1; }));
    ASSERT_EQ(g.buf.control->StopCapture(), S_OK);
    ASSERT_TRUE(g.sink->WaitForEndOfStream(20000)) << "the refusal ends delivery with end-of-stream";
    s = zvtest::BufferStats(g.buf.filter.Get());
    EXPECT_EQ(s.nDelivered, 3u) << "a refused sample is not delivered: " << Describe(s);
    EXPECT_GE(s.nDiscarded, 1u) << "the refused frame is discarded at once";
    EXPECT_EQ(s.dwDiscardReason, static_cast<DWORD>(ZVDVBUFFER_DISCARD_REFUSED));

    ASSERT_EQ(g.Stop(), S_OK);
    s = zvtest::BufferStats(g.buf.filter.Get());
    ExpectRunAccounted(g, s);
    EXPECT_EQ(s.nWriteLost, 1u);
    EXPECT_EQ(s.nDiscarded, 61u) << "frames 4 to 64";
    EXPECT_EQ(s.dwDiscardReason, static_cast<DWORD>(ZVDVBUFFER_DISCARD_REFUSED)) << "the run's first reason";
    const DropFigures d = ReadDrops(g);
    EXPECT_EQ(d.nDropped, 397);
    EXPECT_EQ(d.nNotDropped, 3);
    std::vector<long> want = {0};
    for (long f = 4; want.size() < 256; ++f)
        want.push_back(f);
    EXPECT_EQ(d.frames, want);
    pPin->m_hTestWriteGate = nullptr;
    pPin->m_pfnWriteFile = ::WriteFile;
}

// The same losses with a RAM tier that holds the whole run: Receive stores every frame
// straight into the tier (no half is handed over), none goes to a file. The consumer takes 0 to 2 and refuses
// 3; what the tier still holds (4 to 399) is discarded when the graph stops. The drop list names the refused
// frame and those left: 3 to 258.
TEST_F(TeardownTest, RamTierFramesRefusedOrLeftAtTheStopAreInTheDropList)
{
    SetRegValue(HKEY_CURRENT_USER, "RamTierMB", 1);
    const std::wstring base = m_dir.File(L"take.dv");
    zvtest::GraphOptions opt = SmallFrameGraph(base, 400);
    opt.sink.nRefuseAt = 3;
    opt.sink.hrRefuse = E_FAIL;
    zvtest::Graph g;
    ASSERT_EQ(g.Build(opt), S_OK);

    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(WaitUntil(20000, [&] { return zvtest::BufferStats(g.buf.filter.Get()).nOffered == 400; }));
    ZVDVBUFFER_STATS s = zvtest::BufferStats(g.buf.filter.Get());
    ASSERT_EQ(s.nStored, 400u) << Describe(s);
    ASSERT_EQ(s.nDropped, 0u);
    EXPECT_GT(s.nTierCapacityBytes, 400u * kFrame);
    ASSERT_EQ(g.buf.control->StopCapture(), S_OK);
    ASSERT_TRUE(g.sink->WaitForEndOfStream(20000)) << "the refusal ends delivery with end-of-stream";
    s = zvtest::BufferStats(g.buf.filter.Get());
    EXPECT_EQ(s.nDelivered, 3u) << "a refused sample is not delivered: " << Describe(s);
    EXPECT_GE(s.nDiscarded, 1u) << "the refused frame is discarded at once";
    EXPECT_EQ(s.dwDiscardReason, static_cast<DWORD>(ZVDVBUFFER_DISCARD_REFUSED));

    ASSERT_EQ(g.Stop(), S_OK);
    s = zvtest::BufferStats(g.buf.filter.Get());
    ExpectRunAccounted(g, s);
    EXPECT_EQ(s.nFilesCreated, 0u);
    EXPECT_EQ(s.nWriteLost, 0u);
    EXPECT_EQ(s.nDiscarded, 397u) << "frame 3 refused, 4 to 399 left in the tier";
    EXPECT_EQ(s.nTierFrames, 0u);
    EXPECT_LE(s.nPeakTierFrames, 400u);
    EXPECT_GE(s.nPeakTierFrames, 396u) << "at most frames 0 to 3 had left the tier before the last came";
    EXPECT_EQ(s.dwDiscardReason, static_cast<DWORD>(ZVDVBUFFER_DISCARD_REFUSED)) << "the run's first reason";
    const DropFigures d = ReadDrops(g);
    EXPECT_EQ(d.nDropped, 397);
    EXPECT_EQ(d.nNotDropped, 3);
    std::vector<long> want;
    for (long f = 3; want.size() < 256; ++f)
        want.push_back(f);
    EXPECT_EQ(d.frames, want);
}

// With a RAM tier the output worker sleeps on the tier's in-process event, not on the
// queue's or the command's kernel objects: every way a run ends must set that event.
// The worker has delivered every frame and sleeps there; then the run ends in each of
// the ways below, and none of them leaves the worker's sleep to its guard limit (a wait
// that ended by the limit and then found work counts as a missed wake-up).
TEST_F(TeardownTest, RamTierWorkerIsWokenByEveryWayARunEnds)
{
    enum class End
    {
        StopCapture, // the writer's end marker: a queue push
        GraphPause,  // the exit request and the worker's commands
        GraphStop,   // the writer's abort, then the commands
    };
    struct Case {
        const char *pszName;
        End end;
    } const aCases[] = {
        {"StopCapture", End::StopCapture}, {"graph Pause", End::GraphPause}, {"graph Stop", End::GraphStop}};
    SetRegValue(HKEY_CURRENT_USER, "RamTierMB", 1);
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszName);
        const std::wstring base = m_dir.File(L"take.dv");
        zvtest::GraphOptions opt = SmallFrameGraph(base, 20);
        zvtest::Graph g;
        ASSERT_EQ(g.Build(opt), S_OK);
        ZVDVBufferOutputPin *pOut = g.buf.p->m_pOutputPin;
        ZvRamTier &tier = g.buf.p->m_Run.m_Tier;
        ASSERT_TRUE(SUCCEEDED(g.control->Run()));
        ASSERT_TRUE(WaitUntil(20000, [&] { return zvtest::BufferStats(g.buf.filter.Get()).nOffered == 20; }));
        // The last frames wait in the double buffer until StopCapture or the stop; the
        // ones handed over reach the sink, and then the worker sleeps on the tier's event.
        ASSERT_TRUE(WaitUntil(20000, [&] {
            const ZVDVBUFFER_STATS s = zvtest::BufferStats(g.buf.filter.Get());
            return s.nDelivered + s.nRamFrames == s.nStored && s.nTierFrames == 0 &&
                   tier.WaitingReaders() == 1;
        })) << Describe(zvtest::BufferStats(g.buf.filter.Get()));
        const LONG nWaits = pOut->m_nTierWaits.load();
        EXPECT_GE(nWaits, 1);
        switch (c.end) {
        case End::StopCapture:
            ASSERT_EQ(g.buf.control->StopCapture(), S_OK);
            ASSERT_TRUE(g.sink->WaitForEndOfStream(20000));
            break;
        case End::GraphPause:
            ASSERT_EQ(g.Pause(), S_OK);
            break;
        case End::GraphStop:
            break;
        }
        ASSERT_EQ(g.Stop(), S_OK);
        EXPECT_EQ(pOut->m_nTierWakesMissed.load(), 0) << "a way of ending set no wake-up";
        const ZVDVBUFFER_STATS s = zvtest::BufferStats(g.buf.filter.Get());
        ExpectRunAccounted(g, s);
        EXPECT_EQ(s.nFilesCreated, 0u);
        if (c.end == End::StopCapture) {
            EXPECT_EQ(s.nDelivered, 20u) << Describe(s);
        }
    }
}
