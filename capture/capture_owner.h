// ZvCaptureOwner: what the input pin and its spill writer need of the filter that owns
// them, and nothing more. The filter object implements it; the capture layer knows the
// filter only through it (and the run's shared state, ZvRun), so it includes neither
// the filter nor the playback layer.
#pragma once

#include "base/pins.h"
#include "run/run.h"

#include <windows.h>

class ZvCaptureOwner {
  public:
    // The spill base path, copied as a whole (never half old, half new).
    virtual void GetFileName(wchar_t (&wsz)[kZvPathChars]) const = 0;
    // The value of a run setting (a name of kZvRunSettings) that a run starting now
    // uses. Reads the registry: not for Receive.
    virtual LONG RunSetting(const char *pszName) const = 0;
    // The host's settings key (see ZvBuildRegKey), fixed for the object's life.
    virtual const char *SettingsKey() const = 0;
    // The type the unconnected input pin accepted becomes the filter's type (lSize
    // bytes per frame), which the output pin offers. Called holding the filter lock.
    virtual void SetInputType(const CMediaType &mt, LONG lSize) = 0;
    // After a connection that changed the frame size to lFrameSize: a connected output
    // pin whose samples no longer fit is reconnected by the graph.
    virtual void ReconnectStaleOutput(LONG lFrameSize) = 0;
    // The output pin, for passing flushes downstream; null before it exists.
    virtual CBaseOutputPin *OutputPin() const = 0;
    // Queues a spill file (or, with no handle, the run's end marker) for the output
    // side; waits for a free slot until hAbort is signalled. False when it gave up.
    virtual bool PushSpillFile(HANDLE hFile, HANDLE hAbort) = 0;
    // The run's last frames are queued: delivery no longer holds back for load.
    virtual void EndLoadThrottle() = 0;

  protected:
    ~ZvCaptureOwner() = default;
};
