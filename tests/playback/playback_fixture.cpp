#include "tests/playback/playback_fixture.h"

#include "base/trace.h"
#include "capture/input_pin.h"

#include <uuids.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace pbtest {

using zv::ComPtr;

// ---- The filter ----

HRESULT CreateFilter(Filter *pOut)
{
    HRESULT hr = S_OK;
    CUnknown *pUnk = ZVDVBuffer::CreateInstance(nullptr, &hr);
    if (!pUnk)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pUnk;
        return hr;
    }
    hr = pUnk->NonDelegatingQueryInterface(IID_IBaseFilter, pOut->filter.AssignVoid());
    if (FAILED(hr)) {
        delete pUnk;
        return hr;
    }
    pOut->p = static_cast<ZVDVBuffer *>(pUnk);
    return pOut->filter->QueryInterface(IID_IZVDVBuffer2, pOut->control.AssignVoid());
}

void CallWithin(DWORD timeoutMs, const char *what, const std::function<void()> &fn)
{
    struct Call {
        const std::function<void()> *pFn;
    } call{&fn};
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID pv) WINAPI -> DWORD {
            (*static_cast<Call *>(pv)->pFn)();
            return 0;
        },
        &call, 0, nullptr);
    if (!h) {
        fn();
        return;
    }
    if (WaitForSingleObject(h, timeoutMs) != WAIT_OBJECT_0) {
        fprintf(stderr, "FATAL: %s did not return within %lu ms (deadlock)\n", what,
                static_cast<unsigned long>(timeoutMs));
        fflush(stderr);
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(h);
}

HRESULT CreateFilterThroughCom(Filter *pOut)
{
    HRESULT hr = CoCreateInstance(CLSID_ZVDVBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  pOut->filter.AssignVoid());
    if (FAILED(hr))
        return hr;
    pOut->p = nullptr;
    return pOut->filter->QueryInterface(IID_IZVDVBuffer2, pOut->control.AssignVoid());
}

// ---- Spill files ----

namespace {

void RemoveTree(const std::wstring &dir)
{
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if (wcscmp(fd.cFileName, L".") && wcscmp(fd.cFileName, L".."))
                DeleteFileW((dir + L"\\" + fd.cFileName).c_str());
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }
    RemoveDirectoryW(dir.c_str());
}

} // namespace

SpillDir::SpillDir(const wchar_t *name)
{
    wchar_t wszTemp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, wszTemp);
    if (n == 0 || n >= MAX_PATH)
        wcscpy(wszTemp, L"C:\\");
    wchar_t wszName[64];
    swprintf(wszName, 64, L"zvpb-%lu-%ls", GetCurrentProcessId(), name);
    m_path = std::wstring(wszTemp) + wszName;
    RemoveTree(m_path);
    CreateDirectoryW(m_path.c_str(), nullptr);
}

SpillDir::~SpillDir()
{
    RemoveTree(m_path);
}

std::vector<std::wstring> SpillDir::Files() const
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((m_path + L"\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if (wcscmp(fd.cFileName, L".") && wcscmp(fd.cFileName, L".."))
                names.push_back(fd.cFileName);
        } while (FindNextFileW(hFind, &fd));
        FindClose(hFind);
    }
    return names;
}

HANDLE MakeSpillFile(const std::wstring &path, int firstIndex, int nFrames, LONG cbFrame, LONG cbTail)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    std::unique_ptr<BYTE[]> frame(new BYTE[static_cast<size_t>(cbFrame)]);
    for (int k = 0; k <= nFrames; ++k) {
        LONG cb = k < nFrames ? cbFrame : cbTail;
        if (cb == 0)
            continue;
        zvtest::FillPattern(frame.get(), static_cast<size_t>(cbFrame), firstIndex + k);
        DWORD cbWritten = 0;
        if (!WriteFile(h, frame.get(), static_cast<DWORD>(cb), &cbWritten, nullptr) ||
            cbWritten != static_cast<DWORD>(cb)) {
            CloseHandle(h);
            return INVALID_HANDLE_VALUE;
        }
    }
    return h;
}

bool FileExists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- Notification window ----

namespace {

constexpr UINT kMarkerMsg = WM_APP + 1000;
const wchar_t kWindowClass[] = L"ZVPlaybackTestNotify";

} // namespace

NotifyWindow::NotifyWindow(UINT msg) : m_msg(msg)
{
    m_hReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
    if (m_hThread)
        WaitForSingleObject(m_hReady, 10000);
}

NotifyWindow::~NotifyWindow()
{
    if (m_hwnd)
        PostMessageW(m_hwnd, WM_CLOSE, 0, 0);
    if (m_hThread) {
        if (WaitForSingleObject(m_hThread, 5000) != WAIT_OBJECT_0)
            TerminateThread(m_hThread, 1);
        CloseHandle(m_hThread);
    }
    CloseHandle(m_hReady);
    CloseHandle(m_hChanged);
}

DWORD WINAPI NotifyWindow::ThreadProc(LPVOID pv)
{
    auto *self = static_cast<NotifyWindow *>(pv);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc); // fails harmlessly when a previous window registered it
    self->m_hwnd = CreateWindowExW(0, kWindowClass, L"notify", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, nullptr);
    if (self->m_hwnd)
        SetWindowLongPtrW(self->m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    SetEvent(self->m_hReady);
    if (!self->m_hwnd)
        return 1;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

LRESULT CALLBACK NotifyWindow::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto *self = reinterpret_cast<NotifyWindow *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == self->m_msg) {
        if (wp != 0 || lp != 0)
            self->m_bParamsNonZero.store(true);
        self->m_nCount.fetch_add(1);
        SetEvent(self->m_hChanged);
        return 0;
    }
    if (self && msg == kMarkerMsg) {
        self->m_nMarkers.fetch_add(1);
        SetEvent(self->m_hChanged);
        return 0;
    }
    if (msg == WM_CLOSE) {
        DestroyWindow(hwnd);
        return 0;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

bool NotifyWindow::WaitForCount(int n, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    while (m_nCount.load() < n) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs)
            return false;
        WaitForSingleObject(m_hChanged, timeoutMs - elapsed);
    }
    return true;
}

bool NotifyWindow::Sync(DWORD timeoutMs)
{
    const int target = m_nMarkers.load() + 1;
    if (!m_hwnd || !PostMessageW(m_hwnd, kMarkerMsg, 0, 0))
        return false;
    const DWORD start = GetTickCount();
    while (m_nMarkers.load() < target) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs)
            return false;
        WaitForSingleObject(m_hChanged, timeoutMs - elapsed);
    }
    return true;
}

// ---- Trace lines ----

TraceCounter::TraceCounter(std::vector<std::string> lines)
    : m_lines(std::move(lines)), m_counts(m_lines.size())
{
    for (auto &c : m_counts)
        c.store(0);
    zv::SetTraceSink(Sink, this);
}

TraceCounter::~TraceCounter()
{
    zv::SetTraceSink(nullptr, nullptr);
}

int TraceCounter::Count(const std::string &line) const
{
    for (size_t i = 0; i < m_lines.size(); ++i) {
        if (m_lines[i] == line)
            return m_counts[i].load();
    }
    return -1;
}

void TraceCounter::Sink(const char *line, void *context)
{
    auto *self = static_cast<TraceCounter *>(context);
    for (size_t i = 0; i < self->m_lines.size(); ++i) {
        if (self->m_lines[i] == line)
            self->m_counts[i].fetch_add(1);
    }
}

// ---- Sample Grabber callback ----

ComPtr<FrameCollector> FrameCollector::Create()
{
    ComPtr<FrameCollector> p;
    p.Attach(new FrameCollector());
    return p;
}

FrameCollector::FrameCollector() : CComObjectOf(1)
{
    InitializeCriticalSection(&m_cs);
    m_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hStalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

FrameCollector::~FrameCollector()
{
    CloseHandle(m_hEvent);
    CloseHandle(m_hRelease);
    CloseHandle(m_hStalled);
    DeleteCriticalSection(&m_cs);
}

HRESULT FrameCollector::Attach(IBaseFilter *pGrabber)
{
    ComPtr<ISampleGrabber> sg;
    HRESULT hr = pGrabber->QueryInterface(IID_ISampleGrabber, sg.AssignVoid());
    if (FAILED(hr))
        return hr;
    return sg->SetCallback(this, 0);
}

void FrameCollector::SetStall(int nStallAt, int nStallEvery, DWORD stallMs)
{
    EnterCriticalSection(&m_cs);
    m_nStallAt = nStallAt;
    m_nStallEvery = nStallEvery;
    m_stallMs = stallMs;
    LeaveCriticalSection(&m_cs);
    ResetEvent(m_hRelease);
    ResetEvent(m_hStalled);
}

void FrameCollector::EndStall()
{
    SetEvent(m_hRelease);
}

bool FrameCollector::WaitUntilStalled(DWORD timeoutMs)
{
    return WaitForSingleObject(m_hStalled, timeoutMs) == WAIT_OBJECT_0;
}

std::vector<Frame> FrameCollector::Frames()
{
    EnterCriticalSection(&m_cs);
    std::vector<Frame> copy = m_frames;
    LeaveCriticalSection(&m_cs);
    return copy;
}

int FrameCollector::Count()
{
    EnterCriticalSection(&m_cs);
    int n = static_cast<int>(m_frames.size());
    LeaveCriticalSection(&m_cs);
    return n;
}

bool FrameCollector::WaitForCount(int n, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    while (Count() < n) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs)
            return false;
        WaitForSingleObject(m_hEvent, timeoutMs - elapsed);
    }
    return true;
}

STDMETHODIMP FrameCollector::SampleCB(double, IMediaSample *pSample)
{
    Frame f;
    f.hrTime = pSample->GetTime(&f.tStart, &f.tStop);
    f.cbActual = pSample->GetActualDataLength();
    f.bSyncPoint = pSample->IsSyncPoint() == S_OK;
    f.nPriority = GetThreadPriority(GetCurrentThread());
    f.dwThreadId = GetCurrentThreadId();
    BYTE *p = nullptr;
    if (SUCCEEDED(pSample->GetPointer(&p)) && p && f.cbActual > 0) {
        f.index = zvtest::FrameIndexOf(p, static_cast<size_t>(f.cbActual));
        f.bPatternOk = zvtest::CheckPattern(p, static_cast<size_t>(f.cbActual), f.index);
    }

    EnterCriticalSection(&m_cs);
    const int n = static_cast<int>(m_frames.size());
    bool bStall = m_nStallAt >= 0 && n >= m_nStallAt &&
                  (m_nStallEvery <= 0 ? n == m_nStallAt : (n - m_nStallAt) % m_nStallEvery == 0);
    DWORD stallMs = m_stallMs;
    m_frames.push_back(f);
    LeaveCriticalSection(&m_cs);
    SetEvent(m_hEvent);

    if (bStall) {
        SetEvent(m_hStalled);
        // A forgotten release must not hang the run.
        WaitForSingleObject(m_hRelease, stallMs == INFINITE ? 30000 : stallMs);
    }
    return S_OK;
}

// ---- Graphs ----

HRESULT Graph::Build(const GraphOptions &opt)
{
    HRESULT hr = zvtest::CreateGraph(graph);
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = graph->QueryInterface(IID_IMediaControl, control.AssignVoid())))
        return hr;
    if (!opt.bClock) {
        // Without a clock the renderers take samples as they come: delivery runs at
        // the speed of the filter, not in real time.
        ComPtr<IMediaFilter> mf;
        if (FAILED(hr = graph->QueryInterface(IID_IMediaFilter, mf.AssignVoid())))
            return hr;
        if (FAILED(hr = mf->SetSyncSource(nullptr)))
            return hr;
    }
    if (FAILED(hr = opt.bThroughCom ? CreateFilterThroughCom(&buf) : CreateFilter(&buf)))
        return hr;
    if (!opt.bSource && buf.p)
        buf.p->m_lFrameSize.store(opt.cbFrame);
    if (opt.pszBasePath && FAILED(hr = buf.control->SetFileNameW(opt.pszBasePath)))
        return hr;
    if (FAILED(hr = buf.control->SetNotifyWindow(notify.Hwnd(), notify.Msg())))
        return hr;
    if (FAILED(hr = graph->AddFilter(buf.filter.Get(), L"DV Buffer")))
        return hr;

    if (opt.bSource) {
        zvtest::TestSource *pSource = nullptr;
        if (FAILED(hr = zvtest::TestSource::Create(opt.source, &pSource)))
            return hr;
        source.Attach(pSource);
        if (FAILED(hr = graph->AddFilter(source.Get(), L"Source")))
            return hr;
    }
    if (opt.down == Downstream::GrabberAndNull) {
        if (FAILED(
                hr = zvtest::AddFilterByClsid(graph.Get(), zvtest::CLSID_SampleGrabber, L"Grabber", grabber)))
            return hr;
        if (FAILED(hr = zvtest::AddFilterByClsid(graph.Get(), zvtest::CLSID_NullRenderer, L"Null", renderer)))
            return hr;
        if (FAILED(hr = grabber->QueryInterface(IID_ISampleGrabber, sg.AssignVoid())))
            return hr;
        frames = FrameCollector::Create();
        if (FAILED(hr = frames->Attach(grabber.Get())))
            return hr;
    } else {
        zvtest::TestSink *pSink = nullptr;
        if (FAILED(hr = zvtest::TestSink::Create(opt.sink, &pSink)))
            return hr;
        sink.Attach(pSink);
        if (FAILED(hr = graph->AddFilter(sink.Get(), L"Sink")))
            return hr;
    }

    // Upstream first (wine-notes 2.3).
    if (source && FAILED(hr = zvtest::ConnectFilters(graph.Get(), source.Get(), buf.filter.Get())))
        return hr;
    if (opt.down == Downstream::GrabberAndNull) {
        if (FAILED(hr = zvtest::ConnectFilters(graph.Get(), buf.filter.Get(), grabber.Get())))
            return hr;
        return zvtest::ConnectFilters(graph.Get(), grabber.Get(), renderer.Get());
    }
    return zvtest::ConnectFilters(graph.Get(), buf.filter.Get(), sink.Get());
}

HRESULT Graph::Pause(DWORD timeoutMs)
{
    HRESULT hr = control->Pause();
    if (FAILED(hr))
        return hr;
    // A Null Renderer waits for its preroll sample; the filter's own state is what
    // matters here, and it is Paused as soon as Pause returned.
    return S_OK;
}

HRESULT Graph::Run(DWORD timeoutMs)
{
    return zvtest::RunAndWaitRunning(graph.Get(), timeoutMs);
}

HRESULT Graph::Stop(DWORD *pdwMs)
{
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    HRESULT hr = E_FAIL;
    CallWithin(30000, "IMediaControl::Stop", [&] { hr = control->Stop(); });
    QueryPerformanceCounter(&b);
    if (pdwMs)
        *pdwMs = static_cast<DWORD>((b.QuadPart - a.QuadPart) * 1000 / f.QuadPart);
    return hr;
}

HRESULT Graph::CallWorker(DWORD cmd)
{
    HRESULT hr = E_FAIL;
    CallWithin(10000, "CAMThread::CallWorker",
               [&] { hr = static_cast<HRESULT>(buf.Out()->CallWorker(cmd)); });
    return hr;
}

void Graph::Queue(std::initializer_list<HANDLE> handles)
{
    for (HANDLE h : handles)
        buf.p->m_FileQueue.Push(h);
}

int Graph::Delivered()
{
    if (frames)
        return frames->Count();
    if (sink)
        return sink->SampleCount();
    return 0;
}

Graph::~Graph()
{
    if (control)
        CallWithin(30000, "IMediaControl::Stop", [&] { control->Stop(); });
    if (sg)
        sg->SetCallback(nullptr, 0);
}

} // namespace pbtest
