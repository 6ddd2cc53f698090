// Bad input on the buffer's input pin: samples shorter than a frame (from buffers that
// end at a no-access page, also through the timecode reader of a pause), format blocks
// of the wrong size, and a change of type while connected (QueryAccept of another frame
// size, a reconnection with another frame size). The filter must not crash and must not
// store or deliver a frame other than the one it was given.
#include "tests/scenarios/probe_source.h"
#include "tests/scenarios/scenario_fixture.h"

#include "dv_clip.h"

#include <evcode.h>
#include <uuids.h>

#include <cstring>

using namespace zvscen;

namespace {

constexpr LONG kNtscFrame = 120000;
constexpr DWORD kDrainLimitMs = 30000;

// What the buffer should store for frame k given a sample buffer of cb bytes: the
// frame's first cb bytes, then zeros up to the connection's frame size.
std::vector<std::uint64_t> PaddedClipHashes(LONG n, LONG cb, LONG cbFrame)
{
    const dvgen::DvClip clip{dvgen::ClipOptions{}};
    std::vector<std::uint8_t> frame(clip.FrameBytes()), stored(static_cast<size_t>(cbFrame));
    std::vector<std::uint64_t> hashes;
    for (LONG k = 0; k < n; ++k) {
        clip.RenderFrame(k, frame.data());
        std::fill(stored.begin(), stored.end(), 0);
        memcpy(stored.data(), frame.data(), static_cast<size_t>(std::min<LONG>(cb, cbFrame)));
        hashes.push_back(dvgen::Fnv1a64(stored.data(), stored.size()));
    }
    return hashes;
}

// Source -> buffer -> DV sink with the probe as the source.
struct ProbeGraph {
    explicit ProbeGraph(TempDir &dir) : session(dir) {}
    ~ProbeGraph()
    {
        session.Release();
        if (pProbe)
            pProbe->Release();
    }
    HRESULT Build(const ProbeConfig &cfg)
    {
        HRESULT hr = ProbeSource::Create(cfg, &pProbe);
        if (FAILED(hr))
            return hr;
        dvcap::GraphConfig gc;
        gc.pCustomSource = pProbe;
        gc.cbCustomFrame = static_cast<LONG>(cfg.mt.GetSampleSize());
        return session.Build(gc);
    }
    // Runs, lets the probe deliver everything, stops capture and drains.
    void CaptureAll(LONG nFrames, const std::function<void()> &midway = nullptr)
    {
        ASSERT_TRUE(session.Run());
        if (midway) {
            ASSERT_TRUE(WaitUntil(20000, [&] { return pProbe->Delivered() >= nFrames / 2; }));
            midway();
        }
        ASSERT_TRUE(WaitUntil(20000, [&] { return pProbe->Delivered() >= nFrames; }))
            << "delivered " << pProbe->Delivered();
        // The last Receive has returned once the probe counted it.
        EXPECT_EQ(session.Buffer()->StopCapture(), S_OK);
        EXPECT_TRUE(session.Window().WaitForCount(1, kDrainLimitMs)) << "no end notification";
        EXPECT_TRUE(session.Stop());
    }
    Session session;
    ProbeSource *pProbe = nullptr;
};

struct ShortSampleCase {
    const char *label;
    LONG cbBuffer; // sample buffer size; the connection says 120000
    bool bPause;   // pause and resume midway: the timecode reader sees the short samples
};

class ScenarioShortSamples : public testing::TestWithParam<ShortSampleCase> {};

} // namespace

TEST_P(ScenarioShortSamples, StoredAsGivenAndPaddedWithoutReadingPast)
{
    const ShortSampleCase &c = GetParam();
    TempDir dir(std::string("short-") + c.label);
    constexpr LONG kFrames = 120;
    ProbeConfig cfg;
    cfg.mt = ProbeDvType(kNtscFrame);
    cfg.cbBuffer = c.cbBuffer;
    cfg.nFrames = kFrames;
    cfg.bGuardPages = true;
    cfg.dwPacingMs = c.bPause ? 5 : 0;
    ProbeGraph g(dir);
    ASSERT_EQ(g.Build(cfg), S_OK);
    ASSERT_EQ(g.pProbe->GuardAllocations(), 1) << "the samples must come from the guard-page allocator";

    std::function<void()> midway;
    if (c.bPause) {
        midway = [&] {
            EXPECT_EQ(g.session.Buffer()->PauseCapture(), S_OK);
            const LONG n = g.pProbe->Delivered();
            EXPECT_TRUE(WaitUntil(5000, [&] { return g.pProbe->Delivered() >= n + 5; }));
            EXPECT_EQ(g.session.Buffer()->ResumeCapture(), S_OK);
        };
    }
    g.CaptureAll(kFrames, midway);

    const OutputLists out = OutputOf(g.session.Graph());
    const std::vector<std::uint64_t> want = PaddedClipHashes(kFrames, c.cbBuffer, kNtscFrame);
    dvcap::ExpectedStream expected;
    // Paused frames are not stored: with the pause, any stretch may be missing.
    expected.Add(0, kFrames, !c.bPause);
    const dvcap::CheckResult check = dvcap::CompareOutput(want, expected, out.hashes, out.starts, 333667);
    EXPECT_EQ(check.nUnexpected, 0) << "first altered output frame " << check.nFirstUnexpected;
    EXPECT_EQ(check.nLost, 0) << "first lost frame " << check.nFirstLost;
    EXPECT_EQ(check.nBadTimes, 0);
    if (c.bPause) {
        EXPECT_LT(check.nMatched, kFrames);
        EXPECT_GT(check.nMatched, 0);
    } else {
        EXPECT_EQ(check.nMatched, kFrames);
    }
    LONG nIn = -1, nOut = -1;
    EXPECT_EQ(g.session.Buffer()->GetFrameCounts(&nIn, &nOut), S_OK);
    EXPECT_EQ(nOut, nIn);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScenarioShortSamples,
                         testing::Values(ShortSampleCase{"half_frame", 60000, false},
                                         ShortSampleCase{"one_page_less_a_byte", 4095, false},
                                         // The timecode pack ends at byte 130.
                                         ShortSampleCase{"before_the_timecode_pack", 100, true},
                                         ShortSampleCase{"one_byte", 1, true},
                                         ShortSampleCase{"empty", 0, true}),
                         [](const testing::TestParamInfo<ShortSampleCase> &info) {
                             return std::string(info.param.label);
                         });

namespace {

struct FormatCase {
    const char *label;
    ULONG cbFormat;      // bytes of the connection's format block (0: none)
    DWORD dwVAuxSrc;     // the VAUX source word written into it (when it reaches that far)
    LONGLONG rtDuration; // frame duration the output should then stamp
};

class ScenarioFormatBlocks : public testing::TestWithParam<FormatCase> {};

} // namespace

// A format block longer or shorter than DVINFO: the first 32 bytes at most are taken,
// the output offers a 32-byte block, and every frame passes unaltered.
TEST_P(ScenarioFormatBlocks, TakesAtMostADvInfoAndPassesFramesUnaltered)
{
    const FormatCase &c = GetParam();
    TempDir dir(std::string("format-") + c.label);
    constexpr LONG kFrames = 60;
    ProbeConfig cfg;
    cfg.mt = ProbeDvType(kNtscFrame);
    std::vector<BYTE> block(c.cbFormat, 0xA5);
    if (c.cbFormat >= 20) {
        memcpy(block.data(), cfg.mt.Format(), std::min<ULONG>(c.cbFormat, 32));
        memcpy(block.data() + 16, &c.dwVAuxSrc, 4); // dwDVVAuxSrc is the fifth word
    }
    if (c.cbFormat)
        cfg.mt.SetFormat(block.data(), c.cbFormat);
    else
        cfg.mt.ResetFormatBuffer();
    cfg.nFrames = kFrames;
    cfg.bGuardPages = false;
    ProbeGraph g(dir);
    ASSERT_EQ(g.Build(cfg), S_OK);

    // The type the buffer offers downstream carries exactly one DVINFO.
    zv::ComPtr<IPin> out = dvcap::FindPin(g.session.Graph().BufferFilter(), PINDIR_OUTPUT);
    ASSERT_TRUE(out);
    AM_MEDIA_TYPE mt = {};
    ASSERT_EQ(out->ConnectionMediaType(&mt), S_OK);
    EXPECT_TRUE(IsEqualGUID(mt.formattype, FORMAT_DvInfo));
    EXPECT_EQ(mt.cbFormat, 32u);
    if (mt.pbFormat && mt.cbFormat == 32 && c.cbFormat >= 32) {
        EXPECT_EQ(memcmp(mt.pbFormat, block.data(), 32), 0) << "the first 32 bytes of the block";
    }
    if (mt.pbFormat)
        CoTaskMemFree(mt.pbFormat);
    if (mt.pUnk)
        mt.pUnk->Release();

    g.CaptureAll(kFrames);
    const OutputLists o = OutputOf(g.session.Graph());
    dvcap::ExpectedStream expected;
    expected.Add(0, kFrames, true);
    const dvcap::CheckResult check =
        dvcap::CompareOutput(ClipHashes(false, kFrames), expected, o.hashes, o.starts, c.rtDuration);
    EXPECT_TRUE(check.Identical()) << "lost " << check.nLost << ", altered " << check.nUnexpected
                                   << ", bad times " << check.nBadTimes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioFormatBlocks,
    testing::Values(FormatCase{"oversized_4096", 4096, 0xFF20FFFF, 400000}, // a 50-field VAUX word
                    FormatCase{"oversized_64k", 65536, 0xFF00FFFF, 333667},
                    FormatCase{"exact_32", 32, 0xFF20FFFF, 400000},
                    FormatCase{"short_8", 8, 0, 333667}, // keeps the default NTSC words
                    FormatCase{"none", 0, 0, 333667}),
    [](const testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.label); });

namespace {

struct QueryCase {
    const char *label;
    CMediaType (*make)();
};

class ScenarioQueryAccept : public testing::TestWithParam<QueryCase> {};

CMediaType SameDvType()
{
    return ProbeDvType(kNtscFrame);
}
CMediaType SmallerDvFrames()
{
    return ProbeDvType(100000);
}
CMediaType PalDvFrames()
{
    return ProbeDvType(144000);
}
CMediaType TransportPackets()
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Stream);
    mt.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    mt.SetSampleSize(188);
    return mt;
}

} // namespace

// QueryAccept only asks: whatever type is asked about while a capture runs, the frames
// of the running connection keep their 120000 bytes, in and out.
TEST_P(ScenarioQueryAccept, WhileCapturingChangesNothing)
{
    const QueryCase &c = GetParam();
    TempDir dir(std::string("queryaccept-") + c.label);
    constexpr LONG kFrames = 1500;
    const ScopedHostSetting halves("DVBufferSize", HalfFramesFor(kQuickSourceFps, 0.5));
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.dSourceFps = kQuickSourceFps;
    gc.nFrames = kFrames;
    ASSERT_EQ(s.Build(gc), S_OK);
    zv::ComPtr<IPin> in = dvcap::FindPin(s.Graph().BufferFilter(), PINDIR_INPUT);
    ASSERT_TRUE(in);
    ASSERT_TRUE(s.Run());
    ASSERT_TRUE(WaitUntil(20000, [&] { return s.Stored() >= 300; }));
    const CMediaType asked = c.make();
    const HRESULT hrQuery = in->QueryAccept(&asked);
    RecordProperty("QueryAccept", static_cast<int>(hrQuery));

    ASSERT_TRUE(WaitUntil(30000, [&] { return s.Graph().SourceDelivered() >= kFrames; }));
    EXPECT_EQ(s.Buffer()->StopCapture(), S_OK);
    EXPECT_TRUE(s.Window().WaitForCount(1, kDrainLimitMs));
    EXPECT_TRUE(s.Stop());
    const OutputLists o = OutputOf(s.Graph());
    dvcap::ExpectedStream expected;
    expected.Add(0, kFrames, true);
    const dvcap::CheckResult check =
        dvcap::CompareOutput(ClipHashes(false, kFrames), expected, o.hashes, o.starts, 333667);
    EXPECT_EQ(o.hashes.size(), static_cast<size_t>(kFrames))
        << "QueryAccept returned 0x" << std::hex << hrQuery;
    EXPECT_EQ(check.nUnexpected, 0) << "first altered output frame " << check.nFirstUnexpected;
    EXPECT_EQ(check.nLost, 0) << "first lost frame " << check.nFirstLost;
    // And what the buffer offers downstream for the next connection is still the type
    // its input is connected with.
    zv::ComPtr<IPin> out = dvcap::FindPin(s.Graph().BufferFilter(), PINDIR_OUTPUT);
    zv::ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(out->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE *pmt = nullptr;
    ULONG got = 0;
    ASSERT_EQ(types->Next(1, &pmt, &got), S_OK);
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(pmt->lSampleSize, static_cast<ULONG>(kNtscFrame));
    EXPECT_TRUE(IsEqualGUID(pmt->majortype, MEDIATYPE_Interleaved));
    DeleteMediaType(pmt);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScenarioQueryAccept,
                         testing::Values(QueryCase{"same_type", SameDvType},
                                         QueryCase{"smaller_dv_frames", SmallerDvFrames},
                                         QueryCase{"pal_dv_frames", PalDvFrames},
                                         QueryCase{"mpeg2_transport_packets", TransportPackets}),
                         [](const testing::TestParamInfo<QueryCase> &info) {
                             return std::string(info.param.label);
                         });

namespace {

struct ReconnectCase {
    const char *label;
    bool bReconnectOutput; // reconnect buffer -> sink too, as a host that rebuilds the graph
};

class ScenarioReconnect : public testing::TestWithParam<ReconnectCase> {};

} // namespace

// A second run with another frame size after reconnecting (NTSC 120000 -> PAL 144000):
// the frames of the second run are stored and delivered whole, or the host is told;
// never a cut or misaligned frame.
TEST_P(ScenarioReconnect, AnotherFrameSizeAfterReconnecting)
{
    const ReconnectCase &c = GetParam();
    TempDir dir(std::string("reconnect-") + c.label);
    constexpr LONG kFrames = 150;
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.dSourceFps = kQuickSourceFps;
    gc.nFrames = kFrames;
    ASSERT_EQ(s.Build(gc), S_OK);
    dvcap::CaptureGraph &g = s.Graph();

    // First run, NTSC.
    ASSERT_TRUE(s.Run());
    ASSERT_TRUE(WaitUntil(20000, [&] { return g.SourceDelivered() >= kFrames; }));
    EXPECT_EQ(s.Buffer()->StopCapture(), S_OK);
    ASSERT_TRUE(s.Window().WaitForCount(1, kDrainLimitMs));
    ASSERT_TRUE(s.Stop());
    EXPECT_EQ(g.SinkFrames(), kFrames);

    // Reconnect with PAL frames.
    zv::ComPtr<IPin> srcOut = dvcap::FindPin(g.SourceFilter(), PINDIR_OUTPUT);
    zv::ComPtr<IPin> bufIn = dvcap::FindPin(g.BufferFilter(), PINDIR_INPUT);
    zv::ComPtr<IPin> bufOut = dvcap::FindPin(g.BufferFilter(), PINDIR_OUTPUT);
    zv::ComPtr<IPin> sinkIn = dvcap::FindPin(g.SinkFilter(), PINDIR_INPUT);
    ASSERT_EQ(g.Graph()->Disconnect(srcOut.Get()), S_OK);
    ASSERT_EQ(g.Graph()->Disconnect(bufIn.Get()), S_OK);
    if (c.bReconnectOutput) {
        ASSERT_EQ(g.Graph()->Disconnect(bufOut.Get()), S_OK);
        ASSERT_EQ(g.Graph()->Disconnect(sinkIn.Get()), S_OK);
    }
    ASSERT_EQ(g.Source()->SetGeneratedClip(TRUE, kFrames, 0), S_OK);
    ASSERT_EQ(g.Graph()->ConnectDirect(srcOut.Get(), bufIn.Get(), nullptr), S_OK);
    if (c.bReconnectOutput) {
        ASSERT_EQ(g.Graph()->ConnectDirect(bufOut.Get(), sinkIn.Get(), nullptr), S_OK);
    }

    // Second run, PAL.
    EXPECT_EQ(s.Buffer()->ResetBuffer(), S_OK);
    ASSERT_TRUE(s.Run());
    ASSERT_TRUE(WaitUntil(20000, [&] { return g.SourceDelivered() >= kFrames; }));
    EXPECT_EQ(s.Buffer()->StopCapture(), S_OK);
    ASSERT_TRUE(s.Window().WaitForCount(2, kDrainLimitMs));
    ASSERT_TRUE(s.Stop());

    const OutputLists o = OutputOf(g);
    dvcap::ExpectedStream expected;
    expected.Add(0, kFrames, true);
    const dvcap::CheckResult check =
        dvcap::CompareOutput(ClipHashes(true, kFrames), expected, o.hashes, o.starts, 400000);
    EXPECT_EQ(check.nUnexpected, 0) << "a cut or misaligned frame was delivered (output frame "
                                    << check.nFirstUnexpected << ")";
    EXPECT_EQ(check.nBadTimes, 0);
    LONG nIn = -1, nOut = -1;
    ASSERT_EQ(s.Buffer()->GetFrameCounts(&nIn, &nOut), S_OK);
    EXPECT_EQ(nIn, kFrames);
    // Every stored frame reaches the consumer, or the graph hears of the failure.
    const std::vector<zvscen::GraphEventSeen> events = DrainEvents(g);
    bool bAborted = false;
    for (const auto &e : events)
        bAborted = bAborted || e.code == EC_ERRORABORT;
    EXPECT_TRUE(check.nLost == 0 || bAborted)
        << check.nLost << " of " << kFrames
        << " PAL frames never reached the consumer and the graph was not told";
    s.Release();
    EXPECT_EQ(SpillFiles(dir).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScenarioReconnect,
                         testing::Values(ReconnectCase{"input_and_output", true},
                                         ReconnectCase{"input_only", false}),
                         [](const testing::TestParamInfo<ReconnectCase> &info) {
                             return std::string(info.param.label);
                         });
