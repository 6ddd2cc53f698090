/*
 * Gives tests scratch directories, bounded waits, helper threads, a registry value and a
 * message-counting window, with destructors undoing what constructors set up. WaitUntil and
 * CallWithin keep the caller's queue moving through PumpMessages, and CallWithin hands its
 * function to a thread through a reference-counted CallState. NotifyWindow starts a thread that
 * creates the window and then signals ready; from then on the window procedure raises atomic
 * counters and sets an event, on which WaitForCount and Sync sleep between looks at the counters.
 */
#include "tests/support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>

namespace zvtest {

namespace {

// Empties the queue without blocking. PeekMessageW also lets messages sent from other threads
// through, so a SendMessage to a window of this thread can finish while the thread waits.
void PumpMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// What a CallWithin thread shares with its caller; the last of the two to let go frees
// it, so a call that outlives its time limit still has its function and event.
struct CallState {
    std::function<void()> f;
    HANDLE hDone = nullptr; // manual reset: f has returned
    ~CallState()
    {
        if (hDone)
            CloseHandle(hDone);
    }
};

DWORD WINAPI CallProc(LPVOID pv)
{
    // Takes over the heap copy of the shared_ptr made by CallWithin. This reference lasts until
    // the return, so SetEvent below still has an open handle when the caller has timed out and
    // gone.
    std::unique_ptr<std::shared_ptr<CallState>> holder(static_cast<std::shared_ptr<CallState> *>(pv));
    (*holder)->f();
    SetEvent((*holder)->hDone);
    return 0;
}

// This executable's name without directory and extension, as the filter builds its key.
std::string ExeStem()
{
    char sz[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, sz, MAX_PATH);
    // A return of MAX_PATH means the path was cut off and 0 means failure; both give an empty
    // name.
    std::string path(sz, n < MAX_PATH ? n : 0);
    const size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos)
        path = path.substr(slash + 1);
    // The directory is gone by now, so a dot in it cannot pass for the extension: C:\a.b\x.y.exe
    // gives x.y.
    const size_t dot = path.find_last_of('.');
    if (dot != std::string::npos)
        path.resize(dot);
    return path;
}

} // namespace

// ---- Temp directory ----

TempDir::TempDir(const std::string &name)
{
    wchar_t wszTemp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, wszTemp);
    if (n == 0 || n >= MAX_PATH)
        wcscpy(wszTemp, L"C:\\");
    // Shared by the TempDir objects of the process; the interlocked increment keeps their numbers
    // apart across threads. The first "tmp" directory of process 300 is zvt-tmp-300-1.
    static LONG s_nCount = 0;
    m_path = std::wstring(wszTemp) + L"zvt-" + std::wstring(name.begin(), name.end()) + L"-" +
             std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(InterlockedIncrement(&s_nCount));
    CreateDirectoryW(m_path.c_str(), nullptr);
    // Left by an earlier process of the same id.
    for (const std::wstring &f : Files())
        DeleteFileW(File(f.c_str()).c_str());
}

TempDir::~TempDir()
{
    // RemoveDirectoryW takes only an empty directory, so the files go first. Files() leaves out
    // subdirectories; a test that makes one has to remove it itself.
    for (const std::wstring &f : Files())
        DeleteFileW(File(f.c_str()).c_str());
    RemoveDirectoryW(m_path.c_str());
}

bool TempDir::Exists(const wchar_t *name) const
{
    return GetFileAttributesW(File(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> TempDir::Files() const
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((m_path + L"\\*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return names;
    do {
        // This also skips the entries "." and "..", which carry the directory attribute.
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(fd.cFileName);
    } while (FindNextFileW(hFind, &fd));
    FindClose(hFind);
    return names;
}

DeepDirectory::DeepDirectory(const std::wstring &parent, size_t cchDir) : m_path(parent)
{
    // Adds parts of at most 100 characters until only the final backslash is left to add. From a
    // 50-character parent to 260, parts of 100, 100 and 6 give lengths 151, 252 and 259, and the
    // backslash makes 260. A parent that is already too long gets just the backslash, and Made()
    // is false because nothing was created.
    for (int n = 0; m_path.size() + 1 < cchDir; ++n) {
        const size_t need = cchDir - 1 - m_path.size() - 1; // after a separator
        size_t cch = need > 100 ? 100 : need;
        // This is the case need == 101: a part of 100 would leave room for a separator but no
        // name, so 99 is used and the last part gets one character.
        if (need > 100 && need - 100 < 2)
            cch = need - 2; // the last part needs a separator and a character
        m_path += L"\\" + std::wstring(cch, static_cast<wchar_t>(L'a' + n % 26));
        // m_path then stays without its final backslash and shorter than cchDir, so Made() reports
        // the failure.
        if (!CreateDirectoryW(m_path.c_str(), nullptr))
            return;
        m_made.push_back(m_path);
    }
    m_path += L"\\";
}

DeepDirectory::~DeepDirectory()
{
    // Deepest first, as a directory that still holds another cannot be removed.
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
        RemoveDirectoryW(it->c_str());
}

// ---- Bounded waits ----

bool WaitUntil(DWORD timeoutMs, const std::function<bool()> &pred)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        PumpMessages();
        // Tested before the deadline, so pred runs at least once even with a timeout of 0.
        if (pred())
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
    }
}

bool CallWithin(DWORD timeoutMs, std::function<void()> f)
{
    auto state = std::make_shared<CallState>();
    state->f = std::move(f);
    state->hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->hDone)
        return false;
    // The thread's own reference, which CallProc frees. If no thread starts, nobody else will, so
    // it is deleted below.
    auto *holder = new std::shared_ptr<CallState>(state);
    HANDLE hThread = CreateThread(nullptr, 0, CallProc, holder, 0, nullptr);
    if (!hThread) {
        delete holder;
        return false;
    }
    CloseHandle(hThread);
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    HANDLE h = state->hDone;
    for (;;) {
        PumpMessages();
        // Checked before the deadline, so a call that has finished counts as returned even if the
        // time ran out meanwhile.
        if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0)
            return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return false;
        // Wakes when f is done, when input arrives, or after 20 ms at the latest.
        MsgWaitForMultipleObjects(1, &h, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 20)),
                                  QS_ALLINPUT);
    }
}

void CallWithinOrExit(DWORD timeoutMs, const char *what, std::function<void()> f)
{
    if (CallWithin(timeoutMs, std::move(f)))
        return;
    fprintf(stderr, "FATAL: %s did not return within %lu ms (deadlock)\n", what,
            static_cast<unsigned long>(timeoutMs));
    fflush(stderr);
    fflush(stdout);
    // Runs no destructors or exit handlers, which could block on the stuck call. It does not flush
    // stdio either, hence the two flushes above.
    TerminateProcess(GetCurrentProcess(), 3);
}

// ---- Test thread ----

TestThread::TestThread(std::function<void()> fn) : m_fn(std::move(fn))
{
    // The thread gets this object's address and runs its m_fn, so the object has to outlive the
    // thread; the destructor's wait sees to that.
    m_hThread = CreateThread(nullptr, 0, &TestThread::Proc, this, 0, nullptr);
}

TestThread::~TestThread()
{
    if (!m_hThread)
        return;
    // A failed test may leave the thread blocked in the object under test; it must
    // not hang the whole run, and the process ends soon anyway.
    if (WaitForSingleObject(m_hThread, 5000) != WAIT_OBJECT_0)
        TerminateThread(m_hThread, 1);
    CloseHandle(m_hThread);
}

DWORD WINAPI TestThread::Proc(LPVOID pv)
{
    static_cast<TestThread *>(pv)->m_fn();
    return 0;
}

// ---- Settings ----

std::string ScopedHostSetting::KeyPath()
{
    return "SOFTWARE\\Zelvora\\Common\\DVBuffer\\" + ExeStem();
}

ScopedHostSetting::ScopedHostSetting(const char *pszValue, DWORD dwValue) : m_value(pszValue)
{
    HKEY hKey = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, KeyPath().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &hKey, nullptr);
    // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_EQ(rc, ERROR_SUCCESS) << KeyPath();
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExA(hKey, pszValue, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&dwValue),
                            sizeof dwValue);
        EXPECT_EQ(rc, ERROR_SUCCESS) << pszValue;
        RegCloseKey(hKey);
    }
}

ScopedHostSetting::~ScopedHostSetting()
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, KeyPath().c_str(), 0, KEY_SET_VALUE, &hKey) == ERROR_SUCCESS) {
        // Only the value goes; the key stays, and an earlier value of the same name is not brought
        // back.
        RegDeleteValueA(hKey, m_value.c_str());
        RegCloseKey(hKey);
    }
}

// ---- Notification window ----

namespace {

// Has to differ from the counted message: WndProc tests m_msg first, so an equal marker would be
// counted and Sync would time out.
constexpr UINT kMarkerMsg = WM_APP + 1000;
const wchar_t kWindowClass[] = L"ZVTestNotify";

} // namespace

NotifyWindow::NotifyWindow(UINT msg) : m_msg(msg)
{
    m_hReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
    // m_hwnd is written by the new thread and may be read once this event is set. It is still null
    // if the window could not be created.
    if (m_hThread)
        WaitForSingleObject(m_hReady, 10000);
}

NotifyWindow::~NotifyWindow()
{
    // Only the thread that created a window can destroy it, so the request is posted. WM_CLOSE
    // leads to DestroyWindow, WM_DESTROY and PostQuitMessage, which ends the loop and the thread.
    if (m_hwnd)
        PostMessageW(m_hwnd, WM_CLOSE, 0, 0);
    if (m_hThread) {
        if (WaitForSingleObject(m_hThread, 5000) != WAIT_OBJECT_0)
            TerminateThread(m_hThread, 1);
        CloseHandle(m_hThread);
    }
    CloseHandle(m_hReady);
    CloseHandle(m_hChanged);
}

DWORD WINAPI NotifyWindow::ThreadProc(LPVOID pv)
{
    auto *self = static_cast<NotifyWindow *>(pv);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc); // fails harmlessly when a previous window registered it
    self->m_hwnd = CreateWindowExW(0, kWindowClass, L"notify", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, nullptr);
    // Messages that arrive during CreateWindowExW find no object yet and go to DefWindowProcW.
    if (self->m_hwnd)
        SetWindowLongPtrW(self->m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    // Set on failure too, or the constructor would sit out its whole 10 seconds.
    SetEvent(self->m_hReady);
    if (!self->m_hwnd)
        return 1;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

LRESULT CALLBACK NotifyWindow::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto *self = reinterpret_cast<NotifyWindow *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == self->m_msg) {
        // The flag is stored before the count goes up, and the count before the event, so a waiter
        // that sees the count also sees the flag.
        if (wp != 0 || lp != 0)
            self->m_bParamsNonZero.store(true);
        self->m_nCount.fetch_add(1);
        SetEvent(self->m_hChanged);
        return 0;
    }
    if (self && msg == kMarkerMsg) {
        self->m_nMarkers.fetch_add(1);
        SetEvent(self->m_hChanged);
        return 0;
    }
    if (msg == WM_CLOSE) {
        DestroyWindow(hwnd);
        return 0;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

bool NotifyWindow::WaitForCount(int n, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    while (m_nCount.load() < n) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms. The event may also stem from a marker or an older message, so the loop goes by
        // the count alone.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs)
            return false;
        WaitForSingleObject(m_hChanged, timeoutMs - elapsed);
    }
    return true;
}

bool NotifyWindow::Sync(DWORD timeoutMs)
{
    // Read before posting, so the marker cannot be handled before the target is known.
    const int target = m_nMarkers.load() + 1;
    if (!m_hwnd || !PostMessageW(m_hwnd, kMarkerMsg, 0, 0))
        return false;
    const DWORD start = GetTickCount();
    while (m_nMarkers.load() < target) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs)
            return false;
        WaitForSingleObject(m_hChanged, timeoutMs - elapsed);
    }
    return true;
}

} // namespace zvtest
