// CBaseFilter: IBaseFilter with one state machine for Stop, Pause and Run.
#pragma once

#include "base/handles.h"
#include "base/unknown.h"

#include <strmif.h>

#include <atomic>

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter {
  public:
    CBaseFilter(const wchar_t *pName, LPUNKNOWN pUnk, CCritSec *pLock, REFCLSID clsid,
                HRESULT *phr = nullptr);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    // IBaseFilter, IMediaFilter, IPersist; IUnknown otherwise.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID *pClsID) override;

    // IMediaFilter. A transition activates every connected pin when leaving Stopped
    // and deactivates them when entering it; the new state is stored only on success.
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE *State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock **pClock) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins **ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO *pInfo) override;
    // Keeps the graph pointer without a reference: the graph holds us.
    STDMETHODIMP JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR *pVendorInfo) override;

    // Pins, by index; GetPin does not add a reference.
    virtual int GetPinCount() = 0;
    virtual CBasePin *GetPin(int n) = 0;

    // Sends an event to the graph's IMediaEventSink; E_NOTIMPL when not in a graph.
    HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

    FILTER_STATE State() const { return m_State; }
    bool IsStopped() const { return m_State == State_Stopped; }
    IFilterGraph *GetFilterGraph() const { return m_pGraph.load(std::memory_order_acquire); }
    CCritSec *pStateLock() const { return m_pLock; }

  protected:
    // Changes the state under m_pLock. Hooks: pins' Active()/Inactive().
    HRESULT ChangeState(FILTER_STATE newState, REFERENCE_TIME tStart);

    // Written by ChangeState only, under m_pLock (the graph's thread). Read under m_pLock
    // by the state changes, and without it by GetState (the graph polls it while a state
    // change holds the lock) and by streaming and worker threads (IsStopped): atomic, so
    // those readers see the old state or the new one.
    std::atomic<FILTER_STATE> m_State{State_Stopped};
    IReferenceClock *m_pClock = nullptr; // referenced; guarded by m_pLock
    REFERENCE_TIME m_tStart = 0;         // stream time offset given to Run
    CLSID m_clsid;
    CCritSec *m_pLock; // the filter (state) lock
    // Not referenced (the graph holds us). Written by JoinFilterGraph under m_pLock;
    // read under m_pLock by QueryFilterInfo, and without it by NotifyEvent on worker
    // threads (the spill writer posts while a state change may hold m_pLock and wait
    // for it): atomic, published with release and read with acquire. The graph it
    // names outlives every such post: a graph removes a filter (JoinFilterGraph(NULL))
    // only once it is stopped, and the filter's Stop waits for its worker threads.
    std::atomic<IFilterGraph *> m_pGraph{nullptr};
    wchar_t m_wszName[MAX_FILTER_NAME] = {};
};
