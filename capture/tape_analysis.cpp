// The spill writer's reading of the tape: every stored frame the writer takes, once, on
// the writer thread (Receive never reads more than the timecode). See dv_analysis.h for
// what is read and decided, run/run_tape.h for where it goes.
#include "capture/tape_analysis.h"

#include "capture/input_pin.h"
#include "capture/spill_writer.h"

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
    tape.Frame(step.dwReasons ? &segment : nullptr, f.nTimecode, f.dwAspect, f.nSampleRate, f.wBitsPerSample,
               f.nChannels, step.dwFaults ? &damaged : nullptr);
    if (pInfo)
        *pInfo = f;
    return step;
}

void SpillWriter::AnalyseFrames(const BYTE *pData, DWORD nFrames, LONG lFrameSize, const uint64_t *pFrameNo)
{
    if constexpr (!kZvTapeAnalysis)
        return;
    if (!pData || !pFrameNo || lFrameSize <= 0)
        return;
    const ZvDvSystem typeSystem =
        static_cast<ZvDvSystem>(m_pPin->m_Run.m_nTypeSystem.load(std::memory_order_relaxed));
    ZvRunTape &tape = m_pPin->m_Run.m_Tape;
    ZvRunEvents &events = m_pPin->m_Events;
    for (DWORD i = 0; i < nFrames; ++i) {
        const BYTE *pFrame = pData + static_cast<size_t>(i) * static_cast<size_t>(lFrameSize);
        ZvDvFrameInfo f;
        const ZvDvTapeStep step =
            ZvRecordTapeFrame(m_Segmenter, tape, pFrame, lFrameSize, typeSystem, pFrameNo[i], &f);
        if (step.dwReasons)
            events.Add(ZvRunEvents::kSegmentStart, 1, 0, 0, step.dwReasons);
        if (step.dwFaults)
            events.Add(ZvRunEvents::kDamagedFrames, 1, 0, f.nTimecode);
    }
}

void SpillWriter::AnalyseFinal(const BYTE *pPending, DWORD nPending, LONG lPendingSize, const BYTE *pData,
                               DWORD nFrames, LONG lFrameSize)
{
    AnalyseFrames(pPending, nPending, lPendingSize, m_pPin->FrameNumbers(pPending));
    AnalyseFrames(pData, nFrames, lFrameSize, m_pPin->FrameNumbers(pData));
}
