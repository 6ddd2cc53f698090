// The base classes in Wine's real filter graph: TestSource (CSource/CSourceStream) and
// TestSink (CBaseFilter/CBaseInputPin) against each other and against Wine's Sample
// Grabber and Null Renderer.
#include "base/comptr.h"
#include "base/unknown.h"
#include "tests/support/graph_util.h"
#include "tests/support/test_filters.h"
#include "tests/support/test_util.h"

#include <gtest/gtest.h>

#include <evcode.h>
#include <uuids.h>
#include <vfwmsgs.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

using namespace zvtest;
using zv::ComPtr;

namespace {

// Builds small DirectShow graphs around a push source and a recording sink and checks how their
// pins connect, stream, change state, flush and stop, down to thread and reference counts. The
// test thread connects pins and changes state; samples then flow from the source's worker thread
// into the sink, or through the Sample Grabber into the Null Renderer, and the test reads
// counters, sample records and graph events. Graph tests use the fixture's pointers, except two
// that build a fresh graph per row. Stopping, releasing the graph and then releasing the filters
// must happen in that order for the final reference checks to hold.
constexpr REFERENCE_TIME kNtsc = 333667;

// Converts a counter difference to milliseconds in floating point, so fractions survive: 25,000
// ticks at 10,000,000 ticks per second give 2.5.
double MsSince(const LARGE_INTEGER &a)
{
    LARGE_INTEGER f, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&b);
    return 1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

LARGE_INTEGER Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

// Results are compared as text so that a failed expectation prints E_FAIL as 0x80004005 and not as
// a negative decimal. Ten characters and the terminator fit the buffer.
std::string Hex(HRESULT hr)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
    return buf;
}

// Reads the count from what Release returns after a matching AddRef, so the object ends as it
// began. The caller must hold a reference, and the value is only a snapshot if other threads use
// the object.
ULONG RefCount(IUnknown *p)
{
    p->AddRef();
    return p->Release();
}

// A graph with our test filters; TearDown releases everything and checks that our
// filters' last references are the test's own.
class GraphTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Taken before anything is created, so TearDown can compare against it whatever earlier
        // tests left behind.
        m_objectsBefore = CBaseObject::ObjectsActive();
        ASSERT_HRESULT_SUCCEEDED(CreateGraph(m_graph));
    }

    void TearDown() override
    {
        // Stopping first ends the streaming before any object it uses is released. The graph can
        // be null here if creating it failed in SetUp.
        if (m_graph)
            StopGraph(m_graph.Get());
        // These references go before the graph's, so that nothing held by the fixture can keep a
        // filter, and through it the graph, in use.
        m_grabber.Reset();
        m_renderer.Reset();
        m_collector.Reset();
        if (m_graph) {
            // Detach gives up ownership without releasing, so the explicit Release is the only one
            // and its return value can be checked.
            ULONG left = m_graph.Detach()->Release();
            EXPECT_EQ(0u, left) << "the graph's last reference";
        }
        // The graph has removed and released our filters; ours is the last reference.
        if (m_source) {
            // This has to follow the graph's release: while the filter is still in the graph, the
            // graph's own reference would make the result nonzero.
            EXPECT_EQ(0u, m_source->Release()) << "TestSource's last reference";
        }
        if (m_sink) {
            EXPECT_EQ(0u, m_sink->Release()) << "TestSink's last reference";
        }
        m_source = nullptr;
        m_sink = nullptr;
        // Checked last, because the releases above are what destroy the counted objects.
        EXPECT_EQ(m_objectsBefore, CBaseObject::ObjectsActive()) << "base-class objects leaked";
    }

    void AddSource(const TestSourceConfig &cfg)
    {
        // A failed ASSERT in a helper returns from the helper only. The test body carries on, so
        // m_source may still be null afterwards.
        ASSERT_HRESULT_SUCCEEDED(TestSource::Create(cfg, &m_source));
        // The graph takes its own reference, which leaves the one from Create to the fixture until
        // TearDown.
        ASSERT_HRESULT_SUCCEEDED(m_graph->AddFilter(m_source, L"TestSource"));
    }
    void AddSink(const TestSinkConfig &cfg)
    {
        ASSERT_HRESULT_SUCCEEDED(TestSink::Create(cfg, &m_sink));
        ASSERT_HRESULT_SUCCEEDED(m_graph->AddFilter(m_sink, L"TestSink"));
    }
    // Sample Grabber (with a collector) and Null Renderer, not yet connected.
    void AddGrabberChain()
    {
        ASSERT_HRESULT_SUCCEEDED(AddFilterByClsid(m_graph.Get(), CLSID_SampleGrabber, L"SG", m_grabber));
        ASSERT_HRESULT_SUCCEEDED(AddFilterByClsid(m_graph.Get(), CLSID_NullRenderer, L"NR", m_renderer));
        // The collector is attached before any state change, so the first delivered sample is
        // already recorded.
        m_collector = GrabberCollector::Create();
        ASSERT_HRESULT_SUCCEEDED(m_collector->Attach(m_grabber.Get()));
    }
    // Source -> SG -> NR, in the order Wine needs.
    void ConnectGrabberChain()
    {
        ASSERT_EQ(S_OK, ConnectFilters(m_graph.Get(), m_source, m_grabber.Get()));
        ASSERT_EQ(S_OK, ConnectFilters(m_graph.Get(), m_grabber.Get(), m_renderer.Get()));
    }
    // With a null pmt the pins have to find a type themselves; a complete one is the only type
    // tried. A mismatch is a nonfatal failure, so loops over several rows keep going.
    void ConnectSourceToSink(HRESULT expect = S_OK, const AM_MEDIA_TYPE *pmt = nullptr)
    {
        EXPECT_EQ(Hex(expect), Hex(m_graph->ConnectDirect(m_source->OutputPin(), m_sink->InputPin(), pmt)));
    }

    ComPtr<IGraphBuilder> m_graph;
    TestSource *m_source = nullptr; // our reference
    TestSink *m_sink = nullptr;     // our reference
    ComPtr<IBaseFilter> m_grabber, m_renderer;
    ComPtr<GrabberCollector> m_collector;
    LONG m_objectsBefore = 0;
};

// Describes a stream of n frames. Tests that stop a stream in mid-flow pass -1 for n and do not
// wait for EC_COMPLETE.
TestSourceConfig DvSource(int n, bool timestamps = true)
{
    TestSourceConfig cfg;
    cfg.mt = MakeDvType(120000);
    // The size is given twice, in the media type and as the sample length. A test that changes one
    // has to change the other, as the small-sample row does.
    cfg.cbSample = 120000;
    cfg.nSamples = n;
    cfg.bTimestamps = timestamps;
    // REFERENCE_TIME counts units of 100 ns, so a frame lasts 33.3667 ms.
    cfg.rtDuration = kNtsc;
    return cfg;
}

// ---------------------------------------------------------------------------------------
// Streaming

TEST_F(GraphTest, SourceThroughSampleGrabberToNullRendererDeliversInOrder)
{
    constexpr int kFrames = 10;
    AddSource(DvSource(kFrames));
    AddGrabberChain();
    ConnectGrabberChain();

    // Receives the events met while waiting for EC_COMPLETE, so that an error abort ahead of
    // completion is not silently passed over.
    std::vector<GraphEvent> seen;
    ASSERT_HRESULT_SUCCEEDED(RunAndWaitRunning(m_graph.Get(), 5000));
    // Starts at a value that is not S_OK, so the check below passes only if the event's own
    // parameter was stored.
    LONG_PTR p1 = -1;
    ASSERT_EQ(S_OK, WaitForGraphEvent(m_graph.Get(), EC_COMPLETE, 10000, &p1, nullptr, &seen));
    EXPECT_EQ(S_OK, static_cast<HRESULT>(p1));
    for (const GraphEvent &e : seen)
        EXPECT_NE(EC_ERRORABORT, e.code) << "error " << Hex(static_cast<HRESULT>(e.param1));

    const std::vector<GrabbedSample> got = m_collector->Samples();
    // Fatal, because the loop below indexes by frame number and would run past the end of a
    // shorter list.
    ASSERT_EQ(static_cast<size_t>(kFrames), got.size());
    for (int k = 0; k < kFrames; ++k) {
        SCOPED_TRACE("sample " + std::to_string(k));
        const GrabbedSample &s = got[static_cast<size_t>(k)];
        // Only the leading bytes of the frame are kept in the record, so order and content are
        // judged from them, and the full length is checked through cbActual.
        EXPECT_EQ(k, FrameIndexOf(s.first, sizeof s.first));
        EXPECT_TRUE(CheckPattern(s.first, sizeof s.first, k));
        EXPECT_EQ(120000, s.cbActual);
        EXPECT_EQ(S_OK, s.hrTime);
        // Frames must abut without gap or rounding drift: frame 2 runs from 667334 to 1001001,
        // which is where frame 3 starts.
        EXPECT_EQ(k * kNtsc, s.tStart);
        EXPECT_EQ((k + 1) * kNtsc, s.tStop);
        EXPECT_NE(GetCurrentThreadId(), s.dwThreadId) << "delivered on the source's own thread";
    }
    EXPECT_EQ(kFrames, m_source->SamplesDelivered());
    EXPECT_EQ(1, m_source->EndOfStreamsSent());

    ASSERT_EQ(S_OK, StopGraph(m_graph.Get()));
    // Compared after the stop, because the worker has to be gone by then. One activation means
    // exactly one thread created and one destroyed.
    EXPECT_EQ(1, m_source->ThreadsCreated());
    EXPECT_EQ(1, m_source->ThreadsDestroyed());
}

TEST_F(GraphTest, SourceToTestSinkDeliversEverySampleIntact)
{
    // Each row gets its own graph and filters, so counters start afresh and one row cannot affect
    // the next. The fixture's filter pointers stay null and TearDown skips them.
    struct Row {
        const char *label;
        bool timestamps;
        LONG cbSample;
        int frames;
    };
    const Row rows[] = {
        {"timestamped DV frames", true, 120000, 12},
        {"untimestamped small samples", false, 1000, 200},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        ComPtr<IGraphBuilder> graph;
        ASSERT_HRESULT_SUCCEEDED(CreateGraph(graph));
        TestSourceConfig scfg = DvSource(row.frames, row.timestamps);
        // Replaces both sizes set by DvSource, so for the second row the type and the buffers
        // agree on 1000 bytes.
        scfg.mt = MakeDvType(row.cbSample);
        scfg.cbSample = row.cbSample;
        TestSource *src = nullptr;
        TestSink *sink = nullptr;
        ASSERT_HRESULT_SUCCEEDED(TestSource::Create(scfg, &src));
        ASSERT_HRESULT_SUCCEEDED(TestSink::Create(TestSinkConfig{}, &sink));
        ASSERT_HRESULT_SUCCEEDED(graph->AddFilter(src, L"src"));
        ASSERT_HRESULT_SUCCEEDED(graph->AddFilter(sink, L"sink"));
        ASSERT_EQ(S_OK, graph->ConnectDirect(src->OutputPin(), sink->InputPin(), nullptr));

        ASSERT_HRESULT_SUCCEEDED(RunAndWaitRunning(graph.Get(), 5000));
        EXPECT_EQ(S_OK, WaitForGraphEvent(graph.Get(), EC_COMPLETE, 10000));
        // Confirms from the sink's side that the end of stream arrived, in addition to the graph's
        // completion event.
        EXPECT_TRUE(sink->WaitForEndOfStream(1000));
        const std::vector<ReceivedSample> got = sink->Samples();
        ASSERT_EQ(static_cast<size_t>(row.frames), got.size());
        for (int k = 0; k < row.frames; ++k) {
            const ReceivedSample &s = got[static_cast<size_t>(k)];
            EXPECT_EQ(k, s.frameIndex) << "sample " << k;
            EXPECT_TRUE(s.bPatternOk) << "sample " << k;
            EXPECT_EQ(row.cbSample, s.cbActual) << "sample " << k;
            if (row.timestamps) {
                EXPECT_EQ(S_OK, s.hrTime);
                EXPECT_EQ(k * kNtsc, s.tStart);
                EXPECT_EQ((k + 1) * kNtsc, s.tStop);
            } else {
                // Without timestamps, asking the sample for its time must fail with this code. A
                // time of zero with S_OK would wrongly claim that the sample starts with the
                // stream.
                EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s.hrTime) << "sample " << k;
            }
        }
        EXPECT_EQ(1, sink->EndOfStreamCount());
        EXPECT_EQ(1, sink->CompleteEventsSent());
        ASSERT_EQ(S_OK, StopGraph(graph.Get()));
        // The graph goes first and drops its references, so the two releases after it must bring
        // each filter to zero.
        EXPECT_EQ(0u, graph.Detach()->Release());
        EXPECT_EQ(0u, src->Release());
        EXPECT_EQ(0u, sink->Release());
    }
}

// A source must deliver while paused (preroll): the graph waits for it before Run.
TEST_F(GraphTest, SourceDeliversWhilePaused)
{
    TestSourceConfig cfg = DvSource(5, false);
    AddSource(cfg);
    AddSink(TestSinkConfig{});
    ConnectSourceToSink();
    ASSERT_HRESULT_SUCCEEDED(PauseAndWaitPaused(m_graph.Get(), 5000));
    // All five frames arrive before Run because this sink returns from Receive while paused. A
    // renderer that holds its first sample would stop the count short.
    ASSERT_TRUE(m_sink->WaitForSamples(5, 5000));
    for (const ReceivedSample &s : m_sink->Samples())
        EXPECT_EQ(State_Paused, s.state);
    // The end of stream came while paused: EC_COMPLETE follows at Run.
    ASSERT_TRUE(m_sink->WaitForEndOfStream(2000));
    // The sink has the end of stream but must hold back its completion event until the graph runs;
    // otherwise the event would be raised during preroll.
    EXPECT_EQ(0, m_sink->CompleteEventsSent());
    ASSERT_HRESULT_SUCCEEDED(RunAndWaitRunning(m_graph.Get(), 5000));
    EXPECT_EQ(S_OK, WaitForGraphEvent(m_graph.Get(), EC_COMPLETE, 5000));
}

// Any Receive result other than S_OK ends delivery, without an end of stream.
TEST_F(GraphTest, RefusedSampleEndsDelivery)
{
    // S_FALSE is a success code, so a source that tested only for failure would go on delivering
    // in the first round.
    const HRESULT results[] = {S_FALSE, E_FAIL, VFW_E_WRONG_STATE};
    for (HRESULT hrRefuse : results) {
        SCOPED_TRACE(Hex(hrRefuse));
        ComPtr<IGraphBuilder> graph;
        ASSERT_HRESULT_SUCCEEDED(CreateGraph(graph));
        TestSource *src = nullptr;
        TestSink *sink = nullptr;
        TestSinkConfig kcfg;
        // The index counts from zero: samples 0 to 4 are accepted and the sixth Receive is
        // refused, which gives the count of five below. The source has 50 frames, so plenty remain
        // to expose further delivery.
        kcfg.nRefuseAt = 5;
        kcfg.hrRefuse = hrRefuse;
        ASSERT_HRESULT_SUCCEEDED(TestSource::Create(DvSource(50, false), &src));
        ASSERT_HRESULT_SUCCEEDED(TestSink::Create(kcfg, &sink));
        ASSERT_HRESULT_SUCCEEDED(graph->AddFilter(src, L"src"));
        ASSERT_HRESULT_SUCCEEDED(graph->AddFilter(sink, L"sink"));
        ASSERT_EQ(S_OK, graph->ConnectDirect(src->OutputPin(), sink->InputPin(), nullptr));
        ASSERT_HRESULT_SUCCEEDED(RunAndWaitRunning(graph.Get(), 5000));
        ASSERT_TRUE(sink->WaitForSamples(5, 5000));
        // The source records the refusal once the sixth Receive has returned.
        const LARGE_INTEGER w0 = Now();
        // The sink's count reaches five before the refusal happens on the worker thread, so the
        // result is polled with a time limit and not read at once.
        while (src->LastDeliverResult() == S_OK && MsSince(w0) < 5000.0)
            Sleep(2);
        EXPECT_EQ(Hex(hrRefuse), Hex(src->LastDeliverResult()));
        Sleep(200); // time for any further (wrong) delivery
        EXPECT_EQ(5, sink->SampleCount());
        // The refused sample does not count as delivered, so source and sink agree on five.
        EXPECT_EQ(5, src->SamplesDelivered());
        EXPECT_EQ(0, src->EndOfStreamsSent());
        ASSERT_EQ(S_OK, StopGraph(graph.Get()));
        // The worker must end cleanly at Stop even though delivery was already over.
        EXPECT_EQ(1, src->ThreadsDestroyed());
        EXPECT_EQ(0u, graph.Detach()->Release());
        EXPECT_EQ(0u, src->Release());
        EXPECT_EQ(0u, sink->Release());
    }
}

// A failing FillBuffer ends the stream and reports the error to the graph.
TEST_F(GraphTest, FillBufferFailureSendsEndOfStreamAndErrorAbort)
{
    // A distinctive failure code, so that finding it in the event proves the FillBuffer result was
    // passed on and not replaced by a general one such as E_FAIL.
    constexpr HRESULT kFail = static_cast<HRESULT>(0x80040BAD);
    TestSourceConfig cfg = DvSource(20, false);
    // Counted from zero: frames 0, 1 and 2 go out and the fourth FillBuffer fails, hence the three
    // samples expected at the sink.
    cfg.nFailAt = 3;
    cfg.hrFail = kFail;
    AddSource(cfg);
    AddSink(TestSinkConfig{});
    ConnectSourceToSink();
    ASSERT_HRESULT_SUCCEEDED(RunAndWaitRunning(m_graph.Get(), 5000));
    LONG_PTR p1 = 0;
    ASSERT_EQ(S_OK, WaitForGraphEvent(m_graph.Get(), EC_ERRORABORT, 5000, &p1));
    EXPECT_EQ(Hex(kFail), Hex(static_cast<HRESULT>(p1)));
    // Downstream must still get its end of stream after the error, or a filter waiting for more
    // data would not learn that none is coming.
    EXPECT_TRUE(m_sink->WaitForEndOfStream(2000));
    EXPECT_EQ(3, m_sink->SampleCount());
}

// ---------------------------------------------------------------------------------------
// Connection

TEST_F(GraphTest, RejectedTypeLeavesBothPinsUnconnectedAndReconnectionWorks)
{
    AddSource(DvSource(3, false));
    TestSinkConfig refusing;
    // The sink accepts only this major type while the source offers interleaved DV, so no attempt
    // in the rows below can succeed.
    refusing.major = MEDIATYPE_Video;
    AddSink(refusing);

    const CMediaType dv = MakeDvType(120000);
    CMediaType partial;
    // With only the major type set the type is partial, so the pins must still search their
    // enumerated types for a match.
    partial.SetType(&MEDIATYPE_Interleaved);
    const CMediaType video = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 1000);
    struct Row {
        const char *label;
        const AM_MEDIA_TYPE *pmt;
        HRESULT expect;
    };
    // The expected code depends on the path. A null or partial type leads to a search that ends
    // with no acceptable type, while a complete type is tried once and its refusal is returned.
    const Row rows[] = {
        {"no type: nothing to try succeeds", nullptr, VFW_E_NO_ACCEPTABLE_TYPES},
        {"partial type", &partial, VFW_E_NO_ACCEPTABLE_TYPES},
        {"complete type the sink refuses", &dv, VFW_E_TYPE_NOT_ACCEPTED},
        {"complete type the source does not offer", &video, VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        ConnectSourceToSink(row.expect, row.pmt);
        // A junk pointer that is not null, so the null check below shows that ConnectedTo cleared
        // its output on failure and did not merely leave it alone.
        IPin *peer = reinterpret_cast<IPin *>(0xdeadbeef);
        EXPECT_EQ(VFW_E_NOT_CONNECTED, m_source->OutputPin()->ConnectedTo(&peer));
        EXPECT_EQ(nullptr, peer);
        peer = reinterpret_cast<IPin *>(0xdeadbeef);
        EXPECT_EQ(VFW_E_NOT_CONNECTED, m_sink->InputPin()->ConnectedTo(&peer));
        EXPECT_EQ(nullptr, peer);
        AM_MEDIA_TYPE mt;
        // Filled with a nonzero pattern for the same reason: a null pbFormat must come from the
        // call, or a caller freeing the type after a failure would free a wild pointer.
        memset(&mt, 0x11, sizeof mt);
        EXPECT_EQ(VFW_E_NOT_CONNECTED, m_sink->InputPin()->ConnectionMediaType(&mt));
        EXPECT_EQ(nullptr, mt.pbFormat);
    }

    // Accepting now: the connection is made, with the source's type.
    m_sink->SetConfig(TestSinkConfig{});
    ConnectSourceToSink(S_OK);
    ComPtr<IPin> peer;
    ASSERT_EQ(S_OK, m_sink->InputPin()->ConnectedTo(&peer));
    EXPECT_EQ(m_source->OutputPin(), peer.Get());
    AM_MEDIA_TYPE mt = {};
    ASSERT_EQ(S_OK, m_sink->InputPin()->ConnectionMediaType(&mt));
    // The CMediaType is a deep copy made for the comparison. The format block in mt still belongs
    // to this test and is freed on the next line.
    EXPECT_TRUE(CMediaType(mt) == dv);
    FreeMediaType(mt);
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED,
              m_graph->ConnectDirect(m_source->OutputPin(), m_sink->InputPin(), nullptr));

    // Disconnect both ends, connect again and stream.
    ASSERT_EQ(S_OK, m_graph->Disconnect(m_source->OutputPin()));
    ASSERT_EQ(S_OK, m_graph->Disconnect(m_sink->InputPin()));
    EXPECT_EQ(S_FALSE, m_sink->InputPin()->Disconnect()) << "already disconnected";
    ConnectSourceToSink(S_OK, &dv);
    ASSERT_HRESULT_SUCCEEDED(RunAndWaitRunning(m_graph.Get(), 5000));
    EXPECT_EQ(S_OK, WaitForGraphEvent(m_graph.Get(), EC_COMPLETE, 5000));
    EXPECT_EQ(3, m_sink->SampleCount());
}

// A failure after a type was accepted (the sink's CompleteConnect, or our allocator
// negotiation after the sink took the connection) leaves both ends unconnected.
TEST_F(GraphTest, FailureAfterTheTypeWasAcceptedUndoesBothEnds)
{
    constexpr HRESULT kAllocFail = static_cast<HRESULT>(0x80040BAD);
    AddSource(DvSource(3, false));
    AddSink(TestSinkConfig{});
    const CMediaType dv = MakeDvType(120000);
    struct Row {
        // Each row makes exactly one side fail: the sink's CompleteConnect or the source's
        // DecideBufferSize. The other side gets S_OK, so the expected code shows which failure
        // came back through ConnectDirect.
        const char *label;
        HRESULT hrSinkComplete;
        HRESULT hrDecideBufferSize;
        const AM_MEDIA_TYPE *pmt;
        HRESULT expect;
    };
    const Row rows[] = {
        {"sink CompleteConnect fails, no type", E_OUTOFMEMORY, S_OK, nullptr, E_OUTOFMEMORY},
        {"sink CompleteConnect fails, complete type", E_OUTOFMEMORY, S_OK, &dv, E_OUTOFMEMORY},
        {"allocator negotiation fails, no type", S_OK, kAllocFail, nullptr, kAllocFail},
        {"allocator negotiation fails, complete type", S_OK, kAllocFail, &dv, kAllocFail},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        TestSinkConfig kcfg;
        kcfg.hrCompleteConnect = row.hrSinkComplete;
        // Both filters are reconfigured in place and not recreated, so a later row also proves
        // that the earlier failure was fully undone.
        m_sink->SetConfig(kcfg);
        TestSourceConfig scfg = DvSource(3, false);
        scfg.hrDecideBufferSize = row.hrDecideBufferSize;
        m_source->SetConfig(scfg);
        // The count runs on across rows, so only its growth within this row says anything.
        const int breaksBefore = m_sink->BreakConnectCount();

        ConnectSourceToSink(row.expect, row.pmt);
        IPin *peer = reinterpret_cast<IPin *>(0xdeadbeef);
        EXPECT_EQ(VFW_E_NOT_CONNECTED, m_source->OutputPin()->ConnectedTo(&peer));
        EXPECT_EQ(nullptr, peer);
        peer = reinterpret_cast<IPin *>(0xdeadbeef);
        EXPECT_EQ(VFW_E_NOT_CONNECTED, m_sink->InputPin()->ConnectedTo(&peer));
        EXPECT_EQ(nullptr, peer);
        // Asks for at least one call and no exact number, because a connection attempt may break
        // off more than once.
        EXPECT_GT(m_sink->BreakConnectCount(), breaksBefore) << "the sink undid its part";
    }
    m_sink->SetConfig(TestSinkConfig{});
    m_source->SetConfig(DvSource(3, false));
    ConnectSourceToSink(S_OK);
    ASSERT_HRESULT_SUCCEEDED(RunAndWaitRunning(m_graph.Get(), 5000));
    EXPECT_EQ(S_OK, WaitForGraphEvent(m_graph.Get(), EC_COMPLETE, 5000));
    EXPECT_EQ(3, m_sink->SampleCount());
}

// Connect and ReceiveConnection, without a graph: only while stopped, only once, and
// only between an output and an input pin.
TEST(BasePin, ConnectionRules)
{
    TestSource *src = nullptr;
    TestSink *sink = nullptr, *sink2 = nullptr;
    ASSERT_HRESULT_SUCCEEDED(TestSource::Create(DvSource(1), &src));
    ASSERT_HRESULT_SUCCEEDED(TestSink::Create(TestSinkConfig{}, &sink));
    ASSERT_HRESULT_SUCCEEDED(TestSink::Create(TestSinkConfig{}, &sink2));
    IPin *out = src->OutputPin();
    IPin *in = sink->InputPin();
    const CMediaType dv = MakeDvType(120000);

    // With no graph present the filters are paused directly, which puts one end at a time in the
    // wrong state for connecting.
    ASSERT_EQ(S_OK, sink->Pause());
    EXPECT_EQ(VFW_E_NOT_STOPPED, out->Connect(in, nullptr)) << "peer paused";
    EXPECT_EQ(VFW_E_NOT_STOPPED, out->Connect(in, &dv)) << "peer paused";
    ASSERT_EQ(S_OK, sink->Stop());
    ASSERT_EQ(S_OK, src->Pause());
    EXPECT_EQ(VFW_E_NOT_STOPPED, out->Connect(in, nullptr)) << "we are paused";
    ASSERT_EQ(S_OK, src->Stop());
    EXPECT_EQ(E_POINTER, out->Connect(nullptr, nullptr));
    // The call is made on the second sink's input pin, so both pins face the same way; the type is
    // complete so that only the direction can be at fault.
    EXPECT_EQ(VFW_E_INVALID_DIRECTION, sink2->InputPin()->Connect(in, &dv)) << "input to input";
    IPin *peer = reinterpret_cast<IPin *>(0xdeadbeef);
    // None of the refused attempts above may leave the sink's pin half connected.
    EXPECT_EQ(VFW_E_NOT_CONNECTED, in->ConnectedTo(&peer));
    EXPECT_EQ(nullptr, peer);

    ASSERT_EQ(S_OK, out->Connect(in, nullptr));
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, out->Connect(in, nullptr));
    // Covers the receiving side by itself, since Connect on the output pin refuses before it would
    // reach its peer.
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, in->ReceiveConnection(out, &dv));
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, out->Connect(sink2->InputPin(), nullptr));
    EXPECT_EQ(S_OK, in->QueryAccept(&dv));
    EXPECT_EQ(S_OK, out->QueryAccept(&dv));
    const CMediaType other = MakeDvType(144000); // same GUIDs and block: equal types
    EXPECT_EQ(S_OK, out->QueryAccept(&other));
    const CMediaType video = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 1000);
    // A type that is not accepted is reported by S_FALSE, which SUCCEEDED treats as success, so
    // callers must compare with S_OK.
    EXPECT_EQ(S_FALSE, out->QueryAccept(&video));

    // Both ends are disconnected before the releases below expect zero, because a connected pin
    // holds a reference on its peer and a pin's references are counted on its filter.
    EXPECT_EQ(S_OK, in->Disconnect());
    EXPECT_EQ(S_OK, out->Disconnect());
    EXPECT_EQ(S_FALSE, out->Disconnect());
    EXPECT_EQ(0u, sink2->Release());
    EXPECT_EQ(0u, sink->Release());
    EXPECT_EQ(0u, src->Release());
}

TEST_F(GraphTest, NoConnectionChangeUnlessStopped)
{
    AddSource(DvSource(-1, false));
    AddSink(TestSinkConfig{});
    ConnectSourceToSink();
    ASSERT_HRESULT_SUCCEEDED(PauseAndWaitPaused(m_graph.Get(), 5000));
    EXPECT_EQ(VFW_E_NOT_STOPPED, m_source->OutputPin()->Disconnect());
    EXPECT_EQ(VFW_E_NOT_STOPPED, m_sink->InputPin()->Disconnect());
    IPin *peer = nullptr;
    // Shows that the refused calls left the connection standing. ConnectedTo hands out a
    // reference, which has to be released or TearDown would find the filter still in use.
    EXPECT_EQ(S_OK, m_sink->InputPin()->ConnectedTo(&peer));
    if (peer)
        peer->Release();
    ASSERT_EQ(S_OK, StopGraph(m_graph.Get()));
    EXPECT_EQ(S_OK, m_source->OutputPin()->Disconnect());
    EXPECT_EQ(S_OK, m_sink->InputPin()->Disconnect());
}

// Sample Grabber reconnects its input when the first type our connected output pin
// enumerates differs from the connection type.
TEST_F(GraphTest, ConnectedOutputPinEnumeratesItsConnectionTypeFirst)
{
    AddSource(DvSource(3, false));
    AddGrabberChain();
    ASSERT_EQ(S_OK, ConnectFilters(m_graph.Get(), m_source, m_grabber.Get()));

    // The source's preferred type changes after the connection was made.
    TestSourceConfig changed = DvSource(3, false);
    changed.mt = MakeDvType(144000);
    DVINFO *pdv = reinterpret_cast<DVINFO *>(changed.mt.Format());
    // The format block must differ as well. Types that differ only in sample size compare equal,
    // so the larger size alone would not make this a different type.
    pdv->dwDVVAuxSrc = 0xFF20FFFF;
    m_source->SetConfig(changed);

    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, m_source->OutputPin()->EnumMediaTypes(&types));
    AM_MEDIA_TYPE *first = nullptr;
    // The fetched count may be null because just one item is requested.
    ASSERT_EQ(S_OK, types->Next(1, &first, nullptr));
    AM_MEDIA_TYPE conn = {};
    ASSERT_EQ(S_OK, m_source->OutputPin()->ConnectionMediaType(&conn));
    EXPECT_TRUE(CMediaType(*first) == CMediaType(conn));
    // Checked separately, because type equality ignores the sample size.
    EXPECT_EQ(conn.lSampleSize, first->lSampleSize);
    // The enumerator allocated this structure along with its block, so both are freed; conn lives
    // on the stack and only its format block is freed.
    DeleteMediaType(first);
    FreeMediaType(conn);
    types.Reset();
    m_source->SetConfig(DvSource(3, false));

    // SG -> NR connects without touching our connection.
    ASSERT_EQ(S_OK, ConnectFilters(m_graph.Get(), m_grabber.Get(), m_renderer.Get()));
    ASSERT_EQ(S_OK, m_source->OutputPin()->ConnectionMediaType(&conn));
    // A reconnection with the changed type would show 144000 here.
    EXPECT_EQ(120000u, conn.lSampleSize);
    FreeMediaType(conn);
}

// The input pin's streaming checks, with samples from a memory allocator of our own.
TEST_F(GraphTest, ReceiveChecksStateAndFlushing)
{
    AddSource(DvSource(1, false));
    AddSink(TestSinkConfig{});
    ComPtr<IMemInputPin> mem;
    ASSERT_EQ(S_OK, m_sink->InputPin()->QueryInterface(IID_IMemInputPin, mem.AssignVoid()));
    ComPtr<IMemAllocator> alloc;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                     alloc.AssignVoid()));
    // Four buffers of 1000 bytes with three samples held at once leave one spare, so none of the
    // GetBuffer calls below has to wait for a free buffer.
    ALLOCATOR_PROPERTIES want = {4, 1000, 1, 0}, got = {};
    ASSERT_EQ(S_OK, alloc->SetProperties(&want, &got));
    // GetBuffer fails on an allocator that is not committed, so this has to come before the loop.
    ASSERT_EQ(S_OK, alloc->Commit());
    ComPtr<IMediaSample> samples[3];
    for (auto &s : samples) {
        ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
        BYTE *p = nullptr;
        s->GetPointer(&p);
        FillPattern(p, 1000, 0);
        s->SetActualDataLength(1000);
    }

    EXPECT_EQ(E_POINTER, mem->Receive(nullptr));
    // Connection is checked before state: the sink is stopped as well at this point, yet the
    // answer is that it is not connected. The wrong-state result appears only once the pins are
    // connected.
    EXPECT_EQ(VFW_E_NOT_CONNECTED, mem->Receive(samples[0].Get()));
    ConnectSourceToSink();
    EXPECT_EQ(VFW_E_WRONG_STATE, mem->Receive(samples[0].Get())) << "stopped";
    // Only the sink is paused. The source stays stopped, so the samples counted below are exactly
    // those this test passes in.
    ASSERT_EQ(S_OK, m_sink->Pause());
    EXPECT_EQ(S_OK, mem->Receive(samples[0].Get()));
    EXPECT_EQ(1, m_sink->SampleCount());
    EXPECT_EQ(S_OK, m_sink->InputPin()->BeginFlush());
    EXPECT_EQ(S_FALSE, mem->Receive(samples[0].Get())) << "flushing";
    EXPECT_EQ(S_OK, m_sink->InputPin()->EndFlush());
    EXPECT_EQ(S_OK, mem->Receive(samples[0].Get()));
    // Two, not three: the sample offered during the flush was refused and not recorded.
    EXPECT_EQ(2, m_sink->SampleCount());

    // ReceiveMultiple stops at the first result other than S_OK.
    TestSinkConfig refusing;
    // Two samples have been accepted, so the batch begins at index 2. Its first sample is taken
    // and its second meets index 3 and is refused, which gives processed = 1 and a total of 3.
    refusing.nRefuseAt = 3; // the fourth Receive of this activation
    m_sink->SetConfig(refusing);
    IMediaSample *batch[3] = {samples[0].Get(), samples[1].Get(), samples[2].Get()};
    long processed = -1;
    EXPECT_EQ(S_FALSE, mem->ReceiveMultiple(batch, 3, &processed));
    EXPECT_EQ(1, processed);
    EXPECT_EQ(3, m_sink->SampleCount());

    ASSERT_EQ(S_OK, m_sink->Stop());
    EXPECT_EQ(VFW_E_WRONG_STATE, mem->Receive(samples[0].Get()));
    // Samples are returned before Decommit, because the allocator cannot free its buffers while
    // any of them is still out.
    for (auto &s : samples)
        s.Reset();
    alloc->Decommit();
}

// ---------------------------------------------------------------------------------------
// State changes

enum Step
{
    kStop,
    kPause,
    kRun
};

const char *StepName(Step s)
{
    return s == kStop ? "Stop" : s == kPause ? "Pause" : "Run";
}

// The orders run back to back on one graph, so the list must end with kStop to leave the next
// order a stopped graph.
struct StateOrder {
    const char *label;
    std::vector<Step> steps;
};

// Counted by activations, the first four orders make one each and the last makes two, since it
// leaves the stopped state twice.
const StateOrder kOrders[] = {
    {"stop pause run pause stop", {kStop, kPause, kRun, kPause, kStop}},
    {"stop from pause without run", {kPause, kStop}},
    {"run from stop", {kRun, kStop}},
    {"run pause run stop", {kRun, kPause, kRun, kStop}},
    {"pause stop pause run stop", {kPause, kStop, kPause, kRun, kStop}},
};

// Each step ends within a time limit and leaves every filter in the state asked for; a
// worker thread is created per activation and ended by every Stop.
// delivered() counts the samples the consumer has seen so far (never decreasing).
void RunStateOrder(IGraphBuilder *graph, TestSource *src, const StateOrder &order,
                   const std::function<int()> &delivered)
{
    // Starts from the current count and not from zero, because the same source has served earlier
    // orders.
    int activations = src->ThreadsCreated();
    FILTER_STATE last = State_Stopped;
    for (Step step : order.steps) {
        SCOPED_TRACE(StepName(step));
        // Read before the transition, because the worker may deliver its first sample before the
        // state call returns.
        const int seenBefore = delivered();
        const LARGE_INTEGER t0 = Now();
        HRESULT hr = S_OK;
        FILTER_STATE want = State_Stopped;
        switch (step) {
        case kStop:
            hr = StopGraph(graph);
            want = State_Stopped;
            break;
        case kPause:
            hr = PauseAndWaitPaused(graph, 5000);
            want = State_Paused;
            break;
        case kRun:
            hr = RunAndWaitRunning(graph, 5000);
            want = State_Running;
            break;
        }
        EXPECT_EQ(S_OK, hr) << Hex(hr);
        EXPECT_LT(MsSince(t0), 5000.0);
        FILTER_STATE fs = State_Running;
        // A zero timeout means the call does not wait, so the filter must already have completed
        // the change.
        EXPECT_EQ(S_OK, src->GetState(0, &fs));
        EXPECT_EQ(want, fs);
        // Only leaving the stopped state starts a worker. Going between Pause and Run keeps the
        // same one: stop, pause, run, pause, stop adds one thread.
        if (last == State_Stopped && want != State_Stopped)
            ++activations;
        EXPECT_EQ(activations, src->ThreadsCreated());
        if (want == State_Stopped) {
            EXPECT_EQ(src->ThreadsCreated(), src->ThreadsDestroyed()) << "no worker outlives Stop";
        } else if (last == State_Stopped) {
            const LARGE_INTEGER w0 = Now();
            // Delivery happens on the worker thread, so the count is polled for up to five seconds
            // before it is judged.
            while (delivered() == seenBefore && MsSince(w0) < 5000.0)
                Sleep(2);
            EXPECT_GT(delivered(), seenBefore) << "a source delivers as soon as it is paused";
        }
        last = want;
    }
}

TEST_F(GraphTest, StateOrdersWithTestSink)
{
    TestSourceConfig cfg = DvSource(-1, false);
    cfg.dwPacingMs = 2;
    AddSource(cfg);
    AddSink(TestSinkConfig{});
    ConnectSourceToSink();
    for (const StateOrder &order : kOrders) {
        SCOPED_TRACE(order.label);
        TestSink *sink = m_sink;
        // Uses the running total and not SampleCount, which starts again with each activation and
        // would break the rule that the count does not decrease.
        RunStateOrder(m_graph.Get(), m_source, order, [sink] { return sink->TotalReceived(); });
        FILTER_STATE fs = State_Running;
        // RunStateOrder looks only at the source's state, so the sink's is checked here.
        EXPECT_EQ(S_OK, m_sink->GetState(0, &fs));
        EXPECT_EQ(State_Stopped, fs);
    }
}

// With Wine's Null Renderer the first sample blocks in Receive while paused (preroll),
// so Stop from Pause must get the worker out of a Receive.
TEST_F(GraphTest, StateOrdersThroughSampleGrabberAndNullRenderer)
{
    TestSourceConfig cfg = DvSource(-1, true);
    AddSource(cfg);
    AddGrabberChain();
    ConnectGrabberChain();
    for (const StateOrder &order : kOrders) {
        SCOPED_TRACE(order.label);
        GrabberCollector *grabbed = m_collector.Get();
        // Counts at the grabber, which sees a sample before passing it on. The count therefore
        // rises in Pause even while that sample is held in the Null Renderer.
        RunStateOrder(m_graph.Get(), m_source, order, [grabbed] { return grabbed->Count(); });
    }
}

// ---------------------------------------------------------------------------------------
// Stop while the consumer is stalled

// The sink blocks inside Receive; Stop releases it (as a renderer does) and completes
// promptly. Repeated, since the timing of Stop against the delivering thread varies.
TEST_F(GraphTest, StopWhileSinkBlocksInReceive)
{
    TestSourceConfig cfg = DvSource(-1, false);
    AddSource(cfg);
    TestSinkConfig kcfg;
    // Counted from zero: samples 0 to 2 are recorded and the fourth Receive blocks. The blocked
    // sample is not recorded, so SampleCount is 3 after each round.
    kcfg.nBlockAt = 3;
    kcfg.bReleaseBlockOnStop = true;
    AddSink(kcfg);
    ConnectSourceToSink();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        ASSERT_HRESULT_SUCCEEDED(RunAndWaitRunning(m_graph.Get(), 5000));
        ASSERT_TRUE(m_sink->WaitUntilBlocked(5000));
        const LARGE_INTEGER t0 = Now();
        EXPECT_EQ(S_OK, StopGraph(m_graph.Get()));
        // Tighter than the limit in the other stop test, because here the sink releases the worker
        // itself and nothing has to time out.
        EXPECT_LT(MsSince(t0), 2000.0);
        EXPECT_FALSE(m_sink->IsBlocked());
        EXPECT_EQ(m_source->ThreadsCreated(), m_source->ThreadsDestroyed());
        // The same number in all five rounds also shows that the sink's count and block position
        // restart with each activation.
        EXPECT_EQ(3, m_sink->SampleCount());
    }
}

// A consumer that ignores Stop and stays blocked until something else releases it:
// the source's Stop waits for the delivering thread but ends once it is released.
TEST_F(GraphTest, StopWaitsForAStalledConsumerThenCompletes)
{
    TestSourceConfig cfg = DvSource(-1, false);
    AddSource(cfg);
    TestSinkConfig kcfg;
    kcfg.nBlockAt = 2;
    // Leaves the release to the test's own thread, so the source's Stop has to wait for a Receive
    // that Stop itself does not end.
    kcfg.bReleaseBlockOnStop = false;
    AddSink(kcfg);
    ConnectSourceToSink();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        m_sink->SetConfig(kcfg); // blocks again
        ASSERT_HRESULT_SUCCEEDED(RunAndWaitRunning(m_graph.Get(), 5000));
        ASSERT_TRUE(m_sink->WaitUntilBlocked(5000));
        TestSink *sink = m_sink;
        // Stop returns only after the release: the flag is set before it, so a Stop that
        // ended the worker early finds it still clear, however late this thread comes.
        std::atomic<bool> bReleased{false};
        zvtest::TestThread releaser([sink, &bReleased] {
            // Gives StopGraph time to start waiting on the blocked worker, so the wait is really
            // exercised. The outcome does not depend on the exact delay.
            Sleep(300);
            bReleased.store(true);
            sink->Unblock();
        });
        const LARGE_INTEGER t0 = Now();
        EXPECT_EQ(S_OK, StopGraph(m_graph.Get()));
        EXPECT_TRUE(bReleased.load()) << "Stop cannot end the worker before the consumer returns";
        EXPECT_LT(MsSince(t0), 5000.0);
        // The thread refers to bReleased by reference, so it has to end before the round does and
        // that variable goes out of scope.
        EXPECT_TRUE(releaser.Join(5000));
        EXPECT_EQ(m_source->ThreadsCreated(), m_source->ThreadsDestroyed());
    }
}

// ---------------------------------------------------------------------------------------
// Activation failure

TEST_F(GraphTest, FailedActivationLeavesTheFilterStoppedAndReportsIt)
{
    TestSourceConfig cfg = DvSource(5, false);
    cfg.bFailOnThreadCreate = true;
    AddSource(cfg);
    AddSink(TestSinkConfig{});
    ConnectSourceToSink();

    // Paused directly and not through the graph, so the filter's own return value is what gets
    // compared.
    EXPECT_EQ(E_FAIL, m_source->Pause());
    FILTER_STATE fs = State_Running;
    EXPECT_EQ(S_OK, m_source->GetState(0, &fs));
    EXPECT_EQ(State_Stopped, fs);
    // The thread did start before reporting failure, so it counts as created, and the failed
    // activation must also have ended it.
    EXPECT_EQ(1, m_source->ThreadsCreated());
    EXPECT_EQ(1, m_source->ThreadsDestroyed());
    LONG_PTR p1 = 0;
    // The filter is still in the graph, so its error event arrives there although the graph did
    // not make the Pause call.
    EXPECT_EQ(S_OK, WaitForGraphEvent(m_graph.Get(), EC_ERRORABORT, 1000, &p1));
    EXPECT_EQ(E_FAIL, static_cast<HRESULT>(p1));

    // The allocator was decommitted again: a later good activation streams normally.
    cfg.bFailOnThreadCreate = false;
    m_source->SetConfig(cfg);
    ASSERT_HRESULT_SUCCEEDED(RunAndWaitRunning(m_graph.Get(), 5000));
    EXPECT_EQ(S_OK, WaitForGraphEvent(m_graph.Get(), EC_COMPLETE, 5000));
    EXPECT_EQ(5, m_sink->SampleCount());
}

// ---------------------------------------------------------------------------------------
// Filter and pin objects

void ExpectInterface(IUnknown *p, REFIID iid, bool present, const char *name)
{
    // Starts as junk so that the null check proves QueryInterface cleared the output when
    // refusing. On success the new reference is dropped, which keeps the counts checked by callers
    // unchanged.
    IUnknown *q = reinterpret_cast<IUnknown *>(0xdeadbeef);
    HRESULT hr = p->QueryInterface(iid, reinterpret_cast<void **>(&q));
    if (present) {
        EXPECT_EQ(S_OK, hr) << name;
        if (SUCCEEDED(hr))
            q->Release();
    } else {
        EXPECT_EQ(E_NOINTERFACE, hr) << name;
        EXPECT_EQ(nullptr, q) << name;
    }
}

TEST(BaseFilter, InterfacesAndSharedReferenceCount)
{
    const LONG before = CBaseObject::ObjectsActive();
    TestSource *src = nullptr;
    ASSERT_HRESULT_SUCCEEDED(TestSource::Create(DvSource(1), &src));
    // Going through IBaseFilter picks one definite interface pointer for the queries and reference
    // counts below.
    IUnknown *f = static_cast<IBaseFilter *>(src);
    ExpectInterface(f, IID_IUnknown, true, "IUnknown");
    ExpectInterface(f, IID_IBaseFilter, true, "IBaseFilter");
    ExpectInterface(f, IID_IMediaFilter, true, "IMediaFilter");
    ExpectInterface(f, IID_IPersist, true, "IPersist");
    ExpectInterface(f, IID_IReferenceClock, false, "IReferenceClock");
    ExpectInterface(f, IID_IMediaSeeking, false, "IMediaSeeking");
    ExpectInterface(f, IID_IAMovieSetup, false, "IAMovieSetup");
    ExpectInterface(f, IID_IPin, false, "IPin on a filter");

    IPin *out = src->OutputPin();
    ExpectInterface(out, IID_IPin, true, "IPin");
    ExpectInterface(out, IID_IQualityControl, true, "IQualityControl");
    ExpectInterface(out, IID_IMemInputPin, false, "IMemInputPin on an output pin");
    ExpectInterface(out, IID_IBaseFilter, false, "IBaseFilter on a pin");

    // A pin's references are its filter's.
    EXPECT_EQ(1u, RefCount(f));
    // A reference taken on the pin must appear in the filter's count, so holding a pin keeps its
    // filter alive.
    out->AddRef();
    EXPECT_EQ(2u, RefCount(f));
    out->Release();
    PIN_INFO info = {};
    ASSERT_EQ(S_OK, out->QueryPinInfo(&info));
    EXPECT_EQ(static_cast<IBaseFilter *>(src), info.pFilter);
    EXPECT_STREQ(L"Output", info.achName);
    EXPECT_EQ(PINDIR_OUTPUT, info.dir);
    // QueryPinInfo returns the filter with a reference added; leaving it would make the final
    // release nonzero.
    info.pFilter->Release();
    LPWSTR id = nullptr;
    ASSERT_EQ(S_OK, out->QueryId(&id));
    EXPECT_STREQ(L"Output", id);
    // The id string is allocated with the COM task allocator and belongs to the caller.
    CoTaskMemFree(id);

    TestSink *sink = nullptr;
    ASSERT_HRESULT_SUCCEEDED(TestSink::Create(TestSinkConfig{}, &sink));
    ExpectInterface(sink->InputPin(), IID_IMemInputPin, true, "IMemInputPin");
    ExpectInterface(static_cast<IBaseFilter *>(sink), IID_IAMFilterMiscFlags, true, "IAMFilterMiscFlags");
    ComPtr<IMemInputPin> mem;
    ASSERT_EQ(S_OK, sink->InputPin()->QueryInterface(IID_IMemInputPin, mem.AssignVoid()));
    ComPtr<IMemAllocator> alloc;
    // With no connection made, no allocator has been agreed on yet.
    EXPECT_EQ(VFW_E_NO_ALLOCATOR, mem->GetAllocator(&alloc));
    ALLOCATOR_PROPERTIES req = {};
    EXPECT_EQ(E_NOTIMPL, mem->GetAllocatorRequirements(&req));
    EXPECT_EQ(S_OK, mem->ReceiveCanBlock());
    // Dropped before the sink's release below, since this interface's reference counts on the
    // filter.
    mem.Reset();

    CLSID clsid = GUID_NULL;
    EXPECT_EQ(S_OK, static_cast<IBaseFilter *>(src)->GetClassID(&clsid));
    EXPECT_EQ(CLSID_ZVTestSource, clsid);

    EXPECT_EQ(0u, sink->Release());
    EXPECT_EQ(0u, src->Release());
    EXPECT_EQ(before, CBaseObject::ObjectsActive());
}

TEST(BaseFilter, EnumPinsAndFindPin)
{
    TestSource *src = nullptr;
    ASSERT_HRESULT_SUCCEEDED(TestSource::Create(DvSource(1), &src));
    IBaseFilter *f = src;

    ComPtr<IEnumPins> e;
    ASSERT_EQ(S_OK, f->EnumPins(&e));
    EXPECT_EQ(2u, RefCount(f)) << "the enumerator holds the filter";
    IPin *pins[2] = {};
    ULONG fetched = 99;
    // Two pins are asked for and one exists, so the call reports S_FALSE but still returns that
    // one. Starting fetched at 99 shows that the count was written.
    EXPECT_EQ(S_FALSE, e->Next(2, pins, &fetched));
    EXPECT_EQ(1u, fetched);
    EXPECT_EQ(src->OutputPin(), pins[0]);
    pins[0]->Release();
    EXPECT_EQ(S_FALSE, e->Next(1, pins, nullptr));
    // Without a fetched count the caller could not tell how many pins it got, so null is refused
    // when more than one is requested.
    EXPECT_EQ(E_POINTER, e->Next(2, pins, nullptr));
    EXPECT_EQ(S_OK, e->Reset());
    EXPECT_EQ(S_OK, e->Skip(1));
    EXPECT_EQ(S_FALSE, e->Skip(1));
    EXPECT_EQ(S_OK, e->Reset());
    ComPtr<IEnumPins> clone;
    ASSERT_EQ(S_OK, e->Clone(&clone));
    // The test's reference, the first enumerator and the clone make three.
    EXPECT_EQ(3u, RefCount(f));
    fetched = 0;
    // The clone was taken after Reset, so it starts at the first pin.
    EXPECT_EQ(S_OK, clone->Next(1, pins, &fetched));
    EXPECT_EQ(1u, fetched);
    pins[0]->Release();
    clone.Reset();
    e.Reset();
    // Both enumerators are gone, so only the test's reference may be left.
    EXPECT_EQ(1u, RefCount(f));

    IPin *p = reinterpret_cast<IPin *>(0xdeadbeef);
    EXPECT_EQ(S_OK, f->FindPin(L"Output", &p));
    EXPECT_EQ(src->OutputPin(), p);
    p->Release();
    p = reinterpret_cast<IPin *>(0xdeadbeef);
    EXPECT_EQ(VFW_E_NOT_FOUND, f->FindPin(L"Input", &p));
    EXPECT_EQ(nullptr, p);

    FILTER_INFO info;
    // Filled with a nonzero pattern, so the null graph and the empty name below must have been
    // written by the call.
    memset(&info, 0x11, sizeof info);
    ASSERT_EQ(S_OK, f->QueryFilterInfo(&info));
    EXPECT_EQ(nullptr, info.pGraph);
    EXPECT_STREQ(L"", info.achName);
    EXPECT_EQ(0u, src->Release());
}

// The calls the graph makes from any thread at every connection and state change must
// not wait for the filter lock, which a streaming thread may hold around Receive.
TEST_F(GraphTest, PinQueriesDoNotWaitForTheFilterLock)
{
    AddSource(DvSource(1, false));
    AddSink(TestSinkConfig{});
    ConnectSourceToSink();

    HANDLE hHeld = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Both events are manual-reset, so a signal stays set even if the other thread has not begun
    // to wait.
    HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TestSource *src = m_source;
    // The lock is held on a separate thread because a critical section lets its owning thread
    // enter again. Queries made by the holder itself would pass without proving anything.
    zvtest::TestThread holder([&] {
        CAutoLock lock(src->pStateLock());
        SetEvent(hHeld);
        WaitForSingleObject(hRelease, 10000);
    });
    // Makes certain the lock is held before the queries start; otherwise they could finish first
    // and the test would prove nothing.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hHeld, 5000));

    std::atomic<bool> done{false};
    // The queries run on their own thread so that one that does block shows up as a Join timeout
    // and does not hang the test.
    zvtest::TestThread asker([&] {
        IPin *out = src->OutputPin();
        PIN_DIRECTION dir;
        out->QueryDirection(&dir);
        IPin *peer = nullptr;
        if (SUCCEEDED(out->ConnectedTo(&peer)))
            peer->Release();
        PIN_INFO info;
        if (SUCCEEDED(out->QueryPinInfo(&info)))
            info.pFilter->Release();
        IEnumPins *e = nullptr;
        if (SUCCEEDED(static_cast<IBaseFilter *>(src)->EnumPins(&e))) {
            IPin *p = nullptr;
            if (e->Next(1, &p, nullptr) == S_OK)
                p->Release();
            e->Release();
        }
        FILTER_STATE fs;
        static_cast<IBaseFilter *>(src)->GetState(0, &fs);
        done = true;
    });
    // Two seconds is well inside the holder's ten-second wait, so the lock stays held for this
    // whole time.
    const bool finished = asker.Join(2000);
    // Signalled before the result is judged, so a blocked asker can also finish.
    SetEvent(hRelease);
    EXPECT_TRUE(finished && done) << "a pin query waited for the filter lock";
    // Both threads use locals and handles of this test by reference, so they are joined before the
    // handles are closed.
    asker.Join(5000);
    holder.Join(5000);
    CloseHandle(hHeld);
    CloseHandle(hRelease);
}

} // namespace
