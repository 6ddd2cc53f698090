// ZvSpillLedger: which frames each live spill file of a run holds, and the smallest
// frame numbers the run lost after Receive had stored them.
//
// A spill file is raw frames without a header, so what a file still held when it was
// closed unread (the graph stopped before the backlog drained, a consumer that refused)
// and which frames those were is known only from here. The spill writer records each
// file it opens and the frames it writes into it (by the run's frame numbers, as runs
// of consecutive numbers); whoever closes a file takes its record and the frames not
// read become lost frames of the list. The list also takes the writer's own losses (a
// failed write, the disk guard), in any order, and keeps the smallest ones:
// GetDroppedInfo merges it with Receive's own list of input drops.
//
// Never used by Receive. One lock, taken by the writer once per file and per hand-over,
// by the output worker once per file and per refused sample, and by GetDroppedInfo; it
// is held for a record lookup among the live files (the ones queued, the one being read,
// the writer's) and at most kLostListSize insertions, never across a system call.
#pragma once

#include "base/handles.h"

#include <windows.h>

#include <cstdint>
#include <vector>

class ZvSpillLedger {
  public:
    static constexpr int kLostListSize = 256;

    ZvSpillLedger() = default;
    ZvSpillLedger(const ZvSpillLedger &) = delete;
    ZvSpillLedger &operator=(const ZvSpillLedger &) = delete;

    // The writer: a spill file opened (no frame yet).
    void AddFile(HANDLE h);
    // The writer: n frames appended to file h, with the run's frame numbers pFrameNo[0..n)
    // (null: not known; the frames are still counted).
    void AddFrames(HANDLE h, const uint64_t *pFrameNo, DWORD n);
    // A file about to be closed: its record goes, and its frames after the first nRead
    // (file order) go into the lost list. *pnUnread gets their count. False, and nothing
    // recorded, for a file with no record (one this run's writer did not open).
    bool TakeFile(HANDLE h, uint64_t nRead, uint64_t *pnUnread);
    // Frame k (from 0, in file order) of file h is lost (read, then refused downstream).
    void NoteFileFrameLost(HANDLE h, uint64_t k);
    // Frames lost by the writer itself.
    void NoteLost(const uint64_t *pFrameNo, DWORD n);

    // The lost list, ascending: the smallest frame numbers, up to nMax (at most
    // kLostListSize). Returns how many were copied.
    int CopyLost(uint64_t *pOut, int nMax) const;

    // Active, while no writer or worker of the run runs; and tests.
    void Clear();

  private:
    struct Segment {
        uint64_t nFirst; // frame number of the first frame of the run of numbers
        uint64_t nCount;
    };
    struct File {
        HANDLE h;
        uint64_t nFrames; // frames written into it
        bool bNumbered;   // every frame's number is in segs
        std::vector<Segment> segs;
    };
    File *FindLocked(HANDLE h);
    void AddLostLocked(uint64_t nFrame);
    // The frames [nFrom, nTo) of f (file order) into the lost list.
    void AddFileFramesLocked(const File &f, uint64_t nFrom, uint64_t nTo);

    mutable CCritSec m_cs{"spill ledger"};
    // Under m_cs:
    std::vector<File> m_files; // the run's live spill files, oldest first
    uint64_t m_aLost[kLostListSize] = {};
    int m_nLost = 0;
};
