// Run settings: the values a capture run reads when it starts (the input pin's Active).
// Each one is, in this order: the filter object's own value (IZVDVBuffer4's
// SetRunSetting, never written to the registry), else the host's registry value of the
// same name (see IntReg; a negative one counts as none), else the default. A new
// setting is one entry of the table; its reader asks the filter for it by name. A value
// above a setting's cap is taken as the cap (and GetRunSetting reports the cap).
#pragma once

#include "base/spill_rules.h"

#include <windows.h>

#include <iterator>

struct ZvRunSettingDef {
    const char *pszName; // the name in IZVDVBuffer4 and under the host's key
    LONG nDefault;       // at least 0
    LONG nMax;           // the largest value a run uses
};

// The RAM tier's cap in MB on a 32-bit module: a 32-bit host has 2 GB of address
// space (4 GB at most), which its own buffers and the graph's need as well.
inline constexpr LONG kZvRamTierMaxMB32 = 256;
inline constexpr LONG kZvRamTierMaxMB = sizeof(void *) < 8 ? kZvRamTierMaxMB32 : 0x7FFFFFFF;

inline constexpr ZvRunSettingDef kZvRunSettings[] = {
    // MB (2^20 bytes) the spill volume keeps free; 0 for none
    {"SpillReserveMB", kZvDefaultSpillReserveMB, 0x7FFFFFFF},
    // MB the run's spill files may hold at once; 0 for no limit
    {"SpillLimitMB", 0, 0x7FFFFFFF},
    // MB of the RAM tier ahead of the spill files; 0 for none (every frame through them)
    {"RamTierMB", 0, kZvRamTierMaxMB},
};
inline constexpr int kZvRunSettingCount = static_cast<int>(std::size(kZvRunSettings));

// The index of a setting in kZvRunSettings, -1 for an unknown name. Names compare
// without regard to ASCII case, as the registry compares value names.
int ZvFindRunSetting(const wchar_t *pwszName);
int ZvFindRunSetting(const char *pszName);
