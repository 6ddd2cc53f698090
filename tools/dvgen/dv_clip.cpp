#include "dv_clip.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace dvgen {

namespace {

// Macroblock shuffling: macroblock m of a video segment of DIF sequence i comes from the
// superblock in row (i + kSuperblockRowOffset[m]) mod (sequence count) and column
// kSuperblockColumn[m]; the segment number is the macroblock's number in that superblock.
constexpr int kSuperblockRowOffset[5] = {2, 6, 8, 0, 4};
constexpr int kSuperblockColumn[5] = {2, 1, 3, 0, 4};

// 525/60 (4:1:1): macroblocks of 32x8 pixels; a superblock is 48 lines high and four and
// a half macroblocks wide. Its first macroblock column starts at this 32-pixel column.
// Superblocks of the odd columns start with the lower half (lines 3-5) of a column they
// share with their left neighbour, whose last column holds only the upper half.
constexpr int kNtscSuperblockStart[5] = {0, 4, 9, 13, 18};

// Eight 75% colour bars, then the band; BT.601 studio-range values of 75% RGB.
struct Rgb {
    double r, g, b; // 0..1
};
constexpr Rgb kBars[8] = {{0.75, 0.75, 0.75}, {0.75, 0.75, 0}, {0, 0.75, 0.75}, {0, 0.75, 0},
                          {0.75, 0, 0.75},    {0.75, 0, 0},    {0, 0, 0.75},    {0, 0, 0}};
constexpr Rgb kBandColour = {1.0, 1.0, 1.0};
constexpr int kBarWidth = 90;
constexpr int kBandHeight = 48;
constexpr int kBandStep = 16; // lines per frame

std::uint8_t Clamp8(double v)
{
    return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
}

YCbCr ToYCbCr(const Rgb &c)
{
    const double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    return {Clamp8(16 + 219 * y), Clamp8(128 + 224 * 0.5 * (c.b - y) / (1 - 0.114)),
            Clamp8(128 + 224 * 0.5 * (c.r - y) / (1 - 0.299))};
}

// A DCT block with nothing but its DC coefficient: DC (9 bits, two's complement, twice
// the block's mean sample minus 128), mode 0 (8-8 DCT), class 0, then the end-of-block
// code 0110. The rest of the block's space is left zero; no other block overflows into it.
void WriteFlatDctBlock(std::uint8_t *p, int cb, int sample)
{
    const int dc = std::clamp(2 * (sample - 128), -256, 255) & 0x1FF;
    std::memset(p, 0, cb);
    p[0] = static_cast<std::uint8_t>(dc >> 1);
    p[1] = static_cast<std::uint8_t>((dc & 1) << 7 | 0 << 6 | 0 << 4 | 0x6);
}

constexpr int kNtscAudioMinSamples = 1580; // AF SIZE counts from these
constexpr int kPalAudioMinSamples = 1896;

} // namespace

MacroblockRect MacroblockAt(DvSystem s, int sequence, int segment, int m)
{
    const int row = (sequence + kSuperblockRowOffset[m]) % SequenceCount(s);
    const int col = kSuperblockColumn[m];
    if (s == DvSystem::Pal) {
        // 4:2:0: 16x16 macroblocks, superblocks of 9 x 3 of them, in columns of three
        // running down, up, down, ...
        const int c = segment / 3;
        const int r = (c % 2 == 0) ? segment % 3 : 2 - segment % 3;
        return {16 * (9 * col + c), 16 * (3 * row + r), 16, 16};
    }
    // 4:1:1: columns of six 32x8 macroblocks, running down, up, down, ...
    const int t = segment + (col % 2 == 1 ? 3 : 0);
    const int c = t / 6;
    const int r = (c % 2 == 0) ? t % 6 : 5 - t % 6;
    const int mbx = kNtscSuperblockStart[col] + c;
    if (mbx == 22) // the last 16 pixels of a line: 16x16 macroblocks, three per superblock
        return {704, 48 * row + 16 * r, 16, 16};
    return {32 * mbx, 48 * row + 8 * r, 32, 8};
}

DvClip::DvClip(const ClipOptions &options)
    : m_options(options), m_startCount(TimecodeToFrameCount(options.system, options.start))
{
}

Timecode DvClip::TimecodeOf(std::int64_t n) const
{
    std::int64_t nShift = 0;
    for (const TimecodeBreak &b : m_options.breaks)
        if (n >= b.nFrame)
            nShift += b.nShift;
    // The count wraps at midnight either way, as a tape's label does.
    return FrameCountToTimecode(m_options.system, m_startCount + n + nShift);
}

bool ParseTimecodeBreak(const char *pText, TimecodeBreak *pBreak)
{
    if (!pText)
        return false;
    const std::string text(pText);
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string kind = text.substr(0, colon);
    std::vector<long long> numbers;
    size_t pos = colon + 1;
    for (;;) {
        const size_t next = text.find(':', pos);
        const std::string part = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        if (part.empty() || part.size() > 12 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        numbers.push_back(std::stoll(part));
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    if (numbers[0] < 1)
        return false;
    TimecodeBreak b;
    b.nFrame = numbers[0];
    if (kind == "repeat" && numbers.size() == 1) {
        b.nShift = -1;
    } else if (kind == "jump" && numbers.size() == 2 && numbers[1] >= 1) {
        b.nShift = numbers[1];
    } else if (kind == "back" && numbers.size() == 2 && numbers[1] >= 1) {
        b.nShift = -numbers[1];
    } else {
        return false;
    }
    *pBreak = b;
    return true;
}

int DvClip::AudioSamplesOf(std::int64_t n) const
{
    if (m_options.system == DvSystem::Pal)
        return 1920;
    return n % 5 == 0 ? 1600 : 1602; // 8008 samples in five frames: 48000 * 1001 / 30000 * 5
}

YCbCr DvClip::PixelColour(std::int64_t n, int x, int y) const
{
    const int h = Height();
    const int top = static_cast<int>((kBandStep * (n % h)) % h);
    const int dy = ((y - top) % h + h) % h;
    if (dy < kBandHeight)
        return ToYCbCr(kBandColour);
    return ToYCbCr(kBars[std::clamp(x / kBarWidth, 0, 7)]);
}

void DvClip::RenderFrame(std::int64_t n, std::uint8_t *pOut) const
{
    const int sequences = SequenceCount(m_options.system);
    const Timecode tc = TimecodeOf(n);
    const int samples = AudioSamplesOf(n);
    for (int seq = 0; seq < sequences; ++seq)
        for (int index = 0; index < kBlocksPerSequence; ++index) {
            std::uint8_t *pBlock = pOut + BlockOffset(seq, index);
            const DifBlockId id = BlockIdAt(seq, index);
            WriteBlockId(pBlock, id);
            switch (id.section) {
            case Section::Header:
                WriteHeader(pBlock);
                break;
            case Section::Subcode:
                WriteSubcode(pBlock, seq, id.number, tc);
                break;
            case Section::Vaux:
                WriteVaux(pBlock, seq, id.number);
                break;
            case Section::Audio:
                WriteAudio(pBlock, seq, id.number, samples);
                break;
            case Section::Video:
                WriteVideo(pBlock, seq, id.number, n);
                break;
            }
        }
}

// Header block: DSF (0 = 525/60, 1 = 625/50), a zero bit, six reserved 1s; five reserved
// 1s and APT 000 (consumer DV, IEC 61834); TF1..TF3 0 (audio, video and subcode are all
// present) with AP1..AP3 000; the rest reserved (1s).
void DvClip::WriteHeader(std::uint8_t *pBlock) const
{
    std::memset(pBlock + 3, 0xFF, kDifBlockBytes - 3);
    pBlock[3] = m_options.system == DvSystem::Pal ? 0xBF : 0x3F;
    pBlock[4] = 0xF8;
    pBlock[5] = 0x78;
    pBlock[6] = 0x78;
    pBlock[7] = 0x78;
}

// Subcode block: six sync blocks of 8 bytes (two ID bytes, a parity byte, one pack),
// then 29 reserved bytes. Every sync block of every sequence carries the time code pack.
// ID0: FR (1 in the first half of the sequences), then the application ID 000 in sync
// blocks 0 and 6 and tag bits 111 elsewhere, then four arbitrary 1s. ID1: four
// arbitrary 1s and the sync block number 0..11.
void DvClip::WriteSubcode(std::uint8_t *pBlock, int sequence, int number, const Timecode &tc) const
{
    std::memset(pBlock + 3, 0xFF, kDifBlockBytes - 3);
    const bool firstHalf = sequence < SequenceCount(m_options.system) / 2;
    for (int i = 0; i < kSyncBlocksPerSubcodeBlock; ++i) {
        std::uint8_t *pSync = pBlock + 3 + 8 * i;
        const int syb = number * kSyncBlocksPerSubcodeBlock + i;
        pSync[0] = static_cast<std::uint8_t>((firstHalf ? 0x80 : 0x00) | (syb % 6 == 0 ? 0x00 : 0x70) | 0x0F);
        pSync[1] = static_cast<std::uint8_t>(0xF0 | syb);
        pSync[2] = 0xFF;
        BuildTimecodePack(tc, pSync + 3, m_options.system, m_options.tcFlags);
    }
}

// VAUX blocks: 15 packs each (45 per sequence), two reserved bytes. The source and
// source control packs sit at pack positions 39 and 40 in even sequences and 0 and 1
// in odd ones; the other positions hold "no information" packs.
void DvClip::WriteVaux(std::uint8_t *pBlock, int sequence, int number) const
{
    std::memset(pBlock + 3, 0xFF, kDifBlockBytes - 3);
    const bool pal = m_options.system == DvSystem::Pal;
    for (int p = 0; p < kPacksPerVauxBlock; ++p) {
        std::uint8_t *pPack = pBlock + 3 + kPackBytes * p;
        const int position = number * kPacksPerVauxBlock + p;
        const int first = (sequence % 2 == 0) ? 39 : 0;
        if (position == first) {
            // Source: no TV channel, colour, source camera; 50/60 flag, signal type 0
            // (SD 25 Mbit/s), no tuner information.
            const std::uint8_t pack[5] = {kPackVauxSource, 0xFF, 0xFF,
                                          static_cast<std::uint8_t>(pal ? 0x20 : 0x00), 0xFF};
            std::memcpy(pPack, pack, sizeof pack);
        } else if (position == first + 1) {
            // Source control: copy free, 4:3 full frame, both fields, interlaced.
            const std::uint8_t pack[5] = {kPackVauxControl, 0x33, 0xC8, 0xFC, 0xFF};
            std::memcpy(pPack, pack, sizeof pack);
        }
    }
}

// Audio block: one AAUX pack, then 72 bytes of samples (zero: silence). The source and
// source control packs sit in audio blocks 3 and 4 of even sequences, 0 and 1 of odd ones.
void DvClip::WriteAudio(std::uint8_t *pBlock, int sequence, int number, int samples) const
{
    const bool pal = m_options.system == DvSystem::Pal;
    const bool firstHalf = sequence < SequenceCount(m_options.system) / 2;
    std::uint8_t *pPack = pBlock + 3;
    std::memset(pPack, 0xFF, kPackBytes);
    std::memset(pBlock + 3 + kPackBytes, 0x00, kDifBlockBytes - 3 - kPackBytes);
    const int first = (sequence % 2 == 0) ? 3 : 0;
    if (number == first) {
        // Source: locked, AF SIZE (samples beyond the minimum); one channel per block,
        // stereo pair, left in the first half of the sequences and right in the second;
        // not multi-language, 50/60 flag, two channels; no emphasis, 48 kHz, 16 bits.
        const int afSize = samples - (pal ? kPalAudioMinSamples : kNtscAudioMinSamples);
        pPack[0] = kPackAauxSource;
        pPack[1] = static_cast<std::uint8_t>(0x40 | (afSize & 0x3F));
        pPack[2] = firstHalf ? 0x00 : 0x01;
        pPack[3] = pal ? 0xE0 : 0xC0;
        pPack[4] = 0xC0;
    } else if (number == first + 1) {
        // Source control: copy free, recording in progress, forward at normal speed.
        const std::uint8_t pack[5] = {kPackAauxControl, 0x33, 0xC7, 0xA0, 0xFF};
        std::memcpy(pPack, pack, sizeof pack);
    }
}

// Video block: STA 0 (no error) and QNO, then the macroblock's six DCT blocks: four
// luminance blocks of 14 bytes, then Cr and Cb of 10 bytes each.
void DvClip::WriteVideo(std::uint8_t *pBlock, int sequence, int number, std::int64_t n) const
{
    const MacroblockRect rc = MacroblockAt(m_options.system, sequence, number / 5, number % 5);
    const YCbCr c = PixelColour(n, rc.x + rc.width / 2, rc.y + rc.height / 2);
    pBlock[3] = 0x0F;
    std::uint8_t *p = pBlock + 4;
    for (int i = 0; i < 4; ++i, p += 14)
        WriteFlatDctBlock(p, 14, c.y);
    WriteFlatDctBlock(p, 10, c.cr);
    WriteFlatDctBlock(p + 10, 10, c.cb);
}

} // namespace dvgen
