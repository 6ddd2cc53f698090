// The capture host's reporting without a graph: the spill volume's line, the progress
// line, the spill warning, the chart's marks, the JSON report's form, and the disk
// guard's settings read as the buffer reads them.
#include "tests/scenarios/json_reader.h"
#include "tests/scenarios/scenario_fixture.h"

#include "backlog_chart.h"
#include "capture_run.h"
#include "host_settings.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr ULONGLONG kMB = 1ull << 20;
constexpr ULONGLONG kGB = 1ull << 30;
constexpr double kDvRate = 120000 * 30000.0 / 1001; // bytes a second of 525/60 DV

size_t Count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1))
        ++n;
    return n;
}

void WriteRaw(HKEY hRoot, const wchar_t *pszName, DWORD type, const void *pData, DWORD cb)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(hRoot, dvcap::HostSettingsKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &hKey, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(hKey, pszName, 0, type, static_cast<const BYTE *>(pData), cb), ERROR_SUCCESS);
    RegCloseKey(hKey);
}
void DeleteRaw(HKEY hRoot, const wchar_t *pszName)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hRoot, dvcap::HostSettingsKey().c_str(), 0, KEY_SET_VALUE, &hKey) == ERROR_SUCCESS) {
        RegDeleteValueW(hKey, pszName);
        RegCloseKey(hKey);
    }
}
} // namespace

TEST(HostSpillVolume, SpaceDurationAndTheVolumeLine)
{
    const struct {
        ULONGLONG cb;
        const char *text;
    } spaces[] = {
        {0, "0 MB"},
        {kMB - 1, "0 MB"},
        {800 * kMB, "800 MB"},
        {kGB - 1, "1023 MB"},
        {kGB, "1 GB"},
        {kGB + kGB / 20, "1 GB"},
        {kGB + kGB / 10 + 1, "1.1 GB"},
        {41 * kGB + kGB / 4, "41.2 GB"},
        {2048 * kGB, "2048 GB"},
    };
    for (const auto &row : spaces)
        EXPECT_EQ(dvcap::FormatSpace(row.cb), row.text) << row.cb;

    const struct {
        double s;
        const char *text;
    } durations[] = {
        {-5, "0 s"},      {0, "0 s"},          {59.9, "59 s"},        {60, "1 min"},         {299, "4 min"},
        {3599, "59 min"}, {3600, "1 h 0 min"}, {11400, "3 h 10 min"}, {90061, "25 h 1 min"},
    };
    for (const auto &row : durations)
        EXPECT_EQ(dvcap::FormatDuration(row.s), row.text) << row.s;

    // The line before the run: room above the reserve, under the limit when that is
    // tighter, at the stream's own rate.
    const struct {
        const char *label;
        ULONGLONG cbFree, cbReserve, cbLimit;
        const char *text;
    } volumes[] = {
        {"the example", 42 * kGB + kGB / 4, kGB, 0,
         "spill volume: 41.2 GB free above the 1 GB reserve, 3 h 25 min of DV"},
        {"a limit tighter than the room", 42 * kGB, kGB, 2 * kGB,
         "spill volume: 41 GB free above the 1 GB reserve, limit 2 GB, 9 min of DV"},
        {"a limit wider than the room", 3 * kGB, kGB, 500 * kGB,
         "spill volume: 2 GB free above the 1 GB reserve, 9 min of DV"},
        {"no reserve", 300 * kMB, 0, 0, "spill volume: 300 MB free above the 0 MB reserve, 1 min of DV"},
        {"below the reserve", 512 * kMB, kGB, 0,
         "spill volume: 512 MB free, not above the 1 GB reserve: no room for spill files"},
        {"at the reserve", kGB, kGB, 0,
         "spill volume: 1 GB free, not above the 1 GB reserve: no room for spill files"},
    };
    for (const auto &row : volumes) {
        SCOPED_TRACE(row.label);
        dvcap::SpillVolume v;
        v.hr = S_OK;
        v.cbFree = row.cbFree;
        v.cbReserve = row.cbReserve;
        v.cbLimit = row.cbLimit;
        v.dBytesPerSecond = kDvRate;
        EXPECT_EQ(dvcap::FormatSpillVolume(v), row.text);
    }
    dvcap::SpillVolume bad;
    bad.hr = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(dvcap::FormatSpillVolume(bad), "spill volume: cannot read its free space (0x80070003)");
}

// The host asks the system about the spill path's own directory: a real one answers with
// its free space, one that does not exist is an error, never a figure.
TEST(HostSpillVolume, MeasuredOnTheSpillDirectory)
{
    EXPECT_TRUE(dvcap::SpillDirectory(L"C:\\x\\take.dat") == L"C:\\x\\");
    EXPECT_TRUE(dvcap::SpillDirectory(L"C:take.dat") == L"C:.\\");
    EXPECT_TRUE(dvcap::SpillDirectory(L"take.dat") == L".\\");

    zvscen::TempDir dir("spill-volume");
    const dvcap::SpillVolume v = dvcap::MeasureSpillVolume(dir.File(L"take.dat"), kGB, 0, kDvRate);
    ASSERT_EQ(v.hr, S_OK);
    ULARGE_INTEGER free;
    ASSERT_TRUE(GetDiskFreeSpaceExW(dir.File(L"").c_str(), &free, nullptr, nullptr));
    EXPECT_GT(v.cbFree, 0u);
    // The volume's free space moves with the machine's other writers: within 1 GB.
    EXPECT_LT(v.cbFree > free.QuadPart ? v.cbFree - free.QuadPart : free.QuadPart - v.cbFree, kGB);
    EXPECT_EQ(v.cbReserve, kGB);

    const dvcap::SpillVolume missing =
        dvcap::MeasureSpillVolume(dir.File(L"no-such-dir\\take.dat"), kGB, 0, kDvRate);
    EXPECT_TRUE(FAILED(missing.hr));
    EXPECT_EQ(missing.cbFree, 0u);
}

TEST(HostProgress, ProgressLineShowsWhatTheBufferReports)
{
    dvcap::Progress base;
    base.dSeconds = 12.34;
    base.pszPhase = "capturing";
    base.nStored = 370;
    base.nDelivered = 300;
    base.nBacklog = 70;
    base.spill.cbBytes = 8400000; // 8.0 MB of 2^20 bytes
    base.spill.nFiles = 1;
    base.dStoreRate = 29.97;
    const std::string plain =
        "  12.3 s  capturing  in    370  out    300  backlog    70 frames,     8.0 MB on disk "
        "(1 files)   30.0 fps";
    const struct {
        const char *label;
        bool bStats;
        ULONGLONG nDropped, nOtherLost, nBreaks;
        bool bSpillLeft, bInUse;
        ULONGLONG nSecondsLeft;
        const char *tail;
    } rows[] = {
        {"a module without the statistics", false, 5, 0, 2, false, false, 0, ""},
        {"nothing lost", true, 0, 0, 0, false, true, 0, "  dropped 0  breaks 0"},
        {"drops and breaks", true, 12, 0, 3, false, true, 0, "  dropped 12  breaks 3"},
        {"frames lost to writes or the guard too", true, 12, 7, 0, false, true, 0,
         "  dropped 12  breaks 0  lost 7"},
        {"spill time not reported (no disk guard)", true, 0, 0, 0, false, true, 0, "  dropped 0  breaks 0"},
        {"spill time left, minutes rounded down", true, 0, 0, 0, true, true, 11399,
         "  dropped 0  breaks 0  spill left 189 min"},
        {"spill time left but nothing on disk", true, 0, 0, 0, true, false, 11399, "  dropped 0  breaks 0"},
        {"no spill time left", true, 0, 0, 0, true, true, 59, "  dropped 0  breaks 0  spill left 0 min"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        dvcap::Progress p = base;
        p.bStats = row.bStats;
        p.nDropped = row.nDropped;
        p.nOtherLost = row.nOtherLost;
        p.nBreaks = row.nBreaks;
        p.bSpillLeft = row.bSpillLeft;
        p.bSpillInUse = row.bInUse;
        p.nSpillSecondsLeft = row.nSecondsLeft;
        EXPECT_EQ(dvcap::FormatProgress(p), plain + row.tail);
    }
}

// The warning comes once, at the first sample while capturing that reports less than
// five minutes; a buffer that reports no spill time never triggers it.
TEST(HostProgress, SpillWarningOnceBelowFiveMinutes)
{
    const struct {
        const char *label;
        std::vector<std::pair<long long, bool>> samples; // seconds left (-1: not reported), capturing
        int nDueAt;                                      // index of the warning, -1: none
    } rows[] = {
        {"never reported", {{-1, true}, {-1, true}}, -1},
        {"always plenty", {{3600, true}, {301, true}, {300, true}}, -1},
        {"falls below", {{900, true}, {299, true}, {100, true}, {0, true}}, 1},
        {"zero is below", {{0, true}}, 0},
        {"while draining: not warned", {{10, false}, {10, false}}, -1},
        {"draining, then capturing again", {{10, false}, {12, true}}, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        dvcap::SpillWarning w;
        int nDue = -1, nTimes = 0;
        for (size_t i = 0; i < row.samples.size(); ++i) {
            dvcap::Progress p;
            p.bStats = true;
            p.bSpillLeft = row.samples[i].first >= 0;
            p.nSpillSecondsLeft = p.bSpillLeft ? static_cast<ULONGLONG>(row.samples[i].first) : 0;
            if (w.Due(p, row.samples[i].second)) {
                ++nTimes;
                if (nDue < 0)
                    nDue = static_cast<int>(i);
            }
        }
        EXPECT_EQ(nDue, row.nDueAt);
        EXPECT_LE(nTimes, 1);
    }
    EXPECT_EQ(dvcap::SpillWarningText(250),
              "spill volume: 4 min of DV left above the reserve (less than 5 min)");
}

// Losses and breaks are marked where a sample first counted them, from every sample (a
// short burst between thinned points still shows), and the legend names them only when
// there are any.
TEST(HostChart, DropsAndBreaksMarkedOnTheTimeAxis)
{
    std::vector<dvcap::BacklogSample> samples;
    for (int i = 0; i < 4000; ++i) {
        dvcap::BacklogSample s{i * 0.1, i % 50, 0};
        s.nDropped = i < 1000 ? 0 : i < 2001 ? 4 : 9; // two bursts: at 100.0 s and 200.1 s
        s.nBreaks = i < 3000 ? 0 : 1;                 // one at 300 s
        samples.push_back(s);
    }
    const std::string svg = dvcap::BuildBacklogChart(samples, {}, "marks", 100);
    EXPECT_EQ(Count(svg, "fill=\"#d01c1c\""), 2u + 1) << "two loss marks and the legend's";
    EXPECT_EQ(Count(svg, "fill=\"#1c6cd0\""), 1u + 1) << "one break mark and the legend's";
    EXPECT_NE(svg.find("<title>100.0 s: 4 frame(s) lost</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>200.1 s: 5 frame(s) lost</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>300.0 s: 1 timecode break(s)</title>"), std::string::npos);
    EXPECT_NE(svg.find(">frames lost<"), std::string::npos);

    for (auto &s : samples)
        s.nDropped = s.nBreaks = 0;
    const std::string clean = dvcap::BuildBacklogChart(samples, {}, "marks", 100);
    EXPECT_EQ(Count(clean, "#d01c1c"), 0u);
    EXPECT_EQ(Count(clean, "#1c6cd0"), 0u);
    EXPECT_EQ(clean.find(">frames lost<"), std::string::npos);
}

// The report is UTF-8: a path outside ASCII stands in it as it is, not as '?'s, and so
// does every text the host narrows (its messages name paths as well).
TEST(HostReportJson, PathsOutsideAsciiStayWhole)
{
    dvcap::CaptureOptions o;
    o.inputFile = L"C:\\B\u00e4nder\\\u0160um \u65e5\u672c.dv";
    dvcap::CaptureReport r;
    r.hrBuild = S_OK;
    r.hrRun = S_OK;
    r.hrStop = S_OK;
    zvscen::JsonValue doc;
    std::string error;
    ASSERT_TRUE(zvscen::JsonReader::Parse(dvcap::FormatReportJson(o, r), &doc, &error)) << error;
    EXPECT_EQ(doc["source"]["file"].text, "C:\\B\xc3\xa4nder\\\xc5\xa0um \xe6\x97\xa5\xe6\x9c\xac.dv");
    EXPECT_EQ(dvcap::Narrow(L"\u00e4 \u65e5"), "\xc3\xa4 \xe6\x97\xa5");
    EXPECT_EQ(dvcap::Narrow(L"plain"), "plain");
}

// The report is one well-formed JSON document with the documented members, whatever the
// paths hold; unknown timecodes and missing figures are null.
TEST(HostReportJson, DocumentOfTheSchema)
{
    dvcap::CaptureOptions o;
    o.inputFile = L"C:\\tapes\\\"odd\" name.dv";
    dvcap::CaptureReport r;
    r.hrBuild = S_OK;
    r.hrRun = S_OK;
    r.hrStop = S_OK;
    r.cbFrame = 144000;
    r.bPal = true; // the connected type's system, not the frame size, names it
    r.nSourceFrames = 500;
    r.nSourceDelivered = 500;
    r.bHaveStats = true;
    r.stats.nOffered = 500;
    r.stats.nStored = 497;
    r.stats.nDropped = 3;
    r.stats.nTimecodeBreaks = 2;
    r.stats.nBreaks = 2;
    r.stats.aBreaks[0] = {120, 400, 420};
    r.stats.aBreaks[1] = {300, 1000, -1};
    r.stats.dwLastTimecode = 1019;
    r.bHaveDropped = true;
    r.nAmDropped = 3;
    r.nAmNotDropped = 497;
    r.dropList = {{10, 10}, {11, 11}, {12, -1}};
    r.bufferEvents.nFramesDropped = 1;
    // The tape: two segments (the second a recording start with a date) and a damaged
    // frame, the second segment's file cut by --split.
    r.bHaveSegments = true;
    r.stats.nSegments = 2;
    r.stats.nDamagedFrames = 1;
    r.stats.nConcealedBlocks = 25;
    ZVDVBUFFER_SEGMENT g{};
    g.nFirstFrame = 0;
    g.nFrames = 120;
    g.nFirstTimecode = 0;
    g.nLastTimecode = 423;
    g.dwReasons = ZVDVBUFFER_SEGMENT_RUN_START;
    g.dwAspect = ZVDVBUFFER_ASPECT_4_3;
    g.dwSystem = 625;
    r.segments.push_back(g);
    g.nFirstFrame = 125;
    g.nFrames = 372;
    g.nFirstTimecode = 500;
    g.nLastTimecode = -1;
    g.dwReasons = ZVDVBUFFER_SEGMENT_REC_START | ZVDVBUFFER_SEGMENT_DATETIME;
    g.dwAspect = ZVDVBUFFER_ASPECT_16_9;
    g.stRecorded = {2006, 1, 1, 2, 10, 0, 5, 0};
    g.nSampleRate = 32000;
    g.wBitsPerSample = 12;
    g.nChannels = 4;
    r.segments.push_back(g);
    r.damaged.push_back(
        {40, 140, 25, ZVDVBUFFER_DAMAGE_VIDEO_CONCEALED | ZVDVBUFFER_DAMAGE_AUDIO_MISSING, 0});
    r.bSplit = true;
    r.splitOn = ZVDVBUFFER_SEGMENT_REC_START;
    o.dwSplitOn = ZVDVBUFFER_SEGMENT_REC_START;
    dvcap::SplitFile sf;
    sf.path = L"C:\\out\\take-0000.dv";
    sf.nFrames = 120;
    r.splitFiles.push_back(sf);
    sf.path = L"C:\\out\\take-2006-01-02_10-00-05.dv";
    sf.nSegment = 1;
    sf.nFirst = 120;
    sf.nFrames = 372;
    sf.stRecorded = g.stRecorded;
    r.splitFiles.push_back(sf);

    const std::string json = dvcap::FormatReportJson(o, r);
    zvscen::JsonValue doc;
    std::string error;
    ASSERT_TRUE(zvscen::JsonReader::Parse(json, &doc, &error)) << error << "\n" << json;
    EXPECT_EQ(doc["schema"].text, "zvdvbuffer-capture-report");
    EXPECT_EQ(doc["version"].U(), 2u);
    EXPECT_EQ(doc["source"]["file"].text, "C:\\tapes\\\"odd\" name.dv");
    EXPECT_EQ(doc["source"]["system"].text, "625/50");
    const zvscen::JsonValue &st = doc["statistics"];
    ASSERT_EQ(st.kind, zvscen::JsonValue::Object);
    for (const char *name :
         {"offered", "stored", "dropped", "ignored", "skipped", "write_lost", "reserve_lost", "delivered",
          "no_timecode", "timecode_breaks", "write_failures", "bytes_written", "spill_free_bytes",
          "spill_reserve_bytes", "spill_limit_bytes", "spill_seconds_left"})
        EXPECT_EQ(st[name].kind, zvscen::JsonValue::Number) << name;
    EXPECT_EQ(st["offered"].U(), 500u);
    EXPECT_EQ(st["last_timecode"].text, "00:00:10:19");
    const zvscen::JsonValue &drops = doc["dropped_frames"]["frames"];
    ASSERT_EQ(drops.items.size(), 3u);
    EXPECT_EQ(drops.items[0]["frame"].U(), 10u);
    EXPECT_EQ(drops.items[1]["timecode"].text, "00:00:00:11");
    EXPECT_EQ(drops.items[2]["timecode"].kind, zvscen::JsonValue::Null);
    EXPECT_EQ(doc["dropped_frames"]["count"].U(), 3u);
    const zvscen::JsonValue &breaks = doc["timecode_breaks"]["breaks"];
    ASSERT_EQ(breaks.items.size(), 2u);
    EXPECT_EQ(breaks.items[0]["frame"].U(), 120u);
    EXPECT_EQ(breaks.items[0]["previous"].text, "00:00:04:00");
    EXPECT_EQ(breaks.items[0]["timecode"].text, "00:00:04:20");
    EXPECT_EQ(breaks.items[1]["timecode"].kind, zvscen::JsonValue::Null) << "a frame without a timecode";
    EXPECT_EQ(doc["events"]["frames_dropped"].U(), 1u);
    EXPECT_EQ(st["segments"].U(), 2u);
    EXPECT_EQ(st["damaged_frames"].U(), 1u);
    EXPECT_EQ(st["concealed_blocks"].U(), 25u);
    const zvscen::JsonValue &segs = doc["segments"];
    ASSERT_EQ(segs.items.size(), 2u);
    EXPECT_EQ(segs.items[0]["recorded"].kind, zvscen::JsonValue::Null) << "no date read";
    EXPECT_EQ(segs.items[0]["audio"].kind, zvscen::JsonValue::Null) << "no audio mode read";
    EXPECT_EQ(segs.items[0]["last_timecode"].text, "00:00:04:23");
    EXPECT_EQ(segs.items[0]["file"].text, "C:\\out\\take-0000.dv");
    EXPECT_EQ(segs.items[1]["first_frame"].U(), 125u);
    EXPECT_EQ(segs.items[1]["frames"].U(), 372u);
    EXPECT_EQ(segs.items[1]["last_timecode"].kind, zvscen::JsonValue::Null);
    EXPECT_EQ(segs.items[1]["recorded"].text, "2006-01-02T10:00:05");
    EXPECT_EQ(segs.items[1]["aspect"].text, "16:9");
    EXPECT_EQ(segs.items[1]["system"].text, "625/50");
    EXPECT_EQ(segs.items[1]["audio"]["sample_rate"].U(), 32000u);
    EXPECT_EQ(segs.items[1]["audio"]["bits"].U(), 12u);
    EXPECT_EQ(segs.items[1]["audio"]["channels"].U(), 4u);
    ASSERT_EQ(segs.items[1]["reasons"].items.size(), 2u);
    EXPECT_EQ(segs.items[1]["reasons"].items[0].text, "rec-start");
    EXPECT_EQ(segs.items[1]["reasons"].items[1].text, "datetime");
    const zvscen::JsonValue &dmg = doc["damaged_frames"];
    ASSERT_EQ(dmg.items.size(), 1u);
    EXPECT_EQ(dmg.items[0]["frame"].U(), 40u);
    EXPECT_EQ(dmg.items[0]["timecode"].text, "00:00:01:40");
    EXPECT_EQ(dmg.items[0]["concealed_blocks"].U(), 25u);
    ASSERT_EQ(dmg.items[0]["faults"].items.size(), 2u);
    EXPECT_EQ(dmg.items[0]["faults"].items[1].text, "audio-missing");
    const zvscen::JsonValue &files = doc["split"]["files"];
    ASSERT_EQ(files.items.size(), 2u);
    EXPECT_EQ(files.items[1]["first_output_frame"].U(), 120u);
    EXPECT_EQ(files.items[1]["frames"].U(), 372u);
    EXPECT_EQ(files.items[1]["recorded"].text, "2006-01-02T10:00:05");
    EXPECT_EQ(doc["split"]["on"].items[0].text, "rec-start");
    // The summary's table: a row per segment, and the damaged frames.
    const std::string summary = dvcap::FormatSummary(o, r);
    EXPECT_NE(summary.find("  segments                    : 2 ("), std::string::npos) << summary;
    EXPECT_NE(
        summary.find("00:00:05:00  no timecode  2006-01-02 10:00:05  16:9   32 kHz 12-bit 4 ch  rec start, "
                     "date/time"),
        std::string::npos)
        << summary;
    EXPECT_NE(summary.find("  damaged frames              : 1 (25 concealed video blocks), first at frame 40 "
                           "(00:00:01:40): concealed, audio missing"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("  split files                 : 2"), std::string::npos) << summary;

    // A module without the tape's lists: empty arrays, no table.
    r.bHaveSegments = false;
    r.segments.clear();
    r.damaged.clear();
    r.bSplit = false;
    r.splitFiles.clear();
    ASSERT_TRUE(zvscen::JsonReader::Parse(dvcap::FormatReportJson(o, r), &doc, &error)) << error;
    EXPECT_EQ(doc["segments"].kind, zvscen::JsonValue::Array);
    EXPECT_TRUE(doc["segments"].items.empty());
    EXPECT_TRUE(doc["damaged_frames"].items.empty());
    EXPECT_EQ(doc["split"].kind, zvscen::JsonValue::Null);
    EXPECT_EQ(dvcap::FormatSummary(o, r).find("segments  "), std::string::npos);

    // A module without the statistics: null where the figures would be, lists empty.
    r.bHaveStats = false;
    r.bHaveDropped = false;
    r.dropList.clear();
    ASSERT_TRUE(zvscen::JsonReader::Parse(dvcap::FormatReportJson(o, r), &doc, &error)) << error;
    EXPECT_EQ(doc["statistics"].kind, zvscen::JsonValue::Null);
    EXPECT_EQ(doc["dropped_frames"]["count"].kind, zvscen::JsonValue::Null);
    EXPECT_TRUE(doc["dropped_frames"]["frames"].items.empty());
    EXPECT_EQ(doc["timecode_breaks"]["breaks"].kind, zvscen::JsonValue::Array);
}

// The host reads a setting where the buffer does: the current user's, else the machine's.
TEST(HostSettings, UserBeforeMachine)
{
    const wchar_t kName[] = L"ZvHostSettingProbe";
    DeleteRaw(HKEY_CURRENT_USER, kName);
    DeleteRaw(HKEY_LOCAL_MACHINE, kName);
    const DWORD machine = 512, user = 256;
    WriteRaw(HKEY_LOCAL_MACHINE, kName, REG_DWORD, &machine, sizeof machine);
    DWORD dw = 0;
    EXPECT_TRUE(dvcap::ReadHostSetting(kName, &dw));
    EXPECT_EQ(dw, machine);
    WriteRaw(HKEY_CURRENT_USER, kName, REG_DWORD, &user, sizeof user);
    EXPECT_TRUE(dvcap::ReadHostSetting(kName, &dw));
    EXPECT_EQ(dw, user);
    DeleteRaw(HKEY_CURRENT_USER, kName);
    DeleteRaw(HKEY_LOCAL_MACHINE, kName);
    EXPECT_FALSE(dvcap::ReadHostSetting(kName, &dw));
}

// The host reads a setting as the buffer does: a REG_DWORD or 4 bytes of REG_BINARY
// (the buffer's own write-back) is a number; any other type or size counts as none (a
// string "5" read as bytes made a 53 MB reserve of it). The host's line before the run
// would otherwise name another reserve than the one the buffer keeps.
TEST(HostSettings, ReadOfNumbersOnlyAsTheBufferReadsIt)
{
    const wchar_t kName[] = L"ZvHostSettingProbe";
    const struct {
        const char *label;
        DWORD type;
        std::string bytes;
        bool bRead;
        DWORD dwValue;
    } rows[] = {
        {"a double word", REG_DWORD, std::string("\x00\x04\x00\x00", 4), true, 1024},
        {"4 bytes of binary", REG_BINARY, std::string("\x2c\x01\x00\x00", 4), true, 300},
        {"2 bytes of binary", REG_BINARY, std::string("\x00\x08", 2), false, 0},
        {"a quad word", REG_QWORD, std::string("\x00\x04\x00\x00\x00\x00\x00\x00", 8), false, 0},
        {"the string \"5\"", REG_SZ, std::string("5\0\0\0", 4), false, 0},
        {"4 bytes of another type", REG_EXPAND_SZ, std::string("\x2c\x01\x00\x00", 4), false, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        WriteRaw(HKEY_CURRENT_USER, kName, row.type, row.bytes.data(), static_cast<DWORD>(row.bytes.size()));
        DWORD dw = 0;
        EXPECT_EQ(dvcap::ReadHostSetting(kName, &dw), row.bRead);
        if (row.bRead) {
            EXPECT_EQ(dw, row.dwValue);
        }
        DeleteRaw(HKEY_CURRENT_USER, kName);
    }
}

// With a RAM tier the progress line says what of the backlog it holds, beside the spill
// files' part; without one (or from a module without it) the line is as before.
TEST(HostProgress, ProgressLineShowsTheRamTiersPart)
{
    dvcap::Progress p;
    p.dSeconds = 3.0;
    p.pszPhase = "capturing";
    p.nStored = 400;
    p.nDelivered = 100;
    p.nBacklog = 300;
    p.spill.cbBytes = 0;
    p.dStoreRate = 100;
    const std::string off = dvcap::FormatProgress(p);
    EXPECT_EQ(off, "   3.0 s  capturing  in    400  out    100  backlog   300 frames,     0.0 MB on disk "
                   "(0 files)  100.0 fps");
    p.bTier = true;
    p.nTierFrames = 300;
    p.cbTier = 300 * 120000ull; // 34.3 MB of 2^20 bytes
    EXPECT_EQ(dvcap::FormatProgress(p),
              "   3.0 s  capturing  in    400  out    100  backlog   300 frames,     0.0 MB "
              "on disk (0 files),   34.3 MB in RAM  100.0 fps");
}

namespace {

// A report of a finished run with the buffer's figures as a module of this header
// fills them, the RAM tier's among them.
dvcap::CaptureReport TierReport(ULONGLONG cbCapacity, ULONGLONG nPeakFrames, ULONGLONG nFiles)
{
    dvcap::CaptureReport r;
    r.hrBuild = r.hrRun = r.hrStop = S_OK;
    r.cbFrame = 120000;
    r.rtDuration = 333667;
    r.nRamTierMB = static_cast<LONG>(cbCapacity >> 20);
    r.bHaveStats = true;
    r.stats.cbSize = sizeof r.stats;
    r.stats.nOffered = r.stats.nStored = r.stats.nDelivered = 900;
    r.stats.nTierCapacityBytes = cbCapacity;
    r.stats.nPeakTierFrames = nPeakFrames;
    r.stats.nPeakTierBytes = nPeakFrames * 120000;
    r.stats.nFilesCreated = nFiles;
    r.stats.nBytesWritten = nFiles * 300 * 120000;
    return r;
}

std::string SummaryLine(const std::string &summary, const std::string &name)
{
    const size_t at = summary.find("  " + name);
    if (at == std::string::npos)
        return "";
    const size_t colon = summary.find(": ", at);
    return summary.substr(colon + 2, summary.find('\n', at) - colon - 2);
}

} // namespace

// The summary's "RAM tier" line for each way a run meets the tier: held in RAM, past it
// to spill files, turned off, refused by an older module, or a module whose figures stop
// before the tier's.
TEST(HostSummary, RamTierLineOnAndOff)
{
    dvcap::CaptureReport inRam = TierReport(256 * kMB, 480, 0);
    dvcap::CaptureReport spilled = TierReport(16 * kMB, 139, 3);
    dvcap::CaptureReport off = TierReport(0, 0, 3);
    off.nRamTierMB = 0;
    dvcap::CaptureReport refused = TierReport(0, 0, 3);
    refused.bRamTierRefused = true;
    refused.stats.cbSize = offsetof(ZVDVBUFFER_STATS, nTierFrames);
    dvcap::CaptureReport older = TierReport(0, 0, 3);
    older.stats.cbSize = offsetof(ZVDVBUFFER_STATS, nTierFrames);
    const struct {
        const char *label;
        const dvcap::CaptureReport *pReport;
        const char *line;
    } rows[] = {
        {"the backlog stayed in RAM", &inRam,
         "256.0 MB, peak 480 frames (54.9 MB) in RAM; no frame in a spill file"},
        {"the backlog passed the tier", &spilled,
         "16.0 MB, peak 139 frames (15.9 MB) in RAM; past it 103.0 MB written to 3 spill file(s)"},
        {"--ram 0", &off, "off (every frame through spill files)"},
        {"a module without a tier", &refused,
         "none: the module has no RAM tier (every frame through spill files)"},
        {"figures that stop before the tier's", &older, "256 MB asked; the module reports no figures of it"},
    };
    older.nRamTierMB = 256;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(dvcap::RamTierText(*row.pReport), row.line);
        EXPECT_EQ(SummaryLine(dvcap::FormatSummary(dvcap::CaptureOptions(), *row.pReport), "RAM tier"),
                  row.line);
    }
}

// The report's statistics carry the tier's five figures by the structure's names (null
// from a module whose statistics stop before them), and "ram_tier" what dvcap asked for.
TEST(HostReportJson, RamTierFiguresOnAndOff)
{
    dvcap::CaptureReport r = TierReport(64 * kMB, 200, 1);
    r.stats.nTierFrames = 5;
    r.stats.nTierBytes = 600000;
    zvscen::JsonValue doc;
    std::string error;
    ASSERT_TRUE(zvscen::JsonReader::Parse(dvcap::FormatReportJson(dvcap::CaptureOptions(), r), &doc, &error))
        << error;
    const zvscen::JsonValue &st = doc["statistics"];
    EXPECT_EQ(st["tier_frames"].U(), 5u);
    EXPECT_EQ(st["tier_bytes"].U(), 600000u);
    EXPECT_EQ(st["peak_tier_frames"].U(), 200u);
    EXPECT_EQ(st["peak_tier_bytes"].U(), 24000000u);
    EXPECT_EQ(st["tier_capacity_bytes"].U(), 64 * kMB);
    EXPECT_EQ(st["offered"].U(), 900u) << "the keys of before stay";
    EXPECT_EQ(st["bytes_written"].U(), 36000000u);
    EXPECT_EQ(doc["ram_tier"]["requested_mb"].U(), 64u);
    EXPECT_EQ(doc["ram_tier"]["refused"].kind, zvscen::JsonValue::Bool);
    EXPECT_FALSE(doc["ram_tier"]["refused"].b);

    r.stats.cbSize = offsetof(ZVDVBUFFER_STATS, nTierFrames);
    r.bRamTierRefused = true;
    r.nRamTierMB = -1;
    ASSERT_TRUE(zvscen::JsonReader::Parse(dvcap::FormatReportJson(dvcap::CaptureOptions(), r), &doc, &error))
        << error;
    for (const char *name :
         {"tier_frames", "tier_bytes", "peak_tier_frames", "peak_tier_bytes", "tier_capacity_bytes"})
        EXPECT_EQ(doc["statistics"][name].kind, zvscen::JsonValue::Null) << name;
    EXPECT_EQ(doc["ram_tier"]["requested_mb"].kind, zvscen::JsonValue::Null);
    EXPECT_TRUE(doc["ram_tier"]["refused"].b);
}

// The chart draws the tier's series and its size only for a run with a tier.
TEST(HostChart, RamTierSeriesOnlyWithATier)
{
    std::vector<dvcap::BacklogSample> samples;
    for (int i = 0; i < 100; ++i) {
        dvcap::BacklogSample s{i * 0.1, i * 3, i < 50 ? 0.0 : (i - 50) * 2.0};
        s.dRamMB = std::min(i * 3 * 0.1144, 16.0);
        samples.push_back(s);
    }
    const std::string on = dvcap::BuildBacklogChart(samples, {}, "tier", 1500, 16);
    EXPECT_EQ(Count(on, "<polyline"), 3u);
    EXPECT_EQ(Count(on, "#2e8b57"), 3u) << "the series, the level and the legend";
    EXPECT_NE(on.find("<title>RAM tier: 16.0 MB</title>"), std::string::npos);
    EXPECT_NE(on.find("spill files on disk, RAM tier (MB)"), std::string::npos);
    const std::string off = dvcap::BuildBacklogChart(samples, {}, "no tier", 1500, 0);
    EXPECT_EQ(Count(off, "<polyline"), 2u);
    EXPECT_EQ(Count(off, "#2e8b57"), 0u);
}
