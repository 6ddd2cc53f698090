// dvgen: writes the synthetic DV clip to a raw .dv file.
//
//   dvgen [--pal] [--frames N] [--start HH:MM:SS:FF] [--break KIND:FRAME[:N]]...
//         [--tc-flags classic|ffmpeg|all-set|none] OUTPUT.dv
//   dvgen --help
//
// --break writes a timecode break at FRAME: "jump:FRAME:N" skips N labels, "repeat:FRAME"
// gives FRAME the label of the frame before, "back:FRAME:N" steps N labels back from the
// one expected. Several add up. --tc-flags picks the flag bits of the time code pack
// (classic, the default, keeps the output of earlier versions byte for byte).
#include "dv_clip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kUsage[] = "usage: dvgen [--pal] [--frames N] [--start HH:MM:SS:FF]\n"
                      "             [--break jump:FRAME:N|repeat:FRAME|back:FRAME:N]...\n"
                      "             [--tc-flags classic|ffmpeg|all-set|none] OUTPUT.dv\n"
                      "  --pal        625/50 frames (144000 bytes); default 525/60 (120000 bytes, --ntsc)\n"
                      "  --frames N   frames to write (default 300)\n"
                      "  --start TC   label of the first frame (default 00:00:00:00; 525/60 labels count\n"
                      "               drop-frame)\n"
                      "  --break ...  a timecode break at FRAME: skip N labels, repeat the one before, or\n"
                      "               step N labels back; several add up\n"
                      "  --tc-flags   the time code pack's flag bits beside its digits:\n"
                      "               classic  drop-frame and the four binary group bits set, colour frame\n"
                      "                        clear, on 625/50 too (the default; earlier versions' output)\n"
                      "               ffmpeg   as FFmpeg's DV muxer writes them: the binary group bits set,\n"
                      "                        drop-frame only on 525/60, colour frame clear\n"
                      "               all-set  colour frame, drop-frame and the binary group bits set\n"
                      "               none     every flag bit clear (on 525/60 the labels still count\n"
                      "                        drop-frame, against what the cleared flag says)\n"
                      "  --help       this text\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    dvgen::ClipOptions options;
    long frames = 300;
    const char *pOutput = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--pal") == 0) {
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
        } else if (std::strcmp(argv[i], "--tc-flags") == 0 && i + 1 < argc) {
            if (!dvgen::ParseTimecodeFlags(argv[++i], &options.tcFlags))
                return Usage();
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
