// One stored frame into the run's record of the tape: read (ZvReadDvFrame), decided
// (ZvDvSegmenter) and entered (ZvRunTape); and ZvTapeReader, which does it for every
// stored frame of a run, once and in the order they were stored. Tests and the
// benchmark call ZvRecordTapeFrame the same way.
#pragma once

#include "capture/dv_analysis.h"
#include "run/run.h"
#include "run/run_tape.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

// ZV_TAPE_ANALYSIS=0 leaves the spill writer's reading of the tape out (the run's lists
// stay empty). Only the benchmark's zvbench_notape is built so, to set Receive beside a
// writer that reads the tape against one that does not; the module and the tests
// always read it.
#ifndef ZV_TAPE_ANALYSIS
#define ZV_TAPE_ANALYSIS 1
#endif
constexpr bool kZvTapeAnalysis = ZV_TAPE_ANALYSIS != 0;

// Returns what the frame made of the record; *pInfo, when given, what it read.
ZvDvTapeStep ZvRecordTapeFrame(ZvDvSegmenter &segmenter, ZvRunTape &tape, const BYTE *pFrame, LONG cbFrame,
                               ZvDvSystem typeSystem, uint64_t nFrameNo, ZvDvFrameInfo *pInfo = nullptr);

// The reading of a run's stored frames for the tape's record, off the capture thread.
// The spill writer reads the frames of each half it takes, before it hands them on;
// the frames Receive stores straight into the RAM tier are read by whichever comes
// first, the output worker before it takes one or the writer when it is woken, and
// always before the writer reads a half stored after them. The lock makes the two one
// reader, so every frame is read once and in order, and before the output side can
// take it. The events the reading finds are held here and moved into the run's
// channels by the writer (TakeEvents), which posts them.
class ZvTapeReader {
  public:
    explicit ZvTapeReader(ZvRun &run) : m_Run(run) {}
    ZvTapeReader(const ZvTapeReader &) = delete;
    ZvTapeReader &operator=(const ZvTapeReader &) = delete;

    // A run's start, while no writer or worker runs.
    void Begin();
    // Any thread: the tier's frames that Receive stored and nobody read yet (the first
    // nAtMost of them). True when
    // the reading holds events for the writer and the writer sleeps without a post due
    // (WriterMayIdle): it is then to be woken to take and post them.
    bool ReadTier(uint64_t nAtMost = UINT64_MAX);
    // The writer: the tier's unread frames, then nFrames frames of a half (pFrameNo: their
    // run numbers), then, when given, nMore more (the final flush's filling half).
    void ReadHalf(const BYTE *pData, DWORD nFrames, LONG lFrameSize, const uint64_t *pFrameNo,
                  const BYTE *pMore = nullptr, DWORD nMore = 0, LONG lMoreSize = 0,
                  const uint64_t *pMoreNo = nullptr);
    // The writer: the events found since the last call, into the run's channels.
    void TakeEvents();
    // The writer, before it sleeps with no post due (else false): true when it may,
    // false when events came since its TakeEvents (it takes them first). From then
    // until its next wake-up, the reading of new events wakes it (ReadTier).
    bool WriterMayIdle();
    // The writer, before it sleeps until a post falls due: it takes the events then.
    void WriterWaitsForAPost() { m_bWriterIdle.store(false); }

  private:
    // Under m_lock:
    void ReadTierLocked(uint64_t nAtMost = UINT64_MAX);
    void ReadFramesLocked(const BYTE *pData, DWORD nFrames, LONG lFrameSize, const uint64_t *pFrameNo);

    ZvRun &m_Run;
    SRWLOCK m_lock = SRWLOCK_INIT;
    // Under m_lock:
    ZvDvSegmenter m_Segmenter; // this run's
    ZvEventFigure m_SegmentStarts;
    ZvEventFigure m_Damaged;
    std::atomic<bool> m_bEventsHeld{false}; // set under m_lock; a hint for TakeEvents
    std::atomic<bool> m_bWriterIdle{false}; // the writer sleeps with no post due
};
