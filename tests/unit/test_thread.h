// A Win32 thread running a lambda, for tests that need a second thread to block.
#pragma once

#include <windows.h>

#include <functional>
#include <utility>

class TestThread {
public:
    explicit TestThread(std::function<void()> fn) : m_fn(std::move(fn))
    {
        m_hThread = CreateThread(nullptr, 0, &TestThread::Proc, this, 0, nullptr);
    }
    TestThread(const TestThread &) = delete;
    TestThread &operator=(const TestThread &) = delete;
    ~TestThread()
    {
        if (!m_hThread)
            return;
        // A failed test may leave the thread blocked in the object under test; it must
        // not hang the whole run, and the process ends soon anyway.
        if (WaitForSingleObject(m_hThread, 5000) != WAIT_OBJECT_0)
            TerminateThread(m_hThread, 1);
        CloseHandle(m_hThread);
    }

    bool Started() const { return m_hThread != nullptr; }
    // True when the thread has ended within dwMs.
    bool Join(DWORD dwMs) { return WaitForSingleObject(m_hThread, dwMs) == WAIT_OBJECT_0; }

private:
    static DWORD WINAPI Proc(LPVOID pv)
    {
        static_cast<TestThread *>(pv)->m_fn();
        return 0;
    }

    std::function<void()> m_fn;
    HANDLE m_hThread = nullptr;
};
