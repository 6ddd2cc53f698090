// The filter in Wine's filter graph manager, as the graph tests of every suite build it:
// the real ZVDVBuffer (the in-process object, or the one from the registered module as
// a host creates it) between an optional TestSource and a Sample Grabber with a Null
// Renderer (whose callback checks every frame and can stall the delivering thread) or a
// TestSink, with a notification window set on the filter.
#pragma once

#include "base/com_object.h"
#include "base/comptr.h"
#include "filter/zvdvbuffer.h"
#include "playback/output_pin.h"
#include "tests/support/graph_util.h"
#include "tests/support/test_filters.h"
#include "tests/support/test_util.h"

#include <windows.h>

#include <initializer_list>
#include <vector>

namespace zvtest {

constexpr LONG kSmallFrame = 4000; // bytes; keeps the files of a test small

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
    const TempDir *pDir = nullptr; // for tests that make spill files of their own

    HRESULT Build(const GraphOptions &opt);
    // The pin's worker is in its delivery loop once the graph is paused.
    HRESULT Pause(DWORD timeoutMs = 5000);
    HRESULT Run(DWORD timeoutMs = 5000);
    // IMediaControl::Stop, bounded by CallWithinOrExit; *pdwMs gets the time it took.
    HRESULT Stop(DWORD *pdwMs = nullptr);
    // CAMThread::CallWorker on the output pin, bounded by CallWithinOrExit.
    HRESULT CallWorker(DWORD cmd);
    // Pushes handles onto the filter's queue as the spill writer would.
    void Queue(std::initializer_list<HANDLE> handles);
    int Delivered(); // samples seen downstream
    ~Graph();
};

} // namespace zvtest
