// Reads the recording timecode out of the first subcode block of a DV frame.
#pragma once

#include <windows.h>

// Looks at the six packs at bytes 86 + 8*i of the frame for a time code pack (header
// 0x13 with its flag bits set) and decodes the first one found. The out-parameters
// are written only when a pack is found; nothing is read at or past pFrame + cbFrame.
void GetDVTimecode(const BYTE *pFrame, LONG cbFrame, int *pHours, int *pMinutes, int *pSeconds, int *pFrames);

// ((hours * 100 + minutes) * 100 + seconds) * 100 + frames.
inline int PackTimecode(int hours, int minutes, int seconds, int frames)
{
    return ((hours * 100 + minutes) * 100 + seconds) * 100 + frames;
}

// The packed timecode of a frame, 0 when it carries no time code pack.
int GetPackedDVTimecode(const BYTE *pFrame, LONG cbFrame);

// The packed timecode of a frame in *pnPacked (00:00:00:00 included); false when it
// carries no time code pack.
bool ReadPackedDVTimecode(const BYTE *pFrame, LONG cbFrame, int *pnPacked);

// The packed timecode that follows nPacked: 25 frames a second (bPal), else 30 with the
// drop-frame numbering (frames 0 and 1 left out at each minute not divisible by 10);
// 23:59:59 wraps to midnight.
int NextPackedTimecode(int nPacked, bool bPal);
