// Processor identification and clock measurement, run once per filter construction.
//
// CpuIdentify fills the module state below (vendor, family, model, features, name,
// HyperThreading status) and measures the clock; CpuGetMHz returns that clock, the only
// result the filter uses. The state is one set per process and is not guarded: two
// concurrent CpuIdentify calls write the same values.
#pragma once

#include <windows.h>

// Module state, rewritten by every CpuIdentify.
extern char g_szCpuVendor[13]; // CPUID leaf 0 EBX, EDX, ECX; zero-terminated
extern int g_nCpuType;         // leaf 1 EAX bits 12-13 (Intel path without brand)
extern int g_nCpuFamily;       // composed per vendor
extern int g_nCpuModel;
extern int g_nCpuStepping;
extern int g_bMMX, g_bSSE, g_bSSE2;                 // leaf 1 EDX bits 23, 25, 26
extern int g_b3DNow, g_b3DNowExt;                   // leaf 0x80000001 EDX bits 31, 30
extern int g_bSSE3, g_bMonitor, g_bSSE41, g_bSSE42; // leaf 1 ECX bits 0, 3, 19, 20 (Intel)
extern char g_szCpuName[64];                        // brand string or a name from the vendor tables
extern BYTE g_byCacheDescriptors[16];               // leaf 2 EAX, EBX, ECX, EDX (Intel family 6 path)
extern int g_nCpuMHz;                               // measured clock, whole MHz, truncated
extern int g_nLogicalPerPackage;                    // logical processors per physical package
extern int g_nPhysicalCpus;                         // processors; physical packages after an HT check
extern int g_nHTStatus;                             // 0..4, see CpuHTStatusText
extern int g_bCpuInfoValid;                         // 1 once CpuIdentify has completed

// The processor instructions, timers, priority and affinity calls the identification
// makes. The base class uses the real ones (CPUID, RDTSC, QueryPerformanceCounter, the
// current thread and process); tests override what they need to script.
class CpuPlatform {
  public:
    virtual ~CpuPlatform() = default;

    virtual bool HasCpuid();                                  // always true on x86-64
    virtual void Cpuid(unsigned nLeaf, unsigned anRegs[4]);   // EAX, EBX, ECX, EDX; ECX in = 0
    virtual DWORD ReadTscLow();                               // low 32 bits of RDTSC
    virtual bool QueryFrequency(LONGLONG *pllTicksPerSecond); // false: no high-resolution counter
    virtual LONGLONG QueryCounter();
    virtual int GetThreadPriority(); // THREAD_PRIORITY_ERROR_RETURN on failure
    virtual bool SetThreadPriority(int nPriority);
    virtual DWORD GetProcessorCount(); // GetSystemInfo's count
    virtual bool GetProcessAffinity(DWORD_PTR *pdwProcess, DWORD_PTR *pdwSystem);
    virtual bool SetProcessAffinity(DWORD_PTR dwMask);
    virtual void YieldSlice(); // Sleep(0)
};

// -1 when CPUID is unavailable (nothing changed), else 0 after identification, clock
// measurement and HyperThreading check.
int CpuIdentify();
int CpuIdentify(CpuPlatform &platform);

// The clock measured by the last CpuIdentify, whole MHz; 0 when it could not be measured.
int CpuGetMHz();

// "HyperThreading technology ..." text for a status 0..4 (any other reads as 4).
const char *CpuHTStatusText(int nStatus);

// The steps of CpuIdentify, open to tests.

// Drops leading spaces, then a clock figure ("2.80GHz", " 600 MHz") with the spaces in
// front of it and everything after it; a name with neither "MHz" nor "GHz" keeps its end.
void CpuCleanName(char *pszName);

// Measures the clock against the performance counter in passes of at least 1050 ticks
// at time-critical priority, until three readings agree within 3 MHz (at most 20
// passes). Returns cycles over microseconds of all passes, truncated; 0 without a
// counter. *pnPasses receives the passes run.
int CpuMeasureMHz(CpuPlatform &platform, int *pnPasses = nullptr);

// Writes g_nLogicalPerPackage and g_nPhysicalCpus and returns the HyperThreading
// status. On a capable processor the whole process is confined to one processor at a
// time while the initial APIC identifiers are read; the process mask is restored.
int CpuCheckHyperThreading(CpuPlatform &platform);
