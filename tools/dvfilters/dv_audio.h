// The audio of a 25 Mbit/s DV frame (IEC 61834 / SMPTE 314M) as PCM: the AAUX source
// pack's mode, and the samples taken out of the audio DIF blocks in playing order.
//
// Plain portable C++ (no Windows header).
//
// Layout: each DIF sequence has nine audio blocks, each of a 3-byte identifier, one
// 5-byte AAUX pack and 72 bytes of samples. The first half of the sequences carries
// channel 1 (or, in 12-bit mode, the first stereo pair), the second half channel 2 (or
// the second pair). 16-bit samples are big-endian, 36 to a block; 12-bit samples come in
// pairs of 3 bytes (high 8 bits of the left sample, high 8 bits of the right one, then
// their low nibbles), 24 pairs to a block. Sample n of a half is shuffled to
//   sequence (n / 3 + 2 * (n % 3)) % S,  block 3 * (n % 3) + (n % (9 * S)) / (3 * S),
//   slot n / (9 * S)
// where S is the number of sequences in a half (5 for 525/60, 6 for 625/50).
#pragma once

#include "dv_format.h"

#include <cstddef>
#include <cstdint>

namespace dvaudio {

struct AudioMode {
    int sampleRate = 0;       // 48000, 44100 or 32000
    int bitsPerSample = 0;    // 16 or 12 as stored (12-bit is handed out as 16-bit)
    int samples = 0;          // sample frames in this DV frame (AF_SIZE + the minimum)
    bool fourChannel = false; // 12-bit with a second stereo pair in the second half
};

inline bool operator==(const AudioMode &a, const AudioMode &b)
{
    return a.sampleRate == b.sampleRate && a.bitsPerSample == b.bitsPerSample;
}
inline bool operator!=(const AudioMode &a, const AudioMode &b)
{
    return !(a == b);
}

// The most sample frames a DV frame of either system can carry at 48 kHz (625/50: 1944
// slots, of which at most 1920 + 63 are named by AF_SIZE).
constexpr int kMaxSamplesPerFrame = 2048;

// Reads the AAUX source pack (0x50) of the frame's first half: sampling frequency (SMP),
// quantization (QU) and AF_SIZE. False when there is no such pack, or it names a mode
// this reader does not take (20-bit, a reserved frequency, a sample count out of range).
bool ReadAudioMode(const std::uint8_t *pFrame, std::size_t cbFrame, dvgen::DvSystem system, AudioMode *pMode);

// The frame's first stereo pair as interleaved 16-bit little-endian-in-memory samples
// (int16_t, left then right), mode.samples sample frames. 12-bit samples are expanded by
// the nonlinear table; the error codes (0x8000 in 16-bit, 0x800 in 12-bit) read as silence.
// pOut holds at least 2 * mode.samples values.
void ExtractStereo(const std::uint8_t *pFrame, dvgen::DvSystem system, const AudioMode &mode,
                   std::int16_t *pOut);

// One 12-bit nonlinear sample (its 12 bits in the low bits) as a 16-bit linear one; the
// error code 0x800 reads as silence.
std::int16_t Expand12To16(unsigned code12);

} // namespace dvaudio
