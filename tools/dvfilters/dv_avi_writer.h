// DvAviWriterFilter: the DV AVI writer of dv_filters.h, a renderer with one input pin.
//
// Locks, outermost first:
//   m_csFilter   the filter lock: state changes, options (changed only while stopped)
//   m_csReceive  Receive, EndOfStream, and the file (DvAviFile) around a run
//   m_csStats    the read-outs, so a reader never waits out a write
#pragma once

#include "dv_avi_file.h"
#include "dv_filters.h"
#include "rate_pacer.h"

#include "base/comptr.h"
#include "base/filter.h"
#include "base/pins.h"

#include <memory>
#include <string>
#include <vector>

class DvAviWriterFilter;

class DvAviWriterInputPin final : public CBaseInputPin {
  public:
    DvAviWriterInputPin(DvAviWriterFilter *pFilter, HRESULT *phr);

    // Interleaved DV (dvsd) with a DVINFO block of either system; nothing else.
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override; // none offered
    HRESULT Active() override;
    HRESULT Inactive() override;

    STDMETHODIMP Receive(IMediaSample *pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

  private:
    // Waits up to rt100ns; false when the wait was cut short by a stop or a flush.

    DvAviWriterFilter *const m_pOwner;
};

class DvAviWriterFilter final : public CBaseFilter,
                                public IZvDvAviWriter,
                                public IFileSinkFilter,
                                public IZvDvSink,
                                public IZvDvSplitSink,
                                public IAMFilterMiscFlags {
  public:
    static CUnknown *WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);
    DvAviWriterFilter(LPUNKNOWN pUnk, HRESULT *phr);
    ~DvAviWriterFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    int GetPinCount() override { return 1; }
    CBasePin *GetPin(int n) override { return n == 0 ? m_pPin.get() : nullptr; }

    // An EndOfStream that came while paused completes at Run.
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IZvDvAviWriter
    STDMETHODIMP SetAviType(LONG nType) override;
    STDMETHODIMP GetAviType(LONG *pnType) override;
    STDMETHODIMP SetRiffLimit(LONGLONG cbRiff) override;
    STDMETHODIMP GetCounters(ZvDvAviCounters *pCounters) override;
    STDMETHODIMP GetEndEvent(HANDLE *phEvent) override;

    // IZvDvSink, so that a host that drives the DV sink drives this writer alike: the
    // output file (as SetFileName), the slow or bursty consumer, the hash list. Its
    // counters are the frames and bytes in the file (only what is on disk).
    STDMETHODIMP SetOutputFile(LPCWSTR pszPath) override;
    STDMETHODIMP SetRateLimit(double dFramesPerSecond) override;
    STDMETHODIMP SetStalls(LONG nEveryFrames, LONG nStallMs) override;
    STDMETHODIMP SetHashList(BOOL bKeep) override;
    STDMETHODIMP GetCounters(LONG *pnFrames, LONGLONG *pcbBytes, BOOL *pbEnded) override;
    STDMETHODIMP GetFrameInfo(LONG nIndex, ULONGLONG *pHash, REFERENCE_TIME *prtStart) override;

    // IZvDvSplitSink: with a plan, one AVI file per part, each a whole file of its own
    // (headers, indexes, the audio format of its first frame); the counters sum them.
    STDMETHODIMP SetSplitPlan(IZvDvSplitPlan *pPlan) override;
    STDMETHODIMP GetSplitFiles(LONG *pnFiles) override;

    // IFileSinkFilter, as the platform's file writer has it: the file each run writes
    // (created anew at every Pause from Stopped). The media type is kept, not used.
    STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR *ppszFileName, AM_MEDIA_TYPE *pmt) override;

    // IAMFilterMiscFlags: a renderer, so the graph waits for its EC_COMPLETE.
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  private:
    friend class DvAviWriterInputPin;

    // Copies the file's figures (and the finished parts') to the read-outs; caller holds
    // m_csReceive.
    void Snapshot(bool bEnded);
    // Creates m_file as path; caller holds m_csReceive.
    HRESULT CreatePart(const std::wstring &path);
    // Finishes m_file and adds its figures to the finished parts'; caller holds m_csReceive.
    HRESULT FinishPart();

    CCritSec m_csFilter{"DV AVI writer filter"};
    CCritSec m_csReceive{"DV AVI writer receive"};
    CCritSec m_csStats{"DV AVI writer stats"};
    std::unique_ptr<DvAviWriterInputPin> m_pPin;

    // Options: guarded by m_csFilter, changed only while stopped.
    std::wstring m_path;
    LONG m_nType = 2;
    std::uint64_t m_cbRiffLimit = DvAviFile::kDefaultRiffLimit;
    ConsumerPace m_pace; // the stalls and the rate limit
    bool m_bKeepHashes = false;
    zv::ComPtr<IZvDvSplitPlan> m_pPlan; // null: one file, m_path

    // The run: guarded by m_csReceive.
    bool m_bActive = false;
    bool m_bErrorPosted = false;
    dvgen::DvSystem m_system = dvgen::DvSystem::Ntsc; // from the connection type
    std::unique_ptr<DvAviFile> m_file;
    LONG m_nAccepted = 0;      // frames taken so far (the stall rhythm)
    LONGLONG m_nPlanned = 0;   // frames the split plan has placed
    LONGLONG m_nNoFile = 0;    // frames that came with no file open (counted as not written)
    ZvDvAviCounters m_parts{}; // the finished parts' figures (split plan)

    // Guarded by m_csStats.
    ZvDvAviCounters m_counters{};
    bool m_bCompletePending = false; // EndOfStream while not running: EC_COMPLETE at Run
    LONG m_nSplitFiles = 0;          // files begun at the split plan's word
    struct FrameInfo {
        ULONGLONG hash;
        REFERENCE_TIME rtStart;
    };
    std::vector<FrameInfo> m_frames; // frames the file took, when the hash list is kept

    zv::UniqueHandle m_hEnd;   // manual reset: the file is finished
    zv::UniqueHandle m_hAbort; // manual reset: a stop or flush cuts waits short
};
