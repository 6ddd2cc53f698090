// DvClip: a synthetic DV clip that any standard DV decoder decodes to a picture.
//
// Every frame shows eight vertical 75% colour bars (white, yellow, cyan, green,
// magenta, red, blue, black, each 90 pixels wide) and a 100% white band, 48 lines high
// and full width, whose top line in frame n is 16 * n modulo the picture height (it
// wraps to the top). Colours are uniform over each macroblock (taken at the macroblock's
// centre), so every 8x8 block is coded as its DC coefficient alone. The audio is
// silent 48 kHz 16-bit stereo, locked to the video (525/60: 1600, 1602, 1602, 1602,
// 1602 samples in a five-frame cycle; 625/50: 1920). The subcode carries a running
// time code pack; AAUX and VAUX carry the source and source control packs.
#pragma once

#include "dv_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dvgen {

// A timecode break written into the clip: from frame nFrame on, every label is shifted by
// nShift frames against the running count. A jump shifts forward (nShift >= 1: labels
// skipped), a repeat by -1 (frame nFrame has the label of the frame before it), a step
// back by -2 or more.
struct TimecodeBreak {
    std::int64_t nFrame = 0;
    std::int64_t nShift = 0;
};

// "jump:FRAME:N" (N >= 1 labels skipped), "repeat:FRAME" or "back:FRAME:N" (N >= 1 labels
// before the one expected: "back:F:1" repeats like "repeat:F"); FRAME >= 1.
bool ParseTimecodeBreak(const char *pText, TimecodeBreak *pBreak);

struct ClipOptions {
    DvSystem system = DvSystem::Ntsc;
    Timecode start;                    // the label of frame 0 (drop-frame labels for 525/60)
    std::vector<TimecodeBreak> breaks; // in any order; the shifts of several add up
    // The time code pack's flag bits; the labels count as `system` says whatever they are
    // (a 525/60 clip with DF clear still skips the drop-frame labels).
    TimecodeFlags tcFlags = TimecodeFlags::Classic;
};

// Position of a macroblock in the picture, in pixels.
struct MacroblockRect {
    int x, y, width, height;
};

// Where macroblock m (0..4) of video segment k (0..26) of DIF sequence `sequence` sits:
// the macroblock shuffling of the format. The five macroblocks of a segment come from
// five superblocks in different rows and columns; within a superblock, 27 macroblocks
// run in columns, down and up in turn.
MacroblockRect MacroblockAt(DvSystem s, int sequence, int segment, int m);

struct YCbCr {
    std::uint8_t y, cb, cr; // BT.601 studio range: Y 16..235, Cb/Cr 16..240
};

class DvClip {
  public:
    explicit DvClip(const ClipOptions &options);

    DvSystem System() const { return m_options.system; }
    std::size_t FrameBytes() const { return dvgen::FrameBytes(m_options.system); }
    int Width() const { return 720; }
    int Height() const { return m_options.system == DvSystem::Pal ? 576 : 480; }

    // Writes frame n (0-based) of the clip, FrameBytes() bytes, to pOut.
    void RenderFrame(std::int64_t n, std::uint8_t *pOut) const;

    Timecode TimecodeOf(std::int64_t n) const;
    int AudioSamplesOf(std::int64_t n) const; // per channel
    // The intended colour of pixel (x, y) of frame n, before macroblock quantisation.
    YCbCr PixelColour(std::int64_t n, int x, int y) const;

  private:
    void WriteHeader(std::uint8_t *pBlock) const;
    void WriteSubcode(std::uint8_t *pBlock, int sequence, int number, const Timecode &tc) const;
    void WriteVaux(std::uint8_t *pBlock, int sequence, int number) const;
    void WriteAudio(std::uint8_t *pBlock, int sequence, int number, int samples) const;
    void WriteVideo(std::uint8_t *pBlock, int sequence, int number, std::int64_t n) const;

    ClipOptions m_options;
    std::int64_t m_startCount; // frame count since midnight of m_options.start
};

} // namespace dvgen
