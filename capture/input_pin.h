// ZVDVBufferInputPin: the filter's input pin. Owns the RAM double buffer, stores every
// frame that Receive is given, and runs the spill writer thread of each capture run.
//
// Locks: the pin lock handed to CBaseInputPin is the filter lock; Receive and the
// writer's final flush share m_ReceiveLock instead, so the end marker never waits for
// a state change. The double buffer passes between Receive and the writer by the two
// events only: m_hWriteEvent (auto reset) wakes the writer, m_hBufFreeEvent (manual
// reset) says the half handed over may be refilled.
#pragma once

#include "base/pins.h"

#include <atomic>

class ZVDVBuffer;

class ZVDVBufferInputPin : public CBaseInputPin {
public:
    ZVDVBufferInputPin(ZVDVBuffer *pFilter, CCritSec *pLock, HRESULT *phr);
    ~ZVDVBufferInputPin() override; // ends a writer still running, releases the halves

    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin *pReceivePin) override;

    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    STDMETHODIMP Receive(IMediaSample *pSample) override;
    STDMETHODIMP ReceiveCanBlock() override;

    // Stop request: the writer pushes its file, flushes the filling half, queues the
    // end marker and ends; Receive ignores every sample until the next Active.
    void RequestStop();

    // Fields the control interface and the output side use directly.
    ZVDVBuffer *const m_pOwner;
    std::atomic<LONG> m_bStop{0};
    std::atomic<LONG> m_bPauseCapture{0};
    std::atomic<LONG> m_bResumePending{0};
    std::atomic<LONG> m_nPauseTimecode{0};  // written under m_ReceiveLock
    std::atomic<LONG> m_nReceived{0};
    std::atomic<LONG> m_bDiscard{0};
    std::atomic<LONG> m_nFileIndex{0};
    std::atomic<LONG> m_lFrameSize{120000};
    DWORD m_nBufFrames = 64;                // frames per half; connection thread only

    // Manual-reset event, signalled while no spill writer of this pin runs: created
    // signalled, reset by Active before it starts the writer, set by the writer as its
    // very last act (after the end marker was queued or given up). The output pin's
    // worker waits on it beside the queue at shutdown, so it never waits for an end
    // marker that will not come.
    HANDLE m_hWriterEnded = nullptr;

private:
    static DWORD WINAPI ReceiveThread(LPVOID pv);
    void FlushData();
    HANDLE OpenSpillFile(); // INVALID_HANDLE_VALUE when it cannot be created

    CCritSec m_ReceiveLock{"receive"};
    CCritSec *const m_pReceiveLock = &m_ReceiveLock;
    BYTE *m_pWriteBuf = nullptr;   // half being filled; Receive (under m_ReceiveLock)
    BYTE *m_pFullBuf = nullptr;    // half handed to the writer
    LONG m_nFullFrames = 0;        // frames in m_pFullBuf at the hand-over
    LONG m_nActiveBuf = 0;         // 1 or 2: which half is being filled
    DWORD m_nFrames = 0;           // frames in the filling half
    HANDLE m_hBufFreeEvent = nullptr; // manual reset
    DWORD m_nSwitchFrames = 1;
    HANDLE m_hWriteEvent = nullptr;   // auto reset
    BYTE *m_pBuf1 = nullptr;
    BYTE *m_pBuf2 = nullptr;
    DWORD m_cbHalf = 0;               // bytes allocated per half
    HANDLE m_hWriterThread = nullptr; // the current run's writer
};
