// AMovieDllRegisterServer2: the module's classes as in-process COM servers, and those
// with a setup record as filters in the legacy DirectShow filter category.
//
// HKEY_CLASSES_ROOT writes land in HKLM\Software\Classes (Wine's HKCR is that key).
// RegCreateKeyEx opens an existing key as it is, so every value is written on every
// registration: a stale ThreadingModel from an older build would otherwise survive and
// put the filter behind a cross-apartment proxy.
#include "base/comptr.h"
#include "base/factory.h"
#include "base/result.h"
#include "base/trace.h"

#include <strmif.h>
#include <uuids.h>

#include <memory>
#include <new>

namespace {

// "CLSID\{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" and its InprocServer32 subkey.
constexpr int kGuidChars = 39; // braces and terminator included
constexpr int kKeyChars = 64;

// The longest module path Win32 can return (long-path form included).
constexpr DWORD kMaxModulePath = 32768;

// Initialises COM on the calling thread for the registration's duration. regsvr32 has
// an STA already (S_FALSE or RPC_E_CHANGED_MODE here); a host calling the export from a
// bare thread gets COM for the call only. Every successful CoInitializeEx, S_FALSE
// included, is balanced; RPC_E_CHANGED_MODE means the thread's own COM is used as it is.
class CComScope {
  public:
    CComScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    CComScope(const CComScope &) = delete;
    CComScope &operator=(const CComScope &) = delete;
    ~CComScope()
    {
        if (SUCCEEDED(m_hr))
            CoUninitialize();
    }
    HRESULT Result() const { return m_hr == RPC_E_CHANGED_MODE ? S_OK : m_hr; }

  private:
    HRESULT m_hr;
};

class CRegKey {
  public:
    CRegKey() = default;
    CRegKey(const CRegKey &) = delete;
    CRegKey &operator=(const CRegKey &) = delete;
    ~CRegKey()
    {
        if (m_hKey)
            RegCloseKey(m_hKey);
    }
    HRESULT Create(HKEY hParent, const wchar_t *pszSubKey)
    {
        LONG lr = RegCreateKeyExW(hParent, pszSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                  &m_hKey, nullptr);
        return HRESULT_FROM_WIN32(lr);
    }
    // Writes a REG_SZ; pszName null is the key's default value.
    HRESULT SetString(const wchar_t *pszName, const wchar_t *pszValue)
    {
        DWORD cb = static_cast<DWORD>((wcslen(pszValue) + 1) * sizeof(wchar_t));
        LONG lr = RegSetValueExW(m_hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE *>(pszValue), cb);
        return HRESULT_FROM_WIN32(lr);
    }
    HKEY Get() const { return m_hKey; }

  private:
    HKEY m_hKey = nullptr;
};

HRESULT ClsidKeyName(const CLSID &clsid, wchar_t (&wszKey)[kKeyChars])
{
    wchar_t wszGuid[kGuidChars];
    if (!StringFromGUID2(clsid, wszGuid, kGuidChars))
        return E_UNEXPECTED;
    wcscpy(wszKey, L"CLSID\\");
    wcscat(wszKey, wszGuid);
    return S_OK;
}

// The module's full path. g_hInst is set by DllMain; without it the path would be the
// host executable's, which must never be registered as the server.
HRESULT GetModulePath(std::unique_ptr<wchar_t[]> *ppwsz)
{
    if (!g_hInst)
        return E_UNEXPECTED;
    std::unique_ptr<wchar_t[]> pwsz(new (std::nothrow) wchar_t[kMaxModulePath]);
    if (!pwsz)
        return E_OUTOFMEMORY;
    DWORD cch = GetModuleFileNameW(g_hInst, pwsz.get(), kMaxModulePath);
    if (cch == 0)
        return HRESULT_FROM_WIN32(GetLastError());
    if (cch >= kMaxModulePath)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER); // truncated, not terminated
    *ppwsz = std::move(pwsz);
    return S_OK;
}

HRESULT RegisterServer(const CFactoryTemplate &t, const wchar_t *pwszModule)
{
    wchar_t wszKey[kKeyChars];
    RETURN_IF_FAILED(ClsidKeyName(*t.m_ClsID, wszKey));

    CRegKey clsidKey;
    RETURN_IF_FAILED(clsidKey.Create(HKEY_CLASSES_ROOT, wszKey));
    RETURN_IF_FAILED(clsidKey.SetString(nullptr, t.m_Name ? t.m_Name : L""));

    CRegKey serverKey;
    RETURN_IF_FAILED(serverKey.Create(clsidKey.Get(), L"InprocServer32"));
    RETURN_IF_FAILED(serverKey.SetString(nullptr, pwszModule));
    // A filter must not sit behind a proxy: samples and pin calls cross threads freely.
    RETURN_IF_FAILED(serverKey.SetString(L"ThreadingModel", L"Both"));
    return S_OK;
}

HRESULT UnregisterServer(const CFactoryTemplate &t)
{
    wchar_t wszKey[kKeyChars];
    RETURN_IF_FAILED(ClsidKeyName(*t.m_ClsID, wszKey));
    LONG lr = RegDeleteTreeW(HKEY_CLASSES_ROOT, wszKey);
    if (lr == ERROR_FILE_NOT_FOUND)
        return S_OK; // nothing registered: the wanted end state already
    return HRESULT_FROM_WIN32(lr);
}

HRESULT RegisterFilter(IFilterMapper2 *pMapper, const CFactoryTemplate &t)
{
    const AMOVIESETUP_FILTER *pSetup = t.m_pAMovieSetup_Filter;
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 1;
    rf2.dwMerit = pSetup->dwMerit;
    rf2.cPins = pSetup->nPins;
    rf2.rgPins = pSetup->lpPin;
    const wchar_t *pwszName = pSetup->strName ? pSetup->strName : t.m_Name;
    return pMapper->RegisterFilter(*t.m_ClsID, pwszName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr,
                                   &rf2);
}

HRESULT UnregisterFilter(IFilterMapper2 *pMapper, const CFactoryTemplate &t)
{
    HRESULT hr = pMapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *t.m_ClsID);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        return S_OK; // not registered as a filter: nothing to remove
    return hr;
}

} // namespace

STDAPI AMovieDllRegisterServer2(BOOL bRegister)
{
    ZvTrace("[DVBuffer] AMovieDllRegisterServer2 bRegister=%d\n", bRegister);
    CComScope com;
    RETURN_IF_FAILED(com.Result());

    bool bAnyFilter = false;
    for (int i = 0; i < g_cTemplates; i++)
        bAnyFilter = bAnyFilter || g_Templates[i].m_pAMovieSetup_Filter != nullptr;

    // Released before COM is uninitialised (declared after the scope).
    zv::ComPtr<IFilterMapper2> pMapper;
    if (bAnyFilter) {
        RETURN_IF_FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IFilterMapper2, pMapper.AssignVoid()));
    }

    if (bRegister) {
        std::unique_ptr<wchar_t[]> pwszModule;
        RETURN_IF_FAILED(GetModulePath(&pwszModule));
        // The COM class first: the filter entry is no use without its server.
        for (int i = 0; i < g_cTemplates; i++) {
            const CFactoryTemplate &t = g_Templates[i];
            RETURN_IF_FAILED(RegisterServer(t, pwszModule.get()));
            if (t.m_pAMovieSetup_Filter)
                RETURN_IF_FAILED(RegisterFilter(pMapper.Get(), t));
        }
        return S_OK;
    }

    // Unregistration goes through every class even after a failure, so one stuck entry
    // does not leave the others behind; the first failure is reported.
    HRESULT hrFirst = S_OK;
    for (int i = 0; i < g_cTemplates; i++) {
        const CFactoryTemplate &t = g_Templates[i];
        HRESULT hr = S_OK;
        if (t.m_pAMovieSetup_Filter)
            hr = UnregisterFilter(pMapper.Get(), t);
        if (SUCCEEDED(hrFirst) && FAILED(hr))
            hrFirst = hr;
        hr = UnregisterServer(t);
        if (SUCCEEDED(hrFirst) && FAILED(hr))
            hrFirst = hr;
    }
    return hrFirst;
}
