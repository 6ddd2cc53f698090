// The capture host's own logic, without a graph: the frame-for-frame verdict, the
// command line, the spill file names it measures, and the chart.
#include "tests/scenarios/scenario_fixture.h"

#include "backlog_chart.h"
#include "capture_run.h"
#include "dvcap_options.h"
#include "frame_check.h"
#include "property_frame.h"

#include <cstring>
#include <functional>
#include <map>

namespace {

// One frame's length in the 100 ns units of the start times: 1001/30000 s is 333,666.7 of them,
// rounded up to 333667.
constexpr LONGLONG kD = 333667;

// Builds the start times that CompareOutput takes as gapless: frame k starts at exactly k x kD.
// Starts(4) gives 0, 333667, 667334 and 1001001; Starts(0) gives an empty list, which the "nothing
// out" row needs.
std::vector<LONGLONG> Starts(size_t n)
{
    std::vector<LONGLONG> s;
    for (size_t k = 0; k < n; ++k)
        s.push_back(static_cast<LONGLONG>(k) * kD);
    return s;
}

} // namespace

// The verdict on the output: which frames are lost, which are altered or out of place.
TEST(HostCheck, CompareOutputTable)
{
    // Source frames 0..9 hash to 100..109.
    std::vector<std::uint64_t> src;
    // The hash is 100 plus the frame number, so a row's output can be read back as source frames:
    // 103 is frame 3, and 999 matches no source frame.
    for (int i = 0; i < 10; ++i)
        src.push_back(100 + i);
    // Add takes a half-open range of source frames and whether they are required: (0, 10, true)
    // covers frames 0 to 9, and a missing one counts as lost.
    dvcap::ExpectedStream all;
    all.Add(0, 10, true);
    dvcap::ExpectedStream optionalEdge; // frames 8 and 9 may be missing
    optionalEdge.Add(0, 8, true);
    optionalEdge.Add(8, 10, false);
    dvcap::ExpectedStream skip; // frames 3..5 skipped by a wind forward
    // Frames 3 to 5 lie in neither range, which differs from an optional range: their absence is
    // no loss, but one that is stored counts as unexpected, as the 103 in "skipped stretch stored"
    // does.
    skip.Add(0, 3, true);
    skip.Add(6, 10, true);

    // nFirstLost is a source frame number, while nFirstUnexpected is a position in the output; -1
    // means there is none. In "swapped pair" the 102 is matched first, so source frame 1 counts as
    // lost, and the late 101 is unexpected at output position 2. nStretches counts runs of lost
    // frames: in "two stretches lost" frames 1-2 and 5-6 are gone, which makes 4 lost in 2
    // stretches.
    const struct {
        const char *label;
        const dvcap::ExpectedStream *expected;
        std::vector<std::uint64_t> out;
        LONG nLost, nUnexpected, nFirstLost, nFirstUnexpected, nStretches;
    } rows[] = {
        {"identical", &all, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 0, 0, -1, -1, 0},
        {"one lost", &all, {100, 101, 103, 104, 105, 106, 107, 108, 109}, 1, 0, 2, -1, 1},
        {"two stretches lost", &all, {100, 103, 104, 107, 108, 109}, 4, 0, 1, -1, 2},
        {"tail lost", &all, {100, 101, 102}, 7, 0, 3, -1, 1},
        {"altered frame", &all, {100, 101, 999, 103, 104, 105, 106, 107, 108, 109}, 1, 1, 2, 2, 1},
        {"duplicated frame", &all, {100, 101, 102, 102, 103, 104, 105, 106, 107, 108, 109}, 0, 1, -1, 3, 0},
        {"swapped pair", &all, {100, 102, 101, 103, 104, 105, 106, 107, 108, 109}, 1, 1, 1, 2, 1},
        {"optional tail missing", &optionalEdge, {100, 101, 102, 103, 104, 105, 106, 107}, 0, 0, -1, -1, 0},
        {"optional tail present",
         &optionalEdge,
         {100, 101, 102, 103, 104, 105, 106, 107, 108, 109},
         0,
         0,
         -1,
         -1,
         0},
        {"skipped stretch absent", &skip, {100, 101, 102, 106, 107, 108, 109}, 0, 0, -1, -1, 0},
        {"skipped stretch stored", &skip, {100, 101, 102, 103, 106, 107, 108, 109}, 0, 1, -1, 3, 0},
        {"nothing out", &all, {}, 10, 0, 0, -1, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        // The start times are made from the output's own length, so they run without a gap even
        // where frames are lost, and the rows test the hashes alone.
        const dvcap::CheckResult r =
            dvcap::CompareOutput(src, *row.expected, row.out, Starts(row.out.size()), kD);
        EXPECT_EQ(r.nLost, row.nLost);
        EXPECT_EQ(r.nUnexpected, row.nUnexpected);
        EXPECT_EQ(r.nFirstLost, row.nFirstLost);
        EXPECT_EQ(r.nFirstUnexpected, row.nFirstUnexpected);
        EXPECT_EQ(r.nLostStretches, row.nStretches);
        // Each output frame is either matched or unexpected, so the two counts must add up to the
        // output's size. For "altered frame" that is 9 + 1 = 10.
        EXPECT_EQ(r.nMatched + r.nUnexpected, static_cast<LONG>(row.out.size()));
        EXPECT_EQ(r.nBadTimes, 0);
        // A missing optional or skipped frame does not spoil the verdict: the "optional tail
        // missing" row has 8 frames out of 10 and still counts as identical.
        EXPECT_EQ(r.Identical(), row.nLost == 0 && row.nUnexpected == 0);
    }
}

TEST(HostCheck, TimeStampsMustRunWithoutAGap)
{
    const std::vector<std::uint64_t> src = {1, 2, 3, 4};
    dvcap::ExpectedStream all;
    all.Add(0, 4, true);
    std::vector<LONGLONG> starts = Starts(4);
    // Frame 2 now starts at 667335 instead of 667334, while frame 3 stays at 3 x kD. One bad time
    // is expected, not two, because each start is held against k x d and not against the start
    // before it.
    starts[2] += 1; // one 100 ns unit off
    // The source hashes serve as the output too, so every frame matches and the time stamp is the
    // sole reason for Identical to be false.
    const dvcap::CheckResult r = dvcap::CompareOutput(src, all, src, starts, kD);
    EXPECT_EQ(r.nBadTimes, 1);
    EXPECT_EQ(r.nFirstBadTime, 2);
    EXPECT_FALSE(r.Identical());
    // No time at all (the sink records -1) is not k x d either.
    const dvcap::CheckResult none = dvcap::CompareOutput(src, all, src, {-1, -1, -1, -1}, kD);
    // Even the first frame counts as bad, since its start should be 0 and not -1.
    EXPECT_EQ(none.nBadTimes, 4);
}

// Identical frames (a still picture) match in order, one source frame each.
TEST(HostCheck, RepeatedFramesMatchInOrder)
{
    const std::vector<std::uint64_t> src = {7, 7, 7, 8, 7};
    dvcap::ExpectedStream all;
    all.Add(0, 5, true);
    // The first two 7s of the output take source frames 0 and 1, the 8 takes frame 3 and the last
    // 7 takes frame 4. That leaves frame 2 as the lost one, although its hash does occur in the
    // output.
    const dvcap::CheckResult r = dvcap::CompareOutput(src, all, {7, 7, 8, 7}, Starts(4), kD);
    EXPECT_EQ(r.nLost, 1);
    EXPECT_EQ(r.nUnexpected, 0);
    EXPECT_EQ(r.nFirstLost, 2);
}

TEST(HostOptions, CommandLineTable)
{
    // The arguments stand without the program name, which the loop puts in front. The two large
    // --ram rows sit on either side of the limit: 1048576 MB is 2^20 MB, or 1 TB, and is still
    // taken; one more is refused.
    const struct {
        std::vector<const wchar_t *> args;
        bool bOk;
        const char *label;
    } rows[] = {
        {{}, true, "defaults"},
        {{L"--pal", L"--frames", L"250", L"--fast"}, true, "generated PAL clip"},
        {{L"--frames", L"-1"}, false, "negative frame count"},
        {{L"--frames", L"12x"}, false, "malformed number"},
        {{L"--pause-at", L"00:00:05:00", L"--rewind-to", L"90"},
         true,
         "pause at a timecode, rewind to a frame"},
        {{L"--pause-at", L"00:61:00:00"}, false, "minutes out of range"},
        {{L"--rewind-to", L"00:00:01:00"}, false, "rewind without a pause"},
        {{L"--stop-after"}, false, "missing value"},
        {{L"--stop-after", L"0"}, false, "stop after nothing"},
        {{L"--sink-fps", L"12.5", L"--stall-every", L"200", L"--stall-ms", L"5000"}, true, "consumer"},
        {{L"--source-fps", L"600"}, true, "source paced faster than the tape"},
        {{L"--source-fps", L"fast"}, false, "source rate not a number"},
        {{L"--bogus"}, false, "unknown option"},
        {{L"--spill-reserve", L"2048", L"--spill-limit", L"0"}, true, "disk guard settings"},
        {{L"--spill-reserve", L"0"}, true, "no reserve"},
        {{L"--spill-reserve", L"-1"}, false, "negative reserve"},
        {{L"--spill-limit", L"1.5"}, false, "limit not a whole number of MB"},
        {{L"--spill-limit"}, false, "limit without a value"},
        {{L"--report", L"Z:\\tmp\\run.json"}, true, "JSON report"},
        {{L"--ram", L"0"}, true, "no RAM tier"},
        {{L"--ram", L"1024"}, true, "a RAM tier of 1 GB"},
        {{L"--ram", L"1048576"}, true, "the largest RAM tier dvcap takes"},
        {{L"--ram", L"1048577"}, false, "a RAM tier past 1 TB"},
        {{L"--ram", L"-1"}, false, "negative RAM tier"},
        {{L"--ram", L"0.5"}, false, "RAM tier not a whole number of MB"},
        {{L"--ram", L"256MB"}, false, "RAM tier with a unit"},
        {{L"--ram"}, false, "RAM tier without a value"},
        {{L"--report"}, false, "report without a file"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        // The parser takes argv as a program's entry point gets it, with the program's name first
        // and non-const strings. The casts just fit that type; the literals behind them must not
        // be written to.
        std::vector<wchar_t *> argv = {const_cast<wchar_t *>(L"dvcap")};
        for (const wchar_t *a : row.args)
            argv.push_back(const_cast<wchar_t *>(a));
        // Options and error text are new for each row, so nothing a former row left behind can
        // decide this one.
        dvcap::CaptureOptions o;
        std::wstring error;
        EXPECT_EQ(dvcap::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o, &error), row.bOk);
        // The error text and the result go together: a refused command line must leave a message,
        // and an accepted one must leave none.
        EXPECT_EQ(error.empty(), row.bOk);
    }

    // The values land where they belong; the defaults are the documented ones.
    std::vector<wchar_t *> argv = {const_cast<wchar_t *>(L"dvcap"),
                                   const_cast<wchar_t *>(L"--pause-at"),
                                   const_cast<wchar_t *>(L"00:00:05:00"),
                                   const_cast<wchar_t *>(L"--rewind-to"),
                                   const_cast<wchar_t *>(L"90"),
                                   const_cast<wchar_t *>(L"--output"),
                                   const_cast<wchar_t *>(L"Z:\\tmp\\take.dv")};
    dvcap::CaptureOptions o;
    std::wstring error;
    // An ASSERT, because the checks below read what this parse stored.
    ASSERT_TRUE(dvcap::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o, &error));
    EXPECT_TRUE(o.pauseAt.bSet && o.pauseAt.bTimecode);
    // A timecode is packed as the decimal digits of hh:mm:ss:ff, so 00:00:05:00 becomes 500. It is
    // not a frame count.
    EXPECT_EQ(o.pauseAt.nPackedTimecode, 500);
    EXPECT_TRUE(o.rewindTo.bSet && !o.rewindTo.bTimecode);
    // A plain number without colons is a frame number, so bTimecode stays false and the value
    // lands in nFrame.
    EXPECT_EQ(o.rewindTo.nFrame, 90);
    // --frames is not among the arguments, so this is the default.
    EXPECT_EQ(o.nFrames, 900);
    EXPECT_FALSE(o.bFast);
    // Without --chart the chart goes beside the output: take.dv becomes take.svg in the same
    // directory.
    EXPECT_TRUE(dvcap::EffectiveChartFile(o) == L"Z:\\tmp\\take.svg");
    // Without the disk guard's options the host's settings stay as they are.
    EXPECT_EQ(o.nSpillReserveMB, -1);
    EXPECT_EQ(o.nSpillLimitMB, -1);
    EXPECT_TRUE(o.reportFile.empty());

    std::vector<wchar_t *> guard = {
        const_cast<wchar_t *>(L"dvcap"), const_cast<wchar_t *>(L"--spill-reserve"),
        const_cast<wchar_t *>(L"300"),   const_cast<wchar_t *>(L"--spill-limit"),
        const_cast<wchar_t *>(L"5000"),  const_cast<wchar_t *>(L"--report"),
        const_cast<wchar_t *>(L"r.json")};
    // The same options object is parsed into again, so these values must replace the -1s and the
    // empty report name that the first parse left.
    ASSERT_TRUE(dvcap::ParseCommandLine(static_cast<int>(guard.size()), guard.data(), &o, &error));
    EXPECT_EQ(o.nSpillReserveMB, 300);
    EXPECT_EQ(o.nSpillLimitMB, 5000);
    EXPECT_TRUE(o.reportFile == L"r.json");
}

// --ram: dvcap's own default RAM tier by architecture, not marked as asked for; a value
// given, 0 included, is marked, so that a module without a tier fails the run then.
TEST(HostOptions, RamTierDefaultsAndGivenValues)
{
    // Worked out here from the pointer size and not taken from kDefaultRamTierMB, so that the
    // comparison after the loop really tests the constant. A changed default must be changed here
    // as well.
    const LONG nDefault = sizeof(void *) == 8 ? 256 : 64;
    const struct {
        std::vector<const wchar_t *> args;
        LONG nMB;
        bool bGiven;
        const char *label;
    } rows[] = {
        {{}, nDefault, false, "the architecture's default"},
        {{L"--ram", L"0"}, 0, true, "no tier, asked for"},
        {{L"--ram", L"48"}, 48, true, "a small tier"},
        {{L"--ram", L"16", L"--ram", L"4096"}, 4096, true, "the last one counts"},
        {{L"--spill-limit", L"100"}, nDefault, false, "other buffer options leave the default"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<wchar_t *> argv = {const_cast<wchar_t *>(L"dvcap")};
        for (const wchar_t *a : row.args)
            argv.push_back(const_cast<wchar_t *>(a));
        dvcap::CaptureOptions o;
        o.nRamTierMB = -7; // overwritten by the parse, whatever it finds
        std::wstring error;
        ASSERT_TRUE(dvcap::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o, &error));
        EXPECT_EQ(o.nRamTierMB, row.nMB);
        EXPECT_EQ(o.bRamGiven, row.bGiven);
    }
    EXPECT_EQ(dvcap::kDefaultRamTierMB, nDefault);
    const std::wstring help = dvcap::HelpText();
    // The help has to state the default of the build it runs in, so the expected words follow the
    // pointer size too.
    EXPECT_NE(help.find(sizeof(void *) == 8 ? L"default 256 in this 64-bit dvcap"
                                            : L"default 64 in this 32-bit dvcap"),
              std::wstring::npos);
}

// --help names every option the parser takes.
TEST(HostOptions, HelpNamesEveryOption)
{
    const std::wstring help = dvcap::HelpText();
    for (const wchar_t *opt :
         {L"--input",    L"--pal",        L"--ntsc",     L"--frames",    L"--start-tc",      L"--fast",
          L"--realtime", L"--source-fps", L"--output",   L"--no-output", L"--sink-fps",      L"--stall-every",
          L"--stall-ms", L"--spill",      L"--pause-at", L"--rewind-to", L"--stop-after",    L"--stop-at",
          L"--timeout",  L"--chart",      L"--quiet",    L"--help",      L"--spill-reserve", L"--spill-limit",
          L"--report",   L"--ram"}) {
        // The option's name is copied character by character into a narrow string for the failure
        // message, which works because the names are plain ASCII.
        EXPECT_NE(help.find(opt), std::wstring::npos) << std::string(opt, opt + wcslen(opt));
    }
    EXPECT_NE(help.find(L"default"), std::wstring::npos);
}

// Every option of the table, under each of its names: it parses with a well-formed
// argument, a missing argument is reported in the option's own words, and the help
// shows it as the table names it.
TEST(HostOptions, EveryOptionOfTheTableParsesAndIsInTheHelp)
{
    // A well-formed argument for each argument name the table uses.
    const std::map<std::wstring, const wchar_t *> samples = {
        {L"FILE", L"Z:\\tmp\\in.dv"},
        {L"FILE.dv", L"Z:\\tmp\\take.dv"},
        {L"FILE.svg", L"Z:\\tmp\\take.svg"},
        {L"FILE.json", L"Z:\\tmp\\take.json"},
        {L"MB", L"2048"},
        {L"PATH", L"Z:\\tmp\\spill.dat"},
        {L"N", L"25"},
        {L"M", L"5"},
        {L"S", L"5"},
        {L"F", L"12.5"},
        {L"TC", L"00:00:01:00"},
        {L"FORMAT", L"avi1"},
        {L"LIST", L"rec-start,audio"},
    };
    const std::wstring help = dvcap::HelpText();
    // Cuts each wide character down to one char, which is enough for the ASCII labels and messages
    // shown on a failure.
    const auto narrow = [](const std::wstring &w) { return std::string(w.begin(), w.end()); };
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(dvcap::OptionTable().empty());
    for (const dvcap::OptionEntry &entry : dvcap::OptionTable()) {
        const std::wstring label = dvcap::OptionLabel(entry);
        SCOPED_TRACE(narrow(label));
        // The line break and two spaces before the label tie it to the start of a help line, and
        // the space after it keeps a longer label that begins the same way from matching.
        EXPECT_NE(help.find(L"\n  " + label + L" "), std::wstring::npos) << "not at the start of a help line";
        // The section's name must stand on a help line of its own, as a heading.
        EXPECT_NE(help.find(L"\n" + std::wstring(entry.pszSection) + L"\n"), std::wstring::npos);
        const wchar_t *pSample = nullptr;
        // An entry without pszArg is a plain switch: it gets no sample, and the missing-argument
        // check further down is skipped for it.
        if (entry.pszArg) {
            const auto it = samples.find(entry.pszArg);
            // A new argument name in the option table needs an entry in samples. Without one the
            // test ends here, and the options after it go unchecked.
            ASSERT_NE(it, samples.end()) << "no sample argument for " << narrow(entry.pszArg);
            pSample = it->second;
            ASSERT_NE(entry.pszError, nullptr);
        }
        for (const wchar_t *name : entry.names) {
            // The names array has a fixed size, and a null marks the unused places, so the first
            // null ends the list.
            if (!name)
                break;
            SCOPED_TRACE(narrow(name));
            // --rewind-to needs a pause point.
            std::vector<wchar_t *> argv = {const_cast<wchar_t *>(L"dvcap"),
                                           const_cast<wchar_t *>(L"--pause-at"),
                                           const_cast<wchar_t *>(L"600"), const_cast<wchar_t *>(name)};
            if (pSample)
                argv.push_back(const_cast<wchar_t *>(pSample));
            dvcap::CaptureOptions o;
            std::wstring error;
            EXPECT_TRUE(dvcap::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o, &error))
                << narrow(error);
            if (pSample) {
                // Taking the sample off leaves the option as the last argument with nothing after
                // it. The parser must then fail with exactly the entry's pszError.
                argv.pop_back();
                error.clear();
                EXPECT_FALSE(dvcap::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &o, &error));
                EXPECT_EQ(narrow(error), narrow(entry.pszError));
            }
        }
    }
}

// A spill file's name is the base name, one or more digits in parentheses, and nothing else. The
// base is compared without regard to case, so TAKE(3) belongs to take, while takes(1) and
// take(1).dat do not.
TEST(HostSpill, SpillFileNamesOfABasePath)
{
    const struct {
        const wchar_t *name;
        bool bSpill;
    } rows[] = {
        {L"take(0)", true},      {L"take(12345)", true}, {L"TAKE(3)", true},   {L"take()", false},
        {L"take(1).dat", false}, {L"take(x)", false},    {L"take.dat", false}, {L"takes(1)", false},
        {L"take(1", false},      {L"other(1)", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(dvcap::IsSpillFileName(row.name, L"take"), row.bSpill)
            << std::string(row.name, row.name + wcslen(row.name));
}

TEST(HostChart, AxesSeriesAndEventsInWellFormedSvg)
{
    std::vector<dvcap::BacklogSample> samples;
    // 5001 samples over 50 s, each with a time, a backlog in frames and a size in MB. The backlog
    // is a sawtooth that starts again every 1000 samples; the integer division makes its peak 499,
    // at i = 999 for example.
    for (int i = 0; i <= 5000; ++i)
        samples.push_back({i * 0.01, (i % 1000) / 2, (i % 1000) * 0.12});
    const std::string svg = dvcap::BuildBacklogChart(
        samples, {{10, "pause"}, {10.2, "resume"}, {45, "stop capture"}}, "a < b & c");
    // A search backwards from position 0 can match at position 0 alone, so this asks that the
    // document begin with the XML declaration.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_NE(svg.find("a &lt; b &amp; c"), std::string::npos) << "the title is escaped";
    EXPECT_NE(svg.find("time since the graph started (s)"), std::string::npos);
    EXPECT_NE(svg.find("spill files on disk (MB)"), std::string::npos);
    // The angle brackets make sure that the event's name is the whole text of an element, not a
    // part of something longer.
    EXPECT_NE(svg.find(">pause<"), std::string::npos);
    // Two series, thinned to at most 1500 points each; the peak (499 frames) is kept.
    size_t n = 0;
    for (size_t pos = svg.find("<polyline"); pos != std::string::npos; pos = svg.find("<polyline", pos + 1))
        ++n;
    // One line for the backlog and one for the spill files. No RAM tier is passed, so there is no
    // third.
    EXPECT_EQ(n, 2u);
    EXPECT_NE(svg.find(">500<"), std::string::npos) << "the frames axis reaches past the peak";
    // NiceStep takes a range and the number of steps wanted, and rounds the quotient up to a round
    // figure: 47 / 5 = 9.4 gives 10, 0.9 / 10 = 0.09 gives 0.1, and 1234 / 5 = 246.8 gives 500,
    // not 250.
    EXPECT_DOUBLE_EQ(dvcap::NiceStep(47, 5), 10);
    EXPECT_DOUBLE_EQ(dvcap::NiceStep(0.9, 10), 0.1);
    EXPECT_DOUBLE_EQ(dvcap::NiceStep(1234, 5), 500);
}

// --properties without a display (this suite's prefix has none): the frame cannot open,
// Open says so at once instead of hanging the run, and the filter is given back.
TEST(HostPropertyFrame, WithoutADisplayOpenFailsAndKeepsNothing)
{
    IBaseFilter *pFilter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ZVDVBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void **>(&pFilter)),
              S_OK);
    // Starts as a success, so that the check below passes only if Open itself stored a failure
    // here.
    HRESULT hr = S_OK;
    // The frame lives inside the timed call, so its destructor has run as well before the filter's
    // references are counted.
    ASSERT_TRUE(zvtest::CallWithin(20000, [&] {
        dvcap::PropertyFrame frame;
        hr = frame.Open(pFilter, L"Zelvora DV Buffer");
        // Close is called although Open is expected to fail, so it has to cope with a frame that
        // never opened.
        frame.Close();
    })) << "Open or Close hangs without a display";
    EXPECT_TRUE(FAILED(hr)) << "reported open without a display";
    // The test holds the one reference from CoCreateInstance. A count of 0 after its release shows
    // that the failed Open left no reference behind.
    EXPECT_EQ(pFilter->Release(), 0u) << "the frame kept the filter";
}

// The check's hashes: stopped where the caller says, and worked on from there, so that a
// long clip stopped early is hashed only as far as the check compares it.
TEST(HostCheck, HashesStopAndGoOnWhereTheyStopped)
{
    dvcap::TapeIndex whole, part;
    ASSERT_EQ(whole.LoadClip(false, 400, 0), S_OK);
    ASSERT_EQ(part.LoadClip(false, 400, 0), S_OK);
    // The reference: the same clip hashed to frame 300 in one go, to compare with the one that is
    // done in pieces.
    ASSERT_EQ(whole.ComputeHashes(300), S_OK);
    LONG nAsked = 0;
    EXPECT_EQ(part.ComputeHashes(400,
                                 [&](LONG nDone, LONG nTotal) {
                                     nAsked = nTotal;
                                     // Returning false stops the work. The callback gets the count
                                     // done so far and the count asked for, here 400; at 128 it
                                     // refuses, and ComputeHashes returns E_ABORT but keeps the
                                     // 128 hashes it has.
                                     return nDone < 128;
                                 }),
              E_ABORT);
    EXPECT_EQ(nAsked, 400);
    EXPECT_EQ(part.Hashes().size(), 128u) << "stopped at the frame it was asked at";
    // The argument is the total to reach, not a number to add: after 128 hashes a request for 300
    // works out the 172 that are missing.
    ASSERT_EQ(part.ComputeHashes(300), S_OK);
    EXPECT_EQ(part.Hashes(), whole.Hashes()) << "went on from frame 128, not again from 0";
    ASSERT_EQ(part.ComputeHashes(200), S_OK);
    EXPECT_EQ(part.Hashes().size(), 300u) << "a shorter request keeps what is done";
}

// The verdict's cause in words, for every reason of a non-zero exit status; none for 0.
TEST(HostCheck, VerdictCauseNamesWhatMadeTheExitStatus)
{
    // Each row's function changes one thing in a report that is otherwise clean, so the exit
    // status and the cause can come from that change alone.
    struct Row {
        const char *label;
        std::function<void(dvcap::CaptureReport &)> make;
        int nExit;
        const char *cause;
    } rows[] = {
        {"clean", [](dvcap::CaptureReport &) {}, 0, ""},
        {"lost", [](dvcap::CaptureReport &r) { r.check.nLost = 3; }, 1, "3 frame(s) lost"},
        {"left", [](dvcap::CaptureReport &r) { r.nLeftoverFiles = 2; }, 1, "2 spill file(s) left behind"},
        {"aborted",
         [](dvcap::CaptureReport &r) {
             r.bAborted = true;
             r.abortReason = "output: disk full";
         },
         1, "output: disk full"},
        {"notifications", [](dvcap::CaptureReport &r) { r.nNotifications = 2; }, 1,
         "2 end notifications, not 1"},
        {"timed out", [](dvcap::CaptureReport &r) { r.bTimedOut = true; }, 3,
         "the run did not end within its limit"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        dvcap::CaptureReport r;
        // The clean baseline: all three stages succeeded, no spill file is left and exactly one
        // end notification came. It has to be set before make runs, or it would overwrite the
        // row's change.
        r.hrBuild = r.hrRun = r.hrStop = S_OK;
        r.nLeftoverFiles = 0;
        r.nNotifications = 1;
        row.make(r);
        // A run that passed its time limit has a status of its own, 3; the other failures in the
        // table give 1.
        EXPECT_EQ(r.ExitCode(), row.nExit);
        EXPECT_EQ(r.VerdictCause(), row.cause);
        const std::string summary = dvcap::FormatSummary(dvcap::CaptureOptions(), r);
        // The summary has a cause line exactly when the exit status is not 0, so a clean run must
        // not show an empty one.
        EXPECT_EQ(summary.find("  cause  ") != std::string::npos, row.nExit != 0) << summary;
    }
}

// A spill path whose directory is missing, or a volume without room above the reserve,
// is refused before the run; room above the reserve, or a free space nobody could read,
// is not.
TEST(HostSpill, RefusedSpillVolumes)
{
    wchar_t szTemp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, szTemp), 0u);
    // GetTempPathW returns the path with a backslash at its end, so the file name can follow
    // directly.
    const std::wstring there = std::wstring(szTemp) + L"take.dat";
    dvcap::SpillVolume v;
    v.hr = S_OK;
    v.cbFree = 2ull << 30;
    v.cbReserve = 1ull << 30;
    EXPECT_EQ(dvcap::SpillRefusal(there, v), "");
    // Free space equal to the reserve is refused too: there must be more than the reserve, or no
    // byte is left for spill files.
    v.cbReserve = 2ull << 30;
    EXPECT_EQ(dvcap::SpillRefusal(there, v), "the spill volume has 2 GB free, not above the 2 GB reserve");
    // The figures are still the ones just refused, so the empty answer shows that they are ignored
    // once hr reports a failure.
    v.hr = E_FAIL;
    EXPECT_EQ(dvcap::SpillRefusal(there, v), "") << "an unreadable free space is no reason";
    // v.hr is still a failure here, so a missing directory is refused even when the free space
    // could not be read.
    EXPECT_NE(
        dvcap::SpillRefusal(std::wstring(szTemp) + L"no-such-dir-zv\\take.dat", v).find("does not exist"),
        std::string::npos);
}

// The output's kind: --format when given, else the extension (.avi, any case: type 2).
TEST(HostOptions, OutputFormatFromTheOptionOrTheExtension)
{
    // The type is 0 for no AVI, else 1 or 2. A given format wins over the extension, only the last
    // extension counts (take.avi.dv gives 0), and bNoOutput gives 0 even for take.avi.
    static const struct {
        const wchar_t *output, *format;
        bool bNoOutput;
        LONG type;
    } cases[] = {
        {L"take.avi", L"", false, 2},    {L"Z:\\x\\TAKE.AVI", L"", false, 2},
        {L"take.dv", L"", false, 0},     {L"", L"", false, 0}, // dvcap-out.dv
        {L"take.avi", L"dv", false, 0},  {L"take.dv", L"avi1", false, 1},
        {L"take.dv", L"avi2", false, 2}, {L"take.avi", L"avi1", false, 1},
        {L"take.avi.dv", L"", false, 0}, {L"take.avi", L"", true, 0},
    };
    for (const auto &c : cases) {
        dvcap::CaptureOptions o;
        // The fields are set directly, without the parser, so this tests the choice between format
        // and extension on its own.
        o.outputFile = c.output;
        o.outputFormat = c.format;
        o.bNoOutput = c.bNoOutput;
        EXPECT_EQ(c.type, dvcap::EffectiveAviType(o))
            << std::string(c.output, c.output + wcslen(c.output)) << " / "
            << std::string(c.format, c.format + wcslen(c.format));
    }
    // Only the three names parse.
    for (const wchar_t *bad : {L"avi", L"AVI2", L"raw"}) {
        // Unlike the extension, the format's name must match in case: AVI2 is refused, although
        // TAKE.AVI is recognised.
        wchar_t *argv[] = {const_cast<wchar_t *>(L"dvcap"), const_cast<wchar_t *>(L"--format"),
                           const_cast<wchar_t *>(bad)};
        dvcap::CaptureOptions o;
        std::wstring err;
        EXPECT_FALSE(dvcap::ParseCommandLine(3, argv, &o, &err));
    }
}
