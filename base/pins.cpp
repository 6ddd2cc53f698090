#include "base/pins.h"

#include "base/allocator.h"
#include "base/com_object.h"
#include "base/result.h"
#include "base/trace.h"

#include <vfwmsgs.h>

#include <uuids.h>

#include <cstring>
#include <new>
#include <vector>

// Locks of a pin, outermost first:
//   m_pLock (the filter lock): connection, disconnection, type and allocator changes,
//     flushing state. Never taken by a streaming call of the base classes.
//   PeerLock() (one for all pins, innermost): publishes m_Connected and the connection
//     type m_mt (written holding both locks) to the calls that must never wait for a
//     streaming thread (ConnectedTo, ConnectionMediaType, EnumMediaTypes), held only
//     for a pointer or type copy and never while calling out.
// The graph calls EnumPins, QueryDirection, ConnectedTo and QueryPinInfo from any thread
// at every connection and state change; none of them takes m_pLock. A downstream filter
// may call QueryAccept, EnumMediaTypes and ConnectionMediaType on an output pin from
// inside Receive, on the delivering thread, while a Stop holds m_pLock and waits for
// that thread: these take no m_pLock either (a pin's CheckMediaType and GetMediaType
// guard what they read themselves).

namespace {

CCritSec &PeerLock()
{
    static CCritSec s_lock("pin peer");
    return s_lock;
}

// A pin's connection type back to the empty type, freeing the format block; under
// PeerLock(), since readers copy it under that lock alone.
void ClearConnectionType(CMediaType &mt)
{
    CAutoLock peer(&PeerLock());
    FreeMediaType(mt);
    mt.InitMediaType();
}

// Rejections of a type during negotiation; anything else (out of memory, no transport,
// an allocator that cannot be set up) is a real failure worth passing on.
bool IsTypeRejection(HRESULT hr)
{
    return hr == VFW_E_TYPE_NOT_ACCEPTED || hr == E_FAIL || hr == E_INVALIDARG || hr == S_FALSE ||
           hr == VFW_E_INVALIDMEDIATYPE || hr == VFW_E_NO_ACCEPTABLE_TYPES;
}

// IEnumMediaTypes over a snapshot of a pin's types taken when the enumerator is made.
// A connected output pin lists its connection type first: a downstream filter that
// offers upstream's types (Sample Grabber) reconnects us when the first type differs.
class CEnumMediaTypes final : public CComObjectOf<IEnumMediaTypes>, public CBaseObject {
  public:
    explicit CEnumMediaTypes(CBasePin *pPin) : CComObjectOf(0), CBaseObject(L"CEnumMediaTypes"), m_pPin(pPin)
    {
        m_pPin->AddRef();
    }
    ~CEnumMediaTypes() override { m_pPin->Release(); }

    std::vector<CMediaType> m_types; // filled before the enumerator is handed out
    ULONG m_iPos = 0;

    STDMETHODIMP Next(ULONG cTypes, AM_MEDIA_TYPE **ppTypes, ULONG *pcFetched) override
    {
        if (!ppTypes)
            return E_POINTER;
        if (!pcFetched && cTypes != 1)
            return E_POINTER;
        ULONG n = 0;
        while (n < cTypes && m_iPos < m_types.size()) {
            AM_MEDIA_TYPE *pmt = CreateMediaType(&m_types[m_iPos]);
            if (!pmt)
                break;
            ppTypes[n++] = pmt;
            ++m_iPos;
        }
        if (pcFetched)
            *pcFetched = n;
        if (n < cTypes && n == 0 && m_iPos < m_types.size())
            return E_OUTOFMEMORY;
        return n == cTypes ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG cTypes) override
    {
        const ULONG left = static_cast<ULONG>(m_types.size()) - m_iPos;
        if (cTypes > left) {
            m_iPos = static_cast<ULONG>(m_types.size());
            return S_FALSE;
        }
        m_iPos += cTypes;
        return S_OK;
    }
    STDMETHODIMP Reset() override
    {
        m_iPos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes **ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        auto *p = new (std::nothrow) CEnumMediaTypes(m_pPin);
        if (!p)
            return E_OUTOFMEMORY;
        try {
            p->m_types = m_types;
        }
        catch (...) {
            delete p;
            return E_OUTOFMEMORY;
        }
        p->m_iPos = m_iPos;
        p->AddRef();
        *ppEnum = p;
        return S_OK;
    }

  private:
    CBasePin *const m_pPin; // referenced (through its filter)
};

} // namespace

// ---------------------------------------------------------------------------------------
// CBasePin

CBasePin::CBasePin(const wchar_t *pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr,
                   LPCWSTR pName, PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_pName(nullptr), m_dir(dir), m_pLock(pLock), m_pFilter(pFilter)
{
    if (pName) {
        const size_t len = wcslen(pName) + 1;
        m_pName = new (std::nothrow) wchar_t[len];
        if (m_pName)
            memcpy(m_pName, pName, len * sizeof(wchar_t));
        else if (phr)
            *phr = E_OUTOFMEMORY;
    }
}

CBasePin::~CBasePin()
{
    // The filter is destroyed only when nobody references it, so no peer can still
    // hold us; a peer we hold is let go here.
    if (m_Connected) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
    delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPin)
        return GetInterface(static_cast<IPin *>(this), ppv);
    if (riid == IID_IQualityControl)
        return GetInterface(static_cast<IQualityControl *>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef()
{
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease()
{
    return m_pFilter->Release();
}

STDMETHODIMP CBasePin::Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt)
{
    ZvTrace("[DVBuffer] %ls Connect(%p, %p)\n", m_pName, static_cast<void *>(pReceivePin),
            static_cast<const void *>(pmt));
    if (!pReceivePin)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected)
        return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;

    if (!pmt)
        return AgreeMediaType(pReceivePin, nullptr);
    CMediaType mt;
    if (FAILED(mt.Set(*pmt)))
        return E_OUTOFMEMORY;
    return AgreeMediaType(pReceivePin, &mt);
}

HRESULT CBasePin::AgreeMediaType(IPin *pReceivePin, const CMediaType *pmt)
{
    // A complete type is the only one tried.
    if (pmt && !pmt->IsPartiallySpecified())
        return AttemptConnection(pReceivePin, pmt);

    // Otherwise the receiving pin's own types first, then ours. A peer that cannot
    // enumerate yet (Sample Grabber's input before its output is connected answers
    // VFW_E_NOT_CONNECTED) leaves only ours.
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int pass = 0; pass < 2; ++pass) {
        IEnumMediaTypes *pEnum = nullptr;
        HRESULT hr = pass == 0 ? pReceivePin->EnumMediaTypes(&pEnum) : EnumMediaTypes(&pEnum);
        if (FAILED(hr) || !pEnum)
            continue;
        hr = TryMediaTypes(pReceivePin, pmt, pEnum);
        pEnum->Release();
        if (SUCCEEDED(hr))
            return S_OK;
        if (hr != VFW_E_NO_ACCEPTABLE_TYPES && hrFailure == VFW_E_NO_ACCEPTABLE_TYPES)
            hrFailure = hr;
    }
    return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin *pReceivePin, const CMediaType *pmtPartial, IEnumMediaTypes *pEnum)
{
    RETURN_IF_FAILED(pEnum->Reset());
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE *pmt = nullptr;
        ULONG fetched = 0;
        HRESULT hr = pEnum->Next(1, &pmt, &fetched);
        if (hr != S_OK || fetched != 1 || !pmt)
            break;
        CMediaType mt;
        HRESULT hrCopy = mt.Set(*pmt);
        DeleteMediaType(pmt);
        if (FAILED(hrCopy))
            return E_OUTOFMEMORY;
        if (pmtPartial && !mt.MatchesPartial(pmtPartial))
            continue;
        hr = AttemptConnection(pReceivePin, &mt);
        if (SUCCEEDED(hr))
            return S_OK;
        // A real failure (not a mere rejection of this type) is reported rather than
        // the generic "no acceptable types".
        if (!IsTypeRejection(hr) && hrFailure == VFW_E_NO_ACCEPTABLE_TYPES)
            hrFailure = hr;
    }
    return hrFailure;
}

HRESULT CBasePin::AttemptConnection(IPin *pReceivePin, const CMediaType *pmt)
{
    // Called with m_pLock held.
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr != S_OK) {
        BreakConnect();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }

    pReceivePin->AddRef();
    {
        CAutoLock peer(&PeerLock());
        m_Connected = pReceivePin;
    }
    hr = SetMediaType(pmt);
    bool bPeerConnected = false;
    if (SUCCEEDED(hr)) {
        hr = pReceivePin->ReceiveConnection(static_cast<IPin *>(this), pmt);
        if (SUCCEEDED(hr)) {
            bPeerConnected = true;
            hr = CompleteConnect(pReceivePin);
            if (SUCCEEDED(hr))
                return S_OK;
        }
    }

    ZvTrace("[DVBuffer] %ls connection attempt failed 0x%08lx\n", m_pName, static_cast<unsigned long>(hr));
    if (bPeerConnected)
        pReceivePin->Disconnect();
    BreakConnect();
    {
        CAutoLock peer(&PeerLock());
        m_Connected = nullptr;
    }
    pReceivePin->Release();
    ClearConnectionType(m_mt);
    if (SUCCEEDED(hr))
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    return hr;
}

STDMETHODIMP CBasePin::ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt)
{
    ZvTrace("[DVBuffer] %ls ReceiveConnection(%p, %p)\n", m_pName, static_cast<void *>(pConnector),
            static_cast<const void *>(pmt));
    if (!pConnector || !pmt)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected)
        return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;

    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    CMediaType mt;
    if (FAILED(mt.Set(*pmt))) {
        BreakConnect();
        return E_OUTOFMEMORY;
    }
    hr = CheckMediaType(&mt);
    if (hr != S_OK) {
        BreakConnect();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }

    pConnector->AddRef();
    {
        CAutoLock peer(&PeerLock());
        m_Connected = pConnector;
    }
    hr = SetMediaType(&mt);
    if (SUCCEEDED(hr))
        hr = CompleteConnect(pConnector);
    if (SUCCEEDED(hr))
        return S_OK;

    ZvTrace("[DVBuffer] %ls ReceiveConnection failed 0x%08lx\n", m_pName, static_cast<unsigned long>(hr));
    BreakConnect();
    {
        CAutoLock peer(&PeerLock());
        m_Connected = nullptr;
    }
    pConnector->Release();
    ClearConnectionType(m_mt);
    return hr;
}

STDMETHODIMP CBasePin::Disconnect()
{
    ZvTrace("[DVBuffer] %ls Disconnect\n", m_pName);
    CAutoLock lock(m_pLock);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    return DisconnectInternal();
}

HRESULT CBasePin::DisconnectInternal()
{
    // Called with m_pLock held.
    if (!m_Connected)
        return S_FALSE;
    RETURN_IF_FAILED(BreakConnect());
    IPin *pOld;
    {
        CAutoLock peer(&PeerLock());
        pOld = m_Connected;
        m_Connected = nullptr;
    }
    pOld->Release();
    ClearConnectionType(m_mt);
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin **pPin)
{
    if (!pPin)
        return E_POINTER;
    CAutoLock peer(&PeerLock());
    *pPin = m_Connected;
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    m_Connected->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE *pmt)
{
    if (!pmt)
        return E_POINTER;
    CAutoLock peer(&PeerLock());
    if (!m_Connected) {
        memset(pmt, 0, sizeof *pmt);
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO *pInfo)
{
    if (!pInfo)
        return E_POINTER;
    pInfo->pFilter = m_pFilter;
    m_pFilter->AddRef();
    if (m_pName)
        lstrcpynW(pInfo->achName, m_pName, MAX_PIN_NAME);
    else
        pInfo->achName[0] = L'\0';
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION *pPinDir)
{
    if (!pPinDir)
        return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR *Id)
{
    if (!Id)
        return E_POINTER;
    const wchar_t *name = m_pName ? m_pName : L"";
    const size_t cb = (wcslen(name) + 1) * sizeof(wchar_t);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
    if (!*Id)
        return E_OUTOFMEMORY;
    memcpy(*Id, name, cb);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE *pmt)
{
    if (!pmt)
        return E_POINTER;
    CMediaType mt;
    if (FAILED(mt.Set(*pmt)))
        return E_OUTOFMEMORY;
    return CheckMediaType(&mt) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes **ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    auto *pEnum = new (std::nothrow) CEnumMediaTypes(this);
    if (!pEnum)
        return E_OUTOFMEMORY;
    pEnum->AddRef();
    try {
        // The connection type first; then the pin's own types, asked without any lock
        // held (GetMediaType takes whatever guards its state).
        bool bConnected = false;
        {
            CAutoLock peer(&PeerLock());
            if (m_dir == PINDIR_OUTPUT && m_Connected) {
                pEnum->m_types.push_back(m_mt);
                bConnected = true;
            }
        }
        // GetMediaType lists are short; the bound only stops a hook that never ends.
        for (int i = 0; i < 1024; ++i) {
            CMediaType mt;
            if (GetMediaType(i, &mt) != S_OK)
                break;
            if (bConnected && mt == pEnum->m_types.front())
                continue;
            pEnum->m_types.push_back(mt);
        }
    }
    catch (...) {
        pEnum->Release();
        return E_OUTOFMEMORY;
    }
    *ppEnum = pEnum;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin **apPin, ULONG *nPin)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter *pSelf, Quality q)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::SetSink(IQualityControl *piqc)
{
    return S_OK;
}

HRESULT CBasePin::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    return E_UNEXPECTED;
}

HRESULT CBasePin::SetMediaType(const CMediaType *pmt)
{
    CAutoLock peer(&PeerLock());
    return m_mt.Set(*pmt);
}

HRESULT CBasePin::CheckConnect(IPin *pPin)
{
    PIN_DIRECTION dir;
    RETURN_IF_FAILED(pPin->QueryDirection(&dir));
    if (dir == m_dir)
        return VFW_E_INVALID_DIRECTION;
    return S_OK;
}

HRESULT CBasePin::BreakConnect()
{
    return S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin *pReceivePin)
{
    return S_OK;
}

HRESULT CBasePin::Active()
{
    return S_OK;
}

HRESULT CBasePin::Inactive()
{
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// CBaseOutputPin

CBaseOutputPin::CBaseOutputPin(const wchar_t *pObjectName, CBaseFilter *pFilter, CCritSec *pLock,
                               HRESULT *phr, LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT)
{
}

CBaseOutputPin::~CBaseOutputPin()
{
    if (m_pAllocator) {
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
}

HRESULT CBaseOutputPin::CheckConnect(IPin *pPin)
{
    RETURN_IF_FAILED(CBasePin::CheckConnect(pPin));
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    HRESULT hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&m_pInputPin));
    if (FAILED(hr) || !m_pInputPin) {
        m_pInputPin = nullptr;
        return VFW_E_NO_TRANSPORT;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin *pReceivePin)
{
    if (!m_pInputPin) {
        HRESULT hr = pReceivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&m_pInputPin));
        if (FAILED(hr) || !m_pInputPin) {
            m_pInputPin = nullptr;
            return VFW_E_NO_TRANSPORT;
        }
    }
    return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_pAllocator) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator **ppAlloc)
{
    if (!ppAlloc)
        return E_POINTER;
    CMemAllocator *p = nullptr;
    const HRESULT hr = CreateWithReference(&p);
    *ppAlloc = p;
    return hr;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin *pPin, IMemAllocator **ppAlloc)
{
    if (!pPin || !ppAlloc)
        return E_POINTER;
    if (*ppAlloc) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }

    // What the peer asks for, if it says: Wine's pins answer E_NOTIMPL and leave the
    // structure as it was, so it starts zeroed. Zeros are no request; DecideBufferSize
    // picks its own numbers for them. The alignment is always at least 1 (0 makes
    // SetProperties fail with VFW_E_BADALIGN).
    ALLOCATOR_PROPERTIES req = {};
    if (FAILED(pPin->GetAllocatorRequirements(&req)))
        req = ALLOCATOR_PROPERTIES{};
    if (req.cBuffers < 0)
        req.cBuffers = 0;
    if (req.cbBuffer < 0)
        req.cbBuffer = 0;
    if (req.cbPrefix < 0)
        req.cbPrefix = 0;
    if (req.cbAlign < 1)
        req.cbAlign = 1;

    // The peer's allocator first, then our own.
    HRESULT hr = S_OK;
    for (int pass = 0; pass < 2; ++pass) {
        IMemAllocator *pAlloc = nullptr;
        hr = pass == 0 ? pPin->GetAllocator(&pAlloc) : InitAllocator(&pAlloc);
        if (FAILED(hr) || !pAlloc) {
            if (SUCCEEDED(hr))
                hr = VFW_E_NO_ALLOCATOR;
            continue;
        }
        ALLOCATOR_PROPERTIES props = req;
        hr = DecideBufferSize(pAlloc, &props);
        if (SUCCEEDED(hr))
            hr = pPin->NotifyAllocator(pAlloc, FALSE);
        if (SUCCEEDED(hr)) {
            *ppAlloc = pAlloc;
            return S_OK;
        }
        pAlloc->Release();
    }
    ZvTrace("[DVBuffer] %ls DecideAllocator failed 0x%08lx\n", m_pName, static_cast<unsigned long>(hr));
    return hr;
}

HRESULT CBaseOutputPin::Active()
{
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive()
{
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

// The streaming calls below run on the delivering thread without the filter lock: the
// allocator and the peer change only while the filter is stopped, when no delivering
// thread exists.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample **ppSample, REFERENCE_TIME *pStartTime,
                                          REFERENCE_TIME *pEndTime, DWORD dwFlags)
{
    if (!ppSample)
        return E_POINTER;
    *ppSample = nullptr;
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample *pSample)
{
    if (!m_pInputPin)
        return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    IPin *pPeer = m_Connected;
    if (!pPeer)
        return VFW_E_NOT_CONNECTED;
    return pPeer->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush()
{
    IPin *pPeer = m_Connected;
    if (!pPeer)
        return VFW_E_NOT_CONNECTED;
    return pPeer->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush()
{
    IPin *pPeer = m_Connected;
    if (!pPeer)
        return VFW_E_NOT_CONNECTED;
    return pPeer->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    IPin *pPeer = m_Connected;
    if (!pPeer)
        return VFW_E_NOT_CONNECTED;
    return pPeer->NewSegment(tStart, tStop, dRate);
}

// ---------------------------------------------------------------------------------------
// CBaseInputPin

CBaseInputPin::CBaseInputPin(const wchar_t *pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT)
{
}

CBaseInputPin::~CBaseInputPin()
{
    if (m_pAllocator) {
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMemInputPin)
        return GetInterface(static_cast<IMemInputPin *>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// This pin offers no allocator of its own, as Wine's input pins do: the upstream pin
// then creates one and tells us with NotifyAllocator, after which we hand that one out.
STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator **ppAllocator)
{
    if (!ppAllocator)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *ppAllocator = m_pAllocator;
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    m_pAllocator->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator *pAllocator, BOOL bReadOnly)
{
    ZvTrace("[DVBuffer] %ls NotifyAllocator(%p, %d)\n", m_pName, static_cast<void *>(pAllocator), bReadOnly);
    if (!pAllocator)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    pAllocator->AddRef();
    if (m_pAllocator)
        m_pAllocator->Release();
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps)
{
    return E_NOTIMPL;
}

// Not under the filter lock: a Receive must never wait for a state change that is
// itself waiting for the upstream thread.
HRESULT CBaseInputPin::CheckStreaming()
{
    if (!IsConnected())
        return VFW_E_NOT_CONNECTED;
    if (IsStopped())
        return VFW_E_WRONG_STATE;
    if (IsFlushing())
        return S_FALSE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::Receive(IMediaSample *pSample)
{
    if (!pSample)
        return E_POINTER;
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    // A length beyond the buffer would send a derived Receive past its end.
    const long cbActual = pSample->GetActualDataLength();
    if (cbActual < 0 || cbActual > pSample->GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    // A sample that announces a new type must carry one we accept.
    AM_MEDIA_TYPE *pmt = nullptr;
    if (pSample->GetMediaType(&pmt) == S_OK && pmt) {
        CMediaType mt;
        HRESULT hrCopy = mt.Set(*pmt);
        DeleteMediaType(pmt);
        if (FAILED(hrCopy))
            return E_OUTOFMEMORY;
        if (CheckMediaType(&mt) != S_OK)
            return VFW_E_INVALIDMEDIATYPE;
    }
    return S_OK;
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample **pSamples, long nSamples, long *nSamplesProcessed)
{
    if (!pSamples || !nSamplesProcessed)
        return E_POINTER;
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    for (long i = 0; i < nSamples; ++i) {
        // Through the virtual Receive, so a derived pin's own handling applies to each.
        hr = static_cast<IMemInputPin *>(this)->Receive(pSamples[i]);
        if (hr != S_OK)
            break;
        ++*nSamplesProcessed;
    }
    return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock()
{
    return S_OK;
}

STDMETHODIMP CBaseInputPin::BeginFlush()
{
    ZvTrace("[DVBuffer] %ls BeginFlush\n", m_pName);
    CAutoLock lock(m_pLock);
    m_bFlushing.store(true);
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush()
{
    ZvTrace("[DVBuffer] %ls EndFlush\n", m_pName);
    CAutoLock lock(m_pLock);
    m_bFlushing.store(false);
    return S_OK;
}

STDMETHODIMP CBaseInputPin::Notify(IBaseFilter *pSelf, Quality q)
{
    // Quality messages travel upstream; an input pin has nobody to pass them to.
    return S_OK;
}

HRESULT CBaseInputPin::BreakConnect()
{
    if (m_pAllocator) {
        // Not decommitted here: the allocator belongs to the upstream pin.
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

HRESULT CBaseInputPin::Inactive()
{
    m_bFlushing.store(false);
    // Decommitting makes an upstream thread blocked in GetBuffer return, so a Stop that
    // reaches us first (downstream filters are stopped first) cannot leave it stuck.
    if (!m_pAllocator)
        return S_OK;
    return m_pAllocator->Decommit();
}
