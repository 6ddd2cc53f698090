// One stored frame into the run's record of the tape: read (ZvReadDvFrame), decided
// (ZvDvSegmenter) and entered (ZvRunTape). The spill writer calls it for every stored
// frame it takes; tests and the benchmark call it the same way.
#pragma once

#include "capture/dv_analysis.h"
#include "run/run_tape.h"

// Returns what the frame made of the record; *pInfo, when given, what it read.
ZvDvTapeStep ZvRecordTapeFrame(ZvDvSegmenter &segmenter, ZvRunTape &tape, const BYTE *pFrame, LONG cbFrame,
                               ZvDvSystem typeSystem, uint64_t nFrameNo, ZvDvFrameInfo *pInfo = nullptr);
