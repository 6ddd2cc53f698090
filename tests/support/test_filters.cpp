/*
 * Two DirectShow filters for streaming tests: a push source that generates numbered frames, and a
 * sink that records what reaches it and can be told to refuse, block or fail. The source's worker
 * thread writes the frame index into the bytes, and the sink's Receive reads it back, so lost,
 * reordered or damaged frames show in the records. The source copies its configuration when its
 * worker starts; the sink looks its settings up call by call. In the sink m_csFilter guards state
 * and m_csRecord guards configuration and records; where both are held, m_csFilter comes first.
 */
#include "tests/support/test_filters.h"

#include "base/allocator.h"
#include "base/com_object.h"
#include "base/comptr.h"
#include "base/trace.h"

#include <dvdmedia.h>
#include <evcode.h>
#include <uuids.h>
#include <vfwmsgs.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zvtest {

const CLSID CLSID_ZVTestSource = {
    0x6e1a0c51, 0x4c39, 0x4b5e, {0x9a, 0x57, 0x2d, 0x0f, 0x3b, 0x6c, 0x1a, 0x01}};
const CLSID CLSID_ZVTestSink = {0x6e1a0c51, 0x4c39, 0x4b5e, {0x9a, 0x57, 0x2d, 0x0f, 0x3b, 0x6c, 0x1a, 0x02}};

namespace {

// A Receive never blocks longer than this, even if a test forgets to release it.
constexpr DWORD kMaxBlockMs = 30000;

// Returns false once the timeout has passed, otherwise stores the milliseconds left. The callers
// test their own condition first, so a timeout of 0 still gives them one check.
bool WaitDeadline(DWORD dwStart, DWORD dwTimeoutMs, DWORD *pRemaining)
{
    // Unsigned subtraction stays right when the tick count wraps: a start of 0xFFFFFFF0 and a
    // current value of 0x10 give 0x20, 32 ms.
    const DWORD elapsed = GetTickCount() - dwStart;
    if (elapsed >= dwTimeoutMs)
        return false;
    *pRemaining = dwTimeoutMs - elapsed;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Frame content and types

BYTE PatternByte(int frameIndex, size_t offset)
{
    // The first four bytes hold the index in little-endian order, which FrameIndexOf reads back:
    // frame 258 (0x102) starts 02 01 00 00.
    if (offset < 4)
        return static_cast<BYTE>(static_cast<DWORD>(frameIndex) >> (8 * offset));
    // The rest is a ramp that starts 7 higher with each frame and wraps at 256: frame 40 has 280 +
    // 4 = 284, stored as 28, at offset 4. Neighbouring frames therefore differ at every offset
    // from 4 on.
    return static_cast<BYTE>(static_cast<size_t>(frameIndex) * 7 + offset);
}

void FillPattern(BYTE *p, size_t cb, int frameIndex)
{
    for (size_t i = 0; i < cb; ++i)
        p[i] = PatternByte(frameIndex, i);
}

// Overwrites bytes 86 to 90 with a timecode given as decimal digits hhmmssff. The frame index in
// bytes 0 to 3 survives, but a frame stamped this way no longer passes CheckPattern, because the
// pack replaces pattern bytes.
void WriteTimecodePack(BYTE *p, size_t cb, int nPacked)
{
    // Byte 90 is the last one written, so at least 91 bytes are needed; a shorter frame is left as
    // it was.
    if (cb <= 90)
        return;
    // Two decimal digits go into one byte, tens in the high nibble: 34 becomes 0x34.
    const auto bcd = [](int n) { return static_cast<BYTE>((n / 10) << 4 | (n % 10)); };
    // For example 1023415 splits into h = 1, m = 2, s = 34, f = 15, and bytes 87 to 90 become
    // 0x55, 0xB4, 0x82 and 0xC1. Real clock values stay below the flag bits, so the OR loses no
    // digit.
    const int f = nPacked % 100, s = nPacked / 100 % 100, m = nPacked / 10000 % 100, h = nPacked / 1000000;
    // Header 0x13; the flag bits the reader asks for beside each BCD value.
    p[86] = 0x13;
    p[87] = static_cast<BYTE>(bcd(f) | 0x40);
    p[88] = static_cast<BYTE>(bcd(s) | 0x80);
    p[89] = static_cast<BYTE>(bcd(m) | 0x80);
    p[90] = static_cast<BYTE>(bcd(h) | 0xC0);
}

// Inverse of the first four pattern bytes. Gives -1 when there is no buffer or it is too short to
// hold an index.
int FrameIndexOf(const BYTE *p, size_t cb)
{
    if (!p || cb < 4)
        return -1;
    return static_cast<int>(static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
                            static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24);
}

// Compares all cb bytes, the index bytes included. An empty buffer passes, with or without a
// pointer, since there is nothing to compare.
bool CheckPattern(const BYTE *p, size_t cb, int frameIndex)
{
    if (!p)
        return cb == 0;
    for (size_t i = 0; i < cb; ++i) {
        if (p[i] != PatternByte(frameIndex, i))
            return false;
    }
    return true;
}

CMediaType MakeType(const GUID &major, const GUID &sub, const GUID &format, LONG cbSample)
{
    CMediaType mt;
    mt.SetType(&major);
    mt.SetSubtype(&sub);
    mt.SetFormatType(&format);
    mt.SetSampleSize(static_cast<ULONG>(cbSample));
    mt.SetTemporalCompression(FALSE);
    return mt;
}

CMediaType MakeDvType(LONG cbSample)
{
    // MakeType sets the format type GUID but no format block; the DVINFO has to be added below to
    // complete the type.
    CMediaType mt = MakeType(MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_DvInfo, cbSample);
    // The values of an NTSC DV stream.
    DVINFO dv = {};
    dv.dwDVAAuxSrc = 0xD1C030CF;
    dv.dwDVAAuxCtl = 0xFFA0C733;
    dv.dwDVAAuxSrc1 = 0xD1C03FCF;
    dv.dwDVAAuxCtl1 = 0xFFA0FF3F;
    dv.dwDVVAuxSrc = 0xFF00FFFF;
    dv.dwDVVAuxCtl = 0xFFFCC833;
    mt.SetFormat(reinterpret_cast<const BYTE *>(&dv), sizeof dv);
    return mt;
}

// ---------------------------------------------------------------------------------------
// TestSourceStream

class TestSourceStream : public CSourceStream {
  public:
    TestSourceStream(HRESULT *phr, TestSource *pSource)
        : CSourceStream(L"TestSourceStream", phr, pSource, L"Output"), m_pSource(pSource)
    {
    }

    HRESULT GetMediaType(CMediaType *pmt) override
    {
        // Reads the live configuration, not the worker's copy, because types are asked for while
        // no worker is running as well.
        CAutoLock lock(&m_pSource->m_csConfig);
        return pmt->Set(m_pSource->m_cfg.mt);
    }

    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps) override
    {
        const TestSourceConfig cfg = m_pSource->Config();
        if (FAILED(cfg.hrDecideBufferSize))
            return cfg.hrDecideBufferSize;
        // The larger of the configured frame and the sample size in the media type: with 100 and
        // 120 the buffers are asked for at 120 bytes. The two may differ on purpose, to test a
        // type that disagrees with its data.
        LONG cbNeed = std::max<LONG>(cfg.cbSample, static_cast<LONG>(cfg.mt.GetSampleSize()));
        // The properties passed in are raised where too small and never lowered, so a larger
        // request from downstream stands. The lower bound of 1 keeps a zero configuration from
        // asking for no buffers.
        pProps->cBuffers = std::max<long>(pProps->cBuffers, std::max<long>(cfg.cBuffers, 1));
        pProps->cbBuffer = std::max<long>(pProps->cbBuffer, std::max<LONG>(cbNeed, 1));
        pProps->cbAlign = std::max<long>(pProps->cbAlign, 1);
        ALLOCATOR_PROPERTIES actual = {};
        HRESULT hr = pAlloc->SetProperties(pProps, &actual);
        if (FAILED(hr))
            return hr;
        // An allocator may grant something other than was asked. Only what FillBuffer needs is
        // insisted on: room for cbSample bytes and one buffer.
        if (actual.cbBuffer < cfg.cbSample || actual.cBuffers < 1)
            return E_FAIL;
        return S_OK;
    }

    // Produces sample m_iNext from the worker's configuration copy. The index advances only when
    // the sample was filled completely, so it counts filled samples, whether or not delivery then
    // succeeds.
    HRESULT FillBuffer(IMediaSample *pSample) override
    {
        const int k = m_iNext;
        // S_FALSE means end of stream to the base class. A negative nSamples gives an endless
        // stream. This test precedes the failure test, so a failure index at or past nSamples is
        // never reached.
        if (m_run.nSamples >= 0 && k >= m_run.nSamples)
            return S_FALSE;
        if (k == m_run.nFailAt)
            return m_run.hrFail;
        // Pacing ends early when a command arrives, so deactivation never waits for it.
        if (k > 0 && m_run.dwPacingMs)
            WaitForSingleObject(GetRequestHandle(), m_run.dwPacingMs);

        BYTE *p = nullptr;
        HRESULT hr = pSample->GetPointer(&p);
        if (FAILED(hr))
            return hr;
        if (pSample->GetSize() < m_run.cbSample)
            return E_FAIL;
        // The pattern has to be written before the timecode, which replaces part of it.
        FillPattern(p, static_cast<size_t>(m_run.cbSample), k);
        // nTimecodes bounds the array access; a negative entry leaves that frame without a pack.
        if (k < m_run.nTimecodes && m_run.pnTimecodes[k] >= 0)
            WriteTimecodePack(p, static_cast<size_t>(m_run.cbSample), m_run.pnTimecodes[k]);
        pSample->SetActualDataLength(m_run.cbSample);
        if (m_run.bTimestamps) {
            // Times follow from the index and not from a clock: with a duration of 333667, sample
            // 3 runs from 1001001 to 1334668, and each stop equals the next start.
            REFERENCE_TIME tStart = k * m_run.rtDuration;
            REFERENCE_TIME tStop = tStart + m_run.rtDuration;
            pSample->SetTime(&tStart, &tStop);
        } else {
            // Buffers are reused, so old times have to be cleared explicitly or an untimed sample
            // could carry those of an earlier one.
            pSample->SetTime(nullptr, nullptr);
        }
        pSample->SetSyncPoint(TRUE);
        pSample->SetDiscontinuity(k == 0);
        ++m_iNext;
        return S_OK;
    }

    // Counts a sample only when downstream answers exactly S_OK; S_FALSE and failures are kept in
    // m_hrLastDeliver alone. The result is stored before the count, so a thread that sees the new
    // count finds a result at least as recent.
    HRESULT Deliver(IMediaSample *pSample) override
    {
        HRESULT hr = CBaseOutputPin::Deliver(pSample);
        m_pSource->m_hrLastDeliver.store(hr);
        if (hr == S_OK)
            m_pSource->m_nDelivered.fetch_add(1);
        return hr;
    }

    HRESULT DeliverEndOfStream() override
    {
        m_pSource->m_nEosSent.fetch_add(1);
        return CBaseOutputPin::DeliverEndOfStream();
    }

  protected:
    HRESULT OnThreadCreate() override
    {
        // Snapshot for the whole activation: a SetConfig while streaming changes nothing in
        // FillBuffer until the worker is created again.
        m_run = m_pSource->Config();
        m_iNext = 0;
        // Per-activation values restart here, while the counts of thread creations, destructions
        // and loops run on over the life of the source. The creation is counted even when the
        // configuration makes it fail.
        m_pSource->m_nDelivered.store(0);
        m_pSource->m_hrLastDeliver.store(S_OK);
        m_pSource->m_nEosSent.store(0);
        m_pSource->m_nThreadCreates.fetch_add(1);
        return m_run.bFailOnThreadCreate ? E_FAIL : S_OK;
    }
    HRESULT OnThreadDestroy() override
    {
        m_pSource->m_nThreadDestroys.fetch_add(1);
        return S_OK;
    }
    HRESULT OnThreadStartPlay() override
    {
        m_pSource->m_nLoops.fetch_add(1);
        return S_OK;
    }

  private:
    TestSource *const m_pSource;
    TestSourceConfig m_run; // worker thread only: the configuration of this activation
    int m_iNext = 0;        // worker thread only: index of the next sample
};

// ---------------------------------------------------------------------------------------
// TestSource

TestSource::TestSource(LPUNKNOWN pUnk, HRESULT *phr) : CSource(L"TestSource", pUnk, CLSID_ZVTestSource, phr)
{
    m_pStream = new (std::nothrow) TestSourceStream(phr, this);
    if (!m_pStream && phr)
        *phr = E_OUTOFMEMORY;
}

TestSource::~TestSource()
{
    // The stream is deleted by CSource's destructor (it is in the pin array). Its worker
    // has ended: an active stream is connected, and a connected peer keeps us alive.
}

// Hands the caller one reference. The configuration is set after construction, so it is in place
// before the caller can connect the filter.
HRESULT TestSource::Create(const TestSourceConfig &cfg, TestSource **ppSource)
{
    if (!ppSource)
        return E_POINTER;
    const HRESULT hr = CreateWithReference(ppSource, nullptr);
    if (SUCCEEDED(hr))
        (*ppSource)->SetConfig(cfg);
    return hr;
}

CUnknown *CALLBACK TestSource::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    auto *p = new (std::nothrow) TestSource(pUnk, phr);
    if (!p && phr)
        *phr = E_OUTOFMEMORY;
    return p;
}

void TestSource::SetConfig(const TestSourceConfig &cfg)
{
    CAutoLock lock(&m_csConfig);
    m_cfg = cfg;
}

TestSourceConfig TestSource::Config()
{
    CAutoLock lock(&m_csConfig);
    return m_cfg;
}

IPin *TestSource::OutputPin()
{
    return m_pStream;
}

// Polls every 2 ms, as the source signals no event on delivery. The count restarts with each
// activation, so n refers to the current one.
bool TestSource::WaitForDelivered(int n, DWORD dwTimeoutMs)
{
    const DWORD start = GetTickCount();
    DWORD remaining = 0;
    while (m_nDelivered.load() < n) {
        if (!WaitDeadline(start, dwTimeoutMs, &remaining))
            return false;
        Sleep(2);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The sink's own allocator: a CMemAllocator whose samples, from a given one on, fail in
// one way. The platform's samples never fail like this; a downstream filter's own
// allocator may.

namespace {

// A sample of the inner allocator with one call made to fail; everything else is the
// inner sample's. Releasing the last reference gives the inner sample back.
class FaultySample final : public CComObjectOf<IMediaSample> {
  public:
    // Starts with one reference, for whoever receives the sample, and takes over the caller's
    // reference on pInner without adding one.
    FaultySample(IMediaSample *pInner, SampleFault fault) : CComObjectOf(1), m_pInner(pInner), m_fault(fault)
    {
    }

    STDMETHODIMP GetPointer(BYTE **ppBuffer) override
    {
        if (!ppBuffer)
            return E_POINTER;
        if (m_fault == SampleFault::PointerFails) {
            *ppBuffer = nullptr;
            // The pointer is cleared as well, so a caller that ignores the result cannot go on
            // with a stale address.
            return E_UNEXPECTED;
        }
        if (m_fault == SampleFault::NullPointer) {
            *ppBuffer = nullptr;
            // Success with a null pointer: this catches callers that check the HRESULT but not the
            // pointer.
            return S_OK;
        }
        return m_pInner->GetPointer(ppBuffer);
    }
    STDMETHODIMP SetActualDataLength(LONG lLen) override
    {
        // Refuses every length, even one that fits, and leaves the inner sample's length
        // unchanged.
        if (m_fault == SampleFault::LengthFails)
            return VFW_E_BUFFER_OVERFLOW;
        return m_pInner->SetActualDataLength(lLen);
    }
    STDMETHODIMP_(LONG) GetSize() override { return m_pInner->GetSize(); }
    STDMETHODIMP GetTime(REFERENCE_TIME *a, REFERENCE_TIME *b) override { return m_pInner->GetTime(a, b); }
    STDMETHODIMP SetTime(REFERENCE_TIME *a, REFERENCE_TIME *b) override { return m_pInner->SetTime(a, b); }
    STDMETHODIMP IsSyncPoint() override { return m_pInner->IsSyncPoint(); }
    STDMETHODIMP SetSyncPoint(BOOL b) override { return m_pInner->SetSyncPoint(b); }
    STDMETHODIMP IsPreroll() override { return m_pInner->IsPreroll(); }
    STDMETHODIMP SetPreroll(BOOL b) override { return m_pInner->SetPreroll(b); }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return m_pInner->GetActualDataLength(); }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **pp) override { return m_pInner->GetMediaType(pp); }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *pmt) override { return m_pInner->SetMediaType(pmt); }
    STDMETHODIMP IsDiscontinuity() override { return m_pInner->IsDiscontinuity(); }
    STDMETHODIMP SetDiscontinuity(BOOL b) override { return m_pInner->SetDiscontinuity(b); }
    STDMETHODIMP GetMediaTime(LONGLONG *a, LONGLONG *b) override { return m_pInner->GetMediaTime(a, b); }
    STDMETHODIMP SetMediaTime(LONGLONG *a, LONGLONG *b) override { return m_pInner->SetMediaTime(a, b); }

  private:
    ~FaultySample() override { m_pInner->Release(); }

    IMediaSample *const m_pInner; // referenced
    const SampleFault m_fault;
};

// Forwards to a real CMemAllocator and wraps the samples it hands out from index m_nFaultAt on.
// Pool size, blocking and commit state remain the inner allocator's.
class FaultyAllocator final : public CComObjectOf<IMemAllocator> {
  public:
    // One reference for the caller; a null *pp when the inner allocator cannot be made.
    static void Create(SampleFault fault, int nFaultAt, IMemAllocator **pp)
    {
        *pp = nullptr;
        CMemAllocator *pInner = nullptr;
        if (FAILED(CreateWithReference(&pInner)))
            return;
        auto *p = new (std::nothrow) FaultyAllocator(pInner, fault, nFaultAt);
        if (!p) {
            // Without an outer object no destructor will drop the inner reference, so it is
            // released here.
            pInner->Release();
            return;
        }
        *pp = p;
    }

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override
    {
        return m_pInner->SetProperties(pRequest, pActual);
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *pProps) override
    {
        return m_pInner->GetProperties(pProps);
    }
    STDMETHODIMP Commit() override
    {
        // Restarts the count before buffers become available, so the fault hits the same sample
        // index in each streaming run.
        m_nHandedOut.store(0);
        return m_pInner->Commit();
    }
    STDMETHODIMP Decommit() override { return m_pInner->Decommit(); }
    STDMETHODIMP GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *pStart, REFERENCE_TIME *pEnd,
                           DWORD dwFlags) override
    {
        if (!ppBuffer)
            return E_POINTER;
        HRESULT hr = m_pInner->GetBuffer(ppBuffer, pStart, pEnd, dwFlags);
        if (FAILED(hr) || !*ppBuffer)
            return hr;
        // With m_nFaultAt = 2 the samples 0 and 1 pass through and those from 2 on are wrapped.
        // Failed requests never get here and are not counted. Sound gives the sink its own
        // allocator with no fault in it.
        if (m_fault == SampleFault::None || m_fault == SampleFault::Sound || m_nHandedOut++ < m_nFaultAt)
            return hr;
        // The wrapper takes over the reference GetBuffer obtained; if it cannot be made, that
        // reference must be released here or the buffer would never return to the pool.
        auto *p = new (std::nothrow) FaultySample(*ppBuffer, m_fault);
        if (!p) {
            (*ppBuffer)->Release();
            *ppBuffer = nullptr;
            return E_OUTOFMEMORY;
        }
        *ppBuffer = p;
        return S_OK;
    }
    // Samples go back to the inner allocator by their own Release.
    STDMETHODIMP ReleaseBuffer(IMediaSample *pBuffer) override { return m_pInner->ReleaseBuffer(pBuffer); }

  private:
    FaultyAllocator(CMemAllocator *pInner, SampleFault fault, int nFaultAt)
        : CComObjectOf(1), m_pInner(pInner), m_fault(fault), m_nFaultAt(nFaultAt)
    {
    }
    ~FaultyAllocator() override { m_pInner->Release(); }

    CMemAllocator *const m_pInner; // referenced
    const SampleFault m_fault;
    const int m_nFaultAt;
    std::atomic<int> m_nHandedOut{0}; // since the last Commit
};

} // namespace

// ---------------------------------------------------------------------------------------
// TestSinkPin

class TestSinkPin : public CBaseInputPin {
  public:
    TestSinkPin(TestSink *pSink, HRESULT *phr)
        : CBaseInputPin(L"TestSinkPin", pSink, &pSink->m_csFilter, phr, L"Input"), m_pSink(pSink)
    {
    }

    HRESULT CheckMediaType(const CMediaType *pmt) override
    {
        CAutoLock lock(&m_pSink->m_csRecord);
        const TestSinkConfig &cfg = m_pSink->m_cfg;
        // GUID_NULL in the configuration matches anything, so a test can pin down just the major
        // type and leave subtype and format open.
        if (cfg.major != GUID_NULL && cfg.major != pmt->majortype)
            return VFW_E_TYPE_NOT_ACCEPTED;
        if (cfg.sub != GUID_NULL && cfg.sub != pmt->subtype)
            return VFW_E_TYPE_NOT_ACCEPTED;
        if (cfg.format != GUID_NULL && cfg.format != pmt->formattype)
            return VFW_E_TYPE_NOT_ACCEPTED;
        return S_OK;
    }

    HRESULT CompleteConnect(IPin *pReceivePin) override
    {
        // The base goes first, so a configured failure strikes at the last step of an otherwise
        // good connection and the peers have to undo it.
        HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
        if (FAILED(hr))
            return hr;
        CAutoLock lock(&m_pSink->m_csRecord);
        return m_pSink->m_cfg.hrCompleteConnect;
    }

    HRESULT BreakConnect() override
    {
        m_pSink->m_nBreakConnect.fetch_add(1);
        // Dropping the allocator makes the next connection build a new one from the configuration
        // of that time; until then later changes to the fault settings have no effect on it.
        m_ownAllocator.Reset();
        return CBaseInputPin::BreakConnect();
    }

    // With a sample fault configured, the sink's own allocator (one per connection);
    // otherwise none, as Wine's sinks.
    STDMETHODIMP GetAllocator(IMemAllocator **ppAllocator) override
    {
        if (!ppAllocator)
            return E_POINTER;
        SampleFault fault;
        int nFaultAt;
        {
            CAutoLock lock(&m_pSink->m_csRecord);
            fault = m_pSink->m_cfg.sampleFault;
            nFaultAt = m_pSink->m_cfg.nFaultAt;
        }
        if (fault == SampleFault::None)
            return CBaseInputPin::GetAllocator(ppAllocator);
        // The record lock was released above before this one is taken. Pause, Run and
        // OnEndOfStream nest them filter lock first, so holding both in the opposite order here
        // could deadlock.
        CAutoLock lock(m_pLock);
        if (!m_ownAllocator) {
            IMemAllocator *p = nullptr;
            FaultyAllocator::Create(fault, nFaultAt, &p);
            if (!p)
                return E_OUTOFMEMORY;
            // Attach takes over the reference from Create; CopyTo below adds one for the caller,
            // so repeated calls return the same object.
            m_ownAllocator.Attach(p);
        }
        return m_ownAllocator.CopyTo(ppAllocator);
    }

    HRESULT GetMediaType(int iPosition, CMediaType *pmt) override
    {
        CAutoLock lock(&m_pSink->m_csRecord);
        // A reference into the configuration, valid only under the lock, which is therefore held
        // until Set has copied the type.
        const auto &offered = m_pSink->m_cfg.offered;
        if (iPosition < 0)
            return E_INVALIDARG;
        if (static_cast<size_t>(iPosition) >= offered.size())
            return VFW_S_NO_MORE_ITEMS;
        return pmt->Set(offered[static_cast<size_t>(iPosition)]);
    }

    // Order matters: peer queries, the base class checks, refusal, blocking, then recording. A
    // sample refused or released by a stop therefore leaves no record. Settings are copied under
    // m_csRecord and the lock is dropped before calling out or waiting, so tests can read records
    // meanwhile.
    STDMETHODIMP Receive(IMediaSample *pSample) override
    {
        int nRounds;
        DWORD dwQueries;
        {
            CAutoLock lock(&m_pSink->m_csRecord);
            nRounds = m_pSink->m_cfg.nPeerQueryRounds;
            dwQueries = m_pSink->m_cfg.dwPeerQueries;
        }
        for (int i = 0; i < nRounds; ++i)
            QueryPeer(dwQueries);

        HRESULT hr = CBaseInputPin::Receive(pSample);
        // Anything but S_OK, such as S_FALSE during a flush, ends the call before the sample gets
        // an index.
        if (hr != S_OK)
            return hr;

        int index;
        int nBlockAt, nRefuseAt;
        bool bReleaseOnStop;
        HRESULT hrRefuse;
        {
            CAutoLock lock(&m_pSink->m_csRecord);
            // Zero-based index of the samples the base accepted since ClearRecords. Refused and
            // blocked ones count too, so it can run ahead of m_samples.size().
            index = m_pSink->m_nReceiveCalls++;
            nBlockAt = m_pSink->m_cfg.nBlockAt;
            nRefuseAt = m_pSink->m_cfg.nRefuseAt;
            hrRefuse = m_pSink->m_cfg.hrRefuse;
            bReleaseOnStop = m_pSink->m_cfg.bReleaseBlockOnStop;
        }
        // Refuses this sample and all later ones; a negative index turns it off. When both
        // settings cover a sample, refusal wins over blocking.
        if (nRefuseAt >= 0 && index >= nRefuseAt)
            return hrRefuse;

        if (nBlockAt >= 0 && index >= nBlockAt) {
            HANDLE ah[2] = {m_pSink->m_hUnblock, m_pSink->m_hStopping};
            // Set just before the wait begins, so WaitUntilBlocked may return slightly early. An
            // Unblock in that gap is not lost, because the event is manual reset.
            m_pSink->m_bBlocked.store(true);
            // With a count of 1 the stop event is left out and only Unblock or the time limit ends
            // the wait. If both events are set, the lower index is reported and the sample is
            // still recorded.
            DWORD w = WaitForMultipleObjects(bReleaseOnStop ? 2 : 1, ah, FALSE, kMaxBlockMs);
            m_pSink->m_bBlocked.store(false);
            if (w == WAIT_OBJECT_0 + 1)
                return VFW_E_WRONG_STATE; // released by Stop or BeginFlush
            if (w != WAIT_OBJECT_0)
                return E_FAIL;
        }

        ReceivedSample rec;
        rec.cbActual = pSample->GetActualDataLength();
        rec.cbSize = pSample->GetSize();
        rec.hrTime = pSample->GetTime(&rec.tStart, &rec.tStop);
        rec.dwThreadId = GetCurrentThreadId();
        rec.state = m_pSink->State();
        BYTE *p = nullptr;
        // When no usable pointer comes back the sample is still recorded, with the content fields
        // left at their defaults.
        if (SUCCEEDED(pSample->GetPointer(&p)) && p) {
            const size_t cb = static_cast<size_t>(rec.cbActual);
            memcpy(rec.first, p, std::min(cb, sizeof rec.first));
            rec.frameIndex = FrameIndexOf(p, cb);
            rec.bPatternOk = CheckPattern(p, cb, rec.frameIndex);
        }
        {
            CAutoLock lock(&m_pSink->m_csRecord);
            // push_back may throw, and an exception must not leave a COM method, so it becomes an
            // error code.
            try {
                m_pSink->m_samples.push_back(rec);
            }
            catch (...) {
                return E_OUTOFMEMORY;
            }
            m_pSink->m_nTotal.fetch_add(1);
        }
        // Signalled after the record is stored, so a woken waiter finds it in the list.
        SetEvent(m_pSink->m_hSampleEvent);
        return S_OK;
    }

    STDMETHODIMP EndOfStream() override
    {
        if (IsStopped())
            return VFW_E_WRONG_STATE;
        m_pSink->OnEndOfStream();
        return S_OK;
    }

    STDMETHODIMP BeginFlush() override
    {
        m_pSink->m_nBeginFlush.fetch_add(1);
        // Set before the base call so that a Receive blocked with bReleaseBlockOnStop gives up and
        // the flush can get through.
        SetEvent(m_pSink->m_hStopping);
        return CBaseInputPin::BeginFlush();
    }

    STDMETHODIMP EndFlush() override
    {
        m_pSink->m_nEndFlush.fetch_add(1);
        // The event is manual reset: left set, it would end the next releasable block at once.
        ResetEvent(m_pSink->m_hStopping);
        return CBaseInputPin::EndFlush();
    }

  private:
    // The connected output pin's answers about types, asked on the delivering thread.
    // The peer does not change while samples flow (connections change only while
    // stopped, and a Receive cannot outlast the upstream Stop that waits for it).
    void QueryPeer(DWORD dwQueries)
    {
        IPin *pPeer = GetConnected();
        if (!pPeer)
            return;
        // The sink's own connection type serves as the reference the peer's answers are compared
        // with.
        const CMediaType &own = CurrentMediaType();
        bool bOk = true;
        // The call stands left of the bOk test here and below, so an earlier failure does not skip
        // a later query.
        if (dwQueries & kQueryAccept)
            bOk = pPeer->QueryAccept(&own) == S_OK && bOk;
        if (dwQueries & kQueryEnumTypes) {
            IEnumMediaTypes *pEnum = nullptr;
            int nTypes = 0;
            if (pPeer->EnumMediaTypes(&pEnum) == S_OK && pEnum) {
                AM_MEDIA_TYPE *pmt = nullptr;
                // Next returns S_FALSE at the end of the list. The caller owns each returned type
                // and has to delete it.
                while (pEnum->Next(1, &pmt, nullptr) == S_OK) {
                    DeleteMediaType(pmt);
                    ++nTypes;
                }
                pEnum->Release();
            }
            // A failed enumeration and an empty one both count as a failure: a connected pin is
            // expected to list at least one type.
            bOk = nTypes > 0 && bOk;
        }
        if (dwQueries & kQueryConnectionType) {
            // The type the connection was made with, as the sink has it.
            AM_MEDIA_TYPE mt = {};
            const bool bSame = pPeer->ConnectionMediaType(&mt) == S_OK &&
                               IsEqualGUID(mt.majortype, own.majortype) && mt.lSampleSize == own.lSampleSize;
            // Also correct after a failed call, since the structure was zeroed first.
            FreeMediaType(mt);
            bOk = bSame && bOk;
        }
        // Counts rounds, not single queries: a round adds one here and at most one failure,
        // however many of its answers were wrong.
        m_pSink->m_nPeerQueries.fetch_add(1);
        if (!bOk)
            m_pSink->m_nPeerQueryFailures.fetch_add(1);
    }

    TestSink *const m_pSink;
    zv::ComPtr<IMemAllocator> m_ownAllocator; // guarded by m_pLock (the sink's filter lock)
};

// ---------------------------------------------------------------------------------------
// TestSink

TestSink::TestSink(LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseFilter(L"TestSink", pUnk, &m_csFilter, CLSID_ZVTestSink, phr)
{
    // Auto reset: one signal wakes one waiter. The other two events are manual reset, so they hold
    // their state for whoever waits later.
    m_hSampleEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hUnblock = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hStopping = CreateEventW(nullptr, TRUE, TRUE, nullptr); // stopped at first
    if ((!m_hSampleEvent || !m_hUnblock || !m_hStopping) && phr)
        *phr = E_OUTOFMEMORY;
    m_pPin = new (std::nothrow) TestSinkPin(this, phr);
    if (!m_pPin && phr)
        *phr = E_OUTOFMEMORY;
}

TestSink::~TestSink()
{
    // The pin goes first because its methods use the events closed below.
    delete m_pPin;
    if (m_hSampleEvent)
        CloseHandle(m_hSampleEvent);
    if (m_hUnblock)
        CloseHandle(m_hUnblock);
    if (m_hStopping)
        CloseHandle(m_hStopping);
}

HRESULT TestSink::Create(const TestSinkConfig &cfg, TestSink **ppSink)
{
    if (!ppSink)
        return E_POINTER;
    const HRESULT hr = CreateWithReference(ppSink, nullptr);
    if (SUCCEEDED(hr))
        (*ppSink)->SetConfig(cfg);
    return hr;
}

CUnknown *CALLBACK TestSink::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    auto *p = new (std::nothrow) TestSink(pUnk, phr);
    if (!p && phr)
        *phr = E_OUTOFMEMORY;
    return p;
}

void TestSink::SetConfig(const TestSinkConfig &cfg)
{
    CAutoLock lock(&m_csRecord);
    m_cfg = cfg;
    // Rearms blocking: after an Unblock, samples pass freely until the configuration is set again.
    ResetEvent(m_hUnblock);
}

TestSinkConfig TestSink::Config()
{
    CAutoLock lock(&m_csRecord);
    return m_cfg;
}

IPin *TestSink::InputPin()
{
    return m_pPin;
}

CBasePin *TestSink::GetPin(int n)
{
    return n == 0 ? m_pPin : nullptr;
}

STDMETHODIMP TestSink::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    // The interface is offered only when the sink is configured as a renderer. The filter graph
    // uses it to recognise renderers, so the other mode has to deny it although the class
    // implements it.
    if (riid == IID_IAMFilterMiscFlags) {
        bool bRenderer;
        {
            CAutoLock lock(&m_csRecord);
            bRenderer = m_cfg.bRenderer;
        }
        if (bRenderer)
            return GetInterface(static_cast<IAMFilterMiscFlags *>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) TestSink::GetMiscFlags()
{
    return AM_FILTER_MISC_FLAGS_IS_RENDERER;
}

std::vector<ReceivedSample> TestSink::Samples()
{
    CAutoLock lock(&m_csRecord);
    return m_samples;
}

int TestSink::SampleCount()
{
    CAutoLock lock(&m_csRecord);
    return static_cast<int>(m_samples.size());
}

// Starts a new recording. m_nTotal, m_nBreakConnect and the peer query counters are not touched
// and go on counting. Pause calls this when leaving Stopped, so records stay readable after a
// Stop.
void TestSink::ClearRecords()
{
    CAutoLock lock(&m_csRecord);
    m_samples.clear();
    m_nReceiveCalls = 0;
    m_nEos.store(0);
    m_nBeginFlush.store(0);
    m_nEndFlush.store(0);
    m_nCompleteSent.store(0);
}

bool TestSink::WaitForSamples(int n, DWORD dwTimeoutMs)
{
    const DWORD start = GetTickCount();
    DWORD remaining = 0;
    while (SampleCount() < n) {
        if (!WaitDeadline(start, dwTimeoutMs, &remaining))
            return false;
        // Samples and end of stream share this auto-reset event, so another waiter may have taken
        // the signal. The 50 ms cap makes the loop look at the count again regardless.
        WaitForSingleObject(m_hSampleEvent, std::min<DWORD>(remaining, 50));
    }
    return true;
}

bool TestSink::WaitForEndOfStream(DWORD dwTimeoutMs)
{
    const DWORD start = GetTickCount();
    DWORD remaining = 0;
    while (m_nEos.load() == 0) {
        if (!WaitDeadline(start, dwTimeoutMs, &remaining))
            return false;
        WaitForSingleObject(m_hSampleEvent, std::min<DWORD>(remaining, 50));
    }
    return true;
}

bool TestSink::WaitUntilBlocked(DWORD dwTimeoutMs)
{
    const DWORD start = GetTickCount();
    DWORD remaining = 0;
    while (!m_bBlocked.load()) {
        if (!WaitDeadline(start, dwTimeoutMs, &remaining))
            return false;
        Sleep(2);
    }
    return true;
}

void TestSink::Unblock()
{
    SetEvent(m_hUnblock);
}

void TestSink::OnEndOfStream()
{
    // Held across the state test and the notification, so a Run cannot slip in between and miss
    // the pending flag.
    CAutoLock lock(&m_csFilter);
    m_nEos.fetch_add(1);
    bool bRenderer;
    {
        CAutoLock rec(&m_csRecord);
        bRenderer = m_cfg.bRenderer;
    }
    if (bRenderer) {
        if (m_State == State_Running) {
            m_nCompleteSent.fetch_add(1);
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        } else {
            // A renderer reports completion only while running; an end of stream that arrives in
            // Paused is kept for Run to report.
            m_bEosPending.store(true);
        }
    }
    SetEvent(m_hSampleEvent);
}

STDMETHODIMP TestSink::Stop()
{
    CAutoLock lock(&m_csFilter);
    // Releases a blocked Receive (when configured so) before the pin is deactivated.
    SetEvent(m_hStopping);
    // An end of stream not yet reported belongs to the run being stopped and must not complete the
    // next one.
    m_bEosPending.store(false);
    return CBaseFilter::Stop();
}

STDMETHODIMP TestSink::Pause()
{
    CAutoLock lock(&m_csFilter);
    // Only the step from Stopped starts a new recording; pausing a running sink keeps its records.
    if (m_State == State_Stopped) {
        HRESULT hrPause;
        {
            CAutoLock rec(&m_csRecord);
            hrPause = m_cfg.hrPause;
        }
        // A configured failure returns before anything is changed, so the old records and the
        // stopped state remain.
        if (FAILED(hrPause))
            return hrPause;
        ClearRecords();
        m_bEosPending.store(false);
        // Must precede the base call: once the pin is active samples can arrive, and a stop event
        // still set would end their block at once.
        ResetEvent(m_hStopping);
    }
    return CBaseFilter::Pause();
}

STDMETHODIMP TestSink::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&m_csFilter);
    HRESULT hrRun;
    {
        CAutoLock rec(&m_csRecord);
        hrRun = m_cfg.hrRun;
    }
    if (FAILED(hrRun)) {
        // Paused first when stopped, as Run from Stopped does, then the failure.
        if (m_State == State_Stopped)
            Pause();
        return hrRun;
    }
    HRESULT hr = CBaseFilter::Run(tStart);
    // The base call comes first so the sink is running when EC_COMPLETE goes out. The exchange
    // clears the flag as it reads it, so a second Run does not report the same end again.
    if (SUCCEEDED(hr) && m_bEosPending.exchange(false)) {
        m_nCompleteSent.fetch_add(1);
        NotifyEvent(EC_COMPLETE, S_OK, 0);
    }
    return hr;
}

} // namespace zvtest
