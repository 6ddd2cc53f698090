// Receive: the half switch, drops, short samples, ignored samples and the timecode gate
// of a paused and resumed capture. Frames are checked where they end up: in the spill
// files the writer queues.
#include "tests/filter/filter_fixture.h"

#include "capture/dv_timecode.h"

#include <vfwmsgs.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <numeric>

using namespace zvft;

namespace {

class ReceiveTest : public FilterTest {};

std::vector<int> Range(int first, int last)
{
    std::vector<int> v(static_cast<size_t>(last - first + 1));
    std::iota(v.begin(), v.end(), first);
    return v;
}

} // namespace

// Outside an activation no half is touched and the upstream filter hears so.
TEST_F(ReceiveTest, WrongStateOutsideARun)
{
    {
        FilterRef f; // not connected: no halves
        ASSERT_EQ(f.Filter()->Pause(), S_OK);
        SampleMaker maker(1000);
        EXPECT_EQ(f->m_pInputPin->Receive(maker.Frame(1).Get()), VFW_E_WRONG_STATE);
        f.Filter()->Stop();
    }
    RunOptions opt;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    EXPECT_EQ(run.Pin()->Receive(run.maker.Frame(1).Get()), VFW_E_WRONG_STATE);
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    EXPECT_EQ(run.Pin()->Receive(run.maker.Frame(1).Get()), S_OK);
    EXPECT_EQ(run.Pin()->m_nReceived.load(), 1);
    ASSERT_EQ(run.f.Filter()->Stop(), S_OK);
    EXPECT_EQ(run.Pin()->Receive(run.maker.Frame(2).Get()), VFW_E_WRONG_STATE);
    EXPECT_EQ(run.Pin()->m_nReceived.load(), 1);
}

// With a writer that does not give its half back: frame 1 goes into the first half,
// frame 2 hands it over (one frame) and starts the second half, frames 3 to 65 fill
// it, frames 66 to 70 are dropped. Once the writer frees the first half the next frame
// switches the halves and is stored: nothing is lost then.
TEST_F(ReceiveTest, FirstHandOverThenDropsOnlyWhileTheWriterIsBusy)
{
    RunOptions opt;
    opt.bGate = true; // 64-frame halves by default
    CaptureRun run(m_dir, opt);
    ZVDVBufferInputPin *pPin = run.Pin();

    FeedFrames(pPin, run.maker, 1, 1);
    auto s = pPin->GetBufferState();
    EXPECT_EQ(s.nActiveBuf, 1);
    EXPECT_EQ(s.nFrames, 1u);
    EXPECT_TRUE(s.bHalfFree);

    FeedFrames(pPin, run.maker, 2, 2);
    s = pPin->GetBufferState();
    EXPECT_EQ(s.nActiveBuf, 2);
    EXPECT_EQ(s.nFullFrames, 1);
    EXPECT_EQ(s.nFrames, 1u);
    EXPECT_FALSE(s.bHalfFree);

    FeedFrames(pPin, run.maker, 3, 70);
    s = pPin->GetBufferState();
    EXPECT_EQ(s.nActiveBuf, 2);
    EXPECT_EQ(s.nFrames, 64u);
    EXPECT_EQ(pPin->m_nReceived.load(), 65);

    run.OpenGate();
    ASSERT_TRUE(pPin->WaitHalfFree(10000));
    FeedFrames(pPin, run.maker, 71, 71);
    s = pPin->GetBufferState();
    EXPECT_EQ(s.nActiveBuf, 1);
    EXPECT_EQ(s.nFullFrames, 64);
    EXPECT_EQ(s.nFrames, 1u);
    EXPECT_EQ(pPin->m_nReceived.load(), 66);
    ASSERT_TRUE(pPin->WaitHalfFree(10000));

    QueuedRun q = run.StopAndDrain();
    ASSERT_TRUE(q.bEndMarker);
    ASSERT_EQ(q.files.size(), 2u);
    EXPECT_EQ(q.files[0], Range(1, 65));
    EXPECT_EQ(q.files[1], std::vector<int>{71});
}

// A writer that finishes each write before the next frame: every frame from the second
// on hands over exactly one frame, and every spill file holds exactly 300 frames.
TEST_F(ReceiveTest, WriterKeepingUpHandsOverOneFrameEachAndFilesHold300)
{
    RunOptions opt;
    opt.nBufFrames = 4;
    CaptureRun run(m_dir, opt);
    ZVDVBufferInputPin *pPin = run.Pin();
    FeedFrames(pPin, run.maker, 1, 1, true);
    for (int i = 2; i <= 601; ++i) {
        FeedFrames(pPin, run.maker, i, i, true);
        ASSERT_EQ(pPin->GetBufferState().nFullFrames, 1) << "frame " << i;
    }
    QueuedRun q = run.StopAndDrain();
    ASSERT_TRUE(q.bEndMarker);
    ASSERT_EQ(q.files.size(), 3u);
    EXPECT_EQ(q.files[0], Range(1, 300));
    EXPECT_EQ(q.files[1], Range(301, 600));
    EXPECT_EQ(q.files[2], std::vector<int>{601}); // the filling half, flushed
    EXPECT_EQ(pPin->m_nReceived.load(), 601);
}

// A sample shorter than a frame: only its own buffer is read, the rest of the frame is
// zeros.
TEST_F(ReceiveTest, ShortSampleIsPaddedWithZeros)
{
    CaptureRun run(m_dir, RunOptions());
    SampleMaker shortMaker(600);
    ASSERT_EQ(run.Pin()->Receive(shortMaker.Frame(5).Get()), S_OK);
    run.f->StopCapture();
    ASSERT_TRUE(WaitWriterEnded(run.Pin()));
    ASSERT_EQ(run.f->m_FileQueue.Count(), 2);
    HANDLE h = run.f->m_FileQueue.Pop();
    ASSERT_NE(h, nullptr);
    BYTE ab[1001] = {};
    DWORD cb = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(h, ab, sizeof(ab), &cb, nullptr));
    CloseHandle(h);
    ASSERT_EQ(cb, 1000u);
    BYTE abExpected[1000] = {};
    FillFrame(abExpected, 600, 5);
    EXPECT_EQ(memcmp(ab, abExpected, 1000), 0);
}

TEST_F(ReceiveTest, FailingGetPointerChangesNothing)
{
    CaptureRun run(m_dir, RunOptions());
    FeedFrames(run.Pin(), run.maker, 1, 2);
    const auto before = run.Pin()->GetBufferState();
    FakeSample bad(E_OUTOFMEMORY);
    EXPECT_EQ(run.Pin()->Receive(&bad), E_OUTOFMEMORY);
    EXPECT_EQ(bad.GetPointerCalls(), 1);
    const auto after = run.Pin()->GetBufferState();
    EXPECT_EQ(after.nFrames, before.nFrames);
    EXPECT_EQ(after.nActiveBuf, before.nActiveBuf);
    EXPECT_EQ(run.Pin()->m_nReceived.load(), 2);
}

// The discard flag and the stop request win over everything: the sample is not even
// looked at.
TEST_F(ReceiveTest, DiscardAndStopIgnoreSamples)
{
    CaptureRun run(m_dir, RunOptions());
    FakeSample probe(S_OK);
    ASSERT_EQ(run.f->SetDiscard(1), S_OK);
    // Capturing, paused, resuming.
    EXPECT_EQ(run.Pin()->Receive(&probe), S_OK);
    ASSERT_EQ(run.f->PauseCapture(), S_OK);
    EXPECT_EQ(run.Pin()->Receive(&probe), S_OK);
    ASSERT_EQ(run.f->ResumeCapture(), S_OK);
    EXPECT_EQ(run.Pin()->Receive(&probe), S_OK);
    EXPECT_EQ(probe.GetPointerCalls(), 0);
    EXPECT_EQ(run.Pin()->m_nReceived.load(), 0);

    // Resuming with no pause point recorded: the next frame is stored.
    ASSERT_EQ(run.f->SetDiscard(0), S_OK);
    FeedFrames(run.Pin(), run.maker, 1, 1);
    EXPECT_EQ(run.Pin()->m_nReceived.load(), 1);

    ASSERT_EQ(run.f->StopCapture(), S_OK);
    EXPECT_EQ(run.Pin()->Receive(&probe), S_OK);
    EXPECT_EQ(probe.GetPointerCalls(), 0);
    EXPECT_EQ(run.Pin()->m_nReceived.load(), 1);
}

// The timecode gate. Each case is a sequence of host calls and frames (with their tape
// time code); the frames stored are those found in the spill files, in order.
TEST_F(ReceiveTest, TimecodeGate)
{
    constexpr int kNone = ZVDVBufferInputPin::kNoPausePoint;
    enum Op
    {
        kFrame,
        kFrameNoPack,
        kPause,
        kResume
    };
    struct Step {
        Op op;
        int index;
        Timecode tc;
    };
    const struct Case {
        const char *label;
        std::vector<Step> steps;
        std::vector<int> stored;
        int nPausePoint;     // the pause state's pause point at the end
        DWORD dwVAuxSrc = 0; // the type's VAUX source pack word, 0 for 525/60
    } cases[] = {
        {"resume at the pause point after winding back",
         {{kFrame, 1, {0, 9, 59, 28}},
          {kFrame, 2, {0, 9, 59, 29}},
          {kPause},
          {kFrame, 3, {0, 10, 0, 0}}, // the pause point, not stored now
          {kFrame, 4, {0, 10, 0, 1}},
          {kResume},
          {kFrame, 5, {0, 9, 58, 0}},
          {kFrame, 6, {0, 9, 59, 29}},
          {kFrame, 7, {0, 10, 0, 0}}, // stored: capture goes on from here
          {kFrame, 8, {0, 10, 0, 1}}},
         {1, 2, 7, 8},
         kNone},
        {"00:00:00:00 is a pause point like any other",
         {{kFrame, 1, {23, 59, 59, 29}},
          {kPause},
          {kFrame, 2, {0, 0, 0, 0}},
          {kFrame, 3, {0, 0, 0, 5}},
          {kFrame, 4, {0, 0, 0, 6}},
          {kResume},
          {kFrame, 5, {23, 59, 59, 28}},
          {kFrame, 6, {0, 0, 0, 0}},
          {kFrame, 7, {0, 0, 0, 1}}},
         {1, 6, 7},
         kNone},
        {"a rewind across midnight stores no frame twice",
         {{kFrame, 1, {0, 0, 1, 29}},
          {kPause},
          {kFrame, 2, {0, 0, 2, 0}},
          {kFrame, 3, {0, 0, 2, 1}},
          {kResume},
          {kFrame, 4, {23, 59, 59, 0}},
          {kFrame, 5, {23, 59, 59, 29}},
          {kFrame, 6, {0, 0, 0, 0}},
          {kFrame, 7, {0, 0, 1, 29}},
          {kFrame, 8, {0, 0, 2, 0}},
          {kFrame, 9, {0, 0, 2, 1}}},
         {1, 8, 9},
         kNone},
        {"a 625/50 tape without flag bits pauses and resumes at its pause point",
         {{kFrame, 1, {0, 0, 1, 24, true}},
          {kPause},
          {kFrame, 2, {0, 0, 2, 0, true}},
          {kFrame, 3, {0, 0, 2, 1, true}},
          {kResume},
          {kFrame, 4, {0, 0, 1, 23, true}},
          {kFrame, 5, {0, 0, 1, 24, true}},
          {kFrame, 6, {0, 0, 2, 0, true}},
          {kFrame, 7, {0, 0, 2, 1, true}}},
         {1, 6, 7},
         kNone,
         0xFF20FFFF},
        {"a first paused frame without a timecode: the resume goes on with the next frame",
         {{kFrame, 1, {0, 0, 4, 0}},
          {kPause},
          {kFrameNoPack, 2},
          {kFrame, 3, {0, 0, 5, 0}}, // not taken as the pause point
          {kResume},
          {kFrame, 4, {0, 0, 3, 0}},
          {kFrameNoPack, 5}},
         {1, 4, 5},
         kNone},
        {"paused at a frame without a timecode",
         {{kPause}, {kFrameNoPack, 1}, {kFrame, 2, {0, 0, 5, 0}}},
         {},
         ZVDVBufferInputPin::kPausePointUnreadable},
        {"pausing twice keeps the first pause point",
         {{kPause},
          {kFrame, 1, {1, 0, 0, 0}},
          {kResume},
          {kFrame, 2, {0, 59, 0, 0}},
          {kPause},
          {kFrame, 3, {2, 0, 0, 0}},
          {kResume},
          {kFrame, 4, {0, 59, 59, 29}},
          {kFrame, 5, {1, 0, 0, 0}}},
         {5},
         kNone},
        {"resume without a paused frame stores the next frame",
         {{kFrame, 1, {0, 0, 1, 0}},
          {kPause},
          {kResume},
          {kFrame, 2, {0, 0, 0, 0}},
          {kFrame, 3, {0, 0, 0, 1}}},
         {1, 2, 3},
         kNone},
        {"a tape that runs past midnight after a late pause point resumes",
         {{kPause},
          {kFrame, 1, {23, 59, 59, 0}},
          {kResume},
          {kFrame, 2, {23, 59, 58, 29}},
          {kFrame, 3, {0, 0, 0, 0}},
          {kFrame, 4, {0, 0, 0, 1}}},
         {3, 4},
         kNone},
        {"a frame without a time code pack stays below a pause point",
         {{kPause}, {kFrame, 1, {0, 0, 10, 0}}, {kResume}, {kFrameNoPack, 2}, {kFrame, 3, {0, 0, 10, 0}}},
         {3},
         kNone},
        {"paused frames are never stored",
         {{kFrame, 1, {0, 0, 0, 1}}, {kPause}, {kFrame, 2, {0, 0, 0, 2}}, {kFrame, 3, {0, 0, 0, 3}}},
         {1},
         PackTimecode(0, 0, 0, 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RunOptions opt;
        opt.dwVAuxSrc = c.dwVAuxSrc;
        CaptureRun run(m_dir, opt);
        ZVDVBufferInputPin *pPin = run.Pin();
        for (const Step &step : c.steps) {
            switch (step.op) {
            case kPause:
                ASSERT_EQ(run.f->PauseCapture(), S_OK);
                break;
            case kResume:
                ASSERT_EQ(run.f->ResumeCapture(), S_OK);
                break;
            case kFrame:
            case kFrameNoPack: {
                auto sample = run.maker.Frame(step.index, step.op == kFrame ? &step.tc : nullptr);
                ASSERT_EQ(pPin->Receive(sample.Get()), S_OK);
                // Let the writer act on each wake-up before the next frame.
                ASSERT_TRUE(pPin->m_nReceived.load() == 0 || pPin->WaitHalfFree(10000));
                break;
            }
            }
        }
        EXPECT_EQ(pPin->GetPauseState().nTimecode, c.nPausePoint);
        QueuedRun q = run.StopAndDrain();
        ASSERT_TRUE(q.bEndMarker);
        std::vector<int> stored;
        for (const auto &file : q.files)
            stored.insert(stored.end(), file.begin(), file.end());
        EXPECT_EQ(stored, c.stored);
    }
}

namespace {

// The upstream side of the hammer: calls Receive back to back with one sample until
// told to stop, counting the calls that have returned.
struct Streamer {
    ZVDVBufferInputPin *pPin = nullptr;
    IMediaSample *pSample = nullptr;
    std::atomic<LONG> nCalls{0};
    std::atomic<LONG> bStop{0};
    std::atomic<LONG> nFailed{0}; // results other than S_OK
};

DWORD WINAPI StreamUntilStopped(LPVOID pv)
{
    auto *p = static_cast<Streamer *>(pv);
    while (!p->bStop.load()) {
        if (p->pPin->Receive(p->pSample) != S_OK)
            p->nFailed.fetch_add(1);
        p->nCalls.fetch_add(1);
    }
    return 0;
}

// Stands for the output side: closes every spill file queued, up to the end marker, so
// that the writer never waits for a free slot and the halves never stay full.
DWORD WINAPI ConsumeSpillFiles(LPVOID pv)
{
    auto *pFilter = static_cast<ZVDVBuffer *>(pv);
    for (;;) {
        HANDLE h = pFilter->m_FileQueue.Pop();
        if (!h)
            return 0;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
}

// Yields until the streamer has completed nTarget calls; false after 10 s.
bool WaitForCalls(const Streamer &st, LONG nTarget)
{
    const DWORD dwStart = GetTickCount();
    while (st.nCalls.load() < nTarget) {
        if (GetTickCount() - dwStart > 10000)
            return false;
        SwitchToThread();
    }
    return true;
}

} // namespace

// A host pausing while the streaming thread decides the resume gate: the pause must
// hold. Every frame carries the pause point's time code, so each ResumeCapture lets the
// frames through the gate, and the PauseCapture right after it must stop the storing
// whatever the gate was doing when it came. Checked after every round: once the Receive
// that was in progress at the pause has returned, no later one stores a frame.
TEST_F(ReceiveTest, HostPauseIsNeverLostToTheResumeGate)
{
    constexpr int kRounds = 20000;
    constexpr int kDelaySteps = 64; // processor pauses, some 10 to 150 cycles each
    CaptureRun run(m_dir, RunOptions());
    ZVDVBufferInputPin *pPin = run.Pin();
    const Timecode tc = {0, 0, 1, 0};
    zv::ComPtr<IMediaSample> sample = run.maker.Frame(1, &tc);
    ASSERT_TRUE(sample);

    // Paused at 00:00:01:00 before the hammer starts.
    ASSERT_EQ(run.f->PauseCapture(), S_OK);
    ASSERT_EQ(pPin->Receive(sample.Get()), S_OK);
    ASSERT_EQ(pPin->m_nReceived.load(), 0);

    HANDLE hConsumer = CreateThread(nullptr, 0, ConsumeSpillFiles, run.Filter(), 0, nullptr);
    ASSERT_NE(hConsumer, nullptr);
    Streamer st;
    st.pPin = pPin;
    st.pSample = sample.Get();
    HANDLE hStreamer = CreateThread(nullptr, 0, StreamUntilStopped, &st, 0, nullptr);
    ASSERT_NE(hStreamer, nullptr);

    int nLost = 0, nLeaky = 0, nRound = 0;
    bool bTimedOut = false;
    LONG nFirstLostStored = 0;
    while (nRound < kRounds && nLost == 0) {
        ++nRound;
        const LONG nBefore = pPin->m_nReceived.load();
        run.f->ResumeCapture();
        // A delay that walks over about one Receive's length, so that the pause lands
        // at every point of the gate's work in turn.
        for (int n = (nRound * 7) % kDelaySteps; n > 0; --n)
            YieldProcessor();
        run.f->PauseCapture();
        // The call in progress at the pause may still store its frame: it began before.
        const LONG nAfterPause = st.nCalls.load();
        if (!WaitForCalls(st, nAfterPause + 1)) {
            bTimedOut = true;
            break;
        }
        const LONG nPaused = pPin->m_nReceived.load();
        if (nPaused != nBefore)
            ++nLeaky;
        // Every call now in progress or later began after the pause.
        const LONG nMark = st.nCalls.load();
        if (!WaitForCalls(st, nMark + 2)) {
            bTimedOut = true;
            break;
        }
        const LONG nLater = pPin->m_nReceived.load();
        if (nLater != nPaused) {
            ++nLost;
            nFirstLostStored = nLater - nPaused;
        }
    }
    st.bStop.store(1);
    EXPECT_EQ(WaitForSingleObject(hStreamer, 10000), WAIT_OBJECT_0);
    CloseHandle(hStreamer);
    run.f->StopCapture(); // the writer queues the end marker, which ends the consumer
    EXPECT_EQ(WaitForSingleObject(hConsumer, 10000), WAIT_OBJECT_0);
    CloseHandle(hConsumer);

    EXPECT_FALSE(bTimedOut) << "the streaming thread stalled in round " << nRound;
    EXPECT_EQ(nLost, 0) << "paused, yet " << nFirstLostStored
                        << " frames were stored by calls that began after the pause, in round " << nRound;
    EXPECT_EQ(st.nFailed.load(), 0);
    // Not a check of the fault: shows that the gate was open in many rounds.
    RecordProperty("RoundsThatStoredFrames", nLeaky);
    printf("rounds %d, rounds in which frames passed the gate %d, lost pauses %d\n", nRound, nLeaky, nLost);
}
