// The host's side of the tape's segments (IZVDVBuffer5): the lists read after the run,
// their text for the summary, and --split's plan, which tells the sink, before it writes
// each frame, whether the frame begins a new file.
//
// How the plan places a frame. The buffer reads every stored frame before the output
// side can deliver it (its analysis runs where the frame passes off the capture thread)
// and lists the segments in stored order, each with its frame count; so segment i
// begins at stored frame S_i = the frames of segments 0..i-1, and the list covers the
// stored frames [0, H), H the sum of all counts, the last one's still growing. Run frame
// numbers (nFirstFrame) count the frames the buffer ignored while paused, skipped at a
// resume and dropped with both halves full; stored positions count none of them, so
// pauses, rewinds and drops at the input move no cut. The sink's k-th frame is stored
// frame k: the output delivers the stored frames in order, and the plan is used only
// while no stored frame has been lost on the way (failed spill writes, the disk guard:
// then the plan stops cutting and the run says so, see Lost()).
//
// A frame the list does not cover yet (k >= H) is not answered: the sink waits a few
// milliseconds and asks again (a frame is never written before its place is known, so
// a late start cannot land in the wrong file, and nothing has to be cut again). Reading
// the list takes the buffer's short lock only (GetSegments never waits for the capture).
//
// Threads: FrameStartsFile on the sink's streaming thread; the rest on the host's.
// m_mutex guards every field below it.
#pragma once

#include "ZVDVBuffer.h"
#include "dv_filters.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace dvcap {

struct CaptureReport;

// A file --split wrote.
struct SplitFile {
    std::wstring path;
    ULONG nSegment = 0;      // the segment it begins with (index in the run's list)
    ULONGLONG nFirst = 0;    // the sink's frame number of its first frame
    ULONGLONG nFrames = 0;   // frames in it (filled in after the run)
    SYSTEMTIME stRecorded{}; // its first segment's recording date and time (wYear 0: none)
};

// The file name of a part: BASE-YYYY-MM-DD_HH-MM-SS.EXT from a valid recording date and
// time, else BASE-NNNN.EXT (the segment index, four digits at least); base and ext as
// split from the output path (SplitOutputPath). A name already in pUsed gets -2, -3, ...
// before the extension; the name taken is added to pUsed (compared without case, as
// the file system does).
std::wstring SplitFileName(const std::wstring &base, const std::wstring &ext, ULONG nSegment,
                           const SYSTEMTIME &st, std::set<std::wstring> *pUsed);
// "dir\take.dv" -> "dir\take", ".dv"; no extension: "" (a dot in a directory name is no
// extension).
void SplitOutputPath(const std::wstring &path, std::wstring *pBase, std::wstring *pExt);
// A recording date and time that names a file: wYear 1..9999, a real month, day and time.
bool IsValidRecorded(const SYSTEMTIME &st);

class SegmentSplitPlan final : public IZvDvSplitPlan {
  public:
    // dwSplitOn: the ZVDVBUFFER_SEGMENT_* reasons that begin a new file.
    SegmentSplitPlan(IZVDVBuffer5 *pSegments, IZVDVBuffer3 *pStats, const std::wstring &outputPath,
                     DWORD dwSplitOn);
    SegmentSplitPlan(const SegmentSplitPlan &) = delete;
    SegmentSplitPlan &operator=(const SegmentSplitPlan &) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP FrameStartsFile(LONGLONG nFrame, BOOL *pbNewFile, LPWSTR pszName, DWORD cchName) override;

    // No use of the buffer from now on (the graph goes); later asks are answered "no
    // new file".
    void Disarm();
    // The files begun, in order (nFrames not yet filled in).
    std::vector<SplitFile> Files() const;
    // Frames lost after the buffer stored them (failed spill writes, the disk guard)
    // were seen: from the first such frame on the sink's frames are no longer the
    // stored ones, so no cut was made after it; the sink's frame number where that began
    // (-1: never).
    LONGLONG Lost() const;
    // Asks that waited longer than kWaitLimitMs for the list to cover a frame (a buffer
    // whose analysis fell behind or stopped): the frame was then placed in the current
    // file; the first such frame, -1 for none.
    LONGLONG Late() const;

    static constexpr DWORD kWaitLimitMs = 20000;

  private:
    ~SegmentSplitPlan() = default;
    // Reads the segments from the last one known on (its count grows); false when the
    // buffer could not be read.
    bool RefreshLocked();

    LONG m_nRefs = 1;
    const DWORD m_dwSplitOn;
    std::wstring m_base, m_ext;

    mutable std::mutex m_mutex;
    IZVDVBuffer5 *m_pSegments; // the graph's; null once disarmed
    IZVDVBuffer3 *m_pStats;
    std::vector<ZVDVBUFFER_SEGMENT> m_segs;
    std::vector<ULONGLONG> m_starts; // stored position of each segment's first frame
    ULONGLONG m_nCovered = 0;        // stored frames the list covers
    size_t m_nNext = 0;              // the next segment whose first frame is still to come
    std::set<std::wstring> m_used;
    std::vector<SplitFile> m_files;
    LONGLONG m_nWaitFrame = -1; // the frame the sink waits for, and since when (ms)
    ULONGLONG m_tWaitStart = 0;
    LONGLONG m_nLost = -1, m_nLate = -1;
};

// After the graph's Stop: the run's segments and damaged frames into r (bHaveSegments
// false from a module without IZVDVBuffer5).
void ReadSegmentLists(IZVDVBuffer5 *p, CaptureReport *r);
// --split's files read back (raw DV hashed frame by frame, AVI through ReadAviBack): the
// frames of the files in order take the place of the sink's list for the check, and a
// file whose frame count is not the plan's is an error.
void ReadSplitOutput(CaptureReport *r);

// The summary's texts.
std::string RecordedText(const SYSTEMTIME &st);            // "2026-05-01 14:03:22", "none"
std::string SegmentReasonsText(DWORD dwReasons);           // "run start, rec start, date/time"
std::string SegmentAudioText(const ZVDVBUFFER_SEGMENT &s); // "48 kHz 16-bit 2 ch", "none"
std::string AspectText(DWORD dwAspect);                    // "4:3", "16:9", "?"
std::string DamageFaultsText(DWORD dwFaults);              // "concealed, audio missing"

} // namespace dvcap
