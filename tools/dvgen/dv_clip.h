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

// A recording date and time as the VAUX and subcode packs 0x62/0x63 carry it (two-digit
// year on the tape: 1970..2069), no time zone.
struct RecordingTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
inline bool operator==(const RecordingTime &a, const RecordingTime &b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}
// "YYYY-MM-DDTHH:MM:SS" (a space for the T accepted), year 1970..2069; false otherwise.
bool ParseRecordingTime(const char *pText, RecordingTime *pTime);
std::string FormatRecordingTime(const RecordingTime &t); // "YYYY-MM-DDTHH:MM:SS"
// Seconds since 1970-01-01T00:00:00 and back (proleptic Gregorian calendar).
std::int64_t RecordingSeconds(const RecordingTime &t);
RecordingTime RecordingTimeAt(std::int64_t nSeconds);

// The audio mode the AAUX source packs name.
struct AudioMode {
    int nRate = 48000; // 48000, 44100 or 32000 Hz
    int nBits = 16;    // 16 (linear) or 12 (non-linear, 32 kHz only)
    int nChannels = 2; // 2, or 4 (12 bit: two channels in each audio block)
};
inline bool operator==(const AudioMode &a, const AudioMode &b)
{
    return a.nRate == b.nRate && a.nBits == b.nBits && a.nChannels == b.nChannels;
}
// "RATE,BITS[,CHANNELS]": 48000,16 | 44100,16 | 32000,16 | 32000,12 | 32000,12,4; false otherwise.
bool ParseAudioMode(const char *pText, AudioMode *pMode);

// A value in force from frame nFrame on (the latest nFrame at or before a frame wins).
template <typename T> struct FromFrame {
    std::int64_t nFrame = 0;
    T value{};
};
// Frames nFirst..nLast (inclusive) with a value (a count of blocks; 1 for a plain mark).
struct FrameRange {
    std::int64_t nFirst = 0;
    std::int64_t nLast = 0;
    int nValue = 1;
};
// "FRAME" or "FIRST-LAST" (FIRST <= LAST), each >= 0; with bValue "...=N" follows, N in
// [nMin, nMax]. False otherwise.
bool ParseFrameRange(const char *pText, bool bValue, int nMin, int nMax, FrameRange *pRange);
// "FRAME=VALUE": the frame (>= 0) and the text after '='; false without one.
bool SplitFrameValue(const char *pText, std::int64_t *pnFrame, std::string *pValue);

struct ClipOptions {
    DvSystem system = DvSystem::Ntsc;
    Timecode start;                    // the label of frame 0 (drop-frame labels for 525/60)
    std::vector<TimecodeBreak> breaks; // in any order; the shifts of several add up
    // The time code pack's flag bits; the labels count as `system` says whatever they are
    // (a 525/60 clip with DF clear still skips the drop-frame labels).
    TimecodeFlags tcFlags = TimecodeFlags::Classic;

    // The tape's own record, for the readers that find recordings and damage in the DIF
    // blocks. Without any of these the frames are those of earlier versions, byte for byte.
    //
    // Recording date and time packs (VAUX 0x62/0x63 in every DIF sequence and copies in
    // the subcode), written only when bRecTime: the time of frame n is that of the latest
    // entry at or before n plus the whole seconds of video since it (frames at 25 or
    // 30000/1001 a second). recTimes[0] should be frame 0's.
    bool bRecTime = false;
    std::vector<FromFrame<RecordingTime>> recTimes;
    // Frames whose source control packs (VAUX 0x61, AAUX 0x51) carry the recording start
    // flag (REC ST 0).
    std::vector<std::int64_t> recStarts;
    // Audio mode changes (the default before the first: 48 kHz, 16 bit, 2 channels).
    std::vector<FromFrame<AudioMode>> audioModes;
    // Aspect changes: true 16:9 (DISP 111, full format), false 4:3 (DISP 000, the default).
    std::vector<FromFrame<bool>> aspects;
    // Frames whose first nValue video DIF blocks say their error was concealed (STA
    // 0010: replaced by the previous frame's macroblock).
    std::vector<FrameRange> concealed;
    // Frames without AAUX packs: every audio block's pack is "no information" (0xFF).
    std::vector<FrameRange> noAudioPacks;
    // Frames whose subcode time code packs in DIF sequences 1 and up hold digits that are
    // no BCD (the first sequence's stay readable, so the timecode still reads).
    std::vector<FrameRange> garbledSubcode;
};

// The recording date (0x62) and time (0x63) packs of t.
void BuildRecordingDatePack(const RecordingTime &t, std::uint8_t *pPack);
void BuildRecordingTimePack(const RecordingTime &t, std::uint8_t *pPack);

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

    // The truth the options write into frame n.
    bool RecordingTimeOf(std::int64_t n, RecordingTime *pTime) const; // false: no packs
    bool IsRecordingStart(std::int64_t n) const;
    AudioMode AudioModeOf(std::int64_t n) const;
    bool Is16x9(std::int64_t n) const;
    int ConcealedBlocksOf(std::int64_t n) const;
    bool AudioPacksMissing(std::int64_t n) const;
    bool SubcodeGarbled(std::int64_t n) const;

  private:
    void WriteHeader(std::uint8_t *pBlock) const;
    // What RenderFrame writes of the options into one frame.
    struct FrameRecord {
        bool bRecTime = false;
        RecordingTime recTime;
        bool bRecStart = false;
        AudioMode audio;
        bool b16x9 = false;
        int nConcealed = 0;
        bool bNoAudioPacks = false;
        bool bGarbledSubcode = false;
    };
    FrameRecord RecordOf(std::int64_t n) const;
    void WriteSubcode(std::uint8_t *pBlock, int sequence, int number, const Timecode &tc,
                      const FrameRecord &rec) const;
    void WriteVaux(std::uint8_t *pBlock, int sequence, int number, const FrameRecord &rec) const;
    void WriteAudio(std::uint8_t *pBlock, int sequence, int number, int samples,
                    const FrameRecord &rec) const;
    void WriteVideo(std::uint8_t *pBlock, int sequence, int number, std::int64_t n, bool bConcealed) const;

    ClipOptions m_options;
    std::int64_t m_startCount; // frame count since midnight of m_options.start
};

} // namespace dvgen
