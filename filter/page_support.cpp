// The filter's side of its property page: ISpecifyPropertyPages names the page, and
// IZVDVBufferPageData gives it what the public interfaces do not show. Every method
// may be called on the page's window thread while a capture runs: none waits for the
// filter lock or the capture.
#include "filter/zvdvbuffer.h"

#include "capture/input_pin.h"
#include "filter/property_page.h"

#include <cwchar>

STDMETHODIMP ZVDVBuffer::GetPages(CAUUID *pPages)
{
    if (!pPages)
        return E_POINTER;
    pPages->cElems = 0;
    pPages->pElems = static_cast<GUID *>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pPages->pElems)
        return E_OUTOFMEMORY;
    pPages->pElems[0] = CLSID_ZVDVBufferPage;
    pPages->cElems = 1;
    return S_OK;
}

STDMETHODIMP ZVDVBuffer::GetSpillPath(WCHAR *pwsz, UINT cch)
{
    if (!pwsz)
        return E_POINTER;
    wchar_t wszPath[kZvPathChars];
    GetFileName(wszPath);
    const size_t cchPath = wcslen(wszPath);
    if (cch <= cchPath) {
        if (cch > 0)
            pwsz[0] = L'\0';
        return E_NOT_SUFFICIENT_BUFFER;
    }
    wmemcpy(pwsz, wszPath, cchPath + 1);
    return S_OK;
}

STDMETHODIMP_(FILTER_STATE) ZVDVBuffer::GetRunState()
{
    return State(); // atomic: never waits for a state change in progress
}

// m_nBufFrames changes only at connection, on the graph's thread; a page that reads it
// while a connection is being made shows the old or the new size (an atomic load: the
// field's comment names this reader).
STDMETHODIMP_(DWORD) ZVDVBuffer::GetBufferFrames()
{
    return m_pInputPin ? m_pInputPin->m_nBufFrames.load(std::memory_order_relaxed) : 0;
}

STDMETHODIMP_(LONG) ZVDVBuffer::GetFrameSize()
{
    return m_lFrameSize.load();
}

STDMETHODIMP_(LONG) ZVDVBuffer::GetDvSystem()
{
    return m_Run.StreamSystem();
}

STDMETHODIMP_(LONG) ZVDVBuffer::GetDiscard()
{
    return m_pInputPin ? m_pInputPin->m_bDiscard.load() : 0;
}
