// Run settings: the values a capture run reads when it starts (the input pin's Active).
// Each one is, in this order: the filter object's own value (IZVDVBuffer4's
// SetRunSetting, never written to the registry), else the host's registry value of the
// same name (see IntReg; a negative one counts as none), else the default. A new
// setting is one entry of the table; its reader asks the filter for it by name.
#pragma once

#include "base/spill_rules.h"

#include <windows.h>

#include <iterator>

struct ZvRunSettingDef {
    const char *pszName; // the name in IZVDVBuffer4 and under the host's key
    LONG nDefault;       // at least 0
};

inline constexpr ZvRunSettingDef kZvRunSettings[] = {
    {"SpillReserveMB", kZvDefaultSpillReserveMB}, // MB (2^20 bytes) the spill volume keeps free; 0 for none
    {"SpillLimitMB", 0},                          // MB the run's spill files may hold at once; 0 for no limit
};
inline constexpr int kZvRunSettingCount = static_cast<int>(std::size(kZvRunSettings));

// The index of a setting in kZvRunSettings, -1 for an unknown name. Names compare
// without regard to ASCII case, as the registry compares value names.
int ZvFindRunSetting(const wchar_t *pwszName);
int ZvFindRunSetting(const char *pszName);
