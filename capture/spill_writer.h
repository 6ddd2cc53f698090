// The spill writer's bookkeeping and the spill file names.
//
// A spill file is raw frames back to back (no header), created delete-on-close and
// handed, still open, through the filter's queue to the output side, which reads it
// through the same handle and closes it. A file is cut when it holds 300 frames or
// more at the next hand-over, and when capture is paused.
//
// The disk guard: the writer never lets the spill volume's free space fall below the
// reserve ("SpillReserveMB", default 1024; 0 for none), nor its spill files hold more
// than the limit ("SpillLimitMB", 0 for none). It asks the system for the free space at
// activation and at each spill file it opens, and counts the bytes written and freed
// since (ZvRunStats::SpillBytes), never a system call per frame. A hand-over that does
// not fit is not written: its frames count in nReserveLost and as dropped, the current
// file goes to the output side (so that its space comes back once it has been read),
// EC_ZVDVBUFFER_DISK_RESERVE is posted once per episode, and the next hand-over that
// fits is written again.
#pragma once

#include "base/handles.h"
#include "base/spill_rules.h"

#include <windows.h>

#include <cstdint>

class ZVDVBufferInputPin;

// Builds the spill name for a base path and an index: the base path's drive and
// directory, then its file name without extension followed by "(index)", and no
// extension. False when a part or the result does not fit (260 characters with the
// terminator).
bool ZvBuildSpillName(const wchar_t *pwszBase, LONG nIndex, wchar_t (&wszOut)[MAX_PATH]);

struct ZvRunStats;

// ZvSpillDirectory (base/spill_rules.h) gives a spill path's directory: empty for a
// name in the current directory, which the check below and the measure take as such.
// 0 when spill files can be made in that directory (empty: the current one): it exists
// and a file can be created there (a probe, created where no file is and deleted at
// once; its name fits wherever a spill name of that directory fits: it is cut to the
// room the directory leaves in 259 characters, down to the three characters of the
// shortest spill name, "(0)"); else the Win32 error
// (ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY for a file, ERROR_WRITE_PROTECT,
// ERROR_ACCESS_DENIED, ERROR_FILENAME_EXCED_RANGE when not even that fits, ...).
DWORD ZvCheckSpillDirectory(const wchar_t *pwszDir);
// Measures the free space of the directory's volume into the run's figures
// (nSpillFreeBase, bSpillFreeKnown). False when the system could not tell.
bool ZvMeasureSpillVolume(ZvRunStats &st, const wchar_t *pwszDir);
// The two halves of it: the system's answer (false when it could not tell), and that
// answer entered into the run's figures.
bool ZvReadSpillFree(const wchar_t *pwszDir, ULONGLONG *pcbFree);
void ZvSetSpillFree(ZvRunStats &st, bool bKnown, ULONGLONG cbFree);

// One capture run's spill files: the only place where they are created, written and
// queued, the run's final flush included. Used by the writer thread only, and by tests
// that drive the rotation directly.
class SpillWriter {
  public:
    static constexpr DWORD kFramesPerFile = 300;

    explicit SpillWriter(ZVDVBufferInputPin *pPin) : m_pPin(pPin) {}
    SpillWriter(const SpillWriter &) = delete;
    SpillWriter &operator=(const SpillWriter &) = delete;
    ~SpillWriter(); // m_hFile closes (and so deletes) a file never pushed

    // A handed-over half of nFrames frames: when there is no current file, it was
    // handed 300 frames or more, or a write to it failed, pushes it and opens the next
    // one; then appends the frames in one write. A file that cannot be created gets
    // nothing, and the next hand-over tries a new name. A file whose write failed (a
    // full disk) goes to the output side at the next hand-over, so that its space
    // comes back once it has been read; but a file that holds no whole frame is never
    // handed on by a rotation: its count stays 0 and the next hand-over tries it again.
    // pFrameNo, when given, holds the run's frame number of each frame (for the drop list).
    void WriteHalf(const BYTE *pHalf, DWORD nFrames, LONG lFrameSize, const uint64_t *pFrameNo = nullptr);
    // A handed-over half: its frames' DIF blocks are read for the tape's record (the
    // pin's ZvTapeReader, after the tier's frames stored before it), then they are
    // handed on (HandOn).
    void TakeHalf(const BYTE *pHalf, DWORD nFrames, LONG lFrameSize, const uint64_t *pFrameNo = nullptr);
    // Hands frames on, with the RAM tier in the run (without one: WriteHalf), and tells
    // Receive whether it may store into the tier itself (OpenTierToReceive). Its
    // frames go to the tier as far as it has room, unless the current spill file holds
    // frames: then the half goes to the tier only when all of it fits (or the tier is
    // empty), after that file was queued (the tier's frames come after the file's),
    // else to the file. What the
    // tier does not take goes to WriteHalf, the disk guard included.
    void HandOn(const BYTE *pHalf, DWORD nFrames, LONG lFrameSize, const uint64_t *pFrameNo = nullptr);
    // The pause point was recorded: unless the current file is still empty, pushes it
    // and opens the next one, so the frames before the pause can be delivered.
    void CutAtPause();
    // Queues the current file, if any (the stop).
    void PushCurrent();
    // Ends the run's output after PushCurrent: the frames Receive still holds (the
    // filling half, and a hand-over the writer's loop did not take) as one last spill
    // file, then the end marker. The receive lock is held only to take the frames
    // over; the write and the pushes run without it, so neither Receive nor a state
    // change ever waits for them.
    void FlushData();

    HANDLE CurrentFile() const { return m_hFile.Get(); }
    DWORD FramesInFile() const { return m_nFileFrames; }

  private:
    void StartNewFile(const char *pszTraceFormat);
    // Builds the next spill name from the base path and the pin's m_nFileIndex
    // (advancing it) into wszPath and creates the file. A name that exists (a file,
    // held open elsewhere or not, or a directory) is passed over for the next index,
    // never replaced, at most 16 names in all. No handle (with the last error set) when it cannot be created
    // or the name does not fit; wszPath is then the last name tried (empty when it did not fit).
    zv::UniqueHandle OpenSpillFile(wchar_t (&wszPath)[MAX_PATH]);
    // Appends nFrames frames in one write; a failed or short write is cut back to the
    // last whole frame, so a spill file always holds whole frames. *pcbFile is the
    // file's size before and after. Returns the frames written.
    DWORD WriteFrames(HANDLE hFile, const BYTE *pData, DWORD nFrames, LONG lFrameSize, ULONGLONG *pcbFile);
    // Queues a spill file (or, with no handle, the end marker); when the push gives up
    // (teardown) the file is closed, which deletes it. True when queued.
    bool PushSpillFile(zv::UniqueHandle hFile);
    // The run's figures for nFrames stored frames taken from a half, nWritten of them
    // written (the rest lost; with bGuard
    // held back by the disk guard, not lost by a failed write).
    void CountTaken(const uint64_t *pFrameNo, DWORD nFrames, DWORD nWritten, LONG lFrameSize,
                    bool bGuard = false);
    void CountFailure(DWORD dwError);
    // The room the limit and the reserve each leave now, in bytes (kNoBound where one
    // does not apply).
    ZvSpillRoom Rooms() const;
    // The disk guard's answer for cb (> 0) more bytes in the spill files: null when they
    // fit, else the reason ("reserve", "limit").
    const char *GuardRefusal(ULONGLONG cb) const;
    // GuardRefusal, with the spill volume measured again before a refusal for the
    // reserve: the last measure (activation, the last file opened) may be older than
    // space freed since by others, and while the guard refuses no file is opened, so
    // with no spill file of the run left to free the guard would otherwise refuse for
    // the rest of the run. One system call per refused hand-over, never per frame.
    const char *GuardRefusalNow(ULONGLONG cb);
    // Bytes the guard still lets through now (kNoBound: neither a reserve nor a limit applies).
    ULONGLONG GuardRoom() const;
    // With the RAM tier: tells Receive whether it may store into the tier (no spill file
    // holds frames that must reach the output side first).
    void OpenTierToReceive();
    static constexpr ULONGLONG kNoBound = kZvNoBound;
    static constexpr ULONGLONG kMinFileCap = 1024 * 1024; // bytes
    static constexpr ULONGLONG kAllocSlack = 64 * 1024;   // bytes: a file system's largest block
    // A hand-over (or a part of the final flush) the guard did not let through: counts
    // its frames, posts the event when an episode starts. Never blocks.
    void HoldBack(const uint64_t *pFrameNo, DWORD nFrames, LONG lFrameSize, const char *pszReason);

    ZVDVBufferInputPin *m_pPin;
    zv::UniqueHandle m_hFile;             // none until the first hand-over or pause
    DWORD m_nFileFrames = kFramesPerFile; // so the first hand-over opens the run's first file;
                                          // 0 while m_hFile holds no frame
    ULONGLONG m_cbFile = 0;               // bytes in m_hFile (whole frames)
    bool m_bWriteFailed = false;          // the last write to m_hFile failed or fell short
    bool m_bHeldBack = false;             // a disk guard episode: its event was posted
    // Queue items (spill files, the end marker) this run's writer has queued: the RAM
    // tier's frames carry it, so the output side reads both in capture order.
    uint64_t m_nItemsPushed = 0;
    ULONGLONG m_cbFileCap = kNoBound; // m_hFile is handed on once it holds this many bytes
};
