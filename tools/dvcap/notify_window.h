// NotifyWindow: the host's message-only window (HWND_MESSAGE; a headless Wine has no
// other kind) that receives the buffer's end-of-delivery message. It belongs to the
// thread that creates it: that thread pumps its messages (Pump, WaitForCount).
#pragma once

#include <windows.h>

#include <atomic>

namespace dvcap {

class NotifyWindow {
  public:
    // The message the buffer is told to post (SetNotifyWindow).
    static constexpr UINT kNotifyMsg = WM_APP + 0x21;
    // A message any thread may post to wake the owner's loop (a stop request).
    static constexpr UINT kWakeMsg = WM_APP + 0x22;

    NotifyWindow();
    ~NotifyWindow();
    NotifyWindow(const NotifyWindow &) = delete;
    NotifyWindow &operator=(const NotifyWindow &) = delete;

    HWND Handle() const { return m_hWnd; }
    // End notifications received so far (counted when pumped).
    int Count() const { return m_nCount.load(); }
    // Wake messages received so far.
    int Wakes() const { return m_nWakes.load(); }

    // Dispatches every queued message of this thread; false once WM_QUIT was seen.
    bool Pump();
    // Pumps until at least n notifications have come or timeoutMs has passed.
    bool WaitForCount(int n, DWORD timeoutMs);
    // Pumps for dwMs, whatever arrives.
    void PumpFor(DWORD dwMs);

  private:
    static LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    HWND m_hWnd = nullptr;
    std::atomic<int> m_nCount{0};
    std::atomic<int> m_nWakes{0};
};

} // namespace dvcap
