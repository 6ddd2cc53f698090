// ZVDVBufferInputPin: connection, the double buffer's life, activation and the writer's
// lifetime. Receive is in receive.cpp, the spill writer in spill_writer.cpp.
#include "capture/input_pin.h"

#include "base/comptr.h"
#include "base/result.h"
#include "base/trace.h"
#include "capture/spill_writer.h"
#include "filter/int_reg.h"
#include "filter/zvdvbuffer.h"
#include "playback/output_pin.h"

#include <vfwmsgs.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr char kBufferSizeValue[] = "DVBufferSize";
constexpr char kSpillReserveValue[] = "SpillReserveMB";
constexpr char kSpillLimitValue[] = "SpillLimitMB";
constexpr int kDefaultSpillReserveMB = 1024;
constexpr ULONGLONG kMB = 1024 * 1024;

// A setting in MB under the host's key, or the default when it is absent or negative.
ULONGLONG ReadMegabytes(const char *pszKey, const char *pszName, int nDefault)
{
    int n = nDefault;
    if (!ZvReadSetting(pszKey, pszName, &n) || n < 0)
        n = nDefault;
    return static_cast<ULONGLONG>(n) * kMB;
}

zv::UniqueHandle CreateUnnamedEvent(BOOL bManualReset, BOOL bInitialState, HRESULT *phr)
{
    zv::UniqueHandle h(CreateEventW(nullptr, bManualReset, bInitialState, nullptr));
    if (!h && phr && SUCCEEDED(*phr))
        *phr = HRESULT_FROM_WIN32(GetLastError());
    return h;
}

} // namespace

ZVDVBufferInputPin::ZVDVBufferInputPin(ZVDVBuffer *pFilter, CCritSec *pLock, HRESULT *phr)
    : CBaseInputPin(nullptr, pFilter, pLock, phr, L"Input"), m_pOwner(pFilter)
{
    m_hAbortEvent = CreateUnnamedEvent(TRUE, FALSE, phr);
    m_hWriterEnded = CreateUnnamedEvent(TRUE, TRUE, phr);
}

ZVDVBufferInputPin::~ZVDVBufferInputPin()
{
    EndWriter();
    ReleaseHalves();
}

void ZVDVBufferInputPin::RequestStop()
{
    m_bStop.store(1);
    m_hWriteEvent.Set();
}

void ZVDVBufferInputPin::RequestPause()
{
    SetPauseMode(kPaused);
}

void ZVDVBufferInputPin::RequestResume()
{
    SetPauseMode(kResuming);
}

// The pause point stays as it is: only Receive's gates and Active change it. The loop
// retries only when a gate changed the word in between.
void ZVDVBufferInputPin::SetPauseMode(PauseMode mode)
{
    PauseState s = m_PauseState.load();
    while (!m_PauseState.compare_exchange_weak(s, PauseState{mode, s.nTimecode})) {
    }
}

bool ZVDVBufferInputPin::RunWriterEnded()
{
    CAutoLock lock(m_pReceiveLock);
    return m_bActive && m_hWriterEnded && WaitForSingleObject(m_hWriterEnded.Get(), 0) == WAIT_OBJECT_0;
}

void ZVDVBufferInputPin::BeginShutdown()
{
    RequestStop();
    if (m_hAbortEvent)
        SetEvent(m_hAbortEvent.Get());
}

// Every step of the writer after a stop request is bounded once m_hAbortEvent is set
// (a write, pushes that give up, the receive lock, which nobody holds for long), so
// the wait for the thread ends.
void ZVDVBufferInputPin::EndWriter()
{
    if (!m_hWriterThread)
        return;
    BeginShutdown();
    WaitForSingleObject(m_hWriterThread.Get(), INFINITE);
    m_hWriterThread.Reset();
}

HRESULT ZVDVBufferInputPin::Active()
{
    ZvTrace("[DVBuffer] InputPin Active\n");
    if (!m_hAbortEvent || !m_hWriterEnded)
        return E_OUTOFMEMORY;

    // A writer of an earlier activation has ended before this one starts, so no end
    // marker of an old run reaches this run's queue.
    EndWriter();

    // The disk guard's settings and the spill directory, before the writer starts: a
    // directory that does not exist or cannot be written is reported now, not only by
    // the first failed write. The run still starts: the host may still mend the path
    // (SetFileName, a volume mounted), and until then each hand-over's write fails and
    // its frames count as lost, as they always did.
    const ULONGLONG cbReserve =
        ReadMegabytes(m_pOwner->m_szRegKey, kSpillReserveValue, kDefaultSpillReserveMB);
    const ULONGLONG cbLimit = ReadMegabytes(m_pOwner->m_szRegKey, kSpillLimitValue, 0);
    wchar_t wszBase[kZvPathChars];
    m_pOwner->GetFileName(wszBase);
    wchar_t wszDir[MAX_PATH];
    const DWORD dwDirError = ZvSpillDirectory(wszBase, wszDir)
                                 ? ZvCheckSpillDirectory(wszDir)
                                 : static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE);

    {
        CAutoLock lock(m_pReceiveLock);
        if (!m_pBuf1 || !m_pBuf2)
            return VFW_E_NOT_CONNECTED;
        m_pWriteBuf = m_pBuf1;
        m_pFullBuf = m_pBuf2;
        m_nActiveBuf = 1;
        m_nFrames = 0;
        m_nFullFrames = 0;
        m_lFullFrameSize = 0;
        m_nReceived.store(0);
        m_Stats.Clear();
        m_Events.Clear();
        m_bInDropBurst = false;
        m_nBurstFrames = 0;
        m_nBurstTimecode = -1;
        m_Stats.nSpillReserveBytes.store(cbReserve, std::memory_order_relaxed);
        m_Stats.nSpillLimitBytes.store(cbLimit, std::memory_order_relaxed);
        if (dwDirError == 0)
            ZvMeasureSpillVolume(m_Stats, wszDir);
        else
            m_Stats.dwLastWriteError.store(dwDirError, std::memory_order_relaxed);
        m_bHavePrevTimecode = false;
        m_bStop.store(0);
        m_PauseState.store(PauseState{kCapturing, kNoPausePoint});
        m_nFrameSystem.store(kZvDvUnknown, std::memory_order_relaxed);
        m_bHalfPending.store(0);
        m_bFirstStored = false;
        m_hBufFreeEvent.Reset();
        m_hWriteEvent.Reset();
        ResetEvent(m_hAbortEvent.Get());
        ResetEvent(m_hWriterEnded.Get());
        m_bActive = true;
    }

    m_hWriterThread.Reset(CreateThread(nullptr, 0, ReceiveThread, this, 0, nullptr));
    if (!m_hWriterThread) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        {
            CAutoLock lock(m_pReceiveLock);
            m_bActive = false;
        }
        SetEvent(m_hWriterEnded.Get());
        return FAILED(hr) ? hr : E_FAIL;
    }
    if (dwDirError != 0) {
        ZvTrace("[DVBuffer] Spill directory unusable (error %lu)\n", static_cast<unsigned long>(dwDirError));
        m_pOwner->NotifyEvent(EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE, static_cast<LONG_PTR>(dwDirError), 0);
    }
    return CBaseInputPin::Active();
}

HRESULT ZVDVBufferInputPin::Inactive()
{
    {
        CAutoLock lock(m_pReceiveLock);
        m_bActive = false;
    }
    EndWriter();
    return CBaseInputPin::Inactive();
}

// DV (Interleaved with a DVINFO format, any subtype) or MPEG-2 transport stream samples.
// While unconnected, an accepted type becomes the filter's type at once. Once connected,
// the frames in the halves, the spill files and the downstream samples all have the
// connection's frame size: a QueryAccept then only answers, and only a type of that same
// frame size is accepted. (Rewriting the frame size under a running capture cut and
// misaligned every frame after it.)
HRESULT ZVDVBufferInputPin::CheckMediaType(const CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    const bool bDv =
        IsEqualGUID(pmt->majortype, MEDIATYPE_Interleaved) && IsEqualGUID(pmt->formattype, FORMAT_DvInfo);
    const bool bTs = IsEqualGUID(pmt->subtype, MEDIASUBTYPE_MPEG2_TRANSPORT);
    if (!bDv && !bTs)
        return E_FAIL;
    // A frame size must fit a signed 32-bit count of bytes.
    if (pmt->bFixedSizeSamples && pmt->lSampleSize > 0x7FFFFFFFUL)
        return E_FAIL;
    const LONG lSize = pmt->bFixedSizeSamples ? static_cast<LONG>(pmt->lSampleSize) : 0;
    if (IsConnected())
        return lSize > 0 && lSize == m_lFrameSize.load() ? S_OK : E_FAIL;

    CAutoLock lockFilter(m_pOwner->pStateLock());
    {
        CAutoLock lock(m_pReceiveLock);
        // While the halves exist, their geometry is fixed: a frame size that no longer
        // fits m_nBufFrames frames into a half (or no fixed size at all) is refused.
        if (m_cbHalf != 0 && (lSize <= 0 || static_cast<ULONGLONG>(lSize) * m_nBufFrames > m_cbHalf))
            return E_FAIL;
        m_lFrameSize.store(lSize);
        // The 50/60 flag of the VAUX source pack word (dwDVVAuxSrc, bytes 16..19).
        LONG nSystem = kZvDvUnknown;
        if (bDv && pmt->pbFormat && pmt->cbFormat >= offsetof(ZvDvInfo, dwDVVAuxSrc) + sizeof(DWORD)) {
            DWORD dwVAuxSrc;
            memcpy(&dwVAuxSrc, pmt->pbFormat + offsetof(ZvDvInfo, dwDVVAuxSrc), sizeof dwVAuxSrc);
            nSystem = DvSystemOfVauxSource(dwVAuxSrc);
        }
        m_nTypeSystem.store(nSystem);
    }

    // The output pin reads the type under m_csMediaType alone (it must not wait for the
    // filter lock), so every write holds that too.
    CAutoLock lockType(&m_pOwner->m_csMediaType);
    CMediaType &mt = m_pOwner->m_mt;
    mt.majortype = pmt->majortype;
    mt.subtype = pmt->subtype;
    mt.formattype = pmt->formattype;
    mt.bTemporalCompression = pmt->bTemporalCompression;
    mt.bFixedSizeSamples = pmt->bFixedSizeSamples;
    mt.lSampleSize = static_cast<ULONG>(lSize);
    // The format block lives in m_DVInfo; the output pin attaches it when it offers
    // the type. m_mt never carries a length without a block.
    mt.ResetFormatBuffer();
    if (pmt->pbFormat && pmt->cbFormat > 0) {
        const ULONG cb = pmt->cbFormat < sizeof(ZvDvInfo) ? pmt->cbFormat : sizeof(ZvDvInfo);
        memcpy(&m_pOwner->m_DVInfo, pmt->pbFormat, cb);
    }
    m_pOwner->m_lFrameSize.store(lSize);
    return S_OK;
}

HRESULT ZVDVBufferInputPin::AllocateHalves()
{
    const LONG lFrameSize = m_lFrameSize.load();
    const ULONGLONG cb = static_cast<ULONGLONG>(lFrameSize > 0 ? lFrameSize : 0) * m_nBufFrames;
    // "DVBufferSize" below 1 (read as a signed value), no fixed frame size, or a half
    // whose size does not fit in 32 bits: the connection is refused.
    if (static_cast<int>(m_nBufFrames) < 1 || lFrameSize <= 0 || cb > 0xFFFFFFFFULL)
        return E_OUTOFMEMORY;

    CAutoLock lock(m_pReceiveLock);
    if (m_pBuf1 && m_pBuf2 && m_cbHalf == cb && m_nFrameNoSlots == m_nBufFrames)
        return S_OK;
    if (m_pBuf1) {
        VirtualFree(m_pBuf1, 0, MEM_RELEASE);
        m_pBuf1 = nullptr;
    }
    if (m_pBuf2) {
        VirtualFree(m_pBuf2, 0, MEM_RELEASE);
        m_pBuf2 = nullptr;
    }
    m_cbHalf = 0;
    const SIZE_T cbAlloc = static_cast<SIZE_T>(cb);
    m_pBuf1 = static_cast<BYTE *>(VirtualAlloc(nullptr, cbAlloc, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!m_pBuf1)
        ZvTraceSilent("[DVBuffer] VirtualAlloc for m_pBuf1 got error code 0x%x", GetLastError());
    m_pBuf2 = static_cast<BYTE *>(VirtualAlloc(nullptr, cbAlloc, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!m_pBuf2)
        ZvTraceSilent("[DVBuffer] VirtualAlloc for m_pBuf2 got error code 0x%x", GetLastError());
    if (!m_pBuf1 || !m_pBuf2)
        return E_OUTOFMEMORY; // BreakConnect releases the half that was allocated
    m_aFrameNo1.reset(new (std::nothrow) uint64_t[m_nBufFrames]);
    m_aFrameNo2.reset(new (std::nothrow) uint64_t[m_nBufFrames]);
    if (!m_aFrameNo1 || !m_aFrameNo2)
        return E_OUTOFMEMORY;
    m_nFrameNoSlots = m_nBufFrames;
    m_cbHalf = static_cast<DWORD>(cb);
    return S_OK;
}

void ZVDVBufferInputPin::ReleaseHalves()
{
    CAutoLock lock(m_pReceiveLock);
    m_bActive = false;
    m_pWriteBuf = nullptr;
    m_pFullBuf = nullptr;
    m_nFrames = 0;
    m_cbHalf = 0;
    if (m_pBuf1)
        VirtualFree(m_pBuf1, 0, MEM_RELEASE);
    if (m_pBuf2)
        VirtualFree(m_pBuf2, 0, MEM_RELEASE);
    m_pBuf1 = nullptr;
    m_pBuf2 = nullptr;
}

ZVDVBufferInputPin::FinalFrames ZVDVBufferInputPin::TakeFinalFrames()
{
    FinalFrames left = {};
    CAutoLock lock(m_pReceiveLock);
    // After this, every Receive ignores its sample and leaves the half alone.
    m_bStop.store(1);
    // ... and records no event: a burst still going on ends here, and what Receive
    // still holds for the writer's events becomes the writer's to post.
    EndDropBurst();
    m_Events.TakeFinal();
    // A Receive that was past its stop test when the stop came may have handed a half
    // over after the writer left its loop: those frames are older than the filling
    // half's and go first.
    if (m_bHalfPending.exchange(0)) {
        left.pPending = m_pFullBuf;
        left.nPending = m_nFullFrames > 0 ? static_cast<DWORD>(m_nFullFrames) : 0;
        left.lPendingSize = m_lFullFrameSize;
        if (!left.pPending || left.lPendingSize <= 0)
            left.nPending = 0;
    }
    left.pData = m_pWriteBuf;
    left.nFrames = m_nFrames;
    left.lFrameSize = m_lFrameSize.load();
    if (left.lFrameSize <= 0 || !left.pData)
        left.nFrames = 0;
    else if (static_cast<ULONGLONG>(left.nFrames) * static_cast<ULONGLONG>(left.lFrameSize) > m_cbHalf)
        left.nFrames = m_cbHalf / static_cast<DWORD>(left.lFrameSize);
    return left;
}

void ZVDVBufferInputPin::ClearHalves()
{
    CAutoLock lock(m_pReceiveLock);
    if (m_pBuf1)
        memset(m_pBuf1, 0, m_cbHalf);
    if (m_pBuf2)
        memset(m_pBuf2, 0, m_cbHalf);
}

HRESULT ZVDVBufferInputPin::BreakConnect()
{
    ZvTrace("[DVBuffer] Delete New Buffer\n");
    EndWriter(); // none normally: the pin is stopped and its writer joined
    ReleaseHalves();
    const int nBufFrames = static_cast<int>(m_nBufFrames);
    IntReg reg(HKEY_CURRENT_USER, m_pOwner->m_szRegKey, kBufferSizeValue, TRUE);
    reg.Set(&nBufFrames);
    return CBaseInputPin::BreakConnect();
}

HRESULT ZVDVBufferInputPin::CompleteConnect(IPin *pReceivePin)
{
    IntReg reg(HKEY_CURRENT_USER, m_pOwner->m_szRegKey, kBufferSizeValue, FALSE);
    if (reg.Read()) {
        // Receive reads it under the receive lock (and only while active, never now).
        CAutoLock lock(m_pReceiveLock);
        m_nBufFrames = static_cast<DWORD>(reg.Get());
    }
    ZvTrace("[DVBuffer] New Buffer\n");
    RETURN_IF_FAILED(AllocateHalves());
    RETURN_IF_FAILED(CBaseInputPin::CompleteConnect(pReceivePin));
    ReconnectStaleOutput();
    return S_OK;
}

// A new input type with another frame size leaves a connected output pin with samples
// of the old size, into which no frame fits: the graph reconnects the output so that
// its type and allocator follow the input's.
void ZVDVBufferInputPin::ReconnectStaleOutput()
{
    ZVDVBufferOutputPin *pOut = m_pOwner->m_pOutputPin;
    if (!pOut || !pOut->IsConnected())
        return;
    const CMediaType &mtOut = pOut->CurrentMediaType();
    if (mtOut.lSampleSize == static_cast<ULONG>(m_lFrameSize.load()) &&
        IsEqualGUID(mtOut.majortype, m_pOwner->m_mt.majortype) &&
        IsEqualGUID(mtOut.subtype, m_pOwner->m_mt.subtype))
        return;
    IFilterGraph *pGraph = m_pOwner->GetFilterGraph();
    if (!pGraph)
        return;
    HRESULT hr = E_NOINTERFACE;
    zv::ComPtr<IFilterGraph2> graph2;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IFilterGraph2, graph2.AssignVoid())))
        hr = graph2->ReconnectEx(pOut, nullptr);
    else
        hr = pGraph->Reconnect(pOut);
    ZvTrace("[DVBuffer] Reconnect Output for the new frame size %ld: 0x%08lx\n",
            static_cast<long>(m_lFrameSize.load()), static_cast<unsigned long>(hr));
}

// Waits for a Receive in progress; nothing is recorded or passed on: the output side
// ends its stream itself.
STDMETHODIMP ZVDVBufferInputPin::EndOfStream()
{
    ZvTrace("[DVBuffer] InputPin EndOfStream\n");
    CAutoLock lock(m_pReceiveLock);
    return S_OK;
}

STDMETHODIMP ZVDVBufferInputPin::BeginFlush()
{
    ZvTrace("[DVBuffer] BeginFlush\n");
    ZVDVBufferOutputPin *pOut = m_pOwner->m_pOutputPin;
    if (!pOut || !pOut->IsConnected())
        return VFW_E_NOT_CONNECTED;
    CBaseInputPin::BeginFlush();
    pOut->DeliverBeginFlush();
    return S_OK;
}

STDMETHODIMP ZVDVBufferInputPin::EndFlush()
{
    ZvTrace("[DVBuffer] EndFlush\n");
    ZVDVBufferOutputPin *pOut = m_pOwner->m_pOutputPin;
    if (!pOut || !pOut->IsConnected())
        return VFW_E_NOT_CONNECTED;
    pOut->DeliverEndFlush();
    CBaseInputPin::EndFlush();
    return S_OK;
}

STDMETHODIMP ZVDVBufferInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    return S_OK;
}

STDMETHODIMP ZVDVBufferInputPin::ReceiveCanBlock()
{
    return S_FALSE;
}

ZVDVBufferInputPin::BufferState ZVDVBufferInputPin::GetBufferState()
{
    CAutoLock lock(m_pReceiveLock);
    BufferState s;
    s.nActiveBuf = m_nActiveBuf;
    s.nFrames = m_nFrames;
    s.nFullFrames = m_nFullFrames;
    s.cbHalf = m_cbHalf;
    s.bHalfFree = m_hBufFreeEvent.IsSet();
    s.bActive = m_bActive;
    return s;
}

bool ZVDVBufferInputPin::WaitHalfFree(DWORD dwMs)
{
    return m_hBufFreeEvent.Wait(dwMs);
}
