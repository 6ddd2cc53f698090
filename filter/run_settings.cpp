// IZVDVBuffer4: the run settings of one filter object (see run_settings.h).
#include "filter/run_settings.h"

#include "base/trace.h"
#include "filter/int_reg.h"
#include "filter/zvdvbuffer.h"

namespace {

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
        while (pszKnown[n] != '\0' &&
               LowerAscii(static_cast<wchar_t>(pszName[n])) == LowerAscii(static_cast<wchar_t>(pszKnown[n])))
            ++n;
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

int ZvFindRunSetting(const char *pszName)
{
    return FindRunSetting(pszName);
}

LONG ZVDVBuffer::RunSetting(const char *pszName) const
{
    const int i = ZvFindRunSetting(pszName);
    if (i < 0)
        return -1;
    const LONG nOwn = m_anRunSettings[i].load();
    if (nOwn >= 0)
        return nOwn;
    int n = 0;
    if (ZvReadSetting(m_szRegKey, kZvRunSettings[i].pszName, &n) && n >= 0)
        return n;
    return kZvRunSettings[i].nDefault;
}

// No lock: each value is one atomic word, and the run that starts next reads it once.
STDMETHODIMP ZVDVBuffer::SetRunSetting(const WCHAR *pwszName, LONG nValue)
{
    if (!pwszName)
        return E_POINTER;
    const int i = ZvFindRunSetting(pwszName);
    ZvTrace("[DVBuffer] SetRunSetting %ls %ld%s\n", pwszName, static_cast<long>(nValue),
            i < 0 ? ": unknown name" : "");
    if (i < 0)
        return E_INVALIDARG;
    m_anRunSettings[i].store(nValue < 0 ? -1 : nValue);
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::GetRunSetting(const WCHAR *pwszName, LONG *pnValue)
{
    if (!pwszName || !pnValue)
        return E_POINTER;
    const int i = ZvFindRunSetting(pwszName);
    if (i < 0)
        return E_INVALIDARG;
    *pnValue = RunSetting(kZvRunSettings[i].pszName);
    return S_OK;
}
