// IZVDVBuffer2: spill paths, counters, the reset, the stop of a capture.
#include "tests/filter/filter_fixture.h"

#include "playback/output_pin.h"

#include <cstring>
#include <string>

using namespace zvft;

namespace {

class ControlTest : public FilterTest {};

std::wstring FileNameOf(ZVDVBuffer *p)
{
    wchar_t wsz[kZvPathChars];
    p->GetFileName(wsz);
    return wsz;
}

} // namespace

// A code-page path gives the same wide path as SetFileNameW with the converted string.
TEST_F(ControlTest, SetFileNameConvertsFromTheCodePage)
{
    const std::wstring wide = L"C:\\Aufnahmen\\Caf\u00e9 \u00fcber.dat";
    char szNarrow[MAX_PATH * 2] = {};
    BOOL bDefaulted = FALSE;
    ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, szNarrow, sizeof(szNarrow), nullptr,
                                  GetACP() == CP_UTF8 ? nullptr : &bDefaulted),
              0);
    ASSERT_FALSE(bDefaulted) << "code page " << GetACP() << " cannot hold the test path";

    FilterRef f;
    f->m_pInputPin->m_nFileIndex.store(5);
    ASSERT_EQ(f->SetFileName(szNarrow), S_OK);
    EXPECT_EQ(FileNameOf(f.Get()), wide);
    EXPECT_EQ(f->m_pInputPin->m_nFileIndex.load(), 0);

    FilterRef g;
    ASSERT_EQ(g->SetFileNameW(wide.c_str()), S_OK);
    EXPECT_EQ(FileNameOf(g.Get()), FileNameOf(f.Get()));
}

// NULL is refused. A base path is accepted only when the spill names built from it fit
// for every index a run can reach, the widest being -2147483648 ("(-2147483648)", 13
// characters): in 260 characters with the terminator, and the file name part with its
// index in 256. A path refused for its length leaves the old path and the numbering in
// force, through either entry.
TEST_F(ControlTest, PathLimits)
{
    const HRESULT hrTooLong = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    const std::wstring dir200 = L"C:\\" + std::wstring(200, L'd') + L"\\"; // 204 characters
    const struct {
        const char *label;
        std::wstring path;
        HRESULT hr;
    } rows[] = {
        // 256 characters without extension: the name of index 9 fits, that of index 10 not.
        {"256 characters, no extension", dir200 + std::wstring(52, L'a'), hrTooLong},
        {"file name of 242 characters", L"C:\\" + std::wstring(242, L'a'), S_OK},
        {"file name of 243 characters", L"C:\\" + std::wstring(243, L'a'), hrTooLong},
        {"joined name of 259 characters at the widest index", dir200 + std::wstring(42, L'a') + L".dat",
         S_OK},
        {"joined name of 260 characters at the widest index", dir200 + std::wstring(43, L'a') + L".dat",
         hrTooLong},
        // The extension is not part of the names.
        {"259 characters, most of them extension", L"C:\\a." + std::wstring(254, L'x'), S_OK},
        {"directory too long to split off", L"C:\\" + std::wstring(254, L'd') + L"\\a", hrTooLong},
        {"260 characters", L"C:\\a." + std::wstring(255, L'x'), hrTooLong},
        {"the default path", L"d:\\Default.dat", S_OK},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        for (bool bNarrow : {false, true}) {
            SCOPED_TRACE(bNarrow ? "SetFileName" : "SetFileNameW");
            FilterRef f;
            const std::wstring old = L"C:\\old\\take.dat";
            ASSERT_EQ(f->SetFileNameW(old.c_str()), S_OK);
            f->m_pInputPin->m_nFileIndex.store(3);
            const std::string narrow(row.path.begin(), row.path.end()); // ASCII
            EXPECT_EQ(bNarrow ? f->SetFileName(narrow.c_str()) : f->SetFileNameW(row.path.c_str()), row.hr);
            EXPECT_EQ(FileNameOf(f.Get()), row.hr == S_OK ? row.path : old);
            EXPECT_EQ(f->m_pInputPin->m_nFileIndex.load(), row.hr == S_OK ? 0 : 3);
        }
    }
    FilterRef f;
    EXPECT_EQ(f->SetFileNameW(nullptr), E_POINTER);
    EXPECT_EQ(f->SetFileName(nullptr), E_POINTER);
    EXPECT_EQ(f->SetFileName(("C:\\" + std::string(300, 'a')).c_str()), hrTooLong);
    EXPECT_EQ(FileNameOf(f.Get()), L"d:\\Default.dat");
}

// A new path applies to the next spill file, numbered from 0 again.
TEST_F(ControlTest, NewPathAppliesToTheNextSpillFile)
{
    CaptureRun run(m_dir, RunOptions());
    FeedFrames(run.Pin(), run.maker, 1, 2, true); // take(0) is current
    ASSERT_EQ(run.f->SetFileNameW(m_dir.File(L"other.dv").c_str()), S_OK);
    run.f->StopCapture();
    ASSERT_TRUE(WaitWriterEnded(run.Pin()));
    EXPECT_TRUE(m_dir.Exists(L"take(0)"));
    EXPECT_TRUE(m_dir.Exists(L"other(0)")); // the flush file
    EXPECT_FALSE(m_dir.Exists(L"take(1)"));
}

TEST_F(ControlTest, NotifyWindowsAndCounts)
{
    FilterRef f;
    HWND hWnd = reinterpret_cast<HWND>(0x1234);
    EXPECT_EQ(f->SetNotifyWindow(hWnd, WM_APP + 7), S_OK);
    EXPECT_EQ(f->SetNotifyWindow2(reinterpret_cast<HWND>(0x5678), WM_APP + 8), S_OK);
    EXPECT_EQ(f->m_hNotifyWnd.load(), hWnd);
    EXPECT_EQ(f->m_uNotifyMsg.load(), WM_APP + 7u);
    EXPECT_EQ(f->m_hNotifyWnd2.load(), reinterpret_cast<HWND>(0x5678));
    EXPECT_EQ(f->m_uNotifyMsg2.load(), WM_APP + 8u);

    LONG n = 0;
    EXPECT_EQ(f->GetFrameCounts(nullptr, &n), E_POINTER);
    EXPECT_EQ(f->GetFrameCounts(&n, nullptr), E_POINTER);
    f->m_pInputPin->m_nReceived.store(17);
    f->m_pOutputPin->m_nDelivered.store(9);
    LONG nIn = 0, nOut = 0;
    EXPECT_EQ(f->GetFrameCounts(&nIn, &nOut), S_OK);
    EXPECT_EQ(nIn, 17);
    EXPECT_EQ(nOut, 9);
}

// StopCapture with no run active sets only the stop request; the next run clears it.
TEST_F(ControlTest, StopCaptureBeforeARun)
{
    RunOptions opt;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    EXPECT_EQ(run.f->StopCapture(), S_OK);
    EXPECT_EQ(run.Pin()->m_bStop.load(), 1);
    EXPECT_EQ(run.f->m_FileQueue.Count(), 0);
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    EXPECT_EQ(run.Pin()->m_bStop.load(), 0);
    FeedFrames(run.Pin(), run.maker, 1, 1);
    EXPECT_EQ(run.Pin()->m_nReceived.load(), 1);
}

// Stopped: the whole reset, queued files deleted with their handles.
TEST_F(ControlTest, ResetBufferWhenStopped)
{
    RunOptions opt;
    opt.nBufFrames = 4;
    CaptureRun run(m_dir, opt);
    FeedFrames(run.Pin(), run.maker, 1, 3, true);
    ASSERT_EQ(run.f.Filter()->Stop(), S_OK);
    ASSERT_EQ(run.f->m_FileQueue.Count(), 3);
    ASSERT_TRUE(m_dir.Exists(L"take(0)"));
    run.f->m_pOutputPin->m_nDelivered.store(5);

    EXPECT_EQ(run.f->ResetBuffer(), S_OK);
    EXPECT_EQ(run.f->m_FileQueue.Count(), 0);
    EXPECT_FALSE(m_dir.Exists(L"take(0)"));
    EXPECT_FALSE(m_dir.Exists(L"take(1)"));
    LONG nIn = -1, nOut = -1;
    ASSERT_EQ(run.f->GetFrameCounts(&nIn, &nOut), S_OK);
    EXPECT_EQ(nIn, 0);
    EXPECT_EQ(nOut, 0);
}

// During a run only the counters are cleared: the queue, the halves and the run's
// bookkeeping stay, and every captured frame still comes out.
TEST_F(ControlTest, ResetBufferDuringARunLosesNothing)
{
    RunOptions opt;
    opt.nBufFrames = 4;
    opt.bGate = true;
    CaptureRun run(m_dir, opt);
    ZVDVBufferInputPin *pPin = run.Pin();
    FeedFrames(pPin, run.maker, 1, 4); // 1 handed over (writer held), 2..4 filling
    EXPECT_EQ(run.f->ResetBuffer(), S_FALSE);
    EXPECT_EQ(pPin->m_nReceived.load(), 0);
    // The reset must not let Receive refill the half the writer still holds.
    FeedFrames(pPin, run.maker, 5, 6);
    EXPECT_EQ(pPin->GetBufferState().nActiveBuf, 2);
    EXPECT_EQ(pPin->GetBufferState().nFrames, 4u); // 2..5; 6 dropped
    run.OpenGate();
    ASSERT_TRUE(pPin->WaitHalfFree(10000));

    // A paused capture with a file cut and queued: still a run in progress.
    ASSERT_EQ(run.f->PauseCapture(), S_OK);
    FeedFrames(pPin, run.maker, 7, 7);
    ASSERT_TRUE(WaitUntil(10000, [&] { return run.f->m_FileQueue.Count() == 1; }));
    EXPECT_EQ(run.f->ResetBuffer(), S_FALSE);
    EXPECT_EQ(run.f->m_FileQueue.Count(), 1);

    QueuedRun q = run.StopAndDrain();
    ASSERT_TRUE(q.bEndMarker);
    EXPECT_EQ(q.files, (std::vector<std::vector<int>>{{1}, {}, {2, 3, 4, 5}}));

    // The run has ended and the queue was taken up to its end marker: the whole reset.
    ASSERT_TRUE(WaitWriterEnded(pPin));
    EXPECT_EQ(run.f->ResetBuffer(), S_OK);
}
