#include "capture_run.h"

#include "avi_check.h"

#include "capture_graph.h"
#include "notify_window.h"
#include "property_frame.h"
#include "spill_probe.h"

#include "base/handles.h"

#include <evcode.h>
#include <vfwmsgs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace dvcap {

namespace {

constexpr double kSamplePeriod = 0.1;        // seconds between samples of the counters
constexpr LONG kMaxFramesPerSpillFile = 363; // 299 + one 64-frame half
constexpr double kStillLimit = 5.0;          // seconds without a frame before a finite source's end
constexpr LONG kNearFrames = 2;              // frames before a steering point watched every millisecond
constexpr double kMiB = 1048576.0;           // dvcap's megabyte: 2^20 bytes, as the buffer's settings

double Seconds()
{
    static const double freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / freq;
}

std::string Tc(LONG packed)
{
    return Narrow(FormatPackedTimecode(packed));
}

// A frame's timecode in a line of text: "no timecode" for a frame without a readable one
// (-1), which is never shown as a label.
std::string TcText(LONG packed)
{
    return packed < 0 ? std::string("no timecode") : Tc(packed);
}

// Resumes the buffer at the cut of a rewind: the source calls it on its streaming thread
// right before it delivers the first frame from the rewind point, after the last frame
// from before it has passed the buffer's gate. With frames closer together than the
// host's loop can place a call, only this falls between the two: a resume after the
// first new frame loses it (winding forward the buffer's gate cannot tell it from an old
// frame past the pause point), and one before the last old frame stores that frame
// (winding back, when it is past the pause point). Its lock guards the fields; the
// buffer is used only while armed, and the host disarms it before the graph goes.
class ResumeAtSeek final : public IZvDvSeekCallback {
  public:
    explicit ResumeAtSeek(IZVDVBuffer2 *pBuffer) : m_pBuffer(pBuffer) {}
    ResumeAtSeek(const ResumeAtSeek &) = delete;
    ResumeAtSeek &operator=(const ResumeAtSeek &) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IZvDvSeekCallback) {
            *ppv = static_cast<IZvDvSeekCallback *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_nRefs)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG n = InterlockedDecrement(&m_nRefs);
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

    // The source's streaming thread.
    STDMETHODIMP SeekTakingEffect(LONGLONG nFrame, LONG nDelivered) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_pBuffer || m_bResumed)
            return S_OK;
        m_pBuffer->ResumeCapture();
        m_bResumed = true;
        m_nFrame = nFrame;
        m_nDelivered = nDelivered;
        return S_OK;
    }

    // The host's thread: true once the buffer has been resumed, with the source frame
    // delivered first after it and the source's count before that frame.
    bool Resumed(LONGLONG *pnFrame, LONG *pnDelivered)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *pnFrame = m_nFrame;
        *pnDelivered = m_nDelivered;
        return m_bResumed;
    }
    // No resume from now on (the capture stops, or the graph goes).
    void Disarm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pBuffer = nullptr;
    }

  private:
    ~ResumeAtSeek() = default;

    LONG m_nRefs = 1;
    std::mutex m_mutex;
    IZVDVBuffer2 *m_pBuffer; // the graph's; null once disarmed
    bool m_bResumed = false;
    LONGLONG m_nFrame = -1;
    LONG m_nDelivered = 0;
};

// A call on a thread of its own, so that a call that never returns is reported instead
// of hanging the host. On time-out the call (and everything it uses) is left behind:
// it must own what it uses, and nothing it uses may be released.
struct TimedCall {
    std::function<void()> f;
    static DWORD WINAPI Proc(LPVOID pv)
    {
        static_cast<TimedCall *>(pv)->f();
        return 0;
    }
};

// Waits for a handle while pumping this thread's messages; false on time-out.
bool WaitPumping(HANDLE h, DWORD timeoutMs, NotifyWindow &window)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        window.Pump();
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        const DWORD r = MsgWaitForMultipleObjects(
            1, &h, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 50)), QS_ALLINPUT);
        if (r == WAIT_OBJECT_0)
            return true;
    }
}

// Runs f on a thread of its own while this thread pumps its messages, for at most
// timeoutMs; false on time-out (or when no thread could be started: then f never ran).
bool CallWithin(DWORD timeoutMs, NotifyWindow &window, std::function<void()> f)
{
    auto *pCall = new TimedCall{std::move(f)};
    HANDLE hThread = CreateThread(nullptr, 0, TimedCall::Proc, pCall, 0, nullptr);
    if (!hThread) {
        delete pCall;
        return false;
    }
    if (!WaitPumping(hThread, timeoutMs, window))
        return false; // left behind with what it uses
    CloseHandle(hThread);
    delete pCall;
    return true;
}

// The system's text for an error, without its line break ("" when it has none).
std::string ErrorText(HRESULT hr)
{
    char *psz = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(hr), 0, reinterpret_cast<char *>(&psz), 0, nullptr);
    std::string s = n && psz ? std::string(psz, n) : std::string();
    if (psz)
        LocalFree(psz);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s;
}

// The output file can be written: created (or replaced) here and now, so that a name in
// a directory that does not exist, or a directory's name, is reported before the graph
// runs. The sink creates it again at the start of the run.
// *pWhy says what is wrong in words.
HRESULT CheckOutputFile(const std::wstring &path, std::string *pWhy)
{
    if (path.empty())
        return S_OK;
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        *pWhy = "it is a directory";
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    zv::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h)
        return S_OK;
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    *pWhy = hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ? "its directory does not exist" : ErrorText(hr);
    return hr;
}

// A report file (the chart, the JSON report) can be written: created here and now, and
// removed again when it was not there, so that a bad path is said before the run and a
// run that cannot start leaves no empty file.
HRESULT CheckReportFile(const std::wstring &path, std::string *pWhy)
{
    const bool bExisted = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    const HRESULT hr = CheckOutputFile(path, pWhy);
    if (SUCCEEDED(hr) && !bExisted)
        DeleteFileW(path.c_str());
    return hr;
}

// Why the graph aborted, in words. A full volume and a pipe without a reader are the
// output's (the DV sink posts its write's error with EC_ERRORABORT).
std::string AbortText(long code, HRESULT hr)
{
    if (hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) || hr == HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL))
        return "output: disk full";
    if (hr == HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE) || hr == HRESULT_FROM_WIN32(ERROR_NO_DATA))
        return "output: the pipe has no reader";
    if (code == EC_USERABORT)
        return "the graph was aborted by the user";
    return "the graph aborted the stream: " + DescribeError(hr);
}

} // namespace

std::string SpillRefusal(const std::wstring &spillPath, const SpillVolume &v)
{
    const std::wstring dir = SpillDirectory(spillPath);
    const DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
        return "the spill directory " + Narrow(dir) + " does not exist";
    if (SUCCEEDED(v.hr) && v.cbFree <= v.cbReserve)
        return "the spill volume has " + FormatSpace(v.cbFree) + " free, not above the " +
               FormatSpace(v.cbReserve) + " reserve";
    return "";
}

std::string DescribeError(HRESULT hr)
{
    const std::string text =
        hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ? "its directory does not exist" : ErrorText(hr);
    return text.empty() ? Hex(hr) : text + " (" + Hex(hr) + ")";
}

const char *StopReasonText(StopReason r)
{
    switch (r) {
    case StopReason::None:
        return "none";
    case StopReason::EndOfSource:
        return "end of the source";
    case StopReason::Requested:
        return "stop requested";
    case StopReason::AfterCount:
        return "frame count reached";
    case StopReason::AtTimecode:
        return "stop timecode reached";
    case StopReason::TimedOut:
        return "time limit";
    case StopReason::Aborted:
        return "the graph aborted";
    }
    return "?";
}

int CaptureReport::ExitCode() const
{
    if (bTimedOut || bStopHung || bReleaseHung)
        return 3;
    if (FAILED(hrBuild) || FAILED(hrRun) || FAILED(hrStop))
        return 2;
    if (bAborted || !check.Identical() || nLeftoverFiles != 0 || nNotifications != 1 || FAILED(hrAviRead) ||
        nAviAudioMismatch != 0)
        return 1;
    return 0;
}

std::string CaptureReport::VerdictCause() const
{
    std::vector<std::string> causes;
    if (bTimedOut)
        causes.push_back("the run did not end within its limit");
    if (bStopHung)
        causes.push_back("the graph's Stop did not return");
    if (bReleaseHung)
        causes.push_back("the graph's release did not end");
    if (FAILED(hrBuild))
        causes.push_back("the run could not start");
    else if (FAILED(hrRun))
        causes.push_back("the graph did not run");
    else if (FAILED(hrStop))
        causes.push_back("the graph's Stop failed");
    if (bAborted)
        causes.push_back(abortReason);
    if (!bTimedOut && !bStopHung && !bReleaseHung && SUCCEEDED(hrBuild)) {
        if (check.nLost > 0)
            causes.push_back(std::to_string(check.nLost) + " frame(s) lost");
        if (check.nUnexpected > 0)
            causes.push_back(std::to_string(check.nUnexpected) + " frame(s) altered or misplaced");
        if (check.nBadTimes > 0)
            causes.push_back(std::to_string(check.nBadTimes) + " time stamp(s) off");
        if (nLeftoverFiles > 0)
            causes.push_back(std::to_string(nLeftoverFiles) + " spill file(s) left behind");
        if (nNotifications != 1)
            causes.push_back(std::to_string(nNotifications) + " end notifications, not 1");
        if (FAILED(hrAviRead))
            causes.push_back("the AVI output could not be read back (" + Hex(hrAviRead) + ")");
        if (nAviAudioMismatch != 0)
            causes.push_back(std::to_string(nAviAudioMismatch) +
                             " AVI audio chunk(s) not their frame's audio");
    }
    std::string s;
    for (const std::string &c : causes)
        s += (s.empty() ? "" : ", ") + c;
    return ExitCode() == 0 ? std::string() : s;
}

CaptureRun::CaptureRun(const CaptureOptions &options) : m_options(options)
{
    if (m_options.spillPath.empty())
        m_options.spillPath = EffectiveSpillPath(m_options);
}

void CaptureRun::RequestStop()
{
    m_bStopRequested.store(true);
    if (HWND h = m_hWnd.load())
        PostMessageW(h, NotifyWindow::kWakeMsg, 0, 0);
}

double CaptureRun::TimeLimitSeconds(const CaptureOptions &o, LONG nFrames, bool bPal)
{
    if (o.nTimeoutSeconds > 0)
        return o.nTimeoutSeconds;
    LONG n = nFrames;
    if (o.nStopAfter > 0 && (n == 0 || o.nStopAfter < n))
        n = o.nStopAfter;
    if (n == 0)
        return 0; // endless and unbounded: only a stop request ends it
    const double fps = bPal ? 25.0 : 30000.0 / 1001.0;
    // Capture (a rewind plays part of the source twice), then the drain.
    const double paceFps = o.dSourceFps > 0 ? o.dSourceFps : fps;
    double t = (o.bFast ? n / 200.0 : n / paceFps) * (o.pauseAt.bSet ? 2 : 1);
    if (o.nStallEvery > 0)
        t += static_cast<double>(n) / o.nStallEvery * o.nStallMs / 1000.0;
    if (o.dSinkFps > 0)
        t += n / o.dSinkFps;
    return t * 1.5 + 60;
}

// One Execute: the run's state in named fields, one method for each step of the set-up,
// each phase of the steering and each step of the end. The loop wakes on the window's
// messages (the end notification, a stop request), on the graph's event handle, at the
// next sample, at the time limit, and when the current phase may have something to do
// (PhaseWait); each wake-up reads the source's count once and lets the phase's method
// act on it. A new phase is one method, one case in Step and PhaseWait, and the
// transitions into it.
class CaptureRun::Session {
  public:
    Session(CaptureRun &run, CaptureReport &report) : m_run(run), m_o(run.m_options), m_r(report) {}
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session()
    {
        m_bStopHashing.store(true);
        if (m_hasher.joinable())
            m_hasher.join();
    }

    void Execute();

  private:
    enum class Phase
    {
        Capturing,
        Pausing,
        Rewinding,
        Draining,
        Done
    };

    // The set-up; each returns false when the run cannot start (hrBuild and buildStep
    // in the report say why).
    bool OpenWindow();
    bool Configure();      // the graph's configuration, stale spill files, the input and output files
    bool BuildGraph();     // the graph, and the source's format
    bool IndexSource();    // the tape index and the steering points
    bool OpenProperties(); // --properties: the property frame, before the run
    void Start();          // the hashes beside the capture, ResetBuffer, Run

    // The loop and what every wake-up does.
    void Loop();
    void Wait();
    void Observe(double t);
    void Sample(double t);
    // The graph's queued events; bAfterStop: the buffer's only (the graph has stopped,
    // and its Stop's own events are no error of the run).
    void TakeEvents(bool bAfterStop = false);
    bool CheckTimeLimit(double t);
    void Step(double t);
    // Seconds from t before the current phase can have anything to act on (the loop
    // waits at least a millisecond).
    double PhaseWait(double t) const;

    // The phases.
    void Capturing(double t);
    void Pausing(double t);
    void Rewinding(double t);
    // Rewinding: once the source has resumed the buffer at the rewind's cut, the rewind's
    // figures from its count, and Capturing.
    void TakeResumeAtSeek(double t);
    void Draining(double t);
    double CapturingWait(double t) const;
    // StopCapture, from any phase before Draining; then Draining.
    void StopCapture(StopReason why, double t);

    // The end.
    bool Teardown(); // false when the graph's Stop or release was left behind
    void CountLeftovers();
    void BuildExpected();
    void Check();

    void Event(double t, const std::string &what);
    // A line for the observer only (the buffer's events): not a steering event of the chart.
    void Notice(double t, const std::string &what);
    void TakeBufferEvent(long code, LONG_PTR p1, LONG_PTR p2);
    // Reads the buffer's figures into *pStats; false when the module has none.
    bool ReadStats(ZVDVBUFFER_STATS *pStats) const;
    void ReadFinalFigures();
    // The source frame of the run's frame k (frames given to the buffer before it), or
    // -1 where the host cannot tell which it was; and that frame's tape timecode (-1
    // also for a frame without a readable one).
    LONG SourceFrameOfRunFrame(ULONGLONG k) const;
    LONG TimecodeOfRunFrame(ULONGLONG k) const;
    // A steering point on this source: "" when the run can use it, else why not.
    std::string CheckSteeringPoints() const;
    const char *PhaseText() const;
    bool StopRequested() const { return m_run.m_bStopRequested.load(); }
    // The source position (frame number) of the frame with source count d: the lowest
    // and the highest it can be around a rewind, whose exact frame is not known.
    LONG PosLo(LONG d) const { return m_bSeeked ? m_nRewindFrame + d - (m_dSeekAfter + 1) : d; }
    LONG PosHi(LONG d) const { return m_bSeeked ? m_nRewindFrame + d - m_dSeekBefore : d; }
    LONG ClampToSource(LONG n) const { return m_r.nSourceFrames > 0 ? std::min(n, m_r.nSourceFrames) : n; }
    // A finite source that has delivered its last frame and been still since.
    bool SourceEnded(double t) const
    {
        return m_r.nSourceFrames > 0 && PosHi(m_d) >= m_r.nSourceFrames && t - m_tLastChange >= m_dIdleEnd;
    }
    // The disk guard's events of the current burst (shown once, with its total, when
    // the burst ends: no event for a second, or the run's end).
    void FlushDiskGuardBurst(double t, bool bEnd);

    CaptureRun &m_run;
    const CaptureOptions &m_o;
    CaptureReport &m_r;

    // Declared in this order so that the graph goes before the window (its buffer
    // posts to the window) and the index and the graph's event interface before the
    // graph.
    NotifyWindow m_window;
    GraphConfig m_gc;
    SpillSnapshot m_before; // the base path's spill files before the run
    // On the heap: a teardown that does not end in time keeps it, and it is never freed.
    std::unique_ptr<CaptureGraph> m_pGraph;
    PropertyFrame m_frame; // --properties: closed before the graph goes
    TapeIndex m_tape;
    std::thread m_hasher; // hashes of a finite source, worked out beside the capture
    HRESULT m_hrHash = S_OK;
    // Set when the capture has ended: the hasher stops where it is, and the check hashes
    // only what it still needs (a long clip stopped early is not hashed to its end).
    std::atomic<bool> m_bStopHashing{false};
    zv::ComPtr<IMediaEvent> m_events;
    HANDLE m_hGraphEvent = nullptr; // m_events' handle; the graph's, not closed here

    // Steering points, source frame numbers (-1: none).
    LONG m_nPauseFrame = -1;
    LONG m_nRewindFrame = -1;
    LONG m_nStopAtFrame = -1;

    // Times in seconds since Run.
    double m_t0 = 0;           // Seconds() at Run
    double m_tLimit = 0;       // the run's time limit; 0: none
    double m_dFramePeriod = 0; // of the stream
    // Seconds between two frames of the source, 0 when it runs as fast as the graph takes
    // them. While a step is near, this loop wakes every millisecond: only with frames at
    // least 10 ms apart can it place a call between two of them.
    double m_dPacePeriod = 0;
    bool m_bBetweenFrames = false;
    double m_dIdleEnd = 0; // a finite source that has been still this long has ended

    // The loop's state.
    Phase m_phase = Phase::Done;
    LONG m_d = 0;             // source count read at this wake-up
    LONG m_nIn = 0;           // buffer: frames stored, read by Capturing at this wake-up
    LONG m_dLast = -1;        // source count at the last change
    double m_tLastChange = 0; // when the source count last changed (as seen by the loop)
    double m_tNextSample = 0;
    std::deque<std::pair<double, LONG>>
        m_recentStored;                       // (t, stored) over the last second, for the store rate
    LONG m_dPauseAfter = 0;                   // source count read just after PauseCapture
    LONG m_dSeekBefore = 0, m_dSeekAfter = 0; // source count just before and after SeekToTimecode
    bool m_bSeeked = false;                   // the rewind has taken effect
    // The buffer's frames ignored and skipped up to StopCapture (read just before it):
    // with one pause, the frames between the pause point and the first frame stored
    // after the resume, in run frames. -1: not read.
    LONGLONG m_nNotStoredBeforeStop = -1;
    // Resumes the buffer from the source's thread at the rewind's cut (null: a source
    // without IZvDvSource2, resumed from this loop); disarmed at StopCapture and teardown.
    zv::ComPtr<ResumeAtSeek> m_pResumeAtSeek;
    // --split: the plan the sink asks before every frame; disarmed at teardown.
    zv::ComPtr<SegmentSplitPlan> m_pSplitPlan;
    SpillWarning m_spillWarning;
    LONG m_nGuardEvents = 0;        // disk guard events in the current burst
    LONGLONG m_nGuardLostBase = -1; // the buffer's nReserveLost before the burst (-1: unknown)
    double m_tGuardFirst = 0, m_tGuardLast = 0;
};

void CaptureRun::Execute(CaptureReport *pReport)
{
    *pReport = CaptureReport();
    Session(*this, *pReport).Execute();
}

void CaptureRun::Session::Execute()
{
    if (!OpenWindow())
        return;
    if (!Configure() || !BuildGraph() || !IndexSource() || !OpenProperties()) {
        m_run.m_hWnd.store(nullptr);
        return;
    }
    Start();
    Loop();
    const bool bReleased = Teardown();
    m_run.m_hWnd.store(nullptr);
    if (!bReleased)
        return;
    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!m_gc.outputFile.empty() && !m_r.bSplit &&
        GetFileAttributesExW(m_gc.outputFile.c_str(), GetFileExInfoStandard, &fa))
        m_r.cbOutputFile = (static_cast<LONGLONG>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;
    m_r.outputFile = m_gc.outputFile;
    if (m_r.bSplit) {
        // The files' frames in order take the place of the sink's list: the check
        // compares their concatenation with the input.
        m_r.nAviType = m_gc.nAviType;
        m_r.cbOutputFile = 0;
        for (const SplitFile &f : m_r.splitFiles)
            if (GetFileAttributesExW(f.path.c_str(), GetFileExInfoStandard, &fa))
                m_r.cbOutputFile += (static_cast<LONGLONG>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;
        ReadSplitOutput(&m_r);
    } else if (m_gc.nAviType != 0 && !m_gc.outputFile.empty())
        ReadAviOutput(m_gc.nAviType, &m_r); // the check compares the file's frames
    BuildExpected();
    Check();
}

void CaptureRun::Session::Event(double t, const std::string &what)
{
    m_r.events.push_back({t, what});
    if (m_run.m_pObserver)
        m_run.m_pObserver->OnEvent(t, what);
}

void CaptureRun::Session::Notice(double t, const std::string &what)
{
    if (m_run.m_pObserver)
        m_run.m_pObserver->OnEvent(t, what);
}

bool CaptureRun::Session::ReadStats(ZVDVBUFFER_STATS *pStats) const
{
    IZVDVBuffer3 *p = m_pGraph ? m_pGraph->BufferStats() : nullptr;
    if (!p)
        return false;
    // Fields a module of an older header does not fill stay 0.
    std::memset(pStats, 0, sizeof *pStats);
    pStats->cbSize = sizeof *pStats;
    return SUCCEEDED(p->GetStatistics(pStats));
}

LONG CaptureRun::Session::SourceFrameOfRunFrame(ULONGLONG k) const
{
    if (k > 0x7FFFFFFF)
        return -1;
    const LONG n = static_cast<LONG>(k);
    const CaptureReport &r = m_r;
    // Without a rewind the source plays on, run frame for source frame.
    if (!r.bPaused || !m_bSeeked)
        return n;
    // The run's frames by class: those stored before the pause point [0, P), those the
    // buffer ignored (paused) or skipped (resuming) [P, P + N), then stored ones again.
    // P lies in [nPauseFrameLo, nPauseFrameHi]; N is the ignored and skipped count read
    // at the stop. A frame stored before the pause is its own source frame; after a
    // rewind to before the pause point the first frame stored is the pause point's, so
    // every later one is N frames later in the run than on the tape. A lost frame is one
    // the buffer stored or dropped, never one it ignored or skipped.
    if (m_nNotStoredBeforeStop < 0)
        return -1;
    const LONGLONG nNotStored = m_nNotStoredBeforeStop;
    const LONGLONG nRun = n;
    const bool bMaybeBefore = n < r.nPauseFrameHi;
    const bool bMaybeAfter = nRun >= r.nPauseFrameLo + nNotStored;
    if (n < r.nPauseFrameLo || (bMaybeBefore && !bMaybeAfter))
        return n;
    if (nRun >= r.nPauseFrameHi + nNotStored && m_nRewindFrame <= r.nPauseFrameLo)
        return static_cast<LONG>(nRun - nNotStored);
    return -1; // on the edge of the pause, or after a wind forward past it
}

LONG CaptureRun::Session::TimecodeOfRunFrame(ULONGLONG k) const
{
    const LONG nSource = SourceFrameOfRunFrame(k);
    if (nSource < 0 || (m_r.nSourceFrames > 0 && nSource >= m_r.nSourceFrames))
        return -1;
    return m_tape.TimecodeOf(nSource);
}

void CaptureRun::Session::ReadFinalFigures()
{
    CaptureReport &r = m_r;
    r.bHaveStats = ReadStats(&r.stats);
    ReadSegmentLists(m_pGraph->BufferSegments(), &r);
    if (!r.bHaveSegments)
        r.notes.push_back("the buffer module does not read the tape's segments and damaged frames "
                          "(no IZVDVBuffer5): no segment table");
    IAMDroppedFrames *pDropped = m_pGraph->BufferDropped();
    if (!pDropped)
        return;
    // The buffer keeps the frame numbers of the run's first 256 losses; asking for more
    // costs nothing and copes with a buffer that keeps more.
    std::vector<long> frames(1024);
    long nCopied = 0;
    r.bHaveDropped =
        SUCCEEDED(pDropped->GetNumDropped(&r.nAmDropped)) &&
        SUCCEEDED(pDropped->GetNumNotDropped(&r.nAmNotDropped)) &&
        SUCCEEDED(pDropped->GetDroppedInfo(static_cast<long>(frames.size()), frames.data(), &nCopied));
    if (!r.bHaveDropped)
        return;
    for (long i = 0; i < nCopied && i < static_cast<long>(frames.size()); ++i) {
        DroppedFrame f;
        f.nFrame = static_cast<ULONGLONG>(frames[static_cast<size_t>(i)]);
        f.nTimecode = TimecodeOfRunFrame(f.nFrame);
        r.dropList.push_back(f);
    }
}

void CaptureRun::Session::TakeBufferEvent(long code, LONG_PTR p1, LONG_PTR p2)
{
    BufferEventCounts &e = m_r.bufferEvents;
    const double t = Seconds() - m_t0;
    const LONG tc = static_cast<LONG>(p2);
    const std::string at = tc >= 0 ? " at " + Tc(tc) : "";
    switch (code) {
    case EC_ZVDVBUFFER_FRAMES_DROPPED:
        ++e.nFramesDropped;
        e.nDroppedFrames += static_cast<ULONGLONG>(p1 > 0 ? p1 : 0);
        Notice(t, "buffer dropped " + std::to_string(static_cast<long long>(p1)) + " frame(s)" + at);
        break;
    case EC_ZVDVBUFFER_TIMECODE_BREAK:
        ++e.nTimecodeBreak;
        Notice(t, "timecode break" + (tc >= 0 ? " before " + Tc(tc) : std::string()) +
                      (p1 > 1 ? " (" + std::to_string(static_cast<long long>(p1)) + " breaks)" : ""));
        break;
    case EC_ZVDVBUFFER_SPILL_WRITE_FAILED:
        ++e.nSpillWriteFailed;
        Notice(t, "spill write failed (error " + std::to_string(static_cast<long long>(p1)) + "), " +
                      std::to_string(static_cast<long long>(p2)) + " frame(s) lost");
        break;
    case EC_ZVDVBUFFER_DISK_RESERVE:
        ++e.nDiskReserve;
        e.nReserveFrames += p1 > 0 ? static_cast<ULONGLONG>(p1) : 0;
        // The first of a burst at once; the rest of it summed into one line at its end.
        if (m_nGuardEvents == 0 || t - m_tGuardLast > 1.0) {
            FlushDiskGuardBurst(t, true);
            Notice(t, "disk guard: " + std::to_string(static_cast<long long>(p1)) +
                          " frame(s) not written, " + std::to_string(static_cast<long long>(p2)) +
                          " MB free");
            m_tGuardFirst = t;
            ZVDVBUFFER_STATS st;
            m_nGuardLostBase =
                ReadStats(&st) ? static_cast<LONGLONG>(st.nReserveLost) - (p1 > 0 ? p1 : 0) : -1;
        }
        ++m_nGuardEvents;
        m_tGuardLast = t;
        break;
    case EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE:
        ++e.nSpillDirUnusable;
        Notice(t, "spill directory unusable (error " + std::to_string(static_cast<long long>(p1)) + ")");
        break;
    case EC_ZVDVBUFFER_SEGMENT_START:
        ++m_r.nSegmentEvents;
        m_r.nSegmentEventStarts += p2 > 0 ? static_cast<ULONGLONG>(p2) : 0;
        Notice(t, "new recording: " + std::to_string(static_cast<long long>(p2)) + " segment start(s) (" +
                      SegmentReasonsText(static_cast<DWORD>(p1)) + ")");
        break;
    case EC_ZVDVBUFFER_DAMAGED_FRAMES:
        ++m_r.nDamageEvents;
        m_r.nDamageEventFrames += p1 > 0 ? static_cast<ULONGLONG>(p1) : 0;
        Notice(t, std::to_string(static_cast<long long>(p1)) + " damaged frame(s)" +
                      (tc >= 0 ? ", the first at " + Tc(tc) : std::string()));
        break;
    case EC_ZVDVBUFFER_PAUSE_WITHOUT_TIMECODE:
        ++e.nPauseWithoutTimecode;
        Notice(t, "pause without timecode at frame " + std::to_string(static_cast<unsigned long>(p1)) +
                      ": the resume continues with the next frame, not at the pause point");
        break;
    default:
        break;
    }
}

void CaptureRun::Session::FlushDiskGuardBurst(double t, bool bEnd)
{
    if (m_nGuardEvents == 0 || (!bEnd && t - m_tGuardLast <= 1.0))
        return;
    if (m_nGuardEvents > 1) {
        char sz[64];
        std::snprintf(sz, sizeof sz, "%.1f s", m_tGuardLast - m_tGuardFirst);
        ZVDVBUFFER_STATS st;
        const std::string total =
            m_nGuardLostBase >= 0 && ReadStats(&st)
                ? ", " + std::to_string(static_cast<LONGLONG>(st.nReserveLost) - m_nGuardLostBase) +
                      " frame(s) not written in all"
                : "";
        Notice(m_tGuardLast, "disk guard: " + std::to_string(m_nGuardEvents) + " holds in " + sz + total);
    }
    m_nGuardEvents = 0;
}

bool CaptureRun::Session::OpenWindow()
{
    if (!m_window.Handle()) {
        m_r.hrBuild = HRESULT_FROM_WIN32(GetLastError());
        m_r.buildStep = "create the notification window";
        return false;
    }
    m_run.m_hWnd.store(m_window.Handle());
    return true;
}

bool CaptureRun::Session::Configure()
{
    const CaptureOptions &o = m_o;
    CaptureReport &r = m_r;
    GraphConfig &gc = m_gc;
    gc.inputFile = o.inputFile;
    gc.bPal = o.bPal;
    gc.nFrames = o.nFrames;
    gc.nStartTimecode = o.nStartTimecode;
    gc.bFast = o.bFast;
    gc.dSourceFps = o.dSourceFps;
    gc.outputFile = EffectiveOutputFile(o);
    gc.nAviType = EffectiveAviType(o);
    gc.dSinkFps = o.dSinkFps;
    gc.nStallEvery = o.nStallEvery;
    gc.nStallMs = o.nStallMs;
    gc.bKeepHashes = true;
    gc.spillPath = o.spillPath; // made unique by the constructor when none was given
    gc.hNotifyWnd = m_window.Handle();
    gc.uNotifyMsg = NotifyWindow::kNotifyMsg;
    // The disk guard's settings of this run: the buffer object's own (IZVDVBuffer4),
    // so no registry value of the host changes, and none is left by a killed run.
    gc.nSpillReserveMB = o.nSpillReserveMB;
    gc.nSpillLimitMB = o.nSpillLimitMB;
    // The RAM tier, on the buffer object too: dvcap's default, or --ram, which must then
    // be honoured.
    gc.nRamTierMB = o.nRamTierMB;
    gc.bRamTierRequired = o.bRamGiven;
    r.nRamTierMB = o.nRamTierMB;

    // Spill files already there belong to an earlier run (or to another running one):
    // they are neither this run's backlog nor left behind by it.
    m_before.Take(gc.spillPath);
    r.nStaleFiles = static_cast<LONG>(m_before.Count());
    CaptureObserver *const pObserver = m_run.m_pObserver;
    if (r.nStaleFiles > 0 && pObserver)
        pObserver->OnEvent(0, std::to_string(r.nStaleFiles) + " spill file(s) of " + Narrow(gc.spillPath) +
                                  " found before the run; they are not this run's and are not counted");

    std::string why;
    if (!o.inputFile.empty()) {
        InputFileInfo input;
        r.hrBuild = InspectInputFile(o.inputFile, &input, &why);
        if (FAILED(r.hrBuild)) {
            r.buildStep = "use the input file " + Narrow(o.inputFile) + " (" + why + ")";
            return false;
        }
        r.cbInputTail = input.cbTail;
        if (input.cbTail > 0 && pObserver)
            pObserver->OnEvent(0, "the input file ends in " + std::to_string(input.cbTail) +
                                      " bytes that are not a whole frame; they are ignored");
    }
    why.clear();
    // With --split the output's name is only the base of the files' names: checked, not left.
    r.hrBuild = o.bSplit ? CheckReportFile(gc.outputFile, &why) : CheckOutputFile(gc.outputFile, &why);
    if (FAILED(r.hrBuild)) {
        r.buildStep =
            "create the output file " + Narrow(gc.outputFile) + (why.empty() ? "" : " (" + why + ")");
        return false;
    }
    // The chart and the report are written after the run: a path that cannot take them
    // is said now, before the capture, as the output's is.
    struct {
        const char *what;
        std::wstring path;
    } reports[] = {{"the chart", EffectiveChartFile(o)}, {"the report", o.reportFile}};
    for (const auto &rep : reports) {
        if (rep.path.empty())
            continue;
        why.clear();
        r.hrBuild = CheckReportFile(rep.path, &why);
        if (FAILED(r.hrBuild)) {
            r.buildStep = std::string("write ") + rep.what + " " + Narrow(rep.path) +
                          (why.empty() ? "" : " (" + why + ")");
            return false;
        }
    }
    gc.pCustomSink = m_run.m_pCustomSink;
    return true;
}

bool CaptureRun::Session::BuildGraph()
{
    m_pGraph = std::make_unique<CaptureGraph>();
    CaptureGraph &g = *m_pGraph;
    const char *step = "";
    m_r.hrBuild = g.Build(m_gc, &step);
    if (FAILED(m_r.hrBuild)) {
        m_r.buildStep = step;
        return false;
    }
    m_r.cbFrame = g.FrameBytes();
    m_r.bPal = g.IsPal();
    m_r.nSourceFrames = g.SourceFrames();
    m_r.rtDuration = g.FrameDuration();
    m_dFramePeriod = static_cast<double>(m_r.rtDuration) / 1e7;

    // The spill volume's room before the run, at the stream's rate, with the reserve and
    // the limit the buffer will use, as the buffer itself answers (the run's own, else
    // the host's settings, else the defaults). A module without IZVDVBuffer4 reads the
    // host's registry values only, and so does dvcap for it. Negative: the default.
    DWORD dwReserveMB = kDefaultSpillReserveMB, dwLimitMB = kDefaultSpillLimitMB;
    auto get = [&](const wchar_t *pszName, DWORD *pdw) {
        LONG n = -1;
        DWORD dw = 0;
        if (IZVDVBuffer4 *pSettings = g.BufferSettings()) {
            if (FAILED(pSettings->GetRunSetting(pszName, &n)))
                n = -1;
        } else if (ReadHostSetting(pszName, &dw)) {
            n = static_cast<LONG>(dw);
        }
        if (n >= 0)
            *pdw = static_cast<DWORD>(n);
    };
    get(L"SpillReserveMB", &dwReserveMB);
    get(L"SpillLimitMB", &dwLimitMB);
    const double dRate = m_dFramePeriod > 0 ? m_r.cbFrame / m_dFramePeriod : 0;
    m_r.spillVolume = MeasureSpillVolume(m_gc.spillPath, static_cast<ULONGLONG>(dwReserveMB) << 20,
                                         static_cast<ULONGLONG>(dwLimitMB) << 20, dRate);
    if (m_run.m_pObserver)
        m_run.m_pObserver->OnNotice(FormatSpillVolume(m_r.spillVolume));
    m_r.bRamTierRefused = g.RamTierRefused();
    if (m_r.bRamTierRefused) {
        const std::string why = "this ZVDVBuffer module has no RAM tier (it refuses \"RamTierMB\"): running "
                                "without one, every frame through spill files";
        m_r.notes.push_back(why);
        if (m_run.m_pObserver)
            m_run.m_pObserver->OnNotice(why);
    } else if (m_o.nRamTierMB > 0 && m_run.m_pObserver) {
        m_run.m_pObserver->OnNotice("RAM tier: " + std::to_string(m_o.nRamTierMB) +
                                    " MB; only the backlog past it goes to spill files");
    }
    // A run whose spill files cannot be written loses every frame the consumer does not
    // take at once: refused unless the user asks for it.
    std::string refusal = SpillRefusal(m_gc.spillPath, m_r.spillVolume);
    if (!refusal.empty()) {
        if (!m_o.bForce) {
            m_r.hrBuild = HRESULT_FROM_WIN32(ERROR_CANCELLED);
            m_r.buildStep = "start: " + refusal + "; --force runs anyway";
            return false;
        }
        if (m_run.m_pObserver)
            m_run.m_pObserver->OnNotice("--force: running although " + refusal);
    }
    return true;
}

bool CaptureRun::Session::IndexSource()
{
    const CaptureOptions &o = m_o;
    CaptureReport &r = m_r;
    // The source as the host knows it.
    HRESULT hr = o.inputFile.empty() ? m_tape.LoadClip(o.bPal, o.nFrames, o.nStartTimecode)
                                     : m_tape.LoadFile(o.inputFile, r.cbFrame);
    auto resolve = [&](const TapePosition &p) -> LONG {
        if (!p.bSet)
            return -1;
        const LONG n = p.bTimecode ? m_tape.FrameOfTimecode(p.nPackedTimecode) : p.nFrame;
        return r.nSourceFrames > 0 && n >= r.nSourceFrames ? -1 : n;
    };
    m_nPauseFrame = resolve(o.pauseAt);
    m_nRewindFrame = resolve(o.rewindTo);
    m_nStopAtFrame = resolve(o.stopAt);
    if (SUCCEEDED(hr) && ((o.pauseAt.bSet && m_nPauseFrame < 0) || (o.rewindTo.bSet && m_nRewindFrame < 0) ||
                          (o.stopAt.bSet && m_nStopAtFrame < 0)))
        hr = E_INVALIDARG;
    if (FAILED(hr)) {
        r.hrBuild = hr;
        const bool bByTimecode = (o.pauseAt.bSet && o.pauseAt.bTimecode) ||
                                 (o.rewindTo.bSet && o.rewindTo.bTimecode) ||
                                 (o.stopAt.bSet && o.stopAt.bTimecode);
        const bool bNoneReadable = m_tape.Frames() > 0 && m_tape.FramesWithTimecode() == 0;
        r.buildStep = bByTimecode && bNoneReadable
                          ? "find a timecode on this source: none of its frames carries a readable timecode "
                            "(give frame numbers; with --pause-at, --no-rewind)"
                          : "index the source (is every timecode given within it?)";
        return false;
    }
    if (o.pauseAt.bSet && !o.rewindTo.bSet && !o.bNoRewind) {
        // Two seconds of pre-roll before the pause point, as a deck rewinds.
        m_nRewindFrame = std::max<LONG>(0, m_nPauseFrame - static_cast<LONG>(2.0 / m_dFramePeriod + 0.5));
    }
    const std::string why = CheckSteeringPoints();
    if (!why.empty()) {
        r.hrBuild = E_INVALIDARG;
        r.buildStep = why;
        return false;
    }
    return true;
}

bool CaptureRun::Session::OpenProperties()
{
    if (!m_o.bProperties)
        return true;
    // Opened before the run, so that a frame that cannot open (no display) refuses the
    // run instead of leaving it without the page the user asked for.
    const HRESULT hr = m_frame.Open(m_pGraph->Buffer(), L"Zelvora DV Buffer");
    if (SUCCEEDED(hr)) {
        Event(0, "property frame open");
        return true;
    }
    wchar_t sz[8];
    const bool bDisplay = GetEnvironmentVariableW(L"DISPLAY", sz, 8) > 0;
    m_r.hrBuild = hr;
    m_r.buildStep = std::string("open the buffer's property page (--properties needs a display; ") +
                    (bDisplay ? "the frame did not open on this one" : "DISPLAY is not set") + ")";
    return false;
}

std::string CaptureRun::Session::CheckSteeringPoints() const
{
    if (!m_o.pauseAt.bSet || m_o.bNoRewind)
        return "";
    // The buffer finds the pause point again by the timecode of the first frame it
    // ignored, and the source rewinds by a timecode: both must be there, and the
    // rewind's label must name the rewind frame and not an earlier one.
    auto frame = [](LONG n) { return "frame " + std::to_string(n); };
    const std::string noRewind = " (--no-rewind pauses and resumes without seeking back)";
    if (m_tape.FramesWithTimecode() == 0)
        return "pause and rewind on this source: none of its frames carries a readable timecode, so the "
               "buffer cannot find the pause point again" +
               noRewind;
    if (!m_tape.HasTimecode(m_nPauseFrame))
        return "pause at " + frame(m_nPauseFrame) +
               ": it carries no readable timecode, so the buffer cannot find it again after the rewind" +
               noRewind;
    if (!m_tape.HasTimecode(m_nRewindFrame))
        return "rewind to " + frame(m_nRewindFrame) +
               ": it carries no readable timecode, so the source cannot seek to it" + noRewind;
    const LONG nLabel = m_tape.TimecodeOf(m_nRewindFrame);
    const LONG nFound = m_tape.FrameOfTimecode(nLabel);
    if (nFound != m_nRewindFrame)
        return "rewind to " + frame(m_nRewindFrame) + ": its label " + Tc(nLabel) + " is first found at " +
               frame(nFound) + ", where the source's rewind would go" + noRewind;
    return "";
}

void CaptureRun::Session::Start()
{
    const CaptureOptions &o = m_o;
    CaptureReport &r = m_r;
    CaptureGraph &g = *m_pGraph;
    if (r.nSourceFrames > 0)
        m_hasher = std::thread([this] {
            m_hrHash = m_tape.ComputeHashes(m_r.nSourceFrames,
                                            [this](LONG, LONG) { return !m_bStopHashing.load(); });
            if (m_hrHash == E_ABORT)
                m_hrHash = S_OK; // stopped at the capture's end: Check goes on as far as it needs
        });

    // --split: the sink asks the plan where every frame goes (segment_split.h).
    if (o.bSplit) {
        if (m_gc.outputFile.empty())
            r.notes.push_back("--split: no output file is written, nothing to split");
        else if (!g.BufferSegments())
            r.notes.push_back("--split: the buffer module does not read the tape's segments "
                              "(no IZVDVBuffer5): one output file");
        else if (!g.SplitSink())
            r.notes.push_back("--split: the consumer cannot split its output: one output file");
        else {
            m_pSplitPlan.Attach(
                new SegmentSplitPlan(g.BufferSegments(), g.BufferStats(), m_gc.outputFile, o.dwSplitOn));
            if (SUCCEEDED(g.SplitSink()->SetSplitPlan(m_pSplitPlan.Get()))) {
                r.bSplit = true;
                r.splitOn = o.dwSplitOn;
            } else
                r.errors.push_back("--split: the sink refused the split plan");
        }
    }

    // A new run: counters (and, stopped, the whole buffer) cleared.
    g.Buffer()->ResetBuffer();

    m_tLimit = TimeLimitSeconds(o, r.nSourceFrames, g.IsPal());
    m_t0 = Seconds();
    r.hrRun = g.Run(10000);
    if (r.hrRun != S_OK) {
        if (SUCCEEDED(r.hrRun))
            r.hrRun = E_FAIL; // never reached Running
        r.errors.push_back("the graph did not start running: " + Hex(r.hrRun));
    }
    Event(0, "run");

    m_phase = FAILED(r.hrRun) ? Phase::Done : Phase::Capturing;
    m_dIdleEnd = std::max(0.15, 6 * m_dFramePeriod);
    m_dPacePeriod = o.bFast ? 0 : o.dSourceFps > 0 ? 1.0 / o.dSourceFps : m_dFramePeriod;
    m_bBetweenFrames = m_dPacePeriod >= 0.010;

    // Errors the graph reports (a fatal delivery error aborts the stream; a filter that
    // cannot start reports why), taken as they come and at every sample.
    g.Graph()->QueryInterface(IID_IMediaEvent, m_events.AssignVoid());
    OAEVENT hEvent = 0;
    if (m_events && SUCCEEDED(m_events->GetEventHandle(&hEvent)))
        m_hGraphEvent = reinterpret_cast<HANDLE>(hEvent);
}

void CaptureRun::Session::TakeEvents(bool bAfterStop)
{
    if (!m_events)
        return;
    long code;
    LONG_PTR p1, p2;
    while (m_events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        TakeBufferEvent(code, p1, p2);
        if (!bAfterStop && (code == EC_ERRORABORT || code == EC_ERRORABORTEX || code == EC_USERABORT ||
                            code == EC_STREAM_ERROR_STOPPED)) {
            m_r.errors.push_back("graph event " + std::to_string(code) + " (" +
                                 Hex(static_cast<HRESULT>(p1)) + ")");
            // The stream has ended: nothing more will drain, so the run ends now (Step).
            if (!m_r.bAborted) {
                m_r.bAborted = true;
                m_r.abortReason = AbortText(code, static_cast<HRESULT>(p1));
            }
        }
        m_events->FreeEventParams(code, p1, p2);
    }
}

void CaptureRun::Session::Loop()
{
    while (m_phase != Phase::Done) {
        Wait();
        ++m_r.nWakeups;
        m_window.Pump();
        const double t = Seconds() - m_t0;
        Observe(t);
        if (t >= m_tNextSample) {
            Sample(t);
            TakeEvents();
            FlushDiskGuardBurst(t, false);
        }
        if (CheckTimeLimit(t))
            break;
        Step(t);
    }
}

void CaptureRun::Session::Wait()
{
    const double t = Seconds() - m_t0;
    double dWait = std::min(m_tNextSample - t, PhaseWait(t));
    if (m_tLimit > 0)
        dWait = std::min(dWait, m_tLimit - t);
    // At least a millisecond, so that a deadline just passed never makes the loop spin.
    const DWORD dwMs = static_cast<DWORD>(std::clamp(dWait * 1000.0 + 0.999, 1.0, 1000.0));
    // The graph's event handle stays set while it holds events: taken here at once.
    const DWORD n = m_hGraphEvent ? 1 : 0;
    if (MsgWaitForMultipleObjects(n, &m_hGraphEvent, FALSE, dwMs, QS_ALLINPUT) == WAIT_OBJECT_0 && n)
        TakeEvents();
}

void CaptureRun::Session::Observe(double t)
{
    m_d = m_pGraph->SourceDelivered();
    if (m_d != m_dLast) {
        m_dLast = m_d;
        m_tLastChange = t;
    }
}

const char *CaptureRun::Session::PhaseText() const
{
    return m_phase == Phase::Capturing   ? "capturing"
           : m_phase == Phase::Pausing   ? "paused"
           : m_phase == Phase::Rewinding ? "rewinding"
                                         : "draining";
}

void CaptureRun::Session::Sample(double t)
{
    CaptureGraph &g = *m_pGraph;
    CaptureReport &r = m_r;
    m_tNextSample = t + kSamplePeriod;
    Progress p;
    p.dSeconds = t;
    p.nSource = m_d;
    const LONG nIn = g.BufferReceived();
    const LONG nOut = g.BufferDelivered();
    p.spill = MeasureSpill(m_gc.spillPath, &m_before);
    const LONG nInAfter = g.BufferReceived();
    p.nStored = nInAfter;
    p.nDelivered = nOut;
    p.nSink = g.SinkFrames();
    p.nBacklog = std::max<LONG>(0, nIn - nOut);
    m_recentStored.emplace_back(t, nInAfter);
    while (m_recentStored.size() > 2 && t - m_recentStored.front().first > 1.0)
        m_recentStored.pop_front();
    if (m_recentStored.size() >= 2 && t > m_recentStored.front().first)
        p.dStoreRate = (nInAfter - m_recentStored.front().second) / (t - m_recentStored.front().first);
    p.pszPhase = PhaseText();
    ZVDVBUFFER_STATS st;
    if (ReadStats(&st)) {
        p.bStats = true;
        p.nDropped = st.nDropped;
        p.nOtherLost = st.nWriteLost + st.nReserveLost;
        p.nBreaks = st.nTimecodeBreaks;
        p.nSegments = st.nSegments;
        p.nDamaged = st.nDamagedFrames;
        // The backlog is what still waits for delivery: frames the buffer has already
        // lost after storing them (failed writes, the disk guard, thrown away at the end)
        // are not waiting, whatever the counters' difference says.
        const ULONGLONG nGone = st.nDelivered + st.nWriteLost + st.nReserveLost + st.nDiscarded;
        p.nBacklog =
            st.nStored > nGone ? static_cast<LONG>(std::min<ULONGLONG>(st.nStored - nGone, 0x7FFFFFFF)) : 0;
        // Filled by a buffer with the disk guard: it always knows the volume's free
        // bytes or the reserve it keeps. Where neither it nor the host could read the
        // free space (a spill directory that is not there), its figures are no figure:
        // only the limit, when there is one, still gives a time left.
        p.bFreeUnknown = (st.dwSpillFlags & ZVDVBUFFER_SPILL_FREE_UNKNOWN) != 0 ||
                         (st.nSpillFreeBytes == 0 && FAILED(r.spillVolume.hr));
        if (p.bFreeUnknown) {
            p.bSpillLeft = st.nSpillLimitBytes > 0 && st.nSpillSecondsLeft > 0;
            if (p.bSpillLeft)
                p.cbBindingLimit = st.nSpillLimitBytes;
        } else {
            p.bSpillLeft = st.nSpillSecondsLeft > 0 || st.nSpillReserveBytes > 0 || st.nSpillFreeBytes > 0;
        }
        p.nSpillSecondsLeft = st.nSpillSecondsLeft;
        p.bSpillInUse = st.nDiskFrames > 0 || st.nSpillBytes > 0;
        if (HasTierFigures(st) && st.nTierCapacityBytes > 0) {
            p.bTier = true;
            p.nTierFrames = st.nTierFrames;
            p.cbTier = st.nTierBytes;
        }
        if (!p.bFreeUnknown &&
            ZvSpillRoomOf(&st.nSpillFreeBytes, st.nSpillReserveBytes, st.nSpillLimitBytes, st.nSpillBytes)
                .LimitBinds())
            p.cbBindingLimit = st.nSpillLimitBytes;
    }
    p.bSpillInUse = p.bSpillInUse || p.spill.cbBytes > 0;
    if (m_spillWarning.Due(p, m_phase != Phase::Draining)) {
        r.bSpillWarned = true;
        if (m_run.m_pObserver)
            m_run.m_pObserver->OnWarning(t, SpillWarningText(p.nSpillSecondsLeft, p.cbBindingLimit));
    }
    r.nPeakBacklog = std::max(r.nPeakBacklog, p.nBacklog);
    r.cbPeakDisk = std::max(r.cbPeakDisk, p.spill.cbBytes);
    r.nPeakFiles = std::max(r.nPeakFiles, p.spill.nFiles);
    if (r.cbFrame > 0) {
        const LONG nDiskFrames = static_cast<LONG>(p.spill.cbBytes / static_cast<ULONGLONG>(r.cbFrame));
        r.nPeakDiskExcess = std::max(r.nPeakDiskExcess, nDiskFrames - std::max<LONG>(0, nInAfter - nOut));
    }
    BacklogSample sample{t, static_cast<long>(p.nBacklog), static_cast<double>(p.spill.cbBytes) / kMiB};
    sample.nDropped = p.nDropped + p.nOtherLost;
    sample.nBreaks = p.nBreaks;
    sample.nSegments = p.nSegments;
    sample.dRamMB = static_cast<double>(p.cbTier) / kMiB;
    r.samples.push_back(sample);
    if (m_run.m_pObserver)
        m_run.m_pObserver->OnProgress(p);
}

bool CaptureRun::Session::CheckTimeLimit(double t)
{
    if (!(m_tLimit > 0 && t > m_tLimit))
        return false;
    m_r.bTimedOut = true;
    m_r.errors.push_back("the run did not end within its limit of " +
                         std::to_string(static_cast<int>(m_tLimit)) + " s");
    if (m_phase != Phase::Draining)
        StopCapture(StopReason::TimedOut, t);
    m_phase = Phase::Done;
    return true;
}

void CaptureRun::Session::Step(double t)
{
    if (m_r.bAborted && m_phase != Phase::Done) {
        // No end notification comes after an abort: the run ends at once.
        if (m_phase != Phase::Draining)
            StopCapture(StopReason::Aborted, t);
        Event(t, "run ended: " + m_r.abortReason + ", " + std::to_string(m_pGraph->SinkFrames()) +
                     " frame(s) reached the output");
        m_phase = Phase::Done;
        return;
    }
    switch (m_phase) {
    case Phase::Capturing:
        Capturing(t);
        break;
    case Phase::Pausing:
        Pausing(t);
        break;
    case Phase::Rewinding:
        Rewinding(t);
        break;
    case Phase::Draining:
        Draining(t);
        break;
    case Phase::Done:
        break;
    }
}

double CaptureRun::Session::PhaseWait(double t) const
{
    switch (m_phase) {
    case Phase::Capturing:
        return CapturingWait(t);
    case Phase::Pausing:
    case Phase::Rewinding:
        // A few frames long, and their steps are placed between two frames.
        return 0;
    case Phase::Draining:
        // The end notification is a message, which wakes the loop.
        return kSamplePeriod;
    case Phase::Done:
        break;
    }
    return 0;
}

void CaptureRun::Session::StopCapture(StopReason why, double t)
{
    CaptureGraph &g = *m_pGraph;
    CaptureReport &r = m_r;
    if (m_pResumeAtSeek) {
        // A resume that has not come yet never comes now; one that came before this
        // loop saw it counts, since the buffer may have stored frames after it.
        m_pResumeAtSeek->Disarm();
        TakeResumeAtSeek(t);
    }
    ZVDVBUFFER_STATS st;
    if (ReadStats(&st))
        m_nNotStoredBeforeStop = static_cast<LONGLONG>(st.nIgnored + st.nSkipped);
    const LONG dB = g.SourceDelivered();
    g.Buffer()->StopCapture();
    const LONG dA = g.SourceDelivered();
    r.stopReason = why;
    r.dStopSeconds = t;
    if (m_phase == Phase::Pausing || m_phase == Phase::Rewinding) {
        // Stopped while paused: what was stored before the pause is all there is.
        r.nStopFrameLo = r.nPauseFrameLo;
        r.nStopFrameHi = r.nPauseFrameHi;
    } else if (why == StopReason::EndOfSource) {
        r.nStopFrameLo = r.nStopFrameHi = r.nSourceFrames;
    } else {
        r.nStopFrameLo = ClampToSource(PosLo(dB));
        r.nStopFrameHi = ClampToSource(PosHi(dA) + 1);
    }
    Event(t, std::string("stop capture (") + StopReasonText(why) + ")");
    m_phase = Phase::Draining;
}

void CaptureRun::Session::Capturing(double t)
{
    const CaptureOptions &o = m_o;
    CaptureReport &r = m_r;
    CaptureGraph &g = *m_pGraph;
    const LONG d = m_d;
    m_nIn = g.BufferReceived();
    if (StopRequested()) {
        StopCapture(StopReason::Requested, t);
    } else if (m_nPauseFrame >= 0 && !r.bPaused && d >= m_nPauseFrame) {
        // The frames delivered before the call were stored; the first one to arrive
        // after it becomes the pause point.
        g.Buffer()->PauseCapture();
        m_dPauseAfter = g.SourceDelivered();
        r.bPaused = true;
        r.nPauseFrameLo = d;
        r.nPauseFrameHi = ClampToSource(m_dPauseAfter + 1);
        r.nPauseTimecode = m_tape.TimecodeOf(d);
        Event(t, "pause " + TcText(r.nPauseTimecode));
        m_phase = Phase::Pausing;
    } else if (o.nStopAfter > 0 && m_nIn >= o.nStopAfter) {
        StopCapture(StopReason::AfterCount, t);
    } else if (m_nStopAtFrame >= 0 && PosLo(d) >= m_nStopAtFrame) {
        StopCapture(StopReason::AtTimecode, t);
    } else if (r.nSourceFrames > 0 && PosHi(d) >= r.nSourceFrames && t - m_tLastChange >= m_dIdleEnd) {
        StopCapture(StopReason::EndOfSource, t);
    } else if (t - m_tLastChange > kStillLimit) {
        r.errors.push_back("the source stopped delivering before its end");
        StopCapture(StopReason::EndOfSource, t);
        r.nStopFrameLo = ClampToSource(PosLo(d));
        r.nStopFrameHi = ClampToSource(PosHi(d) + 1);
    }
}

double CaptureRun::Session::CapturingWait(double t) const
{
    // Frames that must still arrive before a count is reached come no faster than the
    // source's pace; the last kNearFrames of them are watched every millisecond. A fast
    // source has no pace to count on.
    auto untilFrames = [&](LONG nToGo) {
        return m_dPacePeriod > 0 ? std::max<LONG>(0, nToGo - kNearFrames) * m_dPacePeriod : 0.0;
    };
    double dWait = m_tLastChange + kStillLimit - t;
    if (m_nPauseFrame >= 0 && !m_r.bPaused)
        dWait = std::min(dWait, untilFrames(m_nPauseFrame - m_d));
    if (m_o.nStopAfter > 0)
        dWait = std::min(dWait, untilFrames(m_o.nStopAfter - m_nIn));
    if (m_nStopAtFrame >= 0)
        dWait = std::min(dWait, untilFrames(m_nStopAtFrame - PosLo(m_d)));
    // The end of a finite source is seen once it has been still for a while; a sample's
    // wait late is no loss there.
    if (m_r.nSourceFrames > 0 && PosHi(m_d) >= m_r.nSourceFrames)
        dWait = std::min(dWait, m_tLastChange + m_dIdleEnd - t);
    return dWait;
}

void CaptureRun::Session::Pausing(double t)
{
    CaptureReport &r = m_r;
    CaptureGraph &g = *m_pGraph;
    if (StopRequested()) {
        StopCapture(StopReason::Requested, t);
    } else if (SourceEnded(t)) {
        // The source has no frames left to set the pause point and rewind from: its
        // streaming has ended, and a rewind would not start it again.
        Event(t, "the source ended while pausing, before the rewind (the pause point is within 2 frames of "
                 "its end)");
        StopCapture(StopReason::EndOfSource, t);
    } else if (m_o.bNoRewind && m_d >= m_dPauseAfter + 2) {
        // A frame has surely arrived since the pause: resume where the tape is now.
        const LONG dB = m_d;
        g.Buffer()->ResumeCapture();
        const LONG dA = g.SourceDelivered();
        r.nResumeFrameLo = ClampToSource(dB);
        r.nResumeFrameHi = ClampToSource(dA + 1);
        r.bResumed = true;
        Event(t, "resume without rewinding");
        m_phase = Phase::Capturing;
    } else if (m_d >= m_dPauseAfter + 2 && (!m_bBetweenFrames || t - m_tLastChange >= 0.002)) {
        // A frame has surely arrived since the pause: the pause point is set. At
        // real-time pace the rewind is asked for just after a frame, while the source
        // waits for the next one's time: it takes effect after that one.
        r.nRewindFrame = m_nRewindFrame;
        r.nRewindTimecode = m_tape.TimecodeOf(m_nRewindFrame);
        m_dSeekBefore = m_d;
        HRESULT hr;
        zv::ComPtr<IZvDvSource2> pSource2;
        if (SUCCEEDED(g.Source()->QueryInterface(IID_IZvDvSource2, pSource2.AssignVoid()))) {
            // The source resumes the buffer itself, right before the first frame from
            // the rewind point: exact however close together the frames come.
            m_pResumeAtSeek.Attach(new ResumeAtSeek(g.Buffer()));
            hr = pSource2->SeekToTimecodeNotify(r.nRewindTimecode, m_pResumeAtSeek.Get());
        } else {
            hr = g.Source()->SeekToTimecode(r.nRewindTimecode);
        }
        m_dSeekAfter = g.SourceDelivered();
        if (FAILED(hr)) {
            r.errors.push_back("the source could not rewind to " + Tc(r.nRewindTimecode) + ": " + Hex(hr));
            r.hrRun = hr;
            StopCapture(StopReason::Requested, t);
        } else {
            Event(t, "rewind " + Tc(r.nRewindTimecode));
            m_phase = Phase::Rewinding;
        }
    }
}

void CaptureRun::Session::Rewinding(double t)
{
    CaptureReport &r = m_r;
    if (StopRequested()) {
        StopCapture(StopReason::Requested, t);
    } else if (m_d == m_dSeekBefore && SourceEnded(t)) {
        Event(t, "the source ended before the rewind took effect: no frame from the rewind point came");
        StopCapture(StopReason::EndOfSource, t);
    } else if (m_pResumeAtSeek) {
        TakeResumeAtSeek(t);
    } else if (m_d >= m_dSeekAfter + (m_bBetweenFrames ? 1 : 2)) {
        // The rewind has taken effect: the next frame comes from the rewind point. (With
        // frames close together, the frame in flight at the request may still be an old
        // one.)
        m_bSeeked = true;
        if (m_nRewindFrame <= r.nPauseFrameLo && PosHi(m_d) >= r.nPauseFrameLo)
            r.notes.push_back("the rewind point is too close to the pause point: the source reached "
                              "the pause point before the resume");
        m_pGraph->Buffer()->ResumeCapture();
        r.bResumed = true;
        Event(t, "resume");
        m_phase = Phase::Capturing;
    }
}

void CaptureRun::Session::TakeResumeAtSeek(double t)
{
    CaptureReport &r = m_r;
    LONGLONG nFrame = -1;
    LONG nDelivered = 0;
    if (m_phase != Phase::Rewinding || !m_pResumeAtSeek || !m_pResumeAtSeek->Resumed(&nFrame, &nDelivered))
        return;
    // The source resumed the buffer at the cut: the run's frame nDelivered (counting
    // from 0) was the first from the rewind point.
    m_dSeekBefore = nDelivered;
    m_dSeekAfter = nDelivered - 1;
    m_bSeeked = true;
    if (m_nRewindFrame <= r.nPauseFrameLo && PosHi(m_d) >= r.nPauseFrameLo)
        r.notes.push_back("the rewind point is too close to the pause point: the source reached "
                          "the pause point before the resume");
    r.bResumed = true;
    Event(t, "resume");
    m_phase = Phase::Capturing;
}

void CaptureRun::Session::Draining(double t)
{
    if (m_window.Count() > 0) {
        m_r.dNotifySeconds = t;
        Event(t, "end notified");
        m_phase = Phase::Done;
    }
}

bool CaptureRun::Session::Teardown()
{
    CaptureReport &r = m_r;
    CaptureGraph &g = *m_pGraph;
    if (m_pResumeAtSeek)
        m_pResumeAtSeek->Disarm(); // the source may hold it past the graph's release
    m_frame.Close();               // the page reads the filter: gone before the graph stops
    TakeEvents();
    // The buffer posts what its run still holds (the last drop burst, failed writes)
    // as its writer ends, which may be inside the graph's Stop: the queue is read again
    // once the Stop has returned. No reference of this thread's may outlive the graph's
    // release, which may be left behind on a thread of its own.
    auto dropEvents = [this] {
        m_hGraphEvent = nullptr;
        m_events.Reset();
    };

    // The teardown, each step within its limit: stop the graph (and every filter it
    // left active), read the sink's lists, release the graph.
    r.nSourceDelivered = g.SourceDelivered();
    const DWORD dwLimit = m_run.m_dwTeardownLimitMs;
    auto hrStop = std::make_shared<HRESULT>(E_PENDING);
    CaptureGraph *const pG = m_pGraph.get();
    const bool bStopped = CallWithin(dwLimit, m_window, [pG, hrStop] {
        *hrStop = pG->Stop();
        pG->StopFilters();
    });
    if (bStopped) {
        r.hrStop = *hrStop;
        TakeEvents(true);
        FlushDiskGuardBurst(Seconds() - m_t0, true);
    } else {
        r.bStopHung = true;
        r.errors.push_back("the graph's Stop did not return within " + std::to_string(dwLimit / 1000) +
                           " s (its teardown limit)");
    }
    dropEvents();
    Event(Seconds() - m_t0, bStopped ? "graph stopped" : "graph stop abandoned");
    // A late second notification would show here.
    m_window.PumpFor(200);
    r.nNotifications = m_window.Count();
    r.dEndSeconds = Seconds() - m_t0;

    m_bStopHashing.store(true);
    if (m_hasher.joinable())
        m_hasher.join();

    if (!bStopped) {
        m_pGraph.release(); // still in use by the Stop left behind
        return false;
    }

    r.nStored = g.BufferReceived();
    r.nDelivered = g.BufferDelivered();
    ReadFinalFigures();
    r.nSinkFrames = g.SinkFrames();
    r.bSinkEnded = g.SinkEnded();
    if (m_pSplitPlan) {
        // The sink has stopped: no more asks. The plan's files with their frame counts.
        m_pSplitPlan->Disarm();
        r.splitFiles = m_pSplitPlan->Files();
        for (size_t i = 0; i < r.splitFiles.size(); ++i) {
            const ULONGLONG nEnd = i + 1 < r.splitFiles.size() ? r.splitFiles[i + 1].nFirst
                                                               : static_cast<ULONGLONG>(r.nSinkFrames);
            r.splitFiles[i].nFrames = nEnd > r.splitFiles[i].nFirst ? nEnd - r.splitFiles[i].nFirst : 0;
        }
        if (m_pSplitPlan->Lost() >= 0)
            r.notes.push_back("--split: stored frames were lost on the way to the output (failed spill "
                              "writes, the disk guard), so the output's frames are no longer the stored "
                              "ones: no file was cut after output frame " +
                              std::to_string(m_pSplitPlan->Lost()));
        if (m_pSplitPlan->Late() >= 0)
            r.errors.push_back("--split: the buffer's segments did not reach output frame " +
                               std::to_string(m_pSplitPlan->Late()) + " within " +
                               std::to_string(SegmentSplitPlan::kWaitLimitMs / 1000) +
                               " s: it went into the current file");
    }
    for (const OutputFrame &f : g.OutputFrames()) {
        r.outHashes.push_back(f.hash);
        r.outStarts.push_back(f.rtStart);
    }
    if (!CallWithin(dwLimit, m_window, [pG] { pG->Release(); })) {
        r.bReleaseHung = true;
        r.errors.push_back("the graph's release did not end within " + std::to_string(dwLimit / 1000) +
                           " s (its teardown limit)");
        m_pGraph.release(); // still in use by the release left behind
        return false;
    }
    m_pGraph.reset();
    CountLeftovers();
    return true;
}

void CaptureRun::Session::CountLeftovers()
{
    // After the release no handle of the buffer's is open any more.
    const SpillLeftovers left = FindLeftovers(m_gc.spillPath, m_before);
    LONG nUnheld = static_cast<LONG>(left.ours.size() - left.held.size());
    LONG nHeld = static_cast<LONG>(left.held.size());
    m_r.nStaleFiles = static_cast<LONG>(left.stale.size());
    if (m_r.bHaveStats && nHeld > 0) {
        // A file nobody holds open was left behind (by this run, or one that has ended:
        // counted). Of those still open, this run can own only as many as its
        // statistics leave undeleted; the others are another run's with the same spill
        // path, open while it captures.
        const ULONGLONG nCreated = m_r.stats.nFilesCreated, nDeleted = m_r.stats.nFilesDeleted;
        const LONG nMine =
            nCreated > nDeleted ? static_cast<LONG>(std::min<ULONGLONG>(nCreated - nDeleted, 0x7FFFFFFF)) : 0;
        const LONG nHeldMine = std::min(nHeld, std::max<LONG>(0, nMine - nUnheld));
        m_r.nOtherRunFiles = nHeld - nHeldMine;
        nHeld = nHeldMine;
    }
    m_r.nLeftoverFiles = nUnheld + nHeld;
    m_r.nHeldFiles = nHeld;
}

void CaptureRun::Session::BuildExpected()
{
    CaptureReport &r = m_r;
    const LONG nRewindFrame = m_nRewindFrame;
    if (r.stopReason == StopReason::None) {
        r.nStopFrameLo = 0;
        r.nStopFrameHi = 0;
    }
    if (!r.bPaused) {
        r.expected.Add(0, r.nStopFrameLo, true);
        r.expected.Add(r.nStopFrameLo, r.nStopFrameHi, false);
    } else if (m_o.bNoRewind && r.bResumed) {
        // Resumed where the tape was: the frames it played while paused are not stored.
        r.expected.Add(0, std::min(r.nPauseFrameLo, r.nStopFrameLo), true);
        r.expected.Add(r.nPauseFrameLo, std::min(r.nPauseFrameHi, r.nStopFrameLo), false);
        r.expected.Add(r.nResumeFrameLo, std::min(r.nResumeFrameHi, r.nStopFrameLo), false);
        r.expected.Add(r.nResumeFrameHi, r.nStopFrameLo, true);
        r.expected.Add(r.nStopFrameLo, r.nStopFrameHi, false);
    } else if (!r.bResumed) {
        r.expected.Add(0, r.nPauseFrameLo, true);
        r.expected.Add(r.nPauseFrameLo, r.nPauseFrameHi, false);
    } else if (nRewindFrame <= r.nPauseFrameLo) {
        // Rewound to before the pause point: the stream continues at the pause frame,
        // so the pause does not show in it.
        r.expected.Add(0, r.nStopFrameLo, true);
        r.expected.Add(r.nStopFrameLo, r.nStopFrameHi, false);
    } else {
        // Wound forward past the pause point: the frames in between are skipped.
        r.expected.Add(0, std::min(r.nPauseFrameLo, r.nStopFrameLo), true);
        r.expected.Add(r.nPauseFrameLo, std::min({r.nPauseFrameHi, nRewindFrame, r.nStopFrameLo}), false);
        r.expected.Add(nRewindFrame, r.nStopFrameLo, true);
        r.expected.Add(r.nStopFrameLo, r.nStopFrameHi, false);
    }
}

void CaptureRun::Session::Check()
{
    CaptureReport &r = m_r;
    if (SUCCEEDED(m_hrHash) && static_cast<LONG>(m_tape.Hashes().size()) < r.expected.End()) {
        // Only the frames the check compares, within the run's time limit, with a line
        // every few seconds when it takes long.
        const double tStart = Seconds() - m_t0;
        double tNextLine = tStart + 2;
        m_hrHash = m_tape.ComputeHashes(r.expected.End(), [&](LONG nDone, LONG nTotal) {
            const double t = Seconds() - m_t0;
            if (m_tLimit > 0 && t > m_tLimit)
                return false;
            if (t >= tNextLine) {
                tNextLine = t + 5;
                Notice(t, "hashing the source for the check: " + std::to_string(nDone) + " of " +
                              std::to_string(nTotal) + " frames");
            }
            return true;
        });
        if (m_hrHash == E_ABORT) {
            r.bTimedOut = true;
            r.errors.push_back("the check's hashes of the source did not end within the run's limit of " +
                               std::to_string(static_cast<int>(m_tLimit)) + " s (" +
                               std::to_string(m_tape.Hashes().size()) + " of " +
                               std::to_string(r.expected.End()) + " frames hashed)");
        }
    }
    if (FAILED(m_hrHash) && m_hrHash != E_ABORT)
        r.errors.push_back("the source's frames could not be read for the check: " + Hex(m_hrHash));
    r.check = CompareOutput(m_tape.Hashes(), r.expected, r.outHashes, r.outStarts, r.rtDuration);
}

HRESULT WriteTextFile(const std::wstring &path, const std::string &text)
{
    zv::UniqueHandle h(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h)
        return HRESULT_FROM_WIN32(GetLastError());
    DWORD written = 0;
    if (!WriteFile(h.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        const DWORD dw = GetLastError();
        return HRESULT_FROM_WIN32(dw != ERROR_SUCCESS ? dw : ERROR_WRITE_FAULT);
    }
    if (written != text.size()) {
        // A short write that succeeded sets no error: the volume is full (the system
        // writes what fits).
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    }
    return S_OK;
}

std::string PaceText(const CaptureOptions &o)
{
    if (o.bFast)
        return "fast";
    if (o.dSourceFps > 0) {
        char sz[64];
        std::snprintf(sz, sizeof sz, "%g frames a second", o.dSourceFps);
        return sz;
    }
    return "real time";
}

namespace {

// The summary's "  name: value" lines, and the text they make.
class SummaryLines {
  public:
    void Add(const char *name, const std::string &value)
    {
        char line[512];
        std::snprintf(line, sizeof line, "  %-28s: %s\n", name, value.c_str());
        m_s += line;
    }
    std::string &Text() { return m_s; }

  private:
    std::string m_s;
};

std::string Megabytes(ULONGLONG cb)
{
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.1f MB", static_cast<double>(cb) / kMiB);
    return sz;
}

// What was played and how: the source, its pace, the pause and resume, the stop.
void AddSourceLines(SummaryLines &lines, const CaptureOptions &o, const CaptureReport &r)
{
    char sz[256];
    std::snprintf(sz, sizeof sz, "%s, %ld bytes a frame, %s", o.inputFile.empty() ? "generated clip" : "file",
                  static_cast<long>(r.cbFrame),
                  r.nSourceFrames > 0 ? (std::to_string(r.nSourceFrames) + " frames").c_str() : "endless");
    lines.Add("source", sz);
    if (r.cbInputTail > 0)
        lines.Add("input file tail",
                  std::to_string(r.cbInputTail) + " bytes after the last whole frame ignored");
    lines.Add("pace", PaceText(o));
    if (r.bPaused) {
        std::snprintf(sz, sizeof sz, "%s at frame %ld%s", TcText(r.nPauseTimecode).c_str(),
                      static_cast<long>(r.nPauseFrameLo),
                      r.nPauseFrameHi > r.nPauseFrameLo + 1
                          ? (" to " + std::to_string(r.nPauseFrameHi - 1)).c_str()
                          : "");
        lines.Add("pause", sz);
        if (r.nRewindFrame >= 0) {
            std::snprintf(sz, sizeof sz, "rewound to %s (frame %ld), %s", TcText(r.nRewindTimecode).c_str(),
                          static_cast<long>(r.nRewindFrame), r.bResumed ? "resumed" : "not resumed");
            lines.Add("resume", sz);
        } else if (o.bNoRewind) {
            std::snprintf(sz, sizeof sz, r.bResumed ? "without rewinding, at frame %ld%s" : "not resumed",
                          static_cast<long>(r.nResumeFrameLo),
                          r.nResumeFrameHi > r.nResumeFrameLo + 1
                              ? (" to " + std::to_string(r.nResumeFrameHi - 1)).c_str()
                              : "");
            lines.Add("resume", sz);
        }
    }
    std::snprintf(sz, sizeof sz, "%s after %.1f s", StopReasonText(r.stopReason), r.dStopSeconds);
    lines.Add("stop capture", sz);
}

// The frames counted at each stage, source to sink.
void AddFrameCounts(SummaryLines &lines, const CaptureReport &r)
{
    lines.Add("frames from the source",
              std::to_string(r.nSourceDelivered) + (r.bPaused ? " (skipped ones included)" : ""));
    std::string in = std::to_string(r.check.nExpected);
    if (r.expected.OptionalCount() > 0)
        in += " (+" + std::to_string(r.expected.OptionalCount()) + " on the edge of a request)";
    lines.Add("frames in (captured)", in);
    lines.Add("frames stored by the buffer", std::to_string(r.nStored));
    lines.Add("frames delivered by buffer", std::to_string(r.nDelivered));
    lines.Add("frames out (sink)", std::to_string(r.nSinkFrames));
}

// The buffer's own account of the frames and its events.
void AddBufferAccount(SummaryLines &lines, const CaptureReport &r)
{
    if (r.bHaveStats) {
        // The buffer's own account of every frame given to it, by class.
        const ZVDVBUFFER_STATS &st = r.stats;
        auto n = [](ULONGLONG v) { return std::to_string(v); };
        lines.Add("buffer: frames offered", n(st.nOffered));
        lines.Add("buffer: dropped (full)", n(st.nDropped));
        lines.Add("buffer: lost, failed writes",
                  n(st.nWriteLost) + (st.nWriteFailures > 0
                                          ? " (" + n(st.nWriteFailures) + " failed writes, last error " +
                                                std::to_string(st.dwLastWriteError) + ")"
                                          : ""));
        lines.Add("buffer: lost, disk guard", n(st.nReserveLost));
        lines.Add("buffer: ignored", n(st.nIgnored));
        lines.Add("buffer: skipped at resume", n(st.nSkipped));
        lines.Add("frames without timecode", n(st.nNoTimecode));
        lines.Add("pauses without timecode",
                  n(st.nPausesWithoutTimecode) +
                      (st.nPausesWithoutTimecode > 0 ? " (the resume continued with the next frame)" : ""));
        std::string breaks = n(st.nTimecodeBreaks);
        if (st.nBreaks > 0) {
            const ZVDVBUFFER_BREAK &b = st.aBreaks[0];
            breaks += " (first at frame " + n(b.nFrame) + ": " + TcText(b.nPrevTimecode) + " -> " +
                      TcText(b.nTimecode) + ")";
        }
        lines.Add("timecode breaks", breaks);
    }
    if (r.bufferEvents.Total() > 0) {
        const BufferEventCounts &e = r.bufferEvents;
        lines.Add("buffer events",
                  std::to_string(e.nFramesDropped) + " dropped, " + std::to_string(e.nTimecodeBreak) +
                      " breaks, " + std::to_string(e.nSpillWriteFailed) + " write failures, " +
                      std::to_string(e.nDiskReserve) + " disk guard, " + std::to_string(e.nSpillDirUnusable) +
                      " spill dir unusable" +
                      (e.nPauseWithoutTimecode > 0
                           ? ", " + std::to_string(e.nPauseWithoutTimecode) + " pause(s) without timecode"
                           : ""));
    }
}

// The tape as the buffer read it: the segment table, the damaged frames, the split files.
void AddTapeLines(SummaryLines &lines, const CaptureReport &r)
{
    if (!r.bHaveSegments)
        return; // a module without IZVDVBuffer5: the note says so
    lines.Add("segments", std::to_string(r.segments.size()) + " (recordings the buffer read from the tape)");
    if (!r.segments.empty()) {
        char sz[512];
        std::snprintf(sz, sizeof sz, "    %4s %10s %8s  %-11s  %-11s  %-19s  %-6s %-19s %s\n", "#", "first",
                      "frames", "first tc", "last tc", "recorded", "aspect", "audio", "started by");
        lines.Text() += sz;
        for (size_t i = 0; i < r.segments.size(); ++i) {
            const ZVDVBUFFER_SEGMENT &g = r.segments[i];
            std::snprintf(sz, sizeof sz, "    %4u %10llu %8llu  %-11s  %-11s  %-19s  %-6s %-19s %s\n",
                          static_cast<unsigned>(i), static_cast<unsigned long long>(g.nFirstFrame),
                          static_cast<unsigned long long>(g.nFrames), TcText(g.nFirstTimecode).c_str(),
                          TcText(g.nLastTimecode).c_str(), RecordedText(g.stRecorded).c_str(),
                          AspectText(g.dwAspect).c_str(), SegmentAudioText(g).c_str(),
                          SegmentReasonsText(g.dwReasons).c_str());
            lines.Text() += sz;
        }
    }
    const ULONGLONG nDamaged = r.bHaveStats ? r.stats.nDamagedFrames : r.damaged.size();
    std::string damaged = std::to_string(nDamaged);
    if (r.bHaveStats && r.stats.nConcealedBlocks > 0)
        damaged += " (" + std::to_string(r.stats.nConcealedBlocks) + " concealed video blocks)";
    if (!r.damaged.empty()) {
        const ZVDVBUFFER_DAMAGED_FRAME &d = r.damaged[0];
        damaged += ", first at frame " + std::to_string(d.nFrame) + " (" + TcText(d.nTimecode) +
                   "): " + DamageFaultsText(d.dwFaults);
    }
    lines.Add("damaged frames", damaged);
    if (r.bSplit) {
        lines.Add("split files",
                  std::to_string(r.splitFiles.size()) + " (cut at " + SegmentReasonsText(r.splitOn) + ")");
        for (const SplitFile &f : r.splitFiles)
            lines.Text() += "    " + Narrow(f.path) + ": " + std::to_string(f.nFrames) +
                            " frames from output frame " + std::to_string(f.nFirst) + " (segment " +
                            std::to_string(f.nSegment) + ", recorded " + RecordedText(f.stRecorded) + ")\n";
    }
}

// What the comparison of the output with the input found.
void AddFrameCheck(SummaryLines &lines, const CaptureReport &r)
{
    std::string lost = std::to_string(r.check.nLost);
    if (r.check.nLostStretches > 0) {
        lost += " (frames";
        for (size_t i = 0; i < r.check.lostStretches.size(); ++i) {
            const FrameSegment &f = r.check.lostStretches[i];
            lost += (i ? ", " : " ") + std::to_string(f.first);
            if (f.end > f.first + 1)
                lost += "-" + std::to_string(f.end - 1);
        }
        if (r.check.nLostStretches > static_cast<LONG>(r.check.lostStretches.size()))
            lost += ", ... " + std::to_string(r.check.nLostStretches) + " stretches";
        lost += ")";
    }
    lines.Add("frames lost", lost);
    lines.Add("frames altered or misplaced",
              std::to_string(r.check.nUnexpected) +
                  (r.check.nFirstUnexpected >= 0
                       ? " (first: output frame " + std::to_string(r.check.nFirstUnexpected) + ")"
                       : ""));
    lines.Add("time stamps", r.check.nBadTimes == 0
                                 ? "k x " + std::to_string(r.rtDuration) + " (100 ns) throughout"
                                 : std::to_string(r.check.nBadTimes) + " off (first: output frame " +
                                       std::to_string(r.check.nFirstBadTime) + ")");
}

} // namespace

std::string RamTierText(const CaptureReport &r)
{
    if (r.bRamTierRefused)
        return "none: the module has no RAM tier (every frame through spill files)";
    if (r.nRamTierMB == 0)
        return "off (every frame through spill files)";
    if (!r.bHaveStats || !HasTierFigures(r.stats))
        return r.nRamTierMB > 0
                   ? std::to_string(r.nRamTierMB) + " MB asked; the module reports no figures of it"
                   : "not set";
    const ZVDVBUFFER_STATS &st = r.stats;
    if (st.nTierCapacityBytes == 0)
        return "off (every frame through spill files)";
    std::string s = Megabytes(st.nTierCapacityBytes) + ", peak " + std::to_string(st.nPeakTierFrames) +
                    " frames (" + Megabytes(st.nPeakTierBytes) + ") in RAM; ";
    if (st.nBytesWritten == 0)
        return s + "no frame in a spill file";
    return s + "past it " + Megabytes(st.nBytesWritten) + " written to " + std::to_string(st.nFilesCreated) +
           " spill file(s)";
}

namespace {

// The peak backlog, the end notifications, the spill files and the output file.
void AddBacklogAndFiles(SummaryLines &lines, const CaptureReport &r)
{
    char sz[256];
    const double fps = r.rtDuration > 0 ? 1e7 / static_cast<double>(r.rtDuration) : 0;
    std::snprintf(sz, sizeof sz, "%ld frames, %s on disk in %ld files (%.1f s of video)",
                  static_cast<long>(r.nPeakBacklog), Megabytes(r.cbPeakDisk).c_str(),
                  static_cast<long>(r.nPeakFiles), r.nPeakBacklog / (fps > 0 ? fps : 1));
    lines.Add("peak backlog", sz);
    lines.Add("RAM tier", RamTierText(r));
    if (r.dNotifySeconds >= 0)
        std::snprintf(sz, sizeof sz, "%d (the first after %.1f s)", r.nNotifications, r.dNotifySeconds);
    else
        std::snprintf(sz, sizeof sz, "%d", r.nNotifications);
    lines.Add("end notifications", sz);
    lines.Add("spill files left", r.nLeftoverFiles < 0 ? "not checked" : std::to_string(r.nLeftoverFiles));
    if (r.nStaleFiles > 0)
        lines.Add("stale spill files", std::to_string(r.nStaleFiles) +
                                           " there before the run, unchanged (not this run's, not counted)");
    if (r.nOtherRunFiles > 0)
        lines.Add("another run's spill files",
                  std::to_string(r.nOtherRunFiles) +
                      " open and made during the run, beyond this run's own "
                      "(its statistics leave none of them undeleted): not counted");
    if (r.nHeldFiles > 0)
        lines.Add("spill files still open",
                  std::to_string(r.nHeldFiles) +
                      " of those left (a handle not closed, or another run with the "
                      "same spill path)");
    if (r.nAviType != 0) {
        for (const auto &line : AviSummaryLines(r))
            lines.Add(line.first.c_str(), line.second);
    } else if (r.cbOutputFile >= 0) {
        lines.Add("output file",
                  std::to_string(r.cbOutputFile) + " bytes" +
                      (r.cbOutputFile != static_cast<LONGLONG>(r.nSinkFrames) * r.cbFrame
                           ? " (size does not match the frames out)"
                       : r.check.nLost == 0 ? " (all frames)"
                                            : " (" + std::to_string(r.nSinkFrames) + " frames out)"));
    }
}

// The run time, the errors and notes, and the verdict.
void AddVerdict(SummaryLines &lines, const CaptureReport &r)
{
    char sz[256];
    std::snprintf(sz, sizeof sz, "%.1f s", r.dEndSeconds);
    lines.Add("run time", sz);
    if (r.bAborted)
        lines.Add("run aborted",
                  r.abortReason + ", " + std::to_string(r.nSinkFrames) + " frame(s) reached the output");
    for (const std::string &e : r.errors)
        lines.Add("error", e);
    for (const std::string &e : r.notes)
        lines.Add("note", e);
    if (r.check.Identical()) {
        lines.Add("output",
                  "identical to the input frame for frame (" + std::to_string(r.check.nMatched) + " frames)");
    } else {
        lines.Add("output", "differs from the input");
    }
    if (r.ExitCode() != 0)
        lines.Add("cause", r.VerdictCause());
    switch (r.ExitCode()) {
    case 0:
        lines.Text() += "result: no frame lost\n";
        break;
    case 1:
        lines.Text() += "result: FRAMES LOST OR ALTERED\n";
        break;
    case 2:
        lines.Text() += "result: error\n";
        break;
    default:
        lines.Text() += "result: did not end in time\n";
        break;
    }
}

} // namespace

std::string FormatSummary(const CaptureOptions &o, const CaptureReport &r)
{
    SummaryLines lines;
    lines.Text() += "dvcap summary\n";
    if (FAILED(r.hrBuild)) {
        lines.Add("graph", "could not " + r.buildStep + ": " + Hex(r.hrBuild));
        lines.Text() += "result: error\n";
        return lines.Text();
    }
    AddSourceLines(lines, o, r);
    AddFrameCounts(lines, r);
    AddBufferAccount(lines, r);
    AddTapeLines(lines, r);
    AddFrameCheck(lines, r);
    AddBacklogAndFiles(lines, r);
    AddVerdict(lines, r);
    return lines.Text();
}

} // namespace dvcap
