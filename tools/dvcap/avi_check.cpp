/*
 * Reads a finished AVI file back in one forward pass, hashes its video chunks, compares its audio
 * with the DV frames, and carries the findings into the run's report. ReadAviBack pulls chunks
 * through Reader and judges each against what came before it: an audio chunk against the latest
 * video chunk, and against the stream type and rate taken from earlier header chunks.
 * ReadAviOutput copies a good result into CaptureReport or records why there is none.
 * AviSummaryLines later works from those report fields alone, so it has to run after the
 * read-back.
 */
#include "avi_check.h"

#include "capture_run.h"
#include "dvcap_options.h"

#include "base/handles.h"
#include "dv_audio.h"
#include "dv_format.h"

#include <vfwmsgs.h>

#include <algorithm>
#include <cstring>

namespace dvcap {

namespace {

// Sequential reads through a large buffer: the file may be many gigabytes.
class Reader {
  public:
    // The handle is borrowed and stays the caller's to close. It must stand at the start of the
    // file, because m_pos counts from 0 and later seeks are absolute.
    explicit Reader(HANDLE h) : m_h(h), m_buf(8u << 20) {}
    std::uint64_t Pos() const { return m_pos; }
    // Copies what the buffer holds and refills it as often as needed, so a request may be larger
    // than the buffer. False means the file ended or a read failed; p may then be partly filled,
    // with m_pos advanced by the bytes copied.
    bool Read(void *p, std::size_t cb)
    {
        BYTE *out = static_cast<BYTE *>(p);
        while (cb > 0) {
            if (m_at == m_len && !Fill())
                return false;
            const std::size_t n = std::min(cb, m_len - m_at);
            memcpy(out, m_buf.data() + m_at, n);
            m_at += n;
            out += n;
            cb -= n;
            m_pos += n;
        }
        return true;
    }
    // A skip within the buffer only moves the index. A longer one drops the buffer and seeks to
    // the absolute m_pos, since the file pointer already stands at the buffer's end: with 100
    // unread bytes, Skip(300) moves m_pos on by 300 and the next Read refills from there. Seeking
    // past the end of the file succeeds; the Read after it fails.
    bool Skip(std::uint64_t cb)
    {
        const std::uint64_t inBuf = m_len - m_at;
        if (cb <= inBuf) {
            m_at += static_cast<std::size_t>(cb);
            m_pos += cb;
            return true;
        }
        m_pos += cb;
        m_at = m_len = 0;
        LARGE_INTEGER li;
        li.QuadPart = static_cast<LONGLONG>(m_pos);
        return SetFilePointerEx(m_h, li, nullptr, FILE_BEGIN) != FALSE;
    }

  private:
    // Overwrites the whole buffer, so it may be called only once every buffered byte is used up. A
    // successful read of 0 bytes is the end of the file and counts as failure.
    bool Fill()
    {
        DWORD got = 0;
        if (!ReadFile(m_h, m_buf.data(), static_cast<DWORD>(m_buf.size()), &got, nullptr) || got == 0)
            return false;
        m_at = 0;
        m_len = got;
        return true;
    }
    HANDLE m_h;
    std::vector<BYTE> m_buf;
    std::size_t m_at = 0, m_len = 0;
    std::uint64_t m_pos = 0;
};

// Little-endian whatever the alignment of p: bytes 10 27 00 00 (hex) give 10000. The top byte is
// widened to unsigned before its shift, because 0x80 or more shifted by 24 does not fit a signed
// int.
std::uint32_t Le32(const BYTE *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

// Damage to the file's structure ends the read at once, while an audio mismatch is only counted.
// The findings gather in a local object, so *pOut is untouched on failure.
HRESULT ReadAviBack(const std::wstring &path, AviReadBack *pOut, std::string *pWhy)
{
    zv::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h) {
        *pWhy = "cannot open it";
        return HRESULT_FROM_WIN32(GetLastError());
    }
    LARGE_INTEGER size;
    GetFileSizeEx(h.Get(), &size);
    const std::uint64_t fileBytes = static_cast<std::uint64_t>(size.QuadPart);
    Reader r(h.Get());
    AviReadBack out;
    std::vector<BYTE> data;
    std::vector<BYTE> lastFrame;
    bool haveFrame = false;
    std::vector<std::int16_t> pcm(2 * dvaudio::kMaxSamplesPerFrame);
    auto fail = [&](const char *why) {
        *pWhy = why;
        return VFW_E_INVALID_FILE_FORMAT;
    };

    // Walks the chunks of [from, end): LISTs are entered, the others read or skipped.
    while (r.Pos() + 12 <= fileBytes) {
        BYTE head[12];
        if (!r.Read(head, 12))
            return fail("cannot read a RIFF chunk header");
        if (memcmp(head, "RIFF", 4) != 0)
            return fail("a chunk at the top level is not RIFF");
        const bool first = out.nRiffChunks == 0;
        if (memcmp(head + 8, first ? "AVI " : "AVIX", 4) != 0)
            return fail(first ? "not an AVI file" : "a RIFF chunk after the first is not AVIX");
        ++out.nRiffChunks;
        // The size includes the 4-byte form type just read, so no finished chunk has one below 4.
        if (Le32(head + 4) < 4)
            return fail("a RIFF chunk was never finished (its size is not written)");
        // The size counts from just after the size field, 8 bytes into the chunk, but 12 bytes
        // have been read. A chunk at 0 with size 1000 ends at 12 - 4 + 1000 = 1008.
        const std::uint64_t riffEnd = r.Pos() - 4 + Le32(head + 4);
        if (riffEnd > fileBytes)
            return fail("a RIFF chunk runs past the end of the file");
        while (r.Pos() + 8 <= riffEnd) {
            BYTE ck[8];
            if (!r.Read(ck, 8))
                return fail("cannot read a chunk header");
            const std::uint32_t cb = Le32(ck + 4);
            // Besides catching damage, this bounds the resize below by the file's real length, as
            // riffEnd was checked against fileBytes.
            if (r.Pos() + cb > riffEnd)
                return fail("a chunk runs past the end of its RIFF chunk");
            if (memcmp(ck, "LIST", 4) == 0) {
                BYTE kind[4];
                if (!r.Read(kind, 4))
                    return fail("cannot read a list");
                // Entering a list means simply not skipping it. Nested lists are thereby flattened
                // into this one loop, with no stack and no list end to track.
                if (memcmp(kind, "hdrl", 4) == 0 || memcmp(kind, "movi", 4) == 0 ||
                    memcmp(kind, "strl", 4) == 0)
                    continue; // enter: its chunks follow
                r.Skip(cb - 4 + (cb & 1));
                continue;
            }
            const bool video = memcmp(ck, "00dc", 4) == 0 || memcmp(ck, "00__", 4) == 0;
            const bool audio = memcmp(ck, "01wb", 4) == 0;
            const bool strh = memcmp(ck, "strh", 4) == 0;
            const bool strf = memcmp(ck, "strf", 4) == 0;
            if (!video && !audio && !strh && !strf) {
                // RIFF pads chunks to an even length and leaves the pad byte out of the size: a
                // 7-byte chunk takes up 8.
                r.Skip(cb + (cb & 1));
                continue;
            }
            data.resize(cb);
            if (!r.Read(data.data(), cb) || !r.Skip(cb & 1))
                return fail("cannot read a chunk");
            // Order matters here: a strf counts as the wave format only after an 'auds' strh has
            // set the type to 2, so a video stream's strf met before that is passed over. The two
            // data bytes tested are the format tag, 1 for PCM.
            if (strh && cb >= 8 && memcmp(data.data(), "iavs", 4) == 0)
                out.nType = 1;
            else if (strh && cb >= 8 && memcmp(data.data(), "auds", 4) == 0)
                out.nType = 2;
            else if (strf && out.nType == 2 && cb >= 16 && data[0] == 1 && data[1] == 0)
                out.nAudioRate = static_cast<LONG>(Le32(data.data() + 4)); // WAVEFORMATEX
            else if (video) {
                dvgen::DvSystem s;
                if (!dvgen::DetectSystem(data.data(), cb, &s) || cb != dvgen::FrameBytes(s))
                    return fail("a video chunk is not one whole DV frame");
                out.hashes.push_back(dvgen::Fnv1a64(data.data(), cb));
                // The swap keeps the frame for the audio check without copying it. The hash must
                // be taken first, since data then holds the previous frame's buffer.
                lastFrame.swap(data);
                haveFrame = true;
            } else if (audio) {
                // Index of the latest video frame, or -1 for audio that comes before any video.
                const LONG index = static_cast<LONG>(out.hashes.size()) - 1;
                ++out.nAudioChunks;
                bool same = false;
                dvgen::DvSystem s;
                dvaudio::AudioMode mode;
                // The chunk is compared with the frame's own audio only if that has the file's
                // rate. With a 48000 Hz file and a 32000 Hz frame the other branch runs, and the
                // chunk must be all zeros.
                if (haveFrame && dvgen::DetectSystem(lastFrame.data(), lastFrame.size(), &s) &&
                    dvaudio::ReadAudioMode(lastFrame.data(), lastFrame.size(), s, &mode) &&
                    mode.sampleRate == out.nAudioRate) {
                    dvaudio::ExtractStereo(lastFrame.data(), s, mode, pcm.data());
                    // Four bytes per sample: two channels of 16 bits. 1920 samples need a chunk of
                    // exactly 7680 bytes; the size is compared first, so memcmp runs only on equal
                    // lengths.
                    same = cb == static_cast<std::uint32_t>(mode.samples) * 4 &&
                           memcmp(pcm.data(), data.data(), cb) == 0;
                } else {
                    // Audio the file's format cannot carry is silence.
                    same = true;
                    for (std::uint32_t i = 0; i < cb; ++i)
                        same = same && data[i] == 0;
                }
                // The increment counts every mismatch, while the comparison with 0 holds for the
                // first alone, which keeps its index from being overwritten.
                if (!same && out.nAudioMismatch++ == 0)
                    out.nFirstAudioMismatch = index;
            }
        }
        if (!r.Skip(riffEnd - r.Pos()))
            return fail("cannot seek");
    }
    if (out.nRiffChunks == 0)
        return fail("not an AVI file");
    *pOut = std::move(out);
    return S_OK;
}

} // namespace dvcap

namespace dvcap {

// On failure the function returns early, with the sink's own hashes and start times still in the
// report.
void ReadAviOutput(LONG nType, CaptureReport *r)
{
    r->nAviType = nType;
    AviReadBack back;
    std::string why;
    r->hrAviRead = ReadAviBack(r->outputFile, &back, &why);
    if (FAILED(r->hrAviRead)) {
        r->aviWhy = why;
        r->errors.push_back("the AVI output cannot be read back: " + why + " (" + Hex(r->hrAviRead) + ")");
        return;
    }
    // A well-formed file of the wrong type is turned into a read failure too, so that later code
    // has one result to test.
    if (back.nType != nType) {
        r->hrAviRead = VFW_E_INVALID_FILE_FORMAT;
        r->aviWhy = "the file is not of AVI type " + std::to_string(nType);
        r->errors.push_back("the AVI output: " + r->aviWhy);
        return;
    }
    r->nAviFrames = static_cast<LONG>(back.hashes.size());
    r->nAviRiffChunks = back.nRiffChunks;
    r->nAviAudioChunks = back.nAudioChunks;
    r->nAviAudioMismatch = back.nAudioMismatch;
    r->nAviFirstAudioMismatch = back.nFirstAudioMismatch;
    r->nAviAudioRate = back.nAudioRate;
    // The sink recorded a start time for each frame the writer took; the file holds
    // those frames (fewer where a full disk cut the file short).
    r->outStarts.resize(back.hashes.size(), -1);
    // Moved last, because the frame count and the resize above need the vector's size. Start times
    // and hashes now match index for index, with -1 where the sink had no time.
    r->outHashes = std::move(back.hashes);
    // A count that differs is added to the errors but leaves hrAviRead a success, so the file's
    // figures are still shown.
    if (nType == 2 && r->nAviAudioChunks != r->nAviFrames)
        r->errors.push_back("the AVI output has " + std::to_string(r->nAviAudioChunks) +
                            " audio chunks for " + std::to_string(r->nAviFrames) + " frames");
}

std::vector<std::pair<std::string, std::string>> AviSummaryLines(const CaptureReport &r)
{
    std::vector<std::pair<std::string, std::string>> lines;
    std::string file = Narrow(r.outputFile) + " (AVI type " + std::to_string(r.nAviType) + ")";
    if (SUCCEEDED(r.hrAviRead))
        file += ", " + std::to_string(r.nAviFrames) + " frames in " + std::to_string(r.nAviRiffChunks) +
                " RIFF chunk" + (r.nAviRiffChunks == 1 ? "" : "s");
    // A negative size means there is none to show, and the text leaves it out.
    if (r.cbOutputFile >= 0)
        file += ", " + std::to_string(r.cbOutputFile) + " bytes";
    lines.emplace_back("output file", file);
    if (FAILED(r.hrAviRead))
        lines.emplace_back("output file read back", "failed: " + r.aviWhy);
    else if (r.nAviType == 2) {
        std::string a = std::to_string(r.nAviAudioRate) + " Hz 16-bit stereo; ";
        if (r.nAviAudioMismatch == 0)
            a += "every chunk is its DV frame's own audio (" + std::to_string(r.nAviAudioChunks) + " chunks)";
        else
            a += std::to_string(r.nAviAudioMismatch) + " of " + std::to_string(r.nAviAudioChunks) +
                 " chunks differ from their DV frame's audio (first at frame " +
                 std::to_string(r.nAviFirstAudioMismatch) + ")";
        lines.emplace_back("output audio", a);
    }
    return lines;
}

} // namespace dvcap
