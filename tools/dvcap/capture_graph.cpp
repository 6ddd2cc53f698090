/*
 * Builds and drives a DirectShow graph of three filters, source to buffer to sink, and reads their
 * counters. Build creates and configures the filters, adds them to the graph and connects them;
 * Run and Pause then change state through the graph's media control and wait for the change to
 * complete. Release stops the filters and drops the interfaces, and Build calls it first.
 * Interfaces that a module or a custom filter lacks stay null, and the counter methods then answer
 * with zero, false or an empty list.
 */
#include "capture_graph.h"

#include "capture/dv_timecode.h"

#include <vfwmsgs.h>

namespace dvcap {

namespace {

// Polls with waits of up to 20 ms, asking at least once even with a timeout of 0. Running out of
// time returns VFW_S_STATE_INTERMEDIATE, which is a success code: a caller that tests only with
// FAILED will take it for the wanted state.
HRESULT WaitForState(IMediaControl *pControl, OAFilterState want, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        // -1 is no filter state, so a call that leaves fs alone cannot match want by accident.
        OAFilterState fs = -1;
        const HRESULT hr = pControl->GetState(20, &fs);
        if (FAILED(hr))
            return hr;
        if (hr == S_OK && fs == want)
            return S_OK;
        // VFW_S_CANT_CUE from a live filter counts as paused.
        if (hr == VFW_S_CANT_CUE && fs == want)
            return S_OK;
        if (GetTickCount64() >= deadline)
            return VFW_S_STATE_INTERMEDIATE;
    }
}

} // namespace

// Gives the first pin of that direction, with its own reference, or an empty pointer if the filter
// is null, cannot list its pins or has none. A filter with several pins of one direction would
// need another way to choose.
zv::ComPtr<IPin> FindPin(IBaseFilter *pFilter, PIN_DIRECTION dir)
{
    zv::ComPtr<IEnumPins> pEnum;
    if (!pFilter || FAILED(pFilter->EnumPins(&pEnum)) || !pEnum)
        return {};
    for (;;) {
        // Declared inside the loop so that a pin of the wrong direction is released before the
        // next is fetched.
        zv::ComPtr<IPin> pPin;
        ULONG fetched = 0;
        if (pEnum->Next(1, &pPin, &fetched) != S_OK || fetched != 1)
            return {};
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir)
            return pPin;
    }
}

// Stops at the first failing step and names it in *pStep, which is empty on success; pStep may be
// null. After a failure the members keep what was created so far, until Release or the next Build.
HRESULT CaptureGraph::Build(const GraphConfig &c, const char **pStep)
{
    Release();
    const char *step = "";
    auto check = [&](HRESULT hr, const char *name) {
        if (FAILED(hr))
            step = name;
        return hr;
    };
    auto result = [&](HRESULT hr) {
        if (pStep)
            *pStep = step;
        return hr;
    };
// Evaluates the expression once and returns from Build if it failed. The do/while form makes it a
// single statement, which the unbraced if and else uses below depend on.
#define DVCAP_STEP(expr, name)                                                                               \
    do {                                                                                                     \
        const HRESULT hrStep_ = check((expr), name);                                                         \
        if (FAILED(hrStep_))                                                                                 \
            return result(hrStep_);                                                                          \
    } while (0)

    DVCAP_STEP(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                m_graph.AssignVoid()),
               "create the filter graph manager");
    DVCAP_STEP(m_graph->QueryInterface(IID_IMediaControl, m_control.AssignVoid()), "IMediaControl");

    // Source.
    if (c.pCustomSource) {
        // With a custom source m_source stays null: the frame size has to come from the
        // configuration, the source's length is reported as 0, and SourceDelivered has nothing to
        // ask.
        m_sourceFilter = c.pCustomSource;
        m_cbFrame = c.cbCustomFrame;
        m_nSourceFrames = 0;
    } else {
        DVCAP_STEP(ZvCreateDvSource(IID_IZvDvSource, m_source.AssignVoid()), "create the DV source");
        DVCAP_STEP(m_source->QueryInterface(IID_IBaseFilter, m_sourceFilter.AssignVoid()),
                   "DV source IBaseFilter");
        if (!c.inputFile.empty())
            DVCAP_STEP(m_source->SetInputFile(c.inputFile.c_str()), "open the input file");
        else
            DVCAP_STEP(m_source->SetGeneratedClip(c.bPal, c.nFrames, c.nStartTimecode),
                       "set up the generated clip");
        DVCAP_STEP(m_source->SetPace(c.bFast ? ZV_DVPACE_FAST : ZV_DVPACE_REALTIME), "set the source pace");
        DVCAP_STEP(m_source->SetPaceRate(c.dSourceFps), "set the source rate");
        DVCAP_STEP(m_source->GetFormat(nullptr, &m_cbFrame, &m_nSourceFrames), "read the source format");
    }

    // Buffer, from the registered module.
    DVCAP_STEP(CoCreateInstance(CLSID_ZVDVBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                m_bufferFilter.AssignVoid()),
               "create ZVDVBuffer (is ZVDVBuffer.ax registered?)");
    // This interface is required and its absence ends Build. The optional ones below are queried
    // without a check, and a null pointer later tells that the module lacks them.
    DVCAP_STEP(m_bufferFilter->QueryInterface(IID_IZVDVBuffer2, m_buffer.AssignVoid()), "IZVDVBuffer2");
    // The figures of the run, where the module has them (an older one does not: the
    // host then shows the two frame counts only).
    m_bufferFilter->QueryInterface(IID_IZVDVBuffer3, m_stats.AssignVoid());
    // The run settings, where the module has them; an older one cannot take a run's
    // own reserve or limit.
    m_bufferFilter->QueryInterface(IID_IZVDVBuffer4, m_settings.AssignVoid());
    // A negative value means the setting was not asked for; 0 is a real request. These two have no
    // fallback, so a module that cannot take them fails the build.
    if ((c.nSpillReserveMB >= 0 || c.nSpillLimitMB >= 0) && !m_settings) {
        step = "IZVDVBuffer4 (the module takes no run settings: --spill-reserve, --spill-limit)";
        return result(E_NOINTERFACE);
    }
    if (c.nSpillReserveMB >= 0)
        DVCAP_STEP(m_settings->SetRunSetting(L"SpillReserveMB", c.nSpillReserveMB), "set SpillReserveMB");
    if (c.nSpillLimitMB >= 0)
        DVCAP_STEP(m_settings->SetRunSetting(L"SpillLimitMB", c.nSpillLimitMB), "set SpillLimitMB");
    // The RAM tier. An older module knows no such setting (E_INVALIDARG) or takes no run
    // settings at all: asked for by the user, that is an error; as dvcap's own default,
    // the run goes on the described path, every frame through spill files.
    m_bRamTierRefused = false;
    if (c.nRamTierMB >= 0) {
        const HRESULT hrTier =
            m_settings ? m_settings->SetRunSetting(L"RamTierMB", c.nRamTierMB) : E_NOINTERFACE;
        // These two codes mean the module has no RAM tier; other failures go to the step check and
        // end Build. Asked for 512 MB as a mere default, such a module leaves m_bRamTierRefused
        // true and the build goes on. With 0 MB nothing was refused, since running without a tier
        // is what was wanted.
        if (hrTier == E_INVALIDARG || hrTier == E_NOINTERFACE) {
            if (c.bRamTierRequired && c.nRamTierMB > 0) {
                step = "set the RAM tier: this ZVDVBuffer module has none (it refuses \"RamTierMB\"); "
                       "--ram 0 runs without one";
                return result(hrTier);
            }
            m_bRamTierRefused = c.nRamTierMB > 0;
        } else {
            DVCAP_STEP(hrTier, "set RamTierMB");
        }
    }
    m_bufferFilter->QueryInterface(IID_IAMDroppedFrames, m_dropped.AssignVoid());
    // The tape's segments and damaged frames, where the module reads them.
    m_bufferFilter->QueryInterface(IID_IZVDVBuffer5, m_segments.AssignVoid());
    if (!c.spillPath.empty())
        DVCAP_STEP(m_buffer->SetFileNameW(c.spillPath.c_str()), "set the spill path");
    if (c.hNotifyWnd)
        DVCAP_STEP(m_buffer->SetNotifyWindow(c.hNotifyWnd, c.uNotifyMsg), "set the notification window");

    // Sink.
    if (c.pCustomSink) {
        // With a custom sink m_sink and m_splitSink stay null, and the output file, rate, stall
        // and hash list settings do not apply.
        m_sinkFilter = c.pCustomSink;
    } else if (c.nAviType != 0) {
        // The DV AVI writer: driven through IZvDvSink as the DV sink is, its type set first.
        zv::ComPtr<IZvDvAviWriter> avi;
        DVCAP_STEP(ZvCreateDvAviWriter(IID_IZvDvAviWriter, avi.AssignVoid()), "create the DV AVI writer");
        DVCAP_STEP(avi->SetAviType(c.nAviType), "set the AVI type");
        // The local pointer ends with this block; the reference taken here is what keeps the
        // writer alive.
        DVCAP_STEP(avi->QueryInterface(IID_IZvDvSink, m_sink.AssignVoid()), "DV AVI writer IZvDvSink");
    } else {
        DVCAP_STEP(ZvCreateDvSink(IID_IZvDvSink, m_sink.AssignVoid()), "create the DV sink");
    }
    if (!c.pCustomSink) {
        DVCAP_STEP(m_sink->QueryInterface(IID_IBaseFilter, m_sinkFilter.AssignVoid()), "DV sink IBaseFilter");
        // Optional: a sink that cannot split its output leaves the pointer null, and the build
        // goes on.
        m_sink->QueryInterface(IID_IZvDvSplitSink, m_splitSink.AssignVoid());
        DVCAP_STEP(m_sink->SetOutputFile(c.outputFile.c_str()), "set the output file");
        DVCAP_STEP(m_sink->SetRateLimit(c.dSinkFps), "set the sink rate");
        DVCAP_STEP(m_sink->SetStalls(c.nStallEvery, c.nStallMs), "set the sink stalls");
        DVCAP_STEP(m_sink->SetHashList(c.bKeepHashes), "keep the hash list");
    }

    // The filters must be in the graph before their pins can be connected through it.
    DVCAP_STEP(m_graph->AddFilter(m_sourceFilter.Get(), L"DV source"), "add the source");
    DVCAP_STEP(m_graph->AddFilter(m_bufferFilter.Get(), L"Zelvora DV Buffer"), "add the buffer");
    DVCAP_STEP(m_graph->AddFilter(m_sinkFilter.Get(), L"DV file sink"), "add the sink");

    // Upstream first: the buffer's output offers the type its input accepted.
    zv::ComPtr<IPin> srcOut = FindPin(m_sourceFilter.Get(), PINDIR_OUTPUT);
    zv::ComPtr<IPin> bufIn = FindPin(m_bufferFilter.Get(), PINDIR_INPUT);
    zv::ComPtr<IPin> bufOut = FindPin(m_bufferFilter.Get(), PINDIR_OUTPUT);
    zv::ComPtr<IPin> sinkIn = FindPin(m_sinkFilter.Get(), PINDIR_INPUT);
    if (!srcOut || !bufIn || !bufOut || !sinkIn) {
        step = "find the pins";
        return result(E_UNEXPECTED);
    }
    // ConnectDirect puts no other filter in between, so a pair of pins that cannot agree fails
    // here instead of being joined through a converter. The null type leaves the choice to the
    // pins.
    DVCAP_STEP(m_graph->ConnectDirect(srcOut.Get(), bufIn.Get(), nullptr), "connect source -> buffer");
    DVCAP_STEP(m_graph->ConnectDirect(bufOut.Get(), sinkIn.Get(), nullptr), "connect buffer -> sink");
#undef DVCAP_STEP
    // Asked only after connecting, because an unconnected pin has no connection media type.
    m_bPal = ConnectedSystemIsPal(srcOut.Get(), m_cbFrame);
    return result(S_OK);
}

bool CaptureGraph::ConnectedSystemIsPal(IPin *pPin, LONG cbFrame)
{
    // The 50/60 flag of the VAUX source pack the DVINFO block carries, read as the
    // buffer reads it: the DV system whatever the frame size (DV50 frames are twice as
    // large). A type without DVINFO, or one whose pack says nothing (a test's source
    // of MPEG-2 transport stream samples), has no DV system: its frame size is all
    // there is.
    AM_MEDIA_TYPE mt = {};
    // The frame size gives the answer for a null pin, a type without DVINFO and a source pack that
    // names no system; a known system in the pack overrides it.
    bool bPal = cbFrame == 144000;
    if (pPin && SUCCEEDED(pPin->ConnectionMediaType(&mt))) {
        // The size and pointer are checked before the cast, so a short or missing format block is
        // not read as a DVINFO.
        if (mt.formattype == FORMAT_DvInfo && mt.cbFormat >= sizeof(DVINFO) && mt.pbFormat) {
            const ZvDvSystem system =
                DvSystemOfVauxSource(reinterpret_cast<const DVINFO *>(mt.pbFormat)->dwDVVAuxSrc);
            if (system != kZvDvUnknown)
                bPal = system == kZvDv625_50;
        }
        // ConnectionMediaType hands the caller its own format block and possibly a reference in
        // pUnk. Both must be given back here, or each build would leak them.
        if (mt.pbFormat)
            CoTaskMemFree(mt.pbFormat);
        if (mt.pUnk)
            mt.pUnk->Release();
    }
    return bPal;
}

// The graph is stopped first, then any filter still active, and only then are the interfaces
// dropped, the graph manager last. Null members are passed over, so it also works on a graph that
// was built in part or not at all.
void CaptureGraph::Release()
{
    if (m_control)
        m_control->Stop();
    StopFilters();
    m_buffer.Reset();
    m_stats.Reset();
    m_settings.Reset();
    m_dropped.Reset();
    m_segments.Reset();
    m_splitSink.Reset();
    m_source.Reset();
    m_sink.Reset();
    m_sourceFilter.Reset();
    m_bufferFilter.Reset();
    m_sinkFilter.Reset();
    m_control.Reset();
    m_graph.Reset(); // removes and releases the filters
}

// Goes from the sink up to the source, so that a filter further up is not left blocked delivering
// into one that still runs. Returns how many filters were not yet stopped; 0 means there was
// nothing to do.
int CaptureGraph::StopFilters()
{
    int n = 0;
    for (IBaseFilter *pFilter : {m_sinkFilter.Get(), m_bufferFilter.Get(), m_sourceFilter.Get()}) {
        FILTER_STATE state = State_Stopped;
        // The timeout of 0 asks for the state without waiting for a transition to finish.
        if (pFilter && SUCCEEDED(pFilter->GetState(0, &state)) && state != State_Stopped) {
            pFilter->Stop();
            ++n;
        }
    }
    return n;
}

void CaptureGraph::Abandon()
{
    m_buffer.Detach();
    m_stats.Detach();
    m_dropped.Detach();
    m_segments.Detach();
    m_splitSink.Detach();
    m_source.Detach();
    m_sink.Detach();
    m_sourceFilter.Detach();
    m_bufferFilter.Detach();
    m_sinkFilter.Detach();
    m_control.Detach();
    m_graph.Detach();
}

HRESULT CaptureGraph::Run(DWORD timeoutMs)
{
    if (!m_control)
        return E_UNEXPECTED;
    const HRESULT hr = m_control->Run();
    // A failed Run can leave some filters started and others not, so all are brought back to
    // stopped before the error is returned. The original code is what the caller gets, not the
    // result of the stopping.
    if (FAILED(hr)) {
        m_control->Stop();
        StopFilters();
        return hr;
    }
    return WaitForState(m_control.Get(), State_Running, timeoutMs);
}

// Follows the same pattern as Run. A live source that cannot cue data while paused is accepted as
// paused by WaitForState, so it does not use up the timeout.
HRESULT CaptureGraph::Pause(DWORD timeoutMs)
{
    if (!m_control)
        return E_UNEXPECTED;
    const HRESULT hr = m_control->Pause();
    if (FAILED(hr)) {
        m_control->Stop();
        StopFilters();
        return hr;
    }
    return WaitForState(m_control.Get(), State_Paused, timeoutMs);
}

// Keeps the filters and their connections; taking the graph apart is left to Release.
HRESULT CaptureGraph::Stop()
{
    return m_control ? m_control->Stop() : E_UNEXPECTED;
}

LONG CaptureGraph::SourceDelivered() const
{
    LONG n = 0, dropped = 0;
    if (m_source)
        m_source->GetCounters(&n, &dropped);
    return n;
}

// Received and delivered counts are fetched by separate calls, so while the graph runs their
// difference is not an exact snapshot: frames may pass between the two.
LONG CaptureGraph::BufferReceived() const
{
    LONG in = 0, out = 0;
    if (m_buffer)
        m_buffer->GetFrameCounts(&in, &out);
    return in;
}

LONG CaptureGraph::BufferDelivered() const
{
    LONG in = 0, out = 0;
    if (m_buffer)
        m_buffer->GetFrameCounts(&in, &out);
    return out;
}

LONG CaptureGraph::SinkFrames() const
{
    LONG n = 0;
    LONGLONG cb = 0;
    BOOL ended = FALSE;
    if (m_sink)
        m_sink->GetCounters(&n, &cb, &ended);
    return n;
}

// False as well when there is no m_sink, so with a custom sink this cannot serve to detect the end
// of the run.
bool CaptureGraph::SinkEnded() const
{
    LONG n = 0;
    LONGLONG cb = 0;
    BOOL ended = FALSE;
    if (m_sink)
        m_sink->GetCounters(&n, &cb, &ended);
    return ended != FALSE;
}

// Asks for frame 0, 1, 2 and so on until the sink has no more. The test is against S_OK and not
// FAILED, so that a success code such as S_FALSE also ends the loop, which has no other limit.
std::vector<OutputFrame> CaptureGraph::OutputFrames() const
{
    std::vector<OutputFrame> frames;
    if (!m_sink)
        return frames;
    for (LONG i = 0;; ++i) {
        OutputFrame f = {};
        if (m_sink->GetFrameInfo(i, &f.hash, &f.rtStart) != S_OK)
            break;
        frames.push_back(f);
    }
    return frames;
}

} // namespace dvcap
