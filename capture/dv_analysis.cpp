// Reading a DV frame's record of the tape, and the segments (see dv_analysis.h).
#include "capture/dv_analysis.h"

#include "capture/dv_timecode.h"

namespace {

constexpr LONG kBlockBytes = 80;
constexpr LONG kSequenceBytes = 150 * kBlockBytes;

// Section types, the top three bits of a DIF block's first byte.
constexpr int kSectionSubcode = 1;
constexpr int kSectionVaux = 2;
constexpr int kSectionAudio = 3;
constexpr int kSectionVideo = 4;

constexpr BYTE kPackTimecode = 0x13;
constexpr BYTE kPackAauxSource = 0x50;
constexpr BYTE kPackAauxControl = 0x51;
constexpr BYTE kPackAauxDate = 0x52;
constexpr BYTE kPackAauxTime = 0x53;
constexpr BYTE kPackVauxControl = 0x61;
constexpr BYTE kPackRecDate = 0x62;
constexpr BYTE kPackRecTime = 0x63;

// A BCD field of `bits` tens bits and four units bits; -1 when a digit is no decimal.
int Bcd(BYTE b, int tensMask)
{
    const int units = b & 0x0F;
    const int tens = (b >> 4) & tensMask;
    return units > 9 || tens > 9 ? -1 : tens * 10 + units;
}

bool NoInformation(const BYTE *pPack)
{
    return pPack[1] == 0xFF && pPack[2] == 0xFF && pPack[3] == 0xFF && pPack[4] == 0xFF;
}

// A time code pack's digits, packed; -1 when they are not valid in range (frames below
// nFps, seconds and minutes below 60, hours below 24).
int TimecodeDigits(const BYTE *pPack, int nFps)
{
    const int f = Bcd(pPack[1], 0x3), s = Bcd(pPack[2], 0x7), m = Bcd(pPack[3], 0x7), h = Bcd(pPack[4], 0x3);
    if (f < 0 || s < 0 || m < 0 || h < 0 || f >= nFps || s > 59 || m > 59 || h > 23)
        return -1;
    return PackTimecode(h, m, s, f);
}

int DaysInMonth(int y, int m)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bLeap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && bLeap ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 (proleptic Gregorian).
LONGLONG DaysFromCivil(LONGLONG y, int m, int d)
{
    y -= m <= 2;
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const LONGLONG yoe = y - era * 400;
    const LONGLONG doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const LONGLONG doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Recording date (0x62: PC2 day, PC3 month, PC4 two-digit year) and time (0x63: PC2
// seconds, PC3 minutes, PC4 hours); false when either does not read as a date or time.
bool ReadRecTime(const BYTE *pDate, const BYTE *pTime, SYSTEMTIME *pst, LONGLONG *pnSeconds)
{
    if (!pDate || !pTime)
        return false;
    const int day = Bcd(pDate[2], 0x3), month = Bcd(pDate[3], 0x1), yy = Bcd(pDate[4], 0xF);
    const int sec = Bcd(pTime[2], 0x7), min = Bcd(pTime[3], 0x7), hour = Bcd(pTime[4], 0x3);
    if (day < 1 || month < 1 || month > 12 || yy < 0 || sec < 0 || sec > 59 || min < 0 || min > 59 ||
        hour < 0 || hour > 23)
        return false;
    const int year = yy < 70 ? 2000 + yy : 1900 + yy;
    if (day > DaysInMonth(year, month))
        return false;
    *pst = SYSTEMTIME{};
    pst->wYear = static_cast<WORD>(year);
    pst->wMonth = static_cast<WORD>(month);
    pst->wDay = static_cast<WORD>(day);
    pst->wHour = static_cast<WORD>(hour);
    pst->wMinute = static_cast<WORD>(min);
    pst->wSecond = static_cast<WORD>(sec);
    *pnSeconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
    return true;
}

// A date or time pack that is there but does not read (neither valid nor "no information").
bool DateGarbled(const BYTE *pPack)
{
    if (NoInformation(pPack))
        return false;
    SYSTEMTIME st;
    LONGLONG n;
    static const BYTE kNoon[5] = {kPackRecTime, 0xFF, 0x80, 0x80, 0xD2};
    static const BYTE kFirst[5] = {kPackRecDate, 0xFF, 0xC1, 0xE1, 0x00};
    return pPack[0] == kPackRecDate ? !ReadRecTime(pPack, kNoon, &st, &n)
                                    : !ReadRecTime(kFirst, pPack, &st, &n);
}

// The first recording date and time pack pair of one area.
struct DatePair {
    const BYTE *pDate = nullptr;
    const BYTE *pTime = nullptr;
    void Note(const BYTE *pPack)
    {
        if (pPack[0] == kPackRecDate || pPack[0] == kPackAauxDate) {
            if (!pDate && !NoInformation(pPack))
                pDate = pPack;
        } else if (!pTime && !NoInformation(pPack)) {
            pTime = pPack;
        }
    }
};

// The audio fields of an AAUX source pack.
struct AudioSource {
    int smp, qu, chn, mode;
    explicit AudioSource(const BYTE *p)
        : smp((p[4] >> 3) & 0x7), qu(p[4] & 0x7), chn((p[2] >> 5) & 0x3), mode(p[2] & 0xF)
    {
    }
};

} // namespace

DWORD ZvDvSystemNumber(ZvDvSystem system)
{
    return system == kZvDv525_60 ? 525 : system == kZvDv625_50 ? 625 : 0;
}

void ZvReadDvFrame(const BYTE *pFrame, LONG cbFrame, ZvDvSystem typeSystem, ZvDvFrameInfo *pInfo)
{
    ZvDvFrameInfo f;
    f.system = DvSystemOfStream(typeSystem, pFrame, cbFrame);
    if (!pFrame || cbFrame < kBlockBytes) {
        *pInfo = f;
        return;
    }
    const int nFps = f.system == kZvDv625_50 ? 25 : 30;
    // The halves of the sequences (for the audio source packs): the system's, else the
    // frame's size.
    const LONG nSequences = f.system == kZvDv625_50 ? 12
                            : f.system == kZvDv525_60
                                ? 10
                                : (cbFrame / kSequenceBytes > 0 ? cbFrame / kSequenceBytes : 1);
    const LONG nHalf = nSequences / 2 > 0 ? nSequences / 2 : 1;
    const LONG nBlocks = cbFrame / kBlockBytes;

    DatePair vaux, subcode, aaux;
    const BYTE *pVauxControl = nullptr;
    const BYTE *apSource[2] = {nullptr, nullptr};
    int nFirstSubcodeTc = -1; // the first readable time code pack's digits
    bool bSubcodeGarbled = false, bAudioGarbled = false;
    for (LONG i = 0; i < nBlocks; ++i) {
        const BYTE *pBlock = pFrame + i * kBlockBytes;
        const int section = pBlock[0] >> 5;
        if (section == kSectionVideo) {
            switch (pBlock[3] >> 4) {
            case 0x2:
            case 0x4:
            case 0x6:
            case 0xA:
            case 0xC:
            case 0xE:
                ++f.nConcealedBlocks;
                break;
            default:
                break;
            }
        } else if (section == kSectionAudio) {
            const BYTE *pPack = pBlock + 3;
            const int seq = pBlock[1] >> 4;
            if (pPack[0] == kPackAauxSource) {
                const AudioSource a(pPack);
                if (a.smp > 2 || a.qu > 2)
                    bAudioGarbled = true;
                const int half = seq < nHalf ? 0 : 1;
                if (!apSource[half])
                    apSource[half] = pPack;
                else if (AudioSource(apSource[half]).smp != a.smp || AudioSource(apSource[half]).qu != a.qu)
                    bAudioGarbled = true; // copies of one half that disagree
            } else if (pPack[0] == kPackAauxControl) {
                if (!(pPack[2] & 0x80))
                    f.bRecStart = true;
            } else if (pPack[0] == kPackAauxDate || pPack[0] == kPackAauxTime) {
                aaux.Note(pPack);
            }
        } else if (section == kSectionVaux) {
            for (int p = 0; p < 15; ++p) {
                const BYTE *pPack = pBlock + 3 + 5 * p;
                if (pPack[0] == kPackVauxControl) {
                    if (!pVauxControl)
                        pVauxControl = pPack;
                    if (!(pPack[2] & 0x80))
                        f.bRecStart = true;
                } else if (pPack[0] == kPackRecDate || pPack[0] == kPackRecTime) {
                    vaux.Note(pPack);
                }
            }
        } else if (section == kSectionSubcode) {
            for (int s = 0; s < 6; ++s) {
                const BYTE *pPack = pBlock + 3 + 8 * s + 3;
                if (pPack[0] == kPackTimecode) {
                    if (NoInformation(pPack))
                        continue;
                    const int nTc = TimecodeDigits(pPack, nFps);
                    if (nTc < 0)
                        bSubcodeGarbled = true;
                    else if (nFirstSubcodeTc < 0)
                        nFirstSubcodeTc = nTc;
                    else if (nTc != nFirstSubcodeTc)
                        bSubcodeGarbled = true; // copies of one frame's label that disagree
                } else if (pPack[0] == kPackRecDate || pPack[0] == kPackRecTime) {
                    if (DateGarbled(pPack))
                        bSubcodeGarbled = true;
                    subcode.Note(pPack);
                }
            }
        }
    }

    // The timecode exactly as Receive reads it (the first subcode block's packs), so that
    // the segments' labels and breaks are those of the break count. The other sync
    // blocks' packs only tell whether the subcode is there and agrees with itself
    // (libdv writes the wall clock's time without frames in packs Receive does not read:
    // taken as a timecode, every frame would break).
    ZvDvTimecode tc;
    if (ReadDVTimecode(pFrame, cbFrame, f.system, &tc)) {
        f.nTimecode = PackTimecode(tc);
        f.bDropFrame = tc.bDropFrame;
    }
    if (nFirstSubcodeTc < 0 && f.nTimecode < 0)
        f.dwFaults |= ZVDVBUFFER_DAMAGE_SUBCODE_MISSING;
    if (bSubcodeGarbled)
        f.dwFaults |= ZVDVBUFFER_DAMAGE_SUBCODE_GARBLED;

    f.bRecTime = ReadRecTime(vaux.pDate, vaux.pTime, &f.stRecorded, &f.nRecSeconds) ||
                 ReadRecTime(subcode.pDate, subcode.pTime, &f.stRecorded, &f.nRecSeconds) ||
                 ReadRecTime(aaux.pDate, aaux.pTime, &f.stRecorded, &f.nRecSeconds);
    if (!f.bRecTime) {
        f.stRecorded = SYSTEMTIME{};
        f.nRecSeconds = 0;
    }

    if (pVauxControl) {
        // DISP (bits 0-2 of PC2): 000 4:3 full frame, 001 and 011..101 letterboxed
        // pictures in a 4:3 frame; 010 and 111 16:9 (SMPTE 314M, and IEC 61834's full
        // format); 110 (14:9 full format) names neither.
        switch (pVauxControl[2] & 0x7) {
        case 0x0:
        case 0x1:
        case 0x3:
        case 0x4:
        case 0x5:
            f.dwAspect = ZVDVBUFFER_ASPECT_4_3;
            break;
        case 0x2:
        case 0x7:
            f.dwAspect = ZVDVBUFFER_ASPECT_16_9;
            break;
        default:
            break;
        }
    }

    const BYTE *pSource = apSource[0] ? apSource[0] : apSource[1];
    if (!apSource[0] || !apSource[1])
        f.dwFaults |= ZVDVBUFFER_DAMAGE_AUDIO_MISSING;
    if (pSource) {
        const AudioSource a(pSource);
        static const DWORD kRates[3] = {48000, 44100, 32000};
        static const WORD kBits[3] = {16, 12, 20};
        if (a.smp <= 2 && a.qu <= 2) {
            f.nSampleRate = kRates[a.smp];
            f.wBitsPerSample = kBits[a.qu];
            WORD nChannels = 0;
            for (const BYTE *p : apSource)
                if (p && AudioSource(p).mode != 0xF)
                    nChannels = static_cast<WORD>(nChannels + (AudioSource(p).chn == 1 ? 2 : 1));
            f.nChannels = nChannels;
        }
        if (apSource[0] && apSource[1] &&
            (AudioSource(apSource[0]).smp != AudioSource(apSource[1]).smp ||
             AudioSource(apSource[0]).qu != AudioSource(apSource[1]).qu))
            bAudioGarbled = true;
    }
    if (bAudioGarbled)
        f.dwFaults |= ZVDVBUFFER_DAMAGE_AUDIO_GARBLED;
    if (f.nConcealedBlocks > 0)
        f.dwFaults |= ZVDVBUFFER_DAMAGE_VIDEO_CONCEALED;
    *pInfo = f;
}

ZvDvTapeStep ZvDvSegmenter::Next(uint64_t nFrameNo, const ZvDvFrameInfo &f)
{
    ZvDvTapeStep step;
    if (!m_bHavePrev) {
        step.dwReasons |= ZVDVBUFFER_SEGMENT_RUN_START;
        if (f.bRecStart)
            step.dwReasons |= ZVDVBUFFER_SEGMENT_REC_START;
    } else {
        if (f.bRecStart && !m_bPrevRecStart)
            step.dwReasons |= ZVDVBUFFER_SEGMENT_REC_START;
        if (f.bRecTime && m_bHaveRecTime) {
            const LONGLONG nAdvance = f.nRecSeconds - m_nRecSeconds;
            const double dVideo =
                static_cast<double>(nFrameNo - m_nRecFrameNo) * DvSecondsPerFrame(f.system) + 1.0;
            // One second back is within the packs' resolution: libdv's encoder writes
            // its clock's seconds unevenly (49, 48, 48, ..., 49, 48) in one recording.
            if (nAdvance < -1 || static_cast<double>(nAdvance) > dVideo)
                step.dwReasons |= ZVDVBUFFER_SEGMENT_DATETIME;
        }
        if (nFrameNo == m_nPrevFrameNo + 1 && m_nPrevTimecode >= 0 && f.nTimecode >= 0 &&
            f.nTimecode != NextPackedTimecode(m_nPrevTimecode, TimecodeCountOf(f.system, m_bPrevDropFrame)))
            step.dwReasons |= ZVDVBUFFER_SEGMENT_TIMECODE;
        if (f.nSampleRate != 0 && m_nSampleRate != 0 &&
            (f.nSampleRate != m_nSampleRate || f.wBitsPerSample != m_wBits || f.nChannels != m_nChannels))
            step.dwReasons |= ZVDVBUFFER_SEGMENT_AUDIO;
        if (f.dwAspect != ZVDVBUFFER_ASPECT_UNKNOWN && m_dwAspect != ZVDVBUFFER_ASPECT_UNKNOWN &&
            f.dwAspect != m_dwAspect)
            step.dwReasons |= ZVDVBUFFER_SEGMENT_ASPECT;
        if (f.system != kZvDvUnknown && m_system != kZvDvUnknown && f.system != m_system)
            step.dwReasons |= ZVDVBUFFER_SEGMENT_SYSTEM;
    }

    step.dwFaults = f.dwFaults;
    if (!m_bSeenAudio)
        step.dwFaults &= ~static_cast<DWORD>(ZVDVBUFFER_DAMAGE_AUDIO_MISSING);
    if (!m_bSeenSubcode)
        step.dwFaults &= ~static_cast<DWORD>(ZVDVBUFFER_DAMAGE_SUBCODE_MISSING);
    if (f.nSampleRate != 0)
        m_bSeenAudio = true;
    if (f.nTimecode >= 0)
        m_bSeenSubcode = true;

    m_bHavePrev = true;
    m_nPrevFrameNo = nFrameNo;
    m_nPrevTimecode = f.nTimecode;
    m_bPrevDropFrame = f.bDropFrame;
    m_bPrevRecStart = f.bRecStart;
    if (f.bRecTime) {
        m_bHaveRecTime = true;
        m_nRecSeconds = f.nRecSeconds;
        m_nRecFrameNo = nFrameNo;
    }
    if (f.system != kZvDvUnknown)
        m_system = f.system;
    if (f.dwAspect != ZVDVBUFFER_ASPECT_UNKNOWN)
        m_dwAspect = f.dwAspect;
    if (f.nSampleRate != 0) {
        m_nSampleRate = f.nSampleRate;
        m_wBits = f.wBitsPerSample;
        m_nChannels = f.nChannels;
    }
    return step;
}

ZVDVBUFFER_SEGMENT ZvDvSegmentOf(uint64_t nFrameNo, const ZvDvFrameInfo &f, DWORD dwReasons)
{
    ZVDVBUFFER_SEGMENT s = {};
    s.nFirstFrame = nFrameNo;
    s.nFrames = 1;
    s.nFirstTimecode = f.nTimecode;
    s.nLastTimecode = f.nTimecode;
    s.stRecorded = f.stRecorded;
    s.dwReasons = dwReasons;
    s.dwAspect = f.dwAspect;
    s.dwSystem = ZvDvSystemNumber(f.system);
    s.nSampleRate = f.nSampleRate;
    s.wBitsPerSample = f.wBitsPerSample;
    s.nChannels = f.nChannels;
    return s;
}
