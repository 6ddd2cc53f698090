// Shared pieces of the scenario tests: a session (graph + notification window) built
// with the capture host's own code (tools/dvcap).
#pragma once

#include "capture_graph.h"
#include "capture_run.h"
#include "notify_window.h"
#include "spill_probe.h"
#include "tests/support/test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zvscen {

// The source pace of tests that must not lose a frame: a tape played some 33 times
// faster than real time (120 MB a second). A source as fast as the graph takes frames
// outruns the spill writer on a busy disk, and the filter then drops frames at its
// input by design; these tests are about something else.
constexpr double kQuickSourceFps = 1000;

// "DVBufferSize" for a test whose source plays faster than real time: halves that hold
// dSeconds of the source's frames. The default 64 frames hold two seconds of a
// real-time capture, but only 64 ms at kQuickSourceFps, shorter than one stalled write
// on a disk busy writing back other programs' data; the filter then drops frames at its
// input, as it must when the writer falls behind, and the test would be about the disk.
inline DWORD HalfFramesFor(double dSourceFps, double dSeconds)
{
    return static_cast<DWORD>(dSourceFps * dSeconds + 0.5);
}

// The temp directory and the bounded waits are the ones every suite uses. A scenario's
// spill base path is <dir>\take.dat, so its spill files are take(N).
using zvtest::CallWithin;
using zvtest::ScopedHostSetting;
using zvtest::TempDir;
using zvtest::WaitUntil;
inline std::wstring SpillBase(const TempDir &dir)
{
    return dir.File(L"take.dat");
}
inline std::vector<std::wstring> SpillFiles(const TempDir &dir)
{
    return dvcap::ListSpillFiles(SpillBase(dir));
}

// A graph built by the capture host's CaptureGraph, with a notification window on this
// thread and the spill path in a TempDir. Every state change is bounded: one that
// does not return in time fails the test and leaves the graph behind (abandoned).
class Session {
  public:
    explicit Session(TempDir &dir) : m_dir(dir) {}
    ~Session();

    HRESULT Build(dvcap::GraphConfig config);
    dvcap::CaptureGraph &Graph() { return m_graph; }
    IZVDVBuffer2 *Buffer() { return m_graph.Buffer(); }
    dvcap::NotifyWindow &Window() { return m_window; }
    TempDir &Dir() { return m_dir; }
    bool Abandoned() const { return m_bAbandoned; }

    // IMediaControl::Run / Pause (waiting for the state) / Stop within timeoutMs.
    // ADD_FAILURE on time-out or failure; true when the call returned S_OK in time.
    bool Run(DWORD timeoutMs = 15000);
    bool Pause(DWORD timeoutMs = 15000);
    bool Stop(DWORD timeoutMs = 15000);
    // Stops (bounded) and releases the graph; the spill files must be gone then.
    void Release(DWORD timeoutMs = 15000);

    // The frame counts.
    LONG Stored() { return m_graph.BufferReceived(); }
    LONG Delivered() { return m_graph.BufferDelivered(); }

  private:
    bool Timed(const char *pszWhat, DWORD timeoutMs, std::function<HRESULT()> f);

    TempDir &m_dir;
    dvcap::NotifyWindow m_window;
    dvcap::CaptureGraph m_graph;
    bool m_bAbandoned = false;
};

// Hashes of frames [0, n) of the generated clip (the DV source's default options).
std::vector<std::uint64_t> ClipHashes(bool bPal, LONG n, LONG nStartTimecode = 0);

// The output of a run as CompareOutput wants it.
struct OutputLists {
    std::vector<std::uint64_t> hashes;
    std::vector<LONGLONG> starts;
};
OutputLists OutputOf(const dvcap::CaptureGraph &g);

// The graph's events queued so far (IMediaEvent::GetEvent with no wait).
struct GraphEventSeen {
    long code;
    LONG_PTR param1;
    LONG_PTR param2;
};
std::vector<GraphEventSeen> DrainEvents(const dvcap::CaptureGraph &g);

// Options for a capture through CaptureRun into dir, without an output file, and
// without a RAM tier (every frame through spill files).
dvcap::CaptureOptions RunOptions(const TempDir &dir);

// Creates a missing spill directory once nAfter frames are stored (never when nAfter is
// negative): the frames before could not be spilled and are lost, the rest are spilled.
class CreateDirLater final : public dvcap::CaptureObserver {
  public:
    CreateDirLater(const std::wstring &dir, LONG nAfter) : m_dir(dir), m_nAfter(nAfter) {}
    void OnProgress(const dvcap::Progress &p) override
    {
        if (m_nAfter >= 0 && !m_bDone && p.nStored >= m_nAfter) {
            m_bDone = true;
            EXPECT_TRUE(CreateDirectoryW(m_dir.c_str(), nullptr)) << GetLastError();
        }
    }
    void OnEvent(double, const std::string &) override {}

  private:
    std::wstring m_dir;
    LONG m_nAfter;
    bool m_bDone = false;
};

std::string Describe(const dvcap::CaptureOptions &o, const dvcap::CaptureReport &r);

} // namespace zvscen
