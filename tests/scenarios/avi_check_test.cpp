// dvcap's read-back of an AVI output (avi_check.h) finds what it is there for: a video
// chunk that is not the frame written, an audio chunk that is not its frame's audio, and
// a file cut short inside a RIFF chunk. The files are written by the DV AVI writer's own
// file code (DvAviFile), several RIFF chunks long.
#include "avi_check.h"
#include "dv_avi_file.h"
#include "dv_clip.h"

#include <gtest/gtest.h>

#include <vfwmsgs.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::wstring TempAvi(const wchar_t *name)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"zv-avicheck-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
}

std::vector<BYTE> ReadAll(const std::wstring &path)
{
    std::vector<BYTE> b;
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (!f)
        return b;
    fseek(f, 0, SEEK_END);
    b.resize(static_cast<size_t>(ftell(f)));
    fseek(f, 0, SEEK_SET);
    if (fread(b.data(), 1, b.size(), f) != b.size())
        b.clear();
    fclose(f);
    return b;
}

void WriteAll(const std::wstring &path, const std::vector<BYTE> &b, size_t cb)
{
    FILE *f = _wfopen(path.c_str(), L"wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(cb, fwrite(b.data(), 1, cb, f));
    fclose(f);
}

// Offset of the data of the n-th chunk with this id (0-based) after the first movi list's
// start (the header's indexes name the ids too); 0 when there is none.
size_t ChunkData(const std::vector<BYTE> &b, const char *id, int n)
{
    size_t from = 0;
    while (from + 4 <= b.size() && memcmp(b.data() + from, "movi", 4) != 0)
        ++from;
    for (size_t i = from; i + 8 <= b.size(); ++i)
        if (memcmp(b.data() + i, id, 4) == 0 && n-- == 0)
            return i + 8;
    return 0;
}

} // namespace

TEST(ScenarioAviCheck, ReadBackFindsAlteredChunksAndACutFile)
{
    const dvgen::DvClip clip(dvgen::ClipOptions{dvgen::DvSystem::Ntsc, {}});
    std::vector<std::vector<BYTE>> frames(30, std::vector<BYTE>(clip.FrameBytes()));
    std::vector<std::uint64_t> hashes;
    for (int n = 0; n < 30; ++n) {
        clip.RenderFrame(n, frames[n].data());
        hashes.push_back(dvgen::Fnv1a64(frames[n].data(), frames[n].size()));
    }
    dvgen::DvInfo info;
    ASSERT_TRUE(dvgen::ExtractDvInfo(frames[0].data(), frames[0].size(), &info));

    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        const std::wstring path = TempAvi(type == 1 ? L"t1.avi" : L"t2.avi");
        DvAviFile file;
        DvAviFile::Options opt;
        opt.type = type;
        opt.riffLimit = 1u << 20; // some nine frames to a RIFF chunk
        ASSERT_EQ(S_OK, file.Create(path, opt, dvgen::DvSystem::Ntsc, info));
        for (const auto &f : frames)
            ASSERT_EQ(S_OK, file.WriteFrame(f.data(), f.size()));
        ASSERT_EQ(S_OK, file.Finish());
        EXPECT_EQ(30, file.FramesWritten());

        dvcap::AviReadBack back;
        std::string why;
        ASSERT_EQ(S_OK, dvcap::ReadAviBack(path, &back, &why)) << why;
        EXPECT_EQ(type, back.nType);
        EXPECT_EQ(hashes, back.hashes);
        EXPECT_GT(back.nRiffChunks, 2);
        EXPECT_EQ(type == 2 ? 30 : 0, back.nAudioChunks);
        EXPECT_EQ(0, back.nAudioMismatch);

        const std::vector<BYTE> good = ReadAll(path);
        ASSERT_FALSE(good.empty());

        // A byte of the third frame's video chunk changed: its hash differs, no other.
        std::vector<BYTE> bad = good;
        const size_t v = ChunkData(bad, type == 1 ? "00__" : "00dc", 2);
        ASSERT_NE(0u, v);
        bad[v + 5000] ^= 0x40;
        WriteAll(path, bad, bad.size());
        ASSERT_EQ(S_OK, dvcap::ReadAviBack(path, &back, &why)) << why;
        ASSERT_EQ(30u, back.hashes.size());
        for (size_t i = 0; i < 30; ++i)
            EXPECT_EQ(i != 2, back.hashes[i] == hashes[i]) << "frame " << i;

        if (type == 2) {
            // A sample of the fifth frame's audio changed: that chunk, and only it, differs.
            bad = good;
            const size_t a = ChunkData(bad, "01wb", 4);
            ASSERT_NE(0u, a);
            bad[a + 400] ^= 0x01;
            WriteAll(path, bad, bad.size());
            ASSERT_EQ(S_OK, dvcap::ReadAviBack(path, &back, &why)) << why;
            EXPECT_EQ(1, back.nAudioMismatch);
            EXPECT_EQ(4, back.nFirstAudioMismatch);
        }

        // Cut inside the second RIFF chunk: a chunk runs past the end of the file.
        const size_t avix = ChunkData(good, "RIFF", 0);
        ASSERT_NE(0u, avix);
        WriteAll(path, good, avix + 300000);
        EXPECT_EQ(VFW_E_INVALID_FILE_FORMAT, dvcap::ReadAviBack(path, &back, &why));
        EXPECT_FALSE(why.empty());
        DeleteFileW(path.c_str());
    }
}

// A file whose header has room for three RIFF chunks ends after the third (the frames
// offered later count as not written), and reads back whole; a writer that dies (no
// Finish: the handle is closed as at the end of the process) leaves a file whose closed
// RIFF chunks are indexed in the header, only the open one being unfinished.
TEST(ScenarioAviCheck, SuperIndexFullEndsTheFileAndAnAbandonedFileKeepsItsClosedChunks)
{
    const dvgen::DvClip clip(dvgen::ClipOptions{dvgen::DvSystem::Pal, {}});
    std::vector<BYTE> frame(clip.FrameBytes());
    dvgen::DvInfo info;
    clip.RenderFrame(0, frame.data());
    ASSERT_TRUE(dvgen::ExtractDvInfo(frame.data(), frame.size(), &info));
    const std::wstring path = TempAvi(L"full-index.avi");
    {
        DvAviFile file;
        DvAviFile::Options opt;
        opt.type = 2;
        opt.riffLimit = 1u << 20; // six 625/50 frames and their audio to a chunk
        opt.superIndexEntries = 3;
        ASSERT_EQ(S_OK, file.Create(path, opt, dvgen::DvSystem::Pal, info));
        std::vector<std::uint64_t> hashes;
        HRESULT hr = S_OK;
        int n = 0;
        for (; n < 40 && hr == S_OK; ++n) {
            clip.RenderFrame(n, frame.data());
            hashes.push_back(dvgen::Fnv1a64(frame.data(), frame.size()));
            hr = file.WriteFrame(frame.data(), frame.size());
        }
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), hr);
        for (; n < 40; ++n)
            EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), file.WriteFrame(frame.data(), frame.size()));
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), file.Finish());
        EXPECT_EQ(3, file.RiffChunks());
        const std::int64_t written = file.FramesWritten();
        EXPECT_GT(written, 12);
        EXPECT_LT(written, 40);
        EXPECT_EQ(40, written + file.FramesNotWritten());
        dvcap::AviReadBack back;
        std::string why;
        ASSERT_EQ(S_OK, dvcap::ReadAviBack(path, &back, &why)) << why;
        EXPECT_EQ(3, back.nRiffChunks);
        hashes.resize(static_cast<size_t>(written));
        EXPECT_EQ(hashes, back.hashes);
        EXPECT_EQ(0, back.nAudioMismatch);
    }
    {
        DvAviFile file;
        DvAviFile::Options opt;
        opt.type = 1;
        opt.riffLimit = 1u << 20;
        ASSERT_EQ(S_OK, file.Create(path, opt, dvgen::DvSystem::Pal, info));
        for (int n = 0; n < 30; ++n) {
            clip.RenderFrame(n, frame.data());
            ASSERT_EQ(S_OK, file.WriteFrame(frame.data(), frame.size()));
        }
        // Abandoned here: some chunks closed, one open, part of it still gathered.
    }
    const std::vector<BYTE> b = ReadAll(path);
    ASSERT_FALSE(b.empty());
    // The header's counts and super index name the closed chunks, whose frames are all
    // on disk; the open chunk's are not counted.
    const auto le32 = [&](size_t at) {
        return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
    };
    const auto find = [&](const char *id) {
        size_t i = 0;
        while (i + 4 <= b.size() && memcmp(b.data() + i, id, 4) != 0)
            ++i;
        return i;
    };
    const size_t dmlh = find("dmlh"), indx = find("indx");
    ASSERT_LT(dmlh, b.size());
    ASSERT_LT(indx, b.size());
    const std::uint32_t total = le32(dmlh + 8), used = le32(indx + 12);
    EXPECT_GE(used, 2u);
    std::uint32_t sum = 0;
    std::uint64_t lastIndexEnd = 0;
    for (std::uint32_t e = 0; e < used; ++e) {
        const size_t at = indx + 32 + 16 * e;
        const std::uint64_t off = le32(at) | static_cast<std::uint64_t>(le32(at + 4)) << 32;
        ASSERT_LT(off + 8, b.size());
        EXPECT_EQ(0, memcmp(b.data() + off, "ix00", 4)) << "entry " << e;
        lastIndexEnd = off + le32(at + 8);
        sum += le32(at + 12);
    }
    EXPECT_EQ(total, sum);
    EXPECT_GT(total, 0u);
    EXPECT_LT(total, 30u);
    EXPECT_LE(lastIndexEnd, b.size());
    dvcap::AviReadBack back;
    std::string why;
    // Read back: the closed chunks' frames, and at most an unfinished chunk after them
    // (when a gathered write had gone out since the last close).
    const HRESULT hr = dvcap::ReadAviBack(path, &back, &why);
    if (hr == S_OK)
        EXPECT_EQ(total, back.hashes.size());
    else {
        EXPECT_EQ(VFW_E_INVALID_FILE_FORMAT, hr);
        EXPECT_NE(std::string::npos, why.find("never finished")) << why;
    }
    DeleteFileW(path.c_str());
}
