// JHandleQueue with real threads and semaphores. Every wait has a time limit; "blocks"
// is checked as "has not returned after kBlockMs".
#include "playback/handle_queue.h"
#include "tests/support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

namespace {

using zvtest::TestThread;

constexpr DWORD kBlockMs = 200; // long enough for a wrongly unblocked call to return
constexpr DWORD kWakeMs = 5000; // generous upper bound for a wake-up

HANDLE Fake(ULONG_PTR n)
{
    return reinterpret_cast<HANDLE>(n);
}

// A signalled manual-reset event: an abortable call with it takes a ready slot or item
// (the queue's semaphore wins a tie) and otherwise returns false at once, so it probes
// the queue without blocking.
class SignalledEvent {
  public:
    SignalledEvent() : m_h(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}
    ~SignalledEvent() { CloseHandle(m_h); }
    operator HANDLE() const { return m_h; }

  private:
    HANDLE m_h;
};

bool TryPush(JHandleQueue &q, HANDLE h)
{
    SignalledEvent ev;
    return q.Push(h, ev);
}

bool TryPop(JHandleQueue &q, HANDLE *ph)
{
    SignalledEvent ev;
    return q.Pop(ph, ev);
}

bool HandleIsOpen(HANDLE h)
{
    DWORD dwFlags = 0;
    return GetHandleInformation(h, &dwFlags) != 0;
}

} // namespace

TEST(JHandleQueue, CapacityOneSecondPushBlocksUntilPop)
{
    JHandleQueue q(1);
    q.Push(Fake(1));
    std::atomic<bool> bPushed{false};
    TestThread t([&] {
        q.Push(Fake(2));
        bPushed = true;
    });
    ASSERT_TRUE(t.Started());
    EXPECT_FALSE(t.Join(kBlockMs)) << "second push into a full queue of one returned";
    EXPECT_FALSE(bPushed);
    EXPECT_EQ(Fake(1), q.Pop());
    ASSERT_TRUE(t.Join(kWakeMs)) << "push not released by the pop";
    EXPECT_EQ(Fake(2), q.Pop());
    EXPECT_EQ(0, q.Count());
}

TEST(JHandleQueue, PopOnEmptyBlocksUntilPush)
{
    JHandleQueue q(4);
    std::atomic<HANDLE> hGot{Fake(0xdead)};
    TestThread t([&] { hGot = q.Pop(); });
    ASSERT_TRUE(t.Started());
    EXPECT_FALSE(t.Join(kBlockMs)) << "pop on an empty queue returned";
    q.Push(Fake(7));
    ASSERT_TRUE(t.Join(kWakeMs));
    EXPECT_EQ(Fake(7), hGot.load());
}

TEST(JHandleQueue, FullCapacityThenNextPushBlocksUntilOnePop)
{
    JHandleQueue q(1024);
    ASSERT_EQ(1024, q.Capacity());
    for (ULONG_PTR n = 1; n <= 1024; ++n)
        ASSERT_TRUE(TryPush(q, Fake(n))) << "push " << n << " of 1024 blocked";
    EXPECT_EQ(1024, q.Count());
    TestThread t([&] { q.Push(Fake(1025)); });
    EXPECT_FALSE(t.Join(kBlockMs)) << "push 1025 into a full queue returned";
    EXPECT_EQ(Fake(1), q.Pop());
    ASSERT_TRUE(t.Join(kWakeMs));
    for (ULONG_PTR n = 2; n <= 1025; ++n)
        ASSERT_EQ(Fake(n), q.Pop());
    EXPECT_EQ(0, q.Count());
}

// Pushes and pops interleaved so that the indexes pass the capacity several times; nulls
// (the end marker) travel like any other handle.
TEST(JHandleQueue, WrapAroundKeepsOrderWithNulls)
{
    JHandleQueue q(3);
    std::vector<HANDLE> expected, got;
    ULONG_PTR n = 1;
    for (int round = 0; round < 7; ++round) {
        const int nPush = std::min(1 + round % 3, q.Capacity() - q.Count());
        for (int i = 0; i < nPush; ++i) {
            HANDLE h = (n % 4 == 0) ? nullptr : Fake(n);
            ++n;
            ASSERT_TRUE(TryPush(q, h));
            expected.push_back(h);
        }
        while (q.Count() > round % 2)
            got.push_back(q.Pop());
    }
    while (q.Count() > 0)
        got.push_back(q.Pop());
    EXPECT_EQ(expected, got);
    EXPECT_GT(n, 3u * 3u) << "did not wrap";
}

// One producer and one consumer on a small queue: every handle arrives once, in order.
TEST(JHandleQueue, ProducerConsumerPreservesOrder)
{
    constexpr ULONG_PTR kItems = 20000;
    JHandleQueue q(4);
    std::vector<HANDLE> got;
    got.reserve(kItems + 1);
    TestThread consumer([&] {
        for (;;) {
            HANDLE h = q.Pop();
            if (!h)
                break;
            got.push_back(h);
        }
    });
    TestThread producer([&] {
        for (ULONG_PTR n = 1; n <= kItems; ++n)
            q.Push(Fake(n));
        q.Push(nullptr);
    });
    ASSERT_TRUE(producer.Join(30000));
    ASSERT_TRUE(consumer.Join(30000));
    ASSERT_EQ(kItems, got.size());
    for (ULONG_PTR n = 1; n <= kItems; ++n)
        ASSERT_EQ(Fake(n), got[n - 1]) << "at " << n;
    EXPECT_EQ(0, q.Count());
}

TEST(JHandleQueue, ResetEmptiesKeepsCapacityAndReportsDroppedOpen)
{
    constexpr int kCapacity = 3;
    JHandleQueue q(kCapacity);
    // Real handles, so that "not closed" can be checked.
    std::vector<HANDLE> events;
    for (int i = 0; i < 2; ++i)
        events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    q.Push(Fake(1));
    EXPECT_EQ(Fake(1), q.Pop()); // read index ahead of 0, so the dropped range is offset
    q.Push(events[0]);
    q.Push(nullptr);
    q.Push(events[1]);

    std::vector<HANDLE> dropped;
    q.Reset(&dropped);
    EXPECT_EQ((std::vector<HANDLE>{events[0], nullptr, events[1]}), dropped);
    for (HANDLE h : events)
        EXPECT_TRUE(HandleIsOpen(h)) << "the queue closed a handle it dropped";
    EXPECT_EQ(0, q.Count());
    EXPECT_EQ(kCapacity, q.Capacity());

    HANDLE h = Fake(0xdead);
    EXPECT_FALSE(TryPop(q, &h)) << "reset queue still had an item";
    EXPECT_EQ(Fake(0xdead), h);
    for (int i = 0; i < kCapacity; ++i)
        EXPECT_TRUE(TryPush(q, Fake(10 + i))) << "push " << i << " after reset blocked";
    EXPECT_FALSE(TryPush(q, Fake(99))) << "more than the capacity fit after reset";

    dropped.clear();
    q.Reset(nullptr); // dropping without a list is allowed too
    EXPECT_EQ(0, q.Count());
    for (HANDLE ev : events)
        CloseHandle(ev);
}

TEST(JHandleQueue, InitChangesCapacityAndReportsDropped)
{
    JHandleQueue q(2);
    q.Push(Fake(1));
    q.Push(Fake(2));
    std::vector<HANDLE> dropped;
    q.Init(5, &dropped);
    EXPECT_EQ((std::vector<HANDLE>{Fake(1), Fake(2)}), dropped);
    EXPECT_EQ(5, q.Capacity());
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(TryPush(q, Fake(10 + i)));
    EXPECT_FALSE(TryPush(q, Fake(99)));
}

TEST(JHandleQueue, DestructorClosesNothing)
{
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        JHandleQueue q(2);
        q.Push(ev);
    }
    EXPECT_TRUE(HandleIsOpen(ev));
    CloseHandle(ev);
}

TEST(JHandleQueue, CapacityBelowOneIsOne)
{
    for (int nCapacity : {0, -1, INT_MIN}) {
        SCOPED_TRACE(nCapacity);
        JHandleQueue q(nCapacity);
        EXPECT_EQ(1, q.Capacity());
        EXPECT_TRUE(TryPush(q, Fake(1)));
        EXPECT_FALSE(TryPush(q, Fake(2)));
        EXPECT_EQ(Fake(1), q.Pop());
        q.Init(nCapacity);
        EXPECT_EQ(1, q.Capacity());
    }
}

TEST(JHandleQueue, AbortablePopReturnsFalseAndChangesNothing)
{
    JHandleQueue q(2);
    HANDLE hAbort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hGot = Fake(0xdead);
    std::atomic<int> nResult{-1};
    TestThread t([&] { nResult = q.Pop(&hGot, hAbort) ? 1 : 0; });
    EXPECT_FALSE(t.Join(kBlockMs)) << "abortable pop on an empty queue returned";
    SetEvent(hAbort);
    ASSERT_TRUE(t.Join(kWakeMs)) << "pop not released by the abort event";
    EXPECT_EQ(0, nResult.load());
    EXPECT_EQ(Fake(0xdead), hGot);

    // The queue is intact: the aborted pop took no item and no semaphore count.
    ResetEvent(hAbort);
    q.Push(Fake(5));
    EXPECT_EQ(1, q.Count());
    ASSERT_TRUE(q.Pop(&hGot, hAbort));
    EXPECT_EQ(Fake(5), hGot);
    EXPECT_EQ(0, q.Count());
    EXPECT_FALSE(q.Pop(nullptr, hAbort)) << "a pop with nowhere to put the handle";
    CloseHandle(hAbort);
}

TEST(JHandleQueue, AbortablePushReturnsFalseAndChangesNothing)
{
    JHandleQueue q(1);
    HANDLE hAbort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(q.Push(Fake(1), hAbort));
    std::atomic<int> nResult{-1};
    TestThread t([&] { nResult = q.Push(Fake(2), hAbort) ? 1 : 0; });
    EXPECT_FALSE(t.Join(kBlockMs)) << "abortable push into a full queue returned";
    SetEvent(hAbort);
    ASSERT_TRUE(t.Join(kWakeMs)) << "push not released by the abort event";
    EXPECT_EQ(0, nResult.load());
    EXPECT_EQ(1, q.Count());
    EXPECT_EQ(Fake(1), q.Pop());
    // The free slot the pop gave back is still there for one push, not two.
    EXPECT_TRUE(TryPush(q, Fake(3)));
    EXPECT_FALSE(TryPush(q, Fake(4)));
    EXPECT_EQ(Fake(3), q.Pop());
    CloseHandle(hAbort);
}

// With both the item and the abort ready, the item is taken: a handle already in the
// queue is not left waiting behind a command.
TEST(JHandleQueue, AbortablePopTakesReadyItemOverAbort)
{
    JHandleQueue q(2);
    q.Push(Fake(8));
    HANDLE h = nullptr;
    EXPECT_TRUE(TryPop(q, &h));
    EXPECT_EQ(Fake(8), h);
}
