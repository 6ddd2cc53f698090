// The output pin, its worker's command handling and the delivery loop.
//
// Threads: the graph thread runs construction, the media-type methods, activation and
// deactivation (holding the filter lock while it waits for the worker's answers); the
// worker runs ThreadProc and every hook and never takes the filter lock; the
// monitor-creation thread builds the CpuUsage once and publishes it.
#include "playback/output_pin.h"

#include "base/frame_copy.h"
#include "base/trace.h"
#include "perf/cpu_usage.h"

#include <evcode.h>
#include <uuids.h>
#include <vfwmsgs.h>

#include <cstring>
#include <new>

namespace {

constexpr REFERENCE_TIME kFrame60 = 333667; // one frame at 30000/1001 fps, 100 ns units
constexpr REFERENCE_TIME kFrame50 = 400000; // one frame at 25 fps, 100 ns units
constexpr long kDeliveryBuffers = 30;       // samples asked of the downstream allocator
constexpr int kLoadLimit = 90;              // percent; above it delivery holds back
constexpr DWORD kTierWaitGuardMs = 250;     // the RAM tier's wait looks again after this
// The RAM tier's wait: while frames come within kTierShortWaitUs of each other, the worker
// looks for the next one for up to kTierSpinUs before it sleeps, so that a fast source
// neither wakes it for every frame nor waits for its wake-up (microseconds).
constexpr LONGLONG kTierShortWaitUs = 200;
constexpr LONGLONG kTierSpinUs = 50;

LONGLONG QpcNow()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

LONGLONG QpcPerUs()
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart >= 1000000 ? f.QuadPart / 1000000 : 1;
}

// A sample call's failure as FillBuffer returns it: E_NOTIMPL means "no frame, try
// again" to the delivery loop, which would then take and fail sample after sample.
HRESULT FatalFillError(HRESULT hr)
{
    return hr == E_NOTIMPL ? E_FAIL : hr;
}

} // namespace

ZVDVBufferOutputPin::ZVDVBufferOutputPin(CSource *pFilter, ZvPlaybackOwner *pOwner, ZvRun *pRun, HRESULT *phr)
    : CSourceStream(nullptr, phr, pFilter, L"Output"), m_pOwner(pOwner), m_Run(*pRun)
{
    // Opening the load counter can take a while; delivery never waits for it.
    m_hMonitorThread.Reset(CreateThread(nullptr, 0, CreateMonitorThread, this, 0, nullptr));
    if (!m_hMonitorThread)
        m_bCpuUsageReady.store(1, std::memory_order_release); // no monitor: never throttles
}

ZVDVBufferOutputPin::~ZVDVBufferOutputPin()
{
    WaitForMonitor();
    delete m_pCpuUsage;
    m_pCpuUsage = nullptr;
    CloseOpenFile(ZVDVBUFFER_DISCARD_STOPPED);
    DropHeldItem(ZVDVBUFFER_DISCARD_STOPPED);
}

DWORD WINAPI ZVDVBufferOutputPin::CreateMonitorThread(LPVOID pv)
{
    auto *pPin = static_cast<ZVDVBufferOutputPin *>(pv);
    pPin->m_pCpuUsage = new (std::nothrow) CpuUsage();
    pPin->m_bCpuUsageReady.store(1, std::memory_order_release);
    return 0;
}

void ZVDVBufferOutputPin::WaitForMonitor()
{
    if (m_hMonitorThread) {
        WaitForSingleObject(m_hMonitorThread.Get(), INFINITE);
        m_hMonitorThread.Reset();
    }
}

void ZVDVBufferOutputPin::OnCommandPosted()
{
    // The worker may sleep on the tier's event rather than on the command's.
    m_Run.m_Tier.Wake();
}

void ZVDVBufferOutputPin::UseLoadMonitor(CpuUsage *pMonitor)
{
    WaitForMonitor();
    delete m_pCpuUsage;
    m_pCpuUsage = pMonitor;
    m_bCpuUsageReady.store(1, std::memory_order_release);
}

REFERENCE_TIME ZVDVBufferOutputPin::FrameDurationFor(DWORD dwDVVAuxSrc, REFERENCE_TIME rtCurrent)
{
    // The 50/60 flag (bit 21) and the signal type (bits 16..20) of the VAUX source pack.
    switch (dwDVVAuxSrc & 0x003F0000) {
    case 0x00000000:
    case 0x00010000:
    case 0x00020000:
        return kFrame60;
    case 0x00200000:
    case 0x00210000:
    case 0x00220000:
        return kFrame50;
    default:
        return rtCurrent;
    }
}

int ZVDVBufferOutputPin::DeliveryPriority(int bDisableAutoPerformance, int nPerformanceLevel, int nCpuMHz)
{
    if (bDisableAutoPerformance != 0)
        return THREAD_PRIORITY_LOWEST;
    switch (nPerformanceLevel) {
    case 0:
        break; // automatic: follow the clock
    case 3:
        return THREAD_PRIORITY_NORMAL;
    case 2:
        return THREAD_PRIORITY_BELOW_NORMAL;
    default:
        return THREAD_PRIORITY_LOWEST;
    }
    if (nCpuMHz > 2000)
        return THREAD_PRIORITY_NORMAL;
    if (nCpuMHz > 1000)
        return THREAD_PRIORITY_BELOW_NORMAL;
    return THREAD_PRIORITY_LOWEST;
}

// ---- Pin part (graph thread) ----

// Looks at pmt alone, so it takes no lock: a downstream filter may ask on the worker's
// thread from inside Receive, while a Stop holds the filter lock and waits for the worker.
HRESULT ZVDVBufferOutputPin::CheckMediaType(const CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    if ((pmt->majortype == MEDIATYPE_Interleaved && pmt->formattype == FORMAT_DvInfo) ||
        pmt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT)
        return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT ZVDVBufferOutputPin::GetMediaType(int iPosition, CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    if (iPosition != 0)
        return VFW_S_NO_MORE_ITEMS;

    // The filter's type and its DV block, copied under the media-type lock only, never
    // the filter lock: EnumMediaTypes may come from a downstream filter on the worker's
    // thread while a Stop holds the filter lock and waits for the worker.
    CMediaType offer;
    ZvDvInfo dvInfo;
    m_pOwner->CopyMediaType(&offer, &dvInfo);
    if (offer.formattype == FORMAT_DvInfo) {
        // On allocation failure the type goes out without a format block.
        offer.SetFormat(reinterpret_cast<const BYTE *>(&dvInfo), sizeof(ZvDvInfo));
    } else {
        // Only the first 32 bytes of any other format block were kept: a truncated block
        // under its own format type would let downstream read past it, so none is offered.
        offer.formattype = FORMAT_None;
    }
    *pmt = offer;
    return S_OK;
}

HRESULT ZVDVBufferOutputPin::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps)
{
    ZvTrace("[DVBuffer] OutputPin DecideBufferSize\n");
    if (!pAlloc || !pProps)
        return E_POINTER;
    pProps->cBuffers = kDeliveryBuffers;
    pProps->cbBuffer = m_pOwner->FrameSize();
    pProps->cbAlign = 1;
    pProps->cbPrefix = 0;
    ALLOCATOR_PROPERTIES actual = {};
    return pAlloc->SetProperties(pProps, &actual);
}

// ---- Worker thread ----

DWORD ZVDVBufferOutputPin::ThreadProc()
{
    ZvTraceSilent("ThreadProc\n");
    ZvTrace("[DVBuffer] OutputPin ThreadProc\n");

    while (GetRequest() != CMD_INIT)
        Reply(static_cast<DWORD>(E_UNEXPECTED));

    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        ZvTrace("[DVBuffer] OutputPin OnThreadCreate Fail\n");
        OnThreadDestroy();
        Reply(static_cast<DWORD>(hr));
        return 1;
    }
    Reply(static_cast<DWORD>(S_OK));

    for (bool bExit = false; !bExit;) {
        ZvTraceSilent("[DVBuffer] ThreadProc\n");
        switch (GetRequest()) {
        case CMD_PAUSE:
        case CMD_RUN:
            ZvTrace("[DVBuffer] OutputPin ThreadProc CMD_RUN\\CMD_PAUSE\n");
            Reply(static_cast<DWORD>(S_OK));
            DoBufferProcessingLoop(); // every way out leaves the worker idle
            break;
        case CMD_STOP:
            ZvTrace("[DVBuffer] OutputPin ThreadProc CMD_STOP\n");
            Reply(static_cast<DWORD>(S_OK));
            break;
        case CMD_EXIT:
            ZvTrace("[DVBuffer] OutputPin ThreadProc CMD_EXIT\n");
            Reply(static_cast<DWORD>(S_OK));
            bExit = true;
            break;
        default:
            Reply(static_cast<DWORD>(E_NOTIMPL));
            break;
        }
    }

    if (FAILED(OnThreadDestroy())) {
        ZvTrace("[DVBuffer] OutputPin OnThreadDestroy Fail\n");
        return 1;
    }
    return 0;
}

HRESULT ZVDVBufferOutputPin::OnThreadCreate()
{
    ZvTrace("[DVBuffer] OutputPin OnThreadCreate\n");
    m_bExit.store(0);
    m_bEndOfStream.store(0);
    m_bEndMarkerSeen = false;
    m_dwEndReason = ZVDVBUFFER_DISCARD_STOPPED;
    DropHeldItem(ZVDVBUFFER_DISCARD_STOPPED); // none: the last activation's end dropped it
    m_nItemsTaken = 0;
    m_bLastFromTier = false;
    m_bTierSpin = false;
    m_nQpcPerUs = QpcPerUs();
    CMediaType mt;
    ZvDvInfo dvInfo;
    m_pOwner->CopyMediaType(&mt, &dvInfo);
    m_rtFrameDuration = FrameDurationFor(dvInfo.dwDVVAuxSrc, m_rtFrameDuration);
    m_bThrottle.store(1);
    return S_OK;
}

HRESULT ZVDVBufferOutputPin::OnThreadStartPlay()
{
    ZvTrace("[DVBuffer] OnThreadStartPlay\n");
    m_rtNext = 0;
    return S_OK;
}

HRESULT ZVDVBufferOutputPin::OnThreadDestroy()
{
    ZvTrace("[DVBuffer] OnThreadDestroy\n");
    CloseOpenFile(m_dwEndReason);
    DropHeldItem(m_dwEndReason);
    if (!m_bEndMarkerSeen)
        DrainQueue();
    // The writer appends no more now (it has queued the end marker, or ended): what the
    // RAM tier still holds is thrown away, as the spill files' frames are.
    m_Run.m_Tier.DiscardAll(m_Run.m_Stats, m_dwEndReason);
    NotifyEndOnce();
    return S_OK;
}

void ZVDVBufferOutputPin::DropHeldItem(DWORD dwReason)
{
    if (!m_bHeld)
        return;
    m_bHeld = false;
    if (!m_hHeld) {
        m_bEndMarkerSeen = true;
        return;
    }
    if (m_hHeld != INVALID_HANDLE_VALUE)
        CountFileClosed(m_hHeld, 0, dwReason);
    zv::UniqueHandle(m_hHeld).Reset(); // closing deletes the spill file
    m_hHeld = nullptr;
}

void ZVDVBufferOutputPin::CloseOpenFile(DWORD dwReason)
{
    if (m_hFile)
        CountFileClosed(m_hFile.Get(), m_nFileFramesRead, dwReason);
    m_hFile.Reset();
    m_nFileFramesRead = 0;
}

void ZVDVBufferOutputPin::CountFileClosed(HANDLE hFile, uint64_t nRead, DWORD dwReason)
{
    m_Run.m_Stats.CloseSpillFile(hFile, nRead, m_pOwner->FrameSize(), dwReason);
}

// Closes (and so deletes) every spill file queued up to the run's end marker, waiting
// only while the spill writer still runs and so still owes files or the marker.
void ZVDVBufferOutputPin::DrainQueue()
{
    JHandleQueue &queue = m_pOwner->FileQueue();
    HANDLE hWriterEnded = m_pOwner->WriterEndedEvent();

    // The graph is stopping. A writer that never had a stop request (Stop from Pause
    // without Run) would push nothing more; ask it now so that it hands over its file
    // and the end marker. RequestStop takes no lock.
    if (hWriterEnded && WaitForSingleObject(hWriterEnded, 0) == WAIT_TIMEOUT &&
        !m_pOwner->CaptureStopRequested())
        m_pOwner->RequestCaptureStop();

    for (;;) {
        HANDLE h = nullptr;
        if (hWriterEnded) {
            // A queued handle wins over the ended writer, so nothing is left behind.
            if (!queue.Pop(&h, hWriterEnded))
                break;
        } else {
            if (queue.Count() == 0)
                break;
            h = queue.Pop();
        }
        if (h == nullptr) {
            m_bEndMarkerSeen = true;
            break;
        }
        if (h != INVALID_HANDLE_VALUE)
            CountFileClosed(h, 0, m_dwEndReason); // nothing of it was read
        zv::UniqueHandle(h).Reset();              // closing deletes the spill file
    }
}

void ZVDVBufferOutputPin::CountDelivered()
{
    ZvRunStats &st = m_Run.m_Stats;
    ZvRunStats::Bump(st.nDeliveredBytes, static_cast<uint64_t>(m_pOwner->FrameSize()));
    st.nDelivered.store(ZvRunStats::Get(st.nDelivered) + 1, std::memory_order_release);
}

void ZVDVBufferOutputPin::CountRefusedFrame(DWORD dwReason)
{
    ZvRunStats &st = m_Run.m_Stats;
    if (m_bLastFromTier) {
        st.ledger.NoteLost(&m_nLastTierFrameNo, 1);
        const LONG lFrameSize = m_pOwner->FrameSize();
        st.NoteDiscarded(1, lFrameSize > 0 ? static_cast<uint64_t>(lFrameSize) : 0, dwReason);
        return;
    }
    if (!m_hFile || m_nFileFramesRead == 0)
        return;
    st.ledger.NoteFileFrameLost(m_hFile.Get(), m_nFileFramesRead - 1);
    const LONG lFrameSize = m_pOwner->FrameSize();
    st.NoteDiscarded(1, lFrameSize > 0 ? static_cast<uint64_t>(lFrameSize) : 0, dwReason);
}

void ZVDVBufferOutputPin::NotifyEndOnce()
{
    if (m_bEndOfStream.exchange(1) == 0)
        m_pOwner->PostEndNotification();
}

bool ZVDVBufferOutputPin::LoadTooHigh()
{
    DWORD bThrottle = m_bThrottle.load();
    if (bThrottle == 0 || m_bCpuUsageReady.load(std::memory_order_acquire) == 0)
        return false;
    CpuUsage *pMonitor = m_pCpuUsage;
    if (!pMonitor)
        return false;
    return ShouldThrottle(bThrottle, 0, pMonitor->GetLoad());
}

HRESULT ZVDVBufferOutputPin::DoBufferProcessingLoop()
{
    ZvTraceSilent("DoBufferProcessingLoop\n");
    ZvTrace("[DVBuffer] DoBufferProcessingLoop\n");
    OnThreadStartPlay();

    Command com;
    do {
        ZvTrace("[DVBuffer] com != CMD_STOP\n");
        for (;;) {
            if (CheckRequest(&com))
                break;
            ZvTrace("[DVBuffer] Check Request FALSE\n");

            if (m_bExit.load() != 0) {
                ZvTrace("[DVBuffer] Exit Thread\n");
                DeliverEndOfStream();
                NotifyEndOnce();
                return S_OK;
            }

            if (m_pOwner->IsCapturePaused()) {
                ZvTrace("[DVBuffer] DoBufferProcessingLoop PauseCapture\n");
                ZvTraceSilent("[DVBuffer] PauseCapture\n");
            } else if (LoadTooHigh()) {
                ZvTrace("[DVBuffer] DoBufferProcessingLoop Sleep\n");
                m_nHeldBackPasses.fetch_add(1);
                Sleep(10);
                continue;
            }

            ZvTrace("[DVBuffer] GetDeliveryBuffer Begin\n");
            IMediaSample *pSample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
            if (FAILED(hr) || !pSample) {
                ZvTrace("[DVBuffer] GetDeliveryBuffer Fail\n");
                Sleep(1);
                continue;
            }

            hr = FillBuffer(pSample);
            if (hr == S_OK) {
                ZvTrace("[DVBuffer] FillBuffer S_OK\n");
                ZvTrace("[DVBuffer] Deliver Begin\n");
                hr = Deliver(pSample);
                pSample->Release();
                if (hr != S_OK) {
                    // Downstream wants no more; the notification follows at the worker's end.
                    // The frame it refused is lost, and so is what the files still hold
                    // once the worker ends.
                    // VFW_E_WRONG_STATE is a consumer already stopped: the graph stops its
                    // downstream filters first, so that is the graph's stop, not a refusal.
                    ZvTrace("[DVBuffer] Deliver Begin Fail\n");
                    m_dwEndReason =
                        hr == VFW_E_WRONG_STATE ? ZVDVBUFFER_DISCARD_STOPPED : ZVDVBUFFER_DISCARD_REFUSED;
                    CountRefusedFrame(m_dwEndReason);
                    DeliverEndOfStream();
                    return S_OK;
                }
                CountDelivered();
            } else if (hr == S_FALSE) {
                ZvTrace("[DVBuffer] FillBuffer S_FALSE\n");
                m_nEndMarkersMet.fetch_add(1);
                pSample->Release();
                DeliverEndOfStream();
                NotifyEndOnce();
                return S_OK;
            } else if (hr == E_NOTIMPL) {
                ZvTrace("[DVBuffer] FillBuffer E_NOTIMPL\n");
                m_nUnfilledPasses.fetch_add(1);
                pSample->Release();
            } else {
                // The error reaches the graph before end-of-stream does: a renderer turns
                // end-of-stream into EC_COMPLETE at once, and a host that heard that
                // first would take the run for a complete one. No end notification
                // here: the worker's end posts it.
                ZvTrace("[DVBuffer] FillBuffer ERROR\n");
                m_dwEndReason = ZVDVBUFFER_DISCARD_REFUSED;
                pSample->Release();
                m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
                DeliverEndOfStream();
                return hr;
            }
        }

        if (com == CMD_PAUSE || com == CMD_RUN || com == CMD_STOP)
            Reply(static_cast<DWORD>(S_OK));
        else
            Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (com != CMD_STOP);

    ZvTraceSilent("[DVBuffer] End DoBufferProcessingLoop\n");
    return S_FALSE;
}

HRESULT ZVDVBufferOutputPin::FillBuffer(IMediaSample *pSample)
{
    ZvTrace("[DVBuffer] FillBuffer Begin\n");

    if (m_nDelivered.load() == 2) {
        const ZvPlaybackOwner::Performance perf = m_pOwner->PerformanceSettings();
        SetThreadPriority(GetCurrentThread(), DeliveryPriority(perf.bDisableAutoPerformance,
                                                               perf.nPerformanceLevel, perf.nCpuMHz));
    }

    // An INVALID_HANDLE_VALUE from the queue is held like a file: its read fails and
    // the next pass pops again.
    if (m_hFile.Get() == nullptr)
        return NextSource(pSample);

    BYTE *pData = nullptr;
    HRESULT hr = PrepareSample(pSample, &pData);
    if (hr != S_OK)
        return hr;
    const LONG lFrameSize = m_pOwner->FrameSize();
    DWORD cbRead = 0;
    BOOL bRead = ReadFile(m_hFile.Get(), pData, static_cast<DWORD>(lFrameSize), &cbRead, nullptr);
    if (bRead && cbRead == static_cast<DWORD>(lFrameSize)) {
        StampSample(pSample);
        m_nDelivered.fetch_add(1); // samples filled, as GetFrameCounts always counted them
        ++m_nFileFramesRead;       // delivered, or refused, by the loop
        m_bLastFromTier = false;
        ZvTraceSilent("[DVBuffer] Fill Buffer\n");
        return S_OK;
    }
    if (bRead)
        ZvTraceSilent("[DVBuffer] Fill Buffer Fail\n"); // end of file, or a partial frame
    // At the end of a file nothing of it is left; a failed read (or a file cut short
    // behind the writer's back) loses the frames it still held.
    CloseOpenFile(ZVDVBUFFER_DISCARD_READ_FAILED);
    return E_NOTIMPL;
}

// Every way the sample cannot take a frame is a failure of the run, not its end: the
// loop aborts with EC_ERRORABORT, so the host learns that frames did not
// reach the consumer (S_FALSE would tell it that every frame had). The file (or the
// tier's frame) stays; the worker's end throws away what is left.
HRESULT ZVDVBufferOutputPin::PrepareSample(IMediaSample *pSample, BYTE **ppData)
{
    ZvTrace("[DVBuffer] FillBuffer GetPointer");
    if (!pSample)
        return E_POINTER;
    BYTE *pData = nullptr;
    HRESULT hr = pSample->GetPointer(&pData);
    if (FAILED(hr))
        return FatalFillError(hr);
    if (hr != S_OK || !pData)
        return E_POINTER;
    const LONG lFrameSize = m_pOwner->FrameSize();
    // No fixed frame size: a type with variable-size samples was accepted while the
    // input pin was unconnected, and there is no whole frame to read.
    if (lFrameSize <= 0)
        return VFW_E_INVALIDMEDIATYPE;
    // A frame size that grew after the allocator was sized must not overrun the sample.
    if (pSample->GetSize() < lFrameSize)
        return VFW_E_BUFFER_OVERFLOW;
    hr = pSample->SetActualDataLength(lFrameSize);
    if (FAILED(hr))
        return FatalFillError(hr);
    *ppData = pData;
    return S_OK;
}

void ZVDVBufferOutputPin::StampSample(IMediaSample *pSample)
{
    REFERENCE_TIME rtStart = m_rtNext;
    m_rtNext += m_rtFrameDuration;
    REFERENCE_TIME rtStop = m_rtNext;
    pSample->SetTime(&rtStart, &rtStop);
    pSample->SetSyncPoint(TRUE);
}

HRESULT ZVDVBufferOutputPin::FillFromTier(IMediaSample *pSample, const BYTE *pFrame, uint64_t nFrameNo)
{
    BYTE *pData = nullptr;
    const HRESULT hr = PrepareSample(pSample, &pData);
    if (hr != S_OK)
        return hr;
    ZvRamTier &tier = m_Run.m_Tier;
    const LONG lFrameSize = m_pOwner->FrameSize();
    if (lFrameSize != tier.FrameSize())
        return VFW_E_INVALIDMEDIATYPE;
    ZvCopyFrame(pData, pFrame, static_cast<size_t>(lFrameSize));
    tier.Take(m_Run.m_Stats); // the slot is the writer's again
    StampSample(pSample);
    m_nDelivered.fetch_add(1);
    m_bLastFromTier = true;
    m_nLastTierFrameNo = nFrameNo;
    ZvTraceSilent("[DVBuffer] Fill Buffer (RAM tier)\n");
    return S_OK;
}

// The wait of NextSource with the RAM tier in the run, on the tier's in-process event
// and never on a kernel object: Receive sets it for each frame it stores while this
// waits, the writer for each frame it appends or reads for the tape while this waits and
// for each queue item it pushes; a command (OnCommandPosted), the filter's
// exit request and the writer's end set it too. So a frame a consumer keeps up with
// costs no wineserver request on either side. The queue is popped only when it holds an
// item, so its semaphore's wait returns at once. S_OK: a tier frame filled pSample;
// E_PENDING: *pr says what the queue gave (kPopped: *ph); E_NOTIMPL: a command or an
// exit request is pending, the loop sees to it; other: FillFromTier's failure.
HRESULT ZVDVBufferOutputPin::WaitForTierOrItem(IMediaSample *pSample, JHandleQueue::PopResult *pr, HANDLE *ph)
{
    ZvRamTier &tier = m_Run.m_Tier;
    JHandleQueue &queue = m_pOwner->FileQueue();
    *pr = JHandleQueue::kAborted;
    bool bGuardExpired = false; // the last Wait ended by its limit
    bool bSpun = false;         // this wait has looked again for a while (m_bTierSpin)
    // Work found after a wait that ended by its limit: its waker did not set the event.
    auto found = [&]() {
        tier.DisarmWake();
        if (bGuardExpired)
            m_nTierWakesMissed.fetch_add(1);
    };
    for (;;) {
        // Armed before the last look: whatever comes after it sets the event.
        tier.ArmWake();
        uint64_t nFrameNo = 0;
        if (const BYTE *pFrame = tier.Peek(m_nItemsTaken, &nFrameNo)) {
            found();
            return FillFromTier(pSample, pFrame, nFrameNo);
        }
        if (tier.Unread() > 0) {
            // The next frame is one Receive stored and nobody has read for the tape yet:
            // read here, that one only (the writer reads the ones behind it when they
            // pile up), disarmed so that marking it read does not wake this thread's
            // own next wait; then looked at again.
            tier.DisarmWake();
            m_pOwner->ReadStoredFrames(1);
            continue;
        }
        if (queue.Count() > 0) {
            found();
            // An item is queued: the wait takes it at once (a command that came
            // meanwhile wins, as in the wait without the tier).
            if (queue.Pop(ph, GetRequestHandle()))
                *pr = JHandleQueue::kPopped;
            return E_PENDING;
        }
        if (CheckRequest(nullptr) || m_bExit.load() != 0) {
            found();
            return E_NOTIMPL;
        }
        if (m_bTierSpin && !bSpun) {
            // Frames have been coming fast: look again for a while, unarmed (a producer
            // that finds the worker unarmed wakes nobody), then sleep if nothing came.
            tier.DisarmWake();
            bSpun = true;
            const LONGLONG tEnd = QpcNow() + kTierSpinUs * m_nQpcPerUs;
            for (unsigned n = 0;; ++n) {
                if (tier.Unread() > 0 || tier.Peek(m_nItemsTaken, nullptr) || queue.Count() > 0 ||
                    m_bExit.load() != 0 || CheckRequest(nullptr))
                    break;
                YieldProcessor();
                if ((n & 63) == 63 && QpcNow() >= tEnd) {
                    m_bTierSpin = false;
                    break;
                }
            }
            continue;
        }
        // The limit only guards against a waker missed by mistake; every source of work
        // sets the event, so correctness never waits for it.
        m_nTierWaits.fetch_add(1);
        const LONGLONG tSlept = QpcNow();
        bGuardExpired = !tier.Wait(kTierWaitGuardMs);
        m_bTierSpin = QpcNow() - tSlept < kTierShortWaitUs * m_nQpcPerUs;
        tier.DisarmWake();
    }
}

// The RAM tier's frames and the queue's items in the one capture order: a tier frame
// goes when it was appended after exactly the items this worker has finished; a queue
// item goes only when no tier frame comes before it. Without a tier it is the queue's
// wait alone.
HRESULT ZVDVBufferOutputPin::NextSource(IMediaSample *pSample)
{
    ZvRamTier &tier = m_Run.m_Tier;
    const bool bTier = tier.Enabled();
    uint64_t nFrameNo = 0;
    if (bTier) {
        // Before the held item (it is item m_nItemsTaken - 1), or after every item taken.
        const uint64_t nDone = m_bHeld ? m_nItemsTaken - 1 : m_nItemsTaken;
        if (const BYTE *pFrame = tier.Peek(nDone, &nFrameNo))
            return FillFromTier(pSample, pFrame, nFrameNo);
    }

    HANDLE h = nullptr;
    if (m_bHeld) {
        h = m_hHeld;
        m_hHeld = nullptr;
        m_bHeld = false;
    } else {
        ZvTrace("[DVBuffer] GetQueueObject Begin");
        m_nQueueWaitsBegun.fetch_add(1);
        // A pending command wins: the loop answers it and comes back here.
        JHandleQueue::PopResult r = JHandleQueue::kAborted;
        if (bTier) {
            const HRESULT hrTier = WaitForTierOrItem(pSample, &r, &h);
            if (hrTier != E_PENDING) {
                m_nQueueWaitsEnded.fetch_add(1);
                return hrTier;
            }
        } else if (m_pOwner->FileQueue().Pop(&h, GetRequestHandle())) {
            r = JHandleQueue::kPopped;
        }
        ZvTrace("[DVBuffer] GetQueueObject End");
        m_nQueueWaitsEnded.fetch_add(1);
        if (r != JHandleQueue::kPopped)
            return E_NOTIMPL;
        ++m_nItemsTaken;
        // Every tier frame appended before this item was queued is visible now (the
        // push followed it); the ones appended before it go first.
        if (bTier) {
            if (const BYTE *pFrame = tier.Peek(m_nItemsTaken - 1, &nFrameNo)) {
                m_bHeld = true;
                m_hHeld = h;
                return FillFromTier(pSample, pFrame, nFrameNo);
            }
        }
    }
    if (h == nullptr) {
        m_bEndMarkerSeen = true;
        return S_FALSE;
    }
    m_hFile.Reset(h);
    m_nFileFramesRead = 0;
    SetFilePointer(m_hFile.Get(), 0, nullptr, FILE_BEGIN);
    return E_NOTIMPL;
}
