// DvAviFile: writes DV frames into an AVI file, type 1 (one interleaved `iavs` stream)
// or type 2 (a `vids` dvsd stream and an `auds` PCM stream of the frames' own audio),
// with the OpenDML extension past the first RIFF chunk.
//
// Layout:
//   RIFF 'AVI ' { LIST hdrl { avih, LIST strl { strh strf indx } per stream,
//                              LIST odml { dmlh } },
//                 LIST movi { frames, ix00 [ix01] }, idx1 }
//   RIFF 'AVIX' { LIST movi { frames, ix00 [ix01] } } ...
// Each RIFF chunk is closed (its standard indexes written, for the first also the
// legacy idx1, its sizes patched, the header with the super indexes and the counts
// rewritten) once the next frame would take it past the RIFF limit, so a file whose
// writer died is valid up to its last closed RIFF chunk.
//
// Chunks are gathered in a buffer of many frames and written with one WriteFile; the
// header patches at a RIFF close are the only small writes.
//
// A write that fails (a full disk) ends the file at its last whole frame: what is past
// it is cut off, and if the indexes find no room then, frames are taken off the end
// until they do. Those frames, and every one offered later, count as not written.
//
// Not thread-safe: the owner serialises the calls.
#pragma once

#include "dv_audio.h"
#include "dv_format.h"

#include "base/handles.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

class DvAviFile {
  public:
    static constexpr std::uint64_t kDefaultRiffLimit = 1ull << 30; // 1 GiB per RIFF chunk
    static constexpr int kSuperIndexEntries = 1024;                // RIFF chunks a file can have

    struct Options {
        int type = 2;                                // 1 or 2
        std::uint64_t riffLimit = kDefaultRiffLimit; // bytes per RIFF chunk, at most 2 GiB
        int superIndexEntries = kSuperIndexEntries;  // reserved in the header: RIFF chunks at most
        std::size_t bufferBytes = 1u << 20;          // gathered per WriteFile (some 8 frames)
    };

    DvAviFile() = default;
    DvAviFile(const DvAviFile &) = delete;
    DvAviFile &operator=(const DvAviFile &) = delete;
    ~DvAviFile() { Abandon(); }

    // Creates the file (CREATE_ALWAYS). The stream's system and DVINFO come from the
    // connection; type 2 takes its audio format from the first frame.
    HRESULT Create(const std::wstring &path, const Options &opt, dvgen::DvSystem system,
                   const dvgen::DvInfo &info);
    // Adds one whole frame of the file's system. S_OK when it is in the file or gathered
    // for the next write; a failure once the file has ended at an error (the frame is
    // counted as not written).
    HRESULT WriteFrame(const BYTE *pFrame, std::size_t cbFrame);
    // Counts a frame that never reached the file (refused by the owner).
    void CountNotWritten(std::int64_t n) { m_framesLost += n; }
    // Writes what is gathered, closes the last RIFF chunk, rewrites the header and closes
    // the file. Returns the first error of the file (also if it came earlier).
    HRESULT Finish();
    bool IsOpen() const { return m_hFile.IsValid(); }

    // Frames on disk (through the last successful write), frames not written.
    std::int64_t FramesWritten() const { return m_framesDurable; }
    std::int64_t FramesNotWritten() const { return m_framesLost; }
    std::uint64_t FileBytes() const { return m_durableEnd; }
    int RiffChunks() const { return static_cast<int>(m_riffs.size()); }
    int AudioModeChanges() const { return m_audioModeChanges; }
    std::int64_t SilentAudioFrames() const { return m_silentAudioFrames; }
    HRESULT Error() const { return m_hrError; }
    // Audio format of a type 2 file (zero before the first frame).
    int AudioSampleRate() const { return m_audioRate; }

    // Where a later scene split starts a new file at an audio mode change (a new
    // sampling frequency): today one file keeps one format, so this says no and the
    // change is counted as a warning.
    bool SplitsAtAudioModeChange() const { return false; }

  private:
    struct IndexEntry {
        std::uint64_t offset; // absolute file offset of the chunk's header
        std::uint32_t size;   // the chunk's data bytes
    };
    struct RiffInfo {
        std::uint64_t start = 0;         // offset of 'RIFF'
        std::uint64_t moviList = 0;      // offset of 'LIST' of its movi list
        std::uint64_t index[2] = {0, 0}; // offset of its ix00 / ix01
        std::uint32_t indexBytes[2] = {0, 0};
        std::uint32_t frames = 0;
        std::uint32_t audioSamples = 0;
    };

    void Abandon();
    HRESULT StartFile(const BYTE *pFirstFrame);
    HRESULT StartRiff();
    HRESULT CloseRiff();
    HRESULT Flush();
    HRESULT Truncate(std::uint64_t size);
    HRESULT WriteAt(std::uint64_t offset, const void *p, std::size_t cb);
    void BuildHeader(std::vector<BYTE> &out) const;
    std::uint32_t HeaderBytes() const;
    std::uint32_t IndexBytesOfRiff(std::size_t frames) const;
    int AudioSamplesFor(const BYTE *pFrame, std::int16_t *pOut);
    HRESULT Fail(HRESULT hr);
    HRESULT EndAtLastWholeFrame();

    void Put(const void *p, std::size_t cb);
    void Put32(std::uint32_t v);
    void PutFourcc(const char *f) { Put(f, 4); }

    zv::UniqueHandle m_hFile;
    Options m_opt;
    dvgen::DvSystem m_system = dvgen::DvSystem::Ntsc;
    dvgen::DvInfo m_info{};
    std::size_t m_cbFrame = 0;
    bool m_headerWritten = false;

    // Audio (type 2): the file's format, from the first frame.
    int m_audioRate = 0;
    std::int64_t m_audioSamplesTotal = 0; // sample frames in the file and the buffer
    std::uint32_t m_maxAudioChunk = 0;    // bytes
    int m_audioModeChanges = 0;
    std::int64_t m_silentAudioFrames = 0;
    bool m_lastModeKnown = false;
    dvaudio::AudioMode m_lastMode;
    std::vector<std::int16_t> m_pcm;

    std::vector<RiffInfo> m_riffs;            // closed ones and the open one (last)
    std::vector<IndexEntry> m_video, m_audio; // entries of the open RIFF chunk
    std::vector<std::uint64_t> m_frameEnds;   // file offset past each gathered frame of the open RIFF

    std::vector<BYTE> m_buf;          // gathered bytes, to go at m_durableEnd
    std::uint64_t m_durableEnd = 0;   // bytes known to be written
    std::int64_t m_framesDurable = 0; // frames entirely before m_durableEnd
    std::int64_t m_framesQueued = 0;  // frames in the file and the buffer
    std::int64_t m_framesLost = 0;
    std::int64_t m_framesClosed = 0; // frames of the closed RIFF chunks
    HRESULT m_hrError = S_OK;
    bool m_inRecovery = false; // EndAtLastWholeFrame runs: a failed write only returns
};
