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
