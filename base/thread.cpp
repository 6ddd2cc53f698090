#include "base/thread.h"

#include "base/trace.h"

// Hand-over protocol:
//   sender:  [m_AccessLock] m_dwParam := cmd, set m_evWork, wait for m_evDone
//   worker:  wait for / look at m_evWork, read m_dwParam, ..., Reply: m_dwReturnVal := hr,
//            reset m_evWork, set m_evDone
// m_evWork stays set from the moment a command is posted until it is answered, so a
// worker may wait on it together with its own handles and always wakes for a command.
// m_bWorkPending is set just before m_evWork and cleared with it, so that CheckRequest
// with no command pending makes no system call.

CAMThread::CAMThread(HRESULT *phr)
{
    if (!m_evWork.IsValid() || !m_evDone.IsValid()) {
        if (phr)
            *phr = E_OUTOFMEMORY;
    }
}

CAMThread::~CAMThread()
{
    Close();
}

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv)
{
    return static_cast<CAMThread *>(pv)->ThreadProc();
}

BOOL CAMThread::Create()
{
    CAutoLock lock(&m_AccessLock);
    if (m_hThread)
        return FALSE;
    // A command left over from a thread that ended without answering must not be
    // mistaken for a new one.
    m_bWorkPending.store(0);
    m_evWork.Reset();
    m_evDone.Reset();
    DWORD tid = 0;
    m_hThread = CreateThread(nullptr, 0, InitialThreadProc, this, 0, &tid);
    if (!m_hThread) {
        ZvTrace("[DVBuffer] CAMThread Create failed, error %lu\n", GetLastError());
        return FALSE;
    }
    return TRUE;
}

void CAMThread::Close()
{
    HANDLE h = nullptr;
    {
        CAutoLock lock(&m_AccessLock);
        h = m_hThread;
    }
    if (!h)
        return;
    WaitForSingleObject(h, INFINITE);
    CAutoLock lock(&m_AccessLock);
    if (m_hThread == h) {
        CloseHandle(h);
        m_hThread = nullptr;
    }
}

DWORD CAMThread::CallWorker(DWORD dwParam)
{
    CAutoLock lock(&m_AccessLock);
    if (!m_hThread)
        return static_cast<DWORD>(E_FAIL);
    {
        CAutoLock work(&m_WorkerLock);
        m_dwParam = dwParam;
    }
    // The flag before the event: the worker answers only once it sees the event, so
    // its Reply, which clears both, always comes after this.
    m_bWorkPending.store(1, std::memory_order_release);
    m_evWork.Set();
    OnCommandPosted();
    // Also wake if the worker ends without answering, so a sender never waits for a
    // thread that is gone.
    HANDLE ah[2] = {m_evDone, m_hThread};
    DWORD w = WaitForMultipleObjects(2, ah, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
        m_bWorkPending.store(0);
        m_evWork.Reset();
        ZvTrace("[DVBuffer] CAMThread CallWorker(%lu): the worker ended without an answer\n", dwParam);
        return static_cast<DWORD>(E_FAIL);
    }
    CAutoLock work(&m_WorkerLock);
    return m_dwReturnVal;
}

DWORD CAMThread::GetRequest()
{
    WaitForSingleObject(m_evWork, INFINITE);
    CAutoLock work(&m_WorkerLock);
    return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD *pParam)
{
    // Nothing pending: a load, no wait. Pending: the event decides, since its Set may
    // still be on its way.
    if (m_bWorkPending.load(std::memory_order_acquire) == 0)
        return FALSE;
    if (WaitForSingleObject(m_evWork, 0) != WAIT_OBJECT_0)
        return FALSE;
    if (pParam) {
        CAutoLock work(&m_WorkerLock);
        *pParam = m_dwParam;
    }
    return TRUE;
}

void CAMThread::Reply(DWORD dwResult)
{
    {
        CAutoLock work(&m_WorkerLock);
        m_dwReturnVal = dwResult;
    }
    m_bWorkPending.store(0);
    m_evWork.Reset();
    m_evDone.Set();
}
