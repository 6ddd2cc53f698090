/*
 * Builds DirectShow graphs around the buffer filter for tests and watches what comes out of them.
 * A graph is wired from an optional test source through the buffer into either a Sample Grabber
 * with a null renderer or a test sink. On the grabber path each sample reaches the collector's
 * callback on the delivering thread, which records it under a critical section, signals waiting
 * tests and can then hold the thread to simulate a slow consumer. Build has to succeed before the
 * run, pause and stop calls, since it fills the interface pointers they use.
 */
#include "tests/support/filter_graph.h"

#include "capture/input_pin.h"

#include <uuids.h>

namespace zvtest {

using zv::ComPtr;

// ---- The filter ----

HRESULT CreateFilter(Filter *pOut)
{
    HRESULT hr = S_OK;
    CUnknown *pUnk = ZVDVBuffer::CreateInstance(nullptr, &hr);
    if (!pUnk)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pUnk;
        return hr;
    }
    // A CUnknown starts with a reference count of zero, so this query takes the first reference,
    // held by pOut->filter. Until it succeeds nothing owns the object, which is why the failure
    // paths delete it instead of releasing it.
    hr = pUnk->NonDelegatingQueryInterface(IID_IBaseFilter, pOut->filter.AssignVoid());
    if (FAILED(hr)) {
        delete pUnk;
        return hr;
    }
    // A plain pointer without a reference of its own: it is valid only while pOut->filter or
    // another interface keeps the object alive.
    pOut->p = static_cast<ZVDVBuffer *>(pUnk);
    return pOut->filter->QueryInterface(IID_IZVDVBuffer2, pOut->control.AssignVoid());
}

HRESULT CreateFilterThroughCom(Filter *pOut)
{
    HRESULT hr = CoCreateInstance(CLSID_ZVDVBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  pOut->filter.AssignVoid());
    if (FAILED(hr))
        return hr;
    // There is no direct object pointer on this path, so code that reaches into the filter's
    // members, such as Queue, needs a filter made by CreateFilter.
    pOut->p = nullptr;
    return pOut->filter->QueryInterface(IID_IZVDVBuffer2, pOut->control.AssignVoid());
}

// ---- Sample Grabber callback ----

ComPtr<FrameCollector> FrameCollector::Create()
{
    ComPtr<FrameCollector> p;
    p.Attach(new FrameCollector());
    return p;
}

FrameCollector::FrameCollector() : CComObjectOf(1)
{
    InitializeCriticalSection(&m_cs);
    m_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Manual reset, unlike the frame event above: once set, the release and stalled states last
    // until SetStall clears them, however late a thread starts to wait.
    m_hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hStalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

FrameCollector::~FrameCollector()
{
    CloseHandle(m_hEvent);
    CloseHandle(m_hRelease);
    CloseHandle(m_hStalled);
    DeleteCriticalSection(&m_cs);
}

HRESULT FrameCollector::Attach(IBaseFilter *pGrabber)
{
    ComPtr<ISampleGrabber> sg;
    HRESULT hr = pGrabber->QueryInterface(IID_ISampleGrabber, sg.AssignVoid());
    if (FAILED(hr))
        return hr;
    // Method 0 selects SampleCB, which gets the media sample itself with its times and flags,
    // rather than BufferCB.
    return sg->SetCallback(this, 0);
}

// A negative nStallAt turns stalling off. Both events are reset here, so a release given before
// this call does not carry over to the new stall.
void FrameCollector::SetStall(int nStallAt, int nStallEvery, DWORD stallMs)
{
    EnterCriticalSection(&m_cs);
    m_nStallAt = nStallAt;
    m_nStallEvery = nStallEvery;
    m_stallMs = stallMs;
    LeaveCriticalSection(&m_cs);
    ResetEvent(m_hRelease);
    ResetEvent(m_hStalled);
}

// The release stays in force: later stalls of a repeating setting pass without waiting until
// SetStall is called again.
void FrameCollector::EndStall()
{
    SetEvent(m_hRelease);
}

bool FrameCollector::WaitUntilStalled(DWORD timeoutMs)
{
    return WaitForSingleObject(m_hStalled, timeoutMs) == WAIT_OBJECT_0;
}

std::vector<Frame> FrameCollector::Frames()
{
    EnterCriticalSection(&m_cs);
    std::vector<Frame> copy = m_frames;
    LeaveCriticalSection(&m_cs);
    return copy;
}

int FrameCollector::Count()
{
    EnterCriticalSection(&m_cs);
    int n = static_cast<int>(m_frames.size());
    LeaveCriticalSection(&m_cs);
    return n;
}

bool FrameCollector::WaitForCount(int n, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    // The count decides, not the event: the event resets itself and may stand for several frames
    // or for one already counted. Unsigned subtraction keeps the elapsed time right when the tick
    // count wraps.
    while (Count() < n) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs)
            return false;
        WaitForSingleObject(m_hEvent, timeoutMs - elapsed);
    }
    return true;
}

STDMETHODIMP FrameCollector::SampleCB(double, IMediaSample *pSample)
{
    Frame f;
    f.hrTime = pSample->GetTime(&f.tStart, &f.tStop);
    f.cbActual = pSample->GetActualDataLength();
    f.bSyncPoint = pSample->IsSyncPoint() == S_OK;
    f.nPriority = GetThreadPriority(GetCurrentThread());
    f.dwThreadId = GetCurrentThreadId();
    BYTE *p = nullptr;
    if (SUCCEEDED(pSample->GetPointer(&p)) && p && f.cbActual > 0) {
        f.index = FrameIndexOf(p, static_cast<size_t>(f.cbActual));
        f.bPatternOk = CheckPattern(p, static_cast<size_t>(f.cbActual), f.index);
    }

    EnterCriticalSection(&m_cs);
    const int n = static_cast<int>(m_frames.size());
    // n is the zero-based index of this frame, taken before it is stored. With m_nStallAt 10 and
    // m_nStallEvery 5, frames 10, 15 and 20 stall; with m_nStallEvery 0 only frame 10 does.
    bool bStall = m_nStallAt >= 0 && n >= m_nStallAt &&
                  (m_nStallEvery <= 0 ? n == m_nStallAt : (n - m_nStallAt) % m_nStallEvery == 0);
    DWORD stallMs = m_stallMs;
    m_frames.push_back(f);
    LeaveCriticalSection(&m_cs);
    // The frame is stored and signalled before the stall, and the lock is already released, so
    // Count and Frames work during it and include the stalled frame.
    SetEvent(m_hEvent);

    if (bStall) {
        SetEvent(m_hStalled);
        // A forgotten release must not hang the run.
        WaitForSingleObject(m_hRelease, stallMs == INFINITE ? 30000 : stallMs);
    }
    return S_OK;
}

// ---- Graphs ----

HRESULT Graph::Build(const GraphOptions &opt)
{
    HRESULT hr = CreateGraph(graph);
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = graph->QueryInterface(IID_IMediaControl, control.AssignVoid())))
        return hr;
    if (!opt.bClock) {
        // Without a clock the renderers take samples as they come: delivery runs at
        // the speed of the filter, not in real time.
        ComPtr<IMediaFilter> mf;
        if (FAILED(hr = graph->QueryInterface(IID_IMediaFilter, mf.AssignVoid())))
            return hr;
        if (FAILED(hr = mf->SetSyncSource(nullptr)))
            return hr;
    }
    if (FAILED(hr = opt.bThroughCom ? CreateFilterThroughCom(&buf) : CreateFilter(&buf)))
        return hr;
    // With no source to connect upstream, the frame size is put straight into the filter, which
    // needs the direct pointer.
    if (!opt.bSource && buf.p)
        buf.p->m_lFrameSize.store(opt.cbFrame);
    if (opt.pszBasePath && FAILED(hr = buf.control->SetFileNameW(opt.pszBasePath)))
        return hr;
    if (FAILED(hr = buf.control->SetNotifyWindow(notify.Hwnd(), notify.Msg())))
        return hr;
    if (FAILED(hr = graph->AddFilter(buf.filter.Get(), L"DV Buffer")))
        return hr;

    if (opt.bSource) {
        TestSource *pSource = nullptr;
        if (FAILED(hr = TestSource::Create(opt.source, &pSource)))
            return hr;
        source.Attach(pSource);
        if (FAILED(hr = graph->AddFilter(source.Get(), L"Source")))
            return hr;
    }
    if (opt.down == Downstream::GrabberAndNull) {
        if (FAILED(hr = AddFilterByClsid(graph.Get(), CLSID_SampleGrabber, L"Grabber", grabber)))
            return hr;
        if (FAILED(hr = AddFilterByClsid(graph.Get(), CLSID_NullRenderer, L"Null", renderer)))
            return hr;
        if (FAILED(hr = grabber->QueryInterface(IID_ISampleGrabber, sg.AssignVoid())))
            return hr;
        frames = FrameCollector::Create();
        if (FAILED(hr = frames->Attach(grabber.Get())))
            return hr;
    } else {
        TestSink *pSink = nullptr;
        if (FAILED(hr = TestSink::Create(opt.sink, &pSink)))
            return hr;
        sink.Attach(pSink);
        if (FAILED(hr = graph->AddFilter(sink.Get(), L"Sink")))
            return hr;
    }

    // Upstream first (wine-notes 2.3).
    if (source && FAILED(hr = ConnectFilters(graph.Get(), source.Get(), buf.filter.Get())))
        return hr;
    if (opt.down == Downstream::GrabberAndNull) {
        if (FAILED(hr = ConnectFilters(graph.Get(), buf.filter.Get(), grabber.Get())))
            return hr;
        return ConnectFilters(graph.Get(), grabber.Get(), renderer.Get());
    }
    return ConnectFilters(graph.Get(), buf.filter.Get(), sink.Get());
}

HRESULT Graph::Pause(DWORD timeoutMs)
{
    // Pause may return S_FALSE while the graph is still changing state; that success is reported
    // as S_OK.
    HRESULT hr = control->Pause();
    if (FAILED(hr))
        return hr;
    // A Null Renderer waits for its preroll sample; the filter's own state is what
    // matters here, and it is Paused as soon as Pause returned.
    return S_OK;
}

HRESULT Graph::Run(DWORD timeoutMs)
{
    return RunAndWaitRunning(graph.Get(), timeoutMs);
}

HRESULT Graph::Stop(DWORD *pdwMs)
{
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    HRESULT hr = E_FAIL;
    CallWithinOrExit(30000, "IMediaControl::Stop", [&] { hr = control->Stop(); });
    QueryPerformanceCounter(&b);
    // Ticks are multiplied before dividing to keep the milliseconds: 25,000,000 ticks at
    // 10,000,000 a second give 2500.
    if (pdwMs)
        *pdwMs = static_cast<DWORD>((b.QuadPart - a.QuadPart) * 1000 / f.QuadPart);
    return hr;
}

HRESULT Graph::CallWorker(DWORD cmd)
{
    HRESULT hr = E_FAIL;
    // CAMThread::CallWorker blocks until the worker thread replies, hence the time limit; the
    // reply is a DWORD that is read here as an HRESULT.
    CallWithinOrExit(10000, "CAMThread::CallWorker",
                     [&] { hr = static_cast<HRESULT>(buf.Out()->CallWorker(cmd)); });
    return hr;
}

void Graph::Queue(std::initializer_list<HANDLE> handles)
{
    for (HANDLE h : handles)
        buf.p->m_FileQueue.Push(h);
}

int Graph::Delivered()
{
    if (frames)
        return frames->Count();
    if (sink)
        return sink->SampleCount();
    return 0;
}

Graph::~Graph()
{
    // Also runs after a Build that failed early, when these pointers may still be null. The graph
    // is stopped before the grabber's callback is removed.
    if (control)
        CallWithinOrExit(30000, "IMediaControl::Stop", [&] { control->Stop(); });
    if (sg)
        sg->SetCallback(nullptr, 0);
}

} // namespace zvtest
