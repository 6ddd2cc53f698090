// ZVDVBufferOutputPin: the filter's output pin. Its worker thread pops spill files from
// the filter's queue, reads one frame per sample and delivers them with continuous
// time stamps; it never takes the filter lock.
#pragma once

#include "base/source.h"

#include <atomic>

class ZVDVBuffer;
class CpuUsage;

class ZVDVBufferOutputPin : public CSourceStream {
public:
    ZVDVBufferOutputPin(ZVDVBuffer *pFilter, HRESULT *phr);
    ~ZVDVBufferOutputPin() override; // waits for the monitor's creation, destroys it once

    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pmt) override;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps) override;
    HRESULT FillBuffer(IMediaSample *pSample) override;

    // Exit request from the filter's Pause: delivery ends at its next pass.
    void RequestExit() { m_bExit.store(1); }

    ZVDVBuffer *const m_pOwner;
    std::atomic<LONG> m_nDelivered{0}; // samples filled; cleared only by ResetBuffer
    std::atomic<DWORD> m_bThrottle{0}; // load throttling enabled

protected:
    DWORD ThreadProc() override;
    HRESULT DoBufferProcessingLoop() override;
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadDestroy() override;
    HRESULT OnThreadStartPlay() override;

private:
    static DWORD WINAPI CreateMonitorThread(LPVOID pv);

    HANDLE m_hFile = nullptr;                 // spill file being read; worker only
    REFERENCE_TIME m_rtFrameDuration = 333667; // 100 ns units; worker only
    REFERENCE_TIME m_rtNext = 0;              // worker only
    std::atomic<LONG> m_bExit{0};
    CpuUsage *m_pCpuUsage = nullptr;          // published before m_bCpuUsageReady
    std::atomic<LONG> m_bEndOfStream{0};
    std::atomic<LONG> m_bCpuUsageReady{0};    // release on store, acquire on load
    HANDLE m_hMonitorThread = nullptr;        // kept so the destructor can wait for it
};
