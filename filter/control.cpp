// IZVDVBuffer2: the host's control of a capture run. No method waits for another
// thread: the flags and counters are atomic values that the streaming, writer and
// worker threads poll, and nothing here waits for the filter lock or a state change (a
// method may be called from a downstream callback on the output worker's thread).
// Every method returns at once, except ResetBuffer's whole reset, which sleeps 50 ms
// after it.
#include "filter/zvdvbuffer.h"

#include "base/spill_rules.h"
#include "base/trace.h"
#include "capture/input_pin.h"
#include "capture/spill_writer.h"
#include "playback/output_pin.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <cwchar>

STDMETHODIMP ZVDVBuffer::SetFileName(const char *pszFileName)
{
    ZvTrace("[DVBuffer] SetFileName %s\n", pszFileName ? pszFileName : "(null)");
    if (!pszFileName)
        return E_POINTER;
    wchar_t wsz[kZvPathChars];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, pszFileName, -1, wsz, kZvPathChars) == 0) {
        const DWORD dwError = GetLastError();
        return HRESULT_FROM_WIN32(dwError == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE
                                                                       : dwError);
    }
    return SetFileNameW(wsz);
}

// The path is replaced as a whole under m_csFileName, so the writer builds each spill
// name from the old path or the new one. A path that does not fit leaves the old one,
// and so does a path whose spill names would not fit for every index a run can reach
// (the index is a signed 32-bit counter that wraps, so the widest name is that of
// -2147483648): a run then never loses a hand-over to a name that grew too long.
STDMETHODIMP ZVDVBuffer::SetFileNameW(const WCHAR *pwszFileName)
{
    ZvTrace("[DVBuffer] SetFileNameW %ls\n", pwszFileName ? pwszFileName : L"(null)");
    if (!pwszFileName)
        return E_POINTER;
    const size_t cch = wcsnlen(pwszFileName, kZvPathChars);
    if (cch >= kZvPathChars)
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    wchar_t wszWidest[MAX_PATH];
    if (!ZvBuildSpillName(pwszFileName, LONG_MIN, wszWidest))
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    {
        CAutoLock lock(&m_csFileName);
        wmemcpy(m_wszFileName, pwszFileName, cch);
        m_wszFileName[cch] = L'\0';
    }
    if (m_pInputPin)
        m_pInputPin->m_nFileIndex.store(0);
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::StopCapture()
{
    ZvTrace("[DVBuffer] StopCapture\n");
    if (m_pInputPin)
        m_pInputPin->RequestStop();
    return S_OK;
}

// Each is one atomic change of the input pin's pause state (mode and pause point in one
// word), so it cannot be lost to a Receive that is deciding a gate at the same moment.
STDMETHODIMP ZVDVBuffer::PauseCapture()
{
    ZvTrace("[DVBuffer] PauseCapture\n");
    if (m_pInputPin)
        m_pInputPin->RequestPause();
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::ResumeCapture()
{
    ZvTrace("[DVBuffer] ResumeCapture\n");
    if (m_pInputPin)
        m_pInputPin->RequestResume();
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::SetNotifyWindow(HWND hWnd, UINT uMsg)
{
    ZvTrace("[DVBuffer] SetNotifyWindow %p %u\n", static_cast<void *>(hWnd), uMsg);
    m_hNotifyWnd.store(hWnd);
    m_uNotifyMsg.store(uMsg);
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::SetNotifyWindow2(HWND hWnd, UINT uMsg)
{
    ZvTrace("[DVBuffer] SetNotifyWindow2 %p %u\n", static_cast<void *>(hWnd), uMsg);
    m_hNotifyWnd2.store(hWnd);
    m_uNotifyMsg2.store(uMsg);
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::GetFrameCounts(LONG *pnReceived, LONG *pnDelivered)
{
    if (!pnReceived || !pnDelivered)
        return E_POINTER;
    *pnReceived = m_pInputPin ? m_pInputPin->m_nReceived.load() : 0;
    *pnDelivered = m_pOutputPin ? m_pOutputPin->m_nDelivered.load() : 0;
    return S_OK;
}

// The counters are always cleared. The queue and the halves are reset only when no
// capture run is in progress: the filter is stopped, or the writer of this run has
// ended and the output side has taken everything up to the end marker and out of the
// RAM tier. During a run
// that would lose or corrupt captured frames, and rebuild the queue under a worker
// waiting in it, so only the counters change (S_FALSE). A run in which the input pin
// was never activated (not connected) has no writer and never gets an end marker: it
// stays in progress until Stop.
STDMETHODIMP ZVDVBuffer::ResetBuffer()
{
    ZvTrace("[DVBuffer] ResetBuffer\n");
    if (m_pInputPin)
        m_pInputPin->m_nReceived.store(0);
    if (m_pOutputPin)
        m_pOutputPin->m_nDelivered.store(0);

    {
        // A state change in progress counts as a run in progress; never wait for it.
        CTryAutoLock lockRun(&m_csRunState);
        if (!lockRun.Owns())
            return S_FALSE;
        bool bIdle = IsStopped();
        if (!bIdle && m_pInputPin)
            bIdle = m_pInputPin->RunWriterEnded() && m_FileQueue.Count() == 0 && m_Run.m_Tier.Backlog() == 0;
        if (!bIdle)
            return S_FALSE;
        ResetQueue();
        if (m_pInputPin)
            m_pInputPin->ClearHalves();
        // An output worker waiting on the RAM tier's event looks at the rebuilt queue.
        m_Run.m_Tier.Wake();
    }
    Sleep(50);
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::SetDiscard(LONG bDiscard)
{
    ZvTrace("[DVBuffer] SetDiscard %ld\n", static_cast<long>(bDiscard));
    if (m_pInputPin)
        m_pInputPin->m_bDiscard.store(bDiscard);
    return S_OK;
}

namespace {

// The disk guard's figures: the free space now (the last measure less what the spill
// files took since), the reserve and limit, the spill files' bytes, and the seconds of
// capture that the room left holds at the stream's own rate.
void FillDiskGuard(const ZvRunStats &st, LONG lFrameSize, ZvDvSystem system, ZVDVBUFFER_STATS *ps)
{
    ps->nSpillBytes = st.SpillBytes();
    ps->nPeakSpillBytes = ZvRunStats::Get(st.nPeakSpillBytes);
    if (ps->nPeakSpillBytes < ps->nSpillBytes)
        ps->nPeakSpillBytes = ps->nSpillBytes; // a write counted, its peak not yet
    ps->nSpillReserveBytes = ZvRunStats::Get(st.nSpillReserveBytes);
    ps->nSpillLimitBytes = ZvRunStats::Get(st.nSpillLimitBytes);
    const bool bFreeKnown = st.SpillFreeBytes(ps->nSpillBytes, &ps->nSpillFreeBytes);
    if (!bFreeKnown) {
        // Not measured (the directory unusable, the volume not answering, no run yet):
        // unknown, which 0 free and 0 s left would misread as a full volume.
        ps->dwSpillFlags |= ZVDVBUFFER_SPILL_FREE_UNKNOWN;
        ps->nSpillFreeBytes = 0;
        ps->nSpillSecondsLeft = 0;
        return;
    }

    // Room for more capture: above the reserve, and under the limit when there is one.
    const uint64_t cbRoom =
        ZvSpillRoomOf(&ps->nSpillFreeBytes, ps->nSpillReserveBytes, ps->nSpillLimitBytes, ps->nSpillBytes)
            .Least();
    if (lFrameSize <= 0)
        return;
    // DV's DVINFO type carries no frame time: 25 frames a second for a 625/50 stream
    // (whatever its frame size), 30000/1001 for any other.
    const uint64_t cbFrame = static_cast<uint64_t>(lFrameSize);
    if (system == kZvDv625_50)
        ps->nSpillSecondsLeft = cbRoom / (cbFrame * 25);
    else
        ps->nSpillSecondsLeft = static_cast<uint64_t>(static_cast<double>(cbRoom) * 1001.0 /
                                                      (static_cast<double>(cbFrame) * 30000.0));
}

} // namespace

STDMETHODIMP ZVDVBuffer::GetStatistics(ZVDVBUFFER_STATS *pStats)
{
    if (!pStats)
        return E_POINTER;
    const DWORD cbSize = pStats->cbSize;
    if (cbSize < offsetof(ZVDVBUFFER_STATS, nOffered))
        return E_INVALIDARG;
    ZVDVBUFFER_STATS s = {};
    s.cbSize = cbSize < sizeof(s) ? cbSize : static_cast<DWORD>(sizeof(s));
    if (m_pInputPin) {
        const ZvRunStats &st = m_pInputPin->m_Stats;
        auto get = [](const ZvRunStats::Counter &c) { return ZvRunStats::Get(c); };
        // The later stages first: a figure read later never falls behind one read
        // earlier, so no backlog comes out negative. The RAM tier's frames out come
        // before the delivered and discarded figures that count them.
        const uint64_t nTierOut = st.nTierOut.load(std::memory_order_acquire);
        const uint64_t cbTierOut = get(st.nTierOutBytes);
        s.nDelivered = st.nDelivered.load(std::memory_order_acquire);
        const uint64_t cbDelivered = get(st.nDeliveredBytes);
        s.nDiscarded = st.nDiscarded.load(std::memory_order_acquire);
        const uint64_t cbDiscarded = get(st.nDiscardedBytes);
        s.dwDiscardReason = st.dwDiscardReason.load(std::memory_order_relaxed);
        s.nBytesWritten = get(st.nBytesWritten);
        const uint64_t nWritten = get(st.nWrittenFrames);
        s.nWriteLost = get(st.nWriteLost);
        const uint64_t nTaken = st.nWriterFrames.load(std::memory_order_acquire);
        const uint64_t cbTaken = st.nWriterBytes.load(std::memory_order_acquire);
        // Offered and its four classes as of one moment, so they always add up.
        const ZvRunStats::Classes classes = st.ReadClasses();
        s.nStored = classes.nStored;
        const uint64_t cbStored = get(st.nStoredBytes);
        s.nDropped = classes.nDropped;
        s.nIgnored = classes.nIgnored;
        s.nSkipped = classes.nSkipped;
        s.nOffered = classes.nOffered;
        s.nRamFrames = s.nStored > nTaken ? s.nStored - nTaken : 0;
        s.nRamBytes = cbStored > cbTaken ? cbStored - cbTaken : 0;
        // Still in the spill files: written, and neither delivered nor discarded, less
        // what of those came out of the RAM tier.
        const uint64_t nDelivOrDisc = s.nDelivered + s.nDiscarded;
        const uint64_t cbDelivOrDisc = cbDelivered + cbDiscarded;
        const uint64_t nOut = nDelivOrDisc > nTierOut ? nDelivOrDisc - nTierOut : 0;
        const uint64_t cbOut = cbDelivOrDisc > cbTierOut ? cbDelivOrDisc - cbTierOut : 0;
        s.nDiskFrames = nWritten > nOut ? nWritten - nOut : 0;
        s.nDiskBytes = s.nBytesWritten > cbOut ? s.nBytesWritten - cbOut : 0;
        s.nPeakRamFrames = get(st.nPeakRamFrames);
        s.nPeakRamBytes = get(st.nPeakRamBytes);
        s.nPeakDiskFrames = get(st.nPeakDiskFrames);
        s.nPeakDiskBytes = get(st.nPeakDiskBytes);
        s.nFilesCreated = get(st.nFilesCreated);
        s.nFilesQueued = get(st.nFilesQueued);
        s.nFilesDeleted = get(st.nFilesDeleted);
        s.nWriteFailures = get(st.nWriteFailures);
        s.dwLastWriteError = st.dwLastWriteError.load(std::memory_order_relaxed);
        s.dwLastTimecode = st.dwLastTimecode.load(std::memory_order_relaxed);
        s.nNoTimecode = get(st.nNoTimecode);
        s.nTimecodeBreaks = get(st.nTimecodeBreaks);
        s.nBreaks = st.CopyBreaks(s.aBreaks);
        s.nReserveLost = get(st.nReserveLost);
        s.nPausesWithoutTimecode = get(st.nPausesWithoutTimecode);
        // The RAM tier: in, less out (read first, so the backlog never comes out negative).
        const uint64_t nTierIn = get(st.nTierIn);
        const uint64_t cbTierIn = get(st.nTierInBytes);
        s.nTierFrames = nTierIn > nTierOut ? nTierIn - nTierOut : 0;
        s.nTierBytes = cbTierIn > cbTierOut ? cbTierIn - cbTierOut : 0;
        s.nPeakTierFrames = get(st.nPeakTierFrames);
        s.nPeakTierBytes = get(st.nPeakTierBytes);
        s.nTierCapacityBytes = get(st.nTierCapacityBytes);
        FillDiskGuard(st, m_lFrameSize.load(), m_Run.StreamSystem(), &s);
        s.nSegments = m_Run.m_Tape.Segments();
        s.nDamagedFrames = m_Run.m_Tape.DamagedFrames();
        s.nConcealedBlocks = m_Run.m_Tape.ConcealedBlocks();
    }
    memcpy(pStats, &s, s.cbSize);
    return S_OK;
}

namespace {

// Frames lost by the buffer itself (dropped at its input, lost to a failed write, held
// back by the disk guard, discarded from the spill files when delivery ended first),
// and frames it kept, read so that kept never counts a frame lost later (losses are
// read first).
void ReadDropCounts(const ZVDVBufferInputPin *pIn, uint64_t *pnDropped, uint64_t *pnKept)
{
    *pnDropped = 0;
    *pnKept = 0;
    if (!pIn)
        return;
    const ZvRunStats &st = pIn->m_Stats;
    const uint64_t nLost = ZvRunStats::Get(st.nWriteLost) + ZvRunStats::Get(st.nReserveLost) +
                           st.nDiscarded.load(std::memory_order_acquire);
    const uint64_t nStored = ZvRunStats::Get(st.nStored);
    *pnDropped = nLost + ZvRunStats::Get(st.nDropped);
    *pnKept = nStored > nLost ? nStored - nLost : 0;
}

long ClampLong(uint64_t n)
{
    return n > 0x7FFFFFFFULL ? 0x7FFFFFFF : static_cast<long>(n);
}

} // namespace

STDMETHODIMP ZVDVBuffer::GetNumDropped(long *plDropped)
{
    if (!plDropped)
        return E_POINTER;
    uint64_t nDropped, nKept;
    ReadDropCounts(m_pInputPin, &nDropped, &nKept);
    *plDropped = ClampLong(nDropped);
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::GetNumNotDropped(long *plNotDropped)
{
    if (!plNotDropped)
        return E_POINTER;
    uint64_t nDropped, nKept;
    ReadDropCounts(m_pInputPin, &nDropped, &nKept);
    *plNotDropped = ClampLong(nKept);
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::GetDroppedInfo(long lSize, long *plArray, long *plNumCopied)
{
    if (!plArray || !plNumCopied)
        return E_POINTER;
    if (lSize <= 0)
        return E_INVALIDARG;
    // The run's first lost frames, ascending, whatever lost them.
    long n = 0;
    if (m_pInputPin) {
        uint64_t aFrames[ZvRunStats::kDropListSize];
        const int nMax =
            lSize < ZvRunStats::kDropListSize ? static_cast<int>(lSize) : ZvRunStats::kDropListSize;
        n = m_pInputPin->m_Stats.ReadDropList(aFrames, nMax);
        for (long i = 0; i < n; ++i)
            plArray[i] = ClampLong(aFrames[i]);
    }
    *plNumCopied = n;
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::GetAverageFrameSize(long *plAverageSize)
{
    if (!plAverageSize)
        return E_POINTER;
    *plAverageSize = 0;
    if (m_pInputPin) {
        const ZvRunStats &st = m_pInputPin->m_Stats;
        const uint64_t cb = ZvRunStats::Get(st.nStoredBytes);
        const uint64_t n = ZvRunStats::Get(st.nStored);
        if (n > 0)
            *plAverageSize = ClampLong(cb / n);
    }
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::GetSegments(ULONG nFirst, ULONG nCount, ZVDVBUFFER_SEGMENT *paSegments,
                                     ULONG *pnCopied, ULONG *pnTotal)
{
    if (!pnCopied || !pnTotal || (!paSegments && nCount > 0))
        return E_POINTER;
    *pnCopied = m_Run.m_Tape.CopySegments(nFirst, nCount, paSegments, pnTotal);
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::GetDamagedFrames(ULONG nFirst, ULONG nCount, ZVDVBUFFER_DAMAGED_FRAME *paFrames,
                                          ULONG *pnCopied, ULONG *pnTotal)
{
    if (!pnCopied || !pnTotal || (!paFrames && nCount > 0))
        return E_POINTER;
    *pnCopied = m_Run.m_Tape.CopyDamaged(nFirst, nCount, paFrames, pnTotal);
    return S_OK;
}
