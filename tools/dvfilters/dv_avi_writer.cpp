/*
 * Renders an interleaved DV stream into one AVI file or, with a split plan, a series of them. The
 * pin's Active resets the run and opens the single file, Receive paces, places, checks and writes
 * each frame, EndOfStream finishes the file and reports completion, and Inactive finishes whatever
 * a stop leaves open. The pin keeps its run state in the filter, guarded by m_csReceive, while
 * Snapshot copies the figures under m_csStats for the read-outs. The setters refuse to work unless
 * the filter is stopped, so the streaming code reads the options without m_csFilter.
 */
#include "dv_avi_writer.h"

#include "dv_format.h"
#include "split_plan.h"

#include "base/result.h"
#include "base/trace.h"

#include <uuids.h>
#include <vfwmsgs.h>

#include <evcode.h>

#include <cstring>
#include <new>

// ---------------------------------------------------------------------------------------
// DvAviWriterInputPin

DvAviWriterInputPin::DvAviWriterInputPin(DvAviWriterFilter *pFilter, HRESULT *phr)
    : CBaseInputPin(L"DV AVI writer input", pFilter, &pFilter->m_csFilter, phr, L"Input"), m_pOwner(pFilter)
{
}

namespace {

// The system the connection type names (the VAUX source pack's 50/60 flag); false when
// the type is not interleaved DV with a DVINFO block, or its sample size disagrees.
bool SystemOfType(const CMediaType *pmt, dvgen::DvSystem *pSystem)
{
    // The length and null tests must come before the cast below, which reads the block as a
    // DVINFO.
    if (*pmt->Type() != MEDIATYPE_Interleaved || *pmt->Subtype() != MEDIASUBTYPE_dvsd ||
        pmt->formattype != FORMAT_DvInfo || pmt->FormatLength() < sizeof(DVINFO) || !pmt->Format())
        return false;
    const DVINFO *pInfo = reinterpret_cast<const DVINFO *>(pmt->Format());
    const dvgen::DvSystem s =
        (pInfo->dwDVVAuxSrc & (1u << 21)) ? dvgen::DvSystem::Pal : dvgen::DvSystem::Ntsc;
    // A variable or zero sample size passes, since Receive checks each frame's length anyway. A
    // fixed size must match: a type flagged PAL (144000 bytes a frame) that announces 120000 is
    // refused.
    if (pmt->bFixedSizeSamples && pmt->lSampleSize != 0 && pmt->lSampleSize != dvgen::FrameBytes(s))
        return false;
    *pSystem = s;
    return true;
}

} // namespace

HRESULT DvAviWriterInputPin::CheckMediaType(const CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    // The system found here is dropped; Active works it out again from the type finally connected.
    dvgen::DvSystem s;
    return SystemOfType(pmt, &s) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// With no type to offer, the connection depends on the upstream pin proposing one that
// CheckMediaType accepts.
HRESULT DvAviWriterInputPin::GetMediaType(int iPosition, CMediaType *)
{
    return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

// Starts a run from clean state. A failure on the way returns with m_bActive still false, so
// Receive and EndOfStream refuse to work.
HRESULT DvAviWriterInputPin::Active()
{
    DvAviWriterFilter *const f = m_pOwner;
    ResetEvent(f->m_hEnd.Get());
    ResetEvent(f->m_hAbort.Get());
    CAutoLock lock(&f->m_csReceive);
    {
        CAutoLock stats(&f->m_csStats);
        f->m_counters = ZvDvAviCounters{};
        f->m_counters.cbSize = sizeof(ZvDvAviCounters);
        f->m_bCompletePending = false;
        f->m_frames.clear();
        f->m_nSplitFiles = 0;
    }
    f->m_pace.Start();
    f->m_nAccepted = 0;
    f->m_nPlanned = 0;
    f->m_nNoFile = 0;
    f->m_parts = ZvDvAviCounters{};
    f->m_bErrorPosted = false;
    // Must precede CreatePart, which passes m_system to the new file.
    if (!SystemOfType(&CurrentMediaType(), &f->m_system))
        return VFW_E_NOT_CONNECTED;
    f->m_file.reset();
    // With a plan no file is opened here: the name comes with the plan's answer for a frame, so
    // Receive creates it.
    if (!f->m_pPlan) {
        if (f->m_path.empty()) {
            ZvTrace("[DvAvi] no file name\n");
            return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
        }
        const HRESULT hr = f->CreatePart(f->m_path);
        if (FAILED(hr))
            return hr;
    }
    f->m_bActive = true;
    return CBaseInputPin::Active();
}

// After a normal EndOfStream m_file is still set, so Finish is called on it a second time here and
// has to tolerate that.
HRESULT DvAviWriterInputPin::Inactive()
{
    DvAviWriterFilter *const f = m_pOwner;
    // Cut a stall short first: the Receive that sits in it holds m_csReceive.
    SetEvent(f->m_hAbort.Get());
    {
        CAutoLock lock(&f->m_csReceive);
        f->m_bActive = false;
        if (f->m_file) {
            // A stop without EndOfStream still leaves a finished file.
            f->m_file->Finish();
            // Has to come before the reset, because Snapshot reads the live figures from m_file.
            // The totals then stay readable after the stop, and false leaves an earlier bEnded as
            // it was.
            f->Snapshot(false);
            f->m_file.reset();
        }
    }
    return CBaseInputPin::Inactive();
}

// Holds m_csReceive throughout, waits included, so EndOfStream and Inactive cannot touch the file
// in mid-frame. Frames that cannot be stored are counted and return S_OK, which keeps the stream
// going; S_FALSE reports a flush, and a failure ends the recording.
STDMETHODIMP DvAviWriterInputPin::Receive(IMediaSample *pSample)
{
    DvAviWriterFilter *const f = m_pOwner;
    CAutoLock lock(&f->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // Compared with S_OK rather than tested with FAILED, so that a success code such as S_FALSE
    // also turns the sample away.
    if (hr != S_OK)
        return hr;
    if (!f->m_bActive || (!f->m_file && !f->m_pPlan))
        return VFW_E_WRONG_STATE;

    // The bursty and the slow consumer: a stall before the N-th, 2N-th, ... frame, and
    // no faster than the rate limit.
    if (!f->m_pace.WaitForNext(f->m_nAccepted, f->m_hAbort.Get()))
        return IsFlushing() ? S_FALSE : VFW_E_WRONG_STATE;
    // Counts every frame that gets past the wait, written or not, so the stall rhythm follows
    // arrivals and not the file's contents.
    ++f->m_nAccepted;
    BYTE *p = nullptr;
    RETURN_IF_FAILED(pSample->GetPointer(&p));
    const long cb = pSample->GetActualDataLength();
    if (f->m_pPlan) {
        // The plan places every frame before it is written: a frame that begins a new
        // part finishes the current file and goes first into the next one.
        bool bNew = false;
        std::wstring name;
        // The plan is asked by m_nPlanned, not m_nAccepted, because the two drift apart when a
        // wait is cut. With five frames placed, a sixth that is flushed here leaves m_nAccepted at
        // 6 but m_nPlanned at 5, so the next frame is again asked about as number 5.
        hr = AskSplitPlan(f->m_pPlan.Get(), f->m_nPlanned, f->m_hAbort.Get(), &bNew, &name);
        if (hr == S_FALSE)
            return IsFlushing() ? S_FALSE : VFW_E_WRONG_STATE;
        if (SUCCEEDED(hr)) {
            // Advances before the frame is checked or written, so a frame rejected further down
            // still uses up its number in the plan.
            ++f->m_nPlanned;
            if (bNew) {
                // The first part has no predecessor to finish. If finishing fails, the next file
                // is not created and the error goes to the common exit below.
                if (f->m_file)
                    hr = f->FinishPart();
                if (SUCCEEDED(hr))
                    hr = f->CreatePart(name);
                if (SUCCEEDED(hr)) {
                    CAutoLock stats(&f->m_csStats);
                    ++f->m_nSplitFiles;
                }
            }
        }
        if (FAILED(hr)) {
            // m_bErrorPosted is shared with the write failure below and with EndOfStream, so a run
            // posts EC_ERRORABORT at most once. The end event is set as well, to wake a host that
            // waits on it alone.
            if (!f->m_bErrorPosted) {
                f->m_bErrorPosted = true;
                f->NotifyEvent(EC_ERRORABORT, hr, 0);
                SetEvent(f->m_hEnd.Get());
            }
            return hr;
        }
        // The plan has not begun a file yet. The read-out is raised directly because this path
        // skips Snapshot; the next Snapshot rebuilds the total from m_nNoFile, so three such
        // frames stay three and are not counted twice.
        if (!f->m_file) {
            ++f->m_nNoFile;
            CAutoLock stats(&f->m_csStats);
            ++f->m_counters.nFramesNotWritten;
            return S_OK;
        }
    }
    dvgen::DvSystem s;
    // m_file is non-null from here on, by the test at the top or the one just above. The sign of
    // cb is tested first, since a negative length cast to size_t would become huge.
    if (cb <= 0 || !dvgen::DetectSystem(p, static_cast<size_t>(cb), &s) || s != f->m_system ||
        static_cast<size_t>(cb) != dvgen::FrameBytes(s)) {
        // Not a whole frame of the file's system: it cannot go into this file.
        f->m_file->CountNotWritten(1);
        f->Snapshot(false);
        return S_OK;
    }
    hr = f->m_file->WriteFrame(p, static_cast<size_t>(cb));
    // Taken before hr is examined, so that hrError and the frame totals are already readable when
    // the error event reaches the host.
    f->Snapshot(false);
    // Only frames the file accepted get an entry, which keeps the list in step with the file
    // rather than with the arrivals.
    if (SUCCEEDED(hr) && f->m_bKeepHashes) {
        REFERENCE_TIME tStart = -1, tStop = -1;
        if (FAILED(pSample->GetTime(&tStart, &tStop)))
            tStart = -1;
        CAutoLock stats(&f->m_csStats);
        // Growing the vector can throw, and an exception must not leave a COM method. The frame
        // itself is already written at this point.
        try {
            f->m_frames.push_back({dvgen::Fnv1a64(p, static_cast<size_t>(cb)), tStart});
        }
        catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr)) {
        if (!f->m_bErrorPosted) {
            f->m_bErrorPosted = true;
            ZvTrace("[DvAvi] write failed 0x%08lx, file ends after %lld frames\n",
                    static_cast<unsigned long>(hr), static_cast<long long>(f->m_file->FramesWritten()));
            f->NotifyEvent(EC_ERRORABORT, hr, 0);
            SetEvent(f->m_hEnd.Get());
        }
        return hr;
    }
    return S_OK;
}

// Closes the run in a fixed order: finish the file, publish the final figures, then set the end
// event, so a host woken by the event reads complete counters with bEnded set. With a plan that
// never began a file there is nothing to finish, and the stream still ends normally.
STDMETHODIMP DvAviWriterInputPin::EndOfStream()
{
    DvAviWriterFilter *const f = m_pOwner;
    CAutoLock lock(&f->m_csReceive); // after the last Receive
    if (!f->m_bActive || (!f->m_file && !f->m_pPlan))
        return VFW_E_WRONG_STATE;
    const HRESULT hr = f->m_file ? f->m_file->Finish() : S_OK;
    f->Snapshot(true);
    if (FAILED(hr) && !f->m_bErrorPosted) {
        f->m_bErrorPosted = true;
        f->NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    SetEvent(f->m_hEnd.Get());
    bool notifyNow = false;
    {
        CAutoLock stats(&f->m_csStats);
        // State and flag are handled under m_csStats to pair with Run. Either the filter is seen
        // running and EC_COMPLETE is posted here, or the flag is set and Run posts it, so the
        // event is neither lost nor doubled.
        notifyNow = f->State() == State_Running;
        f->m_bCompletePending = !notifyNow;
    }
    if (notifyNow)
        f->NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
}

// The base call comes first so that IsFlushing is already true when the event wakes a waiting
// Receive, which then returns S_FALSE and not an error. m_csReceive is not taken here: that
// Receive holds it.
STDMETHODIMP DvAviWriterInputPin::BeginFlush()
{
    HRESULT hr = CBaseInputPin::BeginFlush();
    SetEvent(m_pOwner->m_hAbort.Get());
    return hr;
}

// The abort event is reset only once the interrupted Receive has let go of the lock; earlier, its
// wait could miss the signal. The base call is last, so new samples are let in only when waits
// work again.
STDMETHODIMP DvAviWriterInputPin::EndFlush()
{
    {
        CAutoLock lock(&m_pOwner->m_csReceive); // the flushed Receive has left
        ResetEvent(m_pOwner->m_hAbort.Get());
    }
    return CBaseInputPin::EndFlush();
}

// ---------------------------------------------------------------------------------------
// DvAviWriterFilter

CUnknown *WINAPI DvAviWriterFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    HRESULT hr = S_OK;
    // The constructor reports failure through hr, so a filter that was allocated but not fully set
    // up is deleted here.
    auto *p = new (std::nothrow) DvAviWriterFilter(pUnk, &hr);
    if (!p)
        hr = E_OUTOFMEMORY;
    else if (FAILED(hr)) {
        delete p;
        p = nullptr;
    }
    if (phr)
        *phr = hr;
    return p;
}

// Both events are manual-reset. The abort event therefore stays set until Active or EndFlush and
// cuts the pacing wait and the plan wait alike.
DvAviWriterFilter::DvAviWriterFilter(LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseFilter(L"DV AVI writer", pUnk, &m_csFilter, CLSID_ZvDvAviWriter, phr),
      m_hEnd(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hAbort(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    m_counters.cbSize = sizeof(ZvDvAviCounters);
    m_pPin.reset(new (std::nothrow) DvAviWriterInputPin(this, phr));
    if ((!m_pPin || !m_hEnd || !m_hAbort) && phr)
        *phr = E_OUTOFMEMORY;
}

DvAviWriterFilter::~DvAviWriterFilter() = default;

// The casts matter: each interface is a separate base with its own vtable, so the pointer handed
// out must be that base's.
STDMETHODIMP DvAviWriterFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IZvDvAviWriter)
        return GetInterface(static_cast<IZvDvAviWriter *>(this), ppv);
    if (riid == IID_IZvDvSink)
        return GetInterface(static_cast<IZvDvSink *>(this), ppv);
    if (riid == IID_IFileSinkFilter)
        return GetInterface(static_cast<IFileSinkFilter *>(this), ppv);
    if (riid == IID_IZvDvSplitSink)
        return GetInterface(static_cast<IZvDvSplitSink *>(this), ppv);
    if (riid == IID_IAMFilterMiscFlags)
        return GetInterface(static_cast<IAMFilterMiscFlags *>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// The base call comes first, so that an EndOfStream arriving meanwhile sees the running state, or
// else leaves its flag for the check below.
STDMETHODIMP DvAviWriterFilter::Run(REFERENCE_TIME tStart)
{
    const HRESULT hr = CBaseFilter::Run(tStart);
    bool pending = false;
    {
        CAutoLock stats(&m_csStats);
        pending = SUCCEEDED(hr) && m_bCompletePending;
        m_bCompletePending = false;
    }
    if (pending)
        NotifyEvent(EC_COMPLETE, S_OK, 0);
    return hr;
}

// Recomputes the totals from scratch, so repeated calls are harmless. With finished parts of 100
// and 50 frames and 20 in the open file, it reports 170. The sample rate is not a sum: it is the
// open file's, or the last finished part's when none is open.
void DvAviWriterFilter::Snapshot(bool bEnded)
{
    CAutoLock stats(&m_csStats);
    const ZvDvAviCounters &d = m_parts; // the finished parts (split plan); else zero
    const DvAviFile *f = m_file.get();
    m_counters.nFramesWritten = d.nFramesWritten + (f ? f->FramesWritten() : 0);
    m_counters.nFramesNotWritten = d.nFramesNotWritten + m_nNoFile + (f ? f->FramesNotWritten() : 0);
    m_counters.cbFile = d.cbFile + (f ? static_cast<LONGLONG>(f->FileBytes()) : 0);
    m_counters.nRiffChunks = d.nRiffChunks + (f ? f->RiffChunks() : 0);
    m_counters.nAudioModeChanges = d.nAudioModeChanges + (f ? f->AudioModeChanges() : 0);
    m_counters.nSilentAudioFrames = d.nSilentAudioFrames + (f ? f->SilentAudioFrames() : 0);
    m_counters.nAudioSampleRate = f ? f->AudioSampleRate() : d.nAudioSampleRate;
    // The finished parts come first, so the earliest part's error is the one that stays visible.
    m_counters.hrError = FAILED(d.hrError) ? d.hrError : (f ? f->Error() : S_OK);
    if (bEnded)
        m_counters.bEnded = TRUE;
}

// Relies on m_system and on a connected type. On failure m_file is left null, so a non-null m_file
// means that Create succeeded.
HRESULT DvAviWriterFilter::CreatePart(const std::wstring &path)
{
    m_file.reset(new (std::nothrow) DvAviFile);
    if (!m_file)
        return E_OUTOFMEMORY;
    DvAviFile::Options opt;
    opt.type = static_cast<int>(m_nType);
    opt.riffLimit = m_cbRiffLimit;
    dvgen::DvInfo info;
    static_assert(sizeof info == sizeof(DVINFO), "DVINFO layout");
    // CheckMediaType has ensured that the format block holds at least a DVINFO, and the assertion
    // above keeps the two layouts equal in size.
    memcpy(&info, m_pPin->CurrentMediaType().Format(), sizeof info);
    const HRESULT hr = m_file->Create(path, opt, m_system, info);
    if (FAILED(hr)) {
        ZvTrace("[DvAvi] cannot create %ls: 0x%08lx\n", path.c_str(), static_cast<unsigned long>(hr));
        m_file.reset();
    }
    return hr;
}

// Needs an open m_file. The file is dropped before Snapshot runs because its figures are by then
// in m_parts; with both present, a part of 100 frames would show as 200.
HRESULT DvAviWriterFilter::FinishPart()
{
    const HRESULT hr = m_file->Finish();
    m_parts.nFramesWritten += m_file->FramesWritten();
    m_parts.nFramesNotWritten += m_file->FramesNotWritten();
    m_parts.cbFile += static_cast<LONGLONG>(m_file->FileBytes());
    m_parts.nRiffChunks += m_file->RiffChunks();
    m_parts.nAudioModeChanges += m_file->AudioModeChanges();
    m_parts.nSilentAudioFrames += m_file->SilentAudioFrames();
    m_parts.nAudioSampleRate = m_file->AudioSampleRate();
    if (FAILED(m_file->Error()) && SUCCEEDED(m_parts.hrError))
        m_parts.hrError = m_file->Error();
    m_file.reset();
    Snapshot(false);
    return hr;
}

// Allowed only while stopped, because Receive uses m_pPlan under m_csReceive and not under the
// lock taken here.
STDMETHODIMP DvAviWriterFilter::SetSplitPlan(IZvDvSplitPlan *pPlan)
{
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_pPlan = pPlan;
    return S_OK;
}

STDMETHODIMP DvAviWriterFilter::GetSplitFiles(LONG *pnFiles)
{
    if (!pnFiles)
        return E_POINTER;
    CAutoLock stats(&m_csStats);
    *pnFiles = m_nSplitFiles;
    return S_OK;
}

STDMETHODIMP DvAviWriterFilter::SetAviType(LONG nType)
{
    if (nType != 1 && nType != 2)
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_nType = nType;
    return S_OK;
}

STDMETHODIMP DvAviWriterFilter::GetAviType(LONG *pnType)
{
    if (!pnType)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    *pnType = m_nType;
    return S_OK;
}

STDMETHODIMP DvAviWriterFilter::SetRiffLimit(LONGLONG cbRiff)
{
    // Both ends are allowed: 1048576 and 2147483648 bytes. The LL suffix is needed, as the upper
    // bound does not fit a 32-bit int.
    if (cbRiff != 0 && (cbRiff < (1LL << 20) || cbRiff > (2LL << 30)))
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_cbRiffLimit = cbRiff ? static_cast<std::uint64_t>(cbRiff) : DvAviFile::kDefaultRiffLimit;
    return S_OK;
}

STDMETHODIMP DvAviWriterFilter::GetCounters(ZvDvAviCounters *pCounters)
{
    if (!pCounters)
        return E_POINTER;
    // Callers may pass a shorter structure and get just that many leading bytes. The minimum is a
    // DWORD because cbSize itself is read and written back.
    if (pCounters->cbSize < sizeof(DWORD) || pCounters->cbSize > sizeof(ZvDvAviCounters))
        return E_INVALIDARG;
    CAutoLock stats(&m_csStats);
    // Saved first, since the copy overwrites the caller's cbSize with the full size.
    const DWORD cb = pCounters->cbSize;
    memcpy(pCounters, &m_counters, cb);
    pCounters->cbSize = cb;
    return S_OK;
}

// One override serves both IZvDvAviWriter and IZvDvSink, which declare the same method. No lock is
// needed, as the handle is not replaced after construction.
STDMETHODIMP DvAviWriterFilter::GetEndEvent(HANDLE *phEvent)
{
    if (!phEvent)
        return E_POINTER;
    *phEvent = m_hEnd.Get();
    return S_OK;
}

// Only stores the name. An empty one is accepted here, but without a split plan the next Active
// fails with ERROR_INVALID_NAME.
STDMETHODIMP DvAviWriterFilter::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE *)
{
    if (!pszFileName)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    try {
        m_path = pszFileName;
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The string is allocated with CoTaskMemAlloc, so the caller frees it with CoTaskMemFree.
STDMETHODIMP DvAviWriterFilter::GetCurFile(LPOLESTR *ppszFileName, AM_MEDIA_TYPE *pmt)
{
    if (!ppszFileName)
        return E_POINTER;
    *ppszFileName = nullptr;
    CAutoLock lock(&m_csFilter);
    if (m_path.empty())
        return E_FAIL;
    // Includes the terminator: a name of five characters takes six wchar_t, 12 bytes.
    const size_t cb = (m_path.size() + 1) * sizeof(wchar_t);
    *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(cb));
    if (!*ppszFileName)
        return E_OUTOFMEMORY;
    memcpy(*ppszFileName, m_path.c_str(), cb);
    if (pmt) {
        ZeroMemory(pmt, sizeof *pmt);
        pmt->majortype = MEDIATYPE_Stream;
        pmt->subtype = MEDIASUBTYPE_Avi;
    }
    return S_OK;
}

STDMETHODIMP DvAviWriterFilter::SetOutputFile(LPCWSTR pszPath)
{
    // SetFileName refuses null, so null is turned into an empty name, which clears the stored one.
    return SetFileName(pszPath ? pszPath : L"", nullptr);
}

STDMETHODIMP DvAviWriterFilter::SetRateLimit(double dFramesPerSecond)
{
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_pace.SetRate(dFramesPerSecond);
    return S_OK;
}

STDMETHODIMP DvAviWriterFilter::SetStalls(LONG nEveryFrames, LONG nStallMs)
{
    if (nEveryFrames < 0 || nStallMs < 0)
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_pace.SetStalls(nEveryFrames, nStallMs);
    return S_OK;
}

STDMETHODIMP DvAviWriterFilter::SetHashList(BOOL bKeep)
{
    CAutoLock lock(&m_csFilter);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_bKeepHashes = bKeep != FALSE;
    return S_OK;
}

// Each pointer is optional, and one lock covers all three reads, so the values belong to the same
// snapshot.
STDMETHODIMP DvAviWriterFilter::GetCounters(LONG *pnFrames, LONGLONG *pcbBytes, BOOL *pbEnded)
{
    CAutoLock stats(&m_csStats);
    if (pnFrames)
        *pnFrames = static_cast<LONG>(m_counters.nFramesWritten);
    if (pcbBytes)
        *pcbBytes = m_counters.cbFile;
    if (pbEnded)
        *pbEnded = m_counters.bEnded;
    return S_OK;
}

// The index counts frames the file took, across all parts of a split run. If the second of three
// arrivals was rejected, index 1 is the third arrival.
STDMETHODIMP DvAviWriterFilter::GetFrameInfo(LONG nIndex, ULONGLONG *pHash, REFERENCE_TIME *prtStart)
{
    CAutoLock stats(&m_csStats);
    // Only frames in the file: a full disk may have cut some of those the file took.
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_frames.size() || nIndex >= m_counters.nFramesWritten)
        return E_INVALIDARG;
    if (pHash)
        *pHash = m_frames[static_cast<size_t>(nIndex)].hash;
    if (prtStart)
        *prtStart = m_frames[static_cast<size_t>(nIndex)].rtStart;
    return S_OK;
}

HRESULT ZvCreateDvAviWriter(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    HRESULT hr = S_OK;
    CUnknown *p = DvAviWriterFilter::CreateInstance(nullptr, &hr);
    if (!p)
        return hr;
    // Holds a temporary reference around the query. If the query succeeds, the caller's reference
    // remains after the release; if it fails, the release destroys the filter.
    p->NonDelegatingAddRef();
    hr = p->NonDelegatingQueryInterface(riid, ppv);
    p->NonDelegatingRelease();
    return hr;
}
