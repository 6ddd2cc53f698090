/*
 * Writes DV frames into an AVI file that can grow past one RIFF chunk. Create opens the file,
 * WriteFrame takes the frames in order, and Finish closes the last chunk. Frames are appended to
 * m_buf, whose first byte belongs at m_durableEnd, so the sum of the two is the file position of
 * the next byte. Index entries of the open RIFF chunk gather beside it until CloseRiff turns them
 * into index chunks and rewrites the header in place. A failed write goes through Fail, which cuts
 * the file back to whole frames, closes it and leaves the error in m_hrError.
 */
#include "dv_avi_file.h"

#include <vfwmsgs.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t kAvifHasIndex = 0x10;
constexpr std::uint32_t kAvifIsInterleaved = 0x100;
constexpr std::uint32_t kAvifTrustCkType = 0x800;
constexpr std::uint32_t kAviifKeyframe = 0x10;
constexpr std::uint32_t kDmlhBytes = 248;
constexpr std::uint32_t kStdIndexHeader = 24;   // after the chunk header
constexpr std::uint32_t kSuperIndexHeader = 24; // after the chunk header

// Stores byte by byte, so the result does not depend on the alignment of p; Put32 and the AVIX
// size patch in CloseRiff use it on fixed arrays.
void Le32(BYTE *p, std::uint32_t v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

// A little-endian record builder over a byte vector.
struct Out {
    // Held by reference, so the vector must outlive the builder. Nothing here tracks chunk
    // lengths: the caller writes each size before the bytes it covers, and a field added later
    // means changing that size too.
    std::vector<BYTE> &v;
    void Bytes(const void *p, std::size_t cb)
    {
        const BYTE *b = static_cast<const BYTE *>(p);
        v.insert(v.end(), b, b + cb);
    }
    void U8(unsigned x) { v.push_back(static_cast<BYTE>(x)); }
    void U16(unsigned x)
    {
        U8(x & 0xFF);
        U8((x >> 8) & 0xFF);
    }
    void U32(std::uint32_t x)
    {
        U16(x & 0xFFFF);
        U16(x >> 16);
    }
    void U64(std::uint64_t x)
    {
        U32(static_cast<std::uint32_t>(x));
        U32(static_cast<std::uint32_t>(x >> 32));
    }
    void Fcc(const char *f) { Bytes(f, 4); }
    void Zeros(std::size_t n) { v.insert(v.end(), n, 0); }
};

} // namespace

// Appends to the gathered bytes without touching the disk; WriteFrame decides after each frame
// whether to flush, and CloseRiff always flushes.
void DvAviFile::Put(const void *p, std::size_t cb)
{
    const BYTE *b = static_cast<const BYTE *>(p);
    m_buf.insert(m_buf.end(), b, b + cb);
}

void DvAviFile::Put32(std::uint32_t v)
{
    BYTE b[4];
    Le32(b, v);
    Put(b, 4);
}

// Closes the handle without writing what is still gathered, so a file destroyed without Finish
// loses the frames in m_buf and keeps the header of the last RIFF close.
void DvAviFile::Abandon()
{
    m_hFile.Reset();
}

HRESULT DvAviFile::Create(const std::wstring &path, const Options &opt, dvgen::DvSystem system,
                          const dvgen::DvInfo &info)
{
    if (opt.type != 1 && opt.type != 2)
        return E_INVALIDARG;
    // The 2 GiB ceiling keeps chunk sizes and the offsets within a RIFF chunk inside the 32-bit
    // fields that CloseRiff and BuildHeader cast them to.
    if (opt.riffLimit < (1u << 20) || opt.riffLimit > (2ull << 30) || opt.superIndexEntries < 1 ||
        opt.superIndexEntries > 65536)
        return E_INVALIDARG;
    m_opt = opt;
    m_system = system;
    m_info = info;
    // Set before the reserve below, which depends on it.
    m_cbFrame = dvgen::FrameBytes(system);
    m_headerWritten = false;
    m_audioRate = 0;
    m_audioSamplesTotal = 0;
    m_maxAudioChunk = 0;
    m_audioModeChanges = 0;
    m_silentAudioFrames = 0;
    m_lastModeKnown = false;
    m_riffs.clear();
    m_video.clear();
    m_audio.clear();
    m_frameEnds.clear();
    m_buf.clear();
    m_durableEnd = 0;
    m_framesDurable = m_framesQueued = m_framesLost = m_framesClosed = 0;
    m_hrError = S_OK;
    try {
        // WriteFrame flushes only after the threshold is reached, so the buffer can pass
        // bufferBytes by one frame and its audio; the extra room avoids a reallocation then.
        m_buf.reserve(opt.bufferBytes + 2 * m_cbFrame);
        // Two values, left and right, per sample frame at the largest count, so AudioSamplesFor
        // can fill it for any frame without resizing.
        m_pcm.resize(2 * dvaudio::kMaxSamplesPerFrame);
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    m_hFile.Reset(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!m_hFile)
        return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

// Offset of the first movi list. It depends only on the options, never on the frames written,
// which lets CloseRiff overwrite the header in place. With type 1 and 1024 super index entries,
// indx takes 8 + 24 + 16384 = 16416 bytes and the result is 16888; BuildHeader adds the 12 bytes
// of the movi list, so the first frame chunk starts at 16900.
std::uint32_t DvAviFile::HeaderBytes() const
{
    const std::uint32_t indx = 8 + kSuperIndexHeader + 16 * m_opt.superIndexEntries;
    std::uint32_t streams = 0;
    if (m_opt.type == 1)
        streams = 12 + 64 + (8 + 32) + indx;
    else
        streams = (12 + 64 + (8 + 40) + indx) + (12 + 64 + (8 + 18) + indx);
    return 12 + 12 + 64 + streams + 12 + 8 + kDmlhBytes;
}

// Bytes CloseRiff will append for this many frames, chunk headers included. Only the first RIFF
// chunk also carries idx1, at 16 bytes per entry. For type 2 that gives 72 + 48 * frames in the
// first chunk and 64 + 16 * frames in a later one. It must match what CloseRiff writes, as
// WriteFrame relies on it to stay under the limit.
std::uint32_t DvAviFile::IndexBytesOfRiff(std::size_t frames) const
{
    const std::uint32_t streams = m_opt.type == 1 ? 1 : 2;
    std::uint32_t bytes = streams * (8 + kStdIndexHeader + 8 * static_cast<std::uint32_t>(frames));
    if (m_riffs.size() <= 1)
        bytes += 8 + 16 * streams * static_cast<std::uint32_t>(frames);
    return bytes;
}

// The header as it stands: everything before the first movi list, then that list's
// own 12 bytes ('LIST' size 'movi').
void DvAviFile::BuildHeader(std::vector<BYTE> &v) const
{
    // The output has the same length at every call; only the values change. It reads m_riffs,
    // m_framesQueued, m_durableEnd and the audio totals, so those must be up to date before a
    // rewrite.
    Out o{v};
    const bool pal = m_system == dvgen::DvSystem::Pal;
    const std::uint32_t scale = static_cast<std::uint32_t>(dvgen::FrameRateDenominator(m_system));
    const std::uint32_t rate = static_cast<std::uint32_t>(dvgen::FrameRateNumerator(m_system));
    const std::uint32_t height = pal ? 576 : 480;
    const bool type2 = m_opt.type == 2;

    const std::int64_t totalFrames = m_framesQueued;
    const RiffInfo *first = m_riffs.empty() ? nullptr : &m_riffs[0];
    // A zero index offset marks a RIFF chunk as still open. No real index can sit at offset 0,
    // since the file header is there. A second entry in m_riffs also proves the first one closed.
    const bool firstClosed = m_riffs.size() > 1 || (first && first->index[0] != 0);
    // avih counts the frames of the first RIFF chunk alone; the total over all chunks goes into
    // dmlh and the stream headers. While the first chunk is open the two are the same.
    const std::uint32_t firstFrames =
        firstClosed ? first->frames
                    : static_cast<std::uint32_t>(std::min<std::int64_t>(totalFrames, UINT32_MAX));
    // At least one sample frame, so the suggested audio buffer size is not zero when no audio has
    // been written.
    const std::uint32_t audioChunk = type2 ? std::max<std::uint32_t>(m_maxAudioChunk, 4) : 0;
    const std::uint32_t bytesPerFrame =
        static_cast<std::uint32_t>(m_cbFrame) + (type2 ? 8 + audioChunk + 8 : 0);

    // The first RIFF chunk's size: known once it is closed.
    std::uint32_t riffSize = 0, moviSize = 0;
    if (firstClosed) {
        const std::uint64_t end = m_riffs.size() > 1 ? m_riffs[1].start : m_durableEnd;
        riffSize = static_cast<std::uint32_t>(end - 8);
        moviSize = static_cast<std::uint32_t>(first->index[type2 ? 1 : 0] + 8 +
                                              first->indexBytes[type2 ? 1 : 0] - (first->moviList + 8));
    }

    o.Fcc("RIFF");
    o.U32(riffSize);
    o.Fcc("AVI ");
    o.Fcc("LIST");
    o.U32(HeaderBytes() - 12 - 8 - (12 + 8 + kDmlhBytes));
    o.Fcc("hdrl");

    o.Fcc("avih");
    o.U32(56);
    o.U32(pal ? 40000 : 33367); // microseconds per frame
    // Peak data rate, rounded up: 120000 bytes per frame at 30000/1001 frames per second is
    // 3596403.6, stored as 3596404.
    o.U32(static_cast<std::uint32_t>((static_cast<std::uint64_t>(bytesPerFrame) * rate + scale - 1) / scale));
    o.U32(0); // padding granularity
    o.U32(kAvifHasIndex | kAvifIsInterleaved | kAvifTrustCkType);
    o.U32(firstFrames);
    o.U32(0); // initial frames
    o.U32(type2 ? 2 : 1);
    o.U32(bytesPerFrame);
    o.U32(720);
    o.U32(height);
    o.Zeros(16);

    // Writes one stream's super index at its full reserved size whatever the number of entries in
    // use, so the header keeps its length. Each entry holds the offset, the size and the duration
    // of one standard index, the duration being in frames for video and in sample frames for
    // audio.
    auto superIndex = [&](const char *ckid, int stream) {
        o.Fcc("indx");
        o.U32(kSuperIndexHeader + 16 * m_opt.superIndexEntries);
        o.U16(4); // longs per entry
        o.U8(0);  // sub type
        o.U8(0);  // AVI_INDEX_OF_INDEXES
        // Only the closed RIFF chunks: their standard indexes are on disk.
        std::uint32_t used = 0;
        for (const RiffInfo &r : m_riffs)
            if (r.index[0] != 0)
                ++used;
        o.U32(used);
        o.Fcc(ckid);
        o.Zeros(12);
        std::uint32_t n = 0;
        for (const RiffInfo &r : m_riffs) {
            if (r.index[0] == 0)
                continue;
            o.U64(r.index[stream]);
            o.U32(r.indexBytes[stream]);
            o.U32(stream == 0 ? r.frames : r.audioSamples);
            ++n;
        }
        // Cannot go negative: WriteFrame ends the file instead of opening more RIFF chunks than
        // there are entries.
        o.Zeros(16 * (m_opt.superIndexEntries - n));
    };

    auto strh = [&](const char *type, const char *handler, std::uint32_t sc, std::uint32_t rt,
                    std::uint32_t length, std::uint32_t suggested, std::uint32_t sampleSize) {
        o.Fcc("strh");
        o.U32(56);
        o.Fcc(type);
        if (handler)
            o.Fcc(handler);
        else
            o.U32(0);
        o.U32(0); // flags
        o.U16(0); // priority
        o.U16(0); // language
        o.U32(0); // initial frames
        o.U32(sc);
        o.U32(rt);
        o.U32(0); // start
        o.U32(length);
        o.U32(suggested);
        o.U32(0xFFFFFFFF); // quality: default
        o.U32(sampleSize);
        o.U16(0);
        o.U16(0);
        // A nonzero sample size means the audio stream, which has no picture rectangle.
        o.U16(sampleSize ? 0 : 720);
        o.U16(sampleSize ? 0 : height);
    };

    const std::uint32_t frames32 =
        static_cast<std::uint32_t>(std::min<std::int64_t>(totalFrames, UINT32_MAX));
    const std::uint32_t indxBytes = 8 + kSuperIndexHeader + 16 * m_opt.superIndexEntries;
    if (!type2) {
        o.Fcc("LIST");
        o.U32(4 + 64 + 8 + 32 + indxBytes);
        o.Fcc("strl");
        strh("iavs", "dvsd", scale, rate, frames32, static_cast<std::uint32_t>(m_cbFrame), 0);
        o.Fcc("strf");
        o.U32(32);
        // The connection's DVINFO goes in unchanged as the stream format of the iavs stream.
        o.Bytes(&m_info, 32);
        superIndex("00__", 0);
    } else {
        o.Fcc("LIST");
        o.U32(4 + 64 + 8 + 40 + indxBytes);
        o.Fcc("strl");
        strh("vids", "dvsd", scale, rate, frames32, static_cast<std::uint32_t>(m_cbFrame), 0);
        o.Fcc("strf");
        o.U32(40);
        o.U32(40);  // biSize
        o.U32(720); // biWidth
        o.U32(height);
        o.U16(1);  // planes
        o.U16(24); // bit count
        o.Fcc("dvsd");
        o.U32(static_cast<std::uint32_t>(m_cbFrame));
        o.Zeros(16);
        superIndex("00dc", 0);

        const std::uint32_t audioRate = static_cast<std::uint32_t>(m_audioRate ? m_audioRate : 48000);
        o.Fcc("LIST");
        o.U32(4 + 64 + 8 + 18 + indxBytes);
        o.Fcc("strl");
        // Rate over scale is the sampling frequency, and the length counts sample frames of 4
        // bytes (16-bit stereo).
        strh("auds", nullptr, 4, audioRate * 4,
             static_cast<std::uint32_t>(std::min<std::int64_t>(m_audioSamplesTotal, UINT32_MAX)), audioChunk,
             4);
        o.Fcc("strf");
        o.U32(18);
        o.U16(1); // PCM
        o.U16(2);
        o.U32(audioRate);
        o.U32(audioRate * 4);
        o.U16(4);
        o.U16(16);
        o.U16(0);
        superIndex("01wb", 1);
    }

    o.Fcc("LIST");
    o.U32(4 + 8 + kDmlhBytes);
    o.Fcc("odml");
    o.Fcc("dmlh");
    o.U32(kDmlhBytes);
    o.U32(frames32);
    o.Zeros(kDmlhBytes - 4);

    o.Fcc("LIST");
    o.U32(moviSize);
    o.Fcc("movi");
}

HRESULT DvAviFile::StartFile(const BYTE *pFirstFrame)
{
    // The rate chosen here holds for the whole file. If the first frame names no usable mode, the
    // connection's word decides, and a code other than 1 or 2 gives 48000.
    if (m_opt.type == 2) {
        dvaudio::AudioMode mode;
        if (dvaudio::ReadAudioMode(pFirstFrame, m_cbFrame, m_system, &mode))
            m_audioRate = mode.sampleRate;
        else {
            // The connection's AAUX source pack word: SMP is bits 27-29 (PC4 bits 3-5).
            const unsigned smp = (m_info.dwDVAAuxSrc >> 27) & 7;
            m_audioRate = smp == 1 ? 44100 : smp == 2 ? 32000 : 48000;
        }
    }
    RiffInfo r;
    r.start = 0;
    r.moviList = HeaderBytes();
    // Pushed before BuildHeader, with its index offsets at zero, so the header is written as that
    // of an open chunk with zero sizes.
    m_riffs.push_back(r);
    std::vector<BYTE> header;
    BuildHeader(header);
    Put(header.data(), header.size());
    m_headerWritten = true;
    return S_OK;
}

HRESULT DvAviFile::StartRiff()
{
    RiffInfo r;
    // WriteFrame calls this right after a successful CloseRiff, when the buffer is empty, so the
    // chunk starts at the end of the bytes on disk.
    r.start = m_durableEnd + m_buf.size();
    r.moviList = r.start + 12;
    m_riffs.push_back(r);
    PutFourcc("RIFF");
    // Both sizes stay zero until CloseRiff writes these 24 bytes again with the real values.
    Put32(0);
    PutFourcc("AVIX");
    PutFourcc("LIST");
    Put32(0);
    PutFourcc("movi");
    return S_OK;
}

int DvAviFile::AudioSamplesFor(const BYTE *pFrame, std::int16_t *pOut)
{
    dvaudio::AudioMode mode;
    const bool ok = dvaudio::ReadAudioMode(pFrame, m_cbFrame, m_system, &mode);
    if (ok) {
        // The comparison covers rate and sample width only, so a varying sample count is no
        // change. A switch between 12 and 16 bits at the same rate is counted, yet its audio is
        // still kept, as both come out as 16-bit.
        if (m_lastModeKnown && mode != m_lastMode) {
            // A scene split would start a new file here (SplitsAtAudioModeChange); one
            // file keeps its format, so the change is a warning.
            ++m_audioModeChanges;
        }
        m_lastMode = mode;
        m_lastModeKnown = true;
        if (mode.sampleRate == m_audioRate) {
            dvaudio::ExtractStereo(pFrame, m_system, mode, pOut);
            return mode.samples;
        }
    }
    // No audio this file can carry: silence as long as keeps the audio in step with the
    // frames at the file's rate.
    ++m_silentAudioFrames;
    const std::int64_t num = dvgen::FrameRateNumerator(m_system), den = dvgen::FrameRateDenominator(m_system);
    // Sample frames the file should hold after this frame, rounded to nearest, less those it has.
    // At 48000 Hz and 30000/1001 frames per second the first silent frame gets 1602 and the second
    // 3203 - 1602 = 1601. If the audio is already ahead, the clamp gives 0 and the chunk is empty.
    const std::int64_t due = ((m_framesQueued + 1) * m_audioRate * den + num / 2) / num;
    const int n = static_cast<int>(
        std::clamp<std::int64_t>(due - m_audioSamplesTotal, 0, dvaudio::kMaxSamplesPerFrame));
    std::fill(pOut, pOut + 2 * n, 0);
    return n;
}

HRESULT DvAviFile::WriteFrame(const BYTE *pFrame, std::size_t cbFrame)
{
    if (FAILED(m_hrError) || !m_hFile) {
        ++m_framesLost;
        return FAILED(m_hrError) ? m_hrError : E_UNEXPECTED;
    }
    if (cbFrame != m_cbFrame) {
        ++m_framesLost;
        return VFW_E_INVALIDMEDIATYPE;
    }
    // Delayed until the first frame because a type 2 header needs the audio rate found in it.
    if (!m_headerWritten)
        StartFile(pFrame);

    int samples = 0;
    if (m_opt.type == 2)
        samples = AudioSamplesFor(pFrame, m_pcm.data());
    const std::uint32_t audioBytes = static_cast<std::uint32_t>(samples) * 4;
    // No pad bytes are counted or written: sound data comes in multiples of 4 bytes, so its chunks
    // end on an even offset.
    const std::uint64_t frameBytes = 8 + m_cbFrame + (m_opt.type == 2 ? 8 + audioBytes : 0);

    RiffInfo *r = &m_riffs.back();
    const std::uint64_t end = m_durableEnd + m_buf.size();
    // Counts the indexes as they would be with this frame included, so the closed chunk still fits
    // the limit. The frames > 0 test lets a chunk take its first frame even if that alone passes
    // the limit; otherwise empty chunks would follow one another.
    if (r->frames > 0 && end - r->start + frameBytes + IndexBytesOfRiff(r->frames + 1) > m_opt.riffLimit) {
        HRESULT hr = CloseRiff();
        if (FAILED(hr)) {
            // This frame was not queued yet, so the recovery inside CloseRiff has not counted it.
            ++m_framesLost;
            return hr;
        }
        if (m_riffs.size() >= static_cast<std::size_t>(m_opt.superIndexEntries)) {
            // The super indexes are full: the file ends with the chunk just closed.
            m_hrError = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
            m_hFile.Reset();
            ++m_framesLost;
            return m_hrError;
        }
        StartRiff();
        // Fetched again, since StartRiff's push_back may have moved the elements.
        r = &m_riffs.back();
    }

    std::uint64_t pos = m_durableEnd + m_buf.size();
    // The position is taken before the chunk header is put, because index entries refer to that
    // header.
    m_video.push_back({pos, static_cast<std::uint32_t>(m_cbFrame)});
    PutFourcc(m_opt.type == 1 ? "00__" : "00dc");
    Put32(static_cast<std::uint32_t>(m_cbFrame));
    Put(pFrame, m_cbFrame);
    if (m_opt.type == 2) {
        pos = m_durableEnd + m_buf.size();
        m_audio.push_back({pos, audioBytes});
        PutFourcc("01wb");
        Put32(audioBytes);
        // PCM in the file is little-endian, as the samples are in memory here.
        Put(m_pcm.data(), audioBytes);
        m_audioSamplesTotal += samples;
        r->audioSamples += static_cast<std::uint32_t>(samples);
        m_maxAudioChunk = std::max(m_maxAudioChunk, audioBytes);
    }
    // Recorded after the audio chunk, so a frame whose picture reached the disk without its sound
    // does not count as whole.
    m_frameEnds.push_back(m_durableEnd + m_buf.size());
    ++r->frames;
    ++m_framesQueued;
    if (m_buf.size() >= m_opt.bufferBytes)
        return Flush();
    return S_OK;
}

HRESULT DvAviFile::Flush()
{
    if (m_buf.empty())
        return S_OK;
    DWORD written = 0;
    const DWORD cb = static_cast<DWORD>(m_buf.size());
    // Relies on the file pointer standing at m_durableEnd, which WriteAt and Truncate restore when
    // they succeed.
    const BOOL ok = WriteFile(m_hFile.Get(), m_buf.data(), cb, &written, nullptr);
    const DWORD err = ok ? ERROR_DISK_FULL : GetLastError(); // a short write is a full disk
    // Even a failed write may have stored part of the buffer; counting those bytes lets recovery
    // keep the frames that are complete in them.
    m_durableEnd += written;
    m_buf.clear();
    // Counts frame ends at or before m_durableEnd. With ends at 100, 200 and 300 and 250 bytes on
    // disk, two frames of the open chunk are whole.
    m_framesDurable =
        m_framesClosed +
        (std::upper_bound(m_frameEnds.begin(), m_frameEnds.end(), m_durableEnd) - m_frameEnds.begin());
    if (ok && written == cb)
        return S_OK;
    HRESULT hr = HRESULT_FROM_WIN32(err);
    if (SUCCEEDED(hr))
        hr = E_FAIL;
    // During recovery the error is only returned; calling Fail there would start the recovery
    // again from within itself.
    return m_inRecovery ? hr : Fail(hr);
}

HRESULT DvAviFile::WriteAt(std::uint64_t offset, const void *p, std::size_t cb)
{
    // Overwrites bytes already on disk, so m_durableEnd does not move, and puts the pointer back
    // there for the next Flush. After a failure the pointer is left wherever it stopped.
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(offset);
    DWORD written = 0;
    if (!SetFilePointerEx(m_hFile.Get(), li, nullptr, FILE_BEGIN) ||
        !WriteFile(m_hFile.Get(), p, static_cast<DWORD>(cb), &written, nullptr) || written != cb)
        return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_DISK_FULL);
    li.QuadPart = static_cast<LONGLONG>(m_durableEnd);
    return SetFilePointerEx(m_hFile.Get(), li, nullptr, FILE_BEGIN) ? S_OK
                                                                    : HRESULT_FROM_WIN32(GetLastError());
}

HRESULT DvAviFile::Truncate(std::uint64_t size)
{
    // Gathered bytes were meant for the old end of the file and would land in the wrong place
    // after the cut.
    m_buf.clear();
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(m_hFile.Get(), li, nullptr, FILE_BEGIN) || !SetEndOfFile(m_hFile.Get()))
        return HRESULT_FROM_WIN32(GetLastError());
    m_durableEnd = size;
    return S_OK;
}

HRESULT DvAviFile::CloseRiff()
{
    RiffInfo &r = m_riffs.back();
    const bool first = m_riffs.size() == 1;
    const int streams = m_opt.type == 1 ? 1 : 2;
    const char *ckids[2] = {m_opt.type == 1 ? "00__" : "00dc", "01wb"};
    static const char *ixNames[2] = {"ix00", "ix01"};
    try {
        for (int s = 0; s < streams; ++s) {
            const std::vector<IndexEntry> &e = s == 0 ? m_video : m_audio;
            const std::uint32_t n = static_cast<std::uint32_t>(e.size());
            // The absolute position is known before the write, as the buffer goes to disk at
            // m_durableEnd in one piece.
            r.index[s] = m_durableEnd + m_buf.size();
            r.indexBytes[s] = 8 + kStdIndexHeader + 8 * n;
            std::vector<BYTE> v;
            v.reserve(r.indexBytes[s]);
            Out o{v};
            o.Fcc(ixNames[s]);
            o.U32(kStdIndexHeader + 8 * n);
            o.U16(2); // longs per entry
            o.U8(0);  // sub type
            o.U8(1);  // AVI_INDEX_OF_CHUNKS
            o.U32(n);
            o.Fcc(ckids[s]);
            o.U64(r.start); // base of the offsets: this RIFF chunk
            o.U32(0);
            for (const IndexEntry &x : e) {
                o.U32(static_cast<std::uint32_t>(x.offset + 8 - r.start)); // to the data
                o.U32(x.size);                                             // bit 31 clear: key frame
            }
            Put(v.data(), v.size());
        }
        if (first) {
            // The legacy index, offsets from the 'movi' fourcc, in file order.
            const std::uint64_t movi = r.moviList + 8;
            std::vector<BYTE> v;
            Out o{v};
            o.Fcc("idx1");
            o.U32(static_cast<std::uint32_t>(16 * (m_video.size() + m_audio.size())));
            for (std::size_t i = 0; i < m_video.size(); ++i) {
                o.Fcc(ckids[0]);
                o.U32(kAviifKeyframe);
                o.U32(static_cast<std::uint32_t>(m_video[i].offset - movi));
                o.U32(m_video[i].size);
                if (i < m_audio.size()) {
                    o.Fcc(ckids[1]);
                    o.U32(kAviifKeyframe);
                    o.U32(static_cast<std::uint32_t>(m_audio[i].offset - movi));
                    o.U32(m_audio[i].size);
                }
            }
            Put(v.data(), v.size());
        }
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    // The movi list ends with the last standard index; idx1 follows outside it.
    const std::uint64_t moviEnd = r.index[streams - 1] + r.indexBytes[streams - 1];
    // The indexes must be on disk before any header points to them, and BuildHeader takes
    // m_durableEnd as the end of a lone first chunk. Outside recovery a failure here has already
    // ended the file, and may have removed the element r refers to, so r must not be used after
    // it.
    HRESULT hr = Flush();
    if (FAILED(hr))
        return hr;

    if (!first) {
        BYTE head[24];
        memcpy(head, "RIFF", 4);
        Le32(head + 4, static_cast<std::uint32_t>(m_durableEnd - r.start - 8));
        memcpy(head + 8, "AVIXLIST", 8);
        Le32(head + 16, static_cast<std::uint32_t>(moviEnd - r.moviList - 8));
        memcpy(head + 20, "movi", 4);
        if (FAILED(hr = WriteAt(r.start, head, sizeof head)))
            return m_inRecovery ? hr : Fail(hr);
    }
    m_framesClosed += r.frames;
    // Moves the count over before m_frameEnds is emptied, since from now on Flush finds only
    // frames of the next chunk there.
    m_framesDurable = m_framesClosed;
    m_video.clear();
    m_audio.clear();
    m_frameEnds.clear();
    std::vector<BYTE> header;
    try {
        BuildHeader(header);
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr = WriteAt(0, header.data(), header.size())))
        return m_inRecovery ? hr : Fail(hr);
    return S_OK;
}

HRESULT DvAviFile::Fail(HRESULT hr)
{
    // The first error stays; later WriteFrame and Finish calls return it.
    if (SUCCEEDED(m_hrError))
        m_hrError = hr;
    EndAtLastWholeFrame();
    return hr;
}

HRESULT DvAviFile::EndAtLastWholeFrame()
{
    m_inRecovery = true;
    const std::int64_t queued = m_framesQueued;
    RiffInfo *r = &m_riffs.back();
    // Marks the chunk as open again, as CloseRiff may have set the offsets before its write
    // failed.
    r->index[0] = r->index[1] = 0;
    r->indexBytes[0] = r->indexBytes[1] = 0;
    std::int64_t closedSamples = 0;
    for (std::size_t i = 0; i + 1 < m_riffs.size(); ++i)
        closedSamples += m_riffs[i].audioSamples;
    // Number of frames of the open chunk that lie wholly on disk.
    std::size_t k =
        std::upper_bound(m_frameEnds.begin(), m_frameEnds.end(), m_durableEnd) - m_frameEnds.begin();
    HRESULT hr = E_FAIL;
    if (m_riffs.size() == 1 && m_durableEnd < r->moviList + 12) {
        // Not even the header is on disk: nothing of the file can be kept.
        k = 0;
        Truncate(0);
        m_framesQueued = 0;
    } else {
        // Each pass cuts the file after frame k, makes the lists and counts agree, and tries to
        // close the chunk. If the indexes do not fit, k shrinks by at least one, so the loop ends.
        for (;;) {
            const std::uint64_t cut = k > 0 ? m_frameEnds[k - 1] : r->moviList + 12;
            if (FAILED(Truncate(cut)))
                break;
            m_video.resize(std::min(m_video.size(), k));
            // The minimum matters for type 1, where m_audio is empty and a plain resize would
            // invent entries.
            m_audio.resize(std::min(m_audio.size(), k));
            m_frameEnds.resize(k);
            r->frames = static_cast<std::uint32_t>(k);
            r->audioSamples = 0;
            for (const IndexEntry &e : m_audio)
                r->audioSamples += e.size / 4;
            m_audioSamplesTotal = closedSamples + r->audioSamples;
            // Set before CloseRiff, because the header takes its total from it.
            m_framesQueued = m_framesClosed + static_cast<std::int64_t>(k);
            if (k == 0 && m_riffs.size() > 1) {
                // An AVIX chunk without a frame: the file ends with the previous chunk.
                if (FAILED(Truncate(r->start)))
                    break;
                m_riffs.pop_back();
                std::vector<BYTE> header;
                BuildHeader(header);
                hr = WriteAt(0, header.data(), header.size());
                break;
            }
            if (SUCCEEDED(hr = CloseRiff()))
                break;
            r = &m_riffs.back();
            r->index[0] = r->index[1] = 0;
            if (k == 0) {
                Truncate(r->moviList + 12);
                break;
            }
            // Make room for the indexes: take enough frames off the end.
            const std::uint64_t need = IndexBytesOfRiff(k) + 8;
            const std::uint64_t per = 8 + m_cbFrame; // a frame frees at least its video chunk
            // For 5000 type 2 frames of 120000 bytes in the first chunk, need is 240072 + 8 =
            // 240080 and per is 120008, so 2 + 1 = 3 frames go.
            const std::size_t drop = static_cast<std::size_t>(need / per + 1);
            k = k > drop ? k - drop : 0;
        }
    }
    m_framesDurable = m_framesQueued;
    // Covers every frame that was queued and is now cut off, including one just added by
    // WriteFrame when its flush failed.
    m_framesLost += queued - m_framesQueued;
    m_hFile.Reset();
    m_inRecovery = false;
    return hr;
}

HRESULT DvAviFile::Finish()
{
    // Already ended, by an error or an earlier Finish: only the stored result is left to report.
    if (!m_hFile)
        return m_hrError;
    if (!m_headerWritten)
        StartFile(nullptr);
    HRESULT hr = CloseRiff();
    m_hFile.Reset();
    // The stored error comes first; hr matters for a failure that did not pass through Fail.
    return FAILED(m_hrError) ? m_hrError : hr;
}
