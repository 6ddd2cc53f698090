// graph_smoke: one run of a real filter graph with the registered test source.
//
//   graph_smoke.exe [--timeout-ms N]
//
// Creates the test source from ZVTestModule.ax (registered with regsvr32) and Wine's
// Sample Grabber and Null Renderer by CLSID, connects source -> grabber -> renderer in
// the filter graph manager, runs until EC_COMPLETE or the deadline, and prints what it
// did: every event, the samples the grabber saw, their times, and the verdict.
// Exit code: 0 passed, 1 the run went wrong, 2 the graph could not be built (for
// example, the test module is not registered).
#include "tests/module/test_module.h"

#include "base/comptr.h"

#include <dshow.h>
#include <qedit.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <vector>

using zv::ComPtr;

namespace {

// mingw's qedit.h declares the interfaces but not these two classes.
// {C1F400A0-3F08-11D3-9F0B-006008039E37}
const CLSID kClsidSampleGrabber = {
    0xc1f400a0, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};
// {C1F400A4-3F08-11D3-9F0B-006008039E37}
const CLSID kClsidNullRenderer = {
    0xc1f400a4, 0x3f08, 0x11d3, {0x9f, 0x0b, 0x00, 0x60, 0x08, 0x03, 0x9e, 0x37}};

// Bounds only the wait for events after Run; building the graph and stopping it are not covered by
// this limit.
constexpr DWORD kDefaultTimeoutMs = 15000;

// One delivered sample. The defaults are failing values, so a sample whose time or data could not
// be read fails the verdict without an extra flag.
struct Seen {
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    // Kept as the raw result because the verdict accepts S_OK alone: a success code such as
    // VFW_S_NO_STOP_TIME still counts as unexpected.
    HRESULT hrTime = E_FAIL;
    long cbActual = 0;
    int frameIndex = -1;
    bool bPatternOk = false;
};

// Records what the Sample Grabber passes on. SampleCB runs on the source's streaming
// thread; m_mutex guards m_seen. Lives on main's stack: the grabber's references are
// released (graph torn down) before it goes.
class Collector final : public ISampleGrabberCB {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == __uuidof(ISampleGrabberCB)) {
            *ppv = static_cast<ISampleGrabberCB *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at 0 and Release never deletes, because the object is not on the heap. Zero
    // therefore means that nobody holds the callback, which main checks at the end.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_cRef); }

    // Judges nothing itself: it stores the facts and returns S_OK even for a damaged sample, so
    // one run reports all problems. The buffer is read before the lock is taken, which keeps the
    // locked part down to the append.
    STDMETHODIMP SampleCB(double, IMediaSample *pSample) override
    {
        Seen s;
        s.hrTime = pSample->GetTime(&s.tStart, &s.tStop);
        s.cbActual = pSample->GetActualDataLength();
        BYTE *p = nullptr;
        // An empty or unreadable buffer skips both checks and leaves frameIndex at -1, which
        // matches no position in the sequence.
        if (SUCCEEDED(pSample->GetPointer(&p)) && p && s.cbActual > 0) {
            s.frameIndex = zvtest::FrameIndexOf(p, static_cast<size_t>(s.cbActual));
            // The pattern is checked against the index just read from the same buffer, so this
            // tests only that the content agrees with itself. Whether it is the right frame is
            // decided in RunGraph, by comparing the index with the arrival position.
            s.bPatternOk = zvtest::CheckPattern(p, static_cast<size_t>(s.cbActual), s.frameIndex);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(s);
        return S_OK;
    }
    // Not called in this setup, since RunGraph passes 0 to SetCallback, which selects SampleCB.
    STDMETHODIMP BufferCB(double, BYTE *, long) override { return E_NOTIMPL; }

    // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
    std::vector<Seen> Samples()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    LONG Refs() const { return m_cRef.load(); }

  private:
    std::atomic<LONG> m_cRef{0};
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// Unlisted codes share the text "event"; the caller prints the number beside the name, so they can
// still be told apart.
const char *EventName(long code)
{
    switch (code) {
    case EC_COMPLETE:
        return "EC_COMPLETE";
    case EC_USERABORT:
        return "EC_USERABORT";
    case EC_ERRORABORT:
        return "EC_ERRORABORT";
    case EC_CLOCK_CHANGED:
        return "EC_CLOCK_CHANGED";
    case EC_PAUSED:
        return "EC_PAUSED";
    case EC_STREAM_ERROR_STOPPED:
        return "EC_STREAM_ERROR_STOPPED";
    case EC_STREAM_ERROR_STILLPLAYING:
        return "EC_STREAM_ERROR_STILLPLAYING";
    case EC_ERROR_STILLPLAYING:
        return "EC_ERROR_STILLPLAYING";
    default:
        return "event";
    }
}

// Takes the first pin in enumeration order with the wanted direction, without asking whether it is
// already connected. An empty pointer stands for both a failed enumeration and no match.
ComPtr<IPin> FirstPin(IBaseFilter *pFilter, PIN_DIRECTION dir)
{
    ComPtr<IEnumPins> pEnum;
    if (FAILED(pFilter->EnumPins(&pEnum)))
        return {};
    ComPtr<IPin> pPin;
    while (pEnum->Next(1, &pPin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir)
            return pPin;
    }
    return {};
}

// ConnectDirect puts no converter filters between the two pins, so a type mismatch shows up as a
// failure instead of being hidden. The null media type leaves the choice of format to the pins.
HRESULT Connect(IGraphBuilder *pGraph, IBaseFilter *pUp, IBaseFilter *pDown)
{
    ComPtr<IPin> pOut = FirstPin(pUp, PINDIR_OUTPUT);
    ComPtr<IPin> pIn = FirstPin(pDown, PINDIR_INPUT);
    if (!pOut || !pIn)
        return VFW_E_NOT_FOUND;
    return pGraph->ConnectDirect(pOut.Get(), pIn.Get(), nullptr);
}

// Prints its own failure message, so the caller only has to return. If AddFilter fails, pFilter
// still holds the new filter and releases it when it goes out of scope.
HRESULT Create(REFCLSID clsid, const char *what, IGraphBuilder *pGraph, const wchar_t *name,
               ComPtr<IBaseFilter> &pFilter)
{
    HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, pFilter.AssignVoid());
    if (FAILED(hr)) {
        printf("graph_smoke: creating %s failed: 0x%08lx%s\n", what, static_cast<unsigned long>(hr),
               hr == REGDB_E_CLASSNOTREG ? " (class not registered: run regsvr32 on ZVTestModule.ax)" : "");
        return hr;
    }
    hr = pGraph->AddFilter(pFilter.Get(), name);
    if (FAILED(hr))
        printf("graph_smoke: adding %s to the graph failed: 0x%08lx\n", what, static_cast<unsigned long>(hr));
    return hr;
}

// REFERENCE_TIME counts units of 100 ns, so 10,000,000 becomes 1.0 and 400,000 becomes 0.04.
double Seconds(REFERENCE_TIME t)
{
    return static_cast<double>(t) / 1e7;
}

// Builds, runs and judges one graph. The graph's references are all gone on return.
int RunGraph(DWORD dwTimeoutMs, Collector *pCollector)
{
    const zvtest::TestSourceConfig expected; // the registered source runs its defaults

    ComPtr<IGraphBuilder> pGraph;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  pGraph.AssignVoid());
    if (FAILED(hr)) {
        printf("graph_smoke: creating the filter graph failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }
    ComPtr<IBaseFilter> pSource, pGrabberFilter, pRenderer;
    // The || chain stops at the first failure, so later filters are not created and one message is
    // printed.
    if (FAILED(Create(zvtest::CLSID_ZVTestSource, "the test source", pGraph.Get(), L"Source", pSource)) ||
        FAILED(Create(kClsidSampleGrabber, "the Sample Grabber", pGraph.Get(), L"Grabber", pGrabberFilter)) ||
        FAILED(Create(kClsidNullRenderer, "the Null Renderer", pGraph.Get(), L"Renderer", pRenderer)))
        return 2;
    // A GUID in text form takes 38 characters with its braces, plus the terminator, so 40 is
    // enough.
    wchar_t wszClsid[40] = {};
    StringFromGUID2(zvtest::CLSID_ZVTestSource, wszClsid, 40);
    printf("graph_smoke: created the test source %ls, Wine's Sample Grabber and Null Renderer\n", wszClsid);

    ComPtr<ISampleGrabber> pGrabber;
    hr = pGrabberFilter->QueryInterface(__uuidof(ISampleGrabber), pGrabber.AssignVoid());
    // The 0 selects SampleCB, which gets the sample object and with it the times. This has to be
    // set before Run, or the first samples could pass unrecorded.
    if (SUCCEEDED(hr))
        hr = pGrabber->SetCallback(pCollector, 0);
    if (FAILED(hr)) {
        printf("graph_smoke: setting the grabber's callback failed: 0x%08lx\n",
               static_cast<unsigned long>(hr));
        return 2;
    }

    // Upstream first: the grabber's output offers types only once its input is connected.
    if (FAILED(hr = Connect(pGraph.Get(), pSource.Get(), pGrabberFilter.Get()))) {
        printf("graph_smoke: connecting source -> grabber failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }
    if (FAILED(hr = Connect(pGraph.Get(), pGrabberFilter.Get(), pRenderer.Get()))) {
        printf("graph_smoke: connecting grabber -> renderer failed: 0x%08lx\n",
               static_cast<unsigned long>(hr));
        return 2;
    }
    AM_MEDIA_TYPE mt = {};
    // Only informs the reader; a failure here does not affect the result. The call hands over a
    // copy of the type, so the format block and pUnk must be released here.
    if (SUCCEEDED(pGrabber->GetConnectedMediaType(&mt))) {
        printf("graph_smoke: connected, sample size %lu bytes, format block %lu bytes\n", mt.lSampleSize,
               mt.cbFormat);
        CoTaskMemFree(mt.pbFormat);
        if (mt.pUnk)
            mt.pUnk->Release();
    }

    ComPtr<IMediaControl> pControl;
    ComPtr<IMediaEvent> pEvent;
    if (FAILED(pGraph->QueryInterface(IID_IMediaControl, pControl.AssignVoid())) ||
        FAILED(pGraph->QueryInterface(IID_IMediaEvent, pEvent.AssignVoid()))) {
        printf("graph_smoke: the graph has no IMediaControl or IMediaEvent\n");
        return 2;
    }

    LARGE_INTEGER freq, t0, t1;
    QueryPerformanceFrequency(&freq);
    // Taken before Run, so the printed times include the graph's start-up.
    QueryPerformanceCounter(&t0);
    hr = pControl->Run(); // S_FALSE: the renderer still waits for its preroll sample
    printf("graph_smoke: Run -> 0x%08lx\n", static_cast<unsigned long>(hr));
    if (FAILED(hr))
        return 1;

    // GetEvent returns E_ABORT early when the queue has just run empty: wait on our own
    // deadline, not on one call's timeout.
    bool bComplete = false;
    // Starts as something other than S_OK, so only the status carried by a real EC_COMPLETE can
    // satisfy the verdict.
    LONG_PTR completeParam = -1;
    const DWORD dwStart = GetTickCount();
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms. A timeout of 0 skips the loop, and the run then fails as not complete.
    while (!bComplete && GetTickCount() - dwStart < dwTimeoutMs) {
        long code;
        LONG_PTR p1, p2;
        // The 100 ms limit makes the loop look at the deadline regularly, so it can be overrun by
        // about one such wait.
        if (pEvent->GetEvent(&code, &p1, &p2, 100) != S_OK)
            continue;
        QueryPerformanceCounter(&t1);
        printf("graph_smoke: %s (0x%lx) p1=0x%llx p2=0x%llx at %.1f ms\n", EventName(code),
               static_cast<unsigned long>(code), static_cast<unsigned long long>(p1),
               static_cast<unsigned long long>(p2), (t1.QuadPart - t0.QuadPart) * 1000.0 / freq.QuadPart);
        if (code == EC_COMPLETE) {
            bComplete = true;
            completeParam = p1;
        }
        // Every event fetched must be given back, including the one that ends the loop, so this
        // comes before the break. The completion status has already been copied.
        pEvent->FreeEventParams(code, p1, p2);
        if (code == EC_ERRORABORT || code == EC_USERABORT)
            break;
    }
    QueryPerformanceCounter(&t1);
    const double msRun = (t1.QuadPart - t0.QuadPart) * 1000.0 / freq.QuadPart;
    // Streaming has to end before the samples are copied below, so that the list is final. The
    // result is printed but does not enter the verdict.
    hr = pControl->Stop();
    printf("graph_smoke: Stop -> 0x%08lx\n", static_cast<unsigned long>(hr));
    pGrabber->SetCallback(nullptr, 0);

    // The verdict: every sample once, in order, intact, with continuous times.
    const std::vector<Seen> seen = pCollector->Samples();
    int nBad = 0;
    for (size_t k = 0; k < seen.size(); k++) {
        const Seen &s = seen[k];
        // Times are compared exactly, with no tolerance. With a duration of 400,000, sample 3 must
        // run from 1,200,000 to 1,600,000.
        const REFERENCE_TIME tWant = static_cast<REFERENCE_TIME>(k) * expected.rtDuration;
        // The position k serves as the expected frame number. If frame 2 is lost, frame 3 arrives
        // at k = 2, and it and all later samples count as unexpected, so nBad can far exceed the
        // number of lost frames.
        const bool bOk = s.frameIndex == static_cast<int>(k) && s.bPatternOk &&
                         s.cbActual == expected.cbSample && s.hrTime == S_OK && s.tStart == tWant &&
                         s.tStop == tWant + expected.rtDuration;
        // A good run prints just its first and last samples; unexpected ones are always printed.
        if (!bOk || k == 0 || k + 1 == seen.size())
            printf("graph_smoke: sample %zu: frame %d, %ld bytes%s, time %.4f..%.4f s (hr 0x%08lx)%s\n", k,
                   s.frameIndex, s.cbActual, s.bPatternOk ? "" : " CORRUPT", Seconds(s.tStart),
                   Seconds(s.tStop), static_cast<unsigned long>(s.hrTime), bOk ? "" : "  <- unexpected");
        nBad += bOk ? 0 : 1;
    }
    printf("graph_smoke: %zu samples received (expected %d), %d unexpected; EC_COMPLETE %s after %.1f ms\n",
           seen.size(), expected.nSamples, nBad, bComplete ? "received" : "NOT received", msRun);

    // The size test is needed beside nBad: a stream that ends early, or delivers nothing, has no
    // bad samples at all.
    const bool bPassed = bComplete && completeParam == S_OK && nBad == 0 &&
                         seen.size() == static_cast<size_t>(expected.nSamples);
    printf("graph_smoke: %s\n", bPassed ? "PASSED" : "FAILED");
    return bPassed ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    DWORD dwTimeoutMs = kDefaultTimeoutMs;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) {
            dwTimeoutMs = static_cast<DWORD>(strtoul(argv[++i], nullptr, 10));
        } else {
            printf("usage: graph_smoke.exe [--timeout-ms N]   (default %lu)\n",
                   static_cast<unsigned long>(kDefaultTimeoutMs));
            return 2;
        }
    }
    // Must come before anything else is written to stdout.
    setvbuf(stdout, nullptr, _IONBF, 0); // lines in order with Wine's own output

    // In the multithreaded apartment this thread can block in GetEvent without pumping messages.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        printf("graph_smoke: CoInitializeEx failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }
    // Declared outside RunGraph so that it outlives the graph, whose grabber holds a pointer to
    // it.
    Collector collector;
    int rc = RunGraph(dwTimeoutMs, &collector);
    // By now RunGraph's pointers are released, so a remaining count means a leaked reference.
    if (collector.Refs() != 0) {
        printf("graph_smoke: the Sample Grabber still holds %ld reference(s) to the callback\n",
               static_cast<long>(collector.Refs()));
        // An earlier failure code is kept: 2 stays 2, and only 0 turns into 1.
        rc = rc ? rc : 1;
    }
    // Safe to reach only with the COM pointers gone, which is why they live inside RunGraph and
    // not here.
    CoUninitialize();
    return rc;
}
