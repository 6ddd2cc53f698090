#include "property_frame.h"

#include "base/comptr.h"

#include <ocidl.h>
#include <olectl.h>

namespace dvcap {

namespace {

constexpr DWORD kOpenLimitMs = 10000;
constexpr DWORD kCloseLimitMs = 10000;
constexpr DWORD kPollMs = 20;

BOOL CALLBACK FindVisible(HWND hwnd, LPARAM lp)
{
    if (IsWindowVisible(hwnd)) {
        *reinterpret_cast<bool *>(lp) = true;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK PostClose(HWND hwnd, LPARAM)
{
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return TRUE;
}

} // namespace

DWORD WINAPI PropertyFrame::ThreadProc(LPVOID pv)
{
    auto *pThis = static_cast<PropertyFrame *>(pv);
    // The frame is an OLE dialog: a single-threaded apartment of its own.
    HRESULT hr = OleInitialize(nullptr);
    if (SUCCEEDED(hr)) {
        zv::ComPtr<ISpecifyPropertyPages> specify;
        CAUUID pages = {};
        hr = pThis->m_pObject->QueryInterface(IID_ISpecifyPropertyPages, specify.AssignVoid());
        if (SUCCEEDED(hr))
            hr = specify->GetPages(&pages);
        if (SUCCEEDED(hr)) {
            IUnknown *objects[] = {pThis->m_pObject};
            hr = OleCreatePropertyFrame(nullptr, 0, 0, pThis->m_caption.c_str(), 1, objects, pages.cElems,
                                        pages.pElems, GetUserDefaultLCID(), 0, nullptr);
        }
        CoTaskMemFree(pages.pElems);
        specify.Reset();
        OleUninitialize();
    }
    pThis->m_hrFrame = hr;
    return 0;
}

bool PropertyFrame::HasWindow() const
{
    bool bFound = false;
    EnumThreadWindows(m_dwThreadId, FindVisible, reinterpret_cast<LPARAM>(&bFound));
    return bFound;
}

HRESULT PropertyFrame::Open(IUnknown *pObject, const std::wstring &caption)
{
    if (!pObject)
        return E_POINTER;
    if (m_hThread)
        return E_UNEXPECTED;
    m_pObject = pObject;
    m_pObject->AddRef();
    m_caption = caption;
    m_hrFrame = E_PENDING;
    m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, &m_dwThreadId);
    if (!m_hThread) {
        const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        m_pObject->Release();
        m_pObject = nullptr;
        return hr;
    }
    // Shown, or ended (no display, no page).
    const ULONGLONG tEnd = GetTickCount64() + kOpenLimitMs;
    while (GetTickCount64() < tEnd) {
        if (WaitForSingleObject(m_hThread, kPollMs) == WAIT_OBJECT_0) {
            const HRESULT hr = m_hrFrame.load();
            Close();
            return FAILED(hr) ? hr : E_ABORT;
        }
        if (HasWindow())
            return S_OK;
    }
    return S_OK; // still opening: Close ends it all the same
}

void PropertyFrame::Close()
{
    if (!m_hThread)
        return;
    const ULONGLONG tEnd = GetTickCount64() + kCloseLimitMs;
    bool bEnded = false;
    while (!bEnded && GetTickCount64() < tEnd) {
        EnumThreadWindows(m_dwThreadId, PostClose, 0);
        bEnded = WaitForSingleObject(m_hThread, 100) == WAIT_OBJECT_0;
    }
    if (bEnded) {
        CloseHandle(m_hThread);
        m_pObject->Release();
    }
    // A frame that would not close keeps its thread and its reference: the object is
    // then never freed, which is safer than pulling it from under the frame.
    m_hThread = nullptr;
    m_pObject = nullptr;
}

} // namespace dvcap
