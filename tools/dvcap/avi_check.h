// The host's read-back of an AVI output (the DV AVI writer's): every video chunk in file
// order, hashed as the sink hashes a frame, and, for type 2, every audio chunk compared
// with the audio of the DV frame beside it, taken out of that frame as the writer does
// from the AAUX packs and the audio blocks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dvcap {

struct AviReadBack {
    LONG nType = 0;                    // 1 (iavs) or 2 (vids + auds), from the header
    std::vector<std::uint64_t> hashes; // video chunks in file order (64-bit FNV-1a)
    LONG nRiffChunks = 0;              // 'AVI ' and 'AVIX' chunks
    LONG nAudioChunks = 0;             // type 2
    LONG nAudioMismatch = 0;           // audio chunks that are not their frame's audio
    LONG nFirstAudioMismatch = -1;     // frame index of the first
    LONG nAudioRate = 0;               // the file's sampling frequency (type 2)
};

// Reads the file; S_OK with the findings, or a failure and *pWhy in words (not an AVI
// file, a chunk running past the end of its RIFF chunk, a video chunk of the wrong size).
HRESULT ReadAviBack(const std::wstring &path, AviReadBack *pOut, std::string *pWhy);

struct CaptureReport;

// dvcap's use: reads r's output file back and puts its video chunks' hashes in place of
// the sink's list (so the frame check compares the file with the input), keeping the
// sink's start times of the frames the file holds; the audio and the read's failure go
// to r's AVI fields (and the run's result).
void ReadAviOutput(LONG nType, CaptureReport *r);
// The summary's lines about the AVI output: the file, its frames and size, the audio.
std::vector<std::pair<std::string, std::string>> AviSummaryLines(const CaptureReport &r);

} // namespace dvcap
