#include "capture_run.h"

#include "capture_graph.h"
#include "notify_window.h"
#include "spill_probe.h"

#include "base/handles.h"

#include <evcode.h>
#include <vfwmsgs.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

namespace dvcap {

namespace {

constexpr double kSamplePeriod = 0.1;        // seconds between samples of the counters
constexpr LONG kMaxFramesPerSpillFile = 363; // 299 + one 64-frame half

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

std::string Hex(HRESULT hr)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%08lx", static_cast<unsigned long>(hr));
    return sz;
}

std::string Narrow(const std::wstring &w)
{
    std::string s;
    for (wchar_t c : w)
        s.push_back(c < 128 ? static_cast<char>(c) : '?');
    return s;
}

std::string Tc(LONG packed)
{
    return Narrow(FormatPackedTimecode(packed));
}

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

} // namespace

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
    }
    return "?";
}

int CaptureReport::ExitCode() const
{
    if (bTimedOut || bStopHung || bReleaseHung)
        return 3;
    if (FAILED(hrBuild) || FAILED(hrRun) || FAILED(hrStop))
        return 2;
    if (!check.Identical() || nLeftoverFiles != 0 || nNotifications != 1)
        return 1;
    return 0;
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

void CaptureRun::Execute(CaptureReport *pReport)
{
    CaptureReport &r = *pReport;
    r = CaptureReport();
    const CaptureOptions &o = m_options;
    auto event = [&](double t, const std::string &what) {
        r.events.push_back({t, what});
        if (m_pObserver)
            m_pObserver->OnEvent(t, what);
    };

    NotifyWindow window;
    if (!window.Handle()) {
        r.hrBuild = HRESULT_FROM_WIN32(GetLastError());
        r.buildStep = "create the notification window";
        return;
    }
    m_hWnd.store(window.Handle());

    GraphConfig gc;
    gc.inputFile = o.inputFile;
    gc.bPal = o.bPal;
    gc.nFrames = o.nFrames;
    gc.nStartTimecode = o.nStartTimecode;
    gc.bFast = o.bFast;
    gc.dSourceFps = o.dSourceFps;
    gc.outputFile = EffectiveOutputFile(o);
    gc.dSinkFps = o.dSinkFps;
    gc.nStallEvery = o.nStallEvery;
    gc.nStallMs = o.nStallMs;
    gc.bKeepHashes = true;
    gc.spillPath = o.spillPath; // made unique by the constructor when none was given
    gc.hNotifyWnd = window.Handle();
    gc.uNotifyMsg = NotifyWindow::kNotifyMsg;

    // Spill files already there belong to an earlier run (or to another running one):
    // they are neither this run's backlog nor left behind by it.
    SpillSnapshot before;
    before.Take(gc.spillPath);
    r.nStaleFiles = static_cast<LONG>(before.Count());
    if (r.nStaleFiles > 0 && m_pObserver)
        m_pObserver->OnEvent(0, std::to_string(r.nStaleFiles) + " spill file(s) of " + Narrow(gc.spillPath) +
                                    " found before the run; they are not this run's and are not counted");

    std::string why;
    if (!o.inputFile.empty()) {
        InputFileInfo input;
        r.hrBuild = InspectInputFile(o.inputFile, &input, &why);
        if (FAILED(r.hrBuild)) {
            r.buildStep = "use the input file " + Narrow(o.inputFile) + " (" + why + ")";
            m_hWnd.store(nullptr);
            return;
        }
        r.cbInputTail = input.cbTail;
        if (input.cbTail > 0 && m_pObserver)
            m_pObserver->OnEvent(0, "the input file ends in " + std::to_string(input.cbTail) +
                                        " bytes that are not a whole frame; they are ignored");
    }
    why.clear();
    r.hrBuild = CheckOutputFile(gc.outputFile, &why);
    if (FAILED(r.hrBuild)) {
        r.buildStep =
            "create the output file " + Narrow(gc.outputFile) + (why.empty() ? "" : " (" + why + ")");
        m_hWnd.store(nullptr);
        return;
    }
    gc.pCustomSink = m_pCustomSink;

    // On the heap: a teardown that does not end in time keeps it, and it is never freed.
    auto pGraph = std::make_unique<CaptureGraph>();
    CaptureGraph &g = *pGraph;
    const char *step = "";
    r.hrBuild = g.Build(gc, &step);
    if (FAILED(r.hrBuild)) {
        r.buildStep = step;
        m_hWnd.store(nullptr);
        return;
    }
    r.cbFrame = g.FrameBytes();
    r.nSourceFrames = g.SourceFrames();
    r.rtDuration = g.FrameDuration();
    const double dFramePeriod = static_cast<double>(r.rtDuration) / 1e7;

    // The source as the host knows it.
    TapeIndex tape;
    HRESULT hr = o.inputFile.empty() ? tape.LoadClip(o.bPal, o.nFrames, o.nStartTimecode)
                                     : tape.LoadFile(o.inputFile, r.cbFrame);
    auto resolve = [&](const TapePosition &p) -> LONG {
        if (!p.bSet)
            return -1;
        const LONG n = p.bTimecode ? tape.FrameOfTimecode(p.nPackedTimecode) : p.nFrame;
        return r.nSourceFrames > 0 && n >= r.nSourceFrames ? -1 : n;
    };
    const LONG nPauseFrame = resolve(o.pauseAt);
    LONG nRewindFrame = resolve(o.rewindTo);
    const LONG nStopAtFrame = resolve(o.stopAt);
    if (SUCCEEDED(hr) && ((o.pauseAt.bSet && nPauseFrame < 0) || (o.rewindTo.bSet && nRewindFrame < 0) ||
                          (o.stopAt.bSet && nStopAtFrame < 0)))
        hr = E_INVALIDARG;
    if (FAILED(hr)) {
        r.hrBuild = hr;
        r.buildStep = "index the source (is every timecode given within it?)";
        m_hWnd.store(nullptr);
        return;
    }
    if (o.pauseAt.bSet && !o.rewindTo.bSet) {
        // Two seconds of pre-roll before the pause point, as a deck rewinds.
        nRewindFrame = std::max<LONG>(0, nPauseFrame - static_cast<LONG>(2.0 / dFramePeriod + 0.5));
    }

    // Hashes of a finite source are worked out beside the capture.
    std::thread hasher;
    HRESULT hrHash = S_OK;
    if (r.nSourceFrames > 0)
        hasher = std::thread([&] { hrHash = tape.ComputeHashes(r.nSourceFrames); });

    // A new run: counters (and, stopped, the whole buffer) cleared.
    g.Buffer()->ResetBuffer();

    const double tLimit = TimeLimitSeconds(o, r.nSourceFrames, g.IsPal());
    const double t0 = Seconds();
    r.hrRun = g.Run(10000);
    if (r.hrRun != S_OK) {
        if (SUCCEEDED(r.hrRun))
            r.hrRun = E_FAIL; // never reached Running
        r.errors.push_back("the graph did not start running: " + Hex(r.hrRun));
    }
    event(0, "run");

    enum class Phase
    {
        Capturing,
        Pausing,
        Rewinding,
        Draining,
        Done
    };
    Phase phase = FAILED(r.hrRun) ? Phase::Done : Phase::Capturing;
    LONG dPauseAfter = 0; // source count read just after PauseCapture
    LONG dSeekBefore = 0, dSeekAfter = 0;
    bool bSeeked = false;
    auto posLo = [&](LONG d) { return bSeeked ? nRewindFrame + d - (dSeekAfter + 1) : d; };
    auto posHi = [&](LONG d) { return bSeeked ? nRewindFrame + d - dSeekBefore : d; };
    auto clampToSource = [&](LONG n) { return r.nSourceFrames > 0 ? std::min(n, r.nSourceFrames) : n; };

    LONG dLast = -1;
    double tLastChange = 0;
    double tNextSample = 0;
    std::deque<std::pair<double, LONG>> recentStored; // for the store rate
    const double dIdleEnd = std::max(0.15, 6 * dFramePeriod);
    // Seconds between two frames of the source, 0 when it runs as fast as the graph takes
    // them. This loop wakes every millisecond: only with frames at least 10 ms apart can
    // it place a call between two of them.
    const double dPacePeriod = o.bFast ? 0 : o.dSourceFps > 0 ? 1.0 / o.dSourceFps : dFramePeriod;
    const bool bBetweenFrames = dPacePeriod >= 0.010;

    auto stopCapture = [&](StopReason why, double t) {
        const LONG dB = g.SourceDelivered();
        g.Buffer()->StopCapture();
        const LONG dA = g.SourceDelivered();
        r.stopReason = why;
        r.dStopSeconds = t;
        if (phase == Phase::Pausing || phase == Phase::Rewinding) {
            // Stopped while paused: what was stored before the pause is all there is.
            r.nStopFrameLo = r.nPauseFrameLo;
            r.nStopFrameHi = r.nPauseFrameHi;
        } else if (why == StopReason::EndOfSource) {
            r.nStopFrameLo = r.nStopFrameHi = r.nSourceFrames;
        } else {
            r.nStopFrameLo = clampToSource(posLo(dB));
            r.nStopFrameHi = clampToSource(posHi(dA) + 1);
        }
        event(t, std::string("stop capture (") + StopReasonText(why) + ")");
        phase = Phase::Draining;
    };

    zv::ComPtr<IMediaEvent> events;
    g.Graph()->QueryInterface(IID_IMediaEvent, events.AssignVoid());
    // Errors the graph reports (a fatal delivery error aborts the stream; a filter that
    // cannot start reports why).
    auto takeEvents = [&] {
        if (!events)
            return;
        long code;
        LONG_PTR p1, p2;
        while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
            if (code == EC_ERRORABORT || code == EC_ERRORABORTEX || code == EC_USERABORT ||
                code == EC_STREAM_ERROR_STOPPED)
                r.errors.push_back("graph event " + std::to_string(code) + " (" +
                                   Hex(static_cast<HRESULT>(p1)) + ")");
            events->FreeEventParams(code, p1, p2);
        }
    };

    while (phase != Phase::Done) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
        window.Pump();
        const double t = Seconds() - t0;
        const LONG d = g.SourceDelivered();
        if (d != dLast) {
            dLast = d;
            tLastChange = t;
        }

        if (t >= tNextSample) {
            tNextSample = t + kSamplePeriod;
            Progress p;
            p.dSeconds = t;
            p.nSource = d;
            const LONG nIn = g.BufferReceived();
            const LONG nOut = g.BufferDelivered();
            p.spill = MeasureSpill(gc.spillPath, &before);
            const LONG nInAfter = g.BufferReceived();
            p.nStored = nInAfter;
            p.nDelivered = nOut;
            p.nSink = g.SinkFrames();
            p.nBacklog = std::max<LONG>(0, nIn - nOut);
            recentStored.emplace_back(t, nInAfter);
            while (recentStored.size() > 2 && t - recentStored.front().first > 1.0)
                recentStored.pop_front();
            if (recentStored.size() >= 2 && t > recentStored.front().first)
                p.dStoreRate = (nInAfter - recentStored.front().second) / (t - recentStored.front().first);
            p.pszPhase = phase == Phase::Capturing   ? "capturing"
                         : phase == Phase::Pausing   ? "paused"
                         : phase == Phase::Rewinding ? "rewinding"
                                                     : "draining";
            r.nPeakBacklog = std::max(r.nPeakBacklog, p.nBacklog);
            r.cbPeakDisk = std::max(r.cbPeakDisk, p.spill.cbBytes);
            r.nPeakFiles = std::max(r.nPeakFiles, p.spill.nFiles);
            if (r.cbFrame > 0) {
                const LONG nDiskFrames =
                    static_cast<LONG>(p.spill.cbBytes / static_cast<ULONGLONG>(r.cbFrame));
                r.nPeakDiskExcess =
                    std::max(r.nPeakDiskExcess, nDiskFrames - std::max<LONG>(0, nInAfter - nOut));
            }
            r.samples.push_back(
                {t, static_cast<long>(p.nBacklog), static_cast<double>(p.spill.cbBytes) / 1e6});
            if (m_pObserver)
                m_pObserver->OnProgress(p);

            takeEvents();
        }

        if (tLimit > 0 && t > tLimit) {
            r.bTimedOut = true;
            r.errors.push_back("the run did not end within its limit of " +
                               std::to_string(static_cast<int>(tLimit)) + " s");
            if (phase != Phase::Draining)
                stopCapture(StopReason::TimedOut, t);
            phase = Phase::Done;
            break;
        }

        switch (phase) {
        case Phase::Capturing: {
            const LONG nIn = g.BufferReceived();
            if (m_bStopRequested.load()) {
                stopCapture(StopReason::Requested, t);
            } else if (nPauseFrame >= 0 && !r.bPaused && d >= nPauseFrame) {
                // The frames delivered before the call were stored; the first one to
                // arrive after it becomes the pause point.
                const LONG dB = d;
                g.Buffer()->PauseCapture();
                dPauseAfter = g.SourceDelivered();
                r.bPaused = true;
                r.nPauseFrameLo = dB;
                r.nPauseFrameHi = clampToSource(dPauseAfter + 1);
                r.nPauseTimecode = tape.TimecodeOf(dB);
                event(t, "pause " + Tc(r.nPauseTimecode));
                phase = Phase::Pausing;
            } else if (o.nStopAfter > 0 && nIn >= o.nStopAfter) {
                stopCapture(StopReason::AfterCount, t);
            } else if (nStopAtFrame >= 0 && posLo(d) >= nStopAtFrame) {
                stopCapture(StopReason::AtTimecode, t);
            } else if (r.nSourceFrames > 0 && posHi(d) >= r.nSourceFrames && t - tLastChange >= dIdleEnd) {
                stopCapture(StopReason::EndOfSource, t);
            } else if (t - tLastChange > 5.0) {
                r.errors.push_back("the source stopped delivering before its end");
                stopCapture(StopReason::EndOfSource, t);
                r.nStopFrameLo = clampToSource(posLo(d));
                r.nStopFrameHi = clampToSource(posHi(d) + 1);
            }
            break;
        }
        case Phase::Pausing:
            if (m_bStopRequested.load()) {
                stopCapture(StopReason::Requested, t);
            } else if (d >= dPauseAfter + 2 && (!bBetweenFrames || t - tLastChange >= 0.002)) {
                // A frame has surely arrived since the pause: the pause point is set. At
                // real-time pace the rewind is asked for just after a frame, while the
                // source waits for the next one's time: it takes effect after that one.
                r.nRewindFrame = nRewindFrame;
                r.nRewindTimecode = tape.TimecodeOf(nRewindFrame);
                dSeekBefore = d;
                hr = g.Source()->SeekToTimecode(r.nRewindTimecode);
                dSeekAfter = g.SourceDelivered();
                if (FAILED(hr)) {
                    r.errors.push_back("the source could not rewind to " + Tc(r.nRewindTimecode) + ": " +
                                       Hex(hr));
                    r.hrRun = hr;
                    stopCapture(StopReason::Requested, t);
                } else {
                    event(t, "rewind " + Tc(r.nRewindTimecode));
                    phase = Phase::Rewinding;
                }
            }
            break;
        case Phase::Rewinding:
            if (m_bStopRequested.load()) {
                stopCapture(StopReason::Requested, t);
            } else if (d >= dSeekAfter + (bBetweenFrames ? 1 : 2)) {
                // The rewind has taken effect: the next frame comes from the rewind point.
                // (With frames close together, the frame in flight at the request may still
                // be an old one.)
                bSeeked = true;
                if (nRewindFrame <= r.nPauseFrameLo && posHi(d) >= r.nPauseFrameLo)
                    r.errors.push_back("the rewind point is too close to the pause point: the source reached "
                                       "the pause point before the resume");
                g.Buffer()->ResumeCapture();
                r.bResumed = true;
                event(t, "resume");
                phase = Phase::Capturing;
            }
            break;
        case Phase::Draining:
            if (window.Count() > 0) {
                r.dNotifySeconds = t;
                event(t, "end notified");
                phase = Phase::Done;
            }
            break;
        case Phase::Done:
            break;
        }
    }

    takeEvents();
    // No reference of this thread's may outlive the graph's release, which may be left
    // behind on a thread of its own.
    events.Reset();

    // The teardown, each step within its limit: stop the graph (and every filter it
    // left active), read the sink's lists, release the graph.
    r.nSourceDelivered = g.SourceDelivered();
    const DWORD dwLimit = m_dwTeardownLimitMs;
    auto hrStop = std::make_shared<HRESULT>(E_PENDING);
    CaptureGraph *const pG = pGraph.get();
    const bool bStopped = CallWithin(dwLimit, window, [pG, hrStop] {
        *hrStop = pG->Stop();
        pG->StopFilters();
    });
    if (bStopped) {
        r.hrStop = *hrStop;
    } else {
        r.bStopHung = true;
        r.errors.push_back("the graph's Stop did not return within " + std::to_string(dwLimit / 1000) +
                           " s (its teardown limit)");
    }
    event(Seconds() - t0, bStopped ? "graph stopped" : "graph stop abandoned");
    // A late second notification would show here.
    window.PumpFor(200);
    r.nNotifications = window.Count();
    r.dEndSeconds = Seconds() - t0;

    if (hasher.joinable())
        hasher.join();

    if (!bStopped) {
        pGraph.release(); // still in use by the Stop left behind
        m_hWnd.store(nullptr);
        return;
    }

    r.nStored = g.BufferReceived();
    r.nDelivered = g.BufferDelivered();
    r.nSinkFrames = g.SinkFrames();
    r.bSinkEnded = g.SinkEnded();
    for (const OutputFrame &f : g.OutputFrames()) {
        r.outHashes.push_back(f.hash);
        r.outStarts.push_back(f.rtStart);
    }
    if (!CallWithin(dwLimit, window, [pG] { pG->Release(); })) {
        r.bReleaseHung = true;
        r.errors.push_back("the graph's release did not end within " + std::to_string(dwLimit / 1000) +
                           " s (its teardown limit)");
        pGraph.release(); // still in use by the release left behind
        m_hWnd.store(nullptr);
        return;
    }
    pGraph.reset();
    // After the release no handle of the buffer's is open any more.
    const SpillLeftovers left = FindLeftovers(gc.spillPath, before);
    r.nLeftoverFiles = static_cast<LONG>(left.ours.size());
    r.nStaleFiles = static_cast<LONG>(left.stale.size());
    r.nHeldFiles = static_cast<LONG>(left.held.size());
    m_hWnd.store(nullptr);

    WIN32_FILE_ATTRIBUTE_DATA fa;
    if (!gc.outputFile.empty() && GetFileAttributesExW(gc.outputFile.c_str(), GetFileExInfoStandard, &fa))
        r.cbOutputFile = (static_cast<LONGLONG>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;

    // The expected stream.
    if (r.stopReason == StopReason::None) {
        r.nStopFrameLo = 0;
        r.nStopFrameHi = 0;
    }
    if (!r.bPaused) {
        r.expected.Add(0, r.nStopFrameLo, true);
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
    if (static_cast<LONG>(tape.Hashes().size()) < r.expected.End())
        hrHash = tape.ComputeHashes(r.expected.End());
    if (FAILED(hrHash))
        r.errors.push_back("the source's frames could not be read for the check: " + Hex(hrHash));
    r.check = CompareOutput(tape.Hashes(), r.expected, r.outHashes, r.outStarts, r.rtDuration);
}

HRESULT WriteTextFile(const std::wstring &path, const std::string &text)
{
    zv::UniqueHandle h(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h)
        return HRESULT_FROM_WIN32(GetLastError());
    DWORD written = 0;
    if (!WriteFile(h.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size())
        return HRESULT_FROM_WIN32(GetLastError());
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

std::string FormatSummary(const CaptureOptions &o, const CaptureReport &r)
{
    std::string s;
    char line[512];
    auto add = [&](const char *name, const std::string &value) {
        std::snprintf(line, sizeof line, "  %-28s: %s\n", name, value.c_str());
        s += line;
    };
    auto mb = [](ULONGLONG cb) {
        char sz[32];
        std::snprintf(sz, sizeof sz, "%.1f MB", static_cast<double>(cb) / 1e6);
        return std::string(sz);
    };
    s += "dvcap summary\n";
    if (FAILED(r.hrBuild)) {
        add("graph", "could not " + r.buildStep + ": " + Hex(r.hrBuild));
        s += "result: error\n";
        return s;
    }
    const double fps = r.rtDuration > 0 ? 1e7 / static_cast<double>(r.rtDuration) : 0;
    char sz[256];
    std::snprintf(sz, sizeof sz, "%s, %ld bytes a frame, %s", o.inputFile.empty() ? "generated clip" : "file",
                  static_cast<long>(r.cbFrame),
                  r.nSourceFrames > 0 ? (std::to_string(r.nSourceFrames) + " frames").c_str() : "endless");
    add("source", sz);
    if (r.cbInputTail > 0)
        add("input file tail", std::to_string(r.cbInputTail) + " bytes after the last whole frame ignored");
    add("pace", PaceText(o));
    if (r.bPaused) {
        std::snprintf(sz, sizeof sz, "%s at frame %ld%s", Tc(r.nPauseTimecode).c_str(),
                      static_cast<long>(r.nPauseFrameLo),
                      r.nPauseFrameHi > r.nPauseFrameLo + 1
                          ? (" to " + std::to_string(r.nPauseFrameHi - 1)).c_str()
                          : "");
        add("pause", sz);
        if (r.nRewindFrame >= 0) {
            std::snprintf(sz, sizeof sz, "rewound to %s (frame %ld), %s", Tc(r.nRewindTimecode).c_str(),
                          static_cast<long>(r.nRewindFrame), r.bResumed ? "resumed" : "not resumed");
            add("resume", sz);
        }
    }
    std::snprintf(sz, sizeof sz, "%s after %.1f s", StopReasonText(r.stopReason), r.dStopSeconds);
    add("stop capture", sz);
    add("frames from the source",
        std::to_string(r.nSourceDelivered) + (r.bPaused ? " (skipped ones included)" : ""));
    std::string in = std::to_string(r.check.nExpected);
    if (r.expected.OptionalCount() > 0)
        in += " (+" + std::to_string(r.expected.OptionalCount()) + " on the edge of a request)";
    add("frames in (captured)", in);
    add("frames stored by the buffer", std::to_string(r.nStored));
    add("frames delivered by buffer", std::to_string(r.nDelivered));
    add("frames out (sink)", std::to_string(r.nSinkFrames));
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
    add("frames lost", lost);
    add("frames altered or misplaced",
        std::to_string(r.check.nUnexpected) +
            (r.check.nFirstUnexpected >= 0
                 ? " (first: output frame " + std::to_string(r.check.nFirstUnexpected) + ")"
                 : ""));
    add("time stamps", r.check.nBadTimes == 0
                           ? "k x " + std::to_string(r.rtDuration) + " (100 ns) throughout"
                           : std::to_string(r.check.nBadTimes) + " off (first: output frame " +
                                 std::to_string(r.check.nFirstBadTime) + ")");
    std::snprintf(sz, sizeof sz, "%ld frames, %s on disk in %ld files (%.1f s of video)",
                  static_cast<long>(r.nPeakBacklog), mb(r.cbPeakDisk).c_str(),
                  static_cast<long>(r.nPeakFiles), r.nPeakBacklog / (fps > 0 ? fps : 1));
    add("peak backlog", sz);
    if (r.dNotifySeconds >= 0)
        std::snprintf(sz, sizeof sz, "%d (the first after %.1f s)", r.nNotifications, r.dNotifySeconds);
    else
        std::snprintf(sz, sizeof sz, "%d", r.nNotifications);
    add("end notifications", sz);
    add("spill files left", r.nLeftoverFiles < 0 ? "not checked" : std::to_string(r.nLeftoverFiles));
    if (r.nStaleFiles > 0)
        add("stale spill files",
            std::to_string(r.nStaleFiles) + " there before the run, unchanged (not this run's, not counted)");
    if (r.nHeldFiles > 0)
        add("spill files still open", std::to_string(r.nHeldFiles) +
                                          " of those left (a handle not closed, or another run with the "
                                          "same spill path)");
    if (r.cbOutputFile >= 0)
        add("output file", std::to_string(r.cbOutputFile) + " bytes" +
                               (r.cbOutputFile == static_cast<LONGLONG>(r.nSinkFrames) * r.cbFrame
                                    ? " (all frames)"
                                    : " (size does not match)"));
    std::snprintf(sz, sizeof sz, "%.1f s", r.dEndSeconds);
    add("run time", sz);
    for (const std::string &e : r.errors)
        add("error", e);
    if (r.check.Identical()) {
        add("output",
            "identical to the input frame for frame (" + std::to_string(r.check.nMatched) + " frames)");
    } else {
        add("output", "differs from the input");
    }
    switch (r.ExitCode()) {
    case 0:
        s += "result: no frame lost\n";
        break;
    case 1:
        s += "result: FRAMES LOST OR ALTERED\n";
        break;
    case 2:
        s += "result: error\n";
        break;
    default:
        s += "result: did not end in time\n";
        break;
    }
    return s;
}

} // namespace dvcap
