// Raw DV input files the host is given: one whose size is not a whole number of frames,
// one whose frames change system part way, an empty one, and ones that hold no DV. The
// host says what is wrong (or what it ignored) in words, and never captures a file cut
// into pieces of the wrong size.
#include "tests/scenarios/scenario_fixture.h"

#include "dv_clip.h"

#include "base/handles.h"

#include <vector>

using namespace zvscen;

namespace {

// The buffer is sized for all the frames up front and each is rendered in place at n times the
// frame size, so two results can be joined end to end with no gap. Numbering starts at 0 in every
// call.
std::vector<std::uint8_t> Clip(dvgen::DvSystem s, int nFrames)
{
    const dvgen::DvClip clip(dvgen::ClipOptions{s, {}});
    std::vector<std::uint8_t> bytes(clip.FrameBytes() * static_cast<size_t>(nFrames));
    for (int n = 0; n < nFrames; ++n)
        clip.RenderFrame(n, bytes.data() + clip.FrameBytes() * static_cast<size_t>(n));
    return bytes;
}

// A xorshift generator with a fixed start, so every run writes the same bytes and a failing row
// can be repeated. The start must not be zero, because shifts and XORs would then yield zero for
// ever.
std::vector<std::uint8_t> Noise(size_t cb)
{
    std::vector<std::uint8_t> bytes(cb);
    std::uint32_t x = 2463534242u;
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

void WriteBytes(const std::wstring &path, const std::vector<std::uint8_t> &bytes)
{
    // Share mode 0 shuts out other opens while this handle lives; it goes at the end of the
    // function, before the host opens the file.
    zv::UniqueHandle h(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h) << GetLastError();
    DWORD written = 0;
    // An empty vector skips the write: written stays 0, which still equals the size, and the file
    // is left created with no bytes.
    ASSERT_TRUE(bytes.empty() ||
                WriteFile(h.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
}

} // namespace

TEST(ScenarioInputFile, WhatIsWrongWithTheFileIsSaid)
{
    using dvgen::DvSystem;
    // At 120000 bytes a frame, ten NTSC frames put the first PAL frame at byte 1200000, the offset
    // the row expects.
    std::vector<std::uint8_t> ntscThenPal = Clip(DvSystem::Ntsc, 10);
    const std::vector<std::uint8_t> pal = Clip(DvSystem::Pal, 5);
    ntscThenPal.insert(ntscThenPal.end(), pal.begin(), pal.end());
    std::vector<std::uint8_t> withTail = Clip(DvSystem::Ntsc, 30);
    // The tail is far shorter than a frame, so 30 whole frames remain to be captured.
    withTail.resize(withTail.size() + 1234, 0x5A);
    // Eight PAL frames of 144000 bytes each end at byte 1152000.
    std::vector<std::uint8_t> palThenNtsc = Clip(DvSystem::Pal, 8);
    const std::vector<std::uint8_t> ntsc = Clip(DvSystem::Ntsc, 4);
    palThenNtsc.insert(palThenNtsc.end(), ntsc.begin(), ntsc.end());

    const struct {
        const char *label;
        std::vector<std::uint8_t> bytes;
        int nExit;
        const char *pszSaid; // in the summary
        LONG nFrames;        // frames captured (exit 0)
    } rows[] = {
        {"empty", {}, 2, "the file is empty", 0},
        {"shorter than a frame", Noise(5000), 2, "5000 bytes, less than one DV frame", 0},
        {"random bytes", Noise(300000), 2, "does not begin with a DV frame", 0},
        {"NTSC, then PAL at frame 10", ntscThenPal, 2,
         "frame 10 (byte 1200000) is 625/50 (PAL), but the frames before it are 525/60 (NTSC)", 0},
        {"PAL, then NTSC at frame 8", palThenNtsc, 2,
         "frame 8 (byte 1152000) is 525/60 (NTSC), but the frames before it are 625/50 (PAL)", 0},
        {"30 frames and 1234 bytes more", withTail, 0, "1234 bytes after the last whole frame ignored", 30},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir("input-file");
        const std::wstring input = dir.File(L"tape.dv");
        WriteBytes(input, row.bytes);
        dvcap::CaptureOptions o = RunOptions(dir);
        o.inputFile = input;
        o.dSourceFps = kQuickSourceFps;
        o.nTimeoutSeconds = 60;
        dvcap::CaptureRun run(o);
        dvcap::CaptureReport r;
        run.Execute(&r);
        const std::string summary = Describe(o, r);
        SCOPED_TRACE(summary);
        EXPECT_EQ(r.ExitCode(), row.nExit);
        EXPECT_NE(summary.find(row.pszSaid), std::string::npos) << "not said: " << row.pszSaid;
        // Guards against a row passing its exit code because the file could not be opened at all.
        EXPECT_EQ(summary.find("could not open the input file"), std::string::npos);
        if (row.nExit == 0) {
            EXPECT_EQ(r.nSinkFrames, row.nFrames);
            EXPECT_EQ(r.check.nMatched, row.nFrames);
        } else {
            EXPECT_EQ(r.nSinkFrames, 0) << "nothing is captured from a file that is not DV of one system";
        }
    }
}
