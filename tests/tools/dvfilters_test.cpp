// The DV source and sink filters in Wine's filter graph manager: what the source offers,
// a source -> sink run writing exactly the clip, rewinding to a timecode, the sink as a
// slow or bursty consumer, live drops, and the source feeding Wine's Null Renderer.
#include "dv_filters.h"

#include "dv_clip.h"
#include "dv_format.h"
#include "rate_pacer.h"

#include "base/mediatype.h"
#include "capture/dv_timecode.h"
#include "tests/support/graph_util.h"

#include <gtest/gtest.h>

#include <uuids.h>
#include <vfwmsgs.h>

#include <evcode.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using zv::ComPtr;
using namespace zvtest;

namespace {

constexpr DWORD kRunTimeoutMs = 20000;

std::wstring TempPath(const wchar_t *name)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // The process id keeps concurrent runs of this executable apart.
    return std::wstring(dir) + L"zv-dvtools-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
}

std::vector<BYTE> RenderClip(dvgen::DvSystem s, const dvgen::Timecode &start, int frames)
{
    const dvgen::DvClip clip(dvgen::ClipOptions{s, start});
    std::vector<BYTE> bytes(clip.FrameBytes() * frames);
    for (int n = 0; n < frames; ++n)
        clip.RenderFrame(n, bytes.data() + clip.FrameBytes() * n);
    return bytes;
}

bool WriteBytes(const std::wstring &path, const std::vector<BYTE> &bytes)
{
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

std::vector<BYTE> ReadBytes(const std::wstring &path)
{
    std::vector<BYTE> bytes;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!bytes.empty() &&
        (!ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) || got != bytes.size()))
        bytes.clear();
    CloseHandle(h);
    return bytes;
}

// The packed timecode of every frame of a raw DV byte stream, by the buffer's reader.
std::vector<int> Timecodes(const std::vector<BYTE> &bytes, size_t cbFrame)
{
    std::vector<int> tcs;
    for (size_t off = 0; off + cbFrame <= bytes.size(); off += cbFrame)
        tcs.push_back(GetPackedDVTimecode(bytes.data() + off, static_cast<LONG>(cbFrame)));
    return tcs;
}

int Packed(int h, int m, int s, int f)
{
    return PackTimecode(h, m, s, f);
}

// A DV source and a DV sink, connected in a fresh Wine graph.
struct DvGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> srcFilter, sinkFilter;
    ComPtr<IZvDvSource> src;
    ComPtr<IZvDvSink> sink;
    HANDLE hEnd = nullptr;

    void Create()
    {
        ASSERT_EQ(S_OK, CreateGraph(graph));
        ASSERT_EQ(S_OK, ZvCreateDvSource(IID_IBaseFilter, srcFilter.AssignVoid()));
        ASSERT_EQ(S_OK, ZvCreateDvSink(IID_IBaseFilter, sinkFilter.AssignVoid()));
        ASSERT_EQ(S_OK, srcFilter.As(std::addressof(src)));
        ASSERT_EQ(S_OK, sinkFilter.As(std::addressof(sink)));
        ASSERT_EQ(S_OK, sink->GetEndEvent(&hEnd));
        ASSERT_EQ(S_OK, graph->AddFilter(srcFilter.Get(), L"DV source"));
        ASSERT_EQ(S_OK, graph->AddFilter(sinkFilter.Get(), L"DV sink"));
    }
    void Connect() { ASSERT_EQ(S_OK, ConnectFilters(graph.Get(), srcFilter.Get(), sinkFilter.Get())); }

    // Runs until the sink has seen EndOfStream; returns the milliseconds from Run.
    DWORD RunToEnd()
    {
        const ULONGLONG t0 = GetTickCount64();
        EXPECT_EQ(S_OK, RunAndWaitRunning(graph.Get(), 5000));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hEnd, kRunTimeoutMs)) << "no EndOfStream at the sink";
        const DWORD elapsed = static_cast<DWORD>(GetTickCount64() - t0);
        EXPECT_EQ(S_OK, StopGraph(graph.Get()));
        return elapsed;
    }
};

// Sample times k * d, k = 0, 1, ... as the sink recorded them.
void ExpectContinuousTimes(IZvDvSink *pSink, LONG frames, REFERENCE_TIME d)
{
    for (LONG i = 0; i < frames; ++i) {
        REFERENCE_TIME t = -2;
        ASSERT_EQ(S_OK, pSink->GetFrameInfo(i, nullptr, &t));
        ASSERT_EQ(i * d, t) << "frame " << i;
    }
}

} // namespace

TEST(DvFilters, SourceOffersTheDvTypeWithTheStreamsOwnDvInfo)
{
    const std::wstring path = TempPath(L"offer-pal.dv");
    std::vector<BYTE> pal = RenderClip(dvgen::DvSystem::Pal, {}, 3);
    // A file whose VAUX control pack differs from the generator's: the offer must show it.
    for (int seq = 0; seq < 12; ++seq)
        for (int b = 0; b < 3; ++b)
            for (int p = 0; p < 15; ++p) {
                BYTE *pPack = pal.data() + dvgen::BlockOffset(seq, 3 + b) + 3 + 5 * p;
                if (pPack[0] == 0x61)
                    pPack[2] = 0xCA; // 16:9
            }
    ASSERT_TRUE(WriteBytes(path, pal));

    static const struct {
        const char *label;
        bool file;
        ULONG cbFrame;
        DWORD vauxSrc, vauxCtl;
    } cases[] = {
        {"generated 525/60", false, 120000, 0xFF00FFFF, 0xFFFCC833},
        {"625/50 file", true, 144000, 0xFF20FFFF, 0xFFFCCA33},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(S_OK, ZvCreateDvSource(IID_IBaseFilter, filter.AssignVoid()));
        ComPtr<IZvDvSource> src;
        ASSERT_EQ(S_OK, filter.As(std::addressof(src)));
        if (c.file) {
            ASSERT_EQ(S_OK, src->SetInputFile(path.c_str()));
        }

        ComPtr<IPin> pin = FindPinByDir(filter.Get(), PINDIR_OUTPUT);
        ASSERT_TRUE(pin);
        ComPtr<IEnumMediaTypes> types;
        ASSERT_EQ(S_OK, pin->EnumMediaTypes(&types));
        AM_MEDIA_TYPE *pmt[2] = {};
        ULONG got = 0;
        EXPECT_EQ(S_FALSE, types->Next(2, pmt, &got));
        ASSERT_EQ(1u, got);
        EXPECT_EQ(MEDIATYPE_Interleaved, pmt[0]->majortype);
        EXPECT_EQ(MEDIASUBTYPE_dvsd, pmt[0]->subtype);
        EXPECT_EQ(FORMAT_DvInfo, pmt[0]->formattype);
        EXPECT_TRUE(pmt[0]->bFixedSizeSamples);
        EXPECT_EQ(c.cbFrame, pmt[0]->lSampleSize);
        ASSERT_EQ(32u, pmt[0]->cbFormat);
        const DVINFO *pInfo = reinterpret_cast<const DVINFO *>(pmt[0]->pbFormat);
        EXPECT_EQ(c.vauxSrc, pInfo->dwDVVAuxSrc);
        EXPECT_EQ(c.vauxCtl, pInfo->dwDVVAuxCtl);
        if (c.file) {
            dvgen::DvInfo expected;
            ASSERT_TRUE(dvgen::ExtractDvInfo(pal.data(), 144000, &expected));
            EXPECT_EQ(0, memcmp(&expected, pInfo, 32));
        }
        DeleteMediaType(pmt[0]);

        LONG cbFrame = 0, frames = -1;
        ASSERT_EQ(S_OK, src->GetFormat(nullptr, &cbFrame, &frames));
        EXPECT_EQ(static_cast<LONG>(c.cbFrame), cbFrame);
        EXPECT_EQ(c.file ? 3 : 300, frames);
        src.Reset();
        pin.Reset();
        types.Reset();
        EXPECT_EQ(0u, filter.Detach()->Release());
    }
    DeleteFileW(path.c_str());
}

TEST(DvFilters, SourceRefusesWhatIsNotDv)
{
    const std::wstring junk = TempPath(L"junk.dv");
    ASSERT_TRUE(WriteBytes(junk, std::vector<BYTE>(300000, 0x5A)));
    const std::wstring shortFile = TempPath(L"short.dv");
    std::vector<BYTE> part = RenderClip(dvgen::DvSystem::Ntsc, {}, 1);
    part.resize(100000);
    ASSERT_TRUE(WriteBytes(shortFile, part));
    // NTSC frames, then PAL ones: cut into NTSC-sized frames, every frame after the
    // change would be mangled.
    const std::wstring mixed = TempPath(L"mixed.dv");
    std::vector<BYTE> both = RenderClip(dvgen::DvSystem::Ntsc, {}, 6);
    const std::vector<BYTE> pal = RenderClip(dvgen::DvSystem::Pal, {}, 5);
    both.insert(both.end(), pal.begin(), pal.end());
    ASSERT_TRUE(WriteBytes(mixed, both));

    ComPtr<IZvDvSource> src;
    ASSERT_EQ(S_OK, ZvCreateDvSource(IID_IZvDvSource, src.AssignVoid()));
    EXPECT_EQ(VFW_E_INVALID_FILE_FORMAT, src->SetInputFile(junk.c_str()));
    EXPECT_EQ(VFW_E_INVALID_FILE_FORMAT, src->SetInputFile(shortFile.c_str()));
    EXPECT_EQ(VFW_E_INVALID_FILE_FORMAT, src->SetInputFile(mixed.c_str())) << "a change of system";
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), src->SetInputFile(TempPath(L"missing.dv").c_str()));
    EXPECT_EQ(E_INVALIDARG, src->SetGeneratedClip(FALSE, 10, Packed(0, 1, 0, 0))) << "a dropped label";
    EXPECT_EQ(E_INVALIDARG, src->SetGeneratedClip(TRUE, 10, Packed(0, 0, 0, 25)));
    EXPECT_EQ(E_INVALIDARG, src->SetGeneratedClip(TRUE, -1, 0));
    LONG cbFrame = 0;
    ASSERT_EQ(S_OK, src->GetFormat(nullptr, &cbFrame, nullptr));
    EXPECT_EQ(120000, cbFrame) << "a refused source leaves the old one";
    DeleteFileW(junk.c_str());
    DeleteFileW(shortFile.c_str());
    DeleteFileW(mixed.c_str());
}

// Source -> sink in Wine's graph writes a file identical to the clip, frame for frame,
// with sample times k * d: generated clips and files of both frame sizes, both paces.
TEST(DvFilters, SourceToSinkWritesTheClipFrameForFrame)
{
    static const struct {
        const char *label;
        dvgen::DvSystem system;
        bool file;
        int frames;
        ZvDvPace pace;
        double fps; // SetPaceRate; 0: the stream's own rate
    } cases[] = {
        {"generated 525/60, fast", dvgen::DvSystem::Ntsc, false, 45, ZV_DVPACE_FAST},
        {"generated 625/50, fast", dvgen::DvSystem::Pal, false, 30, ZV_DVPACE_FAST},
        {"625/50 file of 144000-byte frames, fast", dvgen::DvSystem::Pal, true, 40, ZV_DVPACE_FAST},
        {"525/60 file, real time", dvgen::DvSystem::Ntsc, true, 15, ZV_DVPACE_REALTIME},
        {"generated 625/50, real time", dvgen::DvSystem::Pal, false, 12, ZV_DVPACE_REALTIME},
        {"generated 525/60 paced at 300 frames a second", dvgen::DvSystem::Ntsc, false, 60,
         ZV_DVPACE_REALTIME, 300},
    };
    const std::wstring in = TempPath(L"copy-in.dv"), out = TempPath(L"copy-out.dv");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const bool pal = c.system == dvgen::DvSystem::Pal;
        const dvgen::Timecode start{1, 2, 3, 4};
        const std::vector<BYTE> clip = RenderClip(c.system, start, c.frames);
        const size_t cbFrame = dvgen::FrameBytes(c.system);

        DvGraph g;
        g.Create();
        if (c.file) {
            ASSERT_TRUE(WriteBytes(in, clip));
            ASSERT_EQ(S_OK, g.src->SetInputFile(in.c_str()));
        } else {
            ASSERT_EQ(S_OK, g.src->SetGeneratedClip(pal, c.frames, Packed(1, 2, 3, 4)));
        }
        ASSERT_EQ(S_OK, g.src->SetPace(c.pace));
        ASSERT_EQ(S_OK, g.src->SetPaceRate(c.fps));
        ASSERT_EQ(S_OK, g.sink->SetOutputFile(out.c_str()));
        ASSERT_EQ(S_OK, g.sink->SetHashList(TRUE));
        g.Connect();
        const DWORD elapsed = g.RunToEnd();

        const std::vector<BYTE> written = ReadBytes(out);
        ASSERT_EQ(clip.size(), written.size());
        EXPECT_TRUE(clip == written) << "the written file differs from the clip";
        LONG frames = 0, delivered = 0, dropped = -1;
        LONGLONG bytes = 0;
        BOOL ended = FALSE;
        ASSERT_EQ(S_OK, g.sink->GetCounters(&frames, &bytes, &ended));
        EXPECT_EQ(c.frames, frames);
        EXPECT_EQ(static_cast<LONGLONG>(clip.size()), bytes);
        EXPECT_TRUE(ended);
        ASSERT_EQ(S_OK, g.src->GetCounters(&delivered, &dropped));
        EXPECT_EQ(c.frames, delivered);
        EXPECT_EQ(0, dropped);
        for (int n = 0; n < c.frames; ++n) {
            ULONGLONG hash = 0;
            ASSERT_EQ(S_OK, g.sink->GetFrameInfo(n, &hash, nullptr));
            EXPECT_EQ(dvgen::Fnv1a64(clip.data() + cbFrame * n, cbFrame), hash) << "frame " << n;
        }
        EXPECT_EQ(E_INVALIDARG, g.sink->GetFrameInfo(c.frames, nullptr, nullptr));
        ExpectContinuousTimes(g.sink.Get(), c.frames, pal ? 400000 : 333667);
        if (c.pace == ZV_DVPACE_REALTIME) {
            // The own timer: frame n goes out no earlier than n periods after the first.
            const double period = c.fps > 0 ? 1000.0 / c.fps : (pal ? 40.0 : 1001.0 / 30);
            const DWORD minimum = static_cast<DWORD>((c.frames - 1) * period);
            EXPECT_GE(elapsed + 16, minimum) << "real-time pace ran too fast";
            if (c.fps > 0) {
                EXPECT_LT(elapsed, static_cast<DWORD>(c.frames * 33)) << "the pace rate was not used";
            }
        } else {
            EXPECT_LT(elapsed, static_cast<DWORD>(c.frames * 33)) << "fast pace was held to real time";
        }
    }
    DeleteFileW(in.c_str());
    DeleteFileW(out.c_str());
}

// The pause/resume workflow rewinds the running source to a timecode: delivery goes
// back to that frame at once while the sample times run on.
TEST(DvFilters, RewindToATimecodeWhileRunning)
{
    const std::wstring in = TempPath(L"rewind-in.dv"), out = TempPath(L"rewind-out.dv");
    const int clipFrames = 60; // 00:00:10:00 .. 00:00:11:29
    ASSERT_TRUE(WriteBytes(in, RenderClip(dvgen::DvSystem::Ntsc, {0, 0, 10, 0}, clipFrames)));

    DvGraph g;
    g.Create();
    ASSERT_EQ(S_OK, g.src->SetInputFile(in.c_str()));
    ASSERT_EQ(S_OK, g.src->SetPace(ZV_DVPACE_FAST));
    ASSERT_EQ(S_OK, g.sink->SetOutputFile(out.c_str()));
    ASSERT_EQ(S_OK, g.sink->SetHashList(TRUE));
    ASSERT_EQ(S_OK, g.sink->SetRateLimit(100)); // 0.6 s for the clip: time to rewind halfway
    g.Connect();
    ASSERT_EQ(S_OK, RunAndWaitRunning(g.graph.Get(), 5000));
    LONG seen = 0;
    for (ULONGLONG t0 = GetTickCount64(); seen < 20 && GetTickCount64() - t0 < kRunTimeoutMs; Sleep(2))
        g.sink->GetCounters(&seen, nullptr, nullptr);
    ASSERT_GE(seen, 20);
    ASSERT_EQ(S_OK, g.src->SeekToTimecode(Packed(0, 0, 10, 5)));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g.hEnd, kRunTimeoutMs));
    ASSERT_EQ(S_OK, StopGraph(g.graph.Get()));

    const std::vector<int> tcs = Timecodes(ReadBytes(out), 120000);
    ASSERT_GT(tcs.size(), 25u);
    // Frames 10:00 onwards, one jump back to 10:05, then on to the end of the clip.
    size_t jump = 0;
    for (size_t i = 1; i < tcs.size(); ++i)
        if (tcs[i] <= tcs[i - 1]) {
            EXPECT_EQ(0u, jump) << "a second jump at " << i;
            jump = i;
        }
    ASSERT_GE(jump, 20u);
    EXPECT_EQ(Packed(0, 0, 10, 0), tcs[0]);
    EXPECT_EQ(Packed(0, 0, 10, 5), tcs[jump]);
    EXPECT_EQ(Packed(0, 0, 11, 29), tcs.back());
    EXPECT_EQ(jump + clipFrames - 5, tcs.size());
    ExpectContinuousTimes(g.sink.Get(), static_cast<LONG>(tcs.size()), 333667);
    DeleteFileW(in.c_str());
    DeleteFileW(out.c_str());
}

// The endless clip (the capture host's default) runs until stopped; its labels count on
// through midnight, and a rewind finds a label past midnight by counting.
TEST(DvFilters, EndlessClipRunsUntilStoppedAndRewindsAcrossMidnight)
{
    const std::wstring out = TempPath(L"endless-out.dv");
    DvGraph g;
    g.Create();
    ASSERT_EQ(S_OK, g.src->SetGeneratedClip(TRUE, 0, Packed(23, 59, 59, 20)));
    ASSERT_EQ(S_OK, g.src->SetPace(ZV_DVPACE_FAST));
    ASSERT_EQ(S_OK, g.sink->SetOutputFile(out.c_str()));
    ASSERT_EQ(S_OK, g.sink->SetRateLimit(200)); // keeps the file small until the Stop
    g.Connect();
    ASSERT_EQ(S_OK, g.src->SeekToTimecode(Packed(0, 0, 0, 10))); // 15 frames after the start
    LONG frames = 0;
    ASSERT_EQ(S_OK, RunAndWaitRunning(g.graph.Get(), 5000));
    for (ULONGLONG t0 = GetTickCount64(); frames < 40 && GetTickCount64() - t0 < kRunTimeoutMs; Sleep(2))
        g.sink->GetCounters(&frames, nullptr, nullptr);
    ASSERT_EQ(S_OK, StopGraph(g.graph.Get()));
    EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(g.hEnd, 0)) << "an endless clip has no end of stream";

    const std::vector<int> tcs = Timecodes(ReadBytes(out), 144000);
    ASSERT_GE(tcs.size(), 40u);
    for (size_t i = 0; i < tcs.size(); ++i)
        ASSERT_EQ(Packed(0, 0, static_cast<int>((10 + i) / 25), static_cast<int>((10 + i) % 25)), tcs[i])
            << i;
    DeleteFileW(out.c_str());
}

// Where a rewind lands: the frame carrying the label, or the next one in stream order.
TEST(DvFilters, RewindWhileStoppedStartsTheNextRunThere)
{
    const std::wstring in = TempPath(L"seek-in.dv"), out = TempPath(L"seek-out.dv");
    // 525/60 from 00:00:59:20: labels 00:01:00;00 and ;01 are dropped.
    const int clipFrames = 40;
    const std::vector<BYTE> clip = RenderClip(dvgen::DvSystem::Ntsc, {0, 0, 59, 20}, clipFrames);
    ASSERT_TRUE(WriteBytes(in, clip));
    const std::vector<int> clipTcs = Timecodes(clip, 120000);

    static const struct {
        const char *label;
        bool file;
        int target;
        HRESULT hr;
        int first; // label of the first frame of the next run
    } cases[] = {
        {"a label of the file", true, Packed(0, 1, 0, 10), S_OK, Packed(0, 1, 0, 10)},
        {"a dropped label", true, Packed(0, 1, 0, 0), S_OK, Packed(0, 1, 0, 2)},
        {"before the first frame", true, Packed(0, 0, 30, 0), S_OK, Packed(0, 0, 59, 20)},
        {"after the last frame", true, Packed(0, 1, 2, 0), E_INVALIDARG, Packed(0, 0, 59, 20)},
        {"a label of the clip", false, Packed(0, 1, 0, 10), S_OK, Packed(0, 1, 0, 10)},
        {"a dropped label of the clip", false, Packed(0, 1, 0, 1), S_OK, Packed(0, 1, 0, 2)},
        {"not a timecode", false, -1, E_INVALIDARG, Packed(0, 0, 59, 20)},
        {"no such frame number", true, Packed(0, 0, 59, 30), E_INVALIDARG, Packed(0, 0, 59, 20)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        DvGraph g;
        g.Create();
        if (c.file) {
            ASSERT_EQ(S_OK, g.src->SetInputFile(in.c_str()));
        } else {
            ASSERT_EQ(S_OK, g.src->SetGeneratedClip(FALSE, clipFrames, Packed(0, 0, 59, 20)));
        }
        ASSERT_EQ(S_OK, g.src->SetPace(ZV_DVPACE_FAST));
        ASSERT_EQ(S_OK, g.sink->SetOutputFile(out.c_str()));
        g.Connect();
        EXPECT_EQ(c.hr, g.src->SeekToTimecode(c.target));
        g.RunToEnd();
        const std::vector<int> tcs = Timecodes(ReadBytes(out), 120000);
        ASSERT_FALSE(tcs.empty());
        EXPECT_EQ(c.first, tcs[0]);
        // The run plays the rest of the clip from there.
        const size_t from = std::find(clipTcs.begin(), clipTcs.end(), c.first) - clipTcs.begin();
        EXPECT_EQ(clipTcs.size() - from, tcs.size());
    }
    DeleteFileW(in.c_str());
    DeleteFileW(out.c_str());
}

namespace {

// Records each SeekTakingEffect, with the sink's count at that moment; its references
// show whether the source still holds it.
class SeekRecorder final : public IZvDvSeekCallback {
  public:
    explicit SeekRecorder(IZvDvSink *pSink) : m_pSink(pSink) {}
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IZvDvSeekCallback) {
            *ppv = static_cast<IZvDvSeekCallback *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_nRefs)); }
    // Owned by the test (on its stack): never deleted here.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&m_nRefs)); }
    STDMETHODIMP SeekTakingEffect(LONGLONG nFrame, LONG nDelivered) override
    {
        LONG nSink = -1;
        m_pSink->GetCounters(&nSink, nullptr, nullptr);
        m_nFrame = nFrame;
        m_nDelivered = nDelivered;
        m_nSinkAtCall = nSink;
        InterlockedIncrement(&m_nCalls);
        return S_OK;
    }
    LONG Refs() const { return m_nRefs; }
    LONG Calls() const { return m_nCalls; }

    LONGLONG m_nFrame = -1;
    LONG m_nDelivered = -1, m_nSinkAtCall = -1;

  private:
    IZvDvSink *const m_pSink;
    volatile LONG m_nRefs = 1;
    volatile LONG m_nCalls = 0;
};

} // namespace

// IZvDvSource2: the seek's callback comes once, on the streaming thread, after the last
// frame before the seek has reached the sink and before the first one after it; a seek
// replaced before it takes effect, or refused, releases its callback uncalled.
TEST(DvFilters, SeekCallbackComesBetweenTheLastOldAndTheFirstNewFrame)
{
    const std::wstring out = TempPath(L"seek-callback-out.dv");
    const int clipFrames = 120;
    const std::vector<int> clipTcs =
        Timecodes(RenderClip(dvgen::DvSystem::Ntsc, {0, 0, 0, 0}, clipFrames), 120000);
    {
        SCOPED_TRACE("while running");
        DvGraph g;
        g.Create();
        ComPtr<IZvDvSource2> src2;
        ASSERT_EQ(S_OK, g.src.As(std::addressof(src2)));
        ASSERT_EQ(S_OK, g.src->SetGeneratedClip(FALSE, clipFrames, 0));
        ASSERT_EQ(S_OK, g.src->SetPace(ZV_DVPACE_FAST));
        ASSERT_EQ(S_OK, g.sink->SetOutputFile(out.c_str()));
        ASSERT_EQ(S_OK, g.sink->SetRateLimit(200)); // 0.6 s for the clip
        g.Connect();
        SeekRecorder refused(g.sink.Get()), rec(g.sink.Get());
        ASSERT_EQ(S_OK, RunAndWaitRunning(g.graph.Get(), 5000));
        LONG seen = 0;
        for (ULONGLONG t0 = GetTickCount64(); seen < 20 && GetTickCount64() - t0 < kRunTimeoutMs; Sleep(2))
            g.sink->GetCounters(&seen, nullptr, nullptr);
        ASSERT_GE(seen, 20);
        EXPECT_EQ(E_INVALIDARG, src2->SeekToTimecodeNotify(-1, &refused));
        ASSERT_EQ(S_OK, src2->SeekToTimecodeNotify(Packed(0, 0, 0, 5), &rec));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g.hEnd, kRunTimeoutMs));
        ASSERT_EQ(S_OK, StopGraph(g.graph.Get()));
        EXPECT_EQ(0, refused.Calls());
        EXPECT_EQ(1, refused.Refs());
        ASSERT_EQ(1, rec.Calls());
        EXPECT_EQ(1, rec.Refs()) << "the source still holds the callback after it was told";
        EXPECT_EQ(5, rec.m_nFrame);
        // Every frame before the cut had reached the sink, none after it.
        EXPECT_EQ(rec.m_nDelivered, rec.m_nSinkAtCall);
        const std::vector<int> tcs = Timecodes(ReadBytes(out), 120000);
        ASSERT_GE(static_cast<LONG>(tcs.size()), rec.m_nDelivered + 1);
        ASSERT_GE(rec.m_nDelivered, 20);
        EXPECT_EQ(clipTcs[5], tcs[static_cast<size_t>(rec.m_nDelivered)]);
        EXPECT_EQ(clipTcs[static_cast<size_t>(rec.m_nDelivered - 1)],
                  tcs[static_cast<size_t>(rec.m_nDelivered - 1)]);
        EXPECT_EQ(static_cast<size_t>(rec.m_nDelivered + clipFrames - 5), tcs.size());
    }
    {
        SCOPED_TRACE("while stopped, one seek replacing another");
        DvGraph g;
        g.Create();
        ComPtr<IZvDvSource2> src2;
        ASSERT_EQ(S_OK, g.src.As(std::addressof(src2)));
        ASSERT_EQ(S_OK, g.src->SetGeneratedClip(FALSE, clipFrames, 0));
        ASSERT_EQ(S_OK, g.src->SetPace(ZV_DVPACE_FAST));
        g.Connect();
        SeekRecorder replaced(g.sink.Get()), rec(g.sink.Get());
        ASSERT_EQ(S_OK, src2->SeekToTimecodeNotify(Packed(0, 0, 1, 0), &replaced));
        EXPECT_EQ(2, replaced.Refs());
        ASSERT_EQ(S_OK, src2->SeekToTimecodeNotify(Packed(0, 0, 2, 0), &rec));
        EXPECT_EQ(1, replaced.Refs()) << "a replaced seek's callback is released at once";
        g.RunToEnd();
        EXPECT_EQ(0, replaced.Calls());
        ASSERT_EQ(1, rec.Calls());
        EXPECT_EQ(60, rec.m_nFrame);
        EXPECT_EQ(0, rec.m_nDelivered);
        EXPECT_EQ(0, rec.m_nSinkAtCall);
        EXPECT_EQ(1, rec.Refs());
    }
    DeleteFileW(out.c_str());
}

// The sink as a slow or bursty consumer measurably slows a source that goes as fast as
// it is taken.
TEST(DvFilters, SinkRateLimitAndStallsSlowTheStream)
{
    static const struct {
        const char *label;
        double fps;
        LONG every, stallMs;
        DWORD minimumMs;
    } cases[] = {
        {"no limit", 0, 0, 0, 0},
        {"50 frames a second", 50, 0, 0, 39 * 20},             // 40 frames, 39 gaps of 20 ms
        {"150 ms stall every 10 frames", 0, 10, 150, 4 * 150}, // before frames 10, 20, 30, 40
    };
    DWORD unlimited = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        DvGraph g;
        g.Create();
        ASSERT_EQ(S_OK, g.src->SetGeneratedClip(FALSE, 40, 0));
        ASSERT_EQ(S_OK, g.src->SetPace(ZV_DVPACE_FAST));
        ASSERT_EQ(S_OK, g.sink->SetRateLimit(c.fps));
        ASSERT_EQ(S_OK, g.sink->SetStalls(c.every, c.stallMs));
        g.Connect();
        const DWORD elapsed = g.RunToEnd();
        LONG frames = 0;
        g.sink->GetCounters(&frames, nullptr, nullptr);
        EXPECT_EQ(40, frames);
        if (c.minimumMs == 0) {
            unlimited = elapsed;
        } else {
            EXPECT_GE(elapsed + 16, c.minimumMs);
            EXPECT_GT(elapsed, unlimited + c.minimumMs / 2) << "unlimited took " << unlimited << " ms";
        }
    }
}

// The sink's rate limit holds at any rate, also far above a thousand frames a second,
// although a wait on this platform lasts whole milliseconds (and a little more). The
// pacer runs here against a clock whose waits behave so: each lasts the milliseconds
// asked for plus 0.07 ms, as Wine's do on this machine.
TEST(DvFilters, SinkRateLimitHoldsAboveAThousandFramesASecond)
{
    constexpr LONGLONG kWaitOvershoot = 700; // 100 ns units
    constexpr LONGLONG kFrameCost = 30;      // taking a frame, 100 ns units
    constexpr int kFrames = 4000;
    for (const double fps : {12.5, 500.0, 1000.0, 2000.0, 3800.0, 4000.0}) {
        SCOPED_TRACE(std::to_string(fps) + " frames a second");
        RatePacer pacer;
        pacer.SetPeriod(static_cast<LONGLONG>(1e7 / fps + 0.5));
        LONGLONG now = 1000000000;
        LONGLONG first = -1;
        LONG nEarly = 0; // frames taken before their place in an exact schedule
        for (int k = 0; k < kFrames; ++k) {
            for (DWORD ms; (ms = pacer.WaitMs(now)) > 0;)
                now += ms * 10000LL + kWaitOvershoot;
            if (first < 0)
                first = now;
            if (now < first + static_cast<LONGLONG>(k * 1e7 / fps) - 20000)
                ++nEarly;
            pacer.Taken(now);
            now += kFrameCost;
        }
        const double seconds = static_cast<double>(now - kFrameCost - first) / 1e7;
        EXPECT_NEAR((kFrames - 1) / seconds, fps, fps * 0.01) << seconds << " s";
        EXPECT_EQ(nEarly, 0) << "never more than 2 ms ahead of the rate";
    }
}

// A consumer held up (its upstream was slow) catches up only a little: after a second
// without frames, the next frames are paced again within a few milliseconds' worth.
TEST(DvFilters, SinkRateLimitDoesNotBurstAfterAGap)
{
    RatePacer pacer;
    pacer.SetPeriod(2500); // 4000 frames a second
    LONGLONG now = 1000000000;
    for (int k = 0; k < 100; ++k) {
        for (DWORD ms; (ms = pacer.WaitMs(now)) > 0;)
            now += ms * 10000LL;
        pacer.Taken(now);
    }
    now += 10000000; // a second without frames
    int nAtOnce = 0;
    while (pacer.WaitMs(now) == 0 && nAtOnce < 1000) {
        pacer.Taken(now);
        ++nAtOnce;
    }
    // 2 ms of lateness made up, and the last millisecond that is never waited for: 12.
    EXPECT_LE(nAtOnce, 13) << "frames taken at once after the gap";
    pacer.SetPeriod(0);
    EXPECT_EQ(pacer.WaitMs(now), 0u) << "no limit";
}

// Live: frames are due on the real-time clock; what the stalled consumer cannot take
// within the deadline is dropped and counted, and the tape moves on, so every frame
// that does arrive carries the label of its own time stamp.
TEST(DvFilters, LiveSourceDropsWhatTheConsumerCannotTake)
{
    const std::wstring out = TempPath(L"live-out.dv");
    const int clipFrames = 60;
    DvGraph g;
    g.Create();
    ASSERT_EQ(S_OK, g.src->SetGeneratedClip(FALSE, clipFrames, Packed(0, 0, 20, 0)));
    ASSERT_EQ(S_OK, g.src->SetLive(TRUE, 5));
    ASSERT_EQ(S_OK, g.sink->SetOutputFile(out.c_str()));
    ASSERT_EQ(S_OK, g.sink->SetHashList(TRUE));
    ASSERT_EQ(S_OK, g.sink->SetStalls(15, 250)); // about seven frame periods each
    g.Connect();

    // Paused, a live source does not cue and delivers nothing; the graph says so too.
    ComPtr<IMediaControl> control;
    ASSERT_EQ(S_OK, g.graph.As(std::addressof(control)));
    EXPECT_TRUE(SUCCEEDED(control->Pause()));
    OAFilterState graphState = State_Stopped;
    EXPECT_EQ(VFW_S_CANT_CUE, GetGraphState(g.graph.Get(), 1000, &graphState));
    EXPECT_EQ(State_Paused, graphState);
    FILTER_STATE fs = State_Running;
    EXPECT_EQ(VFW_S_CANT_CUE, g.srcFilter->GetState(0, &fs));
    EXPECT_EQ(State_Paused, fs);
    Sleep(150);
    LONG frames = -1;
    g.sink->GetCounters(&frames, nullptr, nullptr);
    EXPECT_EQ(0, frames);
    EXPECT_EQ(VFW_E_NOT_STOPPED, g.src->SetPace(ZV_DVPACE_FAST));

    g.RunToEnd();
    LONG delivered = 0, dropped = 0;
    ASSERT_EQ(S_OK, g.src->GetCounters(&delivered, &dropped));
    g.sink->GetCounters(&frames, nullptr, nullptr);
    EXPECT_EQ(delivered, frames);
    EXPECT_EQ(clipFrames, delivered + dropped);
    EXPECT_GE(dropped, 2 * 6) << "at least two stalls of about seven frame periods each";

    const std::vector<int> tcs = Timecodes(ReadBytes(out), 120000);
    ASSERT_EQ(static_cast<size_t>(frames), tcs.size());
    const dvgen::DvClip clip(dvgen::ClipOptions{dvgen::DvSystem::Ntsc, {0, 0, 20, 0}});
    REFERENCE_TIME last = -1;
    for (LONG i = 0; i < frames; ++i) {
        REFERENCE_TIME t = -1;
        ASSERT_EQ(S_OK, g.sink->GetFrameInfo(i, nullptr, &t));
        ASSERT_EQ(0, t % 333667);
        EXPECT_GT(t, last);
        last = t;
        EXPECT_EQ(dvgen::PackedTimecode(clip.TimecodeOf(t / 333667)), tcs[i]) << "frame " << i;
    }
    DeleteFileW(out.c_str());
}

// Against Wine's own renderer: a cueing source must deliver while paused (preroll), a
// live one reports VFW_S_CANT_CUE; either way the graph runs and completes.
TEST(DvFilters, SourceFeedsWinesNullRenderer)
{
    for (BOOL live : {FALSE, TRUE}) {
        SCOPED_TRACE(live ? "live" : "cueing");
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(S_OK, CreateGraph(graph));
        ComPtr<IBaseFilter> src, nr;
        ASSERT_EQ(S_OK, ZvCreateDvSource(IID_IBaseFilter, src.AssignVoid()));
        ComPtr<IZvDvSource> ctl;
        ASSERT_EQ(S_OK, src.As(std::addressof(ctl)));
        ASSERT_EQ(S_OK, ctl->SetGeneratedClip(TRUE, 8, 0));
        ASSERT_EQ(S_OK, ctl->SetLive(live, 0));
        ASSERT_EQ(S_OK, graph->AddFilter(src.Get(), L"DV source"));
        ASSERT_EQ(S_OK, AddFilterByClsid(graph.Get(), CLSID_NullRenderer, L"Null Renderer", nr));
        ASSERT_EQ(S_OK, ConnectFilters(graph.Get(), src.Get(), nr.Get()));
        ASSERT_EQ(S_OK, RunAndWaitRunning(graph.Get(), 5000));
        EXPECT_EQ(S_OK, WaitForGraphEvent(graph.Get(), EC_COMPLETE, kRunTimeoutMs));
        LONG delivered = 0, dropped = 0;
        ctl->GetCounters(&delivered, &dropped);
        EXPECT_EQ(8, delivered + dropped);
        EXPECT_EQ(S_OK, StopGraph(graph.Get()));
    }
}

TEST(DvFilters, SinkTakesDvOnlyAndIsNoRenderer)
{
    ComPtr<IBaseFilter> sink;
    ASSERT_EQ(S_OK, ZvCreateDvSink(IID_IBaseFilter, sink.AssignVoid()));
    // A filter without output pins that answered these would count as a renderer whose
    // EC_COMPLETE the graph awaits.
    for (REFIID iid : {IID_IMediaSeeking, IID_IMediaPosition, IID_IAMFilterMiscFlags, IID_IReferenceClock}) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(E_NOINTERFACE, sink->QueryInterface(iid, p.AssignVoid()));
    }
    ComPtr<IPin> in = FindPinByDir(sink.Get(), PINDIR_INPUT);
    ASSERT_TRUE(in);
    static const struct {
        const char *label;
        const GUID *major, *sub;
        HRESULT hr;
    } cases[] = {
        {"interleaved dvsd", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd, S_OK},
        {"video dvsd", &MEDIATYPE_Video, &MEDIASUBTYPE_dvsd, S_OK},
        {"video RGB24", &MEDIATYPE_Video, &MEDIASUBTYPE_RGB24, S_FALSE},
        {"interleaved, other subtype", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvhd, S_FALSE},
        {"audio", &MEDIATYPE_Audio, &MEDIASUBTYPE_dvsd, S_FALSE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        AM_MEDIA_TYPE mt = {};
        mt.majortype = *c.major;
        mt.subtype = *c.sub;
        EXPECT_EQ(c.hr, in->QueryAccept(&mt));
    }
}

// The AVI writer takes only interleaved DV with a DVINFO block that agrees with the
// sample size, at connection; it is a renderer, with the platform file writer's
// file-name interface. (Files it writes: avi_writer_test.sh.)
TEST(DvFilters, AviWriterRefusesWhatItCannotWriteAtConnection)
{
    ComPtr<IBaseFilter> writer;
    ASSERT_EQ(S_OK, ZvCreateDvAviWriter(IID_IBaseFilter, writer.AssignVoid()));
    ComPtr<IAMFilterMiscFlags> flags;
    ASSERT_EQ(S_OK, writer.As(std::addressof(flags)));
    EXPECT_EQ(static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_RENDERER), flags->GetMiscFlags());
    ComPtr<IZvDvAviWriter> avi;
    ASSERT_EQ(S_OK, writer.As(std::addressof(avi)));
    EXPECT_EQ(E_INVALIDARG, avi->SetAviType(0));
    EXPECT_EQ(E_INVALIDARG, avi->SetAviType(3));
    EXPECT_EQ(E_INVALIDARG, avi->SetRiffLimit(4096));
    EXPECT_EQ(S_OK, avi->SetAviType(1));
    LONG type = 0;
    EXPECT_EQ(S_OK, avi->GetAviType(&type));
    EXPECT_EQ(1, type);

    ComPtr<IFileSinkFilter> sink;
    ASSERT_EQ(S_OK, writer.As(std::addressof(sink)));
    const std::wstring path = TempPath(L"refuse.avi");
    ASSERT_EQ(S_OK, sink->SetFileName(path.c_str(), nullptr));
    LPOLESTR got = nullptr;
    AM_MEDIA_TYPE fileType = {};
    ASSERT_EQ(S_OK, sink->GetCurFile(&got, &fileType));
    EXPECT_EQ(path, std::wstring(got));
    EXPECT_EQ(MEDIASUBTYPE_Avi, fileType.subtype);
    CoTaskMemFree(got);

    ComPtr<IBaseFilter> srcFilter;
    ASSERT_EQ(S_OK, ZvCreateDvSource(IID_IBaseFilter, srcFilter.AssignVoid()));
    ComPtr<IPin> out = FindPinByDir(srcFilter.Get(), PINDIR_OUTPUT);
    ComPtr<IPin> in = FindPinByDir(writer.Get(), PINDIR_INPUT);
    ASSERT_TRUE(out && in);

    DVINFO ntsc = {}, pal = {};
    ntsc.dwDVVAuxSrc = 0xFF00FFFF;
    pal.dwDVVAuxSrc = 0xFF20FFFF;
    static const struct {
        const char *label;
        const GUID *major, *sub, *format;
        const DVINFO *info;
        ULONG cbFormat, sampleSize;
        HRESULT hr;
    } cases[] = {
        {"525/60 interleaved", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd, &FORMAT_DvInfo, &ntsc, 32, 120000,
         S_OK},
        {"625/50 interleaved", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd, &FORMAT_DvInfo, &pal, 32, 144000,
         S_OK},
        {"625/50 DVINFO, 525/60 sample size", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd, &FORMAT_DvInfo,
         &pal, 32, 120000, VFW_E_TYPE_NOT_ACCEPTED},
        {"no DVINFO", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd, &GUID_NULL, nullptr, 0, 120000,
         VFW_E_TYPE_NOT_ACCEPTED},
        {"short DVINFO", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd, &FORMAT_DvInfo, &ntsc, 16, 120000,
         VFW_E_TYPE_NOT_ACCEPTED},
        {"video-only dvsd", &MEDIATYPE_Video, &MEDIASUBTYPE_dvsd, &FORMAT_DvInfo, &ntsc, 32, 120000,
         VFW_E_TYPE_NOT_ACCEPTED},
        {"interleaved dvhd", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvhd, &FORMAT_DvInfo, &ntsc, 32, 120000,
         VFW_E_TYPE_NOT_ACCEPTED},
        {"interleaved dvsl", &MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsl, &FORMAT_DvInfo, &ntsc, 32, 120000,
         VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        AM_MEDIA_TYPE mt = {};
        mt.majortype = *c.major;
        mt.subtype = *c.sub;
        mt.formattype = *c.format;
        mt.bFixedSizeSamples = TRUE;
        mt.lSampleSize = c.sampleSize;
        mt.cbFormat = c.cbFormat;
        mt.pbFormat = reinterpret_cast<BYTE *>(const_cast<DVINFO *>(c.info));
        EXPECT_EQ(c.hr == S_OK ? S_OK : S_FALSE, in->QueryAccept(&mt));
        const HRESULT hr = in->ReceiveConnection(out.Get(), &mt);
        EXPECT_EQ(c.hr, hr);
        if (hr == S_OK) {
            EXPECT_EQ(S_OK, in->Disconnect());
        }
    }

    // The source's own type connects in a graph, and a run without a file name fails.
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(S_OK, CreateGraph(graph));
    ASSERT_EQ(S_OK, graph->AddFilter(srcFilter.Get(), L"DV source"));
    ASSERT_EQ(S_OK, graph->AddFilter(writer.Get(), L"DV AVI writer"));
    ASSERT_EQ(S_OK, ConnectFilters(graph.Get(), srcFilter.Get(), writer.Get()));
    ASSERT_EQ(S_OK, sink->SetFileName(L"", nullptr));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_NAME), writer->Pause());
    writer->Stop();
}
