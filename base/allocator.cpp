/*
 * Serves fixed-size media buffers cut from one VirtualAlloc block, each wrapped in a sample object
 * that is reused from one delivery to the next. Commit builds the block, the samples and the free
 * list; GetBuffer takes a sample off the list and gives it one reference; the sample's last
 * Release calls ReleaseBuffer, which puts it back and wakes a waiter. One lock guards the pool's
 * state, while a sample's own properties are changed without it. SetProperties has to succeed
 * before the first Commit, because the initial properties are all zero and Commit refuses them.
 */
#include "base/allocator.h"

#include "base/mediatype.h"
#include "base/result.h"

#include <vfwmsgs.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Largest alignment a buffer can be given: VirtualAlloc returns blocks on this boundary.
constexpr LONG kMaxAlign = 65536;

bool IsPowerOfTwo(LONG n)
{
    // n & (n - 1) clears the lowest set bit, so only a single-bit value leaves 0: 16 & 15 is 0,
    // but 12 & 11 is 8. The n > 0 test keeps out zero, which would pass the bit test, and negative
    // values.
    return n > 0 && (n & (n - 1)) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------
// CMediaSample

CMediaSample::CMediaSample(CMemAllocator *pAllocator, BYTE *pBuffer, LONG cbBuffer)
    : m_pAllocator(pAllocator), m_pBuffer(pBuffer), m_cbBuffer(cbBuffer), m_lActual(cbBuffer)
{
}

CMediaSample::~CMediaSample()
{
    if (m_pMediaType)
        DeleteMediaType(m_pMediaType);
}

void CMediaSample::SetFlag(DWORD dwFlag, bool bOn)
{
    if (bOn)
        m_dwFlags |= dwFlag;
    else
        m_dwFlags &= ~dwFlag;
}

// The time fields themselves keep their old values; clearing m_dwFlags and m_bMediaTimeValid is
// what makes GetTime and GetMediaTime report them as not set. m_lActual is left alone on purpose
// of reuse, so a new holder has to set its own length.
void CMediaSample::ResetForDelivery()
{
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_dwStreamId = 0;
    m_bMediaTimeValid = false;
    if (m_pMediaType) {
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
    }
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    // IMediaSample2 derives from IMediaSample, so one pointer serves all three interface ids.
    if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2) {
        *ppv = static_cast<IMediaSample2 *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef()
{
    return static_cast<ULONG>(++m_cRef);
}

STDMETHODIMP_(ULONG) CMediaSample::Release()
{
    // The result of the decrement is kept in a local, because the return below still needs it when
    // the object may already be gone.
    const LONG c = --m_cRef;
    if (c == 0) {
        // Back to the free list. The allocator may free this object in the call (its
        // last sample after a Decommit): nothing of it is touched afterwards.
        CMemAllocator *const pAllocator = m_pAllocator;
        pAllocator->ReleaseBuffer(this);
    }
    return static_cast<ULONG>(c);
}

STDMETHODIMP CMediaSample::GetPointer(BYTE **ppBuffer)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = m_pBuffer;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize()
{
    return m_cbBuffer;
}

// A start without a stop still succeeds, with a stop one unit later: a start of 400000 gives
// 400001 and VFW_S_NO_STOP_TIME. Callers that need a real stop time must tell that code from S_OK.
STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd)
{
    if (!pTimeStart || !pTimeEnd)
        return E_POINTER;
    if (!(m_dwFlags & AM_SAMPLE_TIMEVALID))
        return VFW_E_SAMPLE_TIME_NOT_SET;
    *pTimeStart = m_rtStart;
    if (m_dwFlags & AM_SAMPLE_STOPVALID) {
        *pTimeEnd = m_rtEnd;
        return S_OK;
    }
    *pTimeEnd = m_rtStart + 1;
    return VFW_S_NO_STOP_TIME;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd)
{
    // Both bits go first, so a null start leaves the sample with no times at all, and a null end
    // leaves it with a start only. An end passed without a start is ignored.
    m_dwFlags &= ~static_cast<DWORD>(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
    if (pTimeStart) {
        m_rtStart = *pTimeStart;
        m_dwFlags |= AM_SAMPLE_TIMEVALID;
        if (pTimeEnd) {
            m_rtEnd = *pTimeEnd;
            m_dwFlags |= AM_SAMPLE_STOPVALID;
        }
    }
    return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint()
{
    // S_FALSE is a success code: callers must compare with S_OK, as SUCCEEDED is true for both
    // answers.
    return (m_dwFlags & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint)
{
    SetFlag(AM_SAMPLE_SPLICEPOINT, bIsSyncPoint != FALSE);
    return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll()
{
    return (m_dwFlags & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll)
{
    SetFlag(AM_SAMPLE_PREROLL, bIsPreroll != FALSE);
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength()
{
    return m_lActual;
}

STDMETHODIMP CMediaSample::SetActualDataLength(LONG lLen)
{
    // Zero and the full buffer size are both accepted; a refused length leaves the old one in
    // place.
    if (lLen < 0 || lLen > m_cbBuffer)
        return VFW_E_BUFFER_OVERFLOW;
    m_lActual = lLen;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE **ppMediaType)
{
    if (!ppMediaType)
        return E_POINTER;
    *ppMediaType = nullptr;
    // No type change is attached: the caller gets a null pointer and S_FALSE. Otherwise it gets
    // its own copy, which it must free.
    if (!m_pMediaType)
        return S_FALSE;
    *ppMediaType = CreateMediaType(m_pMediaType);
    return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE *pMediaType)
{
    // The copy is made before the old type is deleted. A failed copy then leaves the sample as it
    // was, and a caller may pass the sample's own type, as obtained from GetProperties, without it
    // being freed before it is read.
    AM_MEDIA_TYPE *pCopy = nullptr;
    if (pMediaType) {
        pCopy = CreateMediaType(pMediaType);
        if (!pCopy)
            return E_OUTOFMEMORY;
    }
    if (m_pMediaType)
        DeleteMediaType(m_pMediaType);
    m_pMediaType = pCopy;
    SetFlag(AM_SAMPLE_TYPECHANGED, pCopy != nullptr);
    return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity()
{
    return (m_dwFlags & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE;
}

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscontinuity)
{
    SetFlag(AM_SAMPLE_DATADISCONTINUITY, bDiscontinuity != FALSE);
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd)
{
    if (!pTimeStart || !pTimeEnd)
        return E_POINTER;
    if (!m_bMediaTimeValid)
        return VFW_E_MEDIA_TIME_NOT_SET;
    *pTimeStart = m_llMediaStart;
    *pTimeEnd = m_llMediaEnd;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd)
{
    // A null start clears the media time whatever the end is. A start with a null end is refused
    // and leaves the previous media time in force.
    if (!pTimeStart) {
        m_bMediaTimeValid = false;
        return S_OK;
    }
    if (!pTimeEnd)
        return E_POINTER;
    m_llMediaStart = *pTimeStart;
    m_llMediaEnd = *pTimeEnd;
    m_bMediaTimeValid = true;
    return S_OK;
}

// The properties structure up to cbProperties bytes; the media type pointer in it stays
// the sample's own (not a copy), as IMediaSample2 defines it.
STDMETHODIMP CMediaSample::GetProperties(DWORD cbProperties, BYTE *pbProperties)
{
    if (cbProperties == 0)
        return S_OK;
    if (!pbProperties)
        return E_POINTER;
    AM_SAMPLE2_PROPERTIES p = {};
    // cbData tells the caller how many bytes were really written: the smaller of its buffer and
    // the structure. A short buffer gets only the leading fields.
    p.cbData = sizeof p < cbProperties ? static_cast<DWORD>(sizeof p) : cbProperties;
    p.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
    p.dwSampleFlags = m_dwFlags;
    p.lActual = m_lActual;
    p.tStart = m_rtStart;
    p.tStop = (m_dwFlags & AM_SAMPLE_STOPVALID) ? m_rtEnd : m_rtStart + 1;
    p.dwStreamId = m_dwStreamId;
    p.pMediaType = m_pMediaType;
    p.pbBuffer = m_pBuffer;
    p.cbBuffer = m_cbBuffer;
    std::memcpy(pbProperties, &p, p.cbData);
    return S_OK;
}

// Sets the fields before pbBuffer; when the structure reaches that far, its buffer
// fields must name this sample's own buffer, which cannot change.
STDMETHODIMP CMediaSample::SetProperties(DWORD cbProperties, const BYTE *pbProperties)
{
    if (!pbProperties)
        return E_POINTER;
    // The smallest accepted size covers everything up to the media type pointer. A size between
    // this and the full structure is accepted too, but its buffer fields are then not compared.
    constexpr DWORD kSettable = offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer);
    if (cbProperties < kSettable || cbProperties > sizeof(AM_SAMPLE2_PROPERTIES))
        return E_INVALIDARG;
    AM_SAMPLE2_PROPERTIES p = {};
    std::memcpy(&p, pbProperties, cbProperties);
    // The size inside the structure must agree with the argument, so the two cannot describe
    // different layouts.
    if (p.cbData != cbProperties)
        return E_INVALIDARG;
    if (cbProperties == sizeof p && (p.pbBuffer != m_pBuffer || p.cbBuffer != m_cbBuffer))
        return E_INVALIDARG;
    // All checks on sizes, buffer and length come before the first change, so a refusal up to here
    // leaves the sample untouched.
    if (p.lActual < 0 || p.lActual > m_cbBuffer)
        return VFW_E_BUFFER_OVERFLOW;
    if (p.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
        if (!p.pMediaType)
            return E_INVALIDARG;
        // A caller that reads the properties, edits them and writes them back passes the sample's
        // own type pointer; there is nothing to copy then. Any other type is copied, and if that
        // fails the remaining fields have not been changed yet.
        if (p.pMediaType != m_pMediaType)
            RETURN_IF_FAILED(SetMediaType(p.pMediaType));
    } else if (m_pMediaType) {
        // Without the type-changed flag the sample must carry no type, so that the flag and
        // m_pMediaType stay in step.
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
    }
    m_dwTypeSpecificFlags = p.dwTypeSpecificFlags;
    // Replaces the whole flag word, including the type-changed bit that SetMediaType may just have
    // set; the branches above made sure that bit matches the pointer.
    m_dwFlags = p.dwSampleFlags;
    m_lActual = p.lActual;
    m_rtStart = p.tStart;
    m_rtEnd = p.tStop;
    m_dwStreamId = p.dwStreamId;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// CMemAllocator

CMemAllocator::CMemAllocator(HRESULT *phr) : CUnknown(L"Memory allocator", nullptr)
{
    if (phr)
        *phr = S_OK;
}

CMemAllocator::~CMemAllocator()
{
    // Every sample out holds a reference: none is out now.
    AcquireSRWLockExclusive(&m_lock);
    FreeLocked();
    ReleaseSRWLockExclusive(&m_lock);
}

STDMETHODIMP CMemAllocator::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMemAllocator)
        return GetInterface(static_cast<IMemAllocator *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual)
{
    if (!pRequest || !pActual)
        return E_POINTER;
    // Tested before the negative values, so a zero alignment gives VFW_E_BADALIGN even if other
    // fields are bad as well. An alignment of 3 passes here and is refused by Commit.
    if (pRequest->cbAlign == 0)
        return VFW_E_BADALIGN;
    if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0 || pRequest->cbAlign < 0)
        return E_INVALIDARG;
    AcquireSRWLockExclusive(&m_lock);
    HRESULT hr = S_OK;
    // The properties describe the block in use, so they stay fixed until it is freed. Not
    // committed but with samples out means that a Decommit is still waiting for them.
    if (m_bCommitted)
        hr = VFW_E_ALREADY_COMMITTED;
    else if (Outstanding() > 0)
        hr = VFW_E_BUFFERS_OUTSTANDING;
    else
        m_props = *pRequest;
    if (SUCCEEDED(hr))
        *pActual = m_props;
    ReleaseSRWLockExclusive(&m_lock);
    return hr;
}

STDMETHODIMP CMemAllocator::GetProperties(ALLOCATOR_PROPERTIES *pProps)
{
    if (!pProps)
        return E_POINTER;
    AcquireSRWLockShared(&m_lock);
    *pProps = m_props;
    ReleaseSRWLockShared(&m_lock);
    return S_OK;
}

STDMETHODIMP CMemAllocator::Commit()
{
    AcquireSRWLockExclusive(&m_lock);
    HRESULT hr = S_OK;
    // A repeated Commit succeeds without touching the buffers; commits are not counted, so one
    // Decommit ends them all.
    if (m_bCommitted) {
        // Nothing to do.
    } else if (m_bDecommitPending) {
        // The buffers are still there: take them back into use.
        m_bDecommitPending = false;
        m_bCommitted = true;
    } else if (m_props.cbAlign == 0 || !IsPowerOfTwo(m_props.cbAlign) || m_props.cbAlign > kMaxAlign) {
        hr = VFW_E_BADALIGN;
    } else if (m_props.cBuffers == 0) {
        hr = VFW_E_BUFFER_NOTSET;
    } else if (m_props.cbBuffer == 0) {
        hr = VFW_E_SIZENOTSET;
    } else {
        // Each slot: the prefix, then the data aligned to cbAlign.
        const ULONGLONG align = static_cast<ULONGLONG>(m_props.cbAlign);
        const ULONGLONG prefix = static_cast<ULONGLONG>(m_props.cbPrefix);
        // With cbPrefix 10, cbAlign 16 and cbBuffer 100, lead is 16 and slot is (16 + 100 + 15) /
        // 16 * 16 = 128. Sample 2 then has its data at offset 2 * 128 + 16 = 272. The block starts
        // on a 65536 boundary and both values are multiples of the alignment, so every data
        // pointer is aligned.
        const ULONGLONG lead = (prefix + align - 1) / align * align; // prefix rounded up
        const ULONGLONG slot = (lead + static_cast<ULONGLONG>(m_props.cbBuffer) + align - 1) / align * align;
        // The factors come from positive LONG values, so the product fits in 64 bits without
        // wrapping, and the limit below can be tested on the true size before it is narrowed to
        // SIZE_T.
        const ULONGLONG total = slot * static_cast<ULONGLONG>(m_props.cBuffers);
        if (total > static_cast<ULONGLONG>(SIZE_MAX / 2))
            hr = E_OUTOFMEMORY;
        else
            m_pMemory = static_cast<BYTE *>(
                VirtualAlloc(nullptr, static_cast<SIZE_T>(total), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (SUCCEEDED(hr) && !m_pMemory)
            hr = E_OUTOFMEMORY;
        if (SUCCEEDED(hr)) {
            try {
                m_samples.reserve(static_cast<size_t>(m_props.cBuffers));
                // Room for every sample is reserved now, so the push_back in ReleaseBuffer never
                // has to allocate and cannot fail while a sample is being returned.
                m_free.reserve(static_cast<size_t>(m_props.cBuffers));
                for (LONG i = 0; i < m_props.cBuffers; ++i) {
                    BYTE *pData = m_pMemory + static_cast<size_t>(slot) * static_cast<size_t>(i) +
                                  static_cast<size_t>(lead);
                    m_samples.push_back(std::make_unique<CMediaSample>(this, pData, m_props.cbBuffer));
                    m_free.push_back(m_samples.back().get());
                }
                // Set only once all samples exist, so a failure part way leaves the allocator
                // uncommitted.
                m_bCommitted = true;
            }
            catch (const std::bad_alloc &) {
                // Drops the samples made so far and the block, so that a later Commit starts from
                // nothing.
                FreeLocked();
                hr = E_OUTOFMEMORY;
            }
        }
    }
    ReleaseSRWLockExclusive(&m_lock);
    return hr;
}

STDMETHODIMP CMemAllocator::Decommit()
{
    AcquireSRWLockExclusive(&m_lock);
    if (m_bCommitted) {
        m_bCommitted = false;
        // A Commit may follow before a waiting GetBuffer gets to run, and m_bCommitted would then
        // be true again; the changed count is what still shows that waiter the Decommit.
        ++m_nDecommits;
        if (Outstanding() == 0)
            FreeLocked();
        else
            m_bDecommitPending = true;
    }
    ReleaseSRWLockExclusive(&m_lock);
    WakeAllConditionVariable(&m_freed); // a blocked GetBuffer gives up
    return S_OK;
}

STDMETHODIMP CMemAllocator::GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *, REFERENCE_TIME *,
                                      DWORD dwFlags)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = nullptr;
    AcquireSRWLockExclusive(&m_lock);
    if (!m_bCommitted) {
        ReleaseSRWLockExclusive(&m_lock);
        return VFW_E_NOT_COMMITTED;
    }
    const ULONG nDecommits = m_nDecommits;
    // The sleep gives up the lock and takes it again before returning. The conditions are tested
    // anew each time, because a wake-up can be spurious or another thread may have taken the
    // buffer first.
    while (m_free.empty() && m_bCommitted && m_nDecommits == nDecommits && !(dwFlags & AM_GBF_NOWAIT))
        SleepConditionVariableSRW(&m_freed, &m_lock, INFINITE, 0);
    // A waiter that entered with count 4 and finds 5 gives up even if a buffer is free and the
    // allocator is committed again.
    if (m_free.empty() || !m_bCommitted || m_nDecommits != nDecommits) {
        // Every buffer out (AM_GBF_NOWAIT), or a Decommit ended the wait.
        ReleaseSRWLockExclusive(&m_lock);
        return VFW_E_TIMEOUT;
    }
    CMediaSample *const p = m_free.back();
    m_free.pop_back();
    p->m_bOut = true;
    ReleaseSRWLockExclusive(&m_lock);

    // Done outside the lock: the sample is off the free list, so no other GetBuffer can pick it,
    // and freeing an old media type does not hold up other threads.
    p->ResetForDelivery();
    p->m_cRef.store(1);
    AddRef(); // the sample's hold on its allocator, given back in ReleaseBuffer
    *ppBuffer = p;
    return S_OK;
}

// Called by a sample whose last reference went; any other sample is refused.
STDMETHODIMP CMemAllocator::ReleaseBuffer(IMediaSample *pBuffer)
{
    if (!pBuffer)
        return E_POINTER;
    AcquireSRWLockExclusive(&m_lock);
    CMediaSample *const p = FindSample(pBuffer);
    // The zero count is what a sample's own Release leaves before it calls here. A client calling
    // this directly while it holds a reference is therefore refused.
    if (!p || !p->m_bOut || p->m_cRef.load() != 0) {
        ReleaseSRWLockExclusive(&m_lock);
        return E_INVALIDARG; // not ours, already back, or still held
    }
    p->m_bOut = false;
    m_free.push_back(p);
    if (m_bDecommitPending && Outstanding() == 0) {
        FreeLocked(); // deletes p: the caller touches it no more
        m_bDecommitPending = false;
    }
    // The lock and the condition variable live in this object and its destructor takes the lock,
    // so both the unlock and the wake-up must come before Release.
    ReleaseSRWLockExclusive(&m_lock);
    // One buffer came back, so one waiter is enough.
    WakeConditionVariable(&m_freed);
    Release(); // may delete this allocator: the last thing done here
    return S_OK;
}

void CMemAllocator::FreeLocked()
{
    // The raw pointers go before the samples they point to. Calling this with nothing allocated is
    // harmless, which the destructor relies on after an earlier Decommit.
    m_free.clear();
    m_samples.clear();
    if (m_pMemory) {
        // MEM_RELEASE requires a size of 0 and frees the whole reservation.
        VirtualFree(m_pMemory, 0, MEM_RELEASE);
        m_pMemory = nullptr;
    }
}

CMediaSample *CMemAllocator::FindSample(IMediaSample *p) const
{
    // Compares addresses only and never reads through p, so a pointer to some other allocator's
    // sample is simply not found. The caller holds m_lock.
    for (const auto &s : m_samples) {
        if (static_cast<IMediaSample *>(s.get()) == p)
            return s.get();
    }
    return nullptr;
}
