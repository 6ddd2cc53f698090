// zvbench_dvfile: the DV tools' file writers under Wine, side by side.
//
//   zvbench_dvfile DIR FRAMES KIND     KIND: dv (the raw DV sink), avi1 or avi2 (the DV
//                                      AVI writer, type 1 or 2)
//
// A DV source plays a raw 525/60 file of FRAMES frames (made once in DIR from the
// generated clip, kept for the next runs) as fast as the graph takes frames, into the
// writer, whose file goes to DIR too and is deleted afterwards. Prints key=value lines:
// frames, seconds (Run to the writer's end event), fps, mbps (DV bytes a second, 10^6),
// file_bytes. The writers' own write pattern is what differs: the raw sink makes one
// WriteFile per frame, the AVI writer one per 1 MB of gathered chunks.
#include "dv_clip.h"
#include "dv_filters.h"

#include "base/comptr.h"

#include <control.h>
#include <dshow.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using zv::ComPtr;

namespace {

std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// The input clip, made once: FRAMES frames of the generated 525/60 clip.
bool MakeInput(const std::wstring &path, long frames)
{
    WIN32_FILE_ATTRIBUTE_DATA fa;
    const ULONGLONG want = static_cast<ULONGLONG>(frames) * dvgen::kNtscFrameBytes;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &fa) &&
        ((static_cast<ULONGLONG>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow) == want)
        return true;
    const dvgen::DvClip clip(dvgen::ClipOptions{dvgen::DvSystem::Ntsc, {1, 0, 0, 0}});
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    std::vector<BYTE> frame(clip.FrameBytes());
    bool ok = true;
    for (long n = 0; n < frames && ok; ++n) {
        clip.RenderFrame(n, frame.data());
        DWORD w = 0;
        ok = WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), &w, nullptr) && w == frame.size();
    }
    CloseHandle(h);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: zvbench_dvfile DIR FRAMES dv|avi1|avi2\n");
        return 2;
    }
    const std::string dir = std::string("Z:") + argv[1];
    const long frames = atol(argv[2]);
    const std::string kind = argv[3];
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::wstring input = Wide(dir + "\\dvfile-input.dv");
    const std::wstring output = Wide(dir + "\\dvfile-out." + (kind == "dv" ? "dv" : "avi"));
    if (!MakeInput(input, frames)) {
        fprintf(stderr, "cannot make the input clip\n");
        return 2;
    }
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> src, sinkFilter;
    ComPtr<IZvDvSource> source;
    ComPtr<IZvDvSink> sink;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  graph.AssignVoid());
    if (SUCCEEDED(hr))
        hr = ZvCreateDvSource(IID_IZvDvSource, source.AssignVoid());
    if (SUCCEEDED(hr))
        hr = kind == "dv" ? ZvCreateDvSink(IID_IZvDvSink, sink.AssignVoid())
                          : ZvCreateDvAviWriter(IID_IZvDvSink, sink.AssignVoid());
    if (SUCCEEDED(hr) && kind != "dv") {
        ComPtr<IZvDvAviWriter> avi;
        hr = sink->QueryInterface(IID_IZvDvAviWriter, avi.AssignVoid());
        if (SUCCEEDED(hr))
            hr = avi->SetAviType(kind == "avi1" ? 1 : 2);
    }
    if (SUCCEEDED(hr))
        hr = source->SetInputFile(input.c_str());
    if (SUCCEEDED(hr))
        hr = source->SetPace(ZV_DVPACE_FAST);
    if (SUCCEEDED(hr))
        hr = sink->SetOutputFile(output.c_str());
    if (SUCCEEDED(hr))
        hr = source->QueryInterface(IID_IBaseFilter, src.AssignVoid());
    if (SUCCEEDED(hr))
        hr = sink->QueryInterface(IID_IBaseFilter, sinkFilter.AssignVoid());
    if (SUCCEEDED(hr))
        hr = graph->AddFilter(src.Get(), L"DV source");
    if (SUCCEEDED(hr))
        hr = graph->AddFilter(sinkFilter.Get(), L"writer");
    ComPtr<IPin> out, in;
    ComPtr<IEnumPins> e;
    if (SUCCEEDED(hr) && SUCCEEDED(src->EnumPins(&e)))
        e->Next(1, &out, nullptr);
    e.Reset();
    if (SUCCEEDED(hr) && SUCCEEDED(sinkFilter->EnumPins(&e)))
        e->Next(1, &in, nullptr);
    if (SUCCEEDED(hr))
        hr = graph->ConnectDirect(out.Get(), in.Get(), nullptr);
    ComPtr<IMediaControl> control;
    if (SUCCEEDED(hr))
        hr = graph->QueryInterface(IID_IMediaControl, control.AssignVoid());
    HANDLE hEnd = nullptr;
    if (SUCCEEDED(hr))
        hr = sink->GetEndEvent(&hEnd);
    if (FAILED(hr)) {
        fprintf(stderr, "graph: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }
    const double t0 = Now();
    hr = control->Run();
    const bool ended = SUCCEEDED(hr) && WaitForSingleObject(hEnd, 600000) == WAIT_OBJECT_0;
    const double t1 = Now();
    control->Stop();
    LONG n = 0;
    LONGLONG cb = 0;
    BOOL bEnded = FALSE;
    sink->GetCounters(&n, &cb, &bEnded);
    WIN32_FILE_ATTRIBUTE_DATA fa;
    ULONGLONG fileBytes = 0;
    if (GetFileAttributesExW(output.c_str(), GetFileExInfoStandard, &fa))
        fileBytes = (static_cast<ULONGLONG>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;
    const double s = t1 - t0;
    printf("frames=%ld\nseconds=%.4f\nfps=%.1f\nmbps=%.1f\nfile_bytes=%llu\nok=%d\n", n, s, n / s,
           n * static_cast<double>(dvgen::kNtscFrameBytes) / 1e6 / s, fileBytes,
           ended && n == frames ? 1 : 0);
    DeleteFileW(output.c_str());
    CoUninitialize();
    return ended && n == frames ? 0 : 1;
}
