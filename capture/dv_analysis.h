// Reads a stored DV frame's own record of the tape out of its DIF blocks (the recording
// date and time, the recording start flag, the audio mode, the aspect, the damage the
// deck reports), and decides from one frame to the next where a new recording starts.
// Pure functions and a plain state machine (no filter state, no lock), so the tests and
// the tools read tapes as the buffer does. The spill writer thread runs them, once per
// stored frame; Receive never does.
//
// Where the packs are: every DIF block names its section and DIF sequence in its first
// two bytes, and the reader goes by those, not by fixed offsets. A subcode block holds
// six sync blocks, each with one pack at its bytes 3..7; a VAUX block holds 15 packs from
// byte 3; an audio block holds one AAUX pack at byte 3. A pack is a header byte and four
// data bytes PC1..PC4; header 0xFF is "no information".
#pragma once

#include "ZVDVBuffer.h"
#include "run/dv_system.h"

#include <windows.h>

#include <cstdint>

// What one frame says of itself.
struct ZvDvFrameInfo {
    ZvDvSystem system = kZvDvUnknown; // the connected type's, else the frame's header block's
    int nTimecode = -1;               // packed (dv_timecode.h), -1 for none
    bool bDropFrame = false;          // the time code pack's drop-frame flag
    // Recording date and time: VAUX 0x62/0x63, else the subcode's copies, else the AAUX
    // ones (0x52/0x53). Both packs must read; the two-digit year means 1970..2069.
    bool bRecTime = false;
    SYSTEMTIME stRecorded = {}; // wYear 0 when !bRecTime; no day of week, no milliseconds
    LONGLONG nRecSeconds = 0;   // the same as seconds since 1970-01-01 00:00:00
    // The recording start flag: REC ST (bit 7 of PC2) 0 in a VAUX source control pack
    // (0x61) or an AAUX source control pack (0x51) of the frame.
    bool bRecStart = false;
    DWORD dwAspect = ZVDVBUFFER_ASPECT_UNKNOWN; // DISP of the VAUX source control pack
    // The AAUX source pack (0x50) of the first half of the DIF sequences (else the
    // second's): SMP and QU of PC4, and the channels of both halves' packs (CHN of PC2:
    // one or two channels per audio block, in each half whose AUDIO MODE is not 0xF).
    // All 0 when no source pack reads.
    DWORD nSampleRate = 0;
    WORD wBitsPerSample = 0;
    WORD nChannels = 0;
    // Damage: video DIF blocks whose STA (upper nibble of byte 3) says an error was
    // concealed (0010, 0100, 0110, 1010, 1100, 1110; 0111 and 1111, an error left in
    // the block, are not concealments), and the ZVDVBUFFER_DAMAGE_* faults the frame
    // shows by itself (AUDIO_MISSING: a half of the sequences without an AAUX source
    // pack; SUBCODE_MISSING: no readable time code pack in any sync block; GARBLED: a
    // pack of that kind whose fields are invalid, or that disagrees with its copies).
    DWORD nConcealedBlocks = 0;
    DWORD dwFaults = 0;
};

// Reads the frame's DIF blocks, at most cbFrame bytes (whole 80-byte blocks only).
// typeSystem: the connected type's system, kZvDvUnknown for the frame's own.
void ZvReadDvFrame(const BYTE *pFrame, LONG cbFrame, ZvDvSystem typeSystem, ZvDvFrameInfo *pInfo);

// ZVDVBUFFER_SEGMENT.dwSystem for a system: 525, 625, 0.
DWORD ZvDvSystemNumber(ZvDvSystem system);

// What one stored frame makes of the run's record.
struct ZvDvTapeStep {
    DWORD dwReasons = 0; // ZVDVBUFFER_SEGMENT_*: the frame starts a segment (0: it continues one)
    DWORD dwFaults = 0;  // ZVDVBUFFER_DAMAGE_*: the frame is damaged (0: it is not)
};

// Decides, frame by frame in the order they were stored, where segments start and which
// frames are damaged. A segment starts at the run's first stored frame, and at a frame
// that:
//  - carries the recording start flag where the stored frame before it did not (a deck
//    may set it in several frames at a recording's start: one start);
//  - has a recording date and time earlier than the last frame with one by more than
//    one second, or later by more than the video between them (their run frame
//    numbers' distance at the frame rate) and one second: the packs' resolution is a
//    second, and a writer's clock may step back by one within a recording (libdv's);
//  - breaks the timecode: both it and the stored frame before it have one, that one is
//    the frame just before it in the run (a frame not stored in between restarts the
//    comparison), and its label is not the one that follows (TimecodeCountOf,
//    NextPackedTimecode). A frame without a timecode starts nothing: it is damage when
//    the run's frames had one before;
//  - has another audio mode, aspect or DV system than the last frame that named one.
// A frame's missing packs count as damage only once the run has seen frames with them
// (a source that never writes audio or timecode is not damaged in every frame).
class ZvDvSegmenter {
  public:
    void Reset() { *this = ZvDvSegmenter(); }
    ZvDvTapeStep Next(uint64_t nFrameNo, const ZvDvFrameInfo &f);

  private:
    bool m_bHavePrev = false;
    uint64_t m_nPrevFrameNo = 0;
    int m_nPrevTimecode = -1;
    bool m_bPrevDropFrame = false;
    bool m_bPrevRecStart = false;
    bool m_bHaveRecTime = false; // the last frame with a recording date and time:
    LONGLONG m_nRecSeconds = 0;
    uint64_t m_nRecFrameNo = 0;
    ZvDvSystem m_system = kZvDvUnknown; // the last named ones
    DWORD m_dwAspect = ZVDVBUFFER_ASPECT_UNKNOWN;
    DWORD m_nSampleRate = 0;
    WORD m_wBits = 0;
    WORD m_nChannels = 0;
    bool m_bSeenAudio = false;
    bool m_bSeenSubcode = false;
};

// The segment entry a frame starts (nFrames 1).
ZVDVBUFFER_SEGMENT ZvDvSegmentOf(uint64_t nFrameNo, const ZvDvFrameInfo &f, DWORD dwReasons);
