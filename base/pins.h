// CBasePin (IPin), CBaseOutputPin (allocator negotiation, delivery) and
// CBaseInputPin (IMemInputPin). Pins share their filter's reference count.
#pragma once

#include "base/filter.h"
#include "base/mediatype.h"

#include <strmif.h>

#include <atomic>

class CBasePin : public CUnknown, public IPin, public IQualityControl {
  public:
    CBasePin(const wchar_t *pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName,
             PIN_DIRECTION dir);
    ~CBasePin() override;

    // IUnknown goes to the filter: a pin lives exactly as long as its filter.
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        return NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return NonDelegatingRelease(); }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // IPin
    // Negotiates a type: pmt if it is complete, else the peer's types, else ours.
    STDMETHODIMP Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin **pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO *pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION *pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR *Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin **apPin, ULONG *nPin) override;
    STDMETHODIMP EndOfStream() override = 0;
    STDMETHODIMP BeginFlush() override = 0;
    STDMETHODIMP EndFlush() override = 0;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IQualityControl: a pin does not act on quality messages.
    STDMETHODIMP Notify(IBaseFilter *pSelf, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl *piqc) override;

    // Hooks for derived pins.
    virtual HRESULT CheckMediaType(const CMediaType *pmt) = 0;
    // Position-th preferred type; VFW_S_NO_MORE_ITEMS past the end.
    virtual HRESULT GetMediaType(int iPosition, CMediaType *pMediaType);
    virtual HRESULT SetMediaType(const CMediaType *pmt); // stores m_mt under the peer lock
    virtual HRESULT CheckConnect(IPin *pPin);            // direction check
    // Undoes a connection, or an attempt that failed after CheckConnect began.
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin *pReceivePin);
    // Called by the filter when it leaves (Active) or enters (Inactive) Stopped.
    virtual HRESULT Active();
    virtual HRESULT Inactive();

    bool IsConnected() const { return m_Connected != nullptr; }
    IPin *GetConnected() const { return m_Connected; } // no reference added
    bool IsFlushing() const { return m_bFlushing.load(); }
    bool IsStopped() const { return m_pFilter->IsStopped(); }
    const CMediaType &CurrentMediaType() const { return m_mt; }
    LPCWSTR Name() const { return m_pName; }
    CBaseFilter *Filter() const { return m_pFilter; }

  protected:
    // Tries one type with the peer: CheckMediaType, then the receiving side's
    // ReceiveConnection (output pins) and CompleteConnect. Undoes itself on failure.
    HRESULT AttemptConnection(IPin *pReceivePin, const CMediaType *pmt);
    // Tries every type an enumerator gives that matches pmtPartial.
    HRESULT TryMediaTypes(IPin *pReceivePin, const CMediaType *pmtPartial, IEnumMediaTypes *pEnum);
    HRESULT DisconnectInternal(); // under m_pLock
    virtual HRESULT AgreeMediaType(IPin *pReceivePin, const CMediaType *pmt);

    LPWSTR m_pName;              // pin name and id (owned)
    IPin *m_Connected = nullptr; // peer, referenced; guarded by m_pLock
    PIN_DIRECTION m_dir;
    CCritSec *m_pLock;      // the filter lock
    CBaseFilter *m_pFilter; // not referenced (it owns us)
    CMediaType m_mt;        // connection type; written holding m_pLock and
                            // the peer lock (pins.cpp), read holding either
    std::atomic<bool> m_bFlushing{false};
    REFERENCE_TIME m_tStart = 0; // last NewSegment
    REFERENCE_TIME m_tStop = MAXLONGLONG;
    double m_dRate = 1.0;
};

class CBaseOutputPin : public CBasePin {
  public:
    CBaseOutputPin(const wchar_t *pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr,
                   LPCWSTR pName);
    ~CBaseOutputPin() override;

    // Chooses the allocator: the peer's, else InitAllocator's; then sizes it.
    virtual HRESULT DecideAllocator(IMemInputPin *pPin, IMemAllocator **ppAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProp) = 0;
    virtual HRESULT InitAllocator(IMemAllocator **ppAlloc); // a new CMemAllocator (base/allocator.h)

    HRESULT CompleteConnect(IPin *pReceivePin) override; // QI IMemInputPin, DecideAllocator
    HRESULT BreakConnect() override;                     // releases allocator and IMemInputPin
    HRESULT Active() override;                           // commits the allocator
    HRESULT Inactive() override;                         // decommits it (blocked GetBuffer fails)
    HRESULT CheckConnect(IPin *pPin) override;

    virtual HRESULT GetDeliveryBuffer(IMediaSample **ppSample, REFERENCE_TIME *pStartTime,
                                      REFERENCE_TIME *pEndTime, DWORD dwFlags);
    virtual HRESULT Deliver(IMediaSample *pSample); // the peer's Receive result
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    // IPin calls that make no sense on an output pin.
    STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

  protected:
    IMemAllocator *m_pAllocator = nullptr; // referenced, for the connection's life
    IMemInputPin *m_pInputPin = nullptr;   // the peer's, referenced
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
  public:
    CBaseInputPin(const wchar_t *pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr,
                  LPCWSTR pName);
    ~CBaseInputPin() override;

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        return NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return NonDelegatingRelease(); }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator **ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator *pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps) override; // E_NOTIMPL
    // Checks the state: VFW_E_WRONG_STATE when stopped, S_FALSE while flushing.
    STDMETHODIMP Receive(IMediaSample *pSample) override;
    // Each sample to Receive, stopping at the first result other than S_OK.
    STDMETHODIMP ReceiveMultiple(IMediaSample **pSamples, long nSamples, long *nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override; // S_OK

    // IPin
    STDMETHODIMP BeginFlush() override; // enters the flushing state
    STDMETHODIMP EndFlush() override;   // leaves it
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP Notify(IBaseFilter *pSelf, Quality q) override;

    HRESULT BreakConnect() override; // releases the allocator
    HRESULT Inactive() override;     // decommits the allocator it was given
    HRESULT CheckStreaming();        // S_OK, S_FALSE flushing, VFW_E_WRONG_STATE stopped

  protected:
    IMemAllocator *m_pAllocator = nullptr; // given by NotifyAllocator, referenced
    BOOL m_bReadOnly = FALSE;
};
