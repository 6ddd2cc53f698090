// ZVDVBufferInputPin::Receive: every captured frame enters here, on the upstream
// streaming thread. It never waits and never allocates: one copy into the filling
// half (with the RAM tier, into the tier's next slot while it may take the frame), a
// test of m_hBufFreeEvent for the half switch, and the timecode gate of a
// paused or resuming capture. Each frame then goes to the run (ZvRun) by its class,
// in one call: the figures (relaxed stores of counters only Receive writes) and the
// events (drop bursts, timecode breaks and pauses without a timecode, into the spill
// writer's mailboxes, which post them: Receive never calls into the graph).
#include "capture/input_pin.h"

#include "base/frame_copy.h"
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
        NotStored(pSample ? &m_Stats.nIgnored : nullptr);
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
    const uint64_t nFrameNo = m_Run.NextFrameNumber();
    const ZvDvSystem system = FrameSystem(pData, cbData);

    // The pause and resume gates, only while capture is not plain capturing.
    if (m_PauseState.load().nMode != kCapturing) {
        bool bWake = false;
        bool bSkipped = false;
        bool bUnreadable = false;
        const bool bStore = PassPauseGates(pData, cbData, system, &bWake, &bSkipped, &bUnreadable);
        if (bUnreadable)
            m_Run.PauseWithoutTimecode(nFrameNo);
        WakeWriterIf(bWake);
        if (!bStore) {
            NotStored(bSkipped ? &m_Stats.nSkipped : &m_Stats.nIgnored);
            return S_OK;
        }
    }

    // With the RAM tier, straight into it while it may take the frame.
    if (m_Run.m_Tier.Enabled() && StoreInTier(pData, cbData, lFrameSize, nFrameNo, system))
        return S_OK;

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
    if (m_nFrames < m_nBufFrames.load(std::memory_order_relaxed) && lFrameSize > 0 && cbEnd <= m_cbHalf) {
        BYTE *pSlot = m_pWriteBuf + static_cast<size_t>(m_nFrames) * static_cast<size_t>(lFrameSize);
        ZvCopyFrame(pSlot, pData, static_cast<size_t>(cbData));
        if (cbData < lFrameSize)
            memset(pSlot + cbData, 0, static_cast<size_t>(lFrameSize - cbData));
        m_nReceived.fetch_add(1);
        (m_nActiveBuf == 1 ? m_aFrameNo1 : m_aFrameNo2)[m_nFrames] = nFrameNo;
        ++m_nFrames;
        WakeWriterIf(m_Run.FrameStored(nFrameNo, lFrameSize, ReadTimecode(pData, cbData, system)));
        // The run's first stored frame: the other half is still empty and may be
        // filled next. Keyed on the run, not on m_nReceived, which a reset clears.
        if (!m_bFirstStored) {
            m_bFirstStored = true;
            m_hBufFreeEvent.Set();
        }
    } else {
        WakeWriterIf(m_Run.FrameDropped(nFrameNo, ReadTimecode(pData, cbData, system)));
    }
    return S_OK;
}

bool ZVDVBufferInputPin::StoreInTier(const BYTE *pData, LONG cbData, LONG lFrameSize, uint64_t nFrameNo,
                                     ZvDvSystem system)
{
    ZvRamTier &tier = m_Run.m_Tier;
    // A half with the writer holds older frames, and so does a spill file the tier is
    // not open for: they reach the output side first.
    if (m_bFirstStored && !m_hBufFreeEvent.IsSet())
        return false;
    if (!m_bTierOpen.load(std::memory_order_acquire) || lFrameSize <= 0 || lFrameSize != tier.FrameSize())
        return false;
    if (m_nFrames > kTierCatchUpFrames || tier.Room() < m_nFrames + 1)
        return false;
    // The filling half's frames (stored while the tier was full or closed) go first.
    const size_t cbFrame = static_cast<size_t>(lFrameSize);
    const uint64_t *pHalfNo = FrameNumbers(m_pWriteBuf);
    for (DWORD i = 0; i < m_nFrames; ++i) {
        ZvCopyFrame(tier.StoreSlot(), m_pWriteBuf + i * cbFrame, cbFrame);
        tier.Commit(pHalfNo ? pHalfNo[i] : 0, m_Stats);
    }
    m_nFrames = 0;
    BYTE *pSlot = tier.StoreSlot();
    ZvCopyFrame(pSlot, pData, static_cast<size_t>(cbData));
    if (cbData < lFrameSize)
        memset(pSlot + cbData, 0, static_cast<size_t>(lFrameSize - cbData));
    tier.Commit(nFrameNo, m_Stats);
    m_nReceived.fetch_add(1);
    // It is read for the tape before the output side takes it: by the output worker,
    // woken for it when it waits, or else when it looks next. The writer reads them when
    // a few have piled up unread (the worker is stuck in a slow delivery), so that the
    // tape's record keeps up with the capture.
    if (!tier.WakeReaderIfWaiting() && tier.Unread() >= kTierUnreadForWriter)
        m_hWriteEvent.Set();
    WakeWriterIf(m_Run.FrameStored(nFrameNo, lFrameSize, ReadTimecode(pData, cbData, system)));
    return true;
}

ZvDvSystem ZVDVBufferInputPin::FrameSystem(const BYTE *pData, LONG cbData)
{
    const LONG nType = m_Run.m_nTypeSystem.load(std::memory_order_relaxed);
    if (nType != kZvDvUnknown)
        return static_cast<ZvDvSystem>(nType);
    const ZvDvSystem system = DvSystemOfFrame(pData, cbData);
    m_Run.NoteFrameSystem(system);
    return system;
}

ZvFrameTimecode ZVDVBufferInputPin::ReadTimecode(const BYTE *pData, LONG cbData, ZvDvSystem system)
{
    ZvFrameTimecode frame = {-1, false, -1};
    if constexpr (!kZvRunStats)
        return frame;
    ZvDvTimecode tc;
    const bool bHas = ReadDVTimecode(pData, cbData, system, &tc);
    frame.nTimecode = bHas ? PackTimecode(tc) : -1;
    if (m_bHavePrevTimecode) {
        if (m_nPrevTimecode < 0 || frame.nTimecode < 0)
            frame.bBreak = m_nPrevTimecode != frame.nTimecode; // with and without one: a break
        else
            frame.bBreak = frame.nTimecode !=
                           NextPackedTimecode(m_nPrevTimecode, TimecodeCountOf(system, m_bPrevDropFrame));
        frame.nPrevTimecode = m_nPrevTimecode;
    }
    m_bHavePrevTimecode = true;
    m_nPrevTimecode = frame.nTimecode;
    m_bPrevDropFrame = bHas && tc.bDropFrame;
    return frame;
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
