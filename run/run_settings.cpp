// The run settings' table lookup (see run_settings.h).
#include "run/run_settings.h"

namespace {

// Folds A to Z only, whatever the locale; other characters must match exactly.
wchar_t LowerAscii(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

template <typename Char> int FindRunSetting(const Char *pszName)
{
    if (!pszName)
        return -1;
    for (int i = 0; i < kZvRunSettingCount; ++i) {
        const char *pszKnown = kZvRunSettings[i].pszName;
        size_t n = 0;
        // A name that ends early stops the loop too: its terminator differs from the known
        // character, so nothing past it is read.
        while (pszKnown[n] != '\0' &&
               LowerAscii(static_cast<wchar_t>(pszName[n])) == LowerAscii(static_cast<wchar_t>(pszKnown[n])))
            ++n;
        // Both must end together: "RamTier" and "RamTierMBs" do not match "RamTierMB".
        if (pszKnown[n] == '\0' && pszName[n] == 0)
            return i;
    }
    return -1;
}

} // namespace

int ZvFindRunSetting(const wchar_t *pwszName)
{
    return FindRunSetting(pwszName);
}

// Non-ASCII bytes match nothing, as the table's names are ASCII.
int ZvFindRunSetting(const char *pszName)
{
    return FindRunSetting(pszName);
}
