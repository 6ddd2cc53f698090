// The RAM tier ("RamTierMB") in whole captures: frames reach the consumer once each, in
// capture order and with continuous time stamps, whether the tier or a spill file
// carried them, however often the two take turns; while the backlog fits the tier no
// spill file is made (the spill directory need not even exist), and a consumer that
// keeps up gets each frame within a hand-over, not after a spill file's 300 frames; a
// graph Stop with frames in the tier throws them away into the drop list.
#include "tests/scenarios/scenario_fixture.h"
#include "tests/support/buffer_stats.h"

using namespace zvscen;

namespace {

constexpr DWORD kStepLimitMs = 15000;
constexpr DWORD kDrainLimitMs = 120000;
constexpr ULONGLONG kFrameBytes = 120000; // the generated 525/60 clip

// Frames a tier of dwMB megabytes holds at most.
LONG TierFrames(DWORD dwMB)
{
    return static_cast<LONG>(static_cast<ULONGLONG>(dwMB) * 1024 * 1024 / kFrameBytes);
}

// The sink got frames [0, nExpected) of the clip, each once, in order, unaltered, time
// stamped from 0 without a gap, less at most nDroppedAtInput frames the buffer dropped at
// its input (both halves full: a writer behind on two busy cores), which it reports.
void ExpectWholeStream(Session &s, LONG nExpected, ULONGLONG nDroppedAtInput)
{
    const OutputLists out = OutputOf(s.Graph());
    dvcap::ExpectedStream all;
    all.Add(0, nExpected, true);
    const dvcap::CheckResult check = dvcap::CompareOutput(ClipHashes(false, nExpected), all, out.hashes,
                                                          out.starts, s.Graph().FrameDuration());
    EXPECT_EQ(check.nUnexpected, 0) << "first at output frame " << check.nFirstUnexpected;
    EXPECT_EQ(check.nBadTimes, 0) << "first at output frame " << check.nFirstBadTime;
    EXPECT_LE(static_cast<ULONGLONG>(check.nLost), nDroppedAtInput) << "lost more than the buffer dropped";
    EXPECT_EQ(static_cast<ULONGLONG>(out.hashes.size()) + nDroppedAtInput, static_cast<ULONGLONG>(nExpected));
}

// Ends a run whose source has delivered all its frames: StopCapture, the one end
// notification, the sink's end of stream.
void DrainAndStop(Session &s, LONG nSourceFrames)
{
    ASSERT_TRUE(WaitUntil(60000, [&] { return s.Graph().SourceDelivered() >= nSourceFrames; }))
        << "the source delivered " << s.Graph().SourceDelivered();
    ASSERT_EQ(s.Buffer()->StopCapture(), S_OK);
    EXPECT_TRUE(s.Window().WaitForCount(1, kDrainLimitMs)) << "no end notification after StopCapture";
    EXPECT_TRUE(WaitUntil(10000, [&] { return s.Graph().SinkEnded(); })) << "the sink got no end of stream";
    ASSERT_TRUE(s.Stop(kStepLimitMs));
}

void ExpectRunAddsUp(const ZVDVBUFFER_STATS &st)
{
    EXPECT_EQ(st.nStored, st.nDelivered + st.nWriteLost + st.nReserveLost + st.nDiscarded);
    EXPECT_EQ(st.nOffered, st.nStored + st.nDropped + st.nIgnored + st.nSkipped);
    EXPECT_EQ(st.nTierFrames, 0u);
    EXPECT_EQ(st.nTierBytes, 0u);
    EXPECT_EQ(st.nDiskFrames, 0u);
    EXPECT_EQ(st.nRamFrames, 0u);
    EXPECT_EQ(st.nPeakTierBytes, st.nPeakTierFrames * kFrameBytes);
}

} // namespace

// A consumer that stalls and then races, again and again: each stall builds a backlog
// larger than the tier, so the frames past it go to a spill file, and once the consumer
// has caught up the tier takes the frames again. Every stored frame comes out once, in
// order, across all those switches.
TEST(ScenarioRamTier, FramesStayInOrderAcrossManySwitchesBetweenTiers)
{
    constexpr DWORD kTierMB = 4;   // 34 frames
    constexpr LONG kFrames = 2400; // 8 s of the source
    constexpr double kSourceFps = 300;
    constexpr LONG kStallEvery = 150; // frames
    constexpr LONG kStallMs = 400;    // 120 frames of the source: past the tier
    TempDir dir("tier-switches");
    const ScopedHostSetting tier("RamTierMB", kTierMB);
    const ScopedHostSetting halves("DVBufferSize", 10);
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.nFrames = kFrames;
    gc.dSourceFps = kSourceFps;
    gc.nStallEvery = kStallEvery;
    gc.nStallMs = kStallMs;
    ASSERT_EQ(s.Build(gc), S_OK);
    ASSERT_TRUE(s.Run(kStepLimitMs));
    DrainAndStop(s, kFrames);

    const ZVDVBUFFER_STATS st = zvtest::BufferStats(s.Buffer());
    SCOPED_TRACE(testing::Message() << "stored " << st.nStored << ", dropped " << st.nDropped << ", tier in "
                                    << st.nPeakTierFrames << " at most, files " << st.nFilesQueued
                                    << ", written " << st.nBytesWritten / kFrameBytes);
    ExpectRunAddsUp(st);
    EXPECT_EQ(st.nDelivered, st.nStored);
    EXPECT_EQ(st.nWriteLost + st.nReserveLost + st.nDiscarded, 0u);
    EXPECT_EQ(st.nTierCapacityBytes, static_cast<ULONGLONG>(TierFrames(kTierMB)) * kFrameBytes);
    EXPECT_EQ(st.nPeakTierFrames, static_cast<ULONGLONG>(TierFrames(kTierMB))) << "the tier filled up";
    // Both tiers carried frames, and they took turns: each of the 16 stalls spills less
    // than a file's 300 frames, so a file goes to the output side when the tier takes
    // the frames again (or at the end).
    EXPECT_GT(st.nBytesWritten, 0u);
    EXPECT_LT(st.nBytesWritten / kFrameBytes, st.nStored);
    EXPECT_GE(st.nFilesQueued, 8u);
    ExpectWholeStream(s, kFrames, st.nDropped);
    s.Release(kStepLimitMs);
    EXPECT_EQ(SpillFiles(dir).size(), 0u);
}

// A consumer just behind the source (300 frames a second into 200) keeps the tier full
// while the rest spills: the tier takes frames back from the spill files only once the
// consumer has made room for a quarter of it (69 of its 279 frames here), so each
// spill file follows at least that many tier frames, instead of one small file for
// every frame the consumer takes out (hundreds of them before).
TEST(ScenarioRamTier, AConsumerJustBehindMakesFewSpillFiles)
{
    constexpr DWORD kTierMB = 32;  // 279 frames
    constexpr LONG kFrames = 1800; // 6 s of the source
    TempDir dir("tier-hysteresis");
    const ScopedHostSetting tier("RamTierMB", kTierMB);
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.nFrames = kFrames;
    gc.dSourceFps = 300;
    gc.dSinkFps = 200;
    ASSERT_EQ(s.Build(gc), S_OK);
    ASSERT_TRUE(s.Run(kStepLimitMs));
    DrainAndStop(s, kFrames);

    const ZVDVBUFFER_STATS st = zvtest::BufferStats(s.Buffer());
    const ULONGLONG nSpilled = st.nBytesWritten / kFrameBytes;
    const ULONGLONG nViaTier = st.nStored - nSpilled;
    SCOPED_TRACE(testing::Message() << "stored " << st.nStored << ", dropped " << st.nDropped << ", files "
                                    << st.nFilesQueued << ", spilled " << nSpilled << ", via the tier "
                                    << nViaTier);
    ExpectRunAddsUp(st);
    EXPECT_EQ(st.nDelivered, st.nStored);
    EXPECT_EQ(st.nPeakTierFrames, static_cast<ULONGLONG>(TierFrames(kTierMB))) << "the tier filled up";
    ASSERT_GT(nSpilled, 0u) << "the backlog passed the tier";
    const ULONGLONG nResume = static_cast<ULONGLONG>(TierFrames(kTierMB)) / 4;
    // The first file comes when the tier first fills; each one after it when the tier
    // has taken at least nResume frames again; and the end may cut one more.
    const ULONGLONG nTierAfterFull = nViaTier > static_cast<ULONGLONG>(TierFrames(kTierMB))
                                         ? nViaTier - static_cast<ULONGLONG>(TierFrames(kTierMB))
                                         : 0;
    EXPECT_LE(st.nFilesQueued, nTierAfterFull / nResume + nSpilled / 300 + 2);
    ExpectWholeStream(s, kFrames, st.nDropped);
    s.Release(kStepLimitMs);
    EXPECT_EQ(SpillFiles(dir).size(), 0u);
}

// A backlog that always fits the tier never touches the disk: no spill file is created,
// none is even tried (the spill directory does not exist), and nothing is lost. And a
// consumer that keeps up has frames long before a spill file's 300 frames are stored.
TEST(ScenarioRamTier, NoSpillFileWhileTheBacklogFitsTheTier)
{
    constexpr DWORD kTierMB = 16; // 139 frames
    constexpr LONG kFrames = 900; // 9 s of the source
    constexpr double kSourceFps = 100;
    constexpr LONG kStallEvery = 300; // the first stall after 299 frames
    constexpr LONG kStallMs = 800;    // 80 frames of the source: within the tier
    TempDir dir("tier-only");
    const ScopedHostSetting tier("RamTierMB", kTierMB);
    const ScopedHostSetting halves("DVBufferSize", 4);
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.nFrames = kFrames;
    gc.dSourceFps = kSourceFps;
    gc.nStallEvery = kStallEvery;
    gc.nStallMs = kStallMs;
    ASSERT_EQ(s.Build(gc), S_OK);
    const std::wstring missing = dir.File(L"missing");
    const std::wstring base = missing + L"\\take.dat";
    ASSERT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
    IZVDVBuffer2 *pBuffer = s.Buffer();
    ASSERT_EQ(pBuffer->SetFileNameW(base.c_str()), S_OK);
    ASSERT_TRUE(s.Run(kStepLimitMs));

    // Without the tier the first frame would leave only with the first spill file, once
    // 300 frames are stored (3 s of this source).
    ASSERT_TRUE(WaitUntil(30000, [&] { return s.Delivered() >= 20; })) << "delivered " << s.Delivered();
    EXPECT_LT(s.Stored(), 300) << "the first frames waited for a spill file's worth";

    DrainAndStop(s, kFrames);
    const ZVDVBUFFER_STATS st = zvtest::BufferStats(s.Buffer());
    ExpectRunAddsUp(st);
    EXPECT_EQ(st.nDelivered, st.nStored);
    EXPECT_EQ(st.nFilesCreated, 0u);
    EXPECT_EQ(st.nFilesQueued, 0u);
    EXPECT_EQ(st.nBytesWritten, 0u);
    EXPECT_EQ(st.nWriteFailures, 0u) << "a spill file was tried";
    EXPECT_EQ(st.nPeakDiskFrames, 0u);
    EXPECT_EQ(st.nWriteLost + st.nReserveLost + st.nDiscarded, 0u);
    EXPECT_EQ(st.nPeakRamFrames, 0u) << "a frame waited in the double buffer: Receive stores into the tier";
    // The stalls did build a backlog, and the tier held it.
    EXPECT_GE(st.nPeakTierFrames, 40u);
    EXPECT_LE(st.nPeakTierFrames, static_cast<ULONGLONG>(TierFrames(kTierMB)));
    ExpectWholeStream(s, kFrames, st.nDropped);
    EXPECT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
    s.Release(kStepLimitMs);
}

// A slow source and a consumer that keeps up: each frame reaches the consumer before
// the next one is captured, since Receive stores it straight into the tier and the
// output side is woken for it (it waits neither for the next frame's hand-over nor for
// a spill file).
TEST(ScenarioRamTier, AConsumerThatKeepsUpGetsEachFrameBeforeTheNext)
{
    constexpr LONG kFrames = 12;
    constexpr double kSourceFps = 4; // 250 ms between frames
    TempDir dir("tier-latency");
    const ScopedHostSetting tier("RamTierMB", 16);
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.nFrames = kFrames;
    gc.dSourceFps = kSourceFps;
    ASSERT_EQ(s.Build(gc), S_OK);
    ASSERT_TRUE(s.Run(kStepLimitMs));
    // Everything stored so far delivered, while the source is still sending: with a
    // frame held back until the next one came, delivered would stay one behind.
    bool bCaughtUp = false;
    ASSERT_TRUE(WaitUntil(30000, [&] {
        const LONG nStored = s.Stored();
        bCaughtUp = nStored >= 3 && nStored < kFrames && s.Delivered() == nStored;
        return bCaughtUp || nStored >= kFrames;
    }));
    EXPECT_TRUE(bCaughtUp) << "every frame waited for the next one: stored " << s.Stored() << ", delivered "
                           << s.Delivered();
    DrainAndStop(s, kFrames);
    const ZVDVBUFFER_STATS st = zvtest::BufferStats(s.Buffer());
    ExpectRunAddsUp(st);
    EXPECT_EQ(st.nDelivered, static_cast<ULONGLONG>(kFrames));
    EXPECT_EQ(st.nFilesCreated, 0u);
    ExpectWholeStream(s, kFrames, st.nDropped);
    s.Release(kStepLimitMs);
}

// A graph Stop while the consumer sits in a stall with the backlog in the tier: the
// tier's frames are thrown away, counted as discarded for the stop, and they are the
// frames the drop list names (IAMDroppedFrames), each once.
TEST(ScenarioRamTier, StopThrowsTheTiersFramesIntoTheDropList)
{
    constexpr DWORD kTierMB = 64; // 559 frames
    constexpr LONG kStoredBefore = 300;
    TempDir dir("tier-stop");
    const ScopedHostSetting tier("RamTierMB", kTierMB);
    const ScopedHostSetting halves("DVBufferSize", 4);
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.nFrames = 0; // endless
    gc.dSourceFps = 300;
    gc.nStallEvery = 20; // the 20th frame waits until the graph stops
    gc.nStallMs = 120000;
    ASSERT_EQ(s.Build(gc), S_OK);
    ASSERT_TRUE(s.Run(kStepLimitMs));
    ASSERT_TRUE(WaitUntil(30000, [&] { return s.Stored() >= kStoredBefore; })) << "stored " << s.Stored();
    // The writer has handed the frames on: they are in the tier, not in a file.
    ASSERT_TRUE(WaitUntil(10000, [&] {
        const ZVDVBUFFER_STATS now = zvtest::BufferStats(s.Buffer());
        return now.nTierFrames >= 250;
    }));
    ASSERT_TRUE(s.Stop(kStepLimitMs));

    const ZVDVBUFFER_STATS st = zvtest::BufferStats(s.Buffer());
    ExpectRunAddsUp(st);
    EXPECT_EQ(st.nFilesCreated, 0u);
    EXPECT_EQ(st.nWriteLost + st.nReserveLost, 0u);
    EXPECT_EQ(st.nDiscarded, st.nStored - st.nDelivered);
    EXPECT_GE(st.nDiscarded, 230u);
    EXPECT_EQ(st.dwDiscardReason, static_cast<DWORD>(ZVDVBUFFER_DISCARD_STOPPED));

    IAMDroppedFrames *pDropped = s.Graph().BufferDropped();
    ASSERT_NE(pDropped, nullptr);
    long nDropped = 0, nNotDropped = 0;
    ASSERT_EQ(pDropped->GetNumDropped(&nDropped), S_OK);
    ASSERT_EQ(pDropped->GetNumNotDropped(&nNotDropped), S_OK);
    EXPECT_EQ(static_cast<ULONGLONG>(nDropped), st.nDiscarded + st.nDropped);
    EXPECT_EQ(static_cast<ULONGLONG>(nNotDropped), st.nDelivered);
    long aList[256] = {};
    long nCopied = 0;
    ASSERT_EQ(pDropped->GetDroppedInfo(256, aList, &nCopied), S_OK);
    EXPECT_EQ(nCopied, 256) << "more than 256 frames were lost";
    if (st.nDropped == 0) {
        // Every stored frame after the ones delivered, in order.
        for (long i = 0; i < nCopied; ++i)
            ASSERT_EQ(aList[i], static_cast<long>(st.nDelivered) + i) << "entry " << i;
    } else {
        for (long i = 1; i < nCopied; ++i)
            ASSERT_LT(aList[i - 1], aList[i]) << "entry " << i;
    }
    s.Release(kStepLimitMs);
    EXPECT_EQ(SpillFiles(dir).size(), 0u);
}

// The disk guard judges only what goes to the spill files: with a limit far below the
// stalls' backlog, the frames past the tier and the limit are held back (and counted),
// while every frame the tier took is delivered, in order, and the files never hold
// more than the limit.
TEST(ScenarioRamTier, TheDiskGuardJudgesOnlyWhatGoesToTheFiles)
{
    constexpr DWORD kTierMB = 4;  // 34 frames
    constexpr DWORD kLimitMB = 2; // 17 frames of spill files
    constexpr LONG kFrames = 1200;
    TempDir dir("tier-guard");
    const ScopedHostSetting tier("RamTierMB", kTierMB);
    const ScopedHostSetting limit("SpillLimitMB", kLimitMB);
    const ScopedHostSetting reserve("SpillReserveMB", 0);
    const ScopedHostSetting halves("DVBufferSize", 10);
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.nFrames = kFrames;
    gc.dSourceFps = 300;
    gc.nStallEvery = 300;
    gc.nStallMs = 600; // 180 frames of the source: past the tier and the limit
    ASSERT_EQ(s.Build(gc), S_OK);
    ASSERT_TRUE(s.Run(kStepLimitMs));
    DrainAndStop(s, kFrames);

    const ZVDVBUFFER_STATS st = zvtest::BufferStats(s.Buffer());
    SCOPED_TRACE(testing::Message() << "stored " << st.nStored << ", held back " << st.nReserveLost
                                    << ", delivered " << st.nDelivered);
    ExpectRunAddsUp(st);
    EXPECT_GT(st.nReserveLost, 0u);
    EXPECT_EQ(st.nWriteLost + st.nDiscarded, 0u);
    EXPECT_EQ(st.nDelivered + st.nReserveLost, st.nStored);
    EXPECT_EQ(st.nPeakTierFrames, static_cast<ULONGLONG>(TierFrames(kTierMB)));
    EXPECT_GT(st.nBytesWritten, 0u);
    EXPECT_LE(st.nPeakSpillBytes, static_cast<ULONGLONG>(kLimitMB) * 1024 * 1024);
    // What was delivered is the clip in order, time stamped without a gap; only the
    // frames held back (and any the buffer dropped at its input) are missing.
    const OutputLists out = OutputOf(s.Graph());
    EXPECT_EQ(static_cast<ULONGLONG>(out.hashes.size()), st.nDelivered);
    dvcap::ExpectedStream expected;
    expected.Add(0, kFrames, false);
    const dvcap::CheckResult check = dvcap::CompareOutput(ClipHashes(false, kFrames), expected, out.hashes,
                                                          out.starts, s.Graph().FrameDuration());
    EXPECT_EQ(check.nUnexpected, 0) << "first at output frame " << check.nFirstUnexpected;
    EXPECT_EQ(check.nBadTimes, 0) << "first at output frame " << check.nFirstBadTime;
    s.Release(kStepLimitMs);
    EXPECT_EQ(SpillFiles(dir).size(), 0u);
}
