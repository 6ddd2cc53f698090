// The run's statistics (IZVDVBuffer3::GetStatistics) and the platform's dropped-frame
// interface: every class of frame counted exactly where it happens, with a writer held
// busy (drops), failing spill writes (frames lost after they were stored), and the
// pause and resume gates (ignored and skipped frames).
#include "tests/filter/filter_fixture.h"

#include "capture/dv_timecode.h"

#include <strmif.h>
#include <uuids.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

using namespace zvft;

namespace {

class StatsTest : public FilterTest {};

ZVDVBUFFER_STATS CheckedStats(ZVDVBuffer *pFilter)
{
    const ZVDVBUFFER_STATS s = Stats(pFilter);
    // Every frame offered lands in exactly one class.
    EXPECT_EQ(s.nOffered, s.nStored + s.nDropped + s.nIgnored + s.nSkipped);
    return s;
}

struct Dropped {
    long nDropped = -1;
    long nNotDropped = -1;
    std::vector<long> frames;
};

Dropped ReadDropped(IAMDroppedFrames *p)
{
    Dropped d;
    EXPECT_EQ(p->GetNumDropped(&d.nDropped), S_OK);
    EXPECT_EQ(p->GetNumNotDropped(&d.nNotDropped), S_OK);
    std::vector<long> a(300, -1);
    long n = -1;
    EXPECT_EQ(p->GetDroppedInfo(static_cast<long>(a.size()), a.data(), &n), S_OK);
    if (n >= 0)
        a.resize(static_cast<size_t>(n));
    d.frames = a;
    return d;
}

} // namespace

// A writer held busy: frame 1 fills the first half, frame 2 hands it over, 3 to 65
// fill the second half, 66 to 70 are dropped (run frame numbers 65 to 69). Once the
// writer is let go, 71 is stored; a discarded frame is ignored. IAMDroppedFrames
// agrees with the statistics, and GetFrameCounts stays as it was.
TEST_F(StatsTest, BusyWriterDropsAreCountedByClass)
{
    RunOptions opt;
    opt.bGate = true; // 64-frame halves of 1000-byte frames
    CaptureRun run(m_dir, opt);
    ZVDVBufferInputPin *pPin = run.Pin();
    zv::ComPtr<IAMDroppedFrames> pDropped;
    ASSERT_EQ(run.f.Filter()->QueryInterface(IID_IAMDroppedFrames, pDropped.AssignVoid()), S_OK);

    ZVDVBUFFER_STATS s = CheckedStats(run.Filter());
    EXPECT_EQ(s.nOffered, 0u);
    EXPECT_EQ(s.nFilesCreated, 0u);

    FeedFrames(pPin, run.maker, 1, 70);
    s = CheckedStats(run.Filter());
    EXPECT_EQ(s.nOffered, 70u);
    EXPECT_EQ(s.nStored, 65u);
    EXPECT_EQ(s.nDropped, 5u);
    EXPECT_EQ(s.nIgnored, 0u);
    EXPECT_EQ(s.nSkipped, 0u);
    EXPECT_EQ(s.nWriteLost, 0u);
    EXPECT_EQ(s.nRamFrames, 65u) << "the writer has taken nothing yet";
    EXPECT_EQ(s.nRamBytes, 65000u);
    EXPECT_EQ(s.nPeakRamFrames, 65u);
    EXPECT_EQ(s.nPeakRamBytes, 65000u);
    EXPECT_EQ(s.nNoTimecode, 65u);
    EXPECT_EQ(s.dwLastTimecode, 0u);
    Dropped d = ReadDropped(pDropped.Get());
    EXPECT_EQ(d.nDropped, 5);
    EXPECT_EQ(d.nNotDropped, 65);
    EXPECT_EQ(d.frames, (std::vector<long>{65, 66, 67, 68, 69}));
    long cbAvg = 0;
    EXPECT_EQ(pDropped->GetAverageFrameSize(&cbAvg), S_OK);
    EXPECT_EQ(cbAvg, 1000);
    // Fewer slots than drops: the first ones.
    long a[2] = {-1, -1};
    long n = 0;
    EXPECT_EQ(pDropped->GetDroppedInfo(2, a, &n), S_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(a[0], 65);
    EXPECT_EQ(a[1], 66);

    run.OpenGate();
    ASSERT_TRUE(pPin->WaitHalfFree(10000));
    FeedFrames(pPin, run.maker, 71, 71);
    ASSERT_EQ(run.f->SetDiscard(1), S_OK);
    FeedFrames(pPin, run.maker, 72, 72);
    ASSERT_EQ(run.f->SetDiscard(0), S_OK);
    ASSERT_TRUE(pPin->WaitHalfFree(10000));
    s = CheckedStats(run.Filter());
    EXPECT_EQ(s.nOffered, 72u);
    EXPECT_EQ(s.nStored, 66u);
    EXPECT_EQ(s.nIgnored, 1u);
    EXPECT_EQ(s.nRamFrames, 1u) << "frame 71 is in the filling half";
    EXPECT_EQ(s.nDiskFrames, 65u) << "frames 1 to 65 written, none delivered";
    EXPECT_EQ(s.nBytesWritten, 65000u);
    EXPECT_EQ(s.nPeakDiskFrames, 65u);
    EXPECT_EQ(s.nFilesCreated, 1u);

    LONG nIn = 0, nOut = 0;
    EXPECT_EQ(run.f->GetFrameCounts(&nIn, &nOut), S_OK);
    EXPECT_EQ(nIn, 66);
    EXPECT_EQ(nOut, 0);

    QueuedRun q = run.StopAndDrain();
    ASSERT_TRUE(q.bEndMarker);
    ASSERT_TRUE(WaitWriterEnded(pPin));
    FeedFrames(pPin, run.maker, 73, 73); // after the stop: ignored
    s = CheckedStats(run.Filter());
    EXPECT_EQ(s.nOffered, 73u);
    EXPECT_EQ(s.nIgnored, 2u);
    EXPECT_EQ(s.nRamFrames, 0u);
    EXPECT_EQ(s.nBytesWritten, 66000u);
    EXPECT_EQ(s.nFilesCreated, 2u) << "the run's file and the flush file";
    EXPECT_EQ(s.nFilesQueued, 2u);
    EXPECT_EQ(s.nWriteFailures, 0u);
    EXPECT_EQ(s.nDropped, 5u);
    d = ReadDropped(pDropped.Get());
    EXPECT_EQ(d.nDropped, 5);
    EXPECT_EQ(d.nNotDropped, 66);

    // The next run starts from zero.
    ASSERT_EQ(run.f.Filter()->Stop(), S_OK);
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    s = CheckedStats(run.Filter());
    EXPECT_EQ(s.nOffered, 0u);
    EXPECT_EQ(s.nDropped, 0u);
    EXPECT_EQ(s.nPeakRamFrames, 0u);
    d = ReadDropped(pDropped.Get());
    EXPECT_EQ(d.nDropped, 0);
    EXPECT_TRUE(d.frames.empty());
}

// Frames whose spill write fails were stored, then lost: a class of their own, with
// the error, in IAMDroppedFrames' figure and drop list. GetFrameCounts still counts
// them as received, as it always did.
TEST_F(StatsTest, FailedSpillWritesLoseTheirFramesVisibly)
{
    RunOptions opt;
    CaptureRun run(m_dir, opt);
    ZVDVBufferInputPin *pPin = run.Pin();
    pPin->m_pfnWriteFile = FailingWriteFile;
    g_nFailWrites = 0;
    FeedFrames(pPin, run.maker, 1, 3, true); // 1 and 2 written
    g_nFailWrites = 1;
    FeedFrames(pPin, run.maker, 4, 7, true); // 3 to 6 handed over and lost
    ZVDVBUFFER_STATS s = CheckedStats(run.Filter());
    EXPECT_EQ(s.nStored, 7u);
    EXPECT_EQ(s.nDropped, 0u);
    EXPECT_EQ(s.nWriteLost, 4u);
    EXPECT_EQ(s.nWriteFailures, 4u);
    EXPECT_EQ(s.dwLastWriteError, static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(s.nBytesWritten, 2000u);
    EXPECT_EQ(s.nRamFrames, 1u);
    EXPECT_EQ(s.nDiskFrames, 2u);

    QueuedRun q = run.StopAndDrain(); // the flush's write of frame 7 fails too
    ASSERT_TRUE(q.bEndMarker);
    g_nFailWrites = 0;
    s = CheckedStats(run.Filter());
    EXPECT_EQ(s.nWriteLost, 5u);
    EXPECT_EQ(s.nWriteFailures, 5u);
    EXPECT_EQ(s.nRamFrames, 0u);

    zv::ComPtr<IAMDroppedFrames> pDropped;
    ASSERT_EQ(run.f.Filter()->QueryInterface(IID_IAMDroppedFrames, pDropped.AssignVoid()), S_OK);
    Dropped d = ReadDropped(pDropped.Get());
    EXPECT_EQ(d.nDropped, 5);
    EXPECT_EQ(d.nNotDropped, 2);
    EXPECT_EQ(d.frames, (std::vector<long>{2, 3, 4, 5, 6}));
    LONG nIn = 0, nOut = 0;
    EXPECT_EQ(run.f->GetFrameCounts(&nIn, &nOut), S_OK);
    EXPECT_EQ(nIn, 7);
}

// Paused frames are ignored, frames before the pause point while resuming skipped;
// the stored frames' timecodes and the frames without one are counted.
TEST_F(StatsTest, PauseAndResumeGatesAndTimecodes)
{
    RunOptions opt;
    CaptureRun run(m_dir, opt);
    ZVDVBufferInputPin *pPin = run.Pin();
    const Timecode tc1 = {0, 9, 59, 28}, tc2 = {0, 10, 0, 0}, tc3 = {0, 9, 59, 0}, tc4 = {0, 10, 0, 1};
    auto feed = [&](int i, const Timecode *pTc) {
        EXPECT_EQ(pPin->Receive(run.maker.Frame(i, pTc).Get()), S_OK);
    };
    feed(1, &tc1);
    feed(2, nullptr);
    ASSERT_EQ(run.f->PauseCapture(), S_OK);
    feed(3, &tc2); // the pause point
    feed(4, &tc4);
    ASSERT_EQ(run.f->ResumeCapture(), S_OK);
    feed(5, &tc3); // before the pause point
    feed(6, &tc2); // stored
    ZVDVBUFFER_STATS s = CheckedStats(run.Filter());
    EXPECT_EQ(s.nOffered, 6u);
    EXPECT_EQ(s.nStored, 3u);
    EXPECT_EQ(s.nIgnored, 2u);
    EXPECT_EQ(s.nSkipped, 1u);
    EXPECT_EQ(s.nNoTimecode, 1u);
    EXPECT_EQ(s.dwLastTimecode, static_cast<DWORD>(PackTimecode(0, 10, 0, 0)));
}

// The size the caller gives decides what is filled: a prefix only, never past it.
TEST_F(StatsTest, CallerSizeLimitsWhatIsFilled)
{
    RunOptions opt;
    CaptureRun run(m_dir, opt);
    FeedFrames(run.Pin(), run.maker, 1, 3);
    IZVDVBuffer3 *p = run.Filter();
    EXPECT_EQ(p->GetStatistics(nullptr), E_POINTER);

    struct {
        ZVDVBUFFER_STATS s;
        BYTE guard[16];
    } big;
    memset(&big, 0xCD, sizeof(big));
    for (DWORD cb : {0u, 4u, 7u}) {
        big.s.cbSize = cb;
        EXPECT_EQ(p->GetStatistics(&big.s), E_INVALIDARG) << cb;
    }

    const DWORD cbPrefix = offsetof(ZVDVBUFFER_STATS, nStored);
    memset(&big, 0xCD, sizeof(big));
    big.s.cbSize = cbPrefix;
    ASSERT_EQ(p->GetStatistics(&big.s), S_OK);
    EXPECT_EQ(big.s.cbSize, cbPrefix);
    EXPECT_EQ(big.s.nOffered, 3u);
    EXPECT_EQ(big.s.nStored, 0xCDCDCDCDCDCDCDCDull) << "written past the caller's size";

    // A larger size (a newer host): the fields known are filled, cbSize says how many.
    memset(&big, 0xCD, sizeof(big));
    big.s.cbSize = sizeof(big);
    ASSERT_EQ(p->GetStatistics(&big.s), S_OK);
    EXPECT_EQ(big.s.cbSize, sizeof(ZVDVBUFFER_STATS));
    EXPECT_EQ(big.s.nStored, 3u);
    EXPECT_EQ(big.guard[0], 0xCD);
}

// The new identifier answers with the same object as the older two.
TEST_F(StatsTest, QueryInterfaceAnswersTheNewIdentifiers)
{
    FilterRef f;
    IUnknown *p1 = nullptr, *p3 = nullptr, *pd = nullptr;
    ASSERT_EQ(f.Filter()->QueryInterface(IID_IZVDVBuffer, reinterpret_cast<void **>(&p1)), S_OK);
    ASSERT_EQ(f.Filter()->QueryInterface(IID_IZVDVBuffer3, reinterpret_cast<void **>(&p3)), S_OK);
    ASSERT_EQ(f.Filter()->QueryInterface(IID_IAMDroppedFrames, reinterpret_cast<void **>(&pd)), S_OK);
    EXPECT_EQ(p1, p3);
    IUnknown *pu1 = nullptr, *pud = nullptr;
    ASSERT_EQ(p1->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&pu1)), S_OK);
    ASSERT_EQ(pd->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&pud)), S_OK);
    EXPECT_EQ(pu1, pud);
    for (IUnknown *p : {p1, p3, pd, pu1, pud})
        p->Release();
}

// Timecode breaks between consecutive frames: each kind found at its frame with both
// timecodes, and none where the numbering runs on (drop-frame minutes, midnight).
TEST_F(StatsTest, TimecodeBreaks)
{
    constexpr int kNone = -1;
    struct Brk {
        uint64_t nFrame;
        int prev, next;
        bool operator==(const Brk &o) const { return nFrame == o.nFrame && prev == o.prev && next == o.next; }
    };
    const auto P = [](int h, int m, int s, int f) { return PackTimecode(h, m, s, f); };
    constexpr DWORD kNtsc = 0xFF00FFFF, kPal = 0xFF20FFFF; // VAUX source pack words
    const struct Case {
        const char *label;
        LONG lFrameSize;
        DWORD dwVAuxSrc;      // the type's DV system
        bool bPlain;          // packs without flag bits (no drop-frame flag), as FFmpeg writes
        std::vector<int> tcs; // packed, kNone: no time code pack
        std::vector<Brk> breaks;
    } cases[] = {
        {"drop-frame across minutes 10 and 11",
         1000,
         kNtsc,
         false,
         {P(0, 9, 59, 28), P(0, 9, 59, 29), P(0, 10, 0, 0), P(0, 10, 0, 1), P(0, 10, 59, 29), P(0, 11, 0, 2),
          P(0, 11, 0, 3)},
         {{4, P(0, 10, 0, 1), P(0, 10, 59, 29)}}},
        {"625/50 across midnight",
         144000,
         kPal,
         false,
         {P(23, 59, 59, 23), P(23, 59, 59, 24), P(0, 0, 0, 0), P(0, 0, 0, 1)},
         {}},
        {"625/50 by its type, whatever the frame size (DV50: 288000)",
         288000,
         kPal,
         true,
         {P(10, 0, 0, 23), P(10, 0, 0, 24), P(10, 0, 1, 0), P(10, 0, 1, 1)},
         {}},
        {"625/50 without flag bits (FFmpeg): a jump is still a break",
         1000,
         kPal,
         true,
         {P(10, 0, 0, 23), P(10, 0, 0, 24), P(10, 0, 2, 0)},
         {{2, P(10, 0, 0, 24), P(10, 0, 2, 0)}}},
        {"525/60 without the drop-frame flag counts every frame",
         1000,
         kNtsc,
         true,
         {P(0, 0, 59, 28), P(0, 0, 59, 29), P(0, 1, 0, 0), P(0, 1, 0, 1)},
         {}},
        {"525/60 non-drop: the drop-frame step is a break",
         1000,
         kNtsc,
         true,
         {P(0, 0, 59, 29), P(0, 1, 0, 2)},
         {{1, P(0, 0, 59, 29), P(0, 1, 0, 2)}}},
        {"a 144000-byte frame of a 525/60 type counts 30",
         144000,
         kNtsc,
         false,
         {P(0, 0, 0, 24), P(0, 0, 0, 25)},
         {}},
        {"jump forward",
         1000,
         kNtsc,
         false,
         {P(1, 0, 0, 1), P(1, 0, 0, 2), P(1, 0, 0, 5), P(1, 0, 0, 6)},
         {{2, P(1, 0, 0, 2), P(1, 0, 0, 5)}}},
        {"repeat",
         1000,
         kNtsc,
         false,
         {P(1, 0, 0, 1), P(1, 0, 0, 2), P(1, 0, 0, 2), P(1, 0, 0, 3)},
         {{2, P(1, 0, 0, 2), P(1, 0, 0, 2)}}},
        {"step back",
         1000,
         kNtsc,
         false,
         {P(1, 0, 0, 5), P(1, 0, 0, 6), P(1, 0, 0, 3), P(1, 0, 0, 4)},
         {{2, P(1, 0, 0, 6), P(1, 0, 0, 3)}}},
        {"without and with a timecode",
         1000,
         kNtsc,
         false,
         {P(1, 0, 0, 1), kNone, kNone, P(1, 0, 0, 9)},
         {{1, P(1, 0, 0, 1), kNone}, {3, kNone, P(1, 0, 0, 9)}}},
        {"a minute start that drop-frame numbering leaves out",
         1000,
         kNtsc,
         false,
         {P(0, 0, 59, 29), P(0, 1, 0, 0)},
         {{1, P(0, 0, 59, 29), P(0, 1, 0, 0)}}},
        {"frame 25 is no 625/50 timecode",
         144000,
         kPal,
         false,
         {P(0, 0, 0, 24), P(0, 0, 0, 25)},
         {{1, P(0, 0, 0, 24), kNone}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RunOptions opt;
        opt.lFrameSize = c.lFrameSize;
        opt.dwVAuxSrc = c.dwVAuxSrc;
        opt.nBufFrames = 8; // room for the largest frames
        CaptureRun run(m_dir, opt);
        for (size_t i = 0; i < c.tcs.size(); ++i) {
            const int p = c.tcs[i];
            const Timecode tc = {p / 1000000, p / 10000 % 100, p / 100 % 100, p % 100, c.bPlain};
            EXPECT_EQ(
                run.Pin()->Receive(run.maker.Frame(static_cast<int>(i), p == kNone ? nullptr : &tc).Get()),
                S_OK);
        }
        const ZVDVBUFFER_STATS s = CheckedStats(run.Filter());
        EXPECT_EQ(s.nStored, c.tcs.size());
        EXPECT_EQ(s.nTimecodeBreaks, c.breaks.size());
        std::vector<Brk> got;
        for (DWORD i = 0; i < s.nBreaks; ++i)
            got.push_back({s.aBreaks[i].nFrame, s.aBreaks[i].nPrevTimecode, s.aBreaks[i].nTimecode});
        EXPECT_TRUE(got == c.breaks);
    }
}

// Frames the buffer drops are not breaks (their timecodes are followed), and a pause
// starts the comparison again: the jump from 10 to 20 across it is none.
TEST_F(StatsTest, DropsAndPausesAreNotBreaks)
{
    RunOptions opt;
    opt.bGate = true;
    opt.nBufFrames = 2;
    CaptureRun run(m_dir, opt);
    ZVDVBufferInputPin *pPin = run.Pin();
    int nFrame = 0;
    auto feed = [&](int f) {
        const Timecode tc = {0, 0, 1, f};
        EXPECT_EQ(pPin->Receive(run.maker.Frame(nFrame++, &tc).Get()), S_OK);
    };
    for (int f = 0; f < 10; ++f)
        feed(f); // 0 hands over, 1 and 2 stored, 3 to 9 dropped
    ASSERT_EQ(run.f->PauseCapture(), S_OK);
    feed(10); // the pause point
    run.OpenGate();
    ASSERT_TRUE(pPin->WaitHalfFree(10000));
    ASSERT_EQ(run.f->ResumeCapture(), S_OK);
    feed(20); // past the pause point: stored, and not compared with frame 10
    ZVDVBUFFER_STATS s = CheckedStats(run.Filter());
    EXPECT_EQ(s.nStored, 4u);
    EXPECT_EQ(s.nDropped, 7u);
    EXPECT_EQ(s.nIgnored, 1u);
    EXPECT_EQ(s.nTimecodeBreaks, 0u);
    EXPECT_EQ(s.nBreaks, 0u);
}

// The drop list is the run's first lost frames in increasing order, whatever lost them
// and whenever their loss was counted: input drops while the writer is held busy, then
// the failed write of the first hand-over (frame 0), counted after them.
TEST_F(StatsTest, DropListIsInFrameOrderWhateverLostTheFrames)
{
    const struct {
        int nFeed; // frames fed while the writer is held: 65 stored, the rest dropped
        std::vector<long> want;
        long nDropped;
    } rows[] = {
        {70, {0, 65, 66, 67, 68, 69}, 6}, {365, {}, 301}, // 300 drops: 0 and then 65 to 319
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.nFeed);
        RunOptions opt;
        opt.bGate = true;
        CaptureRun run(m_dir, opt);
        ZVDVBufferInputPin *pPin = run.Pin();
        pPin->m_pfnWriteFile = FailingWriteFile;
        g_nFailWrites = 1;
        FeedFrames(pPin, run.maker, 1, row.nFeed);
        run.OpenGate();
        ASSERT_TRUE(pPin->WaitHalfFree(10000));
        g_nFailWrites = 0;
        ASSERT_EQ(CheckedStats(run.Filter()).nWriteLost, 1u);
        zv::ComPtr<IAMDroppedFrames> pDropped;
        ASSERT_EQ(run.f.Filter()->QueryInterface(IID_IAMDroppedFrames, pDropped.AssignVoid()), S_OK);
        const Dropped d = ReadDropped(pDropped.Get());
        EXPECT_EQ(d.nDropped, row.nDropped);
        std::vector<long> want = row.want;
        if (want.empty()) {
            want.push_back(0);
            for (long f = 65; want.size() < 256; ++f)
                want.push_back(f);
        }
        EXPECT_EQ(d.frames, want);
        pPin->m_pfnWriteFile = ::WriteFile;
    }
}
