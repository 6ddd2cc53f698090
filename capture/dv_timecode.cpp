// DV timecode: the time code pack (header 0x13) of the first subcode block of the first
// DIF sequence. That block starts at byte 80; its six sync blocks start at 83 + 8*i and
// each carries its 5-byte pack 3 bytes in, so the packs sit at 86, 94, ..., 126.
#include "capture/dv_timecode.h"

namespace {

constexpr LONG kFirstPack = 86;
constexpr LONG kPackStride = 8;
constexpr int kPacks = 6;
constexpr LONG kPackBytes = 5; // header + four data bytes
constexpr BYTE kTimeCodePackHeader = 0x13;
// Bit 6 of data byte 1 (drop frame), bit 7 of data bytes 2 and 3, bits 6 and 7 of data
// byte 4: the flags older readers required of a pack. They no longer decide whether a
// pack is read, only which of two readable packs is taken.
constexpr DWORD kOldRequiredFlags = 0xC0808040;
constexpr DWORD kDropFrameFlag = 0x00000040;

// Positions on the 24-hour circle: seconds since midnight * 100 + frame.
constexpr int kCirclePerDay = 86400 * 100;
constexpr int kCircleHalfDay = kCirclePerDay / 2;

// Decodes the BCD digits of data word v; false when a digit is not a decimal digit or
// a value is out of range (frames against nFramesPerSecond).
bool DecodeDigits(DWORD v, int nFramesPerSecond, ZvDvTimecode *pTc)
{
    const DWORD fu = v & 0x0F, ft = (v >> 4) & 0x03;
    const DWORD su = (v >> 8) & 0x0F, st = (v >> 12) & 0x07;
    const DWORD mu = (v >> 16) & 0x0F, mt = (v >> 20) & 0x07;
    const DWORD hu = (v >> 24) & 0x0F, ht = (v >> 28) & 0x03;
    if (fu > 9 || su > 9 || mu > 9 || hu > 9 || st > 5 || mt > 5)
        return false;
    const int f = static_cast<int>(ft * 10 + fu), h = static_cast<int>(ht * 10 + hu);
    if (f >= nFramesPerSecond || h >= 24)
        return false;
    pTc->nFrames = f;
    pTc->nSeconds = static_cast<int>(st * 10 + su);
    pTc->nMinutes = static_cast<int>(mt * 10 + mu);
    pTc->nHours = h;
    pTc->bDropFrame = (v & kDropFrameFlag) != 0;
    return true;
}

int CirclePosition(int nPacked)
{
    const int f = nPacked % 100, s = nPacked / 100 % 100, m = nPacked / 10000 % 100, h = nPacked / 1000000;
    return ((h * 60 + m) * 60 + s) * 100 + f;
}

} // namespace

ZvDvSystem DvSystemOfVauxSource(DWORD dwDVVAuxSrc)
{
    if (((dwDVVAuxSrc >> 16) & 0xFF) == 0xFF)
        return kZvDvUnknown;
    return (dwDVVAuxSrc & 0x00200000) ? kZvDv625_50 : kZvDv525_60;
}

ZvDvSystem DvSystemOfFrame(const BYTE *pFrame, LONG cbFrame)
{
    // Byte 0: section type in bits 5-7 (0 for the header block); byte 1: the DIF
    // sequence number in bits 4-7; byte 3: DSF in bit 7 (0 for 525/60, 1 for 625/50).
    if (!pFrame || cbFrame < 4 || (pFrame[0] & 0xE0) != 0 || (pFrame[1] & 0xF0) != 0)
        return kZvDvUnknown;
    return (pFrame[3] & 0x80) ? kZvDv625_50 : kZvDv525_60;
}

double DvSecondsPerFrame(ZvDvSystem system)
{
    return system == kZvDv625_50 ? 1.0 / 25.0 : 1001.0 / 30000.0;
}

LONGLONG DvFrameDuration100ns(ZvDvSystem system)
{
    return system == kZvDv625_50 ? 400000 : 333667;
}

// A position whose five bytes do not all lie before pFrame + cbFrame is skipped, so a
// short frame is never read past its end.
bool ReadDVTimecode(const BYTE *pFrame, LONG cbFrame, ZvDvSystem system, ZvDvTimecode *pTc)
{
    if (!pFrame || cbFrame <= 0 || !pTc)
        return false;
    if (system == kZvDvUnknown)
        system = DvSystemOfFrame(pFrame, cbFrame);
    const int nFramesPerSecond = system == kZvDv625_50 ? 25 : 30;
    ZvDvTimecode first;
    bool bHaveFirst = false;
    for (int i = 0; i < kPacks; ++i) {
        const LONG p = kFirstPack + kPackStride * i;
        if (p + kPackBytes > cbFrame)
            break; // later positions lie further out
        const BYTE *pb = pFrame + p;
        if (pb[0] != kTimeCodePackHeader)
            continue;
        const DWORD v = static_cast<DWORD>(pb[1]) | static_cast<DWORD>(pb[2]) << 8 |
                        static_cast<DWORD>(pb[3]) << 16 | static_cast<DWORD>(pb[4]) << 24;
        ZvDvTimecode tc;
        if (!DecodeDigits(v, nFramesPerSecond, &tc))
            continue;
        if ((v & kOldRequiredFlags) == kOldRequiredFlags) {
            *pTc = tc;
            return true;
        }
        if (!bHaveFirst) {
            first = tc;
            bHaveFirst = true;
        }
    }
    if (bHaveFirst)
        *pTc = first;
    return bHaveFirst;
}

void GetDVTimecode(const BYTE *pFrame, LONG cbFrame, int *pHours, int *pMinutes, int *pSeconds, int *pFrames)
{
    ZvDvTimecode tc;
    if (!ReadDVTimecode(pFrame, cbFrame, kZvDvUnknown, &tc))
        return;
    if (pFrames)
        *pFrames = tc.nFrames;
    if (pSeconds)
        *pSeconds = tc.nSeconds;
    if (pMinutes)
        *pMinutes = tc.nMinutes;
    if (pHours)
        *pHours = tc.nHours;
}

int GetPackedDVTimecode(const BYTE *pFrame, LONG cbFrame)
{
    int nPacked = 0;
    return ReadPackedDVTimecode(pFrame, cbFrame, &nPacked) ? nPacked : 0;
}

bool ReadPackedDVTimecode(const BYTE *pFrame, LONG cbFrame, int *pnPacked, ZvDvSystem system)
{
    ZvDvTimecode tc;
    if (!ReadDVTimecode(pFrame, cbFrame, system, &tc))
        return false;
    *pnPacked = PackTimecode(tc);
    return true;
}

int NextPackedTimecode(int nPacked, ZvTimecodeCount count)
{
    int f = nPacked % 100, s = nPacked / 100 % 100, m = nPacked / 10000 % 100, h = nPacked / 1000000;
    const int nFps = count == kZvCount25 ? 25 : 30;
    if (++f >= nFps) {
        f = 0;
        if (++s >= 60) {
            s = 0;
            if (++m >= 60) {
                m = 0;
                if (++h >= 24)
                    h = 0;
            }
        }
    }
    if (count == kZvCount30Drop && f == 0 && s == 0 && m % 10 != 0)
        f = 2;
    return PackTimecode(h, m, s, f);
}

bool TimecodeReached(int nFrame, int nPoint)
{
    int d = CirclePosition(nFrame) - CirclePosition(nPoint);
    if (d < 0)
        d += kCirclePerDay;
    return d <= kCircleHalfDay;
}
