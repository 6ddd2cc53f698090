// Small Win32 RAII types: handles, critical sections, events.
#pragma once

#include <windows.h>

#include <utility>

namespace zv {

// Owns a kernel handle; null and INVALID_HANDLE_VALUE both mean "none".
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : m_h(h) {}
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    UniqueHandle(UniqueHandle &&o) noexcept : m_h(o.Release()) {}
    UniqueHandle &operator=(UniqueHandle &&o) noexcept
    {
        if (this != &o)
            Reset(o.Release());
        return *this;
    }
    ~UniqueHandle() { Reset(); }

    HANDLE Get() const { return m_h; }
    bool IsValid() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return IsValid(); }
    HANDLE Release() { return std::exchange(m_h, nullptr); }
    void Reset(HANDLE h = nullptr)
    {
        HANDLE old = std::exchange(m_h, h);
        if (old != nullptr && old != INVALID_HANDLE_VALUE)
            CloseHandle(old);
    }

  private:
    HANDLE m_h = nullptr;
};

} // namespace zv

// Recursive critical section, as the DirectShow base classes name it.
class CCritSec {
  public:
    CCritSec() { InitializeCriticalSection(&m_cs); }
    explicit CCritSec(const char *debugName) : m_pszName(debugName) { InitializeCriticalSection(&m_cs); }
    CCritSec(const CCritSec &) = delete;
    CCritSec &operator=(const CCritSec &) = delete;
    ~CCritSec() { DeleteCriticalSection(&m_cs); }

    void Lock() { EnterCriticalSection(&m_cs); }
    // Takes the lock only when that needs no wait (or the caller holds it already).
    bool TryLock() { return TryEnterCriticalSection(&m_cs) != FALSE; }
    void Unlock() { LeaveCriticalSection(&m_cs); }
    const char *Name() const { return m_pszName; }
    // For checks and tests: whether the calling thread holds it. The owner field is the
    // system's, written by whichever thread takes the lock; a volatile read sees this
    // thread's own value exactly, and never this thread's id while another holds it.
    bool HeldByCaller() const
    {
        const volatile HANDLE *pOwner = &m_cs.OwningThread;
        return *pOwner == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
    }

  private:
    CRITICAL_SECTION m_cs;
    const char *m_pszName = nullptr;
};

// Holds a CCritSec for the lifetime of the object.
class CAutoLock {
  public:
    explicit CAutoLock(CCritSec *pLock) : m_pLock(pLock) { m_pLock->Lock(); }
    CAutoLock(const CAutoLock &) = delete;
    CAutoLock &operator=(const CAutoLock &) = delete;
    ~CAutoLock() { m_pLock->Unlock(); }

  private:
    CCritSec *m_pLock;
};

// Holds a CCritSec for the lifetime of the object when it could be taken without a
// wait; Owns() tells whether it was.
class CTryAutoLock {
  public:
    explicit CTryAutoLock(CCritSec *pLock) : m_pLock(pLock->TryLock() ? pLock : nullptr) {}
    CTryAutoLock(const CTryAutoLock &) = delete;
    CTryAutoLock &operator=(const CTryAutoLock &) = delete;
    ~CTryAutoLock()
    {
        if (m_pLock)
            m_pLock->Unlock();
    }

    bool Owns() const { return m_pLock != nullptr; }

  private:
    CCritSec *m_pLock; // null when the lock was not taken
};

// Unnamed Win32 event.
class CAMEvent {
  public:
    explicit CAMEvent(BOOL fManualReset = FALSE)
        : m_hEvent(CreateEventW(nullptr, fManualReset, FALSE, nullptr))
    {
    }
    CAMEvent(const CAMEvent &) = delete;
    CAMEvent &operator=(const CAMEvent &) = delete;
    ~CAMEvent()
    {
        if (m_hEvent)
            CloseHandle(m_hEvent);
    }

    operator HANDLE() const { return m_hEvent; }
    bool IsValid() const { return m_hEvent != nullptr; }
    void Set() { SetEvent(m_hEvent); }
    void Reset() { ResetEvent(m_hEvent); }
    BOOL Wait(DWORD dwTimeout = INFINITE)
    {
        return WaitForSingleObject(m_hEvent, dwTimeout) == WAIT_OBJECT_0;
    }

  private:
    HANDLE m_hEvent;
};
