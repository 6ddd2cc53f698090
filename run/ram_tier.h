// ZvRamTier: the RAM tier ("RamTierMB"), a ring of whole frames through which the
// spill writer hands frames to the output side in memory, ahead of the spill files.
//
// One writer (the spill writer thread) appends, one reader (the output worker) takes
// frames out; neither ever waits for the other here. The tier and the spill-file queue
// are one stream in capture order: every frame appended carries the number of queue
// items (spill files, the end marker) the writer had pushed before it, and the reader
// takes a tier frame only once it has finished exactly that many queue items, and a
// queue item only when no tier frame comes before it (see the output pin's FillBuffer).
// So whichever tier carried them, frames leave in the order they were stored, and the
// tiers interleave as often as the writer switches between them.
//
// Its memory (frames and their numbers, one allocation) is taken by the input pin's
// Active for each run before the writer starts, outside the locks, and given back by
// the filter's Stop once no writer or worker runs (or by the next Prepare). Receive
// never touches it.
#pragma once

#include "base/local_event.h"
#include "run/run_stats.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

class ZvRamTier {
  public:
    ZvRamTier() = default;
    ZvRamTier(const ZvRamTier &) = delete;
    ZvRamTier &operator=(const ZvRamTier &) = delete;
    ~ZvRamTier();

    // The start of a run, while no writer or reader of the tier runs: a tier of cb bytes
    // (frames of lFrameSize bytes and 16 bytes of bookkeeping each) for the run, empty.
    // cb 0 (or a tier that holds no whole frame) means no tier: every frame goes through
    // the spill files. E_OUTOFMEMORY when the memory cannot be had; the tier is then off.
    // The memory of the last run is reused when the geometry is the same.
    HRESULT Prepare(ULONGLONG cb, LONG lFrameSize);
    // Gives the memory back. No writer or reader may run. Frames still held are counted
    // as discarded (dwReason) in st, and go into its drop list.
    void Release(ZvRunStats &st, DWORD dwReason);

    bool Enabled() const { return m_nSlots > 0; }
    LONG FrameSize() const { return m_lFrameSize; }
    uint64_t CapacityBytes() const { return static_cast<uint64_t>(m_nSlots) * FrameSizeBytes(); }
    // Frames held now (appended, not yet taken out). Any thread.
    uint64_t Backlog() const
    {
        const uint64_t nOut = m_nOut.load(std::memory_order_acquire);
        const uint64_t nIn = m_nIn.load(std::memory_order_acquire);
        return nIn > nOut ? nIn - nOut : 0;
    }

    // The writer: frames it may append now.
    DWORD Room() const
    {
        const uint64_t nHeld = m_nIn.load(std::memory_order_relaxed) - m_nOut.load(std::memory_order_acquire);
        return nHeld < m_nSlots ? static_cast<DWORD>(m_nSlots - nHeld) : 0;
    }
    // The writer, while a spill file holds frames: the room the tier must have before it
    // takes frames again (min(kResumeFrames, a quarter of the tier), at least 1), so
    // that a consumer just behind does not make a spill file of every freed slot.
    static constexpr uint64_t kResumeFrames = 300;
    DWORD ResumeRoom() const
    {
        const uint64_t nQuarter = m_nSlots / 4 > 0 ? m_nSlots / 4 : 1;
        return static_cast<DWORD>(nQuarter < kResumeFrames ? nQuarter : kResumeFrames);
    }
    // The writer: whether nRoom (a Room() answer) is the whole tier, which is empty then.
    bool IsEmptyRoom(DWORD nRoom) const { return nRoom == m_nSlots; }
    // The writer: n frames (at most Room()) of the tier's frame size, with their run
    // frame numbers (null: unknown, numbered 0), after nItemsBefore queue items; the
    // figures in st (taken from the double buffer, the tier's backlog and peak). Wakes
    // a reader waiting for a frame.
    void Append(const BYTE *pFrames, DWORD n, const uint64_t *pFrameNo, uint64_t nItemsBefore,
                ZvRunStats &st);

    // The reader: the oldest frame, when there is one and it comes before queue item
    // nItemsDone (the reader has finished that many items). Null otherwise.
    const BYTE *Peek(uint64_t nItemsDone, uint64_t *pnFrameNo) const;
    // The reader: the frame Peek gave is done with (copied out); its slot is free.
    void Take(ZvRunStats &st);
    // The reader: every frame held now thrown away (the run's end before they were
    // delivered), counted as discarded for dwReason and entered in the drop list. Only
    // once the writer appends no more. Returns how many.
    uint64_t DiscardAll(ZvRunStats &st, DWORD dwReason);

    // The reader's wait for the next thing to do while the tier is in the run: a tier
    // frame, a queue item, a command or the run's end. Arm before the last look (Peek,
    // the queue's Count, the command), then Wait; the writer's Append wakes it when
    // armed, and every other source of work calls Wake. An automatic in-process event
    // (no kernel object: under Wine no wineserver request for a set or a wait that
    // finds it set); a wake-up may be stale, so the reader looks again after each.
    void ArmWake() { m_bReaderWaiting.store(true); }
    void DisarmWake() { m_bReaderWaiting.store(false); }
    // Any thread: wakes the reader's Wait (or its next one, if it is not waiting now).
    // For the rare sources of work (a queue push, a command, the run's end), so it sets
    // whether the reader is armed or not.
    void Wake() { m_evWake.Set(); }
    // The reader: true when woken, false when dwMilliseconds passed first.
    bool Wait(DWORD dwMilliseconds) { return m_evWake.Wait(dwMilliseconds); }
    // Tests: whether a wake-up is pending (set and not yet consumed by a Wait).
    bool WakePending() const { return m_evWake.IsSet(); }
    // Tests: threads inside Wait now.
    LONG WaitingReaders() { return m_evWake.WaitingThreads(); }

  private:
    uint64_t FrameSizeBytes() const { return m_lFrameSize > 0 ? static_cast<uint64_t>(m_lFrameSize) : 0; }
    void Free();

    // Set by Prepare and Release only (no writer or reader runs then).
    BYTE *m_pMem = nullptr;          // one VirtualAlloc: frames, then the slots' numbers
    SIZE_T m_cbMem = 0;              // bytes of m_pMem
    uint64_t *m_pFrameNo = nullptr;  // per slot: the run's frame number
    uint64_t *m_pItems = nullptr;    // per slot: queue items pushed before the frame
    uint64_t m_nSlots = 0;           // frames the tier holds; 0: no tier
    LONG m_lFrameSize = 0;           // bytes per frame
    zv::CLocalEvent m_evWake{false}; // automatic: the reader's wake-up

    // Frames appended since Prepare (the writer; release after the slot is filled) and
    // taken out (the reader; release after the slot was read). Slot of frame k: k % m_nSlots.
    std::atomic<uint64_t> m_nIn{0};
    std::atomic<uint64_t> m_nOut{0};
    std::atomic<bool> m_bReaderWaiting{false};
};
