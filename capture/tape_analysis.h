// One stored frame into the run's record of the tape: read (ZvReadDvFrame), decided
// (ZvDvSegmenter) and entered (ZvRunTape). The spill writer calls it for every stored
// frame it takes; tests and the benchmark call it the same way.
#pragma once

#include "capture/dv_analysis.h"
#include "run/run_tape.h"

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
