// Shared pieces of the playback tests: the real filter object created in-process, spill
// files made the way the spill writer makes them, a message-only notification window
// with its own message loop, a trace line counter, a Sample Grabber callback that checks
// every frame, and graphs built around the filter in Wine's filter graph manager.
#pragma once

#include "base/com_object.h"
#include "base/comptr.h"
#include "filter/zvdvbuffer.h"
#include "playback/output_pin.h"
#include "tests/support/graph_util.h"
#include "tests/support/test_filters.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace pbtest {

constexpr REFERENCE_TIME kFrame60 = 333667; // 100 ns units
constexpr REFERENCE_TIME kFrame50 = 400000;
constexpr LONG kSmallFrame = 4000; // bytes; keeps the files of a test small
constexpr UINT kNotifyMsg = WM_APP + 17;

// ---- The filter ----

// The real ZVDVBuffer, created through its class-factory function; `p` stays valid
// while `filter` holds the object.
struct Filter {
    zv::ComPtr<IBaseFilter> filter;
    zv::ComPtr<IZVDVBuffer2> control;
    ZVDVBuffer *p = nullptr;
    ZVDVBufferOutputPin *Out() const { return p->m_pOutputPin; }
};
HRESULT CreateFilter(Filter *pOut);
// The filter created through COM from the registered module ZVDVBuffer.ax, as a host
// creates it; `p` stays null (the object lives in the module's own copy of the code).
HRESULT CreateFilterThroughCom(Filter *pOut);

// Runs fn on a thread of its own and waits up to timeoutMs for it. A call that does not
// return is a deadlock: the test run cannot go on, so the process ends at once with a
// message naming the call (instead of hanging until CTest's limit).
void CallWithin(DWORD timeoutMs, const char *what, const std::function<void()> &fn);

// ---- Spill files ----

// A directory of its own under the Wine temp directory, emptied when created and
// removed (with anything left in it) when destroyed.
class SpillDir {
  public:
    explicit SpillDir(const wchar_t *name);
    ~SpillDir();
    SpillDir(const SpillDir &) = delete;
    SpillDir &operator=(const SpillDir &) = delete;

    const std::wstring &Path() const { return m_path; }
    std::wstring File(const wchar_t *name) const { return m_path + L"\\" + name; }
    // Base path for IZVDVBuffer2::SetFileNameW: spill files come out as <dir>\spill(N).
    std::wstring BasePath() const { return File(L"spill.dat"); }
    // Names of the files now in the directory.
    std::vector<std::wstring> Files() const;

  private:
    std::wstring m_path;
};

// Creates a spill file as the writer does (read/write, no sharing, delete-on-close,
// temporary), writes nFrames pattern frames of cbFrame bytes numbered from firstIndex and
// cbTail bytes of the next frame, and returns the open handle with the file position
// at the end, as the writer leaves it. INVALID_HANDLE_VALUE on failure.
HANDLE MakeSpillFile(const std::wstring &path, int firstIndex, int nFrames, LONG cbFrame, LONG cbTail = 0);
bool FileExists(const std::wstring &path);

// ---- Notification window ----

// A message-only window (HWND_MESSAGE) owned by a thread of its own that runs the
// message loop, counting the messages `msg` it receives.
class NotifyWindow {
  public:
    explicit NotifyWindow(UINT msg = kNotifyMsg);
    ~NotifyWindow();
    NotifyWindow(const NotifyWindow &) = delete;
    NotifyWindow &operator=(const NotifyWindow &) = delete;

    HWND Hwnd() const { return m_hwnd; }
    UINT Msg() const { return m_msg; }
    int Count() const { return m_nCount.load(); }
    // Bounded wait for at least n messages.
    bool WaitForCount(int n, DWORD timeoutMs);
    // Returns once every message posted before the call has been handled (a marker
    // message goes through the same queue), so Count() is then final for those.
    bool Sync(DWORD timeoutMs = 5000);

  private:
    static DWORD WINAPI ThreadProc(LPVOID pv);
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    UINT m_msg;
    HWND m_hwnd = nullptr;
    HANDLE m_hThread = nullptr;
    HANDLE m_hReady = nullptr;
    HANDLE m_hChanged = nullptr; // auto reset: a counted or marker message arrived
    std::atomic<int> m_nCount{0};
    std::atomic<int> m_nMarkers{0};
    std::atomic<bool> m_bParamsNonZero{false};

  public:
    bool ParamsWereNonZero() const { return m_bParamsNonZero.load(); }
};

// ---- Trace lines ----

// Counts the trace lines equal to each of the given texts while it is installed. One
// at a time per process: install it before the threads to be watched start.
class TraceCounter {
  public:
    explicit TraceCounter(std::vector<std::string> lines);
    ~TraceCounter();
    int Count(const std::string &line) const;

  private:
    static void Sink(const char *line, void *context);
    std::vector<std::string> m_lines;
    std::vector<std::atomic<int>> m_counts;
};

// ---- Sample Grabber callback ----

struct Frame {
    HRESULT hrTime = E_FAIL;
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    long cbActual = 0;
    int index = -1;          // the frame index stored in the data
    bool bPatternOk = false; // every byte matches that frame's pattern
    bool bSyncPoint = false;
    int nPriority = 0; // of the delivering thread
    DWORD dwThreadId = 0;
};

// ISampleGrabberCB (SampleCB) that checks each frame fully and can stall the delivering
// thread: from sample nStallAt on, every nStallEvery-th sample blocks for stallMs, or
// until Release() when stallMs is INFINITE (bounded by a 30 s safety limit).
class FrameCollector final : public CComObjectOf<ISampleGrabberCB> {
  public:
    static zv::ComPtr<FrameCollector> Create();
    HRESULT Attach(IBaseFilter *pGrabber);

    void SetStall(int nStallAt, int nStallEvery, DWORD stallMs);
    void EndStall(); // ends a stall waiting for it (and every later one)
    bool WaitUntilStalled(DWORD timeoutMs);

    std::vector<Frame> Frames();
    int Count();
    bool WaitForCount(int n, DWORD timeoutMs);

    STDMETHODIMP SampleCB(double SampleTime, IMediaSample *pSample) override;
    STDMETHODIMP BufferCB(double, BYTE *, LONG) override { return E_NOTIMPL; }

  private:
    FrameCollector();
    ~FrameCollector() override;

    CRITICAL_SECTION m_cs; // guards m_frames and the stall settings
    std::vector<Frame> m_frames;
    int m_nStallAt = -1;
    int m_nStallEvery = 0;
    DWORD m_stallMs = 0;
    HANDLE m_hEvent;   // auto reset: a frame arrived
    HANDLE m_hRelease; // manual reset: stalls end
    HANDLE m_hStalled; // manual reset: a stall has begun
};

// ---- Graphs ----

enum class Downstream
{
    GrabberAndNull,
    Sink
};

struct GraphOptions {
    bool bSource = false; // a TestSource upstream of the filter
    zvtest::TestSourceConfig source;
    LONG cbFrame = kSmallFrame; // the filter's frame size when there is no source
    Downstream down = Downstream::Sink;
    zvtest::TestSinkConfig sink;
    bool bClock = false;                  // keep the graph clock (samples rendered in real time)
    const wchar_t *pszBasePath = nullptr; // spill base path for SetFileNameW
    bool bThroughCom = false;             // the filter from the registered module (needs a source)
};

// The filter in a fresh graph: [TestSource ->] ZVDVBuffer -> (Sample Grabber -> Null
// Renderer | TestSink), with a notification window set on the filter.
struct Graph {
    zv::ComPtr<IGraphBuilder> graph;
    zv::ComPtr<IMediaControl> control;
    Filter buf;
    zv::ComPtr<zvtest::TestSource> source;
    zv::ComPtr<IBaseFilter> grabber, renderer;
    zv::ComPtr<ISampleGrabber> sg;
    zv::ComPtr<FrameCollector> frames;
    zv::ComPtr<zvtest::TestSink> sink;
    NotifyWindow notify;
    const SpillDir *pDir = nullptr; // for tests that make spill files of their own

    HRESULT Build(const GraphOptions &opt);
    // The pin's worker is in its delivery loop once the graph is paused.
    HRESULT Pause(DWORD timeoutMs = 5000);
    HRESULT Run(DWORD timeoutMs = 5000);
    // IMediaControl::Stop, bounded by CallWithin; *pdwMs gets the time it took.
    HRESULT Stop(DWORD *pdwMs = nullptr);
    // CAMThread::CallWorker on the output pin, bounded by CallWithin.
    HRESULT CallWorker(DWORD cmd);
    // Pushes handles onto the filter's queue as the spill writer would.
    void Queue(std::initializer_list<HANDLE> handles);
    int Delivered(); // samples seen downstream
    ~Graph();
};

} // namespace pbtest
