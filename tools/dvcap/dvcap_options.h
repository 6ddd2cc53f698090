// The capture host's options: what dvcap's command line sets, and what the scenario
// tests fill in directly. Parsing and the help text live here so that both the program
// and the tests use one definition of every option and its default.
#pragma once

#include "ZVDVBuffer.h"

#include <windows.h>

#include <string>
#include <vector>

namespace dvcap {

// A position on the tape: a timecode ("HH:MM:SS:FF", packed as the buffer filter packs
// it) or a frame number counted from the first frame of the source.
struct TapePosition {
    bool bSet = false;
    bool bTimecode = false;
    LONG nPackedTimecode = 0; // when bTimecode
    LONG nFrame = 0;          // otherwise
};

// dvcap's RAM tier without --ram: 256 MB in a 64-bit host, 64 MB in a 32-bit one, whose
// address space also holds the graph, the DV tools' buffers and the spill halves.
#ifdef _WIN64
constexpr LONG kDefaultRamTierMB = 256;
#else
constexpr LONG kDefaultRamTierMB = 64;
#endif
// The largest --ram dvcap takes (1 TB); the module caps it further to what it can hold.
constexpr LONG kMaxRamTierMB = 1048576;

struct CaptureOptions {
    // Source: a raw DV file, or the generated clip.
    std::wstring inputFile;  // empty: the generated clip
    bool bPal = false;       // generated clip: 625/50 instead of 525/60
    LONG nFrames = 900;      // generated clip length; 0: endless
    LONG nStartTimecode = 0; // generated clip: label of its first frame (packed)
    bool bFast = false;      // source as fast as the graph takes frames
    double dSourceFps = 0;   // real-time pace at this rate instead of the stream's; <= 0: the stream's

    // Consumer: the DV file sink.
    std::wstring outputFile; // empty: dvcap-out.dv in the current directory
    bool bNoOutput = false;  // write no file: the sink only counts and hashes
    // --format: "dv" (raw DV, the DV sink), "avi1" or "avi2" (the DV AVI writer);
    // empty: from the output's extension (.avi: avi2, otherwise dv).
    std::wstring outputFormat;
    // --split: one output file per part of the tape, cut where the buffer's segments
    // begin for one of dwSplitOn's reasons (ZVDVBUFFER_SEGMENT_* bits; the run's start
    // always begins the first file), named from the output's base and the part's
    // recording date and time, else its segment index.
    bool bSplit = false;
    DWORD dwSplitOn = ZVDVBUFFER_SEGMENT_REC_START | ZVDVBUFFER_SEGMENT_DATETIME;
    double dSinkFps = 0;  // <= 0: no rate limit
    LONG nStallEvery = 0; // a stall before every N-th frame (0: none)
    LONG nStallMs = 0;

    // The buffer filter.
    std::wstring spillPath; // spill base path; empty: one of the run's own in the temp directory
    // The buffer's "SpillReserveMB" and "SpillLimitMB" for this run (set on the buffer
    // object, never in the registry); -1: the buffer's own (the host's key, else its
    // default).
    LONG nSpillReserveMB = -1;
    LONG nSpillLimitMB = -1;
    // The buffer's RAM tier for this run ("RamTierMB", MB of 2^20 bytes, set on the
    // buffer object): frames that fit reach the consumer from memory and touch no spill
    // file. 0: none (every frame through spill files). bRamGiven: --ram was on the
    // command line, so a module that has no RAM tier fails the run (exit status 2)
    // instead of running without one.
    LONG nRamTierMB = kDefaultRamTierMB;
    bool bRamGiven = false;
    // Run even where the spill directory does not exist or the free space is not above
    // the reserve (every frame that reaches the spill side is then lost); else such a
    // run is refused before it starts.
    bool bForce = false;

    // Steering.
    TapePosition pauseAt;     // PauseCapture when the source reaches it
    TapePosition rewindTo;    // then rewind the source here and ResumeCapture
    bool bNoRewind = false;   // after the pause, ResumeCapture without rewinding the source
    LONG nStopAfter = 0;      // StopCapture once this many frames are stored (0: off)
    TapePosition stopAt;      // StopCapture when the source reaches it
    LONG nTimeoutSeconds = 0; // whole run; 0: worked out from the clip

    // Reporting.
    std::wstring chartFile;  // empty: the output file's name with .svg
    std::wstring reportFile; // JSON report of the run; empty: none
    bool bQuiet = false;     // no progress line
    bool bHelp = false;

    // The buffer's property frame open during the run (--properties; needs a display).
    bool bProperties = false;
};

// One option of the command line. ParseCommandLine and HelpText are both built from
// OptionTable(), so an option the parser takes is always in the help and the other way
// round.
struct OptionEntry {
    const wchar_t *pszSection; // the help's heading it stands under
    const wchar_t *names[3];   // the option and its aliases ("--quiet", "-q"); null-padded
    const wchar_t *pszArg;     // its argument's name in the help ("FILE", "N", "TC"); null: a switch
    const wchar_t *pszHelp;    // lines separated by '\n'
    const wchar_t *pszError;   // the message for a missing or malformed argument (null for a switch)
    // Stores the argument (null for a switch) in *pOptions; false when it is malformed.
    bool (*pfnStore)(const wchar_t *pValue, CaptureOptions *pOptions);
};

// Every option, in the order of the help.
const std::vector<OptionEntry> &OptionTable();
// The option as the help's first column shows it: "--quiet, -q", "--input FILE".
std::wstring OptionLabel(const OptionEntry &entry);

// Parses argv[1..argc-1]. False with a message in *pError on any unknown option, missing
// value or malformed number or timecode.
bool ParseCommandLine(int argc, wchar_t **argv, CaptureOptions *pOptions, std::wstring *pError);

// "HH:MM:SS:FF" (also ';' or '.') or a plain frame number.
bool ParseTapePosition(const wchar_t *pText, TapePosition *pPos);

// The --help text: every option with its default.
std::wstring HelpText();

// The paths the run will use once defaults are filled in. Without a spill path, each
// call gives a new one: <temp>\dvcap-spill-<process id>-<clock>-<n>.dat.
std::wstring EffectiveOutputFile(const CaptureOptions &o);
std::wstring EffectiveSpillPath(const CaptureOptions &o);
std::wstring EffectiveChartFile(const CaptureOptions &o);
// The AVI type the output is written as: 0 (raw DV), 1 or 2.
LONG EffectiveAviType(const CaptureOptions &o);

// --split-on's words (rec-start, datetime, timecode, audio, aspect, system, all) as
// ZVDVBUFFER_SEGMENT_* bits; false for an unknown word or an empty list.
bool ParseSplitReasons(const wchar_t *pText, DWORD *pdwReasons);

// Packed timecode <-> text.
std::wstring FormatPackedTimecode(LONG nPacked);

// The host's messages, summary and JSON report are UTF-8: a wide text in UTF-8 (ASCII
// as it is), and an HRESULT as "0x8007000e".
std::string Narrow(const std::wstring &w);
std::string Hex(HRESULT hr);

} // namespace dvcap
