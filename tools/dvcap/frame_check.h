// The host's check of a capture: which frames of the source the stored stream should
// hold, and how the sink's per-frame hash list compares with them.
//
// A capture stores the source's frames in tape order: frames [0, P) before a pause at
// frame P, then, after a rewind to R and the resume, frames from max(P, R) on, up to the
// stop point T. So the expected stream is an ascending list of stretches of source
// frames. Where the host cannot know the exact frame at which a request took effect
// (a pause or stop requested while a frame was on its way, which in fast mode can be a
// few frames), the frames in question are optional; all others are required.
#pragma once

#include <windows.h>

#include "dv_clip.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dvcap {

// The source as the host knows it: the packed timecode and the hash of every frame.
class TapeIndex {
  public:
    // The generated clip (same options as the DV source's; nFrames 0: endless), or a
    // raw DV file whose timecodes are read at once, by the buffer's own reader, and
    // whose system is the one its first frame's DIF header names.
    HRESULT LoadClip(bool bPal, LONG nFrames, LONG nStartTimecode);
    HRESULT LoadFile(const std::wstring &path, LONG cbFrame);

    LONG Frames() const { return m_nFrames; } // 0: endless
    LONG FrameBytes() const { return m_cbFrame; }
    bool IsPal() const { return m_bPal; }
    // The packed timecode of frame n; -1 for a frame without a readable one (and for
    // a frame outside the source).
    LONG TimecodeOf(LONG n) const;
    bool HasTimecode(LONG n) const { return TimecodeOf(n) >= 0; }
    // Frames that carry a readable timecode (all of a generated clip's).
    LONG FramesWithTimecode() const { return m_pClip ? m_nFrames : m_nWithTimecode; }
    // The first frame that carries the timecode, or else the first with a greater one
    // (as the DV source's rewind finds it); -1 when there is none.
    LONG FrameOfTimecode(LONG nPacked) const;

    // Hashes of frames [0, nFrames) (64-bit FNV-1a of each whole frame, as the sink
    // computes it), appended to those already worked out. About a millisecond a frame:
    // run it beside the capture. keepGoing (when given) is asked every 64 frames with
    // the frames done and the frames asked for; when it says no, E_ABORT, and the
    // hashes done so far are kept for a later call to go on from.
    HRESULT ComputeHashes(LONG nFrames, const std::function<bool(LONG nDone, LONG nTotal)> &keepGoing = {});
    const std::vector<std::uint64_t> &Hashes() const { return m_hashes; }

  private:
    std::unique_ptr<dvgen::DvClip> m_pClip; // the generated clip; null for a file
    bool m_bPal = false;
    std::wstring m_path;
    LONG m_nFrames = 0;
    LONG m_cbFrame = 120000;
    std::vector<LONG> m_timecodes; // a file's, frame by frame; -1: none readable
    LONG m_nWithTimecode = 0;      // a file's frames with a readable timecode
    std::vector<std::uint64_t> m_hashes;
};

// What a raw DV input file holds, as the host checks it before the run.
struct InputFileInfo {
    bool bPal = false;
    LONG cbFrame = 0;     // 120000 (525/60) or 144000 (625/50), from the first frame's header
    LONGLONG nFrames = 0; // whole frames
    LONGLONG cbTail = 0;  // bytes after the last whole frame, which are ignored
};

// S_OK with the facts; otherwise a failure, and *pWhy says what is wrong in words: the
// file cannot be opened, is empty, is shorter than a frame, does not begin with a DV
// frame, or has a frame whose header says the other system (the file changes system
// there, and frames of the first one's size would cut every later frame wrongly).
HRESULT InspectInputFile(const std::wstring &path, InputFileInfo *pInfo, std::string *pWhy);

// A stretch [first, end) of source frames, stored in full (required) or perhaps only
// in part (optional).
struct FrameSegment {
    LONG first;
    LONG end;
    bool bRequired;
};

// The source frames the stored stream should hold, in ascending order of segments.
// A frame outside every segment must not appear in the output.
struct ExpectedStream {
    std::vector<FrameSegment> segments;
    // Appends [first, end) (nothing when empty); segments must come in ascending order.
    void Add(LONG first, LONG end, bool bRequired);
    LONG End() const { return segments.empty() ? 0 : segments.back().end; }
    bool Contains(LONG n) const;
    bool IsRequired(LONG n) const;
    LONG RequiredCount() const;
    LONG OptionalCount() const;
};

struct CheckResult {
    LONG nExpected = 0;         // required frames
    LONG nOut = 0;              // frames the sink recorded
    LONG nMatched = 0;          // output frames found in the expected stream, in order
    LONG nLost = 0;             // required frames that are not in the output
    LONG nUnexpected = 0;       // output frames that are not the next expected ones: altered,
                                // duplicated or out of order
    LONG nBadTimes = 0;         // output frames whose start time is not k x duration
    LONG nFirstLost = -1;       // source frame number of the first lost frame
    LONG nFirstUnexpected = -1; // output index of the first unexpected frame
    LONG nFirstBadTime = -1;    // output index of the first bad time stamp
    // The lost frames as stretches [first, end) of source frames, the first 16 of them
    // (nLostStretches counts them all).
    std::vector<FrameSegment> lostStretches;
    LONG nLostStretches = 0;
    bool Identical() const { return nLost == 0 && nUnexpected == 0 && nBadTimes == 0; }
};

// Compares the output (hash and start time of each stored frame) with the expected
// stream of source frames whose hashes are given. Time stamps must run k x rtDuration.
CheckResult CompareOutput(const std::vector<std::uint64_t> &sourceHashes, const ExpectedStream &expected,
                          const std::vector<std::uint64_t> &outHashes, const std::vector<LONGLONG> &outStarts,
                          LONGLONG rtDuration);

} // namespace dvcap
