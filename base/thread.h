// CAMThread: a worker thread driven by one command at a time.
//
// The sender calls CallWorker(cmd) and blocks until the worker answers with Reply(hr);
// the answer is CallWorker's result. GetRequest blocks until a command is pending,
// CheckRequest looks without waiting; both leave the command pending until Reply.
#pragma once

#include "base/handles.h"

#include <windows.h>

#include <atomic>

class CAMThread {
  public:
    CAMThread(HRESULT *phr = nullptr);
    CAMThread(const CAMThread &) = delete;
    CAMThread &operator=(const CAMThread &) = delete;
    virtual ~CAMThread(); // Close()s the thread: it must have ended or be about to

    // Starts the thread running ThreadProc; FALSE if it already exists or cannot start.
    BOOL Create();
    // Waits for the thread to end and closes its handle.
    void Close();
    BOOL ThreadExists() const { return m_hThread != nullptr; }
    HANDLE GetThreadHandle() const { return m_hThread; }

    // Sender side. Serialised: one command in flight at a time.
    DWORD CallWorker(DWORD dwParam);

    // Worker side.
    DWORD GetRequest();                                  // blocks until a command is pending
    BOOL CheckRequest(DWORD *pParam);                    // pending command, without waiting
    void Reply(DWORD dwResult);                          // answers and clears the pending command
    HANDLE GetRequestHandle() const { return m_evWork; } // set while a command is pending

    virtual DWORD ThreadProc() = 0;

  protected:
    // Called by CallWorker on the sender's thread once the command is posted (its event
    // set), before it waits for the answer: for a worker that also sleeps on a wake-up
    // of its own, which it must then set. Holds m_AccessLock; must not call CallWorker.
    virtual void OnCommandPosted() {}

    CCritSec m_AccessLock; // serialises senders
    CCritSec m_WorkerLock; // guards m_dwParam / m_dwReturnVal hand-over

  private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);

    CAMEvent m_evWork{TRUE}; // manual reset: command pending (reset by Reply)
    // Set by CallWorker just before m_evWork, cleared by Reply before the event is reset:
    // a CheckRequest with nothing pending, which a worker makes before every unit of
    // work, is a load instead of a wait (a wineserver request under Wine).
    std::atomic<LONG> m_bWorkPending{0};
    CAMEvent m_evDone; // auto reset: the answer is ready
    DWORD m_dwParam = 0;
    DWORD m_dwReturnVal = 0;
    HANDLE m_hThread = nullptr;
};
