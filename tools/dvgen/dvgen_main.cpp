// dvgen: writes the synthetic DV clip to a raw .dv file.
//
//   dvgen [--pal] [--frames N] [--start HH:MM:SS:FF] [--break KIND:FRAME[:N]]... OUTPUT.dv
//
// --break writes a timecode break at FRAME: "jump:FRAME:N" skips N labels, "repeat:FRAME"
// gives FRAME the label of the frame before, "back:FRAME:N" steps N labels back from the
// one expected. Several add up.
#include "dv_clip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: dvgen [--pal] [--frames N] [--start HH:MM:SS:FF] "
                         "[--break jump:FRAME:N|repeat:FRAME|back:FRAME:N]... OUTPUT.dv\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    dvgen::ClipOptions options;
    long frames = 300;
    const char *pOutput = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pal") == 0) {
            options.system = dvgen::DvSystem::Pal;
        } else if (std::strcmp(argv[i], "--ntsc") == 0) {
            options.system = dvgen::DvSystem::Ntsc;
        } else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
            char *pEnd = nullptr;
            frames = std::strtol(argv[++i], &pEnd, 10);
            if (*pEnd != '\0' || frames < 1)
                return Usage();
        } else if (std::strcmp(argv[i], "--start") == 0 && i + 1 < argc) {
            if (!dvgen::ParseTimecode(argv[++i], &options.start))
                return Usage();
        } else if (std::strcmp(argv[i], "--break") == 0 && i + 1 < argc) {
            dvgen::TimecodeBreak b;
            if (!dvgen::ParseTimecodeBreak(argv[++i], &b))
                return Usage();
            options.breaks.push_back(b);
        } else if (argv[i][0] == '-' || pOutput != nullptr) {
            return Usage();
        } else {
            pOutput = argv[i];
        }
    }
    if (pOutput == nullptr || !dvgen::IsValidTimecode(options.system, options.start))
        return Usage();

    const dvgen::DvClip clip(options);
    std::FILE *pFile = std::fopen(pOutput, "wb");
    if (pFile == nullptr) {
        std::perror(pOutput);
        return 2;
    }
    std::vector<std::uint8_t> frame(clip.FrameBytes());
    for (long n = 0; n < frames; ++n) {
        clip.RenderFrame(n, frame.data());
        if (std::fwrite(frame.data(), 1, frame.size(), pFile) != frame.size()) {
            std::perror(pOutput);
            std::fclose(pFile);
            return 2;
        }
    }
    if (std::fclose(pFile) != 0) {
        std::perror(pOutput);
        return 2;
    }
    return 0;
}
