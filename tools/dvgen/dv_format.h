// The layout of a 25 Mbit/s DV frame (IEC 61834, SMPTE 314M) as far as the tools need
// it: DIF sequences and blocks, their identifiers, the auxiliary packs (time code,
// AAUX, VAUX), the DVINFO words read from them, and timecode arithmetic.
//
// Plain portable C++: no Windows header, so the library builds for any target.
//
// A frame is 10 (525/60, "NTSC") or 12 (625/50, "PAL") DIF sequences of 150 DIF blocks
// of 80 bytes. Each sequence is: header, subcode 0-1, VAUX 0-2, then nine times an
// audio block followed by 15 video blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dvgen {

enum class DvSystem
{
    Ntsc,
    Pal
}; // 525 lines / 59.94 fields, 625 lines / 50 fields

constexpr int kDifBlockBytes = 80;
constexpr int kBlocksPerSequence = 150;
constexpr int kSequenceBytes = kDifBlockBytes * kBlocksPerSequence; // 12000
constexpr int kVideoBlocksPerSequence = 135;
constexpr int kAudioBlocksPerSequence = 9;
constexpr int kVauxBlocksPerSequence = 3;
constexpr int kSubcodeBlocksPerSequence = 2;
constexpr int kPacksPerVauxBlock = 15;
constexpr int kSyncBlocksPerSubcodeBlock = 6;
constexpr std::size_t kNtscFrameBytes = 120000;
constexpr std::size_t kPalFrameBytes = 144000;

int SequenceCount(DvSystem s);          // 10 or 12
std::size_t FrameBytes(DvSystem s);     // 120000 or 144000
int NominalFramesPerSecond(DvSystem s); // 30 or 25: the timecode's frame count per second
// One frame in 100 ns units, as sample times carry it: 333667 (30000/1001 fps) or 400000.
std::int64_t FrameDuration100ns(DvSystem s);
// The exact frame rate as a fraction: 30000/1001 or 25/1.
std::int64_t FrameRateNumerator(DvSystem s);
std::int64_t FrameRateDenominator(DvSystem s);

// Section types, the top three bits of a DIF block identifier.
enum class Section : std::uint8_t
{
    Header = 0,
    Subcode = 1,
    Vaux = 2,
    Audio = 3,
    Video = 4
};

struct DifBlockId {
    Section section;
    int sequence; // DIF sequence number, 0..11
    int number;   // block number among the sequence's blocks of this section
};

// What block `index` (0..149) of a DIF sequence is.
DifBlockId BlockIdAt(int sequence, int index);
// Index within the sequence of audio block a (0..8) and video block v (0..134).
int AudioBlockIndex(int a);
int VideoBlockIndex(int v);
// The three identifier bytes of a DIF block (arbitrary bits set to 1, FSC 0).
void WriteBlockId(std::uint8_t *pBlock, const DifBlockId &id);
// False when the bytes are not a valid identifier (reserved bits, unknown section).
bool ParseBlockId(const std::uint8_t *pBlock, DifBlockId *pId);

// Byte offset of block `index` of sequence `sequence` from the start of the frame.
inline std::size_t BlockOffset(int sequence, int index)
{
    return static_cast<std::size_t>(sequence) * kSequenceBytes +
           static_cast<std::size_t>(index) * kDifBlockBytes;
}

// The system a frame says it belongs to (the DSF bit of its header block). False when
// the buffer is too short or does not begin with a DIF header block.
bool DetectSystem(const std::uint8_t *pFrame, std::size_t cbFrame, DvSystem *pSystem);
// The same from the frame's first bytes alone (at least 4): what its header block says,
// whatever follows. False when they are not the header block of DIF sequence 0.
bool HeaderSystem(const std::uint8_t *pHead, std::size_t cbHead, DvSystem *pSystem);

// ---- Timecode -----------------------------------------------------------------------

struct Timecode {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int frames = 0;
};
inline bool operator==(const Timecode &a, const Timecode &b)
{
    return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds && a.frames == b.frames;
}
inline bool operator!=(const Timecode &a, const Timecode &b)
{
    return !(a == b);
}

// ((hours * 100 + minutes) * 100 + seconds) * 100 + frames, as the buffer filter compares.
inline int PackedTimecode(const Timecode &tc)
{
    return ((tc.hours * 100 + tc.minutes) * 100 + tc.seconds) * 100 + tc.frames;
}

// 525/60 time code is drop-frame (the DF flag of the pack is set): frame numbers 0 and 1
// are left out at the start of every minute except minutes 0, 10, 20, ... 625/50
// counts 25 frames to the second. Both wrap at midnight.
std::int64_t FramesPerDay(DvSystem s);
// Frames since 00:00:00:00. A 525/60 label that drop-frame counting skips (mm:00;00 or
// ;01 of a minute not divisible by ten) gives the number of the frame that follows it.
std::int64_t TimecodeToFrameCount(DvSystem s, const Timecode &tc);
// The label of frame `count` since midnight; any count is taken modulo one day.
Timecode FrameCountToTimecode(DvSystem s, std::int64_t count);
// True when the label exists in the system's counting (field ranges, dropped frames).
bool IsValidTimecode(DvSystem s, const Timecode &tc);
// "HH:MM:SS:FF" (';' or '.' accepted as separators too); false on any other text or
// out-of-range fields.
bool ParseTimecode(const char *pText, Timecode *pTc);
std::string FormatTimecode(const Timecode &tc); // "HH:MM:SS:FF"

// ---- Packs ----------------------------------------------------------------------------

constexpr int kPackBytes = 5; // a pack header byte and four data bytes PC1..PC4
constexpr std::uint8_t kPackTimecode = 0x13;
constexpr std::uint8_t kPackAauxSource = 0x50;
constexpr std::uint8_t kPackAauxControl = 0x51;
constexpr std::uint8_t kPackVauxSource = 0x60;
constexpr std::uint8_t kPackVauxControl = 0x61;
constexpr std::uint8_t kPackRecordingDate = 0x62;
constexpr std::uint8_t kPackRecordingTime = 0x63;
constexpr std::uint8_t kPackNoInfo = 0xFF;

// The flag bits a time code pack carries beside its digits: CF (bit 7 of PC1, colour
// frame), DF (bit 6 of PC1, drop frame), and the four binary group / polarity bits (bit 7
// of PC2 and PC3, bits 6-7 of PC4).
enum class TimecodeFlags
{
    Classic, // DF and the four binary group bits set, CF clear (the tools' own, also on 625/50)
    Ffmpeg,  // as FFmpeg's DV muxer writes them: the four binary group bits set, DF only
             // where the labels count drop-frame (525/60), CF clear
    AllSet,  // CF, DF and the four binary group bits set
    None     // every flag bit clear
};
// "classic", "ffmpeg", "all-set", "none"; false for any other text.
bool ParseTimecodeFlags(const char *pText, TimecodeFlags *pFlags);

// Time code pack: BCD digits and the flag bits of `flags` for a clip of system s.
void BuildTimecodePack(const Timecode &tc, std::uint8_t *pPack, DvSystem s, TimecodeFlags flags);
// The classic flags: bit 6 of PC1 (the drop-frame flag), bit 7 of PC2 and PC3 and bits
// 6-7 of PC4 set.
void BuildTimecodePack(const Timecode &tc, std::uint8_t *pPack);
// Decodes a time code pack; false when the header is not 0x13.
bool ParseTimecodePack(const std::uint8_t *pPack, Timecode *pTc);

// The four data bytes of a pack as one little-endian word (PC1 in the low byte), the
// form in which DVINFO carries a pack.
inline std::uint32_t PackWord(const std::uint8_t *pPack)
{
    return static_cast<std::uint32_t>(pPack[1]) | static_cast<std::uint32_t>(pPack[2]) << 8 |
           static_cast<std::uint32_t>(pPack[3]) << 16 | static_cast<std::uint32_t>(pPack[4]) << 24;
}

// The DV format block (FORMAT_DvInfo), field for field as DirectShow's DVINFO.
struct DvInfo {
    std::uint32_t dwDVAAuxSrc;  // AAUX source pack, first half of the sequences (channels 1-2)
    std::uint32_t dwDVAAuxCtl;  // AAUX source control pack, first half
    std::uint32_t dwDVAAuxSrc1; // AAUX source pack, second half (channels 3-4)
    std::uint32_t dwDVAAuxCtl1; // AAUX source control pack, second half
    std::uint32_t dwDVVAuxSrc;  // VAUX source pack: bit 21 is the 50/60 flag, bits 16-20 the signal type
    std::uint32_t dwDVVAuxCtl;  // VAUX source control pack
    std::uint32_t dwDVReserved[2];
};
static_assert(sizeof(DvInfo) == 32, "DVINFO is eight 32-bit words");

// The first pack with header `header` in the audio blocks (AAUX) or the VAUX blocks of
// sequences [firstSeq, endSeq); nullptr when there is none.
const std::uint8_t *FindAauxPack(const std::uint8_t *pFrame, int firstSeq, int endSeq, std::uint8_t header);
const std::uint8_t *FindVauxPack(const std::uint8_t *pFrame, int firstSeq, int endSeq, std::uint8_t header);

// Reads the DVINFO words from one frame: AAUX packs of the first half of the sequences
// and of the second half, VAUX packs of all. A pack that is missing reads 0xFFFFFFFF
// (no information), except the VAUX source pack, which then is the one of the system
// the header names (0xFF00FFFF or 0xFF20FFFF), so that the 50/60 flag is always right.
// False when the buffer does not hold a whole DV frame.
bool ExtractDvInfo(const std::uint8_t *pFrame, std::size_t cbFrame, DvInfo *pInfo);

// The VAUX source pack word of a system with no other information: 0xFF00FFFF, 0xFF20FFFF.
std::uint32_t DefaultVauxSource(DvSystem s);

// 64-bit FNV-1a over a byte range; the tools' per-frame fingerprint.
std::uint64_t Fnv1a64(const void *pData, std::size_t cb);

} // namespace dvgen
