#include "base/filter.h"

#include "base/com_object.h"
#include "base/pins.h"
#include "base/result.h"
#include "base/trace.h"

#include <vfwmsgs.h>

#include <control.h>
#include <evcode.h>

#include <new>

namespace {

// IEnumPins over a filter's GetPinCount/GetPin. The enumerator holds a reference on
// the filter, which keeps its pins alive. Pins of our filters are fixed from
// construction to destruction, so there is no version to check.
class CEnumPins final : public CComObjectOf<IEnumPins>, public CBaseObject {
  public:
    CEnumPins(CBaseFilter *pFilter, int iPos)
        : CComObjectOf(0), CBaseObject(L"CEnumPins"), m_pFilter(pFilter), m_iPos(iPos)
    {
        m_pFilter->AddRef();
    }
    ~CEnumPins() override { m_pFilter->Release(); }

    STDMETHODIMP Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched) override
    {
        if (!ppPins)
            return E_POINTER;
        if (!pcFetched && cPins != 1)
            return E_POINTER;
        ULONG n = 0;
        const int count = m_pFilter->GetPinCount();
        while (n < cPins && m_iPos < count) {
            CBasePin *pPin = m_pFilter->GetPin(m_iPos++);
            if (!pPin)
                continue;
            ppPins[n] = pPin;
            pPin->AddRef();
            ++n;
        }
        if (pcFetched)
            *pcFetched = n;
        return n == cPins ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG cPins) override
    {
        const int count = m_pFilter->GetPinCount();
        if (cPins > static_cast<ULONG>(count - m_iPos)) {
            m_iPos = count;
            return S_FALSE;
        }
        m_iPos += static_cast<int>(cPins);
        return S_OK;
    }
    STDMETHODIMP Reset() override
    {
        m_iPos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins **ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, m_iPos);
        if (!*ppEnum)
            return E_OUTOFMEMORY;
        (*ppEnum)->AddRef();
        return S_OK;
    }

  private:
    CBaseFilter *const m_pFilter; // referenced
    int m_iPos;                   // next pin index; used by one client thread at a time
};

const char *StateName(FILTER_STATE s)
{
    switch (s) {
    case State_Stopped:
        return "Stopped";
    case State_Paused:
        return "Paused";
    case State_Running:
        return "Running";
    }
    return "?";
}

} // namespace

CBaseFilter::CBaseFilter(const wchar_t *pName, LPUNKNOWN pUnk, CCritSec *pLock, REFCLSID clsid, HRESULT *phr)
    : CUnknown(pName, pUnk), m_clsid(clsid), m_pLock(pLock)
{
}

CBaseFilter::~CBaseFilter()
{
    if (m_pClock) {
        m_pClock->Release();
        m_pClock = nullptr;
    }
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
        return GetInterface(static_cast<IBaseFilter *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID *pClsID)
{
    if (!pClsID)
        return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

// Not under the filter lock: the graph polls the state from its own threads while a
// state change may be waiting (under the lock) for a worker thread.
STDMETHODIMP CBaseFilter::GetState(DWORD dwMSecs, FILTER_STATE *State)
{
    if (!State)
        return E_POINTER;
    *State = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock *pClock)
{
    ZvTrace("[DVBuffer] Filter SetSyncSource(%p)\n", static_cast<void *>(pClock));
    CAutoLock lock(m_pLock);
    if (pClock)
        pClock->AddRef();
    if (m_pClock)
        m_pClock->Release();
    m_pClock = pClock;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock **pClock)
{
    if (!pClock)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *pClock = m_pClock;
    if (m_pClock)
        m_pClock->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::Stop()
{
    return ChangeState(State_Stopped, 0);
}

STDMETHODIMP CBaseFilter::Pause()
{
    return ChangeState(State_Paused, 0);
}

// As documented for DirectShow: Run on a stopped filter pauses it first, through the
// virtual Pause, so that a derived filter's own Pause work is not skipped.
STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped)
        RETURN_IF_FAILED(Pause());
    return ChangeState(State_Running, tStart);
}

HRESULT CBaseFilter::ChangeState(FILTER_STATE newState, REFERENCE_TIME tStart)
{
    CAutoLock lock(m_pLock);
    const FILTER_STATE oldState = m_State;
    ZvTrace("[DVBuffer] Filter %s -> %s\n", StateName(oldState), StateName(newState));

    HRESULT hr = S_OK;
    const int nPins = GetPinCount();
    if (oldState == State_Stopped && newState != State_Stopped) {
        for (int i = 0; i < nPins; ++i) {
            CBasePin *pPin = GetPin(i);
            if (!pPin || !pPin->IsConnected())
                continue;
            hr = pPin->Active();
            if (FAILED(hr)) {
                ZvTrace("[DVBuffer] Filter pin %d Active failed 0x%08lx\n", i,
                        static_cast<unsigned long>(hr));
                // Undo the pins already activated: the filter stays wholly stopped.
                for (int j = 0; j < i; ++j) {
                    CBasePin *pDone = GetPin(j);
                    if (pDone && pDone->IsConnected())
                        pDone->Inactive();
                }
                // The graph keeps only the first non-S_OK result of its filters, so a
                // failed Pause is easily lost; the event makes it visible.
                NotifyEvent(EC_ERRORABORT, hr, 0);
                return hr;
            }
        }
    } else if (oldState != State_Stopped && newState == State_Stopped) {
        // Every pin is deactivated even when one fails, so no half-stopped filter is
        // left behind; the first failure is reported.
        for (int i = 0; i < nPins; ++i) {
            CBasePin *pPin = GetPin(i);
            if (!pPin || !pPin->IsConnected())
                continue;
            HRESULT hrPin = pPin->Inactive();
            if (FAILED(hrPin) && SUCCEEDED(hr)) {
                ZvTrace("[DVBuffer] Filter pin %d Inactive failed 0x%08lx\n", i,
                        static_cast<unsigned long>(hrPin));
                hr = hrPin;
            }
        }
    }

    m_State = newState;
    if (newState == State_Running)
        m_tStart = tStart;
    return hr;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins **ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumPins(this, 0);
    if (!*ppEnum)
        return E_OUTOFMEMORY;
    (*ppEnum)->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin **ppPin)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    if (!Id)
        return E_POINTER;
    const int n = GetPinCount();
    for (int i = 0; i < n; ++i) {
        CBasePin *pPin = GetPin(i);
        if (pPin && pPin->Name() && lstrcmpW(pPin->Name(), Id) == 0) {
            *ppPin = pPin;
            pPin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO *pInfo)
{
    if (!pInfo)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    lstrcpynW(pInfo->achName, m_wszName, MAX_FILTER_NAME);
    IFilterGraph *pGraph = m_pGraph.load(std::memory_order_acquire);
    pInfo->pGraph = pGraph;
    if (pGraph)
        pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName)
{
    ZvTrace("[DVBuffer] Filter JoinFilterGraph(%p)\n", static_cast<void *>(pGraph));
    CAutoLock lock(m_pLock);
    // The graph references us, so we cannot also reference the graph.
    m_pGraph.store(pGraph, std::memory_order_release);
    if (pName)
        lstrcpynW(m_wszName, pName, MAX_FILTER_NAME);
    else
        m_wszName[0] = L'\0';
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR *pVendorInfo)
{
    if (!pVendorInfo)
        return E_POINTER;
    *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

// Not under the filter lock: worker threads report errors from here while a state
// change holds the lock and waits for them.
HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
{
    IFilterGraph *pGraph = m_pGraph.load(std::memory_order_acquire);
    if (!pGraph)
        return E_NOTIMPL;
    IMediaEventSink *pSink = nullptr;
    HRESULT hr = pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&pSink));
    if (FAILED(hr) || !pSink)
        return E_NOTIMPL;
    if (EventCode == EC_COMPLETE && EventParam2 == 0)
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this));
    hr = pSink->Notify(EventCode, EventParam1, EventParam2);
    pSink->Release();
    return hr;
}
