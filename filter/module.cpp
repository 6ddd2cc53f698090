// The module's data: the factory templates of the filter (with its registration
// records) and of its property page (a plain in-process class, no filter entry).
// The four exports (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer) are the base library's, over these tables.
#include "base/factory.h"
#include "filter/property_page.h"
#include "filter/zvdvbuffer.h"

namespace {

// Any type on either pin.
const AMOVIESETUP_MEDIATYPE sudPinTypes = {&GUID_NULL, &GUID_NULL};

// The output pin is registered as an output, so that what the filter mapper stores
// describes the filter as it is (one input, one output).
const AMOVIESETUP_PIN sudPins[] = {
    {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, L"Output", 1, &sudPinTypes},
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, L"Input", 1, &sudPinTypes},
};

const AMOVIESETUP_FILTER sudZVDVBuffer = {
    &CLSID_ZVDVBuffer,
    const_cast<LPWSTR>(L"Zelvora DV Buffer"),
    MERIT_DO_NOT_USE, // 0x00200000: never chosen by automatic graph building
    2,
    sudPins,
};

} // namespace

CFactoryTemplate g_Templates[] = {
    {L"Zelvora DV Buffer", &CLSID_ZVDVBuffer, ZVDVBuffer::CreateInstance, nullptr, &sudZVDVBuffer},
    {L"Zelvora DV Buffer Property Page", &CLSID_ZVDVBufferPage, ZVDVBufferPage::CreateInstance, nullptr,
     nullptr},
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
