/*
 * Takes DV frames from an upstream pin and appends their bytes unchanged to one file, or to a
 * series of files that a split plan names, while keeping counters and, on request, a hash per
 * frame. Options are set on the stopped filter; Active then opens the run and clears the
 * read-outs. Each Receive passes through the pace, the plan, the write and the statistics in that
 * order, all under the receive lock. EndOfStream signals the end event, and Inactive closes the
 * file. The read-outs stay readable after a stop, until the next Active.
 */
#include "dv_sink.h"

#include "dv_format.h"
#include "split_plan.h"

#include "base/result.h"
#include "base/trace.h"

#include <uuids.h>
#include <vfwmsgs.h>

#include <evcode.h>

#include <algorithm>
#include <new>

// ---------------------------------------------------------------------------------------
// DvSinkInputPin

DvSinkInputPin::DvSinkInputPin(DvSinkFilter *pFilter, HRESULT *phr)
    : CBaseInputPin(L"DV sink input", pFilter, &pFilter->m_csFilter, phr, L"Input"), m_pOwner(pFilter)
{
}

// DV in either of its DirectShow forms (interleaved stream, or video-only dvsd).
HRESULT DvSinkInputPin::CheckMediaType(const CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    // Only major type and subtype decide. The format block is not examined, so 525-line and
    // 625-line DV both connect.
    const bool major = *pmt->Type() == MEDIATYPE_Interleaved || *pmt->Type() == MEDIATYPE_Video;
    return major && *pmt->Subtype() == MEDIASUBTYPE_dvsd ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The pin has no preferred types, so a connection depends on the types the upstream pin proposes.
HRESULT DvSinkInputPin::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT DvSinkInputPin::Active()
{
    DvSinkFilter *const f = m_pOwner;
    // Inactive leaves this manual-reset event set; without the reset, the first wait of the new
    // run would end at once.
    ResetEvent(f->m_hAbort.Get());
    ResetEvent(f->m_hEnd.Get());
    CAutoLock lock(&f->m_csReceive);
    f->m_hFile.Reset();
    f->m_nPlanned = 0;
    // With a plan, no file is opened here: Receive opens the first one when the plan begins a
    // part. With neither path nor plan the handle stays null, and frames are only counted and
    // hashed.
    if (!f->m_path.empty() && !f->m_pPlan) {
        // CREATE_ALWAYS empties an existing file, so each activation starts the output afresh.
        // Other processes may read it during the run, but not write to it.
        f->m_hFile.Reset(CreateFileW(f->m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f->m_hFile) {
            const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
            ZvTrace("[DvSink] cannot create %ls: 0x%08lx\n", f->m_path.c_str(),
                    static_cast<unsigned long>(hr));
            return hr;
        }
    }
    f->m_pace.Start();
    f->m_nAccepted = 0;
    {
        CAutoLock stats(&f->m_csStats);
        f->m_nFrames = 0;
        f->m_cbBytes = 0;
        f->m_bEnded = false;
        f->m_nSplitFiles = 0;
        f->m_frames.clear();
    }
    // Set only after the file is open and the counters are reset; until then Receive and
    // EndOfStream answer VFW_E_WRONG_STATE.
    f->m_bActive = true;
    return CBaseInputPin::Active();
}

HRESULT DvSinkInputPin::Inactive()
{
    DvSinkFilter *const f = m_pOwner;
    // Cut a stall short first: the Receive that sits in it holds m_csReceive.
    SetEvent(f->m_hAbort.Get());
    {
        CAutoLock lock(&f->m_csReceive);
        // Getting the lock means that a running Receive has left. Clearing the flag turns later
        // ones away before they could touch the closed file.
        f->m_bActive = false;
        f->m_hFile.Reset();
    }
    return CBaseInputPin::Inactive();
}

STDMETHODIMP DvSinkInputPin::Receive(IMediaSample *pSample)
{
    DvSinkFilter *const f = m_pOwner;
    CAutoLock lock(&f->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // S_FALSE, the base class's answer during a flush, goes upstream unchanged, as do failures.
    if (hr != S_OK)
        return hr;
    if (!f->m_bActive)
        return VFW_E_WRONG_STATE;

    // The bursty and the slow consumer: a stall before the N-th, 2N-th, ... frame, and
    // no faster than the rate limit.
    if (!f->m_pace.WaitForNext(f->m_nAccepted, f->m_hAbort.Get()))
        return IsFlushing() ? S_FALSE : VFW_E_WRONG_STATE;

    BYTE *p = nullptr;
    RETURN_IF_FAILED(pSample->GetPointer(&p));
    const long cb = pSample->GetActualDataLength();
    if (f->m_pPlan) {
        // The plan places every frame before it is written: a frame that begins a new
        // part closes the current file and goes first into the next one.
        bool bNew = false;
        std::wstring name;
        hr = AskSplitPlan(f->m_pPlan.Get(), f->m_nPlanned, f->m_hAbort.Get(), &bNew, &name);
        // S_FALSE means that the wait for the plan was cut short. A flush is told apart from a
        // stop by the base class's flushing flag.
        if (hr == S_FALSE)
            return IsFlushing() ? S_FALSE : VFW_E_WRONG_STATE;
        if (FAILED(hr)) {
            f->NotifyEvent(EC_ERRORABORT, hr, 0);
            return hr;
        }
        // Counts placements, not writes: the number moves on as soon as the plan has answered, so
        // the plan sees 0, 1, 2, ... within a run.
        ++f->m_nPlanned;
        if (bNew) {
            // The new file is created before Reset closes the old one, so both are open for a
            // moment. The plan must therefore name a different file, as the old handle does not
            // share write access.
            f->m_hFile.Reset(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!f->m_hFile) {
                const DWORD dw = GetLastError();
                hr = HRESULT_FROM_WIN32(dw != ERROR_SUCCESS ? dw : ERROR_WRITE_FAULT);
                ZvTrace("[DvSink] cannot create %ls: 0x%08lx\n", name.c_str(),
                        static_cast<unsigned long>(hr));
                f->NotifyEvent(EC_ERRORABORT, hr, 0);
                return hr;
            }
            CAutoLock stats(&f->m_csStats);
            ++f->m_nSplitFiles;
        }
    }
    if (f->m_hFile) {
        DWORD written = 0;
        BOOL bOk = WriteFile(f->m_hFile.Get(), p, static_cast<DWORD>(cb), &written, nullptr);
        // For example, with cb = 120000 and written = 50000, the second call writes the remaining
        // 70000 bytes from p + 50000. If it takes only 20000, written becomes 70000, the frame
        // counts as failed, and those 70000 bytes are cut off below.
        if (bOk && written < static_cast<DWORD>(cb)) {
            // A short write that succeeded says no why: the rest, tried once, does (a
            // full volume answers with its disk-full error).
            DWORD more = 0;
            bOk = WriteFile(f->m_hFile.Get(), p + written, static_cast<DWORD>(cb) - written, &more, nullptr);
            written += more;
            if (bOk && written < static_cast<DWORD>(cb)) {
                bOk = FALSE;
                SetLastError(ERROR_DISK_FULL);
            }
        }
        if (!bOk) {
            // The error goes with EC_ERRORABORT, so that the host can say it in words.
            const DWORD dw = GetLastError();
            // An error code of 0 would turn into S_OK and report the failed write as a success,
            // hence the substitute.
            hr = HRESULT_FROM_WIN32(dw != ERROR_SUCCESS ? dw : ERROR_WRITE_FAULT);
            // The part of the frame that was written is cut off again, so the file ends
            // with the last whole frame.
            if (written > 0) {
                LARGE_INTEGER back;
                back.QuadPart = -static_cast<LONGLONG>(written);
                if (SetFilePointerEx(f->m_hFile.Get(), back, nullptr, FILE_CURRENT))
                    SetEndOfFile(f->m_hFile.Get());
            }
            ZvTrace("[DvSink] write failed 0x%08lx\n", static_cast<unsigned long>(hr));
            f->NotifyEvent(EC_ERRORABORT, hr, 0);
            return hr;
        }
    }
    // Reached only by frames that were written or needed no file; the pace takes its stall rhythm
    // from this count.
    ++f->m_nAccepted;

    CAutoLock stats(&f->m_csStats);
    ++f->m_nFrames;
    f->m_cbBytes += cb;
    if (f->m_bKeepHashes) {
        // A start time of -1 marks a sample without a time stamp.
        REFERENCE_TIME tStart = -1, tStop = -1;
        if (FAILED(pSample->GetTime(&tStart, &tStop)))
            tStart = -1;
        // push_back can throw when memory runs out, and no exception may leave a COM method.
        try {
            f->m_frames.push_back({dvgen::Fnv1a64(p, static_cast<size_t>(cb)), tStart});
        }
        catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

STDMETHODIMP DvSinkInputPin::EndOfStream()
{
    DvSinkFilter *const f = m_pOwner;
    CAutoLock lock(&f->m_csReceive); // after the last Receive
    if (!f->m_bActive)
        return VFW_E_WRONG_STATE;
    ZvTrace("[DvSink] EndOfStream after %ld frames\n", f->m_nAccepted);
    {
        CAutoLock stats(&f->m_csStats);
        f->m_bEnded = true;
    }
    // Signalled after m_bEnded is set, so a thread woken by the event already reads the end from
    // GetCounters.
    SetEvent(f->m_hEnd.Get());
    return S_OK;
}

STDMETHODIMP DvSinkInputPin::BeginFlush()
{
    // The base class raises its flushing flag first. A Receive woken by the abort event then finds
    // IsFlushing() true and returns S_FALSE instead of an error.
    HRESULT hr = CBaseInputPin::BeginFlush();
    SetEvent(m_pOwner->m_hAbort.Get());
    return hr;
}

STDMETHODIMP DvSinkInputPin::EndFlush()
{
    {
        CAutoLock lock(&m_pOwner->m_csReceive); // the flushed Receive has left
        // Done before the base class ends the flush: new samples are still refused here, so none
        // can meet an abort event that is still set.
        ResetEvent(m_pOwner->m_hAbort.Get());
    }
    return CBaseInputPin::EndFlush();
}

// ---------------------------------------------------------------------------------------
// DvSinkFilter

CUnknown *WINAPI DvSinkFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    HRESULT hr = S_OK;
    auto *p = new (std::nothrow) DvSinkFilter(pUnk, &hr);
    if (!p)
        hr = E_OUTOFMEMORY;
    else if (FAILED(hr)) {
        // A half-built filter is never handed out; the caller gets null and the constructor's
        // error code.
        delete p;
        p = nullptr;
    }
    if (phr)
        *phr = hr;
    return p;
}

DvSinkFilter::DvSinkFilter(LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseFilter(L"DV sink", pUnk, &m_csFilter, CLSID_ZvDvSink, phr),
      m_hAbort(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hEnd(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    m_pPin.reset(new (std::nothrow) DvSinkInputPin(this, phr));
    // The constructor cannot return an error, so a missing pin or event is reported through phr,
    // which CreateInstance checks.
    if ((!m_pPin || !m_hAbort || !m_hEnd) && phr)
        *phr = E_OUTOFMEMORY;
}

DvSinkFilter::~DvSinkFilter() = default;

STDMETHODIMP DvSinkFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    // Each interface is a separate base class with its own vtable, so the cast must select the
    // matching one.
    if (riid == IID_IZvDvSink)
        return GetInterface(static_cast<IZvDvSink *>(this), ppv);
    if (riid == IID_IZvDvSplitSink)
        return GetInterface(static_cast<IZvDvSplitSink *>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP DvSinkFilter::SetSplitPlan(IZvDvSplitPlan *pPlan)
{
    CAutoLock lock(&m_csFilter);
    // Checked under the filter lock, so the plan cannot change during a run. A null plan goes back
    // to the single output file.
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_pPlan = pPlan;
    return S_OK;
}

STDMETHODIMP DvSinkFilter::GetSplitFiles(LONG *pnFiles)
{
    if (!pnFiles)
        return E_POINTER;
    CAutoLock stats(&m_csStats);
    *pnFiles = m_nSplitFiles;
    return S_OK;
}

STDMETHODIMP DvSinkFilter::SetOutputFile(LPCWSTR pszPath)
{
    ZvTrace("[DvSink] SetOutputFile(%ls)\n", pszPath ? pszPath : L"(null)");
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    try {
        // Null and the empty string both mean that no file is written.
        m_path = pszPath ? pszPath : L"";
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

STDMETHODIMP DvSinkFilter::SetRateLimit(double dFramesPerSecond)
{
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_pace.SetRate(dFramesPerSecond);
    return S_OK;
}

STDMETHODIMP DvSinkFilter::SetStalls(LONG nEveryFrames, LONG nStallMs)
{
    // Zero is accepted for both values; only negative ones are refused.
    if (nEveryFrames < 0 || nStallMs < 0)
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_pace.SetStalls(nEveryFrames, nStallMs);
    return S_OK;
}

STDMETHODIMP DvSinkFilter::SetHashList(BOOL bKeep)
{
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_bKeepHashes = bKeep != FALSE;
    return S_OK;
}

STDMETHODIMP DvSinkFilter::GetCounters(LONG *pnFrames, LONGLONG *pcbBytes, BOOL *pbEnded)
{
    // One lock covers all three values, so they belong to the same moment. Each pointer may be
    // null.
    CAutoLock stats(&m_csStats);
    if (pnFrames)
        *pnFrames = m_nFrames;
    if (pcbBytes)
        *pcbBytes = m_cbBytes;
    if (pbEnded)
        *pbEnded = m_bEnded ? TRUE : FALSE;
    return S_OK;
}

STDMETHODIMP DvSinkFilter::GetFrameInfo(LONG nIndex, ULONGLONG *pHash, REFERENCE_TIME *prtStart)
{
    CAutoLock stats(&m_csStats);
    // After a run without hash keeping the list is empty, so every index is refused.
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_frames.size())
        return E_INVALIDARG;
    if (pHash)
        *pHash = m_frames[static_cast<size_t>(nIndex)].hash;
    if (prtStart)
        *prtStart = m_frames[static_cast<size_t>(nIndex)].rtStart;
    return S_OK;
}

// The filter keeps ownership of the handle: the caller must not close it, nor use it after the
// filter is gone.
STDMETHODIMP DvSinkFilter::GetEndEvent(HANDLE *phEvent)
{
    if (!phEvent)
        return E_POINTER;
    *phEvent = m_hEnd.Get();
    return S_OK;
}

HRESULT ZvCreateDvSink(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    HRESULT hr = S_OK;
    CUnknown *p = DvSinkFilter::CreateInstance(nullptr, &hr);
    if (!p)
        return hr;
    // A new object starts with a count of 0. This reference keeps it alive through the query: on
    // success the count goes 1, 2, 1 and the caller holds the last one; on failure the release
    // destroys the filter.
    p->NonDelegatingAddRef();
    hr = p->NonDelegatingQueryInterface(riid, ppv);
    p->NonDelegatingRelease();
    return hr;
}
