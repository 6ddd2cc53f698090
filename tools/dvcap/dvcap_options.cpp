/*
 * Turns the command line into a CaptureOptions and works out the names and formats that options
 * left open. One table of options drives both directions: ParseCommandLine looks each argument up
 * in it and lets the row's store function check and keep the value, and HelpText prints the same
 * rows as the usage text. The store functions lean on the small parsers above the table, which
 * report bad input by returning false and leave the target as it was. The Effective functions are
 * applied later to the finished options, so a default that depends on another option does not
 * depend on the order of the arguments.
 */
#include "dvcap_options.h"

#include "ZVDVBuffer.h"
#include "dv_format.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>

namespace dvcap {

namespace {

// Accepts a decimal number in [lo, hi], both ends included, and writes *pValue only when the whole
// text is valid. The value is parsed as 64 bits and range-checked before the cast, so 4294967297
// is refused instead of becoming 1 in a 32-bit LONG.
bool ParseLong(const wchar_t *p, LONG lo, LONG hi, LONG *pValue)
{
    if (!p || !*p)
        return false;
    wchar_t *pEnd = nullptr;
    // wcstoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    const long long v = wcstoll(p, &pEnd, 10);
    // pEnd stays at the start of the text when there are no digits and stops at the first foreign
    // character otherwise, so "abc" and "12x" both fail the *pEnd test.
    if (errno != 0 || *pEnd != L'\0' || v < lo || v > hi)
        return false;
    *pValue = static_cast<LONG>(v);
    return true;
}

// Accepts 0 to 1000000, both included. Callers that need a lower ceiling check it themselves, as
// --source-fps does.
bool ParseDouble(const wchar_t *p, double *pValue)
{
    if (!p || !*p)
        return false;
    wchar_t *pEnd = nullptr;
    const double v = wcstod(p, &pEnd);
    // Written as !(v >= 0) so that a NaN, for which every ordered comparison is false, is refused
    // together with negative numbers. Infinity and overflow both end above the upper bound, which
    // is why errno is not needed here.
    if (*pEnd != L'\0' || !(v >= 0) || v > 1e6)
        return false;
    *pValue = v;
    return true;
}

// A text argument: any but the empty one.
bool StoreText(const wchar_t *pValue, std::wstring *pText)
{
    // Refusing an empty argument keeps the empty string free to mean "not given", which is how the
    // Effective functions test the file name, spill path and format.
    if (!*pValue)
        return false;
    *pText = pValue;
    return true;
}

// The default RAM tier as the help states it.
#ifdef _WIN64
#define ZV_RAM_DEFAULT_TEXT L"256 in this 64-bit dvcap,\n64 in the 32-bit one"
#else
#define ZV_RAM_DEFAULT_TEXT L"64 in this 32-bit dvcap,\n256 in the 64-bit one"
#endif

// The help text's heading of the steering options.
constexpr wchar_t kSteering[] =
    L"Steering (TC is HH:MM:SS:FF, or a frame number counted from the first frame)";

// Replaces the extension of the file name, or appends pExt when the name has none: "clip.dv" gives
// "clip.svg" and "clip" gives "clip.svg".
std::wstring WithExtension(const std::wstring &path, const wchar_t *pExt)
{
    const size_t slash = path.find_last_of(L"\\/");
    const size_t dot = path.find_last_of(L'.');
    // The dot counts only when it follows the last separator. In "tapes.old\clip" it belongs to
    // the directory, so the result is "tapes.old\clip.svg" and not "tapes.svg".
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
        return path.substr(0, dot) + pExt;
    return path + pExt;
}

} // namespace

// Combines the bits of a comma-separated list into *pdwReasons, which is written only when every
// word is known. Words must match exactly: case matters and spaces are not trimmed, so "audio,
// aspect" is refused.
bool ParseSplitReasons(const wchar_t *pText, DWORD *pdwReasons)
{
    static const struct {
        const wchar_t *pszWord;
        DWORD dwBits;
    } kWords[] = {
        {L"rec-start", ZVDVBUFFER_SEGMENT_REC_START},
        {L"datetime", ZVDVBUFFER_SEGMENT_DATETIME},
        {L"timecode", ZVDVBUFFER_SEGMENT_TIMECODE},
        {L"audio", ZVDVBUFFER_SEGMENT_AUDIO},
        {L"aspect", ZVDVBUFFER_SEGMENT_ASPECT},
        {L"system", ZVDVBUFFER_SEGMENT_SYSTEM},
        {L"all", ZVDVBUFFER_SEGMENT_REC_START | ZVDVBUFFER_SEGMENT_DATETIME | ZVDVBUFFER_SEGMENT_TIMECODE |
                     ZVDVBUFFER_SEGMENT_AUDIO | ZVDVBUFFER_SEGMENT_ASPECT | ZVDVBUFFER_SEGMENT_SYSTEM},
    };
    if (!pText)
        return false;
    DWORD dw = 0;
    const std::wstring text(pText);
    size_t pos = 0;
    // For "rec-start,audio" the first pass finds the comma at 9 and takes characters 0 to 8; the
    // second starts at 10, finds no comma and takes the rest. An empty word matches no entry, so
    // empty text, a doubled comma and a trailing comma all fail.
    for (;;) {
        const size_t comma = text.find(L',', pos);
        const std::wstring word =
            text.substr(pos, comma == std::wstring::npos ? std::wstring::npos : comma - pos);
        bool bFound = false;
        for (const auto &w : kWords) {
            if (word == w.pszWord) {
                // Bits are ORed, so a repeated word, or one already covered by "all", changes
                // nothing.
                dw |= w.dwBits;
                bFound = true;
            }
        }
        if (!bFound)
            return false;
        if (comma == std::wstring::npos)
            break;
        // After a trailing comma pos equals text.size(). substr still allows that position and
        // returns an empty word, which the next pass refuses.
        pos = comma + 1;
    }
    *pdwReasons = dw;
    return true;
}

// Reads either a timecode or a plain frame number and records in bTimecode which of the two it
// was. *pPos is replaced as a whole and only on success, so nothing of an earlier position
// survives in it.
bool ParseTapePosition(const wchar_t *pText, TapePosition *pPos)
{
    if (!pText || !*pText)
        return false;
    TapePosition pos;
    pos.bSet = true;
    // Any of these separators settles that the text is a timecode; if it then fails to parse it is
    // not tried again as a number. Text without one, such as "900", is a frame number.
    if (wcschr(pText, L':') || wcschr(pText, L';') || wcschr(pText, L'.')) {
        dvgen::Timecode tc;
        // The string returned by Narrow is a temporary that lives until the end of this full
        // expression, so its c_str() is valid for the call but must not be kept beyond it.
        if (!dvgen::ParseTimecode(Narrow(pText).c_str(), &tc))
            return false;
        pos.bTimecode = true;
        pos.nPackedTimecode = dvgen::PackedTimecode(tc);
    } else if (!ParseLong(pText, 0, 0x7FFFFFFF, &pos.nFrame)) {
        return false;
    }
    *pPos = pos;
    return true;
}

// Splits a packed timecode, whose decimal digits are HHMMSSFF, into pairs. For 1023405: 1023405 /
// 1000000 is 1, 102 % 100 is 2, 10234 % 100 is 34 and the remainder is 5, giving "01:02:34:05". It
// expects n to be non-negative, since each part of a negative number would carry its own sign.
std::wstring FormatPackedTimecode(LONG n)
{
    wchar_t sz[32];
    swprintf(sz, 32, L"%02ld:%02ld:%02ld:%02ld", static_cast<long>(n / 1000000),
             static_cast<long>(n / 10000 % 100), static_cast<long>(n / 100 % 100),
             static_cast<long>(n % 100));
    return sz;
}

// Converts to UTF-8. An empty result can also mean that the conversion failed, as both cases leave
// n at 1 or below. Text after an embedded null character is not converted, because the length is
// taken up to the terminator.
std::string Narrow(const std::wstring &w)
{
    if (w.empty())
        return {};
    // With a length of -1 the returned size includes the terminating null, hence n - 1 characters
    // in the string. The second call writes all n bytes, its null landing on the string's own
    // terminator.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    return s;
}

// A failure HRESULT is a negative LONG; the cast to the unsigned 32-bit type prints it as eight
// digits, so E_FAIL reads "0x80004005". That is ten characters and a null, within the 16 of the
// buffer.
std::string Hex(HRESULT hr)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%08lx", static_cast<unsigned long>(hr));
    return sz;
}

// Built on the first call and shared afterwards, so entries and iterators into the table stay
// valid. Keep rows of one section together: HelpText starts a new heading whenever the section
// text changes from one row to the next. A row with an argument needs an error text, because
// ParseCommandLine shows it for a missing value as well as for a bad one.
const std::vector<OptionEntry> &OptionTable()
{
    // A switch's store sets its flags and always succeeds; an option with an argument
    // stores it and returns false when it is malformed.
    static const std::vector<OptionEntry> table = {
        {L"Source",
         {L"--input"},
         L"FILE",
         L"raw DV file (120000- or 144000-byte frames)\n"
         L"default: a generated clip (see --pal, --frames, --start-tc)",
         L"--input needs a file name",
         [](const wchar_t *v, CaptureOptions *o) { return StoreText(v, &o->inputFile); }},
        {L"Source",
         {L"--pal"},
         nullptr,
         L"generated clip in 625/50 (144000-byte frames); default 525/60 (NTSC)",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             o->bPal = true;
             return true;
         }},
        {L"Source",
         {L"--ntsc"},
         nullptr,
         L"generated clip in 525/60 (the default)",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             // Needed although it is the default: the options are stored in order, so --ntsc after
             // --pal takes the earlier choice back.
             o->bPal = false;
             return true;
         }},
        {L"Source",
         {L"--frames"},
         L"N",
         L"generated clip length in frames; 0: endless (default 900, 30 s NTSC)",
         L"--frames needs a number of frames from 0 (endless) to 10000000",
         [](const wchar_t *v, CaptureOptions *o) { return ParseLong(v, 0, 10000000, &o->nFrames); }},
        {L"Source",
         {L"--start-tc"},
         L"TC",
         L"timecode of the generated clip's first frame (default 00:00:00:00)",
         L"--start-tc needs a timecode HH:MM:SS:FF",
         [](const wchar_t *v, CaptureOptions *o) {
             // Shares the parser of the steering positions but insists on the timecode form, so a
             // plain "900" is refused here while --pause-at takes it as a frame number.
             TapePosition p;
             if (!ParseTapePosition(v, &p) || !p.bTimecode)
                 return false;
             o->nStartTimecode = p.nPackedTimecode;
             return true;
         }},
        {L"Source",
         {L"--fast"},
         nullptr,
         L"source as fast as the graph takes frames",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             o->bFast = true;
             // --fast, --realtime and --source-fps each set both pace fields, so the last one
             // given wins outright and no earlier rate is left beside bFast.
             o->dSourceFps = 0;
             return true;
         }},
        {L"Source",
         {L"--realtime"},
         nullptr,
         L"source at the real frame rate (the default)",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             o->bFast = false;
             o->dSourceFps = 0;
             return true;
         }},
        {L"Source",
         {L"--source-fps"},
         L"F",
         L"source paced at F frames a second instead of the stream's own rate,\n"
         L"time stamps unchanged (a tape played faster); 0: the stream's rate\n"
         L"(default 0)",
         L"--source-fps needs a rate in frames per second from 0 (the stream's own) to 100000",
         [](const wchar_t *v, CaptureOptions *o) {
             // Parsed into a local because ParseDouble lets values up to 1000000 through and this
             // option stops at 100000; the field is written only after the second check.
             double f = 0;
             if (!ParseDouble(v, &f) || f > 100000)
                 return false;
             o->dSourceFps = f;
             o->bFast = false;
             return true;
         }},

        {L"Consumer (DV file sink)",
         {L"--output"},
         L"FILE.dv",
         L"stored stream (default dvcap-out.dv in the current directory)",
         L"--output needs a file name",
         [](const wchar_t *v, CaptureOptions *o) { return StoreText(v, &o->outputFile); }},
        {L"Consumer (DV file sink)",
         {L"--format"},
         L"FORMAT",
         L"dv (raw DV), avi1 (AVI type 1: one interleaved stream) or avi2 (AVI type 2: DV "
         L"video and PCM audio), the AVI by the DV AVI writer (default: avi2 for a .avi "
         L"output, otherwise dv)",
         L"--format needs dv, avi1 or avi2",
         [](const wchar_t *v, CaptureOptions *o) {
             // Only these three spellings, in lower case, reach outputFormat. EffectiveAviType
             // relies on that: any non-empty value other than the two AVI ones means raw DV there.
             if (wcscmp(v, L"dv") != 0 && wcscmp(v, L"avi1") != 0 && wcscmp(v, L"avi2") != 0)
                 return false;
             return StoreText(v, &o->outputFormat);
         }},
        {L"Consumer (DV file sink)",
         {L"--split"},
         nullptr,
         L"one output file per recording, written while capturing: cut where a segment\n"
         L"the buffer reads from the tape begins (see --split-on), named\n"
         L"BASE-YYYY-MM-DD_HH-MM-SS.EXT from its recording date and time, else\n"
         L"BASE-NNNN.EXT (its segment index); concatenated they are the unsplit output",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             o->bSplit = true;
             return true;
         }},
        {L"Consumer (DV file sink)",
         {L"--split-on"},
         L"LIST",
         L"reasons a segment start cuts a file, comma-separated: rec-start, datetime,\n"
         L"timecode, audio, aspect, system, all (default rec-start,datetime)",
         L"--split-on needs a list of rec-start, datetime, timecode, audio, aspect, system, all",
         [](const wchar_t *v, CaptureOptions *o) { return ParseSplitReasons(v, &o->dwSplitOn); }},
        {L"Consumer (DV file sink)",
         {L"--no-output"},
         nullptr,
         L"write no file: the sink only counts frames and hashes them",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             // Takes precedence over --output wherever it stands on the command line, since
             // EffectiveOutputFile tests this flag before the name.
             o->bNoOutput = true;
             return true;
         }},
        {L"Consumer (DV file sink)",
         {L"--sink-fps"},
         L"F",
         L"accept at most F frames a second; 0: no limit (default 0)",
         L"--sink-fps needs a rate in frames per second from 0 (no limit) to 1000000",
         [](const wchar_t *v, CaptureOptions *o) { return ParseDouble(v, &o->dSinkFps); }},
        {L"Consumer (DV file sink)",
         {L"--stall-every"},
         L"N",
         L"stall before every N-th frame; 0: never (default 0)",
         L"--stall-every needs a number of frames from 0 (never) to 2147483647",
         [](const wchar_t *v, CaptureOptions *o) { return ParseLong(v, 0, 0x7FFFFFFF, &o->nStallEvery); }},
        {L"Consumer (DV file sink)",
         {L"--stall-ms"},
         L"M",
         L"length of each stall in milliseconds (default 0)",
         L"--stall-ms needs milliseconds from 0 to 3600000 (an hour)",
         [](const wchar_t *v, CaptureOptions *o) { return ParseLong(v, 0, 3600000, &o->nStallMs); }},

        {L"Buffer",
         {L"--spill"},
         L"PATH",
         L"spill base path; spill files are PATH's name followed by (0), (1), ...\n"
         L"in PATH's directory (default: a name of the run's own in the temp\n"
         L"directory, dvcap-spill-<process id>-<clock>-<n>.dat)",
         L"--spill needs a path",
         [](const wchar_t *v, CaptureOptions *o) { return StoreText(v, &o->spillPath); }},
        {L"Buffer",
         {L"--spill-reserve"},
         L"MB",
         L"space the buffer leaves free on the spill volume, for this run only, in\n"
         L"MB of 2^20 bytes (the registry is not changed; default: \"SpillReserveMB\"\n"
         L"under the host's key, else 1024)",
         L"--spill-reserve needs megabytes (MB of 2^20 bytes) from 0 to 2147483647",
         [](const wchar_t *v, CaptureOptions *o) {
             return ParseLong(v, 0, 0x7FFFFFFF, &o->nSpillReserveMB);
         }},
        {L"Buffer",
         {L"--spill-limit"},
         L"MB",
         L"most space the spill files may hold at once, for this run only; 0: no\n"
         L"limit (the registry is not changed; default: \"SpillLimitMB\" under\n"
         L"the host's key, else 0)",
         L"--spill-limit needs megabytes (MB of 2^20 bytes) from 0 (no limit) to 2147483647",
         [](const wchar_t *v, CaptureOptions *o) { return ParseLong(v, 0, 0x7FFFFFFF, &o->nSpillLimitMB); }},
        {L"Buffer",
         {L"--ram"},
         L"MB",
         L"the buffer's RAM tier for this run, in MB of 2^20 bytes: frames that\n"
         L"fit go to the consumer from memory and touch no spill file; spill files\n"
         L"take only the backlog past it. 0: no tier, every frame through spill\n"
         L"files (default " ZV_RAM_DEFAULT_TEXT L").\n"
         L"Without --ram a module that has no RAM tier runs without one; with a\n"
         L"--ram above 0 it is refused (exit status 2)",
         L"--ram needs megabytes (MB of 2^20 bytes) from 0 (no RAM tier) to 1048576",
         [](const wchar_t *v, CaptureOptions *o) {
             // Records that the option was given, which the number alone cannot show when it
             // equals the default. Setting it before the value is checked does no harm, because
             // ParseCommandLine discards its working copy when a store fails.
             o->bRamGiven = true;
             return ParseLong(v, 0, kMaxRamTierMB, &o->nRamTierMB);
         }},
        {L"Buffer",
         {L"--force"},
         nullptr,
         L"run even when the spill directory does not exist or the spill volume's\n"
         L"free space is not above the reserve (frames the buffer spills are then\n"
         L"lost); without it dvcap refuses such a run (exit status 2)",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             o->bForce = true;
             return true;
         }},

        {kSteering,
         {L"--pause-at"},
         L"TC",
         L"PauseCapture when the source reaches TC (default: no pause)",
         L"--pause-at needs a timecode HH:MM:SS:FF or a frame number from 0 to 2147483647",
         [](const wchar_t *v, CaptureOptions *o) { return ParseTapePosition(v, &o->pauseAt); }},
        {kSteering,
         {L"--rewind-to"},
         L"TC",
         L"after the pause, rewind the source to TC and ResumeCapture: the\n"
         L"stored stream continues exactly at the pause frame\n"
         L"(default with --pause-at: two seconds before the pause point)",
         L"--rewind-to needs a timecode HH:MM:SS:FF or a frame number from 0 to 2147483647",
         [](const wchar_t *v, CaptureOptions *o) { return ParseTapePosition(v, &o->rewindTo); }},
        {kSteering,
         {L"--no-rewind"},
         nullptr,
         L"with --pause-at: resume without seeking back, for a tape without\n"
         L"readable timecode (where the buffer cannot find the pause point\n"
         L"again): the frames the tape plays while paused are not stored.\n"
         L"Without it, --pause-at and --rewind-to on a source whose frames\n"
         L"there carry no readable timecode are refused before the run",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             // The conditions on this flag (a pause point, and no --rewind-to) are checked after
             // the last argument, because the other options may still follow.
             o->bNoRewind = true;
             return true;
         }},
        {kSteering,
         {L"--stop-after"},
         L"N",
         L"StopCapture once N frames are stored (default: at the end of the source)",
         L"--stop-after needs a number of frames from 1 to 2147483647",
         [](const wchar_t *v, CaptureOptions *o) { return ParseLong(v, 1, 0x7FFFFFFF, &o->nStopAfter); }},
        {kSteering,
         {L"--stop-at"},
         L"TC",
         L"StopCapture when the source reaches TC (default: at the end)\n"
         L"Ctrl+C also stops capture; the buffered frames still drain.",
         L"--stop-at needs a timecode HH:MM:SS:FF or a frame number from 0 to 2147483647",
         [](const wchar_t *v, CaptureOptions *o) { return ParseTapePosition(v, &o->stopAt); }},
        {kSteering,
         {L"--timeout"},
         L"S",
         L"give up after S seconds of capture and drain; 0: worked out from the\n"
         L"clip (default 0). The teardown then has 20 s for the graph's Stop\n"
         L"and 20 s for its release; a step that does not end is left behind.",
         L"--timeout needs seconds from 0 (worked out from the clip) to 86400 (a day)",
         [](const wchar_t *v, CaptureOptions *o) { return ParseLong(v, 0, 86400, &o->nTimeoutSeconds); }},

        {L"Report",
         {L"--chart"},
         L"FILE.svg",
         L"backlog chart (default: the output file's name with .svg)",
         L"--chart needs a file name",
         [](const wchar_t *v, CaptureOptions *o) { return StoreText(v, &o->chartFile); }},
        {L"Report",
         {L"--report"},
         L"FILE.json",
         L"the run's statistics, dropped frames and timecode breaks as JSON\n"
         L"(default: none)",
         L"--report needs a file name",
         [](const wchar_t *v, CaptureOptions *o) { return StoreText(v, &o->reportFile); }},
        {L"Report",
         {L"--quiet", L"-q"},
         nullptr,
         L"no progress line on stderr",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             o->bQuiet = true;
             return true;
         }},
        {L"Report",
         {L"--properties"},
         nullptr,
         L"open the buffer's property page (the platform's property frame) during\n"
         L"the run; needs a display",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             o->bProperties = true;
             return true;
         }},
        {L"Report",
         {L"--help", L"-h", L"/?"},
         nullptr,
         L"this text",
         nullptr,
         [](const wchar_t *, CaptureOptions *o) {
             // Only sets a flag; parsing goes on. An error elsewhere on the command line is
             // therefore reported in place of the help.
             o->bHelp = true;
             return true;
         }},
    };
    return table;
}

// Works on a local copy with default values and assigns *pOptions only at the end, so a caller
// sees either a complete, consistent set or its own object unchanged. The first error ends the
// parse, and pError may be null. When an option is repeated the later value replaces the earlier
// one, also for --split-on, whose lists are not merged.
bool ParseCommandLine(int argc, wchar_t **argv, CaptureOptions *pOptions, std::wstring *pError)
{
    CaptureOptions o;
    // Returns false so that each error path can set the message and leave in one statement.
    auto fail = [&](const std::wstring &msg) {
        if (pError)
            *pError = msg;
        return false;
    };
    const std::vector<OptionEntry> &table = OptionTable();
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        // An argument must equal one of the row's names in full, so neither "--frames=10" nor an
        // abbreviation is found. Unused slots in names are null and are tested first, because
        // comparing a wstring with a null pointer is undefined.
        const auto entry = std::find_if(table.begin(), table.end(), [&](const OptionEntry &s) {
            return std::any_of(std::begin(s.names), std::end(s.names),
                               [&](const wchar_t *n) { return n && arg == n; });
        });
        if (entry == table.end())
            return fail(L"unknown option " + arg + L" (see --help)");
        const wchar_t *v = nullptr;
        if (entry->pszArg) {
            if (i + 1 >= argc)
                return fail(entry->pszError);
            // The next argument is taken as the value whatever it looks like: "--output --quiet"
            // names a file "--quiet". Advancing i here keeps the loop from reading the value as an
            // option.
            v = argv[++i];
        }
        // v is null for a switch, whose store function ignores it and returns true. That also
        // keeps the null pszError of switches away from fail, which would build a wstring from it.
        if (!entry->pfnStore(v, &o))
            return fail(entry->pszError);
    }
    // Rules between options wait until every argument is stored, so --rewind-to may stand before
    // --pause-at.
    if (o.rewindTo.bSet && !o.pauseAt.bSet)
        return fail(L"--rewind-to needs --pause-at");
    if (o.bNoRewind && !o.pauseAt.bSet)
        return fail(L"--no-rewind needs --pause-at");
    if (o.bNoRewind && o.rewindTo.bSet)
        return fail(L"--no-rewind and --rewind-to exclude each other");
    *pOptions = o;
    return true;
}

// Returns the empty string when no file is to be written, even if --output named one, so callers
// that derive another name from the result must handle that case.
std::wstring EffectiveOutputFile(const CaptureOptions &o)
{
    if (o.bNoOutput)
        return L"";
    return o.outputFile.empty() ? L"dvcap-out.dv" : o.outputFile;
}

// Returns 1 or 2 for the AVI types and 0 for raw DV. An explicit format comes first, then the
// absence of an output file, and only then the extension of the output name.
LONG EffectiveAviType(const CaptureOptions &o)
{
    if (o.outputFormat == L"avi1")
        return 1;
    if (o.outputFormat == L"avi2")
        return 2;
    // An outputFormat that is still non-empty here is "dv", so "--format dv --output tape.avi"
    // stays raw DV despite the name.
    if (!o.outputFormat.empty() || o.bNoOutput)
        return 0;
    const std::wstring out = EffectiveOutputFile(o);
    const size_t dot = out.find_last_of(L'.');
    // The comparison ignores case, so "TAPE.AVI" gives type 2. No test for a separator is needed
    // as in WithExtension: a dot in a directory name leaves more than ".avi" behind it and does
    // not match.
    return dot != std::wstring::npos && _wcsicmp(out.c_str() + dot, L".avi") == 0 ? 2 : 0;
}

// Without a path in the options every call makes a new name, so a run has to call this once and
// keep the result; a second call would point at different spill files.
std::wstring EffectiveSpillPath(const CaptureOptions &o)
{
    if (!o.spillPath.empty())
        return o.spillPath;
    wchar_t szTemp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, szTemp);
    // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small. Both
    // fall back to the current directory; otherwise n is the length without the null. Either way
    // dir is not empty, which back() below requires.
    std::wstring dir = n > 0 && n < MAX_PATH ? std::wstring(szTemp, n) : L".\\";
    if (dir.back() != L'\\' && dir.back() != L'/')
        dir += L'\\';
    // Unique to the run: two runs at the same time, or a run after one whose spill files
    // survived it, never share spill file names.
    static LONG s_nRuns = 0;
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    wchar_t szName[96];
    // The three parts cover different clashes: the process id separates processes running at once,
    // the counter separates runs within one process, and the low 24 bits of the clock, six hex
    // digits, help when a later process gets the same id. InterlockedIncrement gives concurrent
    // callers different numbers, starting at 1.
    swprintf(szName, 96, L"dvcap-spill-%lu-%06lx-%ld.dat", GetCurrentProcessId(),
             static_cast<unsigned long>(t.QuadPart & 0xFFFFFF),
             static_cast<long>(InterlockedIncrement(&s_nRuns)));
    return dir + szName;
}

std::wstring EffectiveChartFile(const CaptureOptions &o)
{
    if (!o.chartFile.empty())
        return o.chartFile;
    // Without an output file the default output name stands in, because EffectiveOutputFile would
    // return an empty string and the chart would be named just ".svg". With "D:\tapes\clip.dv" the
    // chart becomes "D:\tapes\clip.svg", beside the output.
    return WithExtension(o.bNoOutput ? L"dvcap-out.dv" : EffectiveOutputFile(o), L".svg");
}

// Joins the names and the argument as the help shows them, for example "--quiet, -q" or "--input
// FILE".
std::wstring OptionLabel(const OptionEntry &entry)
{
    std::wstring label;
    for (const wchar_t *n : entry.names) {
        // Names fill the array from the front, so the first null ends the list. A name placed
        // after a gap would be found by ParseCommandLine but be absent from the help.
        if (!n)
            break;
        label += (label.empty() ? L"" : L", ") + std::wstring(n);
    }
    if (entry.pszArg)
        label += L" " + std::wstring(entry.pszArg);
    return label;
}

std::wstring HelpText()
{
    std::wstring text = LR"(dvcap: captures DV through the Zelvora DV Buffer filter (ZVDVBuffer.ax, registered
with regsvr32) in the filter graph  DV source -> ZVDVBuffer -> DV file sink, steers it
through IZVDVBuffer2, and checks the stored stream frame for frame against the source.

usage: dvcap [options]
)";
    // Each option: its label in a column of 19, its help beside it, further lines of the
    // help indented to the same column.
    constexpr size_t kColumn = 19;
    const wchar_t *pszSection = nullptr;
    for (const OptionEntry &entry : OptionTable()) {
        // Compares the text and not the pointers: equal string literals in different rows need not
        // share an address, and a heading would then be repeated.
        if (!pszSection || wcscmp(pszSection, entry.pszSection) != 0) {
            pszSection = entry.pszSection;
            text += L"\n" + std::wstring(pszSection) + L"\n";
        }
        std::wstring label = OptionLabel(entry);
        // Pads to the column but keeps at least one space after the label. "--input FILE" has 12
        // characters and is padded to 19; a label of 19 would take 20 and push only its own first
        // help line one place to the right.
        label.resize(std::max(kColumn, label.size() + 1), L' ');
        text += L"  " + label;
        // Each pass writes one line of the help and ends it with a newline. p then stands either
        // on the line break, which is skipped and followed by the indent of 2 + 19 spaces for the
        // next line, or on the terminating null, which ends the loop.
        for (const wchar_t *p = entry.pszHelp; *p;) {
            const wchar_t *pEnd = wcschr(p, L'\n');
            const size_t n = pEnd ? static_cast<size_t>(pEnd - p) : wcslen(p);
            text += std::wstring(p, n) + L"\n";
            p += n;
            if (*p == L'\n') {
                ++p;
                text += std::wstring(2 + kColumn, L' ');
            }
        }
    }
    text += LR"(
Exit status: 0 when every captured frame reached the output unaltered, in order, with
continuous time stamps; 1 when a frame was lost or altered; 2 on an error building or
running the graph (an output, chart or report file that cannot be written included,
and, without --force, a spill directory that does not exist or a spill volume whose
free space is not above the reserve; a module without a RAM tier with --ram; a
property page that cannot open with --properties); 3 when the run,
or a step of its teardown (the graph's Stop, its release, 20 s each), did not end
within its time limit.
)";
    return text;
}

} // namespace dvcap
