// The reading of the tape: every stored frame, once and in order, off the capture
// thread (Receive never reads more than the timecode). See dv_analysis.h for
// what is read and decided, run/run_tape.h for where it goes.
#include "capture/tape_analysis.h"

// Parses each stored frame into a ZvDvFrameInfo, has the segmenter decide what it means after the
// frames before it, and enters the result in the run's tape record. ReadFramesLocked drives this
// alike for RAM tier frames and for halves, summing its finds in two figures under m_lock until
// TakeEvents moves them on. Two atomic flags settle between reader and writer who must act on new
// events. Begin comes first, because the segmenter carries state from frame to frame.
ZvDvTapeStep ZvRecordTapeFrame(ZvDvSegmenter &segmenter, ZvRunTape &tape, const BYTE *pFrame, LONG cbFrame,
                               ZvDvSystem typeSystem, uint64_t nFrameNo, ZvDvFrameInfo *pInfo)
{
    ZvDvFrameInfo f;
    ZvReadDvFrame(pFrame, cbFrame, typeSystem, &f);
    const ZvDvTapeStep step = segmenter.Next(nFrameNo, f);
    ZVDVBUFFER_SEGMENT segment;
    if (step.dwReasons)
        segment = ZvDvSegmentOf(nFrameNo, f, step.dwReasons);
    ZVDVBUFFER_DAMAGED_FRAME damaged = {};
    if (step.dwFaults) {
        damaged.nFrame = nFrameNo;
        damaged.nTimecode = f.nTimecode;
        damaged.nConcealedBlocks = f.nConcealedBlocks;
        damaged.dwFaults = step.dwFaults;
    }
    // Called for every frame, even one with neither reasons nor faults; segment is filled only
    // when there are reasons, so a null pointer goes in its place otherwise.
    tape.Frame(step.dwReasons ? &segment : nullptr, f.nTimecode, f.dwAspect, f.nSampleRate, f.wBitsPerSample,
               f.nChannels, step.dwFaults ? &damaged : nullptr);
    if (pInfo)
        *pInfo = f;
    return step;
}

void ZvTapeReader::Begin()
{
    m_Segmenter.Reset();
    m_SegmentStarts = ZvEventFigure{};
    m_Damaged = ZvEventFigure{};
    m_bEventsHeld.store(false);
    m_bWriterIdle.store(false);
}

bool ZvTapeReader::ReadTier(uint64_t nAtMost)
{
    // A shortcut without the lock: ReadTierLocked counts again under it, so frames another thread
    // read meanwhile are not read twice.
    if (!m_Run.m_Tier.Enabled() || m_Run.m_Tier.Unread() == 0)
        return false;
    AcquireSRWLockExclusive(&m_lock);
    ReadTierLocked(nAtMost);
    const bool bEvents = m_bEventsHeld.load();
    ReleaseSRWLockExclusive(&m_lock);
    // The writer is woken only when it sleeps with no post due: one that waits for a
    // post's turn (at most four a second per code) takes these then.
    return bEvents && m_bWriterIdle.exchange(false);
}

void ZvTapeReader::ReadHalf(const BYTE *pData, DWORD nFrames, LONG lFrameSize, const uint64_t *pFrameNo,
                            const BYTE *pMore, DWORD nMore, LONG lMoreSize, const uint64_t *pMoreNo)
{
    AcquireSRWLockExclusive(&m_lock);
    ReadTierLocked();
    ReadFramesLocked(pData, nFrames, lFrameSize, pFrameNo);
    // Without a second half pMore is null and this returns at once.
    ReadFramesLocked(pMore, nMore, lMoreSize, pMoreNo);
    ReleaseSRWLockExclusive(&m_lock);
}

void ZvTapeReader::TakeEvents()
{
    // A stale false only delays the events: WriterMayIdle checks the flag again before the writer
    // sleeps.
    if (!m_bEventsHeld.load(std::memory_order_relaxed))
        return;
    AcquireSRWLockExclusive(&m_lock);
    m_Run.m_Events.AddFigure(ZvRunEvents::kSegmentStart, m_SegmentStarts);
    m_Run.m_Events.AddFigure(ZvRunEvents::kDamagedFrames, m_Damaged);
    m_SegmentStarts = ZvEventFigure{};
    m_Damaged = ZvEventFigure{};
    m_bEventsHeld.store(false, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&m_lock);
}

bool ZvTapeReader::WriterMayIdle()
{
    // The store must precede the load. ReadFramesLocked sets m_bEventsHeld before ReadTier tests
    // m_bWriterIdle, so at least one side sees the other's flag; swapped, both could miss and the
    // events would wait.
    m_bWriterIdle.store(true);
    if (!m_bEventsHeld.load())
        return true;
    m_bWriterIdle.store(false);
    return false;
}

void ZvTapeReader::ReadTierLocked(uint64_t nAtMost)
{
    ZvRamTier &tier = m_Run.m_Tier;
    if (!tier.Enabled())
        return;
    const uint64_t nUnread = tier.Unread();
    // With 5 unread and nAtMost 2, frames 0 and 1 are read and 3 stay unread.
    const uint64_t n = nUnread < nAtMost ? nUnread : nAtMost;
    const LONG lFrameSize = tier.FrameSize();
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t nFrameNo = 0;
        const BYTE *pFrame = tier.FrameAt(i, &nFrameNo);
        ReadFramesLocked(pFrame, 1, lFrameSize, &nFrameNo);
    }
    // Marked after the loop, since FrameAt counts from the first unread frame. This also runs when
    // the analysis is compiled out, so the tier's frames still count as read.
    tier.MarkRead(n);
}

void ZvTapeReader::ReadFramesLocked(const BYTE *pData, DWORD nFrames, LONG lFrameSize,
                                    const uint64_t *pFrameNo)
{
    if constexpr (!kZvTapeAnalysis)
        return;
    if (!pData || !pFrameNo || lFrameSize <= 0)
        return;
    const ZvDvSystem typeSystem =
        static_cast<ZvDvSystem>(m_Run.m_nTypeSystem.load(std::memory_order_relaxed));
    for (DWORD i = 0; i < nFrames; ++i) {
        const BYTE *pFrame = pData + static_cast<size_t>(i) * static_cast<size_t>(lFrameSize);
        ZvDvFrameInfo f;
        const ZvDvTapeStep step =
            ZvRecordTapeFrame(m_Segmenter, m_Run.m_Tape, pFrame, lFrameSize, typeSystem, pFrameNo[i], &f);
        if (step.dwReasons)
            m_SegmentStarts.Add(ZvEventFigure{1, 0, 0, 0, step.dwReasons});
        if (step.dwFaults)
            m_Damaged.Add(ZvEventFigure{1, 0, f.nTimecode, f.nTimecode, 0});
        if (step.dwReasons || step.dwFaults)
            m_bEventsHeld.store(true); // sequentially consistent: see WriterMayIdle
    }
}
