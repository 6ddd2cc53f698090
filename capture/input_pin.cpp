// ZVDVBufferInputPin: connection, the double buffer's life, activation and the writer's
// lifetime. Receive is in receive.cpp, the spill writer in spill_writer.cpp.
#include "capture/input_pin.h"

#include "base/int_reg.h"
#include "base/result.h"
#include "base/trace.h"
#include "capture/spill_writer.h"

#include <uuids.h>
#include <vfwmsgs.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

constexpr char kBufferSizeValue[] = "DVBufferSize";
constexpr ULONGLONG kMB = 1024 * 1024;
// A "DVBufferSize" out of range refuses the connection with this (0x8007000D).
const HRESULT kBufferSizeRefused = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// A run setting in MB (the filter object's own, else the host's, else the default).
ULONGLONG RunMegabytes(const ZvCaptureOwner *pFilter, const char *pszName)
{
    const LONG n = pFilter->RunSetting(pszName);
    return n > 0 ? static_cast<ULONGLONG>(n) * kMB : 0;
}

zv::UniqueHandle CreateUnnamedEvent(BOOL bManualReset, BOOL bInitialState, HRESULT *phr)
{
    zv::UniqueHandle h(CreateEventW(nullptr, bManualReset, bInitialState, nullptr));
    if (!h && phr && SUCCEEDED(*phr))
        *phr = HRESULT_FROM_WIN32(GetLastError());
    return h;
}

} // namespace

ZVDVBufferInputPin::ZVDVBufferInputPin(CBaseFilter *pFilter, ZvCaptureOwner *pOwner, ZvRun *pRun,
                                       CCritSec *pLock, HRESULT *phr)
    : CBaseInputPin(nullptr, pFilter, pLock, phr, L"Input"), m_Run(*pRun), m_Stats(pRun->m_Stats),
      m_Events(pRun->m_Events), m_pOwner(pOwner)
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
    m_Run.m_Tier.Wake(); // the output worker's tier wait looks again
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

void ZVDVBufferInputPin::PrepareActivation()
{
    static_assert(sizeof(SpillProbe::wszBase) / sizeof(wchar_t) == kZvPathChars, "a whole spill base path");
    SpillProbe probe = {};
    probe.bValid = true;
    m_pOwner->GetFileName(probe.wszBase);
    probe.dwDirError = ZvSpillDirectory(probe.wszBase, probe.wszDir)
                           ? ZvCheckSpillDirectory(probe.wszDir)
                           : static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE);
    if (probe.dwDirError == 0)
        probe.bFreeKnown = ZvReadSpillFree(probe.wszDir, &probe.cbFree);
    CAutoLock lock(&m_csProbe);
    m_Probe = probe;
}

// The probe PrepareActivation made for the path in force now, if any; a probe is used
// once.
ZVDVBufferInputPin::SpillProbe ZVDVBufferInputPin::TakeProbe()
{
    SpillProbe probe;
    {
        CAutoLock lock(&m_csProbe);
        probe = m_Probe;
        m_Probe.bValid = false;
    }
    wchar_t wszBase[kZvPathChars];
    m_pOwner->GetFileName(wszBase);
    if (probe.bValid && wcscmp(wszBase, probe.wszBase) != 0)
        probe.bValid = false;
    return probe;
}

bool ZVDVBufferInputPin::CallerHoldsALock() const
{
    return m_pLock->HeldByCaller() || m_ReceiveLock.HeldByCaller() || m_csProbe.HeldByCaller();
}

// The disk guard's settings and the spill directory, before the writer starts: a
// directory that does not exist or cannot be written is reported now, not only by the
// first failed write. The run still starts: the host may still mend the path
// (SetFileName, a volume mounted), and until then each hand-over's write fails and its
// frames count as lost, as they always did. The check itself was made before the
// filter took its locks (PrepareActivation); its event goes through the run's events,
// posted by the writer with no lock held.
ZVDVBufferInputPin::RunStart ZVDVBufferInputPin::ReadRunStart()
{
    RunStart start;
    start.cbReserve = RunMegabytes(m_pOwner, "SpillReserveMB");
    start.cbLimit = RunMegabytes(m_pOwner, "SpillLimitMB");
    start.cbTier = RunMegabytes(m_pOwner, "RamTierMB");
    start.probe = TakeProbe();
    return start;
}

void ZVDVBufferInputPin::BeginRun(const RunStart &start)
{
    m_pWriteBuf = m_pBuf1;
    m_pFullBuf = m_pBuf2;
    m_nActiveBuf = 1;
    m_nFrames = 0;
    m_nFullFrames = 0;
    m_lFullFrameSize = 0;
    m_nReceived.store(0);
    m_Run.Begin(start.cbReserve, start.cbLimit);
    const SpillProbe &probe = start.probe;
    if (probe.bValid && probe.dwDirError == 0) {
        ZvSetSpillFree(m_Stats, probe.bFreeKnown, probe.cbFree);
    } else if (probe.bValid) {
        m_Stats.dwLastWriteError.store(probe.dwDirError, std::memory_order_relaxed);
        // No writer runs: the thread's creation in Active publishes it to the writer.
        m_Events.Add(ZvRunEvents::kSpillDirUnusable, 1, 0, static_cast<LONG_PTR>(probe.dwDirError));
    }
    m_bHavePrevTimecode = false;
    m_bStop.store(0);
    m_PauseState.store(PauseState{kCapturing, kNoPausePoint});
    m_bHalfPending.store(0);
    m_bFirstStored = false;
    m_bTierOpen.store(m_Run.m_Tier.Enabled());
    m_TapeReader.Begin();
    m_hBufFreeEvent.Reset();
    m_hWriteEvent.Reset();
    ResetEvent(m_hAbortEvent.Get());
    ResetEvent(m_hWriterEnded.Get());
    m_bActive = true;
}

HRESULT ZVDVBufferInputPin::Active()
{
    ZvTrace("[DVBuffer] InputPin Active\n");
    if (!m_hAbortEvent || !m_hWriterEnded)
        return E_OUTOFMEMORY;

    // A writer of an earlier activation has ended before this one starts, so no end
    // marker of an old run reaches this run's queue.
    EndWriter();

    const RunStart start = ReadRunStart(); // outside the locks
    // The RAM tier, outside the locks as well (no writer or worker of the filter runs
    // now): a tier the system cannot give fails the activation, and the run does not
    // start (the filter's state change returns the error and posts EC_ERRORABORT).
    const HRESULT hrTier = m_Run.m_Tier.Prepare(start.cbTier, m_lFrameSize.load());
    if (FAILED(hrTier)) {
        ZvTrace("[DVBuffer] RamTierMB: %llu bytes for the RAM tier could not be had (0x%08lx)\n",
                static_cast<unsigned long long>(start.cbTier), static_cast<unsigned long>(hrTier));
        return hrTier;
    }
    {
        CAutoLock lock(m_pReceiveLock);
        if (!m_pBuf1 || !m_pBuf2)
            return VFW_E_NOT_CONNECTED;
        BeginRun(start);
    }

    m_hWriterThread.Reset(CreateThread(nullptr, 0, ReceiveThread, this, 0, nullptr));
    if (!m_hWriterThread) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        {
            CAutoLock lock(m_pReceiveLock);
            m_bActive = false;
        }
        SetEvent(m_hWriterEnded.Get());
        m_Run.m_Tier.Release(m_Stats, ZVDVBUFFER_DISCARD_STOPPED); // holds nothing yet
        m_Run.m_Tier.Wake();
        return FAILED(hr) ? hr : E_FAIL;
    }
    if (start.probe.bValid && start.probe.dwDirError != 0)
        ZvTrace("[DVBuffer] Spill directory unusable (error %lu)\n",
                static_cast<unsigned long>(start.probe.dwDirError));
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

    CAutoLock lockFilter(m_pLock);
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
        m_Run.m_nTypeSystem.store(nSystem);
    }

    m_pOwner->SetInputType(*pmt, lSize);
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
    m_Run.EndReceive();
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

// The value in use goes back under the current user, unless this connection refused
// the setting: a refused value written back would refuse every later connection too,
// also after the machine's value it came from was mended.
HRESULT ZVDVBufferInputPin::BreakConnect()
{
    ZvTrace("[DVBuffer] Delete New Buffer\n");
    EndWriter(); // none normally: the pin is stopped and its writer joined
    ReleaseHalves();
    if (!m_bBufFramesRefused) {
        const int nBufFrames = static_cast<int>(m_nBufFrames);
        IntReg reg(HKEY_CURRENT_USER, m_pOwner->SettingsKey(), kBufferSizeValue, TRUE);
        reg.Set(&nBufFrames);
    }
    m_bBufFramesRefused = false;
    return CBaseInputPin::BreakConnect();
}

DWORD ZVDVBufferInputPin::MaxBufferFrames(LONG lFrameSize)
{
    // A half is one allocation whose size is a 32-bit count of bytes (m_cbHalf, and the
    // spill writer's one write per half).
    const DWORD nMax = lFrameSize > 0 ? 0xFFFFFFFFUL / static_cast<DWORD>(lFrameSize) : 0x7FFFFFFFUL;
    return nMax < 0x7FFFFFFFUL ? nMax : 0x7FFFFFFFUL;
}

HRESULT ZVDVBufferInputPin::CompleteConnect(IPin *pReceivePin)
{
    m_bBufFramesRefused = false;
    int nBufFrames = static_cast<int>(m_nBufFrames);
    IntReg reg(HKEY_CURRENT_USER, m_pOwner->SettingsKey(), kBufferSizeValue, FALSE);
    if (reg.Read())
        nBufFrames = reg.Get();
    // Refused with a reason the host can show: a bare E_OUTOFMEMORY sent users looking
    // for a memory shortage. The value in use stays, and is not written back.
    const LONG lFrameSize = m_lFrameSize.load();
    const DWORD nMax = MaxBufferFrames(lFrameSize);
    if (nBufFrames < 1 || static_cast<DWORD>(nBufFrames) > nMax) {
        ZvTrace("[DVBuffer] Setting DVBufferSize %d refused: frames per half must be 1 to %lu (%ld-byte "
                "frames)\n",
                nBufFrames, static_cast<unsigned long>(nMax), static_cast<long>(lFrameSize));
        m_bBufFramesRefused = true;
        return kBufferSizeRefused;
    }
    {
        // Receive reads it under the receive lock (and only while active, never now).
        CAutoLock lock(m_pReceiveLock);
        m_nBufFrames = static_cast<DWORD>(nBufFrames);
    }
    ZvTrace("[DVBuffer] New Buffer\n");
    RETURN_IF_FAILED(AllocateHalves());
    RETURN_IF_FAILED(CBaseInputPin::CompleteConnect(pReceivePin));
    m_pOwner->ReconnectStaleOutput(m_lFrameSize.load());
    return S_OK;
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
    CBaseOutputPin *pOut = m_pOwner->OutputPin();
    if (!pOut || !pOut->IsConnected())
        return VFW_E_NOT_CONNECTED;
    CBaseInputPin::BeginFlush();
    pOut->DeliverBeginFlush();
    return S_OK;
}

STDMETHODIMP ZVDVBufferInputPin::EndFlush()
{
    ZvTrace("[DVBuffer] EndFlush\n");
    CBaseOutputPin *pOut = m_pOwner->OutputPin();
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
