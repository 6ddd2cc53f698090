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
// Bit 6 of data byte 1, bit 7 of data bytes 2 and 3, bits 6 and 7 of data byte 4.
constexpr DWORD kRequiredFlags = 0xC0808040;

struct Timecode {
    int nHours, nMinutes, nSeconds, nFrames;
};

// Finds the first qualifying pack; a position whose five bytes do not all lie before
// pFrame + cbFrame is skipped, so a short frame is never read past its end.
bool FindTimecode(const BYTE *pFrame, LONG cbFrame, Timecode *pTc)
{
    if (!pFrame || cbFrame <= 0)
        return false;
    for (int i = 0; i < kPacks; ++i) {
        const LONG p = kFirstPack + kPackStride * i;
        if (p + kPackBytes > cbFrame)
            break; // later positions lie further out
        const BYTE *pb = pFrame + p;
        if (pb[0] != kTimeCodePackHeader)
            continue;
        const DWORD v = static_cast<DWORD>(pb[1]) | static_cast<DWORD>(pb[2]) << 8 |
                        static_cast<DWORD>(pb[3]) << 16 | static_cast<DWORD>(pb[4]) << 24;
        if ((v & kRequiredFlags) != kRequiredFlags)
            continue;
        // BCD, digits not validated: a units nibble above 9 decodes by the same formula.
        pTc->nFrames = static_cast<int>((v & 0x0F) + ((v >> 4) & 0x03) * 10);
        pTc->nSeconds = static_cast<int>(((v >> 8) & 0x0F) + ((v >> 12) & 0x07) * 10);
        pTc->nMinutes = static_cast<int>(((v >> 16) & 0x0F) + ((v >> 20) & 0x07) * 10);
        pTc->nHours = static_cast<int>(((v >> 24) & 0x0F) + ((v >> 28) & 0x03) * 10);
        return true;
    }
    return false;
}

} // namespace

void GetDVTimecode(const BYTE *pFrame, LONG cbFrame, int *pHours, int *pMinutes, int *pSeconds, int *pFrames)
{
    Timecode tc;
    if (!FindTimecode(pFrame, cbFrame, &tc))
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

bool ReadPackedDVTimecode(const BYTE *pFrame, LONG cbFrame, int *pnPacked)
{
    Timecode tc;
    if (!FindTimecode(pFrame, cbFrame, &tc))
        return false;
    *pnPacked = PackTimecode(tc.nHours, tc.nMinutes, tc.nSeconds, tc.nFrames);
    return true;
}

int NextPackedTimecode(int nPacked, bool bPal)
{
    int f = nPacked % 100, s = nPacked / 100 % 100, m = nPacked / 10000 % 100, h = nPacked / 1000000;
    const int nFps = bPal ? 25 : 30;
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
    if (!bPal && f == 0 && s == 0 && m % 10 != 0)
        f = 2;
    return PackTimecode(h, m, s, f);
}
