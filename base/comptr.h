// COM smart pointers: ComPtr<T> for interfaces, CoTaskMemPtr<T> for task memory.
#pragma once

#include <objbase.h>

#include <utility>

namespace zv {

// Owns one reference on the object it points to, or is empty.
template <class T> class ComPtr {
  public:
    ComPtr() = default;
    // Adds a reference of its own; for a pointer whose reference is already the caller's to give,
    // use Attach.
    ComPtr(T *p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    ComPtr(const ComPtr &o) : ComPtr(o.m_p) {}
    ComPtr(ComPtr &&o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ComPtr &operator=(const ComPtr &o)
    {
        // The temporary takes the new reference before the swap and releases the old one as it
        // dies, so self-assignment works.
        ComPtr(o).Swap(*this);
        return *this;
    }
    ComPtr &operator=(ComPtr &&o) noexcept
    {
        ComPtr(std::move(o)).Swap(*this);
        return *this;
    }
    ComPtr &operator=(T *p)
    {
        ComPtr(p).Swap(*this);
        return *this;
    }
    ~ComPtr() { Reset(); }

    T *Get() const { return m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Releases what is held and gives the address for an out-parameter.
    T **operator&() { return Assign(); }
    T **Assign()
    {
        Reset();
        return &m_p;
    }
    void **AssignVoid() { return reinterpret_cast<void **>(Assign()); }
    void Reset()
    {
        // The member is emptied before Release, so code run by that call does not find the old
        // pointer here.
        if (T *p = std::exchange(m_p, nullptr))
            p->Release();
    }
    // Hands the reference to the caller.
    T *Detach() { return std::exchange(m_p, nullptr); }
    // Takes over a reference without adding one.
    void Attach(T *p)
    {
        Reset();
        m_p = p;
    }
    HRESULT CopyTo(T **pp) const
    {
        // The caller gets its own reference, or null with S_OK when this is empty.
        if (!pp)
            return E_POINTER;
        *pp = m_p;
        if (m_p)
            m_p->AddRef();
        return S_OK;
    }
    template <class U> HRESULT As(ComPtr<U> *out) const
    {
        // When empty, *out keeps what it held; otherwise it is released before the query.
        if (!m_p)
            return E_POINTER;
        return m_p->QueryInterface(__uuidof(U), out->AssignVoid());
    }
    void Swap(ComPtr &o) noexcept { std::swap(m_p, o.m_p); }

  private:
    T *m_p = nullptr;
};

// Sole owner of a CoTaskMemAlloc block: it cannot be copied, and the memory is freed without
// running destructors on its contents.
template <class T> class CoTaskMemPtr {
  public:
    CoTaskMemPtr() = default;
    explicit CoTaskMemPtr(T *p) : m_p(p) {}
    CoTaskMemPtr(const CoTaskMemPtr &) = delete;
    CoTaskMemPtr &operator=(const CoTaskMemPtr &) = delete;
    ~CoTaskMemPtr() { Reset(); }

    T *Get() const { return m_p; }
    T *operator->() const { return m_p; }
    T **operator&()
    {
        // Frees the held block first, so an out-parameter call cannot leak it.
        Reset();
        return &m_p;
    }
    T *Detach() { return std::exchange(m_p, nullptr); }
    void Reset(T *p = nullptr)
    {
        // Takes ownership of p and frees the previous block; the default null just empties the
        // pointer.
        if (T *old = std::exchange(m_p, p))
            CoTaskMemFree(old);
    }

  private:
    T *m_p = nullptr;
};

} // namespace zv
