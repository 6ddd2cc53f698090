// ZvPlaybackOwner: what the output pin needs of the filter that owns it, and nothing
// more. The filter object implements it; the playback layer knows the filter and the
// input pin only through it (and the run's shared state, ZvRun), so it includes neither
// the filter nor the capture layer. No method waits for the filter lock or the
// run-state lock: the worker calls them.
#pragma once

#include <cstdint>

#include "base/mediatype.h"
#include "playback/handle_queue.h"
#include "run/dv_system.h"

#include <windows.h>

class ZvPlaybackOwner {
  public:
    // A copy of the filter's media type (no format block) and its DV format block,
    // taken under the media type's own lock.
    virtual void CopyMediaType(CMediaType *pmt, ZvDvInfo *pDvInfo) const = 0;
    // Bytes per frame of the filter's type.
    virtual LONG FrameSize() const = 0;
    // The spill-file queue the input pin's writer fills.
    virtual JHandleQueue &FileQueue() = 0;
    // The input pin's m_hWriterEnded (null without an input pin): signalled while no
    // spill writer runs.
    virtual HANDLE WriterEndedEvent() const = 0;
    // The capture's stop request (see the input pin's RequestStop), and whether one was made.
    virtual bool CaptureStopRequested() const = 0;
    virtual void RequestCaptureStop() = 0;
    // The host paused the capture (the input pin's pause state).
    virtual bool IsCapturePaused() const = 0;
    // The first nAtMost frames the capture side stored straight into the RAM tier and
    // nobody has read for the tape's record yet, read now (the worker, when the next
    // frame is one of them): until then the tier does not let the worker take them.
    virtual void ReadStoredFrames(uint64_t nAtMost) = 0;
    // The host's end notification.
    virtual void PostEndNotification() const = 0;
    // The performance settings read at construction, for the delivery priority.
    struct Performance {
        int bDisableAutoPerformance;
        int nPerformanceLevel;
        int nCpuMHz;
    };
    virtual Performance PerformanceSettings() const = 0;

  protected:
    ~ZvPlaybackOwner() = default;
};
