// CLocalEvent: an event that lives inside the process. It has a Win32 event's rules
// (manual or automatic reset, Set, Reset, a wait with a time limit in milliseconds) on
// an SRW lock and a condition variable, so none of its calls enters the kernel unless a
// thread has to sleep or be woken. Under Wine every call on a kernel event is a request
// to the wineserver (some 30 us, with a tail of milliseconds on a busy machine); Set,
// Reset and IsSet here are a few loads and stores when no thread waits.
//
// It has no handle: it cannot be waited on together with kernel objects, and it is for
// one object's own threads only.
#pragma once

#include <windows.h>

#include <atomic>

namespace zv {

class CLocalEvent {
  public:
    explicit CLocalEvent(bool bManualReset, bool bInitialState = false)
        : m_bManualReset(bManualReset), m_bSet(bInitialState)
    {
    }
    CLocalEvent(const CLocalEvent &) = delete;
    CLocalEvent &operator=(const CLocalEvent &) = delete;

    // Signals: a manual-reset event releases every thread waiting now and stays set; an
    // automatic one releases one waiting thread, or stays set until the next wait when
    // none is waiting. As with a kernel event, a Set is not undone by a Reset that
    // follows it before the released threads have run.
    void Set()
    {
        AcquireSRWLockExclusive(&m_lock);
        bool bWakeAll = false, bWakeOne = false;
        if (m_bManualReset) {
            m_bSet.store(true, std::memory_order_release);
            ++m_nSets;
            bWakeAll = m_nWaiters > 0;
        } else if (m_nWaiters > m_nReleases) {
            ++m_nReleases; // handed to one waiter: the event itself stays reset
            bWakeOne = true;
        } else {
            m_bSet.store(true, std::memory_order_release);
        }
        ReleaseSRWLockExclusive(&m_lock);
        if (bWakeAll)
            WakeAllConditionVariable(&m_cv);
        else if (bWakeOne)
            WakeConditionVariable(&m_cv);
    }

    void Reset()
    {
        AcquireSRWLockExclusive(&m_lock);
        m_bSet.store(false, std::memory_order_relaxed);
        ReleaseSRWLockExclusive(&m_lock);
    }

    // The state as of now, without waiting or consuming an automatic event's signal.
    bool IsSet() const { return m_bSet.load(std::memory_order_acquire); }

    // Threads inside Wait now. A thread counted here has blocked, or will look at the
    // state again before it blocks, so a Set from now on reaches it (tests use this to
    // know that a waiter has reached its wait).
    LONG WaitingThreads()
    {
        AcquireSRWLockShared(&m_lock);
        const LONG n = m_nWaiters;
        ReleaseSRWLockShared(&m_lock);
        return n;
    }

    // Waits until set, for at most dwMilliseconds (INFINITE: no limit); true when set.
    // An automatic event is reset by the wait it satisfies.
    bool Wait(DWORD dwMilliseconds)
    {
        const ULONGLONG tEnd = dwMilliseconds == INFINITE ? 0 : GetTickCount64() + dwMilliseconds;
        AcquireSRWLockExclusive(&m_lock);
        if (m_bSet.load(std::memory_order_relaxed)) {
            if (!m_bManualReset)
                m_bSet.store(false, std::memory_order_relaxed);
            ReleaseSRWLockExclusive(&m_lock);
            return true;
        }
        const ULONGLONG nSets = m_nSets;
        ++m_nWaiters;
        bool bReleased = false;
        bool bRanOut = false; // the last sleep waited all that was left
        for (;;) {
            // Looked at after every sleep, the one that ran out included: a Set that came
            // as it ran out has handed this waiter its release, which must be taken.
            if (m_bManualReset ? (m_bSet.load(std::memory_order_relaxed) || m_nSets != nSets)
                               : m_nReleases > 0) {
                bReleased = true;
                break;
            }
            if (bRanOut)
                break;
            DWORD dwWait = INFINITE;
            if (dwMilliseconds != INFINITE) {
                const ULONGLONG now = GetTickCount64();
                if (now >= tEnd)
                    break;
                dwWait = static_cast<DWORD>(tEnd - now);
            }
            // A sleep that ran out has waited all that was left: the tick count, which
            // Wine advances in steps of many milliseconds, may not show it yet, and going
            // by it would sleep again, a millisecond at a time, until it does.
            if (!SleepConditionVariableSRW(&m_cv, &m_lock, dwWait, 0) && GetLastError() == ERROR_TIMEOUT)
                bRanOut = true;
        }
        --m_nWaiters;
        if (bReleased && !m_bManualReset)
            --m_nReleases;
        ReleaseSRWLockExclusive(&m_lock);
        return bReleased;
    }

  private:
    const bool m_bManualReset;
    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_cv = CONDITION_VARIABLE_INIT;
    std::atomic<bool> m_bSet; // written under m_lock; read without it by IsSet
    // Under m_lock:
    LONG m_nWaiters = 0;   // threads in Wait
    LONG m_nReleases = 0;  // automatic: Sets handed to waiters not yet returned
    ULONGLONG m_nSets = 0; // manual: Set calls, so that a waiter sees one undone by Reset
};

} // namespace zv
