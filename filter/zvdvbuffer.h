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
// The two innermost locks are never held together, nor while calling out.
// The output pin's worker never takes the filter lock: activation and deactivation
// hold it while they wait for the worker's answers. For the same reason nothing a
// downstream callback may call on the worker's thread (QueryInterface, the control
// interface, the output pin's QueryAccept, EnumMediaTypes and ConnectionMediaType)
// waits for either of the two outer locks.
#pragma once

#include "ZVDVBuffer.h"
#include "base/source.h"
#include "filter/page_data.h"
#include "filter/run_settings.h"
#include "playback/handle_queue.h"

#include <ocidl.h>
#include <strmif.h>
#include <uuids.h>

#include <atomic>

class ZVDVBufferInputPin;
class ZVDVBufferOutputPin;

// The DV format block as it travels in FORMAT_DvInfo (eight 32-bit words).
struct ZvDvInfo {
    DWORD dwDVAAuxSrc;
    DWORD dwDVAAuxCtl;
    DWORD dwDVAAuxSrc1;
    DWORD dwDVAAuxCtl1;
    DWORD dwDVVAuxSrc;
    DWORD dwDVVAuxCtl;
    DWORD dwDVReserved[2];
};
static_assert(sizeof(ZvDvInfo) == 32, "DVINFO is 32 bytes");

constexpr int kZvPathChars = 260;   // spill base path, terminator included
constexpr int kZvRegKeyChars = 260; // settings key, terminator included
constexpr const char kZvRegKeyPrefix[] = "SOFTWARE\\Zelvora\\Common\\DVBuffer";
constexpr int kZvDefaultQueueCapacity = 1024; // spill files, unless "SetFileCount" says otherwise

// Builds the settings key for a host executable path: the prefix, a backslash and the
// file name without directory and extension, cut to fit 259 characters. Without a
// path (null or empty) or with an empty file name the key is the prefix alone, so that
// no value is ever read or written at the root of the hive.
void ZvBuildRegKey(const char *pszExePath, char (&szKey)[kZvRegKeyChars]);
// The running executable's settings key, the one the filter reads: ZvBuildRegKey over
// the executable's ANSI path (a name outside ASCII names the key the ANSI registry calls
// open; a path that does not fit 1023 characters gives the prefix alone). The wide one
// is that same key widened as those calls widen it (CP_ACP), for the wide registry calls.
void ZvBuildHostRegKey(char (&szKey)[kZvRegKeyChars]);
void ZvBuildHostRegKey(wchar_t (&wszKey)[kZvRegKeyChars]);

class ZVDVBuffer : public CSource,
                   public IZVDVBuffer4,
                   public IAMDroppedFrames,
                   public ISpecifyPropertyPages,
                   public IZVDVBufferPageData2 {
  public:
    // The class factory's create function.
    static CUnknown *WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

    ZVDVBuffer(LPUNKNOWN pUnk, HRESULT *phr);
    ~ZVDVBuffer() override;

    DECLARE_IUNKNOWN
    // The four custom identifiers give IZVDVBuffer4; IAMDroppedFrames, ISpecifyPropertyPages and the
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
    // The value of a run setting (a name of kZvRunSettings) that a run starting now
    // uses: the object's own, else the host's registry value (negative: none), else
    // the default; -1 for an unknown name. Reads the registry: not for Receive.
    LONG RunSetting(const char *pszName) const;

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
    void GetFileName(wchar_t (&wsz)[kZvPathChars]) const;
    // Empties m_FileQueue and closes the handles it dropped, deleting their files.
    // No thread may be inside the queue meanwhile (the filter is stopped, or the run
    // has delivered its end marker).
    void ResetQueue();
    // Posts m_uNotifyMsg to m_hNotifyWnd with both parameters 0.
    void PostEndNotification() const;
    // For tests: true when the calling thread holds one of the filter's locks (the
    // run-state lock, the filter lock, the path's, the media type's, the input pin's).
    bool CallerHoldsALock() const;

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
