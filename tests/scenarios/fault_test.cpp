// Faults around the capture: a spill directory that does not exist for the whole run or
// only appears midway. Capture goes on without a crash, the frames that could not be
// spilled are lost and reported as lost, and the graph stops cleanly. Two captures
// given the same spill path. (The host killed mid-capture and a disk that fills up are
// script tests beside this file.)
#include "tests/scenarios/scenario_fixture.h"

#include <memory>

using namespace zvscen;

namespace {

struct MissingDirCase {
    const char *label;
    bool bQuick; // the source at kQuickSourceFps; else real time
    LONG nFrames;
    LONG nCreateAfter; // the directory is created once this many frames are stored; -1: never
};

class CreateDirLater final : public dvcap::CaptureObserver {
  public:
    CreateDirLater(const std::wstring &dir, LONG nAfter) : m_dir(dir), m_nAfter(nAfter) {}
    void OnProgress(const dvcap::Progress &p) override
    {
        if (m_nAfter >= 0 && !m_bDone && p.nStored >= m_nAfter) {
            m_bDone = true;
            EXPECT_TRUE(CreateDirectoryW(m_dir.c_str(), nullptr)) << GetLastError();
        }
    }
    void OnEvent(double, const std::string &) override {}

  private:
    std::wstring m_dir;
    LONG m_nAfter;
    bool m_bDone = false;
};

class ScenarioSpillDirectory : public testing::TestWithParam<MissingDirCase> {};

} // namespace

TEST_P(ScenarioSpillDirectory, MissingDirectoryLosesOnlyWhatCouldNotBeSpilled)
{
    const MissingDirCase &c = GetParam();
    ScenarioDir dir(std::string("nodir-") + c.label);
    const std::wstring missing = dir.File(L"not-there");
    dvcap::CaptureOptions o = RunOptions(dir);
    o.spillPath = missing + L"\\take.dat";
    o.dSourceFps = c.bQuick ? kQuickSourceFps : 0;
    o.nFrames = c.nFrames;
    o.nTimeoutSeconds = 60;
    dvcap::CaptureRun run(o);
    CreateDirLater creator(missing, c.nCreateAfter);
    run.SetObserver(&creator);
    dvcap::CaptureReport r;
    run.Execute(&r);
    SCOPED_TRACE(Describe(o, r));

    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    EXPECT_FALSE(r.bTimedOut);
    EXPECT_FALSE(r.bStopHung);
    EXPECT_EQ(r.hrStop, S_OK) << "the graph stops cleanly";
    EXPECT_EQ(r.nNotifications, 1);
    EXPECT_TRUE(r.bSinkEnded) << "the stream ends downstream as usual";
    // Every frame reached the buffer; whatever was delivered is unaltered and in order.
    EXPECT_EQ(r.nStored, c.nFrames);
    EXPECT_EQ(r.check.nUnexpected, 0);
    EXPECT_EQ(r.check.nBadTimes, 0);
    EXPECT_EQ(r.check.nMatched + r.check.nLost, c.nFrames);
    if (c.nCreateAfter < 0) {
        EXPECT_EQ(r.nSinkFrames, 0);
        EXPECT_EQ(r.check.nLost, c.nFrames);
    } else {
        // Once the directory is there the next hand-over spills again: the lost frames
        // are those before it, and the rest of the run arrives whole.
        EXPECT_GT(r.check.nLost, 0);
        EXPECT_LE(r.check.nLost, c.nCreateAfter + 64 + 5);
        ASSERT_FALSE(r.outHashes.empty());
        const std::vector<std::uint64_t> clip = ClipHashes(false, c.nFrames);
        EXPECT_EQ(r.outHashes.back(), clip.back()) << "the last frame arrived";
        EXPECT_EQ(r.check.nFirstLost, 0);
    }
    EXPECT_EQ(r.ExitCode(), 1) << "lost frames make the host's exit status non-zero";
    EXPECT_EQ(dvcap::ListSpillFiles(o.spillPath).size(), 0u);
    if (c.nCreateAfter >= 0)
        RemoveDirectoryW(missing.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, ScenarioSpillDirectory,
                         testing::Values(MissingDirCase{"never_there_quick", true, 600, -1},
                                         MissingDirCase{"appears_midway", false, 240, 90}),
                         [](const testing::TestParamInfo<MissingDirCase> &info) {
                             return std::string(info.param.label);
                         });

// Two captures at once on one spill path, as two hosts left on the same default would
// run them: each finds the names the other holds open taken and goes on with the next
// index, so neither loses a frame at any of its file changes. Both sources are paced
// (halves of 1.5 s of them) so that a busy disk cannot make either drop frames at its
// input; each run has some ten file changes.
TEST(ScenarioSharedSpillPath, TwoCapturesAtOnceLoseNoFrame)
{
    constexpr double kSourceFps = 400;
    constexpr LONG kFrames = 3000;
    const ScopedHostSetting halves("DVBufferSize", HalfFramesFor(kSourceFps, 1.5));
    ScenarioDir dir("shared-path");
    std::unique_ptr<Session> s[2] = {std::make_unique<Session>(dir), std::make_unique<Session>(dir)};
    dvcap::GraphConfig gc;
    gc.nFrames = kFrames;
    gc.dSourceFps = kSourceFps;
    for (auto &session : s)
        ASSERT_EQ(session->Build(gc), S_OK);
    for (auto &session : s)
        ASSERT_TRUE(session->Run());
    EXPECT_TRUE(WaitUntil(60000,
                          [&] {
                              return s[0]->Graph().SourceDelivered() >= kFrames &&
                                     s[1]->Graph().SourceDelivered() >= kFrames;
                          }))
        << "the sources delivered " << s[0]->Graph().SourceDelivered() << " and "
        << s[1]->Graph().SourceDelivered();
    for (auto &session : s)
        EXPECT_EQ(session->Buffer()->StopCapture(), S_OK);

    const std::vector<std::uint64_t> clip = ClipHashes(false, kFrames);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "first capture" : "second capture");
        Session &session = *s[k];
        EXPECT_TRUE(session.Window().WaitForCount(1, 30000)) << "no end notification";
        EXPECT_EQ(session.Stored(), kFrames) << "frames were dropped at the input (a busy disk?)";
        EXPECT_EQ(session.Delivered(), session.Stored());
        const OutputLists out = OutputOf(session.Graph());
        dvcap::ExpectedStream all;
        all.Add(0, kFrames, true);
        const dvcap::CheckResult check =
            dvcap::CompareOutput(clip, all, out.hashes, out.starts, session.Graph().FrameDuration());
        EXPECT_EQ(check.nLost, 0) << "first lost: source frame " << check.nFirstLost << ", in "
                                  << check.nLostStretches << " stretches";
        EXPECT_EQ(check.nUnexpected, 0) << "first at output frame " << check.nFirstUnexpected;
        EXPECT_EQ(check.nBadTimes, 0) << "first at output frame " << check.nFirstBadTime;
    }
    for (auto &session : s)
        EXPECT_TRUE(session->Stop());
    EXPECT_EQ(dir.SpillFiles().size(), 0u) << "spill files left after both graphs stopped";
    for (auto &session : s)
        session->Release();
}
