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

TEST(DVTimecode, PositionsFlagsAndDecode)
{
    // Candidates lie at 86 and then every 8 bytes up to 126, six in all. Digits are not
    // range-checked: 0x7F leaves 0x3F for the frames, 3 * 10 + 15 = 45, and 0xFF leaves 0x7F for
    // the seconds, 7 * 10 + 15 = 85.
    static const struct {
        const char *pszLabel;
        std::vector<Pack> packs;
        // Hours come first, the reverse of the pack's byte order; in the {false} rows the numbers
        // are not compared.
        Decoded expected;
    } kCases[] = {
        {"pack at 86", {{86, {0x13, 0x44, 0x83, 0x82, 0xC1}}}, {true, 1, 2, 3, 4}},
        {"bit 7 of data byte 2 clear, search goes on to 94",
         {{86, {0x13, 0x44, 0x03, 0x82, 0xC1}}, {94, {0x13, 0x45, 0x86, 0x87, 0xC8}}},
         {true, 8, 7, 6, 5}},
        {"first of two qualifying packs wins",
         {{94, {0x13, 0x41, 0x81, 0x81, 0xC1}}, {110, {0x13, 0x44, 0x83, 0x82, 0xC1}}},
         {true, 1, 1, 1, 1}},
        {"last position 126", {{126, {0x13, 0x44, 0x83, 0x82, 0xC1}}}, {true, 1, 2, 3, 4}},
        {"all digits at their limits", {{86, {0x13, 0x7F, 0xFF, 0xFF, 0xFF}}}, {true, 45, 85, 85, 45}},
        {"bit 7 of data byte 1 is not examined", {{86, {0x13, 0xC4, 0x83, 0x82, 0xC1}}}, {true, 1, 2, 3, 4}},
        {"tens digits", {{102, {0x13, 0x69, 0xD9, 0xD9, 0xE3}}}, {true, 23, 59, 59, 29}},
        {"bit 6 of data byte 1 clear counts as no pack", {{86, {0x13, 0x04, 0x83, 0x82, 0xC1}}}, {false}},
        {"bit 6 of data byte 4 clear", {{86, {0x13, 0x44, 0x83, 0x82, 0x81}}}, {false}},
        {"bit 7 of data byte 3 clear", {{86, {0x13, 0x44, 0x83, 0x02, 0xC1}}}, {false}},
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
