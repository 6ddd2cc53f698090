// DV timecode reader: pack positions, flag test, BCD decode, and frames that end early.
#include "capture/dv_timecode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kFrameBytes = 120000;
// No decoded field can be negative, so a value still at -7 was not written.
constexpr int kPoison = -7;

struct Pack {
    int nOffset;
    BYTE ab[5];
};

struct Decoded {
    bool bFound;
    int nHours, nMinutes, nSeconds, nFrames;
};

// The four outputs are written together or not at all: the hours alone decide bFound, and without
// a timecode the other three must still hold kPoison.
Decoded Decode(const BYTE *pFrame, LONG cbFrame)
{
    Decoded d = {false, kPoison, kPoison, kPoison, kPoison};
    GetDVTimecode(pFrame, cbFrame, &d.nHours, &d.nMinutes, &d.nSeconds, &d.nFrames);
    d.bFound = d.nHours != kPoison;
    if (!d.bFound) {
        EXPECT_EQ(kPoison, d.nMinutes);
        EXPECT_EQ(kPoison, d.nSeconds);
        EXPECT_EQ(kPoison, d.nFrames);
    }
    return d;
}

// Places cbFrame bytes so that the last one is the last byte of a readable page, with
// an inaccessible page behind it: any read past the frame faults.
class GuardedFrame {
  public:
    explicit GuardedFrame(LONG cbFrame) : m_cb(cbFrame)
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        m_cbPage = si.dwPageSize;
        // Rounded up to whole pages, since protection works per page: 131 bytes with 4096-byte
        // pages give 4096.
        m_cbData = (static_cast<SIZE_T>(cbFrame) + m_cbPage - 1) / m_cbPage * m_cbPage;
        if (m_cbData == 0)
            m_cbData = m_cbPage;
        m_pBase = static_cast<BYTE *>(
            VirtualAlloc(nullptr, m_cbData + m_cbPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD dwOld = 0;
        // This page is allocated along with the data and then locked, so the fault does not depend
        // on what happens to lie behind the block.
        VirtualProtect(m_pBase + m_cbData, m_cbPage, PAGE_NOACCESS, &dwOld);
        memset(m_pBase, 0, m_cbData);
    }
    ~GuardedFrame() { VirtualFree(m_pBase, 0, MEM_RELEASE); }
    // Shifted to the end of the readable part: 131 bytes start at offset 3965 of a 4096-byte page.
    BYTE *Data() { return m_pBase + m_cbData - m_cb; }

  private:
    LONG m_cb;
    SIZE_T m_cbPage = 0, m_cbData = 0;
    BYTE *m_pBase = nullptr;
};

// After the header 0x13 come frames, seconds, minutes and hours in BCD with flag bits on top: 0x44
// & 0x3F is 4, 0x83 & 0x7F is 3, 0x82 & 0x7F is 2 and 0xC1 & 0x3F is 1, hence 01:02:03:04.
const BYTE kTc01020304[5] = {0x13, 0x44, 0x83, 0x82, 0xC1};

} // namespace

// Where the reader looks and which packs it takes. The flag bits no longer decide
// whether a pack is read (outside encoders set none of them); a pack with the flags
// that older readers required is still taken before one without, so every frame they
// read reads the same.
TEST(DVTimecode, PositionsFlagsAndDecode)
{
    static const struct {
        const char *pszLabel;
        std::vector<Pack> packs;
        Decoded expected;
    } kCases[] = {
        {"pack at 86", {{86, {0x13, 0x44, 0x83, 0x82, 0xC1}}}, {true, 1, 2, 3, 4}},
        {"a flagged pack is taken before an earlier one without the flags",
         {{86, {0x13, 0x44, 0x03, 0x82, 0xC1}}, {94, {0x13, 0x45, 0x86, 0x87, 0xC8}}},
         {true, 8, 7, 6, 5}},
        {"first of two flagged packs wins",
         {{94, {0x13, 0x41, 0x81, 0x81, 0xC1}}, {110, {0x13, 0x44, 0x83, 0x82, 0xC1}}},
         {true, 1, 1, 1, 1}},
        {"first of two packs without flags wins",
         {{94, {0x13, 0x01, 0x01, 0x01, 0x01}}, {110, {0x13, 0x04, 0x03, 0x02, 0x01}}},
         {true, 1, 1, 1, 1}},
        {"last position 126", {{126, {0x13, 0x44, 0x83, 0x82, 0xC1}}}, {true, 1, 2, 3, 4}},
        {"bit 7 of data byte 1 is not examined", {{86, {0x13, 0xC4, 0x83, 0x82, 0xC1}}}, {true, 1, 2, 3, 4}},
        {"tens digits", {{102, {0x13, 0x69, 0xD9, 0xD9, 0xE3}}}, {true, 23, 59, 59, 29}},
        {"no flag bits (FFmpeg, non-drop)", {{86, {0x13, 0x04, 0x03, 0x02, 0x01}}}, {true, 1, 2, 3, 4}},
        {"bit 6 of data byte 4 clear", {{86, {0x13, 0x44, 0x83, 0x82, 0x81}}}, {true, 1, 2, 3, 4}},
        {"bit 7 of data byte 3 clear", {{86, {0x13, 0x44, 0x83, 0x02, 0xC1}}}, {true, 1, 2, 3, 4}},
        {"every flag bit set", {{86, {0x13, 0xC4, 0x83, 0x82, 0xC1}}}, {true, 1, 2, 3, 4}},
        {"0xFF digits (blank tape) are no timecode", {{86, {0x13, 0xFF, 0xFF, 0xFF, 0xFF}}}, {false}},
        {"0xFF pack, the search goes on",
         {{86, {0x13, 0xFF, 0xFF, 0xFF, 0xFF}}, {94, {0x13, 0x04, 0x03, 0x02, 0x01}}},
         {true, 1, 2, 3, 4}},
        {"old reader's 45:85:85:45 is no timecode", {{86, {0x13, 0x7F, 0xFF, 0xFF, 0xFF}}}, {false}},
        {"frame units 10", {{86, {0x13, 0x0A, 0x00, 0x00, 0x00}}}, {false}},
        {"frames 30", {{86, {0x13, 0x30, 0x00, 0x00, 0x00}}}, {false}},
        {"seconds 60", {{86, {0x13, 0x00, 0x60, 0x00, 0x00}}}, {false}},
        {"seconds units 10", {{86, {0x13, 0x00, 0x0A, 0x00, 0x00}}}, {false}},
        {"minutes 60", {{86, {0x13, 0x00, 0x00, 0x60, 0x00}}}, {false}},
        {"minutes units 15", {{86, {0x13, 0x00, 0x00, 0x0F, 0x00}}}, {false}},
        {"hours 24", {{86, {0x13, 0x00, 0x00, 0x00, 0x24}}}, {false}},
        {"hours units 10", {{86, {0x13, 0x00, 0x00, 0x00, 0x0A}}}, {false}},
        {"midnight", {{86, {0x13, 0x00, 0x00, 0x00, 0x00}}}, {true, 0, 0, 0, 0}},
        {"other pack header", {{86, {0x14, 0x44, 0x83, 0x82, 0xC1}}}, {false}},
        {"behind the sixth sync block (134)", {{134, {0x13, 0x44, 0x83, 0x82, 0xC1}}}, {false}},
        {"between positions (87)", {{87, {0x13, 0x44, 0x83, 0x82, 0xC1}}}, {false}},
        {"second subcode block", {{160 + 6, {0x13, 0x44, 0x83, 0x82, 0xC1}}}, {false}},
        {"second DIF sequence", {{150 * 80 + 86, {0x13, 0x44, 0x83, 0x82, 0xC1}}}, {false}},
        {"empty frame", {}, {false}},
    };
    std::vector<BYTE> frame(kFrameBytes);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pszLabel);
        std::fill(frame.begin(), frame.end(), 0);
        for (const Pack &p : c.packs)
            memcpy(&frame[p.nOffset], p.ab, 5);
        Decoded d = Decode(frame.data(), kFrameBytes);
        ASSERT_EQ(c.expected.bFound, d.bFound);
        const int nPacked = GetPackedDVTimecode(frame.data(), kFrameBytes);
        if (c.expected.bFound) {
            EXPECT_EQ(c.expected.nHours, d.nHours);
            EXPECT_EQ(c.expected.nMinutes, d.nMinutes);
            EXPECT_EQ(c.expected.nSeconds, d.nSeconds);
            EXPECT_EQ(c.expected.nFrames, d.nFrames);
            EXPECT_EQ(PackTimecode(d.nHours, d.nMinutes, d.nSeconds, d.nFrames), nPacked);
        } else {
            EXPECT_EQ(0, nPacked);
        }
    }
}

// A frame with a DIF header block: the DSF bit names the system, which bounds the
// frame digits (below 25 for 625/50) where the caller gives no system of its own.
std::vector<BYTE> FrameWithHeader(bool bPal, const BYTE (&pack)[5])
{
    std::vector<BYTE> frame(bPal ? 144000 : 120000);
    frame[0] = 0x1F; // header section, arbitrary bits set
    frame[1] = 0x07; // DIF sequence 0
    frame[2] = 0x00;
    frame[3] = bPal ? 0xBF : 0x3F;
    memcpy(&frame[86], pack, 5);
    return frame;
}

TEST(DVTimecode, SystemBoundsTheFramesAndTheDropFlagIsKept)
{
    static const struct {
        const char *pszLabel;
        bool bPal;
        ZvDvSystem given; // the caller's system, kZvDvUnknown for the frame's
        BYTE pack[5];
        bool bFound;
        int nPacked;
        bool bDropFrame;
    } kCases[] = {
        {"PAL without flags (FFmpeg)",
         true,
         kZvDvUnknown,
         {0x13, 0x24, 0x59, 0x59, 0x23},
         true,
         23595924,
         false},
        {"PAL frames 25", true, kZvDvUnknown, {0x13, 0x25, 0x00, 0x00, 0x00}, false, 0, false},
        {"PAL with the drop flag (dvgen)",
         true,
         kZvDvUnknown,
         {0x13, 0x44, 0x83, 0x82, 0xC1},
         true,
         1020304,
         true},
        {"NTSC non-drop", false, kZvDvUnknown, {0x13, 0x29, 0x00, 0x10, 0x00}, true, 100029, false},
        {"NTSC drop frame", false, kZvDvUnknown, {0x13, 0x42, 0x00, 0x01, 0x00}, true, 10002, true},
        {"NTSC frames 25", false, kZvDvUnknown, {0x13, 0x25, 0x00, 0x00, 0x00}, true, 25, false},
        {"the caller's 625/50 over an NTSC header",
         false,
         kZvDv625_50,
         {0x13, 0x25, 0x00, 0x00, 0x00},
         false,
         0,
         false},
        {"the caller's 525/60 over a PAL header",
         true,
         kZvDv525_60,
         {0x13, 0x25, 0x00, 0x00, 0x00},
         true,
         25,
         false},
        {"all flag bits set", false, kZvDvUnknown, {0x13, 0xD9, 0xD9, 0xD9, 0xE3}, true, 23595919, true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pszLabel);
        const std::vector<BYTE> frame = FrameWithHeader(c.bPal, c.pack);
        const LONG cb = static_cast<LONG>(frame.size());
        EXPECT_EQ(c.bPal ? kZvDv625_50 : kZvDv525_60, DvSystemOfFrame(frame.data(), cb));
        ZvDvTimecode tc = {-1, -1, -1, -1, false};
        ASSERT_EQ(c.bFound, ReadDVTimecode(frame.data(), cb, c.given, &tc));
        if (!c.bFound) {
            EXPECT_EQ(-1, tc.nHours); // left as it was
            continue;
        }
        EXPECT_EQ(c.nPacked, PackTimecode(tc));
        EXPECT_EQ(c.bDropFrame, tc.bDropFrame);
        int nPacked = -1;
        EXPECT_TRUE(ReadPackedDVTimecode(frame.data(), cb, &nPacked, c.given));
        EXPECT_EQ(c.nPacked, nPacked);
    }
}

// Frames without a header block name no system; a VAUX source pack names one by its
// 50/60 flag unless it carries no information.
TEST(DVTimecode, SystemOfTypeAndFrame)
{
    std::vector<BYTE> frame(200);
    EXPECT_EQ(kZvDvUnknown, DvSystemOfFrame(frame.data() + 1, 3));
    EXPECT_EQ(kZvDvUnknown, DvSystemOfFrame(nullptr, 200));
    frame[0] = 0x3F; // a subcode block, not the header
    frame[3] = 0x80;
    EXPECT_EQ(kZvDvUnknown, DvSystemOfFrame(frame.data(), 200));
    frame[0] = 0x1F;
    frame[1] = 0x17; // the header of DIF sequence 1
    EXPECT_EQ(kZvDvUnknown, DvSystemOfFrame(frame.data(), 200));
    frame[1] = 0x07;
    EXPECT_EQ(kZvDv625_50, DvSystemOfFrame(frame.data(), 4));
    frame[3] = 0x3F;
    EXPECT_EQ(kZvDv525_60, DvSystemOfFrame(frame.data(), 4));

    EXPECT_EQ(kZvDv525_60, DvSystemOfVauxSource(0xFF00FFFF));
    EXPECT_EQ(kZvDv625_50, DvSystemOfVauxSource(0xFF20FFFF));
    EXPECT_EQ(kZvDv625_50, DvSystemOfVauxSource(0xFF24FFFF)); // 50 Mbit/s, 625/50
    EXPECT_EQ(kZvDv525_60, DvSystemOfVauxSource(0xFF04FFFF)); // 50 Mbit/s, 525/60
    EXPECT_EQ(kZvDvUnknown, DvSystemOfVauxSource(0xFFFFFFFF));
    EXPECT_EQ(kZvDvUnknown, DvSystemOfVauxSource(0x00FF0000));

    EXPECT_EQ(kZvDv625_50, DvSystemOfStream(kZvDv625_50, frame.data(), 4)); // the type's first
    EXPECT_EQ(kZvDv525_60, DvSystemOfStream(kZvDvUnknown, frame.data(), 4));
    EXPECT_EQ(400000, DvFrameDuration100ns(kZvDv625_50));
    EXPECT_EQ(333667, DvFrameDuration100ns(kZvDv525_60));
    EXPECT_EQ(333667, DvFrameDuration100ns(kZvDvUnknown));
}

// The count: 25 for 625/50 whatever the flag; 30 for 525/60, drop-frame only with the flag.
TEST(DVTimecode, NextTimecodeFollowsTheCount)
{
    EXPECT_EQ(kZvCount25, TimecodeCountOf(kZvDv625_50, true));
    EXPECT_EQ(kZvCount25, TimecodeCountOf(kZvDv625_50, false));
    EXPECT_EQ(kZvCount30Drop, TimecodeCountOf(kZvDv525_60, true));
    EXPECT_EQ(kZvCount30, TimecodeCountOf(kZvDv525_60, false));
    EXPECT_EQ(kZvCount30, TimecodeCountOf(kZvDvUnknown, false));
    static const struct {
        int nFrom;
        ZvTimecodeCount count;
        int nNext;
    } kCases[] = {
        {24, kZvCount25, 100},         {5924, kZvCount25, 10000},       {23595924, kZvCount25, 0},
        {24, kZvCount30, 25},          {5929, kZvCount30, 10000},       // non-drop keeps 00:01:00:00
        {5929, kZvCount30Drop, 10002}, {95929, kZvCount30Drop, 100000}, // minute 10 keeps its ;00
        {23595929, kZvCount30, 0},     {23595929, kZvCount30Drop, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.nFrom << " count " << c.count);
        EXPECT_EQ(c.nNext, NextPackedTimecode(c.nFrom, c.count));
    }
    EXPECT_EQ(10002, NextPackedTimecode(5929, false)); // the old form: NTSC drop frame
    EXPECT_EQ(10000, NextPackedTimecode(5924, true));
}

// At the point or up to 12 hours after it on the 24-hour circle.
TEST(DVTimecode, ReachedOnTheCircle)
{
    static const struct {
        int nFrame, nPoint;
        bool bReached;
    } kCases[] = {
        {1000000, 1000000, true},
        {1000001, 1000000, true},
        {595929, 1000000, false},
        {200, 200, true},
        {23595900, 200, false}, // rewound across midnight
        {235900, 23595000, true},
        {0, 23595900, true}, // run past midnight after a late point
        {13000000, 1000000, true},
        {13000001, 1000000, false}, // exactly 12 hours after, and past it
        {0, 0, true},
        {23595929, 0, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.nFrame << " against " << c.nPoint);
        EXPECT_EQ(c.bReached, TimecodeReached(c.nFrame, c.nPoint));
    }
}

TEST(DVTimecode, PackedValue)
{
    std::vector<BYTE> frame(kFrameBytes);
    memcpy(&frame[86], kTc01020304, 5);
    // 1 * 1000000 + 2 * 10000 + 3 * 100 + 4.
    EXPECT_EQ(1020304, GetPackedDVTimecode(frame.data(), kFrameBytes));
}

// The pack at 126 ends at byte 130: a frame of 131 bytes holds it, one of 130 does not,
// and a frame that ends inside an earlier position is read only up to its end.
TEST(DVTimecode, ShortFrameIsNeverReadPastItsEnd)
{
    static const struct {
        // The position plus 5 is the least length that holds a pack: 126 + 5 = 131 and 86 + 5 =
        // 91, while 94 needs 99, so 100 is enough and 98 lacks one byte.
        LONG cbFrame;
        int nPackAt; // -1: none
        bool bFound;
    } kCases[] = {
        {131, 126, true}, {130, 126, false}, {91, 86, true},  {90, 86, false},
        {100, 94, true},  {98, 94, false},   {86, -1, false}, {1, -1, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << "cbFrame " << c.cbFrame << " pack at " << c.nPackAt);
        GuardedFrame frame(c.cbFrame);
        BYTE *pb = frame.Data();
        // As much of the pack as the frame holds.
        if (c.nPackAt >= 0) {
            // A cut-off pack looks right up to the last byte the frame holds, so the reader can
            // reject it only by the length; fetching the rest would fault.
            for (int i = 0; i < 5 && c.nPackAt + i < c.cbFrame; ++i)
                pb[c.nPackAt + i] = kTc01020304[i];
        }
        Decoded d = Decode(pb, c.cbFrame);
        EXPECT_EQ(c.bFound, d.bFound);
        if (c.bFound) {
            EXPECT_EQ(1020304, PackTimecode(d.nHours, d.nMinutes, d.nSeconds, d.nFrames));
        }
        EXPECT_EQ(c.bFound ? 1020304 : 0, GetPackedDVTimecode(pb, c.cbFrame));
    }
    EXPECT_FALSE(Decode(nullptr, kFrameBytes).bFound);
    EXPECT_EQ(0, GetPackedDVTimecode(nullptr, kFrameBytes));
    GuardedFrame frame(1);
    EXPECT_FALSE(Decode(frame.Data(), 0).bFound);
    // A negative length must not turn into a huge unsigned one; only one byte is readable at this
    // pointer.
    EXPECT_FALSE(Decode(frame.Data(), -5).bFound);
}
