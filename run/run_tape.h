// ZvRunTape: the tape as one capture run read it from its stored frames: the run's
// segments (recordings) and its damaged frames (IZVDVBuffer5), and their counts for
// ZVDVBUFFER_STATS.
//
// Threads: the spill writer thread is the only writer (one Frame call per stored frame,
// in the order the frames were stored); any thread reads (the filter's interface, the
// property page, dvcap through the filter). The lists are guarded by m_Lock, which the
// writer holds only to enter one frame (no allocation while the reserve lasts, no call
// out) and a reader only to copy; Receive never takes it. The counters are atomics,
// read without the lock. Begin clears everything while no writer runs (the input pin's
// Active), under the lock, so a reader copying then sees either the old run or the new.
//
// Memory: Begin reserves room for kReservedSegments segments and every damaged frame
// kept (ZVDVBUFFER_MAX_DAMAGED_FRAMES); a run with more segments (every start of a long
// tape) grows the list on the writer thread. The whole run's segments are kept.
#pragma once

#include "ZVDVBuffer.h"
#include "base/handles.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

class ZvRunTape {
  public:
    // Segments the list holds without growing: an hour's tape of one-second recordings.
    static constexpr size_t kReservedSegments = 4096;

    // The run's start (no writer running): empties the lists and the counts; the first
    // call reserves their room.
    void Begin()
    {
        CAutoLock lock(&m_Lock);
        m_aSegments.clear();
        m_aDamaged.clear();
        m_aSegments.reserve(kReservedSegments);
        m_aDamaged.reserve(ZVDVBUFFER_MAX_DAMAGED_FRAMES);
        m_nSegments.store(0, std::memory_order_relaxed);
        m_nDamagedFrames.store(0, std::memory_order_relaxed);
        m_nConcealedBlocks.store(0, std::memory_order_relaxed);
    }

    // The writer thread: one stored frame. pNewSegment, when given, is the segment the
    // frame starts (its nFrames 1); else the frame extends the last segment (its count,
    // its last timecode nTimecode, and the aspect and audio mode it had not named yet).
    // pDamaged, when given, enters the frame in the damaged list (while it has room)
    // and the counts.
    void Frame(const ZVDVBUFFER_SEGMENT *pNewSegment, LONG nTimecode, DWORD dwAspect, DWORD nSampleRate,
               WORD wBitsPerSample, WORD nChannels, const ZVDVBUFFER_DAMAGED_FRAME *pDamaged)
    {
        CAutoLock lock(&m_Lock);
        if (pNewSegment) {
            m_aSegments.push_back(*pNewSegment);
            m_nSegments.store(m_aSegments.size(), std::memory_order_relaxed);
        } else if (!m_aSegments.empty()) {
            ZVDVBUFFER_SEGMENT &s = m_aSegments.back();
            ++s.nFrames;
            s.nLastTimecode = nTimecode;
            if (s.dwAspect == ZVDVBUFFER_ASPECT_UNKNOWN)
                s.dwAspect = dwAspect;
            if (s.nSampleRate == 0) {
                s.nSampleRate = nSampleRate;
                s.wBitsPerSample = wBitsPerSample;
                s.nChannels = nChannels;
            }
        }
        if (pDamaged) {
            if (m_aDamaged.size() < ZVDVBUFFER_MAX_DAMAGED_FRAMES)
                m_aDamaged.push_back(*pDamaged);
            m_nDamagedFrames.store(m_nDamagedFrames.load(std::memory_order_relaxed) + 1,
                                   std::memory_order_relaxed);
            m_nConcealedBlocks.store(m_nConcealedBlocks.load(std::memory_order_relaxed) +
                                         pDamaged->nConcealedBlocks,
                                     std::memory_order_relaxed);
        }
    }

    // Any thread: copies entries from index nFirst, at most nCount, into pa; returns the
    // number copied, *pnTotal the number the list holds now.
    ULONG CopySegments(ULONG nFirst, ULONG nCount, ZVDVBUFFER_SEGMENT *pa, ULONG *pnTotal) const
    {
        CAutoLock lock(&m_Lock);
        return Copy(m_aSegments, nFirst, nCount, pa, pnTotal);
    }
    ULONG CopyDamaged(ULONG nFirst, ULONG nCount, ZVDVBUFFER_DAMAGED_FRAME *pa, ULONG *pnTotal) const
    {
        CAutoLock lock(&m_Lock);
        return Copy(m_aDamaged, nFirst, nCount, pa, pnTotal);
    }
    // Any thread: the last segment so far; false when the run has none.
    bool CurrentSegment(ZVDVBUFFER_SEGMENT *p) const
    {
        CAutoLock lock(&m_Lock);
        if (m_aSegments.empty())
            return false;
        *p = m_aSegments.back();
        return true;
    }

    // Any thread, without the lock.
    uint64_t Segments() const { return m_nSegments.load(std::memory_order_relaxed); }
    uint64_t DamagedFrames() const { return m_nDamagedFrames.load(std::memory_order_relaxed); }
    uint64_t ConcealedBlocks() const { return m_nConcealedBlocks.load(std::memory_order_relaxed); }

  private:
    template <typename T>
    static ULONG Copy(const std::vector<T> &v, ULONG nFirst, ULONG nCount, T *pa, ULONG *pnTotal)
    {
        const size_t nTotal = v.size();
        *pnTotal = nTotal > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(nTotal);
        if (nFirst >= nTotal || nCount == 0 || !pa)
            return 0;
        const size_t n = nTotal - nFirst < nCount ? nTotal - nFirst : nCount;
        for (size_t i = 0; i < n; ++i)
            pa[i] = v[nFirst + i];
        return static_cast<ULONG>(n);
    }

    mutable CCritSec m_Lock{"tape"};
    std::vector<ZVDVBUFFER_SEGMENT> m_aSegments;      // m_Lock
    std::vector<ZVDVBUFFER_DAMAGED_FRAME> m_aDamaged; // m_Lock; the run's first ones
    // The writer thread's (relaxed stores of one writer), any thread reads.
    std::atomic<uint64_t> m_nSegments{0};
    std::atomic<uint64_t> m_nDamagedFrames{0}; // all of the run's, also past the list's room
    std::atomic<uint64_t> m_nConcealedBlocks{0};
};
