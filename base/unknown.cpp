/*
 * Counts the live objects of the module and gives each aggregatable one its inner IUnknown, whose
 * count starts at zero and deletes the object when a release brings it back there.
 */
#include "base/unknown.h"

std::atomic<LONG> CBaseObject::s_cActiveObjects{0};

CBaseObject::CBaseObject(const wchar_t *)
{
    s_cActiveObjects.fetch_add(1);
}

CBaseObject::~CBaseObject()
{
    s_cActiveObjects.fetch_sub(1);
}

LONG CBaseObject::ObjectsActive()
{
    return s_cActiveObjects.load();
}

// The cast works because INonDelegatingUnknown declares its three methods in IUnknown's order, so
// calls through the LPUNKNOWN land on the non-delegating versions.
CUnknown::CUnknown(const wchar_t *pName, LPUNKNOWN pUnk)
    : CBaseObject(pName),
      m_pUnknown(pUnk ? pUnk : reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown *>(this)))
{
}

CUnknown::CUnknown(const wchar_t *pName, LPUNKNOWN pUnk, HRESULT *) : CUnknown(pName, pUnk) {}

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown)
        return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown *>(this)), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef()
{
    return static_cast<ULONG>(m_cRef.fetch_add(1) + 1);
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    LONG cRef = m_cRef.fetch_sub(1) - 1;
    if (cRef == 0) {
        // Guard against re-entry: a destructor that AddRefs and Releases must not delete twice.
        m_cRef.store(1);
        // From 1, an AddRef and Release pair in a destructor goes 2, 1 and does not reach zero.
        delete this;
        return 0;
    }
    return static_cast<ULONG>(cRef);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}
