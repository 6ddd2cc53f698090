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
    m_hFreeSem.Reset(CreateSemaphoreW(nullptr, nCapacity, nCapacity, nullptr));
    m_hFullSem.Reset(CreateSemaphoreW(nullptr, 0, nCapacity, nullptr));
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
    m_hFreeSem.Reset();
    m_hFullSem.Reset();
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
    if (WaitForSingleObject(m_hFreeSem.Get(), INFINITE) != WAIT_OBJECT_0)
        return;
    {
        CAutoLock lock(&m_cs);
        m_phSlots[m_nWrite % m_nCapacity] = h;
        ++m_nWrite;
    }
    ReleaseSemaphore(m_hFullSem.Get(), 1, nullptr);
}

HANDLE JHandleQueue::Pop()
{
    if (WaitForSingleObject(m_hFullSem.Get(), INFINITE) != WAIT_OBJECT_0)
        return nullptr;
    HANDLE h;
    {
        CAutoLock lock(&m_cs);
        h = m_phSlots[m_nRead % m_nCapacity];
        ++m_nRead;
    }
    ReleaseSemaphore(m_hFreeSem.Get(), 1, nullptr);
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
    HANDLE ah[2] = {m_hFreeSem.Get(), hAbort};
    if (WaitForMultipleObjects(2, ah, FALSE, INFINITE) != WAIT_OBJECT_0)
        return false;
    {
        CAutoLock lock(&m_cs);
        m_phSlots[m_nWrite % m_nCapacity] = h;
        ++m_nWrite;
    }
    ReleaseSemaphore(m_hFullSem.Get(), 1, nullptr);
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
    HANDLE ah[2] = {m_hFullSem.Get(), hAbort};
    if (WaitForMultipleObjects(2, ah, FALSE, INFINITE) != WAIT_OBJECT_0)
        return false;
    HANDLE h;
    {
        CAutoLock lock(&m_cs);
        h = m_phSlots[m_nRead % m_nCapacity];
        ++m_nRead;
    }
    ReleaseSemaphore(m_hFreeSem.Get(), 1, nullptr);
    *ph = h;
    return true;
}

int JHandleQueue::Count() const
{
    CAutoLock lock(&m_cs);
    return m_nWrite - m_nRead;
}
