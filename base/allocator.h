// CMemAllocator: the base classes' own memory allocator, the one an output pin creates
// when its peer offers none (CBaseOutputPin::InitAllocator).
//
// The free list is guarded by an SRW lock with a condition variable, both in-process: a
// GetBuffer that finds a free buffer and the Release that returns a sample make no system
// call. (Wine's allocator object makes a wineserver request for each, some 30 us apiece,
// which was most of a delivered frame's cost.) The rules follow the platform's allocator:
//   - SetProperties takes the request as given (no rounding); cbAlign 0 is VFW_E_BADALIGN,
//     and an alignment that is no power of two is refused by Commit with VFW_E_BADALIGN;
//     zero buffers or size: Commit fails with VFW_E_BUFFER_NOTSET / VFW_E_SIZENOTSET.
//   - SetProperties while committed: VFW_E_ALREADY_COMMITTED; after a Decommit with
//     samples still out: VFW_E_BUFFERS_OUTSTANDING.
//   - GetBuffer before Commit or after Decommit: VFW_E_NOT_COMMITTED. A GetBuffer blocked
//     because every buffer is out returns VFW_E_TIMEOUT when a Decommit ends its wait;
//     with AM_GBF_NOWAIT it returns VFW_E_TIMEOUT at once.
//   - The memory is freed when the allocator is decommitted and the last sample is back.
//     Commit while that is pending cancels it.
//   - A sample out holds a reference on its allocator, so releasing the allocator first
//     is safe.
//   - A sample handed out again has its times, flags and media type cleared and keeps its
//     actual data length. Its data pointer is aligned to cbAlign past cbPrefix bytes.
#pragma once

#include "base/unknown.h"

#include <strmif.h>
#include <windows.h>

#include <memory>
#include <vector>

class CMemAllocator;

// One buffer of a CMemAllocator. Its reference count is its own: when it drops to zero
// the sample goes back to its allocator's free list (it is never deleted by Release).
// The sample's properties belong to whoever holds it and take no lock.
class CMediaSample final : public IMediaSample2 {
  public:
    CMediaSample(CMemAllocator *pAllocator, BYTE *pBuffer, LONG cbBuffer);
    CMediaSample(const CMediaSample &) = delete;
    CMediaSample &operator=(const CMediaSample &) = delete;
    ~CMediaSample();

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetPointer(BYTE **ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override;
    STDMETHODIMP GetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) override;
    STDMETHODIMP SetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(LONG) GetActualDataLength() override;
    STDMETHODIMP SetActualDataLength(LONG lLen) override;
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **ppMediaType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    STDMETHODIMP GetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) override;
    STDMETHODIMP SetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) override;

    STDMETHODIMP GetProperties(DWORD cbProperties, BYTE *pbProperties) override;
    STDMETHODIMP SetProperties(DWORD cbProperties, const BYTE *pbProperties) override;

  private:
    friend class CMemAllocator;
    // Clears what a new holder must not inherit (GetBuffer).
    void ResetForDelivery();
    void SetFlag(DWORD dwFlag, bool bOn); // an AM_SAMPLE_* bit of m_dwFlags

    CMemAllocator *const m_pAllocator;
    BYTE *const m_pBuffer;
    const LONG m_cbBuffer;
    std::atomic<LONG> m_cRef{0};
    LONG m_lActual;
    DWORD m_dwFlags = 0; // AM_SAMPLE_* bits
    DWORD m_dwTypeSpecificFlags = 0;
    DWORD m_dwStreamId = 0; // AM_STREAM_MEDIA
    REFERENCE_TIME m_rtStart = 0, m_rtEnd = 0;
    LONGLONG m_llMediaStart = 0, m_llMediaEnd = 0;
    bool m_bMediaTimeValid = false;
    AM_MEDIA_TYPE *m_pMediaType = nullptr; // set with AM_SAMPLE_TYPECHANGED
    bool m_bOut = false; // handed out by GetBuffer, not yet back; under the allocator's lock
};

class CMemAllocator final : public CUnknown, public IMemAllocator {
  public:
    // Not aggregated; the reference count starts at 0.
    explicit CMemAllocator(HRESULT *phr = nullptr);
    ~CMemAllocator() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *pProps) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    STDMETHODIMP GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *pStartTime, REFERENCE_TIME *pEndTime,
                           DWORD dwFlags) override;
    STDMETHODIMP ReleaseBuffer(IMediaSample *pBuffer) override;

  private:
    // m_lock held. Frees the buffers and the samples (none may be out).
    void FreeLocked();
    CMediaSample *FindSample(IMediaSample *p) const;
    // m_lock held: samples handed out and not yet back.
    size_t Outstanding() const { return m_samples.size() - m_free.size(); }

    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_freed = CONDITION_VARIABLE_INIT; // a sample came back, or Decommit
    // Guarded by m_lock:
    ALLOCATOR_PROPERTIES m_props = {};
    bool m_bCommitted = false;
    bool m_bDecommitPending = false; // decommitted with samples out: free when the last is back
    ULONG m_nDecommits = 0;          // counts Decommit calls, so that a waiting GetBuffer sees one
    BYTE *m_pMemory = nullptr;       // VirtualAlloc'ed block of all buffers
    std::vector<std::unique_ptr<CMediaSample>> m_samples;
    std::vector<CMediaSample *> m_free; // LIFO: the most recently used buffer is warm
};
