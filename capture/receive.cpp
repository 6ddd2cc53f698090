// ZVDVBufferInputPin::Receive: every captured frame enters here, on the upstream
// streaming thread. It never waits and never allocates: one copy into the filling
// half, a test of m_hBufFreeEvent for the half switch, the timecode
// gate of a paused or resuming capture, and the run's figures (ZvRunStats: relaxed
// stores of counters only Receive writes, the timecode read and the break check).
// Drop bursts, timecode breaks and pauses without a timecode go to the spill writer's
// event mailboxes (ZvRunEvents), which post them: Receive never calls into the graph.
#include "capture/input_pin.h"

#include "base/result.h"
#include "base/trace.h"
#include "capture/dv_timecode.h"

#include <vfwmsgs.h>

#include <cstring>

STDMETHODIMP ZVDVBufferInputPin::Receive(IMediaSample *pSample)
{
    ZvTrace("[DVBuffer] InputPin Receive\n");
    CAutoLock lock(m_pReceiveLock);

    // Outside an activation (or without halves) nothing may touch a half.
    if (!m_bActive || !m_pWriteBuf)
        return VFW_E_WRONG_STATE;
    if (m_bStop.load() || m_bDiscard.load()) {
        if (pSample)
            m_Stats.CountFrame(m_Stats.nIgnored);
        m_bHavePrevTimecode = false;
        AfterFrame(false);
        return S_OK;
    }
    if (!pSample)
        return E_POINTER;

    BYTE *pData = nullptr;
    RETURN_IF_FAILED(pSample->GetPointer(&pData));
    if (!pData)
        return E_POINTER;

    // Never read past the sample's own buffer; a short sample is padded with zeros.
    const LONG lFrameSize = m_lFrameSize.load();
    LONG cbData = pSample->GetSize();
    if (cbData < 0)
        cbData = 0;
    if (cbData > lFrameSize)
        cbData = lFrameSize;

    // This frame's number in the run (for the drop list); nOffered counts it together
    // with its class, below.
    const uint64_t nFrameNo = ZvRunStats::Get(m_Stats.nOffered);
    const ZvDvSystem system = FrameSystem(pData, cbData);

    // The pause and resume gates, only while capture is not plain capturing.
    if (m_PauseState.load().nMode != kCapturing) {
        bool bWake = false;
        bool bSkipped = false;
        bool bUnreadable = false;
        const bool bStore = PassPauseGates(pData, cbData, system, &bWake, &bSkipped, &bUnreadable);
        if (bUnreadable)
            NotePauseWithoutTimecode(nFrameNo);
        if (bWake)
            m_hWriteEvent.Set();
        if (!bStore) {
            m_Stats.CountFrame(bSkipped ? m_Stats.nSkipped : m_Stats.nIgnored);
            m_bHavePrevTimecode = false;
            AfterFrame(false);
            return S_OK;
        }
    }

    // Half switch, as soon as the writer has given the other half back and the filling
    // half holds a frame.
    if (m_hBufFreeEvent.IsSet() && m_nFrames > 0) {
        m_hBufFreeEvent.Reset();
        ZvTraceSilent("[DVBuffer][SwitchBuffer]\n");
        BYTE *pHanded;
        if (m_nActiveBuf == 1) {
            m_pWriteBuf = m_pBuf2;
            pHanded = m_pBuf1;
            m_nActiveBuf = 2;
        } else {
            m_pWriteBuf = m_pBuf1;
            pHanded = m_pBuf2;
            m_nActiveBuf = 1;
        }
        m_pFullBuf = pHanded;
        m_nFullFrames = static_cast<LONG>(m_nFrames);
        m_lFullFrameSize = lFrameSize;
        m_bHalfPending.store(1); // published before the writer can wake
        m_hWriteEvent.Set();
        m_nFrames = 0;
    }

    ZvTraceSilent("[DVBuffer] Copy memory\n");
    // Store, or drop when the filling half is full and the writer still busy. The
    // byte test keeps the copy inside the half whatever the frame size became.
    const ULONGLONG cbEnd = (static_cast<ULONGLONG>(m_nFrames) + 1) * static_cast<ULONGLONG>(lFrameSize);
    if (m_nFrames < m_nBufFrames && lFrameSize > 0 && cbEnd <= m_cbHalf) {
        BYTE *pSlot = m_pWriteBuf + static_cast<size_t>(m_nFrames) * static_cast<size_t>(lFrameSize);
        memcpy(pSlot, pData, static_cast<size_t>(cbData));
        if (cbData < lFrameSize)
            memset(pSlot + cbData, 0, static_cast<size_t>(lFrameSize - cbData));
        m_nReceived.fetch_add(1);
        (m_nActiveBuf == 1 ? m_aFrameNo1 : m_aFrameNo2)[m_nFrames] = nFrameNo;
        ++m_nFrames;
        CountStored(lFrameSize);
        CheckTimecode(pData, cbData, system, nFrameNo, true);
        AfterFrame(false);
        // The run's first stored frame: the other half is still empty and may be
        // filled next. Keyed on the run, not on m_nReceived, which a reset clears.
        if (!m_bFirstStored) {
            m_bFirstStored = true;
            m_hBufFreeEvent.Set();
        }
    } else {
        m_Stats.CountFrame(m_Stats.nDropped);
        m_Stats.NoteDrops(nFrameNo, 1);
        const int nTimecode = CheckTimecode(pData, cbData, system, nFrameNo, false);
        if (!m_bInDropBurst) {
            m_bInDropBurst = true;
            m_nBurstFrames = 0;
            m_nBurstTimecode = nTimecode;
        }
        ++m_nBurstFrames;
        AfterFrame(true);
    }
    return S_OK;
}

void ZVDVBufferInputPin::EndDropBurst()
{
    if (!m_bInDropBurst)
        return;
    m_Events.m_Dropped.Record(1, m_nBurstFrames, m_nBurstTimecode);
    m_bInDropBurst = false;
}

void ZVDVBufferInputPin::AfterFrame(bool bDropped)
{
    if constexpr (!kZvRunStats)
        return; // the benchmark's build without the run's figures posts nothing either
    // A burst ends at the first frame after it that the buffer did not drop.
    if (!bDropped)
        EndDropBurst();
    ZvRunEvents &ev = m_Events;
    if (!ev.m_Dropped.Holding() && !ev.m_Breaks.Holding() && !ev.m_UnreadablePauses.Holding())
        return;
    // Into an empty slot only: the writer is woken once, and until it posts (at most
    // four times a second per code) what follows is summed here.
    const bool bDroppedPublished = ev.m_Dropped.Publish();
    const bool bBreaksPublished = ev.m_Breaks.Publish();
    const bool bPausesPublished = ev.m_UnreadablePauses.Publish();
    if (bDroppedPublished || bBreaksPublished || bPausesPublished)
        m_hWriteEvent.Set();
}

ZvDvSystem ZVDVBufferInputPin::FrameSystem(const BYTE *pData, LONG cbData)
{
    const LONG nType = m_nTypeSystem.load(std::memory_order_relaxed);
    if (nType != kZvDvUnknown)
        return static_cast<ZvDvSystem>(nType);
    const ZvDvSystem system = DvSystemOfFrame(pData, cbData);
    if (m_nFrameSystem.load(std::memory_order_relaxed) != system)
        m_nFrameSystem.store(system, std::memory_order_relaxed);
    return system;
}

void ZVDVBufferInputPin::NotePauseWithoutTimecode(uint64_t nFrameNo)
{
    if constexpr (!kZvRunStats)
        return;
    ZvRunStats::Bump(m_Stats.nPausesWithoutTimecode);
    // The event's param1: the frame's number in the run, low 32 bits.
    m_Events.m_UnreadablePauses.Record(1, 0, static_cast<LONG_PTR>(static_cast<DWORD>(nFrameNo)));
}

void ZVDVBufferInputPin::CountStored(LONG lFrameSize)
{
    if constexpr (!kZvRunStats)
        return;
    ZvRunStats &st = m_Stats;
    st.CountFrame(st.nStored);
    ZvRunStats::Bump(st.nStoredBytes, static_cast<uint64_t>(lFrameSize));
    // The writer's figures are read after ours were bumped: they never pass them.
    const uint64_t nRam = ZvRunStats::Get(st.nStored) - st.nWriterFrames.load(std::memory_order_acquire);
    const uint64_t cbRam = ZvRunStats::Get(st.nStoredBytes) - st.nWriterBytes.load(std::memory_order_acquire);
    ZvRunStats::Max(st.nPeakRamFrames, nRam);
    ZvRunStats::Max(st.nPeakRamBytes, cbRam);
}

int ZVDVBufferInputPin::CheckTimecode(const BYTE *pData, LONG cbData, ZvDvSystem system, uint64_t nFrameNo,
                                      bool bStored)
{
    if constexpr (!kZvRunStats)
        return -1;
    ZvRunStats &st = m_Stats;
    ZvDvTimecode tc;
    const bool bHas = ReadDVTimecode(pData, cbData, system, &tc);
    const int nTimecode = bHas ? PackTimecode(tc) : -1;
    if (bStored) {
        if (!bHas)
            ZvRunStats::Bump(st.nNoTimecode);
        else
            st.dwLastTimecode.store(static_cast<DWORD>(nTimecode), std::memory_order_relaxed);
    }
    if (m_bHavePrevTimecode) {
        bool bBreak;
        if (m_nPrevTimecode < 0 || nTimecode < 0)
            bBreak = m_nPrevTimecode != nTimecode; // with and without one: a break
        else
            bBreak =
                nTimecode != NextPackedTimecode(m_nPrevTimecode, TimecodeCountOf(system, m_bPrevDropFrame));
        if (bBreak) {
            ZvRunStats::Bump(st.nTimecodeBreaks);
            const DWORD n = st.nBreaks.load(std::memory_order_relaxed);
            if (n < ZVDVBUFFER_MAX_BREAKS) {
                st.aBreaks[n] = ZVDVBUFFER_BREAK{nFrameNo, m_nPrevTimecode, nTimecode};
                st.nBreaks.store(n + 1, std::memory_order_release);
            }
            m_Events.m_Breaks.Record(1, 0, nTimecode);
        }
    }
    m_bHavePrevTimecode = true;
    m_nPrevTimecode = nTimecode;
    m_bPrevDropFrame = bHas && tc.bDropFrame;
    return nTimecode;
}

// Pause gate: the first paused frame records the pause point and wakes the writer to
// cut the current spill file there; no paused frame is stored. A first paused frame
// without a readable timecode records kPausePointUnreadable: that pause cannot be
// resumed exactly, it is reported once (*pbUnreadable), and its resume continues with
// the next frame. Resume gate: a frame reaches a recorded pause point when its
// timecode lies at or up to 12 hours after it on the 24-hour circle (a rewind across
// midnight, a tape that runs past midnight); frames that do not reach it, and frames
// without a readable timecode, are skipped. The first one that reaches it returns to
// capturing and is stored.
// Each change is a compare-exchange against the state read: when a PauseCapture or
// ResumeCapture came in between, the exchange fails and the frame meets the new state.
bool ZVDVBufferInputPin::PassPauseGates(const BYTE *pData, LONG cbData, ZvDvSystem system, bool *pbWake,
                                        bool *pbSkipped, bool *pbUnreadable)
{
    bool bRead = false;
    bool bHasTimecode = false;
    int nTimecode = 0;
    PauseState s = m_PauseState.load();
    for (;;) {
        if (s.nMode == kCapturing)
            return true;
        if (s.nMode == kPaused && s.nTimecode != kNoPausePoint)
            return false; // paused at a recorded pause point
        if (!bRead) {
            bHasTimecode = ReadPackedDVTimecode(pData, cbData, &nTimecode, system);
            bRead = true;
        }
        if (s.nMode == kPaused) {
            const LONG nPoint = bHasTimecode ? nTimecode : kPausePointUnreadable;
            if (m_PauseState.compare_exchange_weak(s, PauseState{kPaused, nPoint})) {
                *pbWake = true;
                *pbUnreadable = !bHasTimecode;
                return false;
            }
        } else {
            if (s.nTimecode >= 0 && (!bHasTimecode || !TimecodeReached(nTimecode, s.nTimecode))) {
                *pbSkipped = true;
                return false;
            }
            if (m_PauseState.compare_exchange_weak(s, PauseState{kCapturing, kNoPausePoint}))
                return true;
        }
        // s now holds the state a host call left: decide again.
    }
}
