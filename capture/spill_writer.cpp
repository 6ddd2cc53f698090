// The spill writer thread (ReceiveThread) and SpillWriter: the spill files it creates,
// writes and queues, and the final flush that ends a capture run with the end marker.
#include "capture/spill_writer.h"

#include "base/trace.h"
#include "capture/input_pin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

namespace {

// The spill path for a trace line (the trace formats narrow strings).
struct NarrowPath {
    explicit NarrowPath(const wchar_t *pwsz)
    {
        if (WideCharToMultiByte(CP_ACP, 0, pwsz, -1, sz, sizeof(sz), nullptr, nullptr) == 0)
            sz[0] = '\0';
    }
    char sz[MAX_PATH * 2];
};

constexpr DWORD kTestGateTimeoutMs = 30000;

// Spill names tried for one file when the names are taken (see OpenSpillFile).
constexpr int kSpillNameTries = 16;

// After a failed creation with dwError: true when something of that name exists (a
// file, held open elsewhere or not, a directory), so the next index may still work;
// false for a failure that the next name would meet as well (no such directory, a
// full or missing volume, a directory that may not be written).
bool IsNameTaken(const wchar_t *pwszPath, DWORD dwError)
{
    if (dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS || dwError == ERROR_SHARING_VIOLATION)
        return true;
    if (dwError != ERROR_ACCESS_DENIED)
        return false;
    if (GetFileAttributesW(pwszPath) != INVALID_FILE_ATTRIBUTES)
        return true;
    // A file being deleted while another handle keeps it can refuse this as well.
    const DWORD dwAttrError = GetLastError();
    return dwAttrError != ERROR_FILE_NOT_FOUND && dwAttrError != ERROR_PATH_NOT_FOUND;
}

} // namespace

bool ZvBuildSpillName(const wchar_t *pwszBase, LONG nIndex, wchar_t (&wszOut)[MAX_PATH])
{
    wszOut[0] = L'\0';
    if (!pwszBase)
        return false;
    // The runtime's split, with the part sizes of the platform's path limits; a part
    // that does not fit is an error, never a cut.
    wchar_t wszDrive[_MAX_DRIVE], wszDir[_MAX_DIR], wszName[_MAX_FNAME], wszExt[_MAX_EXT];
    if (_wsplitpath_s(pwszBase, wszDrive, _MAX_DRIVE, wszDir, _MAX_DIR, wszName, _MAX_FNAME, wszExt,
                      _MAX_EXT) != 0)
        return false;
    wchar_t wszNew[_MAX_FNAME];
    // %ls: with mingw's conforming printf a wide format's %s reads a narrow string.
    const int n = swprintf(wszNew, _MAX_FNAME, L"%ls(%d)", wszName, static_cast<int>(nIndex));
    if (n < 0 || n >= _MAX_FNAME)
        return false;
    if (_wmakepath_s(wszOut, MAX_PATH, wszDrive, wszDir, wszNew, L"") != 0) {
        wszOut[0] = L'\0';
        return false;
    }
    return true;
}

DWORD ZvCheckSpillDirectory(const wchar_t *pwszDir)
{
    const bool bCurrent = !pwszDir || pwszDir[0] == L'\0';
    const DWORD dwAttr = GetFileAttributesW(bCurrent ? L"." : pwszDir);
    if (dwAttr == INVALID_FILE_ATTRIBUTES) {
        const DWORD dwError = GetLastError();
        // A missing directory is a missing path, whichever part of it is missing.
        return dwError == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND
                                               : (dwError ? dwError : ERROR_PATH_NOT_FOUND);
    }
    if (!(dwAttr & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_DIRECTORY;
    // Whether a file can be made there only a creation tells (a read-only volume, a
    // directory the user may not write). The probe is deleted on close, so even a
    // process killed right here leaves nothing behind.
    //
    // It stands for the spill names, so it never needs more room than they do: the
    // shortest spill name is the directory and three characters ("(0)" after an empty
    // file name), and the probe's name is cut to the room the directory leaves, down to
    // those three. A cut name is less likely to be this process's own, so the probe is
    // created only where no file is (CREATE_NEW: it never replaces anything) and a name
    // that exists passes to another. Its names never end in ')', so no probe takes a
    // spill name.
    const size_t cchDir = bCurrent ? 0 : wcslen(pwszDir);
    constexpr size_t kShortestSpillName = 3;
    if (cchDir + kShortestSpillName > MAX_PATH - 1)
        return ERROR_FILENAME_EXCED_RANGE;
    const size_t cchRoom = MAX_PATH - 1 - cchDir;
    constexpr size_t kProbeChars = 13; // "~zv" and ten base-36 digits
    constexpr unsigned kProbeTries = 8;
    const size_t cchName = cchRoom < kProbeChars ? cchRoom : kProbeChars;
    const unsigned long long nSeed = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                                     GetCurrentThreadId() ^
                                     (static_cast<unsigned long long>(GetTickCount()) << 16);
    DWORD dwError = ERROR_FILE_EXISTS;
    for (unsigned nTry = 0; nTry < kProbeTries; ++nTry) {
        wchar_t wszProbe[MAX_PATH];
        if (cchDir > 0)
            wmemcpy(wszProbe, pwszDir, cchDir);
        // "~zv" and digits when there is room, else '~' and digits: every cut keeps the
        // digits that differ from one try to the next.
        size_t i = cchDir;
        const wchar_t *pwszPrefix = cchName >= kProbeChars ? L"~zv" : L"~";
        for (const wchar_t *p = pwszPrefix; *p; ++p)
            wszProbe[i++] = *p;
        unsigned long long x = (nSeed + nTry) * 0x9E3779B97F4A7C15ULL;
        for (; i < cchDir + cchName; ++i, x /= 36)
            wszProbe[i] = L"0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
        wszProbe[i] = L'\0';
        HANDLE h = CreateFileW(wszProbe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return 0;
        }
        dwError = GetLastError();
        if (!IsNameTaken(wszProbe, dwError))
            break;
    }
    return dwError ? dwError : ERROR_ACCESS_DENIED;
}

bool ZvReadSpillFree(const wchar_t *pwszDir, ULONGLONG *pcbFree)
{
    ULARGE_INTEGER cbAvail;
    const bool bCurrent = !pwszDir || pwszDir[0] == L'\0';
    *pcbFree = 0;
    if (!GetDiskFreeSpaceExW(bCurrent ? nullptr : pwszDir, &cbAvail, nullptr, nullptr))
        return false;
    *pcbFree = cbAvail.QuadPart;
    return true;
}

void ZvSetSpillFree(ZvRunStats &st, bool bKnown, ULONGLONG cbFree)
{
    if (!bKnown) {
        st.bSpillFreeKnown.store(false, std::memory_order_release);
        return;
    }
    // Read after the measure: a file closed in between counts as freed already, which
    // only makes the figure smaller than the truth until the next measure.
    st.nSpillFreeBase.store(cbFree + st.SpillBytes(), std::memory_order_release);
    st.bSpillFreeKnown.store(true, std::memory_order_release);
}

bool ZvMeasureSpillVolume(ZvRunStats &st, const wchar_t *pwszDir)
{
    ULONGLONG cbFree;
    const bool bKnown = ZvReadSpillFree(pwszDir, &cbFree);
    ZvSetSpillFree(st, bKnown, cbFree);
    return bKnown;
}

namespace {

// Creates one spill file of that name where no file of that name is. An existing file
// is never replaced, whoever made it: another capture on the same base path (in
// another process, or another Wine prefix, whose sharing nobody arbitrates) may be
// writing it or have it queued, and replacing it gave both runs each other's frames.
// CREATE_NEW also spares a brand-new file the truncation that CREATE_ALWAYS makes
// under Wine on ext4, after which ext4 writes the whole file to the device when it is
// closed although it is deleted on close (bench/: about 20 ms per 300-frame file).
zv::UniqueHandle CreateSpillFile(const wchar_t *pwszPath)
{
    const DWORD dwFlags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY;
    return zv::UniqueHandle(
        CreateFileW(pwszPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, dwFlags, nullptr));
}

} // namespace

zv::UniqueHandle SpillWriter::OpenSpillFile(wchar_t (&wszPath)[MAX_PATH])
{
    wchar_t wszBase[kZvPathChars];
    m_pPin->m_pOwner->GetFileName(wszBase);
    // A name that is taken (a file of that name, held or not: another capture on the
    // same base path, a scanner, files of an earlier numbering still queued, a file
    // left by someone else) passes to the next index, a bounded number of times so that
    // a hand-over never waits long for a name. Every name tried takes a number, the
    // ones that fail included, so the next hand-over goes on past them.
    for (int nTry = 1;; ++nTry) {
        const LONG nIndex = m_pPin->m_nFileIndex.fetch_add(1);
        if (!ZvBuildSpillName(wszBase, nIndex, wszPath)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return {};
        }
        zv::UniqueHandle h = CreateSpillFile(wszPath);
        if (h) {
            ZvRunStats::Bump(m_pPin->m_Stats.nFilesCreated);
            m_pPin->m_Stats.ledger.AddFile(h.Get());
            // The disk guard's measure: at each spill file opened, on its own volume.
            wchar_t wszDir[MAX_PATH];
            if (ZvSpillDirectory(wszPath, wszDir))
                ZvMeasureSpillVolume(m_pPin->m_Stats, wszDir);
            return h;
        }
        const DWORD dwError = GetLastError();
        if (nTry >= kSpillNameTries || !IsNameTaken(wszPath, dwError)) {
            SetLastError(dwError);
            return {};
        }
        ZvTrace("[DVBuffer] CreateFile %s taken (error %lu), trying the next index\n", NarrowPath(wszPath).sz,
                static_cast<unsigned long>(dwError));
    }
}

DWORD SpillWriter::WriteFrames(HANDLE hFile, const BYTE *pData, DWORD nFrames, LONG lFrameSize,
                               ULONGLONG *pcbFile)
{
    if (nFrames == 0 || lFrameSize <= 0)
        return 0;
    const DWORD cb = nFrames * static_cast<DWORD>(lFrameSize); // within one half (32 bits)
    DWORD cbWritten = 0;
    const BOOL bOk = m_pPin->m_pfnWriteFile(hFile, pData, cb, &cbWritten, nullptr);
    DWORD dwError = bOk ? 0 : GetLastError();
    if (!bOk)
        cbWritten = 0;
    if (bOk && cbWritten < cb) {
        // A short write says no reason (Wine on a full volume writes what fits and
        // succeeds); the rest, tried once, does: ERROR_DISK_FULL there. Without that,
        // every write after the cut below is short again and the failure would read
        // "error 0" for a full disk. Should the rest go through after all, the write is
        // whole.
        DWORD cbRest = 0;
        if (m_pPin->m_pfnWriteFile(hFile, pData + cbWritten, cb - cbWritten, &cbRest, nullptr))
            cbWritten += cbRest <= cb - cbWritten ? cbRest : cb - cbWritten;
        else
            dwError = GetLastError();
    }
    if (bOk && cbWritten == cb) {
        *pcbFile += cb;
        return nFrames;
    }
    // A failed or short write: keep the whole frames that made it and cut the rest,
    // so that every later frame of this file still starts on a frame boundary.
    const DWORD nWhole = cbWritten / static_cast<DWORD>(lFrameSize);
    *pcbFile += static_cast<ULONGLONG>(nWhole) * static_cast<DWORD>(lFrameSize);
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(*pcbFile);
    SetFilePointerEx(hFile, li, nullptr, FILE_BEGIN);
    SetEndOfFile(hFile);
    CountFailure(dwError);
    ZvTrace("[DVBuffer] Write File failed (error %lu): %lu of %lu frames written\n",
            static_cast<unsigned long>(dwError), static_cast<unsigned long>(nWhole),
            static_cast<unsigned long>(nFrames));
    return nWhole;
}

bool SpillWriter::PushSpillFile(zv::UniqueHandle hFile)
{
    if (!m_pPin->m_pOwner->PushSpillFile(hFile.Get(), m_pPin->m_hAbortEvent.Get())) {
        if (hFile)
            m_pPin->m_Stats.CloseSpillFile(hFile.Get(), 0, m_pPin->m_lFrameSize.load(),
                                           ZVDVBUFFER_DISCARD_STOPPED);
        return false; // torn down with the queue full: nobody will read it; hFile closes
    }
    if (hFile)
        ZvRunStats::Bump(m_pPin->m_Stats.nFilesQueued);
    ++m_nItemsPushed;
    m_pPin->m_Run.m_Tier.SetItemsPushed(m_nItemsPushed);
    hFile.Release(); // the queue's now
    // With the RAM tier the output worker sleeps on the tier's event, not on the queue.
    if (m_pPin->m_Run.m_Tier.Enabled())
        m_pPin->m_Run.m_Tier.Wake();
    return true;
}

SpillWriter::~SpillWriter()
{
    if (m_hFile)
        m_pPin->m_Stats.CloseSpillFile(m_hFile.Get(), 0, m_pPin->m_lFrameSize.load(),
                                       ZVDVBUFFER_DISCARD_STOPPED);
}

void SpillWriter::CountFailure(DWORD dwError)
{
    ZvRunStats &st = m_pPin->m_Stats;
    ZvRunStats::Bump(st.nWriteFailures);
    st.dwLastWriteError.store(dwError, std::memory_order_relaxed);
    m_pPin->m_Events.Add(ZvRunEvents::kSpillWriteFailed, 1, 0, static_cast<LONG_PTR>(dwError));
}

void SpillWriter::CountTaken(const uint64_t *pFrameNo, DWORD nFrames, DWORD nWritten, LONG lFrameSize,
                             bool bGuard)
{
    if (nFrames == 0)
        return;
    ZvRunStats &st = m_pPin->m_Stats;
    const uint64_t cbFrame = lFrameSize > 0 ? static_cast<uint64_t>(lFrameSize) : 0;
    ZvRunStats::Bump(st.nWrittenFrames, nWritten);
    ZvRunStats::Bump(st.nBytesWritten, nWritten * cbFrame);
    if (nWritten > 0)
        ZvRunStats::Max(st.nPeakSpillBytes, st.SpillBytes());
    if (nWritten < nFrames) {
        if (bGuard) {
            ZvRunStats::Bump(st.nReserveLost, nFrames - nWritten);
        } else {
            ZvRunStats::Bump(st.nWriteLost, nFrames - nWritten);
            // The failure that lost them was recorded just before (CountFailure).
            m_pPin->m_Events.Add(ZvRunEvents::kSpillWriteFailed, 0, nFrames - nWritten, 0);
        }
        if (pFrameNo)
            st.ledger.NoteLost(pFrameNo + nWritten, nFrames - nWritten);
    }
    // Published after the written figures: a reader that sees these taken sees them.
    st.nWriterFrames.store(ZvRunStats::Get(st.nWriterFrames) + nFrames, std::memory_order_release);
    st.nWriterBytes.store(ZvRunStats::Get(st.nWriterBytes) + nFrames * cbFrame, std::memory_order_release);
    // Frames out of the files: delivered, or discarded (the disk backlog excludes both),
    // less those that came out of the RAM tier (a frame on its way may be in one count
    // and not yet in the other: the peak is exact within those).
    const uint64_t nTierOut = st.nTierOut.load(std::memory_order_acquire);
    const uint64_t cbTierOut = ZvRunStats::Get(st.nTierOutBytes);
    const uint64_t nOutAll =
        st.nDelivered.load(std::memory_order_acquire) + st.nDiscarded.load(std::memory_order_acquire);
    const uint64_t cbOutAll =
        st.nDeliveredBytes.load(std::memory_order_acquire) + ZvRunStats::Get(st.nDiscardedBytes);
    const uint64_t nDelivered = nOutAll > nTierOut ? nOutAll - nTierOut : 0;
    const uint64_t cbDelivered = cbOutAll > cbTierOut ? cbOutAll - cbTierOut : 0;
    const uint64_t nWrittenAll = ZvRunStats::Get(st.nWrittenFrames);
    const uint64_t cbWrittenAll = ZvRunStats::Get(st.nBytesWritten);
    ZvRunStats::Max(st.nPeakDiskFrames, nWrittenAll > nDelivered ? nWrittenAll - nDelivered : 0);
    ZvRunStats::Max(st.nPeakDiskBytes, cbWrittenAll > cbDelivered ? cbWrittenAll - cbDelivered : 0);
}

ZvSpillRoom SpillWriter::Rooms() const
{
    const ZvRunStats &st = m_pPin->m_Stats;
    const uint64_t cbSpill = st.SpillBytes();
    // Without a reserve, or without a measure (the volume could not be asked), the
    // writes decide: the room above the reserve is then no bound, not the free space.
    const uint64_t cbReserve = ZvRunStats::Get(st.nSpillReserveBytes);
    uint64_t cbFree;
    const bool bFree = cbReserve > 0 && st.SpillFreeBytes(cbSpill, &cbFree);
    return ZvSpillRoomOf(bFree ? &cbFree : nullptr, cbReserve, ZvRunStats::Get(st.nSpillLimitBytes), cbSpill);
}

ULONGLONG SpillWriter::GuardRoom() const
{
    return Rooms().Least();
}

const char *SpillWriter::GuardRefusal(ULONGLONG cb) const
{
    const ZvSpillRoom r = Rooms();
    if (cb > r.cbUnderLimit)
        return "limit";
    // The volume allocates in blocks: a write takes up to one more than its bytes.
    if (r.cbAboveReserve != kNoBound && r.cbAboveReserve < cb + kAllocSlack)
        return "reserve";
    return nullptr;
}

const char *SpillWriter::GuardRefusalNow(ULONGLONG cb)
{
    const char *pszReason = GuardRefusal(cb);
    if (!pszReason || strcmp(pszReason, "reserve") != 0)
        return pszReason;
    wchar_t wszBase[kZvPathChars];
    m_pPin->m_pOwner->GetFileName(wszBase);
    wchar_t wszDir[MAX_PATH];
    if (!ZvSpillDirectory(wszBase, wszDir))
        return pszReason;
    // A volume that cannot be asked now leaves the decision to the writes, as it does
    // when a file is opened.
    ZvMeasureSpillVolume(m_pPin->m_Stats, wszDir);
    return GuardRefusal(cb);
}

void SpillWriter::HoldBack(const uint64_t *pFrameNo, DWORD nFrames, LONG lFrameSize, const char *pszReason)
{
    CountTaken(pFrameNo, nFrames, 0, lFrameSize, true);
    const ZvRunStats &st = m_pPin->m_Stats;
    const uint64_t cbSpill = st.SpillBytes();
    uint64_t cbFree;
    const bool bFreeKnown = st.SpillFreeBytes(cbSpill, &cbFree);
    ZvTrace("[DVBuffer] Disk guard (%s): %lu frames not written, %llu bytes free, %llu in spill files\n",
            pszReason, static_cast<unsigned long>(nFrames), static_cast<unsigned long long>(cbFree),
            static_cast<unsigned long long>(cbSpill));
    // The event goes out at the rate of every event (ZvRunEvents): an episode begun is
    // an occurrence, and every frame held back counts, so the events of a run add up
    // to nReserveLost.
    const bool bNewEpisode = !m_bHeldBack;
    m_bHeldBack = true;
    const LONG_PTR nFreeMB = bFreeKnown ? static_cast<LONG_PTR>(cbFree / (1024 * 1024)) : -1;
    m_pPin->m_Events.Add(ZvRunEvents::kDiskReserve, bNewEpisode ? 1 : 0, nFrames, nFreeMB);
}

void ZVDVBufferInputPin::WaitTestGate()
{
    if (!m_hTestWriteGate)
        return;
    HANDLE ah[2] = {m_hTestWriteGate, m_hAbortEvent.Get()};
    WaitForMultipleObjects(2, ah, FALSE, kTestGateTimeoutMs);
}

void SpillWriter::StartNewFile(const char *pszTraceFormat)
{
    PushCurrent();
    wchar_t wszPath[MAX_PATH];
    zv::UniqueHandle h = OpenSpillFile(wszPath);
    m_nFileFrames = 0;
    m_cbFile = 0;
    m_bWriteFailed = false;
    if (!h) {
        // Not written to and not queued; the next hand-over tries a new name.
        const DWORD dwError = GetLastError();
        CountFailure(dwError);
        ZvTrace("[DVBuffer] CreateFile failed (error %lu): %s\n", static_cast<unsigned long>(dwError),
                NarrowPath(wszPath).sz);
        return;
    }
    m_hFile = std::move(h);
    // A file is also handed on once it holds half of the room the guard leaves now (at
    // least 1 MB), which matters only where that room is less than two files: the output
    // side then has frames to read, and space to give back, before the room runs out,
    // and not only once it has.
    const ULONGLONG cbRoom = GuardRoom();
    m_cbFileCap = cbRoom == kNoBound ? kNoBound : (cbRoom / 2 > kMinFileCap ? cbRoom / 2 : kMinFileCap);
    ZvTrace(pszTraceFormat, NarrowPath(wszPath).sz);
}

void SpillWriter::PushCurrent()
{
    if (m_hFile)
        PushSpillFile(std::move(m_hFile));
}

void SpillWriter::WriteHalf(const BYTE *pHalf, DWORD nFrames, LONG lFrameSize, const uint64_t *pFrameNo)
{
    // After a failed write the next hand-over rotates, but only a file that holds a
    // whole frame: on a full disk a file that kept waiting for its 300th frame would
    // never be handed over, and so never give its space back, while an empty one gives
    // nothing back and would only fill the queue (and so block this thread in its push)
    // with files that hold no frame.
    const ULONGLONG cbHalf =
        pHalf && lFrameSize > 0 ? static_cast<ULONGLONG>(nFrames) * static_cast<DWORD>(lFrameSize) : 0;
    // The disk guard, before a new file is opened (a refused hand-over opens nothing),
    // and again after it, with the measure that the opening took.
    auto refused = [&]() {
        const char *pszReason = cbHalf > 0 ? GuardRefusalNow(cbHalf) : nullptr;
        if (!pszReason)
            return false;
        HoldBack(pFrameNo, nFrames, lFrameSize, pszReason);
        // The file's frames go to the output side now: their space comes back only once
        // they have been read, and a file waiting for its 300th frame would keep it for
        // the rest of the episode.
        if (m_hFile && m_cbFile > 0) {
            PushCurrent();
            m_nFileFrames = kFramesPerFile;
        }
        return true;
    };
    if (refused())
        return;
    if (!m_hFile || m_nFileFrames >= kFramesPerFile || (m_bWriteFailed && m_cbFile > 0) ||
        (m_cbFile > 0 && m_cbFile >= m_cbFileCap)) {
        StartNewFile("[DVBuffer] CreateFile %s\n");
        if (refused())
            return;
    }
    if (cbHalf > 0)
        m_bHeldBack = false; // the episode ends with a hand-over the guard lets through
    DWORD nWritten = 0;
    if (m_hFile && pHalf) {
        nWritten = WriteFrames(m_hFile.Get(), pHalf, nFrames, lFrameSize, &m_cbFile);
        m_bWriteFailed = nWritten < nFrames;
        m_pPin->m_Stats.ledger.AddFrames(m_hFile.Get(), pFrameNo, nWritten);
    }
    if (pHalf)
        CountTaken(pFrameNo, nFrames, nWritten, lFrameSize);
    // Rotation counts the frames handed to a file, written or not, once it holds one;
    // a file that holds none counts none, so a lasting failure keeps trying that file
    // and neither a rotation nor a pause hands it on empty.
    m_nFileFrames = m_cbFile > 0 ? m_nFileFrames + nFrames : 0;
    ZvTrace("[DVBuffer] Write File\n");
}

void SpillWriter::TakeHalf(const BYTE *pHalf, DWORD nFrames, LONG lFrameSize, const uint64_t *pFrameNo)
{
    // The tape is read before either tier hands the frames on: a host that follows the
    // segments learns a frame's place before the frame can reach it.
    m_pPin->m_TapeReader.ReadHalf(pHalf, nFrames, lFrameSize, pFrameNo);
    HandOn(pHalf, nFrames, lFrameSize, pFrameNo);
}

void SpillWriter::HandOn(const BYTE *pHalf, DWORD nFrames, LONG lFrameSize, const uint64_t *pFrameNo)
{
    ZvRamTier &tier = m_pPin->m_Run.m_Tier;
    if (!tier.Enabled()) {
        WriteHalf(pHalf, nFrames, lFrameSize, pFrameNo);
        return;
    }
    if (!pHalf || nFrames == 0 || lFrameSize <= 0)
        return; // nothing to hand on (the final flush's empty parts), and no file to open for it
    if (lFrameSize != tier.FrameSize()) {
        WriteHalf(pHalf, nFrames, lFrameSize, pFrameNo); // never: one frame size per connection
        OpenTierToReceive();
        return;
    }
    const DWORD nRoom = tier.Room();
    // A file with frames in it is queued before the tier takes frames again; it is
    // cut short only once the tier has room for a good part of the backlog (kTierResume
    // frames, or a quarter of the tier when that is less) or is empty, which it would
    // otherwise never be when it is smaller than that. A consumer just behind the
    // writer so frees many slots before the tier takes frames back, rather than each
    // freed slot cutting a file of its own.
    const bool bFileHolds = m_hFile && m_cbFile > 0;
    DWORD nToTier = nRoom < nFrames ? nRoom : nFrames;
    if (bFileHolds && nRoom < tier.ResumeRoom() && !tier.IsEmptyRoom(nRoom))
        nToTier = 0;
    if (nToTier > 0) {
        if (bFileHolds)
            PushCurrent(); // the next frames for the files open a new one
        tier.Append(pHalf, nToTier, pFrameNo, m_nItemsPushed, m_pPin->m_Stats);
    }
    if (nToTier < nFrames)
        WriteHalf(pHalf + static_cast<size_t>(nToTier) * static_cast<DWORD>(lFrameSize), nFrames - nToTier,
                  lFrameSize, pFrameNo ? pFrameNo + nToTier : nullptr);
    OpenTierToReceive();
}

void SpillWriter::OpenTierToReceive()
{
    // Published before the half is given back: Receive stores into the tier only after
    // it has seen that, and only while no spill file holds frames that must go first.
    m_pPin->m_bTierOpen.store(!(m_hFile && m_cbFile > 0), std::memory_order_release);
}

void SpillWriter::CutAtPause()
{
    // With the RAM tier the frames it took are on their way already; a file that holds
    // frames is queued, and the next frames for the files open a new one when they come.
    if (m_pPin->m_Run.m_Tier.Enabled()) {
        if (m_hFile && m_cbFile > 0)
            PushCurrent();
        OpenTierToReceive();
        return;
    }
    if (m_nFileFrames != 0)
        StartNewFile("[DVBuffer] CreateFile %s");
}

DWORD WINAPI ZVDVBufferInputPin::ReceiveThread(LPVOID pv)
{
    auto *pPin = static_cast<ZVDVBufferInputPin *>(pv);
    ZvTrace("[DVBuffer] ReceiveThread\n");
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    {
        SpillWriter writer(pPin);
        for (;;) {
            // The run's events that are due go to the graph first; while one is held
            // back by the rate limit, the wait ends when it falls due.
            pPin->m_TapeReader.TakeEvents();
            const DWORD dwWait = pPin->m_Events.PostDue(pPin->Filter());
            if (dwWait != INFINITE)
                pPin->m_TapeReader.WriterWaitsForAPost();
            else if (!pPin->m_TapeReader.WriterMayIdle())
                continue; // the tape's reading found events meanwhile
            if (!pPin->m_hWriteEvent.Wait(dwWait))
                continue; // only an event fell due
            // The frames Receive stored into the RAM tier that the output side has not
            // read for the tape itself (it was busy delivering).
            pPin->m_TapeReader.ReadTier();
            // A half handed over is always written and given back first, whatever
            // else the wake-up brings: Receive can only switch again after that.
            if (pPin->m_bHalfPending.exchange(0)) {
                pPin->WaitTestGate();
                // Read before the half is given back: Receive may hand over the
                // other one right after.
                const BYTE *pHalf = pPin->m_pFullBuf;
                const LONG nFrames = pPin->m_nFullFrames;
                const LONG lFrameSize = pPin->m_lFullFrameSize;
                writer.TakeHalf(pHalf, nFrames > 0 ? static_cast<DWORD>(nFrames) : 0, lFrameSize,
                                pPin->FrameNumbers(pHalf));
                pPin->m_hBufFreeEvent.Set();
                ZvTrace("[DVBuffer] OutputPin ResumeReading Begin\n");
                ZvTrace("[DVBuffer] OutputPin ResumeReading End\n");
            }
            // The stop comes before the pause: a stop while paused ends the run.
            if (pPin->m_bStop.load()) {
                writer.PushCurrent();
                break;
            }
            if (pPin->IsCapturePaused())
                writer.CutAtPause();
        }
        writer.FlushData();
        // Whatever the run still holds, now, whatever the rate: after this the run
        // posts nothing, and a graph Stop waits for this thread before it returns.
        pPin->m_TapeReader.TakeEvents();
        pPin->m_Events.PostAll(pPin->Filter());
    }
    // A worker waiting on the RAM tier's event looks again (the end's own waker).
    pPin->m_Run.m_Tier.Wake();
    // Last act: after this the pin may be destroyed (its destructor waits for the thread).
    SetEvent(pPin->m_hWriterEnded.Get());
    return 0;
}

void SpillWriter::FlushData()
{
    ZvTrace("[DVBuffer] FlushData\n");
    ZVDVBufferInputPin::FinalFrames left = m_pPin->TakeFinalFrames();
    // Receive stores no more: the last of its tier frames, then the halves' frames.
    m_pPin->m_TapeReader.ReadHalf(left.pPending, left.nPending, left.lPendingSize,
                                  m_pPin->FrameNumbers(left.pPending), left.pData, left.nFrames,
                                  left.lFrameSize, m_pPin->FrameNumbers(left.pData));
    if (m_pPin->m_Run.m_Tier.Enabled()) {
        // With the RAM tier each part goes as a hand-over goes, the older first; the
        // spill file the tier did not take is queued before the end marker.
        HandOn(left.pPending, left.nPending, left.lPendingSize, m_pPin->FrameNumbers(left.pPending));
        HandOn(left.pData, left.nFrames, left.lFrameSize, m_pPin->FrameNumbers(left.pData));
        PushCurrent();
        if (left.pPending)
            m_pPin->m_hBufFreeEvent.Set();
        PushSpillFile(zv::UniqueHandle());
        m_pPin->m_pOwner->EndLoadThrottle();
        return;
    }
    // The disk guard decides for each part, the older first; a part it holds back is
    // counted and not written, and with both held back no file is made.
    const uint64_t *pPendingNo = m_pPin->FrameNumbers(left.pPending);
    const uint64_t *pDataNo = m_pPin->FrameNumbers(left.pData);
    const ULONGLONG cbPending =
        left.lPendingSize > 0 ? static_cast<ULONGLONG>(left.nPending) * static_cast<DWORD>(left.lPendingSize)
                              : 0;
    const ULONGLONG cbData =
        left.lFrameSize > 0 ? static_cast<ULONGLONG>(left.nFrames) * static_cast<DWORD>(left.lFrameSize) : 0;
    if (cbPending > 0) {
        if (const char *pszReason = GuardRefusalNow(cbPending)) {
            HoldBack(pPendingNo, left.nPending, left.lPendingSize, pszReason);
            left.nPending = 0;
        }
    }
    if (cbData > 0) {
        if (const char *pszReason = GuardRefusalNow((left.nPending > 0 ? cbPending : 0) + cbData)) {
            HoldBack(pDataNo, left.nFrames, left.lFrameSize, pszReason);
            left.nFrames = 0;
        }
    }
    if (left.nPending > 0 || left.nFrames > 0) {
        wchar_t wszPath[MAX_PATH];
        zv::UniqueHandle h = OpenSpillFile(wszPath);
        DWORD nPendingWritten = 0;
        DWORD nWritten = 0;
        if (!h) {
            const DWORD dwError = GetLastError();
            CountFailure(dwError);
            ZvTrace("[DVBuffer] CreateFile failed (error %lu): %s\n", static_cast<unsigned long>(dwError),
                    NarrowPath(wszPath).sz);
        } else {
            ULONGLONG cbFile = 0;
            nPendingWritten = WriteFrames(h.Get(), left.pPending, left.nPending, left.lPendingSize, &cbFile);
            m_pPin->m_Stats.ledger.AddFrames(h.Get(), pPendingNo, nPendingWritten);
            nWritten = WriteFrames(h.Get(), left.pData, left.nFrames, left.lFrameSize, &cbFile);
            m_pPin->m_Stats.ledger.AddFrames(h.Get(), pDataNo, nWritten);
        }
        if (left.pPending)
            CountTaken(pPendingNo, left.nPending, nPendingWritten, left.lPendingSize);
        if (left.pData)
            CountTaken(pDataNo, left.nFrames, nWritten, left.lFrameSize);
        if (h)
            PushSpillFile(std::move(h));
    }
    // The pending half is written: it is given back, as the loop gives back each half.
    if (left.pPending)
        m_pPin->m_hBufFreeEvent.Set();
    PushSpillFile(zv::UniqueHandle());
    m_pPin->m_pOwner->EndLoadThrottle();
}
