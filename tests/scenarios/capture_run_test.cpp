// Whole captures as the host (dvcap's CaptureRun) runs them: the registered ZVDVBuffer
// between the DV source and the DV file sink in Wine's filter graph manager, steered
// through IZVDVBuffer2, the stored stream checked frame for frame by content hash.
#include "tests/scenarios/scenario_fixture.h"

#include "dv_clip.h"

#include "base/handles.h"

#include <memory>

using namespace zvscen;

namespace {

constexpr LONG kNtscFrame = 120000;
constexpr LONGLONG kNtscDuration = 333667; // 100 ns units
constexpr LONGLONG kPalDuration = 400000;

// Frames [first, end) of the source, in order, are all in the output and nothing else.
void ExpectOutputIs(const dvcap::CaptureReport &r, const std::vector<std::pair<LONG, LONG>> &ranges,
                    const std::vector<std::uint64_t> &clip)
{
    std::vector<std::uint64_t> want;
    for (const auto &range : ranges) {
        for (LONG n = range.first; n < range.second; ++n)
            want.push_back(clip[static_cast<size_t>(n)]);
    }
    ASSERT_EQ(r.outHashes.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
        ASSERT_EQ(r.outHashes[k], want[k]) << "output frame " << k;
}

} // namespace

// Eight thousand frames from a tape played 13 times faster than real time (400 frames,
// 48 MB a second) into a consumer that takes at most 300 frames a second and stalls for a
// second every 2000 frames: a backlog of thousands of frames builds up on disk and drains,
// every frame is delivered once and in order, the time stamps run k x d, and the disk
// holds no more than the backlog plus the spill file being read.
//
// The source is paced and the halves hold two seconds of it ("DVBufferSize"), as the
// default halves do for a real-time capture. A source as fast as the graph takes frames
// (some 3000 a second, 360 MB of spill writes a second), or halves of a fraction of a
// second, leave the writer no slack for a write that stalls while the disk writes back
// other tests' data; the filter then drops frames at its input, its documented answer
// to a slow disk, and that is not what this test is about.
TEST(ScenarioCapture, LongCaptureWithStallingConsumer)
{
    constexpr double kSourceFps = 400;
    const LONG nHalfFrames = static_cast<LONG>(HalfFramesFor(kSourceFps, 2.0));
    constexpr LONG kFrames = 8000;
    const ScopedHostSetting halves("DVBufferSize", static_cast<DWORD>(nHalfFrames));
    TempDir dir("long");
    dvcap::CaptureOptions o = RunOptions(dir);
    o.dSourceFps = kSourceFps;
    o.nFrames = kFrames;
    o.dSinkFps = 300;
    o.nStallEvery = 2000;
    o.nStallMs = 1000;
    o.nTimeoutSeconds = 90;
    dvcap::CaptureRun run(o);
    dvcap::CaptureReport r;
    run.Execute(&r);
    SCOPED_TRACE(Describe(o, r));

    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    EXPECT_EQ(r.cbFrame, kNtscFrame);
    EXPECT_FALSE(r.bTimedOut);
    EXPECT_EQ(r.hrStop, S_OK);
    EXPECT_EQ(r.stopReason, dvcap::StopReason::EndOfSource);
    EXPECT_EQ(r.nStored, kFrames);
    EXPECT_EQ(r.nDelivered, kFrames);
    EXPECT_EQ(r.nSinkFrames, kFrames);
    EXPECT_TRUE(r.bSinkEnded);
    EXPECT_EQ(r.check.nExpected, kFrames);
    EXPECT_EQ(r.check.nMatched, kFrames);
    EXPECT_EQ(r.check.nLost, 0);
    EXPECT_EQ(r.check.nUnexpected, 0);
    EXPECT_EQ(r.check.nBadTimes, 0) << "first bad time at output frame " << r.check.nFirstBadTime;
    ASSERT_EQ(r.outStarts.size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(r.outStarts.back(), (kFrames - 1) * kNtscDuration);
    EXPECT_EQ(r.nNotifications, 1);
    EXPECT_EQ(r.nLeftoverFiles, 0);
    EXPECT_EQ(r.ExitCode(), 0);

    // The slower consumer and its stalls made a backlog that went to disk, and the disk never held more than
    // the backlog plus one spill file already partly delivered.
    EXPECT_GT(r.nPeakBacklog, 2500);
    EXPECT_GT(r.cbPeakDisk, 0u);
    const LONG nMaxFramesPerFile = 299 + nHalfFrames;
    EXPECT_LE(r.nPeakDiskExcess, nMaxFramesPerFile);
    EXPECT_LE(r.cbPeakDisk, static_cast<ULONGLONG>(r.nPeakBacklog + nMaxFramesPerFile) * kNtscFrame);
}

// Pause at a timecode, rewind the source, resume: the stored stream continues exactly at
// the frame where the pause began, so it holds every frame of the source once.
struct PauseCase {
    const char *label;
    bool bPal;
    double dSourceFps; // the tape played faster than real time; 0: real time
    LONG nFrames;
    const char *pszPauseAt;  // a timecode or a frame number
    const char *pszRewindTo; // null: the host's default, two seconds back
    LONG nPauseFrame;        // the frame that pszPauseAt names
    LONG nRewindFrame;
    DWORD dwTierMB = 0; // "RamTierMB"; 0: no RAM tier
};

class ScenarioPause : public testing::TestWithParam<PauseCase> {};

TEST_P(ScenarioPause, StoredStreamContinuesAtThePauseFrame)
{
    const PauseCase &c = GetParam();
    const bool bFaster = c.dSourceFps > 0;
    TempDir dir(std::string("pause-") + (c.bPal ? "pal" : "ntsc") + (bFaster ? "-faster" : ""));
    std::unique_ptr<ScopedHostSetting> halves;
    if (bFaster)
        halves.reset(new ScopedHostSetting("DVBufferSize", HalfFramesFor(c.dSourceFps, 1.0)));
    std::unique_ptr<ScopedHostSetting> tier;
    if (c.dwTierMB)
        tier.reset(new ScopedHostSetting("RamTierMB", c.dwTierMB));
    dvcap::CaptureOptions o = RunOptions(dir);
    o.bPal = c.bPal;
    o.dSourceFps = c.dSourceFps;
    o.nFrames = c.nFrames;
    o.nStallEvery = 100;
    o.nStallMs = bFaster ? 300 : 1500;
    ASSERT_TRUE(dvcap::ParseTapePosition(
        std::wstring(c.pszPauseAt, c.pszPauseAt + strlen(c.pszPauseAt)).c_str(), &o.pauseAt));
    if (c.pszRewindTo) {
        ASSERT_TRUE(dvcap::ParseTapePosition(
            std::wstring(c.pszRewindTo, c.pszRewindTo + strlen(c.pszRewindTo)).c_str(), &o.rewindTo));
    }
    dvcap::CaptureRun run(o);
    dvcap::CaptureReport r;
    run.Execute(&r);
    SCOPED_TRACE(Describe(o, r));

    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    ASSERT_TRUE(r.bPaused);
    ASSERT_TRUE(r.bResumed);
    EXPECT_EQ(r.nRewindFrame, c.nRewindFrame);
    if (!bFaster) {
        // At real-time pace the host asks between two frames: the pause frame is exact.
        EXPECT_EQ(r.nPauseFrameLo, c.nPauseFrame);
        EXPECT_EQ(r.nPauseFrameHi, c.nPauseFrame + 1);
        // And it does so without waking every millisecond of the run: away from the
        // pause and the rewind it sleeps until the next sample or message.
        EXPECT_LT(r.nWakeups, 100 * r.dEndSeconds) << "wake-ups: " << r.nWakeups;
    }
    EXPECT_GE(r.nPauseFrameLo, c.nPauseFrame);
    // The source played part of the clip twice, the buffer stored each frame once.
    EXPECT_GT(r.nSourceDelivered, c.nFrames);
    EXPECT_EQ(r.nStored, c.nFrames);
    const std::vector<std::uint64_t> clip = ClipHashes(c.bPal, c.nFrames);
    ExpectOutputIs(r, {{0, c.nFrames}}, clip);
    EXPECT_EQ(r.check.nBadTimes, 0);
    EXPECT_EQ(r.outStarts.back(), (c.nFrames - 1) * (c.bPal ? kPalDuration : kNtscDuration));
    EXPECT_EQ(r.nNotifications, 1);
    EXPECT_EQ(r.nLeftoverFiles, 0);
    EXPECT_EQ(r.ExitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioPause,
    testing::Values(PauseCase{"ntsc_realtime_timecode", false, 0, 330, "00:00:05:00", "00:00:03:00", 150, 90},
                    // 25 frames a second: 00:00:04:10 is frame 110; two seconds back is 60.
                    PauseCase{"pal_realtime_default_rewind", true, 0, 250, "00:00:04:10", nullptr, 110, 60},
                    // 20 times real time: the host's request lands some frames after the pause point.
                    PauseCase{"ntsc_faster_after_n_frames", false, 600, 6000, "3000", "1000", 3000, 1000},
                    // Drop-frame labels: 00:01:00:02 is the first frame of minute 1, frame 1800.
                    PauseCase{"ntsc_faster_drop_frame_minute", false, 600, 4000, "00:01:00:02", "00:00:50:00",
                              1800, 1500}),
    [](const testing::TestParamInfo<PauseCase> &info) { return std::string(info.param.label); });

// The same with a RAM tier smaller than the stalls' backlog, so that the tier and the
// spill files both carry frames around the pause.
INSTANTIATE_TEST_SUITE_P(TierCases, ScenarioPause,
                         testing::Values(PauseCase{"tier_ntsc_realtime_timecode", false, 0, 330,
                                                   "00:00:05:00", "00:00:03:00", 150, 90, 2},
                                         PauseCase{"tier_ntsc_faster_after_n_frames", false, 600, 6000,
                                                   "3000", "1000", 3000, 1000, 16}),
                         [](const testing::TestParamInfo<PauseCase> &info) {
                             return std::string(info.param.label);
                         });

// Winding forward past the pause point instead of back: the frames in between are not on
// the tape the buffer sees again, so the stream goes on at the first frame after them.
TEST(ScenarioCapture, ResumeAfterWindingForwardSkipsTheFramesInBetween)
{
    TempDir dir("wind-forward");
    dvcap::CaptureOptions o = RunOptions(dir);
    o.nFrames = 240;
    ASSERT_TRUE(dvcap::ParseTapePosition(L"00:00:03:00", &o.pauseAt));  // frame 90
    ASSERT_TRUE(dvcap::ParseTapePosition(L"00:00:05:00", &o.rewindTo)); // frame 150
    dvcap::CaptureRun run(o);
    dvcap::CaptureReport r;
    run.Execute(&r);
    SCOPED_TRACE(Describe(o, r));
    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    ASSERT_EQ(r.nPauseFrameLo, 90);
    const std::vector<std::uint64_t> clip = ClipHashes(false, 240);
    ExpectOutputIs(r, {{0, 90}, {150, 240}}, clip);
    EXPECT_EQ(r.check.nBadTimes, 0);
    EXPECT_EQ(r.ExitCode(), 0);
}

// A rewind with frames too close together for the host to place a call between two of
// them (a tape at 300 frames a second, and one as fast as the graph takes frames): the
// resume still falls between the last frame before the rewind and the first one after
// it. Winding forward, the first frame from the rewind point is stored (the buffer's
// gate cannot tell it from an old frame past the pause point, so a resume one frame late
// loses it); winding back, the stream continues exactly at the pause frame. Five runs
// each, as a lost frame depends on where the frames fall.
//
// As fast as the graph takes frames, the host's pause lands where its thread happens to
// run: on a busy machine tens of frames late, or the source may even end before the
// rewind. Those cases play a longer clip, and a run in which the pause took effect past
// the rewind point, or the source ended before the rewind, is not one of the five (it
// tests nothing of the cut); what it stored must still be the clip's first frames.
struct FastRewindCase {
    const char *label;
    bool bFast;        // as fast as the graph takes frames
    double dSourceFps; // else paced at this rate
    LONG nFrames;      // the clip's length
    LONG nRewindFrame; // the pause is at frame 100
};

class ScenarioFastRewind : public testing::TestWithParam<FastRewindCase> {};

TEST_P(ScenarioFastRewind, ResumeFallsBetweenTheLastOldAndTheFirstNewFrame)
{
    const FastRewindCase &c = GetParam();
    constexpr LONG kPauseFrame = 100;
    constexpr int kRuns = 5, kMaxTries = 15;
    const LONG kFrames = c.nFrames;
    const bool bForward = c.nRewindFrame > kPauseFrame;
    TempDir dir(std::string("fast-rewind-") + c.label);
    // Halves that hold the whole clip: nothing here waits for the disk.
    ScopedHostSetting halves("DVBufferSize", kFrames);
    const std::vector<std::uint64_t> clip = ClipHashes(false, kFrames);
    int nRuns = 0;
    for (int nTry = 0; nTry < kMaxTries && nRuns < kRuns; ++nTry) {
        SCOPED_TRACE("try " + std::to_string(nTry + 1) + ", " + std::to_string(nRuns) + " runs counted");
        dvcap::CaptureOptions o = RunOptions(dir);
        o.nFrames = kFrames;
        o.bFast = c.bFast;
        o.dSourceFps = c.dSourceFps;
        ASSERT_TRUE(dvcap::ParseTapePosition(std::to_wstring(kPauseFrame).c_str(), &o.pauseAt));
        ASSERT_TRUE(dvcap::ParseTapePosition(std::to_wstring(c.nRewindFrame).c_str(), &o.rewindTo));
        dvcap::CaptureRun run(o);
        dvcap::CaptureReport r;
        run.Execute(&r);
        SCOPED_TRACE(Describe(o, r));
        ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
        ASSERT_GE(r.nPauseFrameLo, kPauseFrame);
        // The stored stream: frames 0 .. p - 1, p the frame where the pause took effect,
        // then winding forward every frame from the rewind point to the end, winding
        // back the frames from p on.
        LONG p = 0;
        while (p < static_cast<LONG>(r.outHashes.size()) && p < kFrames &&
               r.outHashes[static_cast<size_t>(p)] == clip[static_cast<size_t>(p)])
            ++p;
        EXPECT_EQ(r.check.nBadTimes, 0);
        EXPECT_EQ(r.ExitCode(), 0);
        if (c.bFast && (!r.bResumed || (bForward && r.nPauseFrameHi >= c.nRewindFrame))) {
            ASSERT_EQ(static_cast<size_t>(p), r.outHashes.size())
                << "a late pause stored a frame off the clip";
            continue;
        }
        ++nRuns;
        ASSERT_TRUE(r.bResumed);
        if (bForward) {
            ASSERT_GE(p, r.nPauseFrameLo);
            ASSERT_LE(p, r.nPauseFrameHi);
            ASSERT_EQ(r.outHashes.size(), static_cast<size_t>(p + kFrames - c.nRewindFrame))
                << "frames after the pause point: " << r.outHashes.size() - static_cast<size_t>(p);
            for (LONG k = p; k < static_cast<LONG>(r.outHashes.size()); ++k)
                ASSERT_EQ(r.outHashes[static_cast<size_t>(k)],
                          clip[static_cast<size_t>(c.nRewindFrame + k - p)])
                    << "output frame " << k;
        } else {
            ASSERT_EQ(p, kFrames) << "the stored stream departs from the clip at output frame " << p;
            ASSERT_EQ(r.outHashes.size(), static_cast<size_t>(kFrames));
        }
    }
    EXPECT_EQ(nRuns, kRuns) << "the host's pause came too late in most tries";
}

INSTANTIATE_TEST_SUITE_P(Cases, ScenarioFastRewind,
                         testing::Values(FastRewindCase{"forward_300fps", false, 300, 300, 150},
                                         FastRewindCase{"forward_fast", true, 0, 1200, 600},
                                         FastRewindCase{"back_300fps", false, 300, 300, 50},
                                         FastRewindCase{"back_fast", true, 0, 1200, 50}),
                         [](const testing::TestParamInfo<FastRewindCase> &info) {
                             return std::string(info.param.label);
                         });

// StopCapture on the host's request, by count and by timecode, and while paused: the
// frames stored up to the stop drain, then the single end notification.
struct StopCase {
    const char *label;
    LONG nStopAfter;
    const char *pszStopAt;
    bool bRequestWhilePaused;
    LONG nExpectedEnd; // frames [0, end) stored
};

class ScenarioStopCapture : public testing::TestWithParam<StopCase> {};

// Asks for the stop as the host pauses. (A progress sample, every 100 ms, may miss the
// paused and rewinding phases altogether: at real time they last about 100 ms.)
class StopWhenPaused final : public dvcap::CaptureObserver {
  public:
    explicit StopWhenPaused(dvcap::CaptureRun *pRun) : m_pRun(pRun) {}
    void OnProgress(const dvcap::Progress &) override {}
    void OnEvent(double, const std::string &what) override
    {
        if (what.rfind("pause ", 0) == 0)
            m_pRun->RequestStop();
    }

  private:
    dvcap::CaptureRun *m_pRun;
};

TEST_P(ScenarioStopCapture, StoredFramesDrainThenOneNotification)
{
    const StopCase &c = GetParam();
    TempDir dir(std::string("stop-") + c.label);
    dvcap::CaptureOptions o = RunOptions(dir);
    o.nFrames = 600;
    o.nStopAfter = c.nStopAfter;
    if (c.pszStopAt) {
        ASSERT_TRUE(dvcap::ParseTapePosition(
            std::wstring(c.pszStopAt, c.pszStopAt + strlen(c.pszStopAt)).c_str(), &o.stopAt));
    }
    if (c.bRequestWhilePaused) {
        ASSERT_TRUE(dvcap::ParseTapePosition(L"120", &o.pauseAt));
    }
    dvcap::CaptureRun run(o);
    StopWhenPaused observer(&run);
    if (c.bRequestWhilePaused)
        run.SetObserver(&observer);
    dvcap::CaptureReport r;
    run.Execute(&r);
    SCOPED_TRACE(Describe(o, r));
    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    ExpectOutputIs(r, {{0, c.nExpectedEnd}}, ClipHashes(false, c.nExpectedEnd));
    EXPECT_EQ(r.nStored, c.nExpectedEnd);
    EXPECT_EQ(r.nNotifications, 1);
    EXPECT_TRUE(r.bSinkEnded);
    EXPECT_EQ(r.nLeftoverFiles, 0);
    EXPECT_EQ(r.ExitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScenarioStopCapture,
                         testing::Values(StopCase{"after_count", 100, nullptr, false, 100},
                                         StopCase{"at_timecode", 0, "00:00:04:00", false, 120},
                                         StopCase{"while_paused", 0, nullptr, true, 120}),
                         [](const testing::TestParamInfo<StopCase> &info) {
                             return std::string(info.param.label);
                         });

// A raw DV file as the source (PAL, its timecodes starting at 01:00:00:00): the host
// finds the pause and rewind points by the file's own timecodes.
TEST(ScenarioCapture, FileInputPausedAndRewoundByItsTimecodes)
{
    TempDir dir("file-input");
    constexpr LONG kFrames = 600;
    const std::wstring input = dir.File(L"tape.dv");
    {
        dvgen::ClipOptions co;
        co.system = dvgen::DvSystem::Pal;
        co.start = dvgen::Timecode{1, 0, 0, 0};
        const dvgen::DvClip clip(co);
        std::vector<std::uint8_t> frame(clip.FrameBytes());
        HANDLE h = CreateFileW(input.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        for (LONG n = 0; n < kFrames; ++n) {
            clip.RenderFrame(n, frame.data());
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr));
        }
        CloseHandle(h);
    }
    const ScopedHostSetting halves("DVBufferSize", HalfFramesFor(kQuickSourceFps, 0.5));
    dvcap::CaptureOptions o = RunOptions(dir);
    o.inputFile = input;
    o.dSourceFps = kQuickSourceFps;
    ASSERT_TRUE(dvcap::ParseTapePosition(L"01:00:10:00", &o.pauseAt));  // frame 250
    ASSERT_TRUE(dvcap::ParseTapePosition(L"01:00:05:00", &o.rewindTo)); // frame 125
    dvcap::CaptureRun run(o);
    dvcap::CaptureReport r;
    run.Execute(&r);
    SCOPED_TRACE(Describe(o, r));
    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    EXPECT_EQ(r.cbFrame, 144000);
    EXPECT_EQ(r.nSourceFrames, kFrames);
    EXPECT_GE(r.nPauseFrameLo, 250);
    EXPECT_EQ(r.nRewindFrame, 125);
    EXPECT_EQ(r.nRewindTimecode, 1000500);
    ExpectOutputIs(r, {{0, kFrames}}, ClipHashes(true, kFrames, 1000000));
    EXPECT_EQ(r.check.nBadTimes, 0);
    EXPECT_EQ(r.outStarts.back(), (kFrames - 1) * kPalDuration);
    EXPECT_EQ(r.ExitCode(), 0);
}

// A stale spill file beside the base path, left by an earlier run (take(7)), is not
// this run's: a clean run ends "no frame lost" (exit 0), does not count it as left
// behind, says it was there, and leaves it alone. (It used to make a clean run end
// "FRAMES LOST OR ALTERED", exit 1, with 0 frames lost.)
TEST(ScenarioCapture, OnlyThisRunsSpillFilesCount)
{
    TempDir dir("stale-spill");
    const std::wstring stale = dir.File(L"take(7)");
    {
        zv::UniqueHandle h(CreateFileW(stale.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(h) << GetLastError();
        const char data[] = "an earlier run's frames";
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(h.Get(), data, sizeof data, &written, nullptr));
    }
    class Events final : public dvcap::CaptureObserver {
      public:
        void OnProgress(const dvcap::Progress &) override {}
        void OnEvent(double, const std::string &what) override { m_events.push_back(what); }
        std::vector<std::string> m_events;
    } events;

    dvcap::CaptureOptions o = RunOptions(dir);
    o.nFrames = 120;
    o.dSourceFps = kQuickSourceFps;
    o.nTimeoutSeconds = 60;
    dvcap::CaptureRun run(o);
    run.SetObserver(&events);
    dvcap::CaptureReport r;
    run.Execute(&r);
    const std::string summary = Describe(o, r);
    SCOPED_TRACE(summary);

    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    EXPECT_EQ(r.check.nLost, 0);
    EXPECT_EQ(r.nLeftoverFiles, 0);
    EXPECT_EQ(r.nStaleFiles, 1);
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_NE(summary.find("stale spill files"), std::string::npos);
    EXPECT_NE(summary.find("result: no frame lost"), std::string::npos);
    ASSERT_FALSE(events.m_events.empty());
    EXPECT_NE(events.m_events.front().find("found before the run"), std::string::npos)
        << events.m_events.front();
    EXPECT_TRUE(DeleteFileW(stale.c_str())) << "the stale file is left alone";
}

// A spill file that appears during the run and is still open after the graph's release,
// beyond the files the buffer's statistics leave undeleted (created less deleted), is
// another run's under the same base path (two captures in one prefix): not counted as
// left behind, and said in the summary. (A handle of the test's own, opened as the
// buffer opens its files, stands in for the other run.)
TEST(ScenarioCapture, AnotherRunsOpenSpillFileIsNotCounted)
{
    TempDir dir("held-spill");
    class OpenSpill final : public dvcap::CaptureObserver {
      public:
        explicit OpenSpill(std::wstring path) : m_path(std::move(path)) {}
        void OnProgress(const dvcap::Progress &) override
        {
            if (!m_h)
                m_h.Reset(CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        }
        void OnEvent(double, const std::string &) override {}
        zv::UniqueHandle m_h;
        std::wstring m_path;
    } open(dir.File(L"take(900)"));
    dvcap::CaptureOptions o = RunOptions(dir);
    o.nFrames = 60;
    o.dSourceFps = kQuickSourceFps;
    o.nTimeoutSeconds = 60;
    dvcap::CaptureRun run(o);
    run.SetObserver(&open);
    dvcap::CaptureReport r;
    run.Execute(&r);
    const std::string summary = Describe(o, r);
    SCOPED_TRACE(summary);
    ASSERT_TRUE(open.m_h) << "the file was opened";
    EXPECT_EQ(r.check.nLost, 0);
    ASSERT_TRUE(r.bHaveStats);
    EXPECT_EQ(r.stats.nFilesCreated, r.stats.nFilesDeleted);
    EXPECT_EQ(r.nLeftoverFiles, 0);
    EXPECT_EQ(r.nHeldFiles, 0);
    EXPECT_EQ(r.nOtherRunFiles, 1);
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_NE(summary.find("another run's spill files"), std::string::npos);
}

// Without --spill every run gets spill names of its own in the temp directory, so two
// runs at the same time, or one after a run whose spill files survived it, never share
// them. (It used to be <temp>\dvcap-spill.dat for every run.)
TEST(ScenarioCapture, DefaultSpillPathIsTheRunsOwn)
{
    dvcap::CaptureOptions o;
    const dvcap::CaptureRun a(o), b(o);
    EXPECT_NE(a.SpillPath(), b.SpillPath());
    wchar_t szTemp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, szTemp);
    for (const std::wstring &p : {a.SpillPath(), b.SpillPath()}) {
        EXPECT_EQ(p.compare(0, n, szTemp), 0) << "in the temp directory";
        EXPECT_EQ(p.find(L'\\', n), std::wstring::npos);
    }
    o.spillPath = L"Z:\\tmp\\take.dat";
    EXPECT_TRUE(dvcap::CaptureRun(o).SpillPath() == o.spillPath) << "a given path is kept";
}
