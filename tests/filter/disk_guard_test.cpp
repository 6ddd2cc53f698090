// The disk guard in the spill writer, hand-over by hand-over: the settings in force, a
// limit reached exactly (the hand-over that would pass it is not written, its frames are
// counted with their reason and in the drop list, and the file written so far goes to
// the output side), and spilling resumed once the output side has deleted a file. The
// test stands for the output side: it takes the queued files and closes them, counting
// them as the output pin does.
#include "tests/filter/filter_fixture.h"

#include <strmif.h>

#include <cstring>
#include <vector>

using namespace zvft;

namespace {

class DiskGuardTest : public FilterTest {};

constexpr ULONGLONG kMB = 1024 * 1024;

// Takes the next queued spill file and closes it, as the output pin does once it has
// read it; its frame count, -1 when none is queued (or it is the end marker).
int ConsumeOneFile(ZVDVBuffer *pFilter, LONG lFrameSize)
{
    if (pFilter->m_FileQueue.Count() == 0)
        return -1;
    HANDLE h = pFilter->m_FileQueue.Pop(); // never waits while Count() is positive
    if (!h)
        return -1;
    const int n = static_cast<int>(ReadSpillFrames(h, lFrameSize).size());
    pFilter->m_pInputPin->m_Stats.NoteSpillClosed(h);
    CloseHandle(h);
    return n;
}

} // namespace

// "SpillReserveMB" and "SpillLimitMB" as the figures report them in force: read at
// activation, a negative value counting as absent.
TEST_F(DiskGuardTest, SettingsInForce)
{
    struct Row {
        const char *label;
        int nReserve; // -1000: absent
        int nLimit;   // -1000: absent
        ULONGLONG cbReserve;
        ULONGLONG cbLimit;
    };
    const Row rows[] = {
        {"absent", -1000, -1000, 1024 * kMB, 0},
        {"both set", 16, 8, 16 * kMB, 8 * kMB},
        {"no reserve", 0, -1000, 0, 0},
        {"negative", -5, -1, 1024 * kMB, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        DeleteHostKeys();
        if (row.nReserve != -1000)
            SetRegValue(HKEY_CURRENT_USER, "SpillReserveMB", row.nReserve);
        if (row.nLimit != -1000)
            SetRegValue(HKEY_CURRENT_USER, "SpillLimitMB", row.nLimit);
        RunOptions opt;
        CaptureRun run(m_dir, opt);
        const ZVDVBUFFER_STATS s = Stats(run.Filter());
        EXPECT_EQ(s.nSpillReserveBytes, row.cbReserve);
        EXPECT_EQ(s.nSpillLimitBytes, row.cbLimit);
        EXPECT_GT(s.nSpillFreeBytes, 0u) << "measured at activation";
        EXPECT_EQ(s.dwSpillFlags & ZVDVBUFFER_SPILL_FREE_UNKNOWN, 0u);
        EXPECT_EQ(s.dwLastWriteError, 0u);
        EXPECT_EQ(s.nSpillBytes, 0u);
    }
}

// A 1 MB limit and 1000-byte frames, one frame per hand-over: 1048 frames fit. The
// next hand-overs are not written and count as held back by the guard (not as failed
// writes), as dropped for IAMDroppedFrames and in the drop list; the file written so
// far is queued at once. Once the output side has deleted a 300-frame file, hand-overs
// are written again, and the room under the limit is what the time left is made of.
TEST_F(DiskGuardTest, LimitHoldsBackExactlyWhatWouldPassIt)
{
    SetRegValue(HKEY_CURRENT_USER, "SpillLimitMB", 1);
    RunOptions opt;
    CaptureRun run(m_dir, opt);
    ZVDVBufferInputPin *pPin = run.Pin();

    // Frame N is handed over when frame N+1 arrives: 1100 frames hand over 1099.
    FeedFrames(pPin, run.maker, 1, 1100, true);
    ZVDVBUFFER_STATS s = Stats(run.Filter());
    EXPECT_EQ(s.nStored, 1100u);
    EXPECT_EQ(s.nBytesWritten, 1048000u);
    EXPECT_EQ(s.nReserveLost, 51u);
    EXPECT_EQ(s.nWriteLost, 0u);
    EXPECT_EQ(s.nWriteFailures, 0u);
    EXPECT_EQ(s.nSpillBytes, 1048000u);
    EXPECT_EQ(s.nPeakSpillBytes, 1048000u);
    EXPECT_EQ(s.nSpillSecondsLeft, 0u) << "576 bytes left: not a frame";
    EXPECT_EQ(s.nFilesQueued, 4u) << "three full files and the one cut by the guard";
    zv::ComPtr<IAMDroppedFrames> pDropped;
    ASSERT_EQ(run.f.Filter()->QueryInterface(IID_IAMDroppedFrames, pDropped.AssignVoid()), S_OK);
    long nDropped = -1, nNotDropped = -1;
    EXPECT_EQ(pDropped->GetNumDropped(&nDropped), S_OK);
    EXPECT_EQ(pDropped->GetNumNotDropped(&nNotDropped), S_OK);
    EXPECT_EQ(nDropped, 51);
    EXPECT_EQ(nNotDropped, 1049) << "written, and the frame in the filling half";
    std::vector<long> a(60, -1);
    long n = 0;
    EXPECT_EQ(pDropped->GetDroppedInfo(static_cast<long>(a.size()), a.data(), &n), S_OK);
    ASSERT_EQ(n, 51);
    for (long i = 0; i < n; ++i)
        EXPECT_EQ(a[static_cast<size_t>(i)], 1048 + i);

    // The output side reads and deletes the first file: 300000 bytes come back.
    EXPECT_EQ(ConsumeOneFile(run.Filter(), opt.lFrameSize), 300);
    s = Stats(run.Filter());
    EXPECT_EQ(s.nSpillBytes, 748000u);
    // 300576 bytes of room: 300 frames, at 30000/1001 frames a second 10 s.
    EXPECT_EQ(s.nSpillSecondsLeft, 300576u * 1001u / (1000u * 30000u));
    FeedFrames(pPin, run.maker, 1101, 1110, true);
    s = Stats(run.Filter());
    EXPECT_EQ(s.nReserveLost, 51u) << "written again once there was room";
    EXPECT_EQ(s.nBytesWritten, 1058000u);
    EXPECT_EQ(s.nPeakSpillBytes, 1048000u);

    // The rest of the run: the files in the order written, frames 1049 to 1099 missing.
    QueuedRun q = run.StopAndDrain();
    ASSERT_TRUE(q.bEndMarker);
    std::vector<int> all;
    for (const auto &file : q.files)
        all.insert(all.end(), file.begin(), file.end());
    ASSERT_EQ(all.size(), 300u + 300u + 148u + 11u);
    EXPECT_EQ(all[747], 1048);
    EXPECT_EQ(all[748], 1100) << "the held-back frames are the only gap";
    EXPECT_EQ(all.back(), 1110);
}

// A volume that was not measured says so (ZVDVBUFFER_SPILL_FREE_UNKNOWN) instead of
// reading as a full one: before the first run, and in a run whose spill directory is
// missing (with a limit too: the room under it is no measure of the volume). A run on
// a usable directory clears the flag.
TEST_F(DiskGuardTest, UnmeasuredVolumeIsUnknownNotFull)
{
    {
        FilterRef f;
        const ZVDVBUFFER_STATS s = Stats(f.Get());
        EXPECT_NE(s.dwSpillFlags & ZVDVBUFFER_SPILL_FREE_UNKNOWN, 0u) << "no run yet";
        EXPECT_EQ(s.nSpillFreeBytes, 0u);
        EXPECT_EQ(s.nSpillSecondsLeft, 0u);
    }
    for (bool bLimit : {false, true}) {
        SCOPED_TRACE(bLimit ? "with a limit" : "no limit");
        DeleteHostKeys();
        if (bLimit)
            SetRegValue(HKEY_CURRENT_USER, "SpillLimitMB", 8);
        RunOptions opt;
        opt.bPause = false;
        CaptureRun run(m_dir, opt);
        ASSERT_EQ(run.f->SetFileNameW(m_dir.File(L"missing\\take.dat").c_str()), S_OK);
        ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
        ZVDVBUFFER_STATS s = Stats(run.Filter());
        EXPECT_NE(s.dwSpillFlags & ZVDVBUFFER_SPILL_FREE_UNKNOWN, 0u);
        EXPECT_EQ(s.nSpillFreeBytes, 0u);
        EXPECT_EQ(s.nSpillSecondsLeft, 0u);
        EXPECT_EQ(s.dwLastWriteError, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        ASSERT_EQ(run.f.Filter()->Stop(), S_OK);
        // The next run on a directory that exists is measured.
        ASSERT_EQ(run.f->SetFileNameW(m_dir.File(L"take.dat").c_str()), S_OK);
        ASSERT_EQ(run.f.Filter()->Pause(), S_OK);
        s = Stats(run.Filter());
        EXPECT_EQ(s.dwSpillFlags & ZVDVBUFFER_SPILL_FREE_UNKNOWN, 0u);
        EXPECT_GT(s.nSpillFreeBytes, 0u);
        EXPECT_GT(s.nSpillSecondsLeft, 0u);
    }
}
