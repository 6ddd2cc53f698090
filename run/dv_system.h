// The DV system of a capture run's stream and the DV format block its media type
// carries: what the input pin learns of the stream and the output pin offers again.
#pragma once

#include <windows.h>

// The DV system of a stream or a frame: 525 lines at 29.97 frames a second, or 625
// lines at 25. Unknown where neither the type nor the frame says.
enum ZvDvSystem : LONG
{
    kZvDvUnknown = 0,
    kZvDv525_60 = 1,
    kZvDv625_50 = 2,
};

// The DV format block as it travels in FORMAT_DvInfo (eight 32-bit words).
struct ZvDvInfo {
    DWORD dwDVAAuxSrc;
    DWORD dwDVAAuxCtl;
    DWORD dwDVAAuxSrc1;
    DWORD dwDVAAuxCtl1;
    DWORD dwDVVAuxSrc;
    DWORD dwDVVAuxCtl;
    DWORD dwDVReserved[2];
};
static_assert(sizeof(ZvDvInfo) == 32, "DVINFO is 32 bytes");
