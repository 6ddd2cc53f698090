// Helpers for tests that build graphs in Wine's filter graph manager (CLSID_FilterGraph):
// the class ids mingw's qedit.h lacks, pin lookup, event waits that cope with Wine's
// early E_ABORT, state waits, and a Sample Grabber callback that records every sample.
//
// Habits (wine-notes section 7): a fresh graph per run; connect upstream first
// (source -> ... -> Sample Grabber, then Sample Grabber -> Null Renderer); Run may return
// S_FALSE, then poll GetState; wait for events with GetEvent until a deadline, skipping
// the ones not waited for (EC_CLOCK_CHANGED comes first).
#pragma once

#include "base/com_object.h"
#include "base/comptr.h"

#include <dshow.h>
#include <qedit.h>

#include <atomic>
#include <vector>

namespace zvtest {

// {C1F400A0-3F08-11D3-9F0B-006008039E37}
extern const CLSID CLSID_SampleGrabber;
// {C1F400A4-3F08-11D3-9F0B-006008039E37}
extern const CLSID CLSID_NullRenderer;

// A new Wine filter graph manager.
HRESULT CreateGraph(zv::ComPtr<IGraphBuilder> &graph);
// CoCreates clsid and adds it to the graph under name.
HRESULT AddFilterByClsid(IGraphBuilder *pGraph, REFCLSID clsid, LPCWSTR name,
                         zv::ComPtr<IBaseFilter> &filter);
// The index-th pin of the given direction, or null.
zv::ComPtr<IPin> FindPinByDir(IBaseFilter *pFilter, PIN_DIRECTION dir, int index = 0);
// ConnectDirect between the first output pin of pUp and the first input pin of pDown.
HRESULT ConnectFilters(IGraphBuilder *pGraph, IBaseFilter *pUp, IBaseFilter *pDown,
                       const AM_MEDIA_TYPE *pmt = nullptr);

// An event that a wait saw, in order of arrival.
struct GraphEvent {
    long code;
    LONG_PTR param1;
    LONG_PTR param2;
};

// Takes events with IMediaEvent::GetEvent until one with `code` arrives or timeoutMs
// has passed, skipping (and, if pSeen is given, recording) the others. An early E_ABORT
// from an empty queue does not end the wait. S_OK when found (params stored if asked),
// VFW_E_TIMEOUT on timeout, or the failure of the QueryInterface.
HRESULT WaitForGraphEvent(IUnknown *pGraph, long code, DWORD timeoutMs, LONG_PTR *pParam1 = nullptr,
                          LONG_PTR *pParam2 = nullptr, std::vector<GraphEvent> *pSeen = nullptr);
// Takes every event that arrives within timeoutMs (0: only those already queued).
std::vector<GraphEvent> DrainGraphEvents(IUnknown *pGraph, DWORD timeoutMs);

// IMediaControl::Run, then GetState until the graph reports Running with S_OK or the
// timeout passes. S_OK when running; the Run failure; VFW_S_STATE_INTERMEDIATE on timeout.
HRESULT RunAndWaitRunning(IUnknown *pGraph, DWORD timeoutMs);
// The same for Pause (Paused).
HRESULT PauseAndWaitPaused(IUnknown *pGraph, DWORD timeoutMs);
// IMediaControl::Stop.
HRESULT StopGraph(IUnknown *pGraph);
// IMediaControl::GetState(timeoutMs).
HRESULT GetGraphState(IUnknown *pGraph, DWORD timeoutMs, OAFilterState *pState);

// A sample seen by the Sample Grabber's SampleCB (on the delivering thread).
struct GrabbedSample {
    double dTime = 0;        // the time SampleCB was given (seconds)
    HRESULT hrTime = E_FAIL; // IMediaSample::GetTime
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    long cbActual = 0;
    long cbSize = 0;
    BYTE first[16] = {};
    DWORD dwThreadId = 0;
};

// ISampleGrabberCB recording every SampleCB call. Reference counted: create it with
// Create (one reference for the caller); the Sample Grabber adds its own.
class GrabberCollector final : public CComObjectOf<ISampleGrabberCB> {
  public:
    static zv::ComPtr<GrabberCollector> Create();

    // Installs this collector on the grabber filter with SetCallback(this, 0).
    HRESULT Attach(IBaseFilter *pGrabberFilter);

    std::vector<GrabbedSample> Samples();
    int Count();
    void Clear();
    // Bounded wait for at least n samples.
    bool WaitForCount(int n, DWORD timeoutMs);
    // From now on SampleCB sleeps delayMs (0: no delay) before returning,
    // which stalls the delivering thread like a slow consumer.
    void SetDelay(DWORD delayMs) { m_dwDelayMs.store(delayMs); }

    STDMETHODIMP SampleCB(double SampleTime, IMediaSample *pSample) override;
    STDMETHODIMP BufferCB(double SampleTime, BYTE *pBuffer, LONG BufferLen) override;

  private:
    GrabberCollector();
    ~GrabberCollector() override;

    CRITICAL_SECTION m_cs; // guards m_samples
    std::vector<GrabbedSample> m_samples;
    HANDLE m_hEvent; // auto reset: a sample arrived
    std::atomic<DWORD> m_dwDelayMs{0};
};

} // namespace zvtest
