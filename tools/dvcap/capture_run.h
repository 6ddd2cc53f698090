// CaptureRun: one capture as the host runs it, start to end, on the calling thread.
//
//   1. Build the graph (CaptureGraph), index the source (TapeIndex), clear the buffer's
//      counters (ResetBuffer while stopped), and run the graph.
//   2. A message loop on this thread (the notification window's) that steers the buffer
//      through IZVDVBuffer2 only, in phases (capturing, paused, rewinding, draining):
//      PauseCapture when the source reaches the pause point, then
//      IZvDvSource::SeekToTimecode back to the rewind point and, once the rewind has
//      taken effect, ResumeCapture; StopCapture on request (any thread: RequestStop),
//      after a count, at a timecode, or when the source has ended. The loop sleeps until
//      a message, a graph event, the next sample or the time a phase can next act; near
//      a steering point, and while paused or rewinding, that is every millisecond.
//   3. Wait for the end notification, stop the graph (with a time limit), read the
//      sink's hash list, release the graph and look for spill files left behind.
//   4. Compare the output with the expected stream (frame_check.h).
//
// Every 100 ms it samples the counters, the buffer's statistics (IZVDVBuffer3) and the
// spill files on disk for the chart and the progress line (CaptureObserver). The
// buffer's events (EC_ZVDVBUFFER_*) are taken with the graph's other events, counted
// and shown. Before the run it measures the spill volume's room and sets the run's disk
// guard settings under the host's key (put back at the end); after the graph's Stop it
// reads the buffer's final figures and IAMDroppedFrames' drop list for the summary and
// the JSON report.
#pragma once

#include "ZVDVBuffer.h"
#include "backlog_chart.h"
#include "dvcap_options.h"
#include "frame_check.h"
#include "host_settings.h"
#include "segment_split.h"
#include "spill_probe.h"

#include <strmif.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace dvcap {

// One sample of the run, every 100 ms.
struct Progress {
    double dSeconds = 0;       // since Run
    LONG nSource = 0;          // frames the source delivered (skipped ones included)
    LONG nStored = 0;          // buffer: frames stored in this run (GetFrameCounts)
    LONG nDelivered = 0;       // buffer: samples delivered in this run
    LONG nSink = 0;            // frames the sink has taken
    LONG nBacklog = 0;         // stored - delivered
    SpillUsage spill;          // spill files on disk
    double dStoreRate = 0;     // frames stored per second over the last second
    const char *pszPhase = ""; // "capturing", "paused", "rewinding", "draining"
    // The buffer's own figures (IZVDVBuffer3), when the module has them.
    bool bStats = false;
    ULONGLONG nDropped = 0;   // dropped by the buffer: both halves full
    ULONGLONG nOtherLost = 0; // stored, then lost: failed spill writes and the disk guard
    ULONGLONG nBreaks = 0;    // timecode breaks
    ULONGLONG nSegments = 0;  // segments (recordings) begun, the run's first included
    ULONGLONG nDamaged = 0;   // damaged frames found
    // The spill volume's free space could not be read (by the buffer, nor by the host):
    // no time left is shown unless the limit gives one.
    bool bFreeUnknown = false;
    // Seconds of capture the spill volume still takes, when the buffer reports them
    // (its disk guard fills the spill volume's figures).
    bool bSpillLeft = false;
    ULONGLONG nSpillSecondsLeft = 0;
    bool bSpillInUse = false; // frames or bytes waiting in spill files
    // The RAM tier, from a buffer that has one in this run: the backlog it holds now.
    bool bTier = false;
    ULONGLONG nTierFrames = 0;
    ULONGLONG cbTier = 0;
    // The limit on the spill files, in bytes, when it leaves less room than the free
    // space above the reserve (it is what the time left is counted against); else 0.
    ULONGLONG cbBindingLimit = 0;
};

class CaptureObserver {
  public:
    virtual ~CaptureObserver() = default;
    virtual void OnProgress(const Progress &p) = 0;
    virtual void OnEvent(double dSeconds, const std::string &what) = 0;
    // A line of the set-up before the run (the spill volume's room).
    virtual void OnNotice(const std::string &line) { (void)line; }
    // Shown even without a progress line (the spill volume running out).
    virtual void OnWarning(double dSeconds, const std::string &what)
    {
        (void)dSeconds;
        (void)what;
    }
};

// A frame the buffer lost, as IAMDroppedFrames::GetDroppedInfo lists it.
struct DroppedFrame {
    ULONGLONG nFrame = 0; // the run's frame number: frames given to the buffer before it
    LONG nTimecode = -1;  // its tape timecode (packed) as the host knows it; -1 when unknown
                          // or when the frame carries none
};

// The buffer's events (EC_ZVDVBUFFER_*) as the run's message loop took them.
struct BufferEventCounts {
    LONG nFramesDropped = 0;      // events, not frames
    ULONGLONG nDroppedFrames = 0; // the frames they named
    LONG nTimecodeBreak = 0;
    LONG nSpillWriteFailed = 0;
    LONG nDiskReserve = 0;
    ULONGLONG nReserveFrames = 0; // the frames they named (param1): the run's nReserveLost in all
    LONG nSpillDirUnusable = 0;
    LONG nPauseWithoutTimecode = 0; // pauses whose resume cannot be exact
    LONG Total() const
    {
        return nFramesDropped + nTimecodeBreak + nSpillWriteFailed + nDiskReserve + nSpillDirUnusable +
               nPauseWithoutTimecode;
    }
};

enum class StopReason
{
    None,
    EndOfSource,
    Requested,
    AfterCount,
    AtTimecode,
    TimedOut,
    Aborted // the graph aborted (EC_ERRORABORT and its kin): the run ends at once
};
const char *StopReasonText(StopReason r);

struct CaptureReport {
    // Set-up and the run.
    HRESULT hrBuild = E_FAIL;
    std::string buildStep; // the step that failed
    HRESULT hrRun = E_FAIL;
    HRESULT hrStop = E_FAIL;   // IMediaControl::Stop after the notification
    bool bTimedOut = false;    // the run did not end within its limit
    bool bStopHung = false;    // the graph's Stop did not return within its limit
    bool bReleaseHung = false; // the graph's release did not end within its limit
    std::vector<std::string> errors;
    // Remarks on the run that are no fault of it (shown as "note" lines).
    std::vector<std::string> notes;
    // The graph aborted the stream (an output that cannot be written: a full volume, a
    // pipe without a reader): the run ended at once; abortReason says why in words.
    bool bAborted = false;
    std::string abortReason;

    // The source.
    LONG cbFrame = 0;
    bool bPal = false;       // the connected type's DV system: 625/50, else 525/60
    LONG nSourceFrames = 0;  // the clip or file length (0: endless)
    LONGLONG rtDuration = 0; // frame duration, 100 ns units
    LONG nSourceDelivered = 0;
    LONGLONG cbInputTail = 0; // bytes after the input file's last whole frame, ignored

    // Steering.
    bool bPaused = false, bResumed = false;
    LONG nPauseFrameLo = -1, nPauseFrameHi = -1; // the pause took effect at a frame in [lo, hi]
    LONG nPauseTimecode = 0;                     // -1: the frame there carries no readable timecode
    LONG nRewindFrame = -1, nRewindTimecode = 0;
    // --no-rewind: the first frame stored after the resume is one in [lo, hi].
    LONG nResumeFrameLo = -1, nResumeFrameHi = -1;
    StopReason stopReason = StopReason::None;
    LONG nStopFrameLo = -1, nStopFrameHi = -1; // first frame not captured, in [lo, hi]
    double dStopSeconds = -1, dNotifySeconds = -1, dEndSeconds = 0;
    int nNotifications = 0;
    LONG nWakeups = 0; // times the steering loop woke (a message, an event, a deadline)

    // Counters at the end.
    LONG nStored = 0, nDelivered = 0, nSinkFrames = 0;
    bool bSinkEnded = false;
    LONGLONG cbOutputFile = -1; // size of the output file, -1 when none was written
    std::wstring outputFile;    // its name
    // AVI output (--format avi1|avi2): the file as read back (avi_check.h).
    LONG nAviType = 0; // 0: raw DV
    HRESULT hrAviRead = S_OK;
    std::string aviWhy;
    LONG nAviFrames = 0, nAviRiffChunks = 0, nAviAudioChunks = 0, nAviAudioMismatch = 0;
    LONG nAviFirstAudioMismatch = -1, nAviAudioRate = 0;

    // Backlog.
    LONG nPeakBacklog = 0;
    ULONGLONG cbPeakDisk = 0;
    LONG nPeakFiles = 0;
    // Largest excess of frames on disk over the backlog seen in a sample (the spill
    // file being read still holds the frames already delivered from it).
    LONG nPeakDiskExcess = 0;
    LONG nLeftoverFiles = -1; // this run's spill files on disk after the graph was released
    LONG nStaleFiles = 0;     // spill files of the base path there before the run, unchanged
    LONG nHeldFiles = 0;      // of nLeftoverFiles, those still open (here, or in another run)
    // Spill files of the base path created during the run and still open by another run
    // (more files held open than this run's statistics leave undeleted): not counted.
    LONG nOtherRunFiles = 0;
    std::vector<BacklogSample> samples;
    std::vector<ChartEvent> events;

    // The buffer's figures after the graph's Stop (IZVDVBuffer3), when it has them.
    bool bHaveStats = false;
    ZVDVBUFFER_STATS stats{};
    // The RAM tier dvcap asked the buffer for (MB of 2^20 bytes; -1: none asked), and
    // whether the module refused it (it has none, and the run went without one).
    LONG nRamTierMB = -1;
    bool bRamTierRefused = false;
    // IAMDroppedFrames after the graph's Stop: its counts and the frames it lists.
    bool bHaveDropped = false;
    long nAmDropped = 0, nAmNotDropped = 0;
    std::vector<DroppedFrame> dropList;
    BufferEventCounts bufferEvents;
    // The tape as the buffer read it (IZVDVBuffer5), after the graph's Stop: every
    // segment of the run, and the damaged frames it kept (stats.nDamagedFrames counts
    // them all). bHaveSegments false: the module has no IZVDVBuffer5.
    bool bHaveSegments = false;
    std::vector<ZVDVBUFFER_SEGMENT> segments;
    std::vector<ZVDVBUFFER_DAMAGED_FRAME> damaged;
    LONG nSegmentEvents = 0;           // EC_ZVDVBUFFER_SEGMENT_START events
    ULONGLONG nSegmentEventStarts = 0; // the starts they named (param2)
    LONG nDamageEvents = 0;            // EC_ZVDVBUFFER_DAMAGED_FRAMES events
    ULONGLONG nDamageEventFrames = 0;  // the frames they named (param1)
    // --split: whether the run split its output, and the files it wrote, in order.
    bool bSplit = false;
    DWORD splitOn = 0; // the reasons that cut a file
    std::vector<SplitFile> splitFiles;

    // The spill volume before the run (its free space, the reserve and limit in force)
    // and whether the run warned that it was running out.
    SpillVolume spillVolume;
    bool bSpillWarned = false;

    // The verdict.
    ExpectedStream expected;
    CheckResult check;
    std::vector<std::uint64_t> outHashes;
    std::vector<LONGLONG> outStarts;

    // 0 every frame arrived unaltered in order with continuous times and nothing was
    // left behind; 1 frames lost or altered (or a spill file left, or not exactly one
    // notification); 2 the graph could not be built or run; 3 the run, its stop or the
    // graph's release did not end within its limit.
    int ExitCode() const;
    // Why the exit status is not 0, in words ("" when it is 0): "3 frames lost, 1 spill
    // file left behind".
    std::string VerdictCause() const;
};

class CaptureRun {
  public:
    // Without a spill path in the options, the run's own unique one (SpillPath).
    explicit CaptureRun(const CaptureOptions &options);
    const std::wstring &SpillPath() const { return m_options.spillPath; }

    void SetObserver(CaptureObserver *pObserver) { m_pObserver = pObserver; }
    // Any thread (a console handler): StopCapture at once (it wakes the run's loop).
    void RequestStop();

    // The whole run on this thread (COM initialised). Fills *pReport.
    void Execute(CaptureReport *pReport);

    // The run's time limit for these options, in seconds.
    static double TimeLimitSeconds(const CaptureOptions &o, LONG nFrames, bool bPal);

    // Each step of the teardown (the graph's Stop, its release) must end within this
    // (default 20 s); one that does not is left behind and the run ends with exit status 3.
    void SetTeardownLimit(DWORD dwMs) { m_dwTeardownLimitMs = dwMs; }
    // Another downstream filter in place of the DV sink (a test's consumer); referenced
    // while the graph lives.
    void SetCustomSink(IBaseFilter *pSink) { m_pCustomSink = pSink; }

  private:
    class Session; // one Execute: the run's state and its phases (capture_run.cpp)

    CaptureOptions m_options;
    CaptureObserver *m_pObserver = nullptr;
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<HWND> m_hWnd{nullptr};
    DWORD m_dwTeardownLimitMs = 20000;
    IBaseFilter *m_pCustomSink = nullptr;
};

// Whether the buffer's statistics reach the RAM tier's figures (nTierFrames to
// nTierCapacityBytes): a module of an older header fills less (its cbSize says how much).
inline bool HasTierFigures(const ZVDVBUFFER_STATS &st)
{
    return st.cbSize >= offsetof(ZVDVBUFFER_STATS, nTierCapacityBytes) + sizeof st.nTierCapacityBytes;
}

// The summary's "RAM tier" line: the tier in force and its peak, and what went past it
// to spill files; "off", or "none" where the module refused it.
std::string RamTierText(const CaptureReport &r);

// The summary as text (one "name: value" line each), and a file writer for the chart.
std::string FormatSummary(const CaptureOptions &o, const CaptureReport &r);

// The live progress line, without a line end: counters, backlog, rate, and the buffer's
// drops, breaks and spill time left where it reports them.
std::string FormatProgress(const Progress &p);
// The warning shown once when the spill volume holds less than kSpillWarnSeconds.
constexpr ULONGLONG kSpillWarnSeconds = 300;
std::string SpillWarningText(ULONGLONG nSecondsLeft);
// The same where the limit on the spill files, cbLimit bytes, leaves less room than the
// free space above the reserve: the warning names the limit.
std::string SpillWarningText(ULONGLONG nSecondsLeft, ULONGLONG cbLimit);
// When that warning is due: at the first sample taken while capturing whose reported
// time left is below kSpillWarnSeconds, and never again in the run.
class SpillWarning {
  public:
    bool Due(const Progress &p, bool bCapturing)
    {
        if (m_bWarned || !bCapturing || !p.bSpillLeft || p.nSpillSecondsLeft >= kSpillWarnSeconds)
            return false;
        m_bWarned = true;
        return true;
    }

  private:
    bool m_bWarned = false;
};
// The run's statistics, drop list and break list as one JSON document (README, "The
// JSON report").
std::string FormatReportJson(const CaptureOptions &o, const CaptureReport &r);

// The source's pace in words: "fast", "real time" or "N frames a second".
std::string PaceText(const CaptureOptions &o);
// Writes the file whole; a failure's HRESULT (a short write: the disk full error).
HRESULT WriteTextFile(const std::wstring &path, const std::string &text);
// Why a run with this spill path and volume would lose every spilled frame (the spill
// directory does not exist, or its free space is not above the reserve); "" when none.
std::string SpillRefusal(const std::wstring &spillPath, const SpillVolume &v);
// An error in words with its code: "There is not enough space on the disk (0x80070070)";
// a path not found as "its directory does not exist (0x80070003)".
std::string DescribeError(HRESULT hr);

} // namespace dvcap
