/*
 * Turns a run's samples and steering events into one SVG string. BuildBacklogChart first derives a
 * single ChartScale from the full data, then passes it with the growing string to the Append
 * helpers, whose call order is also the drawing order: what comes later lies on top. The curves
 * use thinned samples, but the loss marks use all of them and report which kinds occurred; the
 * legend needs those flags, so it has to come after the marks.
 */
#include "backlog_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

namespace dvcap {

namespace {

// Plot geometry, in SVG user units (pixels).
constexpr double kWidth = 960, kHeight = 480;
constexpr double kLeft = 80, kRight = 80, kTop = 64, kBottom = 64;
// The plot area is what the margins leave: 960 - 80 - 80 = 800 wide and 480 - 64 - 64 = 352 high.
// Tick labels, axis titles, loss marks and the legend live in the margins, so shrinking one can
// push them off the picture or over each other.
constexpr double kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;
constexpr const char *kFramesColour = "#1f5fbf";
constexpr const char *kDiskColour = "#d2691e";
// AppendLegend finds the RAM entry by comparing this pointer, so that entry must use this constant
// and not a literal with the same text.
constexpr const char *kRamColour = "#2e8b57";
constexpr const char *kDropColour = "#d01c1c";
constexpr const char *kBreakColour = "#1c6cd0";
constexpr const char *kSegmentColour = "#1a9a3a";

// Fixed-point text, so that no coordinate appears with an exponent: Num(3.14159) gives "3.1".
// snprintf takes the decimal separator from the C locale, and SVG needs a dot there.
std::string Num(double v, int decimals = 1)
{
    char sz[64];
    std::snprintf(sz, sizeof sz, "%.*f", decimals, v);
    return sz;
}

// Works in one pass, so the ampersand of an entity just written is not escaped again. UTF-8
// sequences go through byte by byte, unchanged. Apostrophes stay as they are, so an attribute
// holding this text needs double quotes.
std::string Escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Decimals enough to tell the ticks of this step apart.
int DecimalsFor(double step)
{
    // Multiplies by ten until the step is whole: 20 needs no decimals, 0.5 needs one. The
    // tolerance absorbs binary rounding, and the limit of 4 ends the loop for steps that never
    // come out whole.
    int d = 0;
    while (d < 4 && std::fabs(step * std::pow(10.0, d) - std::round(step * std::pow(10.0, d))) > 1e-6)
        ++d;
    return d;
}

// Thins samples to at most maxPoints, keeping each stretch's largest values.
std::vector<BacklogSample> Thin(const std::vector<BacklogSample> &in, size_t maxPoints)
{
    // A maxPoints below 2 turns thinning off; it does not ask for an empty curve.
    if (in.size() <= maxPoints || maxPoints < 2)
        return in;
    std::vector<BacklogSample> out;
    // The stretch length may be fractional, and flooring both ends makes neighbouring stretches
    // meet without gap or overlap: 5 samples for 2 points give 2.5, hence samples 0 to 1 and 2 to
    // 4.
    const double per = static_cast<double>(in.size()) / static_cast<double>(maxPoints);
    for (size_t b = 0; b < maxPoints; ++b) {
        const size_t first = static_cast<size_t>(b * per);
        const size_t end = std::min(in.size(), static_cast<size_t>((b + 1) * per));
        if (first >= end)
            continue;
        // Time and running totals come from the stretch's first sample. Each maximum is taken on
        // its own, so one output point may join values from different moments; it shows peaks and
        // is no real sample.
        BacklogSample s = in[first];
        for (size_t i = first; i < end; ++i) {
            s.nFrames = std::max(s.nFrames, in[i].nFrames);
            s.dDiskMB = std::max(s.dDiskMB, in[i].dDiskMB);
            s.dRamMB = std::max(s.dRamMB, in[i].dRamMB);
        }
        out.push_back(s);
    }
    return out;
}

} // namespace

double NiceStep(double range, int n)
{
    // Written as a negated comparison so that NaN is caught along with zero and negative ranges.
    // The result is thus positive, and callers may divide by it.
    if (!(range > 0) || n < 1)
        return 1;
    // Rounds the raw step up, so the range spans at most about n steps. Range 130 with n = 10
    // gives raw 13 and mag 10; 1 * 10 is too small, so the step is 20. Range 42 with n = 5 gives
    // 8.4 and a step of 10.
    const double raw = range / n;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (raw <= m * mag)
            return m * mag;
    }
    // A fallback for rounding in log10 and pow that leaves raw a hair above 10 * mag.
    return 10 * mag;
}

namespace {

// The axes' ends and steps, and the mapping of a time, a frame count and a size in MB
// to the plot's coordinates.
struct ChartScale {
    // The ends start at 1 and ScaleFor only raises them, which keeps the divisions below away from
    // zero even for a run without samples.
    double tMax = 1, fMax = 1, mbMax = 1;
    double tStep = 1, fStep = 1, mbStep = 1;
    double X(double t) const { return kLeft + t / tMax * kPlotW; }
    // SVG's y grows downwards, so values are subtracted from the plot's bottom edge: 0 maps to 416
    // and fMax to 64.
    double YF(double f) const { return kTop + kPlotH - f / fMax * kPlotH; }
    double YM(double mb) const { return kTop + kPlotH - mb / mbMax * kPlotH; }
};

// Every sample and event fits; each axis ends on a whole step above its largest value.
ChartScale ScaleFor(const std::vector<BacklogSample> &all, const std::vector<ChartEvent> &events,
                    double dRamCapacityMB)
{
    ChartScale sc;
    // The tier's size takes part in the maximum so that its dashed level stays inside the plot
    // even if the backlog never comes near it.
    sc.mbMax = std::max(sc.mbMax, dRamCapacityMB);
    for (const BacklogSample &s : all) {
        sc.tMax = std::max(sc.tMax, s.dSeconds);
        sc.fMax = std::max(sc.fMax, static_cast<double>(s.nFrames));
        sc.mbMax = std::max(sc.mbMax, std::max(s.dDiskMB, s.dRamMB));
    }
    // An event can lie later than the last sample and must still fall on the time axis.
    for (const ChartEvent &e : events)
        sc.tMax = std::max(sc.tMax, e.dSeconds);
    // The steps come from the raw maxima, and only then are the ends rounded up to whole steps. A
    // run of 93 s gets a step of 10 and an axis to 100; one of exactly 60 s keeps 60.
    sc.tStep = NiceStep(sc.tMax, 10);
    sc.fStep = NiceStep(sc.fMax, 5);
    sc.mbStep = NiceStep(sc.mbMax, 5);
    sc.tMax = std::ceil(sc.tMax / sc.tStep) * sc.tStep;
    sc.fMax = std::ceil(sc.fMax / sc.fStep) * sc.fStep;
    sc.mbMax = std::ceil(sc.mbMax / sc.mbStep) * sc.mbStep;
    return sc;
}

// The document's start, its background and the title.
void AppendHead(std::string &svg, const std::string &title)
{
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(kWidth, 0) + "\" height=\"" +
           Num(kHeight, 0) + "\" viewBox=\"0 0 " + Num(kWidth, 0) + " " + Num(kHeight, 0) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + Num(kWidth / 2, 0) + "\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">" +
           Escape(title) + "</text>\n";
}

// The grid, the axes, their ticks with labels and the axis titles.
void AppendAxes(std::string &svg, const ChartScale &sc, bool bRam)
{
    // Grid and axes.
    svg += "<g stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
    // Half a step of slack keeps the last line when repeated addition lands slightly above the
    // end: with step 0.2 and end 1 the limit is 1.1, which admits 1.0 and shuts out 1.2. Zero is
    // left to the axis line. The grid follows the frame axis, so the MB ticks on the right need
    // not meet it.
    for (double f = sc.fStep; f < sc.fMax + sc.fStep / 2; f += sc.fStep)
        svg += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(sc.YF(f)) + "\" x2=\"" + Num(kLeft + kPlotW) +
               "\" y2=\"" + Num(sc.YF(f)) + "\"/>\n";
    svg += "</g>\n";
    svg += "<g stroke=\"black\" stroke-width=\"1\" fill=\"none\">\n";
    svg += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Num(kLeft) + "\" y2=\"" +
           Num(kTop + kPlotH) + "\"/>\n";
    svg += "<line x1=\"" + Num(kLeft + kPlotW) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Num(kLeft + kPlotW) +
           "\" y2=\"" + Num(kTop + kPlotH) + "\"/>\n";
    svg += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(kTop + kPlotH) + "\" x2=\"" + Num(kLeft + kPlotW) +
           "\" y2=\"" + Num(kTop + kPlotH) + "\"/>\n";
    svg += "</g>\n";

    // Ticks and their labels.
    const int tDec = DecimalsFor(sc.tStep), fDec = DecimalsFor(sc.fStep), mbDec = DecimalsFor(sc.mbStep);
    svg += "<g>\n";
    for (double t = 0; t < sc.tMax + sc.tStep / 2; t += sc.tStep) {
        svg += "<line x1=\"" + Num(sc.X(t)) + "\" y1=\"" + Num(kTop + kPlotH) + "\" x2=\"" + Num(sc.X(t)) +
               "\" y2=\"" + Num(kTop + kPlotH + 5) + "\" stroke=\"black\"/>\n";
        svg += "<text x=\"" + Num(sc.X(t)) + "\" y=\"" + Num(kTop + kPlotH + 18) +
               "\" text-anchor=\"middle\">" + Num(t, tDec) + "</text>\n";
    }
    for (double f = 0; f < sc.fMax + sc.fStep / 2; f += sc.fStep) {
        svg += "<line x1=\"" + Num(kLeft - 5) + "\" y1=\"" + Num(sc.YF(f)) + "\" x2=\"" + Num(kLeft) +
               "\" y2=\"" + Num(sc.YF(f)) + "\" stroke=\"black\"/>\n";
        // SVG places text by its baseline; the 4 units extra bring the digits level with the tick.
        svg += "<text x=\"" + Num(kLeft - 8) + "\" y=\"" + Num(sc.YF(f) + 4) +
               "\" text-anchor=\"end\" fill=\"" + kFramesColour + "\">" + Num(f, fDec) + "</text>\n";
    }
    for (double mb = 0; mb < sc.mbMax + sc.mbStep / 2; mb += sc.mbStep) {
        svg += "<line x1=\"" + Num(kLeft + kPlotW) + "\" y1=\"" + Num(sc.YM(mb)) + "\" x2=\"" +
               Num(kLeft + kPlotW + 5) + "\" y2=\"" + Num(sc.YM(mb)) + "\" stroke=\"black\"/>\n";
        svg += "<text x=\"" + Num(kLeft + kPlotW + 8) + "\" y=\"" + Num(sc.YM(mb) + 4) + "\" fill=\"" +
               kDiskColour + "\">" + Num(mb, mbDec) + "</text>\n";
    }
    svg += "</g>\n";

    // Axis titles.
    svg += "<text x=\"" + Num(kLeft + kPlotW / 2) + "\" y=\"" + Num(kHeight - 16) +
           "\" text-anchor=\"middle\">time since the graph started (s)</text>\n";
    // The translation comes first in the list, so the text turns about its own anchor point and
    // not about the picture's corner.
    svg += "<text transform=\"translate(22," + Num(kTop + kPlotH / 2) +
           ") rotate(-90)\" text-anchor=\"middle\" fill=\"" + kFramesColour +
           "\">backlog (frames stored, not yet delivered)</text>\n";
    svg += "<text transform=\"translate(" + Num(kWidth - 20) + "," + Num(kTop + kPlotH / 2) +
           ") rotate(90)\" text-anchor=\"middle\" fill=\"" + kDiskColour + "\">" +
           (bRam ? "spill files on disk, RAM tier (MB)" : "spill files on disk (MB)") + "</text>\n";
}

// The host's steering events as dashed lines with their labels.
void AppendEvents(std::string &svg, const ChartScale &sc, const std::vector<ChartEvent> &events)
{
    // Steering events, their labels stepped down where they would overlap.
    double lastLabelEnd = -1e9;
    int row = 0;
    for (const ChartEvent &e : events) {
        const double ex = sc.X(e.dSeconds);
        // A label that would start within 4 units of the previous one's estimated end moves down a
        // row; otherwise the rows start again at the top. "pause" at x = 100 is taken to end at
        // 100 + 3 + 5 * 6.5 = 135.5, so a label at 120 goes to row 1. Only the previous label is
        // considered, which suits events given in time order.
        row = ex < lastLabelEnd + 4 ? row + 1 : 0;
        lastLabelEnd = ex + 3 + 6.5 * static_cast<double>(e.label.size());
        svg += "<line x1=\"" + Num(ex) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Num(ex) + "\" y2=\"" +
               Num(kTop + kPlotH) + "\" stroke=\"#888\" stroke-dasharray=\"4 3\"/>\n";
        // Six rows are in use, at y = 76 to 146; a seventh crowded label wraps back to the first.
        svg += "<text x=\"" + Num(ex + 3) + "\" y=\"" + Num(kTop + 12 + 14 * (row % 6)) +
               "\" fill=\"#555\">" + Escape(e.label) + "</text>\n";
    }
}

// The flags are only ever set to true here, so the caller must start them at false.
void AppendLossMarks(std::string &svg, const ChartScale &sc, const std::vector<BacklogSample> &all,
                     bool *pbAnyDrop, bool *pbAnyBreak, bool *pbAnySegment)
{
    // Losses and breaks on the time axis, from every sample (not the thinned ones, which
    // could hide a short burst): one mark where a running total grew, titled with the
    // frames or breaks it adds. Breaks sit in a row below the losses'.
    auto marks = [&](auto total, const char *colour, double yTop, const char *what, bool *pAny) {
        unsigned long long last = 0;
        std::string out;
        for (const BacklogSample &s : all) {
            const unsigned long long v = total(s);
            // Totals of 0, 3, 3, 5 give two marks, titled 3 and 2. As last starts at 0, a first
            // sample that already counts something gets a mark as well.
            if (v <= last)
                continue;
            const double mx = sc.X(s.dSeconds);
            out += "<path d=\"M" + Num(mx) + "," + Num(yTop) + " l-4,7 h8 z\" fill=\"" + colour +
                   "\"><title>" + Num(s.dSeconds) + " s: " + std::to_string(v - last) + " " + what +
                   "</title></path>\n";
            last = v;
            *pAny = true;
        }
        return out;
    };
    // The triangles are 7 units high and the three rows 8 apart, so marks of different kinds at
    // the same moment stay separate.
    svg += marks([](const BacklogSample &s) { return s.nDropped; }, kDropColour, kTop + kPlotH + 22,
                 "frame(s) lost", pbAnyDrop);
    svg += marks([](const BacklogSample &s) { return s.nBreaks; }, kBreakColour, kTop + kPlotH + 30,
                 "timecode break(s)", pbAnyBreak);
    svg += marks([](const BacklogSample &s) { return s.nSegments; }, kSegmentColour, kTop + kPlotH + 38,
                 "segment start(s)", pbAnySegment);
}

// The backlog and the spill files' size over time (the thinned samples).
void AppendSeries(std::string &svg, const ChartScale &sc, const std::vector<BacklogSample> &samples,
                  double dRamCapacityMB)
{
    // The two series.
    auto polyline = [&](const char *colour, auto y) {
        std::string pts;
        for (const BacklogSample &s : samples)
            pts += Num(sc.X(s.dSeconds)) + "," + Num(y(s)) + " ";
        return "<polyline fill=\"none\" stroke=\"" + std::string(colour) +
               "\" stroke-width=\"1.5\" points=\"" + pts + "\"/>\n";
    };
    // Frame counts must go through YF and sizes through YM: the two axes have different ends, and
    // the wrong mapping would still draw a plausible curve.
    svg += polyline(kFramesColour,
                    [&](const BacklogSample &s) { return sc.YF(static_cast<double>(s.nFrames)); });
    svg += polyline(kDiskColour, [&](const BacklogSample &s) { return sc.YM(s.dDiskMB); });
    if (dRamCapacityMB > 0) {
        // The tier's part of the backlog, and its size: where the line meets the level,
        // the backlog past it goes to spill files.
        svg += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(sc.YM(dRamCapacityMB)) + "\" x2=\"" +
               Num(kLeft + kPlotW) + "\" y2=\"" + Num(sc.YM(dRamCapacityMB)) + "\" stroke=\"" + kRamColour +
               "\" stroke-dasharray=\"6 4\"><title>RAM tier: " + Num(dRamCapacityMB) + " MB</title></line>\n";
        svg += polyline(kRamColour, [&](const BacklogSample &s) { return sc.YM(s.dRamMB); });
    }
}

// The legend of the series, and of the marks where there are any.
void AppendLegend(std::string &svg, bool bAnyDrop, bool bAnyBreak, bool bAnySegment, bool bRam)
{
    // Legend, in a row between the title and the plot.
    const double ly = 46;
    double lx = kLeft;
    const struct {
        const char *colour;
        const char *text;
    } entries[] = {{kFramesColour, "backlog, frames (left axis)"},
                   {kDiskColour, "spill files on disk, MB (right axis)"},
                   {kRamColour, "RAM tier, MB (dashed: its size)"}};
    for (const auto &entry : entries) {
        if (entry.colour == kRamColour && !bRam)
            continue;
        svg += "<line x1=\"" + Num(lx) + "\" y1=\"" + Num(ly - 4) + "\" x2=\"" + Num(lx + 24) + "\" y2=\"" +
               Num(ly - 4) + "\" stroke=\"" + entry.colour + "\" stroke-width=\"2\"/>\n";
        svg += "<text x=\"" + Num(lx + 30) + "\" y=\"" + Num(ly) + "\">" + entry.text + "</text>\n";
        // Three entries fit the row only if each takes the width of its text, estimated at 6.5
        // units a character: the first has 27, so it advances by 40 + 175.5 = 215.5. Without a
        // tier there are two entries at a fixed distance of 270.
        lx += bRam ? 40 + 6.5 * static_cast<double>(std::char_traits<char>::length(entry.text)) : 270;
    }
    const struct {
        bool bAny;
        const char *colour;
        const char *text;
        double width;
    } marks[] = {{bAnyDrop, kDropColour, "frames lost", 100},
                 {bAnyBreak, kBreakColour, "timecode break", 120},
                 {bAnySegment, kSegmentColour, "segment start", 120}};
    // These go on from where the series entries ended, and an absent kind does not advance lx, so
    // no gap is left. The widths are set by hand and have to follow any change of the texts.
    for (const auto &entry : marks) {
        if (!entry.bAny)
            continue;
        svg += "<path d=\"M" + Num(lx + 8) + "," + Num(ly - 8) + " l-4,7 h8 z\" fill=\"" + entry.colour +
               "\"/>\n";
        svg += "<text x=\"" + Num(lx + 18) + "\" y=\"" + Num(ly) + "\">" + entry.text + "</text>\n";
        lx += entry.width;
    }
}

} // namespace

// Without samples or events this still returns a complete document, its time and frame axes
// running from 0 to 1.
std::string BuildBacklogChart(const std::vector<BacklogSample> &all, const std::vector<ChartEvent> &events,
                              const std::string &title, size_t maxPoints, double dRamCapacityMB)
{
    const bool bRam = dRamCapacityMB > 0;
    const ChartScale sc = ScaleFor(all, events, dRamCapacityMB);
    std::string svg;
    AppendHead(svg, title);
    AppendAxes(svg, sc, bRam);
    AppendEvents(svg, sc, events);
    bool bAnyDrop = false, bAnyBreak = false, bAnySegment = false;
    AppendLossMarks(svg, sc, all, &bAnyDrop, &bAnyBreak, &bAnySegment);
    // Thinning happens only here, after the scale and the marks have seen every sample.
    AppendSeries(svg, sc, Thin(all, maxPoints), dRamCapacityMB);
    AppendLegend(svg, bAnyDrop, bAnyBreak, bAnySegment, bRam);
    svg += "</svg>\n";
    return svg;
}

} // namespace dvcap
