// JHandleQueue: two counting semaphores make the bounded buffer; m_cs covers only the
// index arithmetic and the slot access, and nothing is called while it is held.
#include "playback/handle_queue.h"

#include <new>

namespace {

// Used when the slot array for a very large capacity ("SetFileCount") cannot be
// allocated: the queue still works, with the filter's default capacity.
constexpr int kFallbackCapacity = 1024;

} // namespace

JHandleQueue::JHandleQueue(int nCapacity)
{
    Create(nCapacity);
}

JHandleQueue::~JHandleQueue()
{
    Destroy(nullptr);
}

void JHandleQueue::Create(int nCapacity)
{
    if (nCapacity < 1)
        nCapacity = 1;

    m_phSlots = new (std::nothrow) HANDLE[static_cast<size_t>(nCapacity)];
    if (!m_phSlots && nCapacity > kFallbackCapacity) {
        nCapacity = kFallbackCapacity;
        m_phSlots = new (std::nothrow) HANDLE[static_cast<size_t>(nCapacity)];
    }
    if (!m_phSlots) {
        nCapacity = 1;
        m_phSlots = new (std::nothrow) HANDLE[1];
    }

    m_nCapacity = nCapacity;
    m_nWrite = 0;
    m_nRead = 0;
    InitializeCriticalSection(&m_cs);
    m_hFreeSem = CreateSemaphoreW(nullptr, nCapacity, nCapacity, nullptr);
    m_hFullSem = CreateSemaphoreW(nullptr, 0, nCapacity, nullptr);
}

void JHandleQueue::Destroy(std::vector<HANDLE> *pDropped)
{
    // No thread is inside Push or Pop here (the callers' contract), so the indexes are
    // stable; the handles still queued are handed to the owner, never closed.
    if (pDropped && m_phSlots) {
        for (int n = m_nRead; n < m_nWrite; ++n)
            pDropped->push_back(m_phSlots[n % m_nCapacity]);
    }
    delete[] m_phSlots;
    m_phSlots = nullptr;
    DeleteCriticalSection(&m_cs);
    if (m_hFreeSem)
        CloseHandle(m_hFreeSem);
    if (m_hFullSem)
        CloseHandle(m_hFullSem);
    m_hFreeSem = nullptr;
    m_hFullSem = nullptr;
    m_nWrite = 0;
    m_nRead = 0;
}

void JHandleQueue::Reset(std::vector<HANDLE> *pDropped)
{
    int nCapacity = m_nCapacity;
    Destroy(pDropped);
    Create(nCapacity);
}

void JHandleQueue::Init(int nCapacity, std::vector<HANDLE> *pDropped)
{
    Destroy(pDropped);
    Create(nCapacity);
}

// Both run after a successful wait on m_hFreeSem / m_hFullSem, which guarantees a free
// / filled slot; a failed wait (a semaphore that could not be created) touches nothing.
void JHandleQueue::Push(HANDLE h)
{
    if (WaitForSingleObject(m_hFreeSem, INFINITE) != WAIT_OBJECT_0)
        return;
    EnterCriticalSection(&m_cs);
    m_phSlots[m_nWrite % m_nCapacity] = h;
    ++m_nWrite;
    LeaveCriticalSection(&m_cs);
    ReleaseSemaphore(m_hFullSem, 1, nullptr);
}

HANDLE JHandleQueue::Pop()
{
    if (WaitForSingleObject(m_hFullSem, INFINITE) != WAIT_OBJECT_0)
        return nullptr;
    EnterCriticalSection(&m_cs);
    HANDLE h = m_phSlots[m_nRead % m_nCapacity];
    ++m_nRead;
    LeaveCriticalSection(&m_cs);
    ReleaseSemaphore(m_hFreeSem, 1, nullptr);
    return h;
}

// When the slot and hAbort are ready at once the slot wins (lowest index of the wait),
// so a handle already available is never left behind; the caller sees hAbort next time.
bool JHandleQueue::Push(HANDLE h, HANDLE hAbort)
{
    if (!hAbort) {
        Push(h);
        return true;
    }
    HANDLE ah[2] = {m_hFreeSem, hAbort};
    if (WaitForMultipleObjects(2, ah, FALSE, INFINITE) != WAIT_OBJECT_0)
        return false;
    EnterCriticalSection(&m_cs);
    m_phSlots[m_nWrite % m_nCapacity] = h;
    ++m_nWrite;
    LeaveCriticalSection(&m_cs);
    ReleaseSemaphore(m_hFullSem, 1, nullptr);
    return true;
}

bool JHandleQueue::Pop(HANDLE *ph, HANDLE hAbort)
{
    if (!ph)
        return false; // a handle popped here would be lost with its file
    if (!hAbort) {
        *ph = Pop();
        return true;
    }
    HANDLE ah[2] = {m_hFullSem, hAbort};
    if (WaitForMultipleObjects(2, ah, FALSE, INFINITE) != WAIT_OBJECT_0)
        return false;
    EnterCriticalSection(&m_cs);
    HANDLE h = m_phSlots[m_nRead % m_nCapacity];
    ++m_nRead;
    LeaveCriticalSection(&m_cs);
    ReleaseSemaphore(m_hFreeSem, 1, nullptr);
    *ph = h;
    return true;
}

int JHandleQueue::Count() const
{
    EnterCriticalSection(&m_cs);
    int n = m_nWrite - m_nRead;
    LeaveCriticalSection(&m_cs);
    return n;
}
