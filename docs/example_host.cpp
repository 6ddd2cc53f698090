// example_host.cpp: a complete small capture host for the Zelvora DV Buffer, the one
// docs/host-guide.md walks through. It is built and run by the test command
// (tests/guide), so it stays true to the module it is shown with.
//
//   deck  ->  Zelvora DV Buffer  ->  consumer
//
// The deck is the project's DV source filter (tools/dvfilters) playing a generated
// NTSC tape of 600 frames (00:00:00;00 to 00:00:19;29) at 120 frames a second; it
// stands in for a capture device, and its SeekToTimecode for the deck's transport
// control. The consumer is the project's DV sink, counting what reaches it. The buffer
// is created by its CLSID from the registered ZVDVBuffer.ax, like any other filter.
//
// The host runs the graph, pauses capture at 00:00:12:00, rewinds the deck two seconds
// and resumes (the stored stream continues exactly at the pause frame), stops capture
// at the tape's last frame, waits for the buffer's end notification message, reads the
// statistics, IAMDroppedFrames and the events, and tears the graph down. The exit
// status is 0 when every frame of the tape reached the consumer exactly once.
//
// Usage: example_host [spill base path]   (default: <temp directory>\zvguide.dat)

#include "ZVDVBuffer.h" // CLSID_ZVDVBuffer, IZVDVBuffer4, ZVDVBUFFER_STATS, EC_ZVDVBUFFER_*
#include "dv_filters.h" // the deck and the consumer of this example

#include <dshow.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr UINT WM_CAPTURE_ENDED = WM_APP + 1; // the message the buffer posts when delivery ends
constexpr LONG kTapeFrames = 600;
constexpr LONG kPauseAt = 1200;       // 00:00:12:00, packed ((h*100+m)*100+s)*100+f
constexpr LONG kRewindTo = 1000;      // 00:00:10:00
constexpr LONG kLastFrame = 1929;     // 00:00:19:29, the tape's last frame
constexpr DWORD kStepLimitMs = 60000; // no step of this run may take longer

int g_nEndNotifications = 0; // counted by the window procedure, on the host's thread

LRESULT CALLBACK NotifyProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_CAPTURE_ENDED) {
        ++g_nEndNotifications; // wParam and lParam are both 0: the message carries no figure
        return 0;
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

// A message-only window: it needs no display, and its messages come to this thread.
HWND CreateNotifyWindow()
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = NotifyProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ExampleHostNotify";
    RegisterClassW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                           nullptr);
}

void PumpMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
}

// The buffer's events, taken from the graph's queue without waiting. The buffer posts
// them from its own spill writer thread, at most four a second per code.
void ReadEvents(IMediaEventEx *pEvents)
{
    long code;
    LONG_PTR p1, p2;
    while (pEvents->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        switch (code) {
        case EC_ZVDVBUFFER_FRAMES_DROPPED:
            printf("event: buffer full, %ld frame(s) dropped from timecode %08ld\n", (long)p1, (long)p2);
            break;
        case EC_ZVDVBUFFER_TIMECODE_BREAK:
            printf("event: %ld timecode break(s), the first before %08ld\n", (long)p1, (long)p2);
            break;
        case EC_ZVDVBUFFER_SPILL_WRITE_FAILED:
            printf("event: spill write failed (error %ld), %ld frame(s) lost\n", (long)p1, (long)p2);
            break;
        case EC_ZVDVBUFFER_DISK_RESERVE:
            printf("event: disk guard held back %ld frame(s), %ld MB free\n", (long)p1, (long)p2);
            break;
        case EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE:
            printf("event: spill directory unusable (error %ld)\n", (long)p1);
            break;
        case EC_ZVDVBUFFER_PAUSE_WITHOUT_TIMECODE:
            printf("event: pause at run frame %ld without timecode: the resume is not exact\n", (long)p1);
            break;
        case EC_ERRORABORT:
            printf("event: the stream was aborted (0x%08lx)\n", (unsigned long)p1);
            break;
        default:
            break; // the graph's own (EC_CLOCK_CHANGED, ...)
        }
        pEvents->FreeEventParams(code, p1, p2);
    }
}

bool ReadStats(IZVDVBuffer4 *pBuffer, ZVDVBUFFER_STATS *pStats)
{
    pStats->cbSize = sizeof(*pStats); // the size this host knows; the filter fills that much
    return SUCCEEDED(pBuffer->GetStatistics(pStats));
}

// Pumps messages and reads the buffer's figures every 10 ms until done() says so;
// false when kStepLimitMs passed first.
template <typename Done> bool WaitUntil(IZVDVBuffer4 *pBuffer, ZVDVBUFFER_STATS *pStats, Done done)
{
    const ULONGLONG tEnd = GetTickCount64() + kStepLimitMs;
    for (;;) {
        PumpMessages();
        if (ReadStats(pBuffer, pStats) && done(*pStats))
            return true;
        if (GetTickCount64() > tEnd)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

IPin *FindPin(IBaseFilter *pFilter, PIN_DIRECTION want)
{
    IEnumPins *pEnum = nullptr;
    IPin *pFound = nullptr;
    if (SUCCEEDED(pFilter->EnumPins(&pEnum))) {
        IPin *pPin;
        while (!pFound && pEnum->Next(1, &pPin, nullptr) == S_OK) {
            PIN_DIRECTION dir;
            if (SUCCEEDED(pPin->QueryDirection(&dir)) && dir == want)
                pFound = pPin;
            else
                pPin->Release();
        }
        pEnum->Release();
    }
    return pFound;
}

HRESULT Connect(IGraphBuilder *pGraph, IBaseFilter *pFrom, IBaseFilter *pTo)
{
    IPin *pOut = FindPin(pFrom, PINDIR_OUTPUT);
    IPin *pIn = FindPin(pTo, PINDIR_INPUT);
    const HRESULT hr = pOut && pIn ? pGraph->ConnectDirect(pOut, pIn, nullptr) : E_UNEXPECTED;
    if (pOut)
        pOut->Release();
    if (pIn)
        pIn->Release();
    return hr;
}

#define CHECK(expr)                                                                                          \
    do {                                                                                                     \
        const HRESULT hrCheck_ = (expr);                                                                     \
        if (FAILED(hrCheck_)) {                                                                              \
            printf("failed: %s: 0x%08lx\n", #expr, (unsigned long)hrCheck_);                                 \
            return 2;                                                                                        \
        }                                                                                                    \
    } while (0)

int RunCapture(const wchar_t *pwszSpillPath)
{
    HWND hNotify = CreateNotifyWindow();
    if (!hNotify)
        return 2;

    // The graph and the three filters.
    IGraphBuilder *pGraph = nullptr;
    IMediaControl *pControl = nullptr;
    IMediaEventEx *pEvents = nullptr;
    CHECK(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                           (void **)&pGraph));
    CHECK(pGraph->QueryInterface(IID_IMediaControl, (void **)&pControl));
    CHECK(pGraph->QueryInterface(IID_IMediaEventEx, (void **)&pEvents));

    IZvDvSource *pDeck = nullptr;
    IBaseFilter *pDeckFilter = nullptr;
    CHECK(ZvCreateDvSource(IID_IZvDvSource, (void **)&pDeck));
    CHECK(pDeck->SetGeneratedClip(FALSE, kTapeFrames, 0)); // NTSC, starting at 00:00:00;00
    CHECK(pDeck->SetPace(ZV_DVPACE_REALTIME));
    CHECK(pDeck->SetPaceRate(120.0)); // a tape played four times faster than real time
    CHECK(pDeck->QueryInterface(IID_IBaseFilter, (void **)&pDeckFilter));

    IBaseFilter *pBufferFilter = nullptr;
    IZVDVBuffer4 *pBuffer = nullptr;
    CHECK(CoCreateInstance(CLSID_ZVDVBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                           (void **)&pBufferFilter));
    CHECK(pBufferFilter->QueryInterface(IID_IZVDVBuffer4, (void **)&pBuffer));
    // Where the spill files go (the default is d:\Default.dat), and who hears the end.
    CHECK(pBuffer->SetFileNameW(pwszSpillPath));
    CHECK(pBuffer->SetNotifyWindow(hNotify, WM_CAPTURE_ENDED));
    // This run keeps 64 MB free on the spill volume (the default is 1024 MB); the
    // registry is not touched.
    CHECK(pBuffer->SetRunSetting(L"SpillReserveMB", 64));
    LONG nReserveMB = 0;
    CHECK(pBuffer->GetRunSetting(L"SpillReserveMB", &nReserveMB));

    IZvDvSink *pConsumer = nullptr;
    IBaseFilter *pConsumerFilter = nullptr;
    CHECK(ZvCreateDvSink(IID_IZvDvSink, (void **)&pConsumer));
    CHECK(pConsumer->SetOutputFile(nullptr)); // count the frames only
    CHECK(pConsumer->QueryInterface(IID_IBaseFilter, (void **)&pConsumerFilter));

    CHECK(pGraph->AddFilter(pDeckFilter, L"Deck"));
    CHECK(pGraph->AddFilter(pBufferFilter, L"Zelvora DV Buffer"));
    CHECK(pGraph->AddFilter(pConsumerFilter, L"Consumer"));
    // Upstream first: the buffer's output offers the type its input accepted.
    CHECK(Connect(pGraph, pDeckFilter, pBufferFilter));
    CHECK(Connect(pGraph, pBufferFilter, pConsumerFilter));

    // Run. Every control call below returns at once; the buffer's threads do the work.
    printf("spill path %ls, reserve %ld MB\n", pwszSpillPath, (long)nReserveMB);
    CHECK(pControl->Run());
    ZVDVBUFFER_STATS st;
    ULONGLONG nStoredAtFirstDelivery = 0;
    bool bOk = true;

    // 1. Capture up to the pause point.
    bOk = bOk && WaitUntil(pBuffer, &st, [&](const ZVDVBUFFER_STATS &s) {
              if (s.nDelivered > 0 && nStoredAtFirstDelivery == 0)
                  nStoredAtFirstDelivery = s.nStored;
              return s.dwLastTimecode >= (DWORD)kPauseAt;
          });
    pBuffer->PauseCapture(); // the next frame's timecode becomes the pause point
    printf("pause after %08lu\n", (unsigned long)st.dwLastTimecode);

    // 2. Once a paused frame has come (it is counted as ignored), the pause point is set:
    //    rewind the deck to before it.
    bOk = bOk && WaitUntil(pBuffer, &st, [&](const ZVDVBUFFER_STATS &s) {
              if (s.nDelivered > 0 && nStoredAtFirstDelivery == 0)
                  nStoredAtFirstDelivery = s.nStored;
              return s.nIgnored > 0;
          });
    LONG nDeckFrames = 0, nDeckDropped = 0;
    pDeck->GetCounters(&nDeckFrames, &nDeckDropped);
    CHECK(pDeck->SeekToTimecode(kRewindTo));
    const LONG nDeckAtSeek = nDeckFrames;

    // 3. When the deck plays from the rewind point (two frames after the seek), resume:
    //    the buffer skips the frames before the pause point and stores from it on.
    bOk = bOk && WaitUntil(pBuffer, &st, [&](const ZVDVBUFFER_STATS &) {
              pDeck->GetCounters(&nDeckFrames, &nDeckDropped);
              return nDeckFrames >= nDeckAtSeek + 2;
          });
    pBuffer->ResumeCapture();
    printf("rewound to %08ld, resume\n", (long)kRewindTo);

    // 4. Stop capture at the tape's last frame; the backlog still drains to the consumer.
    bOk = bOk && WaitUntil(pBuffer, &st,
                           [&](const ZVDVBUFFER_STATS &s) { return s.dwLastTimecode >= (DWORD)kLastFrame; });
    pBuffer->StopCapture();
    printf("stop capture at %08lu\n", (unsigned long)st.dwLastTimecode);

    // 5. The end notification: every frame captured has left the buffer.
    bOk = bOk && WaitUntil(pBuffer, &st, [&](const ZVDVBUFFER_STATS &) { return g_nEndNotifications > 0; });
    ReadEvents(pEvents);

    // 6. Stop the graph: the figures are final now (the spill files are closed), and
    //    the events of the run have all been posted.
    pControl->Stop();
    ReadEvents(pEvents);
    ReadStats(pBuffer, &st);

    IAMDroppedFrames *pDropped = nullptr; // on the buffer filter itself, not on a pin
    long nDropped = -1, nNotDropped = -1;
    if (SUCCEEDED(pBufferFilter->QueryInterface(IID_IAMDroppedFrames, (void **)&pDropped))) {
        pDropped->GetNumDropped(&nDropped);
        pDropped->GetNumNotDropped(&nNotDropped);
        pDropped->Release();
    }
    LONG nConsumed = 0;
    LONGLONG cbConsumed = 0;
    BOOL bEnded = FALSE;
    pConsumer->GetCounters(&nConsumed, &cbConsumed, &bEnded);

    printf("offered %llu: stored %llu, skipped at the resume %llu, ignored while paused %llu\n", st.nOffered,
           st.nStored, st.nSkipped, st.nIgnored);
    printf(
        "lost: dropped %llu, write lost %llu, reserve lost %llu, discarded %llu; IAMDroppedFrames %ld/%ld\n",
        st.nDropped, st.nWriteLost, st.nReserveLost, st.nDiscarded, nDropped, nNotDropped);
    printf("delivered %llu, consumer got %ld, end notifications %d, timecode breaks %llu, spill files "
           "%llu/%llu\n",
           st.nDelivered, (long)nConsumed, g_nEndNotifications, st.nTimecodeBreaks, st.nFilesDeleted,
           st.nFilesCreated);
    printf("first frame delivered once %llu frames were stored\n", nStoredAtFirstDelivery);

    // Teardown: releasing the graph disconnects and releases the filters.
    pConsumerFilter->Release();
    pConsumer->Release();
    pBuffer->Release();
    pBufferFilter->Release();
    pDeckFilter->Release();
    pDeck->Release();
    pEvents->Release();
    pControl->Release();
    pGraph->Release();
    DestroyWindow(hNotify);

    const bool bNoLoss =
        st.nStored == (ULONGLONG)kTapeFrames && st.nDelivered == st.nStored && nConsumed == kTapeFrames &&
        st.nDropped + st.nWriteLost + st.nReserveLost + st.nDiscarded == 0 && nDropped == 0 &&
        st.nTimecodeBreaks == 0 && st.nSkipped > 0 && st.nFilesDeleted == st.nFilesCreated;
    if (!bOk)
        printf("result: a step did not finish within %lu ms\n", (unsigned long)kStepLimitMs);
    else if (g_nEndNotifications != 1)
        printf("result: %d end notifications, not one\n", g_nEndNotifications);
    else if (!bNoLoss)
        printf("result: frames lost or stored twice\n");
    else
        printf("result: every frame of the tape reached the consumer once\n");
    return bOk && g_nEndNotifications == 1 && bNoLoss ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    wchar_t wszSpill[MAX_PATH];
    if (argc > 1) {
        if (MultiByteToWideChar(CP_ACP, 0, argv[1], -1, wszSpill, MAX_PATH) == 0)
            return 2;
    } else {
        const DWORD n = GetTempPathW(MAX_PATH - 16, wszSpill);
        if (n == 0 || n >= MAX_PATH - 16)
            return 2;
        wcscat(wszSpill, L"zvguide.dat");
    }
    // A host thread of its own, with a message loop: an apartment thread is fine, the
    // buffer is registered with ThreadingModel "Both" and is never behind a proxy.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return 2;
    const int rc = RunCapture(wszSpill);
    CoUninitialize();
    return rc;
}
