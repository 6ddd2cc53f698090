// DvSourceFilter: the DV source of dv_filters.h, a CSource with one CSourceStream pin.
//
// Locks: the filter lock (CSource's m_cStateLock) guards the options and the source
// (file handle, clip, format, timecode index) and every state change. The options and
// the source change only while the filter is stopped, i.e. while no worker exists, so
// the worker reads them without the lock; it never takes the filter lock, since
// activation and deactivation hold it while they wait for the worker. The counters are
// atomics shared with the host's thread; the seek request and its callback are one
// pair under the seek lock, which the worker takes only to pick them up (never while it
// calls the callback or delivers).
#pragma once

#include "dv_filters.h"

#include "base/comptr.h"
#include "base/source.h"

#include "dv_clip.h"
#include "dv_format.h"

#include <atomic>
#include <memory>
#include <vector>

class DvSourceFilter;

class DvSourceStream final : public CSourceStream {
  public:
    DvSourceStream(DvSourceFilter *pFilter, HRESULT *phr);

    HRESULT GetMediaType(CMediaType *pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps) override;
    HRESULT FillBuffer(IMediaSample *pSample) override; // one frame at the current position

  protected:
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadStartPlay() override;
    HRESULT DoBufferProcessingLoop() override;

  private:
    // Waits until the QPC time due (100 ns units); true when a command arrived first.
    bool WaitUntil(LONGLONG due);
    // Live: a free buffer by the deadline. S_OK with a sample; S_FALSE when the deadline
    // passed; VFW_E_TIMEOUT when a command arrived; another failure from the allocator.
    HRESULT GetBufferBefore(LONGLONG deadline, IMediaSample **ppSample);
    // Time from tick 0 to tick k at the exact frame rate, and the QPC time (both 100 ns)
    // at which tick k is due.
    LONGLONG Offset(LONGLONG k) const;
    LONGLONG DueTime(LONGLONG k) const { return m_t0 + Offset(k); }
    void DropFrame();

    DvSourceFilter *const m_pOwner;
    // Worker thread only:
    LONGLONG m_k = 0;         // frame periods since the run began: sample time k * d
    LONGLONG m_nPosition = 0; // frame of the source delivered next
    LONGLONG m_t0 = 0;        // QPC time (100 ns) of tick 0 while anchored
    bool m_bAnchored = false; // m_t0 is valid (re-anchored after a live pause)
    bool m_bDiscontinuity = true;
};

class DvSourceFilter final : public CSource, public IZvDvSource2 {
  public:
    static CUnknown *WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);
    DvSourceFilter(LPUNKNOWN pUnk, HRESULT *phr);
    ~DvSourceFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    // Live mode: VFW_S_CANT_CUE while paused (no preroll; delivery waits for Run).
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE *State) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IZvDvSource
    STDMETHODIMP SetInputFile(LPCWSTR pszPath) override;
    STDMETHODIMP SetGeneratedClip(BOOL bPal, LONG nFrames, LONG nStartTimecode) override;
    STDMETHODIMP SetPace(ZvDvPace pace) override;
    STDMETHODIMP SetPaceRate(double dFramesPerSecond) override;
    STDMETHODIMP SetLive(BOOL bLive, LONG nDeadlineMs) override;
    STDMETHODIMP SeekToTimecode(LONG nPackedTimecode) override;
    STDMETHODIMP GetFormat(DVINFO *pInfo, LONG *pcbFrame, LONG *pnFrames) override;
    STDMETHODIMP GetCounters(LONG *pnDelivered, LONG *pnDropped) override;
    // IZvDvSource2
    STDMETHODIMP SeekToTimecodeNotify(LONG nPackedTimecode, IZvDvSeekCallback *pCallback) override;

  private:
    friend class DvSourceStream;

    // A change of source is refused while the pin is connected with another type.
    HRESULT CheckSourceChange(dvgen::DvSystem system, const dvgen::DvInfo &info) const;
    // Reads frame n of the source into pDst (m_cbFrame bytes). Worker thread.
    HRESULT ReadFrame(LONGLONG n, BYTE *pDst);
    // The pending seek's target (-1: none) and its callback, taken together; the worker's.
    LONGLONG TakeSeek(zv::ComPtr<IZvDvSeekCallback> *pCallback);
    // Sets or clears (-1) the pending seek with its callback; a replaced callback is
    // released uncalled (outside the seek lock).
    void SetSeek(LONGLONG nFrame, IZvDvSeekCallback *pCallback);

    DvSourceStream *m_pStream = nullptr; // owned by CSource's pin array, which deletes it

    // Guarded by the filter lock; fixed while active.
    zv::UniqueHandle m_hFile;               // the input file; invalid for the generated clip
    std::unique_ptr<dvgen::DvClip> m_pClip; // the generated clip; null for a file
    dvgen::DvSystem m_system = dvgen::DvSystem::Ntsc;
    LONG m_cbFrame = 120000;  // bytes per frame
    LONGLONG m_nFrames = 300; // frames in the source; 0: endless clip
    dvgen::DvInfo m_info = {};
    std::vector<LONG> m_vTimecodes; // packed timecode of each frame, -1: none (not for an endless clip)
    ZvDvPace m_pace = ZV_DVPACE_REALTIME;
    double m_dPaceFps = 0;  // frames a second when paced; <= 0: the stream's rate
    LONG m_nDeadlineMs = 0; // live deadline; <= 0: one frame period

    std::atomic<bool> m_bLive{false};              // written while stopped, read by GetState
    std::atomic<bool> m_bRunning{false};           // between Run and the next Pause or Stop
    zv::UniqueHandle m_hRunEvent;                  // auto reset: Run happened (wakes a live worker)
    CCritSec m_csSeek;                             // the seek lock
    LONGLONG m_nSeekFrame = -1;                    // pending rewind target frame; -1: none
    zv::ComPtr<IZvDvSeekCallback> m_pSeekCallback; // told when that seek takes effect
    std::atomic<LONG> m_nDelivered{0};
    std::atomic<LONG> m_nDropped{0};
};
