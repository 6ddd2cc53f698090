/*
 * Feeds a capture filter with frames that can be recognised later, and reads back what it spilled
 * to files. Each frame's bytes are computed from its index, so the index and the integrity of a
 * frame can be recovered from a file alone. A run writes its registry settings, creates the
 * filter, connects a test source to fix the media type, then hands samples straight to the input
 * pin. Spilled files come back as handles through the filter's queue, and a null handle ends them.
 * Teardown goes in reverse: stop, disconnect, release.
 */
#include "tests/filter/filter_fixture.h"

#include "tests/support/test_filters.h"

#include <uuids.h>
#include <vfwmsgs.h>

#include <cstring>

namespace zvft {

namespace {

// The sixth header is at 86 + 5 * 8 = 126, and its four data bytes end at 130, which gives
// kPackLast.
constexpr size_t kPackFirst = 86; // first of the six pack headers, 8 bytes apart
constexpr size_t kPackLast = 130; // last byte a time code reader may look at

// Filling and checking both leave this range out of the pattern, so pattern bytes cannot pass for
// a timecode and a timecode does not make a frame look damaged.
bool IsPackByte(size_t i)
{
    return i >= kPackFirst && i <= kPackLast;
}

// Bytes 0 to 3 hold the index, low byte first; the others hold index * 7 + i modulo 256. Index 258
// starts 2, 1, 0, 0, and byte 10 of frame 3 is 31.
BYTE ContentByte(int index, size_t i)
{
    if (i < 4)
        return static_cast<BYTE>(static_cast<DWORD>(index) >> (8 * i));
    return static_cast<BYTE>(static_cast<size_t>(index) * 7 + i);
}

// Units go in the low nibble, tens in the three bits above: 29 gives 0x29.
BYTE Bcd(int units, int tens)
{
    return static_cast<BYTE>((units & 0x0F) | (tens & 0x07) << 4);
}

} // namespace

// Without a timecode the pack range stays zero. With one, only the first pack is written, and
// unless bPlain is set, bits outside the BCD digits are set too: frame 29 is stored as 0x69, so a
// reader has to mask before decoding.
void FillFrame(BYTE *p, size_t cb, int index, const Timecode *pTc)
{
    for (size_t i = 0; i < cb; ++i)
        p[i] = IsPackByte(i) ? 0 : ContentByte(index, i);
    if (pTc && cb > kPackFirst + 4) {
        p[kPackFirst] = 0x13;
        const bool bFlags = !pTc->bPlain;
        p[kPackFirst + 1] = static_cast<BYTE>(Bcd(pTc->f % 10, pTc->f / 10) | (bFlags ? 0x40 : 0));
        p[kPackFirst + 2] = static_cast<BYTE>(Bcd(pTc->s % 10, pTc->s / 10) | (bFlags ? 0x80 : 0));
        p[kPackFirst + 3] = static_cast<BYTE>(Bcd(pTc->m % 10, pTc->m / 10) | (bFlags ? 0x80 : 0));
        p[kPackFirst + 4] = static_cast<BYTE>(Bcd(pTc->h % 10, pTc->h / 10) | (bFlags ? 0xC0 : 0));
    }
}

// Takes the index from the first four bytes, then recomputes every byte outside the pack range
// from it. One differing byte, or fewer than four bytes, gives -1.
int FrameIndex(const BYTE *p, size_t cb)
{
    if (cb < 4)
        return -1;
    const int index = static_cast<int>(static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
                                       static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24);
    for (size_t i = 4; i < cb; ++i) {
        if (!IsPackByte(i) && p[i] != ContentByte(index, i))
            return -1;
    }
    return index;
}

// Gives one entry per frame read: its index, -1 for damaged content, or -2 for a tail shorter than
// a frame. The handle stays open and belongs to the caller.
std::vector<int> ReadSpillFrames(HANDLE h, LONG lFrameSize, ULONGLONG *pcb)
{
    std::vector<int> frames;
    LARGE_INTEGER size = {};
    GetFileSizeEx(h, &size);
    if (pcb)
        *pcb = static_cast<ULONGLONG>(size.QuadPart);
    // A handle that was just written through stands at the end of the data, where the first read
    // would return nothing.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    std::vector<BYTE> buf(static_cast<size_t>(lFrameSize));
    for (;;) {
        DWORD cbRead = 0;
        if (!ReadFile(h, buf.data(), static_cast<DWORD>(lFrameSize), &cbRead, nullptr) || cbRead == 0)
            break;
        frames.push_back(cbRead == static_cast<DWORD>(lFrameSize) ? FrameIndex(buf.data(), cbRead) : -2);
    }
    return frames;
}

// Takes over each popped handle, reads it and closes it. bEndMarker stays false if a wait ends
// with nothing queued, which tells a run that ended from one that went silent.
QueuedRun DrainQueue(ZVDVBuffer *pFilter, LONG lFrameSize, DWORD dwTimeoutMs)
{
    QueuedRun run;
    const DWORD dwStart = GetTickCount();
    for (;;) {
        if (!WaitUntil(dwTimeoutMs - (GetTickCount() - dwStart),
                       [&] { return pFilter->m_FileQueue.Count() > 0; }))
            break;
        HANDLE h = pFilter->m_FileQueue.Pop();
        if (!h) {
            run.bEndMarker = true;
            break;
        }
        run.files.push_back(ReadSpillFrames(h, lFrameSize));
        CloseHandle(h);
    }
    return run;
}

std::string HostRegKey()
{
    char szKey[kZvRegKeyChars];
    ZvBuildHostRegKey(szKey);
    return szKey;
}

// The ASSERT leaves only this function, so a caller carries on even when the key could not be
// opened.
void SetRegBytes(HKEY hRoot, const char *pszName, const void *pv, DWORD cb, DWORD dwType)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(hRoot, HostRegKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr),
        ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(hKey, pszName, 0, dwType, static_cast<const BYTE *>(pv), cb), ERROR_SUCCESS);
    RegCloseKey(hKey);
}

void SetRegValue(HKEY hRoot, const char *pszName, int nValue)
{
    SetRegBytes(hRoot, pszName, &nValue, sizeof(nValue), REG_BINARY);
}

void DeleteHostKeys()
{
    const std::string key = HostRegKey();
    RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str());
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
}

// Values over 16 bytes count as unreadable. The buffer is zeroed first, so a value shorter than an
// int is zero-extended: a single byte 5 reads as 5.
bool GetRegValue(HKEY hRoot, const char *pszName, int *pnValue, DWORD *pdwType, DWORD *pcb)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(hRoot, HostRegKey().c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return false;
    BYTE ab[16] = {};
    DWORD cb = sizeof(ab), dwType = 0;
    const LONG lr = RegQueryValueExA(hKey, pszName, nullptr, &dwType, ab, &cb);
    RegCloseKey(hKey);
    if (lr != ERROR_SUCCESS)
        return false;
    if (pdwType)
        *pdwType = dwType;
    if (pcb)
        *pcb = cb;
    int n = 0;
    memcpy(&n, ab, sizeof(n));
    *pnValue = n;
    return true;
}

FilterRef::FilterRef(bool bCreate)
{
    if (bCreate)
        Create();
}

void FilterRef::Create()
{
    Release();
    m_hr = S_OK;
    CUnknown *pUnk = ZVDVBuffer::CreateInstance(nullptr, &m_hr);
    if (!pUnk)
        return;
    m_p = static_cast<ZVDVBuffer *>(pUnk);
    // This takes the one reference the fixture owns. m_p is a plain pointer to the same object,
    // valid only as long as m_pFilter is held.
    m_p->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&m_pFilter));
}

FilterRef::~FilterRef()
{
    Release();
}

// Returns the count left after the release, and also 0 when nothing was held. Clearing both
// pointers makes a repeated call harmless.
ULONG FilterRef::Release()
{
    ULONG c = 0;
    if (m_pFilter)
        c = m_pFilter->Release();
    m_pFilter = nullptr;
    m_p = nullptr;
    return c;
}

CMediaType DvType(LONG lFrameSize)
{
    return zvtest::MakeDvType(lFrameSize);
}

HRESULT SourceConnection::Connect(ZVDVBuffer *pFilter, const CMediaType &mt)
{
    Disconnect();
    zvtest::TestSourceConfig cfg;
    cfg.mt = mt;
    cfg.cbSample = static_cast<LONG>(mt.lSampleSize);
    zvtest::TestSource *pSource = nullptr;
    HRESULT hr = zvtest::TestSource::Create(cfg, &pSource);
    if (FAILED(hr))
        return hr;
    // Stored before connecting, so Disconnect also releases the source when the connection fails.
    m_pSource = pSource;
    m_pFilter = pFilter;
    return pSource->OutputPin()->Connect(pFilter->m_pInputPin, &mt);
}

IPin *SourceConnection::SourcePin() const
{
    return m_pSource ? static_cast<zvtest::TestSource *>(m_pSource)->OutputPin() : nullptr;
}

void SourceConnection::Disconnect()
{
    if (!m_pSource)
        return;
    IPin *pOut = SourcePin();
    IPin *pPeer = nullptr;
    // DirectShow needs both pins disconnected, each by its own call; ConnectedTo added a reference
    // to the peer, released here.
    if (SUCCEEDED(pOut->ConnectedTo(&pPeer)) && pPeer) {
        pPeer->Disconnect();
        pOut->Disconnect();
        pPeer->Release();
    }
    m_pSource->Release();
    m_pSource = nullptr;
    m_pFilter = nullptr;
}

SampleMaker::SampleMaker(LONG cbBuffer, long cBuffers) : m_cbBuffer(cbBuffer)
{
    HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                  reinterpret_cast<void **>(&m_pAlloc));
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr))
        return;
    ALLOCATOR_PROPERTIES want = {cBuffers, cbBuffer, 1, 0}, got = {};
    EXPECT_EQ(m_pAlloc->SetProperties(&want, &got), S_OK);
    // GetBuffer fails on an allocator that is not committed.
    EXPECT_EQ(m_pAlloc->Commit(), S_OK);
}

SampleMaker::~SampleMaker()
{
    if (m_pAlloc) {
        m_pAlloc->Decommit();
        m_pAlloc->Release();
    }
}

zv::ComPtr<IMediaSample> SampleMaker::Frame(int index, const Timecode *pTc)
{
    zv::ComPtr<IMediaSample> sample;
    if (!m_pAlloc)
        return sample;
    // Blocks while all cBuffers samples are in use, so holding on to too many stalls the test.
    EXPECT_EQ(m_pAlloc->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    if (!sample)
        return sample;
    BYTE *p = nullptr;
    sample->GetPointer(&p);
    FillFrame(p, static_cast<size_t>(m_cbBuffer), index, pTc);
    sample->SetActualDataLength(m_cbBuffer);
    return sample;
}

// Feeds first to last inclusive, without timecodes. With bWaitWriter it waits for a free half
// after each frame, so the feed cannot outrun the writer.
void FeedFrames(ZVDVBufferInputPin *pPin, SampleMaker &maker, int first, int last, bool bWaitWriter)
{
    for (int i = first; i <= last; ++i) {
        zv::ComPtr<IMediaSample> s = maker.Frame(i);
        ASSERT_TRUE(s);
        ASSERT_EQ(pPin->Receive(s.Get()), S_OK) << "frame " << i;
        if (bWaitWriter) {
            ASSERT_TRUE(pPin->WaitHalfFree(10000)) << "frame " << i;
        }
    }
}

bool WaitWriterEnded(ZVDVBufferInputPin *pPin, DWORD dwMs)
{
    return WaitForSingleObject(pPin->m_hWriterEnded.Get(), dwMs) == WAIT_OBJECT_0;
}

// A switch, not a countdown: while nonzero, every write through FailingWriteFile fails. Atomic
// because the test sets it while the writer thread may be reading it.
std::atomic<int> g_nFailWrites{0};

BOOL WINAPI FailingWriteFile(HANDLE h, LPCVOID pv, DWORD cb, LPDWORD pcbWritten, LPOVERLAPPED po)
{
    if (g_nFailWrites.load()) {
        *pcbWritten = 0;
        // Set last before returning, as the caller gets the cause from GetLastError.
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return WriteFile(h, pv, cb, pcbWritten, po);
}

FakeSample::FakeSample(HRESULT hrPointer, LONG cb) : m_hrPointer(hrPointer), m_buf(static_cast<size_t>(cb))
{
    FillFrame(m_buf.data(), m_buf.size(), 999);
}

STDMETHODIMP FakeSample::QueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaSample)) {
        *ppv = static_cast<IMediaSample *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP FakeSample::GetPointer(BYTE **ppBuffer)
{
    ++m_nGetPointer;
    // With m_hRelease set, the caller is held inside this call for up to ten seconds, and
    // m_hEntered tells the test that it has arrived.
    if (m_hRelease) {
        SetEvent(m_hEntered);
        WaitForSingleObject(m_hRelease, 10000);
    }
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = FAILED(m_hrPointer) ? nullptr : m_buf.data();
    return m_hrPointer;
}

STDMETHODIMP FakeSample::GetMediaType(AM_MEDIA_TYPE **ppMediaType)
{
    if (ppMediaType)
        *ppMediaType = nullptr;
    // S_FALSE means that the media type has not changed since the previous sample.
    return S_FALSE;
}

// f is built empty because creating it at once would miss the registry values written below.
CaptureRun::CaptureRun(const TempDir &dir, const RunOptions &o) : f(false), maker(o.lFrameSize), opt(o)
{
    // Settings first: the filter reads them at construction and at connection.
    if (opt.nBufFrames)
        SetRegValue(HKEY_CURRENT_USER, "DVBufferSize", opt.nBufFrames);
    if (opt.nFileCount)
        SetRegValue(HKEY_CURRENT_USER, "SetFileCount", opt.nFileCount);
    f.Create();
    CMediaType mt = DvType(opt.lFrameSize);
    if (opt.dwVAuxSrc != 0 && mt.pbFormat && mt.cbFormat >= sizeof(DVINFO))
        reinterpret_cast<DVINFO *>(mt.pbFormat)->dwDVVAuxSrc = opt.dwVAuxSrc;
    EXPECT_EQ(conn.Connect(f.Get(), mt), S_OK);
    EXPECT_EQ(f->SetFileNameW(dir.File(L"take.avi").c_str()), S_OK);
    // Manual reset and initially closed: once opened, the gate lets every write pass until it is
    // closed again.
    m_hGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (opt.bGate)
        Pin()->m_hTestWriteGate = m_hGate;
    if (opt.bPause) {
        EXPECT_EQ(f.Filter()->Pause(), S_OK);
    }
}

CaptureRun::~CaptureRun()
{
    // Opened first, so that a writer waiting at the gate can go on and Stop does not wait for it.
    // The pins can be disconnected only once the filter has stopped, and the gate handle is closed
    // last because the pin may still use it until then.
    SetEvent(m_hGate);
    if (f.Get()) {
        f.Filter()->Stop();
        conn.Disconnect();
        f.Release();
    }
    CloseHandle(m_hGate);
}

// Ends the capture but leaves the filter itself unstopped; the destructor does that.
QueuedRun CaptureRun::StopAndDrain()
{
    f->StopCapture();
    return DrainQueue(f.Get(), opt.lFrameSize);
}

} // namespace zvft
