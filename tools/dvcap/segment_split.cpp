/*
 * Decides, frame by frame while a tape is captured, where the output is cut into files, and
 * afterwards reads the segment lists and the written files back into the report. FrameStartsFile
 * drives the plan: it refreshes its copy of the segment list when a frame lies beyond it, asks the
 * sink to wait if the list is still too short, then matches the frame against the stored segment
 * starts and makes a file name. The list, the cursor into it and the names given out stay in the
 * object between calls, so frames have to be asked for in ascending order. Disarm must come before
 * the buffer goes away. ReadSegmentLists and ReadSplitOutput fill the report after the run, and
 * the text functions at the end word its values.
 */
#include "segment_split.h"

#include "avi_check.h"
#include "capture_run.h"
#include "dv_format.h"

#include "base/handles.h"

#include <vfwmsgs.h>

#include <cstdio>
#include <cstring>
#include <cwctype>

namespace dvcap {

namespace {

std::wstring Lower(std::wstring s)
{
    for (wchar_t &c : s)
        c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

} // namespace

bool IsValidRecorded(const SYSTEMTIME &st)
{
    // An all-zero SYSTEMTIME fails on the year, which is how a segment without a recording date
    // ends up with a numbered name. The upper year limit keeps the %04u field of the name at four
    // digits.
    return st.wYear >= 1 && st.wYear <= 9999 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= 31 && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60;
}

void SplitOutputPath(const std::wstring &path, std::wstring *pBase, std::wstring *pExt)
{
    const size_t slash = path.find_last_of(L"\\/:");
    const size_t dot = path.rfind(L'.');
    // A dot before the last separator belongs to a directory: in "a.b\take" the dot is at 1 and
    // the slash at 3, so there is no extension. A dot right after the separator, as in "dir\.dv",
    // starts the file name itself, and the whole path stays the base.
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash + 1)) {
        *pBase = path.substr(0, dot);
        *pExt = path.substr(dot);
    } else {
        *pBase = path;
        pExt->clear();
    }
}

std::wstring SplitFileName(const std::wstring &base, const std::wstring &ext, ULONG nSegment,
                           const SYSTEMTIME &st, std::set<std::wstring> *pUsed)
{
    wchar_t sz[64];
    if (IsValidRecorded(st))
        std::swprintf(sz, 64, L"-%04u-%02u-%02u_%02u-%02u-%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                      st.wMinute, st.wSecond);
    else
        std::swprintf(sz, 64, L"-%04lu", static_cast<unsigned long>(nSegment));
    const std::wstring stem = base + sz;
    std::wstring name = stem + ext;
    // Two segments can carry the same recording second, so the suffix is counted up until the
    // lower-cased name is free. pUsed holds lower-cased names only; the returned name keeps its
    // case.
    for (unsigned n = 2; pUsed->count(Lower(name)); ++n)
        name = stem + L"-" + std::to_wstring(n) + ext;
    pUsed->insert(Lower(name));
    return name;
}

// The two buffer pointers are stored without taking a reference, so their owner has to keep them
// alive until Disarm. The creator holds the first reference to the plan, since the count starts at
// 1.
SegmentSplitPlan::SegmentSplitPlan(IZVDVBuffer5 *pSegments, IZVDVBuffer3 *pStats,
                                   const std::wstring &outputPath, DWORD dwSplitOn)
    : m_dwSplitOn(dwSplitOn), m_pSegments(pSegments), m_pStats(pStats)
{
    SplitOutputPath(outputPath, &m_base, &m_ext);
}

STDMETHODIMP SegmentSplitPlan::QueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IZvDvSplitPlan) {
        *ppv = static_cast<IZvDvSplitPlan *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) SegmentSplitPlan::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_nRefs));
}

STDMETHODIMP_(ULONG) SegmentSplitPlan::Release()
{
    const LONG n = InterlockedDecrement(&m_nRefs);
    if (n == 0)
        delete this;
    // The count comes from the local copy because the object may already be deleted here.
    return static_cast<ULONG>(n);
}

// The caller holds m_mutex. Counts of 100, 50 and 30 frames give starts 0, 100 and 150 and a
// coverage of 180.
bool SegmentSplitPlan::RefreshLocked()
{
    if (!m_pSegments)
        return false;
    // Reading resumes at the last known segment, not after it, because that one may have grown.
    // With three segments known, index 2 is read again and new ones follow from 3.
    ULONG first = m_segs.empty() ? 0 : static_cast<ULONG>(m_segs.size() - 1);
    ZVDVBUFFER_SEGMENT buf[128];
    for (;;) {
        ULONG nCopied = 0, nTotal = 0;
        if (FAILED(m_pSegments->GetSegments(first, 128, buf, &nCopied, &nTotal)))
            return false;
        for (ULONG i = 0; i < nCopied && i < 128; ++i) {
            const size_t idx = first + i;
            if (idx < m_segs.size())
                m_segs[idx] = buf[i];
            else {
                // The start of a new segment needs the final count of the one before it, which the
                // overwrite above has just brought up to date. Starts already stored depend on
                // earlier segments only and stay as they are.
                m_starts.push_back(m_segs.empty() ? 0 : m_starts.back() + m_segs.back().nFrames);
                m_segs.push_back(buf[i]);
            }
        }
        first += nCopied;
        // An empty batch ends the loop even if the total promises more, so it cannot spin.
        if (nCopied == 0 || first >= nTotal)
            break;
    }
    m_nCovered = m_segs.empty() ? 0 : m_starts.back() + m_segs.back().nFrames;
    return true;
}

STDMETHODIMP SegmentSplitPlan::FrameStartsFile(LONGLONG nFrame, BOOL *pbNewFile, LPWSTR pszName,
                                               DWORD cchName)
{
    if (!pbNewFile || !pszName || cchName == 0)
        return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    *pbNewFile = FALSE;
    const ULONGLONG k = nFrame < 0 ? 0 : static_cast<ULONGLONG>(nFrame);
    // Checked on each call until a loss shows up; the first frame number is then kept for good.
    // From there on no segment start is matched and no wait is made, but a first file is still
    // begun if there is none.
    if (m_nLost < 0 && m_pStats) {
        // A stored frame lost on the way means the sink's frames are no longer the
        // stored ones: no cut is made from here on (see the header).
        ZVDVBUFFER_STATS st;
        std::memset(&st, 0, sizeof st);
        st.cbSize = sizeof st;
        if (SUCCEEDED(m_pStats->GetStatistics(&st)) && st.nWriteLost + st.nReserveLost > 0)
            m_nLost = nFrame;
    }
    if (k >= m_nCovered && m_nLost < 0) {
        RefreshLocked();
        // Without a buffer the list can no longer grow, so a disarmed plan does not wait.
        if (k >= m_nCovered && m_pSegments) {
            const ULONGLONG now = GetTickCount64();
            // The clock restarts for each new frame number, so the limit applies to one frame and
            // not to the whole run. The first ask for a frame sets the start to now and therefore
            // gets S_FALSE.
            if (m_nWaitFrame != nFrame) {
                m_nWaitFrame = nFrame;
                m_tWaitStart = now;
            }
            if (now - m_tWaitStart < kWaitLimitMs)
                return S_FALSE;
            if (m_nLate < 0)
                m_nLate = nFrame;
        }
    }
    // The segment this frame is the first of, if any.
    while (m_nNext < m_segs.size() && m_starts[m_nNext] < k)
        ++m_nNext;
    const bool bSegmentStart = m_nLost < 0 && m_nNext < m_segs.size() && m_starts[m_nNext] == k;
    // With starts 0, 100 and 150, frame 100 is the start of segment 1 and moves the cursor to 2;
    // frame 101 then finds no start and belongs to segment 1, one before the cursor.
    const size_t seg = bSegmentStart ? m_nNext : (m_nNext > 0 ? m_nNext - 1 : 0);
    if (bSegmentStart)
        ++m_nNext;
    // The first frame opens a file whatever the reasons say, since the sink needs somewhere to
    // write. Later files need a segment start with at least one of the chosen reasons.
    const bool bNew = m_files.empty() || (bSegmentStart && (m_segs[seg].dwReasons & m_dwSplitOn) != 0);
    if (!bNew)
        return S_OK;
    SplitFile f;
    f.nSegment = static_cast<ULONG>(seg);
    f.nFirst = k;
    // The list can still be empty here after a timeout or a loss; the date then stays zero and the
    // name takes the index.
    if (seg < m_segs.size())
        f.stRecorded = m_segs[seg].stRecorded;
    // String and container calls can throw, and an exception must not leave a COM method.
    try {
        f.path = SplitFileName(m_base, m_ext, f.nSegment, f.stRecorded, &m_used);
        if (f.path.size() + 1 > cchName)
            return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        m_files.push_back(f);
    }
    catch (...) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(pszName, f.path.c_str(), (f.path.size() + 1) * sizeof(wchar_t));
    *pbNewFile = TRUE;
    return S_OK;
}

void SegmentSplitPlan::Disarm()
{
    // Taking the lock waits out a FrameStartsFile call in progress, so the buffer is no longer in
    // use by the plan once this returns.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pSegments = nullptr;
    m_pStats = nullptr;
}

std::vector<SplitFile> SegmentSplitPlan::Files() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy made under the lock, so the host can go through it while the sink's thread adds
    // files.
    return m_files;
}

LONGLONG SegmentSplitPlan::Lost() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nLost;
}

LONGLONG SegmentSplitPlan::Late() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nLate;
}

// bHaveSegments turns true only after both lists were read. An early return can leave entries in
// the vectors, so go by the flag and not by their size.
void ReadSegmentLists(IZVDVBuffer5 *p, CaptureReport *r)
{
    r->bHaveSegments = false;
    r->segments.clear();
    r->damaged.clear();
    if (!p)
        return;
    // A request for zero entries yields the total, which sizes the vector for the second call.
    ULONG nCopied = 0, nTotal = 0;
    if (FAILED(p->GetSegments(0, 0, nullptr, &nCopied, &nTotal)))
        return;
    try {
        r->segments.resize(nTotal);
        if (nTotal > 0 && FAILED(p->GetSegments(0, nTotal, r->segments.data(), &nCopied, &nTotal)))
            return;
        // Cuts the vector to what was really copied; the min keeps it from growing past the
        // entries that were asked for.
        r->segments.resize(std::min<size_t>(nCopied, r->segments.size()));
        ULONG nDamaged = 0;
        if (FAILED(p->GetDamagedFrames(0, 0, nullptr, &nCopied, &nDamaged)))
            return;
        r->damaged.resize(nDamaged);
        if (nDamaged > 0 && FAILED(p->GetDamagedFrames(0, nDamaged, r->damaged.data(), &nCopied, &nDamaged)))
            return;
        r->damaged.resize(std::min<size_t>(nCopied, r->damaged.size()));
    }
    catch (...) {
        r->segments.clear();
        r->damaged.clear();
        return;
    }
    r->bHaveSegments = true;
}

// f.nFrames must be filled in before the call, as it is compared with the frames found.
void ReadSplitOutput(CaptureReport *r)
{
    std::vector<std::uint64_t> hashes;
    const size_t cbFrame = static_cast<size_t>(r->cbFrame > 0 ? r->cbFrame : 0);
    for (SplitFile &f : r->splitFiles) {
        size_t nBefore = hashes.size();
        if (r->nAviType != 0) {
            AviReadBack back;
            std::string why;
            const HRESULT hr = ReadAviBack(f.path, &back, &why);
            // A readable file of the wrong AVI type counts as a failure too. It adds no hashes and
            // skips the frame count check below.
            if (FAILED(hr) || back.nType != r->nAviType) {
                r->hrAviRead = FAILED(hr) ? hr : VFW_E_INVALID_FILE_FORMAT;
                r->errors.push_back("split file " + Narrow(f.path) + " cannot be read back as AVI type " +
                                    std::to_string(r->nAviType) + (why.empty() ? "" : ": " + why));
                continue;
            }
            r->nAviFrames += static_cast<LONG>(back.hashes.size());
            r->nAviRiffChunks += back.nRiffChunks;
            r->nAviAudioChunks += back.nAudioChunks;
            // The index within the file becomes one over all files: a mismatch at frame 5 with 300
            // frames read before it is reported as 305. Only the first is kept.
            if (back.nAudioMismatch > 0 && r->nAviFirstAudioMismatch < 0)
                r->nAviFirstAudioMismatch = static_cast<LONG>(nBefore) + back.nFirstAudioMismatch;
            r->nAviAudioMismatch += back.nAudioMismatch;
            if (r->nAviAudioRate == 0)
                r->nAviAudioRate = back.nAudioRate;
            hashes.insert(hashes.end(), back.hashes.begin(), back.hashes.end());
        } else {
            zv::UniqueHandle h(CreateFileW(f.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!h || cbFrame == 0) {
                r->errors.push_back("split file " + Narrow(f.path) + " cannot be read back");
                continue;
            }
            std::vector<BYTE> buf(cbFrame);
            LONGLONG cbTail = 0;
            for (;;) {
                DWORD got = 0;
                if (!ReadFile(h.Get(), buf.data(), static_cast<DWORD>(cbFrame), &got, nullptr) || got == 0)
                    break;
                // A short read is the end of the file inside a frame. With 120000-byte frames,
                // 240500 bytes give two hashes and a tail of 500, which is reported but not
                // hashed.
                if (got < cbFrame) {
                    cbTail = got;
                    break;
                }
                hashes.push_back(dvgen::Fnv1a64(buf.data(), cbFrame));
            }
            if (cbTail)
                r->errors.push_back("split file " + Narrow(f.path) + " ends in a part of a frame");
        }
        const ULONGLONG nRead = hashes.size() - nBefore;
        if (nRead != f.nFrames)
            r->errors.push_back("split file " + Narrow(f.path) + " holds " + std::to_string(nRead) +
                                " frames, not the " + std::to_string(f.nFrames) + " the sink put in it");
    }
    if (r->nAviType == 2 && r->nAviAudioChunks != r->nAviFrames)
        r->errors.push_back("the AVI output has " + std::to_string(r->nAviAudioChunks) +
                            " audio chunks for " + std::to_string(r->nAviFrames) + " frames");
    // The size has to be taken before the move on the next line empties the vector.
    r->outStarts.resize(hashes.size(), -1);
    r->outHashes = std::move(hashes);
}

std::string RecordedText(const SYSTEMTIME &st)
{
    // Only the year is tested, so a date with an impossible month or hour is printed as it was
    // recorded, although IsValidRecorded rejects it for a file name.
    if (st.wYear == 0)
        return "none";
    char sz[64];
    std::snprintf(sz, sizeof sz, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return sz;
}

std::string SegmentReasonsText(DWORD dw)
{
    // The table's order is the order in the text. Bits without an entry are left out, so a value
    // with only such bits also reads "none".
    static const struct {
        DWORD bit;
        const char *psz;
    } kNames[] = {{ZVDVBUFFER_SEGMENT_RUN_START, "run start"}, {ZVDVBUFFER_SEGMENT_REC_START, "rec start"},
                  {ZVDVBUFFER_SEGMENT_DATETIME, "date/time"},  {ZVDVBUFFER_SEGMENT_TIMECODE, "timecode"},
                  {ZVDVBUFFER_SEGMENT_AUDIO, "audio"},         {ZVDVBUFFER_SEGMENT_ASPECT, "aspect"},
                  {ZVDVBUFFER_SEGMENT_SYSTEM, "system"}};
    std::string s;
    for (const auto &n : kNames)
        if (dw & n.bit)
            s += (s.empty() ? "" : ", ") + std::string(n.psz);
    return s.empty() ? "none" : s;
}

std::string SegmentAudioText(const ZVDVBUFFER_SEGMENT &s)
{
    if (s.nSampleRate == 0)
        return "none";
    char sz[64];
    // %g drops trailing zeros: 48000 gives "48" and 44100 gives "44.1".
    std::snprintf(sz, sizeof sz, "%g kHz %u-bit %u ch", s.nSampleRate / 1000.0, s.wBitsPerSample,
                  s.nChannels);
    return sz;
}

std::string AspectText(DWORD dwAspect)
{
    return dwAspect == ZVDVBUFFER_ASPECT_4_3 ? "4:3" : dwAspect == ZVDVBUFFER_ASPECT_16_9 ? "16:9" : "?";
}

std::string DamageFaultsText(DWORD dw)
{
    static const struct {
        DWORD bit;
        const char *psz;
    } kNames[] = {{ZVDVBUFFER_DAMAGE_VIDEO_CONCEALED, "concealed"},
                  {ZVDVBUFFER_DAMAGE_AUDIO_MISSING, "audio missing"},
                  {ZVDVBUFFER_DAMAGE_AUDIO_GARBLED, "audio garbled"},
                  {ZVDVBUFFER_DAMAGE_SUBCODE_MISSING, "subcode missing"},
                  {ZVDVBUFFER_DAMAGE_SUBCODE_GARBLED, "subcode garbled"}};
    std::string s;
    for (const auto &n : kNames)
        if (dw & n.bit)
            s += (s.empty() ? "" : ", ") + std::string(n.psz);
    return s.empty() ? "none" : s;
}

} // namespace dvcap
