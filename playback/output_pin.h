// ZVDVBufferOutputPin: the filter's output pin. Its worker thread pops spill files from
// the filter's queue, reads one frame per sample and delivers them with continuous
// time stamps; it never takes the filter lock.
//
// Shutdown never waits for ever: every wait for a spill file also wakes on a pending
// command (CAMThread::GetRequestHandle; with the RAM tier, the tier's event, which
// OnCommandPosted sets), and OnThreadDestroy waits only for what the
// input pin's spill writer still owes (the input pin's m_hWriterEnded).
#pragma once

#include "ZVDVBuffer.h"
#include "base/handles.h"
#include "base/source.h"
#include "playback/playback_owner.h"
#include "run/run.h"

#include <atomic>
#include <cstdint>

class CpuUsage;

class ZVDVBufferOutputPin : public CSourceStream {
  public:
    // pFilter is the filter object, pOwner its face to this pin, pRun the run's shared
    // state it owns; all three outlive the pin.
    ZVDVBufferOutputPin(CSource *pFilter, ZvPlaybackOwner *pOwner, ZvRun *pRun, HRESULT *phr);
    // Waits for the monitor's creation, destroys it once, closes a spill file still open.
    ~ZVDVBufferOutputPin() override;

    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pmt) override;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps) override;
    HRESULT FillBuffer(IMediaSample *pSample) override;

    // Exit request from the filter's Pause: delivery ends at its next pass. Takes no lock.
    void RequestExit()
    {
        m_bExit.store(1);
        m_Run.m_Tier.Wake(); // a worker waiting for the tier's next frame sees it now
    }

    // Replaces the load monitor (taking ownership) once its creation has finished; for
    // tests that need a load the platform cannot produce. Only while no worker runs.
    void UseLoadMonitor(CpuUsage *pMonitor);

    // Frame duration in 100 ns units for the DV video source pack dwDVVAuxSrc: 333667
    // for the 60-field system, 400000 for the 50-field one (signal types 0..2);
    // rtCurrent for any other value.
    static REFERENCE_TIME FrameDurationFor(DWORD dwDVVAuxSrc, REFERENCE_TIME rtCurrent);
    // Delivery thread priority chosen from the performance settings and the clock.
    static int DeliveryPriority(int bDisableAutoPerformance, int nPerformanceLevel, int nCpuMHz);
    // True when the loop must hold back for processor load: throttling enabled, capture
    // not paused and a load above 90 percent.
    static bool ShouldThrottle(DWORD bThrottle, LONG bPauseCapture, int nLoad)
    {
        return bThrottle != 0 && bPauseCapture == 0 && nLoad > 90;
    }

    REFERENCE_TIME FrameDuration() const { return m_rtFrameDuration; } // set by OnThreadCreate

    ZvPlaybackOwner *const m_pOwner;
    // The run's figures: the worker counts what it delivers and what it throws away.
    ZvRun &m_Run;
    // Samples filled (the run's figures count the ones accepted downstream). Incremented
    // by the worker; cleared by ResetBuffer (any thread, no lock: a count only); read by
    // GetFrameCounts on any thread and by the worker.
    std::atomic<LONG> m_nDelivered{0};
    // Load throttling enabled. Set by the worker's OnThreadCreate at each activation,
    // cleared by the spill writer thread at the end of its final flush (the run's last
    // frames are queued, so delivery no longer holds back for load); read by the worker
    // before each delivery. A clear that lands between a load test and its hold-back
    // costs one pass of 10 ms at most.
    std::atomic<DWORD> m_bThrottle{0};

    // What the delivery loop's passes did, for tests and diagnostics to read (the
    // trace says the same, but only while tracing is on). Written by the worker only,
    // never reset: a reader compares counts it took itself.
    std::atomic<LONG> m_nHeldBackPasses{0};  // held back 10 ms for processor load
    std::atomic<LONG> m_nQueueWaitsBegun{0}; // FillBuffer went into the queue's wait for a spill file
    std::atomic<LONG> m_nQueueWaitsEnded{0}; // ... and came out (a file, the end marker or a command)
    std::atomic<LONG> m_nUnfilledPasses{0};  // FillBuffer filled no sample (E_NOTIMPL): a file opened
                                             // or used up, or a command woke the queue's wait
    std::atomic<LONG> m_nEndMarkersMet{0};   // FillBuffer met the end marker (S_FALSE): delivery ended
    // With the RAM tier: sleeps begun on the tier's event, and the times work (a frame,
    // a queue item, a command or the exit request) was found after a sleep that ended
    // by its guard limit: a source of work that did not set the event (or, rarely, one
    // that came just as the limit ran out).
    std::atomic<LONG> m_nTierWaits{0};
    std::atomic<LONG> m_nTierWakesMissed{0};

  private:
    // The worker's: whether its last sleep on the tier's event was short (frames come
    // fast), so that its next wait looks again for a while first; QPC ticks per us.
    bool m_bTierSpin = false;
    LONGLONG m_nQpcPerUs = 1;

  protected:
    DWORD ThreadProc() override;
    HRESULT DoBufferProcessingLoop() override;
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadDestroy() override;
    HRESULT OnThreadStartPlay() override;
    void OnCommandPosted() override; // wakes a worker waiting on the RAM tier's event

  private:
    static DWORD WINAPI CreateMonitorThread(LPVOID pv);
    bool LoadTooHigh();   // one GetLoad at most
    void NotifyEndOnce(); // the host's end notification, once per activation
    // Closes m_hFile (deleting its spill file); the frames it still held count as
    // discarded for dwReason.
    void CloseOpenFile(DWORD dwReason);
    // The run's figures for a spill file about to be closed here after nRead of its frames
    // were read: the rest counts as discarded for dwReason.
    void CountFileClosed(HANDLE hFile, uint64_t nRead, DWORD dwReason);
    void DrainQueue(); // closes every queued spill file up to the end marker
    // The queue item popped and held while the RAM tier's frames before it go first:
    // closed unread (a file) or taken as seen (the end marker).
    void DropHeldItem(DWORD dwReason);
    // FillBuffer's part for the RAM tier and the queue: the next frame of the tier when
    // it comes now (S_OK, the sample filled), else the next queue item made current
    // (E_NOTIMPL: opened, or the wait woke; S_FALSE: the end marker).
    HRESULT NextSource(IMediaSample *pSample);
    // NextSource's wait while the RAM tier is in the run (see output_pin.cpp).
    HRESULT WaitForTierOrItem(IMediaSample *pSample, JHandleQueue::PopResult *pr, HANDLE *ph);
    // Fills pSample with the tier frame pFrame (run frame nFrameNo) and takes it out.
    HRESULT FillFromTier(IMediaSample *pSample, const BYTE *pFrame, uint64_t nFrameNo);
    // The sample's buffer for one frame: its pointer, the length set. A failure is the
    // run's failure (see FillBuffer).
    HRESULT PrepareSample(IMediaSample *pSample, BYTE **ppData);
    void StampSample(IMediaSample *pSample);
    void CountDelivered();                  // the sample just filled was accepted downstream
    void CountRefusedFrame(DWORD dwReason); // ... or refused: its frame counts as discarded
    void WaitForMonitor();                  // joins the monitor-creation thread

    zv::UniqueHandle m_hFile;       // spill file being read; worker only, and the
                                    // destructor once no worker runs
    uint64_t m_nFileFramesRead = 0; // frames read from m_hFile so far; as m_hFile
    // Why the files still open or queued at the worker's end are thrown away: the graph's
    // stop, unless delivery ended because downstream refused a sample or a sample could
    // not be filled. A ZVDVBUFFER_DISCARD_* value; set by OnThreadCreate and the loop;
    // worker only.
    DWORD m_dwEndReason = ZVDVBUFFER_DISCARD_STOPPED;
    REFERENCE_TIME m_rtFrameDuration = 333667; // 100 ns units; worker only
    REFERENCE_TIME m_rtNext = 0;               // 100 ns units; worker only
    // Exit request. Set by RequestExit (the filter's Pause, under the filter lock);
    // cleared by the worker's OnThreadCreate, during Active's CMD_INIT, before any
    // RequestExit of that activation can come; read by the worker before each delivery.
    std::atomic<LONG> m_bExit{0};
    CpuUsage *m_pCpuUsage = nullptr;       // published before m_bCpuUsageReady
    std::atomic<LONG> m_bEndOfStream{0};   // notification posted in this activation
    std::atomic<LONG> m_bCpuUsageReady{0}; // release on store, acquire on load
    zv::UniqueHandle m_hMonitorThread;     // kept so the destructor can wait for it
    bool m_bEndMarkerSeen = false;         // this activation popped the null marker; worker only
    // The order of the RAM tier's frames against the queue's items (see run/ram_tier.h):
    // the items popped in this activation, and the last one when it was popped but
    // waits behind tier frames (held: a spill file, or null for the end marker). Worker
    // only; cleared by OnThreadCreate.
    uint64_t m_nItemsTaken = 0;
    bool m_bHeld = false;
    HANDLE m_hHeld = nullptr;
    // The last sample filled came from the tier (its frame number, for the drop list
    // when downstream refuses it). Worker only.
    bool m_bLastFromTier = false;
    uint64_t m_nLastTierFrameNo = 0;
};
