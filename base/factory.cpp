// The module's COM entry points over g_Templates: the class factory, DllGetClassObject,
// DllCanUnloadNow and DllMain.
//
// Everything here refers to g_Templates, which only a module defines. Test executables
// link zvbase without it, so nothing a test uses may live in this object file; the
// module handle g_hInst is kept in instance.cpp for that reason. A module gets this
// object (and with it DllMain) because its .def file exports DllGetClassObject and the
// CRT's DLL start-up code refers to DllMain.
#include "base/factory.h"
#include "base/trace.h"

#include <atomic>
#include <new>

namespace {

// LockServer(TRUE) calls not yet matched by LockServer(FALSE), module-wide.
std::atomic<LONG> g_cServerLocks{0};

// Hands out instances of one template's class. Counted as a live object of the
// module (CBaseObject), so a factory held by a client keeps the module loaded.
class CClassFactory final : public IClassFactory, public CBaseObject {
  public:
    explicit CClassFactory(const CFactoryTemplate *pTemplate)
        : CBaseObject(L"class factory"), m_pTemplate(pTemplate)
    {
    }

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }

    STDMETHODIMP_(ULONG) Release() override
    {
        LONG cRef = m_cRef.fetch_sub(1) - 1;
        if (cRef == 0)
            delete this;
        return static_cast<ULONG>(cRef);
    }

    // An outer unknown may only ask for IID_IUnknown: the inner object's non-delegating
    // IUnknown is the one thing an aggregator can hold.
    STDMETHODIMP CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppv) override
    {
        ZvTrace("[DVBuffer] ClassFactory CreateInstance outer=%p\n", static_cast<void *>(pUnkOuter));
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter && riid != IID_IUnknown)
            return CLASS_E_NOAGGREGATION;

        HRESULT hr = S_OK;
        CUnknown *pObj = nullptr;
        try {
            pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
        }
        catch (...) {
            // A create function that lets std::bad_alloc out must not take the client down.
            return E_OUTOFMEMORY;
        }
        if (!pObj)
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            delete pObj;
            return hr;
        }
        // Hold the object across the query, so a failed query destroys it.
        pObj->NonDelegatingAddRef();
        hr = pObj->NonDelegatingQueryInterface(riid, ppv);
        pObj->NonDelegatingRelease();
        return hr;
    }

    STDMETHODIMP LockServer(BOOL fLock) override
    {
        if (fLock)
            g_cServerLocks.fetch_add(1);
        else if (g_cServerLocks.fetch_sub(1) <= 0)
            g_cServerLocks.fetch_add(1); // an unmatched unlock is ignored, never below zero
        return S_OK;
    }

  private:
    std::atomic<LONG> m_cRef{0};
    const CFactoryTemplate *const m_pTemplate; // an entry of g_Templates
};

} // namespace

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void **pv)
{
    ZvTrace("[DVBuffer] DllGetClassObject\n");
    if (!pv)
        return E_POINTER;
    *pv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory)
        return E_NOINTERFACE;

    for (int i = 0; i < g_cTemplates; i++) {
        const CFactoryTemplate *pT = &g_Templates[i];
        if (!pT->IsClassID(rClsID))
            continue;
        auto *pFactory = new (std::nothrow) CClassFactory(pT);
        if (!pFactory)
            return E_OUTOFMEMORY;
        pFactory->AddRef();
        *pv = static_cast<IClassFactory *>(pFactory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow()
{
    // Every live object and every class factory is a CBaseObject.
    return (CBaseObject::ObjectsActive() == 0 && g_cServerLocks.load() == 0) ? S_OK : S_FALSE;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        g_hInst = hInstance;
        DisableThreadLibraryCalls(hInstance);
        for (int i = 0; i < g_cTemplates; i++) {
            if (g_Templates[i].m_lpfnInit)
                g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
        }
        break;
    case DLL_PROCESS_DETACH:
        for (int i = 0; i < g_cTemplates; i++) {
            if (g_Templates[i].m_lpfnInit)
                g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
        }
        break;
    default:
        break;
    }
    return TRUE;
}
