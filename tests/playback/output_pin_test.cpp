// The output pin on the real filter object: the types it accepts and offers, the
// allocator it asks for, FillBuffer on samples the platform cannot produce, the
// worker's command table through CAMThread::CallWorker, and the frame duration,
// thread priority and load throttle as a running pin applies them.
#include "tests/playback/playback_fixture.h"

#include "capture/input_pin.h"
#include "perf/cpu_usage.h"

#include <gtest/gtest.h>
#include <uuids.h>

#include <cstring>
#include <vector>

using namespace pbtest;
using zv::ComPtr;

namespace {

ZvDvInfo DvInfoWithVAuxSrc(DWORD dwVAuxSrc)
{
    ZvDvInfo info = {0xD1C030CF, 0xFFA0C733, 0xD1C03FCF, 0xFFA0FF3F, dwVAuxSrc, 0xFFFCC833, {0, 0}};
    return info;
}

zvtest::TestSourceConfig SilentSource(LONG cbFrame, DWORD dwVAuxSrc = 0xFF00FFFF)
{
    zvtest::TestSourceConfig cfg;
    cfg.mt = zvtest::MakeDvType(cbFrame);
    ZvDvInfo info = DvInfoWithVAuxSrc(dwVAuxSrc);
    cfg.mt.SetFormat(reinterpret_cast<const BYTE *>(&info), sizeof info);
    cfg.cbSample = cbFrame;
    cfg.nSamples = 0; // the input pin is connected and active, but no frame arrives
    return cfg;
}

// ---- Types and allocator ----

TEST(OutputPin, AcceptsTheTypesTheInputPinAccepts)
{
    Filter f;
    ASSERT_EQ(S_OK, CreateFilter(&f));
    static const struct {
        const char *label;
        GUID major, sub, format;
        HRESULT hr;
    } rows[] = {
        {"DV", MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_DvInfo, S_OK},
        {"DV with another subtype", MEDIATYPE_Interleaved, MEDIASUBTYPE_dvhd, FORMAT_DvInfo, S_OK},
        {"MPEG-2 transport stream", MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT, FORMAT_None, S_OK},
        {"transport stream subtype under any major", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_TRANSPORT,
         FORMAT_VideoInfo, S_OK},
        {"interleaved without the DV format", MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_VideoInfo,
         VFW_E_TYPE_NOT_ACCEPTED},
        {"DV format under another major", MEDIATYPE_Video, MEDIASUBTYPE_dvsd, FORMAT_DvInfo,
         VFW_E_TYPE_NOT_ACCEPTED},
        {"video", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, VFW_E_TYPE_NOT_ACCEPTED},
        {"wildcards", GUID_NULL, GUID_NULL, GUID_NULL, VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        CMediaType mt = zvtest::MakeType(row.major, row.sub, row.format, 120000);
        EXPECT_EQ(row.hr, f.Out()->CheckMediaType(&mt));
    }
}

TEST(OutputPin, OffersOneTypeTheFiltersTypeWithItsDvBlock)
{
    Filter f;
    ASSERT_EQ(S_OK, CreateFilter(&f));

    for (int pos : {1, -1, 2}) {
        SCOPED_TRACE(pos);
        CMediaType poisoned = zvtest::MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 7);
        EXPECT_EQ(VFW_S_NO_MORE_ITEMS, f.Out()->GetMediaType(pos, &poisoned));
        EXPECT_EQ(MEDIATYPE_Video, poisoned.majortype) << "left alone";
        EXPECT_EQ(7u, poisoned.lSampleSize);
    }

    CMediaType mt;
    ASSERT_EQ(S_OK, f.Out()->GetMediaType(0, &mt));
    EXPECT_EQ(MEDIATYPE_Interleaved, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_dvsd, mt.subtype);
    EXPECT_EQ(FORMAT_DvInfo, mt.formattype);
    EXPECT_TRUE(mt.bFixedSizeSamples);
    EXPECT_EQ(120000u, mt.lSampleSize);
    ASSERT_EQ(32u, mt.cbFormat);
    ZvDvInfo expected = DvInfoWithVAuxSrc(0xFF00FFFF);
    EXPECT_EQ(0, memcmp(&expected, mt.pbFormat, sizeof expected));

    // The block is a fresh copy: changing it does not reach the filter.
    reinterpret_cast<ZvDvInfo *>(mt.pbFormat)->dwDVVAuxSrc = 0;
    CMediaType again;
    ASSERT_EQ(S_OK, f.Out()->GetMediaType(0, &again));
    EXPECT_EQ(0xFF00FFFFu, reinterpret_cast<ZvDvInfo *>(again.pbFormat)->dwDVVAuxSrc);
}

TEST(OutputPin, OffersTheTypeTheInputPinAcceptedAndSizesTheAllocatorFromIt)
{
    // A 50-field source with 144000-byte frames connected to the input pin.
    Graph g;
    GraphOptions opt;
    opt.bSource = true;
    opt.source = SilentSource(144000, 0xFF20FFFF);
    opt.down = Downstream::GrabberAndNull;
    ASSERT_EQ(S_OK, g.Build(opt));

    CMediaType mt;
    ASSERT_EQ(S_OK, g.buf.Out()->GetMediaType(0, &mt));
    EXPECT_EQ(FORMAT_DvInfo, mt.formattype);
    EXPECT_EQ(144000u, mt.lSampleSize);
    ASSERT_EQ(32u, mt.cbFormat);
    EXPECT_EQ(0xFF20FFFFu, reinterpret_cast<ZvDvInfo *>(mt.pbFormat)->dwDVVAuxSrc);

    AM_MEDIA_TYPE connected = {};
    ASSERT_EQ(S_OK, g.sg->GetConnectedMediaType(&connected));
    EXPECT_EQ(144000u, connected.lSampleSize);
    EXPECT_EQ(32u, connected.cbFormat);
    FreeMediaType(connected);

    // The Sample Grabber hands back the allocator our pin chose and sized.
    ComPtr<IPin> sgIn = zvtest::FindPinByDir(g.grabber.Get(), PINDIR_INPUT);
    ComPtr<IMemInputPin> mem;
    ASSERT_EQ(S_OK, sgIn->QueryInterface(IID_IMemInputPin, mem.AssignVoid()));
    ComPtr<IMemAllocator> alloc;
    ASSERT_EQ(S_OK, mem->GetAllocator(&alloc));
    ALLOCATOR_PROPERTIES props = {-1, -1, -1, -1};
    ASSERT_EQ(S_OK, alloc->GetProperties(&props));
    EXPECT_EQ(30, props.cBuffers);
    EXPECT_EQ(144000, props.cbBuffer);
    EXPECT_EQ(1, props.cbAlign);
    EXPECT_EQ(0, props.cbPrefix);
}

TEST(OutputPin, TransportStreamTypeIsOfferedWithoutATruncatedFormatBlock)
{
    Filter f;
    ASSERT_EQ(S_OK, CreateFilter(&f));
    // A transport stream type with a 88-byte VIDEOINFOHEADER: the filter keeps 32 bytes.
    CMediaType ts =
        zvtest::MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT, FORMAT_VideoInfo, 188 * 64);
    std::vector<BYTE> block(88, 0x5A);
    ts.SetFormat(block.data(), static_cast<ULONG>(block.size()));
    ASSERT_EQ(S_OK, f.p->m_pInputPin->CheckMediaType(&ts));

    CMediaType mt;
    ASSERT_EQ(S_OK, f.Out()->GetMediaType(0, &mt));
    EXPECT_EQ(MEDIATYPE_Stream, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_MPEG2_TRANSPORT, mt.subtype);
    EXPECT_EQ(static_cast<ULONG>(188 * 64), mt.lSampleSize);
    EXPECT_EQ(FORMAT_None, mt.formattype);
    EXPECT_EQ(0u, mt.cbFormat);
    EXPECT_EQ(S_OK, f.Out()->CheckMediaType(&mt));
}

// ---- FillBuffer on samples the platform cannot produce ----

// An IMediaSample whose pointer, size and length calls can be made to fail; it records
// the times and the sync point set on it.
class FakeSample final : public IMediaSample {
  public:
    explicit FakeSample(LONG cbSize) : m_data(static_cast<size_t>(cbSize)) {}
    bool bFailPointer = false;
    bool bFailLength = false;
    std::vector<BYTE> m_data;
    LONG lActual = -1;
    REFERENCE_TIME tStart = -1, tStop = -1;
    bool bTimeSet = false, bSync = false;

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMediaSample) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetPointer(BYTE **pp) override
    {
        if (bFailPointer) {
            *pp = nullptr;
            return E_FAIL;
        }
        *pp = m_data.data();
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetSize() override { return static_cast<LONG>(m_data.size()); }
    STDMETHODIMP GetTime(REFERENCE_TIME *a, REFERENCE_TIME *b) override
    {
        *a = tStart;
        *b = tStop;
        return bTimeSet ? S_OK : VFW_E_SAMPLE_TIME_NOT_SET;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME *a, REFERENCE_TIME *b) override
    {
        tStart = *a;
        tStop = *b;
        bTimeSet = true;
        return S_OK;
    }
    STDMETHODIMP IsSyncPoint() override { return bSync ? S_OK : S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL b) override
    {
        bSync = b != FALSE;
        return S_OK;
    }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return lActual; }
    STDMETHODIMP SetActualDataLength(LONG l) override
    {
        if (bFailLength || l > GetSize())
            return VFW_E_BUFFER_OVERFLOW;
        lActual = l;
        return S_OK;
    }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **pp) override
    {
        *pp = nullptr;
        return S_FALSE;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return S_OK; }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
    STDMETHODIMP GetMediaTime(LONGLONG *, LONGLONG *) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG *, LONGLONG *) override { return S_OK; }
};

TEST(OutputPin, FillBufferReadsOneFramePerSampleAndKeepsTheFileOnSampleFailures)
{
    TempDir dir("fill");
    const std::wstring a = dir.File(L"a"), b = dir.File(L"b");
    {
        Filter f;
        ASSERT_EQ(S_OK, CreateFilter(&f));
        f.p->m_lFrameSize.store(kSmallFrame);
        ZVDVBufferOutputPin *pin = f.Out();
        // No worker runs: FillBuffer is called here as the worker would call it.
        f.p->m_FileQueue.Push(INVALID_HANDLE_VALUE); // a spill file that could not be created
        f.p->m_FileQueue.Push(MakeSpillFile(a, 0, 2, kSmallFrame, kSmallFrame / 2));
        f.p->m_FileQueue.Push(MakeSpillFile(b, 2, 1, kSmallFrame));
        f.p->m_FileQueue.Push(nullptr);

        FakeSample good(kSmallFrame);
        EXPECT_EQ(E_NOTIMPL, pin->FillBuffer(&good)) << "opens the invalid handle";
        EXPECT_EQ(E_NOTIMPL, pin->FillBuffer(&good)) << "its read fails: skipped";
        EXPECT_EQ(E_NOTIMPL, pin->FillBuffer(&good)) << "opens a";
        EXPECT_FALSE(good.bTimeSet);

        // A sample that cannot take the frame is a fatal error, never the end of the stream.
        FakeSample noPointer(kSmallFrame);
        noPointer.bFailPointer = true;
        EXPECT_EQ(E_FAIL, pin->FillBuffer(&noPointer));
        FakeSample noLength(kSmallFrame);
        noLength.bFailLength = true;
        EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, pin->FillBuffer(&noLength));
        FakeSample tooSmall(kSmallFrame - 1); // the frame size grew after the allocator was sized
        EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, pin->FillBuffer(&tooSmall));
        EXPECT_FALSE(good.bTimeSet || noPointer.bTimeSet || noLength.bTimeSet || tooSmall.bTimeSet);
        EXPECT_TRUE(FileExists(a)) << "the file stays open on sample failures";

        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            FakeSample s(kSmallFrame);
            ASSERT_EQ(S_OK, pin->FillBuffer(&s));
            EXPECT_EQ(kSmallFrame, s.lActual);
            EXPECT_TRUE(zvtest::CheckPattern(s.m_data.data(), s.m_data.size(), k));
            EXPECT_EQ(k * kFrame60, s.tStart);
            EXPECT_EQ((k + 1) * kFrame60, s.tStop);
            EXPECT_TRUE(s.bSync);
        }
        EXPECT_EQ(E_NOTIMPL, pin->FillBuffer(&good)) << "the half frame is dropped";
        EXPECT_FALSE(FileExists(a)) << "closed, so deleted";

        EXPECT_EQ(E_NOTIMPL, pin->FillBuffer(&good)) << "opens b";
        FakeSample s(kSmallFrame);
        ASSERT_EQ(S_OK, pin->FillBuffer(&s));
        EXPECT_EQ(2 * kFrame60, s.tStart) << "times run on across files";
        EXPECT_TRUE(zvtest::CheckPattern(s.m_data.data(), s.m_data.size(), 2));
        EXPECT_EQ(3, pin->m_nDelivered.load());
        EXPECT_TRUE(FileExists(b));
        // b is still open when the filter goes away: the pin's destructor closes it.
    }
    EXPECT_FALSE(FileExists(b));
}

// ---- The worker's commands ----

TEST(OutputPin, WorkerAnswersCommandsByItsState)
{
    TempDir dir("commands");
    Graph g;
    ASSERT_EQ(S_OK, g.Build(GraphOptions()));
    ASSERT_EQ(S_OK, g.Pause());
    // Delivering, waiting for the first spill file: every command still gets through.
    static const struct {
        const char *label;
        DWORD cmd;
        HRESULT hr;
    } delivering[] = {
        {"CMD_EXIT", CSourceStream::CMD_EXIT, E_UNEXPECTED},
        {"CMD_INIT", CSourceStream::CMD_INIT, E_UNEXPECTED},
        {"unknown", 77, E_UNEXPECTED},
        {"CMD_PAUSE", CSourceStream::CMD_PAUSE, S_OK},
        {"CMD_RUN", CSourceStream::CMD_RUN, S_OK},
    };
    for (const auto &row : delivering) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.hr, g.CallWorker(row.cmd));
    }
    // Delivery went on through them.
    g.Queue({MakeSpillFile(dir.File(L"a"), 0, 2, kSmallFrame)});
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_TRUE(g.sink->WaitForSamples(2, 5000));

    EXPECT_EQ(S_OK, g.CallWorker(CSourceStream::CMD_STOP));
    static const struct {
        const char *label;
        DWORD cmd;
        HRESULT hr;
    } idle[] = {
        {"unknown", 77, E_NOTIMPL},
        {"CMD_INIT", CSourceStream::CMD_INIT, E_NOTIMPL},
        {"CMD_STOP", CSourceStream::CMD_STOP, S_OK},
    };
    for (const auto &row : idle) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.hr, g.CallWorker(row.cmd));
    }

    // Idle -> delivering again: a new loop, time stamps from 0.
    EXPECT_EQ(S_OK, g.CallWorker(CSourceStream::CMD_PAUSE));
    g.Queue({MakeSpillFile(dir.File(L"b"), 2, 2, kSmallFrame), nullptr});
    ASSERT_TRUE(g.sink->WaitForEndOfStream(5000));
    auto samples = g.sink->Samples();
    ASSERT_EQ(4u, samples.size());
    EXPECT_EQ(kFrame60, samples[1].tStart);
    EXPECT_EQ(0, samples[2].tStart);
    EXPECT_EQ(2, samples[2].frameIndex);
    EXPECT_EQ(1, g.sink->EndOfStreamCount());

    // The stream has ended; a new loop waits for a spill file that will not come, and
    // still answers, and the activation still ends with one notification.
    EXPECT_EQ(S_OK, g.CallWorker(CSourceStream::CMD_PAUSE));
    EXPECT_EQ(E_UNEXPECTED, g.CallWorker(77));

    DWORD ms = 0;
    EXPECT_EQ(S_OK, g.Stop(&ms));
    EXPECT_LT(ms, 5000u);
    ASSERT_TRUE(g.notify.Sync());
    EXPECT_EQ(1, g.notify.Count()) << "one end notification per activation";
    EXPECT_FALSE(g.notify.ParamsWereNonZero());
    EXPECT_TRUE(dir.Files().empty());
}

// ---- Frame duration and priority through a running pin ----

// Delivers nFrames frames from one spill file plus the end marker in a fresh activation
// and returns what the Sample Grabber saw.
std::vector<Frame> DeliverOneFile(Graph &g, TempDir &dir, int nFrames)
{
    static int s_nFile = 0;
    wchar_t name[32];
    swprintf(name, 32, L"f%d", ++s_nFile);
    EXPECT_EQ(S_OK, g.Pause());
    g.Queue({MakeSpillFile(dir.File(name), 0, nFrames, kSmallFrame), nullptr});
    EXPECT_EQ(S_OK, g.Run());
    EXPECT_TRUE(g.frames->WaitForCount(nFrames, 5000));
    EXPECT_EQ(S_OK, zvtest::WaitForGraphEvent(g.graph.Get(), EC_COMPLETE, 5000));
    std::vector<Frame> frames = g.frames->Frames();
    EXPECT_EQ(S_OK, g.Stop());
    return frames;
}

TEST(OutputPin, FrameDurationIsChosenAtEachActivation)
{
    TempDir dir("duration");
    Graph g;
    GraphOptions opt;
    opt.bSource = true;
    opt.source = SilentSource(kSmallFrame, 0xFF20FFFF); // a 50-field DV source
    opt.down = Downstream::GrabberAndNull;
    ASSERT_EQ(S_OK, g.Build(opt));
    EXPECT_EQ(kFrame60, g.buf.Out()->FrameDuration()) << "a new pin";

    std::vector<Frame> frames = DeliverOneFile(g, dir, 3);
    ASSERT_EQ(3u, frames.size());
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(k * kFrame50, frames[k].tStart) << k;
        EXPECT_EQ((k + 1) * kFrame50, frames[k].tStop) << k;
    }

    // An unknown signal type keeps the duration of the previous run.
    {
        CAutoLock lock(g.buf.p->pStateLock());
        g.buf.p->m_DVInfo.dwDVVAuxSrc = 0xFF03FFFF;
    }
    g.frames = FrameCollector::Create();
    ASSERT_EQ(S_OK, g.frames->Attach(g.grabber.Get()));
    frames = DeliverOneFile(g, dir, 2);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(kFrame50, frames[1].tStart);

    // The 60-field pack switches back.
    {
        CAutoLock lock(g.buf.p->pStateLock());
        g.buf.p->m_DVInfo.dwDVVAuxSrc = 0xFF00FFFF;
    }
    g.frames = FrameCollector::Create();
    ASSERT_EQ(S_OK, g.frames->Attach(g.grabber.Get()));
    frames = DeliverOneFile(g, dir, 2);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(kFrame60, frames[1].tStart);
    EXPECT_TRUE(dir.Files().empty());
}

TEST(OutputPin, DeliveryThreadPriorityDropsAfterTheSecondSample)
{
    static const struct {
        const char *label;
        int bDisableAuto, nLevel, nCpuMHz;
        int nExpected;
    } rows[] = {
        {"level 2", 0, 2, 3000, THREAD_PRIORITY_BELOW_NORMAL},
        {"disabled wins over level 3", 1, 3, 3000, THREAD_PRIORITY_LOWEST},
        {"automatic, 1500 MHz", 0, 0, 1500, THREAD_PRIORITY_BELOW_NORMAL},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir("priority");
        Graph g;
        GraphOptions opt;
        opt.down = Downstream::GrabberAndNull;
        ASSERT_EQ(S_OK, g.Build(opt));
        g.buf.p->m_bDisableAutoPerformance = row.bDisableAuto;
        g.buf.p->m_nPerformanceLevel = row.nLevel;
        g.buf.p->m_nCpuMHz = row.nCpuMHz;

        std::vector<Frame> frames = DeliverOneFile(g, dir, 5);
        ASSERT_EQ(5u, frames.size());
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(frames[0].dwThreadId, frames[k].dwThreadId) << k;
            EXPECT_EQ(k < 2 ? THREAD_PRIORITY_NORMAL : row.nExpected, frames[k].nPriority) << k;
        }

        // The counter runs on across activations: the next run's thread keeps normal priority...
        g.frames = FrameCollector::Create();
        ASSERT_EQ(S_OK, g.frames->Attach(g.grabber.Get()));
        frames = DeliverOneFile(g, dir, 4);
        ASSERT_EQ(4u, frames.size());
        EXPECT_EQ(THREAD_PRIORITY_NORMAL, frames[3].nPriority);

        // ...until the control interface's reset clears it.
        EXPECT_EQ(S_OK, g.buf.control->ResetBuffer());
        g.frames = FrameCollector::Create();
        ASSERT_EQ(S_OK, g.frames->Attach(g.grabber.Get()));
        frames = DeliverOneFile(g, dir, 4);
        ASSERT_EQ(4u, frames.size());
        EXPECT_EQ(row.nExpected, frames[3].nPriority);
    }
}

// ---- Load throttle through a running pin ----

// The load monitor's legacy back end, answering g_nFakeLoad; the tick count jumps a
// second per call, so every GetLoad reads afresh.
std::atomic<int> g_nFakeLoad{0};
std::atomic<DWORD> g_dwFakeTick{0};

DWORD WINAPI FakeTick()
{
    return g_dwFakeTick.fetch_add(1000) + 1000;
}
HMODULE WINAPI NoLibrary(LPCSTR)
{
    return nullptr;
}
FARPROC WINAPI NoProc(HMODULE, LPCSTR)
{
    return nullptr;
}
BOOL WINAPI FreeNothing(HMODULE)
{
    return TRUE;
}
DWORD WINAPI FakeStat(HKEY, LPCSTR, LPCSTR, DWORD *pdwType, void *pv, DWORD *pcb)
{
    if (pdwType)
        *pdwType = REG_BINARY;
    if (pv && pcb && *pcb >= 4)
        *static_cast<DWORD *>(pv) = static_cast<DWORD>(g_nFakeLoad.load());
    return ERROR_SUCCESS;
}
const CpuUsagePlatform kFakeLoadPlatform = {FakeTick, NoLibrary, NoProc, FreeNothing, FakeStat};

TEST(OutputPin, LoadAboveNinetyHoldsDeliveryBackWhileCaptureFeedsTheQueue)
{
    static const struct {
        const char *label;
        int nLoad;
        bool bPauseCapture;
        bool bThrottleCleared;
        bool bHeld;
    } rows[] = {
        {"load 91", 91, false, false, true},
        {"load 100", 100, false, false, true},
        {"load exactly 90", 90, false, false, false},
        {"capture paused, load 100", 100, true, false, false},
        {"after the writer's final flush, load 100", 100, false, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir("throttle");
        g_nFakeLoad.store(row.nLoad);
        Graph g;
        ASSERT_EQ(S_OK, g.Build(GraphOptions()));
        g.buf.Out()->UseLoadMonitor(new CpuUsage(kFakeLoadPlatform));
        if (row.bPauseCapture) {
            ASSERT_EQ(S_OK, g.buf.control->PauseCapture()); // unconnected: no Active clears it
        }
        ASSERT_EQ(S_OK, g.Pause());
        if (row.bThrottleCleared)
            g.buf.Out()->m_bThrottle.store(0); // enabled again by the activation
        // Passes made before the flag changed (the queue is still empty) are not counted:
        // not held back, the worker has made its last one once it waits for a spill file.
        ZVDVBufferOutputPin *pOut = g.buf.Out();
        if (!row.bHeld) {
            ASSERT_TRUE(WaitUntil(10000, [&] { return pOut->m_nQueueWaitsBegun.load() > 0; }))
                << "the worker did not go on to wait for a spill file";
        }
        const LONG nHeldBefore = pOut->m_nHeldBackPasses.load();
        g.Queue({MakeSpillFile(dir.File(L"a"), 0, 5, kSmallFrame), nullptr});
        ASSERT_EQ(S_OK, g.Run());

        if (row.bHeld) {
            EXPECT_TRUE(WaitUntil(10000, [&] { return pOut->m_nHeldBackPasses.load() > nHeldBefore + 5; }))
                << "the worker does not hold back in steps";
            // Thirty passes more held back (some 300 ms), and still nothing delivered.
            const LONG nHeldNow = pOut->m_nHeldBackPasses.load();
            EXPECT_TRUE(WaitUntil(10000, [&] { return pOut->m_nHeldBackPasses.load() >= nHeldNow + 30; }));
            EXPECT_EQ(0, g.sink->SampleCount()) << "held back";
            g.buf.Out()->m_bThrottle.store(0); // as the spill writer's final flush does
        }
        ASSERT_TRUE(g.sink->WaitForEndOfStream(5000));
        EXPECT_EQ(5, g.sink->SampleCount());
        if (!row.bHeld) {
            EXPECT_EQ(nHeldBefore, pOut->m_nHeldBackPasses.load());
        }
        EXPECT_EQ(S_OK, g.Stop());
    }
}

} // namespace
