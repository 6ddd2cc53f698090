// ZvRunStats: the figures of one capture run, as IZVDVBuffer3 and IAMDroppedFrames
// report them.
//
// Each counter has one writing thread (named beside it) unless its comment says
// otherwise; single-writer counters are bumped with a relaxed load and store (no locked
// instruction on Receive's path), the others with a relaxed fetch_add. Readers on any
// thread load them without a lock, so a snapshot is not one instant: each figure is
// exact, the relations between them hold within the frames in flight. Cleared by the
// input pin's Active, under its receive lock, while no writer or worker of the run runs.
//
// ZV_RUN_STATS=0 compiles the figures out: Bump, Max and NoteInputDrop do nothing and
// Receive neither counts its frames nor reads their timecodes. Only the benchmark's
// second program (zvbench_bare) is built so, with every source of the layers that
// include this header, to measure what the figures cost Receive. The module and the
// tests always keep them; the switch is settled at compile time, so it leaves no
// branch in the module's Receive.
#pragma once

#include "ZVDVBuffer.h"
#include "run/spill_ledger.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

#ifndef ZV_RUN_STATS
#define ZV_RUN_STATS 1
#endif
constexpr bool kZvRunStats = ZV_RUN_STATS != 0;

struct ZvRunStats {
    using Counter = std::atomic<uint64_t>;
    static_assert(Counter::is_always_lock_free, "64-bit counters must be lock-free (cmpxchg8b on x86)");

    // The drop list (IAMDroppedFrames::GetDroppedInfo): the run's first lost frames by
    // their frame numbers (the run's offered-frame index, from 0), whatever lost them.
    // Kept in two parts, merged by the reader: Receive's own drops (aInputDrops, in
    // the order they happen, which is ascending) and every later loss (ledger).
    static constexpr int kDropListSize = ZvSpillLedger::kLostListSize;

    // Receive, under the receive lock. nOffered and the frame's class (nStored,
    // nDropped, nIgnored, nSkipped) change together inside one step of nClassSeq
    // (CountFrame), so that a reader (ReadClasses) gets a set in which every frame
    // offered is in exactly one class, however fast frames arrive.
    std::atomic<uint32_t> nClassSeq{0}; // odd while Receive changes the classes
    Counter nOffered{0};
    Counter nStored{0};
    Counter nStoredBytes{0}; // bytes per stored frame (the connection's frame size)
    Counter nDropped{0};     // both halves full
    Counter nIgnored{0};     // stopped, discarding, paused
    Counter nSkipped{0};     // the resume gate
    Counter nPeakRamFrames{0};
    Counter nPeakRamBytes{0};
    Counter nNoTimecode{0};
    std::atomic<DWORD> dwLastTimecode{0};
    Counter nTimecodeBreaks{0};
    Counter nPausesWithoutTimecode{0}; // first paused frame without a readable timecode
    // The first breaks: an entry is written (StoreBreak, release) before nBreaks
    // (release) counts it, and not again in this run. Its fields are atomic because a
    // reader on another thread (CopyBreaks) may still be copying the entries of the
    // last run while the next run's Active clears nBreaks and its Receive writes entry 0
    // again; nBreakRun, advanced by every Clear, lets the reader see that and copy again.
    struct BreakSlot {
        std::atomic<uint64_t> nFrame{0};
        std::atomic<LONG> nPrevTimecode{0};
        std::atomic<LONG> nTimecode{0};
    };
    std::atomic<DWORD> nBreaks{0};
    std::atomic<uint32_t> nBreakRun{0}; // Clear's count (under the receive lock)
    BreakSlot aBreaks[ZVDVBUFFER_MAX_BREAKS];
    // The spill writer thread:
    Counter nWriterFrames{0}; // stored frames the writer has taken (written or lost)
    Counter nWriterBytes{0};
    Counter nWriteLost{0};
    Counter nWrittenFrames{0};
    Counter nBytesWritten{0};
    Counter nWriteFailures{0};
    std::atomic<DWORD> dwLastWriteError{0};
    Counter nFilesCreated{0};
    Counter nFilesQueued{0};
    Counter nPeakDiskFrames{0};
    Counter nPeakDiskBytes{0};
    // The disk guard. The reserve and limit in force (bytes; the limit 0 for none) and
    // the first measure of the spill volume are written by Active before the writer
    // starts; the writer updates the measure at each spill file it opens.
    Counter nReserveLost{0}; // stored, then not written: the reserve or the limit
    Counter nSpillReserveBytes{0};
    Counter nSpillLimitBytes{0};
    // Free bytes on the spill volume at the last measure plus the bytes the spill files
    // held then: the free space now is this less nSpillBytes(), so that neither the
    // writer's writes nor the closers' frees since need a system call. Valid while
    // bSpillFreeKnown (the last measure succeeded); published with release.
    Counter nSpillFreeBase{0};
    std::atomic<bool> bSpillFreeKnown{false};
    Counter nPeakSpillBytes{0};
    // The RAM tier (see ram_tier.h). Frames (and their bytes) into it: the spill writer
    // thread; out of it, delivered or thrown away: the output worker, or the filter's
    // Stop once no worker runs. The peaks: the writer. The tier's size in this run
    // (bytes of frames it holds, 0 for none): written by Active before the writer starts.
    Counter nTierIn{0};
    Counter nTierInBytes{0};
    Counter nTierOut{0};
    Counter nTierOutBytes{0};
    Counter nPeakTierFrames{0};
    Counter nPeakTierBytes{0};
    Counter nTierCapacityBytes{0};
    // The output worker:
    Counter nDelivered{0}; // accepted downstream (Deliver returned S_OK)
    Counter nDeliveredBytes{0};
    // Written frames thrown away unread, or read and then refused downstream: any thread
    // that closes a spill file (CloseSpillFile) and the worker (a refused sample);
    // fetch_add, through NoteDiscarded. dwDiscardReason is the first reason of the run
    // (a ZVDVBUFFER_DISCARD_* value, set once by a compare-exchange from NONE).
    Counter nDiscarded{0};
    Counter nDiscardedBytes{0};
    std::atomic<DWORD> dwDiscardReason{ZVDVBUFFER_DISCARD_NONE};
    // Any thread that closes a spill file (the worker, the writer, a state change): fetch_add,
    // through NoteSpillClosed.
    Counter nFilesDeleted{0};
    Counter nSpillBytesFreed{0}; // the sizes of those files: the space their deletion gave back
    // Receive, under the receive lock: its first drops, ascending. An entry is written
    // before nInputDrops (release) counts it, and not again until Clear.
    std::atomic<uint32_t> nInputDrops{0};
    std::atomic<uint64_t> aInputDrops[kDropListSize];
    // The spill files' frames and the losses after Receive (see ZvSpillLedger).
    ZvSpillLedger ledger;

    ZvRunStats() { Clear(); }

    static void Bump(Counter &c, uint64_t n = 1)
    {
        if constexpr (kZvRunStats)
            c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    static void Max(Counter &c, uint64_t v)
    {
        if constexpr (kZvRunStats) {
            if (v > c.load(std::memory_order_relaxed))
                c.store(v, std::memory_order_relaxed);
        }
    }
    static uint64_t Get(const Counter &c) { return c.load(std::memory_order_relaxed); }

    // Receive: one more frame offered, in class c (one of the four above).
    void CountFrame(Counter &c)
    {
        if constexpr (!kZvRunStats)
            return;
        const uint32_t nSeq = nClassSeq.load(std::memory_order_relaxed);
        nClassSeq.store(nSeq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        Bump(nOffered);
        Bump(c);
        nClassSeq.store(nSeq + 2, std::memory_order_release);
    }
    // Any thread, without a lock: the four classes and the frames offered, as of one
    // moment between two frames. Receive's step is a handful of stores, so a reader that
    // meets one tries again at once; after many tries (the receiving thread descheduled
    // inside its step) it keeps the last read, which is off by one frame at most.
    struct Classes {
        uint64_t nOffered, nStored, nDropped, nIgnored, nSkipped;
    };
    Classes ReadClasses() const
    {
        Classes c = {};
        for (int nTry = 0;; ++nTry) {
            const uint32_t nSeq = nClassSeq.load(std::memory_order_acquire);
            c.nStored = Get(nStored);
            c.nDropped = Get(nDropped);
            c.nIgnored = Get(nIgnored);
            c.nSkipped = Get(nSkipped);
            c.nOffered = Get(nOffered);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((nSeq & 1) == 0 && nClassSeq.load(std::memory_order_relaxed) == nSeq)
                return c;
            if (nTry >= kClassReadTries)
                return c;
            if (nTry >= 16)
                SwitchToThread();
            else
                YieldProcessor();
        }
    }
    static constexpr int kClassReadTries = 1000;

    // A spill file about to be closed, and so deleted: counts it and the bytes it gives
    // back (one size query per file, never per frame).
    void NoteSpillClosed(HANDLE hFile)
    {
        LARGE_INTEGER li;
        if (hFile && hFile != INVALID_HANDLE_VALUE && GetFileSizeEx(hFile, &li) && li.QuadPart > 0)
            nSpillBytesFreed.fetch_add(static_cast<uint64_t>(li.QuadPart), std::memory_order_relaxed);
        nFilesDeleted.fetch_add(1, std::memory_order_relaxed);
    }
    // Bytes the spill files hold now: written and not yet given back by a deletion. The
    // frees are read first: they never pass the writes they follow.
    uint64_t SpillBytes() const
    {
        const uint64_t cbFreed = nSpillBytesFreed.load(std::memory_order_acquire);
        const uint64_t cbWritten = nBytesWritten.load(std::memory_order_acquire);
        return cbWritten > cbFreed ? cbWritten - cbFreed : 0;
    }
    // Free bytes on the spill volume now, for cbSpill bytes in the spill files now: the
    // last measure less what the files took since. False (and 0) without a measure.
    bool SpillFreeBytes(uint64_t cbSpill, uint64_t *pcbFree) const
    {
        *pcbFree = 0;
        if (!bSpillFreeKnown.load(std::memory_order_acquire))
            return false;
        const uint64_t cbBase = nSpillFreeBase.load(std::memory_order_acquire);
        *pcbFree = cbBase > cbSpill ? cbBase - cbSpill : 0;
        return true;
    }

    // Receive: the run's next break, in entry n (the count nBreaks has now).
    void StoreBreak(DWORD n, uint64_t nFrame, LONG nPrevTimecode, LONG nTimecode)
    {
        BreakSlot &b = aBreaks[n];
        b.nFrame.store(nFrame, std::memory_order_release);
        b.nPrevTimecode.store(nPrevTimecode, std::memory_order_release);
        b.nTimecode.store(nTimecode, std::memory_order_release);
        nBreaks.store(n + 1, std::memory_order_release);
    }
    // Any thread, without a lock: the entries counted, all of one run (a Clear while
    // they are copied makes the copy start again with the new run's). Returns the count.
    DWORD CopyBreaks(ZVDVBUFFER_BREAK *pTo) const
    {
        for (int nTry = 0; nTry < kClassReadTries; ++nTry) {
            const uint32_t nRun = nBreakRun.load(std::memory_order_acquire);
            DWORD n = nBreaks.load(std::memory_order_acquire);
            if (n > ZVDVBUFFER_MAX_BREAKS)
                n = ZVDVBUFFER_MAX_BREAKS;
            for (DWORD i = 0; i < n; ++i) {
                pTo[i].nFrame = aBreaks[i].nFrame.load(std::memory_order_acquire);
                pTo[i].nPrevTimecode = aBreaks[i].nPrevTimecode.load(std::memory_order_acquire);
                pTo[i].nTimecode = aBreaks[i].nTimecode.load(std::memory_order_acquire);
            }
            // An entry of the next run read above was stored (release) after that run's
            // Clear, so this load then sees Clear's count.
            if (nBreakRun.load(std::memory_order_acquire) == nRun)
                return n;
            SwitchToThread();
        }
        return 0;
    }

    // Receive: frame nFrame dropped at the input. Two plain stores while the list has
    // room, no locked instruction.
    void NoteInputDrop(uint64_t nFrame)
    {
        if constexpr (!kZvRunStats)
            return;
        const uint32_t n = nInputDrops.load(std::memory_order_relaxed);
        if (n >= kDropListSize)
            return;
        aInputDrops[n].store(nFrame, std::memory_order_relaxed);
        nInputDrops.store(n + 1, std::memory_order_release);
    }
    // Any thread, without a lock (the ledger's own aside): the run's first lost frames,
    // ascending, up to nMax (at most kDropListSize). Returns how many.
    int ReadDropList(uint64_t *pOut, int nMax) const
    {
        if (nMax > kDropListSize)
            nMax = kDropListSize;
        uint64_t aIn[kDropListSize];
        const int nIn = static_cast<int>(nInputDrops.load(std::memory_order_acquire));
        for (int i = 0; i < nIn; ++i)
            aIn[i] = aInputDrops[i].load(std::memory_order_relaxed);
        uint64_t aLater[kDropListSize];
        const int nLater = ledger.CopyLost(aLater, kDropListSize);
        int n = 0, i = 0, j = 0;
        while (n < nMax && (i < nIn || j < nLater)) {
            if (j >= nLater || (i < nIn && aIn[i] <= aLater[j])) {
                if (j < nLater && aIn[i] == aLater[j])
                    ++j; // one frame, one entry
                pOut[n++] = aIn[i++];
            } else {
                pOut[n++] = aLater[j++];
            }
        }
        return n;
    }

    // Frames thrown away from the spill files (or refused downstream), for dwReason.
    void NoteDiscarded(uint64_t nFrames, uint64_t cb, DWORD dwReason)
    {
        if (nFrames == 0)
            return;
        DWORD dwNone = ZVDVBUFFER_DISCARD_NONE;
        dwDiscardReason.compare_exchange_strong(dwNone, dwReason, std::memory_order_relaxed);
        nDiscardedBytes.fetch_add(cb, std::memory_order_relaxed);
        nDiscarded.fetch_add(nFrames, std::memory_order_release);
    }
    // A spill file about to be closed, and so deleted, after its first nRead frames
    // were read (0 for one never read): what it still held counts as discarded, for
    // dwReason, its frames go into the drop list, and the file as deleted. For a file
    // the run's writer did not record, what it held is told by its size (frames of
    // lFrameSize bytes). One size query per file, never per frame.
    void CloseSpillFile(HANDLE hFile, uint64_t nRead, LONG lFrameSize, DWORD dwReason)
    {
        const uint64_t cbFrame = lFrameSize > 0 ? static_cast<uint64_t>(lFrameSize) : 0;
        LARGE_INTEGER li;
        const bool bSize =
            hFile && hFile != INVALID_HANDLE_VALUE && GetFileSizeEx(hFile, &li) && li.QuadPart > 0;
        const uint64_t cbFile = bSize ? static_cast<uint64_t>(li.QuadPart) : 0;
        uint64_t nUnread = 0;
        if (!ledger.TakeFile(hFile, nRead, &nUnread) && cbFrame > 0) {
            const uint64_t nHeld = cbFile / cbFrame;
            nUnread = nHeld > nRead ? nHeld - nRead : 0;
        }
        NoteDiscarded(nUnread, nUnread * cbFrame, dwReason);
        if (cbFile > 0)
            nSpillBytesFreed.fetch_add(cbFile, std::memory_order_relaxed);
        nFilesDeleted.fetch_add(1, std::memory_order_relaxed);
    }

    void Clear()
    {
        for (Counter *p :
             {&nOffered,        &nStored,           &nStoredBytes,     &nDropped,           &nIgnored,
              &nSkipped,        &nPeakRamFrames,    &nPeakRamBytes,    &nNoTimecode,        &nWriterFrames,
              &nWriterBytes,    &nWriteLost,        &nWrittenFrames,   &nBytesWritten,      &nWriteFailures,
              &nFilesCreated,   &nFilesQueued,      &nPeakDiskFrames,  &nPeakDiskBytes,     &nDelivered,
              &nDeliveredBytes, &nFilesDeleted,     &nReserveLost,     &nSpillReserveBytes, &nSpillLimitBytes,
              &nSpillFreeBase,  &nPeakSpillBytes,   &nSpillBytesFreed, &nDiscarded,         &nDiscardedBytes,
              &nTierIn,         &nTierInBytes,      &nTierOut,         &nTierOutBytes,      &nPeakTierFrames,
              &nPeakTierBytes,  &nTierCapacityBytes})
            p->store(0, std::memory_order_relaxed);
        nClassSeq.store(0, std::memory_order_relaxed);
        nTimecodeBreaks.store(0, std::memory_order_relaxed); // a run's own, as every figure
        nPausesWithoutTimecode.store(0, std::memory_order_relaxed);
        dwLastTimecode.store(0, std::memory_order_relaxed);
        nBreakRun.store(nBreakRun.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        nBreaks.store(0, std::memory_order_release);
        dwLastWriteError.store(0, std::memory_order_relaxed);
        bSpillFreeKnown.store(false, std::memory_order_relaxed);
        dwDiscardReason.store(ZVDVBUFFER_DISCARD_NONE, std::memory_order_relaxed);
        nInputDrops.store(0, std::memory_order_relaxed);
        for (auto &a : aInputDrops)
            a.store(0, std::memory_order_relaxed);
        ledger.Clear();
    }
};
