// ZVTestModule.ax: an in-process COM server made from the base classes alone, with the
// test source and the test sink filters. It exercises the module plumbing (factory,
// registration, unload rules) the way the real module uses it, and gives graph tests
// and graph_smoke a registered source to create by CLSID.
#include "tests/module/test_module.h"

#include "base/factory.h"

#include <uuids.h>

namespace {

using zvtest::CLSID_ZVTestSink;
using zvtest::CLSID_ZVTestSource;

// DllMain calls this for the source class at attach (TRUE) and detach (FALSE). It
// appends 'A' or 'D' to the process environment variable ZVTESTMODULE_INIT, so a test
// can see that the module's init routines run; kernel32 only, as befits loader lock.
void CALLBACK SourceInitRoutine(BOOL bLoading, const CLSID *)
{
    wchar_t wsz[64] = {};
    DWORD cch = GetEnvironmentVariableW(L"ZVTESTMODULE_INIT", wsz, 60);
    if (cch >= 60)
        cch = 0; // someone else's long value: start over
    wsz[cch] = bLoading ? L'A' : L'D';
    wsz[cch + 1] = 0;
    SetEnvironmentVariableW(L"ZVTESTMODULE_INIT", wsz);
}

const AMOVIESETUP_MEDIATYPE sudDvType = {&MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd};
const AMOVIESETUP_MEDIATYPE sudAnyType = {&GUID_NULL, &GUID_NULL};

const AMOVIESETUP_PIN sudSourcePins[] = {
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &sudDvType},
};
const AMOVIESETUP_PIN sudSinkPins[] = {
    {const_cast<LPWSTR>(L"Input"), TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &sudAnyType},
};

const AMOVIESETUP_FILTER sudSource = {&CLSID_ZVTestSource, const_cast<LPWSTR>(zvtest::kTestSourceName),
                                      zvtest::kTestFilterMerit, 1, sudSourcePins};
const AMOVIESETUP_FILTER sudSink = {&CLSID_ZVTestSink, const_cast<LPWSTR>(zvtest::kTestSinkName),
                                    zvtest::kTestFilterMerit, 1, sudSinkPins};

} // namespace

CFactoryTemplate g_Templates[] = {
    {zvtest::kTestSourceName, &CLSID_ZVTestSource, zvtest::TestSource::CreateInstance, SourceInitRoutine,
     &sudSource},
    {zvtest::kTestSinkName, &CLSID_ZVTestSink, zvtest::TestSink::CreateInstance, nullptr, &sudSink},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

STDAPI DllRegisterServer()
{
    return AMovieDllRegisterServer2(TRUE);
}

STDAPI DllUnregisterServer()
{
    return AMovieDllRegisterServer2(FALSE);
}
