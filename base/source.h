// CSource (a filter whose pins are CSourceStreams) and CSourceStream (an output pin
// with a worker thread that fills and delivers samples).
#pragma once

#include "base/pins.h"
#include "base/thread.h"

class CSourceStream;

class CSource : public CBaseFilter {
  public:
    CSource(const wchar_t *pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT *phr);
    CSource(const wchar_t *pName, LPUNKNOWN lpunk, CLSID clsid);
    ~CSource() override; // DeleteStreams

    // The pin array owns its streams: each CSourceStream adds itself when constructed
    // and removes itself when destroyed.

    int GetPinCount() override;
    CBasePin *GetPin(int n) override;

    HRESULT AddPin(CSourceStream *pStream);    // called by CSourceStream's constructor
    HRESULT RemovePin(CSourceStream *pStream); // called by its destructor
    STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;

    CCritSec *pStateLock() { return &m_cStateLock; }

  protected:
    // Deletes every stream still in the pin array, last first. A derived filter whose
    // streams use its own members calls it from its destructor, before those go.
    void DeleteStreams();

    int m_iPins = 0;
    CSourceStream **m_paStreams = nullptr; // owned array of pins, guarded by m_cStateLock
    CCritSec m_cStateLock{"filter state"}; // the filter lock
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
  public:
    CSourceStream(const wchar_t *pObjectName, HRESULT *phr, CSource *pms, LPCWSTR pName);
    ~CSourceStream() override;

    enum Command : DWORD
    {
        CMD_INIT,
        CMD_PAUSE,
        CMD_RUN,
        CMD_STOP,
        CMD_EXIT
    };

    // Activation: commit the allocator, create the worker, CMD_INIT then CMD_PAUSE.
    HRESULT Active() override;
    // Deactivation: decommit the allocator, CMD_STOP, CMD_EXIT, wait for the worker.
    HRESULT Inactive() override;

    HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
    HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
    HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }

    // The one type a stream offers by default is GetMediaType(CMediaType*).
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
    HRESULT CheckMediaType(const CMediaType *pMediaType) override;
    virtual HRESULT GetMediaType(CMediaType *pMediaType) { return E_UNEXPECTED; }

    // S_OK and a filled sample: deliver; S_FALSE: end of stream; failure: abort.
    virtual HRESULT FillBuffer(IMediaSample *pSample) = 0;

  protected:
    DWORD ThreadProc() override;
    virtual HRESULT DoBufferProcessingLoop();
    virtual HRESULT OnThreadCreate() { return NOERROR; }
    virtual HRESULT OnThreadDestroy() { return NOERROR; }
    virtual HRESULT OnThreadStartPlay() { return NOERROR; }

    Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }
    BOOL CheckRequest(Command *pCom) { return CAMThread::CheckRequest(reinterpret_cast<DWORD *>(pCom)); }

    CSource *m_pFilter; // the owning source filter
};
