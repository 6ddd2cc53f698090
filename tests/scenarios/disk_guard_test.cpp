// The disk guard in whole captures: a spill volume whose free space must stay above the
// reserve, spill files that must stay under the limit, and spill directories that
// cannot take a file. A fast source and a slow consumer make the backlog grow; the
// frames the guard did not write must be exactly the frames missing downstream, the
// graph's events must say so once per episode, and the capture must recover once the
// consumer has caught up.
//
// The cases on a volume of a fixed size (DiskGuardVolume.*) need a small volume that
// disk_guard_test.sh mounts (a tmpfs) and names in ZV_GUARD_VOLUME; without it they are
// skipped. The others run on the temp directory.
#include "tests/scenarios/scenario_fixture.h"
#include "tests/support/buffer_stats.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace zvscen;

namespace {

constexpr LONG kNtscFrame = 120000;
constexpr ULONGLONG kMB = 1024 * 1024;
constexpr size_t kDropListSize = 256; // the filter lists the first 256 lost frames

// The directory of the mounted volume (a Windows path, no trailing separator), or empty.
std::wstring GuardVolume()
{
    wchar_t wsz[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ZV_GUARD_VOLUME", wsz, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(wsz) : std::wstring();
}

ULONGLONG FreeBytes(const std::wstring &dir)
{
    ULARGE_INTEGER cb;
    return GetDiskFreeSpaceExW((dir + L"\\").c_str(), &cb, nullptr, nullptr) ? cb.QuadPart : ~0ULL;
}

// The bytes that the spill files of a base path hold on disk now.
ULONGLONG SpillFileBytes(const std::wstring &base)
{
    ULONGLONG cb = 0;
    for (const std::wstring &path : dvcap::ListSpillFiles(base)) {
        WIN32_FILE_ATTRIBUTE_DATA a;
        if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a))
            cb += (static_cast<ULONGLONG>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    }
    return cb;
}

std::vector<long> DropList(IBaseFilter *pBuffer)
{
    zv::ComPtr<IAMDroppedFrames> p;
    EXPECT_EQ(pBuffer->QueryInterface(IID_IAMDroppedFrames, p.AssignVoid()), S_OK);
    std::vector<long> a(kDropListSize, -1);
    long n = 0;
    if (p) {
        EXPECT_EQ(p->GetDroppedInfo(static_cast<long>(a.size()), a.data(), &n), S_OK);
    }
    a.resize(static_cast<size_t>(n > 0 ? n : 0));
    return a;
}

long NumDropped(IBaseFilter *pBuffer)
{
    zv::ComPtr<IAMDroppedFrames> p;
    long n = -1;
    if (SUCCEEDED(pBuffer->QueryInterface(IID_IAMDroppedFrames, p.AssignVoid()))) {
        EXPECT_EQ(p->GetNumDropped(&n), S_OK);
    }
    return n;
}

struct GuardCase {
    const char *label;
    DWORD nReserveMB; // ~0u: the setting absent (the default)
    DWORD nLimitMB;   // 0: none
    LONG nFrames;     // of the generated NTSC clip
    double dSourceFps;
    LONG nStallEvery; // the consumer, as fast as it can be, stalls after every so many frames
    LONG nStallMs;    // for this long: the backlog grows, and then it catches up
    DWORD nHalfFrames;
};

// What a guarded capture did, sampled through the run.
struct GuardResult {
    ULONGLONG cbMinFree = ~0ULL;   // the least free space seen on the spill volume
    ULONGLONG cbMaxSpill = 0;      // the most the spill files held on disk
    ZVDVBUFFER_STATS atStart = {}; // right after the graph ran
    ZVDVBUFFER_STATS atEnd = {};   // after the stream ended downstream
    std::vector<GraphEventSeen> events;
    std::vector<long> missing; // clip frames that did not arrive downstream
    std::vector<long> dropList;
    long nNumDropped = -1;
    bool bLastFrameArrived = false;
    bool bWrittenAfterFirstLoss = false; // a frame after the first missing one arrived
    size_t nMissingStretches = 0;
};

// Runs the clip through the buffer into spillDir (a Session's graph, its spill path
// moved there), sampling the volume's free space and the spill files' size until the
// source has delivered every frame; then StopCapture, and the stream must end.
// whileRunning, when given, is called with the buffer at each sample until then.
GuardResult RunGuarded(const GuardCase &c, const std::wstring &spillDir,
                       const std::function<void(IZVDVBuffer2 *)> &whileRunning = {})
{
    GuardResult res;
    std::unique_ptr<ScopedHostSetting> reserve;
    if (c.nReserveMB != ~0u)
        reserve = std::make_unique<ScopedHostSetting>("SpillReserveMB", c.nReserveMB);
    const ScopedHostSetting limit("SpillLimitMB", c.nLimitMB);
    const ScopedHostSetting halves("DVBufferSize", c.nHalfFrames);
    TempDir dir(std::string("guard-") + c.label);
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.nFrames = c.nFrames;
    gc.dSourceFps = c.dSourceFps;
    gc.nStallEvery = c.nStallEvery;
    gc.nStallMs = c.nStallMs;
    if (s.Build(gc) != S_OK)
        return res;
    const std::wstring base = spillDir + L"\\take.dat";
    EXPECT_EQ(s.Buffer()->SetFileNameW(base.c_str()), S_OK);
    auto sample = [&] {
        res.cbMinFree = std::min(res.cbMinFree, FreeBytes(spillDir));
        res.cbMaxSpill = std::max(res.cbMaxSpill, SpillFileBytes(base));
    };
    if (!s.Run())
        return res;
    res.atStart = zvtest::BufferStats(s.Buffer());
    EXPECT_TRUE(WaitUntil(120000,
                          [&] {
                              sample();
                              if (whileRunning)
                                  whileRunning(s.Buffer());
                              return s.Graph().SourceDelivered() >= c.nFrames;
                          }))
        << "the source delivered " << s.Graph().SourceDelivered();
    EXPECT_EQ(s.Buffer()->StopCapture(), S_OK);
    EXPECT_TRUE(WaitUntil(120000, [&] {
        sample();
        return s.Graph().SinkEnded();
    })) << "the stream did not end downstream";
    sample();
    res.atEnd = zvtest::BufferStats(s.Buffer());
    res.events = DrainEvents(s.Graph());
    res.dropList = DropList(s.Graph().BufferFilter());
    res.nNumDropped = NumDropped(s.Graph().BufferFilter());

    // The frames that arrived are the clip's in order, less the lost ones.
    const std::vector<std::uint64_t> clip = ClipHashes(false, c.nFrames);
    const OutputLists out = OutputOf(s.Graph());
    size_t j = 0;
    bool bPrevMissing = false;
    for (size_t i = 0; i < clip.size(); ++i) {
        if (j < out.hashes.size() && out.hashes[j] == clip[i]) {
            ++j;
            if (!res.missing.empty())
                res.bWrittenAfterFirstLoss = true;
            bPrevMissing = false;
            continue;
        }
        res.missing.push_back(static_cast<long>(i));
        if (!bPrevMissing)
            ++res.nMissingStretches;
        bPrevMissing = true;
    }
    EXPECT_EQ(j, out.hashes.size()) << "a frame arrived that is not the clip's next";
    res.bLastFrameArrived = !out.hashes.empty() && out.hashes.back() == clip.back();
    s.Release();
    EXPECT_TRUE(dvcap::ListSpillFiles(base).empty()) << "spill files were left";
    return res;
}

size_t CountEvents(const GuardResult &r, long code)
{
    return static_cast<size_t>(std::count_if(r.events.begin(), r.events.end(),
                                             [code](const GraphEventSeen &e) { return e.code == code; }));
}

// The frames the disk guard's events count, all of them.
ULONGLONG ReserveEventFrames(const GuardResult &r)
{
    ULONGLONG n = 0;
    for (const GraphEventSeen &e : r.events) {
        if (e.code == EC_ZVDVBUFFER_DISK_RESERVE) {
            EXPECT_GE(e.param1, 1) << "an event for no frame";
            n += static_cast<ULONGLONG>(e.param1);
        }
    }
    return n;
}

// What every guarded run must show: the frames missing downstream are exactly those
// the buffer counted as lost, with their numbers in the drop list; the guard held some
// back and no write failed; one event per episode at most; capture and delivery came
// back after the first loss; the figures agree with each other.
void CheckGuardedRun(const GuardCase &c, const GuardResult &r)
{
    const ZVDVBUFFER_STATS &s = r.atEnd;
    EXPECT_EQ(s.nOffered, static_cast<ULONGLONG>(c.nFrames));
    EXPECT_GT(s.nReserveLost, 0u)
        << "the guard held nothing back: the test did not reach the reserve or limit";
    EXPECT_EQ(s.nWriteLost, 0u) << "a write failed: the guard let too much through";
    EXPECT_EQ(s.nWriteFailures, 0u);
    EXPECT_EQ(r.missing.size(), s.nDropped + s.nReserveLost)
        << "every missing frame is counted, with its reason";
    EXPECT_EQ(s.nDelivered, s.nStored - s.nReserveLost);
    EXPECT_EQ(r.nNumDropped, static_cast<long>(s.nDropped + s.nReserveLost));
    const size_t nListed = std::min<size_t>(r.missing.size(), kDropListSize);
    std::vector<long> firstMissing(r.missing.begin(),
                                   r.missing.begin() + static_cast<std::ptrdiff_t>(nListed));
    std::vector<long> listed = r.dropList;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, firstMissing) << "the drop list names the missing frames";

    // An event when an episode begins, and one more at the run's end for frames held
    // back after the last; their frames add up to those held back.
    const size_t nReserveEvents = CountEvents(r, EC_ZVDVBUFFER_DISK_RESERVE);
    EXPECT_GE(nReserveEvents, 1u);
    EXPECT_LE(nReserveEvents, r.nMissingStretches + 1) << "more than one event in an episode";
    EXPECT_EQ(ReserveEventFrames(r), s.nReserveLost) << "the events do not add up to the frames held back";
    EXPECT_EQ(CountEvents(r, EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE), 0u);
    EXPECT_TRUE(r.bWrittenAfterFirstLoss) << "spilling never resumed";
    std::string stretches;
    for (size_t i = 0; i < r.missing.size(); ++i) {
        if (i == 0 || r.missing[i] != r.missing[i - 1] + 1)
            stretches += (i ? ", " : "") + std::to_string(r.missing[i]) + "-";
        if (i + 1 == r.missing.size() || r.missing[i + 1] != r.missing[i] + 1)
            stretches += std::to_string(r.missing[i]);
    }
    EXPECT_TRUE(r.bLastFrameArrived) << "the end of the clip did not arrive; missing " << stretches;
    EXPECT_GT(s.nPeakSpillBytes, 0u);
    EXPECT_EQ(s.nSpillBytes, 0u) << "every spill file was read and deleted";
    EXPECT_EQ(s.nDiskFrames, 0u);
}

} // namespace

// A limit of 8 MB (69 NTSC frames, a quarter of one spill file) on a disk with room: the
// spill files never hold more, on disk or by the filter's own count; the room under
// the limit is what the figures offer as time left before the run. The consumer's
// 1.5 s stall makes a backlog of 150 frames; it catches up well before the clip ends.
TEST(ScenarioDiskGuard, LimitBoundsTheSpillFiles)
{
    const GuardCase c = {"limit", 0, 8, 1000, 100, 500, 1500, 8};
    TempDir spill("guard-limit-spill");
    const GuardResult r = RunGuarded(c, spill.Path());
    CheckGuardedRun(c, r);
    const ULONGLONG cbLimit = 8 * kMB;
    EXPECT_LE(r.cbMaxSpill, cbLimit);
    EXPECT_LE(r.atEnd.nPeakSpillBytes, cbLimit);
    EXPECT_GT(r.atEnd.nPeakSpillBytes, cbLimit - 2 * static_cast<ULONGLONG>(c.nHalfFrames) * kNtscFrame)
        << "the files filled the limit to within a hand-over";
    EXPECT_EQ(r.atStart.nSpillLimitBytes, cbLimit);
    EXPECT_EQ(r.atStart.nSpillReserveBytes, 0u);
    EXPECT_GT(r.atStart.nSpillFreeBytes, 0u);
    // 8 MB at 120000 bytes a frame, 30000/1001 frames a second: 2.33 s.
    EXPECT_LE(r.atStart.nSpillSecondsLeft, 2u);
    EXPECT_GE(r.atStart.nSpillSecondsLeft, 1u);
}

// A spill directory that does not exist, or a file where the directory should be:
// reported when the graph starts (the event and the last error) and not only by the
// first failed write; the run still starts, the frames are lost as failed writes, and
// nothing is claimed to be on disk.
TEST(ScenarioDiskGuard, UnusableSpillDirectoryIsReportedAtStart)
{
    struct Row {
        const char *label;
        bool bFileInTheWay;
    };
    for (const Row &row : {Row{"missing", false}, Row{"a file", true}}) {
        SCOPED_TRACE(row.label);
        TempDir dir(std::string("guard-unusable-") + (row.bFileInTheWay ? "file" : "missing"));
        const std::wstring target = dir.File(L"spill");
        if (row.bFileInTheWay) {
            HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
        }
        const ScopedHostSetting halves("DVBufferSize", 8);
        Session s(dir);
        dvcap::GraphConfig gc;
        // One frame: it stays in the first half until StopCapture's flush, so no write
        // can have failed when the figures are read after Pause. With 40 frames at 200 a
        // second the second frame handed the first over, and on two busy cores its write
        // had failed before this thread read the figures.
        gc.nFrames = 1;
        gc.dSourceFps = 200;
        ASSERT_EQ(s.Build(gc), S_OK);
        const std::wstring base = target + L"\\take.dat";
        ASSERT_EQ(s.Buffer()->SetFileNameW(base.c_str()), S_OK);
        ASSERT_TRUE(s.Pause());
        const ZVDVBUFFER_STATS atStart = zvtest::BufferStats(s.Buffer());
        EXPECT_NE(atStart.dwLastWriteError, 0u) << "no report at activation";
        EXPECT_EQ(atStart.nWriteFailures, 0u) << "nothing was written yet";
        EXPECT_EQ(atStart.nSpillFreeBytes, 0u);
        EXPECT_EQ(atStart.nSpillSecondsLeft, 0u);
        EXPECT_NE(atStart.dwSpillFlags & ZVDVBUFFER_SPILL_FREE_UNKNOWN, 0u)
            << "not measured: unknown, not full";
        // Posted by the spill writer as it starts, so it may come a moment after Pause.
        std::vector<GraphEventSeen> events;
        auto find = [&] {
            return std::find_if(events.begin(), events.end(), [](const GraphEventSeen &e) {
                return e.code == EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE;
            });
        };
        WaitUntil(10000, [&] {
            for (const GraphEventSeen &e : DrainEvents(s.Graph()))
                events.push_back(e);
            return find() != events.end();
        });
        const auto it = find();
        ASSERT_NE(it, events.end()) << "no event at activation";
        EXPECT_EQ(static_cast<DWORD>(it->param1), atStart.dwLastWriteError);
        EXPECT_EQ(it->param2, 0);
        if (!row.bFileInTheWay) {
            EXPECT_EQ(atStart.dwLastWriteError, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        }

        ASSERT_TRUE(s.Run()) << "the run starts all the same";
        EXPECT_TRUE(WaitUntil(30000, [&] { return s.Graph().SourceDelivered() >= gc.nFrames; }));
        EXPECT_EQ(s.Buffer()->StopCapture(), S_OK);
        EXPECT_TRUE(WaitUntil(30000, [&] { return s.Graph().SinkEnded(); })) << "the stream ends downstream";
        const ZVDVBUFFER_STATS end = zvtest::BufferStats(s.Buffer());
        EXPECT_EQ(end.nDelivered, 0u);
        EXPECT_EQ(end.nBytesWritten, 0u);
        EXPECT_EQ(end.nSpillBytes, 0u);
        EXPECT_EQ(end.nPeakSpillBytes, 0u);
        EXPECT_EQ(end.nWriteLost, end.nStored) << "the writes failed, as without the guard";
        EXPECT_EQ(end.nReserveLost, 0u);
        EXPECT_GT(end.nWriteFailures, 0u);
        s.Release();
    }
}

// ---- On a volume of a fixed size (disk_guard_test.sh) ----

// A 48 MB volume and a 16 MB reserve: the free space never goes below the reserve, and
// the frames that did not fit are exactly the ones missing downstream. The room above
// the reserve holds some 270 frames; the consumer's 3 s stall makes a backlog of 360.
TEST(DiskGuardVolume, ReserveIsNeverCutInto)
{
    const std::wstring vol = GuardVolume();
    if (vol.empty())
        GTEST_SKIP() << "needs a volume from disk_guard_test.sh (ZV_GUARD_VOLUME)";
    const GuardCase c = {"reserve", 16, 0, 1200, 120, 700, 3000, 8};
    const ULONGLONG cbFreeBefore = FreeBytes(vol);
    ASSERT_GT(cbFreeBefore, 16 * kMB + 100 * static_cast<ULONGLONG>(kNtscFrame)) << "the volume is too small";
    const GuardResult r = RunGuarded(c, vol);
    CheckGuardedRun(c, r);
    EXPECT_GE(r.cbMinFree, 16 * kMB) << "the free space went below the reserve";
    EXPECT_LT(r.cbMinFree, 16 * kMB + 4 * static_cast<ULONGLONG>(c.nHalfFrames) * kNtscFrame)
        << "the guard held back long before the reserve";
    EXPECT_EQ(r.atStart.nSpillReserveBytes, 16 * kMB);
    EXPECT_EQ(r.atStart.nSpillLimitBytes, 0u);
    // The free space the filter reports at the start is the volume's (within the
    // allocation of a file or two), and the time left is the room above the reserve.
    EXPECT_LE(r.atStart.nSpillFreeBytes, cbFreeBefore + 64 * 1024);
    EXPECT_GE(r.atStart.nSpillFreeBytes + 4 * kMB, cbFreeBefore);
    const double dSeconds = static_cast<double>(r.atStart.nSpillFreeBytes - 16 * kMB) * 1001.0 /
                            (static_cast<double>(kNtscFrame) * 30000.0);
    EXPECT_EQ(r.atStart.nSpillSecondsLeft, static_cast<ULONGLONG>(dSeconds));
}

// A volume whose room above the reserve is taken by another file when the graph starts:
// every hand-over is held back, and no spill file of the run holds anything that a read
// could give back. Once that file is deleted the volume has room again, and spilling
// must resume by itself although the run has no file of its own to free.
TEST(DiskGuardVolume, ResumesOnceTheVolumeHasRoomAgain)
{
    const std::wstring vol = GuardVolume();
    if (vol.empty())
        GTEST_SKIP() << "needs a volume from disk_guard_test.sh (ZV_GUARD_VOLUME)";
    const GuardCase c = {"regain", 16, 0, 600, 100, 0, 0, 8};
    const ULONGLONG cbFree = FreeBytes(vol);
    ASSERT_GT(cbFree, 16 * kMB + 100 * static_cast<ULONGLONG>(kNtscFrame)) << "the volume is too small";
    // The ballast leaves half a frame above the reserve: not even the run's first
    // hand-over (one frame) is written, so the run has no spill file to free.
    const std::wstring ballast = vol + L"\\ballast.bin";
    {
        HANDLE h = CreateFileW(ballast.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const std::vector<BYTE> chunk(1024 * 1024, 0x5A);
        ULONGLONG cbLeft = cbFree - 16 * kMB - kNtscFrame / 2;
        while (cbLeft > 0) {
            const DWORD cb = static_cast<DWORD>(std::min<ULONGLONG>(cbLeft, chunk.size()));
            DWORD cbDone = 0;
            ASSERT_TRUE(WriteFile(h, chunk.data(), cb, &cbDone, nullptr) && cbDone == cb);
            cbLeft -= cb;
        }
        CloseHandle(h);
    }
    ASSERT_LT(FreeBytes(vol), 16 * kMB + kNtscFrame) << "the ballast left room for a frame";
    bool bDeleted = false;
    const GuardResult r = RunGuarded(c, vol, [&](IZVDVBuffer2 *pBuffer) {
        if (!bDeleted && zvtest::BufferStats(pBuffer).nReserveLost > 0)
            bDeleted = DeleteFileW(ballast.c_str()) != 0;
    });
    if (!bDeleted)
        DeleteFileW(ballast.c_str());
    ASSERT_TRUE(bDeleted) << "the guard held nothing back while the ballast was there";
    CheckGuardedRun(c, r);
    EXPECT_GT(r.atEnd.nBytesWritten, 0u) << "nothing was written after the volume had room again";
    EXPECT_GE(r.cbMinFree, 16 * kMB) << "the free space went below the reserve";
}

// A volume smaller than one frame: nothing fits, with the default reserve (every
// hand-over held back, one event) or with none (every write fails, as without the
// guard). No crash, the stream ends, and nothing is claimed to be stored on disk.
TEST(DiskGuardVolume, SmallerThanOneFrame)
{
    const std::wstring vol = GuardVolume();
    if (vol.empty())
        GTEST_SKIP() << "needs a volume from disk_guard_test.sh (ZV_GUARD_VOLUME)";
    ASSERT_LT(FreeBytes(vol), static_cast<ULONGLONG>(kNtscFrame)) << "the volume is not that small";
    struct Row {
        const char *label;
        DWORD nReserveMB; // ~0u: the default
    };
    for (const Row &row : {Row{"default reserve", ~0u}, Row{"no reserve", 0}}) {
        SCOPED_TRACE(row.label);
        const GuardCase c = {"tiny", row.nReserveMB, 0, 60, 200, 0, 0, 8};
        const GuardResult r = RunGuarded(c, vol);
        const ZVDVBUFFER_STATS &s = r.atEnd;
        EXPECT_EQ(s.nOffered, 60u);
        EXPECT_EQ(s.nDelivered, 0u);
        EXPECT_EQ(s.nBytesWritten, 0u);
        EXPECT_EQ(s.nPeakSpillBytes, 0u);
        EXPECT_EQ(s.nDiskFrames, 0u);
        EXPECT_EQ(r.missing.size(), 60u);
        EXPECT_EQ(r.nNumDropped, static_cast<long>(s.nStored + s.nDropped))
            << "every stored frame counts as lost";
        EXPECT_EQ(CountEvents(r, EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE), 0u) << "the directory itself is fine";
        if (row.nReserveMB == 0) {
            EXPECT_EQ(s.nWriteLost, s.nStored);
            EXPECT_EQ(s.nReserveLost, 0u);
            EXPECT_GT(s.nWriteFailures, 0u);
            EXPECT_EQ(CountEvents(r, EC_ZVDVBUFFER_DISK_RESERVE), 0u);
            // The volume takes part of the first write, then refuses: every failure,
            // the short ones too, names the full disk.
            EXPECT_EQ(s.dwLastWriteError, static_cast<DWORD>(ERROR_DISK_FULL));
            ASSERT_GE(CountEvents(r, EC_ZVDVBUFFER_SPILL_WRITE_FAILED), 1u);
            for (const GraphEventSeen &e : r.events) {
                if (e.code == EC_ZVDVBUFFER_SPILL_WRITE_FAILED) {
                    EXPECT_EQ(e.param1, static_cast<LONG_PTR>(ERROR_DISK_FULL));
                }
            }
        } else {
            EXPECT_EQ(s.nReserveLost, s.nStored);
            EXPECT_EQ(s.nWriteLost, 0u);
            EXPECT_EQ(s.nWriteFailures, 0u);
            EXPECT_EQ(s.nSpillReserveBytes, 1024 * kMB);
            EXPECT_EQ(s.nSpillSecondsLeft, 0u);
            // One episode: its event, and the frames held back after it at the end.
            EXPECT_GE(CountEvents(r, EC_ZVDVBUFFER_DISK_RESERVE), 1u);
            EXPECT_LE(CountEvents(r, EC_ZVDVBUFFER_DISK_RESERVE), 2u)
                << "one episode, one event and the rest";
            EXPECT_EQ(ReserveEventFrames(r), s.nReserveLost);
            EXPECT_EQ(s.dwSpillFlags & ZVDVBUFFER_SPILL_FREE_UNKNOWN, 0u) << "measured: not unknown";
        }
    }
}

// A read-only volume: reported when the graph starts, with the system's error; the run
// goes on and loses its frames as failed writes.
TEST(DiskGuardVolume, ReadOnly)
{
    const std::wstring vol = GuardVolume();
    if (vol.empty())
        GTEST_SKIP() << "needs a volume from disk_guard_test.sh (ZV_GUARD_VOLUME)";
    const GuardCase c = {"readonly", 0, 0, 40, 200, 0, 0, 8};
    const GuardResult r = RunGuarded(c, vol);
    EXPECT_NE(r.atStart.dwLastWriteError, 0u) << "no report at activation";
    ASSERT_EQ(CountEvents(r, EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE), 1u);
    for (const GraphEventSeen &e : r.events) {
        if (e.code == EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE) {
            EXPECT_EQ(static_cast<DWORD>(e.param1), r.atStart.dwLastWriteError);
        }
    }
    const ZVDVBUFFER_STATS &s = r.atEnd;
    EXPECT_EQ(s.nDelivered, 0u);
    EXPECT_EQ(s.nBytesWritten, 0u);
    EXPECT_EQ(s.nSpillBytes, 0u);
    EXPECT_EQ(s.nWriteLost, s.nStored);
    EXPECT_EQ(r.missing.size(), 40u);
}
