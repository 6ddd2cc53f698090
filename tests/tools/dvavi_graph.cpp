// dvavi_graph: the DV AVI writer in a real Wine graph, for the checks by outside tools
// (avi_writer_test.sh runs ffprobe and ffmpeg on what it writes).
//
//   dvavi_graph write --type 1|2 [--riff BYTES] (--gen ntsc|pal FRAMES | --input IN.dv) OUT.avi
//       DV source (fast pace) -> DV AVI writer; runs until the graph's EC_COMPLETE or an
//       EC_ERRORABORT and prints the writer's counters as key=value lines.
//   dvavi_graph make12 IN.dv OUT.dv
//       Rewrites every frame's audio as 12-bit 32 kHz four-channel audio (a known
//       pattern of 12-bit codes in both pairs), for the 12-bit path of the writer.
#include "dv_audio.h"
#include "dv_filters.h"
#include "dv_format.h"

#include "base/comptr.h"

#include <control.h>
#include <dshow.h>
#include <evcode.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using zv::ComPtr;

namespace {

// Maps each byte to the character of the same value, without a code page. The cast through
// unsigned char keeps 0xE9 at 0x00E9; a signed char would be extended to 0xFFE9.
std::wstring Wide(const char *s)
{
    std::wstring w;
    while (*s)
        w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*s++)));
    return w;
}

// Returns 2 when arguments or setup fail, 0 when the graph completed or aborted with an error, and
// 3 when neither came in time. An abort counts as a result: the caller reads it from the
// errorabort line.
int Write(int argc, char **argv)
{
    LONG type = 2;
    LONGLONG riff = 0;
    const char *input = nullptr, *output = nullptr;
    bool gen = false, genPal = false;
    LONG genFrames = 0;
    // argv[1] is the command itself. An argument that matches no option is the output name, and
    // the last such argument wins.
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "--type") && i + 1 < argc)
            type = atol(argv[++i]);
        else if (!strcmp(argv[i], "--riff") && i + 1 < argc)
            riff = _atoi64(argv[++i]);
        else if (!strcmp(argv[i], "--gen") && i + 2 < argc) {
            gen = true;
            genPal = !strcmp(argv[++i], "pal");
            genFrames = atol(argv[++i]);
        } else if (!strcmp(argv[i], "--input") && i + 1 < argc)
            input = argv[++i];
        else
            output = argv[i];
    }
    // With both --gen and --input given, the generated clip is used.
    if (!output || (!gen && !input)) {
        fprintf(stderr, "usage: dvavi_graph write --type 1|2 [--riff BYTES] (--gen ntsc|pal N | --input "
                        "IN.dv) OUT.avi\n");
        return 2;
    }
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> src, writer;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  graph.AssignVoid());
    if (SUCCEEDED(hr))
        hr = ZvCreateDvSource(IID_IBaseFilter, src.AssignVoid());
    if (SUCCEEDED(hr))
        hr = ZvCreateDvAviWriter(IID_IBaseFilter, writer.AssignVoid());
    if (FAILED(hr)) {
        fprintf(stderr, "cannot create the graph: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }
    ComPtr<IZvDvSource> source;
    ComPtr<IZvDvAviWriter> avi;
    ComPtr<IFileSinkFilter> sink;
    src.As(std::addressof(source));
    writer.As(std::addressof(avi));
    writer.As(std::addressof(sink));
    hr = gen ? source->SetGeneratedClip(genPal, genFrames, 1000000)
             : source->SetInputFile(Wide(input).c_str());
    if (FAILED(hr)) {
        fprintf(stderr, "source: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }
    source->SetPace(ZV_DVPACE_FAST);
    // Each step stores its result in hr and the chain stops at the first failure, so the code
    // printed is that of the step that failed. Without --riff the limit passed is 0.
    if (FAILED(hr = avi->SetAviType(type)) || FAILED(hr = avi->SetRiffLimit(riff)) ||
        FAILED(hr = sink->SetFileName(Wide(output).c_str(), nullptr))) {
        fprintf(stderr, "writer settings: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }
    graph->AddFilter(src.Get(), L"DV source");
    graph->AddFilter(writer.Get(), L"DV AVI writer");
    ComPtr<IPin> out, in;
    ComPtr<IEnumPins> e;
    src->EnumPins(&e);
    // The first pin each filter lists is taken as the one to connect.
    e->Next(1, &out, nullptr);
    e.Reset();
    writer->EnumPins(&e);
    e->Next(1, &in, nullptr);
    // ConnectDirect puts no other filter between the two, so the writer gets the source's own
    // samples or the connection fails.
    if (FAILED(hr = graph->ConnectDirect(out.Get(), in.Get(), nullptr))) {
        fprintf(stderr, "connect: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    graph->QueryInterface(IID_IMediaControl, control.AssignVoid());
    graph->QueryInterface(IID_IMediaEventEx, events.AssignVoid());
    hr = control->Run();
    if (FAILED(hr)) {
        fprintf(stderr, "run: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }
    // Until the graph completes (the writer is its only renderer) or aborts.
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    bool complete = false;
    HRESULT hrAbort = S_OK;
    // Ten minutes in all. GetEvent waits at most 500 ms at a time, so the limit is noticed soon
    // after it passes even when no event comes.
    const ULONGLONG deadline = GetTickCount64() + 600000;
    while (GetTickCount64() < deadline) {
        if (events->GetEvent(&code, &p1, &p2, 500) != S_OK)
            continue;
        // Events can carry allocated parameters, so each one fetched is freed, whatever its code.
        // For EC_ERRORABORT p1 is a plain HRESULT and can still be read afterwards.
        events->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE) {
            complete = true;
            break;
        }
        if (code == EC_ERRORABORT) {
            hrAbort = static_cast<HRESULT>(p1);
            break;
        }
    }
    // Stopped before the counters are read, and on each way out of the loop, so an abort or a
    // time-out still prints the full set of lines.
    control->Stop();
    ZvDvAviCounters c{};
    c.cbSize = sizeof c;
    avi->GetCounters(&c);
    printf("complete=%d\nerrorabort=0x%08lx\nwritten=%lld\nnot_written=%lld\nbytes=%lld\nriffs=%ld\n"
           "mode_changes=%ld\nsilent_audio=%lld\nsample_rate=%ld\nerror=0x%08lx\nended=%d\n",
           complete ? 1 : 0, static_cast<unsigned long>(hrAbort), c.nFramesWritten, c.nFramesNotWritten,
           c.cbFile, c.nRiffChunks, c.nAudioModeChanges, c.nSilentAudioFrames, c.nAudioSampleRate,
           static_cast<unsigned long>(c.hrError), c.bEnded ? 1 : 0);
    LONG delivered = 0, dropped = 0;
    source->GetCounters(&delivered, &dropped);
    printf("delivered=%ld\n", delivered);
    return complete || FAILED(hrAbort) ? 0 : 3;
}

// 12-bit code k of the test pattern for pair `pair`, channel `ch`, at sample frame n of
// the stream: a ramp through all 4096 codes, different per channel.
unsigned Code12(long long n, int pair, int ch)
{
    // The step of 7 is odd, so 4096 sample frames in a row meet each code once. Example: n = 600,
    // pair 1, channel 1 gives 4200 + 1000 + 2048 = 7248, which the mask turns into 3152.
    return static_cast<unsigned>((n * 7 + pair * 1000 + ch * 2048) & 0xFFF);
}

int Make12(const char *in, const char *out)
{
    FILE *fi = fopen(in, "rb");
    FILE *fo = fopen(out, "wb");
    if (!fi || !fo) {
        fprintf(stderr, "cannot open files\n");
        return 2;
    }
    // Sized for the larger of the two systems and reused for each frame.
    std::vector<unsigned char> frame(dvgen::kPalFrameBytes);
    long long sampleFrame = 0;
    for (long n = 0;; ++n) {
        // The header comes first because the frame size depends on the system it names. The end of
        // the file is normally met here.
        if (fread(frame.data(), 1, 4, fi) != 4)
            break;
        dvgen::DvSystem s;
        if (!dvgen::HeaderSystem(frame.data(), 4, &s))
            return 2;
        const size_t cb = dvgen::FrameBytes(s);
        // An incomplete last frame is left out of the output; the run still succeeds.
        if (fread(frame.data() + 4, 1, cb - 4, fi) != cb - 4)
            break;
        // The first half of the sequences holds pair 0 and the second half pair 1.
        const int seqs = dvgen::SequenceCount(s), half = seqs / 2;
        const bool pal = s == dvgen::DvSystem::Pal;
        // 32 kHz: 1280 sample frames a frame (625/50), 1067 or 1068 (525/60).
        const long long due = pal ? (n + 1) * 1280 : ((n + 1) * 32000 * 1001 + 15000) / 30000;
        const int samples = static_cast<int>(due - sampleFrame);
        // The pack stores the sample count as an excess over a fixed minimum: 1280 - 1264 = 16 for
        // 625/50.
        const int afSize = samples - (pal ? 1264 : 1053);
        for (int seq = 0; seq < seqs; ++seq)
            for (int a = 0; a < 9; ++a) {
                unsigned char *b = frame.data() + dvgen::BlockOffset(seq, dvgen::AudioBlockIndex(a));
                // Blocks with other packs keep them; only the source pack describes the audio
                // format. Bits outside the rewritten fields are kept in b[5] and b[7].
                if (b[3] == dvgen::kPackAauxSource) {
                    b[4] = static_cast<unsigned char>(0x80 | afSize); // LF 1: unlocked
                    b[5] = static_cast<unsigned char>(0x20 | (b[5] & 0x0F) | 0x00);
                    b[7] = static_cast<unsigned char>((b[7] & 0xC0) | (2 << 3) | 1); // 32 kHz, 12 bit
                }
                // Clears the old audio after the 3 ID and 5 pack bytes. Slots the pattern does not
                // reach stay zero.
                memset(b + 8, 0, 72);
            }
        const int perSlot = 9 * half;
        for (int k = 0; k < samples; ++k) {
            // DV spreads neighbouring samples over sequences and blocks, so that one damaged block
            // does not take out a run of them. In 625/50 (half = 6, perSlot = 54), sample frame
            // 100 goes to sequence (33 + 2) % 6 = 5, block 3 + 46 / 18 = 5 and slot 1, three bytes
            // into the audio data; pair 1 uses sequence 11.
            const int seq = (k / 3 + 2 * (k % 3)) % half;
            const int block = 3 * (k % 3) + (k % perSlot) / (3 * half);
            const int slot = k / perSlot;
            for (int pair = 0; pair < 2; ++pair) {
                unsigned char *p = frame.data() +
                                   dvgen::BlockOffset(seq + pair * half, dvgen::AudioBlockIndex(block)) + 8 +
                                   3 * slot;
                const unsigned l = Code12(sampleFrame + k, pair, 0), r = Code12(sampleFrame + k, pair, 1);
                // Two 12-bit codes share three bytes, the high eight bits of each first and then
                // both low nibbles: 0xABC and 0x123 become AB 12 C3.
                p[0] = static_cast<unsigned char>(l >> 4);
                p[1] = static_cast<unsigned char>(r >> 4);
                p[2] = static_cast<unsigned char>((l & 0x0F) << 4 | (r & 0x0F));
            }
        }
        // Carried over to the next frame, so the ramp runs on and does not restart with each
        // frame.
        sampleFrame += samples;
        fwrite(frame.data(), 1, cb, fo);
    }
    fclose(fi);
    fclose(fo);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Stays 2 for an unknown command or a wrong number of make12 arguments.
    int rc = 2;
    if (argc >= 2 && !strcmp(argv[1], "write"))
        rc = Write(argc, argv);
    else if (argc == 4 && !strcmp(argv[1], "make12"))
        rc = Make12(argv[2], argv[3]);
    else
        fprintf(stderr, "usage: dvavi_graph write ... | make12 IN.dv OUT.dv\n");
    // Write has returned by now and its ComPtrs are gone, so the interfaces were released while
    // COM was still up.
    CoUninitialize();
    return rc;
}
