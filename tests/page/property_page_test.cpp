// The filter's property page from the registered module, driven through its COM
// interfaces as a property frame drives it (a site of the test's own, a hidden parent
// window), and hosted by the platform's own frame (OleCreatePropertyFrame).
//
// Real windows need a display driver: this suite runs in a prefix of its own whose
// graphics driver is Wine's null driver (tests/page/CMakeLists.txt), so no X server is
// needed and no other suite's prefix is changed. --zv-dpi=N names the screen DPI the
// prefix was given; CTest runs the suite at 96 and at 144.
#include "filter/page_data.h"
#include "filter/page_resource.h"
#include "filter/property_page.h"
#include "tests/support/filter_graph.h"
#include "tests/support/graph_util.h"
#include "tests/support/test_util.h"

#include "base/comptr.h"
#include "property_frame.h"

#include <gtest/gtest.h>

#include <olectl.h>
#include <shellapi.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using zv::ComPtr;
using zvtest::TempDir;
using zvtest::WaitUntil;

namespace {

// IPropertyPageSite of the test: counts its references and the status changes a page
// reports. Lives on the test's stack; Release never deletes it.
class TestSite final : public IPropertyPageSite {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IPropertyPageSite) {
            *ppv = static_cast<IPropertyPageSite *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_cRef); }
    STDMETHODIMP OnStatusChange(DWORD dwFlags) override
    {
        if (dwFlags & PROPPAGESTATUS_DIRTY)
            m_nDirty++;
        if (dwFlags & PROPPAGESTATUS_CLEAN)
            m_nClean++;
        return S_OK;
    }
    STDMETHODIMP GetLocaleID(LCID *pLocaleID) override
    {
        if (!pLocaleID)
            return E_POINTER;
        *pLocaleID = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    STDMETHODIMP GetPageContainer(IUnknown **ppUnk) override
    {
        if (ppUnk)
            *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP TranslateAccelerator(MSG *) override { return S_FALSE; }

    std::atomic<LONG> m_cRef{1}; // the test's own
    int m_nDirty = 0;
    int m_nClean = 0;
};

// A hidden top-level window as the frame's page area.
class ParentWindow {
  public:
    ParentWindow()
    {
        m_hwnd = CreateWindowExW(0, L"STATIC", L"page parent", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    ~ParentWindow()
    {
        if (m_hwnd)
            DestroyWindow(m_hwnd);
    }
    ParentWindow(const ParentWindow &) = delete;
    ParentWindow &operator=(const ParentWindow &) = delete;
    HWND Hwnd() const { return m_hwnd; }

  private:
    HWND m_hwnd = nullptr;
};

std::wstring Text(HWND hDlg, int id)
{
    wchar_t wsz[512] = L"";
    GetDlgItemTextW(hDlg, id, wsz, 512);
    return wsz;
}

std::string Narrow(const std::wstring &w)
{
    std::string s;
    for (wchar_t c : w)
        s += c < 128 ? static_cast<char>(c) : '?';
    return s;
}

// The page window Activate created under the parent.
HWND PageWindow(HWND hParent)
{
    return FindWindowExW(hParent, nullptr, nullptr, nullptr);
}

std::wstring SpillPath(IUnknown *pFilter)
{
    ComPtr<IZVDVBufferPageData> data;
    if (FAILED(pFilter->QueryInterface(IID_IZVDVBufferPageData, data.AssignVoid())))
        return L"<no page data>";
    wchar_t wsz[kZvPathChars] = L"";
    data->GetSpillPath(wsz, kZvPathChars);
    return wsz;
}

// A page from the registered module, given its site and the filter, activated into a
// hidden parent at the size it asks for and shown.
struct ActivePage {
    TestSite site;
    ParentWindow parent;
    ComPtr<IPropertyPage> page;
    PROPPAGEINFO info = {};
    HWND hwnd = nullptr;

    HRESULT Open(IUnknown *pFilter)
    {
        if (!parent.Hwnd())
            return E_HANDLE;
        HRESULT hr = CoCreateInstance(CLSID_ZVDVBufferPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                      page.AssignVoid());
        if (FAILED(hr))
            return hr;
        if (FAILED(hr = page->SetPageSite(&site)))
            return hr;
        IUnknown *objects[] = {pFilter};
        if (FAILED(hr = page->SetObjects(1, objects)))
            return hr;
        info.cb = sizeof(info);
        if (FAILED(hr = page->GetPageInfo(&info)))
            return hr;
        const RECT rc = {0, 0, info.size.cx, info.size.cy};
        if (FAILED(hr = page->Activate(parent.Hwnd(), &rc, TRUE)))
            return hr;
        hwnd = PageWindow(parent.Hwnd());
        if (!hwnd)
            return E_FAIL;
        return page->Show(SW_SHOW);
    }

    // Types into the path box as a user does: the edit control's own EN_CHANGE.
    void TypePath(const std::wstring &path) { SetDlgItemTextW(hwnd, IDC_ZV_PATH, path.c_str()); }

    // Deactivate, the objects and the site given back, the page released: every
    // reference the page took is returned.
    void Close()
    {
        if (!page)
            return;
        EXPECT_EQ(S_OK, page->Deactivate());
        EXPECT_EQ(nullptr, PageWindow(parent.Hwnd())) << "the page window outlives Deactivate";
        EXPECT_EQ(S_OK, page->SetObjects(0, nullptr));
        EXPECT_EQ(S_OK, page->SetPageSite(nullptr));
        EXPECT_EQ(0u, page.Detach()->Release()) << "the page is still referenced";
        EXPECT_EQ(1, site.m_cRef.load()) << "the page kept its site";
        CoTaskMemFree(info.pszTitle);
        info.pszTitle = nullptr;
    }
    ~ActivePage()
    {
        if (page)
            Close();
    }
};

// A buffer from the registered module, as a host creates it, and its control interface.
HRESULT CreateBuffer(ComPtr<IBaseFilter> &filter)
{
    return CoCreateInstance(CLSID_ZVDVBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            filter.AssignVoid());
}
HRESULT CreateBuffer(ComPtr<IBaseFilter> &filter, ComPtr<IZVDVBuffer2> &control)
{
    const HRESULT hr = CreateBuffer(filter);
    return FAILED(hr) ? hr : filter->QueryInterface(IID_IZVDVBuffer2, control.AssignVoid());
}

// The DPI named by --zv-dpi=N, 0 without it.
int ExpectedDpi()
{
    static const int nDpi = [] {
        int n = 0, argc = 0;
        LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        for (int i = 1; argv && i < argc; i++) {
            if (wcsncmp(argv[i], L"--zv-dpi=", 9) == 0)
                n = _wtoi(argv[i] + 9);
        }
        LocalFree(argv);
        return n;
    }();
    return nDpi;
}

class PropertyPageTest : public ::testing::Test {
  protected:
    TempDir m_dir{"page"};
};

} // namespace

// The prefix runs at the DPI the run is meant to check, so a layout test at 144 DPI
// does not pass at 96 unnoticed.
TEST(PageDisplay, ScreenHasTheDpiOfThisRun)
{
    if (ExpectedDpi() == 0)
        GTEST_SKIP() << "no --zv-dpi given";
    HDC hdc = GetDC(nullptr);
    ASSERT_NE(nullptr, hdc);
    EXPECT_EQ(ExpectedDpi(), GetDeviceCaps(hdc, LOGPIXELSY));
    ReleaseDC(nullptr, hdc);
}

// The filter names its page, and the page's class comes from the registered module.
TEST_F(PropertyPageTest, FilterNamesItsRegisteredPage)
{
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(S_OK, CreateBuffer(filter));
    ComPtr<ISpecifyPropertyPages> specify;
    ASSERT_EQ(S_OK, filter->QueryInterface(IID_ISpecifyPropertyPages, specify.AssignVoid()));
    CAUUID pages = {};
    ASSERT_EQ(S_OK, specify->GetPages(&pages));
    ASSERT_EQ(1u, pages.cElems);
    EXPECT_TRUE(IsEqualGUID(CLSID_ZVDVBufferPage, pages.pElems[0]));
    CoTaskMemFree(pages.pElems);
    EXPECT_EQ(E_POINTER, specify->GetPages(nullptr));

    ComPtr<IPropertyPage> page;
    ASSERT_EQ(S_OK, CoCreateInstance(pages.pElems ? CLSID_ZVDVBufferPage : GUID_NULL, nullptr,
                                     CLSCTX_INPROC_SERVER, IID_IPropertyPage, page.AssignVoid()));
    // The page refuses an object that is not the buffer.
    ComPtr<IUnknown> other;
    ASSERT_EQ(S_OK, CoCreateInstance(zvtest::CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     other.AssignVoid()));
    IUnknown *objects[] = {other.Get()};
    EXPECT_EQ(E_NOINTERFACE, page->SetObjects(1, objects));
    const RECT rc = {0, 0, 100, 100};
    EXPECT_EQ(E_UNEXPECTED, page->Activate(nullptr, &rc, TRUE)) << "activated without a filter";
    specify.Reset();
    EXPECT_EQ(0u, page.Detach()->Release());
    EXPECT_EQ(0u, filter.Detach()->Release());
}

// GetPageInfo: the title and a size that holds every control, and every label's text
// fits its control in the dialog font at this screen's DPI.
TEST_F(PropertyPageTest, PageInfoSizeHoldsTheControlsAndTheirTexts)
{
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(S_OK, CreateBuffer(filter));
    ActivePage p;
    ASSERT_EQ(S_OK, p.Open(filter.Get())) << "a real window needs the prefix's null graphics driver";
    EXPECT_EQ("DV Buffer", Narrow(p.info.pszTitle ? p.info.pszTitle : L""));
    EXPECT_GT(p.info.size.cx, 300);
    EXPECT_GT(p.info.size.cy, 300);

    RECT rcPage;
    GetClientRect(p.hwnd, &rcPage);
    EXPECT_EQ(p.info.size.cx, rcPage.right);
    EXPECT_EQ(p.info.size.cy, rcPage.bottom);
    int nControls = 0;
    for (HWND h = GetWindow(p.hwnd, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
        nControls++;
        wchar_t wszClass[32] = L"";
        GetClassNameW(h, wszClass, 32);
        const std::wstring text = [&] {
            wchar_t wsz[256] = L"";
            GetWindowTextW(h, wsz, 256);
            return std::wstring(wsz);
        }();
        SCOPED_TRACE(Narrow(std::wstring(wszClass) + L" \"" + text + L"\""));
        RECT rc;
        GetWindowRect(h, &rc);
        MapWindowPoints(nullptr, p.hwnd, reinterpret_cast<POINT *>(&rc), 2);
        EXPECT_GE(rc.left, 0);
        EXPECT_GE(rc.top, 0);
        EXPECT_LE(rc.right, rcPage.right);
        EXPECT_LE(rc.bottom, rcPage.bottom);
        const LONG style = GetWindowLongW(h, GWL_STYLE);
        // One-line labels (static texts and the check box): the text in the control's
        // own font is no wider than the control leaves for it.
        const bool bStatic = _wcsicmp(wszClass, L"Static") == 0;
        const bool bCheck = _wcsicmp(wszClass, L"Button") == 0 && (style & 0x0F) == BS_AUTOCHECKBOX;
        if ((bStatic || bCheck) && !text.empty() && GetDlgCtrlID(h) != IDC_ZV_MESSAGE) {
            HDC hdc = GetDC(h);
            HGDIOBJ hOld = SelectObject(hdc, reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0)));
            std::wstring shown = text;
            for (size_t i = shown.find(L'&'); i != std::wstring::npos; i = shown.find(L'&', i))
                shown.erase(i, 1); // the mnemonic marks take no room
            SIZE size = {};
            GetTextExtentPoint32W(hdc, shown.c_str(), static_cast<int>(shown.size()), &size);
            SelectObject(hdc, hOld);
            ReleaseDC(h, hdc);
            const LONG cxBox = bCheck ? GetSystemMetrics(SM_CXMENUCHECK) + 4 : 0;
            EXPECT_LE(size.cx + cxBox, rc.right - rc.left) << "the text is cut off";
        }
    }
    EXPECT_GT(nControls, 20);
}

// During a live capture the figures on the page change by themselves (its timer), the
// state reads Running, and "Stop capture" ends the capture as StopCapture does: the
// buffered frames drain and the end notification comes.
TEST_F(PropertyPageTest, ShowsLiveFiguresAndStopsTheCapture)
{
    zvtest::GraphOptions opt;
    opt.bSource = true;
    opt.source.mt = zvtest::MakeDvType(zvtest::kSmallFrame);
    opt.source.cbSample = zvtest::kSmallFrame;
    opt.source.nSamples = -1; // endless, until the capture is stopped
    opt.source.bTimestamps = false;
    opt.source.dwPacingMs = 5;
    opt.down = zvtest::Downstream::Sink;
    opt.bThroughCom = true;
    const std::wstring base = m_dir.File(L"live.dat");
    opt.pszBasePath = base.c_str();
    zvtest::Graph g;
    ASSERT_EQ(S_OK, g.Build(opt));

    ActivePage p;
    ASSERT_EQ(S_OK, p.Open(g.buf.filter.Get()));
    EXPECT_EQ("Stopped", Narrow(Text(p.hwnd, IDC_ZV_STATE)));
    EXPECT_EQ("0", Narrow(Text(p.hwnd, IDC_ZV_OFFERED)));
    EXPECT_EQ(Narrow(base), Narrow(Text(p.hwnd, IDC_ZV_PATH)));
    EXPECT_EQ("64 frames each", Narrow(Text(p.hwnd, IDC_ZV_BUFSIZE)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(p.hwnd, IDC_ZV_STOP))) << "nothing to stop";
    EXPECT_EQ(S_FALSE, p.page->IsPageDirty());

    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    // The page's own timer refreshes the texts; WaitUntil pumps this thread's messages.
    ASSERT_TRUE(WaitUntil(
        10000,
        [&] { return Text(p.hwnd, IDC_ZV_STATE) == L"Running" && Text(p.hwnd, IDC_ZV_STORED) != L"0"; }))
        << "state " << Narrow(Text(p.hwnd, IDC_ZV_STATE)) << ", stored "
        << Narrow(Text(p.hwnd, IDC_ZV_STORED));
    const std::wstring offered = Text(p.hwnd, IDC_ZV_OFFERED);
    ASSERT_TRUE(WaitUntil(10000, [&] { return Text(p.hwnd, IDC_ZV_OFFERED) != offered; }))
        << "the figures do not move: " << Narrow(offered);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(p.hwnd, IDC_ZV_STOP)));
    // Units stated on every backlog line.
    EXPECT_EQ("off", Narrow(Text(p.hwnd, IDC_ZV_TIER))) << "no RAM tier set";
    for (int id : {IDC_ZV_RAM, IDC_ZV_DISK, IDC_ZV_TIERBACKLOG}) {
        const std::wstring t = Text(p.hwnd, id);
        EXPECT_NE(std::wstring::npos, t.find(L" frame")) << Narrow(t);
        EXPECT_NE(std::wstring::npos, t.find(L" MB, ")) << Narrow(t);
        EXPECT_EQ(L" s", t.substr(t.size() - 2)) << Narrow(t);
    }
    EXPECT_EQ(L" MB", Text(p.hwnd, IDC_ZV_FREE).substr(Text(p.hwnd, IDC_ZV_FREE).size() - 3));
    EXPECT_EQ(L" s", Text(p.hwnd, IDC_ZV_TIMELEFT).substr(Text(p.hwnd, IDC_ZV_TIMELEFT).size() - 2));
    EXPECT_EQ(0, g.notify.Count());

    // "Stop capture": the store stops, the frames drain, the host hears of the end.
    SendMessageW(GetDlgItem(p.hwnd, IDC_ZV_STOP), BM_CLICK, 0, 0);
    EXPECT_TRUE(g.notify.WaitForCount(1, 20000)) << "no end notification after Stop capture";
    const std::wstring stored = Text(p.hwnd, IDC_ZV_STORED);
    ZVDVBUFFER_STATS stats = {};
    stats.cbSize = sizeof(stats);
    ComPtr<IZVDVBuffer3> control;
    ASSERT_EQ(S_OK, g.buf.filter->QueryInterface(IID_IZVDVBuffer3, control.AssignVoid()));
    ASSERT_EQ(S_OK, control->GetStatistics(&stats));
    EXPECT_EQ(stats.nStored, stats.nDelivered) << "frames lost after Stop capture";
    // The page shows the final count once its timer has run again.
    ASSERT_TRUE(WaitUntil(5000,
                          [&] {
                              ZVDVBUFFER_STATS now = {};
                              now.cbSize = sizeof(now);
                              control->GetStatistics(&now);
                              wchar_t wsz[64];
                              GetNumberFormatEx(LOCALE_NAME_USER_DEFAULT, 0,
                                                std::to_wstring(now.nStored).c_str(), nullptr, wsz, 64);
                              std::wstring expected = wsz;
                              // The locale's grouping with no decimals.
                              wchar_t wszDec[8] = L".";
                              GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, wszDec, 8);
                              expected = expected.substr(0, expected.rfind(wszDec));
                              return Text(p.hwnd, IDC_ZV_STORED) == expected;
                          }))
        << "stored shown " << Narrow(Text(p.hwnd, IDC_ZV_STORED)) << ", was " << Narrow(stored);
    control.Reset();
    p.Close();
    EXPECT_EQ(S_OK, g.Stop());
}

// A path typed into the page: dirty until Apply, then in force, and the next run's
// spill files carry its name. The discard switch goes the same way.
TEST_F(PropertyPageTest, AppliedPathNamesTheNextRunsSpillFiles)
{
    zvtest::GraphOptions opt;
    opt.bSource = true;
    opt.source.mt = zvtest::MakeDvType(zvtest::kSmallFrame);
    opt.source.cbSample = zvtest::kSmallFrame;
    opt.source.nSamples = 200; // three hand-overs of 64 frames at least
    opt.source.bTimestamps = false;
    opt.down = zvtest::Downstream::Sink;
    opt.sink.nBlockAt = 0; // the spill files stay while the sink holds the first frame
    opt.bThroughCom = true;
    const std::wstring oldBase = m_dir.File(L"old.dat");
    opt.pszBasePath = oldBase.c_str();
    zvtest::Graph g;
    ASSERT_EQ(S_OK, g.Build(opt));

    ActivePage p;
    ASSERT_EQ(S_OK, p.Open(g.buf.filter.Get()));
    const std::wstring newBase = m_dir.File(L"fresh.dat");
    p.TypePath(newBase);
    EXPECT_EQ(S_OK, p.page->IsPageDirty());
    EXPECT_GE(p.site.m_nDirty, 1) << "the site was not told";
    EXPECT_EQ(Narrow(oldBase), Narrow(SpillPath(g.buf.filter.Get()))) << "in force before Apply";
    ASSERT_EQ(S_OK, p.page->Apply());
    EXPECT_EQ(S_FALSE, p.page->IsPageDirty());
    EXPECT_GE(p.site.m_nClean, 1);
    EXPECT_EQ(Narrow(newBase), Narrow(SpillPath(g.buf.filter.Get())));
    EXPECT_EQ(L"", Text(p.hwnd, IDC_ZV_MESSAGE));

    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(WaitUntil(10000, [&] { return m_dir.Exists(L"fresh(0)"); }))
        << "no spill file fresh(0) in the new place";
    EXPECT_FALSE(m_dir.Exists(L"old(0)"));
    EXPECT_EQ(S_OK, g.Stop());

    // The discard switch: a click makes the page dirty, Apply switches the filter.
    ComPtr<IZVDVBufferPageData> data;
    ASSERT_EQ(S_OK, g.buf.filter->QueryInterface(IID_IZVDVBufferPageData, data.AssignVoid()));
    EXPECT_EQ(0, data->GetDiscard());
    SendMessageW(GetDlgItem(p.hwnd, IDC_ZV_DISCARD), BM_CLICK, 0, 0);
    EXPECT_EQ(S_OK, p.page->IsPageDirty());
    EXPECT_EQ(0, data->GetDiscard()) << "switched before Apply";
    ASSERT_EQ(S_OK, p.page->Apply());
    EXPECT_EQ(1, data->GetDiscard());
    EXPECT_EQ(S_FALSE, p.page->IsPageDirty());
    data.Reset();
    p.Close();
}

// A path that does not fit, or whose folder does not exist or takes no file, is refused:
// Apply fails, the page says why and stays dirty, and the old path stays in force.
TEST_F(PropertyPageTest, BadPathsAreRefusedAndTheOldOneKept)
{
    ComPtr<IBaseFilter> filter;
    ComPtr<IZVDVBuffer2> control;
    ASSERT_EQ(S_OK, CreateBuffer(filter, control));
    const std::wstring good = m_dir.File(L"good.dat");
    ASSERT_EQ(S_OK, control->SetFileNameW(good.c_str()));

    const struct {
        const char *label;
        std::wstring path;
        HRESULT hr;
    } rows[] = {
        {"folder missing", m_dir.File(L"no such folder\\take.dat"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
        {"a file as the folder", good + L"\\take.dat", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
        {"260 characters", m_dir.File(std::wstring(260, L'a').c_str()),
         HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)},
        // Fits in 260, but the spill names <name>(N) would not fit for every N.
        {"spill names too long",
         m_dir.File((std::wstring(250 - m_dir.Path().size(), L'b') + L".dat").c_str()),
         HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)},
        {"empty", L"", E_INVALIDARG},
        // A folder that exists but takes no file (sysfs refuses even root): the filter
        // would report it unusable at the next run.
        {"folder takes no file", L"Z:\\sys\\take.dat", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
    };
    // The good file must exist for "a file as the folder".
    HANDLE h = CreateFileW(good.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);

    ActivePage p;
    ASSERT_EQ(S_OK, p.Open(filter.Get()));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        p.TypePath(row.path);
        ASSERT_EQ(S_OK, p.page->IsPageDirty());
        EXPECT_EQ(row.hr, p.page->Apply());
        EXPECT_EQ(S_OK, p.page->IsPageDirty()) << "a refused path left the page clean";
        EXPECT_EQ(Narrow(good), Narrow(SpillPath(filter.Get())));
        const std::wstring message = Text(p.hwnd, IDC_ZV_MESSAGE);
        EXPECT_EQ(0u, message.find(L"Refused")) << Narrow(message);
        // The next good path clears the message.
        p.TypePath(good);
        EXPECT_EQ(S_OK, p.page->Apply());
        EXPECT_EQ(L"", Text(p.hwnd, IDC_ZV_MESSAGE));
    }
    p.Close();
    control.Reset();
    EXPECT_EQ(0u, filter.Detach()->Release()) << "the page kept the filter";
}

// The longest base path the filter accepts (259 characters: a folder that leaves room
// for "(-2147483648)", an empty name and an extension) is accepted by the page too:
// its check of the folder once needed more room than the spill names and refused it
// with error 206.
TEST_F(PropertyPageTest, LongestAcceptedPathIsApplied)
{
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(S_OK, CreateBuffer(filter));
    const zvtest::DeepDirectory deep(m_dir.Path(), 259 - 13);
    ASSERT_TRUE(deep.Made(259 - 13));
    const std::wstring base = deep.Path() + L"." + std::wstring(12, L'x');
    ASSERT_EQ(base.size(), 259u);
    ActivePage p;
    ASSERT_EQ(S_OK, p.Open(filter.Get()));
    p.TypePath(base);
    EXPECT_EQ(S_OK, p.page->Apply()) << Narrow(Text(p.hwnd, IDC_ZV_MESSAGE));
    EXPECT_EQ(L"", Text(p.hwnd, IDC_ZV_MESSAGE));
    EXPECT_EQ(Narrow(base), Narrow(SpillPath(filter.Get())));
    p.Close();
}

// The page takes its references to the filter at SetObjects and gives every one back
// at SetObjects(0, NULL), whether or not it was activated.
TEST_F(PropertyPageTest, ReferencesComeBackToZero)
{
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(S_OK, CreateBuffer(filter));
    const ULONG cBase = filter->AddRef() - 1;
    filter->Release();
    for (bool bActivate : {false, true}) {
        SCOPED_TRACE(bActivate ? "activated" : "never activated");
        ParentWindow parent;
        TestSite site;
        ComPtr<IPropertyPage> page;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZVDVBufferPage, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IPropertyPage, page.AssignVoid()));
        ASSERT_EQ(S_OK, page->SetPageSite(&site));
        IUnknown *objects[] = {filter.Get()};
        ASSERT_EQ(S_OK, page->SetObjects(1, objects));
        EXPECT_GT(filter->AddRef() - 1, cBase) << "the page holds no reference";
        filter->Release();
        if (bActivate) {
            const RECT rc = {0, 0, 400, 400};
            ASSERT_EQ(S_OK, page->Activate(parent.Hwnd(), &rc, TRUE));
            EXPECT_EQ(E_UNEXPECTED, page->Activate(parent.Hwnd(), &rc, TRUE)) << "activated twice";
            EXPECT_EQ(S_OK, page->Deactivate());
        }
        EXPECT_EQ(S_OK, page->SetObjects(0, nullptr));
        EXPECT_EQ(cBase, filter->AddRef() - 1);
        filter->Release();
        EXPECT_EQ(S_OK, page->SetPageSite(nullptr));
        EXPECT_EQ(0u, page.Detach()->Release());
        EXPECT_EQ(1, site.m_cRef.load());
    }
    EXPECT_EQ(0u, filter.Detach()->Release());
}

namespace {

struct ControlFind {
    int id;
    HWND h = nullptr;
};

BOOL CALLBACK FindControlProc(HWND h, LPARAM lp)
{
    auto *f = reinterpret_cast<ControlFind *>(lp);
    if (GetDlgCtrlID(h) == f->id) {
        f->h = h;
        return FALSE;
    }
    return TRUE;
}

// The descendant of hTop with control id `id` (the page inside a frame), or null.
HWND FindControl(HWND hTop, int id)
{
    ControlFind f{id};
    EnumChildWindows(hTop, FindControlProc, reinterpret_cast<LPARAM>(&f));
    return f.h;
}

BOOL CALLBACK FindControlInTopProc(HWND hTop, LPARAM lp)
{
    auto *f = reinterpret_cast<ControlFind *>(lp);
    f->h = FindControl(hTop, f->id);
    return f->h == nullptr;
}

// The control `id` in any top-level window of the session, or null.
HWND FindControlAnywhere(int id)
{
    ControlFind f{id};
    EnumWindows(FindControlInTopProc, reinterpret_cast<LPARAM>(&f));
    return f.h;
}

struct FrameFind {
    DWORD dwThreadId;
    HWND hFrame = nullptr;
};

// A visible top-level window of the host thread that holds our page (its path box).
BOOL CALLBACK FindFrame(HWND hwnd, LPARAM lp)
{
    auto *f = reinterpret_cast<FrameFind *>(lp);
    if (FindControl(hwnd, IDC_ZV_PATH) && IsWindowVisible(hwnd)) {
        f->hFrame = hwnd;
        return FALSE;
    }
    return TRUE;
}

} // namespace

// The platform's own frame hosts the page: OleCreatePropertyFrame on a host thread
// shows it with the filter's path, and a message posted to the frame closes it.
TEST_F(PropertyPageTest, PlatformPropertyFrameHostsThePage)
{
    ComPtr<IBaseFilter> filter;
    ComPtr<IZVDVBuffer2> control;
    ASSERT_EQ(S_OK, CreateBuffer(filter, control));
    const std::wstring base = m_dir.File(L"framed.dat");
    ASSERT_EQ(S_OK, control->SetFileNameW(base.c_str()));

    std::atomic<DWORD> dwThreadId{0};
    std::atomic<HRESULT> hrFrame{E_PENDING};
    IUnknown *pUnk = filter.Get();
    zvtest::TestThread host([&] {
        dwThreadId = GetCurrentThreadId();
        OleInitialize(nullptr);
        ComPtr<ISpecifyPropertyPages> specify;
        CAUUID pages = {};
        HRESULT hr = pUnk->QueryInterface(IID_ISpecifyPropertyPages, specify.AssignVoid());
        if (SUCCEEDED(hr))
            hr = specify->GetPages(&pages);
        if (SUCCEEDED(hr))
            hr = OleCreatePropertyFrame(nullptr, 0, 0, L"Zelvora DV Buffer", 1, &pUnk, pages.cElems,
                                        pages.pElems, LOCALE_USER_DEFAULT, 0, nullptr);
        CoTaskMemFree(pages.pElems);
        specify.Reset();
        OleUninitialize();
        hrFrame = hr;
    });
    ASSERT_TRUE(host.Started());

    FrameFind find;
    ASSERT_TRUE(WaitUntil(15000, [&] {
        if (hrFrame.load() != E_PENDING)
            return true; // ended without showing the page
        find = FrameFind{dwThreadId.load()};
        if (find.dwThreadId)
            EnumThreadWindows(find.dwThreadId, FindFrame, reinterpret_cast<LPARAM>(&find));
        return find.hFrame != nullptr;
    })) << "no frame with the page appeared";
    ASSERT_NE(nullptr, find.hFrame) << "OleCreatePropertyFrame returned 0x" << std::hex << hrFrame.load();

    HWND hPath = FindControl(find.hFrame, IDC_ZV_PATH);
    ASSERT_NE(nullptr, hPath);
    wchar_t wsz[kZvPathChars] = L"";
    // Another thread's window: WM_GETTEXT is sent to its owner, which runs the frame's loop.
    SendMessageTimeoutW(hPath, WM_GETTEXT, kZvPathChars, reinterpret_cast<LPARAM>(wsz), SMTO_ABORTIFHUNG,
                        5000, nullptr);
    EXPECT_EQ(Narrow(base), Narrow(wsz));

    ASSERT_TRUE(PostMessageW(find.hFrame, WM_COMMAND, IDCANCEL, 0));
    ASSERT_TRUE(host.Join(15000)) << "the frame did not close";
    EXPECT_EQ(S_OK, hrFrame.load());
    control.Reset();
    EXPECT_EQ(0u, filter.Detach()->Release()) << "the frame or the page kept the filter";
}

// dvcap --properties: the host's frame opens on the buffer during a live run, shows
// the page with the run's state, and closes when the host ends it, giving back the
// filter.
TEST_F(PropertyPageTest, HostFrameOpensDuringTheRunAndCloses)
{
    zvtest::GraphOptions opt;
    opt.bSource = true;
    opt.source.mt = zvtest::MakeDvType(zvtest::kSmallFrame);
    opt.source.cbSample = zvtest::kSmallFrame;
    opt.source.nSamples = -1;
    opt.source.bTimestamps = false;
    opt.source.dwPacingMs = 5;
    opt.down = zvtest::Downstream::Sink;
    opt.bThroughCom = true;
    const std::wstring base = m_dir.File(L"host.dat");
    opt.pszBasePath = base.c_str();
    auto g = std::make_unique<zvtest::Graph>();
    ASSERT_EQ(S_OK, g->Build(opt));
    ASSERT_TRUE(SUCCEEDED(g->control->Run()));

    ComPtr<IBaseFilter> filter = g->buf.filter;
    {
        dvcap::PropertyFrame frame;
        ASSERT_EQ(S_OK, frame.Open(filter.Get(), L"Zelvora DV Buffer"));
        // The page in the frame: its state box, read through its owner's thread.
        HWND hState = nullptr;
        ASSERT_TRUE(WaitUntil(10000, [&] {
            hState = FindControlAnywhere(IDC_ZV_STATE);
            if (!hState)
                return false;
            wchar_t wsz[64] = L"";
            SendMessageTimeoutW(hState, WM_GETTEXT, 64, reinterpret_cast<LPARAM>(wsz), SMTO_ABORTIFHUNG, 2000,
                                nullptr);
            return std::wstring(wsz) == L"Running";
        })) << "the frame's page does not show the running state";
        EXPECT_TRUE(IsWindow(hState));
        frame.Close();
        EXPECT_FALSE(IsWindow(hState)) << "the frame is still open after Close";
    }
    EXPECT_EQ(S_OK, g->Stop());
    g.reset();
    EXPECT_EQ(0u, filter.Detach()->Release()) << "the frame kept the filter";
}

// Every class of lost frames has its row, and a spill volume that could not be
// measured reads "unknown", not "0 s": before any run, and in a run into a missing
// folder, whose frames are all lost to failed writes.
TEST_F(PropertyPageTest, ShowsEveryLossClassAndAnUnmeasuredVolumeAsUnknown)
{
    zvtest::GraphOptions opt;
    opt.bSource = true;
    opt.source.mt = zvtest::MakeDvType(zvtest::kSmallFrame);
    opt.source.cbSample = zvtest::kSmallFrame;
    opt.source.nSamples = 100;
    opt.source.bTimestamps = false;
    opt.down = zvtest::Downstream::Sink;
    opt.bThroughCom = true;
    const std::wstring base = m_dir.File(L"no such folder\\lost.dat");
    opt.pszBasePath = base.c_str();
    zvtest::Graph g;
    ASSERT_EQ(S_OK, g.Build(opt));
    ComPtr<IZVDVBuffer3> control;
    ASSERT_EQ(S_OK, g.buf.filter->QueryInterface(IID_IZVDVBuffer3, control.AssignVoid()));

    ActivePage p;
    ASSERT_EQ(S_OK, p.Open(g.buf.filter.Get()));
    EXPECT_EQ("unknown", Narrow(Text(p.hwnd, IDC_ZV_FREE))) << "no run has measured the volume";
    EXPECT_EQ("unknown", Narrow(Text(p.hwnd, IDC_ZV_TIMELEFT)));

    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ZVDVBUFFER_STATS stats = {};
    auto read = [&] {
        stats = {};
        stats.cbSize = sizeof(stats);
        return control->GetStatistics(&stats) == S_OK;
    };
    // All 100 offered; every stored frame but those still in RAM lost to the writes.
    ASSERT_TRUE(WaitUntil(20000, [&] { return read() && stats.nOffered == 100 && stats.nWriteLost > 0; }))
        << "offered " << stats.nOffered << ", lost to writes " << stats.nWriteLost;
    EXPECT_EQ(S_OK, control->StopCapture());
    ASSERT_TRUE(WaitUntil(20000, [&] { return read() && stats.nWriteLost == stats.nStored; }));
    // The page's timer shows the figures as they are now (small numbers: no grouping).
    ASSERT_TRUE(
        WaitUntil(5000, [&] { return Text(p.hwnd, IDC_ZV_WRITELOST) == std::to_wstring(stats.nWriteLost); }))
        << "lost to failed writes shown " << Narrow(Text(p.hwnd, IDC_ZV_WRITELOST)) << ", figures "
        << stats.nWriteLost;
    EXPECT_EQ(std::to_wstring(stats.nDropped), Text(p.hwnd, IDC_ZV_DROPPED));
    EXPECT_EQ(std::to_wstring(stats.nReserveLost), Text(p.hwnd, IDC_ZV_GUARDLOST));
    EXPECT_EQ(std::to_wstring(stats.nDiscarded), Text(p.hwnd, IDC_ZV_DISCARDED));
    EXPECT_NE(0u, stats.dwSpillFlags & ZVDVBUFFER_SPILL_FREE_UNKNOWN);
    EXPECT_EQ("unknown", Narrow(Text(p.hwnd, IDC_ZV_FREE))) << "a missing folder is no full volume";
    EXPECT_EQ("unknown", Narrow(Text(p.hwnd, IDC_ZV_TIMELEFT)));
    control.Reset();
    p.Close();
    EXPECT_EQ(S_OK, g.Stop());
}

namespace {

// A thread hook that destroys the page's dialog right after its WM_INITDIALOG, so that
// the dialog's creation fails after the page has seen the window.
std::atomic<int> g_nDestroyedAtInit{0};
LRESULT CALLBACK DestroyAtInitDialog(int nCode, WPARAM wp, LPARAM lp)
{
    if (nCode == HC_ACTION) {
        const auto *p = reinterpret_cast<const CWPRETSTRUCT *>(lp);
        if (p->message == WM_INITDIALOG) {
            ++g_nDestroyedAtInit;
            DestroyWindow(p->hwnd);
        }
    }
    return CallNextHookEx(nullptr, nCode, wp, lp);
}

} // namespace

// The page forgets a window that went without Deactivate: its parent destroyed it, or
// the dialog's creation failed after WM_INITDIALOG. It then answers as a page with no
// window (and never destroys a handle that may name another window by then), and
// activates again.
TEST_F(PropertyPageTest, ForgetsAWindowThatWentWithoutDeactivate)
{
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(S_OK, CreateBuffer(filter));
    TestSite site;
    ComPtr<IPropertyPage> page;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZVDVBufferPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                     page.AssignVoid()));
    ASSERT_EQ(S_OK, page->SetPageSite(&site));
    IUnknown *objects[] = {filter.Get()};
    ASSERT_EQ(S_OK, page->SetObjects(1, objects));
    const RECT rc = {0, 0, 400, 400};

    // The parent goes first, and its children with it.
    HWND hPage = nullptr;
    {
        ParentWindow parent;
        ASSERT_NE(nullptr, parent.Hwnd());
        ASSERT_EQ(S_OK, page->Activate(parent.Hwnd(), &rc, TRUE));
        hPage = PageWindow(parent.Hwnd());
        ASSERT_NE(nullptr, hPage);
    }
    EXPECT_FALSE(IsWindow(hPage));
    EXPECT_EQ(E_UNEXPECTED, page->Show(SW_SHOW)) << "the page still names the destroyed window";
    EXPECT_EQ(E_UNEXPECTED, page->Deactivate());
    {
        ParentWindow parent;
        EXPECT_EQ(S_OK, page->Activate(parent.Hwnd(), &rc, TRUE)) << "the stale window blocks a new one";
        EXPECT_EQ(S_OK, page->Deactivate());
    }

    // The dialog destroyed right after WM_INITDIALOG: its creation fails.
    {
        ParentWindow parent;
        g_nDestroyedAtInit = 0;
        HHOOK hHook =
            SetWindowsHookExW(WH_CALLWNDPROCRET, DestroyAtInitDialog, nullptr, GetCurrentThreadId());
        ASSERT_NE(nullptr, hHook);
        const HRESULT hr = page->Activate(parent.Hwnd(), &rc, TRUE);
        UnhookWindowsHookEx(hHook);
        ASSERT_EQ(1, g_nDestroyedAtInit.load()) << "the hook did not see WM_INITDIALOG";
        EXPECT_TRUE(FAILED(hr)) << "a dialog destroyed at its creation gave 0x" << std::hex << hr;
        EXPECT_EQ(nullptr, PageWindow(parent.Hwnd()));
        EXPECT_EQ(E_UNEXPECTED, page->Show(SW_SHOW)) << "the page names the window that failed";
        EXPECT_EQ(S_OK, page->Activate(parent.Hwnd(), &rc, TRUE)) << "the failed window blocks a new one";
        EXPECT_EQ(S_OK, page->Deactivate());
    }
    EXPECT_EQ(S_OK, page->SetObjects(0, nullptr));
    EXPECT_EQ(S_OK, page->SetPageSite(nullptr));
    EXPECT_EQ(0u, page.Detach()->Release());
    EXPECT_EQ(0u, filter.Detach()->Release());
}
