// The registered module in Wine's filter graph manager: the class object, a DV source
// connected to the input pin, frames through to Wine's Sample Grabber and Null
// Renderer, the settings write-back, and a downstream filter that cannot start. (The
// stop orders of the module in a graph are in the playback suite's stop-order table.)
#include "tests/filter/filter_fixture.h"

#include "tests/support/buffer_stats.h"
#include "tests/support/filter_graph.h"
#include "tests/support/graph_util.h"
#include "tests/support/test_filters.h"

#include "base/result.h"
#include "capture/dv_timecode.h"

#include <evcode.h>
#include <uuids.h>
#include <vfwmsgs.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace zvft;
using zv::ComPtr;

namespace {

// Frames the filter has stored (its input count), through its control interface.
LONG Received(zvtest::Graph &g)
{
    LONG nIn = -1, nOut = -1;
    g.buf.control->GetFrameCounts(&nIn, &nOut);
    return nIn;
}

class CaptureGraphTest : public FilterTest {};

} // namespace

// The module's class object: only the filter's CLSID is served.
TEST_F(CaptureGraphTest, ModuleClassObject)
{
    HMODULE hModule = LoadLibraryW(L"ZVDVBuffer.ax");
    ASSERT_NE(hModule, nullptr) << GetLastError();
    using PfnGetClassObject = HRESULT(STDAPICALLTYPE *)(REFCLSID, REFIID, void **);
    auto pfn = reinterpret_cast<PfnGetClassObject>(
        reinterpret_cast<void *>(GetProcAddress(hModule, "DllGetClassObject")));
    ASSERT_NE(pfn, nullptr);
    for (const char *name : {"DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
        EXPECT_NE(GetProcAddress(hModule, name), nullptr) << name;

    void *pv = reinterpret_cast<void *>(0xdeadbeef);
    EXPECT_EQ(pfn(zvtest::CLSID_ZVTestSource, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(pfn(CLSID_ZVDVBuffer, IID_IClassFactory, factory.AssignVoid()), S_OK);
    ComPtr<IZVDVBuffer2> control;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IZVDVBuffer2, control.AssignVoid()), S_OK);
    ComPtr<IZVDVBuffer> control1;
    ASSERT_EQ(control->QueryInterface(IID_IZVDVBuffer, control1.AssignVoid()), S_OK);
    EXPECT_EQ(static_cast<void *>(control1.Get()), static_cast<void *>(control.Get()));
    ComPtr<IAMovieSetup> setup;
    EXPECT_EQ(control->QueryInterface(IID_IAMovieSetup, setup.AssignVoid()), E_NOINTERFACE);
    control1.Reset();
    control.Reset();
    factory.Reset();
    FreeLibrary(hModule);

    // Through COM and the registration, as a host creates it.
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CoCreateInstance(CLSID_ZVDVBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               filter.AssignVoid()),
              S_OK);
    FILTER_STATE state = State_Running;
    EXPECT_EQ(filter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
}

// A DV source connects to the input pin; captured frames reach the consumer in order,
// and StopCapture lets them all drain before the end notification.
TEST_F(CaptureGraphTest, DvSourceFramesFlowThrough)
{
    // Source -> ZVDVBuffer from the registered module -> Sample Grabber -> Null Renderer,
    // with the graph's clock.
    zvtest::GraphOptions opt;
    opt.bSource = true;
    opt.source.nSamples = 40;
    opt.source.bTimestamps = false;
    opt.down = zvtest::Downstream::GrabberAndNull;
    opt.bClock = true;
    opt.bThroughCom = true;
    const std::wstring base = m_dir.File(L"take.avi");
    opt.pszBasePath = base.c_str();
    zvtest::Graph g;
    ASSERT_EQ(g.Build(opt), S_OK);
    zvtest::NotifyWindow &notify = g.notify;

    ComPtr<IPin> in = zvtest::FindPinByDir(g.buf.filter.Get(), PINDIR_INPUT);
    AM_MEDIA_TYPE mt = {};
    ASSERT_EQ(in->ConnectionMediaType(&mt), S_OK);
    EXPECT_TRUE(IsEqualGUID(mt.majortype, MEDIATYPE_Interleaved));
    EXPECT_TRUE(IsEqualGUID(mt.formattype, FORMAT_DvInfo));
    EXPECT_EQ(mt.lSampleSize, 120000u);
    FreeMediaType(mt);

    // The graph cannot finish starting yet: the renderer waits for its first sample,
    // and nothing is delivered before a spill file is complete (here: at the stop).
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(WaitUntil(10000, [&] { return Received(g) == 40; }));
    EXPECT_EQ(g.frames->Count(), 0);
    ASSERT_EQ(g.buf.control->StopCapture(), S_OK);
    EXPECT_EQ(zvtest::WaitForGraphEvent(g.graph.Get(), EC_COMPLETE, 20000), S_OK);
    ASSERT_TRUE(g.frames->WaitForCount(40, 5000));
    const auto frames = g.frames->Frames();
    ASSERT_EQ(frames.size(), 40u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].index, static_cast<int>(i));
    // The worker posts the notification once the end of stream has gone downstream.
    ASSERT_TRUE(notify.WaitForCount(1, 10000)) << "no end notification";
    ASSERT_TRUE(notify.Sync());
    EXPECT_EQ(notify.Count(), 1) << "one end notification";

    ASSERT_EQ(g.Stop(), S_OK);
    ASSERT_TRUE(notify.Sync());
    EXPECT_EQ(notify.Count(), 1) << "the graph's Stop ends the same activation: no second notification";
    // Every spill file was read and closed, so none is left.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(m_dir.Exists((L"take(" + std::to_wstring(i) + L")").c_str())) << i;
}

// "DVBufferSize" is stored under the host's key after a connect/disconnect cycle, and
// after a connection the input pin refused for its type. A value the pin refuses (here
// from the machine's key) fails the graph's connection with the setting's own error,
// and is never written back to the user's key.
TEST_F(CaptureGraphTest, BufferSizeWrittenBack)
{
    const struct {
        const char *label;
        CMediaType mt;
        int nMachine; // "DVBufferSize" under the machine's key, 0: none
        HRESULT hr;   // of the connection; any failure for E_FAIL
        int nWritten; // under the user's key afterwards, 0: none
    } rows[] = {
        {"DV connect and disconnect", zvtest::MakeDvType(120000), 0, S_OK, 64},
        {"video refused", zvtest::MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 1000), 0,
         E_FAIL, 64},
        {"machine's 32 used", zvtest::MakeDvType(120000), 32, S_OK, 32},
        {"machine's 40000 refused", zvtest::MakeDvType(120000), 40000, HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
         0},
        {"machine's -1 refused", zvtest::MakeDvType(120000), -1, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        DeleteHostKeys();
        if (row.nMachine != 0)
            SetRegValue(HKEY_LOCAL_MACHINE, "DVBufferSize", row.nMachine);
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(zvtest::CreateGraph(graph), S_OK);
        zvtest::TestSourceConfig cfg;
        cfg.mt = row.mt;
        cfg.cbSample = static_cast<LONG>(row.mt.lSampleSize);
        zvtest::TestSource *pSource = nullptr;
        ASSERT_EQ(zvtest::TestSource::Create(cfg, &pSource), S_OK);
        ASSERT_EQ(graph->AddFilter(pSource, L"source"), S_OK);
        ComPtr<IBaseFilter> buffer;
        ASSERT_EQ(zvtest::AddFilterByClsid(graph.Get(), CLSID_ZVDVBuffer, L"buffer", buffer), S_OK);
        const HRESULT hr = zvtest::ConnectFilters(graph.Get(), pSource, buffer.Get(), &row.mt);
        if (row.hr == E_FAIL)
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        else
            EXPECT_EQ(hr, row.hr) << std::hex << hr;
        int n = 0;
        EXPECT_EQ(GetRegValue(HKEY_CURRENT_USER, "DVBufferSize", &n), row.hr == E_FAIL) << n;
        ASSERT_EQ(graph->RemoveFilter(buffer.Get()), S_OK); // disconnects
        DWORD dwType = 0, cb = 0;
        if (row.nWritten != 0) {
            ASSERT_TRUE(GetRegValue(HKEY_CURRENT_USER, "DVBufferSize", &n, &dwType, &cb));
            EXPECT_EQ(n, row.nWritten);
            EXPECT_EQ(dwType, static_cast<DWORD>(REG_BINARY));
            EXPECT_EQ(cb, 4u);
        } else {
            EXPECT_FALSE(GetRegValue(HKEY_CURRENT_USER, "DVBufferSize", &n)) << "written back: " << n;
        }
        graph->RemoveFilter(pSource);
        buffer.Reset();
        graph.Reset();
        pSource->Release();
    }
    DeleteHostKeys();
}

// A downstream filter that cannot start (its Pause fails, as a file sink whose file
// cannot be created, or its Run fails): after the graph's Stop every filter is stopped,
// so the buffer's output pin can be disconnected and the graph released.
//
// Not here: IMediaControl::Run whose pause step fails. Wine's graph manager then leaves
// the filters that did pause paused and still counts itself stopped, so its Stop calls
// no filter at all and its release loops for ever on the buffer's Disconnect
// (VFW_E_NOT_STOPPED). No filter can undo that; the capture host stops the filters
// itself (the scenario tests' failed-run cases).
TEST_F(CaptureGraphTest, DownstreamStartFailureLeavesEveryFilterStopped)
{
    const struct {
        const char *label;
        bool bRun;     // Run, or Pause
        bool bFailRun; // the sink's Run fails (its Pause works), else its Pause fails
    } rows[] = {
        {"pause, sink pause fails", false, false},
        {"run, sink run fails", true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        zvtest::GraphOptions opt;
        opt.bSource = true;
        opt.source.nSamples = 20;
        opt.down = zvtest::Downstream::Sink;
        (row.bFailRun ? opt.sink.hrRun : opt.sink.hrPause) = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        opt.bClock = true;
        opt.bThroughCom = true;
        const std::wstring base = m_dir.File(L"take.avi");
        opt.pszBasePath = base.c_str();
        zvtest::Graph g;
        ASSERT_EQ(g.Build(opt), S_OK);

        HRESULT hr = S_OK;
        ASSERT_TRUE(CallWithin(15000, [&] { hr = row.bRun ? g.control->Run() : g.control->Pause(); }));
        if (!row.bRun) {
            EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
        }
        ASSERT_TRUE(CallWithin(15000, [&] { hr = g.control->Stop(); }));
        EXPECT_EQ(hr, S_OK);

        const struct {
            const char *name;
            IBaseFilter *pFilter;
        } filters[] = {{"source", g.source.Get()}, {"buffer", g.buf.filter.Get()}, {"sink", g.sink.Get()}};
        bool bAllStopped = true;
        for (const auto &f : filters) {
            FILTER_STATE state = State_Running;
            EXPECT_EQ(f.pFilter->GetState(0, &state), S_OK) << f.name;
            EXPECT_EQ(state, State_Stopped) << f.name;
            bAllStopped = bAllStopped && state == State_Stopped;
        }
        ComPtr<IPin> out = zvtest::FindPinByDir(g.buf.filter.Get(), PINDIR_OUTPUT);
        EXPECT_EQ(zvtest::FindPinByDir(g.sink.Get(), PINDIR_INPUT)->Disconnect(), S_OK);
        EXPECT_EQ(out->Disconnect(), S_OK);
        if (!bAllStopped) {
            // The graph's release would wait for ever on a pin that refuses to disconnect.
            for (const auto &f : filters)
                f.pFilter->Stop();
        }
    }
}

// A host finds the buffer's dropped-frame figures the usual way, through Wine's capture
// graph builder, and reads what the run lost: a source pushing 100 frames while the
// writer is held busy gets frames 0 to 64 (the run's numbering) stored and 65 to 99
// dropped.
TEST_F(CaptureGraphTest, CaptureGraphBuilderFindsTheDroppedFrames)
{
    zvtest::GraphOptions opt;
    opt.bSource = true;
    opt.source.nSamples = 100;
    opt.source.bTimestamps = false;
    opt.down = zvtest::Downstream::GrabberAndNull;
    const std::wstring base = m_dir.File(L"take.avi");
    opt.pszBasePath = base.c_str();
    zvtest::Graph g;
    ASSERT_EQ(g.Build(opt), S_OK);
    zv::UniqueHandle hGate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g.buf.p->m_pInputPin->m_hTestWriteGate = hGate.Get();

    ComPtr<ICaptureGraphBuilder2> builder;
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICaptureGraphBuilder2, builder.AssignVoid()),
              S_OK);
    ASSERT_EQ(builder->SetFiltergraph(g.graph.Get()), S_OK);
    ComPtr<IAMDroppedFrames> dropped;
    ASSERT_EQ(builder->FindInterface(nullptr, nullptr, g.buf.filter.Get(), IID_IAMDroppedFrames,
                                     dropped.AssignVoid()),
              S_OK);
    ComPtr<IZVDVBuffer3> stats;
    ASSERT_EQ(g.buf.filter->QueryInterface(IID_IZVDVBuffer3, stats.AssignVoid()), S_OK);
    auto offered = [&] {
        ZVDVBUFFER_STATS s = {};
        s.cbSize = sizeof(s);
        stats->GetStatistics(&s);
        return s.nOffered;
    };

    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(WaitUntil(20000, [&] { return offered() == 100; }));
    long nDropped = -1, nNotDropped = -1;
    EXPECT_EQ(dropped->GetNumDropped(&nDropped), S_OK);
    EXPECT_EQ(dropped->GetNumNotDropped(&nNotDropped), S_OK);
    EXPECT_EQ(nDropped, 35);
    EXPECT_EQ(nNotDropped, 65);
    long a[300] = {};
    long n = 0;
    EXPECT_EQ(dropped->GetDroppedInfo(300, a, &n), S_OK);
    ASSERT_EQ(n, 35);
    for (long i = 0; i < n; ++i)
        EXPECT_EQ(a[i], 65 + i) << i;
    long cbAvg = 0;
    EXPECT_EQ(dropped->GetAverageFrameSize(&cbAvg), S_OK);
    EXPECT_EQ(cbAvg, 120000);

    SetEvent(hGate.Get());
    ASSERT_EQ(g.buf.control->StopCapture(), S_OK);
    EXPECT_EQ(zvtest::WaitForGraphEvent(g.graph.Get(), EC_COMPLETE, 20000), S_OK);
    ASSERT_TRUE(g.frames->WaitForCount(65, 10000));
    ZVDVBUFFER_STATS s = {};
    s.cbSize = sizeof(s);
    ASSERT_EQ(stats->GetStatistics(&s), S_OK);
    EXPECT_EQ(s.nDelivered, 65u);
    EXPECT_EQ(s.nDiskFrames, 0u);
    EXPECT_EQ(s.nPeakRamFrames, 65u);
    ASSERT_EQ(g.Stop(), S_OK);
    s.cbSize = sizeof(s);
    ASSERT_EQ(stats->GetStatistics(&s), S_OK);
    EXPECT_EQ(s.nFilesDeleted, s.nFilesQueued) << "every queued spill file was read and closed";
    g.buf.p->m_pInputPin->m_hTestWriteGate = nullptr;
}

// A live run in Wine's graph, a source pushing timecoded frames about one a
// millisecond, with the writer held busy four times: each of the first three bursts
// reaches the host as an event (read with IMediaEvent::GetEvent among the graph's
// own) before the writer is held again; the fourth is still going on when the graph
// stops, and the writer posts it from inside the graph's Stop, which must neither wait
// for ever nor lose it. At every sample taken meanwhile the frames offered are the sum
// of their four classes. In the end the events cover the drops one burst after the
// other, each with its count and the timecode of its first lost frame (bursts the disk
// made on its own may share an event, the rate limit summing them), and they agree
// with the statistics and with IAMDroppedFrames.
TEST_F(CaptureGraphTest, LiveRunDropEventsAgreeWithTheFigures)
{
    constexpr int kFrames = 4000;
    std::vector<int> tcs(kFrames);
    int tc = PackTimecode(0, 0, 59, 0); // across minutes 1 and 2 of the drop-frame numbering
    for (int &t : tcs) {
        t = tc;
        tc = NextPackedTimecode(tc, false);
    }
    zvtest::GraphOptions opt;
    opt.bSource = true;
    opt.source.mt = zvtest::MakeDvType(zvtest::kSmallFrame);
    opt.source.cbSample = zvtest::kSmallFrame;
    opt.source.nSamples = kFrames;
    opt.source.bTimestamps = false;
    opt.source.dwPacingMs = 1;
    opt.source.pnTimecodes = tcs.data();
    opt.source.nTimecodes = kFrames;
    opt.down = zvtest::Downstream::GrabberAndNull;
    const std::wstring base = m_dir.File(L"take.avi");
    opt.pszBasePath = base.c_str();
    zvtest::Graph g;
    ASSERT_EQ(g.Build(opt), S_OK);
    zv::UniqueHandle hGate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ZVDVBufferInputPin *pIn = g.buf.p->m_pInputPin;
    pIn->m_hTestWriteGate = hGate.Get();
    ComPtr<IZVDVBuffer3> stats;
    ASSERT_EQ(g.buf.filter->QueryInterface(IID_IZVDVBuffer3, stats.AssignVoid()), S_OK);

    int nSamples = 0, nUneven = 0;
    ZVDVBUFFER_STATS uneven = {};
    auto sample = [&] {
        ZVDVBUFFER_STATS s = {};
        s.cbSize = sizeof(s);
        EXPECT_EQ(stats->GetStatistics(&s), S_OK);
        ++nSamples;
        if (s.nOffered != s.nStored + s.nDropped + s.nIgnored + s.nSkipped && nUneven++ == 0)
            uneven = s;
        return s;
    };
    std::vector<zvtest::GraphEvent> drops;
    int nOtherOurs = 0;
    auto take = [&] {
        for (const zvtest::GraphEvent &e : zvtest::DrainGraphEvents(g.graph.Get(), 0)) {
            if (e.code == EC_ZVDVBUFFER_FRAMES_DROPPED)
                drops.push_back(e);
            else if (e.code >= EC_ZVDVBUFFER_TIMECODE_BREAK && e.code <= EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE)
                ++nOtherOurs;
        }
    };

    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    for (int nBurst = 0; nBurst < 3; ++nBurst) {
        SCOPED_TRACE(nBurst);
        const uint64_t nBefore = sample().nDropped;
        ASSERT_TRUE(WaitUntil(20000, [&] { return sample().nDropped > nBefore; }));
        SetEvent(hGate.Get());
        const size_t nEvents = drops.size();
        ASSERT_TRUE(WaitUntil(20000, [&] {
            sample();
            take();
            return drops.size() > nEvents;
        }));
        ResetEvent(hGate.Get());
    }
    const uint64_t nBefore = sample().nDropped;
    ASSERT_TRUE(WaitUntil(20000, [&] { return sample().nDropped > nBefore; }));
    const size_t nBeforeStop = drops.size();
    ASSERT_EQ(g.Stop(), S_OK); // bounded
    take();
    pIn->m_hTestWriteGate = nullptr;
    EXPECT_GT(drops.size(), nBeforeStop) << "the burst going on at the Stop was posted before it returned";

    EXPECT_EQ(nUneven, 0) << "of " << nSamples << " samples; the first: offered " << uneven.nOffered
                          << ", stored " << uneven.nStored << ", dropped " << uneven.nDropped;
    const ZVDVBUFFER_STATS s = sample();
    EXPECT_EQ(s.nOffered, static_cast<uint64_t>(g.source->SamplesDelivered()));
    // Wine's Stop of a running graph pauses it first, which ends the capture: the
    // frames the source still pushes until it stops are ignored.
    EXPECT_EQ(s.nSkipped, 0u);
    EXPECT_EQ(s.nWriteLost, 0u);
    EXPECT_EQ(s.nTimecodeBreaks, 0u) << "drops are no break, and the timecodes run on";
    EXPECT_EQ(s.nNoTimecode, 0u);
    EXPECT_EQ(nOtherOurs, 0) << "no break, no failed write";
    ASSERT_GE(drops.size(), 4u);
    LONG_PTR nEventDrops = 0;
    for (const zvtest::GraphEvent &e : drops)
        nEventDrops += e.param1;
    EXPECT_EQ(static_cast<uint64_t>(nEventDrops), s.nDropped);

    ComPtr<IAMDroppedFrames> dropped;
    ASSERT_EQ(g.buf.filter->QueryInterface(IID_IAMDroppedFrames, dropped.AssignVoid()), S_OK);
    long nDropped = -1, nNotDropped = -1;
    EXPECT_EQ(dropped->GetNumDropped(&nDropped), S_OK);
    EXPECT_EQ(dropped->GetNumNotDropped(&nNotDropped), S_OK);
    // The Stop came before the backlog drained: what the spill files still held is
    // discarded, and dropped as well.
    EXPECT_EQ(static_cast<uint64_t>(nDropped), s.nDropped + s.nDiscarded);
    EXPECT_EQ(static_cast<uint64_t>(nNotDropped), s.nStored - s.nDiscarded);
    EXPECT_EQ(s.nDelivered + s.nDiscarded, s.nStored);

    // The bursts, from Receive's own part of the drop list (the run's frame numbers,
    // which are the source's); the drop list the host reads holds the discarded
    // frames as well, in frame order.
    std::vector<long> all(300, -1);
    long nAll = 0;
    ASSERT_EQ(dropped->GetDroppedInfo(static_cast<long>(all.size()), all.data(), &nAll), S_OK);
    const uint64_t nLost = s.nDropped + s.nDiscarded;
    EXPECT_EQ(static_cast<uint64_t>(nAll), nLost < 256 ? nLost : 256u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.begin() + nAll));
    if (s.nDropped > 256) {
        ADD_FAILURE() << s.nDropped << " drops: more than the drop list keeps, bursts not compared";
        return;
    }
    const ZvRunStats &st = pIn->m_Stats;
    const long nList = static_cast<long>(st.nInputDrops.load());
    std::vector<long> list;
    for (long i = 0; i < nList; ++i)
        list.push_back(static_cast<long>(st.aInputDrops[i].load()));
    ASSERT_EQ(static_cast<uint64_t>(nList), s.nDropped);
    struct Burst {
        long nFirst, nCount;
    };
    std::vector<Burst> bursts;
    for (long i = 0; i < nList; ++i) {
        if (!bursts.empty() && list[i] == bursts.back().nFirst + bursts.back().nCount)
            ++bursts.back().nCount;
        else
            bursts.push_back({list[i], 1});
    }
    size_t b = 0;
    for (size_t i = 0; i < drops.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_LT(b, bursts.size());
        ASSERT_LT(bursts[b].nFirst, kFrames);
        EXPECT_EQ(drops[i].param2, tcs[static_cast<size_t>(bursts[b].nFirst)])
            << "frame " << bursts[b].nFirst;
        long n = 0;
        while (b < bursts.size() && n < drops[i].param1)
            n += bursts[b++].nCount;
        EXPECT_EQ(n, drops[i].param1) << "an event is whole bursts";
    }
    EXPECT_EQ(b, bursts.size());
}

namespace {

LONG RunSettingOf(IZVDVBuffer4 *p, const wchar_t *pszName)
{
    LONG n = -12345;
    EXPECT_EQ(p->GetRunSetting(pszName, &n), S_OK) << pszName;
    return n;
}

} // namespace

// IZVDVBuffer4 on the registered module, through COM: the same object as the older
// interfaces; a run setting of the object takes the place of the host's registry value
// from the next run on (the input pin's activation), a value set during a run waits
// for the next one, a negative value gives the registry's (or the default) back, and
// the registry is never written.
TEST_F(CaptureGraphTest, RunSettingsOfTheObjectNeverReachTheRegistry)
{
    constexpr ULONGLONG kMB = 1024 * 1024;
    SetRegValue(HKEY_CURRENT_USER, "SpillReserveMB", 300); // the host's own reserve
    zvtest::GraphOptions opt;
    opt.bSource = true;
    opt.source.nSamples = 10;
    opt.down = zvtest::Downstream::GrabberAndNull;
    opt.bThroughCom = true;
    const std::wstring base = m_dir.File(L"take.avi");
    opt.pszBasePath = base.c_str();
    zvtest::Graph g;
    ASSERT_EQ(g.Build(opt), S_OK);

    ComPtr<IZVDVBuffer4> settings;
    ASSERT_EQ(g.buf.filter->QueryInterface(IID_IZVDVBuffer4, settings.AssignVoid()), S_OK);
    for (const IID *piid : {&IID_IZVDVBuffer, &IID_IZVDVBuffer2, &IID_IZVDVBuffer3}) {
        ComPtr<IUnknown> older;
        ASSERT_EQ(g.buf.filter->QueryInterface(*piid, older.AssignVoid()), S_OK);
        EXPECT_EQ(static_cast<void *>(older.Get()), static_cast<void *>(settings.Get()));
    }
    ComPtr<IUnknown> unk1, unk2;
    ASSERT_EQ(settings->QueryInterface(IID_IUnknown, unk1.AssignVoid()), S_OK);
    ASSERT_EQ(g.buf.filter->QueryInterface(IID_IUnknown, unk2.AssignVoid()), S_OK);
    EXPECT_EQ(unk1.Get(), unk2.Get());

    // Arguments.
    LONG n = 77;
    EXPECT_EQ(settings->SetRunSetting(nullptr, 1), E_POINTER);
    EXPECT_EQ(settings->GetRunSetting(nullptr, &n), E_POINTER);
    EXPECT_EQ(settings->GetRunSetting(L"SpillReserveMB", nullptr), E_POINTER);
    for (const wchar_t *pszBad :
         {L"", L"SpillReserve", L"SpillReserveMBs", L"DVBufferSize", L"SetFileCount"}) {
        EXPECT_EQ(settings->SetRunSetting(pszBad, 1), E_INVALIDARG) << pszBad;
        EXPECT_EQ(settings->GetRunSetting(pszBad, &n), E_INVALIDARG) << pszBad;
    }
    EXPECT_EQ(n, 77) << "written on a refused call";

    // Before any value of the object: the registry's, else the default.
    EXPECT_EQ(RunSettingOf(settings.Get(), L"SpillReserveMB"), 300);
    EXPECT_EQ(RunSettingOf(settings.Get(), L"SpillLimitMB"), 0);
    ASSERT_EQ(settings->SetRunSetting(L"SpillReserveMB", 7), S_OK);
    ASSERT_EQ(settings->SetRunSetting(L"spilllimitmb", 40), S_OK) << "names compare as the registry's do";
    EXPECT_EQ(RunSettingOf(settings.Get(), L"SpillReserveMB"), 7);
    EXPECT_EQ(RunSettingOf(settings.Get(), L"SpillLimitMB"), 40);

    // Run 1 uses them.
    ASSERT_EQ(g.Pause(), S_OK);
    ZVDVBUFFER_STATS s = zvtest::BufferStats(settings.Get());
    EXPECT_EQ(s.nSpillReserveBytes, 7 * kMB);
    EXPECT_EQ(s.nSpillLimitBytes, 40 * kMB);
    // Set during the run: the next run's, not this one's.
    ASSERT_EQ(settings->SetRunSetting(L"SpillReserveMB", 9), S_OK);
    ASSERT_EQ(settings->SetRunSetting(L"SpillLimitMB", -1), S_OK);
    EXPECT_EQ(RunSettingOf(settings.Get(), L"SpillReserveMB"), 9);
    EXPECT_EQ(RunSettingOf(settings.Get(), L"SpillLimitMB"), 0) << "the default again";
    s = zvtest::BufferStats(settings.Get());
    EXPECT_EQ(s.nSpillReserveBytes, 7 * kMB);
    EXPECT_EQ(s.nSpillLimitBytes, 40 * kMB);
    ASSERT_EQ(g.Stop(), S_OK);

    // Run 2.
    ASSERT_EQ(g.Pause(), S_OK);
    s = zvtest::BufferStats(settings.Get());
    EXPECT_EQ(s.nSpillReserveBytes, 9 * kMB);
    EXPECT_EQ(s.nSpillLimitBytes, 0u);
    ASSERT_EQ(g.Stop(), S_OK);
    ASSERT_EQ(settings->SetRunSetting(L"SpillReserveMB", -5), S_OK);
    EXPECT_EQ(RunSettingOf(settings.Get(), L"SpillReserveMB"), 300) << "the registry's again";

    // The registry as the host left it: its own reserve, no limit anywhere.
    int nReg = 0;
    DWORD dwType = 0, cb = 0;
    ASSERT_TRUE(GetRegValue(HKEY_CURRENT_USER, "SpillReserveMB", &nReg, &dwType, &cb));
    EXPECT_EQ(nReg, 300);
    EXPECT_EQ(dwType, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(cb, 4u);
    EXPECT_FALSE(GetRegValue(HKEY_CURRENT_USER, "SpillLimitMB", &nReg)) << nReg;
    EXPECT_FALSE(GetRegValue(HKEY_LOCAL_MACHINE, "SpillReserveMB", &nReg)) << nReg;
    EXPECT_FALSE(GetRegValue(HKEY_LOCAL_MACHINE, "SpillLimitMB", &nReg)) << nReg;

    // A second object has values of its own.
    ComPtr<IZVDVBuffer4> other;
    ASSERT_EQ(CoCreateInstance(CLSID_ZVDVBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZVDVBuffer4,
                               other.AssignVoid()),
              S_OK);
    ASSERT_EQ(settings->SetRunSetting(L"SpillLimitMB", 11), S_OK);
    EXPECT_EQ(RunSettingOf(other.Get(), L"SpillLimitMB"), 0);
}

// "RamTierMB" as a run reads it: the object's value, else the registry's, else 0 (no
// tier); a 32-bit module caps it at 256 MB (GetRunSetting tells the value in force), and
// a tier the system cannot give fails the activation with E_OUTOFMEMORY (the filter
// stays stopped, posting EC_ERRORABORT) instead of starting a run without it.
TEST_F(CaptureGraphTest, RamTierSettingCapAndActivationError)
{
    constexpr ULONGLONG kMB = 1024 * 1024;
    constexpr bool b32 = sizeof(void *) == 4;
    SetRegValue(HKEY_CURRENT_USER, "RamTierMB", 12);
    zvtest::GraphOptions opt;
    opt.bSource = true;
    opt.source.nSamples = 10;
    opt.down = zvtest::Downstream::GrabberAndNull;
    opt.bThroughCom = true;
    const std::wstring base = m_dir.File(L"take.avi");
    opt.pszBasePath = base.c_str();
    zvtest::Graph g;
    ASSERT_EQ(g.Build(opt), S_OK);
    ComPtr<IZVDVBuffer4> settings;
    ASSERT_EQ(g.buf.filter->QueryInterface(IID_IZVDVBuffer4, settings.AssignVoid()), S_OK);

    struct Row {
        LONG nObject;    // the object's value; -1: none (the registry's 12)
        LONG nInForce;   // GetRunSetting's answer
        bool bActivates; // a run starts with it
    };
    const Row rows[] = {
        {-1, 12, true},
        {0, 0, true},
        {3, 3, true},
        {300, b32 ? 256 : 300, true},
        // Far past any address space on 64 bits (2^31 - 1 MB); the cap on 32 bits.
        {0x7FFFFFFF, b32 ? 256 : 0x7FFFFFFF, b32},
        {-1, 12, true}, // a failed activation leaves nothing behind
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "object value " << r.nObject);
        ASSERT_EQ(settings->SetRunSetting(L"RamTierMB", r.nObject), S_OK);
        EXPECT_EQ(RunSettingOf(settings.Get(), L"ramtiermb"), r.nInForce);
        const HRESULT hr = g.Pause();
        if (!r.bActivates) {
            // The graph manager keeps only its first filter's answer; the filter's own
            // Pause tells, and its state shows it.
            FILTER_STATE fs = State_Running;
            EXPECT_EQ(g.buf.filter->GetState(0, &fs), S_OK);
            EXPECT_EQ(fs, State_Stopped) << "graph Pause: 0x" << std::hex << hr;
            EXPECT_EQ(g.buf.filter->Pause(), E_OUTOFMEMORY);
            EXPECT_EQ(g.buf.filter->GetState(0, &fs), S_OK);
            EXPECT_EQ(fs, State_Stopped);
            // The graph manager may leave the filters that did pause paused and count
            // itself stopped: each filter is stopped by itself.
            ComPtr<IEnumFilters> filters;
            ASSERT_EQ(g.graph->EnumFilters(filters.Assign()), S_OK);
            for (ComPtr<IBaseFilter> f; filters->Next(1, f.Assign(), nullptr) == S_OK;)
                f->Stop();
            g.Stop();
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        const ZVDVBUFFER_STATS s = zvtest::BufferStats(settings.Get());
        // Whole frames of the connection's size, within the megabytes set.
        const ULONGLONG cbSet = static_cast<ULONGLONG>(r.nInForce) * kMB;
        EXPECT_LE(s.nTierCapacityBytes, cbSet);
        if (r.nInForce > 0)
            EXPECT_GT(s.nTierCapacityBytes, cbSet - cbSet / 100) << "the tier holds what was set";
        ASSERT_EQ(g.Stop(), S_OK);
    }
    int nReg = 0;
    ASSERT_TRUE(GetRegValue(HKEY_CURRENT_USER, "RamTierMB", &nReg));
    EXPECT_EQ(nReg, 12) << "the object's values never reach the registry";
}
