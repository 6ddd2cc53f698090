// Faults around the capture: a spill directory that does not exist for the whole run or
// only appears midway. Capture goes on without a crash, the frames that could not be
// spilled are lost and reported as lost, and the graph stops cleanly. Two captures
// given the same spill path. An output file that cannot be created, a graph that fails
// to start, and a teardown that never ends: the host reports them and ends within its
// limits. (The host killed mid-capture and a disk that fills up are script tests beside
// this file.)
#include "tests/scenarios/scenario_fixture.h"

#include "tests/support/test_filters.h"

#include <memory>

using namespace zvscen;

namespace {

struct MissingDirCase {
    const char *label;
    bool bQuick; // the source at kQuickSourceFps; else real time
    LONG nFrames;
    LONG nCreateAfter; // the directory is created once this many frames are stored; -1: never
};

class ScenarioSpillDirectory : public testing::TestWithParam<MissingDirCase> {};

} // namespace

TEST_P(ScenarioSpillDirectory, MissingDirectoryLosesOnlyWhatCouldNotBeSpilled)
{
    const MissingDirCase &c = GetParam();
    TempDir dir(std::string("nodir-") + c.label);
    const std::wstring missing = dir.File(L"not-there");
    dvcap::CaptureOptions o = RunOptions(dir);
    o.spillPath = missing + L"\\take.dat";
    o.bForce = true; // refused otherwise: the directory is missing at the start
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
    TempDir dir("shared-path");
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
    EXPECT_EQ(SpillFiles(dir).size(), 0u) << "spill files left after both graphs stopped";
    for (auto &session : s)
        session->Release();
}

// An output file in a directory that does not exist, or a directory's name: the host
// says so and ends with exit status 2 at once, before any graph runs. (The run used to
// start, the sink failed to pause, and the graph's release then spun for ever.)
TEST(ScenarioOutput, UnwritableOutputIsReportedBeforeTheRun)
{
    TempDir dir("bad-output");
    const struct {
        const char *label;
        std::wstring output;
        const char *why;
    } rows[] = {
        {"missing directory", dir.File(L"not-there\\out.dv"), "its directory does not exist"},
        {"a directory", dir.Path(), "it is a directory"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        dvcap::CaptureOptions o = RunOptions(dir);
        o.bNoOutput = false;
        o.outputFile = row.output;
        o.nFrames = 30;
        o.dSourceFps = kQuickSourceFps;
        auto r = std::make_shared<dvcap::CaptureReport>();
        const bool bEnded = CallWithin(60000, [o, r] { dvcap::CaptureRun(o).Execute(r.get()); });
        ASSERT_TRUE(bEnded) << "the run did not end within 60 s";
        SCOPED_TRACE(Describe(o, *r));
        EXPECT_EQ(r->ExitCode(), 2);
        EXPECT_TRUE(FAILED(r->hrBuild));
        const std::string summary = Describe(o, *r);
        EXPECT_NE(summary.find("could not create the output file"), std::string::npos);
        EXPECT_NE(summary.find(row.why), std::string::npos);
        EXPECT_TRUE(SpillFiles(dir).empty());
    }
}

// A sink that cannot start makes the graph's Run fail in its pause step. Wine's graph
// manager leaves the filters that did pause (the buffer, the source) paused and counts
// itself stopped; the host's graph stops them itself, so its release ends (it used to
// loop for ever on the buffer's Disconnect, VFW_E_NOT_STOPPED).
TEST(ScenarioTeardown, FailedRunLeavesEveryFilterStopped)
{
    TempDir dir("failed-run");
    dvcap::NotifyWindow window;
    auto pGraph = std::make_unique<dvcap::CaptureGraph>();
    dvcap::GraphConfig gc;
    gc.nFrames = 30;
    gc.bFast = false;
    gc.dSourceFps = kQuickSourceFps;
    gc.outputFile = dir.File(L"not-there\\out.dv"); // the sink's Pause fails
    gc.spillPath = SpillBase(dir);
    ASSERT_EQ(pGraph->Build(gc), S_OK);
    dvcap::CaptureGraph *g = pGraph.get();
    auto hrRun = std::make_shared<HRESULT>(E_PENDING);
    ASSERT_TRUE(CallWithin(15000, [g, hrRun] { *hrRun = g->Run(5000); }));
    EXPECT_EQ(*hrRun, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));

    bool bAllStopped = true;
    const struct {
        const char *name;
        IBaseFilter *pFilter;
    } filters[] = {{"source", g->SourceFilter()}, {"buffer", g->BufferFilter()}, {"sink", g->SinkFilter()}};
    for (const auto &f : filters) {
        FILTER_STATE state = State_Running;
        EXPECT_EQ(f.pFilter->GetState(0, &state), S_OK) << f.name;
        EXPECT_EQ(state, State_Stopped) << f.name;
        bAllStopped = bAllStopped && state == State_Stopped;
    }
    if (!bAllStopped) {
        // Releasing this graph would spin for ever: leave it.
        pGraph->Abandon();
        pGraph.release();
        return;
    }
    EXPECT_TRUE(CallWithin(15000, [g] { g->Release(); })) << "the graph's release did not end";
    EXPECT_TRUE(SpillFiles(dir).empty());
}

// A consumer that never returns from Receive, even when stopped: the drain never ends,
// and the graph's Stop waits for the buffer's delivery thread for ever. The run's limit
// ends the capture and the teardown's limit cuts the Stop, with a message and exit
// status 3, instead of hanging the host.
TEST(ScenarioTeardown, WedgedTeardownIsCutByItsLimit)
{
    TempDir dir("wedged-teardown");
    zvtest::TestSinkConfig sinkCfg;
    sinkCfg.nBlockAt = 0;
    sinkCfg.bReleaseBlockOnStop = false;
    zvtest::TestSink *pSink = nullptr;
    ASSERT_EQ(zvtest::TestSink::Create(sinkCfg, &pSink), S_OK);

    dvcap::CaptureOptions o = RunOptions(dir);
    o.nFrames = 30;
    o.dSourceFps = kQuickSourceFps;
    o.nTimeoutSeconds = 3;
    auto r = std::make_shared<dvcap::CaptureReport>();
    const bool bEnded = CallWithin(60000, [o, r, pSink] {
        dvcap::CaptureRun run(o);
        run.SetCustomSink(pSink);
        run.SetTeardownLimit(2000);
        run.Execute(r.get());
    });
    EXPECT_TRUE(pSink->IsBlocked()) << "the consumer took a frame";
    // The Stop left behind may end now; the graph it uses is never released.
    pSink->Unblock();
    ASSERT_TRUE(bEnded) << "the run did not end within 60 s";
    SCOPED_TRACE(Describe(o, *r));
    EXPECT_TRUE(r->bTimedOut);
    EXPECT_TRUE(r->bStopHung);
    EXPECT_EQ(r->ExitCode(), 3);
    EXPECT_NE(Describe(o, *r).find("the graph's Stop did not return within 2 s"), std::string::npos);
    EXPECT_LT(r->dEndSeconds, 3 + 2 + 5.0);
    pSink->Release();
}
