// ZvRamTier, the RAM tier's ring, driven directly: its size for any frame size (the
// whole tier within the bytes given), the order against the queue's items, the room it
// gives back, the wake-up of a waiting reader, and the frames thrown away at the end.
#include "run/ram_tier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::vector<BYTE> Frames(DWORD n, LONG lFrameSize, BYTE first)
{
    std::vector<BYTE> v(static_cast<size_t>(n) * static_cast<size_t>(lFrameSize));
    for (DWORD i = 0; i < n; ++i)
        std::fill_n(v.begin() + static_cast<ptrdiff_t>(i) * lFrameSize, lFrameSize,
                    static_cast<BYTE>(first + i));
    return v;
}

} // namespace

// Frame sizes of DV and of transport-stream packets (not a multiple of 8: the frame
// numbers behind the frames still get their alignment), with an odd number of slots.
TEST(RamTier, HoldsTheWholeFramesThatFitTheBytesGiven)
{
    struct Row {
        ULONGLONG cb;
        LONG lFrameSize;
        uint64_t nSlots;
    };
    const Row rows[] = {
        {8 * 1024 * 1024, 120000, 69},
        {8 * 1024 * 1024, 144000, 58},
        {5 * 212 + 8, 188, 5},
        {3 * 212 + 8, 188, 3},
        {212 + 8, 188, 1},
        {211 + 8, 188, 0},
        {0, 120000, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.cb << " bytes, frames of " << r.lFrameSize);
        ZvRamTier tier;
        ASSERT_EQ(tier.Prepare(r.cb, r.lFrameSize), S_OK);
        EXPECT_EQ(tier.Enabled(), r.nSlots > 0);
        EXPECT_EQ(tier.CapacityBytes(), r.nSlots * static_cast<uint64_t>(r.lFrameSize));
        EXPECT_EQ(tier.Room(), static_cast<DWORD>(r.nSlots));
        if (r.nSlots == 0)
            continue;
        // Every slot takes a frame and gives it back unaltered.
        ZvRunStats st;
        const std::vector<BYTE> in = Frames(static_cast<DWORD>(r.nSlots), r.lFrameSize, 7);
        std::vector<uint64_t> no(r.nSlots);
        for (uint64_t i = 0; i < r.nSlots; ++i)
            no[i] = 100 + i;
        tier.Append(in.data(), static_cast<DWORD>(r.nSlots), no.data(), 0, st);
        EXPECT_EQ(tier.Room(), 0u);
        for (uint64_t i = 0; i < r.nSlots; ++i) {
            uint64_t nFrame = 0;
            const BYTE *p = tier.Peek(0, &nFrame);
            ASSERT_NE(p, nullptr) << i;
            EXPECT_EQ(nFrame, 100 + i);
            EXPECT_EQ(p[0], static_cast<BYTE>(7 + i));
            EXPECT_EQ(p[r.lFrameSize - 1], static_cast<BYTE>(7 + i));
            tier.Take(st);
        }
        EXPECT_EQ(tier.Room(), static_cast<DWORD>(r.nSlots));
        tier.Release(st, ZVDVBUFFER_DISCARD_STOPPED);
    }
}

// Frames appended after a queue item wait until the reader has finished it, and the
// ring wraps around with the room its reader gave back.
TEST(RamTier, FramesAfterAQueueItemWaitForIt)
{
    constexpr LONG kFrame = 1000;
    ZvRamTier tier;
    ASSERT_EQ(tier.Prepare(4 * (kFrame + 24) + 8, kFrame), S_OK);
    ZvRunStats st;
    const std::vector<BYTE> a = Frames(3, kFrame, 1), b = Frames(2, kFrame, 11);
    const uint64_t noA[] = {0, 1, 2}, noB[] = {5, 6};
    tier.Append(a.data(), 3, noA, 0, st); // before any item
    EXPECT_EQ(tier.Room(), 1u);
    uint64_t n = 0;
    for (uint64_t k : {0u, 1u}) {
        ASSERT_NE(tier.Peek(0, &n), nullptr);
        EXPECT_EQ(n, k);
        tier.Take(st);
    }
    tier.Append(b.data(), 2, noB, 1, st); // after item 0 (frames 3, 4 in a file)
    ASSERT_NE(tier.Peek(0, &n), nullptr);
    EXPECT_EQ(n, 2u);
    tier.Take(st);
    EXPECT_EQ(tier.Peek(0, &n), nullptr) << "frame 5 comes after the file";
    ASSERT_NE(tier.Peek(1, &n), nullptr);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(tier.Backlog(), 2u);
    EXPECT_EQ(ZvRunStats::Get(st.nTierIn), 5u);
    EXPECT_EQ(ZvRunStats::Get(st.nTierOut), 3u);
    EXPECT_EQ(ZvRunStats::Get(st.nPeakTierFrames), 3u);
    EXPECT_EQ(ZvRunStats::Get(st.nWriterFrames), 5u) << "taken from the double buffer";

    // The end: what is left is discarded, into the drop list.
    EXPECT_EQ(tier.DiscardAll(st, ZVDVBUFFER_DISCARD_REFUSED), 2u);
    EXPECT_EQ(tier.Backlog(), 0u);
    EXPECT_EQ(st.nDiscarded.load(), 2u);
    EXPECT_EQ(st.dwDiscardReason.load(), static_cast<DWORD>(ZVDVBUFFER_DISCARD_REFUSED));
    uint64_t aLost[4] = {};
    ASSERT_EQ(st.ledger.CopyLost(aLost, 4), 2);
    EXPECT_EQ(aLost[0], 5u);
    EXPECT_EQ(aLost[1], 6u);
    tier.Release(st, ZVDVBUFFER_DISCARD_STOPPED);
}

// Frames Receive stores (StoreSlot, Commit) are the reader's only once read for the tape
// (MarkRead); each goes into the slot given back last, so a consumer that keeps up keeps
// reusing the same memory; they carry the queue items pushed before them, and one that
// an item overtook (an empty file queued while it was stored) still goes out.
TEST(RamTier, StoredFramesWaitForTheTapeAndReuseTheSlotGivenBackLast)
{
    constexpr LONG kFrame = 1000;
    ZvRamTier tier;
    ASSERT_EQ(tier.Prepare(8 * (kFrame + 24) + 8, kFrame), S_OK);
    ZvRunStats st;
    uint64_t n = 0;
    BYTE *p0 = tier.StoreSlot();
    ASSERT_NE(p0, nullptr);
    memset(p0, 0x5A, kFrame);
    EXPECT_EQ(tier.StoreSlot(), p0) << "the same slot until its Commit";
    tier.Commit(10, st);
    EXPECT_EQ(tier.Peek(0, &n), nullptr) << "not read for the tape yet";
    ASSERT_EQ(tier.Unread(), 1u);
    EXPECT_EQ(tier.FrameAt(0, &n), p0);
    EXPECT_EQ(n, 10u);
    tier.MarkRead(1);
    EXPECT_EQ(tier.Unread(), 0u);
    ASSERT_EQ(tier.Peek(0, &n), p0);
    EXPECT_EQ(n, 10u);
    tier.Take(st);

    EXPECT_EQ(tier.StoreSlot(), p0) << "the slot given back last";
    tier.Commit(11, st);
    BYTE *p1 = tier.StoreSlot();
    EXPECT_NE(p1, p0) << "frame 11 holds it";
    tier.Commit(12, st);
    tier.MarkRead(2);
    ASSERT_EQ(tier.Peek(0, &n), p0);
    EXPECT_EQ(n, 11u);
    tier.Take(st);
    ASSERT_EQ(tier.Peek(0, &n), p1);
    EXPECT_EQ(n, 12u);
    tier.Take(st);
    const std::vector<BYTE> f = Frames(1, kFrame, 9);
    const uint64_t no13 = 13;
    tier.Append(f.data(), 1, &no13, 0, st);
    ASSERT_EQ(tier.Peek(0, &n), p1) << "the writer's frame, read already, in the slot freed last";
    EXPECT_EQ(memcmp(p1, f.data(), kFrame), 0);
    tier.Take(st);

    tier.SetItemsPushed(1);
    BYTE *p = tier.StoreSlot();
    ASSERT_NE(p, nullptr);
    tier.Commit(14, st);
    tier.MarkRead(1);
    EXPECT_EQ(tier.Peek(0, &n), nullptr) << "frame 14 comes after queue item 0";
    EXPECT_EQ(tier.Peek(2, &n), p) << "an item that overtook it does not hold it back";
    EXPECT_EQ(ZvRunStats::Get(st.nTierIn), 5u);
    EXPECT_EQ(ZvRunStats::Get(st.nWriterFrames), 5u) << "taken from the double buffer";
    EXPECT_EQ(ZvRunStats::Get(st.nPeakTierFrames), 2u);
    tier.Release(st, ZVDVBUFFER_DISCARD_STOPPED);
}

// A reader that armed its wait is woken by the next append; one that did not is not
// (no wake-up per frame when nobody waits). Wake, for the rare sources of work, sets
// whether armed or not, and a Wait consumes it.
TEST(RamTier, AppendWakesAnArmedReaderOnly)
{
    constexpr LONG kFrame = 1000;
    ZvRamTier tier;
    ASSERT_EQ(tier.Prepare(1024 * 1024, kFrame), S_OK);
    ZvRunStats st;
    const std::vector<BYTE> f = Frames(1, kFrame, 3);
    tier.Append(f.data(), 1, nullptr, 0, st);
    EXPECT_FALSE(tier.WakePending());
    tier.ArmWake();
    tier.Append(f.data(), 1, nullptr, 0, st);
    EXPECT_TRUE(tier.WakePending());
    EXPECT_TRUE(tier.Wait(0));
    tier.Append(f.data(), 1, nullptr, 0, st);
    EXPECT_FALSE(tier.WakePending()) << "armed once";
    EXPECT_FALSE(tier.Wait(0));
    tier.Wake();
    EXPECT_TRUE(tier.Wait(0)) << "Wake sets unarmed";
    EXPECT_FALSE(tier.Wait(0));
    tier.Release(st, ZVDVBUFFER_DISCARD_STOPPED);
    EXPECT_EQ(st.nDiscarded.load(), 3u) << "released with frames in it";
    EXPECT_FALSE(tier.Enabled());
}

// A reader asleep in the tier's wait is woken by an append made after it armed, from
// another thread.
TEST(RamTier, AnAppendWakesAReaderAsleepInItsWait)
{
    constexpr LONG kFrame = 1000;
    ZvRamTier tier;
    ASSERT_EQ(tier.Prepare(1024 * 1024, kFrame), S_OK);
    ZvRunStats st;
    std::atomic<int> nWoken{0};
    tier.ArmWake();
    std::thread reader([&] {
        if (tier.Wait(30000))
            nWoken.store(1);
    });
    while (tier.WaitingReaders() == 0)
        SwitchToThread();
    const std::vector<BYTE> f = Frames(1, kFrame, 5);
    tier.Append(f.data(), 1, nullptr, 0, st);
    reader.join();
    EXPECT_EQ(nWoken.load(), 1);
    EXPECT_EQ(tier.Backlog(), 1u);
    tier.Release(st, ZVDVBUFFER_DISCARD_STOPPED);
}

// While a spill file holds frames the tier takes frames again only with room for
// min(300 frames, a quarter of the tier), at least one.
TEST(RamTier, ResumeRoomIsAQuarterOfTheTierAtMost300Frames)
{
    constexpr LONG kFrame = 1000;
    constexpr uint64_t kSlot = kFrame + 24;
    struct Case {
        uint64_t nSlots;
        DWORD nResume;
    } const aCases[] = {{1, 1}, {3, 1}, {4, 1}, {8, 2}, {1000, 250}, {1200, 300}, {5000, 300}};
    for (const Case &c : aCases) {
        ZvRamTier tier;
        ASSERT_EQ(tier.Prepare(c.nSlots * kSlot + 8, kFrame), S_OK);
        EXPECT_EQ(tier.CapacityBytes(), c.nSlots * kFrame);
        EXPECT_EQ(tier.ResumeRoom(), c.nResume) << c.nSlots << " slots";
    }
}
