/*
 * Pushes generated NTSC DV frames into a graph under a configuration that can set a media type and
 * buffer size at odds with the frames. Connecting uses the stream's GetMediaType, InitAllocator
 * and DecideBufferSize, which read the shared configuration under its lock; starting copies it for
 * the worker thread, whose FillBuffer then renders, cuts and stamps one frame per sample. With
 * guard pages on, a sample goes from the allocator's free list to the caller through GetBuffer and
 * back through its last Release. Each sample handed out keeps the allocator alive, so the
 * allocator's destructor finds none in use.
 */
#include "tests/scenarios/probe_source.h"

#include "dv_clip.h"

#include <uuids.h>
#include <vfwmsgs.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace zvscen {

namespace {

// 10000000 * 1001 / 30000 is 333666.67, rounded up.
constexpr LONGLONG kFrameDuration = 333667; // 100 ns units, 30000/1001 fps
constexpr SIZE_T kPage = 4096;

class GuardAllocator;

// A sample whose buffer ends exactly at a no-access page. Free samples sit in their
// allocator's list with no reference; a sample handed out holds one on its allocator.
class GuardSample final : public IMediaSample {
  public:
    GuardSample(GuardAllocator *pOwner, LONG cbBuffer);
    ~GuardSample();
    bool IsValid() const { return m_pBase != nullptr; }
    // Runs on a sample just taken off the free list, when nobody else holds it, so the count is
    // set to 1 without an interlocked call. Flags and length from the last use are cleared, or
    // they would show up on the next frame.
    void Reset()
    {
        m_cRef = 1;
        m_bTime = m_bSync = m_bPreroll = m_bDiscontinuity = false;
        m_cbActual = m_cbBuffer;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMediaSample) {
            *ppv = static_cast<IMediaSample *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetPointer(BYTE **ppBuffer) override
    {
        if (!ppBuffer)
            return E_POINTER;
        *ppBuffer = m_pData;
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetSize() override { return m_cbBuffer; }
    STDMETHODIMP GetTime(REFERENCE_TIME *pStart, REFERENCE_TIME *pEnd) override
    {
        if (!m_bTime)
            return VFW_E_SAMPLE_TIME_NOT_SET;
        if (pStart)
            *pStart = m_tStart;
        if (pEnd)
            *pEnd = m_tEnd;
        return S_OK;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME *pStart, REFERENCE_TIME *pEnd) override
    {
        m_bTime = pStart != nullptr;
        if (pStart) {
            m_tStart = *pStart;
            m_tEnd = pEnd ? *pEnd : *pStart + 1;
        }
        return S_OK;
    }
    STDMETHODIMP IsSyncPoint() override { return m_bSync ? S_OK : S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL b) override
    {
        m_bSync = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP IsPreroll() override { return m_bPreroll ? S_OK : S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL b) override
    {
        m_bPreroll = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return m_cbActual; }
    STDMETHODIMP SetActualDataLength(LONG cb) override
    {
        // A length beyond the buffer would send a reader into the guard page, so it is refused and
        // the old length stays.
        if (cb < 0 || cb > m_cbBuffer)
            return VFW_E_BUFFER_OVERFLOW;
        m_cbActual = cb;
        return S_OK;
    }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **ppMediaType) override
    {
        if (!ppMediaType)
            return E_POINTER;
        *ppMediaType = nullptr;
        // S_FALSE with a null type means that the type has not changed since the last sample.
        return S_FALSE;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return S_OK; }
    STDMETHODIMP IsDiscontinuity() override { return m_bDiscontinuity ? S_OK : S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL b) override
    {
        m_bDiscontinuity = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP GetMediaTime(LONGLONG *, LONGLONG *) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG *, LONGLONG *) override { return S_OK; }

  private:
    // Not counted here: GetBuffer takes the reference and ReleaseBuffer gives it up, so samples on
    // the free list do not keep their owner alive.
    GuardAllocator *const m_pOwner;
    const LONG m_cbBuffer;
    BYTE *m_pBase = nullptr; // the reservation: buffer pages, then the guard page
    BYTE *m_pData = nullptr; // m_cbBuffer bytes that end at the guard page
    LONG m_cRef = 0;
    LONG m_cbActual = 0;
    bool m_bTime = false, m_bSync = false, m_bPreroll = false, m_bDiscontinuity = false;
    REFERENCE_TIME m_tStart = 0, m_tEnd = 0;
};

// A minimal IMemAllocator of guard-page samples. Its lock guards the free list and the
// commit state; GetBuffer waits on m_hFree (auto reset) outside it.
class GuardAllocator final : public IMemAllocator {
  public:
    GuardAllocator() : m_hFree(CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
        InitializeCriticalSection(&m_cs);
    }
    ~GuardAllocator()
    {
        for (GuardSample *p : m_all)
            delete p;
        CloseHandle(m_hFree);
        DeleteCriticalSection(&m_cs);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            *ppv = static_cast<IMemAllocator *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override
    {
        if (!pRequest || !pActual)
            return E_POINTER;
        EnterCriticalSection(&m_cs);
        HRESULT hr = S_OK;
        // Lists of unequal length mean that a sample is still out, and deleting it would leave its
        // holder with a dead pointer. Decommit alone is therefore not enough to change the
        // properties.
        if (m_bCommitted || m_all.size() != m_free.size())
            hr = VFW_E_ALREADY_COMMITTED;
        else if (pRequest->cBuffers < 1 || pRequest->cbBuffer < 0)
            hr = E_INVALIDARG;
        if (hr == S_OK) {
            for (GuardSample *p : m_all)
                delete p;
            m_all.clear();
            m_free.clear();
            m_props = *pRequest;
            // Alignment or a prefix would shift the data, which must end exactly at the guard
            // page, so the requested values are replaced and the caller sees that in pActual.
            m_props.cbAlign = 1;
            m_props.cbPrefix = 0;
            *pActual = m_props;
        }
        LeaveCriticalSection(&m_cs);
        return hr;
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *pProps) override
    {
        if (!pProps)
            return E_POINTER;
        *pProps = m_props;
        return S_OK;
    }
    STDMETHODIMP Commit() override
    {
        EnterCriticalSection(&m_cs);
        HRESULT hr = S_OK;
        // Samples kept from an earlier commit are used again; a successful SetProperties empties
        // the list and so makes the next Commit build new ones.
        if (m_all.empty()) {
            for (long i = 0; i < m_props.cBuffers; ++i) {
                auto *p = new (std::nothrow) GuardSample(this, m_props.cbBuffer);
                if (!p || !p->IsValid()) {
                    delete p;
                    hr = E_OUTOFMEMORY;
                    break;
                }
                m_all.push_back(p);
                m_free.push_back(p);
            }
        }
        if (hr == S_OK)
            m_bCommitted = true;
        LeaveCriticalSection(&m_cs);
        return hr;
    }
    STDMETHODIMP Decommit() override
    {
        EnterCriticalSection(&m_cs);
        m_bCommitted = false;
        LeaveCriticalSection(&m_cs);
        SetEvent(m_hFree); // a waiting GetBuffer gives up
        return S_OK;
    }
    STDMETHODIMP GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *, REFERENCE_TIME *,
                           DWORD dwFlags) override
    {
        if (!ppBuffer)
            return E_POINTER;
        *ppBuffer = nullptr;
        for (;;) {
            EnterCriticalSection(&m_cs);
            // Tested on each pass, so a caller that waited through a Decommit leaves here.
            if (!m_bCommitted) {
                LeaveCriticalSection(&m_cs);
                return VFW_E_NOT_COMMITTED;
            }
            if (!m_free.empty()) {
                GuardSample *p = m_free.back();
                m_free.pop_back();
                LeaveCriticalSection(&m_cs);
                p->Reset();
                AddRef(); // released when the sample comes back
                *ppBuffer = p;
                return S_OK;
            }
            LeaveCriticalSection(&m_cs);
            if (dwFlags & AM_GBF_NOWAIT)
                return VFW_E_TIMEOUT;
            // The event wakes one waiter per signal, so after a Decommit any others notice through
            // the 100 ms timeout. A wake-up promises nothing: the loop looks at the list again.
            WaitForSingleObject(m_hFree, 100);
        }
    }
    STDMETHODIMP ReleaseBuffer(IMediaSample *pBuffer) override
    {
        EnterCriticalSection(&m_cs);
        // The sample is on the list before the event is set, so the woken waiter can find it.
        m_free.push_back(static_cast<GuardSample *>(pBuffer));
        LeaveCriticalSection(&m_cs);
        SetEvent(m_hFree);
        // Must come last: this may be the final reference, and the delete takes the allocator and
        // this sample with it.
        Release();
        return S_OK;
    }

  private:
    LONG m_cRef = 1;
    CRITICAL_SECTION m_cs;
    ALLOCATOR_PROPERTIES m_props = {};
    bool m_bCommitted = false;
    std::vector<GuardSample *> m_all;
    std::vector<GuardSample *> m_free;
    HANDLE m_hFree;
};

GuardSample::GuardSample(GuardAllocator *pOwner, LONG cbBuffer) : m_pOwner(pOwner), m_cbBuffer(cbBuffer)
{
    // Rounds up to whole pages: 120000 bytes become 122880, 30 pages, and one more page follows as
    // the guard. A size of 0 gives no buffer pages at all, so the first byte read already faults.
    const SIZE_T cbPages = (static_cast<SIZE_T>(cbBuffer) + kPage - 1) / kPage * kPage;
    m_pBase =
        static_cast<BYTE *>(VirtualAlloc(nullptr, cbPages + kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!m_pBase)
        return;
    DWORD old = 0;
    if (!VirtualProtect(m_pBase + cbPages, kPage, PAGE_NOACCESS, &old)) {
        VirtualFree(m_pBase, 0, MEM_RELEASE);
        m_pBase = nullptr;
        return;
    }
    // For 120000 bytes the data starts 2880 bytes into the first page, which moves the slack to
    // the front; the start is in general not page aligned.
    m_pData = m_pBase + cbPages - cbBuffer;
    m_cbActual = cbBuffer;
}

GuardSample::~GuardSample()
{
    if (m_pBase)
        VirtualFree(m_pBase, 0, MEM_RELEASE);
}

ULONG GuardSample::Release()
{
    const LONG n = InterlockedDecrement(&m_cRef);
    // After ReleaseBuffer this sample may be reused by another thread or deleted with its
    // allocator, so only the local n is read.
    if (n == 0)
        m_pOwner->ReleaseBuffer(this);
    return static_cast<ULONG>(n);
}

} // namespace

CMediaType ProbeDvType(LONG cbSample)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Interleaved);
    mt.SetSubtype(&MEDIASUBTYPE_dvsd);
    mt.SetFormatType(&FORMAT_DvInfo);
    // Only the declared size follows cbSample; the DVINFO below comes from a full rendered frame,
    // so the two can be made to disagree.
    mt.SetSampleSize(static_cast<ULONG>(cbSample));
    mt.SetTemporalCompression(FALSE);
    const dvgen::DvClip clip{dvgen::ClipOptions{}};
    std::vector<std::uint8_t> frame(clip.FrameBytes());
    clip.RenderFrame(0, frame.data());
    dvgen::DvInfo info = {};
    dvgen::ExtractDvInfo(frame.data(), frame.size(), &info);
    mt.SetFormat(reinterpret_cast<const BYTE *>(&info), sizeof info);
    return mt;
}

class ProbeStream final : public CSourceStream {
  public:
    ProbeStream(ProbeSource *pSource, HRESULT *phr)
        : CSourceStream(L"probe stream", phr, pSource, L"Output"), m_pSource(pSource),
          m_clip(dvgen::ClipOptions{})
    {
        m_frame.resize(m_clip.FrameBytes());
    }

    HRESULT GetMediaType(CMediaType *pmt) override
    {
        CAutoLock lock(&m_pSource->m_csConfig);
        return pmt->Set(m_pSource->m_cfg.mt);
    }

    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps) override
    {
        CAutoLock lock(&m_pSource->m_csConfig);
        pProps->cBuffers = 4;
        pProps->cbBuffer = m_pSource->m_cfg.cbBuffer;
        pProps->cbAlign = 1;
        pProps->cbPrefix = 0;
        ALLOCATOR_PROPERTIES actual = {};
        const HRESULT hr = pAlloc->SetProperties(pProps, &actual);
        if (FAILED(hr))
            return hr;
        // An allocator that rounded the size would spoil the test, so anything but the exact size
        // fails the connection.
        return actual.cbBuffer == m_pSource->m_cfg.cbBuffer ? S_OK : E_FAIL;
    }

    HRESULT InitAllocator(IMemAllocator **ppAlloc) override
    {
        bool bGuard;
        {
            // The flag is copied out so that the lock is not held across the base class call. A
            // new GuardAllocator starts with one reference, which passes to the caller.
            CAutoLock lock(&m_pSource->m_csConfig);
            bGuard = m_pSource->m_cfg.bGuardPages;
        }
        if (!bGuard)
            return CSourceStream::InitAllocator(ppAlloc);
        *ppAlloc = new (std::nothrow) GuardAllocator();
        if (!*ppAlloc)
            return E_OUTOFMEMORY;
        m_pSource->m_nGuardAllocators.fetch_add(1);
        return S_OK;
    }

    HRESULT OnThreadStartPlay() override
    {
        CAutoLock lock(&m_pSource->m_csConfig);
        // The worker uses this copy, so a later SetConfig cannot change a run half way. Numbering
        // and the delivered count start again at 0 with every run.
        m_run = m_pSource->m_cfg;
        m_k = 0;
        m_pSource->m_nDelivered.store(0);
        return S_OK;
    }

    HRESULT FillBuffer(IMediaSample *pSample) override
    {
        // S_FALSE ends the stream; with nFrames of 0 that happens before any sample is filled.
        if (m_k >= m_run.nFrames)
            return S_FALSE;
        if (m_k > 0 && m_run.dwPacingMs)
            Sleep(m_run.dwPacingMs);
        BYTE *p = nullptr;
        const HRESULT hr = pSample->GetPointer(&p);
        if (FAILED(hr))
            return hr;
        m_clip.RenderFrame(m_k, m_frame.data());
        // A 100000-byte buffer gets the first 100000 bytes of the 120000-byte frame; a 200000-byte
        // buffer gets the whole frame and an actual length of 120000.
        const LONG cb = std::min<LONG>(pSample->GetSize(), static_cast<LONG>(m_frame.size()));
        memcpy(p, m_frame.data(), static_cast<size_t>(cb));
        pSample->SetActualDataLength(cb);
        REFERENCE_TIME tStart = m_k * kFrameDuration, tEnd = tStart + kFrameDuration;
        pSample->SetTime(&tStart, &tEnd);
        pSample->SetSyncPoint(TRUE);
        ++m_k;
        m_pSource->m_nDelivered.fetch_add(1);
        return S_OK;
    }

  private:
    ProbeSource *const m_pSource;
    const dvgen::DvClip m_clip;
    std::vector<std::uint8_t> m_frame;
    ProbeConfig m_run; // worker thread only: the configuration of this run
    LONG m_k = 0;
};

ProbeSource::ProbeSource(HRESULT *phr) : CSource(L"probe source", nullptr, GUID_NULL, phr)
{
    m_pStream = new (std::nothrow) ProbeStream(this, phr);
    if (!m_pStream && phr)
        *phr = E_OUTOFMEMORY;
}

HRESULT ProbeSource::Create(const ProbeConfig &cfg, ProbeSource **ppSource)
{
    const HRESULT hr = CreateWithReference(ppSource);
    // Set without the lock, as no one else has the source yet; it must be in place before the
    // output pin is connected.
    if (SUCCEEDED(hr))
        (*ppSource)->m_cfg = cfg;
    return hr;
}

IPin *ProbeSource::OutputPin()
{
    return m_pStream;
}

void ProbeSource::SetConfig(const ProbeConfig &cfg)
{
    CAutoLock lock(&m_csConfig);
    m_cfg = cfg;
}

} // namespace zvscen
