// The run's texts beside the summary: the live progress line, the spill warning and the
// JSON report (its schema is documented in the README, "The JSON report").
#include "capture_run.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace dvcap {

namespace {

// A JSON string: quotes, backslashes and control characters escaped.
std::string Str(const std::string &s)
{
    // Walks the bytes as unsigned: as signed chars, those from 0x80 up would be negative and fall
    // into the control character branch. They are copied through unchanged.
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char sz[8];
            std::snprintf(sz, sizeof sz, "\\u%04x", c);
            out += sz;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A packed timecode as "HH:MM:SS:FF", or null for none (-1).
std::string TcOrNull(LONG nPacked)
{
    return nPacked < 0 ? "null" : Str(Narrow(FormatPackedTimecode(nPacked)));
}

std::string U(ULONGLONG v)
{
    // For unsigned figures. A negative argument would wrap, -1 coming out as 18446744073709551615,
    // so signed figures go through std::to_string directly.
    return std::to_string(v);
}

// An array, one item a line: "[]" when empty. nIndent: the indent of the member that
// holds it (4 for a second-level object's member, 2 for the root's).
std::string List(const std::vector<std::string> &items, size_t nIndent = 4)
{
    if (items.empty())
        return "[]";
    // With nIndent 4 the items stand at six spaces and the closing bracket at four, under the
    // member's name. The comma goes before each item but the first, so none trails the last one,
    // which JSON would reject.
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ",\n" : "\n") + std::string(nIndent + 2, ' ') + items[i];
    return out + "\n" + std::string(nIndent, ' ') + "]";
}

// A recording date and time as "YYYY-MM-DDTHH:MM:SS" (as recorded, no time zone), null
// for none.
std::string RecordedJson(const SYSTEMTIME &st)
{
    // Year 0 marks a segment or file without a recording date; the other fields are then not
    // looked at.
    if (st.wYear == 0)
        return "null";
    char sz[64];
    std::snprintf(sz, sizeof sz, "\"%04u-%02u-%02uT%02u:%02u:%02u\"", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return sz;
}

std::string AspectJson(DWORD dw)
{
    // A value that is neither constant becomes null, so a reader can tell an unknown aspect from a
    // known one.
    return dw == ZVDVBUFFER_ASPECT_4_3 ? "\"4:3\"" : dw == ZVDVBUFFER_ASPECT_16_9 ? "\"16:9\"" : "null";
}

std::string SystemJson(DWORD dw)
{
    return dw == 525 ? "\"525/60\"" : dw == 625 ? "\"625/50\"" : "null";
}

std::string AudioJson(const ZVDVBUFFER_SEGMENT &g)
{
    // A sample rate of 0 stands for no audio format, and the whole object is replaced by null
    // rather than filled with zeros.
    if (g.nSampleRate == 0)
        return "null";
    return "{\"sample_rate\": " + U(g.nSampleRate) + ", \"bits\": " + U(g.wBitsPerSample) +
           ", \"channels\": " + U(g.nChannels) + "}";
}

// Bits as an array of words, in bit order.
std::string BitWords(DWORD dw, const std::vector<std::pair<DWORD, const char *>> &names)
{
    // The size test finds the first word: while only the bracket is there the size is 1 and no
    // comma is written. Run-start and timecode bits together give ["run-start", "timecode"]. A bit
    // that has no entry in the table is dropped silently, which is why segments and damaged frames
    // also carry the raw number.
    std::string out = "[";
    for (const auto &n : names)
        if (dw & n.first)
            out += (out.size() > 1 ? ", " : "") + Str(n.second);
    return out + "]";
}

std::string ReasonsJson(DWORD dw)
{
    return BitWords(dw, {{ZVDVBUFFER_SEGMENT_RUN_START, "run-start"},
                         {ZVDVBUFFER_SEGMENT_REC_START, "rec-start"},
                         {ZVDVBUFFER_SEGMENT_DATETIME, "datetime"},
                         {ZVDVBUFFER_SEGMENT_TIMECODE, "timecode"},
                         {ZVDVBUFFER_SEGMENT_AUDIO, "audio"},
                         {ZVDVBUFFER_SEGMENT_ASPECT, "aspect"},
                         {ZVDVBUFFER_SEGMENT_SYSTEM, "system"}});
}

std::string FaultsJson(DWORD dw)
{
    return BitWords(dw, {{ZVDVBUFFER_DAMAGE_VIDEO_CONCEALED, "video-concealed"},
                         {ZVDVBUFFER_DAMAGE_AUDIO_MISSING, "audio-missing"},
                         {ZVDVBUFFER_DAMAGE_AUDIO_GARBLED, "audio-garbled"},
                         {ZVDVBUFFER_DAMAGE_SUBCODE_MISSING, "subcode-missing"},
                         {ZVDVBUFFER_DAMAGE_SUBCODE_GARBLED, "subcode-garbled"}});
}

// Writes "name": value pairs with the separators and the indent of one object.
class JsonObject {
  public:
    // Keeps a reference to *pOut, so that string must outlive the object. A nested object is built
    // in a string of its own and handed to its parent as a finished value; its nIndent is the
    // indent of the member that holds it, 2 for a member of the root.
    JsonObject(std::string *pOut, int nIndent) : m_out(*pOut), m_pad(static_cast<size_t>(nIndent), ' ') {}
    JsonObject &Add(const char *pszName, const std::string &value)
    {
        // The value is inserted as it stands and must already be valid JSON: text has to pass
        // through Str first, while numbers, null and finished objects go in bare. The opening
        // brace is written by the first Add, not by the constructor.
        m_out += (m_bFirst ? "{\n" : ",\n") + m_pad + "  " + Str(pszName) + ": " + value;
        m_bFirst = false;
        return *this;
    }
    // Call it once, after the last Add and before the string is used, or the object stays
    // unclosed. An object without members comes out as "{}", its opening brace never having been
    // written.
    void End() { m_out += m_bFirst ? "{}" : "\n" + m_pad + "}"; }

  private:
    std::string &m_out;
    std::string m_pad;
    bool m_bFirst = true;
};

const char *ResultText(int nExitCode)
{
    // Codes other than 0, 1 and 2 all read as a run that did not end in time, so a new exit code
    // needs its own case here.
    switch (nExitCode) {
    case 0:
        return "no frame lost";
    case 1:
        return "frames lost or altered";
    case 2:
        return "error";
    default:
        return "did not end in time";
    }
}

} // namespace

std::string FormatProgress(const Progress &p)
{
    char sz[320];
    int n = std::snprintf(sz, sizeof sz,
                          "%6.1f s  %-9s  in %6ld  out %6ld  backlog %5ld frames, %7.1f MB on disk "
                          "(%ld files)  %5.1f fps",
                          p.dSeconds, p.pszPhase, static_cast<long>(p.nStored),
                          static_cast<long>(p.nDelivered), static_cast<long>(p.nBacklog),
                          static_cast<double>(p.spill.cbBytes) / 1048576.0 /* MB: 2^20 bytes */,
                          static_cast<long>(p.spill.nFiles), p.dStoreRate);
    // A negative n is snprintf's error result; it gives an empty text instead of being converted
    // to a huge length.
    std::string s(sz, n > 0 ? static_cast<size_t>(n) : 0);
    if (p.bTier) {
        // The part of the backlog the RAM tier holds, after the spill files' part.
        const size_t at = s.find(" files)");
        // The buffer can be reused because s already holds its own copy of the line. " files)" has
        // seven characters, so at + 7 is just behind the bracket: "(3 files),   12.0 MB in RAM"
        // and then the frame rate. Changing that wording in the format above means changing the
        // search and the offset too.
        n = std::snprintf(sz, sizeof sz, ", %6.1f MB in RAM", static_cast<double>(p.cbTier) / 1048576.0);
        if (at != std::string::npos)
            s.insert(at + 7, sz, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (p.bStats) {
        n = std::snprintf(sz, sizeof sz, "  dropped %llu  breaks %llu",
                          static_cast<unsigned long long>(p.nDropped),
                          static_cast<unsigned long long>(p.nBreaks));
        s.append(sz, n > 0 ? static_cast<size_t>(n) : 0);
        if (p.nOtherLost > 0)
            s += "  lost " + U(p.nOtherLost);
    }
    // Shown when the figure is known and spilling is under way. The division drops the seconds:
    // 119 s left reads "1 min".
    if (p.bSpillLeft && p.bSpillInUse)
        s += "  spill left " + U(p.nSpillSecondsLeft / 60) + " min";
    return s;
}

std::string SpillWarningText(ULONGLONG nSecondsLeft, ULONGLONG cbLimit)
{
    // A limit of 0 means there is none, so the text speaks of the reserve instead.
    if (cbLimit == 0)
        return SpillWarningText(nSecondsLeft);
    return "spill volume: " + FormatDuration(static_cast<double>(nSecondsLeft)) + " of DV left under the " +
           FormatSpace(cbLimit) + " limit (less than " + U(kSpillWarnSeconds / 60) + " min)";
}

std::string SpillWarningText(ULONGLONG nSecondsLeft)
{
    return "spill volume: " + FormatDuration(static_cast<double>(nSecondsLeft)) +
           " of DV left above the reserve (less than " + U(kSpillWarnSeconds / 60) + " min)";
}

std::string FormatReportJson(const CaptureOptions &o, const CaptureReport &r)
{
    // Each block below builds its member in a local string, closes it with End and only then adds
    // it to the root. The order of the blocks is the order of the members in the file. Facts that
    // could not be had are written as null, not left out, so the root has the same members in
    // every report.
    std::string j;
    JsonObject root(&j, 0);
    root.Add("schema", Str("zvdvbuffer-capture-report"));
    // Passed without Str, so it is the number 2 in the report, not a string.
    root.Add("version", "2");
    {
        std::string v;
        JsonObject src(&v, 2);
        src.Add("kind", Str(o.inputFile.empty() ? "generated" : "file"));
        src.Add("file", o.inputFile.empty() ? "null" : Str(Narrow(o.inputFile)));
        src.Add("system", Str(r.bPal ? "625/50" : "525/60"));
        src.Add("frame_bytes", std::to_string(r.cbFrame));
        src.Add("frames", std::to_string(r.nSourceFrames));
        src.Add("frames_delivered", std::to_string(r.nSourceDelivered));
        src.End();
        root.Add("source", v);
    }
    {
        std::string v;
        JsonObject res(&v, 2);
        res.Add("exit_code", std::to_string(r.ExitCode()));
        res.Add("text", Str(ResultText(r.ExitCode())));
        res.Add("stop_reason", Str(StopReasonText(r.stopReason)));
        res.Add("frames_lost_in_output", std::to_string(r.check.nLost));
        // VerdictCause is asked only when the run did not end with exit code 0; a clean run has a
        // null cause.
        res.Add("cause", r.ExitCode() == 0 ? "null" : Str(r.VerdictCause()));
        res.Add("spill_files_left", std::to_string(r.nLeftoverFiles));
        res.End();
        root.Add("result", v);
    }
    // Without statistics the whole member is null, so that missing counters cannot be mistaken for
    // counters at zero.
    if (r.bHaveStats) {
        const ZVDVBUFFER_STATS &st = r.stats;
        std::string v;
        JsonObject js(&v, 2);
        // last_timecode is given only if at least one stored frame had a timecode: with 10 stored
        // and 10 of them without one, dwLastTimecode describes no frame and null is written.
        js.Add("offered", U(st.nOffered))
            .Add("stored", U(st.nStored))
            .Add("dropped", U(st.nDropped))
            .Add("ignored", U(st.nIgnored))
            .Add("skipped", U(st.nSkipped))
            .Add("write_lost", U(st.nWriteLost))
            .Add("reserve_lost", U(st.nReserveLost))
            .Add("delivered", U(st.nDelivered))
            .Add("no_timecode", U(st.nNoTimecode))
            .Add("pauses_without_timecode", U(st.nPausesWithoutTimecode))
            .Add("timecode_breaks", U(st.nTimecodeBreaks))
            .Add("last_timecode",
                 st.nStored > st.nNoTimecode ? TcOrNull(static_cast<LONG>(st.dwLastTimecode)) : "null")
            .Add("write_failures", U(st.nWriteFailures))
            .Add("last_write_error", U(st.dwLastWriteError))
            .Add("files_created", U(st.nFilesCreated))
            .Add("files_queued", U(st.nFilesQueued))
            .Add("files_deleted", U(st.nFilesDeleted))
            .Add("bytes_written", U(st.nBytesWritten))
            .Add("peak_ram_frames", U(st.nPeakRamFrames))
            .Add("peak_disk_frames", U(st.nPeakDiskFrames))
            .Add("peak_spill_bytes", U(st.nPeakSpillBytes))
            .Add("spill_free_bytes", U(st.nSpillFreeBytes))
            .Add("spill_reserve_bytes", U(st.nSpillReserveBytes))
            .Add("spill_limit_bytes", U(st.nSpillLimitBytes))
            .Add("spill_seconds_left", U(st.nSpillSecondsLeft))
            .Add("segments", U(st.nSegments))
            .Add("damaged_frames", U(st.nDamagedFrames))
            .Add("concealed_blocks", U(st.nConcealedBlocks));
        // The RAM tier's figures; null from a module whose statistics stop before them.
        const bool bTier = HasTierFigures(st);
        js.Add("tier_frames", bTier ? U(st.nTierFrames) : "null")
            .Add("tier_bytes", bTier ? U(st.nTierBytes) : "null")
            .Add("peak_tier_frames", bTier ? U(st.nPeakTierFrames) : "null")
            .Add("peak_tier_bytes", bTier ? U(st.nPeakTierBytes) : "null")
            .Add("tier_capacity_bytes", bTier ? U(st.nTierCapacityBytes) : "null");
        js.End();
        root.Add("statistics", v);
    } else {
        root.Add("statistics", "null");
    }
    {
        std::string v;
        JsonObject d(&v, 2);
        // Null means the dropped frame figures could not be had, as against 0 for none dropped.
        // The frame list comes from dropList in either case, so an empty list beside a null count
        // does not say that nothing was dropped.
        d.Add("count", r.bHaveDropped ? std::to_string(r.nAmDropped) : "null");
        d.Add("not_dropped", r.bHaveDropped ? std::to_string(r.nAmNotDropped) : "null");
        std::vector<std::string> frames;
        for (const DroppedFrame &f : r.dropList)
            frames.push_back("{\"frame\": " + U(f.nFrame) + ", \"timecode\": " + TcOrNull(f.nTimecode) + "}");
        d.Add("frames", List(frames));
        d.End();
        root.Add("dropped_frames", v);
    }
    {
        std::string v;
        JsonObject b(&v, 2);
        b.Add("count", r.bHaveStats ? U(r.stats.nTimecodeBreaks) : "null");
        std::vector<std::string> breaks;
        // Clamped to the size of aBreaks so that the loop stays inside the array. The count above
        // comes from another counter, nTimecodeBreaks, and may exceed the number of breaks listed.
        // Without statistics the count is null and the list empty.
        const DWORD nBreaks = r.bHaveStats ? std::min<DWORD>(r.stats.nBreaks, ZVDVBUFFER_MAX_BREAKS) : 0;
        for (DWORD i = 0; i < nBreaks; ++i) {
            const ZVDVBUFFER_BREAK &e = r.stats.aBreaks[i];
            breaks.push_back("{\"frame\": " + U(e.nFrame) + ", \"previous\": " + TcOrNull(e.nPrevTimecode) +
                             ", \"timecode\": " + TcOrNull(e.nTimecode) + "}");
        }
        b.Add("breaks", List(breaks));
        b.End();
        root.Add("timecode_breaks", v);
    }
    {
        const BufferEventCounts &e = r.bufferEvents;
        std::string v;
        JsonObject ev(&v, 2);
        // The segment and damage figures are kept in the report itself, the others in
        // bufferEvents.
        ev.Add("frames_dropped", std::to_string(e.nFramesDropped))
            .Add("timecode_break", std::to_string(e.nTimecodeBreak))
            .Add("spill_write_failed", std::to_string(e.nSpillWriteFailed))
            .Add("disk_reserve", std::to_string(e.nDiskReserve))
            .Add("disk_reserve_frames", std::to_string(e.nReserveFrames))
            .Add("spill_dir_unusable", std::to_string(e.nSpillDirUnusable))
            .Add("pause_without_timecode", std::to_string(e.nPauseWithoutTimecode))
            .Add("segment_start", std::to_string(r.nSegmentEvents))
            .Add("segment_start_starts", U(r.nSegmentEventStarts))
            .Add("damaged_frames", std::to_string(r.nDamageEvents))
            .Add("damaged_frames_frames", U(r.nDamageEventFrames));
        ev.End();
        root.Add("events", v);
    }
    {
        std::string v;
        JsonObject t(&v, 2);
        // A negative nRamTierMB means that no size was requested and gives null; a request for 0
        // is written as 0.
        t.Add("requested_mb", r.nRamTierMB >= 0 ? std::to_string(r.nRamTierMB) : "null")
            .Add("refused", r.bRamTierRefused ? "true" : "false");
        t.End();
        root.Add("ram_tier", v);
    }
    {
        const SpillVolume &sv = r.spillVolume;
        std::string v;
        JsonObject vol(&v, 2);
        // When the volume could not be measured, cbFree is still 0 and would read as a full disk,
        // so it and the seconds derived from it become null. Reserve and limit do not depend on
        // the measurement and are always written.
        vol.Add("free_bytes", SUCCEEDED(sv.hr) ? U(sv.cbFree) : "null")
            .Add("reserve_bytes", U(sv.cbReserve))
            .Add("limit_bytes", U(sv.cbLimit))
            .Add("seconds", SUCCEEDED(sv.hr) ? U(static_cast<ULONGLONG>(sv.Seconds())) : "null");
        vol.End();
        root.Add("spill_volume", v);
    }
    {
        // The tape as the buffer read it: every segment, in the run's order, with the
        // split file it begins (when --split cut one there).
        std::vector<std::string> segs;
        // Split files are matched by segment index, not by position, since a segment need not
        // begin a file. Without a match the file stays null; should several name the same segment,
        // the last one is reported.
        for (size_t i = 0; i < r.segments.size(); ++i) {
            const ZVDVBUFFER_SEGMENT &g = r.segments[i];
            std::string file = "null";
            for (const SplitFile &f : r.splitFiles)
                if (f.nSegment == i)
                    file = Str(Narrow(f.path));
            segs.push_back(
                "{\"index\": " + U(i) + ", \"first_frame\": " + U(g.nFirstFrame) +
                ", \"frames\": " + U(g.nFrames) + ", \"first_timecode\": " + TcOrNull(g.nFirstTimecode) +
                ", \"last_timecode\": " + TcOrNull(g.nLastTimecode) +
                ", \"recorded\": " + RecordedJson(g.stRecorded) + ", \"aspect\": " + AspectJson(g.dwAspect) +
                ", \"system\": " + SystemJson(g.dwSystem) + ", \"audio\": " + AudioJson(g) +
                ", \"reasons\": " + ReasonsJson(g.dwReasons) + ", \"reason_bits\": " + U(g.dwReasons) +
                ", \"file\": " + file + "}");
        }
        root.Add("segments", List(segs, 2));
    }
    {
        std::vector<std::string> frames;
        for (const ZVDVBUFFER_DAMAGED_FRAME &d : r.damaged)
            frames.push_back("{\"frame\": " + U(d.nFrame) + ", \"timecode\": " + TcOrNull(d.nTimecode) +
                             ", \"concealed_blocks\": " + U(d.nConcealedBlocks) + ", \"faults\": " +
                             FaultsJson(d.dwFaults) + ", \"fault_bits\": " + U(d.dwFaults) + "}");
        // Indent 2, not the default 4, because the list is a member of the root itself.
        root.Add("damaged_frames", List(frames, 2));
    }
    // Null says that splitting was off; an object with an empty file list says that it was on but
    // no file is recorded.
    if (r.bSplit) {
        std::string v;
        JsonObject sp(&v, 2);
        std::vector<std::string> files;
        for (const SplitFile &f : r.splitFiles)
            files.push_back("{\"file\": " + Str(Narrow(f.path)) + ", \"segment\": " + U(f.nSegment) +
                            ", \"first_output_frame\": " + U(f.nFirst) + ", \"frames\": " + U(f.nFrames) +
                            ", \"recorded\": " + RecordedJson(f.stRecorded) + "}");
        // dwSplitOn uses the same bits as a segment's dwReasons, so the words here can be compared
        // with those under "reasons".
        sp.Add("on", ReasonsJson(o.dwSplitOn));
        sp.Add("files", List(files));
        sp.End();
        root.Add("split", v);
    } else {
        root.Add("split", "null");
    }
    {
        std::vector<std::string> notes;
        // Notes are free text and may hold quotes or backslashes, so each is escaped before List
        // joins them.
        for (const std::string &n : r.notes)
            notes.push_back(Str(n));
        root.Add("notes", List(notes, 2));
    }
    // Closes the root after the last member; anything added later would land behind the final
    // brace.
    root.End();
    return j + "\n";
}

} // namespace dvcap
