#include "base/source.h"

#include "base/result.h"
#include "base/trace.h"

#include <vfwmsgs.h>

#include <evcode.h>

#include <new>

// ---------------------------------------------------------------------------------------
// CSource

CSource::CSource(const wchar_t *pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT *phr)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid, phr)
{
}

CSource::CSource(const wchar_t *pName, LPUNKNOWN lpunk, CLSID clsid)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid, nullptr)
{
}

CSource::~CSource()
{
    DeleteStreams();
}

void CSource::DeleteStreams()
{
    // Each stream's destructor removes it from the array.
    while (m_iPins > 0) {
        CSourceStream *pStream = m_paStreams[m_iPins - 1];
        const int before = m_iPins;
        delete pStream;
        if (m_iPins == before) // a stream that did not remove itself
            --m_iPins;
    }
    delete[] m_paStreams;
    m_paStreams = nullptr;
}

// The pin array changes only while the streams are constructed and destroyed, when no
// other thread can reach the filter, so reading it takes no lock (the graph enumerates
// pins from any thread and must never wait for a streaming thread).
int CSource::GetPinCount()
{
    return m_iPins;
}

CBasePin *CSource::GetPin(int n)
{
    if (n < 0 || n >= m_iPins)
        return nullptr;
    return m_paStreams[n];
}

HRESULT CSource::AddPin(CSourceStream *pStream)
{
    CAutoLock lock(&m_cStateLock);
    auto **paNew = new (std::nothrow) CSourceStream *[m_iPins + 1];
    if (!paNew)
        return E_OUTOFMEMORY;
    for (int i = 0; i < m_iPins; ++i)
        paNew[i] = m_paStreams[i];
    paNew[m_iPins] = pStream;
    delete[] m_paStreams;
    m_paStreams = paNew;
    ++m_iPins;
    return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream *pStream)
{
    CAutoLock lock(&m_cStateLock);
    for (int i = 0; i < m_iPins; ++i) {
        if (m_paStreams[i] != pStream)
            continue;
        for (int j = i + 1; j < m_iPins; ++j)
            m_paStreams[j - 1] = m_paStreams[j];
        --m_iPins;
        if (m_iPins == 0) {
            delete[] m_paStreams;
            m_paStreams = nullptr;
        }
        return S_OK;
    }
    return S_FALSE;
}

STDMETHODIMP CSource::FindPin(LPCWSTR Id, IPin **ppPin)
{
    return CBaseFilter::FindPin(Id, ppPin);
}

// ---------------------------------------------------------------------------------------
// CSourceStream

CSourceStream::CSourceStream(const wchar_t *pObjectName, HRESULT *phr, CSource *pms, LPCWSTR pName)
    : CAMThread(phr), CBaseOutputPin(pObjectName, pms, pms->pStateLock(), phr, pName), m_pFilter(pms)
{
    HRESULT hr = m_pFilter->AddPin(this);
    if (FAILED(hr) && phr)
        *phr = hr;
}

CSourceStream::~CSourceStream()
{
    // A worker exists only while the pin is active, and an active pin is connected, so
    // its peer still holds the filter: a filter is never destroyed with a worker alive.
    // Should it happen all the same, the worker is ended rather than left running on a
    // freed object (a derived stream that needs its hooks run must stop it itself).
    if (ThreadExists()) {
        ZvTrace("[DVBuffer] CSourceStream destroyed while its worker runs\n");
        if (m_pAllocator)
            m_pAllocator->Decommit();
        Stop();
        Exit();
        Close();
    }
    m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::Active()
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected())
        return S_OK; // an unconnected stream gets no worker
    if (ThreadExists())
        return E_UNEXPECTED;

    RETURN_IF_FAILED(CBaseOutputPin::Active());
    if (!Create()) {
        CBaseOutputPin::Inactive();
        return E_FAIL;
    }
    HRESULT hr = Init();
    if (FAILED(hr)) {
        // The worker ends after a failed CMD_INIT.
        CBaseOutputPin::Inactive();
        Close();
        return hr;
    }
    hr = Pause();
    if (FAILED(hr)) {
        // No worker is left behind for the filter to forget: the filter stays stopped.
        CBaseOutputPin::Inactive();
        Stop();
        Exit();
        Close();
        return hr;
    }
    return S_OK;
}

HRESULT CSourceStream::Inactive()
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected())
        return S_OK;

    // Decommit first: a worker blocked in GetDeliveryBuffer then fails out of it and
    // comes back for the commands.
    HRESULT hr = CBaseOutputPin::Inactive();
    if (ThreadExists()) {
        HRESULT hrStop = Stop();
        HRESULT hrExit = Exit();
        Close();
        if (SUCCEEDED(hr) && FAILED(hrStop))
            hr = hrStop;
        if (SUCCEEDED(hr) && FAILED(hrExit))
            hr = hrExit;
    }
    return hr;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0)
        return VFW_S_NO_MORE_ITEMS;
    CAutoLock lock(m_pFilter->pStateLock());
    return GetMediaType(pMediaType);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType *pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock());
    CMediaType mt;
    if (FAILED(GetMediaType(&mt)))
        return E_FAIL;
    return mt == *pMediaType ? S_OK : E_FAIL;
}

DWORD CSourceStream::ThreadProc()
{
    Command com;
    do {
        com = GetRequest();
        if (com != CMD_INIT)
            Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (com != CMD_INIT);

    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        OnThreadDestroy();
        Reply(static_cast<DWORD>(hr));
        return 1;
    }
    Reply(S_OK);

    for (;;) {
        com = GetRequest();
        switch (com) {
        case CMD_EXIT:
            Reply(S_OK);
            return FAILED(OnThreadDestroy()) ? 1 : 0;
        case CMD_RUN:
        case CMD_PAUSE:
            Reply(S_OK);
            DoBufferProcessingLoop();
            break;
        case CMD_STOP:
            Reply(S_OK);
            break;
        default:
            Reply(static_cast<DWORD>(E_NOTIMPL));
            break;
        }
    }
}

HRESULT CSourceStream::DoBufferProcessingLoop()
{
    OnThreadStartPlay();
    Command com;
    do {
        while (!CheckRequest(&com)) {
            IMediaSample *pSample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
            if (FAILED(hr) || !pSample) {
                // Decommitted (deactivation is on its way) or out of buffers: wait a
                // little, or until the command arrives.
                WaitForSingleObject(GetRequestHandle(), 10);
                continue;
            }
            // A recycled sample keeps the length it had last time; start each one
            // the way a fresh sample starts, with its whole buffer.
            pSample->SetActualDataLength(pSample->GetSize());

            hr = FillBuffer(pSample);
            if (hr == S_OK) {
                hr = Deliver(pSample);
                pSample->Release();
                if (hr != S_OK) {
                    // S_FALSE: downstream wants no more; a failure: it cannot take more.
                    ZvTrace("[DVBuffer] CSourceStream Deliver returned 0x%08lx, delivery ends\n",
                            static_cast<unsigned long>(hr));
                    return S_OK;
                }
            } else if (hr == S_FALSE) {
                pSample->Release();
                DeliverEndOfStream();
                return S_OK;
            } else {
                pSample->Release();
                ZvTrace("[DVBuffer] CSourceStream FillBuffer failed 0x%08lx\n",
                        static_cast<unsigned long>(hr));
                DeliverEndOfStream();
                m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
                return hr;
            }
        }
        // A command is pending. Run and Pause change nothing for delivery; Stop is left
        // pending for ThreadProc to answer.
        if (com == CMD_RUN || com == CMD_PAUSE)
            Reply(S_OK);
        else if (com != CMD_STOP)
            Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (com != CMD_STOP);
    return S_FALSE;
}
