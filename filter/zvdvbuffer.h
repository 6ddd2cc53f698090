// ZVDVBuffer: the filter object. Owns both pins, the spill-file queue, the DV media
// type, the spill base path and the settings read at construction.
//
// Locks, outermost first:
//   m_csRunState                          Stop, Pause and Run; ResetBuffer only tries it
//   m_cStateLock (CSource's filter lock)  state changes, media-type checks
//   input pin's receive lock              Receive and the writer's final flush
//   m_csFileName                          the spill base path, read and written whole
//   m_csMediaType                         innermost: a copy of m_mt and m_DVInfo
//   JHandleQueue's own lock               innermost: one index update
//   each CLocalEvent's SRW lock           innermost: the input pin's hand-over events
//                                         (Set, Reset, a wait's checks), taken under the
//                                         receive lock by Receive and alone by the writer
// The innermost locks are never held together, nor while calling out (a CLocalEvent
// wakes its waiters after it has released its lock; a waiter sleeps on the condition
// variable, which releases it).
// The output pin's worker never takes the filter lock: activation and deactivation
// hold it while they wait for the worker's answers. For the same reason nothing a
// downstream callback may call on the worker's thread (QueryInterface, the control
// interface, the output pin's QueryAccept, EnumMediaTypes and ConnectionMediaType)
// waits for either of the two outer locks.
#pragma once

#include "ZVDVBuffer.h"
#include "base/int_reg.h"
#include "base/source.h"
#include "capture/capture_owner.h"
#include "filter/page_data.h"
#include "playback/handle_queue.h"
#include "playback/playback_owner.h"
#include "run/run.h"
#include "run/run_settings.h"

#include <ocidl.h>
#include <strmif.h>
#include <uuids.h>

#include <atomic>

class ZVDVBufferInputPin;
class ZVDVBufferOutputPin;

constexpr int kZvDefaultQueueCapacity = 1024; // spill files, unless "SetFileCount" says otherwise

class ZVDVBuffer : public CSource,
                   public IZVDVBuffer5,
                   public IAMDroppedFrames,
                   public ISpecifyPropertyPages,
                   public IZVDVBufferPageData2,
                   public ZvCaptureOwner,
                   public ZvPlaybackOwner {
  public:
    // The class factory's create function.
    static CUnknown *WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

    ZVDVBuffer(LPUNKNOWN pUnk, HRESULT *phr);
    ~ZVDVBuffer() override;

    DECLARE_IUNKNOWN
    // The five custom identifiers give IZVDVBuffer5; IAMDroppedFrames, ISpecifyPropertyPages and the
    // property page's IZVDVBufferPageData their own; IBaseFilter, IMediaFilter and IPersist go to
    // CSource; everything else only IUnknown (no IAMovieSetup).
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    int GetPinCount() override { return 2; }
    CBasePin *GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IZVDVBuffer2 (filter/control.cpp)
    STDMETHODIMP SetFileName(const char *pszFileName) override;
    STDMETHODIMP StopCapture() override;
    STDMETHODIMP PauseCapture() override;
    STDMETHODIMP ResumeCapture() override;
    STDMETHODIMP SetNotifyWindow(HWND hWnd, UINT uMsg) override;
    STDMETHODIMP SetNotifyWindow2(HWND hWnd, UINT uMsg) override;
    STDMETHODIMP GetFrameCounts(LONG *pnReceived, LONG *pnDelivered) override;
    STDMETHODIMP ResetBuffer() override;
    STDMETHODIMP SetDiscard(LONG bDiscard) override;
    STDMETHODIMP SetFileNameW(const WCHAR *pwszFileName) override;
    // IZVDVBuffer3 (filter/control.cpp): reads the input pin's ZvRunStats, no lock.
    STDMETHODIMP GetStatistics(ZVDVBUFFER_STATS *pStats) override;
    // IZVDVBuffer4 (filter/run_settings.cpp): the object's own run settings, no lock.
    STDMETHODIMP SetRunSetting(const WCHAR *pwszName, LONG nValue) override;
    STDMETHODIMP GetRunSetting(const WCHAR *pwszName, LONG *pnValue) override;
    // IZVDVBuffer5 (filter/control.cpp): copies of the run's ZvRunTape lists, under the
    // tape's own lock only (never the filter's or the receive lock).
    STDMETHODIMP GetSegments(ULONG nFirst, ULONG nCount, ZVDVBUFFER_SEGMENT *paSegments, ULONG *pnCopied,
                             ULONG *pnTotal) override;
    STDMETHODIMP GetDamagedFrames(ULONG nFirst, ULONG nCount, ZVDVBUFFER_DAMAGED_FRAME *paFrames,
                                  ULONG *pnCopied, ULONG *pnTotal) override;
    // The value of a run setting (a name of kZvRunSettings) that a run starting now
    // uses: the object's own, else the host's registry value (negative: none), else
    // the default; -1 for an unknown name. Reads the registry: not for Receive.
    LONG RunSetting(const char *pszName) const override;

    // IAMDroppedFrames (filter/control.cpp): the buffer's own losses (both halves full,
    // failed spill writes, hand-overs the disk guard held back, frames discarded from the
    // spill files when delivery ended first) among the frames the run offered to the
    // store. GetDroppedInfo gives the run's first 256 of them, ascending.
    STDMETHODIMP GetNumDropped(long *plDropped) override;
    STDMETHODIMP GetNumNotDropped(long *plNotDropped) override;
    STDMETHODIMP GetDroppedInfo(long lSize, long *plArray, long *plNumCopied) override;
    STDMETHODIMP GetAverageFrameSize(long *plAverageSize) override;

    // ISpecifyPropertyPages (filter/page_support.cpp): the one page, CLSID_ZVDVBufferPage.
    STDMETHODIMP GetPages(CAUUID *pPages) override;

    // IZVDVBufferPageData (filter/page_support.cpp): what the page reads beside the
    // statistics; no method waits for a lock other than m_csFileName.
    STDMETHODIMP GetSpillPath(WCHAR *pwsz, UINT cch) override;
    STDMETHODIMP_(FILTER_STATE) GetRunState() override;
    STDMETHODIMP_(DWORD) GetBufferFrames() override;
    STDMETHODIMP_(LONG) GetFrameSize() override;
    STDMETHODIMP_(LONG) GetDiscard() override;
    STDMETHODIMP_(LONG) GetDvSystem() override;

    // Copies the spill base path as a whole (never half old, half new).
    void GetFileName(wchar_t (&wsz)[kZvPathChars]) const override;

    // ZvCaptureOwner, the input pin's face of the filter (filter/pin_owner.cpp).
    const char *SettingsKey() const override { return m_szRegKey; }
    void SetInputType(const CMediaType &mt, LONG lSize) override;
    void ReconnectStaleOutput(LONG lFrameSize) override;
    CBaseOutputPin *OutputPin() const override;
    bool PushSpillFile(HANDLE hFile, HANDLE hAbort) override { return m_FileQueue.Push(hFile, hAbort); }
    void EndLoadThrottle() override;

    // ZvPlaybackOwner, the output pin's face of the filter (filter/pin_owner.cpp).
    void CopyMediaType(CMediaType *pmt, ZvDvInfo *pDvInfo) const override;
    LONG FrameSize() const override { return m_lFrameSize.load(); }
    JHandleQueue &FileQueue() override { return m_FileQueue; }
    HANDLE WriterEndedEvent() const override;
    bool CaptureStopRequested() const override;
    void RequestCaptureStop() override;
    bool IsCapturePaused() const override;
    void ReadStoredFrames(uint64_t nAtMost) override;
    Performance PerformanceSettings() const override
    {
        return Performance{m_bDisableAutoPerformance, m_nPerformanceLevel, m_nCpuMHz};
    }

    // Empties m_FileQueue and closes the handles it dropped, deleting their files.
    // No thread may be inside the queue meanwhile (the filter is stopped, or the run
    // has delivered its end marker).
    void ResetQueue();
    // Posts m_uNotifyMsg to m_hNotifyWnd with both parameters 0.
    void PostEndNotification() const override;
    // For tests: true when the calling thread holds one of the filter's locks (the
    // run-state lock, the filter lock, the path's, the media type's, the input pin's).
    bool CallerHoldsALock() const;

    // The capture run's shared state, handed to both pins at their construction (see
    // ZvRun for each field's rule). Declared before the pins' pointers; it outlives
    // both pins, which the destructor ends.
    ZvRun m_Run;

    // Shared with the pins (see each field's comment for its guard). Both pointers are
    // set by the constructor and stay until the destructor, which ends the pins.
    ZVDVBufferInputPin *m_pInputPin = nullptr; // owned: the destructor deletes it
    // Owned by CSource's pin array, as every CSourceStream is (its constructor adds it
    // there); the destructor has CSource delete it early, while the members it uses
    // still exist.
    ZVDVBufferOutputPin *m_pOutputPin = nullptr;
    std::atomic<HWND> m_hNotifyWnd{nullptr}; // set by the host, read by the worker
    std::atomic<UINT> m_uNotifyMsg{0};
    std::atomic<HWND> m_hNotifyWnd2{nullptr}; // stored only
    std::atomic<UINT> m_uNotifyMsg2{0};
    char m_szRegKey[kZvRegKeyChars] = {};              // written by the constructor only
    JHandleQueue m_FileQueue{kZvDefaultQueueCapacity}; // its own lock
    // The DV media type both pins share. Written (by the unconnected input pin's type
    // check) holding the filter lock and m_csMediaType; read holding either, so the
    // output pin answers with m_csMediaType alone.
    mutable CCritSec m_csMediaType{"media type"};
    CMediaType m_mt;                        // no format block: that is m_DVInfo
    ZvDvInfo m_DVInfo = {};                 // the DV format block
    std::atomic<LONG> m_lFrameSize{120000}; // bytes per frame; written with m_mt
    int m_bDisableAutoPerformance = 0;      // written by the constructor only
    int m_nPerformanceLevel = 0;            // written by the constructor only
    int m_nCpuMHz = 0;                      // written by the constructor only
    // The object's own run settings, by their index in kZvRunSettings; -1 for none.
    // Written by SetRunSetting on any thread, read by RunSetting (the input pin's
    // Active, GetRunSetting); each is a value of its own, so no order is needed.
    std::atomic<LONG> m_anRunSettings[kZvRunSettingCount];

  private:
    void ReadSettings();
    // Pause's work under m_csRunState and the filter lock (Pause, and Run from stopped).
    HRESULT PauseLocked();

    // Serialises Stop, Pause and Run with the whole reset of ResetBuffer, which only
    // tries it (it may be called on the output worker's thread while Stop waits for
    // that thread). Recursive: the base Run may call Pause.
    mutable CCritSec m_csRunState{"run state"};

    mutable CCritSec m_csFileName{"spill base path"};
    wchar_t m_wszFileName[kZvPathChars] = L"d:\\Default.dat"; // guarded by m_csFileName
};
