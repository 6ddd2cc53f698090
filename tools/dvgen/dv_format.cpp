/*
 * Lays out and reads the DIF blocks, timecodes and packs of 25 Mbit/s DV frames for both 525/60
 * and 625/50. Block positions within a sequence come from fixed arithmetic, which the pack
 * searches use to go straight to the audio and VAUX blocks of a frame. Timecodes convert to and
 * from a running frame count, with drop-frame labels for 525/60. ExtractDvInfo ties these
 * together: it detects the system from the first header block, then collects the source and
 * control packs. The functions keep no state between calls, and the parsers write their output
 * only when they succeed.
 */
#include "dv_format.h"

#include <cstring>

#include <cstdio>

namespace dvgen {

int SequenceCount(DvSystem s)
{
    return s == DvSystem::Pal ? 12 : 10;
}

std::size_t FrameBytes(DvSystem s)
{
    return s == DvSystem::Pal ? kPalFrameBytes : kNtscFrameBytes;
}

// The base for counting labels, not the true rate: 525/60 numbers its frames 0 to 29 while it runs
// at 30000/1001 a second.
int NominalFramesPerSecond(DvSystem s)
{
    return s == DvSystem::Pal ? 25 : 30;
}

// In 100 ns units. The 525/60 value is 1001/30000 s rounded up from 333666.67, so multiplying it
// by a frame number drifts by a third of a unit a frame; the numerator and denominator below give
// the exact rate.
std::int64_t FrameDuration100ns(DvSystem s)
{
    return s == DvSystem::Pal ? 400000 : 333667;
}

std::int64_t FrameRateNumerator(DvSystem s)
{
    return s == DvSystem::Pal ? 25 : 30000;
}

std::int64_t FrameRateDenominator(DvSystem s)
{
    return s == DvSystem::Pal ? 1 : 1001;
}

// ---- DIF blocks -----------------------------------------------------------------------

// Blocks 0..5 are header, subcode 0-1 and VAUX 0-2; from block 6 on, groups of 16
// blocks each begin with one audio block followed by 15 video blocks.
DifBlockId BlockIdAt(int sequence, int index)
{
    if (index == 0)
        return {Section::Header, sequence, 0};
    if (index < 3)
        return {Section::Subcode, sequence, index - 1};
    if (index < 6)
        return {Section::Vaux, sequence, index - 3};
    const int group = (index - 6) / 16;
    const int within = (index - 6) % 16;
    if (within == 0)
        return {Section::Audio, sequence, group};
    // Each group holds 15 video blocks, and within is 1 for the first of them: index 23 has group
    // 1 and within 1, which gives video block 15.
    return {Section::Video, sequence, group * 15 + within - 1};
}

int AudioBlockIndex(int a)
{
    return 6 + 16 * a;
}

// The inverse of BlockIdAt for video: 7 skips the six leading blocks and the first audio block,
// and v / 15 adds one for each later audio block passed. Block 14 sits at 21 and block 15 at 23,
// as 22 is audio block 1.
int VideoBlockIndex(int v)
{
    return 7 + v + v / 15;
}

// ID0: section type (3 bits), a reserved 1, four arbitrary bits (all 1).
// ID1: sequence number (4 bits), FSC 0 (first channel of a 25 Mbit/s stream), three reserved 1s.
// ID2: block number.
void WriteBlockId(std::uint8_t *pBlock, const DifBlockId &id)
{
    pBlock[0] = static_cast<std::uint8_t>(static_cast<int>(id.section) << 5 | 0x1F);
    pBlock[1] = static_cast<std::uint8_t>((id.sequence & 0x0F) << 4 | 0x07);
    pBlock[2] = static_cast<std::uint8_t>(id.number);
}

bool ParseBlockId(const std::uint8_t *pBlock, DifBlockId *pId)
{
    const int section = pBlock[0] >> 5;
    // The set bits that WriteBlockId puts in ID0 and ID1 serve as a check that this is an
    // identifier at all; the low four bits of ID0 and the FSC bit are not looked at.
    if (section > static_cast<int>(Section::Video) || !(pBlock[0] & 0x10) || (pBlock[1] & 0x07) != 0x07)
        return false;
    pId->section = static_cast<Section>(section);
    pId->sequence = pBlock[1] >> 4;
    pId->number = pBlock[2];
    return true;
}

// Needs only the first four bytes of a frame, three of identifier and one with DSF, so the system
// can be known before the frame size is.
bool HeaderSystem(const std::uint8_t *pHead, std::size_t cbHead, DvSystem *pSystem)
{
    if (pHead == nullptr || cbHead < 4)
        return false;
    DifBlockId id;
    // Each DIF sequence has its own header block; only that of sequence 0 marks the start of a
    // frame.
    if (!ParseBlockId(pHead, &id) || id.section != Section::Header || id.sequence != 0)
        return false;
    // Byte 3 of the header block: DSF (bit 7) 0 for 525/60, 1 for 625/50.
    *pSystem = (pHead[3] & 0x80) ? DvSystem::Pal : DvSystem::Ntsc;
    return true;
}

bool DetectSystem(const std::uint8_t *pFrame, std::size_t cbFrame, DvSystem *pSystem)
{
    if (pFrame == nullptr || cbFrame < kNtscFrameBytes)
        return false;
    DvSystem s;
    // The first size check used the smaller 525/60 frame; once the header names the system, the
    // buffer must also hold a whole frame of that system.
    if (!HeaderSystem(pFrame, cbFrame, &s) || cbFrame < FrameBytes(s))
        return false;
    *pSystem = s;
    return true;
}

// ---- Timecode -----------------------------------------------------------------------

namespace {

// Drop-frame counting of 525/60: 17982 frames in ten minutes (the first minute of ten
// keeps all its 1800 labels, the other nine lose two each: 1798 frames).
constexpr std::int64_t kDfFramesPer10Min = 17982;
constexpr std::int64_t kDfFramesPerMinute = 1798;

} // namespace

std::int64_t FramesPerDay(DvSystem s)
{
    // 525/60 has 17982 * 144 = 2589408 frames in a day of labels, 2592 fewer than 30 a second
    // would give.
    return s == DvSystem::Pal ? 25LL * 86400 : kDfFramesPer10Min * 6 * 24;
}

// Counts from 00:00:00:00 and does not check the fields' ranges. For 525/60, 00:01:00;02 is 1802
// nominal frames less 2 dropped labels, so frame 1800.
std::int64_t TimecodeToFrameCount(DvSystem s, const Timecode &tc)
{
    const int fps = NominalFramesPerSecond(s);
    const std::int64_t totalMinutes = 60LL * tc.hours + tc.minutes;
    std::int64_t n = (totalMinutes * 60 + tc.seconds) * fps + tc.frames;
    if (s == DvSystem::Ntsc) {
        // Labels ;00 and ;01 were dropped in every minute not divisible by ten.
        n -= 2 * (totalMinutes - totalMinutes / 10);
        // 00:01:00;00 comes to 1798 after the subtraction and ;01 to 1799; adding 2 or 1 brings
        // both to 1800, the frame labelled ;02.
        if (tc.seconds == 0 && tc.frames < 2 && tc.minutes % 10 != 0)
            n += 2 - tc.frames; // a dropped label: the frame that follows it
    }
    return n;
}

Timecode FrameCountToTimecode(DvSystem s, std::int64_t count)
{
    const std::int64_t day = FramesPerDay(s);
    std::int64_t n = count % day;
    // The remainder of a negative count is negative in C++; adding a day makes count -1 the last
    // label of the day before.
    if (n < 0)
        n += day;
    const int fps = NominalFramesPerSecond(s);
    if (s == DvSystem::Ntsc) {
        const std::int64_t tens = n / kDfFramesPer10Min;
        const std::int64_t rest = n % kDfFramesPer10Min;
        // Within ten minutes: the first minute has 1800 frames, the others 1798 after
        // their two dropped labels; add back the labels dropped so far.
        std::int64_t skipped = 18 * tens;
        // The 2 taken off makes the division step exactly at each minute's first frame: rest 1800
        // gives 1 and becomes label number 1802 (00:01:00;02), rest 3597 still gives 1, and rest
        // 3598 gives 2 and becomes 3602 (00:02:00;02).
        if (rest >= 1800)
            skipped += 2 * ((rest - 2) / kDfFramesPerMinute);
        n += skipped;
    }
    Timecode tc;
    tc.frames = static_cast<int>(n % fps);
    tc.seconds = static_cast<int>(n / fps % 60);
    tc.minutes = static_cast<int>(n / (60LL * fps) % 60);
    tc.hours = static_cast<int>(n / (3600LL * fps) % 24);
    return tc;
}

bool IsValidTimecode(DvSystem s, const Timecode &tc)
{
    if (tc.hours < 0 || tc.hours > 23 || tc.minutes < 0 || tc.minutes > 59 || tc.seconds < 0 ||
        tc.seconds > 59 || tc.frames < 0 || tc.frames >= NominalFramesPerSecond(s))
        return false;
    if (s == DvSystem::Ntsc && tc.seconds == 0 && tc.frames < 2 && tc.minutes % 10 != 0)
        return false;
    return true;
}

// Checks syntax and the widest ranges only. It does not know the system, so frame 29 for 625/50
// and dropped 525/60 labels pass here; IsValidTimecode rejects them.
bool ParseTimecode(const char *pText, Timecode *pTc)
{
    if (pText == nullptr)
        return false;
    int v[4];
    int pos = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            const char sep = pText[pos];
            if (sep != ':' && sep != ';' && sep != '.')
                return false;
            ++pos;
        }
        // The tests run left to right and stop at the first non-digit, so a short string is never
        // read beyond its terminator.
        if (pText[pos] < '0' || pText[pos] > '9' || pText[pos + 1] < '0' || pText[pos + 1] > '9')
            return false;
        v[field] = (pText[pos] - '0') * 10 + (pText[pos + 1] - '0');
        pos += 2;
    }
    if (pText[pos] != '\0' || v[0] > 23 || v[1] > 59 || v[2] > 59 || v[3] > 29)
        return false;
    *pTc = Timecode{v[0], v[1], v[2], v[3]};
    return true;
}

std::string FormatTimecode(const Timecode &tc)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", tc.hours, tc.minutes, tc.seconds, tc.frames);
    return text;
}

// ---- Packs ----------------------------------------------------------------------------

bool ParseTimecodeFlags(const char *pText, TimecodeFlags *pFlags)
{
    static const struct {
        const char *name;
        TimecodeFlags flags;
    } kNames[] = {{"classic", TimecodeFlags::Classic},
                  {"ffmpeg", TimecodeFlags::Ffmpeg},
                  {"all-set", TimecodeFlags::AllSet},
                  {"none", TimecodeFlags::None}};
    for (const auto &n : kNames) {
        if (pText && std::strcmp(pText, n.name) == 0) {
            *pFlags = n.flags;
            return true;
        }
    }
    return false;
}

// Digits are BCD with the flags in the spare high bits; the masks keep the digits out of those
// bits. Frame 29 is 0x29, and with DF set and CF clear the byte is 0x69. The flags never alter the
// digits.
void BuildTimecodePack(const Timecode &tc, std::uint8_t *pPack, DvSystem s, TimecodeFlags flags)
{
    auto bcd = [](int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); };
    std::uint8_t cf = 0, df = 0, bg = 0; // PC1 bit 7, PC1 bit 6, the binary group bits
    switch (flags) {
    case TimecodeFlags::Classic:
        df = bg = 1;
        break;
    case TimecodeFlags::Ffmpeg:
        df = s == DvSystem::Ntsc ? 1 : 0; // 525/60 labels count drop-frame
        bg = 1;
        break;
    case TimecodeFlags::AllSet:
        cf = df = bg = 1;
        break;
    case TimecodeFlags::None:
        break;
    }
    pPack[0] = kPackTimecode;
    pPack[1] = static_cast<std::uint8_t>(cf << 7 | df << 6 | (bcd(tc.frames) & 0x3F));
    pPack[2] = static_cast<std::uint8_t>(bg << 7 | (bcd(tc.seconds) & 0x7F));
    pPack[3] = static_cast<std::uint8_t>(bg << 7 | (bcd(tc.minutes) & 0x7F));
    pPack[4] = static_cast<std::uint8_t>(bg << 7 | bg << 6 | (bcd(tc.hours) & 0x3F));
}

void BuildTimecodePack(const Timecode &tc, std::uint8_t *pPack)
{
    BuildTimecodePack(tc, pPack, DvSystem::Ntsc, TimecodeFlags::Classic);
}

// Masks off the flag bits, so packs built with any TimecodeFlags read back alike. Digits are not
// checked to be BCD: true means only that the header matched.
bool ParseTimecodePack(const std::uint8_t *pPack, Timecode *pTc)
{
    if (pPack[0] != kPackTimecode)
        return false;
    pTc->frames = (pPack[1] & 0x0F) + ((pPack[1] >> 4) & 0x03) * 10;
    pTc->seconds = (pPack[2] & 0x0F) + ((pPack[2] >> 4) & 0x07) * 10;
    pTc->minutes = (pPack[3] & 0x0F) + ((pPack[3] >> 4) & 0x07) * 10;
    pTc->hours = (pPack[4] & 0x0F) + ((pPack[4] >> 4) & 0x03) * 10;
    return true;
}

// Searches sequences firstSeq up to but not including endSeq and returns the first match, a
// pointer into pFrame that lives as long as the frame does. The buffer must hold all the sequences
// searched.
const std::uint8_t *FindAauxPack(const std::uint8_t *pFrame, int firstSeq, int endSeq, std::uint8_t header)
{
    for (int seq = firstSeq; seq < endSeq; ++seq)
        for (int a = 0; a < kAudioBlocksPerSequence; ++a) {
            // An audio block: its identifier, then one AAUX pack, then 72 bytes of samples.
            const std::uint8_t *pPack = pFrame + BlockOffset(seq, AudioBlockIndex(a)) + 3;
            if (pPack[0] == header)
                return pPack;
        }
    return nullptr;
}

const std::uint8_t *FindVauxPack(const std::uint8_t *pFrame, int firstSeq, int endSeq, std::uint8_t header)
{
    for (int seq = firstSeq; seq < endSeq; ++seq)
        for (int b = 0; b < kVauxBlocksPerSequence; ++b)
            for (int p = 0; p < kPacksPerVauxBlock; ++p) {
                // A VAUX block: its identifier, 15 packs, two reserved bytes.
                const std::uint8_t *pPack = pFrame + BlockOffset(seq, 3 + b) + 3 + kPackBytes * p;
                if (pPack[0] == header)
                    return pPack;
            }
    return nullptr;
}

// Used when a frame has no VAUX source pack; unlike the all-ones word for other missing packs, it
// still differs between the two systems.
std::uint32_t DefaultVauxSource(DvSystem s)
{
    return s == DvSystem::Pal ? 0xFF20FFFFu : 0xFF00FFFFu;
}

bool ExtractDvInfo(const std::uint8_t *pFrame, std::size_t cbFrame, DvInfo *pInfo)
{
    DvSystem s;
    if (!DetectSystem(pFrame, cbFrame, &s))
        return false;
    const int n = SequenceCount(s);
    auto word = [](const std::uint8_t *pPack) { return pPack ? PackWord(pPack) : 0xFFFFFFFFu; };
    DvInfo info{};
    // The audio blocks are searched in two halves of the frame, sequences 0-4 and 5-9 for 525/60
    // or 0-5 and 6-11 for 625/50, so each half reports its own packs. VAUX is searched over the
    // whole frame.
    info.dwDVAAuxSrc = word(FindAauxPack(pFrame, 0, n / 2, kPackAauxSource));
    info.dwDVAAuxCtl = word(FindAauxPack(pFrame, 0, n / 2, kPackAauxControl));
    info.dwDVAAuxSrc1 = word(FindAauxPack(pFrame, n / 2, n, kPackAauxSource));
    info.dwDVAAuxCtl1 = word(FindAauxPack(pFrame, n / 2, n, kPackAauxControl));
    const std::uint8_t *pVs = FindVauxPack(pFrame, 0, n, kPackVauxSource);
    info.dwDVVAuxSrc = pVs ? PackWord(pVs) : DefaultVauxSource(s);
    info.dwDVVAuxCtl = word(FindVauxPack(pFrame, 0, n, kPackVauxControl));
    *pInfo = info;
    return true;
}

// FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64. Empty input
// returns the starting value.
std::uint64_t Fnv1a64(const void *pData, std::size_t cb)
{
    const auto *p = static_cast<const std::uint8_t *>(pData);
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < cb; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

} // namespace dvgen
