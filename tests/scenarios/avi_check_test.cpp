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
