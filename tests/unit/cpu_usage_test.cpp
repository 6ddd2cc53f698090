// CpuUsage: back-end choice, the cache and the interval adaptation through a scripted
// platform (Wine's PDH counter is a stub that always reads 5 and GetTickCount moves in
// 16 ms steps), plus one run against the real PDH.DLL.
#include "perf/cpu_usage.h"

#include <gtest/gtest.h>

#include <pdhmsg.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What the scripted platform answers, and what it was asked.
struct FakePlatform {
    DWORD dwTick = 100000;
    bool bLibrary = true;
    // FakeGetProcAddress answers null for this one name while the other exports still resolve;
    // null here means nothing is missing.
    const char *pszMissingExport = nullptr;
    PDH_STATUS stOpen = ERROR_SUCCESS;
    PDH_STATUS stAdd = ERROR_SUCCESS;
    PDH_STATUS stCollect = ERROR_SUCCESS;
    PDH_STATUS stFormat = ERROR_SUCCESS;
    LONG nLoad = 0;       // the counter's formatted value
    bool bLegacy = false; // HKEY_DYN_DATA statistics available
    DWORD dwLegacyLoad = 0;

    // Call counts, raised on entry and so including calls that answer with an error.
    int nLoadLibrary = 0, nFreeLibrary = 0, nOpen = 0, nClose = 0, nAdd = 0, nRemove = 0;
    int nCollect = 0, nFormat = 0;
    std::vector<std::string> legacyKeys; // sub-keys read under HKEY_DYN_DATA
    std::string strCounterPath;
};

// The platform table holds plain function pointers without a context argument, so the fakes reach
// the running test's FakePlatform through this pointer. It is set only between SetUp and TearDown,
// and a CpuUsage must be gone before TearDown because its destructor calls the fakes too.
FakePlatform *g_pFake = nullptr;

// Distinct non-null values that are compared but never dereferenced, so a handle passed to the
// wrong function shows up as a failed expectation.
const HMODULE kPdhModule = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x5000));
const PDH_HQUERY kQuery = reinterpret_cast<PDH_HQUERY>(static_cast<ULONG_PTR>(0x5100));
const PDH_HCOUNTER kCounter = reinterpret_cast<PDH_HCOUNTER>(static_cast<ULONG_PTR>(0x5200));

PDH_STATUS WINAPI FakeOpenQuery(LPCSTR pszSource, DWORD_PTR, PDH_HQUERY *phQuery)
{
    ++g_pFake->nOpen;
    EXPECT_EQ(nullptr, pszSource) << "live data expected";
    if (g_pFake->stOpen == ERROR_SUCCESS)
        *phQuery = kQuery;
    return g_pFake->stOpen;
}

PDH_STATUS WINAPI FakeCloseQuery(PDH_HQUERY hQuery)
{
    ++g_pFake->nClose;
    EXPECT_EQ(kQuery, hQuery);
    return ERROR_SUCCESS;
}

PDH_STATUS WINAPI FakeAddCounter(PDH_HQUERY hQuery, LPCSTR pszPath, DWORD_PTR, PDH_HCOUNTER *phCounter)
{
    ++g_pFake->nAdd;
    EXPECT_EQ(kQuery, hQuery);
    g_pFake->strCounterPath = pszPath ? pszPath : "";
    if (g_pFake->stAdd == ERROR_SUCCESS)
        *phCounter = kCounter;
    return g_pFake->stAdd;
}

PDH_STATUS WINAPI FakeRemoveCounter(PDH_HCOUNTER hCounter)
{
    ++g_pFake->nRemove;
    EXPECT_EQ(kCounter, hCounter);
    return ERROR_SUCCESS;
}

PDH_STATUS WINAPI FakeCollect(PDH_HQUERY hQuery)
{
    ++g_pFake->nCollect;
    EXPECT_EQ(kQuery, hQuery);
    return g_pFake->stCollect;
}

PDH_STATUS WINAPI FakeFormat(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD, PPDH_FMT_COUNTERVALUE pValue)
{
    ++g_pFake->nFormat;
    EXPECT_EQ(kCounter, hCounter);
    EXPECT_EQ(static_cast<DWORD>(PDH_FMT_LONG), dwFormat);
    if (g_pFake->stFormat == ERROR_SUCCESS)
        pValue->longValue = g_pFake->nLoad;
    return g_pFake->stFormat;
}

DWORD WINAPI FakeTick()
{
    return g_pFake->dwTick;
}

HMODULE WINAPI FakeLoadLibrary(LPCSTR pszName)
{
    ++g_pFake->nLoadLibrary;
    EXPECT_STREQ("PDH.DLL", pszName);
    return g_pFake->bLibrary ? kPdhModule : nullptr;
}

// Through void (*)(): the cast GetProcAddress's own callers undo.
template <typename Fn> FARPROC AsFarProc(Fn *pfn)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(pfn));
}

FARPROC WINAPI FakeGetProcAddress(HMODULE hModule, LPCSTR pszName)
{
    EXPECT_EQ(kPdhModule, hModule);
    if (g_pFake->pszMissingExport && strcmp(pszName, g_pFake->pszMissingExport) == 0)
        return nullptr;
    static const struct {
        const char *pszName;
        FARPROC pfn;
    } kExports[] = {
        {"PdhOpenQuery", AsFarProc(FakeOpenQuery)},
        {"PdhCloseQuery", AsFarProc(FakeCloseQuery)},
        {"PdhAddCounterA", AsFarProc(FakeAddCounter)},
        {"PdhRemoveCounter", AsFarProc(FakeRemoveCounter)},
        {"PdhCollectQueryData", AsFarProc(FakeCollect)},
        {"PdhGetFormattedCounterValue", AsFarProc(FakeFormat)},
    };
    for (const auto &e : kExports)
        if (strcmp(pszName, e.pszName) == 0)
            return e.pfn;
    return nullptr;
}

BOOL WINAPI FakeFreeLibrary(HMODULE hModule)
{
    ++g_pFake->nFreeLibrary;
    EXPECT_EQ(kPdhModule, hModule);
    return TRUE;
}

DWORD WINAPI FakeSHGetValue(HKEY hKey, LPCSTR pszSubKey, LPCSTR pszValue, DWORD *, void *pvData,
                            DWORD *pcbData)
{
    EXPECT_EQ(HKEY_DYN_DATA, hKey);
    EXPECT_STREQ("KERNEL\\CPUUsage", pszValue);
    EXPECT_EQ(4u, *pcbData);
    // Recorded before the availability test, so a refused attempt leaves a trace;
    // NoLibraryNoLegacyMeansZero counts on that.
    g_pFake->legacyKeys.push_back(pszSubKey);
    if (!g_pFake->bLegacy)
        return ERROR_FILE_NOT_FOUND;
    memcpy(pvData, &g_pFake->dwLegacyLoad, 4);
    return ERROR_SUCCESS;
}

const CpuUsagePlatform kFakePlatform = {FakeTick, FakeLoadLibrary, FakeGetProcAddress, FakeFreeLibrary,
                                        FakeSHGetValue};

class CpuUsageTest : public testing::Test {
  protected:
    void SetUp() override { g_pFake = &m_fake; }
    void TearDown() override { g_pFake = nullptr; }

    // One call of GetLoad after the clock moved on by dwAdvanceMs with the counter at
    // nLoad; true when it refreshed (asked the counter).
    bool Step(CpuUsage &u, DWORD dwAdvanceMs, LONG nLoad, int *pnResult)
    {
        m_fake.dwTick += dwAdvanceMs;
        m_fake.nLoad = nLoad;
        // Only the counter back end reaches FakeCollect, so under the legacy statistics or with no
        // back end the result is false even when the value was read anew; those tests ignore it. A
        // failed collection does count as a refresh.
        const int nBefore = m_fake.nCollect;
        *pnResult = u.GetLoad();
        return m_fake.nCollect != nBefore;
    }

    FakePlatform m_fake;
};

} // namespace

TEST_F(CpuUsageTest, CounterBackEndAndFirstReading)
{
    CpuUsage u(kFakePlatform);
    EXPECT_TRUE(u.UsesPdh());
    EXPECT_FALSE(u.UsesLegacy());
    EXPECT_EQ("\\Processor(_Total)\\% Processor Time", m_fake.strCounterPath);
    EXPECT_EQ(1, m_fake.nCollect) << "the constructor takes a first reading";
    // The interval starts at 300 ms, and a reading equal to the reference of 0 adds 30, giving
    // 330.
    EXPECT_EQ(330u, u.GetInterval()) << "an unchanged first reading of 0 grows the interval";
    EXPECT_EQ(0, u.GetLastLoad());
    EXPECT_EQ(100000u, u.GetLastTick());
    // Must be checked while u is alive: the destructor reads PerfStats\StopStat even with the
    // counter back end.
    EXPECT_TRUE(m_fake.legacyKeys.empty());
}

// Each row is one GetLoad call, continuing from the previous row's state.
TEST_F(CpuUsageTest, IntervalAdaptsToReadings)
{
    // A reading that differs from the reference takes 10 ms off the interval and becomes the
    // reference; an equal one adds 30 ms. A reading of 100 does neither, so after 35, 100, 100, 35
    // the last value still equals the reference 35 and 320 grows to 350.
    static const struct {
        const char *pszLabel;
        // 400 ms exceeds the interval each of those rows starts from, at most 330 ms, so they
        // refresh. The last three rows add up to 100 + 250 = 350 ms, which is not yet more than
        // the interval, and then 351 ms, which is.
        DWORD dwAdvanceMs;
        LONG nCounter;
        bool bRefresh;
        int nResult;
        DWORD dwInterval;
        int nLastLoad;
    } kSteps[] = {
        // from 330 ms / reference 0 after the constructor
        {"change to 20", 400, 20, true, 20, 320, 20},
        {"change to 25", 400, 25, true, 25, 310, 25},
        {"back to 20: interval 300, reference 20", 400, 20, true, 20, 300, 20},
        {"same 20 again: +30", 400, 20, true, 20, 330, 20},
        {"35: -10 and new reference", 400, 35, true, 35, 320, 35},
        {"100 leaves interval and reference", 400, 100, true, 100, 320, 35},
        {"100 again, still untouched", 400, 100, true, 100, 320, 35},
        {"35 after 100 is unchanged against the reference", 400, 35, true, 35, 350, 35},
        {"100 ms later: cached", 100, 60, false, 35, 350, 35},
        {"exactly the interval since the refresh: still cached", 250, 60, false, 35, 350, 35},
        {"one ms more: refresh", 1, 60, true, 60, 340, 60},
    };
    CpuUsage u(kFakePlatform);
    for (const auto &s : kSteps) {
        SCOPED_TRACE(s.pszLabel);
        int nResult = -1;
        // A cached call must leave the tick at the last refresh. If it moved, a caller polling
        // faster than the interval would put the next refresh off for ever.
        const DWORD dwTickBefore = u.GetLastTick();
        EXPECT_EQ(s.bRefresh, Step(u, s.dwAdvanceMs, s.nCounter, &nResult));
        EXPECT_EQ(s.nResult, nResult);
        EXPECT_EQ(s.dwInterval, u.GetInterval());
        EXPECT_EQ(s.nLastLoad, u.GetLastLoad());
        EXPECT_EQ(s.bRefresh ? m_fake.dwTick : dwTickBefore, u.GetLastTick());
    }
}

TEST_F(CpuUsageTest, IntervalNeverBelowTenMilliseconds)
{
    CpuUsage u(kFakePlatform);
    int nResult = 0;
    // The readings alternate 1, 2, 1, 2, so each is a change: 32 of them bring 330 down to 10 and
    // the other eight must hold it there. The last is 2, which makes the following 1 a change as
    // well.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(Step(u, 1000, 1 + i % 2, &nResult));
        ASSERT_GE(u.GetInterval(), 10u);
    }
    EXPECT_EQ(10u, u.GetInterval());
    EXPECT_TRUE(Step(u, 11, 1, &nResult)) << "a 10 ms interval refreshes after 11 ms";
    EXPECT_EQ(10u, u.GetInterval()) << "a change at 10 ms stays at 10 ms";
    // The second 1 in a row, hence unchanged: 10 + 30 = 40.
    EXPECT_TRUE(Step(u, 11, 1, &nResult));
    EXPECT_EQ(40u, u.GetInterval());
}

// The elapsed time is an unsigned 32-bit difference, right across the wrap at 2^32.
TEST_F(CpuUsageTest, TickWrapAround)
{
    // Set before the construction, because the constructor records this tick as its refresh; it
    // lies 256 ms before the wrap.
    m_fake.dwTick = 0xFFFFFF00u;
    CpuUsage u(kFakePlatform);
    ASSERT_EQ(0xFFFFFF00u, u.GetLastTick());
    ASSERT_EQ(330u, u.GetInterval());
    int nResult = 0;
    // 0xFFFFFF00 + 0x110 wraps to 0x10, a smaller number than the stored tick, yet the unsigned
    // difference is 272 and stays below 330.
    EXPECT_FALSE(Step(u, 0x110, 7, &nResult)) << "272 ms after the refresh, across the wrap";
    EXPECT_EQ(0x10u, m_fake.dwTick);
    // 0x110 - 0xFFFFFF00 is 0x210, or 528, which exceeds 330.
    EXPECT_TRUE(Step(u, 0x100, 7, &nResult)) << "528 ms after the refresh";
    EXPECT_EQ(7, nResult);
    EXPECT_EQ(0x110u, u.GetLastTick());
}

// A failed collection or formatting keeps the last value but still moves the tick and
// adapts as for an unchanged reading; it never falls back to the legacy statistics.
TEST_F(CpuUsageTest, FailedCounterReadKeepsLastValue)
{
    // Available and with a value of its own, so a fallback would show both in the result and in
    // legacyKeys.
    m_fake.bLegacy = true;
    m_fake.dwLegacyLoad = 99;
    CpuUsage u(kFakePlatform);
    int nResult = 0;
    ASSERT_TRUE(Step(u, 400, 40, &nResult));
    ASSERT_EQ(40, nResult);
    const DWORD dwInterval = u.GetInterval();
    // One stage fails at a time, the collection first and then the formatting of a successful
    // collection. Each failure adds 30, so the interval goes 320, 350, 380, and the 400 ms steps
    // stay long enough to refresh.
    for (PDH_STATUS *pst : {&m_fake.stCollect, &m_fake.stFormat}) {
        *pst = static_cast<PDH_STATUS>(PDH_INVALID_DATA);
        EXPECT_TRUE(Step(u, 400, 70, &nResult));
        EXPECT_EQ(40, nResult);
        EXPECT_EQ(m_fake.dwTick, u.GetLastTick());
        *pst = ERROR_SUCCESS;
    }
    EXPECT_EQ(dwInterval + 60, u.GetInterval());
    EXPECT_TRUE(m_fake.legacyKeys.empty());
}

TEST_F(CpuUsageTest, LibraryWithoutUsableCounterMeansNoBackEnd)
{
    static const struct {
        const char *pszLabel;
        PDH_STATUS stOpen, stAdd;
        const char *pszMissingExport;
        int nCloses; // the query is closed when it had been opened
    } kCases[] = {
        {"counter path rejected", ERROR_SUCCESS, static_cast<PDH_STATUS>(PDH_CSTATUS_NO_COUNTER), nullptr, 1},
        {"query refused", static_cast<PDH_STATUS>(PDH_MEMORY_ALLOCATION_FAILURE), ERROR_SUCCESS, nullptr, 0},
        {"an export missing", ERROR_SUCCESS, ERROR_SUCCESS, "PdhGetFormattedCounterValue", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pszLabel);
        // Assigned in place, so g_pFake still points at it and the counts start from zero for each
        // case.
        m_fake = FakePlatform();
        m_fake.stOpen = c.stOpen;
        m_fake.stAdd = c.stAdd;
        m_fake.pszMissingExport = c.pszMissingExport;
        m_fake.bLegacy = true; // available, but not to be tried when the library loaded
        m_fake.dwLegacyLoad = 50;
        m_fake.nLoad = 80;
        {
            CpuUsage u(kFakePlatform);
            EXPECT_FALSE(u.UsesPdh());
            EXPECT_FALSE(u.UsesLegacy());
            // Checked before the destructor runs: the constructor itself must undo a partial
            // set-up. The checks after the block then show that the destructor does not release
            // the same things again.
            EXPECT_EQ(c.nCloses, m_fake.nClose);
            EXPECT_EQ(1, m_fake.nFreeLibrary);
            int nResult = -1;
            for (int i = 0; i < 3; ++i) {
                Step(u, 5000, 80, &nResult);
                EXPECT_EQ(0, nResult);
            }
            EXPECT_EQ(0, m_fake.nCollect);
            EXPECT_TRUE(m_fake.legacyKeys.empty());
        }
        EXPECT_EQ(0, m_fake.nRemove);
        EXPECT_EQ(c.nCloses, m_fake.nClose) << "closed twice";
        EXPECT_EQ(1, m_fake.nFreeLibrary) << "unloaded twice";
    }
}

TEST_F(CpuUsageTest, LegacyStatisticsWhenLibraryAbsent)
{
    m_fake.bLibrary = false;
    m_fake.bLegacy = true;
    m_fake.dwLegacyLoad = 42;
    {
        CpuUsage u(kFakePlatform);
        EXPECT_TRUE(u.UsesLegacy());
        EXPECT_FALSE(u.UsesPdh());
        EXPECT_EQ(42, u.GetLoad()) << "the constructor's reading";
        m_fake.dwLegacyLoad = 43;
        int nResult = 0;
        Step(u, 1000, 0, &nResult);
        EXPECT_EQ(43, nResult);
        EXPECT_EQ(0, m_fake.nCollect);
    }
    // StartStat and the first StatData come from the constructor, the second StatData from the
    // refresh after 1000 ms, and StopStat from the destructor, which is why this stands after the
    // block. The GetLoad call before the clock moves is cached and adds nothing.
    EXPECT_EQ((std::vector<std::string>{"PerfStats\\StartStat", "PerfStats\\StatData", "PerfStats\\StatData",
                                        "PerfStats\\StopStat"}),
              m_fake.legacyKeys);
}

TEST_F(CpuUsageTest, NoLibraryNoLegacyMeansZero)
{
    m_fake.bLibrary = false;
    CpuUsage u(kFakePlatform);
    EXPECT_FALSE(u.UsesPdh());
    EXPECT_FALSE(u.UsesLegacy());
    int nResult = -1;
    for (int i = 0; i < 3; ++i) {
        Step(u, 5000, 77, &nResult);
        EXPECT_EQ(0, nResult);
    }
    EXPECT_EQ(330u + 3 * 30, u.GetInterval()) << "an unchanged 0 grows the interval";
    // The refused StartStat is not repeated on the three later refreshes.
    EXPECT_EQ(1u, m_fake.legacyKeys.size()) << "only the start was tried";
}

TEST_F(CpuUsageTest, DestructorReleasesCounterBackEnd)
{
    {
        CpuUsage u(kFakePlatform);
        ASSERT_TRUE(u.UsesPdh());
    }
    EXPECT_EQ(1, m_fake.nRemove);
    EXPECT_EQ(1, m_fake.nClose);
    EXPECT_EQ(1, m_fake.nFreeLibrary);
    // StopStat is read although the counter was in use and StartStat never was.
    EXPECT_EQ((std::vector<std::string>{"PerfStats\\StopStat"}), m_fake.legacyKeys);
}

// Wine's PDH.DLL: the counter exists (a stub reading a constant), so the counter back
// end is taken and readings stay within 0..100.
TEST(CpuUsageReal, WinePdh)
{
    CpuUsage u;
    EXPECT_TRUE(u.UsesPdh());
    for (int i = 0; i < 3; ++i) {
        const int nLoad = u.GetLoad();
        EXPECT_GE(nLoad, 0);
        EXPECT_LE(nLoad, 100);
        // GetTickCount moves in 16 ms steps and can show up to that much less than the time slept;
        // 20 ms extra keeps the measured time above the interval, so the next GetLoad refreshes.
        Sleep(u.GetInterval() + 20);
    }
}
