// The run's events (EC_ZVDVBUFFER_*) as a host reads them from Wine's filter graph
// manager: the filter constructed here joins a real graph, whose event sink it posts
// to, and the host side takes the events with IMediaEvent::GetEvent. Frames are fed to
// the input pin directly, so every burst, break and failed write is known exactly.
#include "tests/filter/filter_fixture.h"

#include "capture/dv_timecode.h"
#include "tests/support/graph_util.h"

#include <strmif.h>
#include <uuids.h>

#include <atomic>
#include <vector>

using namespace zvft;

namespace {

class EventsTest : public FilterTest {};

// The filter as a member of a fresh Wine graph (it joins it as the graph's AddFilter
// would; the graph does not steer it), and the events of our codes the graph queued.
class GraphEvents {
  public:
    explicit GraphEvents(IBaseFilter *pFilter) : m_pFilter(pFilter)
    {
        m_pFilter->AddRef();
        EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   m_graph.AssignVoid()),
                  S_OK);
        if (m_graph) {
            EXPECT_EQ(m_pFilter->JoinFilterGraph(m_graph.Get(), L"buffer"), S_OK);
        }
    }
    ~GraphEvents()
    {
        // Stopped first, so no writer posts while the filter leaves the graph.
        m_pFilter->Stop();
        m_pFilter->JoinFilterGraph(nullptr, nullptr);
        m_pFilter->Release();
    }
    // Takes what the graph has queued now; keeps the events of the buffer's codes.
    const std::vector<zvtest::GraphEvent> &Take()
    {
        if (m_graph) {
            for (const zvtest::GraphEvent &e : zvtest::DrainGraphEvents(m_graph.Get(), 0)) {
                if (e.code >= EC_ZVDVBUFFER_FRAMES_DROPPED && e.code <= EC_ZVDVBUFFER_PAUSE_WITHOUT_TIMECODE)
                    m_events.push_back(e);
            }
        }
        return m_events;
    }
    std::vector<zvtest::GraphEvent> Of(long code)
    {
        std::vector<zvtest::GraphEvent> v;
        for (const zvtest::GraphEvent &e : Take()) {
            if (e.code == code)
                v.push_back(e);
        }
        return v;
    }
    // Waits (bounded) until n events of the code have come.
    bool WaitFor(long code, size_t n, DWORD dwMs = 10000)
    {
        return WaitUntil(dwMs, [&] { return Of(code).size() >= n; });
    }

  private:
    IBaseFilter *m_pFilter;
    zv::ComPtr<IGraphBuilder> m_graph;
    std::vector<zvtest::GraphEvent> m_events;
};

// Consecutive NTSC drop-frame timecodes from a start, one per run frame.
std::vector<int> Timecodes(int nStart, size_t n)
{
    std::vector<int> v(n);
    int tc = nStart;
    for (size_t i = 0; i < n; ++i) {
        v[i] = tc;
        tc = NextPackedTimecode(tc, false);
    }
    return v;
}

Timecode Unpack(int p)
{
    return {p / 1000000, p / 10000 % 100, p / 100 % 100, p % 100};
}

} // namespace

// A writer held busy makes three bursts of five drops each (64-frame halves, the
// second half full): each burst gives one event, once it has ended, with its count and
// the timecode of its first lost frame. The second comes within the rate limit's gap
// of the first, so it is held back and posted when the gap has passed; the third is
// still going on when the filter stops, and is posted before Stop returns. The events
// add up to the buffer's drops and to IAMDroppedFrames' figure.
TEST_F(EventsTest, OneEventPerDropBurst)
{
    RunOptions opt;
    opt.bGate = true;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    GraphEvents ev(run.f.Filter());
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    ZVDVBufferInputPin *pPin = run.Pin();
    const std::vector<int> tcs = Timecodes(PackTimecode(0, 9, 59, 20), 300);
    int nNext = 0;
    auto feed = [&](int nUpTo) { // run frames nNext .. nUpTo
        for (; nNext <= nUpTo; ++nNext) {
            const Timecode tc = Unpack(tcs[static_cast<size_t>(nNext)]);
            ASSERT_EQ(pPin->Receive(run.maker.Frame(nNext, &tc).Get()), S_OK) << nNext;
        }
    };

    // 0 fills the first half, 1 hands it over (the writer waits at the gate), 1 to 64
    // fill the second half, 65 to 69 are dropped.
    feed(69);
    EXPECT_EQ(Stats(run.Filter()).nDropped, 5u);
    run.OpenGate();
    ASSERT_TRUE(pPin->WaitHalfFree(10000));
    feed(70); // stored: the burst has ended
    ASSERT_TRUE(ev.WaitFor(EC_ZVDVBUFFER_FRAMES_DROPPED, 1));
    run.CloseGate();
    // The writer has given both halves back: 70 is in the first, 71 hands it over (the
    // writer waits again), 71 to 134 fill the second half, 135 to 139 are dropped.
    feed(139);
    run.OpenGate();
    ASSERT_TRUE(pPin->WaitHalfFree(10000));
    feed(140);
    ASSERT_TRUE(ev.WaitFor(EC_ZVDVBUFFER_FRAMES_DROPPED, 2));
    run.CloseGate();
    feed(209); // 141 hands over, 141 to 204 stored, 205 to 209 dropped: still a burst
    EXPECT_EQ(ev.Of(EC_ZVDVBUFFER_FRAMES_DROPPED).size(), 2u) << "a burst is posted once it has ended";

    // The filter's Stop ends the writer (it leaves the gate), which posts the last
    // burst before it ends.
    ASSERT_TRUE(CallWithin(15000, [&] { EXPECT_EQ(run.f.Filter()->Stop(), S_OK); }));
    const std::vector<zvtest::GraphEvent> drops = ev.Of(EC_ZVDVBUFFER_FRAMES_DROPPED);
    ASSERT_EQ(drops.size(), 3u);
    const int aFirst[] = {65, 135, 205};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drops[i].param1, 5);
        EXPECT_EQ(drops[i].param2, tcs[static_cast<size_t>(aFirst[i])]);
    }
    EXPECT_TRUE(ev.Of(EC_ZVDVBUFFER_TIMECODE_BREAK).empty()) << "dropped frames are no break";
    EXPECT_TRUE(ev.Of(EC_ZVDVBUFFER_SPILL_WRITE_FAILED).empty());

    const ZVDVBUFFER_STATS s = Stats(run.Filter());
    EXPECT_EQ(s.nOffered, 210u);
    EXPECT_EQ(s.nDropped, 15u);
    EXPECT_EQ(s.nStored, 195u);
    EXPECT_EQ(s.nTimecodeBreaks, 0u);
    zv::ComPtr<IAMDroppedFrames> pDropped;
    ASSERT_EQ(run.f.Filter()->QueryInterface(IID_IAMDroppedFrames, pDropped.AssignVoid()), S_OK);
    long nDropped = -1;
    EXPECT_EQ(pDropped->GetNumDropped(&nDropped), S_OK);
    EXPECT_EQ(nDropped, 15);
}

// A burst of frames without a timecode reports -1 for its first frame.
TEST_F(EventsTest, DropBurstWithoutTimecode)
{
    RunOptions opt;
    opt.bGate = true;
    opt.nBufFrames = 2;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    GraphEvents ev(run.f.Filter());
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    FeedFrames(run.Pin(), run.maker, 0, 5); // 0 hands over at 1; 1, 2 stored; 3 to 5 dropped
    run.OpenGate();
    ASSERT_TRUE(run.Pin()->WaitHalfFree(10000));
    FeedFrames(run.Pin(), run.maker, 6, 6);
    ASSERT_TRUE(ev.WaitFor(EC_ZVDVBUFFER_FRAMES_DROPPED, 1));
    const zvtest::GraphEvent e = ev.Of(EC_ZVDVBUFFER_FRAMES_DROPPED)[0];
    EXPECT_EQ(e.param1, 3);
    EXPECT_EQ(e.param2, -1);
}

// Every frame a timecode break (each one skips a frame of the numbering), fed for more
// than a second: the breaks reach the host while the run goes on, in at most one event
// per quarter second (and the run's last one at its end); the counts add up to the
// breaks, and each event names the frame after its first break, so the events follow
// each other without a gap or an overlap.
TEST_F(EventsTest, BreakStreamIsRateLimitedAndAddsUp)
{
    RunOptions opt;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    GraphEvents ev(run.f.Filter());
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    constexpr int kFrames = 240;
    std::vector<int> tcs(kFrames);
    int tc = PackTimecode(1, 0, 0, 0);
    for (int i = 0; i < kFrames; ++i) {
        tcs[static_cast<size_t>(i)] = tc;
        tc = NextPackedTimecode(NextPackedTimecode(tc, false), false);
    }
    const ULONGLONG tStart = GetTickCount64();
    for (int i = 0; i < kFrames; ++i) {
        const Timecode t = Unpack(tcs[static_cast<size_t>(i)]);
        ASSERT_EQ(run.Pin()->Receive(run.maker.Frame(i, &t).Get()), S_OK);
        Sleep(5); // pacing: a tape plays on, it is not waiting for an outcome
    }
    const size_t nDuringRun = ev.Of(EC_ZVDVBUFFER_TIMECODE_BREAK).size();
    EXPECT_GE(nDuringRun, 1u) << "breaks are posted while the run goes on";
    ASSERT_TRUE(run.StopAndDrain().bEndMarker);
    ASSERT_TRUE(WaitWriterEnded(run.Pin()));
    const ULONGLONG msRun = GetTickCount64() - tStart;

    const std::vector<zvtest::GraphEvent> breaks = ev.Of(EC_ZVDVBUFFER_TIMECODE_BREAK);
    const ZVDVBUFFER_STATS s = Stats(run.Filter());
    EXPECT_EQ(s.nTimecodeBreaks, static_cast<uint64_t>(kFrames - 1));
    // One at once, then at most one per gap, and the run's last at its end.
    EXPECT_LE(breaks.size(), static_cast<size_t>(msRun / 250 + 2)) << msRun << " ms";
    EXPECT_GE(breaks.size(), 2u) << "the breaks of more than a second in one event";
    size_t nFirst = 1; // the frame after the first break of the next event
    for (size_t i = 0; i < breaks.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(breaks[i].param1, 1);
        ASSERT_LT(nFirst, tcs.size());
        EXPECT_EQ(breaks[i].param2, tcs[nFirst]);
        nFirst += static_cast<size_t>(breaks[i].param1);
    }
    EXPECT_EQ(nFirst, static_cast<size_t>(kFrames)) << "the counts add up to the breaks";
}

// Failed spill writes: the host hears of the first at once, with the Win32 error, and
// the frames every failure lost add up to those the statistics count as lost.
TEST_F(EventsTest, FailedSpillWritesCarryTheError)
{
    RunOptions opt;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    GraphEvents ev(run.f.Filter());
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    ZVDVBufferInputPin *pPin = run.Pin();
    pPin->m_pfnWriteFile = FailingWriteFile;
    g_nFailWrites = 0;
    FeedFrames(pPin, run.maker, 1, 3, true); // 1 and 2 written
    EXPECT_TRUE(ev.Of(EC_ZVDVBUFFER_SPILL_WRITE_FAILED).empty());
    g_nFailWrites = 1;
    FeedFrames(pPin, run.maker, 4, 4, true); // 3 handed over and lost
    ASSERT_TRUE(ev.WaitFor(EC_ZVDVBUFFER_SPILL_WRITE_FAILED, 1));
    const zvtest::GraphEvent first = ev.Of(EC_ZVDVBUFFER_SPILL_WRITE_FAILED)[0];
    EXPECT_EQ(first.param1, static_cast<LONG_PTR>(ERROR_DISK_FULL));
    EXPECT_EQ(first.param2, 1);
    FeedFrames(pPin, run.maker, 5, 9, true);    // 4 to 8 lost, 9 in the filling half
    ASSERT_TRUE(run.StopAndDrain().bEndMarker); // the flush of 9 fails as well
    ASSERT_TRUE(WaitWriterEnded(pPin));
    g_nFailWrites = 0;

    const ZVDVBUFFER_STATS s = Stats(run.Filter());
    EXPECT_EQ(s.nWriteLost, 7u);
    LONG_PTR nLost = 0;
    for (const zvtest::GraphEvent &e : ev.Of(EC_ZVDVBUFFER_SPILL_WRITE_FAILED)) {
        EXPECT_EQ(e.param1, static_cast<LONG_PTR>(ERROR_DISK_FULL));
        nLost += e.param2;
    }
    EXPECT_EQ(nLost, 7);
    EXPECT_TRUE(ev.Of(EC_ZVDVBUFFER_FRAMES_DROPPED).empty()) << "frames lost by a write are not drops";
}

// A spill file that cannot be created: the event carries the creation's error.
TEST_F(EventsTest, SpillFileThatCannotBeCreated)
{
    RunOptions opt;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    ASSERT_EQ(run.f->SetFileNameW(m_dir.File(L"missing\\take.avi").c_str()), S_OK);
    GraphEvents ev(run.f.Filter());
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    FeedFrames(run.Pin(), run.maker, 1, 2, true);
    ASSERT_TRUE(ev.WaitFor(EC_ZVDVBUFFER_SPILL_WRITE_FAILED, 1));
    const zvtest::GraphEvent e = ev.Of(EC_ZVDVBUFFER_SPILL_WRITE_FAILED)[0];
    EXPECT_EQ(e.param1, static_cast<LONG_PTR>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(e.param2, 1);
}

namespace {

// A filter graph of the test's own, for the one thing Wine's graph cannot show: which
// locks the posting thread holds when an event arrives. Its event sink notes each
// event with whether the posting thread held one of the filter's locks then. Nothing
// else of a graph is needed: the filter only asks it for IMediaEventSink.
class LockProbeGraph final : public IFilterGraph, public IMediaEventSink {
  public:
    explicit LockProbeGraph(ZVDVBuffer *pFilter) : m_pFilter(pFilter) {}
    struct Seen {
        long code;
        LONG_PTR param1, param2;
        bool bLockHeld;
        ULONGLONG tMs; // GetTickCount64 at the post
    };
    std::vector<Seen> Events()
    {
        CAutoLock lock(&m_cs);
        return m_events;
    }
    bool WaitFor(long code, DWORD dwMs = 10000)
    {
        return WaitUntil(dwMs, [&] {
            for (const Seen &e : Events()) {
                if (e.code == code)
                    return true;
            }
            return false;
        });
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IFilterGraph)
            *ppv = static_cast<IFilterGraph *>(this);
        else if (riid == IID_IMediaEventSink)
            *ppv = static_cast<IMediaEventSink *>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; } // on the test's stack
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Notify(long code, LONG_PTR p1, LONG_PTR p2) override
    {
        const bool bHeld = m_pFilter->CallerHoldsALock();
        CAutoLock lock(&m_cs);
        m_events.push_back({code, p1, p2, bHeld, GetTickCount64()});
        return S_OK;
    }
    STDMETHODIMP AddFilter(IBaseFilter *, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter *) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters **) override { return E_NOTIMPL; }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter **) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectDirect(IPin *, IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
    STDMETHODIMP Reconnect(IPin *) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(IPin *) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

  private:
    ZVDVBuffer *m_pFilter;
    CCritSec m_cs;
    std::vector<Seen> m_events;
};

} // namespace

// A spill directory that does not exist: the event still comes when the run starts,
// with the error, and like every event of the run it arrives while the posting thread
// holds none of the filter's locks (the check ran before Pause took them, the writer
// posts it). The figures at once say the volume is not measured, not full.
TEST_F(EventsTest, UnusableDirectoryIsPostedWithNoLockHeld)
{
    RunOptions opt;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    ASSERT_EQ(run.f->SetFileNameW(m_dir.File(L"missing\\take.avi").c_str()), S_OK);
    LockProbeGraph graph(run.Filter());
    ASSERT_EQ(run.f.Filter()->JoinFilterGraph(&graph, L"buffer"), S_OK);
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    const ZVDVBUFFER_STATS atStart = Stats(run.Filter());
    EXPECT_EQ(atStart.dwLastWriteError, static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << "set when Pause returns";
    EXPECT_NE(atStart.dwSpillFlags & ZVDVBUFFER_SPILL_FREE_UNKNOWN, 0u);
    ASSERT_TRUE(graph.WaitFor(EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE)) << "no event for the directory";
    FeedFrames(run.Pin(), run.maker, 1, 3, true); // the writes fail too
    ASSERT_TRUE(graph.WaitFor(EC_ZVDVBUFFER_SPILL_WRITE_FAILED));
    ASSERT_TRUE(CallWithin(15000, [&] { EXPECT_EQ(run.f.Filter()->Stop(), S_OK); }));
    size_t nDir = 0;
    for (const LockProbeGraph::Seen &e : graph.Events()) {
        SCOPED_TRACE(e.code - EC_USER);
        EXPECT_FALSE(e.bLockHeld) << "posted holding a lock of the filter";
        if (e.code == EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE) {
            ++nDir;
            EXPECT_EQ(e.param1, static_cast<LONG_PTR>(ERROR_PATH_NOT_FOUND));
            EXPECT_EQ(e.param2, 0);
        }
    }
    EXPECT_EQ(nDir, 1u);
    run.f.Filter()->JoinFilterGraph(nullptr, nullptr);
}

// The disk guard's events follow the rate every code follows, and add up: a 1 MB limit
// and 100000-byte frames, one per hand-over, hold ten frames; each cycle fills the
// room, has two hand-overs held back (an episode), and frees the room by taking the
// files as the output side does. Eight episodes in a short time give events at least
// 250 ms apart (the first at once; only the run's last, posted as the writer ends, may
// come sooner), none with a lock held, and their frames add up to those the guard held
// back, however the episodes were merged.
TEST_F(EventsTest, DiskGuardEventsAreRateLimitedAndAddUp)
{
    SetRegValue(HKEY_CURRENT_USER, "SpillLimitMB", 1);
    SetRegValue(HKEY_CURRENT_USER, "SpillReserveMB", 0);
    RunOptions opt;
    opt.lFrameSize = 100000;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    LockProbeGraph graph(run.Filter());
    ASSERT_EQ(run.f.Filter()->JoinFilterGraph(&graph, L"buffer"), S_OK);
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    ZVDVBufferInputPin *pPin = run.Pin();
    auto consumeAll = [&] {
        while (run.f->m_FileQueue.Count() > 0) {
            HANDLE h = run.f->m_FileQueue.Pop();
            if (!h)
                break;
            pPin->m_Stats.NoteSpillClosed(h);
            CloseHandle(h);
        }
    };
    constexpr int kEpisodes = 8;
    int nNext = 1;
    for (int k = 0; k < kEpisodes; ++k) {
        const uint64_t nHeldBefore = Stats(run.Filter()).nReserveLost;
        // Hand-overs until two were held back: the room is full, an episode is on.
        while (Stats(run.Filter()).nReserveLost < nHeldBefore + 2) {
            FeedFrames(pPin, run.maker, nNext, nNext, true);
            ++nNext;
            ASSERT_LT(nNext, 40 * kEpisodes) << "the guard holds nothing back";
        }
        consumeAll(); // room again: the next hand-over is written and ends the episode
    }
    ASSERT_TRUE(CallWithin(15000, [&] { EXPECT_EQ(run.f.Filter()->Stop(), S_OK); }));
    consumeAll();
    run.f.Filter()->JoinFilterGraph(nullptr, nullptr);

    const ZVDVBUFFER_STATS s = Stats(run.Filter());
    ASSERT_EQ(s.nReserveLost, 2u * kEpisodes);
    std::vector<LockProbeGraph::Seen> guard;
    for (const LockProbeGraph::Seen &e : graph.Events()) {
        EXPECT_FALSE(e.bLockHeld) << "event " << (e.code - EC_USER) << " posted holding a lock of the filter";
        if (e.code == EC_ZVDVBUFFER_DISK_RESERVE)
            guard.push_back(e);
    }
    ASSERT_GE(guard.size(), 1u);
    EXPECT_LE(guard.size(), static_cast<size_t>(kEpisodes) + 1) << "more than one event per episode";
    LONG_PTR nFrames = 0;
    for (size_t i = 0; i < guard.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(guard[i].param1, 1);
        EXPECT_GE(guard[i].param2, 0) << "free MB of a measured volume";
        nFrames += guard[i].param1;
        // GetTickCount64 moves in steps of up to 16 ms under Wine.
        if (i > 0 && i + 1 < guard.size()) {
            EXPECT_GE(guard[i].tMs - guard[i - 1].tMs, 250u - 16u) << "the rate is not kept";
        }
    }
    EXPECT_EQ(nFrames, static_cast<LONG_PTR>(s.nReserveLost))
        << "the events do not add up to the frames held back";
}

// A pause whose first paused frame has no readable timecode: the host hears of it once,
// with that frame's number in the run, the statistics count it, later paused frames do
// not take a pause point, and the resume goes on with the next frame. A later pause at
// a frame with a timecode is exact again and reports nothing.
TEST_F(EventsTest, PauseWithoutTimecodeIsReportedOnce)
{
    RunOptions opt;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    GraphEvents ev(run.f.Filter());
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    ZVDVBufferInputPin *pPin = run.Pin();
    const Timecode tc5 = {0, 0, 5, 0};
    const Timecode tc6 = {0, 0, 6, 0};
    int nFrame = 0;
    auto feed = [&](const Timecode *pTc) {
        ASSERT_EQ(pPin->Receive(run.maker.Frame(nFrame++, pTc).Get()), S_OK);
    };
    feed(&tc5);
    feed(&tc5);
    feed(&tc5); // frames 0..2 stored
    ASSERT_EQ(run.f->PauseCapture(), S_OK);
    feed(nullptr); // frame 3: the first paused frame, no timecode
    feed(nullptr);
    feed(&tc6); // not taken as the pause point
    EXPECT_EQ(pPin->GetPauseState().nTimecode, ZVDVBufferInputPin::kPausePointUnreadable);
    ASSERT_TRUE(ev.WaitFor(EC_ZVDVBUFFER_PAUSE_WITHOUT_TIMECODE, 1));
    ASSERT_EQ(run.f->ResumeCapture(), S_OK);
    feed(nullptr); // frame 6: stored at once
    feed(&tc5);
    ASSERT_EQ(run.f->PauseCapture(), S_OK);
    feed(&tc6); // frame 8: an exact pause point
    ASSERT_EQ(run.f->ResumeCapture(), S_OK);
    feed(&tc5); // before it: skipped
    feed(&tc6); // stored

    ZVDVBUFFER_STATS s = Stats(run.Filter());
    EXPECT_EQ(s.nPausesWithoutTimecode, 1u);
    EXPECT_EQ(s.nStored, 6u);
    EXPECT_EQ(s.nIgnored, 4u);
    EXPECT_EQ(s.nSkipped, 1u);
    ASSERT_TRUE(CallWithin(15000, [&] { EXPECT_EQ(run.f.Filter()->Stop(), S_OK); }));
    const std::vector<zvtest::GraphEvent> pauses = ev.Of(EC_ZVDVBUFFER_PAUSE_WITHOUT_TIMECODE);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].param1, 3);
    EXPECT_EQ(pauses[0].param2, 0);
}
