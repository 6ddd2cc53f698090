// The helpers every test executable shares: a temp directory of the test's own, bounded
// waits (WaitUntil, CallWithin), a thread that may block in the object under test, and
// a message-only notification window that counts the messages posted to it, and a
// setting under this executable's settings key.
//
// Every wait here pumps the calling thread's messages, so a window that thread owns
// keeps receiving while it waits.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace zvtest {

// A directory of its own under the Wine temp directory (<temp>\zvt-<name>-<pid>-<n>,
// unique per object), created empty and removed with its files when destroyed.
class TempDir {
  public:
    explicit TempDir(const std::string &name = "tmp");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::wstring &Path() const { return m_path; }
    std::wstring File(const wchar_t *name) const { return m_path + L"\\" + name; }
    bool Exists(const wchar_t *name) const;
    // Names of the files now in the directory.
    std::vector<std::wstring> Files() const;

  private:
    std::wstring m_path;
};

// Directories made under a parent until the last one's path, with its trailing
// backslash, is exactly cchDir characters (for paths at the length limits); removed
// again by the destructor, which expects them empty.
class DeepDirectory {
  public:
    DeepDirectory(const std::wstring &parent, size_t cchDir);
    ~DeepDirectory();
    DeepDirectory(const DeepDirectory &) = delete;
    DeepDirectory &operator=(const DeepDirectory &) = delete;
    const std::wstring &Path() const { return m_path; } // with the trailing backslash
    bool Made(size_t cchDir) const { return m_path.size() == cchDir && !m_made.empty(); }

  private:
    std::wstring m_path;
    std::vector<std::wstring> m_made;
};

// Waits until pred() holds or timeoutMs has passed, polling every few milliseconds and
// pumping this thread's messages meanwhile. True when pred() held.
bool WaitUntil(DWORD timeoutMs, const std::function<bool()> &pred);

// Runs f on a thread of its own and waits at most timeoutMs for it, pumping this
// thread's messages meanwhile. False on time-out: f is then still running and keeps
// what it uses (the thread is left behind; the test has failed with a hang).
bool CallWithin(DWORD timeoutMs, std::function<void()> f);

// CallWithin for a call whose hang leaves nothing the rest of the run could go on
// with (a graph whose Stop never returns cannot be released either): on time-out the
// process ends at once with a message naming the call, instead of hanging until
// CTest's limit.
void CallWithinOrExit(DWORD timeoutMs, const char *what, std::function<void()> f);

// A thread running fn from construction on, for tests that need a second thread to
// block in the object under test while the first goes on. The destructor waits 5 s for
// it, then ends it: a failed test must not hang the whole run.
class TestThread {
  public:
    explicit TestThread(std::function<void()> fn);
    ~TestThread();
    TestThread(const TestThread &) = delete;
    TestThread &operator=(const TestThread &) = delete;

    bool Started() const { return m_hThread != nullptr; }
    // True when the thread has ended within dwMs.
    bool Join(DWORD dwMs) { return WaitForSingleObject(m_hThread, dwMs) == WAIT_OBJECT_0; }

  private:
    static DWORD WINAPI Proc(LPVOID pv);

    std::function<void()> m_fn;
    HANDLE m_hThread = nullptr;
};

// A DWORD value under HKCU\SOFTWARE\Zelvora\Common\DVBuffer\<this executable's name>,
// the key the filter reads its settings from at construction; the value is removed at
// the end (ADD_FAILURE when it cannot be written).
class ScopedHostSetting {
  public:
    ScopedHostSetting(const char *pszValue, DWORD dwValue);
    ~ScopedHostSetting();
    ScopedHostSetting(const ScopedHostSetting &) = delete;
    ScopedHostSetting &operator=(const ScopedHostSetting &) = delete;
    static std::string KeyPath(); // the key below HKEY_CURRENT_USER

  private:
    std::string m_value;
};

// The message the tests tell the filter to post (IZVDVBuffer2::SetNotifyWindow).
constexpr UINT kNotifyMsg = WM_APP + 17;

// A message-only window (HWND_MESSAGE) owned by a thread of its own that runs the
// message loop, counting the messages `msg` it receives: it counts while the test's
// thread is blocked in a call into the graph.
class NotifyWindow {
  public:
    explicit NotifyWindow(UINT msg = kNotifyMsg);
    ~NotifyWindow();
    NotifyWindow(const NotifyWindow &) = delete;
    NotifyWindow &operator=(const NotifyWindow &) = delete;

    HWND Hwnd() const { return m_hwnd; }
    UINT Msg() const { return m_msg; }
    int Count() const { return m_nCount.load(); }
    // True once a counted message carried a non-zero wParam or lParam.
    bool ParamsWereNonZero() const { return m_bParamsNonZero.load(); }
    // Bounded wait for at least n messages.
    bool WaitForCount(int n, DWORD timeoutMs);
    // Returns once every message posted before the call has been handled (a marker
    // message goes through the same queue), so Count() is then final for those.
    bool Sync(DWORD timeoutMs = 5000);

  private:
    static DWORD WINAPI ThreadProc(LPVOID pv);
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    UINT m_msg;
    HWND m_hwnd = nullptr;
    HANDLE m_hThread = nullptr;
    HANDLE m_hReady = nullptr;
    HANDLE m_hChanged = nullptr; // auto reset: a counted or marker message arrived
    std::atomic<int> m_nCount{0};
    std::atomic<int> m_nMarkers{0};
    std::atomic<bool> m_bParamsNonZero{false};
};

} // namespace zvtest
