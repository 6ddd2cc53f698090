// The benchmark's two DirectShow filters, on the project's base classes.
//
//   BenchSource  pushes nFrames benchmark frames (frame_pattern.h) as DV samples, either
//                as fast as the graph takes them or live at a set rate. It times every
//                Deliver, that is the downstream pin's Receive, with the performance
//                counter.
//   BenchSink    checks every frame it receives (order and content) and counts it,
//                optionally no faster than a set rate; it keeps no per-frame record, so
//                its memory does not grow with the run.
#pragma once

#include "base/filter.h"
#include "base/pins.h"
#include "base/source.h"

#include <atomic>
#include <vector>

class ZVDVBuffer;

namespace zvbench {

// Performance counter helpers (10 MHz under Wine).
LONGLONG Qpc();
double QpcSeconds(LONGLONG ticks);

struct SourceConfig {
    LONG nFrames = 10000;
    // 0: as fast as the graph takes frames; otherwise frame k is due k / dFps seconds
    // after the first one.
    double dFps = 0;
    // Live pacing: a frame not handed over within this many ms of its due time is
    // dropped (counted, its index skipped), as a capture device would.
    LONG nDeadlineMs = 100;
    // With the buffer filter's control interface, a fast source knows from its frame
    // counter whether Receive stored the frame, and hands the same frame over again
    // until it is stored: so it runs as fast as the graph takes frames without loss.
    ZVDVBuffer *pBackpressure = nullptr; // not referenced; outlives the run
    // Every frame carries a DV time code pack, in sequence (frame_pattern.h's
    // StampTimecode), as a tape does: the buffer's timecode read finds one in each.
    bool bTimecode = false;
    // Every frame's DIF blocks read as a clean tape's (frame_pattern.h's StampDvSections),
    // so that the buffer's reading of the tape finds what it would on a real one.
    bool bDvSections = false;
    // Each Deliver is also timed with the processor's time stamp counter (ReceiveCycles),
    // which resolves far below the performance counter's 100 ns under Wine.
    bool bCycles = false;
    // The performance counter at each frame's hand-over, by frame index (SendTimes; the
    // last attempt's when the buffer refused one), to set against the sink's arrival
    // times: kept beside the frames, so nothing is added to the frame or to Receive.
    bool bSendTimes = false;
};

struct SourceStats {
    LONG nDelivered = 0;   // Deliver calls that handed a frame over (stored, with backpressure)
    LONG nLate = 0;        // frames dropped by the live deadline
    LONG nRefused = 0;     // frames the buffer did not store (paced runs with a control)
    LONGLONG nRetries = 0; // repeated hand-overs of the same frame (backpressure)
    LONGLONG tFirst = 0;   // QPC at the first Deliver
    LONGLONG tLast = 0;    // QPC after the last Deliver
};

class BenchSourceStream;

class BenchSource : public CSource {
  public:
    static HRESULT Create(const SourceConfig &cfg, BenchSource **pp);

    IPin *OutputPin();
    // Set once the last frame was handed over (or delivery ended early).
    HANDLE DoneEvent() const { return m_hDone; }
    SourceStats Stats() const;
    // QPC ticks of each Deliver that handed a frame over, in order.
    const std::vector<ULONG> &ReceiveTicks() const { return m_ticks; }
    // Paced runs: QPC ticks of one bare wineserver round trip (a zero-timeout wait on an
    // event) made just before each Deliver, to set Receive's figures against.
    const std::vector<ULONG> &ServerCallTicks() const { return m_serverTicks; }
    // With bCycles: time stamp counter cycles of each Deliver that ReceiveTicks times, and
    // the counter's rate, measured against the performance counter over the run (0
    // before the run has ended).
    const std::vector<ULONG> &ReceiveCycles() const { return m_cycles; }
    double CyclesPerSecond() const;
    // With bSendTimes: QPC before the Deliver of frame k (0: never handed over).
    const std::vector<LONGLONG> &SendTimes() const { return m_sendTimes; }

  private:
    friend class BenchSourceStream;
    ZV_CREATE_WITH_REFERENCE_FRIEND
    BenchSource(const SourceConfig &cfg, HRESULT *phr);
    ~BenchSource() override;

    SourceConfig m_cfg;
    BenchSourceStream *m_pStream = nullptr; // owned through the pin array
    HANDLE m_hDone = nullptr;
    std::vector<ULONG> m_ticks;        // the worker's while it runs
    std::vector<ULONG> m_serverTicks;  // the worker's while it runs
    std::vector<ULONG> m_cycles;       // the worker's while it runs
    std::vector<LONGLONG> m_sendTimes; // the worker's while it runs; sized at creation
    // The first and the last Deliver's performance counter and time stamp counter
    // readings (the worker's while it runs), for CyclesPerSecond.
    LONGLONG m_qpcFirst = 0, m_qpcLast = 0;
    unsigned long long m_tscFirst = 0, m_tscLast = 0;
    HANDLE m_hProbe = nullptr; // never signalled
    SourceStats m_stats;       // the worker's while it runs
};

struct SinkStats {
    LONG nGood = 0;      // frames whole and in order
    LONG nBad = 0;       // wrong content, size, or an index at or before the last one
    LONG nGaps = 0;      // frame indices skipped (frames that never arrived)
    LONGLONG tFirst = 0; // QPC at the first frame
    LONGLONG tLast = 0;  // QPC after the last frame was checked
    bool bEnded = false; // EndOfStream arrived
};

class BenchSinkPin;

class BenchSink : public CBaseFilter {
  public:
    // dFps > 0: frame k is accepted no earlier than k / dFps seconds after the first.
    static HRESULT Create(double dFps, BenchSink **pp);

    IPin *InputPin();
    HANDLE EndEvent() const { return m_hEnd; } // manual reset, set at EndOfStream
    SinkStats Stats() const;
    LONG Good() const { return m_nGood.load(); }
    // Keeps the performance counter at which each good frame of index below nFrames
    // arrived (ArrivalTimes; 0: never). Before the run; the table is allocated here, so
    // the sink's memory does not grow during the run.
    void KeepArrivalTimes(LONG nFrames)
    {
        m_arrivals.assign(static_cast<size_t>(nFrames > 0 ? nFrames : 0), 0);
    }
    const std::vector<LONGLONG> &ArrivalTimes() const { return m_arrivals; }

    int GetPinCount() override { return 1; }
    CBasePin *GetPin(int n) override;

  private:
    friend class BenchSinkPin;
    ZV_CREATE_WITH_REFERENCE_FRIEND
    BenchSink(double dFps, HRESULT *phr);
    ~BenchSink() override;

    CCritSec m_csFilter{"bench sink"};
    BenchSinkPin *m_pPin = nullptr;
    HANDLE m_hEnd = nullptr;
    double m_dFps = 0;
    // The streaming thread's; read by others only after the end event.
    LONG m_nNext = 0;
    SinkStats m_stats;
    std::atomic<LONG> m_nGood{0};
    std::vector<LONGLONG> m_arrivals; // the streaming thread's; read after the end event
};

} // namespace zvbench
