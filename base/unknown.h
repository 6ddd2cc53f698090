// COM plumbing: the non-delegating IUnknown, aggregation and the module's object count.
#pragma once

#include <objbase.h>

#include <atomic>
#include <new>
#include <utility>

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
#define DECLARE_IUNKNOWN                                                                                     \
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override                                            \
    {                                                                                                        \
        return GetOwner()->QueryInterface(riid, ppv);                                                        \
    }                                                                                                        \
    STDMETHODIMP_(ULONG) AddRef() override                                                                   \
    {                                                                                                        \
        return GetOwner()->AddRef();                                                                         \
    }                                                                                                        \
    STDMETHODIMP_(ULONG) Release() override                                                                  \
    {                                                                                                        \
        return GetOwner()->Release();                                                                        \
    }

// Creates a T (a CUnknown) as new T(args..., &hr) and hands it out holding one
// reference. When the constructor reports a failure the object is released again and
// that failure returned; *ppObject is then null.
template <class T, class... Args> HRESULT CreateWithReference(T **ppObject, Args &&...args);

// In a class whose constructor is not public: lets CreateWithReference call it.
#define ZV_CREATE_WITH_REFERENCE_FRIEND                                                                      \
    template <class T_, class... Args_> friend HRESULT ::CreateWithReference(T_ **, Args_ &&...);

template <class T, class... Args> HRESULT CreateWithReference(T **ppObject, Args &&...args)
{
    *ppObject = nullptr;
    HRESULT hr = S_OK;
    T *p = new (std::nothrow) T(std::forward<Args>(args)..., &hr);
    if (!p)
        return E_OUTOFMEMORY;
    p->NonDelegatingAddRef();
    if (FAILED(hr)) {
        p->NonDelegatingRelease();
        return hr;
    }
    *ppObject = p;
    return S_OK;
}
