// Reads the recording timecode out of the first subcode block of a DV frame, and decides
// the DV system of a stream and the timecode that follows another. Pure functions of
// their arguments (no filter state), so the tools read tapes as the buffer does.
#pragma once

#include "run/dv_system.h"

#include <windows.h>

// The system a DVINFO block's VAUX source pack word (dwDVVAuxSrc) names by its 50/60
// flag (bit 21); unknown when its third data byte is 0xFF (no information).
ZvDvSystem DvSystemOfVauxSource(DWORD dwDVVAuxSrc);
// The system the frame's own header block names by its DSF bit (bit 7 of byte 3);
// unknown when the frame does not begin with the header block of DIF sequence 0.
ZvDvSystem DvSystemOfFrame(const BYTE *pFrame, LONG cbFrame);
// The stream's system where the type gives one, else the frame's.
inline ZvDvSystem DvSystemOfStream(ZvDvSystem typeSystem, const BYTE *pFrame, LONG cbFrame)
{
    return typeSystem != kZvDvUnknown ? typeSystem : DvSystemOfFrame(pFrame, cbFrame);
}
// Seconds of video per frame: 1/25 for 625/50, 1001/30000 otherwise (525/60, and a
// stream whose system is not known, as DV was always taken to be).
double DvSecondsPerFrame(ZvDvSystem system);
// The same in 100 ns units: 400000 or 333667.
LONGLONG DvFrameDuration100ns(ZvDvSystem system);

// A timecode read from a time code pack.
struct ZvDvTimecode {
    int nHours, nMinutes, nSeconds, nFrames;
    bool bDropFrame; // the pack's drop-frame flag (bit 6 of data byte 1)
};

// Looks at the six packs at bytes 86 + 8*i of the frame for a time code pack (header
// 0x13) whose digits are valid BCD in range: frames below 30 (below 25 for 625/50),
// seconds and minutes below 60, hours below 24. A pack with other digits (a blank
// tape's 0xFF bytes) is no timecode and the search goes on. The flag bits do not
// decide whether a pack is read; a pack with the five flag bits set that older readers
// required (colour frame aside) is taken before one without them, so every frame they
// read reads the same. system: the stream's, or kZvDvUnknown for the frame's own (then
// frames up to 29 pass where the frame names no system). Nothing is read at or past
// pFrame + cbFrame. False when no pack qualifies; *pTc is then unchanged.
bool ReadDVTimecode(const BYTE *pFrame, LONG cbFrame, ZvDvSystem system, ZvDvTimecode *pTc);

// The digits of ReadDVTimecode (the frame's own system); the out-parameters are
// written only when a pack is found.
void GetDVTimecode(const BYTE *pFrame, LONG cbFrame, int *pHours, int *pMinutes, int *pSeconds, int *pFrames);

// ((hours * 100 + minutes) * 100 + seconds) * 100 + frames.
inline int PackTimecode(int hours, int minutes, int seconds, int frames)
{
    return ((hours * 100 + minutes) * 100 + seconds) * 100 + frames;
}
inline int PackTimecode(const ZvDvTimecode &tc)
{
    return PackTimecode(tc.nHours, tc.nMinutes, tc.nSeconds, tc.nFrames);
}

// The packed timecode of a frame (its own system), 0 when it carries none.
int GetPackedDVTimecode(const BYTE *pFrame, LONG cbFrame);

// The packed timecode of a frame in *pnPacked (00:00:00:00 included); false when it
// carries none. system as for ReadDVTimecode.
bool ReadPackedDVTimecode(const BYTE *pFrame, LONG cbFrame, int *pnPacked, ZvDvSystem system = kZvDvUnknown);

// How timecode counts frames: 25 a second; 30 a second; 30 a second with the
// drop-frame numbering (frames 0 and 1 left out at each minute not divisible by 10).
enum ZvTimecodeCount : LONG
{
    kZvCount25 = 0,
    kZvCount30 = 1,
    kZvCount30Drop = 2,
};
// The one rule for the count: 25 for 625/50; 30 otherwise, with the drop-frame
// numbering only when the pack's drop-frame flag is set (525/60 non-drop tapes count
// plain 30). A stream whose system is not known counts as 525/60.
inline ZvTimecodeCount TimecodeCountOf(ZvDvSystem system, bool bDropFrame)
{
    if (system == kZvDv625_50)
        return kZvCount25;
    return bDropFrame ? kZvCount30Drop : kZvCount30;
}

// The packed timecode that follows nPacked in that count; 23:59:59 wraps to midnight.
int NextPackedTimecode(int nPacked, ZvTimecodeCount count);
// The same for 25 frames a second (bPal), else 30 with the drop-frame numbering.
inline int NextPackedTimecode(int nPacked, bool bPal)
{
    return NextPackedTimecode(nPacked, bPal ? kZvCount25 : kZvCount30Drop);
}

// True when packed timecode nFrame lies at nPoint or up to 12 hours after it on the
// 24-hour circle (both read by ReadDVTimecode). Positions on the circle are seconds
// since midnight and the frame within the second, so the test needs no frame rate.
bool TimecodeReached(int nFrame, int nPoint);
