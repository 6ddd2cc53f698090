// CComObjectOf<I>: IUnknown for a small object with exactly one COM interface (an
// enumerator, a callback): no aggregation, deleted at its last Release.
#pragma once

#include <objbase.h>

#include <atomic>

template <class I> class CComObjectOf : public I {
  public:
    CComObjectOf(const CComObjectOf &) = delete;
    CComObjectOf &operator=(const CComObjectOf &) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == __uuidof(I)) {
            *ppv = static_cast<I *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG c = --m_cRef;
        if (c == 0)
            delete this;
        return static_cast<ULONG>(c);
    }

  protected:
    // cRef: the references the creator holds from the start (0 or 1).
    explicit CComObjectOf(LONG cRef) : m_cRef(cRef) {}
    virtual ~CComObjectOf() = default;

  private:
    std::atomic<LONG> m_cRef;
};
