// IZVDVBuffer4: the run settings of one filter object (see run/run_settings.h).
#include "filter/zvdvbuffer.h"

#include "base/int_reg.h"
#include "base/trace.h"
#include "run/run_settings.h"

LONG ZVDVBuffer::RunSetting(const char *pszName) const
{
    const int i = ZvFindRunSetting(pszName);
    if (i < 0)
        return -1;
    const ZvRunSettingDef &def = kZvRunSettings[i];
    auto capped = [&](LONG n) { return n > def.nMax ? def.nMax : n; };
    const LONG nOwn = m_anRunSettings[i].load();
    if (nOwn >= 0)
        return capped(nOwn);
    int n = 0;
    if (ZvReadSetting(m_szRegKey, def.pszName, &n) && n >= 0)
        return capped(n);
    return capped(def.nDefault);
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
