// JHandleQueue: bounded FIFO of spill-file handles between the spill writer and the
// output pin's worker.
//
// Push blocks on the free-slot semaphore while the queue is full; Pop blocks on the
// filled-slot semaphore while it is empty. A null handle is the end-of-capture marker;
// the queue gives it no meaning and never closes a handle: its owner does.
#pragma once

#include "base/handles.h"

#include <windows.h>

#include <vector>

class JHandleQueue {
  public:
    explicit JHandleQueue(int nCapacity); // a capacity below 1 is taken as 1
    JHandleQueue(const JHandleQueue &) = delete;
    JHandleQueue &operator=(const JHandleQueue &) = delete;
    virtual ~JHandleQueue();

    void Push(HANDLE h);
    HANDLE Pop();

    // Variants that also give up when hAbort is signalled (a pending command, a stop):
    // true when the handle was pushed / popped, false when hAbort came first.
    bool Push(HANDLE h, HANDLE hAbort);
    bool Pop(HANDLE *ph, HANDLE hAbort);
    // What a wait for the queue's next item gave its caller: a handle, a give-up
    // (abort), or a wake-up by another source of work (the output worker's RAM tier).
    enum PopResult
    {
        kPopped,
        kAborted,
        kWoken,
    };

    // Empties the queue and rebuilds it with the same capacity. No thread may be inside
    // Push or Pop meanwhile. The handles dropped are appended to *pDropped when given.
    void Reset(std::vector<HANDLE> *pDropped = nullptr);
    // Rebuilds the queue with a new capacity (same rules as Reset).
    void Init(int nCapacity, std::vector<HANDLE> *pDropped = nullptr);

    int Count() const; // handles queued now
    int Capacity() const { return m_nCapacity; }

  private:
    void Create(int nCapacity); // semaphores, lock and slots for nCapacity
    void Destroy(std::vector<HANDLE> *pDropped);

    zv::UniqueHandle m_hFreeSem;           // counts free slots
    zv::UniqueHandle m_hFullSem;           // counts filled slots
    mutable CCritSec m_cs{"handle queue"}; // guards m_nWrite, m_nRead and m_phSlots; innermost lock
    int m_nCapacity = 0;                   // slots, at least 1
    int m_nWrite = 0;                      // pushes since Init/Reset
    int m_nRead = 0;                       // pops since Init/Reset
    HANDLE *m_phSlots = nullptr;           // ring of m_nCapacity handles
};
