// ZvRunEvents: the events of one capture run (EC_ZVDVBUFFER_* in ZVDVBuffer.h) on their
// way from the thread that sees what happened to the graph's event sink.
//
// Nothing is posted where it happens: Receive must never wait, and a Notify into the
// graph takes the graph's event lock. Each kind of event is a channel. The thread that
// records it adds to the channel's figure; the spill writer thread posts it
// (IMediaEventSink::Notify through CBaseFilter::NotifyEvent) from its loop, at most once
// per kMinGapMs per channel, and sums what comes in between into the next event, so no
// occurrence goes unreported. What is left when the run ends is posted by the writer
// before it ends, so before the graph's Stop (which waits for the writer) returns.
//
// A channel recorded by another thread than the writer (Receive) goes through a mailbox
// of one slot: the recording thread sums into its own figure, moves it into the slot
// when the slot is empty (and then wakes the writer), and the writer empties the slot
// when it may post. So the recording thread neither waits nor allocates, and wakes the
// writer at most once per post. A channel recorded by the writer thread itself (a
// failed spill write, the disk guard) is added to the writer's figure directly, and so
// is the spill directory's, which Active records before it starts the writer (the
// thread's creation orders it before the writer's first read).
//
// Adding a channel: a new Channel value before kChannels, its code and parameters in
// Params(), and Add() from the writer thread (or Record() and Publish() from another
// single thread that can be excluded by the receive lock at the run's end).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

class CBaseFilter;

struct ZvEventFigure {
    uint64_t nTimes = 0;  // occurrences: bursts, breaks, failed writes, guard episodes begun
    uint64_t nFrames = 0; // frames they concern (lost frames; 0 for breaks)
    LONG_PTR nFirst = 0;  // the first occurrence's detail: a timecode, a Win32 error
    LONG_PTR nLast = 0;   // the detail of the last record with frames or an occurrence
    uint64_t nBits = 0;   // flags OR-ed over the records (the segment starts' reasons)

    bool Empty() const { return nTimes == 0 && nFrames == 0; }
    // Frames may be added without an occurrence (the frames a failure recorded just
    // before lost, those a guard episode holds back after its first hand-over); the
    // first detail is the first occurrence's.
    void Add(const ZvEventFigure &o)
    {
        if (nTimes == 0 && o.nTimes > 0)
            nFirst = o.nFirst;
        if (!o.Empty())
            nLast = o.nLast;
        nTimes += o.nTimes;
        nFrames += o.nFrames;
        nBits |= o.nBits;
    }
};

// A single-producer, single-consumer slot. The producer writes the figure only while
// bFull is 0 and publishes it with a release store of 1; the consumer reads it only
// after an acquire load of 1 and gives it back with a release store of 0.
class ZvEventMailbox {
  public:
    // Producer: the figure so far, not yet handed over.
    void Record(uint64_t nTimes, uint64_t nFrames, LONG_PTR nFirst)
    {
        m_held.Add(ZvEventFigure{nTimes, nFrames, nFirst, nFirst});
    }
    bool Holding() const { return !m_held.Empty(); }
    // Producer: hands the held figure over when the slot is empty; true when it did
    // (the consumer is then to be woken).
    bool Publish()
    {
        if (m_held.Empty() || m_bFull.load(std::memory_order_acquire))
            return false;
        m_slot = m_held;
        m_held = ZvEventFigure{};
        m_bFull.store(1, std::memory_order_release);
        return true;
    }
    // Consumer: adds what the slot holds to *pTo and empties it.
    void Take(ZvEventFigure *pTo)
    {
        if (!m_bFull.load(std::memory_order_acquire))
            return;
        pTo->Add(m_slot);
        m_bFull.store(0, std::memory_order_release);
    }
    bool Full() const { return m_bFull.load(std::memory_order_acquire) != 0; }
    // With both sides excluded (the run's end under the receive lock, or Clear): the
    // slot's figure, then the held one.
    void TakeAll(ZvEventFigure *pTo)
    {
        Take(pTo);
        pTo->Add(m_held);
        m_held = ZvEventFigure{};
    }
    void Clear()
    {
        m_held = ZvEventFigure{};
        m_slot = ZvEventFigure{};
        m_bFull.store(0, std::memory_order_relaxed);
    }

  private:
    ZvEventFigure m_held; // the producer's
    ZvEventFigure m_slot; // see the class comment
    std::atomic<LONG> m_bFull{0};
};

class ZvRunEvents {
  public:
    enum Channel
    {
        kFramesDropped,    // Receive: bursts of frames the buffer dropped
        kTimecodeBreak,    // Receive: timecode breaks
        kSpillWriteFailed, // the writer: failed or short spill writes (failed creations)
        kDiskReserve,      // the writer: hand-overs the disk guard held back, by episode
        kSpillDirUnusable, // Active, before the writer starts: the directory check's error
        kUnreadablePause,  // Receive: pauses whose first paused frame had no readable timecode
        kSegmentStart,     // the writer: segments begun (nBits their reasons)
        kDamagedFrames,    // the writer: damaged frames (nFirst the first one's timecode)
        kChannels
    };
    static constexpr DWORD kMinGapMs = 250; // per channel: at most 4 events a second
    // A pause without a timecode is posted once for that pause, without the gap: a host
    // makes at most one per pause it asks for, so its rate is the host's.
    static DWORD MinGapMs(Channel ch) { return ch == kUnreadablePause ? 0 : kMinGapMs; }

    // Receive's mailboxes (the producer side under the receive lock).
    ZvEventMailbox m_Dropped;
    ZvEventMailbox m_Breaks;
    ZvEventMailbox m_UnreadablePauses;

    // The writer thread: a figure of its own channel (and Active, for the spill
    // directory, while no writer runs).
    void Add(Channel ch, uint64_t nTimes, uint64_t nFrames, LONG_PTR nDetail, uint64_t nBits = 0)
    {
        m_pending[ch].Add(ZvEventFigure{nTimes, nFrames, nDetail, nDetail, nBits});
    }
    // The writer thread: a figure summed elsewhere (the tape's reading) into its channel.
    void AddFigure(Channel ch, const ZvEventFigure &f) { m_pending[ch].Add(f); }
    // The writer thread: posts every channel whose figure is due (its last event is
    // kMinGapMs old, or none was posted in this run) to pFilter's graph. The disk
    // guard's figure is due only once it holds an episode begun since its last event:
    // frames an episode holds back after its event wait for the next one (the next
    // episode's, or the run's last). Returns the
    // milliseconds until a figure still held back may be posted, INFINITE when none is.
    DWORD PostDue(CBaseFilter *pFilter);
    // The writer thread, as its last act of a run, after TakeFinal has moved Receive's
    // figures over: posts everything still held, whatever the gap.
    void PostAll(CBaseFilter *pFilter);
    // With Receive excluded (under the receive lock): Receive's figures, the slots' and
    // those it still holds, join the writer's.
    void TakeFinal()
    {
        m_Dropped.TakeAll(&m_pending[kFramesDropped]);
        m_Breaks.TakeAll(&m_pending[kTimecodeBreak]);
        m_UnreadablePauses.TakeAll(&m_pending[kUnreadablePause]);
    }
    // While no writer runs (Active, under the receive lock).
    void Clear();

    // Events posted in this run, per channel (the writer thread; for tests and traces).
    uint64_t Posted(Channel ch) const { return m_nPosted[ch].load(std::memory_order_relaxed); }

  private:
    ZvEventMailbox *Mailbox(Channel ch)
    {
        return ch == kFramesDropped     ? &m_Dropped
               : ch == kTimecodeBreak   ? &m_Breaks
               : ch == kUnreadablePause ? &m_UnreadablePauses
                                        : nullptr;
    }
    void Post(CBaseFilter *pFilter, Channel ch, ULONGLONG now);
    // The figure holds something that may be posted before the run's end.
    bool Postable(Channel ch) const
    {
        return ch == kDiskReserve ? m_pending[ch].nTimes > 0 : !m_pending[ch].Empty();
    }
    // The event code and its two parameters for a channel's figure.
    static void Params(Channel ch, const ZvEventFigure &f, long *pCode, LONG_PTR *pParam1, LONG_PTR *pParam2);

    // The writer thread's (and Clear's):
    ZvEventFigure m_pending[kChannels];
    ULONGLONG m_tLastPost[kChannels] = {}; // GetTickCount64 of the channel's last event
    bool m_bPostedOnce[kChannels] = {};
    std::atomic<uint64_t> m_nPosted[kChannels] = {};
};
