// Helpers for the in-process tests of the filter object and its capture side: the
// filter constructed directly, a DV source pin to connect it to, real samples from
// Wine's memory allocator, frames with a recognisable content and an optional DV time
// code, and readers for the spill files the writer queues.
#pragma once

#include "base/comptr.h"
#include "capture/input_pin.h"
#include "filter/zvdvbuffer.h"
#include "tests/support/buffer_stats.h"
#include "tests/support/test_util.h"

#include <gtest/gtest.h>

#include <vfwmsgs.h>

#include <atomic>
#include <string>
#include <vector>

namespace zvft {

// A packed DV time code (hours, minutes, seconds, frames).
struct Timecode {
    int h, m, s, f;
    // A pack with no flag bits (no drop-frame flag), as FFmpeg writes PAL and non-drop
    // timecode; otherwise the drop-frame flag and the binary group flags are set.
    bool bPlain = false;
};

// Frame content: bytes 0..3 the index, every other byte (index * 7 + offset) & 0xFF,
// except the six subcode pack positions (86 + 8k), which are 0 unless a time code pack
// is written at byte 86.
void FillFrame(BYTE *p, size_t cb, int index, const Timecode *pTc = nullptr);
// The index of a frame read back, or -1 when its content is not such a frame.
int FrameIndex(const BYTE *p, size_t cb);

// Reads a spill file through its handle from the start; the frame indexes it holds in
// order (-1 for a frame that is not intact), and the file size in *pcb.
std::vector<int> ReadSpillFrames(HANDLE h, LONG lFrameSize, ULONGLONG *pcb = nullptr);

// What a capture run queued: every spill file's frames, in queue order, up to and
// including the end marker (which ends the list with bEndMarker). Pops the queue and
// closes every handle. Waits (bounded) for each item.
struct QueuedRun {
    std::vector<std::vector<int>> files;
    bool bEndMarker = false;
};
QueuedRun DrainQueue(ZVDVBuffer *pFilter, LONG lFrameSize, DWORD dwTimeoutMs = 10000);

// The temp directory and the bounded waits are the ones every suite uses.
using zvtest::CallWithin;
using zvtest::TempDir;
using zvtest::WaitUntil;

// The filter's figures (zvtest::BufferStats through its IZVDVBuffer3).
inline ZVDVBUFFER_STATS Stats(ZVDVBuffer *pFilter)
{
    return zvtest::BufferStats(static_cast<IZVDVBuffer3 *>(pFilter));
}

// The settings key of this test executable, as the filter builds it.
std::string HostRegKey();
// Values under HostRegKey(): set as 4-byte REG_BINARY (or raw bytes), deleted.
void SetRegValue(HKEY hRoot, const char *pszName, int nValue);
void SetRegBytes(HKEY hRoot, const char *pszName, const void *pv, DWORD cb, DWORD dwType);
void DeleteHostKeys(); // both hives
// Reads the value; false when absent. *pdwType and *pcb get its type and size.
bool GetRegValue(HKEY hRoot, const char *pszName, int *pnValue, DWORD *pdwType = nullptr,
                 DWORD *pcb = nullptr);

// The filter created as the class factory would, held by one IBaseFilter reference.
class FilterRef {
  public:
    explicit FilterRef(bool bCreate = true);
    ~FilterRef();
    void Create(); // when built without // Releases; the test checks the count with Release() itself if it
                   // wants
    ZVDVBuffer *operator->() const { return m_p; }
    ZVDVBuffer *Get() const { return m_p; }
    IBaseFilter *Filter() const { return m_pFilter; }
    ZVDVBufferInputPin *Input() const { return m_p->m_pInputPin; }
    HRESULT CreateResult() const { return m_hr; }
    // Gives up the reference and returns what Release returned.
    ULONG Release();

  private:
    ZVDVBuffer *m_p = nullptr;
    IBaseFilter *m_pFilter = nullptr;
    HRESULT m_hr = S_OK;
};

// A DV type of lFrameSize bytes per sample (Interleaved / dvsd / DvInfo, DVINFO block).
CMediaType DvType(LONG lFrameSize);

// Connects a TestSource's output pin (offering mt) to the filter's input pin directly,
// without a graph; Disconnect undoes it. The source stays stopped: tests feed the pin.
class SourceConnection {
  public:
    SourceConnection() = default;
    ~SourceConnection() { Disconnect(); }
    HRESULT Connect(ZVDVBuffer *pFilter, const CMediaType &mt);
    void Disconnect();
    IPin *SourcePin() const;

  private:
    IBaseFilter *m_pSource = nullptr; // referenced
    ZVDVBuffer *m_pFilter = nullptr;
};

// Samples from Wine's memory allocator (real IMediaSample objects).
class SampleMaker {
  public:
    explicit SampleMaker(LONG cbBuffer, long cBuffers = 2);
    ~SampleMaker();
    // A sample holding frame `index` (lFrameSize bytes of FillFrame content, or fewer
    // when the buffer is smaller), with an optional time code.
    zv::ComPtr<IMediaSample> Frame(int index, const Timecode *pTc = nullptr);

  private:
    IMemAllocator *m_pAlloc = nullptr;
    LONG m_cbBuffer;
};

// Feeds frames [first, last] to the pin with Receive, expecting S_OK. With bWaitWriter
// every hand-over is waited for (the writer keeps up: one frame per hand-over).
void FeedFrames(ZVDVBufferInputPin *pPin, SampleMaker &maker, int first, int last, bool bWaitWriter = false);

// The writer of the current run has ended (bounded wait).
bool WaitWriterEnded(ZVDVBufferInputPin *pPin, DWORD dwMs = 10000);

// A spill write seam for the pin's m_pfnWriteFile: while g_nFailWrites is non-zero every
// write fails with ERROR_DISK_FULL and writes nothing; otherwise it is WriteFile.
extern std::atomic<int> g_nFailWrites;
BOOL WINAPI FailingWriteFile(HANDLE h, LPCVOID pv, DWORD cb, LPDWORD pcbWritten, LPOVERLAPPED po);

// An IMediaSample of the test's own whose GetPointer fails with hrPointer (or gives
// the buffer, frame 999), counting the calls. Never handed to an allocator. After
// HoldInGetPointer, GetPointer signals hEntered and waits (at most 10 s) for hRelease,
// holding its caller there.
class FakeSample final : public IMediaSample {
  public:
    explicit FakeSample(HRESULT hrPointer, LONG cb = 1000);
    LONG GetPointerCalls() const { return m_nGetPointer; }
    void HoldInGetPointer(HANDLE hEntered, HANDLE hRelease)
    {
        m_hEntered = hEntered;
        m_hRelease = hRelease;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_cRef); } // on the stack
    STDMETHODIMP GetPointer(BYTE **ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override { return static_cast<LONG>(m_buf.size()); }
    STDMETHODIMP GetTime(REFERENCE_TIME *, REFERENCE_TIME *) override { return VFW_E_SAMPLE_TIME_NOT_SET; }
    STDMETHODIMP SetTime(REFERENCE_TIME *, REFERENCE_TIME *) override { return S_OK; }
    STDMETHODIMP IsSyncPoint() override { return S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return S_OK; }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return S_OK; }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return static_cast<LONG>(m_buf.size()); }
    STDMETHODIMP SetActualDataLength(LONG) override { return S_OK; }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **ppMediaType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *) override { return S_OK; }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return S_OK; }
    STDMETHODIMP GetMediaTime(LONGLONG *, LONGLONG *) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG *, LONGLONG *) override { return S_OK; }

  private:
    LONG m_cRef = 1;
    LONG m_nGetPointer = 0;
    HRESULT m_hrPointer;
    std::vector<BYTE> m_buf;
    HANDLE m_hEntered = nullptr;
    HANDLE m_hRelease = nullptr;
};

// A connected, activated filter for feeding frames to its input pin: "DVBufferSize"
// (0: the default), "SetFileCount" (0: the default) and a writer gate as asked, spill
// files in the given directory. The destructor stops and disconnects it.
struct RunOptions {
    LONG lFrameSize = 1000;
    int nBufFrames = 0;
    int nFileCount = 0;
    bool bGate = false;  // the writer waits before each hand-over write until OpenGate
    bool bPause = true;  // Pause (start the run) at once
    DWORD dwVAuxSrc = 0; // the type's VAUX source pack word; 0: MakeDvType's (525/60)
};
class CaptureRun {
  public:
    CaptureRun(const TempDir &dir, const RunOptions &opt);
    ~CaptureRun();
    ZVDVBuffer *Filter() const { return f.Get(); }
    ZVDVBufferInputPin *Pin() const { return f->m_pInputPin; }
    void OpenGate() { SetEvent(m_hGate); }
    void CloseGate() { ResetEvent(m_hGate); }
    // StopCapture, then everything queued up to the end marker.
    QueuedRun StopAndDrain();

    FilterRef f;
    SourceConnection conn;
    SampleMaker maker;
    RunOptions opt;

  private:
    HANDLE m_hGate = nullptr;
};

// Base fixture: clean settings keys before and after, a temp dir for spill files.
class FilterTest : public ::testing::Test {
  protected:
    void SetUp() override { DeleteHostKeys(); }
    void TearDown() override { DeleteHostKeys(); }
    TempDir m_dir;
};

} // namespace zvft
