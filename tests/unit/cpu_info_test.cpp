// Processor identification: recorded CPUID tables per vendor branch, name cleaning, the
// clock measurement's stop rule against a scripted counter pair, the HyperThreading
// probe against scripted affinity, and one run on the real processor.
#include "perf/cpu_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Regs = std::array<unsigned, 4>; // EAX, EBX, ECX, EDX

// Packs four characters into one register value in memory order, so on x86 the first character
// lands in the low byte, as CPUID returns text. memcpy sidesteps alignment and aliasing rules. At
// least four readable bytes are required.
unsigned Str4(const char *p)
{
    unsigned v;
    memcpy(&v, p, 4);
    return v;
}

// Leaf 0: highest leaf 2 and the vendor in EBX, EDX, ECX.
Regs VendorLeaf(const char *pszVendor12)
{
    // Regs is ordered EAX, EBX, ECX, EDX while the vendor text runs EBX, EDX, ECX, so the last two
    // parts change places. "GenuineIntel" becomes EBX "Genu", ECX "ntel", EDX "ineI". The text
    // must have at least 12 characters.
    return {2, Str4(pszVendor12), Str4(pszVendor12 + 8), Str4(pszVendor12 + 4)};
}

// Bit positions in EDX of leaf 1, the last element of a Regs entry. Tests OR them together to
// script which features the processor reports.
constexpr unsigned kEdxMmx = 1u << 23, kEdxSse = 1u << 25, kEdxSse2 = 1u << 26;
constexpr unsigned kEdxTsc = 1u << 4, kEdxHtt = 1u << 28;

// A scripted processor and operating system. The performance counter (10 MHz) moves by
// one tick per read; the time-stamp counter runs at the clock of the current pass
// (kMhz[pass]), so each pass reads exactly that clock. A pass begins when the thread is
// raised to time-critical priority.
class FakeCpu : public CpuPlatform {
  public:
    std::map<unsigned, Regs> leaves; // a missing leaf reads as zeros
    bool bHasCpuid = true;

    // When false, QueryFrequency reports failure although it still writes llFrequency, so code
    // under test has to go by the return value.
    bool bFrequency = true;
    LONGLONG llFrequency = 10000000;
    // Clock in MHz by pass. When there are more passes than entries the last entry repeats, so a
    // single value means a steady clock. It must not be empty, because Cycles() always indexes it.
    std::vector<double> mhzPerPass = {2400};
    // Added to the cycle count in ReadTscLow; a value near 2^32 makes the 32-bit reading wrap
    // during a measurement.
    DWORD dwTscStart = 0;
    int nPriority = THREAD_PRIORITY_HIGHEST;
    // Every priority requested, in call order, so tests can check that each raise is followed by a
    // restore.
    std::vector<int> prioritySets;

    // Independent of the affinity masks below: a test that changes one has to set the other to
    // match, if it wants a consistent machine.
    DWORD nProcessors = 4;
    bool bAffinityKnown = true;
    DWORD_PTR dwProcessMask = 0xF, dwSystemMask = 0xF;
    DWORD_PTR dwRefusedMask = 0;                // single-processor masks that fail
    std::map<int, unsigned> apicIdPerProcessor; // initial APIC id read while confined there
    // Every mask requested, in call order, including the ones that were refused.
    std::vector<DWORD_PTR> affinitySets;
    int nYields = 0;

    bool HasCpuid() override { return bHasCpuid; }

    void Cpuid(unsigned nLeaf, unsigned anRegs[4]) override
    {
        // Work on a copy, so the APIC id put in below never changes the scripted table.
        Regs r = {0, 0, 0, 0};
        auto it = leaves.find(nLeaf);
        if (it != leaves.end())
            r = it->second;
        // Leaf 1 is the one leaf that depends on where the thread runs. Bits 24-31 of EBX are
        // replaced by the APIC id of the processor the current mask confines it to, and the
        // logical count in bits 16-23 is kept: 0x00020000 with id 6 reads as 0x06020000.
        if (nLeaf == 1) {
            // Gives -1 while the mask names several processors. No scripted id has that key, so
            // EBX then stays as the table has it.
            const int nCpu = SingleProcessor(m_dwCurrentMask);
            auto ap = apicIdPerProcessor.find(nCpu);
            if (ap != apicIdPerProcessor.end())
                r[1] = (r[1] & 0x00FFFFFFu) | (ap->second << 24);
        }
        memcpy(anRegs, r.data(), sizeof(unsigned) * 4);
    }

    // The DWORD sum wraps modulo 2^32 like the real low half. Reading it does not advance time;
    // the clock moves through QueryCounter alone.
    DWORD ReadTscLow() override { return dwTscStart + static_cast<DWORD>(Cycles()); }

    bool QueryFrequency(LONGLONG *pll) override
    {
        *pll = llFrequency;
        return bFrequency;
    }

    // Time passes by being read: a measuring loop that polls this counter always ends, and its
    // result depends on the number of reads, not on the speed of the machine running the test.
    LONGLONG QueryCounter() override { return ++m_llCounter; }

    int GetThreadPriority() override { return nPriority; }

    // Records the request and, on a raise to time-critical, opens a new pass. This always
    // succeeds; a priority that cannot be read is scripted through nPriority instead.
    bool SetThreadPriority(int n) override
    {
        prioritySets.push_back(n);
        if (n == THREAD_PRIORITY_TIME_CRITICAL) {
            // The order matters. Cycles() must still see the old pass number and the old start
            // counter, so that the ticks so far are counted at the old clock. Moving either one
            // first would lose those ticks or count them at the new clock, and the time-stamp
            // counter would jump.
            m_llPassCycles = Cycles();
            m_llPassCounter = m_llCounter;
            ++m_nPass;
        }
        m_nCurrentPriority = n;
        return true;
    }

    DWORD GetProcessorCount() override { return nProcessors; }

    // The masks are filled in even when bAffinityKnown is false, so the return value is what tells
    // the caller whether to use them.
    bool GetProcessAffinity(DWORD_PTR *pdwProcess, DWORD_PTR *pdwSystem) override
    {
        *pdwProcess = dwProcessMask;
        *pdwSystem = dwSystemMask;
        return bAffinityKnown;
    }

    bool SetProcessAffinity(DWORD_PTR dwMask) override
    {
        // Recorded before the refusal check, so a refused attempt still shows up in the list the
        // tests compare.
        affinitySets.push_back(dwMask);
        // Refusal applies to single-processor masks alone. Restoring a full mask that contains a
        // refused processor still works: with dwRefusedMask 0x2, mask 0x2 fails and mask 0x3 is
        // accepted. After a refusal the current mask is unchanged, so leaf 1 keeps answering for
        // the earlier processor.
        if (SingleProcessor(dwMask) >= 0 && (dwMask & dwRefusedMask))
            return false;
        m_dwCurrentMask = dwMask;
        return true;
    }

    void YieldSlice() override { ++nYields; }

    int CurrentPriority() const { return m_nCurrentPriority; }

  private:
    // Cycles since the start, whole: those of the earlier passes plus this pass's ticks
    // at this pass's clock (MHz / 10 cycles per 0.1 us tick), so a pass of 1000 ticks
    // counts exactly 100 * MHz cycles.
    long long Cycles() const
    {
        // Pass 1 uses entry 0, and passes past the end use the last entry. Before the first raise
        // the pass number is 0 and entry 0 applies too, which keeps the clock running for callers
        // that never change the priority.
        const size_t n = m_nPass == 0 ? 0 : std::min(m_nPass, mhzPerPass.size()) - 1;
        // Rounded, because a product such as 2999.7 * 1000 / 10 may come out a hair below 299970
        // in floating point, and cutting it off would lose a cycle and could turn an exact MHz
        // figure into the one below.
        return m_llPassCycles +
               std::llround(static_cast<double>(m_llCounter - m_llPassCounter) * mhzPerPass[n] / 10.0);
    }

    // Returns the bit index when exactly one bit is set, otherwise -1: 0x8 gives 3, while 0 and
    // 0x3 give -1.
    static int SingleProcessor(DWORD_PTR dwMask)
    {
        // The 1 is widened to DWORD_PTR before the shift, since bits above 31 occur in 64-bit
        // builds and shifting a plain int that far is undefined.
        for (int i = 0; i < static_cast<int>(sizeof(DWORD_PTR) * 8); ++i)
            if (dwMask == (static_cast<DWORD_PTR>(1) << i))
                return i;
        return -1;
    }

    // Starts equal to m_llPassCounter, so Cycles() is 0 until the first counter read.
    LONGLONG m_llCounter = 1000;
    LONGLONG m_llPassCounter = 1000; // counter at the start of this pass
    long long m_llPassCycles = 0;    // cycles before this pass
    size_t m_nPass = 0;
    int m_nCurrentPriority = THREAD_PRIORITY_HIGHEST;
    // Starts with several processors set, so leaf 1 carries no scripted APIC id until the code
    // confines itself to one. It does not follow dwProcessMask.
    DWORD_PTR m_dwCurrentMask = 0xF;
};

// Scripts the extended leaves that carry the brand text, 16 bytes in each of three leaves. It
// replaces leaf 0x80000000, so a test that first declares no extended leaves must call this
// afterwards.
void SetBrand(FakeCpu &cpu, const char *pszBrand)
{
    // Zero-filled, so a short name is padded with terminators. Text of 48 characters or more fills
    // the buffer without a terminator, and anything beyond 48 is dropped.
    char sz[48] = {};
    memcpy(sz, pszBrand, std::min(strlen(pszBrand), sizeof sz));
    // EAX of this leaf is the highest extended leaf; 0x80000004 announces that the brand leaves
    // 0x80000002 to 0x80000004 are present.
    cpu.leaves[0x80000000] = {0x80000004, 0, 0, 0};
    for (unsigned i = 0; i < 3; ++i) {
        Regs r;
        memcpy(r.data(), sz + 16 * i, 16);
        cpu.leaves[0x80000002 + i] = r;
    }
}

// Builds EAX of leaf 1: stepping in bits 0-3, model 4-7, family 8-11, extended model 16-19,
// extended family from bit 20. Signature(1, 2, 0xF, 3, 4) is 0x00120F34. Nothing is masked, so an
// oversized argument would spill into the next field.
unsigned Signature(unsigned nExtFamily, unsigned nExtModel, unsigned nFamily, unsigned nModel,
                   unsigned nStepping)
{
    return nExtFamily << 20 | nExtModel << 16 | nFamily << 8 | nModel << 4 | nStepping;
}

// Leaf 2 with the given descriptor bytes after the repeat count 1 (EAX byte 0).
Regs CacheLeaf(std::vector<BYTE> descriptors)
{
    // Byte 0 is the repeat count and the other 15 start as zero, the null descriptor. {0x01, 0x02,
    // 0x82} gives the bytes 01 01 02 82, so EAX is 0x82020101.
    BYTE ab[16] = {1};
    // Stops at 15 descriptors, all that fit beside the count in four registers; further ones are
    // dropped.
    for (size_t i = 0; i < descriptors.size() && i < 15; ++i)
        ab[1 + i] = descriptors[i];
    Regs r;
    memcpy(r.data(), ab, 16);
    return r;
}

} // namespace

// Runs the whole identification once per table row and compares the resulting globals. Rows differ
// in vendor, signature, brand index, brand text and cache descriptors; the features and the clock
// are the same throughout.
TEST(CpuInfo, IdentifiesByVendor)
{
    struct Row {
        const char *pszLabel;
        const char *pszVendor;
        unsigned nEax1, nEbx1, nEcx1;
        const char *pszBrand;    // nullptr: no extended leaves
        std::vector<BYTE> cache; // leaf 2 descriptors
        // Expected name after cleaning, so the first Intel row loses both its leading spaces and
        // its "3.00GHz".
        const char *pszName;
        // Expected decoded values, not the raw fields. The first Intel row combines them: family
        // 15 + 1 = 16, model 2 * 16 + 3 = 0x23. The AMD row with extended family 0xA expects plain
        // 15.
        int nFamily, nModel, nStepping;
    };
    // Intel family 6 models 5 and 7 are told apart by their leaf 2 descriptors, so those rows vary
    // the cache list under one signature. For an unknown vendor the family is written between "80"
    // and "86": 6 gives 80686 and 15 gives 801586.
    static const Row kRows[] = {
        {"Intel brand string, extended family and model",
         "GenuineIntel",
         Signature(1, 2, 0xF, 3, 4),
         0,
         0,
         "      Intel(R) Xeon(TM) CPU 3.00GHz",
         {},
         "Intel(R) Xeon(TM) CPU",
         16,
         0x23,
         4},
        {"Intel extended leaves but empty brand: family 15 by brand index",
         "GenuineIntel",
         Signature(0, 0, 0xF, 2, 7),
         9,
         0,
         "",
         {},
         "Intel Pentium 4",
         15,
         2,
         7},
        {"Intel family 15, low brand index",
         "GenuineIntel",
         Signature(0, 0, 0xF, 1, 0),
         7,
         0,
         nullptr,
         {},
         "Intel Processor",
         15,
         1,
         0},
        {"Intel 486",
         "GenuineIntel",
         Signature(0, 0, 4, 8, 1),
         0,
         0,
         nullptr,
         {},
         "Intel 486 Processor",
         4,
         8,
         1},
        {"Intel Pentium",
         "GenuineIntel",
         Signature(0, 0, 5, 2, 1),
         0,
         0,
         nullptr,
         {},
         "Intel Pentium",
         5,
         2,
         1},
        {"family 6 model 5, unknown L2 descriptor",
         "GenuineIntel",
         Signature(0, 0, 6, 5, 2),
         0,
         0,
         nullptr,
         {0x01, 0x02, 0x03, 0x43, 0x08, 0x04, 0x0C},
         "Intel Pentium II",
         6,
         5,
         2},
        {"family 6 model 5, no L2 (0x40)",
         "GenuineIntel",
         Signature(0, 0, 6, 5, 0),
         0,
         0,
         nullptr,
         {0x01, 0x02, 0x40, 0x08},
         "Intel Celeron",
         6,
         5,
         0},
        {"family 6 model 5, 1 MB L2",
         "GenuineIntel",
         Signature(0, 0, 6, 5, 0),
         0,
         0,
         nullptr,
         {0x01, 0x44, 0x08},
         "Intel Pentium II Xeon",
         6,
         5,
         0},
        {"family 6 model 5, the largest L2 descriptor decides over 0x40",
         "GenuineIntel",
         Signature(0, 0, 6, 5, 0),
         0,
         0,
         nullptr,
         {0x40, 0x01, 0x45},
         "Intel Pentium II Xeon",
         6,
         5,
         0},
        {"family 6 model 5, 512 KB",
         "GenuineIntel",
         Signature(0, 0, 6, 5, 0),
         0,
         0,
         nullptr,
         {0x7B},
         "Intel Pentium II",
         6,
         5,
         0},
        {"family 6 model 6",
         "GenuineIntel",
         Signature(0, 0, 6, 6, 0),
         0,
         0,
         nullptr,
         {},
         "Intel Celeron",
         6,
         6,
         0},
        {"family 6 model 7, 2 MB L2",
         "GenuineIntel",
         Signature(0, 0, 6, 7, 3),
         0,
         0,
         nullptr,
         {0x85},
         "Intel Pentium III Xeon",
         6,
         7,
         3},
        {"family 6 model 7, 256 KB L2",
         "GenuineIntel",
         Signature(0, 0, 6, 7, 3),
         0,
         0,
         nullptr,
         {0x82},
         "Intel Pentium III",
         6,
         7,
         3},
        {"family 6 model 8, brand index 2",
         "GenuineIntel",
         Signature(0, 0, 6, 8, 1),
         2,
         0,
         nullptr,
         {},
         "Intel Pentium III",
         6,
         8,
         1},
        {"family 6 model 8, brand index 8",
         "GenuineIntel",
         Signature(0, 0, 6, 8, 1),
         8,
         0,
         nullptr,
         {},
         "Intel Pentium 4",
         6,
         8,
         1},
        {"family 6 model 8, brand index 5",
         "GenuineIntel",
         Signature(0, 0, 6, 8, 1),
         5,
         0,
         nullptr,
         {},
         "Intel Processor",
         6,
         8,
         1},
        {"family 6 model 9: name left as it was (empty)",
         "GenuineIntel",
         Signature(0, 0, 6, 9, 5),
         0,
         0,
         nullptr,
         {},
         "",
         6,
         9,
         5},
        {"AMD 486",
         "AuthenticAMD",
         Signature(0, 0, 4, 3, 0),
         0,
         0,
         nullptr,
         {},
         "AMD 80486 Processor",
         4,
         3,
         0},
        {"AMD K5", "AuthenticAMD", Signature(0, 0, 5, 1, 0), 0, 0, nullptr, {}, "AMD K5", 5, 1, 0},
        {"AMD family 5 model 4",
         "AuthenticAMD",
         Signature(0, 0, 5, 4, 0),
         0,
         0,
         nullptr,
         {},
         "AMD Processor",
         5,
         4,
         0},
        {"AMD K6 over its brand string",
         "AuthenticAMD",
         Signature(0, 0, 5, 7, 0),
         0,
         0,
         "AMD-K6tm w/ multimedia extensions",
         {},
         "AMD K6",
         5,
         7,
         0},
        {"AMD K6-2", "AuthenticAMD", Signature(0, 0, 5, 8, 0), 0, 0, nullptr, {}, "AMD K6-2", 5, 8, 0},
        {"AMD K6-III", "AuthenticAMD", Signature(0, 0, 5, 9, 1), 0, 0, nullptr, {}, "AMD K6-III", 5, 9, 1},
        {"AMD family 5 model 10",
         "AuthenticAMD",
         Signature(0, 0, 5, 10, 0),
         0,
         0,
         nullptr,
         {},
         "AMD Processor",
         5,
         10,
         0},
        {"AMD family 6: brand, plain fields",
         "AuthenticAMD",
         Signature(0, 0, 6, 4, 2),
         0,
         0,
         "AMD Athlon(tm) Processor",
         {},
         "AMD Athlon(tm) Processor",
         6,
         4,
         2},
        {"AMD family 15 with extended family: plain family 15",
         "AuthenticAMD",
         Signature(0xA, 0, 0xF, 1, 1),
         0,
         0,
         "AMD EPYC 7B13 64-Core Processor",
         {},
         "AMD EPYC 7B13 64-Core Processor",
         15,
         1,
         1},
        {"Centaur 486",
         "CentaurHauls",
         Signature(0, 0, 4, 0, 0),
         0,
         0,
         nullptr,
         {},
         "WinChip 80486 Processor",
         4,
         0,
         0},
        {"Centaur family 5",
         "CentaurHauls",
         Signature(0, 0, 5, 4, 0),
         0,
         0,
         nullptr,
         {},
         "IDT WinChip Processor",
         5,
         4,
         0},
        {"Centaur family 6 model 5",
         "CentaurHauls",
         Signature(0, 0, 6, 5, 0),
         0,
         0,
         nullptr,
         {},
         "IDT WinChip Processor",
         6,
         5,
         0},
        {"VIA C3 Samuel",
         "CentaurHauls",
         Signature(0, 0, 6, 6, 5),
         0,
         0,
         nullptr,
         {},
         "VIA C3 Samuel",
         6,
         6,
         5},
        {"VIA C3 Samuel 2",
         "CentaurHauls",
         Signature(0, 0, 6, 7, 7),
         0,
         0,
         nullptr,
         {},
         "VIA C3 Samuel 2",
         6,
         7,
         7},
        {"VIA C3 Ezra", "CentaurHauls", Signature(0, 0, 6, 7, 8), 0, 0, nullptr, {}, "VIA C3 Ezra", 6, 7, 8},
        {"Centaur family 6 model 9: brand",
         "CentaurHauls",
         Signature(0, 0, 6, 9, 8),
         0,
         0,
         "VIA Nehemiah",
         {},
         "VIA Nehemiah",
         6,
         9,
         8},
        {"Cyrix 486",
         "CyrixInstead",
         Signature(0, 0, 4, 9, 0),
         0,
         0,
         nullptr,
         {},
         "Cyrix 80486 Processor",
         4,
         9,
         0},
        {"Cyrix MI", "CyrixInstead", Signature(0, 0, 5, 2, 0), 0, 0, nullptr, {}, "Cyrix MI", 5, 2, 0},
        {"Cyrix MII", "CyrixInstead", Signature(0, 0, 6, 0, 0), 0, 0, nullptr, {}, "Cyrix MII", 6, 0, 0},
        {"Transmeta 486",
         "GenuineTMx86",
         Signature(0, 0, 4, 0, 0),
         0,
         0,
         nullptr,
         {},
         "Transmeta 80486 Processor",
         4,
         0,
         0},
        {"Transmeta Crusoe",
         "GenuineTMx86",
         Signature(0, 0, 5, 4, 3),
         0,
         0,
         nullptr,
         {},
         "Transmeta Crusoe",
         5,
         4,
         3},
        {"Transmeta family 15: brand",
         "GenuineTMx86",
         Signature(0, 0, 0xF, 2, 3),
         0,
         0,
         "Transmeta Efficeon(tm) Processor TM8000",
         {},
         "Transmeta Efficeon(tm) Processor TM8000",
         15,
         2,
         3},
        {"unknown vendor, family 6",
         "SomeVendor12",
         Signature(0, 0, 6, 1, 0),
         0,
         0,
         nullptr,
         {},
         "SomeVendor12 80686 Processor",
         6,
         1,
         0},
        {"unknown vendor, family 15",
         "SomeVendor12",
         Signature(0, 0, 0xF, 1, 0),
         0,
         0,
         nullptr,
         {},
         "SomeVendor12 801586 Processor",
         15,
         1,
         0},
    };
    // A failed ASSERT leaves the whole test, so later rows do not run; the trace label names the
    // row that failed.
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.pszLabel);
        FakeCpu cpu;
        cpu.leaves[0] = VendorLeaf(row.pszVendor);
        // The TSC flag lets the clock be measured, giving the fake's default 2400 MHz. MMX without
        // SSE gives one flag expected set and one expected clear. Without the HTT flag the
        // HyperThreading probe stays out of the way.
        cpu.leaves[1] = {row.nEax1, row.nEbx1, row.nEcx1, kEdxTsc | kEdxMmx};
        // A highest extended leaf of 0x80000000 means nothing follows it. SetBrand overwrites this
        // entry for rows that have a brand, so it has to come first.
        cpu.leaves[0x80000000] = {0x80000000, 0, 0, 0}; // no extended leaves
        if (row.pszBrand)
            SetBrand(cpu, row.pszBrand);
        cpu.leaves[2] = CacheLeaf(row.cache);
        // The name is a global that survives from row to row. The family 6 model 9 row expects it
        // untouched, so without this reset it would show the previous row's name.
        g_szCpuName[0] = '\0';

        ASSERT_EQ(0, CpuIdentify(cpu));
        EXPECT_STREQ(row.pszVendor, g_szCpuVendor);
        EXPECT_STREQ(row.pszName, g_szCpuName);
        EXPECT_EQ(row.nFamily, g_nCpuFamily);
        EXPECT_EQ(row.nModel, g_nCpuModel);
        EXPECT_EQ(row.nStepping, g_nCpuStepping);
        EXPECT_EQ(1, g_bMMX);
        EXPECT_EQ(0, g_bSSE);
        EXPECT_EQ(1, g_bCpuInfoValid);
        EXPECT_EQ(2400, CpuGetMHz());
    }
}

TEST(CpuInfo, FeatureFlagsTypeAndCacheDescriptors)
{
    FakeCpu intel;
    intel.leaves[0] = VendorLeaf("GenuineIntel");
    // ECX bits 0, 3, 19 and 20 are SSE3, MONITOR, SSE4.1 and SSE4.2, matching the expectations
    // below.
    intel.leaves[1] = {Signature(0, 0, 0xF, 4, 1), 0, (1u << 0) | (1u << 3) | (1u << 19) | (1u << 20),
                       kEdxTsc | kEdxMmx | kEdxSse | kEdxSse2};
    SetBrand(intel, "Intel(R) Pentium(R) 4 CPU 3.40GHz");
    // EDX bits 31 and 30 are the 3DNow! flags. The AMD processor below gets the same value, so the
    // different results come from the vendor path and not from the table.
    intel.leaves[0x80000001] = {0, 0, 0, 0xC0000000};
    ASSERT_EQ(0, CpuIdentify(intel));
    EXPECT_EQ(1, g_bMMX);
    EXPECT_EQ(1, g_bSSE);
    EXPECT_EQ(1, g_bSSE2);
    EXPECT_EQ(1, g_bSSE3);
    EXPECT_EQ(1, g_bMonitor);
    EXPECT_EQ(1, g_bSSE41);
    EXPECT_EQ(1, g_bSSE42);
    EXPECT_EQ(0, g_b3DNow) << "Intel's path reads no extended flags";

    FakeCpu amd;
    amd.leaves[0] = VendorLeaf("AuthenticAMD");
    amd.leaves[1] = {Signature(0, 0, 6, 2, 1), 0, 0, kEdxTsc};
    SetBrand(amd, "AMD Athlon(tm) Processor");
    amd.leaves[0x80000001] = {0, 0, 0, 0xC0000000};
    ASSERT_EQ(0, CpuIdentify(amd));
    EXPECT_EQ(1, g_b3DNow);
    EXPECT_EQ(1, g_b3DNowExt);
    // The Intel run before this one left the flag at 1, so this also shows that a flag is cleared
    // when the next processor lacks it.
    EXPECT_EQ(0, g_bMMX);

    FakeCpu p3;
    p3.leaves[0] = VendorLeaf("GenuineIntel");
    // Signature() has no processor type field, so type 1 is added by hand in bits 12-13.
    p3.leaves[1] = {Signature(0, 0, 6, 7, 3) | (1u << 12), 0, 0, kEdxTsc};
    p3.leaves[2] = CacheLeaf({0x01, 0x02, 0x82});
    ASSERT_EQ(0, CpuIdentify(p3));
    EXPECT_EQ(1, g_nCpuType);
    EXPECT_EQ(0x01, g_byCacheDescriptors[0]);
    // The stored bytes keep the register layout, with the repeat count at index 0, so the third
    // descriptor, 0x82, sits at index 3.
    EXPECT_EQ(0x82, g_byCacheDescriptors[3]);
}

// A brand read on leaves that fill all 48 bytes still leaves a terminated name.
TEST(CpuInfo, FullBrandStringIsTerminated)
{
    FakeCpu cpu;
    cpu.leaves[0] = VendorLeaf("GenuineIntel");
    cpu.leaves[1] = {Signature(0, 0, 6, 0xF, 0), 0, 0, kEdxTsc};
    cpu.leaves[0x80000000] = {0x80000004, 0, 0, 0};
    // Twelve copies of "ABCD" make 48 bytes without a zero. The text has no spaces and no clock
    // unit, so cleaning should take nothing away from its length.
    for (unsigned i = 0; i < 3; ++i)
        cpu.leaves[0x80000002 + i] = {Str4("ABCD"), Str4("ABCD"), Str4("ABCD"), Str4("ABCD")};
    // With every byte non-zero, a terminator found afterwards must have been written by
    // CpuIdentify. A zero left over from an earlier test would hide a missing one.
    memset(g_szCpuName, 'Z', sizeof g_szCpuName); // no terminator anywhere beforehand
    ASSERT_EQ(0, CpuIdentify(cpu));
    EXPECT_EQ(48u, strlen(g_szCpuName));
}

TEST(CpuInfo, NoCpuidChangesNothing)
{
    FakeCpu cpu;
    cpu.bHasCpuid = false;
    // Values the fake processor could never produce, so finding them again proves that nothing was
    // written.
    g_nCpuFamily = 1234;
    g_nCpuMHz = 4321;
    EXPECT_EQ(-1, CpuIdentify(cpu));
    EXPECT_EQ(1234, g_nCpuFamily);
    EXPECT_EQ(4321, CpuGetMHz());
    // No priority change means that no measuring pass was started either.
    EXPECT_TRUE(cpu.prioritySets.empty());
}

TEST(CpuInfo, CleansName)
{
    // The cases spell out the rule. Leading spaces go; at a clock unit, the unit, the figure right
    // before it, the spaces before that and everything after it go. The first character always
    // stays, so "2.80GHz" leaves "2" and "GHz" leaves "G". Without a unit, trailing spaces are
    // kept.
    static const struct {
        const char *pszIn, *pszOut;
    } kCases[] = {
        {"      Intel(R) Pentium(R) 4 CPU 3.00GHz", "Intel(R) Pentium(R) 4 CPU"},
        {"AMD Athlon(tm) 64 Processor 3200+", "AMD Athlon(tm) 64 Processor 3200+"},
        {"  Name ends in spaces  ", "Name ends in spaces  "},
        {"Mobile CPU 600MHz", "Mobile CPU"},
        {"Foo x3.00GHz", "Foo x"},
        {"CPU   3.00GHz stepping 4", "CPU"},
        {"Intel(R) Core(TM) i7 CPU @ 2.80GHz", "Intel(R) Core(TM) i7 CPU @"},
        {"Name 2.80 GHz", "Name 2.80"}, // only a figure right before the unit goes
        {"2.80GHz", "2"},               // the walk stops at the first character
        {"   1.5GHz", "1"},
        {"GHz", "G"},
        {"     ", ""},
        {"", ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pszIn);
        // CpuCleanName edits its argument in place, so it needs a writable copy; writing to a
        // string literal is undefined. Inputs must stay below 64 characters or snprintf cuts them.
        char sz[64];
        snprintf(sz, sizeof sz, "%s", c.pszIn);
        CpuCleanName(sz);
        EXPECT_STREQ(c.pszOut, sz);
    }
}

TEST(CpuInfo, ClockStopRuleAndResult)
{
    // In the case that goes on, 2400 2400 2404 and then 2400 2404 2402 are too far apart, while
    // 2404 2402 2403 lie within 1 MHz of their mean. The result averages all passes, not the last
    // three: 12009 / 5 = 2401.8, truncated to 2401, where the last three alone would give 2403.
    static const struct {
        const char *pszLabel;
        std::vector<double> mhz;
        // In the wrap case the counter starts 4096 cycles below 2^32. At 3000 MHz a tick is 300
        // cycles, so the low word wraps by the 14th tick, inside the measurement. The difference
        // of two readings must therefore be taken in 32-bit unsigned arithmetic.
        DWORD dwTscStart;
        int nPasses, nMHz;
    } kCases[] = {
        {"2400 2401 2399 stops after pass 3", {2400, 2401, 2399}, 0, 3, 2400},
        {"equal readings still need three passes", {2400, 2400, 2400, 2400}, 0, 3, 2400},
        {"2400 2400 2404 goes on; 2404 2402 2403 stops", {2400, 2400, 2404, 2402, 2403}, 0, 5, 2401},
        {"truncated, not rounded: 2999.7", {2999.7}, 0, 3, 2999},
        {"1000.9 gives 1000", {1000.9}, 0, 3, 1000},
        {"time-stamp counter wrapping at 2^32", {3000}, 0xFFFFF000u, 3, 3000},
        {"never settling ends after 20 passes with the overall average",
         {1000, 3000, 1000, 3000, 1000, 3000, 1000, 3000, 1000, 3000, 1000,
          3000, 1000, 3000, 1000, 3000, 1000, 3000, 1000, 3000, 1000},
         0,
         20,
         2000},
    };
    // The never-settling case lists 21 clocks for 20 passes. Twenty average to 2000, while a 21st
    // pass would pull the result down to 1952, so one pass too many shows in the clock as well as
    // in the count.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pszLabel);
        FakeCpu cpu;
        cpu.mhzPerPass = c.mhz;
        cpu.dwTscStart = c.dwTscStart;
        int nPasses = 0;
        EXPECT_EQ(c.nMHz, CpuMeasureMHz(cpu, &nPasses));
        EXPECT_EQ(c.nPasses, nPasses);
        // Each pass raised the thread and put it back.
        ASSERT_EQ(static_cast<size_t>(2 * nPasses), cpu.prioritySets.size());
        // Even entries are the raises and odd ones the restores. The size was asserted just
        // before, so these indices stay in range.
        for (int i = 0; i < nPasses; ++i) {
            EXPECT_EQ(THREAD_PRIORITY_TIME_CRITICAL, cpu.prioritySets[2 * i]);
            EXPECT_EQ(THREAD_PRIORITY_HIGHEST, cpu.prioritySets[2 * i + 1]);
        }
        EXPECT_EQ(THREAD_PRIORITY_HIGHEST, cpu.CurrentPriority());
    }
}

TEST(CpuInfo, ClockWithoutCounterOrPriority)
{
    FakeCpu noCounter;
    noCounter.bFrequency = false;
    // Starts at -1 so that the 0 expected below has to be written by the call, even on the path
    // that gives up early.
    int nPasses = -1;
    EXPECT_EQ(0, CpuMeasureMHz(noCounter, &nPasses));
    EXPECT_EQ(0, nPasses);
    EXPECT_TRUE(noCounter.prioritySets.empty());

    // The priority cannot be read: it is left alone, the measurement still runs.
    FakeCpu noPriority;
    // The value the Windows call returns on failure. With the old priority unknown, a raise could
    // not be undone afterwards.
    noPriority.nPriority = THREAD_PRIORITY_ERROR_RETURN;
    // No raise means that the fake never opens a pass, so the whole run is counted at this first
    // clock.
    noPriority.mhzPerPass = {1800};
    EXPECT_EQ(1800, CpuMeasureMHz(noPriority, &nPasses));
    EXPECT_TRUE(noPriority.prioritySets.empty());

    // No time-stamp counter flag: CpuIdentify reports 0 MHz without measuring.
    FakeCpu noTsc;
    noTsc.leaves[0] = VendorLeaf("GenuineIntel");
    noTsc.leaves[1] = {Signature(0, 0, 5, 2, 1), 0, 0, 0};
    ASSERT_EQ(0, CpuIdentify(noTsc));
    EXPECT_EQ(0, CpuGetMHz());
    EXPECT_TRUE(noTsc.prioritySets.empty());
}

// Checks the status, the two processor counts and the exact sequence of affinity changes for each
// scripted machine, first by calling the check directly and then through CpuIdentify.
TEST(CpuInfo, HyperThreadingStatus)
{
    // The highest processor an affinity mask can name (bit 31 or 63, by pointer size).
    constexpr int kTopCpu = static_cast<int>(sizeof(DWORD_PTR) * 8 - 1);
    // Cast before shifting: shifting an int by 63 would be undefined.
    constexpr DWORD_PTR kTopBit = static_cast<DWORD_PTR>(1) << kTopCpu;
    struct Row {
        const char *pszLabel;
        const char *pszVendor;
        unsigned nEax1;
        unsigned nLogical; // leaf 1 EBX bits 16-23
        bool bHtt;
        DWORD_PTR dwProcess, dwSystem, dwRefused;
        // Keyed by bit index in the mask. Empty in the rows where no probe is expected, since no
        // id should be read there.
        std::map<int, unsigned> apic;
        DWORD nProcessors;
        // Status codes as worded in HyperThreadingStatusTexts. When enabled, the physical count is
        // processors over logical per package, 6 / 3 = 2; in states 2 and 3 it equals the
        // processor count, and in state 4 it is -1.
        int nStatus, nLogicalOut, nPhysicalOut;
        bool bProbed;
    };
    // An id with a non-zero part under the package mask means enabled: two logical use mask 1,
    // three need mask 3. In the refusal row the skipped processor holds odd id 1, so reading it
    // would wrongly give status 1. The family 6 row has differing masks yet expects 0, not 4, so
    // capability is decided before affinity.
    static const Row kRows[] = {
        {"enabled: odd APIC ids under mask 1",
         "GenuineIntel",
         Signature(0, 0, 0xF, 2, 9),
         2,
         true,
         0xF,
         0xF,
         0,
         {{0, 0}, {1, 1}, {2, 6}, {3, 7}},
         4,
         1,
         2,
         2,
         true},
        {"three logical per package: mask 3",
         "GenuineIntel",
         Signature(0, 0, 0xF, 2, 9),
         3,
         true,
         0x3F,
         0x3F,
         0,
         {{0, 0}, {1, 2}, {2, 4}, {3, 8}, {4, 9}, {5, 10}},
         6,
         1,
         3,
         2,
         true},
        {"disabled: one logical per package",
         "GenuineIntel",
         Signature(0, 0, 0xF, 2, 9),
         1,
         true,
         0xF,
         0xF,
         0,
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}},
         4,
         2,
         1,
         4,
         true},
        {"capable but not enabled: even APIC ids",
         "GenuineIntel",
         Signature(0, 0, 0xF, 2, 9),
         2,
         true,
         0xF,
         0xF,
         0,
         {{0, 0}, {1, 2}, {2, 4}, {3, 6}},
         4,
         3,
         2,
         4,
         true},
        {"a processor refusing the restriction is skipped",
         "GenuineIntel",
         Signature(0, 0, 0xF, 2, 9),
         2,
         true,
         0x3,
         0x3,
         0x2,
         {{0, 0}, {1, 1}},
         2,
         3,
         2,
         2,
         true},
        {"the top processor of a full-width mask is probed",
         "GenuineIntel",
         Signature(0, 0, 0xF, 2, 9),
         2,
         true,
         kTopBit | 1,
         kTopBit | 1,
         0,
         {{0, 0}, {kTopCpu, 1}},
         2,
         1,
         2,
         1,
         true},
        {"affinity masks differ: not probed",
         "GenuineIntel",
         Signature(0, 0, 0xF, 2, 9),
         2,
         true,
         0x3,
         0xF,
         0,
         {},
         4,
         4,
         2,
         -1,
         false},
        {"extended family counts as capable",
         "GenuineIntel",
         Signature(1, 0, 6, 0, 0),
         2,
         true,
         0x3,
         0x3,
         0,
         {{0, 0}, {1, 1}},
         2,
         1,
         2,
         1,
         true},
        {"family 6 without extended family: not capable",
         "GenuineIntel",
         Signature(0, 0, 6, 0xF, 6),
         2,
         true,
         0x3,
         0xF,
         0,
         {},
         4,
         0,
         1,
         4,
         false},
        {"no HTT flag",
         "GenuineIntel",
         Signature(0, 0, 0xF, 2, 9),
         2,
         false,
         0xF,
         0xF,
         0,
         {},
         4,
         0,
         1,
         4,
         false},
        {"no logical count",
         "GenuineIntel",
         Signature(0, 0, 0xF, 2, 9),
         0,
         true,
         0xF,
         0xF,
         0,
         {},
         4,
         0,
         0,
         4,
         false},
        {"other vendor",
         "AuthenticAMD",
         Signature(0, 0, 0xF, 2, 9),
         2,
         true,
         0xF,
         0xF,
         0,
         {},
         4,
         0,
         1,
         4,
         false},
    };
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.pszLabel);
        FakeCpu cpu;
        cpu.leaves[0] = VendorLeaf(row.pszVendor);
        // The logical count goes to EBX bits 16-23. Bits 24-31 stay zero here, as the fake fills
        // in the APIC id once the process is confined to one processor.
        cpu.leaves[1] = {row.nEax1, row.nLogical << 16, 0, kEdxTsc | (row.bHtt ? kEdxHtt : 0)};
        cpu.dwProcessMask = row.dwProcess;
        cpu.dwSystemMask = row.dwSystem;
        cpu.dwRefusedMask = row.dwRefused;
        cpu.apicIdPerProcessor = row.apic;
        cpu.nProcessors = row.nProcessors;
        // A value no row expects, so a count left over from the previous row cannot pass for a
        // fresh result.
        g_nLogicalPerPackage = -9;

        EXPECT_EQ(row.nStatus, CpuCheckHyperThreading(cpu));
        EXPECT_EQ(row.nLogicalOut, g_nLogicalPerPackage);
        EXPECT_EQ(row.nPhysicalOut, g_nPhysicalCpus);
        if (row.bProbed) {
            // One restriction per processor of the mask, then the saved mask again.
            std::vector<DWORD_PTR> expected;
            // Lowest bit first, refused processors included, because the fake records the attempt.
            // A process mask of 0x3 expects 0x1, 0x2, 0x3. Comparing whole vectors checks order
            // and number, so a missing restore fails too.
            for (unsigned i = 0; i < sizeof(DWORD_PTR) * 8; ++i)
                if (row.dwProcess & (static_cast<DWORD_PTR>(1) << i))
                    expected.push_back(static_cast<DWORD_PTR>(1) << i);
            expected.push_back(row.dwProcess);
            EXPECT_EQ(expected, cpu.affinitySets);
        } else {
            EXPECT_TRUE(cpu.affinitySets.empty()) << "affinity touched";
        }

        // Through CpuIdentify, the status lands in g_nHTStatus.
        FakeCpu again = cpu;
        again.affinitySets.clear();
        ASSERT_EQ(0, CpuIdentify(again));
        EXPECT_EQ(row.nStatus, g_nHTStatus);
    }
}

TEST(CpuInfo, HyperThreadingStatusTexts)
{
    // Values outside 0 to 4 must share the text of status 4, so both sides of the range are tried.
    static const struct {
        int nStatus;
        const char *pszText;
    } kCases[] = {
        {0, "HyperThreading technology not capable"},
        {1, "HyperThreading technology enabled"},
        {2, "HyperThreading technology disabled"},
        {3, "HyperThreading technology capable but not enabled"},
        {4, "HyperThreading technology cannot be detected"},
        {5, "HyperThreading technology cannot be detected"},
        {-1, "HyperThreading technology cannot be detected"},
    };
    for (const auto &c : kCases)
        EXPECT_STREQ(c.pszText, CpuHTStatusText(c.nStatus)) << c.nStatus;
}

// The real processor under Wine: identified, clock measured, and the thread's priority
// and the process's affinity as they were before.
TEST(CpuInfoReal, IdentifiesThisProcessor)
{
    // Priority and affinity are saved before the run, because identification changes both while it
    // works and is expected to put them back.
    DWORD_PTR dwProcessBefore = 0, dwSystem = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &dwProcessBefore, &dwSystem));
    const int nPriorityBefore = GetThreadPriority(GetCurrentThread());

    // Without an argument the call works on the real machine instead of a scripted platform.
    ASSERT_EQ(0, CpuIdentify());
    // Wide bounds, since the clock depends on the machine. A result of 0 is what a missing counter
    // or time-stamp flag gives, so it must not pass here.
    EXPECT_GT(CpuGetMHz(), 0);
    EXPECT_LT(CpuGetMHz(), 20000);
    EXPECT_EQ(1, g_bCpuInfoValid);
    // The dashes are also 12 characters long, so the length check that follows would not notice
    // them by itself.
    EXPECT_STRNE("------------", g_szCpuVendor);
    EXPECT_EQ(12u, strlen(g_szCpuVendor));
    // A length below the array size means that a terminator was found inside the array.
    EXPECT_LT(strlen(g_szCpuName), sizeof g_szCpuName);
    EXPECT_GE(g_nHTStatus, 0);
    EXPECT_LE(g_nHTStatus, 4);
    // For the test log only: it shows what was identified on this machine, as the checks above
    // accept a wide range of values.
    printf("[cpu] %s / %s, family %d model %d stepping %d, %d MHz, %s\n", g_szCpuVendor, g_szCpuName,
           g_nCpuFamily, g_nCpuModel, g_nCpuStepping, CpuGetMHz(), CpuHTStatusText(g_nHTStatus));

    DWORD_PTR dwProcessAfter = 0;
    // This call overwrites dwSystem again; only the process mask is compared, since that is what
    // the probe changes.
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &dwProcessAfter, &dwSystem));
    EXPECT_EQ(dwProcessBefore, dwProcessAfter);
    EXPECT_EQ(nPriorityBefore, GetThreadPriority(GetCurrentThread()));
}
