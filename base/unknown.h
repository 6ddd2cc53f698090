// COM plumbing: the non-delegating IUnknown, aggregation and the module's object count.
#pragma once

#include <objbase.h>

#include <atomic>

// The inner, non-delegating IUnknown of an aggregatable object.
struct INonDelegatingUnknown {
    virtual STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) = 0;
    virtual STDMETHODIMP_(ULONG) NonDelegatingAddRef() = 0;
    virtual STDMETHODIMP_(ULONG) NonDelegatingRelease() = 0;
};

// Counts every live CBaseObject in the module (DllCanUnloadNow).
class CBaseObject {
public:
    explicit CBaseObject(const wchar_t *pName);
    CBaseObject(const CBaseObject &) = delete;
    CBaseObject &operator=(const CBaseObject &) = delete;
    virtual ~CBaseObject();

    static LONG ObjectsActive();

private:
    static std::atomic<LONG> s_cActiveObjects;
};

// Reference counting and QueryInterface for an object that may be aggregated: all three
// IUnknown calls of the public interfaces go to the outer unknown, which is this object's
// own non-delegating IUnknown when it is not aggregated.
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    CUnknown(const wchar_t *pName, LPUNKNOWN pUnk);
    CUnknown(const wchar_t *pName, LPUNKNOWN pUnk, HRESULT *phr);

    LPUNKNOWN GetOwner() const { return m_pUnknown; }

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

protected:
    std::atomic<LONG> m_cRef{0};

private:
    LPUNKNOWN const m_pUnknown; // outer unknown; not referenced (it owns us)
};

// Hands out pUnk as the interface asked for, with a reference added.
HRESULT GetInterface(LPUNKNOWN pUnk, void **ppv);

// Gives a class the three IUnknown methods, forwarding to its outer unknown.
#define DECLARE_IUNKNOWN                                                                          \
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override                                 \
    {                                                                                             \
        return GetOwner()->QueryInterface(riid, ppv);                                             \
    }                                                                                             \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                       \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
