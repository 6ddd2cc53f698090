// --split's two halves: the host's plan (segment_split.h), which places each of the
// sink's frames from the buffer's segment list as that list grows, and the sinks (the
// DV sink and the DV AVI writer) in a real graph writing one file per part at a plan's
// word. The plan is tested against a list that a test grows frame by frame (the
// buffer's own list comes from its analysis, tested with the filter); the sinks against
// a plan whose cuts the test chooses.
#include "tests/scenarios/scenario_fixture.h"

#include "avi_check.h"
#include "dv_format.h"
#include "segment_split.h"

#include "base/handles.h"

#include <cstring>

namespace {

using zvscen::Session;
using zvscen::TempDir;

// The buffer's segment list as a test grows it; the rest of the buffer's methods are
// not used by the plan.
class GrowingSegments final : public IZVDVBuffer5 {
  public:
    std::vector<ZVDVBUFFER_SEGMENT> segs;
    ULONGLONG nWriteLost = 0;

    // A new segment beginning at run frame nRun with these reasons and date.
    void Begin(ULONGLONG nRun, DWORD dwReasons, WORD wYear = 0, WORD wHour = 0)
    {
        ZVDVBUFFER_SEGMENT s{};
        s.nFirstFrame = nRun;
        s.dwReasons = dwReasons;
        s.stRecorded.wYear = wYear;
        if (wYear) {
            s.stRecorded.wMonth = 5;
            s.stRecorded.wDay = 1;
            s.stRecorded.wHour = wHour;
            s.stRecorded.wMinute = 3;
            s.stRecorded.wSecond = 22;
        }
        s.nFrames = 1;
        segs.push_back(s);
    }
    void Grow(ULONGLONG n) { segs.back().nFrames += n; }

    STDMETHODIMP QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SetFileName(const char *) override { return E_NOTIMPL; }
    STDMETHODIMP StopCapture() override { return E_NOTIMPL; }
    STDMETHODIMP PauseCapture() override { return E_NOTIMPL; }
    STDMETHODIMP ResumeCapture() override { return E_NOTIMPL; }
    STDMETHODIMP SetNotifyWindow(HWND, UINT) override { return E_NOTIMPL; }
    STDMETHODIMP SetNotifyWindow2(HWND, UINT) override { return E_NOTIMPL; }
    STDMETHODIMP GetFrameCounts(LONG *, LONG *) override { return E_NOTIMPL; }
    STDMETHODIMP ResetBuffer() override { return E_NOTIMPL; }
    STDMETHODIMP SetDiscard(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP SetFileNameW(const WCHAR *) override { return E_NOTIMPL; }
    STDMETHODIMP GetStatistics(ZVDVBUFFER_STATS *p) override
    {
        p->nWriteLost = nWriteLost;
        return S_OK;
    }
    STDMETHODIMP SetRunSetting(LPCWSTR, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetRunSetting(LPCWSTR, LONG *) override { return E_NOTIMPL; }
    STDMETHODIMP GetSegments(ULONG nFirst, ULONG nCount, ZVDVBUFFER_SEGMENT *a, ULONG *pnCopied,
                             ULONG *pnTotal) override
    {
        *pnTotal = static_cast<ULONG>(segs.size());
        *pnCopied = 0;
        for (ULONG i = nFirst; i < segs.size() && *pnCopied < nCount; ++i)
            a[(*pnCopied)++] = segs[i];
        return S_OK;
    }
    STDMETHODIMP GetDamagedFrames(ULONG, ULONG, ZVDVBUFFER_DAMAGED_FRAME *, ULONG *pnCopied,
                                  ULONG *pnTotal) override
    {
        *pnCopied = *pnTotal = 0;
        return S_OK;
    }
};

struct Answer {
    HRESULT hr;
    bool bNew;
    std::wstring name;
};

Answer Ask(dvcap::SegmentSplitPlan *p, LONGLONG k)
{
    WCHAR sz[MAX_PATH];
    BOOL bNew = FALSE;
    const HRESULT hr = p->FrameStartsFile(k, &bNew, sz, MAX_PATH);
    return {hr, bNew != FALSE, bNew ? std::wstring(sz) : std::wstring()};
}

constexpr DWORD kRun = ZVDVBUFFER_SEGMENT_RUN_START;
constexpr DWORD kRec = ZVDVBUFFER_SEGMENT_REC_START;
constexpr DWORD kDate = ZVDVBUFFER_SEGMENT_DATETIME;
constexpr DWORD kTc = ZVDVBUFFER_SEGMENT_TIMECODE;

} // namespace

// The sink's frame k is the buffer's stored frame k: segment i begins at the sum of the
// earlier segments' frame counts, whatever its run frame number says (the run numbers
// here jump as after a pause, a rewind and drops at the input). A frame the list does not
// cover yet is not answered (S_FALSE) until the list grows, so a start learnt late still
// cuts at its own frame. Only the chosen reasons cut; names come from the recorded date,
// else the index, and repeat with -2.
TEST(SegmentSplitPlan, CutsAtStoredPositionsOfTheChosenStartsOnly)
{
    GrowingSegments buf;
    zv::ComPtr<dvcap::SegmentSplitPlan> plan;
    plan.Attach(new dvcap::SegmentSplitPlan(&buf, &buf, L"C:\\out\\take.v1.dv", kRec | kDate));
    EXPECT_EQ(Ask(plan.Get(), 0).hr, S_FALSE) << "an empty list covers no frame";
    buf.Begin(0, kRun, 2026, 14);
    Answer a = Ask(plan.Get(), 0);
    ASSERT_EQ(a.hr, S_OK);
    EXPECT_TRUE(a.bNew);
    EXPECT_EQ(a.name, L"C:\\out\\take.v1-2026-05-01_14-03-22.dv");
    buf.Grow(9); // stored 0..9 in segment 0
    for (LONGLONG k = 1; k < 10; ++k) {
        a = Ask(plan.Get(), k);
        ASSERT_EQ(a.hr, S_OK) << k;
        EXPECT_FALSE(a.bNew) << k;
    }
    EXPECT_EQ(Ask(plan.Get(), 10).hr, S_FALSE) << "frame 10 is not covered yet";
    EXPECT_EQ(Ask(plan.Get(), 10).hr, S_FALSE);
    // The writer reads frame 10: a timecode break (not chosen), run frame 75 (65 frames
    // ignored and skipped before it).
    buf.Begin(75, kTc, 2026, 14);
    buf.Grow(4);
    a = Ask(plan.Get(), 10);
    ASSERT_EQ(a.hr, S_OK);
    EXPECT_FALSE(a.bNew) << "a timecode break is not one of the chosen reasons";
    for (LONGLONG k = 11; k < 15; ++k)
        EXPECT_FALSE(Ask(plan.Get(), k).bNew) << k;
    // Frame 15: a recording start with no date, then 16 a date jump to the first
    // segment's date again (a recording made over the same second).
    buf.Begin(200, kRec);
    a = Ask(plan.Get(), 15);
    ASSERT_EQ(a.hr, S_OK);
    EXPECT_TRUE(a.bNew);
    EXPECT_EQ(a.name, L"C:\\out\\take.v1-0002.dv") << "no date: the segment index";
    buf.Begin(201, kDate | kTc, 2026, 14);
    a = Ask(plan.Get(), 16);
    ASSERT_EQ(a.hr, S_OK);
    EXPECT_TRUE(a.bNew);
    EXPECT_EQ(a.name, L"C:\\out\\take.v1-2026-05-01_14-03-22-2.dv") << "a second file of the same name";
    const std::vector<dvcap::SplitFile> files = plan->Files();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].nFirst, 0u);
    EXPECT_EQ(files[1].nFirst, 15u);
    EXPECT_EQ(files[1].nSegment, 2u);
    EXPECT_EQ(files[2].nFirst, 16u);
    EXPECT_EQ(files[2].nSegment, 3u);
    EXPECT_EQ(plan->Lost(), -1);
    EXPECT_EQ(plan->Late(), -1);
}

// Once a stored frame has been lost on the way (a failed spill write), the sink's frames
// are no longer the stored ones: the plan cuts no more, and says from where.
TEST(SegmentSplitPlan, NoCutAfterAStoredFrameWasLost)
{
    GrowingSegments buf;
    zv::ComPtr<dvcap::SegmentSplitPlan> plan;
    plan.Attach(new dvcap::SegmentSplitPlan(&buf, &buf, L"take", kRec));
    buf.Begin(0, kRun);
    buf.Grow(4);
    for (LONGLONG k = 0; k < 5; ++k)
        ASSERT_EQ(Ask(plan.Get(), k).hr, S_OK);
    buf.nWriteLost = 1;
    buf.Begin(5, kRec);
    const Answer a = Ask(plan.Get(), 5);
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_FALSE(a.bNew);
    EXPECT_EQ(plan->Lost(), 5);
    EXPECT_EQ(plan->Files().size(), 1u);
    EXPECT_EQ(plan->Files()[0].path, L"take-0000") << "no extension: none added";
}

TEST(SegmentSplitPlan, OutputPathAndReasons)
{
    std::wstring base, ext;
    dvcap::SplitOutputPath(L"Z:\\a.b\\take", &base, &ext);
    EXPECT_EQ(base, L"Z:\\a.b\\take");
    EXPECT_EQ(ext, L"");
    dvcap::SplitOutputPath(L"Z:/x/take.avi", &base, &ext);
    EXPECT_EQ(base, L"Z:/x/take");
    EXPECT_EQ(ext, L".avi");
    DWORD dw = 0;
    EXPECT_TRUE(dvcap::ParseSplitReasons(L"rec-start,timecode", &dw));
    EXPECT_EQ(dw, kRec | kTc);
    EXPECT_TRUE(dvcap::ParseSplitReasons(L"all", &dw));
    EXPECT_EQ(dw, 0x7Eu);
    EXPECT_FALSE(dvcap::ParseSplitReasons(L"rec-start,", &dw));
    EXPECT_FALSE(dvcap::ParseSplitReasons(L"scene", &dw));
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 13;
    st.wDay = 1;
    EXPECT_FALSE(dvcap::IsValidRecorded(st)) << "month 13 names no file";
}

namespace {

// A plan with cuts at chosen sink frames; it answers "not known yet" to the first ask
// of every frame, as a list that has not reached it would.
class FixedCuts final : public IZvDvSplitPlan {
  public:
    FixedCuts(std::vector<LONGLONG> cuts, std::vector<std::wstring> names)
        : m_cuts(std::move(cuts)), m_names(std::move(names))
    {
    }
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IZvDvSplitPlan) {
            *ppv = static_cast<IZvDvSplitPlan *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_nRefs)); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&m_nRefs)); }
    STDMETHODIMP FrameStartsFile(LONGLONG k, BOOL *pbNew, LPWSTR psz, DWORD cch) override
    {
        if (k != m_nAsked) {
            m_nAsked = k;
            return S_FALSE;
        }
        ++m_nAnswered;
        *pbNew = FALSE;
        for (size_t i = 0; i < m_cuts.size(); ++i) {
            if (m_cuts[i] == k) {
                *pbNew = TRUE;
                wcsncpy(psz, m_names[i].c_str(), cch);
            }
        }
        return S_OK;
    }
    LONG Answered() const { return m_nAnswered; }

  private:
    LONG m_nRefs = 1;
    std::vector<LONGLONG> m_cuts;
    std::vector<std::wstring> m_names;
    LONGLONG m_nAsked = -1;
    LONG m_nAnswered = 0;
};

std::string ReadAll(const std::wstring &path)
{
    zv::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (h && ReadFile(h.Get(), buf, sizeof buf, &got, nullptr) && got > 0)
        out.append(buf, got);
    return out;
}

} // namespace

struct SinkSplitCase {
    const char *label;
    LONG nAviType; // 0: the DV sink
};

class SinkSplit : public ::testing::TestWithParam<SinkSplitCase> {};

// A run of 120 frames cut at sink frames 0, 37 and 100 gives three files of 37, 63 and
// 20 frames: raw DV files whose concatenation is the sink's stream byte for byte (the
// generated clip), AVI files that read back with those frames in order.
TEST_P(SinkSplit, OneFilePerPartAtThePlansWord)
{
    const SinkSplitCase &c = GetParam();
    TempDir dir(std::string("split-") + c.label);
    const wchar_t *ext = c.nAviType ? L".avi" : L".dv";
    std::vector<std::wstring> names;
    for (const wchar_t *n : {L"p0", L"p1", L"p2"})
        names.push_back(dir.File((std::wstring(n) + ext).c_str()));
    FixedCuts plan({0, 37, 100}, names);
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.nFrames = 120;
    gc.dSourceFps = 300;
    gc.spillPath = zvscen::SpillBase(dir);
    gc.outputFile = dir.File(L"unused.dv");
    gc.nAviType = c.nAviType;
    ASSERT_EQ(s.Build(gc), S_OK);
    ASSERT_NE(s.Graph().SplitSink(), nullptr);
    ASSERT_EQ(s.Graph().SplitSink()->SetSplitPlan(&plan), S_OK);
    ASSERT_TRUE(s.Run());
    ASSERT_TRUE(zvscen::WaitUntil(60000, [&] { return s.Graph().BufferReceived() >= 120; }));
    ASSERT_EQ(s.Buffer()->StopCapture(), S_OK);
    ASSERT_TRUE(zvscen::WaitUntil(60000, [&] { return s.Graph().SinkFrames() >= 120; }))
        << "the sink took " << s.Graph().SinkFrames();
    ASSERT_TRUE(s.Stop());
    LONG nFiles = 0;
    EXPECT_EQ(s.Graph().SplitSink()->GetSplitFiles(&nFiles), S_OK);
    EXPECT_EQ(nFiles, 3);
    EXPECT_EQ(plan.Answered(), 120) << "every frame placed once";
    EXPECT_FALSE(dir.Exists(L"unused.dv")) << "with a plan the output name is not written";
    const std::vector<dvcap::OutputFrame> out = s.Graph().OutputFrames();
    ASSERT_EQ(out.size(), 120u);
    const size_t counts[] = {37, 63, 20};
    size_t k = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(dvcap::Narrow(names[i]));
        if (c.nAviType == 0) {
            const std::string bytes = ReadAll(names[i]);
            ASSERT_EQ(bytes.size(), counts[i] * 120000);
            for (size_t j = 0; j < counts[i]; ++j, ++k)
                EXPECT_EQ(dvgen::Fnv1a64(bytes.data() + j * 120000, 120000), out[k].hash) << "frame " << k;
        } else {
            dvcap::AviReadBack back;
            std::string why;
            ASSERT_EQ(dvcap::ReadAviBack(names[i], &back, &why), S_OK) << why;
            EXPECT_EQ(back.nType, c.nAviType);
            ASSERT_EQ(back.hashes.size(), counts[i]);
            for (size_t j = 0; j < counts[i]; ++j, ++k)
                EXPECT_EQ(back.hashes[j], out[k].hash) << "frame " << k;
            EXPECT_EQ(back.nAudioMismatch, 0);
        }
    }
    s.Release();
}

INSTANTIATE_TEST_SUITE_P(Sinks, SinkSplit,
                         ::testing::Values(SinkSplitCase{"dv", 0}, SinkSplitCase{"avi1", 1},
                                           SinkSplitCase{"avi2", 2}),
                         [](const ::testing::TestParamInfo<SinkSplitCase> &i) {
                             return std::string(i.param.label);
                         });
