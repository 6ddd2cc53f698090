#include "dv_source.h"
#include "rate_pacer.h"

#include "capture/dv_timecode.h"

#include "base/result.h"
#include "base/trace.h"

#include <uuids.h>
#include <vfwmsgs.h>

#include <evcode.h>

#include <algorithm>
#include <memory>
#include <new>

namespace {

constexpr LONG kDefaultClipFrames = 300;
constexpr LONG kAllocatorBuffers = 4;
// Bytes read per frame to index a file's timecodes: the reader looks at bytes 86..130.
constexpr DWORD kTimecodeBytes = 131;

// Splits a decimal HHMMSSFF label: 1020304 becomes hour 1, minute 2, second 3, frame 4. Just the
// sign and the hour are checked here, so callers must check the other fields against the DV system
// themselves. *pTc is written even when the hour is refused.
bool UnpackTimecode(LONG packed, dvgen::Timecode *pTc)
{
    if (packed < 0)
        return false;
    *pTc = dvgen::Timecode{static_cast<int>(packed / 1000000), static_cast<int>(packed / 10000 % 100),
                           static_cast<int>(packed / 100 % 100), static_cast<int>(packed % 100)};
    return pTc->hours < 24;
}

// Reads cb bytes at an explicit offset; the file position is never relied on.
HRESULT ReadAt(HANDLE hFile, ULONGLONG offset, void *pDst, DWORD cb)
{
    // The handle was opened without the overlapped flag, so ReadFile still blocks until done; the
    // structure merely carries the 64-bit offset, split in two halves.
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(hFile, pDst, cb, &got, &ov))
        return HRESULT_FROM_WIN32(GetLastError());
    // A short read counts as a failure, so a caller does not see a partly filled buffer as
    // success.
    return got == cb ? S_OK : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
}

// GetMediaType and CheckSourceChange both build their type here, so the comparison in the latter
// is between like and like. The old format block is released first, since InitMediaType clears the
// structure without freeing it.
void BuildDvMediaType(CMediaType *pmt, LONG cbFrame, const dvgen::DvInfo &info)
{
    pmt->ResetFormatBuffer();
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Interleaved);
    pmt->SetSubtype(&MEDIASUBTYPE_dvsd);
    pmt->SetFormatType(&FORMAT_DvInfo);
    pmt->SetSampleSize(static_cast<ULONG>(cbFrame));
    pmt->SetTemporalCompression(FALSE);
    pmt->SetFormat(reinterpret_cast<const BYTE *>(&info), sizeof info);
}

} // namespace

// ---------------------------------------------------------------------------------------
// DvSourceStream

DvSourceStream::DvSourceStream(DvSourceFilter *pFilter, HRESULT *phr)
    : CSourceStream(L"DV source stream", phr, pFilter, L"Output"), m_pOwner(pFilter)
{
}

HRESULT DvSourceStream::GetMediaType(CMediaType *pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    BuildDvMediaType(pMediaType, m_pOwner->m_cbFrame, m_pOwner->m_info);
    // SetFormat allocates a copy of the DV info; a null format block afterwards means that
    // allocation failed.
    return pMediaType->Format() ? S_OK : E_OUTOFMEMORY;
}

HRESULT DvSourceStream::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps)
{
    if (!pAlloc || !pProps)
        return E_POINTER;
    const LONG cbFrame = m_pOwner->m_cbFrame;
    // The maximum keeps larger wishes from downstream: a request for 6 buffers stays 6, one for 1
    // becomes 4.
    pProps->cBuffers = std::max(pProps->cBuffers, kAllocatorBuffers);
    pProps->cbBuffer = std::max(pProps->cbBuffer, cbFrame);
    pProps->cbAlign = std::max(pProps->cbAlign, 1L);
    ALLOCATOR_PROPERTIES actual = {};
    RETURN_IF_FAILED(pAlloc->SetProperties(pProps, &actual));
    // The allocator may grant something other than was asked. Fewer buffers are acceptable down to
    // one, but a buffer smaller than a frame is not.
    return actual.cbBuffer >= cbFrame && actual.cBuffers >= 1 ? S_OK : E_FAIL;
}

// Counters restart with a new worker, not when the old one ends, so the host can still read the
// last run's totals after Stop.
HRESULT DvSourceStream::OnThreadCreate()
{
    m_pOwner->m_nDelivered.store(0);
    m_pOwner->m_nDropped.store(0);
    return S_OK;
}

// Called at the top of DoBufferProcessingLoop. A new run starts at frame 0 and tick 0, with no
// time anchor, and its first sample is marked as a discontinuity.
HRESULT DvSourceStream::OnThreadStartPlay()
{
    m_k = 0;
    m_nPosition = 0; // a rewind requested while stopped is picked up by the loop
    m_bAnchored = false;
    m_bDiscontinuity = true;
    return S_OK;
}

// Multiplies before dividing, so the rounding of one tick does not add up over the run. At
// 30000/1001 frames a second tick 1 is 333666 and tick 30 is 10010000, not 30 * 333666 = 10009980.
// A pace rate set by the host replaces the stream's rate here, but not in the sample times, which
// FillBuffer derives from the nominal frame duration.
LONGLONG DvSourceStream::Offset(LONGLONG k) const
{
    const double fps = m_pOwner->m_dPaceFps;
    if (fps > 0)
        return static_cast<LONGLONG>(static_cast<double>(k) * 1e7 / fps);
    const dvgen::DvSystem s = m_pOwner->m_system;
    return k * 10000000 * dvgen::FrameRateDenominator(s) / dvgen::FrameRateNumerator(s);
}

bool DvSourceStream::WaitUntil(LONGLONG due)
{
    for (;;) {
        const LONGLONG now = Now100ns();
        if (now >= due)
            return false;
        // Rounded up to whole milliseconds: 15000 units left give 2 ms, and 1 unit gives 1 ms.
        // Rounding down would give a zero wait and a busy loop just before the due time.
        const DWORD ms = static_cast<DWORD>((due - now + 9999) / 10000);
        // The wait does not consume the command; it stays pending for CheckRequest at the top of
        // the delivery loop.
        if (WaitForSingleObject(GetRequestHandle(), ms) == WAIT_OBJECT_0)
            return true;
    }
}

HRESULT DvSourceStream::GetBufferBefore(LONGLONG deadline, IMediaSample **ppSample)
{
    for (;;) {
        // Asked without blocking, because a blocking call could not honour the deadline. The
        // request comes before the deadline check, so a free buffer is taken even when the
        // deadline has already passed.
        HRESULT hr = GetDeliveryBuffer(ppSample, nullptr, nullptr, AM_GBF_NOWAIT);
        if (SUCCEEDED(hr) && *ppSample)
            return S_OK;
        // A success code without a sample is turned into E_FAIL, so that it cannot be mistaken for
        // the S_FALSE that means a missed deadline.
        if (hr != VFW_E_TIMEOUT) // not committed (deactivation is on its way), or worse
            return FAILED(hr) ? hr : E_FAIL;
        if (Now100ns() >= deadline)
            return S_FALSE;
        // Every buffer is still downstream: look again in a millisecond.
        if (WaitForSingleObject(GetRequestHandle(), 1) == WAIT_OBJECT_0)
            return VFW_E_TIMEOUT;
    }
}

// Moves tick and position together, so the lost frame leaves a gap in the sample times instead of
// delaying what follows. If frame 10 is dropped at tick 10, the next sample starts at 11 * d and
// carries the discontinuity flag.
void DvSourceStream::DropFrame()
{
    m_pOwner->m_nDropped.fetch_add(1);
    ++m_k;
    ++m_nPosition;
    m_bDiscontinuity = true;
}

// Stamps the sample from both counters. The stream time comes from the tick and keeps rising, the
// media time from the position: after a rewind to frame 10 at tick 50 the sample runs from 50 * d
// to 51 * d with media time 10 to 11. The counters are advanced by the loop after delivery, not
// here.
HRESULT DvSourceStream::FillBuffer(IMediaSample *pSample)
{
    const LONG cbFrame = m_pOwner->m_cbFrame;
    if (pSample->GetSize() < cbFrame)
        return VFW_E_BUFFER_OVERFLOW;
    BYTE *p = nullptr;
    RETURN_IF_FAILED(pSample->GetPointer(&p));
    RETURN_IF_FAILED(m_pOwner->ReadFrame(m_nPosition, p));
    RETURN_IF_FAILED(pSample->SetActualDataLength(cbFrame));
    const REFERENCE_TIME d = dvgen::FrameDuration100ns(m_pOwner->m_system);
    REFERENCE_TIME tStart = m_k * d, tStop = tStart + d;
    pSample->SetTime(&tStart, &tStop);
    LONGLONG mStart = m_nPosition, mStop = m_nPosition + 1;
    pSample->SetMediaTime(&mStart, &mStop);
    // A DV frame is coded without reference to others, so decoding can start at any sample.
    pSample->SetSyncPoint(TRUE);
    pSample->SetDiscontinuity(m_bDiscontinuity ? TRUE : FALSE);
    // Cleared after the steps that can fail, so an early return keeps the mark for the next
    // sample.
    m_bDiscontinuity = false;
    return S_OK;
}

// The worker's delivery loop: one frame per pass, paced by the filter's own timer unless
// the pace is "fast"; in live mode only while running, dropping what misses its deadline.
// Every wait also wakes on a command, so deactivation is never held up.
HRESULT DvSourceStream::DoBufferProcessingLoop()
{
    OnThreadStartPlay();
    DvSourceFilter *const f = m_pOwner;
    const bool live = f->m_bLive.load();
    const bool paced = live || f->m_pace == ZV_DVPACE_REALTIME;
    const LONGLONG nFrames = f->m_nFrames;
    const LONGLONG deadline = f->m_nDeadlineMs > 0 ? static_cast<LONGLONG>(f->m_nDeadlineMs) * 10000
                                                   : dvgen::FrameDuration100ns(f->m_system);
    auto ended = [&] { return nFrames > 0 && m_nPosition >= nFrames; };
    // The callback of the seek taken up last, until its first frame is delivered; a run
    // that ends first releases it uncalled.
    zv::ComPtr<IZvDvSeekCallback> pSeekCallback;

    for (;;) {
        Command com;
        if (CheckRequest(&com)) {
            if (com == CMD_STOP)
                return S_FALSE; // left pending: ThreadProc answers it
            Reply(com == CMD_RUN || com == CMD_PAUSE ? S_OK : static_cast<DWORD>(E_UNEXPECTED));
            continue;
        }
        if (live && !f->m_bRunning.load()) {
            // A live source does not cue: nothing is delivered until Run, and the clock
            // starts again from the current frame after a pause.
            const HANDLE h[2] = {GetRequestHandle(), f->m_hRunEvent.Get()};
            WaitForMultipleObjects(2, h, FALSE, 100);
            m_bAnchored = false;
            continue;
        }
        zv::ComPtr<IZvDvSeekCallback> pTaken;
        const LONGLONG seek = f->TakeSeek(std::addressof(pTaken));
        if (seek >= 0) {
            pSeekCallback = std::move(pTaken); // one that was not told yet was overtaken
            ZvTrace("[DvSource] rewind to frame %lld at tick %lld\n", static_cast<long long>(seek),
                    static_cast<long long>(m_k));
            m_nPosition = seek;
            m_bDiscontinuity = true;
        }
        if (ended()) {
            DeliverEndOfStream();
            return S_OK;
        }
        if (paced) {
            if (!m_bAnchored) {
                m_t0 = Now100ns() - Offset(m_k);
                m_bAnchored = true;
            }
            if (WaitUntil(DueTime(m_k)))
                continue; // a command first
        }

        IMediaSample *pSample = nullptr;
        HRESULT hr;
        if (live) {
            hr = GetBufferBefore(DueTime(m_k) + deadline, &pSample);
            if (hr == S_FALSE) {
                DropFrame(); // downstream still holds every buffer: this frame is gone
                continue;
            }
        } else {
            hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
        }
        if (FAILED(hr) || !pSample) {
            // Decommitted (deactivation is on its way), or a command arrived.
            WaitForSingleObject(GetRequestHandle(), 10);
            continue;
        }
        hr = FillBuffer(pSample);
        if (FAILED(hr)) {
            pSample->Release();
            ZvTrace("[DvSource] reading frame %lld failed 0x%08lx\n", static_cast<long long>(m_nPosition),
                    static_cast<unsigned long>(hr));
            DeliverEndOfStream();
            m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
            return hr;
        }
        if (pSeekCallback) {
            // The frame before this one has been delivered, this one is not yet: the
            // host acts between the last frame of the old position and the first of the new.
            zv::ComPtr<IZvDvSeekCallback> pCallback = std::move(pSeekCallback);
            pCallback->SeekTakingEffect(m_nPosition, f->m_nDelivered.load());
        }
        hr = Deliver(pSample);
        pSample->Release();
        if (hr != S_OK) {
            // S_FALSE: downstream wants no more; a failure: it cannot take more.
            ZvTrace("[DvSource] Deliver returned 0x%08lx, delivery ends\n", static_cast<unsigned long>(hr));
            return S_OK;
        }
        f->m_nDelivered.fetch_add(1);
        ++m_k;
        ++m_nPosition;
        if (live) {
            // The tape went on while downstream held the last frame.
            while (!ended() && Now100ns() > DueTime(m_k) + deadline)
                DropFrame();
        }
    }
}

// ---------------------------------------------------------------------------------------
// DvSourceFilter

CUnknown *WINAPI DvSourceFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    // A constructor cannot return an error, so it reports through hr, and an object that failed
    // halfway is deleted here.
    HRESULT hr = S_OK;
    auto *p = new (std::nothrow) DvSourceFilter(pUnk, &hr);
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

DvSourceFilter::DvSourceFilter(LPUNKNOWN pUnk, HRESULT *phr)
    : CSource(L"DV source", pUnk, CLSID_ZvDvSource, phr),
      m_hRunEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
    if (!m_hRunEvent && phr)
        *phr = E_OUTOFMEMORY;
    m_pStream = new (std::nothrow) DvSourceStream(this, phr);
    if (!m_pStream && phr)
        *phr = E_OUTOFMEMORY;
    // Gives the pin a format to offer from the start, even if the host sets no source.
    HRESULT hr = SetGeneratedClip(FALSE, kDefaultClipFrames, 0);
    if (FAILED(hr) && phr)
        *phr = hr;
}

DvSourceFilter::~DvSourceFilter() = default;

STDMETHODIMP DvSourceFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IZvDvSource)
        return GetInterface(static_cast<IZvDvSource *>(this), ppv);
    if (riid == IID_IZvDvSource2)
        return GetInterface(static_cast<IZvDvSource2 *>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
}

// The live check applies just to a completed pause; intermediate states and errors from the base
// class pass unchanged. VFW_S_CANT_CUE tells the graph not to wait for a first sample, which a
// paused live source does not send.
STDMETHODIMP DvSourceFilter::GetState(DWORD dwMSecs, FILTER_STATE *State)
{
    HRESULT hr = CSource::GetState(dwMSecs, State);
    if (hr == S_OK && *State == State_Paused && m_bLive.load())
        return VFW_S_CANT_CUE;
    return hr;
}

STDMETHODIMP DvSourceFilter::Stop()
{
    // Cleared before the base class acts, so a live worker stops starting new frames while the
    // stop is under way.
    m_bRunning.store(false);
    return CSource::Stop();
}

STDMETHODIMP DvSourceFilter::Pause()
{
    // Cleared first, so that a worker created by this call in live mode begins by waiting for Run.
    m_bRunning.store(false);
    return CSource::Pause();
}

STDMETHODIMP DvSourceFilter::Run(REFERENCE_TIME tStart)
{
    HRESULT hr = CSource::Run(tStart);
    if (SUCCEEDED(hr)) {
        // Set after the base call, because a Run from the stopped state can pass through Pause,
        // which clears the flag. It must also precede the event, or the woken worker could still
        // read false and wait again.
        m_bRunning.store(true);
        SetEvent(m_hRunEvent.Get());
    }
    return hr;
}

// Compares the complete type including the DV info block, so a connected pin accepts another
// source of identical format. Both setters call it before they change a member.
HRESULT DvSourceFilter::CheckSourceChange(dvgen::DvSystem system, const dvgen::DvInfo &info) const
{
    if (!m_pStream->IsConnected())
        return S_OK;
    CMediaType mt;
    BuildDvMediaType(&mt, static_cast<LONG>(dvgen::FrameBytes(system)), info);
    return mt == m_pStream->CurrentMediaType() ? S_OK : VFW_E_ALREADY_CONNECTED;
}

STDMETHODIMP DvSourceFilter::SetInputFile(LPCWSTR pszPath)
{
    ZvTrace("[DvSource] SetInputFile(%ls)\n", pszPath ? pszPath : L"(null)");
    if (!pszPath || !*pszPath) {
        CAutoLock lock(pStateLock());
        if (!m_pClip) {
            // Back to the generated clip, with its default settings.
            return SetGeneratedClip(FALSE, kDefaultClipFrames, 0);
        }
        return S_OK;
    }
    CAutoLock lock(pStateLock());
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;

    zv::UniqueHandle hFile(CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile)
        return HRESULT_FROM_WIN32(GetLastError());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile.Get(), &size))
        return HRESULT_FROM_WIN32(GetLastError());
    if (size.QuadPart < static_cast<LONGLONG>(dvgen::kNtscFrameBytes))
        return VFW_E_INVALID_FILE_FORMAT;

    std::vector<std::uint8_t> first;
    try {
        first.resize(static_cast<size_t>(std::min<LONGLONG>(size.QuadPart, dvgen::kPalFrameBytes)));
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    RETURN_IF_FAILED(ReadAt(hFile.Get(), 0, first.data(), static_cast<DWORD>(first.size())));
    dvgen::DvSystem system;
    dvgen::DvInfo info;
    if (!dvgen::DetectSystem(first.data(), first.size(), &system) ||
        !dvgen::ExtractDvInfo(first.data(), first.size(), &info))
        return VFW_E_INVALID_FILE_FORMAT;
    const LONG cbFrame = static_cast<LONG>(dvgen::FrameBytes(system));
    const LONGLONG nFrames = size.QuadPart / cbFrame; // a trailing partial frame is ignored
    RETURN_IF_FAILED(CheckSourceChange(system, info));

    // The timecode of every frame, for rewinding; read once here, not while streaming.
    std::vector<LONG> timecodes;
    try {
        timecodes.resize(static_cast<size_t>(nFrames));
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    BYTE head[kTimecodeBytes];
    for (LONGLONG i = 0; i < nFrames; ++i) {
        RETURN_IF_FAILED(ReadAt(hFile.Get(), static_cast<ULONGLONG>(i) * cbFrame, head, sizeof head));
        // A frame whose header says the other system: the file changes system here, and
        // cutting it into frames of the first one's size would mangle every frame after.
        // (A damaged header is no such sign: it is played as it is.)
        dvgen::DvSystem frameSystem;
        if (dvgen::HeaderSystem(head, sizeof head, &frameSystem) && frameSystem != system)
            return VFW_E_INVALID_FILE_FORMAT;
        // -1 for a frame without a readable timecode: no rewind finds it.
        int nPacked = -1;
        const ZvDvSystem tcSystem = system == dvgen::DvSystem::Pal ? kZvDv625_50 : kZvDv525_60;
        timecodes[static_cast<size_t>(i)] =
            ReadPackedDVTimecode(head, sizeof head, &nPacked, tcSystem) ? nPacked : -1;
    }

    m_hFile = std::move(hFile);
    m_pClip.reset();
    m_system = system;
    m_cbFrame = cbFrame;
    m_nFrames = nFrames;
    m_info = info;
    m_vTimecodes.swap(timecodes);
    SetSeek(-1, nullptr);
    return S_OK;
}

STDMETHODIMP DvSourceFilter::SetGeneratedClip(BOOL bPal, LONG nFrames, LONG nStartTimecode)
{
    ZvTrace("[DvSource] SetGeneratedClip(pal %d, frames %ld, start %08ld)\n", bPal ? 1 : 0, nFrames,
            nStartTimecode);
    CAutoLock lock(pStateLock());
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    const dvgen::DvSystem system = bPal ? dvgen::DvSystem::Pal : dvgen::DvSystem::Ntsc;
    dvgen::ClipOptions options;
    options.system = system;
    if (nFrames < 0 || !UnpackTimecode(nStartTimecode, &options.start) ||
        !dvgen::IsValidTimecode(system, options.start))
        return E_INVALIDARG;

    std::unique_ptr<dvgen::DvClip> pClip(new (std::nothrow) dvgen::DvClip(options));
    if (!pClip)
        return E_OUTOFMEMORY;
    // The format block comes from the clip's own packs, as for a file.
    std::vector<std::uint8_t> frame;
    try {
        frame.resize(pClip->FrameBytes());
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    pClip->RenderFrame(0, frame.data());
    dvgen::DvInfo info;
    if (!dvgen::ExtractDvInfo(frame.data(), frame.size(), &info))
        return E_UNEXPECTED;
    RETURN_IF_FAILED(CheckSourceChange(system, info));

    std::vector<LONG> timecodes;
    try {
        timecodes.resize(static_cast<size_t>(nFrames));
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    for (LONG i = 0; i < nFrames; ++i)
        timecodes[static_cast<size_t>(i)] = dvgen::PackedTimecode(pClip->TimecodeOf(i));

    m_hFile.Reset();
    m_pClip = std::move(pClip);
    m_system = system;
    m_cbFrame = static_cast<LONG>(frame.size());
    m_nFrames = nFrames;
    m_info = info;
    m_vTimecodes.swap(timecodes);
    SetSeek(-1, nullptr);
    return S_OK;
}

STDMETHODIMP DvSourceFilter::SetPace(ZvDvPace pace)
{
    if (pace != ZV_DVPACE_REALTIME && pace != ZV_DVPACE_FAST)
        return E_INVALIDARG;
    CAutoLock lock(pStateLock());
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_pace = pace;
    return S_OK;
}

STDMETHODIMP DvSourceFilter::SetPaceRate(double dFramesPerSecond)
{
    // NaN is the one value that differs from itself; without this test it would slip past the
    // comparison with 1e6.
    if (!(dFramesPerSecond == dFramesPerSecond) || dFramesPerSecond > 1e6)
        return E_INVALIDARG; // NaN, or a rate no timer can keep
    CAutoLock lock(pStateLock());
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    // Zero and negative rates are stored as 0, which Offset reads as the stream's own rate.
    m_dPaceFps = dFramesPerSecond > 0 ? dFramesPerSecond : 0;
    return S_OK;
}

STDMETHODIMP DvSourceFilter::SetLive(BOOL bLive, LONG nDeadlineMs)
{
    CAutoLock lock(pStateLock());
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    m_bLive.store(bLive != FALSE);
    m_nDeadlineMs = nDeadlineMs;
    return S_OK;
}

STDMETHODIMP DvSourceFilter::SeekToTimecode(LONG nPackedTimecode)
{
    return SeekToTimecodeNotify(nPackedTimecode, nullptr);
}

STDMETHODIMP DvSourceFilter::SeekToTimecodeNotify(LONG nPackedTimecode, IZvDvSeekCallback *pCallback)
{
    ZvTrace("[DvSource] SeekToTimecode(%08ld)%s\n", nPackedTimecode, pCallback ? " with a callback" : "");
    CAutoLock lock(pStateLock());
    dvgen::Timecode tc;
    if (!UnpackTimecode(nPackedTimecode, &tc) || tc.minutes > 59 || tc.seconds > 59 ||
        tc.frames >= dvgen::NominalFramesPerSecond(m_system))
        return E_INVALIDARG;
    LONGLONG target = -1;
    if (m_pClip && m_nFrames == 0) {
        // The endless clip: labels run on from its start, wrapping at midnight; a label
        // that drop-frame counting skips names the frame after it.
        const LONGLONG day = dvgen::FramesPerDay(m_system);
        const LONGLONG start = dvgen::TimecodeToFrameCount(m_system, m_pClip->TimecodeOf(0));
        target = ((dvgen::TimecodeToFrameCount(m_system, tc) - start) % day + day) % day;
    } else {
        // A file or a clip of known length: search the labels frame by frame.
        const auto begin = m_vTimecodes.begin(), end = m_vTimecodes.end();
        auto it = std::find(begin, end, nPackedTimecode);
        if (it == end)
            it = std::find_if(begin, end, [&](LONG tc) { return tc > nPackedTimecode; });
        if (it == end)
            return E_INVALIDARG;
        target = it - begin;
    }
    SetSeek(target, pCallback);
    return S_OK;
}

LONGLONG DvSourceFilter::TakeSeek(zv::ComPtr<IZvDvSeekCallback> *pCallback)
{
    CAutoLock lock(&m_csSeek);
    const LONGLONG n = m_nSeekFrame;
    if (n >= 0) {
        *pCallback = std::move(m_pSeekCallback);
        m_nSeekFrame = -1;
    }
    return n;
}

void DvSourceFilter::SetSeek(LONGLONG nFrame, IZvDvSeekCallback *pCallback)
{
    zv::ComPtr<IZvDvSeekCallback> pReplaced(pCallback);
    {
        CAutoLock lock(&m_csSeek);
        m_nSeekFrame = nFrame;
        m_pSeekCallback.Swap(pReplaced);
    }
}

STDMETHODIMP DvSourceFilter::GetFormat(DVINFO *pInfo, LONG *pcbFrame, LONG *pnFrames)
{
    CAutoLock lock(pStateLock());
    static_assert(sizeof(DVINFO) == sizeof(dvgen::DvInfo), "DVINFO layout");
    if (pInfo)
        memcpy(pInfo, &m_info, sizeof m_info);
    if (pcbFrame)
        *pcbFrame = m_cbFrame;
    // Clamped because the count is 64-bit inside and a LONG here; 0 stands for an endless clip.
    if (pnFrames)
        *pnFrames = static_cast<LONG>(std::min<LONGLONG>(m_nFrames, MAXLONG));
    return S_OK;
}

// Takes no lock, so it can be called while a state change holds the filter lock. The two values
// are read one after the other and may belong to slightly different moments.
STDMETHODIMP DvSourceFilter::GetCounters(LONG *pnDelivered, LONG *pnDropped)
{
    if (pnDelivered)
        *pnDelivered = m_nDelivered.load();
    if (pnDropped)
        *pnDropped = m_nDropped.load();
    return S_OK;
}

HRESULT DvSourceFilter::ReadFrame(LONGLONG n, BYTE *pDst)
{
    if (m_pClip) {
        m_pClip->RenderFrame(n, pDst);
        return S_OK;
    }
    // The frame number is widened before multiplying, since offsets pass 32 bits in long files:
    // frame 40000 of 120000 bytes starts at 4800000000.
    return ReadAt(m_hFile.Get(), static_cast<ULONGLONG>(n) * m_cbFrame, pDst, static_cast<DWORD>(m_cbFrame));
}

HRESULT ZvCreateDvSource(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    HRESULT hr = S_OK;
    CUnknown *p = DvSourceFilter::CreateInstance(nullptr, &hr);
    if (!p)
        return hr;
    // A new object has no references. This temporary one keeps it alive during the query;
    // releasing it leaves the caller's reference, or destroys the object if the interface was
    // refused.
    p->NonDelegatingAddRef();
    hr = p->NonDelegatingQueryInterface(riid, ppv);
    p->NonDelegatingRelease();
    return hr;
}
