// The buffer's own events as the host receives them in real runs through the registered
// module in Wine's graph: frames the buffer drops (halves of one frame and a source as
// fast as the graph takes frames) reach the host as EC_ZVDVBUFFER_FRAMES_DROPPED, and
// the frames the events name add up to the buffer's dropped count however the run ends;
// the disk guard's limit holds a lagging run back once per episode, the spill time left
// is shown and warned about once, and the host's settings are put back.
#include "tests/scenarios/json_reader.h"
#include "tests/scenarios/scenario_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace zvscen;

namespace {

std::string Tc(LONG nPacked)
{
    const std::wstring w = dvcap::FormatPackedTimecode(nPacked);
    return std::string(w.begin(), w.end());
}

// What the host showed while the run went on: the event lines, the progress lines as
// the console shows them, and the warnings.
class Recorder final : public dvcap::CaptureObserver {
  public:
    void OnProgress(const dvcap::Progress &p) override { m_progress.push_back(dvcap::FormatProgress(p)); }
    void OnEvent(double, const std::string &what) override { m_events.push_back(what); }
    void OnNotice(const std::string &line) override { m_notices.push_back(line); }
    void OnWarning(double, const std::string &what) override { m_warnings.push_back(what); }

    // The "buffer dropped N frame(s)[ at TC]" lines: their count, the frames they name,
    // and the first one's timecode text ("" without one).
    void DropLines(int *pnLines, ULONGLONG *pnFrames, std::string *pFirstAt) const
    {
        *pnLines = 0;
        *pnFrames = 0;
        pFirstAt->clear();
        for (const std::string &e : m_events) {
            unsigned long long n = 0;
            if (std::sscanf(e.c_str(), "buffer dropped %llu frame(s)", &n) != 1)
                continue;
            if (*pnLines == 0) {
                const size_t at = e.find(" at ");
                if (at != std::string::npos)
                    *pFirstAt = e.substr(at + 4);
            }
            ++*pnLines;
            *pnFrames += n;
        }
    }
    int CountStartingWith(const char *psz) const
    {
        int n = 0;
        for (const std::string &e : m_events)
            n += e.rfind(psz, 0) == 0 ? 1 : 0;
        return n;
    }

    std::vector<std::string> m_progress, m_events, m_notices, m_warnings;
};

JsonValue ParseReport(const dvcap::CaptureOptions &o, const dvcap::CaptureReport &r)
{
    JsonValue doc;
    std::string error;
    EXPECT_TRUE(JsonReader::Parse(dvcap::FormatReportJson(o, r), &doc, &error)) << error;
    return doc;
}

struct DropCase {
    const char *label;
    LONG nFrames;        // 0: endless
    int nTimeoutSeconds; // 0: the run's own limit
    bool bEndsAtTimeLimit;
};

class ScenarioBufferDropEvents : public testing::TestWithParam<DropCase> {};

} // namespace

// The buffer drops, and the host hears of every frame: the events' counts add up to the
// buffer's dropped count, also when the run is cut off by its time limit (the last burst
// is posted as the buffer's writer ends, inside the graph's Stop); the first event names
// the first frame lost; the summary's and the JSON report's figures agree.
TEST_P(ScenarioBufferDropEvents, EventsAddUpToTheDroppedCount)
{
    const DropCase &c = GetParam();
    TempDir dir(std::string("drop-events-") + c.label);
    const ScopedHostSetting halves("DVBufferSize", 1);
    dvcap::CaptureOptions o = RunOptions(dir);
    o.bFast = true;
    o.nFrames = c.nFrames;
    o.nStartTimecode = 1000000; // 01:00:00:00
    o.nTimeoutSeconds = c.nTimeoutSeconds > 0 ? c.nTimeoutSeconds : 120;
    Recorder rec;
    dvcap::CaptureReport r;
    {
        dvcap::CaptureRun run(o);
        run.SetObserver(&rec);
        run.Execute(&r);
    }
    SCOPED_TRACE(Describe(o, r));
    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    ASSERT_TRUE(r.bHaveStats);
    EXPECT_EQ(r.bTimedOut, c.bEndsAtTimeLimit);
    const ZVDVBUFFER_STATS &st = r.stats;
    ASSERT_GT(st.nDropped, 0u) << "the writer kept up with one-frame halves";

    const dvcap::BufferEventCounts &e = r.bufferEvents;
    EXPECT_GT(e.nFramesDropped, 0);
    EXPECT_EQ(e.nDroppedFrames, st.nDropped) << "the events do not name every frame dropped";
    int nLines = 0;
    ULONGLONG nLineFrames = 0;
    std::string firstAt;
    rec.DropLines(&nLines, &nLineFrames, &firstAt);
    EXPECT_EQ(nLines, e.nFramesDropped);
    EXPECT_EQ(nLineFrames, st.nDropped);
    // Only drops here: the list's first frame is the first event's.
    if (st.nWriteLost == 0 && st.nReserveLost == 0 && !r.dropList.empty()) {
        ASSERT_GE(r.dropList[0].nTimecode, 0);
        EXPECT_EQ(firstAt, Tc(r.dropList[0].nTimecode));
    }
    EXPECT_EQ(e.nSpillWriteFailed + e.nDiskReserve + e.nSpillDirUnusable, 0);

    const std::string summary = dvcap::FormatSummary(o, r);
    EXPECT_NE(summary.find("buffer: dropped (full)      : " + std::to_string(st.nDropped) + "\n"),
              std::string::npos);
    EXPECT_NE(
        summary.find("buffer events               : " + std::to_string(e.nFramesDropped) + " dropped, "),
        std::string::npos);
    const JsonValue doc = ParseReport(o, r);
    EXPECT_EQ(doc["events"]["frames_dropped"].U(), static_cast<ULONGLONG>(e.nFramesDropped));
    EXPECT_EQ(doc["statistics"]["dropped"].U(), nLineFrames);
}

INSTANTIATE_TEST_SUITE_P(Ends, ScenarioBufferDropEvents,
                         testing::Values(DropCase{"end_of_source", 1200, 0, false},
                                         // Endless: still capturing, and dropping, when the
                                         // limit cuts the run off.
                                         DropCase{"time_limit", 0, 1, true}),
                         [](const testing::TestParamInfo<DropCase> &info) {
                             return std::string(info.param.label);
                         });

// A limit of 24 MB on the spill files (about 6 s of DV) while the consumer takes a third
// of what the source delivers: the guard holds hand-overs back whenever the files would
// pass it, one DISK_RESERVE event per episode (each is one stretch of frames missing
// from the output, and those are exactly the frames the guard lost); the spill files
// never held more than the limit; the progress line shows the time left, the warning
// comes once; the host's key holds neither setting afterwards.
TEST(ScenarioBufferEvents, SpillLimitHoldsBackOncePerEpisodeAndWarnsOnce)
{
    TempDir dir("guard-limit-events");
    // Neither set by an earlier run: afterwards the key must hold neither again.
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, dvcap::HostSettingsKey().c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    RegDeleteValueW(hKey, L"SpillReserveMB");
    RegDeleteValueW(hKey, L"SpillLimitMB");
    RegCloseKey(hKey);
    // Halves of half a second: a write stalled by a busy disk does not make the buffer
    // drop, which would mix another loss into the stretches.
    const ScopedHostSetting halves("DVBufferSize", HalfFramesFor(150, 0.5));
    dvcap::CaptureOptions o = RunOptions(dir);
    o.nFrames = 900;
    o.dSourceFps = 150;
    o.dSinkFps = 50;
    o.nSpillReserveMB = 16;
    o.nSpillLimitMB = 24;
    Recorder rec;
    dvcap::CaptureReport r;
    {
        dvcap::CaptureRun run(o);
        run.SetObserver(&rec);
        run.Execute(&r);
    }
    SCOPED_TRACE(Describe(o, r));
    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    ASSERT_TRUE(r.bHaveStats);
    const ZVDVBUFFER_STATS &st = r.stats;
    const ULONGLONG cbLimit = 24ull << 20;
    EXPECT_EQ(st.nSpillLimitBytes, cbLimit);
    EXPECT_GT(st.nPeakSpillBytes, 0u);
    EXPECT_LE(st.nPeakSpillBytes, cbLimit);
    EXPECT_LE(r.cbPeakDisk, cbLimit) << "the files on disk held more than the limit at a sample";
    ASSERT_GT(st.nReserveLost, 0u) << "the guard never held the run back";
    ASSERT_EQ(st.nDropped + st.nWriteLost, 0u)
        << "other losses: the stretches below are not the guard's alone";

    // Each episode is one stretch of frames the output lacks; its event comes as it
    // begins (episodes within 250 ms share one), and one more at the run's end for the
    // frames held back after the last. The events' frames add up to those held back.
    const dvcap::BufferEventCounts &e = r.bufferEvents;
    EXPECT_GE(e.nDiskReserve, 1);
    EXPECT_LE(e.nDiskReserve, r.check.nLostStretches + 1);
    EXPECT_EQ(e.nReserveFrames, st.nReserveLost) << "the disk guard events do not add up";
    EXPECT_EQ(static_cast<ULONGLONG>(r.check.nLost), st.nReserveLost);
    // Shown once per burst of events (a first line, and one with the count for a burst
    // of more), never once per event.
    EXPECT_GE(rec.CountStartingWith("disk guard: "), 1);
    EXPECT_LE(rec.CountStartingWith("disk guard: "), std::max(2 * (e.nDiskReserve / 2) + 1, 1L));
    EXPECT_EQ(e.nFramesDropped + e.nSpillWriteFailed + e.nSpillDirUnusable, 0);
    const std::string summary = dvcap::FormatSummary(o, r);
    EXPECT_NE(summary.find("buffer: lost, disk guard    : " + std::to_string(st.nReserveLost) + "\n"),
              std::string::npos);
    EXPECT_NE(summary.find(" disk guard, "), std::string::npos);
    const JsonValue doc = ParseReport(o, r);
    EXPECT_EQ(doc["events"]["disk_reserve"].U(), static_cast<ULONGLONG>(e.nDiskReserve));
    EXPECT_EQ(doc["events"]["disk_reserve_frames"].U(), e.nReserveFrames);
    EXPECT_EQ(doc["statistics"]["reserve_lost"].U(), st.nReserveLost);
    EXPECT_LE(doc["statistics"]["peak_spill_bytes"].U(), cbLimit);

    // Under five minutes from the start: warned once, and the progress line shows it.
    ASSERT_EQ(rec.m_warnings.size(), 1u);
    EXPECT_TRUE(r.bSpillWarned);
    EXPECT_NE(rec.m_warnings[0].find("24 MB limit"), std::string::npos) << rec.m_warnings[0];
    bool bShown = false;
    for (const std::string &line : rec.m_progress)
        bShown = bShown || line.find("  spill left 0 min") != std::string::npos;
    EXPECT_TRUE(bShown) << "no progress line with the spill time left";

    DWORD dw = 0;
    EXPECT_FALSE(dvcap::ReadHostSetting(L"SpillLimitMB", &dw)) << dw;
    EXPECT_FALSE(dvcap::ReadHostSetting(L"SpillReserveMB", &dw)) << dw;
}
