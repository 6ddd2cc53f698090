// CaptureGraph: the capture host's filter graph, DV source -> ZVDVBuffer -> DV file sink,
// in Wine's filter graph manager (CLSID_FilterGraph). The buffer is created by its CLSID
// from the registered module, as any host creates it; the source and the sink are this
// process's own objects (tools/dvfilters). dvcap and the scenario tests both build their
// graphs here.
//
// Threads: build, state changes and release on the host's thread. The read-outs
// (counters, hash lists) may be called from any thread.
#pragma once

#include "ZVDVBuffer.h"
#include "dv_filters.h"

#include "base/comptr.h"

#include <dshow.h>

#include <string>
#include <vector>

namespace dvcap {

struct GraphConfig {
    // Source: a raw DV file, or the generated clip.
    std::wstring inputFile; // empty: the generated clip
    bool bPal = false;
    LONG nFrames = 900;      // 0: endless
    LONG nStartTimecode = 0; // packed
    bool bFast = false;
    double dSourceFps = 0; // paced at this rate; <= 0: the stream's own
    // Another upstream filter in place of the DV source (a test's), referenced while
    // the graph lives; cbCustomFrame is its frame size.
    IBaseFilter *pCustomSource = nullptr;
    LONG cbCustomFrame = 120000;

    // Sink. Another downstream filter in place of the DV sink (a test's), referenced
    // while the graph lives; the sink's counters then read 0.
    IBaseFilter *pCustomSink = nullptr;
    std::wstring outputFile; // empty: count and hash only
    LONG nAviType = 0;       // 1 or 2: the DV AVI writer writes the output; 0: the DV sink
    double dSinkFps = 0;
    LONG nStallEvery = 0;
    LONG nStallMs = 0;
    bool bKeepHashes = true;

    // Buffer: set at build time. A null window sets no notification.
    std::wstring spillPath;
    HWND hNotifyWnd = nullptr;
    UINT uNotifyMsg = 0;
    // The buffer object's own "SpillReserveMB" and "SpillLimitMB" (IZVDVBuffer4, for
    // this filter object only, never in the registry); -1: the buffer's own choice
    // (the host's registry value, else its default).
    LONG nSpillReserveMB = -1;
    LONG nSpillLimitMB = -1;
    // The buffer object's own "RamTierMB" (its RAM tier, MB of 2^20 bytes; 0: none);
    // -1: not set. A module that refuses the setting (one without a RAM tier:
    // E_INVALIDARG, or no IZVDVBuffer4) fails the build when bRamTierRequired and the
    // tier asked for is not 0; otherwise the build goes on and RamTierRefused() says so.
    LONG nRamTierMB = -1;
    bool bRamTierRequired = false;
};

// A frame as the sink recorded it.
struct OutputFrame {
    ULONGLONG hash;
    REFERENCE_TIME rtStart; // -1 when the sample carried no time
};

class CaptureGraph {
  public:
    CaptureGraph() = default;
    CaptureGraph(const CaptureGraph &) = delete;
    CaptureGraph &operator=(const CaptureGraph &) = delete;
    ~CaptureGraph() { Release(); }

    // Creates the three filters, configures them, adds them and connects
    // source -> buffer -> sink. Every step's failure is returned as it came; *pStep (if
    // given) names the step that failed.
    HRESULT Build(const GraphConfig &config, const char **pStep = nullptr);

    // Stops the graph (if built) and releases everything, the graph last. After this no
    // object of the graph is referenced by this process, so the buffer's spill files
    // are closed.
    void Release();
    // Stops every filter that is still active, downstream first, through its own
    // IBaseFilter::Stop; the number it stopped. Needed after a Run whose pause step
    // failed: Wine's graph manager leaves the filters that did pause paused and counts
    // itself stopped, so its Stop reaches none of them, and its release then loops for
    // ever on a pin that refuses to disconnect while its filter is active.
    int StopFilters();
    // Forgets every reference without releasing it: for a graph whose Stop never
    // returned, which nothing may touch any more.
    void Abandon();

    // State changes through IMediaControl. Run and Pause wait until the graph reports
    // the state (at most timeoutMs); VFW_S_STATE_INTERMEDIATE when it did not. A Run or
    // Pause that fails leaves every filter stopped (StopFilters).
    HRESULT Run(DWORD timeoutMs = 10000);
    HRESULT Pause(DWORD timeoutMs = 10000);
    HRESULT Stop();

    // Source counters (0 with a custom source) and the buffer's frame counts.
    LONG SourceDelivered() const;
    LONG BufferReceived() const;
    LONG BufferDelivered() const;
    // Sink counters.
    LONG SinkFrames() const;
    bool SinkEnded() const;
    // The sink's per-frame hash list of the current or last run.
    std::vector<OutputFrame> OutputFrames() const;

    IGraphBuilder *Graph() const { return m_graph.Get(); }
    IMediaControl *Control() const { return m_control.Get(); }
    IBaseFilter *SourceFilter() const { return m_sourceFilter.Get(); }
    IBaseFilter *BufferFilter() const { return m_bufferFilter.Get(); }
    IBaseFilter *SinkFilter() const { return m_sinkFilter.Get(); }
    IZvDvSource *Source() const { return m_source.Get(); } // null with a custom source
    IZvDvSink *Sink() const { return m_sink.Get(); }
    IZVDVBuffer2 *Buffer() const { return m_buffer.Get(); }
    // Null when the module does not offer them.
    IZVDVBuffer3 *BufferStats() const { return m_stats.Get(); }
    IZVDVBuffer4 *BufferSettings() const { return m_settings.Get(); }
    IAMDroppedFrames *BufferDropped() const { return m_dropped.Get(); }
    IZVDVBuffer5 *BufferSegments() const { return m_segments.Get(); }
    // The sink's split interface (null with a custom sink).
    IZvDvSplitSink *SplitSink() const { return m_splitSink.Get(); }
    // The module refused the RAM tier asked for (it has none): the run goes without one.
    bool RamTierRefused() const { return m_bRamTierRefused; }

    // The source's format once built.
    LONG FrameBytes() const { return m_cbFrame; }
    LONG SourceFrames() const { return m_nSourceFrames; } // 0: endless
    // The DV system of the connected type (its DVINFO block), 625/50 or 525/60.
    bool IsPal() const { return m_bPal; }
    REFERENCE_TIME FrameDuration() const { return IsPal() ? 400000 : 333667; } // 100 ns units

  private:
    zv::ComPtr<IGraphBuilder> m_graph;
    zv::ComPtr<IMediaControl> m_control;
    zv::ComPtr<IBaseFilter> m_sourceFilter;
    zv::ComPtr<IBaseFilter> m_bufferFilter;
    zv::ComPtr<IBaseFilter> m_sinkFilter;
    zv::ComPtr<IZvDvSource> m_source;
    zv::ComPtr<IZvDvSink> m_sink;
    zv::ComPtr<IZVDVBuffer2> m_buffer;
    zv::ComPtr<IZVDVBuffer3> m_stats;
    zv::ComPtr<IZVDVBuffer4> m_settings;
    zv::ComPtr<IAMDroppedFrames> m_dropped;
    zv::ComPtr<IZVDVBuffer5> m_segments;
    zv::ComPtr<IZvDvSplitSink> m_splitSink;
    LONG m_cbFrame = 0;
    LONG m_nSourceFrames = 0;
    bool m_bPal = false;
    bool m_bRamTierRefused = false;

    static bool ConnectedSystemIsPal(IPin *pPin, LONG cbFrame);
};

// The first pin of the given direction, or null.
zv::ComPtr<IPin> FindPin(IBaseFilter *pFilter, PIN_DIRECTION dir);

} // namespace dvcap
