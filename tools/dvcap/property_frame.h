// PropertyFrame: the platform's property frame (OleCreatePropertyFrame) on a filter,
// open on a thread of its own while the capture goes on, so the user watches the
// buffer's page during the run. Needs a display: without one the frame cannot open,
// and Open's result says so.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <string>

namespace dvcap {

class PropertyFrame {
  public:
    PropertyFrame() = default;
    PropertyFrame(const PropertyFrame &) = delete;
    PropertyFrame &operator=(const PropertyFrame &) = delete;
    ~PropertyFrame() { Close(); }

    // Starts the frame's thread, which holds a reference to pObject until the frame is
    // closed. Waits (bounded) until the frame is shown or has failed: S_OK when it is
    // up, else the failure of the frame or of the object's ISpecifyPropertyPages.
    HRESULT Open(IUnknown *pObject, const std::wstring &caption);
    // Closes the frame (a WM_CLOSE to its windows, as the user's close box) and waits,
    // bounded, for its thread. Nothing happens when the frame is not open.
    void Close();

  private:
    static DWORD WINAPI ThreadProc(LPVOID pv);
    bool HasWindow() const;

    IUnknown *m_pObject = nullptr; // referenced while the thread runs
    std::wstring m_caption;
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
    std::atomic<HRESULT> m_hrFrame{E_PENDING}; // the frame's result once it has closed
};

} // namespace dvcap
