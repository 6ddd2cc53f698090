/*
 * Sends numbered DV frames from a source filter and checks them in a sink filter, timing each
 * delivery through the graph between them. The source's worker runs DoBufferProcessingLoop, which
 * calls FillBuffer and then Deliver on one sample it keeps; m_iNext links the two, so Deliver must
 * follow the FillBuffer it belongs to. The sink's Receive reads the frame number back out of the
 * data and sorts frames into good, bad and missing. Both sides write their figures into members of
 * their filters on the streaming threads and set an event, m_hDone or m_hEnd, when finished.
 */
#include "bench/bench_filters.h"

#include "bench/frame_pattern.h"
#include "capture/input_pin.h"
#include "filter/zvdvbuffer.h"

#include <dvdmedia.h>
#include <intrin.h>
#include <uuids.h>
#include <vfwmsgs.h>

#include <algorithm>
#include <new>

namespace zvbench {

namespace {

// {B7E2C0A1-5D3F-4E8B-9C61-0A4D2F7B3E51}, {B7E2C0A1-5D3F-4E8B-9C61-0A4D2F7B3E52}
const CLSID CLSID_BenchSource = {
    0xb7e2c0a1, 0x5d3f, 0x4e8b, {0x9c, 0x61, 0x0a, 0x4d, 0x2f, 0x7b, 0x3e, 0x51}};
const CLSID CLSID_BenchSink = {0xb7e2c0a1, 0x5d3f, 0x4e8b, {0x9c, 0x61, 0x0a, 0x4d, 0x2f, 0x7b, 0x3e, 0x52}};

constexpr REFERENCE_TIME kNtscFrame = 333667; // 100 ns units

LONGLONG QpcFrequency()
{
    // The frequency is fixed while the system runs, so one query on the first call is enough.
    static const LONGLONG s_freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return s_freq;
}

// Waits until the performance counter reaches tDue: long sleeps while far away, then
// 1 ms steps, so a paced thread costs almost no processor time.
void WaitUntil(LONGLONG tDue)
{
    for (;;) {
        const LONGLONG now = Qpc();
        if (now >= tDue)
            return;
        // With 10.5 ms left, ms is 10 and the sleep 9 ms; the loop then looks again and closes in
        // by 1 ms steps.
        const LONGLONG ms = (tDue - now) * 1000 / QpcFrequency();
        Sleep(ms > 2 ? static_cast<DWORD>(ms - 1) : 1);
    }
}

CMediaType DvType()
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Interleaved);
    mt.SetSubtype(&MEDIASUBTYPE_dvsd);
    mt.SetFormatType(&FORMAT_DvInfo);
    mt.SetSampleSize(kFrameBytes);
    mt.SetTemporalCompression(FALSE);
    DVINFO dv = {};
    dv.dwDVAAuxSrc = 0xD1C030CF;
    dv.dwDVAAuxCtl = 0xFFA0C733;
    dv.dwDVAAuxSrc1 = 0xD1C03FCF;
    dv.dwDVAAuxCtl1 = 0xFFA0FF3F;
    dv.dwDVVAuxSrc = 0xFF00FFFF; // 525/60
    dv.dwDVVAuxCtl = 0xFFFCC833;
    mt.SetFormat(reinterpret_cast<const BYTE *>(&dv), sizeof dv);
    return mt;
}

} // namespace

LONGLONG Qpc()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double QpcSeconds(LONGLONG ticks)
{
    // Both operands become double before the division, so fractions of a second survive.
    return static_cast<double>(ticks) / static_cast<double>(QpcFrequency());
}

// ---- Source ----

class BenchSourceStream : public CSourceStream {
  public:
    BenchSourceStream(HRESULT *phr, BenchSource *pSource)
        : CSourceStream(L"BenchSourceStream", phr, pSource, L"Output"), m_pSource(pSource)
    {
    }

    HRESULT GetMediaType(CMediaType *pmt) override { return pmt->Set(DvType()); }

    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProps) override
    {
        pProps->cBuffers = 4;
        pProps->cbBuffer = kFrameBytes;
        pProps->cbAlign = 1;
        pProps->cbPrefix = 0;
        ALLOCATOR_PROPERTIES actual = {};
        HRESULT hr = pAlloc->SetProperties(pProps, &actual);
        if (FAILED(hr))
            return hr;
        // The allocator may settle on other values than asked for; a buffer below kFrameBytes is
        // refused because FillBuffer writes whole frames.
        return actual.cbBuffer >= static_cast<long>(kFrameBytes) ? S_OK : E_FAIL;
    }

    HRESULT FillBuffer(IMediaSample *pSample) override
    {
        const SourceConfig &cfg = m_pSource->m_cfg;
        SourceStats &st = m_pSource->m_stats;
        // Works on a copy: m_iNext moves only when a frame is complete or the run is over, so a
        // failed GetPointer leaves the position as it was.
        LONG k = m_iNext;
        if (k >= cfg.nFrames)
            return S_FALSE;
        if (cfg.dFps > 0) {
            const LONGLONG freq = QpcFrequency();
            // Zero means the clock has not started; frame 0 is due at the moment of the first
            // paced call.
            if (m_tStart == 0)
                m_tStart = Qpc();
            const LONGLONG deadline = static_cast<LONGLONG>(cfg.nDeadlineMs) * freq / 1000;
            // Computed from the frame number rather than by adding intervals, so rounding does not
            // build up. At 10,000,000 ticks per second and 25 fps, frame 3 is due 1,200,000 ticks
            // after the start.
            auto due = [&](LONG i) {
                return m_tStart + static_cast<LONGLONG>(i * static_cast<double>(freq) / cfg.dFps);
            };
            // A frame that could not be handed over in time is gone, as on a tape.
            while (k < cfg.nFrames && Qpc() > due(k) + deadline) {
                // At 25 fps with a 100 ms deadline, frame 5 is due at 200 ms and given up after
                // 300 ms. Its number is not sent, so the sink counts a gap once a later frame
                // arrives.
                ++st.nLate;
                ++k;
            }
            if (k >= cfg.nFrames) {
                m_iNext = k;
                return S_FALSE;
            }
            WaitUntil(due(k));
        }
        BYTE *p = nullptr;
        HRESULT hr = pSample->GetPointer(&p);
        if (FAILED(hr))
            return hr;
        FillFrame(p, static_cast<uint32_t>(k));
        if (cfg.bDvSections)
            StampDvSections(p);
        if (cfg.bTimecode)
            StampTimecode(p, static_cast<uint32_t>(k));
        pSample->SetActualDataLength(kFrameBytes);
        // The times follow the frame number whatever dFps is, so a skipped frame leaves a hole in
        // them. Frame 2 runs from 667334 to 1001001.
        REFERENCE_TIME t0 = k * kNtscFrame, t1 = t0 + kNtscFrame;
        pSample->SetTime(&t0, &t1);
        pSample->SetSyncPoint(TRUE);
        m_iNext = k + 1;
        return S_OK;
    }

    HRESULT Deliver(IMediaSample *pSample) override
    {
        const SourceConfig &cfg = m_pSource->m_cfg;
        SourceStats &st = m_pSource->m_stats;
        ZVDVBufferInputPin *pPin = nullptr;
        LONG nBefore = 0, nDelivered = 0;
        if (cfg.pBackpressure) {
            cfg.pBackpressure->GetFrameCounts(&nBefore, &nDelivered);
            pPin = m_pBufferPin;
        }
        // Paced runs time one zero-timeout wait per frame, before t0 is taken, so its cost stays
        // out of the delivery time.
        if (cfg.dFps > 0) {
            const LONGLONG a = Qpc();
            WaitForSingleObject(m_pSource->m_hProbe, 0);
            m_pSource->m_serverTicks.push_back(static_cast<ULONG>(Qpc() - a));
        }
        const LONG k = m_iNext - 1; // the frame FillBuffer put in the sample
        for (;;) {
            const LONGLONG t0 = Qpc();
            // Written again on each attempt, so a retried frame ends up with the start of the
            // attempt that stored it.
            if (cfg.bSendTimes && k >= 0 && static_cast<size_t>(k) < m_pSource->m_sendTimes.size())
                m_pSource->m_sendTimes[static_cast<size_t>(k)] = t0;
            // Read inside the two Qpc calls, so the cycle count covers the delivery alone and not
            // the clock reads.
            const unsigned long long c0 = cfg.bCycles ? __rdtsc() : 0;
            const HRESULT hr = CBaseOutputPin::Deliver(pSample);
            const unsigned long long c1 = cfg.bCycles ? __rdtsc() : 0;
            const LONGLONG t1 = Qpc();
            if (st.tFirst == 0)
                st.tFirst = t0;
            if (cfg.bCycles) {
                // The first and the latest pair of clock and cycle readings are kept;
                // CyclesPerSecond gets its rate from the distance between them.
                if (m_pSource->m_qpcFirst == 0) {
                    m_pSource->m_qpcFirst = t0;
                    m_pSource->m_tscFirst = c0;
                }
                m_pSource->m_qpcLast = t1;
                m_pSource->m_tscLast = c1;
            }
            // Any result but S_OK ends the run, so m_hDone is set here too and a thread waiting
            // for it wakes.
            if (hr != S_OK) {
                SetEvent(m_pSource->m_hDone);
                return hr;
            }
            bool bStored = true;
            if (cfg.pBackpressure) {
                LONG nAfter = 0;
                cfg.pBackpressure->GetFrameCounts(&nAfter, &nDelivered);
                // The result was S_OK even for a frame that was not stored, so the frame count
                // decides. nBefore is read once and still holds for a retry, which happens only
                // when the count has not moved.
                bStored = nAfter != nBefore;
            }
            // A paced frame gets one attempt and, if not stored, counts as refused. An unpaced one
            // is tried until stored, and only the successful attempt enters m_ticks.
            if (bStored || cfg.dFps > 0) {
                m_pSource->m_ticks.push_back(static_cast<ULONG>(t1 - t0));
                // A difference too large for a ULONG is stored as 4294967295 instead of wrapping
                // to a small number.
                if (cfg.bCycles)
                    m_pSource->m_cycles.push_back(
                        static_cast<ULONG>(std::min<unsigned long long>(c1 - c0, ~0UL)));
                if (bStored)
                    ++st.nDelivered;
                else
                    ++st.nRefused;
                break;
            }
            // Both halves full and the writer busy: wait until it gives one back.
            ++st.nRetries;
            if (pPin)
                pPin->WaitHalfFree(100);
            else
                Sleep(0);
        }
        st.tLast = Qpc();
        if (m_iNext >= cfg.nFrames)
            SetEvent(m_pSource->m_hDone);
        return S_OK;
    }

    HRESULT DeliverEndOfStream() override
    {
        // Covers runs whose last frames were late or that have no frames, where Deliver does not
        // get to signal the end. Setting the manual-reset event twice does no harm.
        SetEvent(m_pSource->m_hDone);
        return CBaseOutputPin::DeliverEndOfStream();
    }

    ZVDVBufferInputPin *m_pBufferPin = nullptr;

  protected:
    // The base loop, with two costs of the source itself taken out, so that the graph
    // and not the source sets the pace: one sample is filled and handed over again and
    // again (the downstream pin copies it in Receive and keeps no reference), and the
    // command event is looked at every 16 frames only (under Wine every look is a
    // round trip to the wineserver).
    HRESULT DoBufferProcessingLoop() override
    {
        OnThreadStartPlay();
        IMediaSample *pSample = nullptr;
        HRESULT hrEnd = S_OK;
        for (LONG n = 0;; ++n) {
            Command com;
            // n advances on continue as well, so commands are read on passes 0, 16, 32 and so on.
            if ((n & 15) == 0 && CheckRequest(&com)) {
                if (com == CMD_RUN || com == CMD_PAUSE) {
                    Reply(S_OK);
                    continue;
                }
                if (com != CMD_STOP)
                    Reply(static_cast<DWORD>(E_UNEXPECTED));
                break; // Stop stays pending for ThreadProc
            }
            if (!pSample && (FAILED(GetDeliveryBuffer(&pSample, nullptr, nullptr, 0)) || !pSample)) {
                pSample = nullptr;
                // Without a sample this pauses up to 10 ms instead of spinning. A pending command
                // ends the wait at once, so n runs quickly to the next multiple of 16, where the
                // command is read.
                WaitForSingleObject(GetRequestHandle(), 10);
                continue;
            }
            HRESULT hr = FillBuffer(pSample);
            if (hr == S_FALSE) {
                DeliverEndOfStream();
                break;
            }
            if (FAILED(hr) || Deliver(pSample) != S_OK) {
                // Only a failed fill is returned as an error; a delivery that was turned down ends
                // the loop with S_OK.
                hrEnd = FAILED(hr) ? hr : S_OK;
                SetEvent(m_pSource->m_hDone);
                break;
            }
        }
        if (pSample)
            pSample->Release();
        return hrEnd;
    }

    HRESULT OnThreadCreate() override
    {
        // A new worker starts again at frame 0 with a fresh clock; the statistics are not reset
        // here.
        m_iNext = 0;
        m_tStart = 0;
        return S_OK;
    }

  private:
    BenchSource *const m_pSource;
    LONG m_iNext = 0;
    LONGLONG m_tStart = 0;
};

BenchSource::BenchSource(const SourceConfig &cfg, HRESULT *phr)
    : CSource(L"BenchSource", nullptr, CLSID_BenchSource, phr), m_cfg(cfg)
{
    m_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hProbe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Space is reserved up front so that push_back need not allocate in the middle of a measured
    // run.
    m_serverTicks.reserve(static_cast<size_t>(cfg.dFps > 0 && cfg.nFrames > 0 ? cfg.nFrames : 0));
    m_ticks.reserve(static_cast<size_t>(cfg.nFrames > 0 ? cfg.nFrames : 0));
    if (cfg.bCycles)
        m_cycles.reserve(static_cast<size_t>(cfg.nFrames > 0 ? cfg.nFrames : 0));
    if (cfg.bSendTimes)
        m_sendTimes.assign(static_cast<size_t>(cfg.nFrames > 0 ? cfg.nFrames : 0), 0);
    // The stream adds itself to the base class's pin array, which owns and deletes it, so the
    // destructor here leaves it alone.
    m_pStream = new (std::nothrow) BenchSourceStream(phr, this);
    if (!m_pStream && phr)
        *phr = E_OUTOFMEMORY;
    if (m_pStream && cfg.pBackpressure) {
        // The buffer filter's own input pin, for a wait on its half-free event.
        m_pStream->m_pBufferPin = cfg.pBackpressure->m_pInputPin;
    }
}

BenchSource::~BenchSource()
{
    if (m_hDone)
        CloseHandle(m_hDone);
    if (m_hProbe)
        CloseHandle(m_hProbe);
}

HRESULT BenchSource::Create(const SourceConfig &cfg, BenchSource **pp)
{
    // CreateWithReference passes its HRESULT pointer as the last argument, so the constructor must
    // keep phr at the end.
    return CreateWithReference(pp, cfg);
}

IPin *BenchSource::OutputPin()
{
    return m_pStream;
}

SourceStats BenchSource::Stats() const
{
    return m_stats;
}

double BenchSource::CyclesPerSecond() const
{
    // 6,000,000,000 cycles over 2 seconds give 3,000,000,000. Without cycle measurement the span
    // is 0 and so is the result.
    const double s = QpcSeconds(m_qpcLast - m_qpcFirst);
    return s > 0 ? static_cast<double>(m_tscLast - m_tscFirst) / s : 0;
}

// ---- Sink ----

class BenchSinkPin : public CBaseInputPin {
  public:
    BenchSinkPin(BenchSink *pSink, HRESULT *phr)
        : CBaseInputPin(L"BenchSinkPin", pSink, &pSink->m_csFilter, phr, L"Input"), m_pSink(pSink)
    {
    }

    HRESULT CheckMediaType(const CMediaType *) override { return S_OK; }

    STDMETHODIMP Receive(IMediaSample *pSample) override
    {
        // A sample the base class does not accept with S_OK is passed back uncounted.
        HRESULT hr = CBaseInputPin::Receive(pSample);
        if (hr != S_OK)
            return hr;
        BenchSink *s = m_pSink;
        SinkStats &st = s->m_stats;
        if (s->m_dFps > 0 && st.tFirst != 0) {
            // The frames counted so far set the pace: at 50 fps, with 10 counted, the next is held
            // until 200 ms after the first. The wait blocks the delivering thread.
            const LONG k = st.nGood + st.nBad;
            WaitUntil(st.tFirst + static_cast<LONGLONG>(k * static_cast<double>(QpcFrequency()) / s->m_dFps));
        }
        const LONGLONG tArrived = Qpc(); // the delivery, before the sink's own check
        if (st.tFirst == 0)
            st.tFirst = tArrived;
        BYTE *p = nullptr;
        if (FAILED(pSample->GetPointer(&p)) || !p ||
            pSample->GetActualDataLength() != static_cast<long>(kFrameBytes)) {
            ++st.nBad;
        } else {
            const int64_t idx = FrameIndex(p);
            // A repeated or older number is bad. This test comes first, so CheckFrame sees only
            // numbers from m_nNext upwards.
            if (idx < s->m_nNext || !CheckFrame(p, static_cast<uint32_t>(idx))) {
                ++st.nBad;
            } else {
                if (static_cast<size_t>(idx) < s->m_arrivals.size())
                    s->m_arrivals[static_cast<size_t>(idx)] = tArrived;
                // Expecting 5 and getting 8 adds 3 gaps and makes 9 the next. A bad frame does not
                // move m_nNext, so it also shows up as a gap when a later good one arrives.
                st.nGaps += static_cast<LONG>(idx - s->m_nNext);
                s->m_nNext = static_cast<LONG>(idx + 1);
                ++st.nGood;
                // An atomic copy of the count, readable from another thread while frames still
                // arrive.
                s->m_nGood.store(st.nGood, std::memory_order_relaxed);
            }
        }
        st.tLast = Qpc();
        return S_OK;
    }

    STDMETHODIMP EndOfStream() override
    {
        // The flag is set before the event, so a thread woken by m_hEnd finds it true.
        m_pSink->m_stats.bEnded = true;
        SetEvent(m_pSink->m_hEnd);
        return S_OK;
    }

  private:
    BenchSink *const m_pSink;
};

BenchSink::BenchSink(double dFps, HRESULT *phr)
    : CBaseFilter(L"BenchSink", nullptr, &m_csFilter, CLSID_BenchSink, phr), m_dFps(dFps)
{
    m_hEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_pPin = new (std::nothrow) BenchSinkPin(this, phr);
    if (!m_pPin && phr)
        *phr = E_OUTOFMEMORY;
}

BenchSink::~BenchSink()
{
    // Unlike the source's stream, this pin is deleted by its filter, and before m_hEnd is closed,
    // since EndOfStream uses that handle.
    delete m_pPin;
    if (m_hEnd)
        CloseHandle(m_hEnd);
}

HRESULT BenchSink::Create(double dFps, BenchSink **pp)
{
    return CreateWithReference(pp, dFps);
}

IPin *BenchSink::InputPin()
{
    return m_pPin;
}

CBasePin *BenchSink::GetPin(int n)
{
    return n == 0 ? m_pPin : nullptr;
}

SinkStats BenchSink::Stats() const
{
    // Copies the counters without a lock, so the figures belong together only once streaming has
    // ended.
    return m_stats;
}

} // namespace zvbench
