// The DV clip generator: frame structure, macroblock placement, the running time code
// read back by the buffer filter's own reader, the AAUX/VAUX packs and DVINFO.
#include "dv_clip.h"
#include "dv_format.h"

#include "capture/dv_timecode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace dvgen;

namespace {

std::vector<std::uint8_t> Render(const DvClip &clip, std::int64_t n)
{
    std::vector<std::uint8_t> frame(clip.FrameBytes(), 0xAA);
    clip.RenderFrame(n, frame.data());
    return frame;
}

const char *Name(DvSystem s)
{
    return s == DvSystem::Pal ? "625/50" : "525/60";
}

} // namespace

TEST(DvGen, FrameIsSequencesOfIdentifiedDifBlocks)
{
    for (DvSystem s : {DvSystem::Ntsc, DvSystem::Pal}) {
        SCOPED_TRACE(Name(s));
        const DvClip clip(ClipOptions{s, {}});
        const std::vector<std::uint8_t> frame = Render(clip, 0);
        const int sequences = static_cast<int>(frame.size() / kSequenceBytes);
        ASSERT_EQ(s == DvSystem::Pal ? 144000u : 120000u, frame.size());
        ASSERT_EQ(s == DvSystem::Pal ? 12 : 10, sequences);
        ASSERT_EQ(frame.size(), static_cast<std::size_t>(sequences) * kSequenceBytes);

        for (int seq = 0; seq < sequences; ++seq) {
            // Per section: how many blocks, and which block numbers were seen.
            int count[5] = {};
            std::vector<bool> seen[5];
            for (auto &v : seen)
                v.assign(135, false);
            for (int i = 0; i < kBlocksPerSequence; ++i) {
                const std::uint8_t *pBlock = frame.data() + seq * kSequenceBytes + i * kDifBlockBytes;
                DifBlockId id;
                ASSERT_TRUE(ParseBlockId(pBlock, &id)) << "sequence " << seq << " block " << i;
                EXPECT_EQ(seq, id.sequence);
                const int sct = static_cast<int>(id.section);
                ASSERT_LT(id.number, 135);
                EXPECT_FALSE(seen[sct][id.number]) << "duplicate block number";
                seen[sct][id.number] = true;
                ++count[sct];
                // Fixed positions: header, two subcode, three VAUX; then every 16th an audio block.
                const Section expected = i == 0              ? Section::Header
                                         : i < 3             ? Section::Subcode
                                         : i < 6             ? Section::Vaux
                                         : (i - 6) % 16 == 0 ? Section::Audio
                                                             : Section::Video;
                EXPECT_EQ(expected, id.section) << "sequence " << seq << " block " << i;
            }
            EXPECT_EQ(1, count[0]);
            EXPECT_EQ(2, count[1]);
            EXPECT_EQ(3, count[2]);
            EXPECT_EQ(9, count[3]);
            EXPECT_EQ(135, count[4]);
        }
        DvSystem detected;
        ASSERT_TRUE(DetectSystem(frame.data(), frame.size(), &detected));
        EXPECT_EQ(s, detected);
        // Header block: DSF, APT 000, TF flags clear (all three areas present).
        EXPECT_EQ(s == DvSystem::Pal ? 0x80 : 0x00, frame[3] & 0x80);
        EXPECT_EQ(0, frame[4] & 0x07);
        for (int i = 5; i <= 7; ++i)
            EXPECT_EQ(0, frame[i] & 0x80) << "TF" << i - 4;
        EXPECT_FALSE(DetectSystem(frame.data(), frame.size() - 1, &detected)) << "short buffer";
    }
}

// The macroblock shuffling must place every macroblock of the frame exactly once: a
// wrong superblock shape or serpentine order shows up as overlaps and holes.
TEST(DvGen, MacroblocksTileThePicture)
{
    for (DvSystem s : {DvSystem::Ntsc, DvSystem::Pal}) {
        SCOPED_TRACE(Name(s));
        const int width = 720, height = s == DvSystem::Pal ? 576 : 480;
        std::vector<int> cover(static_cast<std::size_t>(width) * height, 0);
        for (int seq = 0; seq < SequenceCount(s); ++seq)
            for (int k = 0; k < 27; ++k)
                for (int m = 0; m < 5; ++m) {
                    const MacroblockRect rc = MacroblockAt(s, seq, k, m);
                    ASSERT_GE(rc.x, 0);
                    ASSERT_GE(rc.y, 0);
                    ASSERT_LE(rc.x + rc.width, width);
                    ASSERT_LE(rc.y + rc.height, height);
                    for (int y = rc.y; y < rc.y + rc.height; ++y)
                        for (int x = rc.x; x < rc.x + rc.width; ++x)
                            ++cover[static_cast<std::size_t>(y) * width + x];
                }
        int holes = 0, overlaps = 0;
        for (int c : cover) {
            holes += c == 0;
            overlaps += c > 1;
        }
        EXPECT_EQ(0, holes);
        EXPECT_EQ(0, overlaps);
    }
}

TEST(DvGen, MacroblockShapesOfBothSystems)
{
    // 4:1:1: 32x8 macroblocks, except 16x16 ones in the last 16 columns of a line.
    // 4:2:0: 16x16 everywhere.
    const MacroblockRect edge = MacroblockAt(DvSystem::Ntsc, 8, 24, 4); // superblock row 2, column 4
    EXPECT_EQ(704, edge.x);
    EXPECT_EQ(96, edge.y);
    EXPECT_EQ(16, edge.width);
    EXPECT_EQ(16, edge.height);
    const MacroblockRect first = MacroblockAt(DvSystem::Ntsc, 0, 0, 3); // superblock row 0, column 0
    EXPECT_EQ(0, first.x);
    EXPECT_EQ(0, first.y);
    EXPECT_EQ(32, first.width);
    EXPECT_EQ(8, first.height);
    const MacroblockRect pal = MacroblockAt(DvSystem::Pal, 0, 3, 3); // second column runs upwards
    EXPECT_EQ(16, pal.x);
    EXPECT_EQ(32, pal.y);
    EXPECT_EQ(16, pal.width);
}

TEST(DvGen, TimecodePackHasTheReadersFlagBits)
{
    std::uint8_t pack[5];
    BuildTimecodePack(Timecode{1, 2, 3, 4}, pack);
    const std::uint8_t expected[5] = {0x13, 0x44, 0x83, 0x82, 0xC1};
    EXPECT_EQ(0, std::memcmp(expected, pack, 5));
    BuildTimecodePack(Timecode{23, 59, 59, 29}, pack);
    const std::uint32_t v = PackWord(pack);
    EXPECT_EQ(0xC0808040u, v & 0xC0808040u);
}

// Each flag set of --tc-flags, on both systems: the digits stay, the flag bits are the
// set's. The ffmpeg rows are the packs FFmpeg 5.1's DV muxer writes for the same labels
// (read from its output: "-timecode 23:59:59:20" in 625/50, "00:10:00;00" in 525/60).
TEST(DvGen, TimecodePackFlagSets)
{
    static const struct {
        const char *name;
        DvSystem system;
        Timecode tc;
        std::uint8_t pack[5];
    } rows[] = {
        {"classic", DvSystem::Pal, {1, 2, 3, 4}, {0x13, 0x44, 0x83, 0x82, 0xC1}},
        {"classic", DvSystem::Ntsc, {1, 2, 3, 4}, {0x13, 0x44, 0x83, 0x82, 0xC1}},
        {"ffmpeg", DvSystem::Pal, {23, 59, 59, 20}, {0x13, 0x20, 0xD9, 0xD9, 0xE3}},
        {"ffmpeg", DvSystem::Ntsc, {0, 10, 0, 0}, {0x13, 0x40, 0x80, 0x90, 0xC0}},
        {"all-set", DvSystem::Pal, {1, 2, 3, 4}, {0x13, 0xC4, 0x83, 0x82, 0xC1}},
        {"none", DvSystem::Pal, {23, 59, 59, 24}, {0x13, 0x24, 0x59, 0x59, 0x23}},
        {"none", DvSystem::Ntsc, {1, 2, 3, 4}, {0x13, 0x04, 0x03, 0x02, 0x01}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TimecodeFlags flags;
        ASSERT_TRUE(ParseTimecodeFlags(row.name, &flags));
        std::uint8_t pack[5];
        BuildTimecodePack(row.tc, pack, row.system, flags);
        EXPECT_EQ(0, std::memcmp(row.pack, pack, 5))
            << std::hex << int(pack[1]) << " " << int(pack[2]) << " " << int(pack[3]) << " " << int(pack[4]);
        Timecode back;
        ASSERT_TRUE(ParseTimecodePack(pack, &back));
        EXPECT_EQ(back, row.tc);
    }
    TimecodeFlags flags;
    EXPECT_FALSE(ParseTimecodeFlags("drop", &flags));
    EXPECT_FALSE(ParseTimecodeFlags("", &flags));
    // The default clip is the classic one, byte for byte.
    ClipOptions co;
    co.system = DvSystem::Pal;
    ClipOptions classic = co;
    classic.tcFlags = TimecodeFlags::Classic;
    EXPECT_EQ(co.tcFlags, TimecodeFlags::Classic);
    std::vector<std::uint8_t> a(kPalFrameBytes), b(kPalFrameBytes);
    DvClip(co).RenderFrame(7, a.data());
    co.tcFlags = TimecodeFlags::Ffmpeg;
    DvClip(co).RenderFrame(7, b.data());
    EXPECT_NE(a, b);
    EXPECT_EQ(b[86 + 1], a[86 + 1] & 0x3F) << "625/50 with FFmpeg's flags: DF clear";
}

// The label every frame carries, as the buffer filter reads it: in each of the 12 sync
// blocks of every sequence, across frame, second, minute and midnight wraps.
TEST(DvGen, RunningTimecodeAcrossWraps)
{
    static const struct {
        const char *label;
        DvSystem system;
        Timecode start;
        int ahead;
        Timecode expected;
    } cases[] = {
        {"frame", DvSystem::Pal, {10, 20, 30, 5}, 1, {10, 20, 30, 6}},
        {"second 625", DvSystem::Pal, {0, 0, 0, 24}, 1, {0, 0, 1, 0}},
        {"minute 625", DvSystem::Pal, {0, 0, 59, 24}, 1, {0, 1, 0, 0}},
        {"hour 625", DvSystem::Pal, {0, 59, 59, 24}, 1, {1, 0, 0, 0}},
        {"midnight 625", DvSystem::Pal, {23, 59, 59, 24}, 1, {0, 0, 0, 0}},
        {"second 525", DvSystem::Ntsc, {0, 0, 0, 29}, 1, {0, 0, 1, 0}},
        {"dropped labels", DvSystem::Ntsc, {0, 0, 59, 29}, 1, {0, 1, 0, 2}},
        {"tenth minute keeps them", DvSystem::Ntsc, {0, 9, 59, 29}, 1, {0, 10, 0, 0}},
        {"midnight 525", DvSystem::Ntsc, {23, 59, 59, 29}, 1, {0, 0, 0, 0}},
        {"one minute of 525", DvSystem::Ntsc, {1, 0, 0, 0}, 1800, {1, 1, 0, 2}},
        {"ten minutes of 525", DvSystem::Ntsc, {1, 0, 0, 0}, 17982, {1, 10, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const DvClip clip(ClipOptions{c.system, c.start});
        const std::vector<std::uint8_t> frame = Render(clip, c.ahead);
        EXPECT_EQ(PackTimecode(c.expected.hours, c.expected.minutes, c.expected.seconds, c.expected.frames),
                  GetPackedDVTimecode(frame.data(), static_cast<LONG>(frame.size())));
        int h = -1, m = -1, s = -1, f = -1;
        GetDVTimecode(frame.data(), static_cast<LONG>(frame.size()), &h, &m, &s, &f);
        EXPECT_EQ(c.expected.hours, h);
        EXPECT_EQ(c.expected.frames, f);
        for (int seq = 0; seq < SequenceCount(c.system); ++seq)
            for (int sc = 0; sc < 2; ++sc)
                for (int i = 0; i < 6; ++i) {
                    Timecode tc;
                    const std::uint8_t *pPack = frame.data() + BlockOffset(seq, 1 + sc) + 3 + 8 * i + 3;
                    ASSERT_TRUE(ParseTimecodePack(pPack, &tc)) << seq << "/" << sc << "/" << i;
                    EXPECT_EQ(c.expected, tc) << FormatTimecode(tc);
                }
    }
}

// Every label of a day maps to a frame count and back; the counts run without gaps.
TEST(DvGen, TimecodeCountingRoundTripsOverADay)
{
    for (DvSystem s : {DvSystem::Ntsc, DvSystem::Pal}) {
        SCOPED_TRACE(Name(s));
        std::int64_t expected = 0;
        int labels = 0;
        for (int h = 0; h < 24; ++h)
            for (int m = 0; m < 60; ++m)
                for (int sec = 0; sec < 60; ++sec)
                    for (int f = 0; f < NominalFramesPerSecond(s); ++f) {
                        const Timecode tc{h, m, sec, f};
                        if (!IsValidTimecode(s, tc))
                            continue;
                        ++labels;
                        const std::int64_t n = TimecodeToFrameCount(s, tc);
                        if (n != expected || FrameCountToTimecode(s, n) != tc) {
                            ADD_FAILURE() << FormatTimecode(tc) << " -> " << n << ", expected " << expected;
                            return;
                        }
                        ++expected;
                    }
        EXPECT_EQ(FramesPerDay(s), labels);
        EXPECT_EQ(Timecode{}, FrameCountToTimecode(s, FramesPerDay(s)));
        EXPECT_EQ((Timecode{23, 59, 59, NominalFramesPerSecond(s) - 1}), FrameCountToTimecode(s, -1));
    }
    // A label that drop-frame counting skips names the frame after it.
    EXPECT_EQ(TimecodeToFrameCount(DvSystem::Ntsc, {0, 1, 0, 2}),
              TimecodeToFrameCount(DvSystem::Ntsc, {0, 1, 0, 0}));
}

TEST(DvGen, ParseTimecodeText)
{
    static const struct {
        const char *text;
        bool ok;
        Timecode tc;
    } cases[] = {
        {"01:02:03:04", true, {1, 2, 3, 4}},
        {"23:59:59;29", true, {23, 59, 59, 29}},
        {"00:00:00.00", true, {}},
        {"24:00:00:00", false, {}},
        {"00:60:00:00", false, {}},
        {"00:00:00:30", false, {}},
        {"0:00:00:00", false, {}},
        {"00:00:00:00x", false, {}},
        {"", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Timecode tc{9, 9, 9, 9};
        EXPECT_EQ(c.ok, ParseTimecode(c.text, &tc));
        if (c.ok) {
            EXPECT_EQ(c.tc, tc);
        }
    }
}

// DVINFO as DirectShow carries it, read from the packs of a generated frame.
TEST(DvGen, DvInfoFromTheFramesPacks)
{
    for (DvSystem s : {DvSystem::Ntsc, DvSystem::Pal}) {
        SCOPED_TRACE(Name(s));
        const bool pal = s == DvSystem::Pal;
        const DvClip clip(ClipOptions{s, {}});
        std::vector<std::uint8_t> frame = Render(clip, 0);
        DvInfo info;
        ASSERT_TRUE(ExtractDvInfo(frame.data(), frame.size(), &info));
        // VAUX source: the 50/60 flag is bit 21, signal type 0; the rest "no information".
        EXPECT_EQ(pal ? 0xFF20FFFFu : 0xFF00FFFFu, info.dwDVVAuxSrc);
        EXPECT_EQ(0xFFFCC833u, info.dwDVVAuxCtl);
        // AAUX source of both halves: AF SIZE + minimum = the frame's samples, 50/60 flag,
        // 48 kHz (SMP 0) 16-bit (QU 0), two channels; left in the first half, right in the second.
        for (std::uint32_t src : {info.dwDVAAuxSrc, info.dwDVAAuxSrc1}) {
            EXPECT_EQ(clip.AudioSamplesOf(0), static_cast<int>(src & 0x3F) + (pal ? 1896 : 1580));
            EXPECT_EQ(pal ? 1u : 0u, (src >> 21) & 1);
            EXPECT_EQ(0u, (src >> 16) & 0x1F);
            EXPECT_EQ(0u, (src >> 27) & 7);
            EXPECT_EQ(0u, (src >> 24) & 7);
        }
        EXPECT_EQ(0u, (info.dwDVAAuxSrc >> 8) & 0x0F);
        EXPECT_EQ(1u, (info.dwDVAAuxSrc1 >> 8) & 0x0F);
        EXPECT_EQ(0xFFA0C733u, info.dwDVAAuxCtl);
        EXPECT_EQ(0xFFA0C733u, info.dwDVAAuxCtl1);
        EXPECT_EQ(0u, info.dwDVReserved[0]);

        // The second half's packs are read from the second half: change them there only.
        const int half = SequenceCount(s) / 2;
        std::uint8_t *pSrc1 = const_cast<std::uint8_t *>(FindAauxPack(frame.data(), half, 2 * half, 0x50));
        ASSERT_NE(nullptr, pSrc1);
        pSrc1[2] = 0x0F;
        // Without any VAUX source pack the header's DSF still gives the 50/60 flag;
        // without control packs the words read "no information".
        for (int seq = 0; seq < SequenceCount(s); ++seq)
            for (int b = 0; b < 3; ++b)
                for (int p = 0; p < 15; ++p) {
                    std::uint8_t *pPack = frame.data() + BlockOffset(seq, 3 + b) + 3 + 5 * p;
                    if (pPack[0] == 0x60 || pPack[0] == 0x61)
                        std::memset(pPack, 0xFF, 5);
                }
        DvInfo stripped;
        ASSERT_TRUE(ExtractDvInfo(frame.data(), frame.size(), &stripped));
        EXPECT_EQ(info.dwDVAAuxSrc, stripped.dwDVAAuxSrc);
        EXPECT_EQ(0x0Fu, (stripped.dwDVAAuxSrc1 >> 8) & 0xFF);
        EXPECT_EQ(pal ? 0xFF20FFFFu : 0xFF00FFFFu, stripped.dwDVVAuxSrc);
        EXPECT_EQ(0xFFFFFFFFu, stripped.dwDVVAuxCtl);
        EXPECT_FALSE(ExtractDvInfo(frame.data(), frame.size() / 2, &stripped));
    }
}

TEST(DvGen, SilentLockedAudio)
{
    for (DvSystem s : {DvSystem::Ntsc, DvSystem::Pal}) {
        SCOPED_TRACE(Name(s));
        const DvClip clip(ClipOptions{s, {}});
        int samples = 0;
        for (int n = 0; n < 5; ++n) {
            const std::vector<std::uint8_t> frame = Render(clip, n);
            samples += clip.AudioSamplesOf(n);
            const std::uint8_t *pSrc = FindAauxPack(frame.data(), 0, 1, 0x50);
            ASSERT_NE(nullptr, pSrc);
            EXPECT_EQ(0, pSrc[1] & 0x80) << "locked";
            for (int seq = 0; seq < SequenceCount(s); ++seq)
                for (int a = 0; a < 9; ++a) {
                    const std::uint8_t *pData = frame.data() + BlockOffset(seq, AudioBlockIndex(a)) + 8;
                    for (int i = 0; i < 72; ++i)
                        ASSERT_EQ(0, pData[i]) << "sequence " << seq << " audio block " << a;
                }
        }
        // Five frames hold exactly five frames' worth of 48 kHz samples.
        EXPECT_EQ(s == DvSystem::Pal ? 9600 : 8008, samples);
    }
}

TEST(DvGen, Fnv1a64KnownValues)
{
    EXPECT_EQ(0xcbf29ce484222325ULL, Fnv1a64("", 0));
    EXPECT_EQ(0xaf63dc4c8601ec8cULL, Fnv1a64("a", 1));
    EXPECT_EQ(0x85944171f73967e8ULL, Fnv1a64("foobar", 6));
}

// A break written into the clip, as the buffer filter's reader sees the labels on either
// side of it: a jump skips labels, a repeat gives the frame its predecessor's label, a
// step back goes behind it; the labels run on from there (several breaks add up), across
// the drop-frame minute and midnight as everywhere else.
TEST(DvGen, TimecodeBreaksShiftTheLabelsFromTheirFrame)
{
    static const struct {
        const char *label;
        DvSystem system;
        Timecode start;
        std::vector<const char *> breaks;
        std::int64_t frame; // the frame checked, and the one before it
        Timecode before, at, after;
    } cases[] = {
        {"jump", DvSystem::Pal, {1, 0, 0, 0}, {"jump:50:5"}, 50, {1, 0, 1, 24}, {1, 0, 2, 5}, {1, 0, 2, 6}},
        {"repeat",
         DvSystem::Pal,
         {1, 0, 0, 0},
         {"repeat:50"},
         50,
         {1, 0, 1, 24},
         {1, 0, 1, 24},
         {1, 0, 2, 0}},
        {"step back",
         DvSystem::Ntsc,
         {0, 0, 0, 0},
         {"back:40:10"},
         40,
         {0, 0, 1, 9},
         {0, 0, 1, 0},
         {0, 0, 1, 1}},
        {"back 1 repeats",
         DvSystem::Ntsc,
         {0, 0, 0, 0},
         {"back:40:1"},
         40,
         {0, 0, 1, 9},
         {0, 0, 1, 9},
         {0, 0, 1, 10}},
        {"jump over the dropped labels",
         DvSystem::Ntsc,
         {0, 0, 59, 0},
         {"jump:20:11"},
         20,
         {0, 0, 59, 19},
         {0, 1, 0, 3},
         {0, 1, 0, 4}},
        {"step back across midnight",
         DvSystem::Pal,
         {0, 0, 0, 0},
         {"back:10:20"},
         10,
         {0, 0, 0, 9},
         {23, 59, 59, 15},
         {23, 59, 59, 16}},
        {"two breaks add up",
         DvSystem::Pal,
         {0, 0, 0, 0},
         {"jump:10:100", "back:30:50"},
         30,
         {0, 0, 5, 4},
         {0, 0, 3, 5},
         {0, 0, 3, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ClipOptions options{c.system, c.start};
        for (const char *b : c.breaks) {
            TimecodeBreak tb;
            ASSERT_TRUE(ParseTimecodeBreak(b, &tb)) << b;
            options.breaks.push_back(tb);
        }
        const DvClip clip(options);
        const Timecode expected[] = {c.before, c.at, c.after};
        for (int i = 0; i < 3; ++i) {
            const std::vector<std::uint8_t> frame = Render(clip, c.frame - 1 + i);
            const Timecode &e = expected[i];
            EXPECT_EQ(PackTimecode(e.hours, e.minutes, e.seconds, e.frames),
                      GetPackedDVTimecode(frame.data(), static_cast<LONG>(frame.size())))
                << "frame " << c.frame - 1 + i << ", expected " << FormatTimecode(e);
        }
        // Before the first break the clip is the plain one.
        EXPECT_EQ(clip.TimecodeOf(0), c.start);
    }
}

TEST(DvGen, ParseTimecodeBreakText)
{
    static const struct {
        const char *text;
        bool bOk;
        std::int64_t nFrame, nShift;
    } rows[] = {
        {"jump:100:5", true, 100, 5}, {"repeat:7", true, 7, -1},   {"back:300:25", true, 300, -25},
        {"jump:100", false, 0, 0},    {"jump:100:0", false, 0, 0}, {"back:10:0", false, 0, 0},
        {"repeat:7:2", false, 0, 0},  {"repeat:0", false, 0, 0},   {"jump:-3:2", false, 0, 0},
        {"jump:1x:2", false, 0, 0},   {"skip:10:2", false, 0, 0},  {"jump::2", false, 0, 0},
        {"repeat", false, 0, 0},      {"", false, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        TimecodeBreak b;
        b.nFrame = -7;
        EXPECT_EQ(ParseTimecodeBreak(row.text, &b), row.bOk);
        if (row.bOk) {
            EXPECT_EQ(b.nFrame, row.nFrame);
            EXPECT_EQ(b.nShift, row.nShift);
        } else {
            EXPECT_EQ(b.nFrame, -7) << "left as it was";
        }
    }
}

TEST(DvGen, TapeRecordOptionsParse)
{
    RecordingTime t;
    EXPECT_TRUE(ParseRecordingTime("2005-12-24T16:43:48", &t));
    EXPECT_EQ((RecordingTime{2005, 12, 24, 16, 43, 48}), t);
    EXPECT_TRUE(ParseRecordingTime("2024-02-29 00:00:00", &t));
    for (const char *p : {"2023-02-29T00:00:00", "1969-12-31T23:59:59", "2070-01-01T00:00:00",
                          "2005-12-24T24:00:00", "2005-12-24", "2005-12-24T16:43:48Z", ""})
        EXPECT_FALSE(ParseRecordingTime(p, &t)) << p;
    EXPECT_EQ("2005-12-24T16:43:48", FormatRecordingTime(RecordingTime{2005, 12, 24, 16, 43, 48}));
    // Seconds since 1970 both ways, across a leap day and the year's end.
    for (std::int64_t s : {0LL, 951782400LL, 1135468800LL - 1, 1135468800LL, 3155759999LL})
        EXPECT_EQ(s, RecordingSeconds(RecordingTimeAt(s))) << s;
    EXPECT_EQ((RecordingTime{2000, 2, 29, 0, 0, 0}), RecordingTimeAt(951782400));

    AudioMode m;
    EXPECT_TRUE(ParseAudioMode("32000,12,4", &m));
    EXPECT_EQ((AudioMode{32000, 12, 4}), m);
    EXPECT_TRUE(ParseAudioMode("44100,16", &m));
    EXPECT_EQ((AudioMode{44100, 16, 2}), m);
    for (const char *p : {"48000,12", "22050,16", "48000,16,4", "32000", "32000,12,3", "32000,12,4,1"})
        EXPECT_FALSE(ParseAudioMode(p, &m)) << p;

    FrameRange r;
    EXPECT_TRUE(ParseFrameRange("40-42=25", true, 1, 1620, &r));
    EXPECT_EQ(40, r.nFirst);
    EXPECT_EQ(42, r.nLast);
    EXPECT_EQ(25, r.nValue);
    EXPECT_TRUE(ParseFrameRange("7", false, 0, 0, &r));
    EXPECT_EQ(7, r.nFirst);
    EXPECT_EQ(7, r.nLast);
    for (const char *p : {"42-40=1", "40=0", "40=1621", "40", "-1=3", "a=3"})
        EXPECT_FALSE(ParseFrameRange(p, true, 1, 1620, &r)) << p;
}

// The options change only the packs and status fields they name, at their frames.
TEST(DvGen, TapeRecordOptionsWriteTheirPacksAtTheirFrames)
{
    for (DvSystem s : {DvSystem::Ntsc, DvSystem::Pal}) {
        SCOPED_TRACE(Name(s));
        ClipOptions plain{s, {}};
        ClipOptions o = plain;
        o.bRecTime = true;
        o.recTimes.push_back({0, RecordingTime{2005, 12, 31, 23, 59, 59}});
        o.recTimes.push_back({100, RecordingTime{2006, 1, 2, 10, 0, 0}});
        o.recStarts.push_back(100);
        o.audioModes.push_back({50, AudioMode{32000, 12, 4}});
        o.aspects.push_back({60, true});
        o.concealed.push_back({10, 11, 25});
        o.noAudioPacks.push_back({20, 20, 1});
        o.garbledSubcode.push_back({30, 30, 1});
        const DvClip clip(o), base(plain);
        const int fps = s == DvSystem::Pal ? 25 : 30;
        // The recording time advances by whole seconds of video and wraps into the new year.
        RecordingTime t;
        ASSERT_TRUE(clip.RecordingTimeOf(0, &t));
        EXPECT_EQ((RecordingTime{2005, 12, 31, 23, 59, 59}), t);
        ASSERT_TRUE(clip.RecordingTimeOf(fps, &t)); // 1 s (525/60: 30 frames are 1.001 s)
        EXPECT_EQ((RecordingTime{2006, 1, 1, 0, 0, 0}), t);
        ASSERT_TRUE(clip.RecordingTimeOf(fps - 1, &t));
        EXPECT_EQ(59, t.second);
        ASSERT_TRUE(clip.RecordingTimeOf(100, &t));
        EXPECT_EQ((RecordingTime{2006, 1, 2, 10, 0, 0}), t);
        EXPECT_FALSE(base.RecordingTimeOf(0, &t));

        const std::vector<std::uint8_t> f0 = Render(clip, 0);
        // VAUX of sequence 0 (even): date and time after the source and control packs.
        const std::uint8_t *pDate = f0.data() + BlockOffset(0, 3 + 41 / 15) + 3 + 5 * (41 % 15);
        const std::uint8_t kDate[5] = {0x62, 0xFF, 0xC0 | 0x31, 0xE0 | 0x12, 0x05};
        EXPECT_EQ(0, std::memcmp(kDate, pDate, 5));
        const std::uint8_t kTime[5] = {0x63, 0xFF, 0x80 | 0x59, 0x80 | 0x59, 0xC0 | 0x23};
        EXPECT_EQ(0, std::memcmp(kTime, pDate + 5, 5));
        // Odd sequences: positions 2 and 3. The subcode: date in sync block 1, time in 2.
        EXPECT_EQ(0, std::memcmp(kDate, f0.data() + BlockOffset(1, 3) + 3 + 10, 5));
        EXPECT_EQ(0, std::memcmp(kDate, f0.data() + BlockOffset(0, 1) + 3 + 8 + 3, 5));
        EXPECT_EQ(0, std::memcmp(kTime, f0.data() + BlockOffset(0, 1) + 3 + 16 + 3, 5));
        ZvDvTimecode tc;
        EXPECT_TRUE(ReadDVTimecode(reinterpret_cast<const BYTE *>(f0.data()), static_cast<LONG>(f0.size()),
                                   kZvDvUnknown, &tc));

        // REC ST clear (a start) only at frame 100: VAUX control PC2 bit 7, AAUX control PC2 bit 7.
        for (std::int64_t n : {99, 100, 101}) {
            const std::vector<std::uint8_t> f = Render(clip, n);
            const std::uint8_t *pVsc = f.data() + BlockOffset(0, 3 + 40 / 15) + 3 + 5 * (40 % 15);
            ASSERT_EQ(0x61, pVsc[0]);
            EXPECT_EQ(n == 100 ? 0 : 0x80, pVsc[2] & 0x80) << n;
            const std::uint8_t *pAsc = f.data() + BlockOffset(0, AudioBlockIndex(4)) + 3;
            ASSERT_EQ(0x51, pAsc[0]);
            EXPECT_EQ(n == 100 ? 0 : 0x80, pAsc[2] & 0x80) << n;
        }
        // Audio mode from frame 50: CHN 1, SMP 2 (32 kHz), QU 1 (12 bit).
        for (std::int64_t n : {49, 50}) {
            const std::vector<std::uint8_t> f = Render(clip, n);
            const std::uint8_t *pAs = f.data() + BlockOffset(0, AudioBlockIndex(3)) + 3;
            ASSERT_EQ(0x50, pAs[0]);
            EXPECT_EQ(n == 50 ? 0x20 : 0x00, pAs[2] & 0x60) << n;
            EXPECT_EQ(n == 50 ? 0xC0 | 2 << 3 | 1 : 0xC0, pAs[4]) << n;
        }
        // 16:9 from frame 60: DISP 111.
        EXPECT_EQ(0, Render(clip, 59)[BlockOffset(0, 5) + 3 + 5 * 10 + 2] & 0x07);
        EXPECT_EQ(7, Render(clip, 60)[BlockOffset(0, 5) + 3 + 5 * 10 + 2] & 0x07);
        // Concealed: the first 25 video blocks in frame order have STA 0010.
        for (std::int64_t n : {9, 10, 11, 12}) {
            const std::vector<std::uint8_t> f = Render(clip, n);
            int nConcealed = 0, nFirstClear = -1;
            for (int i = 0; i < static_cast<int>(f.size()) / kDifBlockBytes; ++i) {
                const std::uint8_t *p = f.data() + i * kDifBlockBytes;
                if ((p[0] >> 5) != static_cast<int>(Section::Video))
                    continue;
                if ((p[3] >> 4) == 0x2)
                    ++nConcealed;
                else if (nFirstClear < 0)
                    nFirstClear = i;
            }
            EXPECT_EQ(n == 10 || n == 11 ? 25 : 0, nConcealed) << n;
        }
        // No AAUX packs in frame 20; garbled subcode in frame 30 beyond sequence 0.
        const std::vector<std::uint8_t> f20 = Render(clip, 20);
        for (int seq = 0; seq < SequenceCount(s); ++seq)
            for (int a = 0; a < kAudioBlocksPerSequence; ++a)
                EXPECT_EQ(0xFF, f20[BlockOffset(seq, AudioBlockIndex(a)) + 3]);
        const std::vector<std::uint8_t> f30 = Render(clip, 30);
        EXPECT_EQ(0x13, f30[BlockOffset(1, 1) + 3 + 3]);
        EXPECT_EQ(0x3E, f30[BlockOffset(1, 1) + 3 + 4]);
        EXPECT_TRUE(ReadDVTimecode(reinterpret_cast<const BYTE *>(f30.data()), static_cast<LONG>(f30.size()),
                                   kZvDvUnknown, &tc));
        // Frames the options do not touch differ from the plain clip's only in the packs.
        const std::vector<std::uint8_t> a = Render(base, 5), b = Render(clip, 5);
        int nDiffBlocks = 0;
        for (size_t i = 0; i < a.size(); i += kDifBlockBytes)
            nDiffBlocks += std::memcmp(&a[i], &b[i], kDifBlockBytes) != 0;
        EXPECT_EQ(SequenceCount(s) * 3, nDiffBlocks); // two subcode blocks and one VAUX block each
        (void)fps;
    }
}
