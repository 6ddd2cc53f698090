// The input pin's connection side: which types it takes, what an accepted type does to
// the filter, the double buffer's size and the "DVBufferSize" setting.
#include "tests/filter/filter_fixture.h"

#include "base/trace.h"

#include "tests/support/test_filters.h"

#include <uuids.h>
#include <vfwmsgs.h>

#include <cstring>

using namespace zvft;

namespace {

// {64687664-0000-0010-8000-00AA00389B71}: DV high definition, another DV subtype.
const GUID kSubtypeDvhd = {0x64687664, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

class InputPinTest : public FilterTest {};

} // namespace

TEST_F(InputPinTest, MediaTypeAcceptance)
{
    const struct {
        const char *label;
        const GUID *major, *sub, *format;
        ULONG cbSample;
        bool bAccepted;
    } rows[] = {
        {"DV dvsd", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd, &FORMAT_DvInfo, 144000, true},
        {"DV other subtype", &MEDIATYPE_Interleaved, &kSubtypeDvhd, &FORMAT_DvInfo, 240000, true},
        {"DV null subtype", &MEDIATYPE_Interleaved, &GUID_NULL, &FORMAT_DvInfo, 120000, true},
        {"MPEG-2 TS", &MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT, &FORMAT_None, 188 * 7, true},
        {"MPEG-2 TS null major and format", &GUID_NULL, &MEDIASUBTYPE_MPEG2_TRANSPORT, &GUID_NULL, 188, true},
        {"Interleaved, other format", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd, &FORMAT_VideoInfo, 120000,
         false},
        {"Interleaved, null format", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd, &GUID_NULL, 120000, false},
        {"null major, DV format", &GUID_NULL, &MEDIASUBTYPE_dvsd, &FORMAT_DvInfo, 120000, false},
        {"all null", &GUID_NULL, &GUID_NULL, &GUID_NULL, 120000, false},
        {"video major", &MEDIATYPE_Video, &MEDIASUBTYPE_dvsd, &FORMAT_DvInfo, 120000, false},
        {"TS-like major only", &MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM, &FORMAT_None, 188, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        FilterRef f;
        CMediaType mt = zvtest::MakeType(*row.major, *row.sub, *row.format, static_cast<LONG>(row.cbSample));
        EXPECT_EQ(f->m_pInputPin->QueryAccept(&mt), row.bAccepted ? S_OK : S_FALSE);
        // An accepted type becomes the filter's type at once; a refused one changes nothing.
        const ULONG cbExpected = row.bAccepted ? row.cbSample : 120000;
        EXPECT_EQ(f->m_lFrameSize.load(), static_cast<LONG>(cbExpected));
        EXPECT_EQ(f->m_pInputPin->m_lFrameSize.load(), static_cast<LONG>(cbExpected));
        EXPECT_EQ(f->m_mt.lSampleSize, cbExpected);
        EXPECT_TRUE(IsEqualGUID(f->m_mt.majortype, row.bAccepted ? *row.major : MEDIATYPE_Interleaved));
        EXPECT_TRUE(IsEqualGUID(f->m_mt.subtype, row.bAccepted ? *row.sub : MEDIASUBTYPE_dvsd));
        EXPECT_TRUE(IsEqualGUID(f->m_mt.formattype, row.bAccepted ? *row.format : FORMAT_DvInfo));
        EXPECT_EQ(f->m_mt.cbFormat, 0u);
        EXPECT_EQ(f->m_mt.pbFormat, nullptr);
    }
}

// Variable-size samples give no frame size: accepted, but no halves can be made, so a
// connection is refused.
TEST_F(InputPinTest, VariableSizeSamplesRefuseTheConnection)
{
    FilterRef f;
    CMediaType mt = DvType(120000);
    mt.SetVariableSize();
    EXPECT_EQ(f->m_pInputPin->QueryAccept(&mt), S_OK);
    EXPECT_EQ(f->m_lFrameSize.load(), 0);
    SourceConnection conn;
    EXPECT_TRUE(FAILED(conn.Connect(f.Get(), mt)));
    EXPECT_FALSE(f->m_pInputPin->IsConnected());
    EXPECT_EQ(f->m_pInputPin->GetBufferState().cbHalf, 0u);
}

// At most the 32 bytes of a DVINFO are taken from a format block; a shorter block
// leaves the rest, a missing one leaves everything.
TEST_F(InputPinTest, FormatBlockCopy)
{
    BYTE abBlock[64];
    for (int i = 0; i < 64; ++i)
        abBlock[i] = static_cast<BYTE>(0xA0 + i);
    ZvDvInfo defaults;
    {
        FilterRef f;
        defaults = f->m_DVInfo;
    }
    const struct {
        const char *label;
        ULONG cb;
        bool bNullBlock;
        size_t cbCopied;
    } rows[] = {
        {"32 bytes", 32, false, 32},
        {"8 bytes", 8, false, 8},
        {"64 bytes", 64, false, 32},
        {"no block, length 32", 32, true, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        FilterRef f;
        CMediaType mt = zvtest::MakeType(MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_DvInfo, 144000);
        AM_MEDIA_TYPE amt = mt; // shallow: the block is ours
        amt.pbFormat = row.bNullBlock ? nullptr : abBlock;
        amt.cbFormat = row.cb;
        EXPECT_EQ(f->m_pInputPin->CheckMediaType(static_cast<const CMediaType *>(&amt)), S_OK);
        BYTE abExpected[32];
        memcpy(abExpected, &defaults, 32);
        memcpy(abExpected, abBlock, row.cbCopied);
        EXPECT_EQ(memcmp(&f->m_DVInfo, abExpected, 32), 0);
        // The fields behind m_DVInfo are intact.
        EXPECT_EQ(f->m_lFrameSize.load(), 144000);
        EXPECT_EQ(f->m_nPerformanceLevel, 0);
    }
}

// 144000-byte frames with the default "DVBufferSize" of 64: two halves of 9216000
// bytes; the value in use is written back, as 4 bytes of REG_BINARY, at disconnection.
TEST_F(InputPinTest, ConnectSizesHalvesAndDisconnectWritesBack)
{
    FilterRef f;
    SourceConnection conn;
    ASSERT_EQ(conn.Connect(f.Get(), DvType(144000)), S_OK);
    EXPECT_EQ(f->m_lFrameSize.load(), 144000);
    EXPECT_EQ(f->m_pInputPin->m_lFrameSize.load(), 144000);
    EXPECT_EQ(f->m_pInputPin->m_nBufFrames.load(), 64u);
    EXPECT_EQ(f->m_pInputPin->GetBufferState().cbHalf, 9216000u);
    int n = 0;
    EXPECT_FALSE(GetRegValue(HKEY_CURRENT_USER, "DVBufferSize", &n));

    conn.Disconnect();
    EXPECT_EQ(f->m_pInputPin->GetBufferState().cbHalf, 0u);
    DWORD dwType = 0, cb = 0;
    ASSERT_TRUE(GetRegValue(HKEY_CURRENT_USER, "DVBufferSize", &n, &dwType, &cb));
    EXPECT_EQ(n, 64);
    EXPECT_EQ(dwType, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(cb, 4u);
}

// A connection that is refused still stores the value in use.
TEST_F(InputPinTest, RejectedConnectionWritesBack)
{
    FilterRef f;
    SourceConnection conn;
    CMediaType video = zvtest::MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 1000);
    EXPECT_TRUE(FAILED(conn.Connect(f.Get(), video)));
    EXPECT_FALSE(f->m_pInputPin->IsConnected());
    int n = 0;
    ASSERT_TRUE(GetRegValue(HKEY_CURRENT_USER, "DVBufferSize", &n));
    EXPECT_EQ(n, 64);
}

// "DVBufferSize" within 1 to the most frames a half of 32-bit size holds is used; out
// of that range the connection is refused with an error of its own (not a bare
// E_OUTOFMEMORY) and a trace line that names the setting and its range, and nothing
// is written back: the refused value came from the machine's key in the last rows,
// and written to the user's key it refused every later connection too.
TEST_F(InputPinTest, BufferSizeSetting)
{
    const HRESULT hrRefused = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    const struct {
        const char *label;
        HKEY hRoot;
        int nValue;
        LONG lFrameSize;
        HRESULT hr;
        DWORD cbHalf;
        const char *pszRange; // in the trace line of a refusal
    } rows[] = {
        {"100 from the user", HKEY_CURRENT_USER, 100, 120000, S_OK, 12000000, nullptr},
        {"3 from the machine", HKEY_LOCAL_MACHINE, 3, 1000, S_OK, 3000, nullptr},
        {"0 refuses", HKEY_CURRENT_USER, 0, 120000, hrRefused, 0, "1 to 35791"},
        {"negative refuses", HKEY_CURRENT_USER, -2, 120000, hrRefused, 0, "1 to 35791"},
        {"product beyond 32 bits refuses", HKEY_CURRENT_USER, 40000, 120000, hrRefused, 0, "1 to 35791"},
        {"one beyond the most refuses", HKEY_CURRENT_USER, 35792, 120000, hrRefused, 0, "1 to 35791"},
        {"625-line frames", HKEY_CURRENT_USER, 29827, 144000, hrRefused, 0, "1 to 29826"},
        {"-1 from the machine refuses", HKEY_LOCAL_MACHINE, -1, 120000, hrRefused, 0, "1 to 35791"},
        {"40000 from the machine refuses", HKEY_LOCAL_MACHINE, 40000, 120000, hrRefused, 0, "1 to 35791"},
    };
    struct Lines {
        static void Sink(const char *line, void *pv) { static_cast<Lines *>(pv)->all += line; }
        std::string all;
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        DeleteHostKeys();
        SetRegValue(row.hRoot, "DVBufferSize", row.nValue);
        FilterRef f;
        SourceConnection conn;
        Lines lines;
        zv::SetTraceSink(&Lines::Sink, &lines);
        const HRESULT hr = conn.Connect(f.Get(), DvType(row.lFrameSize));
        zv::SetTraceSink(nullptr, nullptr);
        EXPECT_EQ(hr, row.hr) << std::hex << hr;
        EXPECT_EQ(f->m_pInputPin->IsConnected(), SUCCEEDED(row.hr));
        EXPECT_EQ(f->m_pInputPin->GetBufferState().cbHalf, row.cbHalf);
        if (row.pszRange) {
            EXPECT_NE(lines.all.find("DVBufferSize " + std::to_string(row.nValue) + " refused"),
                      std::string::npos)
                << lines.all;
            EXPECT_NE(lines.all.find(row.pszRange), std::string::npos) << lines.all;
            EXPECT_EQ(f->m_pInputPin->m_nBufFrames, 64u) << "the value in use changed";
        }
        conn.Disconnect();
        int n = 12345;
        if (SUCCEEDED(row.hr)) {
            // The value in use goes back under the current user.
            ASSERT_TRUE(GetRegValue(HKEY_CURRENT_USER, "DVBufferSize", &n));
            EXPECT_EQ(n, row.nValue);
        } else if (row.hRoot == HKEY_CURRENT_USER) {
            ASSERT_TRUE(GetRegValue(HKEY_CURRENT_USER, "DVBufferSize", &n));
            EXPECT_EQ(n, row.nValue) << "the user's own value stays as it was";
        } else {
            EXPECT_FALSE(GetRegValue(HKEY_CURRENT_USER, "DVBufferSize", &n)) << "written back: " << n;
        }
    }
    // A refused setting leaves the filter usable: once it is mended the next
    // connection of the same object takes it.
    DeleteHostKeys();
    SetRegValue(HKEY_CURRENT_USER, "DVBufferSize", 0);
    FilterRef f;
    SourceConnection conn;
    EXPECT_EQ(conn.Connect(f.Get(), DvType(1000)), hrRefused);
    SetRegValue(HKEY_CURRENT_USER, "DVBufferSize", 5);
    EXPECT_EQ(conn.Connect(f.Get(), DvType(1000)), S_OK);
    EXPECT_EQ(f->m_pInputPin->GetBufferState().cbHalf, 5000u);
}

// While connected the frame size stays: a larger or a smaller frame (or no fixed size)
// is refused and changes nothing; the connection's own frame size is accepted.
TEST_F(InputPinTest, FrameSizeStaysWhileConnected)
{
    SetRegValue(HKEY_CURRENT_USER, "DVBufferSize", 4);
    FilterRef f;
    SourceConnection conn;
    ASSERT_EQ(conn.Connect(f.Get(), DvType(1000)), S_OK);
    ASSERT_EQ(f->m_pInputPin->GetBufferState().cbHalf, 4000u);

    CMediaType larger = DvType(1001);
    EXPECT_EQ(f->m_pInputPin->QueryAccept(&larger), S_FALSE);
    EXPECT_EQ(f->m_lFrameSize.load(), 1000);
    CMediaType variable = DvType(1000);
    variable.SetVariableSize();
    EXPECT_EQ(f->m_pInputPin->QueryAccept(&variable), S_FALSE);
    EXPECT_EQ(f->m_lFrameSize.load(), 1000);
    CMediaType smaller = DvType(600);
    EXPECT_EQ(f->m_pInputPin->QueryAccept(&smaller), S_FALSE);
    EXPECT_EQ(f->m_lFrameSize.load(), 1000);
    EXPECT_EQ(f->m_pInputPin->m_lFrameSize.load(), 1000);
    CMediaType same = DvType(1000);
    EXPECT_EQ(f->m_pInputPin->QueryAccept(&same), S_OK);
    EXPECT_EQ(f->m_lFrameSize.load(), 1000);
}

TEST_F(InputPinTest, FlushNeedsAConnectedOutputAndEndOfStreamDoesNothing)
{
    FilterRef f;
    ZVDVBufferInputPin *pIn = f->m_pInputPin;
    EXPECT_EQ(pIn->BeginFlush(), VFW_E_NOT_CONNECTED);
    EXPECT_FALSE(pIn->IsFlushing());
    EXPECT_EQ(pIn->EndFlush(), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(pIn->EndOfStream(), S_OK);
    EXPECT_EQ(pIn->NewSegment(0, 10000000, 1.0), S_OK);
    EXPECT_EQ(pIn->ReceiveCanBlock(), S_FALSE);
    EXPECT_EQ(f->m_FileQueue.Count(), 0);
}
