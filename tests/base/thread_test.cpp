// CAMThread's command protocol and CMediaType's value semantics.
#include "base/local_event.h"
#include "base/mediatype.h"
#include "base/thread.h"

#include <gtest/gtest.h>

#include <uuids.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kCmdExit = 0;
constexpr DWORD kCmdSlow = 1;    // answered after 150 ms
constexpr DWORD kCmdInspect = 2; // worker looks at the pending state before answering
constexpr DWORD kCmdQuit = 3;    // worker ends without answering

// Answers each command with command + 1000, after recording what it saw.
class EchoThread : public CAMThread {
  public:
    std::atomic<bool> handleSetWhilePending{false};
    std::atomic<bool> checkSawParam{false};
    std::atomic<bool> getRequestRepeated{false};
    std::atomic<int> served{0};

    DWORD ThreadProc() override
    {
        for (;;) {
            DWORD cmd = GetRequest();
            if (cmd == kCmdQuit)
                return 7;
            if (cmd == kCmdSlow)
                Sleep(150);
            if (cmd == kCmdInspect) {
                handleSetWhilePending = WaitForSingleObject(GetRequestHandle(), 0) == WAIT_OBJECT_0;
                DWORD seen = 0;
                checkSawParam = CheckRequest(&seen) && seen == kCmdInspect;
                getRequestRepeated = GetRequest() == kCmdInspect; // still pending: no wait
            }
            ++served;
            Reply(cmd + 1000);
            if (cmd == kCmdExit)
                return 0;
        }
    }
};

TEST(CAMThread, CallWorkerGetsTheReplyAndLeavesNothingPending)
{
    EchoThread t;
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), t.CallWorker(5)) << "no thread yet";
    ASSERT_TRUE(t.Create());
    EXPECT_FALSE(t.Create()) << "a second thread while one exists";
    EXPECT_TRUE(t.ThreadExists());

    EXPECT_EQ(1000u + kCmdInspect, t.CallWorker(kCmdInspect));
    // Answered, and nothing sent since: no command is pending.
    DWORD seen = 0;
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t.GetRequestHandle(), 0))
        << "Reply must clear the pending command";
    EXPECT_FALSE(t.CheckRequest(&seen));
    EXPECT_EQ(1042u, t.CallWorker(42));
    EXPECT_EQ(1000u + kCmdExit, t.CallWorker(kCmdExit));
    t.Close();
    EXPECT_FALSE(t.ThreadExists());

    EXPECT_TRUE(t.handleSetWhilePending) << "GetRequestHandle() must be set while a command is pending";
    EXPECT_TRUE(t.checkSawParam) << "CheckRequest must report the pending command";
    EXPECT_TRUE(t.getRequestRepeated) << "GetRequest must leave the command pending";
}

TEST(CAMThread, CallWorkerBlocksUntilReply)
{
    EchoThread t;
    ASSERT_TRUE(t.Create());
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    EXPECT_EQ(1000u + kCmdSlow, t.CallWorker(kCmdSlow));
    QueryPerformanceCounter(&b);
    const double ms = 1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
    EXPECT_GE(ms, 140.0);
    t.CallWorker(kCmdExit);
    t.Close();
}

TEST(CAMThread, ConcurrentSendersEachGetTheirOwnAnswer)
{
    EchoThread t;
    ASSERT_TRUE(t.Create());
    constexpr int kSenders = 4, kCalls = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kCalls; ++i) {
                const DWORD cmd = 100 + static_cast<DWORD>(s * kCalls + i);
                if (t.CallWorker(cmd) != cmd + 1000)
                    ++wrong;
            }
        });
    }
    for (auto &th : senders)
        th.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(kSenders * kCalls, t.served.load());
    t.CallWorker(kCmdExit);
    t.Close();
}

// A worker that takes commands both ways, as the streaming threads do: waiting in
// GetRequest while idle, then polling with CheckRequest between units of work and
// answering what it finds. Each command is answered once and its sender gets that
// answer, however the post and the poll interleave; a command answered twice would hand
// the next sender a stale answer.
TEST(CAMThread, PollingWorkerAnswersEachCommandOnce)
{
    class Poller : public CAMThread {
      public:
        std::atomic<int> answered{0};
        DWORD ThreadProc() override
        {
            for (;;) {
                DWORD cmd = GetRequest();
                for (;;) {
                    answered.fetch_add(1);
                    Reply(cmd + 1000);
                    if (cmd == kCmdExit)
                        return 0;
                    // Some units of work, each after a look for the next command.
                    bool bFound = false;
                    for (int k = 0; k < 20 && !bFound; ++k)
                        bFound = CheckRequest(&cmd) != FALSE;
                    if (!bFound)
                        break; // idle again
                }
            }
        }
    } t;
    ASSERT_TRUE(t.Create());
    constexpr int kCalls = 5000;
    int wrong = 0;
    for (int i = 1; i <= kCalls; ++i) {
        if (t.CallWorker(static_cast<DWORD>(100 + i)) != static_cast<DWORD>(1100 + i))
            ++wrong;
    }
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(1000u, t.CallWorker(kCmdExit));
    t.Close();
    EXPECT_EQ(kCalls + 1, t.answered.load());
}

// A worker that ends without answering must not leave its sender waiting for ever.
TEST(CAMThread, CallWorkerReturnsWhenTheWorkerEndsWithoutAnswer)
{
    EchoThread t;
    ASSERT_TRUE(t.Create());
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), t.CallWorker(kCmdQuit));
    DWORD code = 0;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t.GetThreadHandle(), 5000));
    GetExitCodeThread(t.GetThreadHandle(), &code);
    EXPECT_EQ(7u, code);
    t.Close();
    // A new thread starts clean: no stale command is waiting for it.
    ASSERT_TRUE(t.Create());
    EXPECT_EQ(1042u, t.CallWorker(42));
    EXPECT_EQ(1000u, t.CallWorker(kCmdExit));
    t.Close();
}

// ---------------------------------------------------------------------------------------

// CLocalEvent keeps a Win32 event's rules: a manual-reset one releases every waiter and
// stays set; an automatic one releases one waiter per Set, or keeps the signal for the
// next wait; a wait with a limit gives up after it.
// A worker that sleeps on a wake-up of its own instead of the command's event: the
// OnCommandPosted hook, on the sender's thread once the command is posted, sets it, so
// the worker sees each command (CheckRequest) when it wakes, and no wait of it ends by
// its limit.
class OwnWakeThread : public CAMThread {
  public:
    zv::CLocalEvent wake{false};
    std::atomic<int> hooked{0};
    std::atomic<bool> pendingInHook{true}; // every hook call saw the command posted
    std::atomic<int> expiredWaits{0};
    std::atomic<LONG> sleeping{0};

    DWORD ThreadProc() override
    {
        for (;;) {
            DWORD cmd = 0;
            if (!CheckRequest(&cmd)) {
                sleeping.store(1);
                if (!wake.Wait(2000))
                    ++expiredWaits;
                continue;
            }
            sleeping.store(0);
            Reply(cmd + 1000);
            if (cmd == kCmdExit)
                return 0;
        }
    }

  protected:
    void OnCommandPosted() override
    {
        if (WaitForSingleObject(GetRequestHandle(), 0) != WAIT_OBJECT_0)
            pendingInHook.store(false);
        ++hooked;
        wake.Set();
    }
};

TEST(CAMThread, OnCommandPostedWakesAWorkerSleepingOnItsOwnEvent)
{
    OwnWakeThread t;
    ASSERT_TRUE(t.Create());
    for (DWORD cmd = 5; cmd < 10; ++cmd) {
        // The worker is asleep on its own event before the command comes.
        while (t.wake.WaitingThreads() == 0)
            SwitchToThread();
        EXPECT_EQ(1000u + cmd, t.CallWorker(cmd));
    }
    EXPECT_EQ(1000u + kCmdExit, t.CallWorker(kCmdExit));
    t.Close();
    EXPECT_EQ(t.hooked.load(), 6);
    EXPECT_TRUE(t.pendingInHook.load()) << "the hook runs once the command is posted";
    EXPECT_EQ(t.expiredWaits.load(), 0) << "a command waited for the worker's limit";
}

TEST(CLocalEvent, ManualAndAutomaticReset)
{
    zv::CLocalEvent manual(true), automatic(false);
    EXPECT_FALSE(manual.Wait(0));
    // Timed by the performance counter: Wine's tick count moves in steps of up to some
    // 20 ms, so it may show a 50 ms wait as 37.
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    EXPECT_FALSE(automatic.Wait(50));
    QueryPerformanceCounter(&t1);
    EXPECT_GE((t1.QuadPart - t0.QuadPart) * 1000 / f.QuadPart, 49) << "the limit was not waited out";

    automatic.Set();
    EXPECT_TRUE(automatic.IsSet());
    EXPECT_TRUE(automatic.Wait(0)) << "a signal set before the wait";
    EXPECT_FALSE(automatic.IsSet()) << "consumed by the wait";
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0)) << "a manual event stays set";
    manual.Reset();
    EXPECT_FALSE(manual.IsSet());

    // Three waiters each: one Set releases all three on the manual event, even with a
    // Reset right behind it, and one of three on the automatic one. The Set comes only
    // once every waiter is inside its wait, and each release is awaited as a count.
    for (const bool bManual : {true, false}) {
        SCOPED_TRACE(bManual ? "manual" : "automatic");
        zv::CLocalEvent &e = bManual ? manual : automatic;
        std::atomic<int> released{0};
        const auto waitReleased = [&](int n) {
            for (const DWORD t = GetTickCount(); released.load() < n && GetTickCount() - t < 10000;)
                Sleep(1);
            return released.load();
        };
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back([&] {
                if (e.Wait(20000))
                    released.fetch_add(1);
            });
        for (const DWORD t = GetTickCount(); e.WaitingThreads() < 3 && GetTickCount() - t < 10000;)
            Sleep(1);
        EXPECT_EQ(3, e.WaitingThreads()) << "the waiters did not reach their wait";
        EXPECT_EQ(0, released.load());
        e.Set();
        if (bManual)
            e.Reset();
        EXPECT_EQ(bManual ? 3 : 1, waitReleased(bManual ? 3 : 1));
        if (!bManual) {
            Sleep(100); // room for a second (wrong) release
            EXPECT_EQ(1, released.load()) << "one Set released more than one waiter";
            EXPECT_EQ(2, e.WaitingThreads());
            e.Set();
            e.Set();
        }
        EXPECT_EQ(3, waitReleased(3));
        for (auto &t : waiters)
            t.join();
        EXPECT_EQ(3, released.load());
        e.Reset();
    }
}

// Ping-pong between two threads on a pair of automatic events, as Receive and the spill
// writer hand the halves over: no wake-up is lost.
TEST(CLocalEvent, HandOverPingPongLosesNoWakeUp)
{
    zv::CLocalEvent work(false), done(false);
    constexpr int kRounds = 20000;
    std::atomic<int> seen{0};
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!work.Wait(5000))
                return;
            seen.fetch_add(1);
            done.Set();
        }
    });
    int completed = 0;
    for (int i = 0; i < kRounds; ++i) {
        work.Set();
        if (!done.Wait(5000))
            break;
        ++completed;
    }
    worker.join();
    EXPECT_EQ(kRounds, completed);
    EXPECT_EQ(kRounds, seen.load());
}

CMediaType MakeWithFormat(const BYTE *p, ULONG cb)
{
    CMediaType mt(&MEDIATYPE_Interleaved);
    mt.SetSubtype(&MEDIASUBTYPE_dvsd);
    mt.SetFormatType(&FORMAT_DvInfo);
    mt.SetSampleSize(120000);
    EXPECT_TRUE(mt.SetFormat(p, cb));
    return mt;
}

TEST(CMediaType, CopyOwnsItsOwnFormatBlock)
{
    const BYTE block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CMediaType a = MakeWithFormat(block, sizeof block);
    CMediaType b(a);
    ASSERT_EQ(sizeof block, b.FormatLength());
    EXPECT_NE(a.Format(), b.Format());
    EXPECT_EQ(0, memcmp(b.Format(), block, sizeof block));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(120000u, b.GetSampleSize());

    CMediaType c;
    c = a;
    a.ResetFormatBuffer(); // the copies are unaffected
    EXPECT_EQ(0, memcmp(c.Format(), block, sizeof block));
    EXPECT_EQ(0, memcmp(b.Format(), block, sizeof block));
    c = c; // self-assignment keeps the block
    EXPECT_EQ(0, memcmp(c.Format(), block, sizeof block));

    // Through the task-memory helpers, as types cross COM.
    AM_MEDIA_TYPE *pmt = CreateMediaType(&b);
    ASSERT_NE(nullptr, pmt);
    EXPECT_NE(b.pbFormat, pmt->pbFormat);
    EXPECT_TRUE(CMediaType(*pmt) == b);
    DeleteMediaType(pmt);
}

TEST(CMediaType, EqualityComparesGuidsAndFormatBlock)
{
    const BYTE block[4] = {9, 9, 9, 9};
    const BYTE other[4] = {9, 9, 9, 8};
    const CMediaType base = MakeWithFormat(block, sizeof block);
    struct Row {
        const char *label;
        CMediaType mt;
        bool equal;
    };
    std::vector<Row> rows;
    rows.push_back({"identical", MakeWithFormat(block, sizeof block), true});
    {
        CMediaType mt = base;
        mt.SetSampleSize(144000); // not part of the identity of a type
        rows.push_back({"other sample size", mt, true});
    }
    {
        CMediaType mt = base;
        mt.SetType(&MEDIATYPE_Video);
        rows.push_back({"other major type", mt, false});
    }
    {
        CMediaType mt = base;
        mt.SetSubtype(&MEDIASUBTYPE_dv25);
        rows.push_back({"other subtype", mt, false});
    }
    {
        CMediaType mt = base;
        mt.SetFormatType(&FORMAT_VideoInfo);
        rows.push_back({"other format type", mt, false});
    }
    rows.push_back({"other format bytes", MakeWithFormat(other, sizeof other), false});
    rows.push_back({"shorter format block", MakeWithFormat(block, 3), false});
    {
        CMediaType mt = base;
        mt.ResetFormatBuffer();
        rows.push_back({"no format block", mt, false});
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.equal, row.mt == base);
        EXPECT_EQ(row.equal, base == row.mt);
        EXPECT_NE(row.equal, row.mt != base);
    }
}

} // namespace
