// CpuUsage: total processor load with a cached, self-adapting refresh (see cpu_usage.h).
#include "perf/cpu_usage.h"

#include <shlwapi.h>

namespace {

const char kCounterPath[] = "\\Processor(_Total)\\% Processor Time";
// The backslash belongs to the value's name. The subkey is one of the three PerfStats paths below,
// and the same value name is read under each of them.
const char kLegacyValue[] = "KERNEL\\CPUUsage";
const char kLegacyStart[] = "PerfStats\\StartStat";
const char kLegacyData[] = "PerfStats\\StatData";
const char kLegacyStop[] = "PerfStats\\StopStat";

constexpr DWORD kIntervalGrowMs = 30;   // per unchanged reading
constexpr DWORD kIntervalShrinkMs = 10; // per changed reading
constexpr DWORD kIntervalMinMs = 10;
constexpr int kFullLoad = 100; // a saturated reading says nothing about the trend

DWORD WINAPI RealGetTickCount()
{
    return GetTickCount();
}

HMODULE WINAPI RealLoadLibraryA(LPCSTR pszName)
{
    return LoadLibraryA(pszName);
}

FARPROC WINAPI RealGetProcAddress(HMODULE hModule, LPCSTR pszName)
{
    return GetProcAddress(hModule, pszName);
}

BOOL WINAPI RealFreeLibrary(HMODULE hModule)
{
    return FreeLibrary(hModule);
}

// SHGetValueA returns a signed LSTATUS; the wrapper converts it to the DWORD that the table's
// signature promises.
DWORD WINAPI RealSHGetValueA(HKEY hKey, LPCSTR pszSubKey, LPCSTR pszValue, DWORD *pdwType, void *pvData,
                             DWORD *pcbData)
{
    return SHGetValueA(hKey, pszSubKey, pszValue, pdwType, pvData, pcbData);
}

// A missing export comes back as null, which OpenBackend checks before it calls anything. The cast
// goes through a plain function pointer type because FARPROC and T have unrelated signatures.
template <typename T> T Lookup(const CpuUsagePlatform &platform, HMODULE hModule, const char *psz)
{
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(platform.pfnGetProcAddress(hModule, psz)));
}

} // namespace

const CpuUsagePlatform &CpuUsagePlatform::Real()
{
    // The initializers are positional, so their order must match the field order of
    // CpuUsagePlatform.
    static const CpuUsagePlatform s_real = {RealGetTickCount, RealLoadLibraryA, RealGetProcAddress,
                                            RealFreeLibrary, RealSHGetValueA};
    return s_real;
}

CpuUsage::CpuUsage() : CpuUsage(CpuUsagePlatform::Real()) {}

// The table is copied into m_platform, so the caller's table need not outlive this object.
CpuUsage::CpuUsage(const CpuUsagePlatform &platform) : m_platform(platform)
{
    OpenBackend();
    // Takes the first sample now. Processor time is a rate that PDH computes from two samples, so
    // this one mainly sets the baseline for the next refresh.
    GetLoad();
}

CpuUsage::~CpuUsage()
{
    // The order matters: the counter belongs to the query, and both function pointers lead into
    // the library that is freed last.
    if (m_hCounter)
        m_pfnRemoveCounter(m_hCounter);
    if (m_hQuery)
        m_pfnCloseQuery(m_hQuery);
    if (m_hPdh)
        m_platform.pfnFreeLibrary(m_hPdh);
    DWORD dw = 0;
    ReadLegacy(kLegacyStop, &dw);
}

// The counter back end when PDH.DLL loads and accepts the counter; the legacy
// statistics only when the library is missing altogether.
void CpuUsage::OpenBackend()
{
    m_hPdh = m_platform.pfnLoadLibraryA("PDH.DLL");
    if (m_hPdh) {
        m_pfnOpenQuery = Lookup<PfnOpenQuery>(m_platform, m_hPdh, "PdhOpenQuery");
        m_pfnCloseQuery = Lookup<PfnCloseQuery>(m_platform, m_hPdh, "PdhCloseQuery");
        m_pfnAddCounter = Lookup<PfnAddCounter>(m_platform, m_hPdh, "PdhAddCounterA");
        m_pfnRemoveCounter = Lookup<PfnRemoveCounter>(m_platform, m_hPdh, "PdhRemoveCounter");
        m_pfnCollectQueryData = Lookup<PfnCollectQueryData>(m_platform, m_hPdh, "PdhCollectQueryData");
        m_pfnGetFormattedCounterValue =
            Lookup<PfnGetFormattedCounterValue>(m_platform, m_hPdh, "PdhGetFormattedCounterValue");
        // Evaluation stops at the first failure, so no PDH function is called unless all six were
        // found.
        if (m_pfnOpenQuery && m_pfnCloseQuery && m_pfnAddCounter && m_pfnRemoveCounter &&
            m_pfnCollectQueryData && m_pfnGetFormattedCounterValue &&
            m_pfnOpenQuery(nullptr, 0, &m_hQuery) == ERROR_SUCCESS &&
            m_pfnAddCounter(m_hQuery, kCounterPath, 0, &m_hCounter) == ERROR_SUCCESS) {
            m_bPdh = 1;
            return;
        }
        m_hCounter = nullptr;
        // A non-null query means the open succeeded and only adding the counter failed, so
        // m_pfnCloseQuery is known to be valid here.
        if (m_hQuery) {
            m_pfnCloseQuery(m_hQuery);
            m_hQuery = nullptr;
        }
        m_platform.pfnFreeLibrary(m_hPdh);
        m_hPdh = nullptr;
        return;
    }

    // Reading the start key is what switches the statistics on; the value it returns is not used.
    DWORD dw = 0;
    if (ReadLegacy(kLegacyStart, &dw))
        m_bLegacy = 1;
}

bool CpuUsage::ReadLegacy(const char *pszKey, DWORD *pdwValue)
{
    // On input this is the buffer size, so data longer than four bytes makes the read fail.
    DWORD cb = sizeof(*pdwValue);
    return m_platform.pfnSHGetValueA(HKEY_DYN_DATA, pszKey, kLegacyValue, nullptr, pdwValue, &cb) ==
           ERROR_SUCCESS;
}

int CpuUsage::GetLoad()
{
    const DWORD dwNow = m_platform.pfnGetTickCount();
    // Unsigned difference: right across the tick count's wrap at 2^32.
    if (dwNow - m_dwLastTick <= m_nInterval)
        return m_nLoad;

    if (m_bPdh) {
        PDH_FMT_COUNTERVALUE value = {};
        if (m_pfnCollectQueryData(m_hQuery) == ERROR_SUCCESS &&
            m_pfnGetFormattedCounterValue(m_hCounter, PDH_FMT_LONG, nullptr, &value) == ERROR_SUCCESS)
            m_nLoad = value.longValue;
    } else if (m_bLegacy) {
        DWORD dw = 0;
        if (ReadLegacy(kLegacyData, &dw))
            m_nLoad = static_cast<int>(dw);
    }
    // Stored after a failed read too, so a failing back end is retried once per interval and not
    // on every call.
    m_dwLastTick = dwNow;

    // The reference survives saturation: with readings 40, 100, 40 the last one counts as
    // unchanged and lengthens the interval.
    if (m_nLoad == kFullLoad) {
        // leave the interval and the reference alone
    } else if (m_nLoad == m_nLastLoad) {
        m_nInterval += kIntervalGrowMs;
    } else {
        m_nLastLoad = m_nLoad;
        // Starting at 300 and moving by +30 or -10, the interval stays a multiple of 10, so 20
        // drops to exactly 10 and stops there.
        if (m_nInterval > kIntervalMinMs)
            m_nInterval -= kIntervalShrinkMs;
    }
    return m_nLoad;
}
