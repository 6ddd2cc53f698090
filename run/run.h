// ZvRun: what one capture run shares between the filter and its two pins: the run's
// figures (ZvRunStats, with the drop list, the break list and the spill ledger), its
// events on their way to the graph (ZvRunEvents) and the stream's DV system. The filter
// object owns it; each pin is handed a reference at its construction, and the filter
// outlives both pins. The run's settings are in run_settings.h.
//
// Threads: each field's rule is beside it. Receive's bookkeeping (the Frame* calls, the
// drop burst) runs under the input pin's receive lock only; Begin and EndReceive run
// under that lock too, while no writer runs (Begin) or Receive is excluded (EndReceive).
#pragma once

#include "run/dv_system.h"
#include "run/ram_tier.h"
#include "run/run_events.h"
#include "run/run_stats.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

constexpr int kZvPathChars = 260; // spill base path, terminator included

// A frame's timecode as Receive read it, with its test against the previous frame
// given to the store in this run.
struct ZvFrameTimecode {
    int nTimecode;     // packed, -1 for none
    bool bBreak;       // it does not follow the previous frame's
    int nPrevTimecode; // the previous frame's (packed, -1 for none), when bBreak
};

class ZvRun {
  public:
    // The run's figures; see ZvRunStats for who writes each.
    ZvRunStats m_Stats;
    // The run's events on their way to the graph: Receive records drop bursts, timecode
    // breaks and pauses without a timecode in its mailboxes, the writer thread records
    // its failed writes and posts them all (see ZvRunEvents).
    ZvRunEvents m_Events;
    // The RAM tier: taken (ZvRamTier::Prepare) by the input pin's Active before the
    // writer starts, used by the spill writer thread and the output worker by its rules,
    // given back by the filter's Stop once neither runs.
    ZvRamTier m_Tier;

    // The DV system the connected type's DVINFO block names (a ZvDvSystem; unknown for
    // a type without one, or not DV). Written by the input pin's type check on the
    // connection thread, holding the filter lock and the receive lock, only while
    // unconnected; read without a lock.
    std::atomic<LONG> m_nTypeSystem{kZvDvUnknown};
    // Where the type names none: the system of the last frame Receive was given, by its
    // DIF header. Written by Receive (relaxed, only when it changes), cleared by Begin.
    std::atomic<LONG> m_nFrameSystem{kZvDvUnknown};
    // The stream's DV system, for its frame rate and timecode count (any thread).
    ZvDvSystem StreamSystem() const
    {
        const LONG n = m_nTypeSystem.load(std::memory_order_relaxed);
        return static_cast<ZvDvSystem>(n != kZvDvUnknown ? n
                                                         : m_nFrameSystem.load(std::memory_order_relaxed));
    }
    // Receive: the system a frame's own header named (kZvDvUnknown included).
    void NoteFrameSystem(ZvDvSystem system)
    {
        if (m_nFrameSystem.load(std::memory_order_relaxed) != system)
            m_nFrameSystem.store(system, std::memory_order_relaxed);
    }

    // The start of a run (the input pin's Active, under the receive lock, while no
    // writer runs): the figures and events of the last run are cleared, and the disk
    // guard's reserve and limit in force (bytes; the limit 0 for none) noted, and the
    // RAM tier's size (bytes of frames, 0 for none; the tier itself already prepared).
    void Begin(ULONGLONG cbReserve, ULONGLONG cbLimit)
    {
        m_Stats.Clear();
        m_Events.Clear();
        m_bInDropBurst = false;
        m_nBurstFrames = 0;
        m_nBurstTimecode = -1;
        m_Stats.nSpillReserveBytes.store(cbReserve, std::memory_order_relaxed);
        m_Stats.nSpillLimitBytes.store(cbLimit, std::memory_order_relaxed);
        m_Stats.nTierCapacityBytes.store(m_Tier.CapacityBytes(), std::memory_order_relaxed);
        m_nFrameSystem.store(kZvDvUnknown, std::memory_order_relaxed);
    }

    // Receive's calls, one per frame class, under the receive lock. Each returns true
    // when recorded events were handed to the writer's mailboxes, which then must be
    // woken to post them.

    // The number the next frame offered gets in the run (for the drop list).
    uint64_t NextFrameNumber() const { return ZvRunStats::Get(m_Stats.nOffered); }
    // A frame not stored: stopped, discarding, paused (nIgnored), or held back by the
    // resume gate (nSkipped). pClass null: a call without a sample, counted nowhere.
    bool FrameNotStored(ZvRunStats::Counter *pClass)
    {
        if (pClass)
            m_Stats.CountFrame(*pClass);
        return AfterFrame(false);
    }
    // A frame stored (lFrameSize bytes in the filling half), with its timecode.
    bool FrameStored(uint64_t nFrameNo, LONG lFrameSize, const ZvFrameTimecode &tc)
    {
        if constexpr (!kZvRunStats)
            return false;
        CountStored(lFrameSize);
        if (tc.nTimecode < 0)
            ZvRunStats::Bump(m_Stats.nNoTimecode);
        else
            m_Stats.dwLastTimecode.store(static_cast<DWORD>(tc.nTimecode), std::memory_order_relaxed);
        NoteBreak(nFrameNo, tc);
        return AfterFrame(false);
    }
    // A frame dropped: both halves full. It counts in the drop list and in the drop
    // burst in progress, whose event is recorded when the burst ends.
    bool FrameDropped(uint64_t nFrameNo, const ZvFrameTimecode &tc)
    {
        m_Stats.CountFrame(m_Stats.nDropped);
        m_Stats.NoteInputDrop(nFrameNo);
        if constexpr (kZvRunStats)
            NoteBreak(nFrameNo, tc);
        if (!m_bInDropBurst) {
            m_bInDropBurst = true;
            m_nBurstFrames = 0;
            m_nBurstTimecode = kZvRunStats ? tc.nTimecode : -1;
        }
        ++m_nBurstFrames;
        return AfterFrame(true);
    }
    // A pause whose first paused frame (run frame nFrameNo) had no readable timecode:
    // counted, and recorded for its event.
    void PauseWithoutTimecode(uint64_t nFrameNo)
    {
        if constexpr (!kZvRunStats)
            return;
        ZvRunStats::Bump(m_Stats.nPausesWithoutTimecode);
        // The event's param1: the frame's number in the run, low 32 bits.
        m_Events.m_UnreadablePauses.Record(1, 0, static_cast<LONG_PTR>(static_cast<DWORD>(nFrameNo)));
    }
    // The end of Receive's part of the run (the final flush, under the receive lock):
    // a burst still going on ends here, and what Receive still holds for the writer's
    // events becomes the writer's to post.
    void EndReceive()
    {
        EndDropBurst();
        m_Events.TakeFinal();
    }

  private:
    // Receive's figures for a frame just stored.
    void CountStored(LONG lFrameSize)
    {
        ZvRunStats &st = m_Stats;
        st.CountFrame(st.nStored);
        ZvRunStats::Bump(st.nStoredBytes, static_cast<uint64_t>(lFrameSize));
        // The writer's figures are read after ours were bumped: they never pass them.
        const uint64_t nRam = ZvRunStats::Get(st.nStored) - st.nWriterFrames.load(std::memory_order_acquire);
        const uint64_t cbRam =
            ZvRunStats::Get(st.nStoredBytes) - st.nWriterBytes.load(std::memory_order_acquire);
        ZvRunStats::Max(st.nPeakRamFrames, nRam);
        ZvRunStats::Max(st.nPeakRamBytes, cbRam);
    }
    // A break against the previous frame: counted, entered in the break list while it
    // has room, and recorded for its event.
    void NoteBreak(uint64_t nFrameNo, const ZvFrameTimecode &tc)
    {
        if (!tc.bBreak)
            return;
        ZvRunStats &st = m_Stats;
        ZvRunStats::Bump(st.nTimecodeBreaks);
        const DWORD n = st.nBreaks.load(std::memory_order_relaxed);
        if (n < ZVDVBUFFER_MAX_BREAKS)
            st.StoreBreak(n, nFrameNo, tc.nPrevTimecode, tc.nTimecode);
        m_Events.m_Breaks.Record(1, 0, tc.nTimecode);
    }
    void EndDropBurst()
    {
        if (!m_bInDropBurst)
            return;
        m_Events.m_Dropped.Record(1, m_nBurstFrames, m_nBurstTimecode);
        m_bInDropBurst = false;
    }
    // After each frame Receive was given: ends a drop burst unless bDropped, and hands
    // recorded events to the writer when their slot is free.
    bool AfterFrame(bool bDropped)
    {
        if constexpr (!kZvRunStats)
            return false; // the benchmark's build without the run's figures posts nothing either
        // A burst ends at the first frame after it that the buffer did not drop.
        if (!bDropped)
            EndDropBurst();
        ZvRunEvents &ev = m_Events;
        if (!ev.m_Dropped.Holding() && !ev.m_Breaks.Holding() && !ev.m_UnreadablePauses.Holding())
            return false;
        // Into an empty slot only: the writer is woken once, and until it posts (at most
        // four times a second per code) what follows is summed here.
        const bool bDroppedPublished = ev.m_Dropped.Publish();
        const bool bBreaksPublished = ev.m_Breaks.Publish();
        const bool bPausesPublished = ev.m_UnreadablePauses.Publish();
        return bDroppedPublished || bBreaksPublished || bPausesPublished;
    }

    // The drop burst in progress: frames dropped one after another, and the first one's
    // timecode (-1 for none). Ended (recorded for its event) by the next frame that is
    // not dropped, or by the run's end (EndReceive). Under the receive lock; cleared by
    // Begin.
    bool m_bInDropBurst = false;
    uint64_t m_nBurstFrames = 0;
    int m_nBurstTimecode = -1;
};
