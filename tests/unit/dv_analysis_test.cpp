// The tape reader and the segments: what ZvReadDvFrame reads from dvgen's frames (whose
// truth the clip options state), where ZvDvSegmenter starts segments and which frames it
// calls damaged, through ZvRecordTapeFrame into a run's ZvRunTape, as the spill writer
// does. Clips of outside tools are read by DvAnalysisOutside (outside_clips_analysis.sh).
#include "capture/dv_analysis.h"
#include "capture/dv_timecode.h"
#include "capture/tape_analysis.h"
#include "dv_clip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace dvgen;

namespace {

std::vector<BYTE> Render(const DvClip &clip, std::int64_t n)
{
    std::vector<BYTE> frame(clip.FrameBytes());
    clip.RenderFrame(n, frame.data());
    return frame;
}

ZvDvFrameInfo Read(const std::vector<BYTE> &frame, ZvDvSystem type = kZvDvUnknown)
{
    ZvDvFrameInfo f;
    ZvReadDvFrame(frame.data(), static_cast<LONG>(frame.size()), type, &f);
    return f;
}

struct RunRecord {
    std::vector<ZVDVBUFFER_SEGMENT> segments;
    std::vector<ZVDVBUFFER_DAMAGED_FRAME> damaged;
    uint64_t nDamaged = 0, nConcealed = 0;
};

// Frames 0..nFrames-1 of the clip, as stored frames of a run with those frame numbers;
// the frames in `skipped` are not stored (dropped or paused), as a run's gaps are.
RunRecord Analyse(const DvClip &clip, std::int64_t nFrames, const std::set<std::int64_t> &skipped = {})
{
    ZvRunTape tape;
    tape.Begin();
    ZvDvSegmenter seg;
    std::vector<BYTE> frame(clip.FrameBytes());
    for (std::int64_t n = 0; n < nFrames; ++n) {
        if (skipped.count(n))
            continue;
        clip.RenderFrame(n, frame.data());
        ZvRecordTapeFrame(seg, tape, frame.data(), static_cast<LONG>(frame.size()), kZvDvUnknown,
                          static_cast<uint64_t>(n));
    }
    RunRecord r;
    ULONG nTotal = 0;
    tape.CopySegments(0, 0, nullptr, &nTotal);
    r.segments.resize(nTotal);
    EXPECT_EQ(nTotal, tape.CopySegments(0, nTotal, r.segments.data(), &nTotal));
    tape.CopyDamaged(0, 0, nullptr, &nTotal);
    r.damaged.resize(nTotal);
    EXPECT_EQ(nTotal, tape.CopyDamaged(0, nTotal, r.damaged.data(), &nTotal));
    r.nDamaged = tape.DamagedFrames();
    r.nConcealed = tape.ConcealedBlocks();
    EXPECT_EQ(r.segments.size(), tape.Segments());
    return r;
}

int Packed(const Timecode &tc)
{
    return PackedTimecode(tc);
}

const char *Name(DvSystem s)
{
    return s == DvSystem::Pal ? "625/50" : "525/60";
}

} // namespace

// A plain dvgen frame: its system, timecode, audio mode and aspect; no date, no start
// flag, no damage.
TEST(DvAnalysis, PlainFrameReadsItsModesAndNoDamage)
{
    for (DvSystem s : {DvSystem::Ntsc, DvSystem::Pal}) {
        SCOPED_TRACE(Name(s));
        ClipOptions o{s, {}};
        ASSERT_TRUE(ParseTimecode("10:20:30:04", &o.start));
        const DvClip clip(o);
        const ZvDvFrameInfo f = Read(Render(clip, 3));
        EXPECT_EQ(s == DvSystem::Pal ? kZvDv625_50 : kZvDv525_60, f.system);
        EXPECT_EQ(Packed(clip.TimecodeOf(3)), f.nTimecode);
        EXPECT_FALSE(f.bRecTime);
        EXPECT_EQ(0, f.stRecorded.wYear);
        EXPECT_FALSE(f.bRecStart);
        EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_ASPECT_4_3), f.dwAspect);
        EXPECT_EQ(48000u, f.nSampleRate);
        EXPECT_EQ(16, f.wBitsPerSample);
        EXPECT_EQ(2, f.nChannels);
        EXPECT_EQ(0u, f.nConcealedBlocks);
        EXPECT_EQ(0u, f.dwFaults);
        // The connected type's system wins over the frame's header.
        EXPECT_EQ(kZvDv525_60, Read(Render(clip, 0), kZvDv525_60).system);
    }
}

// Each option's truth read back at its frame, and only there.
TEST(DvAnalysis, ReadsEveryOptionsTruthAtItsFrame)
{
    for (DvSystem s : {DvSystem::Ntsc, DvSystem::Pal}) {
        SCOPED_TRACE(Name(s));
        ClipOptions o{s, {}};
        o.bRecTime = true;
        o.recTimes.push_back({0, RecordingTime{2005, 12, 24, 16, 43, 48}});
        o.recStarts.push_back(5);
        o.audioModes.push_back({6, AudioMode{44100, 16, 2}});
        o.audioModes.push_back({7, AudioMode{32000, 12, 4}});
        o.audioModes.push_back({8, AudioMode{32000, 12, 2}});
        o.aspects.push_back({9, true});
        o.concealed.push_back({10, 10, 1});
        o.concealed.push_back({11, 11, 1350});
        o.noAudioPacks.push_back({12, 12, 1});
        o.garbledSubcode.push_back({13, 13, 1});
        const DvClip clip(o);
        const ZvDvFrameInfo f0 = Read(Render(clip, 0));
        ASSERT_TRUE(f0.bRecTime);
        EXPECT_EQ(2005, f0.stRecorded.wYear);
        EXPECT_EQ(12, f0.stRecorded.wMonth);
        EXPECT_EQ(24, f0.stRecorded.wDay);
        EXPECT_EQ(16, f0.stRecorded.wHour);
        EXPECT_EQ(43, f0.stRecorded.wMinute);
        EXPECT_EQ(48, f0.stRecorded.wSecond);
        EXPECT_EQ(RecordingSeconds(RecordingTime{2005, 12, 24, 16, 43, 48}), f0.nRecSeconds);
        EXPECT_FALSE(f0.bRecStart);
        EXPECT_TRUE(Read(Render(clip, 5)).bRecStart);
        EXPECT_FALSE(Read(Render(clip, 6)).bRecStart);
        struct {
            std::int64_t n;
            DWORD rate;
            WORD bits, channels;
        } const kAudio[] = {{5, 48000, 16, 2}, {6, 44100, 16, 2}, {7, 32000, 12, 4}, {8, 32000, 12, 2}};
        for (const auto &a : kAudio) {
            const ZvDvFrameInfo f = Read(Render(clip, a.n));
            EXPECT_EQ(a.rate, f.nSampleRate) << a.n;
            EXPECT_EQ(a.bits, f.wBitsPerSample) << a.n;
            EXPECT_EQ(a.channels, f.nChannels) << a.n;
            EXPECT_EQ(0u, f.dwFaults) << a.n;
        }
        EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_ASPECT_4_3), Read(Render(clip, 8)).dwAspect);
        EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_ASPECT_16_9), Read(Render(clip, 9)).dwAspect);
        const ZvDvFrameInfo f10 = Read(Render(clip, 10)), f11 = Read(Render(clip, 11));
        EXPECT_EQ(1u, f10.nConcealedBlocks);
        EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_DAMAGE_VIDEO_CONCEALED), f10.dwFaults);
        EXPECT_EQ(1350u, f11.nConcealedBlocks);
        const ZvDvFrameInfo f12 = Read(Render(clip, 12));
        EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_DAMAGE_AUDIO_MISSING), f12.dwFaults);
        EXPECT_EQ(0u, f12.nSampleRate);
        EXPECT_EQ(0, f12.nChannels);
        const ZvDvFrameInfo f13 = Read(Render(clip, 13));
        EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_DAMAGE_SUBCODE_GARBLED), f13.dwFaults);
        EXPECT_EQ(Packed(clip.TimecodeOf(13)), f13.nTimecode); // the first sequence's still reads
        EXPECT_EQ(0u, Read(Render(clip, 14)).dwFaults);
    }
}

// Where the VAUX packs are gone (a deck that writes none), the subcode's copies give
// the date; a frame shorter than its system reads what it has and nothing past it.
TEST(DvAnalysis, DateFromTheSubcodeCopiesAndShortFrames)
{
    ClipOptions o{DvSystem::Pal, {}};
    o.bRecTime = true;
    o.recTimes.push_back({0, RecordingTime{2069, 2, 28, 23, 59, 59}});
    const DvClip clip(o);
    std::vector<BYTE> frame = Render(clip, 0);
    for (size_t i = 0; i < frame.size(); i += 80)
        if ((frame[i] >> 5) == 2)
            for (int p = 0; p < 15; ++p)
                if (frame[i + 3 + 5 * p] == 0x62 || frame[i + 3 + 5 * p] == 0x63)
                    frame[i + 3 + 5 * p] = 0xFF;
    const ZvDvFrameInfo f = Read(frame);
    ASSERT_TRUE(f.bRecTime);
    EXPECT_EQ(2069, f.stRecorded.wYear);
    EXPECT_EQ(59, f.stRecorded.wSecond);
    // 40 blocks only: the header, the subcode and the VAUX of sequence 0 and part of its audio.
    std::vector<BYTE> head(frame.begin(), frame.begin() + 40 * 80);
    const ZvDvFrameInfo h = Read(head);
    EXPECT_TRUE(h.bRecTime);
    EXPECT_EQ(0u, h.nConcealedBlocks);
    ZvDvFrameInfo n;
    ZvReadDvFrame(nullptr, 0, kZvDvUnknown, &n);
    EXPECT_EQ(-1, n.nTimecode);
    EXPECT_EQ(0u, n.dwFaults);
}

// A clip with each kind of start and damage at known frames: the segments and damaged
// frames are exactly the truth, with their fields.
TEST(DvAnalysis, SegmentsAndDamagedFramesOfADvgenClipMatchItsTruth)
{
    for (DvSystem s : {DvSystem::Ntsc, DvSystem::Pal}) {
        SCOPED_TRACE(Name(s));
        ClipOptions o{s, {}};
        o.bRecTime = true;
        o.recTimes.push_back({0, RecordingTime{2006, 1, 2, 10, 0, 0}});
        o.recStarts.push_back(40);                                       // segment 1
        o.recTimes.push_back({80, RecordingTime{2006, 1, 2, 11, 0, 0}}); // 2: forward jump
        o.recTimes.push_back({120, RecordingTime{2006, 1, 2, 9, 0, 0}}); // 3: backwards
        o.breaks.push_back({160, 50});                                   // 4: timecode jump
        o.audioModes.push_back({200, AudioMode{32000, 12, 4}});          // 5
        o.aspects.push_back({240, true});                                // 6
        o.recStarts.push_back(280);                                      // 7: all at once
        o.recTimes.push_back({280, RecordingTime{2007, 5, 5, 5, 5, 5}});
        o.breaks.push_back({280, 7});
        o.aspects.push_back({280, false});
        o.concealed.push_back({30, 31, 12});
        o.noAudioPacks.push_back({100, 100, 1});
        o.garbledSubcode.push_back({150, 150, 1});
        const DvClip clip(o);
        const RunRecord r = Analyse(clip, 320);

        struct Expected {
            std::int64_t nFirst;
            DWORD dwReasons;
            RecordingTime date;
        };
        const Expected kSegments[] = {
            {0, ZVDVBUFFER_SEGMENT_RUN_START, {2006, 1, 2, 10, 0, 0}},
            {40, ZVDVBUFFER_SEGMENT_REC_START, {}},
            {80, ZVDVBUFFER_SEGMENT_DATETIME, {2006, 1, 2, 11, 0, 0}},
            {120, ZVDVBUFFER_SEGMENT_DATETIME, {2006, 1, 2, 9, 0, 0}},
            {160, ZVDVBUFFER_SEGMENT_TIMECODE, {}},
            {200, ZVDVBUFFER_SEGMENT_AUDIO, {}},
            {240, ZVDVBUFFER_SEGMENT_ASPECT, {}},
            {280,
             ZVDVBUFFER_SEGMENT_REC_START | ZVDVBUFFER_SEGMENT_DATETIME | ZVDVBUFFER_SEGMENT_TIMECODE |
                 ZVDVBUFFER_SEGMENT_ASPECT,
             {2007, 5, 5, 5, 5, 5}},
        };
        ASSERT_EQ(std::size(kSegments), r.segments.size());
        for (size_t i = 0; i < r.segments.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            const ZVDVBUFFER_SEGMENT &g = r.segments[i];
            const std::int64_t nEnd = i + 1 < r.segments.size() ? kSegments[i + 1].nFirst : 320;
            EXPECT_EQ(static_cast<ULONGLONG>(kSegments[i].nFirst), g.nFirstFrame);
            EXPECT_EQ(static_cast<ULONGLONG>(nEnd - kSegments[i].nFirst), g.nFrames);
            EXPECT_EQ(kSegments[i].dwReasons, g.dwReasons);
            EXPECT_EQ(Packed(clip.TimecodeOf(kSegments[i].nFirst)), g.nFirstTimecode);
            EXPECT_EQ(Packed(clip.TimecodeOf(nEnd - 1)), g.nLastTimecode);
            RecordingTime t;
            ASSERT_TRUE(clip.RecordingTimeOf(kSegments[i].nFirst, &t));
            if (kSegments[i].date.year)
                EXPECT_EQ(kSegments[i].date, t);
            EXPECT_EQ(t.year, g.stRecorded.wYear);
            EXPECT_EQ(t.month, g.stRecorded.wMonth);
            EXPECT_EQ(t.day, g.stRecorded.wDay);
            EXPECT_EQ(t.hour, g.stRecorded.wHour);
            EXPECT_EQ(t.minute, g.stRecorded.wMinute);
            EXPECT_EQ(t.second, g.stRecorded.wSecond);
            EXPECT_EQ(static_cast<DWORD>(clip.Is16x9(kSegments[i].nFirst) ? ZVDVBUFFER_ASPECT_16_9
                                                                          : ZVDVBUFFER_ASPECT_4_3),
                      g.dwAspect);
            EXPECT_EQ(s == DvSystem::Pal ? 625u : 525u, g.dwSystem);
            const AudioMode a = clip.AudioModeOf(kSegments[i].nFirst);
            EXPECT_EQ(static_cast<DWORD>(a.nRate), g.nSampleRate);
            EXPECT_EQ(a.nBits, g.wBitsPerSample);
            EXPECT_EQ(a.nChannels, g.nChannels);
        }

        struct Damage {
            std::int64_t n;
            DWORD nBlocks, dwFaults;
        };
        const Damage kDamaged[] = {{30, 12, ZVDVBUFFER_DAMAGE_VIDEO_CONCEALED},
                                   {31, 12, ZVDVBUFFER_DAMAGE_VIDEO_CONCEALED},
                                   {100, 0, ZVDVBUFFER_DAMAGE_AUDIO_MISSING},
                                   {150, 0, ZVDVBUFFER_DAMAGE_SUBCODE_GARBLED}};
        ASSERT_EQ(std::size(kDamaged), r.damaged.size());
        for (size_t i = 0; i < r.damaged.size(); ++i) {
            EXPECT_EQ(static_cast<ULONGLONG>(kDamaged[i].n), r.damaged[i].nFrame);
            EXPECT_EQ(Packed(clip.TimecodeOf(kDamaged[i].n)), r.damaged[i].nTimecode);
            EXPECT_EQ(kDamaged[i].nBlocks, r.damaged[i].nConcealedBlocks);
            EXPECT_EQ(kDamaged[i].dwFaults, r.damaged[i].dwFaults);
            EXPECT_EQ(0u, r.damaged[i].dwReserved);
        }
        EXPECT_EQ(4u, r.nDamaged);
        EXPECT_EQ(24u, r.nConcealed);
    }
}

// The rules at their edges: a start flag held over several frames is one start; a gap
// of frames not stored lets the date advance by the video in between but restarts the
// timecode comparison; a date that stands still, steps one second on or one back is no
// jump; frames without audio packs neither start a segment nor change its mode.
TEST(DvAnalysis, SegmentRulesAtTheirEdges)
{
    ClipOptions o{DvSystem::Pal, {}};
    o.bRecTime = true;
    o.recTimes.push_back({0, RecordingTime{2006, 1, 2, 10, 0, 0}});
    for (std::int64_t n : {20, 21, 22, 23})
        o.recStarts.push_back(n);  // one start at 20
    o.breaks.push_back({61, 100}); // the label jumps at 61, hidden by the gap 50..60
    o.noAudioPacks.push_back({80, 84, 1});
    o.recTimes.push_back({90, RecordingTime{2006, 1, 2, 10, 0, 5}});  // 2 s over one frame: a jump
    o.recTimes.push_back({100, RecordingTime{2006, 1, 2, 10, 0, 4}}); // 1 s back: within the resolution
    const DvClip clip(o);
    std::set<std::int64_t> gap;
    for (std::int64_t n = 50; n <= 60; ++n)
        gap.insert(n);
    const RunRecord r = Analyse(clip, 120, gap);
    ASSERT_EQ(3u, r.segments.size());
    EXPECT_EQ(0u, r.segments[0].nFirstFrame);
    EXPECT_EQ(20u, r.segments[1].nFirstFrame);
    EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_SEGMENT_REC_START), r.segments[1].dwReasons);
    EXPECT_EQ(90u, r.segments[2].nFirstFrame);
    EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_SEGMENT_DATETIME), r.segments[2].dwReasons);
    // Stored frames only: 90 - 20 minus the 11 not stored.
    EXPECT_EQ(59u, r.segments[1].nFrames);
    EXPECT_EQ(48000u, r.segments[2].nSampleRate);
    // The five frames without audio packs are damaged; their neighbours are not.
    ASSERT_EQ(5u, r.damaged.size());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(static_cast<ULONGLONG>(80 + i), r.damaged[i].nFrame);
        EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_DAMAGE_AUDIO_MISSING), r.damaged[i].dwFaults);
    }

    // The same jump at 61 without the gap starts a segment.
    const RunRecord r2 = Analyse(clip, 70);
    ASSERT_EQ(3u, r2.segments.size());
    EXPECT_EQ(61u, r2.segments[2].nFirstFrame);
    EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_SEGMENT_TIMECODE), r2.segments[2].dwReasons);
}

// A source that never writes audio packs or a timecode (GStreamer's audio-less clips,
// libdv's) is not damaged in every frame; once the run has seen them, their absence is.
TEST(DvAnalysis, MissingPacksAreDamageOnlyAfterTheRunHadThem)
{
    ClipOptions o{DvSystem::Ntsc, {}};
    o.noAudioPacks.push_back({0, 9, 1});
    o.noAudioPacks.push_back({15, 15, 1});
    const RunRecord r = Analyse(DvClip(o), 20);
    ASSERT_EQ(1u, r.damaged.size());
    EXPECT_EQ(15u, r.damaged[0].nFrame);
    ASSERT_EQ(1u, r.segments.size());             // the audio mode named at frame 10 is no change
    EXPECT_EQ(48000u, r.segments[0].nSampleRate); // filled in once a frame named it
    EXPECT_EQ(20u, r.segments[0].nFrames);
}

// The list keeps the run's first ZVDVBUFFER_MAX_DAMAGED_FRAMES; the counts go on.
TEST(DvAnalysis, DamagedListKeepsTheFirstAndCountsAll)
{
    ZvRunTape tape;
    tape.Begin();
    ZVDVBUFFER_SEGMENT seg = {};
    tape.Frame(&seg, -1, 0, 0, 0, 0, nullptr);
    for (uint64_t n = 0; n < ZVDVBUFFER_MAX_DAMAGED_FRAMES + 10; ++n) {
        ZVDVBUFFER_DAMAGED_FRAME d = {n, -1, 3, ZVDVBUFFER_DAMAGE_VIDEO_CONCEALED, 0};
        tape.Frame(nullptr, -1, 0, 0, 0, 0, &d);
    }
    EXPECT_EQ(ZVDVBUFFER_MAX_DAMAGED_FRAMES + 10u, tape.DamagedFrames());
    EXPECT_EQ(3u * (ZVDVBUFFER_MAX_DAMAGED_FRAMES + 10u), tape.ConcealedBlocks());
    ZVDVBUFFER_DAMAGED_FRAME a[4];
    ULONG nTotal = 0;
    EXPECT_EQ(2u, tape.CopyDamaged(ZVDVBUFFER_MAX_DAMAGED_FRAMES - 2, 4, a, &nTotal));
    EXPECT_EQ(static_cast<ULONG>(ZVDVBUFFER_MAX_DAMAGED_FRAMES), nTotal);
    EXPECT_EQ(ZVDVBUFFER_MAX_DAMAGED_FRAMES - 1u, a[1].nFrame);
    EXPECT_EQ(0u, tape.CopyDamaged(nTotal, 4, a, &nTotal));
    tape.Begin();
    EXPECT_EQ(0u, tape.DamagedFrames());
    EXPECT_EQ(0u, tape.CopySegments(0, 1, &seg, &nTotal));
    EXPECT_EQ(0u, nTotal);
}

// An hour of contiguous recording, 90000 625/50 frames and 107892 525/60 ones, stays one
// segment: the recording time advancing one second per 25 (30000/1001) frames, the
// timecode running on across its hours. The frames' packs are those dvgen writes; the
// frame's info comes from the reader for one frame in 97 (rendering each would take
// minutes), from the clip's truth for the others.
TEST(DvAnalysis, AnHoursContiguousRecordingIsOneSegment)
{
    for (DvSystem s : {DvSystem::Pal, DvSystem::Ntsc}) {
        SCOPED_TRACE(Name(s));
        ClipOptions o{s, {}};
        ASSERT_TRUE(ParseTimecode("23:30:00:00", &o.start)); // across midnight
        o.bRecTime = true;
        o.recTimes.push_back({0, RecordingTime{2005, 12, 31, 23, 30, 0}});
        const DvClip clip(o);
        const std::int64_t nFrames = s == DvSystem::Pal ? 90000 : 107892;
        ZvDvSegmenter seg;
        ZvDvFrameInfo f = Read(Render(clip, 0));
        uint64_t nStarts = 0;
        for (std::int64_t n = 0; n < nFrames; ++n) {
            if (n % 97 == 0) {
                f = Read(Render(clip, n));
            } else {
                const Timecode tc = clip.TimecodeOf(n);
                f.nTimecode = Packed(tc);
                RecordingTime t;
                clip.RecordingTimeOf(n, &t);
                f.nRecSeconds = RecordingSeconds(t);
            }
            const ZvDvTapeStep step = seg.Next(static_cast<uint64_t>(n), f);
            nStarts += step.dwReasons != 0;
            ASSERT_EQ(n == 0 ? static_cast<DWORD>(ZVDVBUFFER_SEGMENT_RUN_START) : 0u, step.dwReasons) << n;
            ASSERT_EQ(0u, step.dwFaults) << n;
        }
        EXPECT_EQ(1u, nStarts);
        RecordingTime tEnd;
        clip.RecordingTimeOf(nFrames - 1, &tEnd);
        EXPECT_EQ(2006, tEnd.year); // the hour crossed the new year
    }
}

// Clips of outside tools, made by outside_clips_analysis.sh in ZV_DV_CLIPS: every frame
// reads without damage, and each clip's segments start where its .expect file says
// (lines "FRAME REASONS YYYY-MM-DDTHH:MM:SS ASPECT RATE": the segment's first frame, reasons
// it has at least, its recorded date ("-" none, "*" any), ZVDVBUFFER_ASPECT_*, sample rate).
TEST(DvAnalysisOutside, ClipsReadAsTheirMakersWroteThem)
{
    const char *pDir = std::getenv("ZV_DV_CLIPS");
    if (!pDir || !*pDir)
        GTEST_SKIP() << "ZV_DV_CLIPS not set (outside_clips_analysis.sh sets it)";
    std::ifstream list(std::string(pDir) + "/clips.txt");
    ASSERT_TRUE(list.good()) << "no clips.txt in " << pDir;
    std::string name;
    int nClips = 0;
    while (list >> name) {
        SCOPED_TRACE(name);
        ++nClips;
        std::ifstream in(std::string(pDir) + "/" + name, std::ios::binary);
        ASSERT_TRUE(in.good());
        std::vector<BYTE> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(data.size(), 120000u);
        DvSystem sys;
        ASSERT_TRUE(DetectSystem(data.data(), data.size(), &sys));
        const size_t cbFrame = FrameBytes(sys);
        ZvRunTape tape;
        tape.Begin();
        ZvDvSegmenter seg;
        for (size_t off = 0, n = 0; off + cbFrame <= data.size(); off += cbFrame, ++n) {
            ZvDvFrameInfo f;
            ZvRecordTapeFrame(seg, tape, data.data() + off, static_cast<LONG>(cbFrame), kZvDvUnknown, n, &f);
            EXPECT_EQ(0u, f.nConcealedBlocks) << "frame " << n;
            EXPECT_EQ(0u, f.dwFaults & ~static_cast<DWORD>(ZVDVBUFFER_DAMAGE_AUDIO_MISSING |
                                                           ZVDVBUFFER_DAMAGE_SUBCODE_MISSING))
                << "frame " << n;
        }
        EXPECT_EQ(0u, tape.DamagedFrames());
        std::ifstream expect(std::string(pDir) + "/" + name + ".expect");
        ASSERT_TRUE(expect.good());
        std::vector<ZVDVBUFFER_SEGMENT> got(tape.Segments());
        ULONG nTotal = 0;
        tape.CopySegments(0, static_cast<ULONG>(got.size()), got.data(), &nTotal);
        std::string line;
        size_t i = 0;
        while (std::getline(expect, line)) {
            if (line.empty())
                continue;
            std::istringstream ls(line);
            unsigned long long nFirst = 0;
            unsigned long dwReasons = 0, dwAspect = 0, nRate = 0;
            std::string date;
            ls >> nFirst >> dwReasons >> date >> dwAspect >> nRate;
            ASSERT_LT(i, got.size()) << line;
            EXPECT_EQ(nFirst, got[i].nFirstFrame) << line;
            EXPECT_EQ(dwReasons, got[i].dwReasons & dwReasons) << line; // at least these reasons
            char text[32] = "-";
            if (got[i].stRecorded.wYear)
                std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", got[i].stRecorded.wYear,
                              got[i].stRecorded.wMonth, got[i].stRecorded.wDay, got[i].stRecorded.wHour,
                              got[i].stRecorded.wMinute, got[i].stRecorded.wSecond);
            if (date != "*") // "*": a date the test cannot know (libdv writes the clock's)
                EXPECT_EQ(date, text) << line;
            else
                EXPECT_NE(0, got[i].stRecorded.wYear) << line;
            EXPECT_EQ(dwAspect, got[i].dwAspect) << line;
            EXPECT_EQ(nRate, got[i].nSampleRate) << line;
            ++i;
        }
        EXPECT_EQ(i, got.size()) << "segments beyond the expected ones";
    }
    EXPECT_GT(nClips, 0);
}
