// Processor identification and clock measurement (see cpu_info.h).
#include "perf/cpu_info.h"

#include <cpuid.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstring>

// Identifies the processor through CPUID, measures its clock against the performance counter and
// tests for HyperThreading, leaving the results in the globals below. CpuIdentify drives it: it
// reads the vendor text and feature bits, hands the leaf 1 registers to one vendor routine that
// sets family, model, stepping and name, then cleans the name, measures the clock and probes the
// logical processors. Hardware and system access goes through a CpuPlatform reference, so a caller
// can supply another platform. The globals have no lock here, so callers must keep readers away
// while an identification runs.
char g_szCpuVendor[13] = "------------";
// -1 here and in the next three fields means that no identification has got past the CPUID test;
// CpuIdentify sets them to 0 before it decodes anything.
int g_nCpuType = -1;
int g_nCpuFamily = -1;
int g_nCpuModel = -1;
int g_nCpuStepping = -1;
int g_bMMX = 0, g_bSSE = 0, g_bSSE2 = 0;
int g_b3DNow = 0, g_b3DNowExt = 0;
int g_bSSE3 = 0, g_bMonitor = 0, g_bSSE41 = 0, g_bSSE42 = 0;
char g_szCpuName[64] = "";
// Raw leaf 2 registers, filled by IdentifyIntel for a family 6 processor without a brand string.
BYTE g_byCacheDescriptors[16] = {};
int g_nCpuMHz = 0;
int g_nLogicalPerPackage = 1;
// Starts as the count of logical processors and is divided by g_nLogicalPerPackage when
// HyperThreading is found enabled; -1 when the process affinity kept CpuCheckHyperThreading from
// probing.
int g_nPhysicalCpus = 1;
int g_nHTStatus = 0;
int g_bCpuInfoValid = 0;

// ---- the real platform ----

bool CpuPlatform::HasCpuid()
{
    // On 32-bit x86 this toggles the EFLAGS ID bit; on x86-64 CPUID always exists.
    return __get_cpuid_max(0, nullptr) != 0;
}

void CpuPlatform::Cpuid(unsigned nLeaf, unsigned anRegs[4])
{
    // Subleaf 0 is requested for each leaf. The registers are stored in the order EAX, EBX, ECX,
    // EDX, which the index enum below relies on.
    __cpuid_count(nLeaf, 0, anRegs[0], anRegs[1], anRegs[2], anRegs[3]);
}

DWORD CpuPlatform::ReadTscLow()
{
    // The low 32 bits are enough because callers use unsigned differences, which stay right across
    // one wrap of the counter.
    return static_cast<DWORD>(__rdtsc());
}

bool CpuPlatform::QueryFrequency(LONGLONG *pllTicksPerSecond)
{
    LARGE_INTEGER li;
    if (!QueryPerformanceFrequency(&li))
        return false;
    *pllTicksPerSecond = li.QuadPart;
    return true;
}

LONGLONG CpuPlatform::QueryCounter()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

int CpuPlatform::GetThreadPriority()
{
    // The :: prefix is needed: inside the class the member of the same name hides the Win32
    // function. On failure this returns THREAD_PRIORITY_ERROR_RETURN, which CpuMeasureMHz tests
    // for.
    return ::GetThreadPriority(GetCurrentThread());
}

bool CpuPlatform::SetThreadPriority(int nPriority)
{
    return ::SetThreadPriority(GetCurrentThread(), nPriority) != 0;
}

DWORD CpuPlatform::GetProcessorCount()
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    // Logical processors are counted here, not packages.
    return si.dwNumberOfProcessors;
}

bool CpuPlatform::GetProcessAffinity(DWORD_PTR *pdwProcess, DWORD_PTR *pdwSystem)
{
    return GetProcessAffinityMask(GetCurrentProcess(), pdwProcess, pdwSystem) != 0;
}

bool CpuPlatform::SetProcessAffinity(DWORD_PTR dwMask)
{
    return SetProcessAffinityMask(GetCurrentProcess(), dwMask) != 0;
}

void CpuPlatform::YieldSlice()
{
    Sleep(0);
}

namespace {

enum
{
    EAX,
    EBX,
    ECX,
    EDX
};

constexpr unsigned kExtBase = 0x80000000u;

// Extracts nCount bits starting at bit nLow; Bits(0x106A5, 4, 4) gives 0xA. nCount must stay below
// 32, since a shift by the full width is undefined.
unsigned Bits(unsigned v, int nLow, int nCount)
{
    return (v >> nLow) & ((1u << nCount) - 1);
}

bool Bit(unsigned v, int n)
{
    return ((v >> n) & 1u) != 0;
}

void SetName(const char *psz)
{
    // The text goes through "%s" so that a percent sign in it is not taken as a format, and it is
    // cut to 63 characters.
    snprintf(g_szCpuName, sizeof g_szCpuName, "%s", psz);
}

// Leaves 0x80000002..4, 48 bytes of brand string. The byte after them is cleared so
// the name is terminated even when a processor fills all 48.
void ReadBrand(CpuPlatform &platform)
{
    for (unsigned i = 0; i < 3; ++i) {
        unsigned r[4];
        platform.Cpuid(kExtBase + 2 + i, r);
        // The registers already hold the text in memory order, so each leaf supplies the next 16
        // characters as they stand.
        memcpy(g_szCpuName + 16 * i, r, 16);
    }
    g_szCpuName[48] = '\0';
}

bool HasExtendedLeaves(CpuPlatform &platform)
{
    unsigned r[4];
    platform.Cpuid(kExtBase, r);
    // The base leaf reports the highest extended leaf in EAX, so a value above the base means that
    // at least the feature flag leaf exists.
    return r[EAX] > kExtBase;
}

// Without extended leaves both flags keep the 0 that CpuIdentify gave them.
void ReadExtendedFlags(CpuPlatform &platform, bool bExt)
{
    if (!bExt)
        return;
    unsigned r[4];
    platform.Cpuid(kExtBase + 1, r);
    g_b3DNow = Bit(r[EDX], 31);
    g_b3DNowExt = Bit(r[EDX], 30);
}

void SetPlainFields(unsigned eax)
{
    g_nCpuFamily = static_cast<int>(Bits(eax, 8, 4));
    g_nCpuModel = static_cast<int>(Bits(eax, 4, 4));
    g_nCpuStepping = static_cast<int>(Bits(eax, 0, 4));
}

// Combines the base and extended fields, unlike SetPlainFields. For 0x106A5 the family is 6 + 0 =
// 6, the model 1 * 16 + 10 = 26 and the stepping 5; the plain form would give model 10.
void SetIntelFields(unsigned eax)
{
    g_nCpuFamily = static_cast<int>(Bits(eax, 8, 4) + Bits(eax, 20, 8));
    g_nCpuModel = static_cast<int>(Bits(eax, 16, 4) * 16 + Bits(eax, 4, 4));
    g_nCpuStepping = static_cast<int>(Bits(eax, 0, 4));
}

// The second-level cache size (KB, roughly) from the leaf 2 descriptor bytes 1..15
// (byte 0 is the repeat count). A processor lists one L2 descriptor among other cache
// and TLB descriptors, so the largest figure among the known L2 descriptors decides;
// 0x40 ("no L2") gives 0 only when no L2 descriptor is listed. A processor listing
// none of them reads as 1: present, size unknown.
int L2FromDescriptors(const BYTE abDesc[16])
{
    // -1 stands for "nothing known listed" and is kept apart from the 0 of descriptor 0x40, so
    // that a listed "no L2" can still win over it.
    int nL2 = -1;
    for (int i = 1; i < 16; ++i) {
        int n;
        switch (abDesc[i]) {
        case 0x40:
            n = 0;
            break;
        case 0x79:
            n = 128;
            break;
        case 0x7A:
        case 0x82:
            n = 256;
            break;
        case 0x7B:
            n = 512;
            break;
        case 0x44:
        case 0x7C:
        case 0x84:
            // IdentifyIntel picks the Xeon names with a test for at least 1000, so these entries
            // must not drop below that figure.
            n = 1000;
            break;
        case 0x45:
        case 0x85:
            n = 2000;
            break;
        default:
            // Goes on with the next descriptor byte, skipping the comparison below, where n would
            // have no value.
            continue;
        }
        if (n > nL2)
            nL2 = n;
    }
    // The 1 is neither 0 nor at least 1000, so an unknown size selects the plain names, not the
    // Celeron or Xeon ones.
    return nL2 < 0 ? 1 : nL2;
}

// Prefers the processor's own brand string. Failing that, it composes a name from family, model,
// L2 size and the brand index in the low byte of leaf 1 EBX.
void IdentifyIntel(CpuPlatform &platform, const unsigned r1[4])
{
    const bool bExt = HasExtendedLeaves(platform);
    if (bExt) {
        ReadBrand(platform);
        g_bSSE3 = Bit(r1[ECX], 0);
        g_bMonitor = Bit(r1[ECX], 3);
        g_bSSE41 = Bit(r1[ECX], 19);
        g_bSSE42 = Bit(r1[ECX], 20);
        // A brand that starts with a terminator counts as absent and falls through to the composed
        // names. When it is present, g_nCpuType keeps the 0 set by CpuIdentify.
        if (g_szCpuName[0] != '\0') {
            SetIntelFields(r1[EAX]);
            return;
        }
    }

    g_nCpuType = static_cast<int>(Bits(r1[EAX], 12, 2));
    SetIntelFields(r1[EAX]);
    const unsigned nBrandIndex = Bits(r1[EBX], 0, 8);
    if (g_nCpuFamily <= 4) {
        // The family digit completes the number: family 4 gives "Intel 486 Processor".
        snprintf(g_szCpuName, sizeof g_szCpuName, "Intel %d86 Processor", g_nCpuFamily);
    } else if (g_nCpuFamily == 5) {
        SetName("Intel Pentium");
    } else if (g_nCpuFamily == 6) {
        unsigned r2[4];
        platform.Cpuid(2, r2);
        memcpy(g_byCacheDescriptors, r2, sizeof g_byCacheDescriptors);
        const int nL2 = L2FromDescriptors(g_byCacheDescriptors);
        switch (g_nCpuModel) {
        case 5:
            SetName(nL2 == 0 ? "Intel Celeron" : nL2 >= 1000 ? "Intel Pentium II Xeon" : "Intel Pentium II");
            break;
        case 6:
            SetName("Intel Celeron");
            break;
        case 7:
            SetName(nL2 >= 1000 ? "Intel Pentium III Xeon" : "Intel Pentium III");
            break;
        case 8:
            switch (nBrandIndex) {
            case 1:
                SetName("Intel Celeron");
                break;
            case 2:
                SetName("Intel Pentium III");
                break;
            case 3:
                SetName("Intel Pentium III Xeon");
                break;
            case 8:
                SetName("Intel Pentium 4");
                break;
            default:
                SetName("Intel Processor");
                break;
            }
            break;
        default:
            break; // the name is left as it was
        }
    } else if (g_nCpuFamily == 15) {
        SetName(nBrandIndex >= 8 ? "Intel Pentium 4" : "Intel Processor");
    } else {
        SetName("Intel Processor");
    }
}

// Families up to 4 get a composed name and return before any extended leaf is read. For family 5
// the table name replaces the brand string read just before.
void IdentifyAmd(CpuPlatform &platform, const unsigned r1[4])
{
    SetPlainFields(r1[EAX]);
    if (g_nCpuFamily <= 4) {
        snprintf(g_szCpuName, sizeof g_szCpuName, "AMD 80%d86 Processor", g_nCpuFamily);
        return;
    }
    const bool bExt = HasExtendedLeaves(platform);
    if (bExt) {
        ReadExtendedFlags(platform, true);
        ReadBrand(platform);
    }
    if (g_nCpuFamily == 5) {
        static const char *const kFamily5[] = {"AMD K5",        "AMD K5",        "AMD K5", "AMD K5",
                                               "AMD Processor", "AMD Processor", "AMD K6", "AMD K6",
                                               "AMD K6-2",      "AMD K6-III"};
        // The table covers models 0 to 9; the four-bit model can reach 15, so the bound keeps the
        // index inside it.
        SetName(g_nCpuModel <= 9 ? kFamily5[g_nCpuModel] : "AMD Processor");
    } else {
        ReadBrand(platform);
    }
}

// Within family 6 the model decides the name, and model 7 is split by stepping: up to 7 is a
// Samuel 2, above that an Ezra. Higher models use the brand string.
void IdentifyCentaur(CpuPlatform &platform, const unsigned r1[4])
{
    SetPlainFields(r1[EAX]);
    if (g_nCpuFamily <= 4) {
        snprintf(g_szCpuName, sizeof g_szCpuName, "WinChip 80%d86 Processor", g_nCpuFamily);
        return;
    }
    ReadExtendedFlags(platform, HasExtendedLeaves(platform));
    if (g_nCpuFamily == 5) {
        SetName("IDT WinChip Processor");
    } else if (g_nCpuFamily == 6) {
        if (g_nCpuModel <= 5)
            SetName("IDT WinChip Processor");
        else if (g_nCpuModel == 6)
            SetName("VIA C3 Samuel");
        else if (g_nCpuModel == 7)
            SetName(g_nCpuStepping <= 7 ? "VIA C3 Samuel 2" : "VIA C3 Ezra");
        else
            ReadBrand(platform);
    } else {
        ReadBrand(platform);
    }
}

void IdentifyCyrix(CpuPlatform &platform, const unsigned r1[4])
{
    SetPlainFields(r1[EAX]);
    if (g_nCpuFamily <= 4) {
        snprintf(g_szCpuName, sizeof g_szCpuName, "Cyrix 80%d86 Processor", g_nCpuFamily);
        return;
    }
    const bool bExt = HasExtendedLeaves(platform);
    ReadExtendedFlags(platform, bExt);
    if (g_nCpuFamily == 5) {
        SetName("Cyrix MI");
    } else if (g_nCpuFamily == 6) {
        SetName("Cyrix MII");
    } else {
        ReadExtendedFlags(platform, bExt);
        ReadBrand(platform);
    }
}

void IdentifyTransmeta(CpuPlatform &platform, const unsigned r1[4])
{
    SetPlainFields(r1[EAX]);
    if (g_nCpuFamily <= 4) {
        snprintf(g_szCpuName, sizeof g_szCpuName, "Transmeta 80%d86 Processor", g_nCpuFamily);
        return;
    }
    ReadExtendedFlags(platform, HasExtendedLeaves(platform));
    if (g_nCpuFamily == 5)
        SetName("Transmeta Crusoe");
    else
        ReadBrand(platform);
}

// Needs g_szCpuVendor filled beforehand, because an unrecognised vendor's text becomes part of the
// name.
void IdentifyOther(CpuPlatform &platform, const unsigned r1[4])
{
    SetPlainFields(r1[EAX]);
    snprintf(g_szCpuName, sizeof g_szCpuName, "%s 80%d86 Processor", g_szCpuVendor, g_nCpuFamily);
    if (g_nCpuFamily >= 5)
        ReadExtendedFlags(platform, HasExtendedLeaves(platform));
}

// The three readings agree when each lies within 1 MHz of their mean (3x - sum within
// -3..3).
bool Settled(const int anReadings[3])
{
    // Comparing three times a reading with the sum avoids a fractional mean. Readings 2999, 3000
    // and 3001 sum to 9000 and deviate by -3, 0 and 3, so they agree; with 3002 as the last the
    // sum is 9001 and its deviation 5, so they do not.
    const long long llSum = static_cast<long long>(anReadings[0]) + anReadings[1] + anReadings[2];
    for (int i = 0; i < 3; ++i) {
        const long long llDev = 3LL * anReadings[i] - llSum;
        if (llDev < -3 || llDev > 3)
            return false;
    }
    return true;
}

CpuPlatform &RealPlatform()
{
    static CpuPlatform s_platform;
    return s_platform;
}

} // namespace

// Edits the name in place: removes leading spaces, then cuts a clock figure and what follows it.
// "CPU 3.00GHz" becomes "CPU". A name without "MHz" or "GHz" loses only its leading spaces.
void CpuCleanName(char *pszName)
{
    if (!pszName)
        return;
    size_t nSpaces = 0;
    while (pszName[nSpaces] == ' ')
        ++nSpaces;
    if (nSpaces)
        memmove(pszName, pszName + nSpaces, strlen(pszName + nSpaces) + 1);

    char *pUnit = strstr(pszName, "MHz");
    if (!pUnit)
        pUnit = strstr(pszName, "GHz");
    if (!pUnit)
        return;
    // Back from the unit over the figure, then over the spaces in front of it; the
    // walk stops at the first character of the name.
    char *p = pUnit > pszName ? pUnit - 1 : pszName;
    while (p > pszName && ((*p >= '0' && *p <= '9') || *p == '.'))
        --p;
    if (*p == ' ') {
        while (p > pszName && *p == ' ')
            --p;
    }
    p[1] = '\0';
}

// Times short stretches of the time-stamp counter against the performance counter until the last
// three readings agree or 20 passes are done. Returns cycles per microsecond, which is MHz, or 0
// with a pass count of 0 when the counter is unusable.
int CpuMeasureMHz(CpuPlatform &platform, int *pnPasses)
{
    constexpr int kMaxPasses = 20;
    constexpr DWORD kSettleTicks = 50; // counter ticks to align with a counter step
    constexpr DWORD kMeasureTicks = 1000;

    if (pnPasses)
        *pnPasses = 0;
    const int nPriority = platform.GetThreadPriority();
    const bool bPriority = nPriority != THREAD_PRIORITY_ERROR_RETURN;
    LONGLONG llFreq = 0;
    // A frequency below 10 would make llFreq10 zero, and it is the divisor further down.
    if (!platform.QueryFrequency(&llFreq) || llFreq < 10)
        return 0;
    const LONGLONG llFreq10 = llFreq / 10;

    DWORD dwTotalCycles = 0; // low 32 bits, as the counter differences
    double dTotalMicros = 0.0;
    int anReadings[3] = {};
    int nPass = 0;
    for (;;) {
        ++nPass;
        // Raised for the timed stretch and lowered again after it, so that other threads are less
        // likely to interrupt a reading yet can run between passes. If the old priority could not
        // be read, it is left alone, as there would be nothing to restore.
        if (bPriority)
            platform.SetThreadPriority(THREAD_PRIORITY_TIME_CRITICAL);
        LONGLONG t0 = platform.QueryCounter();
        LONGLONG t;
        DWORD c;
        do {
            // Both loops read the counter first and the cycles right after, so the delay between
            // the two reads is much the same at either end and largely cancels out.
            t = platform.QueryCounter();
            c = platform.ReadTscLow();
        } while (static_cast<DWORD>(t - t0) < kSettleTicks);
        const DWORD c0 = c;
        t0 = t;
        do {
            t = platform.QueryCounter();
            c = platform.ReadTscLow();
        } while (static_cast<DWORD>(t - t0) < kMeasureTicks);
        const LONGLONG t1 = t;
        const DWORD c1 = c;
        if (bPriority)
            platform.SetThreadPriority(nPriority);

        // Ticks * 100000 / (frequency / 10) gives microseconds. At 10,000,000 ticks a second, 1000
        // ticks are 100 microseconds; 300,000 cycles in that time read as 3000 MHz.
        const double dMicros = static_cast<double>((t1 - t0) * 100000LL) / llFreq10;
        const DWORD dwCycles = c1 - c0;
        anReadings[0] = anReadings[1];
        anReadings[1] = anReadings[2];
        anReadings[2] = static_cast<int>(dwCycles / dMicros);
        dwTotalCycles += dwCycles;
        dTotalMicros += dMicros;

        // Three passes are the minimum because the array starts with zeros, which are no readings.
        if (nPass >= 3 && (nPass >= kMaxPasses || Settled(anReadings)))
            break;
    }
    if (pnPasses)
        *pnPasses = nPass;
    // The result is taken over all passes together, not from the last three readings, which only
    // decide when to stop.
    return static_cast<int>(dwTotalCycles / dTotalMicros);
}

// Returns the status that CpuHTStatusText puts into words. To probe, it pins the whole process to
// one processor after another, so the process's other threads are moved too until the mask is
// restored.
int CpuCheckHyperThreading(CpuPlatform &platform)
{
    g_nPhysicalCpus = static_cast<int>(platform.GetProcessorCount());

    unsigned r0[4], r1[4];
    platform.Cpuid(0, r0);
    platform.Cpuid(1, r1);
    // Compares the raw vendor registers, so the check does not depend on g_szCpuVendor having been
    // filled.
    const bool bIntel = r0[EBX] == 0x756E6547 && r0[EDX] == 0x49656E69 && r0[ECX] == 0x6C65746E;
    const bool bCapable =
        bIntel && (Bits(r1[EAX], 8, 4) == 0xF || Bits(r1[EAX], 20, 4) != 0) && Bit(r1[EDX], 28);
    if (!bCapable) {
        g_nLogicalPerPackage = 1;
        return 0;
    }
    g_nLogicalPerPackage = static_cast<int>(Bits(r1[EBX], 16, 8));
    if (g_nLogicalPerPackage == 0)
        return 0;

    // Rounds the logical count up to a power of two to find which low APIC id bits number the
    // logical processors in a package: 2 gives mask 1, 3 gives mask 3, and 1 gives mask 0, which
    // can never hit.
    unsigned nPow2 = 1;
    while (nPow2 < static_cast<unsigned>(g_nLogicalPerPackage) && nPow2 < 256)
        nPow2 <<= 1;
    const unsigned nLogicalIdMask = nPow2 - 1;

    DWORD_PTR dwProcess = 0, dwSystem = 0;
    if (!platform.GetProcessAffinity(&dwProcess, &dwSystem) || dwProcess != dwSystem) {
        // Restricted to part of the machine (or unknown): nothing is probed.
        g_nPhysicalCpus = -1;
        return 4;
    }

    bool bHit = false;
    for (unsigned i = 0; i < sizeof(DWORD_PTR) * 8; ++i) {
        const DWORD_PTR dwBit = static_cast<DWORD_PTR>(1) << i;
        // Past the highest processor in the mask there is nothing left to probe.
        if (dwBit > dwProcess)
            break;
        if (!(dwProcess & dwBit))
            continue;
        if (!platform.SetProcessAffinity(dwBit))
            continue;
        platform.YieldSlice(); // move onto that processor before reading its APIC id
        unsigned r[4];
        platform.Cpuid(1, r);
        // A set bit here means a second or later logical processor of a package is running. With a
        // count of 2 and APIC ids 0 to 3, ids 1 and 3 hit, and four processors become two physical
        // ones.
        if (Bits(r[EBX], 24, 8) & nLogicalIdMask)
            bHit = true;
    }
    // Must come before the returns below, or the process would stay on the last processor probed.
    platform.SetProcessAffinity(dwProcess);

    if (g_nLogicalPerPackage == 1)
        return 2;
    if (!bHit)
        return 3;
    g_nPhysicalCpus /= g_nLogicalPerPackage;
    return 1;
}

// Any value outside 0 to 3, including status 4, gets the "cannot be detected" text. The strings
// are literals and must not be freed or changed.
const char *CpuHTStatusText(int nStatus)
{
    switch (nStatus) {
    case 0:
        return "HyperThreading technology not capable";
    case 1:
        return "HyperThreading technology enabled";
    case 2:
        return "HyperThreading technology disabled";
    case 3:
        return "HyperThreading technology capable but not enabled";
    default:
        return "HyperThreading technology cannot be detected";
    }
}

// Returns 0 when done, or -1 without CPUID, in which case the globals are left as they were.
int CpuIdentify(CpuPlatform &platform)
{
    if (!platform.HasCpuid())
        return -1;

    g_nCpuType = g_nCpuFamily = g_nCpuModel = g_nCpuStepping = 0;
    g_bMMX = g_bSSE = g_bSSE2 = g_bSSE3 = g_b3DNow = g_b3DNowExt = 0;
    g_bCpuInfoValid = 0;

    unsigned r0[4];
    platform.Cpuid(0, r0);
    // The vendor text is spread over EBX, EDX and ECX in that order, not in register order.
    memcpy(g_szCpuVendor + 0, &r0[EBX], 4);
    memcpy(g_szCpuVendor + 4, &r0[EDX], 4);
    memcpy(g_szCpuVendor + 8, &r0[ECX], 4);
    g_szCpuVendor[12] = '\0';

    unsigned r1[4];
    platform.Cpuid(1, r1);
    g_bMMX = Bit(r1[EDX], 23);
    g_bSSE = Bit(r1[EDX], 25);
    g_bSSE2 = Bit(r1[EDX], 26);

    if (strcmp(g_szCpuVendor, "GenuineIntel") == 0)
        IdentifyIntel(platform, r1);
    else if (strcmp(g_szCpuVendor, "AuthenticAMD") == 0)
        IdentifyAmd(platform, r1);
    else if (strcmp(g_szCpuVendor, "CentaurHauls") == 0)
        IdentifyCentaur(platform, r1);
    else if (strcmp(g_szCpuVendor, "CyrixInstead") == 0)
        IdentifyCyrix(platform, r1);
    else if (strcmp(g_szCpuVendor, "GenuineTMx86") == 0)
        IdentifyTransmeta(platform, r1);
    else
        IdentifyOther(platform, r1);

    // Runs after the vendor routine because brand strings may carry leading spaces and a nominal
    // clock, while the measured clock is kept in g_nCpuMHz.
    CpuCleanName(g_szCpuName);

    // Every x86-64 processor has the time-stamp counter (leaf 1 EDX bit 4).
    g_nCpuMHz = Bit(r1[EDX], 4) ? CpuMeasureMHz(platform) : 0;

    const int nStatus = CpuCheckHyperThreading(platform);
    g_bCpuInfoValid = 1;
    g_nHTStatus = nStatus;
    return 0;
}

int CpuIdentify()
{
    return CpuIdentify(RealPlatform());
}

// Gives the stored figure without measuring: 0 before an identification, or when the processor's
// time-stamp counter or the performance counter could not be used.
int CpuGetMHz()
{
    return g_nCpuMHz;
}
