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

// AF SIZE counts from these: the fewest samples a frame carries at 48, 44.1 and 32 kHz.
int AudioMinSamples(bool pal, int nRate)
{
    if (nRate == 44100)
        return pal ? 1742 : 1452;
    if (nRate == 32000)
        return pal ? 1264 : 1053;
    return pal ? 1896 : 1580;
}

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

namespace {

bool ParseNumber(const std::string &text, std::int64_t *pn)
{
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *pn = std::stoll(text);
    return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, int *py, int *pm, int *pd)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *py = static_cast<int>(yoe + era * 400 + (m <= 2));
    *pm = m;
    *pd = d;
}

int DaysInMonth(int y, int m)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bLeap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && bLeap ? 29 : kDays[m - 1];
}

template <typename T> T LatestAt(const std::vector<FromFrame<T>> &list, std::int64_t n, T fallback)
{
    std::int64_t nBest = -1;
    for (const FromFrame<T> &e : list)
        if (e.nFrame <= n && e.nFrame >= nBest) {
            nBest = e.nFrame;
            fallback = e.value;
        }
    return fallback;
}

const FrameRange *RangeAt(const std::vector<FrameRange> &list, std::int64_t n)
{
    for (const FrameRange &r : list)
        if (n >= r.nFirst && n <= r.nLast)
            return &r;
    return nullptr;
}

std::uint8_t Bcd(int v)
{
    return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10));
}

} // namespace

bool ParseRecordingTime(const char *pText, RecordingTime *pTime)
{
    if (!pText)
        return false;
    const std::string t(pText);
    // YYYY-MM-DDTHH:MM:SS
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' ||
        t[16] != ':')
        return false;
    std::int64_t v[6];
    const int kAt[6] = {0, 5, 8, 11, 14, 17};
    const int kLen[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i)
        if (!ParseNumber(t.substr(kAt[i], kLen[i]), &v[i]))
            return false;
    if (v[0] < 1970 || v[0] > 2069 || v[1] < 1 || v[1] > 12 || v[2] < 1 ||
        v[2] > DaysInMonth(static_cast<int>(v[0]), static_cast<int>(v[1])) || v[3] > 23 || v[4] > 59 ||
        v[5] > 59)
        return false;
    *pTime = RecordingTime{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                           static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5])};
    return true;
}

std::string FormatRecordingTime(const RecordingTime &t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return text;
}

std::int64_t RecordingSeconds(const RecordingTime &t)
{
    return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

RecordingTime RecordingTimeAt(std::int64_t nSeconds)
{
    std::int64_t days = nSeconds / 86400;
    std::int64_t rest = nSeconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    RecordingTime t;
    CivilFromDays(days, &t.year, &t.month, &t.day);
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

bool ParseAudioMode(const char *pText, AudioMode *pMode)
{
    if (!pText)
        return false;
    const std::string text(pText);
    std::vector<std::int64_t> v;
    size_t pos = 0;
    for (;;) {
        const size_t next = text.find(',', pos);
        std::int64_t n;
        if (!ParseNumber(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos), &n))
            return false;
        v.push_back(n);
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    if (v.size() < 2 || v.size() > 3)
        return false;
    AudioMode m;
    m.nRate = static_cast<int>(v[0]);
    m.nBits = static_cast<int>(v[1]);
    m.nChannels = v.size() == 3 ? static_cast<int>(v[2]) : 2;
    const bool bRate = m.nRate == 48000 || m.nRate == 44100 || m.nRate == 32000;
    const bool bBits = m.nBits == 16 || (m.nBits == 12 && m.nRate == 32000);
    const bool bChannels = m.nChannels == 2 || (m.nChannels == 4 && m.nBits == 12);
    if (!bRate || !bBits || !bChannels)
        return false;
    *pMode = m;
    return true;
}

bool ParseFrameRange(const char *pText, bool bValue, int nMin, int nMax, FrameRange *pRange)
{
    if (!pText)
        return false;
    std::string text(pText);
    FrameRange r;
    if (bValue) {
        const size_t eq = text.find('=');
        std::int64_t n;
        if (eq == std::string::npos || !ParseNumber(text.substr(eq + 1), &n) || n < nMin || n > nMax)
            return false;
        r.nValue = static_cast<int>(n);
        text = text.substr(0, eq);
    }
    const size_t dash = text.find('-');
    if (!ParseNumber(text.substr(0, dash), &r.nFirst))
        return false;
    r.nLast = r.nFirst;
    if (dash != std::string::npos && (!ParseNumber(text.substr(dash + 1), &r.nLast) || r.nLast < r.nFirst))
        return false;
    *pRange = r;
    return true;
}

bool SplitFrameValue(const char *pText, std::int64_t *pnFrame, std::string *pValue)
{
    if (!pText)
        return false;
    const std::string text(pText);
    const size_t eq = text.find('=');
    if (eq == std::string::npos || !ParseNumber(text.substr(0, eq), pnFrame))
        return false;
    *pValue = text.substr(eq + 1);
    return true;
}

bool DvClip::RecordingTimeOf(std::int64_t n, RecordingTime *pTime) const
{
    if (!m_options.bRecTime)
        return false;
    const FromFrame<RecordingTime> *pBase = nullptr;
    for (const auto &e : m_options.recTimes)
        if (e.nFrame <= n && (!pBase || e.nFrame >= pBase->nFrame))
            pBase = &e;
    if (!pBase)
        return false;
    // Whole seconds of video since the entry's frame.
    const std::int64_t nSince = n - pBase->nFrame;
    const std::int64_t nSeconds =
        nSince * FrameRateDenominator(m_options.system) / FrameRateNumerator(m_options.system);
    *pTime = RecordingTimeAt(RecordingSeconds(pBase->value) + nSeconds);
    return true;
}

bool DvClip::IsRecordingStart(std::int64_t n) const
{
    return std::find(m_options.recStarts.begin(), m_options.recStarts.end(), n) != m_options.recStarts.end();
}

AudioMode DvClip::AudioModeOf(std::int64_t n) const
{
    return LatestAt(m_options.audioModes, n, AudioMode{});
}

bool DvClip::Is16x9(std::int64_t n) const
{
    return LatestAt(m_options.aspects, n, false);
}

int DvClip::ConcealedBlocksOf(std::int64_t n) const
{
    const FrameRange *p = RangeAt(m_options.concealed, n);
    return p ? p->nValue : 0;
}

bool DvClip::AudioPacksMissing(std::int64_t n) const
{
    return RangeAt(m_options.noAudioPacks, n) != nullptr;
}

bool DvClip::SubcodeGarbled(std::int64_t n) const
{
    return RangeAt(m_options.garbledSubcode, n) != nullptr;
}

DvClip::FrameRecord DvClip::RecordOf(std::int64_t n) const
{
    FrameRecord rec;
    rec.bRecTime = RecordingTimeOf(n, &rec.recTime);
    rec.bRecStart = IsRecordingStart(n);
    rec.audio = AudioModeOf(n);
    rec.b16x9 = Is16x9(n);
    rec.nConcealed = ConcealedBlocksOf(n);
    rec.bNoAudioPacks = AudioPacksMissing(n);
    rec.bGarbledSubcode = SubcodeGarbled(n);
    return rec;
}

int DvClip::AudioSamplesOf(std::int64_t n) const
{
    const AudioMode mode = AudioModeOf(n);
    const bool pal = m_options.system == DvSystem::Pal;
    if (mode.nRate == 44100)
        return pal ? 1764 : (n % 100 < 47 ? 1472 : 1471); // 1471.47 a frame at 30000/1001
    if (mode.nRate == 32000)
        return pal ? 1280 : (n % 15 < 11 ? 1068 : 1066); // 1067.73 a frame at 30000/1001
    if (pal)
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
    const FrameRecord rec = RecordOf(n);
    int nVideo = 0; // video blocks so far, in the frame's order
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
                WriteSubcode(pBlock, seq, id.number, tc, rec);
                break;
            case Section::Vaux:
                WriteVaux(pBlock, seq, id.number, rec);
                break;
            case Section::Audio:
                WriteAudio(pBlock, seq, id.number, samples, rec);
                break;
            case Section::Video:
                WriteVideo(pBlock, seq, id.number, n, nVideo++ < rec.nConcealed);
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
// then 29 reserved bytes. Every sync block of every sequence carries the time code pack;
// with recording date and time packs, sync blocks 1, 2, 4, 5, ... carry those instead
// (date, time), so each subcode block still holds two time code packs.
// ID0: FR (1 in the first half of the sequences), then the application ID 000 in sync
// blocks 0 and 6 and tag bits 111 elsewhere, then four arbitrary 1s. ID1: four
// arbitrary 1s and the sync block number 0..11.
void DvClip::WriteSubcode(std::uint8_t *pBlock, int sequence, int number, const Timecode &tc,
                          const FrameRecord &rec) const
{
    std::memset(pBlock + 3, 0xFF, kDifBlockBytes - 3);
    const bool firstHalf = sequence < SequenceCount(m_options.system) / 2;
    for (int i = 0; i < kSyncBlocksPerSubcodeBlock; ++i) {
        std::uint8_t *pSync = pBlock + 3 + 8 * i;
        const int syb = number * kSyncBlocksPerSubcodeBlock + i;
        pSync[0] = static_cast<std::uint8_t>((firstHalf ? 0x80 : 0x00) | (syb % 6 == 0 ? 0x00 : 0x70) | 0x0F);
        pSync[1] = static_cast<std::uint8_t>(0xF0 | syb);
        pSync[2] = 0xFF;
        if (rec.bRecTime && syb % 3 == 1)
            BuildRecordingDatePack(rec.recTime, pSync + 3);
        else if (rec.bRecTime && syb % 3 == 2)
            BuildRecordingTimePack(rec.recTime, pSync + 3);
        else if (rec.bGarbledSubcode && sequence > 0) {
            // A time code pack whose digits are no BCD (units 0xE, 0xD, ...).
            const std::uint8_t pack[5] = {kPackTimecode, 0x3E, 0x7D, 0x7C, 0x2B};
            std::memcpy(pSync + 3, pack, sizeof pack);
        } else
            BuildTimecodePack(tc, pSync + 3, m_options.system, m_options.tcFlags);
    }
}

// VAUX blocks: 15 packs each (45 per sequence), two reserved bytes. The source and
// source control packs sit at pack positions 39 and 40 in even sequences and 0 and 1
// in odd ones, the recording date and time (when written) after them; the other
// positions hold "no information" packs.
void DvClip::WriteVaux(std::uint8_t *pBlock, int sequence, int number, const FrameRecord &rec) const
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
            // Source control: copy free; REC ST (bit 7 of PC2, 0 at a recording's
            // start), a reserved 1, REC MODE 00, a reserved 1, DISP (000 4:3 full
            // frame, 111 16:9 full format); both fields, interlaced.
            const std::uint8_t pc2 =
                static_cast<std::uint8_t>((rec.bRecStart ? 0x00 : 0x80) | 0x48 | (rec.b16x9 ? 0x07 : 0x00));
            const std::uint8_t pack[5] = {kPackVauxControl, 0x33, pc2, 0xFC, 0xFF};
            std::memcpy(pPack, pack, sizeof pack);
        } else if (rec.bRecTime && position == first + 2) {
            BuildRecordingDatePack(rec.recTime, pPack);
        } else if (rec.bRecTime && position == first + 3) {
            BuildRecordingTimePack(rec.recTime, pPack);
        }
    }
}

// Audio block: one AAUX pack, then 72 bytes of samples (zero: silence). The source and
// source control packs sit in audio blocks 3 and 4 of even sequences, 0 and 1 of odd ones.
void DvClip::WriteAudio(std::uint8_t *pBlock, int sequence, int number, int samples,
                        const FrameRecord &rec) const
{
    const bool pal = m_options.system == DvSystem::Pal;
    const bool firstHalf = sequence < SequenceCount(m_options.system) / 2;
    std::uint8_t *pPack = pBlock + 3;
    std::memset(pPack, 0xFF, kPackBytes);
    std::memset(pBlock + 3 + kPackBytes, 0x00, kDifBlockBytes - 3 - kPackBytes);
    if (rec.bNoAudioPacks)
        return;
    const int first = (sequence % 2 == 0) ? 3 : 0;
    if (number == first) {
        // Source: locked, AF SIZE (samples beyond the minimum); CHN (bits 5-6 of PC2: 0
        // one channel per block, 1 two), stereo pair, AUDIO MODE 0 in the first half of
        // the sequences and 1 in the second; not multi-language, 50/60 flag, signal type
        // 0; no emphasis, SMP (bits 3-5 of PC4: 0 48 kHz, 1 44.1, 2 32), QU (bits 0-2:
        // 0 16 bit linear, 1 12 bit non-linear).
        const int afSize = samples - AudioMinSamples(pal, rec.audio.nRate);
        const int chn = rec.audio.nChannels == 4 ? 1 : 0;
        const int smp = rec.audio.nRate == 44100 ? 1 : rec.audio.nRate == 32000 ? 2 : 0;
        const int qu = rec.audio.nBits == 12 ? 1 : 0;
        pPack[0] = kPackAauxSource;
        pPack[1] = static_cast<std::uint8_t>(0x40 | (afSize & 0x3F));
        pPack[2] = static_cast<std::uint8_t>(chn << 5 | (firstHalf ? 0x00 : 0x01));
        pPack[3] = pal ? 0xE0 : 0xC0;
        pPack[4] = static_cast<std::uint8_t>(0xC0 | smp << 3 | qu);
    } else if (number == first + 1) {
        // Source control: copy free, REC ST (bit 7 of PC2, 0 at a recording's start),
        // REC END 1, recording in progress, forward at normal speed.
        const std::uint8_t pack[5] = {kPackAauxControl, 0x33,
                                      static_cast<std::uint8_t>(rec.bRecStart ? 0x47 : 0xC7), 0xA0, 0xFF};
        std::memcpy(pPack, pack, sizeof pack);
    }
}

// Video block: STA (0000 no error; 0010 an error concealed with the previous frame's
// macroblock) and QNO, then the macroblock's six DCT blocks: four luminance blocks of 14
// bytes, then Cr and Cb of 10 bytes each.
void DvClip::WriteVideo(std::uint8_t *pBlock, int sequence, int number, std::int64_t n, bool bConcealed) const
{
    const MacroblockRect rc = MacroblockAt(m_options.system, sequence, number / 5, number % 5);
    const YCbCr c = PixelColour(n, rc.x + rc.width / 2, rc.y + rc.height / 2);
    pBlock[3] = bConcealed ? 0x2F : 0x0F;
    std::uint8_t *p = pBlock + 4;
    for (int i = 0; i < 4; ++i, p += 14)
        WriteFlatDctBlock(p, 14, c.y);
    WriteFlatDctBlock(p, 10, c.cr);
    WriteFlatDctBlock(p + 10, 10, c.cb);
}

// Recording date (0x62): no time zone (PC1 all 1s), day (two reserved 1s above it), the
// day of the week unknown (111) above the month, two-digit year.
void BuildRecordingDatePack(const RecordingTime &t, std::uint8_t *pPack)
{
    pPack[0] = kPackRecordingDate;
    pPack[1] = 0xFF;
    pPack[2] = static_cast<std::uint8_t>(0xC0 | Bcd(t.day));
    pPack[3] = static_cast<std::uint8_t>(0xE0 | Bcd(t.month));
    pPack[4] = Bcd(t.year % 100);
}

// Recording time (0x63): no frame count (PC1 all 1s), then seconds, minutes and hours in
// BCD below reserved 1s.
void BuildRecordingTimePack(const RecordingTime &t, std::uint8_t *pPack)
{
    pPack[0] = kPackRecordingTime;
    pPack[1] = 0xFF;
    pPack[2] = static_cast<std::uint8_t>(0x80 | Bcd(t.second));
    pPack[3] = static_cast<std::uint8_t>(0x80 | Bcd(t.minute));
    pPack[4] = static_cast<std::uint8_t>(0xC0 | Bcd(t.hour));
}

} // namespace dvgen
