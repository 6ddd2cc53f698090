/*
 * Works out what a capture should have delivered and compares it with what came out.
 * InspectInputFile vets a raw DV file and yields its frame size and count. A TapeIndex then stands
 * for the source: LoadClip or LoadFile must run first, and from then on whether m_pClip is set
 * decides if timecodes and frames are generated or taken from the file. ExpectedStream holds the
 * ordered frame ranges that must or may arrive. CompareOutput matches output hashes against those
 * ranges, looking source hashes up by frame number, the order in which ComputeHashes appends them.
 */
#include "frame_check.h"

#include "capture/dv_timecode.h"

#include "base/handles.h"

#include <vfwmsgs.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>

namespace dvcap {

namespace {

// Splits the decimal digits HHMMSSFF: 1020304 gives 1 h, 2 min, 3 s, frame 4. Nothing is
// range-checked here, so callers check the fields themselves.
dvgen::Timecode Unpack(LONG n)
{
    return dvgen::Timecode{static_cast<int>(n / 1000000), static_cast<int>(n / 10000 % 100),
                           static_cast<int>(n / 100 % 100), static_cast<int>(n % 100)};
}

// The offset travels in the OVERLAPPED, so each read names its own position and no seek comes
// first. A short read fails with ERROR_HANDLE_EOF, so S_OK means that all cb bytes are there.
HRESULT ReadAt(HANDLE hFile, ULONGLONG offset, void *pDst, DWORD cb)
{
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(hFile, pDst, cb, &got, &ov))
        return HRESULT_FROM_WIN32(GetLastError());
    return got == cb ? S_OK : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
}

const char *SystemName(dvgen::DvSystem s)
{
    return s == dvgen::DvSystem::Pal ? "625/50 (PAL)" : "525/60 (NTSC)";
}

std::string SystemErrorText(DWORD dwError)
{
    char *psz = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, dwError, 0, reinterpret_cast<char *>(&psz), 0, nullptr);
    std::string s = n && psz ? std::string(psz, n) : "error " + std::to_string(dwError);
    if (psz)
        LocalFree(psz);
    // System messages end in a full stop and a line break; both go, so that the text can stand
    // inside a longer message.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s;
}

} // namespace

HRESULT InspectInputFile(const std::wstring &path, InputFileInfo *pInfo, std::string *pWhy)
{
    *pInfo = InputFileInfo();
    zv::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        // Taken before the message is built, because the calls made for that may change the
        // thread's last error.
        const DWORD dwError = GetLastError();
        *pWhy = "it cannot be opened: " + SystemErrorText(dwError);
        return HRESULT_FROM_WIN32(dwError);
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.Get(), &size)) {
        const DWORD dwError = GetLastError();
        *pWhy = "its size cannot be read: " + SystemErrorText(dwError);
        return HRESULT_FROM_WIN32(dwError);
    }
    const LONGLONG cb = size.QuadPart;
    if (cb == 0) {
        *pWhy = "the file is empty";
        return VFW_E_INVALID_FILE_FORMAT;
    }
    if (cb < static_cast<LONGLONG>(dvgen::kNtscFrameBytes)) {
        *pWhy = "it holds " + std::to_string(cb) +
                " bytes, less than one DV frame (120000 bytes in 525/60, " + "144000 in 625/50)";
        return VFW_E_INVALID_FILE_FORMAT;
    }
    // The header block is the first 80 bytes of a frame; its first four say the system.
    BYTE head[4];
    HRESULT hr = ReadAt(h.Get(), 0, head, sizeof head);
    if (FAILED(hr)) {
        *pWhy = "it cannot be read: " + SystemErrorText(HRESULT_CODE(hr));
        return hr;
    }
    dvgen::DvSystem system;
    if (!dvgen::HeaderSystem(head, sizeof head, &system)) {
        *pWhy = "it does not begin with a DV frame (no DIF header block at byte 0): is it raw DV?";
        return VFW_E_INVALID_FILE_FORMAT;
    }
    // The earlier size check used the smaller 525/60 frame. A 625/50 file of 130000 bytes passes
    // that one and is refused here, once the header has told the system.
    const LONG cbFrame = static_cast<LONG>(dvgen::FrameBytes(system));
    if (cb < cbFrame) {
        *pWhy = "it holds " + std::to_string(cb) + " bytes, less than the one " + SystemName(system) +
                " DV frame it begins (" + std::to_string(cbFrame) + " bytes)";
        return VFW_E_INVALID_FILE_FORMAT;
    }
    const LONGLONG nFrames = cb / cbFrame;
    // Reads just four bytes per frame. Only a recognised header of the other system refuses the
    // file; a frame whose header is not recognised is passed over.
    for (LONGLONG i = 1; i < nFrames; ++i) {
        const ULONGLONG offset = static_cast<ULONGLONG>(i) * static_cast<ULONGLONG>(cbFrame);
        hr = ReadAt(h.Get(), offset, head, sizeof head);
        if (FAILED(hr)) {
            *pWhy = "frame " + std::to_string(i) + " cannot be read: " + SystemErrorText(HRESULT_CODE(hr));
            return hr;
        }
        dvgen::DvSystem s;
        if (dvgen::HeaderSystem(head, sizeof head, &s) && s != system) {
            *pWhy = "frame " + std::to_string(i) + " (byte " + std::to_string(offset) + ") is " +
                    SystemName(s) + ", but the frames before it are " + SystemName(system) +
                    ": the file changes system there, and one capture takes one system only (split the file "
                    "at that byte)";
            return VFW_E_INVALID_FILE_FORMAT;
        }
    }
    // Filled in only after every check has passed; on failure *pInfo keeps the defaults set at the
    // top.
    pInfo->bPal = system == dvgen::DvSystem::Pal;
    pInfo->cbFrame = cbFrame;
    pInfo->nFrames = nFrames;
    // Bytes after the last whole frame: 250000 bytes of 525/60 are 2 frames and a tail of 10000. A
    // tail does not refuse the file.
    pInfo->cbTail = cb - nFrames * cbFrame;
    return S_OK;
}

HRESULT TapeIndex::LoadClip(bool bPal, LONG nFrames, LONG nStartTimecode)
{
    dvgen::ClipOptions options;
    options.system = bPal ? dvgen::DvSystem::Pal : dvgen::DvSystem::Ntsc;
    options.start = Unpack(nStartTimecode);
    // Checked before any member changes, so a refused call leaves the index as it was. An nFrames
    // of 0 is allowed and means a clip without end.
    if (nFrames < 0 || !dvgen::IsValidTimecode(options.system, options.start))
        return E_INVALIDARG;
    m_pClip.reset(new (std::nothrow) dvgen::DvClip(options));
    if (!m_pClip)
        return E_OUTOFMEMORY;
    m_bPal = bPal;
    m_nFrames = nFrames;
    m_cbFrame = static_cast<LONG>(m_pClip->FrameBytes());
    m_timecodes.clear();
    // Hashes belong to one source. ComputeHashes takes the ones present as finished work, so those
    // of an earlier source must go.
    m_hashes.clear();
    return S_OK;
}

HRESULT TapeIndex::LoadFile(const std::wstring &path, LONG cbFrame)
{
    // Without a clip, the other methods turn to the file's path and timecode table.
    m_pClip.reset();
    m_path = path;
    m_cbFrame = cbFrame;
    m_nWithTimecode = 0;
    zv::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h)
        return HRESULT_FROM_WIN32(GetLastError());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.Get(), &size) || cbFrame <= 0)
        return E_FAIL;
    const LONGLONG nFrames = size.QuadPart / cbFrame;
    // Frame numbers are LONG throughout, so a larger count could not be indexed.
    if (nFrames > 0x7FFFFFFF)
        return E_OUTOFMEMORY;
    try {
        // -1 marks a frame without a readable timecode; the loop below overwrites it where one is
        // found.
        m_timecodes.assign(static_cast<size_t>(nFrames), -1);
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    // The reader looks at bytes 86..130 of a frame; the header block's first bytes say
    // the system.
    BYTE head[131];
    ZvDvSystem system = kZvDvUnknown; // the first frame's, for every frame's digits
    for (LONGLONG i = 0; i < nFrames; ++i) {
        const HRESULT hr = ReadAt(h.Get(), static_cast<ULONGLONG>(i) * cbFrame, head, sizeof head);
        if (FAILED(hr))
            return hr;
        if (i == 0) {
            system = DvSystemOfFrame(head, sizeof head);
            m_bPal = system == kZvDv625_50;
        }
        int nPacked = 0;
        if (ReadPackedDVTimecode(head, sizeof head, &nPacked, system)) {
            m_timecodes[static_cast<size_t>(i)] = nPacked;
            ++m_nWithTimecode;
        }
    }
    m_nFrames = static_cast<LONG>(nFrames);
    m_hashes.clear();
    return S_OK;
}

// The clip computes a label for whatever n it is given, without looking at m_nFrames. For a file,
// -1 means either a frame outside it or one without a timecode.
LONG TapeIndex::TimecodeOf(LONG n) const
{
    if (m_pClip)
        return dvgen::PackedTimecode(m_pClip->TimecodeOf(n));
    return n >= 0 && n < m_nFrames ? m_timecodes[static_cast<size_t>(n)] : -1;
}

LONG TapeIndex::FrameOfTimecode(LONG nPacked) const
{
    if (m_pClip) {
        // Labels run on from the first frame's; a label that drop-frame counting skips
        // names the frame after it.
        const dvgen::DvSystem s = m_pClip->System();
        const dvgen::Timecode tc = Unpack(nPacked);
        // Unpack lets fields such as 75 seconds through, so they are refused before the count is
        // worked out.
        if (tc.hours > 23 || tc.minutes > 59 || tc.seconds > 59 ||
            tc.frames >= dvgen::NominalFramesPerSecond(s))
            return -1;
        const LONGLONG day = dvgen::FramesPerDay(s);
        const LONGLONG start = dvgen::TimecodeToFrameCount(s, m_pClip->TimecodeOf(0));
        // Distance from the first label, wrapped at midnight; the added day makes a negative
        // remainder positive. At 625/50 (2160000 frames a day), a clip starting at 23:59:59:00 has
        // 00:00:00:00 at (0 - 2159975) + 2160000 = frame 25.
        const LONGLONG n = ((dvgen::TimecodeToFrameCount(s, tc) - start) % day + day) % day;
        // An endless clip reaches every label; a finite one gives -1 for labels past its end.
        return m_nFrames == 0 || n < m_nFrames ? static_cast<LONG>(n) : -1;
    }
    // An exact match anywhere wins; failing that, the first frame in file order with a later
    // timecode. With timecodes 100, -1, 103, asking for 102 gives frame 2. Packed values compare
    // in time order because the hours are the highest digits.
    auto it = std::find(m_timecodes.begin(), m_timecodes.end(), nPacked);
    if (it == m_timecodes.end())
        it = std::find_if(m_timecodes.begin(), m_timecodes.end(), [&](LONG tc) { return tc > nPacked; });
    return it == m_timecodes.end() ? -1 : static_cast<LONG>(it - m_timecodes.begin());
}

// Extends m_hashes to nFrames entries, limited to the source's length unless the clip is endless.
// After an abort or a read error the hashes made so far remain, and the next call goes on behind
// them.
HRESULT TapeIndex::ComputeHashes(LONG nFrames, const std::function<bool(LONG, LONG)> &keepGoing)
{
    if (m_nFrames > 0)
        nFrames = std::min(nFrames, m_nFrames);
    // Frames already hashed stay: only [done, nFrames) is worked out.
    const LONG nFirst = static_cast<LONG>(m_hashes.size());
    if (nFrames <= nFirst)
        return S_OK;
    std::vector<std::uint8_t> frame;
    try {
        // Reserving here keeps allocation failure inside this try; the push_backs below then never
        // need to grow the vector.
        m_hashes.reserve(static_cast<size_t>(nFrames));
        frame.resize(static_cast<size_t>(m_cbFrame));
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    // Asked every 64 frames (some 50 ms).
    auto goOn = [&](LONG i) { return !keepGoing || (i - nFirst) % 64 != 0 || keepGoing(i, nFrames); };
    if (m_pClip) {
        for (LONG i = nFirst; i < nFrames; ++i) {
            if (!goOn(i))
                return E_ABORT;
            m_pClip->RenderFrame(i, frame.data());
            m_hashes.push_back(dvgen::Fnv1a64(frame.data(), frame.size()));
        }
    } else {
        zv::UniqueHandle h(CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!h)
            return HRESULT_FROM_WIN32(GetLastError());
        for (LONG i = nFirst; i < nFrames; ++i) {
            if (!goOn(i))
                return E_ABORT;
            // Widened before multiplying: at 120000 bytes a frame, a 32-bit product would overflow
            // from frame 17896 on.
            const HRESULT hr = ReadAt(h.Get(), static_cast<ULONGLONG>(i) * m_cbFrame, frame.data(),
                                      static_cast<DWORD>(frame.size()));
            if (FAILED(hr))
                return hr;
            m_hashes.push_back(dvgen::Fnv1a64(frame.data(), frame.size()));
        }
    }
    return S_OK;
}

// Ranges are half-open and go in ascending order. The part before End() is cut off, so a frame
// keeps the flag it was first added with: with End() at 100, Add(90, 120, true) adds only [100,
// 120). A range that continues the last one with the same flag lengthens it.
void ExpectedStream::Add(LONG first, LONG end, bool bRequired)
{
    first = std::max(first, End());
    if (end <= first)
        return;
    if (!segments.empty() && segments.back().end == first && segments.back().bRequired == bRequired)
        segments.back().end = end;
    else
        segments.push_back({first, end, bRequired});
}

bool ExpectedStream::Contains(LONG n) const
{
    for (const FrameSegment &s : segments) {
        if (n >= s.first && n < s.end)
            return true;
    }
    return false;
}

// False for an optional frame and also for one not expected at all; Contains tells the two apart.
bool ExpectedStream::IsRequired(LONG n) const
{
    for (const FrameSegment &s : segments) {
        if (n >= s.first && n < s.end)
            return s.bRequired;
    }
    return false;
}

LONG ExpectedStream::RequiredCount() const
{
    LONG n = 0;
    for (const FrameSegment &s : segments)
        n += s.bRequired ? s.end - s.first : 0;
    return n;
}

LONG ExpectedStream::OptionalCount() const
{
    LONG n = 0;
    for (const FrameSegment &s : segments)
        n += s.bRequired ? 0 : s.end - s.first;
    return n;
}

// Matches greedily and in order: each output frame takes the earliest expected position not yet
// passed that has its hash. Required frames skipped on the way are lost; skipped optional ones are
// not counted.
CheckResult CompareOutput(const std::vector<std::uint64_t> &sourceHashes, const ExpectedStream &expected,
                          const std::vector<std::uint64_t> &outHashes, const std::vector<LONGLONG> &outStarts,
                          LONGLONG rtDuration)
{
    CheckResult r;
    // The expected frames flattened in order: source frame number and whether required.
    // A frame whose hash is unknown cannot be matched and counts as expected all the same.
    std::vector<LONG> frames;
    std::vector<char> required;
    for (const FrameSegment &s : expected.segments) {
        for (LONG n = s.first; n < s.end; ++n) {
            frames.push_back(n);
            required.push_back(s.bRequired ? 1 : 0);
        }
    }
    const LONG nExp = static_cast<LONG>(frames.size());
    // Required frames before each position, so a skipped stretch is counted at once.
    std::vector<LONG> before(static_cast<size_t>(nExp) + 1, 0);
    for (LONG i = 0; i < nExp; ++i)
        before[static_cast<size_t>(i) + 1] =
            before[static_cast<size_t>(i)] + required[static_cast<size_t>(i)];
    r.nExpected = before.back();
    LONG nLastLost = -2; // source frame of the last lost frame, to join stretches
    // Takes positions in the flattened list, not source frame numbers, and covers [from, to). With
    // required flags 1, 0, 1, before is 0, 1, 1, 2, so the whole range counts 2 - 0 = 2 lost.
    auto lostBetween = [&](LONG from, LONG to) {
        const LONG n = before[static_cast<size_t>(to)] - before[static_cast<size_t>(from)];
        if (n == 0)
            return;
        r.nLost += n;
        for (LONG i = from; i < to; ++i) {
            if (!required[static_cast<size_t>(i)])
                continue;
            const LONG f = frames[static_cast<size_t>(i)];
            if (r.nFirstLost < 0)
                r.nFirstLost = f;
            // Stretches join by source frame number, so an optional frame in between splits them:
            // losing 4 and 6 around an optional 5 makes two.
            if (f == nLastLost + 1 && r.nLostStretches > 0) {
                // Only the first 16 stretches are listed while the count goes on. The sizes agree
                // only while the current stretch is in the list, which keeps a 17th from
                // lengthening the 16th.
                if (r.lostStretches.size() == static_cast<size_t>(r.nLostStretches))
                    r.lostStretches.back().end = f + 1;
            } else {
                ++r.nLostStretches;
                if (r.lostStretches.size() < 16)
                    r.lostStretches.push_back({f, f + 1, true});
            }
            nLastLost = f;
        }
    };

    // Where each hash occurs among the expected frames, in ascending order.
    std::unordered_map<std::uint64_t, std::vector<LONG>> where;
    // Identical frames share a hash and so collect several positions. Walking i upwards keeps each
    // list sorted, as the binary search below needs.
    for (LONG i = 0; i < nExp; ++i) {
        const LONG n = frames[static_cast<size_t>(i)];
        if (n >= 0 && static_cast<size_t>(n) < sourceHashes.size())
            where[sourceHashes[static_cast<size_t>(n)]].push_back(i);
    }

    r.nOut = static_cast<LONG>(outHashes.size());
    LONG cursor = 0;
    // For expected A B C D, all required, and output A C X D: A matches, C skips B (lost), X is
    // unexpected, D matches. That is 3 matched, 1 lost, 1 unexpected.
    for (LONG k = 0; k < r.nOut; ++k) {
        const auto it = where.find(outHashes[static_cast<size_t>(k)]);
        LONG found = -1;
        if (it != where.end()) {
            const auto pos = std::lower_bound(it->second.begin(), it->second.end(), cursor);
            if (pos != it->second.end())
                found = *pos;
        }
        // Also reached by a repeated or late frame whose positions all lie before the cursor. The
        // cursor stays put, so one stray frame costs no later match.
        if (found < 0) {
            if (r.nFirstUnexpected < 0)
                r.nFirstUnexpected = k;
            ++r.nUnexpected;
            continue;
        }
        lostBetween(cursor, found);
        cursor = found + 1;
        ++r.nMatched;
    }
    // Required frames after the last match are lost too; with no match at all, this covers the
    // whole list.
    lostBetween(cursor, nExp);

    // Times are checked by output index, not source frame, so lost frames must leave no gap: with
    // a duration of 400000, output frame 2 must start at 800000.
    for (LONG k = 0; k < static_cast<LONG>(outStarts.size()); ++k) {
        if (outStarts[static_cast<size_t>(k)] != static_cast<LONGLONG>(k) * rtDuration) {
            if (r.nFirstBadTime < 0)
                r.nFirstBadTime = k;
            ++r.nBadTimes;
        }
    }
    return r;
}

} // namespace dvcap
