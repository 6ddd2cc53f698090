// Benchmark frames: 120000-byte frames that carry their own index and a checksum, so
// that every consumer (the benchmark's DirectShow sink, the limit pipelines and the
// native verifier behind the peer programs) checks order and content frame for frame.
//
// Shared by the Windows benchmark and the native frame tool: plain C++ with no platform
// header. Layout, as 64-bit little-endian words:
//   word 0       kFrameMagic << 32 | frame index
//   word 1       checksum: the sum of words 2.. plus the index
//   words 2..    body, a function of the index and the word position
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace zvbench {

constexpr uint32_t kFrameBytes = 120000; // one NTSC DV frame
constexpr size_t kFrameWords = kFrameBytes / 8;
constexpr uint64_t kFrameMagic = 0x5A564456u; // "ZVDV"
constexpr uint64_t kStep = 0xD1B54A32D192ED03ull;

inline uint64_t BodyStart(uint32_t index)
{
    return static_cast<uint64_t>(index) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
}

inline uint64_t BodyWord(uint64_t x0, size_t i)
{
    const uint64_t x = x0 + kStep * (i - 2);
    return x ^ (x >> 29);
}

// Writes frame `index` into p (kFrameBytes bytes, any alignment). Each word is a pure
// function of its position, so the loop has no carried state but the sum.
inline void FillFrame(unsigned char *p, uint32_t index)
{
    const uint64_t x0 = BodyStart(index);
    uint64_t sum = index;
    for (size_t i = 2; i < kFrameWords; ++i) {
        const uint64_t w = BodyWord(x0, i);
        memcpy(p + i * 8, &w, 8);
        sum += w;
    }
    const uint64_t head[2] = {kFrameMagic << 32 | index, sum};
    memcpy(p, head, sizeof head);
}

// Index of a frame whose magic is right, -1 otherwise.
inline int64_t FrameIndex(const unsigned char *p)
{
    uint64_t w0;
    memcpy(&w0, p, 8);
    if ((w0 >> 32) != kFrameMagic)
        return -1;
    return static_cast<int64_t>(w0 & 0xFFFFFFFFu);
}

// Only the header: stamps an index into a frame whose body is left as it is (the limit
// pipelines, which measure the I/O alone and check the index only).
inline void StampIndex(unsigned char *p, uint32_t index)
{
    const uint64_t w0 = kFrameMagic << 32 | index;
    memcpy(p, &w0, 8);
}

// A DV time code pack for frame `index` of a 29.97 fps tape from 00:00:00;00, in the
// drop-frame numbering (frame numbers 0 and 1 left out at each minute not divisible
// by 10): written at byte 86, the first pack of the first subcode block (header 0x13,
// frames, seconds, minutes, hours as BCD with their flag bits set), so that a reader of
// DV timecodes finds the frames in sequence. Bytes 86..90 lie in body words 10 and 11;
// the checksum is moved by the difference, so CheckFrame still holds.
inline void StampTimecode(unsigned char *p, uint32_t index)
{
    const uint32_t tens = index / 17982, rest = index % 17982; // 17982 frames per 10 minutes
    const uint32_t n = index + 18 * tens + (rest >= 2 ? 2 * ((rest - 2) / 1798) : 0);
    const uint32_t ff = n % 30, ss = n / 30 % 60, mm = n / 1800 % 60, hh = n / 108000 % 24;
    auto bcd = [](uint32_t v) { return static_cast<unsigned char>(v % 10 | (v / 10) << 4); };
    const unsigned char pack[5] = {
        0x13, static_cast<unsigned char>(bcd(ff) | 0x40), static_cast<unsigned char>(bcd(ss) | 0x80),
        static_cast<unsigned char>(bcd(mm) | 0x80), static_cast<unsigned char>(bcd(hh) | 0xC0)};
    uint64_t before[2], after[2], sum;
    memcpy(before, p + 80, 16);
    memcpy(p + 86, pack, sizeof pack);
    memcpy(after, p + 80, 16);
    memcpy(&sum, p + 8, 8);
    sum += (after[0] - before[0]) + (after[1] - before[1]);
    memcpy(p + 8, &sum, 8);
}

// Makes a frame's DIF blocks after the first read as a clean DV tape's: the section of
// every 80-byte block from the second on is video (its first byte 0x90) with an error
// status of 0 (the high four bits of its fourth byte), and no block carries packs, so a
// reader of the tape finds no recording start, date, audio change or damage, where the
// body's pseudo-random bytes would make it see a new recording or a damaged frame at
// almost every frame. The first block holds the header and the index, and stays as it is.
// The checksum is moved by the difference, so CheckFrame still holds.
inline void StampDvSections(unsigned char *p)
{
    uint64_t sum;
    memcpy(&sum, p + 8, 8);
    for (size_t b = 80; b + 80 <= kFrameBytes; b += 80) {
        uint64_t before, after;
        memcpy(&before, p + b, 8);
        p[b] = 0x90;
        p[b + 3] &= 0x0F;
        memcpy(&after, p + b, 8);
        sum += after - before;
    }
    memcpy(p + 8, &sum, 8);
}

// True when p holds frame `index` whole: magic and index, checksum over the body, and
// the first and last body words as the index gives them.
inline bool CheckFrame(const unsigned char *p, uint32_t index)
{
    if (FrameIndex(p) != static_cast<int64_t>(index))
        return false;
    // Four sums, so the additions do not wait for each other.
    uint64_t s0 = index, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 2;
    for (; i + 4 <= kFrameWords; i += 4) {
        uint64_t w[4];
        memcpy(w, p + i * 8, 32);
        s0 += w[0];
        s1 += w[1];
        s2 += w[2];
        s3 += w[3];
    }
    for (; i < kFrameWords; ++i) {
        uint64_t w;
        memcpy(&w, p + i * 8, 8);
        s0 += w;
    }
    const uint64_t sum = s0 + s1 + s2 + s3;
    uint64_t stored, first, last;
    memcpy(&stored, p + 8, 8);
    memcpy(&first, p + 16, 8);
    memcpy(&last, p + (kFrameWords - 1) * 8, 8);
    const uint64_t x0 = BodyStart(index);
    return stored == sum && first == BodyWord(x0, 2) && last == BodyWord(x0, kFrameWords - 1);
}

} // namespace zvbench
