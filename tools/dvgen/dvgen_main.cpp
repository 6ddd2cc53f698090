// dvgen: writes the synthetic DV clip to a raw .dv file.
//
//   dvgen [--pal] [--frames N] [--start HH:MM:SS:FF] [--break KIND:FRAME[:N]]...
//         [--tc-flags classic|ffmpeg|all-set|none] [the tape's record...] OUTPUT.dv
//   dvgen --help
//
// --break writes a timecode break at FRAME: "jump:FRAME:N" skips N labels, "repeat:FRAME"
// gives FRAME the label of the frame before, "back:FRAME:N" steps N labels back from the
// one expected. Several add up. --tc-flags picks the flag bits of the time code pack
// (classic, the default, keeps the output of earlier versions byte for byte).
//
// The tape's record, for tests of readers that find recordings and damage: recording
// date and time packs (--rec-time, --rec-time-at), recording start flags (--rec-start),
// audio mode and aspect changes (--audio-at, --aspect-at), concealed video blocks
// (--conceal), frames without audio packs (--no-audio-packs) and garbled subcode
// (--garble-subcode), at given frames (0-based). Without them the output is that of
// earlier versions, byte for byte.
#include "dv_clip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a command line into one set of clip options and streams the clip they describe, frame by
// frame, into a raw file with no header or index of its own. Arguments are read left to right,
// with the text of each value handed to the dvgen parsers, and the first one that fails ends the
// run with the usage text. Checks that depend on the chosen system wait until all arguments are
// read. Only then is the clip built from the finished options, the output opened, and a single
// buffer rendered and written once per frame. The exit status is 0 for success or help, 1 for a
// bad command line and 2 for a file error.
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
                      "The tape's record (FRAME is 0-based; RANGE is FRAME or FIRST-LAST; each may repeat):\n"
                      "  --rec-time YYYY-MM-DDTHH:MM:SS   recording date and time packs (VAUX 0x62/0x63 in\n"
                      "               every DIF sequence, copies in the subcode) from frame 0, advancing\n"
                      "               with the whole seconds of video (25 or 30000/1001 frames a second)\n"
                      "  --rec-time-at FRAME=YYYY-MM-DDTHH:MM:SS   from FRAME on the time restarts there (a\n"
                      "               jump; implies the packs, frame 0 then has them only with --rec-time)\n"
                      "  --rec-start FRAME   the recording start flag (REC ST 0 in the VAUX and AAUX source\n"
                      "               control packs) in that frame\n"
                      "  --audio-at FRAME=RATE,BITS[,CHANNELS]   audio mode from FRAME on: 48000,16 (the\n"
                      "               default), 44100,16, 32000,16, 32000,12 or 32000,12,4\n"
                      "  --aspect-at FRAME=4:3|16:9   aspect from FRAME on (VAUX source control DISP 000\n"
                      "               or 111; 4:3 is the default)\n"
                      "  --conceal RANGE=N   the first N video DIF blocks of each frame (1..1620) say an\n"
                      "               error was concealed (STA 0010)\n"
                      "  --no-audio-packs RANGE   no AAUX packs in those frames (every audio block's pack\n"
                      "               0xFF)\n"
                      "  --garble-subcode RANGE   time code packs with digits that are no BCD in DIF\n"
                      "               sequences 1 and up (the first sequence's stay readable)\n"
                      "  --help       this text\n";

// Returns the exit status for a bad command line, so that a failing branch in main can print the
// text and leave in one statement. It writes to stderr, which keeps stdout for the text that was
// asked for with --help.
int Usage()
{
    std::fputs(kUsage, stderr);
    return 1;
}

} // namespace

// Options that take a value match only when another argument follows. A trailing "--frames"
// therefore matches none of them, reaches the test for a leading '-' near the end of the chain and
// gives the usage text. The ++i in each such branch consumes the value, so it is not read again as
// an option or as the output name.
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
            // The default system can still be named explicitly; when both --pal and --ntsc are
            // given, the later one wins.
            options.system = dvgen::DvSystem::Ntsc;
        } else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
            char *pEnd = nullptr;
            frames = std::strtol(argv[++i], &pEnd, 10);
            // strtol leaves pEnd at the first character it did not use, so "12x" is refused for
            // its 'x'. An empty value or "0" yields 0 and fails the lower bound, as does "-5".
            if (*pEnd != '\0' || frames < 1)
                return Usage();
        } else if (std::strcmp(argv[i], "--start") == 0 && i + 1 < argc) {
            // Only the text is checked here, since --pal may still follow; whether the label
            // exists in the chosen system is tested after the loop. A repeated --start replaces
            // the earlier one, unlike the options below that append to a list.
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
        } else if (std::strcmp(argv[i], "--rec-time") == 0 && i + 1 < argc) {
            // No frame number is assigned here: the entry keeps the one FromFrame starts with,
            // whereas --rec-time-at reads its own from the argument.
            dvgen::FromFrame<dvgen::RecordingTime> e;
            if (!dvgen::ParseRecordingTime(argv[++i], &e.value))
                return Usage();
            options.bRecTime = true;
            options.recTimes.push_back(e);
        } else if (std::strcmp(argv[i], "--rec-time-at") == 0 && i + 1 < argc) {
            dvgen::FromFrame<dvgen::RecordingTime> e;
            std::string value;
            if (!dvgen::SplitFrameValue(argv[++i], &e.nFrame, &value) ||
                !dvgen::ParseRecordingTime(value.c_str(), &e.value))
                return Usage();
            // Either option switches the packs on, so --rec-time-at works without --rec-time.
            options.bRecTime = true;
            options.recTimes.push_back(e);
        } else if (std::strcmp(argv[i], "--rec-start") == 0 && i + 1 < argc) {
            dvgen::FrameRange r;
            // The range parser is reused for a single frame, so a range such as 5-7 parses but is
            // refused because its ends differ.
            if (!dvgen::ParseFrameRange(argv[++i], false, 0, 0, &r) || r.nLast != r.nFirst)
                return Usage();
            options.recStarts.push_back(r.nFirst);
        } else if (std::strcmp(argv[i], "--audio-at") == 0 && i + 1 < argc) {
            dvgen::FromFrame<dvgen::AudioMode> e;
            std::string value;
            if (!dvgen::SplitFrameValue(argv[++i], &e.nFrame, &value) ||
                !dvgen::ParseAudioMode(value.c_str(), &e.value))
                return Usage();
            options.audioModes.push_back(e);
        } else if (std::strcmp(argv[i], "--aspect-at") == 0 && i + 1 < argc) {
            dvgen::FromFrame<bool> e;
            std::string value;
            // The split must succeed before value is compared; the order of the || operands
            // ensures that.
            if (!dvgen::SplitFrameValue(argv[++i], &e.nFrame, &value) || (value != "4:3" && value != "16:9"))
                return Usage();
            // True stands for 16:9. The test above has left only two possible texts, so false can
            // only mean 4:3.
            e.value = value == "16:9";
            options.aspects.push_back(e);
        } else if (std::strcmp(argv[i], "--conceal") == 0 && i + 1 < argc) {
            dvgen::FrameRange r;
            // This is the one range option that needs "=N". The upper bound 1620 is 12 sequences
            // of 135 video blocks, the larger 625/50 frame, and it is the same for both systems
            // because the system may not be settled yet.
            if (!dvgen::ParseFrameRange(argv[++i], true, 1, 1620, &r))
                return Usage();
            options.concealed.push_back(r);
        } else if (std::strcmp(argv[i], "--no-audio-packs") == 0 && i + 1 < argc) {
            dvgen::FrameRange r;
            if (!dvgen::ParseFrameRange(argv[++i], false, 0, 0, &r))
                return Usage();
            options.noAudioPacks.push_back(r);
        } else if (std::strcmp(argv[i], "--garble-subcode") == 0 && i + 1 < argc) {
            dvgen::FrameRange r;
            if (!dvgen::ParseFrameRange(argv[++i], false, 0, 0, &r))
                return Usage();
            options.garbledSubcode.push_back(r);
        } else if (argv[i][0] == '-' || pOutput != nullptr) {
            // Reached by unknown options, by options lacking their value and by a second output
            // name. An output name that starts with '-' is refused too.
            return Usage();
        } else {
            pOutput = argv[i];
        }
    }
    // Needs the final system: 00:01:00:00 exists on 625/50 but is a dropped label on 525/60, while
    // 00:00:00:29 exists only on 525/60.
    if (pOutput == nullptr || !dvgen::IsValidTimecode(options.system, options.start))
        return Usage();

    const dvgen::DvClip clip(options);
    // Opening truncates an existing file, so it comes after all the argument checks. Binary mode
    // keeps bytes of value 0x0A from being expanded on Windows.
    std::FILE *pFile = std::fopen(pOutput, "wb");
    if (pFile == nullptr) {
        std::perror(pOutput);
        return 2;
    }
    std::vector<std::uint8_t> frame(clip.FrameBytes());
    for (long n = 0; n < frames; ++n) {
        clip.RenderFrame(n, frame.data());
        // A short count means the write failed. perror runs before fclose, which could change
        // errno, and the frames already written stay in the file.
        if (std::fwrite(frame.data(), 1, frame.size(), pFile) != frame.size()) {
            std::perror(pOutput);
            std::fclose(pFile);
            return 2;
        }
    }
    // Buffered data may reach the disk only at this point, so a full disk can show up here after
    // every fwrite has succeeded.
    if (std::fclose(pFile) != 0) {
        std::perror(pOutput);
        return 2;
    }
    return 0;
}
