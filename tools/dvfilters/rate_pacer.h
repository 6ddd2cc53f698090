// RatePacer: the DV sink's rate limit, a schedule on the high-resolution clock.
//
// Frame k is due at t0 + k * period (100 ns units), t0 the first frame's time. Waits on
// this platform last whole milliseconds (Wine's some 0.07 ms more), so before a frame
// the sink waits only the whole milliseconds left to its due time, and takes it when
// less than one is left. The schedule is absolute: a frame taken up to a millisecond
// early, or a wait that overran, shifts no later due time, so the average rate is the
// one asked for at any rate (4000 frames a second included), not one frame per
// millisecond at most. A consumer held up (a stall, a slow upstream) makes up at most
// kCatchUp of lateness, so it never takes a long burst afterwards.
//
// Not thread-safe: the sink uses it under its receive lock.
#pragma once

#include <windows.h>

#include <algorithm>

// The high-resolution counter in 100 ns units (the clock of the pacers and the source).
inline LONGLONG Now100ns()
{
    static const LONGLONG freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart / freq * 10000000 + c.QuadPart % freq * 10000000 / freq;
}

class RatePacer {
  public:
    static constexpr LONGLONG kCatchUp = 20000; // 2 ms, 100 ns units

    // Time between frames, 100 ns units; 0: no limit. Starts a new schedule.
    void SetPeriod(LONGLONG rtPeriod)
    {
        m_rtPeriod = rtPeriod;
        Reset();
    }
    LONGLONG Period() const { return m_rtPeriod; }
    // A new schedule: the next frame is taken at once.
    void Reset() { m_rtDue = -1; }

    // Whole milliseconds to wait at rtNow (100 ns units) before the next frame may be
    // taken; 0: take it now.
    DWORD WaitMs(LONGLONG rtNow) const
    {
        if (m_rtPeriod <= 0 || m_rtDue < 0 || rtNow >= m_rtDue)
            return 0;
        return static_cast<DWORD>((m_rtDue - rtNow) / 10000);
    }
    // A frame was taken at rtNow.
    void Taken(LONGLONG rtNow)
    {
        if (m_rtPeriod <= 0)
            return;
        const LONGLONG rtBase = m_rtDue < 0 ? rtNow : std::max(m_rtDue, rtNow - kCatchUp);
        m_rtDue = rtBase + m_rtPeriod;
    }

  private:
    LONGLONG m_rtPeriod = 0;
    LONGLONG m_rtDue = -1; // when the next frame is due (100 ns units); -1: at once
};

// ConsumerPace: the test consumer's behaviour that the DV sink and the DV AVI writer
// share, a stall before every N-th frame (the bursty consumer) and the rate limit (the
// slow one). Set while the filter is stopped, under its filter lock; Start and
// WaitForNext run under its receive lock.
class ConsumerPace {
  public:
    // Frames a second; 0 or less: no limit.
    void SetRate(double dFramesPerSecond)
    {
        m_rtFramePeriod =
            dFramesPerSecond > 0 ? static_cast<LONGLONG>(10000000.0 / dFramesPerSecond + 0.5) : 0;
    }
    // A stall of nStallMs before the nEveryFrames-th, 2 nEveryFrames-th, ... frame; none
    // for nStallMs 0. Both are at least 0 (the caller refuses others).
    void SetStalls(LONG nEveryFrames, LONG nStallMs)
    {
        m_nStallEvery = nStallMs > 0 ? nEveryFrames : 0;
        m_nStallMs = nStallMs;
    }
    // A run starts: a new schedule.
    void Start() { m_pacer.SetPeriod(m_rtFramePeriod); }
    // Before the consumer takes its next frame, nAccepted frames taken so far in the run:
    // the stall that frame has, then the rate limit's wait. False when hAbort was set
    // meanwhile (the filter stops or flushes).
    bool WaitForNext(LONG nAccepted, HANDLE hAbort)
    {
        if (m_nStallEvery > 0 && (nAccepted + 1) % m_nStallEvery == 0 &&
            !Delay(hAbort, static_cast<LONGLONG>(m_nStallMs) * 10000))
            return false;
        if (m_rtFramePeriod > 0) {
            for (DWORD ms; (ms = m_pacer.WaitMs(Now100ns())) > 0;) {
                if (!Delay(hAbort, static_cast<LONGLONG>(ms) * 10000))
                    return false;
            }
            m_pacer.Taken(Now100ns());
        }
        return true;
    }

  private:
    // Waits rt100ns (rounded up to whole milliseconds); false when hAbort was set first.
    static bool Delay(HANDLE hAbort, LONGLONG rt100ns)
    {
        if (rt100ns <= 0)
            return true;
        const DWORD ms = static_cast<DWORD>((rt100ns + 9999) / 10000);
        return WaitForSingleObject(hAbort, ms) == WAIT_TIMEOUT;
    }

    LONGLONG m_rtFramePeriod = 0; // 100 ns between accepted frames; 0: no rate limit
    LONG m_nStallEvery = 0;
    LONG m_nStallMs = 0;
    RatePacer m_pacer; // the rate limit's schedule on the QPC clock (100 ns)
};
