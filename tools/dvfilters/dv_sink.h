// DvSinkFilter: the DV file sink of dv_filters.h, a CBaseFilter with one input pin.
//
// Locks, outermost first:
//   m_csFilter   the filter lock: state changes, options (changed only while stopped)
//   m_csReceive  Receive, EndOfStream, and the output file's open/close around a run
//   m_csStats    the counters and the hash list, so readers never wait out a stall
// A Receive that stalls or waits for the rate limit holds m_csReceive only; it waits on
// m_hAbort, which deactivation and BeginFlush set before they take m_csReceive.
#pragma once

#include "dv_filters.h"
#include "rate_pacer.h"

#include "base/comptr.h"

#include "base/filter.h"
#include "base/pins.h"

#include <memory>
#include <string>
#include <vector>

class DvSinkFilter;

class DvSinkInputPin final : public CBaseInputPin {
  public:
    DvSinkInputPin(DvSinkFilter *pFilter, HRESULT *phr);

    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override; // none offered
    HRESULT Active() override;
    HRESULT Inactive() override;

    STDMETHODIMP Receive(IMediaSample *pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

  private:
    // Waits up to ms; false when the wait was cut short by a stop or a flush.

    DvSinkFilter *const m_pOwner;
};

class DvSinkFilter final : public CBaseFilter, public IZvDvSink, public IZvDvSplitSink {
  public:
    static CUnknown *WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);
    DvSinkFilter(LPUNKNOWN pUnk, HRESULT *phr);
    ~DvSinkFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    int GetPinCount() override { return 1; }
    CBasePin *GetPin(int n) override { return n == 0 ? m_pPin.get() : nullptr; }

    // IZvDvSink
    STDMETHODIMP SetOutputFile(LPCWSTR pszPath) override;
    STDMETHODIMP SetRateLimit(double dFramesPerSecond) override;
    STDMETHODIMP SetStalls(LONG nEveryFrames, LONG nStallMs) override;
    STDMETHODIMP SetHashList(BOOL bKeep) override;
    STDMETHODIMP GetCounters(LONG *pnFrames, LONGLONG *pcbBytes, BOOL *pbEnded) override;
    STDMETHODIMP GetFrameInfo(LONG nIndex, ULONGLONG *pHash, REFERENCE_TIME *prtStart) override;
    STDMETHODIMP GetEndEvent(HANDLE *phEvent) override;

    // IZvDvSplitSink: with a plan, each file the plan names instead of the output file.
    STDMETHODIMP SetSplitPlan(IZvDvSplitPlan *pPlan) override;
    STDMETHODIMP GetSplitFiles(LONG *pnFiles) override;

  private:
    friend class DvSinkInputPin;

    struct FrameInfo {
        ULONGLONG hash;
        REFERENCE_TIME rtStart;
    };

    CCritSec m_csFilter{"DV sink filter"};
    CCritSec m_csReceive{"DV sink receive"};
    CCritSec m_csStats{"DV sink stats"};
    std::unique_ptr<DvSinkInputPin> m_pPin;

    // Options: guarded by m_csFilter, changed only while stopped (so Receive reads them freely).
    std::wstring m_path;
    ConsumerPace m_pace; // the stalls and the rate limit
    bool m_bKeepHashes = false;
    zv::ComPtr<IZvDvSplitPlan> m_pPlan; // null: one file, m_path

    // The run: guarded by m_csReceive.
    bool m_bActive = false;   // between Active and Inactive
    zv::UniqueHandle m_hFile; // the output file of this run
    LONG m_nAccepted = 0;     // frames accepted so far (the stall rhythm)
    LONGLONG m_nPlanned = 0;  // frames the split plan has placed (its frame numbers)

    // Read-outs: guarded by m_csStats.
    LONG m_nFrames = 0;
    LONGLONG m_cbBytes = 0;
    bool m_bEnded = false;
    LONG m_nSplitFiles = 0; // files begun at the split plan's word
    std::vector<FrameInfo> m_frames;

    zv::UniqueHandle m_hAbort; // manual reset: a stop or flush cuts waits short
    zv::UniqueHandle m_hEnd;   // manual reset: EndOfStream arrived
};
