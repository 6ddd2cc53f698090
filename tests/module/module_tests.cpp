// The COM module plumbing against Wine's real COM runtime, registry and filter mapper.
//
// Groups, and where CTest runs them (tests/module/CMakeLists.txt, zv_register_module):
//   ModuleExports  the exports of a loaded module: class objects, unload rules,
//                  aggregation. Needs no registration.
//   TestModule     ZVTestModule.ax as registered by regsvr32 in the build's prefix:
//                  filter category, friendly names, merit, CoCreateInstance, init routines.
//   Registration   after regsvr32 in the round-trip prefix: key values, stale values,
//                  the caller's COM apartment.
//   Unregistered   after regsvr32 /u in the round-trip prefix: nothing left behind.
// Registration and Unregistered change the registry and run only with --zv-roundtrip.
// --zv-module=<file in bin> and --zv-clsid={...} (repeated) name the module and its
// filter classes; without them the test module and its two classes are checked.
// --zv-server-clsid={...} (repeated) names classes of the module that are in-process
// servers but no filters (a property page): registered and removed with the filters,
// never in the filter category.
#include "tests/module/test_module.h"
#include "tests/support/test_util.h"

#include "base/comptr.h"

#include <gtest/gtest.h>

#include <shellapi.h>
#include <strmif.h>
#include <uuids.h>

#include <cwchar>
#include <string>
#include <vector>

using zv::ComPtr;

namespace {

typedef HRESULT(STDAPICALLTYPE *PFN_DllGetClassObject)(REFCLSID, REFIID, void **);
typedef HRESULT(STDAPICALLTYPE *PFN_DllCanUnloadNow)();
typedef HRESULT(STDAPICALLTYPE *PFN_DllRegisterServer)();

void *const kPoison = reinterpret_cast<void *>(static_cast<ULONG_PTR>(0xdeadbeef));

// ---------------------------------------------------------------------------------------
// Command line

struct Options {
    std::wstring module = zvtest::kTestModuleFile;
    std::vector<CLSID> clsids;
    std::vector<CLSID> servers; // classes that are not filters
    bool bRoundTrip = false;
    bool bTestModule = true; // the module is ZVTestModule.ax
};

const Options &Opts()
{
    static const Options opts = [] {
        Options o;
        int argc = 0;
        LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        for (int i = 1; argv && i < argc; i++) {
            std::wstring a = argv[i];
            if (a.rfind(L"--zv-module=", 0) == 0) {
                o.module = a.substr(12);
            } else if (a.rfind(L"--zv-clsid=", 0) == 0) {
                CLSID clsid;
                std::wstring s = a.substr(11);
                if (SUCCEEDED(CLSIDFromString(s.c_str(), &clsid)))
                    o.clsids.push_back(clsid);
                else
                    ADD_FAILURE() << "bad --zv-clsid " << std::string(s.begin(), s.end());
            } else if (a.rfind(L"--zv-server-clsid=", 0) == 0) {
                CLSID clsid;
                std::wstring s = a.substr(18);
                if (SUCCEEDED(CLSIDFromString(s.c_str(), &clsid)))
                    o.servers.push_back(clsid);
                else
                    ADD_FAILURE() << "bad --zv-server-clsid " << std::string(s.begin(), s.end());
            } else if (a == L"--zv-roundtrip") {
                o.bRoundTrip = true;
            }
        }
        LocalFree(argv);
        o.bTestModule = _wcsicmp(o.module.c_str(), zvtest::kTestModuleFile) == 0;
        if (o.clsids.empty() && o.bTestModule)
            o.clsids = {zvtest::CLSID_ZVTestSource, zvtest::CLSID_ZVTestSink};
        return o;
    }();
    return opts;
}

// The module sits beside this executable in the build's bin folder.
std::wstring ModulePath()
{
    wchar_t wsz[MAX_PATH];
    DWORD cch = GetModuleFileNameW(nullptr, wsz, MAX_PATH);
    std::wstring path(wsz, cch);
    return path.substr(0, path.find_last_of(L'\\') + 1) + Opts().module;
}

std::string Narrow(const std::wstring &w)
{
    return std::string(w.begin(), w.end()); // names and paths here are ASCII
}

std::wstring GuidString(const GUID &g)
{
    wchar_t wsz[40];
    StringFromGUID2(g, wsz, 40);
    return wsz;
}

// ---------------------------------------------------------------------------------------
// Registry helpers (read-only unless named otherwise)

const wchar_t kLegacyCategoryInstance[] = L"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\";

bool KeyExists(HKEY hRoot, const std::wstring &path)
{
    HKEY h;
    if (RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// The REG_SZ value (pszName null: the default value); "<missing>" when absent.
std::wstring ReadString(HKEY hRoot, const std::wstring &path, const wchar_t *pszName)
{
    wchar_t wsz[1024];
    DWORD cb = sizeof(wsz) - sizeof(wchar_t);
    DWORD type = 0;
    HKEY h;
    if (RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return L"<missing>";
    LONG lr = RegQueryValueExW(h, pszName, nullptr, &type, reinterpret_cast<BYTE *>(wsz), &cb);
    RegCloseKey(h);
    if (lr != ERROR_SUCCESS || type != REG_SZ)
        return L"<missing>";
    wsz[cb / sizeof(wchar_t)] = 0;
    return wsz;
}

void WriteString(HKEY hRoot, const std::wstring &path, const wchar_t *pszName, const wchar_t *pszValue)
{
    HKEY h;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(hRoot, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(h, pszName, 0, REG_SZ, reinterpret_cast<const BYTE *>(pszValue),
                                            static_cast<DWORD>((wcslen(pszValue) + 1) * sizeof(wchar_t))));
    RegCloseKey(h);
}

// HKCR is HKLM\Software\Classes in Wine; the machine key is read directly so that a
// registration landing anywhere else (HKCU\Software\Classes) is not mistaken for it.
std::wstring MachineClassKey(const CLSID &clsid)
{
    return L"Software\\Classes\\CLSID\\" + GuidString(clsid);
}

std::wstring CategoryInstanceKey(const CLSID &clsid)
{
    return std::wstring(L"Software\\Classes\\") + kLegacyCategoryInstance + GuidString(clsid);
}

// ---------------------------------------------------------------------------------------
// The module loaded with LoadLibrary for the length of a test.

class LoadedModule {
  public:
    LoadedModule() : m_h(LoadLibraryW(ModulePath().c_str())) {}
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;
    ~LoadedModule()
    {
        if (m_h)
            FreeLibrary(m_h);
    }
    HMODULE Handle() const { return m_h; }
    template <class F> F Proc(const char *name) const
    {
        return m_h ? reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m_h, name))) : nullptr;
    }
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void **ppv) const
    {
        return Proc<PFN_DllGetClassObject>("DllGetClassObject")(clsid, riid, ppv);
    }
    HRESULT CanUnloadNow() const { return Proc<PFN_DllCanUnloadNow>("DllCanUnloadNow")(); }
    HRESULT RegisterServer() const { return Proc<PFN_DllRegisterServer>("DllRegisterServer")(); }
    std::wstring Path() const
    {
        wchar_t wsz[MAX_PATH];
        DWORD cch = GetModuleFileNameW(m_h, wsz, MAX_PATH);
        return std::wstring(wsz, cch);
    }

  private:
    HMODULE m_h;
};

// The module loaded, with its four exports.
::testing::AssertionResult IsLoaded(const LoadedModule &mod)
{
    if (!mod.Handle())
        return ::testing::AssertionFailure() << "LoadLibrary " << Narrow(ModulePath()) << " failed";
    for (const char *name :
         {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"}) {
        if (!mod.Proc<void *>(name))
            return ::testing::AssertionFailure() << "export " << name << " missing";
    }
    return ::testing::AssertionSuccess();
}

// An outer object for aggregation: it owns the inner object's non-delegating IUnknown
// and counts the calls that the inner object's interfaces forward to it.
class Outer : public IUnknown {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        m_nQI++;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; } // lives on the test's stack
    LONG m_cRef = 1;
    int m_nQI = 0;
};

// ---------------------------------------------------------------------------------------
// Filter category lookups

struct CategoryEntry {
    bool bFound = false;
    std::wstring friendlyName;
    ComPtr<IMoniker> pMoniker;
};

// Finds clsid among the legacy filter category's monikers (ICreateDevEnum).
CategoryEntry FindInLegacyCategory(const CLSID &clsid)
{
    CategoryEntry entry;
    ComPtr<ICreateDevEnum> pDevEnum;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                  pDevEnum.AssignVoid());
    EXPECT_EQ(S_OK, hr) << "CoCreateInstance(CLSID_SystemDeviceEnum)";
    if (FAILED(hr))
        return entry;
    ComPtr<IEnumMoniker> pEnum;
    hr = pDevEnum->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, &pEnum, 0);
    if (hr != S_OK) // S_FALSE and no enumerator: the category is empty
        return entry;
    const std::wstring wanted = GuidString(clsid);
    ComPtr<IMoniker> pMoniker;
    while (pEnum->Next(1, &pMoniker, nullptr) == S_OK) {
        ComPtr<IPropertyBag> pBag;
        if (FAILED(pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, pBag.AssignVoid())))
            continue;
        VARIANT v;
        VariantInit(&v);
        bool bMatch = SUCCEEDED(pBag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR &&
                      _wcsicmp(v.bstrVal, wanted.c_str()) == 0;
        VariantClear(&v);
        if (!bMatch)
            continue;
        entry.bFound = true;
        if (SUCCEEDED(pBag->Read(L"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR)
            entry.friendlyName = v.bstrVal;
        VariantClear(&v);
        entry.pMoniker = pMoniker;
        break;
    }
    return entry;
}

// True when IFilterMapper2 returns clsid among the filters of at least dwMerit.
bool MatchedAtMerit(const CLSID &clsid, DWORD dwMerit)
{
    ComPtr<IFilterMapper2> pMapper;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                     pMapper.AssignVoid()));
    if (!pMapper)
        return false;
    ComPtr<IEnumMoniker> pEnum;
    HRESULT hr = pMapper->EnumMatchingFilters(&pEnum, 0, FALSE, dwMerit, FALSE, 0, nullptr, nullptr, nullptr,
                                              FALSE, FALSE, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(S_OK, hr) << "EnumMatchingFilters";
    if (hr != S_OK || !pEnum)
        return false;
    const std::wstring wanted = GuidString(clsid);
    ComPtr<IMoniker> pMoniker;
    while (pEnum->Next(1, &pMoniker, nullptr) == S_OK) {
        ComPtr<IPropertyBag> pBag;
        if (FAILED(pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, pBag.AssignVoid())))
            continue;
        VARIANT v;
        VariantInit(&v);
        bool bMatch = SUCCEEDED(pBag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR &&
                      _wcsicmp(v.bstrVal, wanted.c_str()) == 0;
        VariantClear(&v);
        if (bMatch)
            return true;
    }
    return false;
}

#define SKIP_UNLESS_ROUNDTRIP()                                                                              \
    if (!Opts().bRoundTrip)                                                                                  \
    GTEST_SKIP() << "changes the registry: runs in the round-trip prefix only (--zv-roundtrip)"

#define SKIP_UNLESS_TEST_MODULE()                                                                            \
    if (!Opts().bTestModule)                                                                                 \
    GTEST_SKIP() << "checks ZVTestModule.ax's own classes"

} // namespace

// =======================================================================================
// ModuleExports

TEST(ModuleExports, ClassObjectOnlyForTheModulesClasses)
{
    LoadedModule mod;
    ASSERT_TRUE(IsLoaded(mod));
    ASSERT_FALSE(Opts().clsids.empty());

    std::vector<CLSID> own = Opts().clsids;
    own.insert(own.end(), Opts().servers.begin(), Opts().servers.end());
    for (const CLSID &clsid : own) {
        SCOPED_TRACE(Narrow(GuidString(clsid)));
        for (const IID *piid : {&IID_IClassFactory, &IID_IUnknown}) {
            void *pv = kPoison;
            ASSERT_EQ(S_OK, mod.GetClassObject(clsid, *piid, &pv));
            ASSERT_NE(nullptr, pv);
            static_cast<IUnknown *>(pv)->Release();
        }
    }

    // {5C0A4B9E-0D1F-4E3A-9B7C-1F2E3D4C5B6A}: made up, in no table.
    const CLSID made_up = {0x5c0a4b9e, 0x0d1f, 0x4e3a, {0x9b, 0x7c, 0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a}};
    const struct {
        const char *label;
        const CLSID *pclsid;
    } others[] = {
        {"GUID_NULL", &GUID_NULL},
        {"made-up CLSID", &made_up},
        {"CLSID_FilterGraph (another server's)", &CLSID_FilterGraph},
        {"IID_IClassFactory as a CLSID", &IID_IClassFactory},
        {"test source (when another module is checked)", &zvtest::CLSID_ZVTestSource},
    };
    for (const auto &row : others) {
        SCOPED_TRACE(row.label);
        bool bOwn = false;
        for (const CLSID &clsid : own)
            bOwn = bOwn || IsEqualCLSID(clsid, *row.pclsid);
        if (bOwn)
            continue;
        void *pv = kPoison;
        EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, mod.GetClassObject(*row.pclsid, IID_IClassFactory, &pv));
        EXPECT_EQ(nullptr, pv) << "*ppv must be nulled on failure";
    }
    EXPECT_EQ(S_OK, mod.CanUnloadNow()) << "a refused request must leave nothing alive";
}

// DllCanUnloadNow says S_OK only when no object, no class factory and no server lock
// is left; CoFreeUnusedLibraries unloads the module on that answer.
TEST(ModuleExports, CanUnloadNowOnlyWithoutObjectsFactoriesOrLocks)
{
    LoadedModule mod;
    ASSERT_TRUE(IsLoaded(mod));
    ASSERT_EQ(S_OK, mod.CanUnloadNow()) << "objects left alive by an earlier test";
    const CLSID &clsid = Opts().clsids.at(0);

    ComPtr<IClassFactory> pFactory;
    ASSERT_EQ(S_OK, mod.GetClassObject(clsid, IID_IClassFactory, pFactory.AssignVoid()));
    EXPECT_EQ(S_FALSE, mod.CanUnloadNow()) << "a class factory is alive";

    ComPtr<IBaseFilter> pFilter;
    ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IBaseFilter, pFilter.AssignVoid()));
    pFactory.Reset();
    EXPECT_EQ(S_FALSE, mod.CanUnloadNow()) << "an object is alive";
    EXPECT_EQ(0u, pFilter.Detach()->Release());
    EXPECT_EQ(S_OK, mod.CanUnloadNow()) << "everything released";

    // A server lock outlives the factory that took it.
    ASSERT_EQ(S_OK, mod.GetClassObject(clsid, IID_IClassFactory, pFactory.AssignVoid()));
    ASSERT_EQ(S_OK, pFactory->LockServer(TRUE));
    pFactory.Reset();
    EXPECT_EQ(S_FALSE, mod.CanUnloadNow()) << "the server is locked";

    ASSERT_EQ(S_OK, mod.GetClassObject(clsid, IID_IClassFactory, pFactory.AssignVoid()));
    ASSERT_EQ(S_OK, pFactory->LockServer(FALSE));
    EXPECT_EQ(S_FALSE, mod.CanUnloadNow()) << "the factory that unlocked is still alive";
    pFactory.Reset();
    EXPECT_EQ(S_OK, mod.CanUnloadNow());

    // An unlock without a lock is ignored: the count never goes below zero, so a later
    // lock still keeps the module.
    ASSERT_EQ(S_OK, mod.GetClassObject(clsid, IID_IClassFactory, pFactory.AssignVoid()));
    EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));
    EXPECT_EQ(S_OK, pFactory->LockServer(TRUE));
    pFactory.Reset();
    EXPECT_EQ(S_FALSE, mod.CanUnloadNow()) << "the lock after a stray unlock must count";
    ASSERT_EQ(S_OK, mod.GetClassObject(clsid, IID_IClassFactory, pFactory.AssignVoid()));
    EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));
    pFactory.Reset();
    EXPECT_EQ(S_OK, mod.CanUnloadNow());
}

// An aggregator may ask only for the inner IUnknown; the inner object's interfaces then
// forward their IUnknown calls to the outer object.
TEST(ModuleExports, AggregatesOnlyThroughIUnknown)
{
    LoadedModule mod;
    ASSERT_TRUE(IsLoaded(mod));
    ComPtr<IClassFactory> pFactory;
    ASSERT_EQ(S_OK, mod.GetClassObject(Opts().clsids.at(0), IID_IClassFactory, pFactory.AssignVoid()));

    Outer outer;
    for (const IID *piid : {&IID_IBaseFilter, &IID_IPersist, &IID_IClassFactory}) {
        void *pv = kPoison;
        EXPECT_EQ(CLASS_E_NOAGGREGATION, pFactory->CreateInstance(&outer, *piid, &pv));
        EXPECT_EQ(nullptr, pv);
    }
    EXPECT_EQ(S_FALSE, mod.CanUnloadNow()); // only the factory
    pFactory->AddRef();
    EXPECT_EQ(1u, pFactory->Release()) << "a refused aggregation must not leak a factory reference";

    IUnknown *pInner = nullptr;
    ASSERT_EQ(S_OK, pFactory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void **>(&pInner)));
    ASSERT_NE(nullptr, pInner);
    ASSERT_NE(static_cast<IUnknown *>(&outer), pInner) << "the inner, non-delegating IUnknown is handed out";

    IBaseFilter *pFilter = nullptr;
    ASSERT_EQ(S_OK, pInner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&pFilter)));
    EXPECT_EQ(2, outer.m_cRef) << "the interface's reference went to the outer object";
    IUnknown *pUnk = nullptr;
    ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&pUnk)));
    EXPECT_EQ(static_cast<IUnknown *>(&outer), pUnk) << "IUnknown through an interface is the outer one";
    EXPECT_GE(outer.m_nQI, 1);
    pUnk->Release();
    pFilter->Release();
    EXPECT_EQ(1, outer.m_cRef);

    EXPECT_EQ(0u, pInner->Release()) << "the inner object dies with the outer's one reference";
    pFactory.Reset();
    EXPECT_EQ(S_OK, mod.CanUnloadNow());
}

// =======================================================================================
// TestModule (registered in the build's prefix by the ZvTestModule fixture)

TEST(TestModule, ListedInLegacyFilterCategoryWithNameAndMerit)
{
    SKIP_UNLESS_TEST_MODULE();
    const struct {
        const CLSID *pclsid;
        const wchar_t *pwszName;
    } rows[] = {
        {&zvtest::CLSID_ZVTestSource, zvtest::kTestSourceName},
        {&zvtest::CLSID_ZVTestSink, zvtest::kTestSinkName},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(Narrow(row.pwszName));
        CategoryEntry entry = FindInLegacyCategory(*row.pclsid);
        ASSERT_TRUE(entry.bFound) << "not in CLSID_LegacyAmFilterCategory";
        EXPECT_EQ(Narrow(row.pwszName), Narrow(entry.friendlyName));
        // Binding the moniker creates the filter through CoCreateInstance(IID_IUnknown).
        ComPtr<IBaseFilter> pFilter;
        EXPECT_EQ(S_OK,
                  entry.pMoniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, pFilter.AssignVoid()));
        EXPECT_TRUE(pFilter);

        // The merit is exact: the mapper returns filters of at least the merit asked for.
        EXPECT_TRUE(MatchedAtMerit(*row.pclsid, zvtest::kTestFilterMerit));
        EXPECT_FALSE(MatchedAtMerit(*row.pclsid, zvtest::kTestFilterMerit + 1));
    }
}

TEST(TestModule, CoCreateInstanceGivesDirectBaseFilter)
{
    SKIP_UNLESS_TEST_MODULE();
    for (const CLSID &clsid : Opts().clsids) {
        SCOPED_TRACE(Narrow(GuidString(clsid)));
        ComPtr<IBaseFilter> pFilter;
        ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         pFilter.AssignVoid()));
        CLSID got = GUID_NULL;
        EXPECT_EQ(S_OK, pFilter->GetClassID(&got));
        EXPECT_TRUE(IsEqualCLSID(clsid, got));
        // ThreadingModel "Both": the object itself on this MTA thread, not a proxy
        // (a proxy manager answers IMultiQI).
        ComPtr<IMultiQI> pMulti;
        EXPECT_EQ(E_NOINTERFACE, pFilter->QueryInterface(IID_IMultiQI, pMulti.AssignVoid()));
        EXPECT_EQ(0u, pFilter.Detach()->Release());
    }
}

// DllMain runs each template's init routine at attach and at detach (the test module's
// source class records them in ZVTESTMODULE_INIT).
TEST(TestModule, InitRoutinesRunAtAttachAndDetach)
{
    SKIP_UNLESS_TEST_MODULE();
    CoFreeUnusedLibrariesEx(0, 0); // COM's own load of the module, from earlier tests
    ASSERT_EQ(nullptr, GetModuleHandleW(ModulePath().c_str())) << "the module is still loaded";
    SetEnvironmentVariableW(L"ZVTESTMODULE_INIT", nullptr);

    wchar_t wsz[64];
    {
        LoadedModule mod;
        ASSERT_TRUE(IsLoaded(mod));
        ASSERT_EQ(1u, GetEnvironmentVariableW(L"ZVTESTMODULE_INIT", wsz, 64));
        EXPECT_EQ(L'A', wsz[0]);
    }
    ASSERT_EQ(nullptr, GetModuleHandleW(ModulePath().c_str()));
    ASSERT_EQ(2u, GetEnvironmentVariableW(L"ZVTESTMODULE_INIT", wsz, 64));
    EXPECT_EQ(std::wstring(L"AD"), std::wstring(wsz));
}

// =======================================================================================
// Registration (round-trip prefix, after regsvr32 /s)

namespace {

void ExpectRegisteredAsThisModule(const CLSID &clsid, const std::wstring &modulePath)
{
    SCOPED_TRACE(Narrow(GuidString(clsid)));
    const std::wstring server = MachineClassKey(clsid) + L"\\InprocServer32";
    EXPECT_EQ(0, _wcsicmp(modulePath.c_str(), ReadString(HKEY_LOCAL_MACHINE, server, nullptr).c_str()))
        << "InprocServer32 = " << Narrow(ReadString(HKEY_LOCAL_MACHINE, server, nullptr)) << ", module is "
        << Narrow(modulePath);
    EXPECT_EQ("Both", Narrow(ReadString(HKEY_LOCAL_MACHINE, server, L"ThreadingModel")));
    // The same through HKCR, as CoCreateInstance reads it.
    EXPECT_EQ("Both",
              Narrow(ReadString(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidString(clsid) + L"\\InprocServer32",
                                L"ThreadingModel")));
    // The filter entry, and the class key's friendly name matching it.
    const std::wstring friendly = ReadString(HKEY_LOCAL_MACHINE, CategoryInstanceKey(clsid), L"FriendlyName");
    EXPECT_NE("<missing>", Narrow(friendly)) << "no entry in the legacy filter category";
    EXPECT_EQ(Narrow(friendly), Narrow(ReadString(HKEY_LOCAL_MACHINE, MachineClassKey(clsid), nullptr)));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, MachineClassKey(clsid))) << "written to the user's classes";
}

// A class that is a server of this module but no filter: the same server keys, and no
// entry in the filter category (a graph editor would offer it as a filter).
void ExpectServerOnly(const CLSID &clsid, const std::wstring &modulePath)
{
    SCOPED_TRACE(Narrow(GuidString(clsid)));
    const std::wstring server = MachineClassKey(clsid) + L"\\InprocServer32";
    EXPECT_EQ(0, _wcsicmp(modulePath.c_str(), ReadString(HKEY_LOCAL_MACHINE, server, nullptr).c_str()))
        << "InprocServer32 = " << Narrow(ReadString(HKEY_LOCAL_MACHINE, server, nullptr));
    EXPECT_EQ("Both", Narrow(ReadString(HKEY_LOCAL_MACHINE, server, L"ThreadingModel")));
    EXPECT_NE("<missing>", Narrow(ReadString(HKEY_LOCAL_MACHINE, MachineClassKey(clsid), nullptr)))
        << "no name on the class key";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, CategoryInstanceKey(clsid))) << "listed as a filter";
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, MachineClassKey(clsid))) << "written to the user's classes";
}

// A thread that sets up its COM (or none), calls DllRegisterServer and then probes what
// the call left: once while the thread's own COM is still up, once after the thread has
// undone its own initialisation (an unbalanced CoInitializeEx inside the call would
// still be there; an extra CoUninitialize would have torn the caller's apartment down).
struct CallerThread {
    const LoadedModule *pMod;
    bool bInit;
    DWORD dwInit;
    DWORD dwProbe;
    HRESULT hrRegister;
    HRESULT hrProbe;      // CoInitializeEx(dwProbe) with the caller's COM up
    HRESULT hrProbeAfter; // CoInitializeEx(STA) after the caller's CoUninitialize

    static void Run(CallerThread *c)
    {
        HRESULT hrOwn = c->bInit ? CoInitializeEx(nullptr, c->dwInit) : E_FAIL;
        c->hrRegister = c->pMod->RegisterServer();
        c->hrProbe = CoInitializeEx(nullptr, c->dwProbe);
        if (SUCCEEDED(c->hrProbe))
            CoUninitialize();
        if (SUCCEEDED(hrOwn))
            CoUninitialize();
        c->hrProbeAfter = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(c->hrProbeAfter))
            CoUninitialize();
    }
};

} // namespace

TEST(Registration, ServerKeysNameThisModuleWithThreadingModelBoth)
{
    SKIP_UNLESS_ROUNDTRIP();
    LoadedModule mod;
    ASSERT_TRUE(IsLoaded(mod));
    for (const CLSID &clsid : Opts().clsids)
        ExpectRegisteredAsThisModule(clsid, mod.Path());
    for (const CLSID &clsid : Opts().servers)
        ExpectServerOnly(clsid, mod.Path());
}

// RegCreateKeyEx opens an existing key as it is: a registration over an older one must
// still write every value (an old ThreadingModel "Apartment" would put the filter behind
// a cross-apartment proxy).
TEST(Registration, RewritesStaleValues)
{
    SKIP_UNLESS_ROUNDTRIP();
    LoadedModule mod;
    ASSERT_TRUE(IsLoaded(mod));
    std::vector<CLSID> all = Opts().clsids;
    all.insert(all.end(), Opts().servers.begin(), Opts().servers.end());
    for (const CLSID &clsid : all) {
        const std::wstring key = MachineClassKey(clsid);
        WriteString(HKEY_LOCAL_MACHINE, key, nullptr, L"stale name");
        WriteString(HKEY_LOCAL_MACHINE, key + L"\\InprocServer32", nullptr, L"C:\\old\\stale.ax");
        WriteString(HKEY_LOCAL_MACHINE, key + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
    }
    ASSERT_EQ(S_OK, mod.RegisterServer());
    for (const CLSID &clsid : Opts().clsids)
        ExpectRegisteredAsThisModule(clsid, mod.Path());
    for (const CLSID &clsid : Opts().servers)
        ExpectServerOnly(clsid, mod.Path());
}

// DllRegisterServer brings its own COM and leaves the calling thread's apartment as it
// found it: none, an STA (regsvr32's case) or the MTA.
TEST(Registration, LeavesTheCallersApartmentAsItWas)
{
    SKIP_UNLESS_ROUNDTRIP();
    LoadedModule mod;
    ASSERT_TRUE(IsLoaded(mod));

    struct Row {
        const char *label;
        bool bInit;
        DWORD dwInit;    // the caller's own CoInitializeEx
        DWORD dwProbe;   // a CoInitializeEx after the call tells what is left
        HRESULT hrProbe; // S_OK: no COM left; S_FALSE: the same apartment still there
    };
    const Row rows[] = {
        {"no COM on the thread", false, 0, COINIT_APARTMENTTHREADED, S_OK},
        {"caller's STA", true, COINIT_APARTMENTTHREADED, COINIT_APARTMENTTHREADED, S_FALSE},
        {"caller's MTA", true, COINIT_MULTITHREADED, COINIT_MULTITHREADED, S_FALSE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        CallerThread ctx{&mod, row.bInit, row.dwInit, row.dwProbe, E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED};
        // A fresh thread each time: its COM state is the caller's as the row sets it up.
        ASSERT_TRUE(zvtest::CallWithin(30000, [&] { CallerThread::Run(&ctx); })) << "DllRegisterServer hangs";
        EXPECT_EQ(S_OK, ctx.hrRegister);
        EXPECT_EQ(row.hrProbe, ctx.hrProbe) << "the call changed the caller's COM state";
        EXPECT_EQ(S_OK, ctx.hrProbeAfter)
            << "COM left initialised on the thread after the caller's own uninit";
        for (const CLSID &clsid : Opts().clsids)
            ExpectRegisteredAsThisModule(clsid, mod.Path());
    }
}

// =======================================================================================
// Unregistered (round-trip prefix, after regsvr32 /u /s)

TEST(Unregistered, LeavesNoClassKeyAndNoFilterEntry)
{
    SKIP_UNLESS_ROUNDTRIP();
    for (const CLSID &clsid : Opts().clsids) {
        SCOPED_TRACE(Narrow(GuidString(clsid)));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, MachineClassKey(clsid)));
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, MachineClassKey(clsid)));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidString(clsid)));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, CategoryInstanceKey(clsid)));
        EXPECT_FALSE(FindInLegacyCategory(clsid).bFound);

        ComPtr<IBaseFilter> pFilter;
        EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                        pFilter.AssignVoid()));
    }
    for (const CLSID &clsid : Opts().servers) {
        SCOPED_TRACE(Narrow(GuidString(clsid)));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, MachineClassKey(clsid)));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidString(clsid)));
        ComPtr<IUnknown> pUnk;
        EXPECT_EQ(REGDB_E_CLASSNOTREG,
                  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, pUnk.AssignVoid()));
    }
}
