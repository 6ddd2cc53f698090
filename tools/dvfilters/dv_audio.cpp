#include "dv_audio.h"

#include <algorithm>
#include <vector>

namespace dvaudio {

namespace {

// The fewest sample frames a frame holds at each frequency; AF_SIZE counts from these.
int MinSamples(dvgen::DvSystem s, int rate)
{
    const bool pal = s == dvgen::DvSystem::Pal;
    switch (rate) {
    case 48000:
        return pal ? 1896 : 1580;
    case 44100:
        return pal ? 1742 : 1452;
    case 32000:
        return pal ? 1264 : 1053;
    default:
        return 0;
    }
}

// Byte offset, within the frame, of slot `slot` of audio block `block` of sequence `seq`.
std::size_t SlotBase(int seq, int block)
{
    return dvgen::BlockOffset(seq, dvgen::AudioBlockIndex(block)) + 8;
}

} // namespace

bool ReadAudioMode(const std::uint8_t *pFrame, std::size_t cbFrame, dvgen::DvSystem system, AudioMode *pMode)
{
    if (!pFrame || cbFrame < dvgen::FrameBytes(system))
        return false;
    const int half = dvgen::SequenceCount(system) / 2;
    const std::uint8_t *p = dvgen::FindAauxPack(pFrame, 0, half, dvgen::kPackAauxSource);
    if (!p)
        return false;
    // PC1: LF (bit 7), AF_SIZE (bits 0-5). PC2: CHN (bits 5-6), PA, AUDIO MODE.
    // PC4: EF, TC, SMP (bits 3-5), QU (bits 0-2).
    const int afSize = p[1] & 0x3F;
    const int chn = (p[2] >> 5) & 0x03;
    const int smp = (p[4] >> 3) & 0x07;
    const int qu = p[4] & 0x07;
    static const int rates[] = {48000, 44100, 32000};
    if (smp > 2 || qu > 1)
        return false;
    AudioMode m;
    m.sampleRate = rates[smp];
    m.bitsPerSample = qu == 0 ? 16 : 12;
    m.samples = MinSamples(system, m.sampleRate) + afSize;
    m.fourChannel = qu == 1 && chn == 1;
    // The slots of one half: 36 (16-bit) or 24 (12-bit pairs) per block.
    const int slots = 9 * half * (qu == 0 ? 36 : 24);
    if (m.samples > slots || m.samples > kMaxSamplesPerFrame)
        return false;
    if (pMode)
        *pMode = m;
    return true;
}

std::int16_t Expand12To16(unsigned code12)
{
    // Positive codes: segments of 256 codes; the first two are linear, each further one
    // doubles the step. Negative codes mirror them in ones' complement (~x maps to ~f(x)).
    auto positive = [](int x) -> int {
        const int seg = x >> 8;
        if (seg < 2)
            return x;
        return (x - (seg - 1) * 256) << (seg - 1);
    };
    if ((code12 & 0xFFF) == 0x800)
        return 0; // the error code: no valid sample
    const int v =
        (code12 & 0x800) ? static_cast<int>(code12 & 0xFFF) - 4096 : static_cast<int>(code12 & 0x7FF);
    const int y = v >= 0 ? positive(v) : ~positive(~v);
    return static_cast<std::int16_t>(y);
}

namespace {

// Byte offset in the frame of sample n's slot in the first half, for every n a half can
// hold: the shuffling worked out once per system and sample width.
struct SlotTable {
    std::vector<std::uint32_t> offsets;
    SlotTable(dvgen::DvSystem system, int bytesPerSlot)
    {
        const int half = dvgen::SequenceCount(system) / 2;
        const int perSlot = 9 * half; // samples of one half per slot position
        const int slots = bytesPerSlot == 2 ? 36 : 24;
        offsets.resize(static_cast<std::size_t>(perSlot * slots));
        for (int n = 0; n < perSlot * slots; ++n) {
            const int seq = (n / 3 + 2 * (n % 3)) % half;
            const int block = 3 * (n % 3) + (n % perSlot) / (3 * half);
            const int slot = n / perSlot;
            offsets[static_cast<std::size_t>(n)] =
                static_cast<std::uint32_t>(SlotBase(seq, block) + bytesPerSlot * slot);
        }
    }
};

const std::vector<std::uint32_t> &Slots(dvgen::DvSystem system, int bits)
{
    static const SlotTable ntsc16(dvgen::DvSystem::Ntsc, 2), pal16(dvgen::DvSystem::Pal, 2),
        ntsc12(dvgen::DvSystem::Ntsc, 3), pal12(dvgen::DvSystem::Pal, 3);
    const bool pal = system == dvgen::DvSystem::Pal;
    return (bits == 16 ? (pal ? pal16 : ntsc16) : (pal ? pal12 : ntsc12)).offsets;
}

} // namespace

void ExtractStereo(const std::uint8_t *pFrame, dvgen::DvSystem system, const AudioMode &mode,
                   std::int16_t *pOut)
{
    const std::vector<std::uint32_t> &slots = Slots(system, mode.bitsPerSample);
    const std::size_t second =
        static_cast<std::size_t>(dvgen::SequenceCount(system) / 2) * dvgen::kSequenceBytes;
    const int samples = std::min(mode.samples, static_cast<int>(slots.size()));
    for (int n = 0; n < samples; ++n) {
        const std::uint8_t *s = pFrame + slots[static_cast<std::size_t>(n)];
        if (mode.bitsPerSample == 16) {
            for (int ch = 0; ch < 2; ++ch, s += second) {
                const unsigned raw = static_cast<unsigned>(s[0]) << 8 | s[1];
                pOut[2 * n + ch] = raw == 0x8000 ? 0 : static_cast<std::int16_t>(raw);
            }
        } else {
            const unsigned l = static_cast<unsigned>(s[0]) << 4 | s[2] >> 4;
            const unsigned r = static_cast<unsigned>(s[1]) << 4 | (s[2] & 0x0F);
            pOut[2 * n] = Expand12To16(l);
            pOut[2 * n + 1] = Expand12To16(r);
        }
    }
}

} // namespace dvaudio
