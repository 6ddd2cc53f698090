// The output pin's decision tables: frame duration from the DV source pack, delivery
// thread priority from the performance settings, and when the loop holds back for load.
// The graph tests check the same rules through a running pin.
#include "playback/output_pin.h"

#include <gtest/gtest.h>

namespace {

// Bits 16 to 21 of the source pack decide the result: the low five are the signal type and the
// sixth marks a 50-field system. Types 0, 1 and 2 select 333667 or 400000, in units of 100 ns;
// types 3 and 31 return the current duration unchanged. For example, 0xFFE2FFFF has 0xE2 in that
// byte, which masks to 0x22: 50-field, type 2, so 400000.
TEST(DeliveryRules, FrameDurationFromVideoSourcePack)
{
    static const struct {
        const char *label;
        DWORD dwDVVAuxSrc;
        // Apart from the default NTSC row, rows where the pack decides start from the other
        // duration, so simply returning this value would fail them.
        REFERENCE_TIME rtCurrent;
        REFERENCE_TIME rtExpected;
    } rows[] = {
        {"default NTSC pack", 0xFF00FFFF, 333667, 333667},
        {"60-field, signal type 1", 0x00010000, 400000, 333667},
        {"60-field, signal type 2", 0x00020000, 400000, 333667},
        {"50-field PAL pack", 0xFF20FFFF, 333667, 400000},
        {"50-field, signal type 1", 0x00210000, 333667, 400000},
        {"50-field, signal type 2", 0xFFE2FFFF, 333667, 400000},
        {"signal type 3 keeps a new pin's value", 0xFF03FFFF, 333667, 333667},
        {"signal type 3 keeps an earlier run's value", 0xFF03FFFF, 400000, 400000},
        {"50-field, signal type 3 keeps it", 0x00230000, 333667, 333667},
        {"signal type 31 keeps it", 0x003F0000, 400000, 400000},
        {"bits outside the mask are ignored", 0xFFC0FFFF, 400000, 333667},
    };
    for (const auto &row : rows) {
        // EXPECT_EQ lets the loop go on after a mismatch, so the label is what tells which row
        // failed.
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.rtExpected, ZVDVBufferOutputPin::FrameDurationFor(row.dwDVVAuxSrc, row.rtCurrent));
    }
}

// A non-zero disable value comes first, then levels 1 to 3; level 0 goes by the clock, and a level
// outside 0 to 3 gives the lowest priority.
TEST(DeliveryRules, PriorityFromPerformanceSettings)
{
    static const struct {
        const char *label;
        int bDisableAuto;
        int nLevel;
        // Both limits are exclusive: 2001 gives normal priority but 2000 below normal, and 1001
        // below normal but 1000 lowest. Level 3 at 500 MHz shows that an explicit level ignores
        // the clock.
        int nCpuMHz;
        int nExpected;
    } rows[] = {
        {"disabled wins over level 3", 1, 3, 3000, THREAD_PRIORITY_LOWEST},
        {"any non-zero disable value", -7, 0, 3000, THREAD_PRIORITY_LOWEST},
        {"level 3", 0, 3, 500, THREAD_PRIORITY_NORMAL},
        {"level 2", 0, 2, 3000, THREAD_PRIORITY_BELOW_NORMAL},
        {"level 1", 0, 1, 3000, THREAD_PRIORITY_LOWEST},
        {"level -1", 0, -1, 3000, THREAD_PRIORITY_LOWEST},
        {"level 4", 0, 4, 3000, THREAD_PRIORITY_LOWEST},
        {"automatic, 2400 MHz", 0, 0, 2400, THREAD_PRIORITY_NORMAL},
        {"automatic, 2001 MHz", 0, 0, 2001, THREAD_PRIORITY_NORMAL},
        {"automatic, exactly 2000 MHz", 0, 0, 2000, THREAD_PRIORITY_BELOW_NORMAL},
        {"automatic, 1001 MHz", 0, 0, 1001, THREAD_PRIORITY_BELOW_NORMAL},
        {"automatic, exactly 1000 MHz", 0, 0, 1000, THREAD_PRIORITY_LOWEST},
        {"automatic, clock not measured", 0, 0, 0, THREAD_PRIORITY_LOWEST},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.nExpected,
                  ZVDVBufferOutputPin::DeliveryPriority(row.bDisableAuto, row.nLevel, row.nCpuMHz));
    }
}

// Holding back needs three things at once: a non-zero throttle flag, capture not paused and a load
// above 90.
TEST(DeliveryRules, ThrottleOnlyAboveNinetyWhileCaptureFeedsTheQueue)
{
    static const struct {
        const char *label;
        // The 0x80000000 row would fail if only the low bit were tested or the value were compared
        // as a positive signed number.
        DWORD bThrottle;
        LONG bPauseCapture;
        int nLoad;
        bool bExpected;
    } rows[] = {
        {"load exactly 90", 1, 0, 90, false},
        {"load 91", 1, 0, 91, true},
        {"load 100", 1, 0, 100, true},
        {"any non-zero throttle flag", 0x80000000u, 0, 95, true},
        {"capture paused, load 100", 1, 1, 100, false},
        {"after the writer's final flush, load 100", 0, 0, 100, false},
        {"negative load", 1, 0, -5, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.bExpected,
                  ZVDVBufferOutputPin::ShouldThrottle(row.bThrottle, row.bPauseCapture, row.nLoad));
    }
}

} // namespace
