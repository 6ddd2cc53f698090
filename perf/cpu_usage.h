// CpuUsage: the machine's total processor load in percent, cheap enough to be asked
// before every delivered sample.
//
// The value comes from PDH's "\Processor(_Total)\% Processor Time" counter when
// "PDH.DLL" loads (bound at run time, never at load time), otherwise from the legacy
// HKEY_DYN_DATA statistics. Between refreshes the last value is served from a cache;
// the refresh interval grows by 30 ms per unchanged reading and shrinks by 10 ms per
// change, never below 10 ms. Without any back end GetLoad always answers 0.
//
// Not thread-safe: constructed on one thread, then used by one thread at a time.
#pragma once

#include <windows.h>

#include <pdh.h>

// The platform calls the monitor makes, as plain function pointers with the Win32
// signatures. The default table holds the real functions; tests pass their own to drive
// the tick count, the library and its PDH entry points, and the legacy statistics.
struct CpuUsagePlatform {
    DWORD(WINAPI *pfnGetTickCount)();
    HMODULE(WINAPI *pfnLoadLibraryA)(LPCSTR pszName);
    FARPROC(WINAPI *pfnGetProcAddress)(HMODULE hModule, LPCSTR pszName);
    BOOL(WINAPI *pfnFreeLibrary)(HMODULE hModule);
    DWORD(WINAPI *pfnSHGetValueA)
    (HKEY hKey, LPCSTR pszSubKey, LPCSTR pszValue, DWORD *pdwType, void *pvData, DWORD *pcbData);

    static const CpuUsagePlatform &Real();
};

class CpuUsage {
  public:
    CpuUsage(); // the real platform
    explicit CpuUsage(const CpuUsagePlatform &platform);
    CpuUsage(const CpuUsage &) = delete;
    CpuUsage &operator=(const CpuUsage &) = delete;
    ~CpuUsage();

    // Load in percent (normally 0..100); 0 until a reading has succeeded.
    int GetLoad();

    // State of the cache and the adaptation, for tests and diagnostics.
    DWORD GetInterval() const { return m_nInterval; }
    int GetLastLoad() const { return m_nLastLoad; }
    DWORD GetLastTick() const { return m_dwLastTick; }
    bool UsesPdh() const { return m_bPdh != 0; }
    bool UsesLegacy() const { return m_bLegacy != 0; }

    using PfnOpenQuery = PDH_STATUS(WINAPI *)(LPCSTR, DWORD_PTR, PDH_HQUERY *);
    using PfnCloseQuery = PDH_STATUS(WINAPI *)(PDH_HQUERY);
    using PfnAddCounter = PDH_STATUS(WINAPI *)(PDH_HQUERY, LPCSTR, DWORD_PTR, PDH_HCOUNTER *);
    using PfnRemoveCounter = PDH_STATUS(WINAPI *)(PDH_HCOUNTER);
    using PfnCollectQueryData = PDH_STATUS(WINAPI *)(PDH_HQUERY);
    using PfnGetFormattedCounterValue = PDH_STATUS(WINAPI *)(PDH_HCOUNTER, DWORD, LPDWORD,
                                                             PPDH_FMT_COUNTERVALUE);

  private:
    void OpenBackend();
    bool ReadLegacy(const char *pszKey, DWORD *pdwValue);

    DWORD m_dwLastTick = 0; // ms, tick count at the last refresh
    PfnOpenQuery m_pfnOpenQuery = nullptr;
    PfnCloseQuery m_pfnCloseQuery = nullptr;
    PfnAddCounter m_pfnAddCounter = nullptr;
    PfnRemoveCounter m_pfnRemoveCounter = nullptr;
    PfnCollectQueryData m_pfnCollectQueryData = nullptr;
    PfnGetFormattedCounterValue m_pfnGetFormattedCounterValue = nullptr;
    HMODULE m_hPdh = nullptr;          // the loaded "PDH.DLL"
    PDH_HQUERY m_hQuery = nullptr;     // the open query
    int m_nLoad = 0;                   // percent, last load read; what GetLoad returns
    int m_nLastLoad = 0;               // percent, reference for the interval adaptation
    DWORD m_nInterval = 300;           // ms, minimum time between two refreshes
    PDH_HCOUNTER m_hCounter = nullptr; // the total processor-time counter
    int m_bPdh = 0;                    // the counter back end is in use
    int m_bLegacy = 0;                 // the legacy statistics back end is in use
    CpuUsagePlatform m_platform;
};
