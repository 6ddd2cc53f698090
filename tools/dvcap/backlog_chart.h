// The backlog chart: backlog in frames, spill files on disk in MB and, with a RAM tier,
// the part of the backlog the tier holds in MB over the run's time, as plain SVG text
// (lines on a shared time axis, frames on the left axis, MB on the right one, the
// tier's size as a dashed level, and the host's steering events as marked vertical
// lines). Frames
// the buffer lost and timecode breaks are marked on the time axis where a sample first
// counted them: red triangles below the axis for losses, blue ones for breaks, green
// ones for the starts of new segments (recordings) the buffer read from the tape.
#pragma once

#include <string>
#include <vector>

namespace dvcap {

struct BacklogSample {
    double dSeconds; // since the graph was started
    long nFrames;    // frames stored by the buffer and not yet delivered
    double dDiskMB;  // spill files on disk, MB of 2^20 bytes
    // Running totals of the run: frames the buffer lost (dropped, failed writes, the
    // disk guard) and timecode breaks; a sample whose total grew gets a mark.
    unsigned long long nDropped = 0;
    unsigned long long nBreaks = 0;
    unsigned long long nSegments = 0; // segments the buffer has begun (the run's first included)
    double dRamMB = 0;                // the backlog in the buffer's RAM tier, MB of 2^20 bytes
};

struct ChartEvent {
    double dSeconds;
    std::string label; // e.g. "pause", "resume", "stop capture", "end"
};

// A self-contained SVG document. Samples are drawn in the order given; more than
// maxPoints samples are thinned to the largest value of each stretch, so that peaks
// stay visible. dRamCapacityMB: the RAM tier's size (0: no tier; the RAM series and its
// level are drawn only with a tier).
std::string BuildBacklogChart(const std::vector<BacklogSample> &samples,
                              const std::vector<ChartEvent> &events, const std::string &title,
                              size_t maxPoints = 1500, double dRamCapacityMB = 0);

// "Nice" axis step (1, 2 or 5 times a power of ten) for a range shown with about n ticks.
double NiceStep(double range, int n);

} // namespace dvcap
