/*
 * Builds, runs and observes DirectShow graphs for tests. The graph helpers keep no state: each
 * takes the graph as an IUnknown or IGraphBuilder and queries what it needs per call. Run and
 * pause share one GetState polling loop, and the two event helpers drain the same graph queue, so
 * an event taken by one call is gone for the next. A GrabberCollector spans two threads: the
 * delivering thread appends records in SampleCB and signals an event, while the test thread polls
 * the count and copies the records out under the same lock.
 */
#include "tests/support/graph_util.h"

#include <algorithm>
#include <cstring>

namespace zvtest {

const CLSID CLSID_SampleGrabber = {
    0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
const CLSID CLSID_NullRenderer = {
    0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

namespace {

// Milliseconds left before the deadline, or false when it has passed.
bool Remaining(ULONGLONG deadline, DWORD *pLeft)
{
    const ULONGLONG now = GetTickCount64();
    // Success guarantees at least 1 ms left. The difference fits a DWORD because callers form the
    // deadline as the current tick plus a DWORD timeout; INFINITE therefore means about 49.7 days,
    // not forever.
    if (now >= deadline)
        return false;
    *pLeft = static_cast<DWORD>(deadline - now);
    return true;
}

// The iid must be that of T, since the result is stored through an untyped pointer.
template <class T> HRESULT QueryAs(IUnknown *p, REFIID iid, zv::ComPtr<T> &out)
{
    if (!p)
        return E_POINTER;
    return p->QueryInterface(iid, out.AssignVoid());
}

HRESULT WaitForState(IMediaControl *pControl, OAFilterState want, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        // No valid state is -1, so a GetState that leaves the value unset cannot match.
        OAFilterState fs = -1;
        HRESULT hr = pControl->GetState(50, &fs);
        // Success codes other than S_OK, such as VFW_S_STATE_INTERMEDIATE, mean the transition is
        // unfinished, so polling goes on.
        if (hr == S_OK && fs == want)
            return S_OK;
        if (FAILED(hr))
            return hr;
        DWORD left;
        // Checked after the poll, so a timeout of 0 still looks at the state once. The timeout
        // result is itself a success code: callers must compare with S_OK, not use SUCCEEDED.
        if (!Remaining(deadline, &left))
            return VFW_S_STATE_INTERMEDIATE;
    }
}

} // namespace

HRESULT CreateGraph(zv::ComPtr<IGraphBuilder> &graph)
{
    return CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                            graph.AssignVoid());
}

HRESULT AddFilterByClsid(IGraphBuilder *pGraph, REFCLSID clsid, LPCWSTR name, zv::ComPtr<IBaseFilter> &filter)
{
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.AssignVoid());
    if (FAILED(hr))
        return hr;
    // If this fails, the caller's pointer still holds the created filter.
    return pGraph->AddFilter(filter.Get(), name);
}

zv::ComPtr<IPin> FindPinByDir(IBaseFilter *pFilter, PIN_DIRECTION dir, int index)
{
    zv::ComPtr<IEnumPins> pEnum;
    if (!pFilter || FAILED(pFilter->EnumPins(&pEnum)) || !pEnum)
        return {};
    for (;;) {
        zv::ComPtr<IPin> pPin;
        ULONG fetched = 0;
        if (pEnum->Next(1, &pPin, &fetched) != S_OK || fetched != 1)
            return {};
        PIN_DIRECTION d;
        // The index counts down only on pins of the wanted direction, because the earlier tests
        // short-circuit. With index 1 and pins in, out, out, the first output lowers it to 0 and
        // the second is returned.
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir && index-- == 0)
            return pPin;
    }
}

HRESULT ConnectFilters(IGraphBuilder *pGraph, IBaseFilter *pUp, IBaseFilter *pDown, const AM_MEDIA_TYPE *pmt)
{
    zv::ComPtr<IPin> pOut = FindPinByDir(pUp, PINDIR_OUTPUT);
    zv::ComPtr<IPin> pIn = FindPinByDir(pDown, PINDIR_INPUT);
    if (!pOut || !pIn)
        return VFW_E_NOT_FOUND;
    // ConnectDirect inserts no intermediate filters, so the two pins must agree on a type
    // themselves.
    return pGraph->ConnectDirect(pOut.Get(), pIn.Get(), pmt);
}

HRESULT WaitForGraphEvent(IUnknown *pGraph, long code, DWORD timeoutMs, LONG_PTR *pParam1, LONG_PTR *pParam2,
                          std::vector<GraphEvent> *pSeen)
{
    zv::ComPtr<IMediaEvent> pEvent;
    HRESULT hr = QueryAs(pGraph, IID_IMediaEvent, pEvent);
    if (FAILED(hr))
        return hr;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        DWORD left = 0;
        // Checked before every GetEvent, so a steady flow of other events cannot extend the wait;
        // a timeout of 0 returns without looking at the queue.
        if (!Remaining(deadline, &left))
            return VFW_E_TIMEOUT;
        long c = 0;
        LONG_PTR p1 = 0, p2 = 0;
        const ULONGLONG before = GetTickCount64();
        hr = pEvent->GetEvent(&c, &p1, &p2, std::min<DWORD>(left, 100));
        if (hr == S_OK) {
            // Frees any string or interface the parameters refer to, so for such events the values
            // passed on are only identifiers and must not be dereferenced.
            pEvent->FreeEventParams(c, p1, p2);
            if (c == code) {
                if (pParam1)
                    *pParam1 = p1;
                if (pParam2)
                    *pParam2 = p2;
                return S_OK;
            }
            if (pSeen)
                pSeen->push_back({c, p1, p2});
            continue;
        }
        // Wine returns E_ABORT at once when the queue has just become empty: wait a
        // little instead of spinning, and go on until the deadline.
        if (GetTickCount64() - before < 5)
            Sleep(5);
    }
}

std::vector<GraphEvent> DrainGraphEvents(IUnknown *pGraph, DWORD timeoutMs)
{
    std::vector<GraphEvent> events;
    zv::ComPtr<IMediaEvent> pEvent;
    if (FAILED(QueryAs(pGraph, IID_IMediaEvent, pEvent)))
        return events;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        long c = 0;
        LONG_PTR p1 = 0, p2 = 0;
        DWORD left = 0;
        const bool bTime = Remaining(deadline, &left);
        // Past the deadline this becomes a zero-timeout poll, and the loop ends only when such a
        // poll finds nothing. That way a timeout of 0 still collects everything already queued.
        HRESULT hr = pEvent->GetEvent(&c, &p1, &p2, bTime ? std::min<DWORD>(left, 100) : 0);
        if (hr == S_OK) {
            pEvent->FreeEventParams(c, p1, p2);
            events.push_back({c, p1, p2});
            continue;
        }
        if (!bTime)
            return events;
        Sleep(5);
    }
}

HRESULT RunAndWaitRunning(IUnknown *pGraph, DWORD timeoutMs)
{
    zv::ComPtr<IMediaControl> pControl;
    HRESULT hr = QueryAs(pGraph, IID_IMediaControl, pControl);
    if (FAILED(hr))
        return hr;
    hr = pControl->Run();
    if (FAILED(hr))
        return hr;
    // Run may succeed with S_FALSE while the change is still in progress, hence the wait.
    return WaitForState(pControl.Get(), State_Running, timeoutMs);
}

HRESULT PauseAndWaitPaused(IUnknown *pGraph, DWORD timeoutMs)
{
    zv::ComPtr<IMediaControl> pControl;
    HRESULT hr = QueryAs(pGraph, IID_IMediaControl, pControl);
    if (FAILED(hr))
        return hr;
    hr = pControl->Pause();
    if (FAILED(hr))
        return hr;
    return WaitForState(pControl.Get(), State_Paused, timeoutMs);
}

HRESULT StopGraph(IUnknown *pGraph)
{
    zv::ComPtr<IMediaControl> pControl;
    HRESULT hr = QueryAs(pGraph, IID_IMediaControl, pControl);
    if (FAILED(hr))
        return hr;
    return pControl->Stop();
}

HRESULT GetGraphState(IUnknown *pGraph, DWORD timeoutMs, OAFilterState *pState)
{
    zv::ComPtr<IMediaControl> pControl;
    HRESULT hr = QueryAs(pGraph, IID_IMediaControl, pControl);
    if (FAILED(hr))
        return hr;
    return pControl->GetState(timeoutMs, pState);
}

// ---------------------------------------------------------------------------------------
// GrabberCollector

GrabberCollector::GrabberCollector() : CComObjectOf(1)
{
    InitializeCriticalSection(&m_cs);
    m_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

GrabberCollector::~GrabberCollector()
{
    if (m_hEvent)
        CloseHandle(m_hEvent);
    DeleteCriticalSection(&m_cs);
}

zv::ComPtr<GrabberCollector> GrabberCollector::Create()
{
    zv::ComPtr<GrabberCollector> p;
    // The new object already carries the caller's one reference.
    p.Attach(new GrabberCollector());
    return p;
}

HRESULT GrabberCollector::Attach(IBaseFilter *pGrabberFilter)
{
    zv::ComPtr<ISampleGrabber> pGrabber;
    HRESULT hr = QueryAs(pGrabberFilter, IID_ISampleGrabber, pGrabber);
    if (FAILED(hr))
        return hr;
    // Mode 0 selects SampleCB, which receives the media sample itself with its times, rather than
    // BufferCB.
    return pGrabber->SetCallback(this, 0);
}

std::vector<GrabbedSample> GrabberCollector::Samples()
{
    EnterCriticalSection(&m_cs);
    std::vector<GrabbedSample> copy = m_samples;
    LeaveCriticalSection(&m_cs);
    return copy;
}

int GrabberCollector::Count()
{
    EnterCriticalSection(&m_cs);
    int n = static_cast<int>(m_samples.size());
    LeaveCriticalSection(&m_cs);
    return n;
}

void GrabberCollector::Clear()
{
    EnterCriticalSection(&m_cs);
    m_samples.clear();
    LeaveCriticalSection(&m_cs);
}

bool GrabberCollector::WaitForCount(int n, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    // The count decides, not the event: the event is auto reset, so several arrivals can merge
    // into one signal and an old signal can wake the wait early. The 50 ms cap below ensures a
    // recheck regardless.
    while (Count() < n) {
        DWORD left;
        if (!Remaining(deadline, &left))
            return false;
        WaitForSingleObject(m_hEvent, std::min<DWORD>(left, 50));
    }
    return true;
}

STDMETHODIMP GrabberCollector::SampleCB(double SampleTime, IMediaSample *pSample)
{
    GrabbedSample rec;
    rec.dTime = SampleTime;
    rec.dwThreadId = GetCurrentThreadId();
    if (pSample) {
        rec.hrTime = pSample->GetTime(&rec.tStart, &rec.tStop);
        rec.cbActual = pSample->GetActualDataLength();
        rec.cbSize = pSample->GetSize();
        BYTE *p = nullptr;
        // Copies at most the size of the record's prefix: 10 bytes of data give 10, 120000 give
        // 16, and the rest stays zero.
        if (SUCCEEDED(pSample->GetPointer(&p)) && p && rec.cbActual > 0)
            memcpy(rec.first, p, std::min<size_t>(static_cast<size_t>(rec.cbActual), sizeof rec.first));
    }
    EnterCriticalSection(&m_cs);
    // An exception must not leave through the COM callback or skip the unlock below; if memory
    // runs out, this record is dropped.
    try {
        m_samples.push_back(rec);
    }
    catch (...) {
    }
    LeaveCriticalSection(&m_cs);
    SetEvent(m_hEvent);
    // Sleeps after recording and outside the lock, so a waiting test sees the sample at once while
    // the delivering thread is held.
    if (DWORD delay = m_dwDelayMs.load())
        Sleep(delay);
    return S_OK;
}

STDMETHODIMP GrabberCollector::BufferCB(double SampleTime, BYTE *pBuffer, LONG BufferLen)
{
    return S_OK;
}

} // namespace zvtest
