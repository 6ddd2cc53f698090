// The tape's record in real runs through the registered module in Wine's graph: a dvgen
// tape with each kind of recording start and damage at known frames, played into the
// buffer; IZVDVBuffer5's segments and damaged frames, the statistics' counts and the
// events EC_ZVDVBUFFER_SEGMENT_START / EC_ZVDVBUFFER_DAMAGED_FRAMES match the truth.
//
// The source is paced (250 frames a second, halves of one second): a source as fast as
// the graph takes frames can make the buffer drop frames at its input on two busy
// cores, by design. Should a frame be dropped all the same, the truth is that of the
// frames stored: the same tape read in-process without the dropped frames.
#include "tests/scenarios/scenario_fixture.h"

#include "capture/tape_analysis.h"
#include "dv_clip.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace zvscen;

namespace {

constexpr double kSourceFps = 250;
constexpr DWORD kWaitMs = 60000;

bool WriteClip(const dvgen::DvClip &clip, std::int64_t nFrames, const std::wstring &path)
{
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    if (!pFile)
        return false;
    std::vector<std::uint8_t> frame(clip.FrameBytes());
    bool bOk = true;
    for (std::int64_t n = 0; n < nFrames && bOk; ++n) {
        clip.RenderFrame(n, frame.data());
        bOk = fwrite(frame.data(), 1, frame.size(), pFile) == frame.size();
    }
    return fclose(pFile) == 0 && bOk;
}

struct TapeLists {
    std::vector<ZVDVBUFFER_SEGMENT> segments;
    std::vector<ZVDVBUFFER_DAMAGED_FRAME> damaged;
};

TapeLists ReadLists(IZVDVBuffer5 *p)
{
    TapeLists l;
    ULONG nCopied = 0, nTotal = 0;
    EXPECT_EQ(S_OK, p->GetSegments(0, 0, nullptr, &nCopied, &nTotal));
    EXPECT_EQ(0u, nCopied);
    l.segments.resize(nTotal);
    if (nTotal)
        EXPECT_EQ(S_OK, p->GetSegments(0, nTotal, l.segments.data(), &nCopied, &nTotal));
    EXPECT_EQ(l.segments.size(), nCopied);
    EXPECT_EQ(S_OK, p->GetDamagedFrames(0, 0, nullptr, &nCopied, &nTotal));
    l.damaged.resize(nTotal);
    if (nTotal)
        EXPECT_EQ(S_OK, p->GetDamagedFrames(0, nTotal, l.damaged.data(), &nCopied, &nTotal));
    EXPECT_EQ(l.damaged.size(), nCopied);
    return l;
}

// The same tape read as the writer reads it, without the frames not stored.
TapeLists Truth(const dvgen::DvClip &clip, std::int64_t nFrames, const std::set<std::int64_t> &notStored)
{
    ZvRunTape tape;
    tape.Begin();
    ZvDvSegmenter seg;
    std::vector<BYTE> frame(clip.FrameBytes());
    for (std::int64_t n = 0; n < nFrames; ++n) {
        if (notStored.count(n))
            continue;
        clip.RenderFrame(n, frame.data());
        ZvRecordTapeFrame(seg, tape, frame.data(), static_cast<LONG>(frame.size()), kZvDvUnknown,
                          static_cast<uint64_t>(n));
    }
    TapeLists l;
    ULONG nTotal = 0;
    tape.CopySegments(0, 0, nullptr, &nTotal);
    l.segments.resize(nTotal);
    tape.CopySegments(0, nTotal, l.segments.data(), &nTotal);
    tape.CopyDamaged(0, 0, nullptr, &nTotal);
    l.damaged.resize(nTotal);
    tape.CopyDamaged(0, nTotal, l.damaged.data(), &nTotal);
    return l;
}

struct TapeCase {
    const char *label;
    bool bPal;
    DWORD dwTierMB; // "RamTierMB": with a tier Receive stores into it while the consumer
                    // keeps up, so the output worker reads most frames for the tape
    // The consumer stalls for nStallMs after every nStallEvery frames (0: never): the
    // backlog passes the tier, frames go through the halves and spill files, and the
    // writer and the output worker take turns at reading the tape.
    LONG nStallEvery;
    LONG nStallMs;
};

class ScenarioTapeRecord : public testing::TestWithParam<TapeCase> {};

} // namespace

TEST_P(ScenarioTapeRecord, ListsCountersAndEventsMatchTheTruth)
{
    const TapeCase &c = GetParam();
    TempDir dir(std::string("tape-") + c.label);
    constexpr std::int64_t kFrames = 600;
    dvgen::ClipOptions o;
    o.system = c.bPal ? dvgen::DvSystem::Pal : dvgen::DvSystem::Ntsc;
    o.bRecTime = true;
    o.recTimes.push_back({0, dvgen::RecordingTime{2006, 1, 2, 10, 0, 0}});
    o.recStarts.push_back(100);
    o.recTimes.push_back({180, dvgen::RecordingTime{2006, 1, 2, 12, 30, 0}});
    o.recTimes.push_back({260, dvgen::RecordingTime{2006, 1, 1, 8, 0, 0}});
    o.breaks.push_back({330, 1000});
    o.audioModes.push_back({400, dvgen::AudioMode{32000, 12, 4}});
    o.aspects.push_back({470, true});
    o.concealed.push_back({50, 52, 40});
    o.concealed.push_back({500, 500, 1});
    o.noAudioPacks.push_back({150, 151, 1});
    o.garbledSubcode.push_back({300, 300, 1});
    const dvgen::DvClip clip(o);
    const std::wstring input = dir.File(L"tape.dv");
    ASSERT_TRUE(WriteClip(clip, kFrames, input));

    // The truth the options state, frame by frame.
    struct Start {
        ULONGLONG nFirst;
        DWORD dwReasons;
    };
    const Start kStarts[] = {{0, ZVDVBUFFER_SEGMENT_RUN_START},  {100, ZVDVBUFFER_SEGMENT_REC_START},
                             {180, ZVDVBUFFER_SEGMENT_DATETIME}, {260, ZVDVBUFFER_SEGMENT_DATETIME},
                             {330, ZVDVBUFFER_SEGMENT_TIMECODE}, {400, ZVDVBUFFER_SEGMENT_AUDIO},
                             {470, ZVDVBUFFER_SEGMENT_ASPECT}};
    const ULONGLONG kDamaged[] = {50, 51, 52, 150, 151, 300, 500};

    const ScopedHostSetting halves("DVBufferSize", HalfFramesFor(kSourceFps, 1.0));
    const ScopedHostSetting tier("RamTierMB", c.dwTierMB);
    Session s(dir);
    dvcap::GraphConfig gc;
    gc.inputFile = input;
    gc.dSourceFps = kSourceFps;
    gc.bKeepHashes = false;
    gc.nStallEvery = c.nStallEvery;
    gc.nStallMs = c.nStallMs;
    ASSERT_EQ(s.Build(gc), S_OK);
    zv::ComPtr<IZVDVBuffer5> tape;
    ASSERT_EQ(S_OK, s.Graph().BufferFilter()->QueryInterface(IID_IZVDVBuffer5, tape.AssignVoid()));
    // The same object and method table as the older interfaces.
    EXPECT_EQ(static_cast<void *>(tape.Get()), static_cast<void *>(s.Buffer()));
    ULONG nCopied = 7, nTotal = 7;
    EXPECT_EQ(E_POINTER, tape->GetSegments(0, 1, nullptr, &nCopied, &nTotal));
    EXPECT_EQ(E_POINTER, tape->GetDamagedFrames(0, 0, nullptr, nullptr, &nTotal));
    EXPECT_EQ(S_OK, tape->GetSegments(0, 0, nullptr, &nCopied, &nTotal));
    EXPECT_EQ(0u, nTotal); // no run yet

    ASSERT_TRUE(s.Run());
    ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return s.Graph().SourceDelivered() >= kFrames; }));
    EXPECT_EQ(s.Buffer()->StopCapture(), S_OK);
    ASSERT_TRUE(s.Window().WaitForCount(1, kWaitMs)) << "no end notification";

    // The frames not stored (dropped at the input, should the writer have fallen behind).
    ZVDVBUFFER_STATS st = {};
    st.cbSize = sizeof st;
    ASSERT_EQ(S_OK, zv::ComPtr<IZVDVBuffer3>(s.Graph().BufferStats())->GetStatistics(&st));
    ASSERT_EQ(static_cast<ULONGLONG>(kFrames), st.nOffered);
    if (c.nStallEvery > 0) {
        EXPECT_GT(st.nFilesCreated, 0u) << "the stalls' backlog did not pass the tier";
    }
    std::set<std::int64_t> notStored;
    if (st.nStored != st.nOffered) {
        std::vector<long> dropped(static_cast<size_t>(st.nOffered - st.nStored));
        long nGot = 0;
        ASSERT_EQ(S_OK, s.Graph().BufferDropped()->GetDroppedInfo(static_cast<long>(dropped.size()),
                                                                  dropped.data(), &nGot));
        notStored.insert(dropped.begin(), dropped.begin() + nGot);
        RecordProperty("dropped", static_cast<int>(nGot));
    }

    // The lists, complete once the writer took the last frames (the end notification
    // comes after them).
    const TapeLists got = ReadLists(tape.Get());
    const TapeLists truth = Truth(clip, kFrames, notStored);
    if (notStored.empty()) {
        // Nothing dropped: the truth is exactly what the options say.
        ASSERT_EQ(std::size(kStarts), got.segments.size());
        for (size_t i = 0; i < got.segments.size(); ++i) {
            EXPECT_EQ(kStarts[i].nFirst, got.segments[i].nFirstFrame) << i;
            EXPECT_EQ(kStarts[i].dwReasons, got.segments[i].dwReasons) << i;
            const ULONGLONG nEnd = i + 1 < got.segments.size() ? kStarts[i + 1].nFirst : kFrames;
            EXPECT_EQ(nEnd - kStarts[i].nFirst, got.segments[i].nFrames) << i;
            dvgen::RecordingTime t;
            ASSERT_TRUE(clip.RecordingTimeOf(static_cast<std::int64_t>(kStarts[i].nFirst), &t));
            EXPECT_EQ(t.year, got.segments[i].stRecorded.wYear) << i;
            EXPECT_EQ(t.hour, got.segments[i].stRecorded.wHour) << i;
            EXPECT_EQ(t.minute, got.segments[i].stRecorded.wMinute) << i;
            EXPECT_EQ(t.second, got.segments[i].stRecorded.wSecond) << i;
            EXPECT_EQ(dvgen::PackedTimecode(clip.TimecodeOf(static_cast<std::int64_t>(kStarts[i].nFirst))),
                      got.segments[i].nFirstTimecode)
                << i;
            EXPECT_EQ(dvgen::PackedTimecode(clip.TimecodeOf(static_cast<std::int64_t>(nEnd - 1))),
                      got.segments[i].nLastTimecode)
                << i;
        }
        EXPECT_EQ(32000u, got.segments[5].nSampleRate);
        EXPECT_EQ(4, got.segments[5].nChannels);
        EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_ASPECT_16_9), got.segments[6].dwAspect);
        EXPECT_EQ(c.bPal ? 625u : 525u, got.segments[6].dwSystem);
        ASSERT_EQ(std::size(kDamaged), got.damaged.size());
        for (size_t i = 0; i < got.damaged.size(); ++i)
            EXPECT_EQ(kDamaged[i], got.damaged[i].nFrame) << i;
        EXPECT_EQ(40u, got.damaged[0].nConcealedBlocks);
        EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_DAMAGE_AUDIO_MISSING), got.damaged[3].dwFaults);
        EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_DAMAGE_SUBCODE_GARBLED), got.damaged[5].dwFaults);
    }
    // Whatever was stored: the lists are the writer's reading of exactly those frames.
    ASSERT_EQ(truth.segments.size(), got.segments.size());
    for (size_t i = 0; i < got.segments.size(); ++i)
        EXPECT_EQ(0, memcmp(&truth.segments[i], &got.segments[i], sizeof(ZVDVBUFFER_SEGMENT))) << i;
    ASSERT_EQ(truth.damaged.size(), got.damaged.size());
    for (size_t i = 0; i < got.damaged.size(); ++i)
        EXPECT_EQ(0, memcmp(&truth.damaged[i], &got.damaged[i], sizeof(ZVDVBUFFER_DAMAGED_FRAME))) << i;
    ULONGLONG nConcealed = 0;
    for (const ZVDVBUFFER_DAMAGED_FRAME &d : got.damaged)
        nConcealed += d.nConcealedBlocks;

    // The counters beside them.
    ASSERT_EQ(S_OK, zv::ComPtr<IZVDVBuffer3>(s.Graph().BufferStats())->GetStatistics(&st));
    EXPECT_EQ(sizeof st, st.cbSize);
    EXPECT_EQ(got.segments.size(), st.nSegments);
    EXPECT_EQ(got.damaged.size(), st.nDamagedFrames);
    EXPECT_EQ(nConcealed, st.nConcealedBlocks);

    // The events add up to the lists: starts and their reasons, damaged frames and the
    // first one's timecode. They are posted as the writer ends, so wait for their sums.
    ULONGLONG nStartEvents = 0, nStarts = 0, nDamagedEvents = 0, nDamagedSum = 0;
    DWORD dwReasons = 0;
    LONG_PTR nFirstDamagedTc = -2;
    zv::ComPtr<IMediaEvent> events;
    ASSERT_EQ(S_OK, s.Graph().Graph()->QueryInterface(IID_IMediaEvent, events.AssignVoid()));
    const ULONGLONG tEnd = GetTickCount64() + kWaitMs;
    while ((nStarts < got.segments.size() || nDamagedSum < got.damaged.size()) && GetTickCount64() < tEnd) {
        long code;
        LONG_PTR p1, p2;
        if (events->GetEvent(&code, &p1, &p2, 200) != S_OK)
            continue;
        if (code == EC_ZVDVBUFFER_SEGMENT_START) {
            ++nStartEvents;
            dwReasons |= static_cast<DWORD>(p1);
            nStarts += static_cast<ULONGLONG>(p2);
        } else if (code == EC_ZVDVBUFFER_DAMAGED_FRAMES) {
            if (nDamagedEvents++ == 0)
                nFirstDamagedTc = p2;
            nDamagedSum += static_cast<ULONGLONG>(p1);
        }
        events->FreeEventParams(code, p1, p2);
    }
    DWORD dwExpected = 0;
    for (const ZVDVBUFFER_SEGMENT &g : got.segments)
        dwExpected |= g.dwReasons;
    EXPECT_EQ(got.segments.size(), nStarts);
    EXPECT_EQ(dwExpected, dwReasons);
    EXPECT_GE(nStartEvents, 1u);
    EXPECT_LE(nStartEvents, nStarts);
    EXPECT_EQ(got.damaged.size(), nDamagedSum);
    ASSERT_FALSE(got.damaged.empty());
    EXPECT_EQ(static_cast<LONG_PTR>(got.damaged[0].nTimecode), nFirstDamagedTc);
    EXPECT_TRUE(s.Stop());

    // The next run starts its own lists.
    ASSERT_TRUE(s.Run());
    ASSERT_TRUE(WaitUntil(kWaitMs, [&] {
        ULONG n = 0, t = 0;
        return SUCCEEDED(tape->GetSegments(0, 0, nullptr, &n, &t)) && t >= 1;
    }));
    ZVDVBUFFER_SEGMENT first = {};
    ASSERT_EQ(S_OK, tape->GetSegments(0, 1, &first, &nCopied, &nTotal));
    EXPECT_EQ(1u, nCopied);
    EXPECT_EQ(static_cast<DWORD>(ZVDVBUFFER_SEGMENT_RUN_START),
              first.dwReasons & ZVDVBUFFER_SEGMENT_RUN_START);
    EXPECT_EQ(0u, first.nFirstFrame);
    EXPECT_TRUE(s.Stop());
}

INSTANTIATE_TEST_SUITE_P(Cases, ScenarioTapeRecord,
                         testing::Values(TapeCase{"pal", true, 0, 0, 0}, TapeCase{"ntsc", false, 0, 0, 0},
                                         TapeCase{"pal_tier", true, 64, 0, 0},
                                         TapeCase{"ntsc_tier", false, 64, 0, 0},
                                         // 4 MB: 34 frames, against 75 frames of a stall
                                         TapeCase{"ntsc_small_tier_stalls", false, 4, 150, 300}),
                         [](const testing::TestParamInfo<TapeCase> &info) {
                             return std::string(info.param.label);
                         });
