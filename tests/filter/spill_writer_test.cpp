// The spill writer: names, rotation, cuts at a pause, failed creations and writes, the
// files queued at a stop, and teardown orders that must never block.
#include "tests/filter/filter_fixture.h"

#include "capture/spill_writer.h"

#include <atomic>
#include <numeric>

using namespace zvft;

namespace {

class SpillWriterTest : public FilterTest {};

std::vector<int> Range(int first, int last)
{
    std::vector<int> v;
    for (int i = first; i <= last; ++i)
        v.push_back(i);
    return v;
}

constexpr LONG kFrame = 1000;

// nFrames frames of content, numbered from first, back to back.
std::vector<BYTE> Half(int first, DWORD nFrames)
{
    std::vector<BYTE> v(static_cast<size_t>(nFrames) * kFrame);
    for (DWORD i = 0; i < nFrames; ++i)
        FillFrame(v.data() + static_cast<size_t>(i) * kFrame, kFrame, first + static_cast<int>(i));
    return v;
}

std::vector<int> PopFrames(ZVDVBuffer *pFilter, ULONGLONG *pcb = nullptr)
{
    HANDLE h = pFilter->m_FileQueue.Pop();
    if (!h)
        return {-100}; // the end marker where a file was expected
    std::vector<int> frames = ReadSpillFrames(h, kFrame, pcb);
    CloseHandle(h);
    return frames;
}

// WriteFile stand-ins: fail outright, or write only part of the request.
// Mode 2 is a volume filling up as Wine reports it: one write that succeeds with 2.5
// frames written and no error, and every write after it failing with ERROR_DISK_FULL
// (mode 1 from then on).
std::atomic<int> g_nWriteMode{0}; // 0 real, 1 fail, 2 write 2.5 frames, then fail
BOOL WINAPI ScriptedWriteFile(HANDLE h, LPCVOID pv, DWORD cb, LPDWORD pcbWritten, LPOVERLAPPED po)
{
    switch (g_nWriteMode.load()) {
    case 1:
        *pcbWritten = 0;
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    case 2: {
        const DWORD cbPart = cb < 2 * kFrame + kFrame / 2 ? cb : 2 * kFrame + kFrame / 2;
        const BOOL b = WriteFile(h, pv, cbPart, pcbWritten, po);
        SetLastError(ERROR_SUCCESS);
        g_nWriteMode = 1;
        return b;
    }
    default:
        return WriteFile(h, pv, cb, pcbWritten, po);
    }
}

} // namespace

TEST(SpillNames, Table)
{
    const std::wstring longName(250, L'n');
    const std::wstring longDir(240, L'd');
    const struct {
        const wchar_t *label;
        std::wstring base;
        LONG nIndex;
        bool bOk;
        std::wstring name;
    } rows[] = {
        {L"directory and extension", L"e:\\cap\\take.avi", 7, true, L"e:\\cap\\take(7)"},
        {L"the default path", L"d:\\Default.dat", 0, true, L"d:\\Default(0)"},
        {L"no extension", L"C:\\a\\b", 2, true, L"C:\\a\\b(2)"},
        {L"dot in a directory", L"C:\\a.b\\c", 1, true, L"C:\\a.b\\c(1)"},
        {L"no directory", L"take.avi", 3, true, L"take(3)"},
        {L"drive only", L"d:take.avi", 1, true, L"d:take(1)"},
        {L"UNC path", L"\\\\srv\\share\\x.y", 12, true, L"\\\\srv\\share\\x(12)"},
        {L"large index", L"C:\\t.dat", 2147483647, true, L"C:\\t(2147483647)"},
        {L"name too long with its index", L"C:\\" + longName + L".dat", 123456, false, L""},
        {L"joined path too long", L"C:\\" + longDir + L"\\" + std::wstring(15, L'n') + L".x", 1, false, L""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        wchar_t wsz[MAX_PATH];
        EXPECT_EQ(ZvBuildSpillName(row.base.c_str(), row.nIndex, wsz), row.bOk);
        if (row.bOk) {
            EXPECT_EQ(std::wstring(wsz), row.name);
        }
    }
    wchar_t wsz[MAX_PATH];
    EXPECT_FALSE(ZvBuildSpillName(nullptr, 0, wsz));
}

// The writer names its file from the base path and m_nFileIndex, which then moves on;
// the file exists while its handle is open and is gone once the handle is closed.
TEST_F(SpillWriterTest, NamesTheFileAndFilesVanishOnClose)
{
    FilterRef f;
    ASSERT_EQ(f->SetFileNameW(m_dir.File(L"take.avi").c_str()), S_OK);
    f->m_pInputPin->m_nFileIndex.store(7);
    {
        SpillWriter w(f->m_pInputPin);
        const auto half = Half(1, 3);
        w.WriteHalf(half.data(), 3, kFrame);
        EXPECT_EQ(f->m_pInputPin->m_nFileIndex.load(), 8);
        EXPECT_TRUE(m_dir.Exists(L"take(7)"));
        EXPECT_FALSE(m_dir.Exists(L"take(7).avi"));
        w.PushCurrent();
    }
    ASSERT_EQ(f->m_FileQueue.Count(), 1);
    HANDLE h = f->m_FileQueue.Pop();
    EXPECT_EQ(ReadSpillFrames(h, kFrame), Range(1, 3));
    EXPECT_TRUE(m_dir.Exists(L"take(7)"));
    CloseHandle(h);
    EXPECT_FALSE(m_dir.Exists(L"take(7)"));
}

// Hand-overs of 64 frames: the fifth still goes into the first file (256 frames before
// it), the sixth pushes it with 320 frames and opens the second.
TEST_F(SpillWriterTest, RotatesAfter300FramesAtTheNextHandOver)
{
    FilterRef f;
    ASSERT_EQ(f->SetFileNameW(m_dir.File(L"take.avi").c_str()), S_OK);
    SpillWriter w(f->m_pInputPin);
    for (int k = 0; k < 5; ++k) {
        const auto half = Half(1 + 64 * k, 64);
        w.WriteHalf(half.data(), 64, kFrame);
        EXPECT_EQ(f->m_FileQueue.Count(), 0) << "hand-over " << k + 1;
    }
    EXPECT_EQ(w.FramesInFile(), 320u);
    const auto sixth = Half(321, 64);
    w.WriteHalf(sixth.data(), 64, kFrame);
    ASSERT_EQ(f->m_FileQueue.Count(), 1);
    EXPECT_EQ(w.FramesInFile(), 64u);
    w.PushCurrent();
    ULONGLONG cb = 0;
    EXPECT_EQ(PopFrames(f.Get(), &cb), Range(1, 320));
    EXPECT_EQ(cb, 320ull * kFrame);
    EXPECT_EQ(PopFrames(f.Get()), Range(321, 384));
}

TEST_F(SpillWriterTest, PauseCutsTheCurrentFile)
{
    FilterRef f;
    ASSERT_EQ(f->SetFileNameW(m_dir.File(L"take.avi").c_str()), S_OK);
    SpillWriter w(f->m_pInputPin);

    // Before the first hand-over: the run's first file is opened, nothing pushed.
    w.CutAtPause();
    EXPECT_EQ(f->m_FileQueue.Count(), 0);
    HANDLE hFirst = w.CurrentFile();
    EXPECT_NE(hFirst, nullptr);
    EXPECT_EQ(w.FramesInFile(), 0u);
    // An empty current file is not cut again.
    w.CutAtPause();
    EXPECT_EQ(w.CurrentFile(), hFirst);
    EXPECT_EQ(f->m_pInputPin->m_nFileIndex.load(), 1);

    // 120 frames, then a pause: that file goes out with them.
    const auto a = Half(1, 64), b = Half(65, 56);
    w.WriteHalf(a.data(), 64, kFrame);
    w.WriteHalf(b.data(), 56, kFrame);
    EXPECT_EQ(w.CurrentFile(), hFirst);
    w.CutAtPause();
    ASSERT_EQ(f->m_FileQueue.Count(), 1);
    EXPECT_NE(w.CurrentFile(), hFirst);
    EXPECT_EQ(w.FramesInFile(), 0u);
    EXPECT_EQ(PopFrames(f.Get()), Range(1, 120));
}

// A spill file that cannot be created gets no frames and is not queued; the next
// hand-over tries a new name.
TEST_F(SpillWriterTest, FailedCreationIsNotQueued)
{
    FilterRef f;
    ZVDVBufferInputPin *pPin = f->m_pInputPin;

    // A directory that does not exist.
    ASSERT_EQ(f->SetFileNameW(m_dir.File(L"missing\\take.avi").c_str()), S_OK);
    {
        SpillWriter w(pPin);
        const auto half = Half(1, 2);
        w.WriteHalf(half.data(), 2, kFrame);
        EXPECT_EQ(w.CurrentFile(), nullptr);
        w.PushCurrent();
        EXPECT_EQ(f->m_FileQueue.Count(), 0);
        EXPECT_EQ(pPin->m_nFileIndex.load(), 1);

        // The path becomes valid: the next hand-over opens take(0) and writes.
        ASSERT_EQ(f->SetFileNameW(m_dir.File(L"take.avi").c_str()), S_OK);
        const auto next = Half(3, 2);
        w.WriteHalf(next.data(), 2, kFrame);
        EXPECT_NE(w.CurrentFile(), nullptr);
        EXPECT_TRUE(m_dir.Exists(L"take(0)"));
        w.PushCurrent();
    }
    ASSERT_EQ(f->m_FileQueue.Count(), 1);
    EXPECT_EQ(PopFrames(f.Get()), Range(3, 4));
}

// A spill name that is taken by something the writer cannot replace (a file held open
// by another capture or a scanner, a directory): the writer takes the next index, so
// the hand-over keeps its frames.
TEST_F(SpillWriterTest, TakenNamesAreSkippedForTheNextIndex)
{
    // (A read-only file of that name is no such case here: as root, Wine replaces it.)
    const struct {
        const char *label;
        int nTaken;      // take(0) .. take(nTaken - 1) are taken
        bool bDirectory; // by directories, else by files held open without sharing
    } rows[] = {
        {"four files held open", 4, false},
        {"a directory", 1, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        std::vector<HANDLE> held;
        for (int i = 0; i < row.nTaken; ++i) {
            const std::wstring name = dir.File((L"take(" + std::to_wstring(i) + L")").c_str());
            if (row.bDirectory) {
                ASSERT_TRUE(CreateDirectoryW(name.c_str(), nullptr));
            } else {
                HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_FLAG_DELETE_ON_CLOSE, nullptr);
                ASSERT_NE(h, INVALID_HANDLE_VALUE);
                held.push_back(h);
            }
        }
        FilterRef f;
        ZVDVBufferInputPin *pPin = f->m_pInputPin;
        ASSERT_EQ(f->SetFileNameW(dir.File(L"take.avi").c_str()), S_OK);
        {
            SpillWriter w(pPin);
            const auto a = Half(10, 1), b = Half(11, 1);
            w.WriteHalf(a.data(), 1, kFrame);
            EXPECT_NE(w.CurrentFile(), nullptr) << "the hand-over was dropped";
            EXPECT_EQ(pPin->m_nFileIndex.load(), row.nTaken + 1);
            EXPECT_TRUE(dir.Exists((L"take(" + std::to_wstring(row.nTaken) + L")").c_str()));
            w.WriteHalf(b.data(), 1, kFrame);
            w.PushCurrent();
        }
        for (HANDLE h : held)
            CloseHandle(h);
        EXPECT_EQ(f->m_FileQueue.Count(), 1);
        if (f->m_FileQueue.Count() == 1) {
            EXPECT_EQ(PopFrames(f.Get()), Range(10, 11));
        }
        if (row.bDirectory)
            RemoveDirectoryW(dir.File(L"take(0)").c_str());
    }
}

// A file already at the next spill name that nobody holds (left by someone else, or
// a capture in another Wine prefix, whose open files this process cannot see) is never
// replaced: it stays as it was, and the run takes the next name. Replacing it gave two
// captures on one base path each other's frames, and counted no loss.
TEST_F(SpillWriterTest, ExistingFileAtTheNextNameIsLeftIntact)
{
    const std::wstring other = m_dir.File(L"take(0)");
    const char kTheirs[] = "frames of another capture";
    {
        HANDLE h = CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD cb = 0;
        ASSERT_TRUE(WriteFile(h, kTheirs, sizeof kTheirs, &cb, nullptr));
        CloseHandle(h);
    }
    FilterRef f;
    ZVDVBufferInputPin *pPin = f->m_pInputPin;
    ASSERT_EQ(f->SetFileNameW(m_dir.File(L"take.avi").c_str()), S_OK);
    {
        SpillWriter w(pPin);
        const auto a = Half(20, 2);
        w.WriteHalf(a.data(), 2, kFrame);
        EXPECT_NE(w.CurrentFile(), nullptr) << "the hand-over was dropped";
        EXPECT_EQ(pPin->m_nFileIndex.load(), 2) << "take(0) was not passed over";
        EXPECT_TRUE(m_dir.Exists(L"take(1)"));
        w.PushCurrent();
    }
    ASSERT_EQ(f->m_FileQueue.Count(), 1);
    EXPECT_EQ(PopFrames(f.Get()), Range(20, 21));
    EXPECT_FALSE(m_dir.Exists(L"take(1)")) << "the run's own file is deleted on close";

    // The other file: still there, its bytes as they were.
    HANDLE h = CreateFileW(other.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the file at take(0) is gone";
    char ab[64] = {};
    DWORD cb = 0;
    EXPECT_TRUE(ReadFile(h, ab, sizeof ab, &cb, nullptr));
    CloseHandle(h);
    EXPECT_EQ(cb, sizeof kTheirs);
    EXPECT_STREQ(ab, kTheirs);
    DeleteFileW(other.c_str());
}

// The skip is bounded: with the next 16 names all held open the hand-over is given up
// (not queued) after 16 tries, and the next one goes on from the index after them. A
// name that is merely missing its directory is not skipped at all.
TEST_F(SpillWriterTest, SkippingTakenNamesIsBounded)
{
    FilterRef f;
    ZVDVBufferInputPin *pPin = f->m_pInputPin;
    ASSERT_EQ(f->SetFileNameW(m_dir.File(L"take.avi").c_str()), S_OK);
    std::vector<HANDLE> held;
    for (int i = 0; i < 16; ++i) {
        HANDLE h = CreateFileW(m_dir.File((L"take(" + std::to_wstring(i) + L")").c_str()).c_str(),
                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        held.push_back(h);
    }
    {
        SpillWriter w(pPin);
        const auto a = Half(1, 1), b = Half(2, 1);
        w.WriteHalf(a.data(), 1, kFrame);
        EXPECT_EQ(w.CurrentFile(), nullptr);
        EXPECT_EQ(pPin->m_nFileIndex.load(), 16);
        w.WriteHalf(b.data(), 1, kFrame);
        EXPECT_NE(w.CurrentFile(), nullptr);
        EXPECT_TRUE(m_dir.Exists(L"take(16)"));
        w.PushCurrent();
    }
    for (HANDLE h : held)
        CloseHandle(h);
    ASSERT_EQ(f->m_FileQueue.Count(), 1);
    EXPECT_EQ(PopFrames(f.Get()), std::vector<int>{2});

    ASSERT_EQ(f->SetFileNameW(m_dir.File(L"missing\\take.avi").c_str()), S_OK);
    {
        SpillWriter w(pPin);
        const auto a = Half(1, 1);
        w.WriteHalf(a.data(), 1, kFrame);
        EXPECT_EQ(w.CurrentFile(), nullptr);
        EXPECT_EQ(pPin->m_nFileIndex.load(), 1) << "one name tried for a missing directory";
    }
}

// The stop's flush file takes the next free name too: the frames of the filling half
// are kept when the name after the current file's is held open.
TEST_F(SpillWriterTest, FlushFileSkipsATakenName)
{
    CaptureRun run(m_dir, RunOptions());
    HANDLE hHeld = CreateFileW(m_dir.File(L"take(1)").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
    FeedFrames(run.Pin(), run.maker, 1, 3, true); // take(0) holds 1 and 2, 3 is filling
    QueuedRun q = run.StopAndDrain();
    CloseHandle(hHeld);
    ASSERT_TRUE(q.bEndMarker);
    EXPECT_EQ(q.files, (std::vector<std::vector<int>>{{1, 2}, {3}}));
    EXPECT_EQ(run.Pin()->m_nFileIndex.load(), 3);
}

// The longest base path that is accepted in this directory: its names fit up to the
// index's wrap from 2147483647 to -2147483648, so no hand-over of a long run is lost to
// a name that grew too long. One character more is refused.
TEST_F(SpillWriterTest, LongestAcceptedPathWorksAcrossTheIndexWrap)
{
    const size_t cchDir = m_dir.Path().size() + 1;
    ASSERT_LT(cchDir, 200u);
    const size_t cchName = 259 - 13 - cchDir; // joined with "(-2147483648)": 259 characters
    const std::wstring base = m_dir.Path() + L"\\" + std::wstring(cchName, L'n') + L".dat";
    FilterRef f;
    ZVDVBufferInputPin *pPin = f->m_pInputPin;
    EXPECT_EQ(f->SetFileNameW((m_dir.Path() + L"\\" + std::wstring(cchName + 1, L'n') + L".dat").c_str()),
              HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    ASSERT_EQ(f->SetFileNameW(base.c_str()), S_OK);
    pPin->m_nFileIndex.store(2147483646);
    {
        SpillWriter w(pPin);
        for (int k = 0; k < 4; ++k) {
            const auto half = Half(1 + 300 * k, 300); // each hand-over fills a file
            w.WriteHalf(half.data(), 300, kFrame);
            EXPECT_NE(w.CurrentFile(), nullptr) << "hand-over " << k + 1;
        }
        w.PushCurrent();
    }
    EXPECT_EQ(pPin->m_nFileIndex.load(), -2147483646);
    ASSERT_EQ(f->m_FileQueue.Count(), 4);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(PopFrames(f.Get()), Range(1 + 300 * k, 300 * (k + 1)));
    }
}

// The spill directory's check must never need more room than the spill names: its
// probe was a 30-character name, so a base path of 241 to 254 characters, whose spill
// names fit, made every run report its directory unusable (error 206) and 0 s left.
// The probe fits wherever the shortest spill name ("(0)" after the directory) fits.
TEST_F(SpillWriterTest, DirectoryCheckFitsWhereSpillNamesFit)
{
    const struct {
        size_t cchDir; // with its trailing backslash
        DWORD dwResult;
    } rows[] = {
        {259 - 13, 0},                         // the longest accepted base path's directory
        {259 - 3, 0},                          // room for "(0)" only
        {259 - 2, ERROR_FILENAME_EXCED_RANGE}, // no spill name fits there
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.cchDir);
        const zvtest::DeepDirectory deep(m_dir.Path(), row.cchDir);
        ASSERT_TRUE(deep.Made(row.cchDir)) << "could not make the directory";
        EXPECT_EQ(ZvCheckSpillDirectory(deep.Path().c_str()), row.dwResult);
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW fd;
        HANDLE hFind = FindFirstFileW((deep.Path() + L"*").c_str(), &fd);
        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    names.push_back(fd.cFileName);
            } while (FindNextFileW(hFind, &fd));
            FindClose(hFind);
        }
        EXPECT_TRUE(names.empty()) << "the probe was left behind";
    }
}

// A base path of the longest length SetFileNameW accepts (259 characters: a directory
// that leaves room for "(-2147483648)", then an empty name and an extension): the run
// finds its directory usable, measures the volume and writes its spill files there.
TEST_F(SpillWriterTest, LongestAcceptedBasePathRunsWithoutADirectoryError)
{
    const size_t cchDir = 259 - 13;
    const zvtest::DeepDirectory deep(m_dir.Path(), cchDir);
    ASSERT_TRUE(deep.Made(cchDir));
    const std::wstring base = deep.Path() + L"." + std::wstring(12, L'x');
    ASSERT_EQ(base.size(), 259u);
    RunOptions opt;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    ASSERT_EQ(run.Filter()->SetFileNameW(base.c_str()), S_OK);
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    ZVDVBUFFER_STATS s;
    s.cbSize = sizeof s;
    ASSERT_EQ(static_cast<IZVDVBuffer3 *>(run.Filter())->GetStatistics(&s), S_OK);
    EXPECT_EQ(s.dwLastWriteError, 0u) << "the directory was found unusable";
    EXPECT_GT(s.nSpillFreeBytes, 0u) << "the volume was not measured";
    FeedFrames(run.Pin(), run.maker, 1, 3, true); // frames 1 and 2 handed over
    EXPECT_NE(GetFileAttributesW((deep.Path() + L"(0)").c_str()), INVALID_FILE_ATTRIBUTES);
    QueuedRun q = run.StopAndDrain();
    ASSERT_TRUE(q.bEndMarker);
    EXPECT_EQ(q.files, (std::vector<std::vector<int>>{{1, 2}, {3}}));
    ASSERT_EQ(static_cast<IZVDVBuffer3 *>(run.Filter())->GetStatistics(&s), S_OK);
    EXPECT_EQ(s.nWriteFailures, 0u);
}

// A failed or short write keeps the file on frame boundaries: whole frames that made
// it stay and the partial one is cut. The file goes to the output side at the next
// hand-over (on a full disk its space only returns once it has been read), and the
// next file takes intact frames again.
TEST_F(SpillWriterTest, FailedAndShortWritesKeepWholeFramesAndRotate)
{
    const struct {
        const char *label;
        int nMode;
        std::vector<int> first; // frames of the file the failing write went to
    } rows[] = {
        {"write fails", 1, {1, 2}},
        {"short write of 2.5 frames", 2, {1, 2, 5, 6}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        FilterRef f;
        ASSERT_EQ(f->SetFileNameW(m_dir.File(L"take.avi").c_str()), S_OK);
        f->m_pInputPin->m_pfnWriteFile = ScriptedWriteFile;
        {
            SpillWriter w(f->m_pInputPin);
            const auto a = Half(1, 2), b = Half(5, 4), c = Half(9, 1);
            g_nWriteMode = 0;
            w.WriteHalf(a.data(), 2, kFrame);
            g_nWriteMode = row.nMode;
            w.WriteHalf(b.data(), 4, kFrame);
            EXPECT_EQ(w.FramesInFile(), 6u) << "counted with every frame handed to it";
            // The error the host is told is the full disk's, for the short write too:
            // the rest, tried once, names it.
            EXPECT_EQ(f->m_pInputPin->m_Stats.dwLastWriteError.load(), static_cast<DWORD>(ERROR_DISK_FULL));
            EXPECT_EQ(f->m_pInputPin->m_Stats.nWriteFailures.load(), 1u);
            g_nWriteMode = 0;
            w.WriteHalf(c.data(), 1, kFrame);
            EXPECT_EQ(w.FramesInFile(), 1u) << "the next hand-over opened a new file";
            w.PushCurrent();
        }
        ULONGLONG cb = 0;
        EXPECT_EQ(PopFrames(f.Get(), &cb), row.first);
        EXPECT_EQ(cb, row.first.size() * static_cast<ULONGLONG>(kFrame));
        EXPECT_EQ(PopFrames(f.Get(), &cb), std::vector<int>{9});
        EXPECT_EQ(cb, static_cast<ULONGLONG>(kFrame));
    }
}

// A lasting write failure (a full disk, a volume gone) with one-frame hand-overs and
// nobody reading, the queue holding two files: the empty file is kept and tried again
// at every hand-over instead of being queued, so the queue does not fill, the writer
// never blocks in its push and every half is given back. Once writes succeed again
// the frames go into that same file.
TEST_F(SpillWriterTest, LastingWriteFailureQueuesNoEmptyFiles)
{
    RunOptions opt;
    opt.nFileCount = 2;
    CaptureRun run(m_dir, opt);
    ZVDVBufferInputPin *pPin = run.Pin();
    pPin->m_pfnWriteFile = ScriptedWriteFile;
    g_nWriteMode = 1;
    FeedFrames(pPin, run.maker, 1, 9, true); // hand-overs of 1 .. 8 fail
    g_nWriteMode = 0;
    EXPECT_EQ(run.f->m_FileQueue.Count(), 0) << "empty spill files were queued";
    if (HasFatalFailure())
        return;
    ASSERT_EQ(run.f->PauseCapture(), S_OK);
    FeedFrames(pPin, run.maker, 10, 10); // the pause point: nothing written yet, so no cut
    ASSERT_EQ(run.f->ResumeCapture(), S_OK);
    FeedFrames(pPin, run.maker, 11, 13, true); // 9 (filling at the pause), 11 and 12 written
    EXPECT_EQ(run.f->m_FileQueue.Count(), 0);
    QueuedRun q = run.StopAndDrain();
    ASSERT_TRUE(q.bEndMarker);
    EXPECT_EQ(q.files, (std::vector<std::vector<int>>{{9, 11, 12}, {13}}));
    EXPECT_EQ(pPin->m_nFileIndex.load(), 2) << "one file for the whole failure, then the flush file";
}

// What the queue holds after StopCapture, in order: the current file, the flush file
// when the filling half held frames, then the end marker.
TEST_F(SpillWriterTest, StopCases)
{
    const struct Case {
        const char *label;
        bool bGate;
        void (*act)(CaptureRun &);
        std::vector<std::vector<int>> files;
    } cases[] = {
        {"10 frames in the filling half",
         true,
         [](CaptureRun &r) {
             FeedFrames(r.Pin(), r.maker, 1, 11); // 1 handed over, 2..11 filling
             r.OpenGate();
             ASSERT_TRUE(r.Pin()->WaitHalfFree(10000));
         },
         {{1}, Range(2, 11)}},
        {"nothing received", false, [](CaptureRun &) {}, {}},
        {"one frame, no hand-over", false, [](CaptureRun &r) { FeedFrames(r.Pin(), r.maker, 1, 1); }, {{1}}},
        {"pause, then stop while paused, without a hand-over between",
         false,
         [](CaptureRun &r) {
             FeedFrames(r.Pin(), r.maker, 1, 2, true); // file 0 holds 1, 2 is filling
             ASSERT_EQ(r.f->PauseCapture(), S_OK);
             FeedFrames(r.Pin(), r.maker, 3, 3); // the pause point: file 0 is cut
             ASSERT_TRUE(WaitUntil(10000, [&] { return r.f->m_FileQueue.Count() == 1; }));
         },
         {{1}, {}, {2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RunOptions opt;
        opt.bGate = c.bGate;
        CaptureRun run(m_dir, opt);
        c.act(run);
        if (HasFatalFailure())
            return;
        QueuedRun q = run.StopAndDrain();
        EXPECT_TRUE(q.bEndMarker);
        EXPECT_EQ(q.files, c.files);
        EXPECT_TRUE(WaitWriterEnded(run.Pin()));
        EXPECT_EQ(run.f->m_FileQueue.Count(), 0);
    }
}

// A stop that comes while a Receive is past its stop test: the writer leaves its loop
// with nothing handed over, then that Receive hands the filling half over and starts
// the other. The final flush writes the handed-over frames first, so none is lost.
TEST_F(SpillWriterTest, HandOverAfterTheWriterSawTheStopIsFlushedFirst)
{
    CaptureRun run(m_dir, RunOptions());
    ZVDVBufferInputPin *pPin = run.Pin();
    FeedFrames(pPin, run.maker, 1, 1); // the filling half holds frame 1

    HANDLE hEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FakeSample held(S_OK); // frame 999
    held.HoldInGetPointer(hEntered, hRelease);
    struct Ctx {
        ZVDVBufferInputPin *pPin;
        FakeSample *pSample;
        HRESULT hr;
    } ctx{pPin, &held, E_FAIL};
    HANDLE hThread = CreateThread(
        nullptr, 0,
        [](LPVOID pv) WINAPI -> DWORD {
            auto *c = static_cast<Ctx *>(pv);
            c->hr = c->pPin->Receive(c->pSample);
            return 0;
        },
        &ctx, 0, nullptr);
    ASSERT_TRUE(hThread);
    EXPECT_EQ(WaitForSingleObject(hEntered, 10000), WAIT_OBJECT_0);

    ASSERT_EQ(run.f->StopCapture(), S_OK);
    Sleep(200); // the writer wakes, sees the stop and waits for the receive lock
    SetEvent(hRelease);
    EXPECT_EQ(WaitForSingleObject(hThread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ctx.hr, S_OK);
    CloseHandle(hThread);
    CloseHandle(hEntered);
    CloseHandle(hRelease);

    QueuedRun q = DrainQueue(run.f.Get(), kFrame);
    ASSERT_TRUE(q.bEndMarker);
    EXPECT_EQ(q.files, (std::vector<std::vector<int>>{{1, 999}}));
    EXPECT_TRUE(WaitWriterEnded(pPin));
}

// A half handed over just before a pause is written and given back before the cut, so
// frames before the pause go out with the cut file and the halves still switch later.
TEST_F(SpillWriterTest, HandOverPendingAtAPauseIsWrittenFirst)
{
    RunOptions opt;
    opt.bGate = true;
    CaptureRun run(m_dir, opt);
    ZVDVBufferInputPin *pPin = run.Pin();
    FeedFrames(pPin, run.maker, 1, 2); // frame 1 handed over; the writer waits at the gate
    ASSERT_EQ(run.f->PauseCapture(), S_OK);
    FeedFrames(pPin, run.maker, 3, 3); // paused frame: wakes the writer again
    run.OpenGate();
    ASSERT_TRUE(pPin->WaitHalfFree(10000));
    ASSERT_TRUE(WaitUntil(10000, [&] { return run.f->m_FileQueue.Count() == 1; }));

    ASSERT_EQ(run.f->ResumeCapture(), S_OK); // no time codes: resumes at once
    FeedFrames(pPin, run.maker, 4, 4);
    EXPECT_EQ(pPin->GetBufferState().nFullFrames, 1); // the halves switched again
    ASSERT_TRUE(pPin->WaitHalfFree(10000));

    QueuedRun q = run.StopAndDrain();
    ASSERT_TRUE(q.bEndMarker);
    EXPECT_EQ(q.files, (std::vector<std::vector<int>>{{1}, {2}, {4}}));
}

// Pause, Run, Pause: the second Pause ends the capture (the writer pushes its file,
// flushes and queues the end marker) without waiting for anything.
TEST_F(SpillWriterTest, PauseFromRunningEndsTheCapture)
{
    CaptureRun run(m_dir, RunOptions());
    FeedFrames(run.Pin(), run.maker, 1, 3, true);
    ASSERT_EQ(run.f.Filter()->Run(0), S_OK);
    FeedFrames(run.Pin(), run.maker, 4, 4, true);
    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    EXPECT_EQ(run.Pin()->m_bStop.load(), 1);
    FeedFrames(run.Pin(), run.maker, 5, 5); // ignored from now on
    QueuedRun q = DrainQueue(run.f.Get(), kFrame);
    ASSERT_TRUE(q.bEndMarker);
    EXPECT_EQ(q.files, (std::vector<std::vector<int>>{{1, 2, 3}, {4}}));
    EXPECT_TRUE(WaitWriterEnded(run.Pin()));
}

// Stop from paused without Run: the writer had no stop request; deactivation gives it
// one and waits for it. The next run's Pause empties the queue, deleting its files.
TEST_F(SpillWriterTest, StopWithoutAStopRequestEndsTheWriter)
{
    CaptureRun run(m_dir, RunOptions());
    FeedFrames(run.Pin(), run.maker, 1, 3, true);
    HRESULT hr = E_FAIL;
    ASSERT_TRUE(CallWithin(10000, [&] { hr = run.f.Filter()->Stop(); }));
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(WaitWriterEnded(run.Pin(), 0));
    EXPECT_EQ(run.f->m_FileQueue.Count(), 3); // current file, flush file, end marker
    EXPECT_TRUE(m_dir.Exists(L"take(0)"));
    EXPECT_TRUE(m_dir.Exists(L"take(1)"));

    ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
    EXPECT_EQ(run.f->m_FileQueue.Count(), 0);
    EXPECT_FALSE(m_dir.Exists(L"take(0)"));
    EXPECT_FALSE(m_dir.Exists(L"take(1)"));
}

// A queue of capacity 1, full, and a writer blocked pushing into it with nobody reading:
// the filter's Stop still completes, and the file that could not be queued is deleted.
TEST_F(SpillWriterTest, FullQueueOfOneNeverBlocksTheStop)
{
    RunOptions opt;
    opt.nFileCount = 1;
    CaptureRun run(m_dir, opt);
    ASSERT_EQ(run.f->m_FileQueue.Capacity(), 1);
    ZVDVBufferInputPin *pPin = run.Pin();
    FeedFrames(pPin, run.maker, 1, 2, true);
    ASSERT_EQ(run.f->PauseCapture(), S_OK);
    FeedFrames(pPin, run.maker, 3, 3); // cut: take(0) fills the queue, take(1) opened
    ASSERT_TRUE(WaitUntil(10000, [&] { return run.f->m_FileQueue.Count() == 1; }));
    ASSERT_EQ(run.f->ResumeCapture(), S_OK);
    FeedFrames(pPin, run.maker, 4, 4, true);
    ASSERT_EQ(run.f->StopCapture(), S_OK); // the writer now blocks pushing take(1)
    EXPECT_FALSE(WaitWriterEnded(pPin, 300));

    IBaseFilter *pFilter = run.f.Filter();
    ASSERT_TRUE(CallWithin(10000, [&] { pFilter->Stop(); }));
    EXPECT_TRUE(WaitWriterEnded(pPin, 0));
    EXPECT_TRUE(m_dir.Exists(L"take(0)"));  // still queued
    EXPECT_FALSE(m_dir.Exists(L"take(1)")); // given up: closed and deleted
    EXPECT_FALSE(m_dir.Exists(L"take(2)"));
    ASSERT_EQ(pFilter->Pause(), S_OK); // a new run empties the queue
    EXPECT_FALSE(m_dir.Exists(L"take(0)"));
    EXPECT_FALSE(m_dir.Exists(L"take(1)"));
}

// Activations in a row: each has one writer, which has ended when Stop returns; the
// bookkeeping restarts, the spill numbering goes on.
TEST_F(SpillWriterTest, RepeatedRunsEachEndTheirWriter)
{
    RunOptions opt;
    opt.bPause = false;
    CaptureRun run(m_dir, opt);
    IBaseFilter *pFilter = run.f.Filter();
    ZVDVBufferInputPin *pPin = run.Pin();
    for (int k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(pFilter->Pause(), S_OK);
        EXPECT_EQ(pPin->m_nReceived.load(), 0);
        EXPECT_EQ(pPin->m_bStop.load(), 0);
        FeedFrames(pPin, run.maker, 1, 2, true);
        if (k % 2)
            run.f->StopCapture();
        ASSERT_TRUE(CallWithin(10000, [&] { pFilter->Stop(); }));
        EXPECT_TRUE(WaitWriterEnded(pPin, 0));
    }
    // Two spill files per run: numbers 0..39, the last run's still queued.
    EXPECT_EQ(pPin->m_nFileIndex.load(), 40);
    EXPECT_TRUE(m_dir.Exists(L"take(38)"));
    EXPECT_TRUE(m_dir.Exists(L"take(39)"));
}

// The last release of a filter that was never stopped: its writer is ended, no hang.
TEST_F(SpillWriterTest, ReleaseWhileActiveEndsTheWriter)
{
    CaptureRun run(m_dir, RunOptions());
    FeedFrames(run.Pin(), run.maker, 1, 3, true);
    // Let go of the source's side of the connection only, so nothing holds the filter.
    run.conn.SourcePin()->Disconnect();
    ULONG cRef = 1;
    ASSERT_TRUE(CallWithin(10000, [&] { cRef = run.f.Release(); }));
    EXPECT_EQ(cRef, 0u);
    EXPECT_FALSE(m_dir.Exists(L"take(0)"));
    EXPECT_FALSE(m_dir.Exists(L"take(1)"));
}
