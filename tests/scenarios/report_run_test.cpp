// The host's report of real runs through the registered module in Wine's graph: timecode
// breaks written into a tape are each found at their frame and nothing else is reported;
// tapes whose labels only wrap (the drop-frame minutes, midnight) report none; frames the
// buffer lost are listed with their frame numbers and timecodes, and every count agrees
// with the summary and with the frames missing from the output. The report is read back
// from the file the host wrote.
#include "tests/scenarios/json_reader.h"
#include "tests/scenarios/scenario_fixture.h"

#include "dv_clip.h"
#include "tests/support/test_filters.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

using namespace zvscen;

namespace {

// Writes frames [0, nFrames) of the clip to a raw DV file.
void WriteClipFile(const std::wstring &path, const dvgen::ClipOptions &co, LONG nFrames)
{
    const dvgen::DvClip clip(co);
    std::vector<std::uint8_t> frame(clip.FrameBytes());
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (LONG n = 0; n < nFrames; ++n) {
        clip.RenderFrame(n, frame.data());
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr));
    }
    CloseHandle(h);
}

// Removes a directory and the files in it (a run's spill directory made inside a
// TempDir, which removes only its own files).
void RemoveDirectoryAndFiles(const std::wstring &dir)
{
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileW((dir + L"\\" + fd.cFileName).c_str());
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }
    RemoveDirectoryW(dir.c_str());
}

std::string Tc(LONG nPacked)
{
    const std::wstring w = dvcap::FormatPackedTimecode(nPacked);
    return std::string(w.begin(), w.end());
}

// The run, and its JSON report as the host writes it to a file and a user reads it back.
void RunAndReport(const TempDir &dir, const dvcap::CaptureOptions &o, dvcap::CaptureReport *pReport,
                  JsonValue *pDoc, dvcap::CaptureObserver *pObserver = nullptr)
{
    dvcap::CaptureRun run(o);
    run.SetObserver(pObserver);
    run.Execute(pReport);
    const std::wstring path = dir.File(L"report.json");
    ASSERT_EQ(dvcap::WriteTextFile(path, dvcap::FormatReportJson(o, *pReport)), S_OK);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string text(1 << 20, '\0');
    DWORD n = 0;
    ReadFile(h, &text[0], static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(h);
    text.resize(n);
    std::string error;
    ASSERT_TRUE(JsonReader::Parse(text, pDoc, &error)) << error << "\n" << text;
    ASSERT_EQ((*pDoc)["statistics"].kind, JsonValue::Object) << "the module reports no statistics";
}

// offered = stored + dropped + ignored + skipped, and the rest of the report agrees with
// the buffer's own figures and IAMDroppedFrames.
void ExpectCountsAgree(const dvcap::CaptureReport &r, const JsonValue &doc)
{
    const ZVDVBUFFER_STATS &st = r.stats;
    EXPECT_EQ(st.nOffered, st.nStored + st.nDropped + st.nIgnored + st.nSkipped);
    const JsonValue &js = doc["statistics"];
    EXPECT_EQ(js["offered"].U(), st.nOffered);
    EXPECT_EQ(js["stored"].U(), st.nStored);
    EXPECT_EQ(js["dropped"].U(), st.nDropped);
    EXPECT_EQ(js["write_lost"].U(), st.nWriteLost);
    EXPECT_EQ(js["timecode_breaks"].U(), st.nTimecodeBreaks);
    const ULONGLONG nLost = st.nDropped + st.nWriteLost + st.nReserveLost;
    ASSERT_TRUE(r.bHaveDropped);
    EXPECT_EQ(static_cast<ULONGLONG>(r.nAmDropped), nLost);
    EXPECT_EQ(static_cast<ULONGLONG>(r.nAmNotDropped), st.nStored - st.nWriteLost - st.nReserveLost);
    EXPECT_EQ(doc["dropped_frames"]["count"].U(), nLost);
    EXPECT_EQ(doc["dropped_frames"]["frames"].items.size(), std::min<ULONGLONG>(nLost, 256));
}

struct BreakCase {
    const char *label;
    bool bPal;
    dvgen::Timecode start;
    const char *pszBreak; // as dvgen --break takes it
    LONG nFrame;          // where it is
};

class ScenarioTimecodeBreak : public testing::TestWithParam<BreakCase> {};

} // namespace

// Each kind of break, written into the tape at a frame: the buffer reports exactly that
// one, at that frame, with the labels on both sides; nothing lost, no frame without a
// timecode, and the stream stored whole through it.
TEST_P(ScenarioTimecodeBreak, FoundAtItsFrameAndNothingElse)
{
    const BreakCase &c = GetParam();
    TempDir dir(std::string("break-") + c.label);
    constexpr LONG kFrames = 300;
    dvgen::ClipOptions co;
    co.system = c.bPal ? dvgen::DvSystem::Pal : dvgen::DvSystem::Ntsc;
    co.start = c.start;
    dvgen::TimecodeBreak b;
    ASSERT_TRUE(dvgen::ParseTimecodeBreak(c.pszBreak, &b));
    co.breaks.push_back(b);
    const std::wstring input = dir.File(L"tape.dv");
    WriteClipFile(input, co, kFrames);
    const dvgen::DvClip clip(co);

    const ScopedHostSetting halves("DVBufferSize", HalfFramesFor(kQuickSourceFps, 0.5));
    dvcap::CaptureOptions o = RunOptions(dir);
    o.inputFile = input;
    o.dSourceFps = kQuickSourceFps;
    dvcap::CaptureReport r;
    JsonValue doc;
    RunAndReport(dir, o, &r, &doc);
    SCOPED_TRACE(Describe(o, r));
    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    EXPECT_EQ(r.ExitCode(), 0);
    ExpectCountsAgree(r, doc);

    const JsonValue &st = doc["statistics"];
    EXPECT_EQ(st["offered"].U(), static_cast<ULONGLONG>(kFrames));
    EXPECT_EQ(st["dropped"].U(), 0u);
    EXPECT_EQ(st["no_timecode"].U(), 0u);
    EXPECT_EQ(st["timecode_breaks"].U(), 1u);
    EXPECT_EQ(st["last_timecode"].text, dvgen::FormatTimecode(clip.TimecodeOf(kFrames - 1)));
    const JsonValue &breaks = doc["timecode_breaks"]["breaks"];
    ASSERT_EQ(breaks.items.size(), 1u);
    EXPECT_EQ(breaks.items[0]["frame"].U(), static_cast<ULONGLONG>(c.nFrame));
    EXPECT_EQ(breaks.items[0]["previous"].text, dvgen::FormatTimecode(clip.TimecodeOf(c.nFrame - 1)));
    EXPECT_EQ(breaks.items[0]["timecode"].text, dvgen::FormatTimecode(clip.TimecodeOf(c.nFrame)));
    EXPECT_TRUE(doc["dropped_frames"]["frames"].items.empty());
    // The summary names it too.
    EXPECT_NE(dvcap::FormatSummary(o, r).find("timecode breaks             : 1 (first at frame " +
                                              std::to_string(c.nFrame) + ": "),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ScenarioTimecodeBreak,
    testing::Values(BreakCase{"jump", false, {0, 10, 0, 0}, "jump:120:45", 120},
                    BreakCase{"repeat", true, {2, 0, 0, 0}, "repeat:150", 150},
                    BreakCase{"step-back", true, {1, 0, 0, 0}, "back:90:30", 90},
                    BreakCase{"jump-across-the-dropped-labels", false, {0, 0, 59, 0}, "jump:25:4", 25}),
    [](const testing::TestParamInfo<BreakCase> &info) {
        std::string name = info.param.label;
        for (char &ch : name)
            if (ch == '-')
                ch = '_';
        return name;
    });

// Labels that only wrap are no break: 525/60 with its drop-frame numbering across minute
// 10 (which keeps labels 0 and 1) and minute 11 (which skips them), 625/50 across midnight.
TEST(ScenarioReport, WrappingLabelsAreNoBreak)
{
    const struct {
        const char *label;
        bool bPal;
        LONG nStartTimecode; // packed
        LONG nFrames;
    } cases[] = {
        // 00:09:59:00 to past 00:11:00:02: 61 s and a few frames.
        {"525/60 across minutes 10 and 11", false, 95900, 1860},
        {"625/50 across midnight", true, 23595800, 150},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir("nobreak");
        const ScopedHostSetting halves("DVBufferSize", HalfFramesFor(kQuickSourceFps, 0.5));
        dvcap::CaptureOptions o = RunOptions(dir);
        o.bPal = c.bPal;
        o.nFrames = c.nFrames;
        o.nStartTimecode = c.nStartTimecode;
        o.dSourceFps = kQuickSourceFps;
        dvcap::CaptureReport r;
        JsonValue doc;
        RunAndReport(dir, o, &r, &doc);
        SCOPED_TRACE(Describe(o, r));
        ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
        EXPECT_EQ(r.ExitCode(), 0);
        ExpectCountsAgree(r, doc);
        const JsonValue &st = doc["statistics"];
        EXPECT_EQ(st["offered"].U(), static_cast<ULONGLONG>(c.nFrames));
        EXPECT_EQ(st["timecode_breaks"].U(), 0u);
        EXPECT_EQ(st["no_timecode"].U(), 0u);
        EXPECT_TRUE(doc["timecode_breaks"]["breaks"].items.empty());
        dvcap::TapeIndex tape;
        ASSERT_EQ(tape.LoadClip(c.bPal, c.nFrames, c.nStartTimecode), S_OK);
        EXPECT_EQ(st["last_timecode"].text, Tc(tape.TimecodeOf(c.nFrames - 1)));
    }
    // The first case did pass the two minutes.
    dvcap::TapeIndex ntsc;
    ASSERT_EQ(ntsc.LoadClip(false, 1860, 95900), S_OK);
    EXPECT_GE(ntsc.TimecodeOf(1859), 110002) << Tc(ntsc.TimecodeOf(1859));
}

namespace {

struct LossCase {
    const char *label;
    bool bFullBuffer; // halves of one frame and a source as fast as the graph takes
                      // frames: the buffer drops (both halves full); else a spill
                      // directory that appears only after 100 frames: writes fail
    LONG nFrames;
};

class ScenarioLostFrames : public testing::TestWithParam<LossCase> {};

} // namespace

// Frames the buffer lost, of either class: the report lists them by frame number, each
// with its tape timecode, they are the frames missing from the output, and the counts
// agree with the summary and IAMDroppedFrames.
TEST_P(ScenarioLostFrames, DropListAgreesWithTheSummaryAndTheOutput)
{
    const LossCase &c = GetParam();
    TempDir dir(std::string("droplist-") + c.label);
    const std::wstring missing = dir.File(L"later");
    // Left by an earlier process of the same id (the system reuses them).
    RemoveDirectoryAndFiles(missing);
    dvcap::CaptureOptions o = RunOptions(dir);
    o.nFrames = c.nFrames;
    o.nStartTimecode = 1000000; // 01:00:00:00
    o.nTimeoutSeconds = 120;
    std::unique_ptr<ScopedHostSetting> halves;
    std::unique_ptr<CreateDirLater> creator;
    if (c.bFullBuffer) {
        o.bFast = true;
        halves.reset(new ScopedHostSetting("DVBufferSize", 1));
    } else {
        o.spillPath = missing + L"\\take.dat";
        o.bForce = true; // refused otherwise: the directory is missing at the start
        // 300 frames a second into halves of 0.2 s: the failed creations slow the
        // writer, and at 1000 a second into halves of 16 frames two busy cores made the
        // buffer drop frames besides (24 in one run).
        o.dSourceFps = 300;
        halves.reset(new ScopedHostSetting("DVBufferSize", HalfFramesFor(300, 0.2)));
        creator.reset(new CreateDirLater(missing, 100));
    }
    dvcap::CaptureReport r;
    JsonValue doc;
    RunAndReport(dir, o, &r, &doc, creator.get());
    SCOPED_TRACE(Describe(o, r));
    RemoveDirectoryAndFiles(missing);
    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    ExpectCountsAgree(r, doc);
    const ZVDVBUFFER_STATS &st = r.stats;
    EXPECT_EQ(st.nOffered, static_cast<ULONGLONG>(c.nFrames));
    const ULONGLONG nLost = st.nDropped + st.nWriteLost + st.nReserveLost;
    if (c.bFullBuffer) {
        ASSERT_GT(st.nDropped, 0u) << "the writer kept up with one-frame halves";
        EXPECT_EQ(st.nWriteLost, 0u);
    } else {
        ASSERT_GT(st.nWriteLost, 0u) << "no write failed: the directory was there from the start?";
        EXPECT_GT(st.nWriteFailures, 0u);
        EXPECT_EQ(st.nDropped, 0u) << "halves of 0.2 s at this pace";
    }

    // The list holds the frames the output lacks, in order, with the labels they carry
    // on the tape. The verdict names the first stretches of lost frames: the list's
    // first entries are theirs.
    dvcap::TapeIndex tape;
    ASSERT_EQ(tape.LoadClip(false, c.nFrames, o.nStartTimecode), S_OK);
    std::vector<ULONGLONG> listed;
    const JsonValue &frames = doc["dropped_frames"]["frames"];
    for (size_t i = 0; i < frames.items.size(); ++i) {
        const ULONGLONG n = frames.items[i]["frame"].U();
        EXPECT_TRUE(i == 0 || n > listed.back()) << "in the order lost, each once";
        EXPECT_LT(n, st.nOffered);
        EXPECT_EQ(frames.items[i]["timecode"].text, Tc(tape.TimecodeOf(static_cast<LONG>(n)))) << n;
        listed.push_back(n);
    }
    std::vector<ULONGLONG> missingFromOutput;
    for (const dvcap::FrameSegment &f : r.check.lostStretches)
        for (LONG n = f.first; n < f.end; ++n)
            missingFromOutput.push_back(static_cast<ULONGLONG>(n));
    EXPECT_EQ(static_cast<ULONGLONG>(r.check.nLost), nLost);
    const size_t nCompare = std::min(listed.size(), missingFromOutput.size());
    EXPECT_GT(nCompare, 0u);
    EXPECT_TRUE(std::equal(listed.begin(), listed.begin() + nCompare, missingFromOutput.begin()));

    // The summary's classes say the same.
    const std::string summary = dvcap::FormatSummary(o, r);
    EXPECT_NE(summary.find("buffer: frames offered      : " + std::to_string(c.nFrames) + "\n"),
              std::string::npos);
    EXPECT_NE(summary.find("buffer: dropped (full)      : " + std::to_string(st.nDropped) + "\n"),
              std::string::npos);
    EXPECT_NE(summary.find("buffer: lost, failed writes : " + std::to_string(st.nWriteLost)),
              std::string::npos);
    EXPECT_NE(summary.find("frames lost                 : " + std::to_string(nLost)), std::string::npos);
    // The chart marks the losses the samples saw.
    if (!r.samples.empty() && r.samples.back().nDropped > 0) {
        EXPECT_NE(dvcap::BuildBacklogChart(r.samples, r.events, "t").find("frame(s) lost</title>"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, ScenarioLostFrames,
                         testing::Values(LossCase{"full_buffer", true, 1200},
                                         LossCase{"failed_writes", false, 600}),
                         [](const testing::TestParamInfo<LossCase> &info) {
                             return std::string(info.param.label);
                         });

// The disk guard's options reach the buffer object itself (IZVDVBuffer4), never the
// host's key: during the run the key holds what the host had set, the buffer uses the
// run's values, the line before the run names them, and the key is untouched after.
TEST(ScenarioReport, SpillReserveAndLimitSetForTheRunOnly)
{
    TempDir dir("guard-options");
    const std::wstring key = dvcap::HostSettingsKey();
    // A reserve the host had set before; no limit.
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                              nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    const DWORD dwOld = 4096;
    ASSERT_EQ(RegSetValueExW(hKey, L"SpillReserveMB", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&dwOld),
                             sizeof dwOld),
              ERROR_SUCCESS);
    RegDeleteValueW(hKey, L"SpillLimitMB");

    class Watch final : public dvcap::CaptureObserver {
      public:
        void OnProgress(const dvcap::Progress &) override
        {
            if (m_bRead)
                return;
            m_bRead = true;
            m_bReserve = dvcap::ReadHostSetting(L"SpillReserveMB", &m_dwReserve);
            m_bLimit = dvcap::ReadHostSetting(L"SpillLimitMB", &m_dwLimit);
        }
        void OnEvent(double, const std::string &) override {}
        void OnNotice(const std::string &line) override { m_notices.push_back(line); }
        bool m_bRead = false, m_bReserve = false, m_bLimit = false;
        DWORD m_dwReserve = 0, m_dwLimit = 0;
        std::vector<std::string> m_notices;
    } watch;

    const ScopedHostSetting halves("DVBufferSize", HalfFramesFor(kQuickSourceFps, 0.5));
    dvcap::CaptureOptions o = RunOptions(dir);
    o.nFrames = 200;
    o.dSourceFps = kQuickSourceFps;
    o.nSpillReserveMB = 300;
    o.nSpillLimitMB = 2048;
    dvcap::CaptureReport r;
    JsonValue doc;
    RunAndReport(dir, o, &r, &doc, &watch);
    SCOPED_TRACE(Describe(o, r));
    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    EXPECT_EQ(r.ExitCode(), 0);

    EXPECT_TRUE(watch.m_bRead);
    EXPECT_TRUE(watch.m_bReserve && watch.m_dwReserve == dwOld) << "the key changed: " << watch.m_dwReserve;
    EXPECT_FALSE(watch.m_bLimit) << "a limit was written: " << watch.m_dwLimit;
    ASSERT_EQ(watch.m_notices.size(), 1u);
    EXPECT_EQ(watch.m_notices[0].rfind("spill volume: ", 0), 0u) << watch.m_notices[0];
    EXPECT_NE(watch.m_notices[0].find("the 300 MB reserve"), std::string::npos) << watch.m_notices[0];
    EXPECT_EQ(r.spillVolume.cbReserve, 300ull << 20);
    EXPECT_EQ(r.spillVolume.cbLimit, 2048ull << 20);
    EXPECT_EQ(doc["spill_volume"]["reserve_bytes"].U(), 300ull << 20);
    // The buffer used the run's values.
    ASSERT_TRUE(r.bHaveStats);
    EXPECT_EQ(r.stats.nSpillReserveBytes, 300ull << 20);
    EXPECT_EQ(r.stats.nSpillLimitBytes, 2048ull << 20);

    // Untouched: the host's own reserve, and no limit.
    DWORD dw = 0, cb = sizeof dw;
    EXPECT_EQ(RegQueryValueExW(hKey, L"SpillReserveMB", nullptr, nullptr, reinterpret_cast<BYTE *>(&dw), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(dw, dwOld);
    EXPECT_EQ(RegQueryValueExW(hKey, L"SpillLimitMB", nullptr, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    RegDeleteValueW(hKey, L"SpillReserveMB");
    RegCloseKey(hKey);
}

// The reserve and limit dvcap announces before the run are the ones the buffer answers
// it will use (IZVDVBuffer4::GetRunSetting), whatever the host's key holds: a negative
// value or a string there is none to the buffer, so the default 1 GB reserve applies
// (dvcap once announced a 4 PB reserve for 0xFFFFFFFF and 53 MB for the string "5").
TEST(ScenarioReport, SpillVolumeLineNamesTheBuffersOwnSettings)
{
    const struct {
        const char *label;
        DWORD dwType;
        std::string bytes;
    } rows[] = {
        {"0xFFFFFFFF", REG_DWORD, std::string("\xff\xff\xff\xff", 4)},
        {"the string 5", REG_SZ, std::string("5\0\0\0", 4)},
    };
    const std::wstring key = dvcap::HostSettingsKey();
    const ScopedHostSetting halves("DVBufferSize", HalfFramesFor(kQuickSourceFps, 0.5));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir("volume-line");
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &hKey, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(hKey, L"SpillReserveMB", 0, row.dwType,
                                 reinterpret_cast<const BYTE *>(row.bytes.data()),
                                 static_cast<DWORD>(row.bytes.size())),
                  ERROR_SUCCESS);
        class Notices final : public dvcap::CaptureObserver {
          public:
            void OnProgress(const dvcap::Progress &) override {}
            void OnEvent(double, const std::string &) override {}
            void OnNotice(const std::string &line) override { m_lines.push_back(line); }
            std::vector<std::string> m_lines;
        } notices;
        dvcap::CaptureOptions o = RunOptions(dir);
        o.nFrames = 60;
        o.dSourceFps = kQuickSourceFps;
        dvcap::CaptureReport r;
        {
            dvcap::CaptureRun run(o);
            run.SetObserver(&notices);
            run.Execute(&r);
        }
        RegDeleteValueW(hKey, L"SpillReserveMB");
        RegCloseKey(hKey);
        ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
        EXPECT_EQ(r.spillVolume.cbReserve, 1ull << 30);
        ASSERT_FALSE(notices.m_lines.empty());
        if (SUCCEEDED(r.spillVolume.hr)) {
            EXPECT_NE(notices.m_lines[0].find("the 1 GB reserve"), std::string::npos) << notices.m_lines[0];
        }
        ASSERT_TRUE(r.bHaveStats);
        EXPECT_EQ(r.stats.nSpillReserveBytes, 1ull << 30) << "the buffer's own reserve";
    }
}

namespace {

// Posts the buffer's five event codes into the run's own graph, through the graph
// manager's IMediaEventSink, once the run is under way: a stand-in for a buffer that
// posts them itself, so that the host's reading is tested against Wine's event queue.
class PostBufferEvents final : public dvcap::CaptureObserver {
  public:
    explicit PostBufferEvents(IBaseFilter *pInGraph) : m_pInGraph(pInGraph) {}
    void OnProgress(const dvcap::Progress &) override
    {
        if (m_bPosted)
            return;
        m_bPosted = true;
        FILTER_INFO fi = {};
        ASSERT_EQ(m_pInGraph->QueryFilterInfo(&fi), S_OK);
        ASSERT_NE(fi.pGraph, nullptr);
        zv::ComPtr<IMediaEventSink> sink;
        const HRESULT hr = fi.pGraph->QueryInterface(IID_IMediaEventSink, sink.AssignVoid());
        fi.pGraph->Release();
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(sink->Notify(EC_ZVDVBUFFER_FRAMES_DROPPED, 7, 1000105), S_OK);
        EXPECT_EQ(sink->Notify(EC_ZVDVBUFFER_TIMECODE_BREAK, 2, 1000210), S_OK);
        EXPECT_EQ(sink->Notify(EC_ZVDVBUFFER_FRAMES_DROPPED, 5, -1), S_OK);
        EXPECT_EQ(sink->Notify(EC_ZVDVBUFFER_SPILL_WRITE_FAILED, ERROR_DISK_FULL, 3), S_OK);
        EXPECT_EQ(sink->Notify(EC_ZVDVBUFFER_DISK_RESERVE, 64, 900), S_OK);
        EXPECT_EQ(sink->Notify(EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE, ERROR_PATH_NOT_FOUND, 0), S_OK);
    }
    void OnEvent(double, const std::string &what) override { m_lines.push_back(what); }
    bool Shown(const std::string &line) const
    {
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    bool m_bPosted = false;
    std::vector<std::string> m_lines;

  private:
    IBaseFilter *m_pInGraph;
};

} // namespace

// The buffer's events, as the host's message loop takes them from the graph: each code
// counted, the frames they name summed, each shown in words, and none of them taken for
// a steering event of the chart.
TEST(ScenarioReport, BufferEventsAreCountedAndShown)
{
    TempDir dir("buffer-events");
    zvtest::TestSinkConfig sinkCfg;
    zvtest::TestSink *pSink = nullptr;
    ASSERT_EQ(zvtest::TestSink::Create(sinkCfg, &pSink), S_OK);
    dvcap::CaptureOptions o = RunOptions(dir);
    o.nFrames = 60;
    o.dSourceFps = 100; // a few samples long
    dvcap::CaptureReport r;
    JsonValue doc;
    PostBufferEvents poster(pSink);
    {
        dvcap::CaptureRun run(o);
        run.SetCustomSink(pSink);
        run.SetObserver(&poster);
        run.Execute(&r);
    }
    pSink->Release();
    SCOPED_TRACE(Describe(o, r));
    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    ASSERT_TRUE(poster.m_bPosted);
    const dvcap::BufferEventCounts &e = r.bufferEvents;
    EXPECT_EQ(e.nFramesDropped, 2);
    EXPECT_EQ(e.nDroppedFrames, 12u);
    EXPECT_EQ(e.nTimecodeBreak, 1);
    EXPECT_EQ(e.nSpillWriteFailed, 1);
    EXPECT_EQ(e.nDiskReserve, 1);
    EXPECT_EQ(e.nSpillDirUnusable, 1);
    EXPECT_TRUE(poster.Shown("buffer dropped 7 frame(s) at 01:00:01:05"));
    EXPECT_TRUE(poster.Shown("buffer dropped 5 frame(s)"));
    EXPECT_TRUE(poster.Shown("timecode break before 01:00:02:10 (2 breaks)"));
    EXPECT_TRUE(poster.Shown("spill write failed (error 112), 3 frame(s) lost"));
    EXPECT_TRUE(poster.Shown("disk guard: 64 frame(s) not written, 900 MB free"));
    EXPECT_TRUE(poster.Shown("spill directory unusable (error 3)"));
    for (const dvcap::ChartEvent &ce : r.events)
        EXPECT_EQ(ce.label.find("buffer dropped"), std::string::npos) << ce.label;
    EXPECT_NE(dvcap::FormatSummary(o, r).find(
                  "buffer events               : 2 dropped, 1 breaks, 1 write failures, "
                  "1 disk guard, 1 spill dir unusable"),
              std::string::npos);
    const std::string json = dvcap::FormatReportJson(o, r);
    std::string error;
    ASSERT_TRUE(JsonReader::Parse(json, &doc, &error)) << error;
    EXPECT_EQ(doc["events"]["frames_dropped"].U(), 2u);
    EXPECT_EQ(doc["events"]["spill_dir_unusable"].U(), 1u);
}

// A pause, a rewind and lost frames in one run: the drop list names each lost frame by
// its run frame number and by the label it carries on the tape, after the resume too
// (the run's frames map to the tape's through the frames the buffer ignored while paused
// and skipped while resuming). Every label listed is one the output lacks, and with the
// whole list at hand they are exactly the labels the output lacks.
TEST(ScenarioReport, DropListLabelsThroughAPauseAndARewind)
{
    TempDir dir("droplist-rewind");
    // Drops near every other frame: the list's first 256 reach past the resume.
    constexpr LONG kFrames = 1000;
    dvcap::CaptureOptions o = RunOptions(dir);
    o.nFrames = kFrames;
    o.nStartTimecode = 1000000; // 01:00:00:00
    o.nTimeoutSeconds = 120;
    o.bFast = true; // with halves of one frame: the buffer drops
    // Early, so that the drops before the pause leave room in the list's 256 entries for
    // those after the resume: on a busy machine a pause asked for at 300 landed at frame
    // 334, after 278 drops.
    ASSERT_TRUE(dvcap::ParseTapePosition(L"100", &o.pauseAt));
    ASSERT_TRUE(dvcap::ParseTapePosition(L"30", &o.rewindTo));
    const ScopedHostSetting halves("DVBufferSize", 1);
    dvcap::CaptureReport r;
    JsonValue doc;
    RunAndReport(dir, o, &r, &doc);
    SCOPED_TRACE(Describe(o, r));
    ASSERT_EQ(r.hrBuild, S_OK) << r.buildStep;
    ASSERT_TRUE(r.bPaused && r.bResumed);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    ExpectCountsAgree(r, doc);
    const ZVDVBUFFER_STATS &st = r.stats;
    ASSERT_GT(st.nDropped, 0u) << "the writer kept up with one-frame halves";
    ASSERT_GT(st.nSkipped, 0u);

    dvcap::TapeIndex tape;
    ASSERT_EQ(tape.LoadClip(false, kFrames, o.nStartTimecode), S_OK);
    ASSERT_EQ(tape.ComputeHashes(kFrames), S_OK);
    std::map<std::uint64_t, LONG> frameOf;
    for (LONG n = 0; n < kFrames; ++n)
        frameOf[tape.Hashes()[static_cast<size_t>(n)]] = n;
    std::set<LONG> stored, lostLabels;
    for (std::uint64_t h : r.outHashes)
        if (frameOf.count(h))
            stored.insert(frameOf[h]);
    for (const dvcap::FrameSegment &s : r.expected.segments)
        for (LONG n = s.first; n < s.end; ++n)
            if (s.bRequired && !stored.count(n))
                lostLabels.insert(tape.TimecodeOf(n));

    const JsonValue &frames = doc["dropped_frames"]["frames"];
    std::set<LONG> listedLabels;
    size_t nAfterResume = 0, nUnknown = 0;
    for (size_t i = 0; i < frames.items.size(); ++i) {
        const ULONGLONG k = frames.items[i]["frame"].U();
        const JsonValue &tc = frames.items[i]["timecode"];
        if (tc.kind != JsonValue::String) {
            // Only a frame on the edge of the pause may be of unknown place.
            ++nUnknown;
            EXPECT_GE(k, static_cast<ULONGLONG>(r.nPauseFrameLo)) << "frame " << k << " has no label";
            continue;
        }

        dvcap::TapePosition p;
        ASSERT_TRUE(dvcap::ParseTapePosition(std::wstring(tc.text.begin(), tc.text.end()).c_str(), &p));
        const LONG n = tape.FrameOfTimecode(p.nPackedTimecode);
        ASSERT_GE(n, 0) << tc.text;
        EXPECT_FALSE(stored.count(n))
            << "run frame " << k << " listed as " << tc.text << ", which was stored";
        listedLabels.insert(p.nPackedTimecode);
        if (k >= static_cast<ULONGLONG>(r.nPauseFrameHi))
            ++nAfterResume;
    }
    // Unless the list's entries all went to drops before the resume (one-frame halves
    // on two busy cores dropped 263 frames before a pause that landed at frame 266).
    const bool bFullBeforeResume = frames.items.size() >= 256 &&
                                   frames.items.back()["frame"].U() < static_cast<ULONGLONG>(r.nPauseFrameHi);
    if (!bFullBeforeResume) {
        EXPECT_GT(nAfterResume, 0u) << "no frame after the resume listed with its label";
    }
    EXPECT_LE(nUnknown, 2u);
    if (st.nDropped <= 256 && nUnknown == 0) {
        EXPECT_EQ(listedLabels, lostLabels);
    }
}
