#include "dvcap_options.h"

#include "dv_format.h"

#include <cerrno>
#include <cwchar>

namespace dvcap {

namespace {

std::string Narrow(const wchar_t *p)
{
    std::string s;
    for (; *p; ++p)
        s.push_back(*p < 128 ? static_cast<char>(*p) : '?');
    return s;
}

bool ParseLong(const wchar_t *p, LONG lo, LONG hi, LONG *pValue)
{
    if (!p || !*p)
        return false;
    wchar_t *pEnd = nullptr;
    errno = 0;
    const long long v = wcstoll(p, &pEnd, 10);
    if (errno != 0 || *pEnd != L'\0' || v < lo || v > hi)
        return false;
    *pValue = static_cast<LONG>(v);
    return true;
}

bool ParseDouble(const wchar_t *p, double *pValue)
{
    if (!p || !*p)
        return false;
    wchar_t *pEnd = nullptr;
    const double v = wcstod(p, &pEnd);
    if (*pEnd != L'\0' || !(v >= 0) || v > 1e6)
        return false;
    *pValue = v;
    return true;
}

std::wstring WithExtension(const std::wstring &path, const wchar_t *pExt)
{
    const size_t slash = path.find_last_of(L"\\/");
    const size_t dot = path.find_last_of(L'.');
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
        return path.substr(0, dot) + pExt;
    return path + pExt;
}

} // namespace

bool ParseTapePosition(const wchar_t *pText, TapePosition *pPos)
{
    if (!pText || !*pText)
        return false;
    TapePosition pos;
    pos.bSet = true;
    if (wcschr(pText, L':') || wcschr(pText, L';') || wcschr(pText, L'.')) {
        dvgen::Timecode tc;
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

std::wstring FormatPackedTimecode(LONG n)
{
    wchar_t sz[32];
    swprintf(sz, 32, L"%02ld:%02ld:%02ld:%02ld", static_cast<long>(n / 1000000),
             static_cast<long>(n / 10000 % 100), static_cast<long>(n / 100 % 100),
             static_cast<long>(n % 100));
    return sz;
}

bool ParseCommandLine(int argc, wchar_t **argv, CaptureOptions *pOptions, std::wstring *pError)
{
    CaptureOptions o;
    auto fail = [&](const std::wstring &msg) {
        if (pError)
            *pError = msg;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        // Options that take a value.
        auto value = [&](const wchar_t **ppValue) {
            if (i + 1 >= argc)
                return false;
            *ppValue = argv[++i];
            return true;
        };
        const wchar_t *v = nullptr;
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            o.bHelp = true;
        } else if (arg == L"--pal") {
            o.bPal = true;
        } else if (arg == L"--ntsc") {
            o.bPal = false;
        } else if (arg == L"--fast") {
            o.bFast = true;
            o.dSourceFps = 0;
        } else if (arg == L"--realtime") {
            o.bFast = false;
            o.dSourceFps = 0;
        } else if (arg == L"--source-fps") {
            if (!value(&v) || !ParseDouble(v, &o.dSourceFps) || o.dSourceFps > 100000)
                return fail(L"--source-fps needs a rate in frames per second (0: the stream's own)");
            o.bFast = false;
        } else if (arg == L"--quiet" || arg == L"-q") {
            o.bQuiet = true;
        } else if (arg == L"--input") {
            if (!value(&v) || !*v)
                return fail(L"--input needs a file name");
            o.inputFile = v;
        } else if (arg == L"--frames") {
            if (!value(&v) || !ParseLong(v, 0, 10000000, &o.nFrames))
                return fail(L"--frames needs a number of frames (0: endless)");
        } else if (arg == L"--start-tc") {
            TapePosition p;
            if (!value(&v) || !ParseTapePosition(v, &p) || !p.bTimecode)
                return fail(L"--start-tc needs a timecode HH:MM:SS:FF");
            o.nStartTimecode = p.nPackedTimecode;
        } else if (arg == L"--output") {
            if (!value(&v) || !*v)
                return fail(L"--output needs a file name");
            o.outputFile = v;
        } else if (arg == L"--no-output") {
            o.bNoOutput = true;
        } else if (arg == L"--spill") {
            if (!value(&v) || !*v)
                return fail(L"--spill needs a path");
            o.spillPath = v;
        } else if (arg == L"--sink-fps") {
            if (!value(&v) || !ParseDouble(v, &o.dSinkFps))
                return fail(L"--sink-fps needs a rate in frames per second (0: no limit)");
        } else if (arg == L"--stall-every") {
            if (!value(&v) || !ParseLong(v, 0, 0x7FFFFFFF, &o.nStallEvery))
                return fail(L"--stall-every needs a number of frames");
        } else if (arg == L"--stall-ms") {
            if (!value(&v) || !ParseLong(v, 0, 3600000, &o.nStallMs))
                return fail(L"--stall-ms needs milliseconds");
        } else if (arg == L"--pause-at") {
            if (!value(&v) || !ParseTapePosition(v, &o.pauseAt))
                return fail(L"--pause-at needs a timecode HH:MM:SS:FF or a frame number");
        } else if (arg == L"--rewind-to") {
            if (!value(&v) || !ParseTapePosition(v, &o.rewindTo))
                return fail(L"--rewind-to needs a timecode HH:MM:SS:FF or a frame number");
        } else if (arg == L"--stop-after") {
            if (!value(&v) || !ParseLong(v, 1, 0x7FFFFFFF, &o.nStopAfter))
                return fail(L"--stop-after needs a number of frames");
        } else if (arg == L"--stop-at") {
            if (!value(&v) || !ParseTapePosition(v, &o.stopAt))
                return fail(L"--stop-at needs a timecode HH:MM:SS:FF or a frame number");
        } else if (arg == L"--chart") {
            if (!value(&v) || !*v)
                return fail(L"--chart needs a file name");
            o.chartFile = v;
        } else if (arg == L"--timeout") {
            if (!value(&v) || !ParseLong(v, 0, 86400, &o.nTimeoutSeconds))
                return fail(L"--timeout needs seconds");
        } else {
            return fail(L"unknown option " + arg + L" (see --help)");
        }
    }
    if (o.rewindTo.bSet && !o.pauseAt.bSet)
        return fail(L"--rewind-to needs --pause-at");
    *pOptions = o;
    return true;
}

std::wstring EffectiveOutputFile(const CaptureOptions &o)
{
    if (o.bNoOutput)
        return L"";
    return o.outputFile.empty() ? L"dvcap-out.dv" : o.outputFile;
}

std::wstring EffectiveSpillPath(const CaptureOptions &o)
{
    if (!o.spillPath.empty())
        return o.spillPath;
    wchar_t szTemp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, szTemp);
    std::wstring dir = n > 0 && n < MAX_PATH ? std::wstring(szTemp, n) : L".\\";
    if (dir.back() != L'\\' && dir.back() != L'/')
        dir += L'\\';
    // Unique to the run: two runs at the same time, or a run after one whose spill files
    // survived it, never share spill file names.
    static LONG s_nRuns = 0;
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    wchar_t szName[96];
    swprintf(szName, 96, L"dvcap-spill-%lu-%06lx-%ld.dat", GetCurrentProcessId(),
             static_cast<unsigned long>(t.QuadPart & 0xFFFFFF),
             static_cast<long>(InterlockedIncrement(&s_nRuns)));
    return dir + szName;
}

std::wstring EffectiveChartFile(const CaptureOptions &o)
{
    if (!o.chartFile.empty())
        return o.chartFile;
    return WithExtension(o.bNoOutput ? L"dvcap-out.dv" : EffectiveOutputFile(o), L".svg");
}

std::wstring HelpText()
{
    return LR"(dvcap: captures DV through the Zelvora DV Buffer filter (ZVDVBuffer.ax, registered
with regsvr32) in the filter graph  DV source -> ZVDVBuffer -> DV file sink, steers it
through IZVDVBuffer2, and checks the stored stream frame for frame against the source.

usage: dvcap [options]

Source
  --input FILE       raw DV file (120000- or 144000-byte frames)
                     default: a generated clip (see --pal, --frames, --start-tc)
  --pal              generated clip in 625/50 (144000-byte frames); default 525/60 (NTSC)
  --ntsc             generated clip in 525/60 (the default)
  --frames N         generated clip length in frames; 0: endless (default 900, 30 s NTSC)
  --start-tc TC      timecode of the generated clip's first frame (default 00:00:00:00)
  --fast             source as fast as the graph takes frames
  --realtime         source at the real frame rate (the default)
  --source-fps F     source paced at F frames a second instead of the stream's own rate,
                     time stamps unchanged (a tape played faster); 0: the stream's rate
                     (default 0)

Consumer (DV file sink)
  --output FILE.dv   stored stream (default dvcap-out.dv in the current directory)
  --no-output        write no file: the sink only counts frames and hashes them
  --sink-fps F       accept at most F frames a second; 0: no limit (default 0)
  --stall-every N    stall before every N-th frame; 0: never (default 0)
  --stall-ms M       length of each stall in milliseconds (default 0)

Buffer
  --spill PATH       spill base path; spill files are PATH's name followed by (0), (1), ...
                     in PATH's directory (default: a name of the run's own in the temp
                     directory, dvcap-spill-<process id>-<clock>-<n>.dat)

Steering (TC is HH:MM:SS:FF, or a frame number counted from the first frame)
  --pause-at TC      PauseCapture when the source reaches TC (default: no pause)
  --rewind-to TC     after the pause, rewind the source to TC and ResumeCapture: the
                     stored stream continues exactly at the pause frame
                     (default with --pause-at: two seconds before the pause point)
  --stop-after N     StopCapture once N frames are stored (default: at the end of the source)
  --stop-at TC       StopCapture when the source reaches TC (default: at the end)
                     Ctrl+C also stops capture; the buffered frames still drain.
  --timeout S        give up after S seconds of capture and drain; 0: worked out from the
                     clip (default 0). The teardown then has 20 s for the graph's Stop
                     and 20 s for its release; a step that does not end is left behind.

Report
  --chart FILE.svg   backlog chart (default: the output file's name with .svg)
  --quiet, -q        no progress line on stderr
  --help, -h         this text

Exit status: 0 when every captured frame reached the output unaltered, in order, with
continuous time stamps; 1 when a frame was lost or altered; 2 on an error building or
running the graph (an output file that cannot be created included); 3 when the run,
or a step of its teardown (the graph's Stop, its release, 20 s each), did not end
within its time limit.
)";
}

} // namespace dvcap
