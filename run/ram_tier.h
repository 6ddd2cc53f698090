// ZvRamTier: the RAM tier ("RamTierMB"), a ring of whole frames through which stored
// frames reach the output side in memory, ahead of the spill files.
//
// One producer at a time appends, one reader (the output worker) takes frames out;
// neither ever waits for the other here. The producer is Receive, which copies a frame
// straight into the next slot while the double buffer holds nothing and the writer has
// no spill file open (StoreSlot, Commit), or else the spill writer thread, which
// appends the frames of the halves it takes (Append). The role passes with the halves:
// Receive stores into the tier only once the writer has given back the last half
// handed over, and the writer appends only halves handed over after Receive's last
// store. Every frame is read for the tape's record on the writer thread before the
// reader may take it: the writer reads the frames Receive stored (Unread, FrameAt,
// MarkRead) and its own before it appends them, so the reader takes frames up to the
// last one read (m_nRead), never the last one stored. The tier and the spill-file queue
// are one stream in capture order: every frame appended carries the number of queue
// items (spill files, the end marker) the writer had pushed before it, and the reader
// takes a tier frame only once it has finished exactly that many queue items, and a
// queue item only when no tier frame comes before it (see the output pin's FillBuffer).
// So whichever tier carried them, frames leave in the order they were stored, and the
// tiers interleave as often as the writer switches between them.
//
// A frame goes into the slot given back last, so that while the consumer keeps up a few
// slots, warm in the processor's caches, carry every frame, and memory the backlog has
// never reached is not touched.
//
// Its memory (frames and their numbers, one allocation) is taken by the input pin's
// Active for each run before the writer starts, outside the locks, and given back by
// the filter's Stop once no writer or worker runs (or by the next Prepare).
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
    // (frames of lFrameSize bytes and 24 bytes of bookkeeping each) for the run, empty.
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

    // The producer: frames it may append now.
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
    // frame numbers (null: unknown, numbered 0), after nItemsBefore queue items (the
    // count SetItemsPushed was last given), read for the tape already, after the
    // frames Receive stored before them were (Unread() is 0); the figures in st (taken
    // from the double buffer, the tier's backlog and peak). Wakes a reader waiting for
    // a frame.
    void Append(const BYTE *pFrames, DWORD n, const uint64_t *pFrameNo, uint64_t nItemsBefore,
                ZvRunStats &st);
    // Receive (the producer while the double buffer is empty): the slot of the next
    // frame, for a copy straight into it; null when the tier is full. Commit then
    // appends it: the frame's run number, the figures in st as Append counts them.
    // The writer is to be woken after it, to read the frame for the tape.
    BYTE *StoreSlot();
    void Commit(uint64_t nFrameNo, ZvRunStats &st);
    // The producer, after Commit: wakes the reader when it waits (armed); false when it
    // does not (it is busy, and looks again before it waits).
    bool WakeReaderIfWaiting()
    {
        if (!m_bReaderWaiting.exchange(false))
            return false;
        m_evWake.Set();
        return true;
    }

    // The writer: queue items (spill files, the end marker) it has pushed this run, for
    // the frames Receive stores (Commit), which carry it. Set after each push; the
    // writer pushes no item while Receive may store into the tier (it stores only
    // while the writer has no spill file open, and the end marker follows its last store).
    void SetItemsPushed(uint64_t n) { m_nItemsPushed.store(n, std::memory_order_release); }

    // The tape's reader (ZvTapeReader, under its lock; any thread): frames Receive stored
    // that nobody has read for the tape yet, the first of them FrameAt(0), the next
    // FrameAt(1), ...; MarkRead(n) makes n more of them the reader's (and wakes it when
    // it waits). *pnFrameNo: the frame's run number.
    uint64_t Unread() const
    {
        // m_nIn first: a writer's Append moves m_nRead before it (see Publish).
        const uint64_t nIn = m_nIn.load();
        const uint64_t nRead = m_nRead.load();
        return nIn > nRead ? nIn - nRead : 0;
    }
    const BYTE *FrameAt(uint64_t i, uint64_t *pnFrameNo) const;
    void MarkRead(uint64_t n);

    // The reader: the oldest frame, when there is one read for the tape and it comes
    // before queue item nItemsDone (the reader has finished that many items). Null otherwise.
    const BYTE *Peek(uint64_t nItemsDone, uint64_t *pnFrameNo) const;
    // The reader: the frame Peek gave is done with (copied out); its slot is free.
    void Take(ZvRunStats &st);
    // The reader: every frame held now thrown away (the run's end before they were
    // delivered), read for the tape or not, counted as discarded for dwReason and
    // entered in the drop list. Only once neither Receive nor the writer appends or
    // reads any more (the end marker was taken, or the writer has ended). Returns how many.
    uint64_t DiscardAll(ZvRunStats &st, DWORD dwReason);

    // The reader's wait for the next thing to do while the tier is in the run: a tier
    // frame, a queue item, a command or the run's end. Arm before the last look (Peek,
    // the queue's Count, the command), then Wait; the writer's Append and MarkRead wake
    // it when armed, and every other source of work calls Wake. An automatic in-process event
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
    // The producer: a free slot for the next frame. The reader: a slot it is done with.
    uint32_t TakeFreeSlot();
    void GiveBackSlot(uint32_t nSlot);
    static constexpr uint64_t kMaxSlots = 0xFFFFFFFEu; // kNoSlot is no slot
    // The producer, after the slots up to frame nIn were filled: the figures for the n
    // frames, the new count published (with bRead, as read for the tape as well).
    void Publish(uint64_t nIn, DWORD n, bool bRead, ZvRunStats &st);

    // Set by Prepare and Release only (no writer or reader runs then).
    BYTE *m_pMem = nullptr; // one VirtualAlloc: frames, then the slots' numbers
    SIZE_T m_cbMem = 0;     // bytes of m_pMem
    // Per frame k, at k % m_nSlots: its run number, the queue items pushed before it, and
    // the slot that holds its bytes (any free one: see TakeFreeSlot).
    uint64_t *m_pFrameNo = nullptr;
    uint64_t *m_pItems = nullptr;
    uint32_t *m_pSlotOf = nullptr;
    // The free slots: a stack of those given back (m_nFreeHead the top, m_pFreeNext[s] the
    // one below s; kNoSlot ends it), without a lock: the reader pushes, the producer pops,
    // each with one compare-exchange, so neither Receive nor the reader ever waits for the
    // other; and the slots from m_nFresh on (the producer's), never used in this run.
    static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
    uint32_t *m_pFreeNext = nullptr;
    std::atomic<uint32_t> m_nFreeHead{kNoSlot};
    uint32_t m_nFresh = 0;
    bool m_bSlotHeld = false;        // the producer's: StoreSlot took the next frame's slot
    uint64_t m_nSlots = 0;           // frames the tier holds; 0: no tier
    LONG m_lFrameSize = 0;           // bytes per frame
    zv::CLocalEvent m_evWake{false}; // automatic: the reader's wake-up

    // Frames appended since Prepare (the producer; release after the slot is filled),
    // read for the tape (the tape's reader; after the frames were read) and taken out
    // (the reader; release after the slot was read and given back):
    // m_nOut <= m_nRead <= m_nIn.
    std::atomic<uint64_t> m_nIn{0};
    std::atomic<uint64_t> m_nRead{0};
    std::atomic<uint64_t> m_nOut{0};
    std::atomic<uint64_t> m_nItemsPushed{0}; // see SetItemsPushed
    std::atomic<bool> m_bReaderWaiting{false};
};
