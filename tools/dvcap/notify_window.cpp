/*
 * Counts messages posted to a hidden window, so that other threads can signal the thread that owns
 * it. WndProc raises the counters, but only while the owner dispatches messages through Pump,
 * which WaitForCount and PumpFor call in a loop until their condition or deadline is met.
 */
#include "notify_window.h"

#include <algorithm>

namespace dvcap {

namespace {

constexpr wchar_t kClassName[] = L"ZvDvCapNotifyWindow";

} // namespace

NotifyWindow::NotifyWindow()
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    RegisterClassW(&wc); // fails harmlessly when an earlier window registered it
    m_hWnd = CreateWindowExW(0, kClassName, L"dvcap notify", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
    // Messages sent during creation find no object yet and go to DefWindowProcW.
    if (m_hWnd)
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

NotifyWindow::~NotifyWindow()
{
    if (m_hWnd) {
        // Detached first, so that messages sent during destruction no longer reach this object.
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
    }
}

LRESULT CALLBACK NotifyWindow::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto *self = reinterpret_cast<NotifyWindow *>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (self && uMsg == kNotifyMsg) {
        self->m_nCount.fetch_add(1);
        return 0;
    }
    if (self && uMsg == kWakeMsg) {
        self->m_nWakes.fetch_add(1);
        return 0;
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

bool NotifyWindow::Pump()
{
    MSG msg;
    // The null window takes in messages for the thread's other windows too.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT)
            return false;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

// n is a total since construction, not since this call: to await one more, pass Count() + 1. A
// timeout of 0 still pumps once before giving up.
bool NotifyWindow::WaitForCount(int n, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        Pump();
        if (m_nCount.load() >= n)
            return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return false;
        // Wakes early on new input, and after 50 ms at the latest looks at the queue again.
        MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                  static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 50)), QS_ALLINPUT);
    }
}

void NotifyWindow::PumpFor(DWORD dwMs)
{
    const ULONGLONG deadline = GetTickCount64() + dwMs;
    for (;;) {
        Pump();
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                  static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 50)), QS_ALLINPUT);
    }
}

} // namespace dvcap
