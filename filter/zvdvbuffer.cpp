// ZVDVBuffer: construction, settings, interfaces, pins and the capture-run bracket of
// the state changes. The control interface is in control.cpp.
#include "filter/zvdvbuffer.h"

#include "base/int_reg.h"
#include "base/trace.h"
#include "capture/input_pin.h"
#include "playback/output_pin.h"

#include "perf/cpu_info.h"

#include <vfwmsgs.h>

#include <cstring>
#include <new>

namespace {

// The values of an NTSC DV stream.
constexpr ZvDvInfo kDefaultDvInfo = {0xD1C030CF, 0xFFA0C733, 0xD1C03FCF, 0xFFA0FF3F,
                                     0xFF00FFFF, 0xFFFCC833, {0, 0}};

} // namespace

CUnknown *WINAPI ZVDVBuffer::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    ZVDVBuffer *pFilter = new (std::nothrow) ZVDVBuffer(pUnk, phr);
    if (!pFilter && phr)
        *phr = E_OUTOFMEMORY;
    return pFilter;
}

ZVDVBuffer::ZVDVBuffer(LPUNKNOWN pUnk, HRESULT *phr) : CSource(nullptr, pUnk, CLSID_ZVDVBuffer, phr)
{
    HRESULT hrLocal = S_OK;
    if (!phr)
        phr = &hrLocal;

    m_mt.InitMediaType();
    m_lFrameSize.store(120000);
    for (auto &n : m_anRunSettings)
        n.store(-1);

    m_pInputPin = new (std::nothrow) ZVDVBufferInputPin(this, this, &m_Run, &m_cStateLock, phr);
    if (!m_pInputPin) {
        *phr = E_OUTOFMEMORY;
        return;
    }
    // Adds itself to CSource's pin array, which owns it from then on.
    m_pOutputPin = new (std::nothrow) ZVDVBufferOutputPin(this, this, &m_Run, phr);
    if (!m_pOutputPin) {
        *phr = E_OUTOFMEMORY;
        return;
    }

    m_DVInfo = kDefaultDvInfo;
    m_mt.SetType(&MEDIATYPE_Interleaved);
    m_mt.SetSubtype(&MEDIASUBTYPE_dvsd);
    m_mt.SetFormatType(&FORMAT_DvInfo);
    m_mt.SetSampleSize(static_cast<ULONG>(m_lFrameSize.load()));
    m_mt.SetTemporalCompression(FALSE);

    ReadSettings();

    // Processor clock for the delivery thread's default priority; 0 when unknown.
    m_nCpuMHz = CpuIdentify() == -1 ? 0 : CpuGetMHz();
    if (m_nCpuMHz < 0)
        m_nCpuMHz = 0;
}

void ZVDVBuffer::ReadSettings()
{
    ZvBuildHostRegKey(m_szRegKey);

    int n = 0;
    if (ZvReadSetting(m_szRegKey, "DisableAutoPerformance", &n))
        m_bDisableAutoPerformance = n;
    if (ZvReadSetting(m_szRegKey, "PerformanceLevel", &n))
        m_nPerformanceLevel = n;
    // The queue needs at least one slot; a smaller count leaves the default.
    if (ZvReadSetting(m_szRegKey, "SetFileCount", &n) && n >= 1)
        m_FileQueue.Init(n);
}

ZVDVBuffer::~ZVDVBuffer()
{
    // The graph stops a filter before its last release; a host without a graph may not.
    if (!IsStopped())
        Stop();
    delete m_pInputPin; // ends a writer still running
    m_pInputPin = nullptr;
    // The output pin's owner deletes it now rather than in its own destructor, when
    // the queue and the media type it reads would already be gone.
    DeleteStreams();
    m_pOutputPin = nullptr;
    // Spill files still queued are deleted with their handles.
    ResetQueue();
    m_mt.ResetFormatBuffer();
}

// Takes no lock: nothing here changes, and a QueryInterface from a downstream callback
// on the output worker's thread must not wait for a Stop that waits for that thread.
STDMETHODIMP ZVDVBuffer::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IZVDVBuffer) || IsEqualIID(riid, IID_IZVDVBuffer2) ||
        IsEqualIID(riid, IID_IZVDVBuffer3) || IsEqualIID(riid, IID_IZVDVBuffer4))
        return GetInterface(static_cast<IZVDVBuffer4 *>(this), ppv);
    if (IsEqualIID(riid, IID_IAMDroppedFrames))
        return GetInterface(static_cast<IAMDroppedFrames *>(this), ppv);
    if (IsEqualIID(riid, IID_ISpecifyPropertyPages))
        return GetInterface(static_cast<ISpecifyPropertyPages *>(this), ppv);
    if (IsEqualIID(riid, IID_IZVDVBufferPageData) || IsEqualIID(riid, IID_IZVDVBufferPageData2))
        return GetInterface(static_cast<IZVDVBufferPageData2 *>(this), ppv);
    if (IsEqualIID(riid, IID_IBaseFilter) || IsEqualIID(riid, IID_IMediaFilter) ||
        IsEqualIID(riid, IID_IPersist))
        return CSource::NonDelegatingQueryInterface(riid, ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin *ZVDVBuffer::GetPin(int n)
{
    if (n == 0)
        return m_pInputPin;
    if (n == 1)
        return m_pOutputPin;
    return nullptr;
}

STDMETHODIMP ZVDVBuffer::Stop()
{
    ZvTrace("[DVBuffer] Filter Stop\n");
    CAutoLock lockRun(&m_csRunState);
    CAutoLock lock(&m_cStateLock);
    // Before any pin is deactivated: the writer ends in bounded time, so the output
    // worker's wait for the end marker ends too, in whichever order the pins are
    // deactivated.
    if (!IsStopped() && m_pInputPin)
        m_pInputPin->BeginShutdown();
    const HRESULT hr = CBaseFilter::Stop();
    // The run's end: no writer or worker runs now, and the RAM tier's memory goes back.
    // The output worker's end has thrown away what the tier still held; without a
    // worker (the output pin unconnected) that is done here.
    if (IsStopped())
        m_Run.m_Tier.Release(m_Run.m_Stats, ZVDVBUFFER_DISCARD_STOPPED);
    return hr;
}

STDMETHODIMP ZVDVBuffer::Pause()
{
    ZvTrace("[DVBuffer] Filter Pause\n");
    // A run starts: the spill directory and volume are asked before any lock is taken.
    if (IsStopped() && m_pInputPin)
        m_pInputPin->PrepareActivation();
    CAutoLock lockRun(&m_csRunState);
    CAutoLock lock(&m_cStateLock);
    return PauseLocked();
}

HRESULT ZVDVBuffer::PauseLocked()
{
    if (!IsStopped()) {
        // A running or paused graph being paused: capture ends, delivery stops.
        if (m_pInputPin)
            m_pInputPin->RequestStop();
        if (m_pOutputPin)
            m_pOutputPin->RequestExit();
    } else {
        // A capture run starts with an empty queue (no writer or worker runs now).
        ResetQueue();
    }
    return CBaseFilter::Pause();
}

STDMETHODIMP ZVDVBuffer::Run(REFERENCE_TIME tStart)
{
    ZvTrace("[DVBuffer] Filter Run\n");
    if (IsStopped() && m_pInputPin)
        m_pInputPin->PrepareActivation();
    CAutoLock lockRun(&m_csRunState);
    CAutoLock lock(&m_cStateLock);
    // Run on a stopped filter pauses it first, as the base Run does, without a second
    // probe under the locks.
    if (IsStopped()) {
        const HRESULT hr = PauseLocked();
        if (FAILED(hr))
            return hr;
    }
    return ChangeState(State_Running, tStart);
}

bool ZVDVBuffer::CallerHoldsALock() const
{
    return m_csRunState.HeldByCaller() || m_csFileName.HeldByCaller() || m_csMediaType.HeldByCaller() ||
           (m_pInputPin && m_pInputPin->CallerHoldsALock());
}

void ZVDVBuffer::GetFileName(wchar_t (&wsz)[kZvPathChars]) const
{
    CAutoLock lock(&m_csFileName);
    memcpy(wsz, m_wszFileName, sizeof(m_wszFileName));
}

void ZVDVBuffer::ResetQueue()
{
    // Popping never waits while Count() is positive, and needs no allocation.
    while (m_FileQueue.Count() > 0) {
        zv::UniqueHandle h(m_FileQueue.Pop());
        if (h)
            m_Run.m_Stats.NoteSpillClosed(h.Get());
        h.Reset(); // closing deletes the spill file
    }
    m_FileQueue.Reset();
}

void ZVDVBuffer::PostEndNotification() const
{
    PostMessageA(m_hNotifyWnd.load(), m_uNotifyMsg.load(), 0, 0);
}
