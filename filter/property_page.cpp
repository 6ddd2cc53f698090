// ZVDVBufferPage: the property page. See property_page.h.
#include "filter/property_page.h"

#include "base/factory.h"
#include "base/trace.h"
#include "capture/dv_timecode.h"
#include "capture/spill_writer.h"
#include "filter/page_resource.h"
#include "filter/zvdvbuffer.h"

#include <cwchar>
#include <new>

namespace {

// Numbers in the user's locale: digit grouping and separators from the locale, the
// number of decimals chosen here.
class NumberFormat {
  public:
    NumberFormat()
    {
        m_fmt.NumDigits = 0;
        m_fmt.LeadingZero = 1;
        m_fmt.Grouping = 3;
        // The format structure points into this object's own arrays. A copied NumberFormat would
        // still point at the original's separators, so the object is passed by reference.
        m_fmt.lpDecimalSep = m_wszDecimal;
        m_fmt.lpThousandSep = m_wszThousand;
        m_fmt.NegativeOrder = 1;
        if (!GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, m_wszDecimal, kSepChars))
            wcscpy(m_wszDecimal, L".");
        if (!GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STHOUSAND, m_wszThousand, kSepChars))
            wcscpy(m_wszThousand, L",");
        // With LOCALE_RETURN_NUMBER the call stores a binary DWORD in place of text, yet still
        // wants the buffer size in characters, hence the cast and the count of 2. A failed query
        // keeps the default set above.
        DWORD dw = 0;
        if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_ILZERO | LOCALE_RETURN_NUMBER,
                            reinterpret_cast<LPWSTR>(&dw), sizeof(dw) / sizeof(WCHAR)))
            m_fmt.LeadingZero = dw;
        if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_INEGNUMBER | LOCALE_RETURN_NUMBER,
                            reinterpret_cast<LPWSTR>(&dw), sizeof(dw) / sizeof(WCHAR)))
            m_fmt.NegativeOrder = dw;
        // "3;0" groups by three (Grouping 3), "3;2;0" by three then two (32), and a
        // list without the closing ";0" repeats no group (30).
        wchar_t wszGroup[16];
        if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SGROUPING, wszGroup, 16)) {
            UINT nGroup = 0;
            size_t cch = wcslen(wszGroup);
            // The length test keeps the comparison from starting before the buffer when the string
            // is shorter than ";0".
            const bool bRepeat = cch >= 2 && wcscmp(wszGroup + cch - 2, L";0") == 0;
            if (bRepeat)
                cch -= 2;
            // Traced for "3;2;0": the closing ";0" is cut, the digits 3 and 2 build 32, and 32 is
            // stored. A lone "3" has no closing ";0", so 3 is multiplied to 30. A lone "0" gives
            // 0, which means no grouping.
            for (size_t i = 0; i < cch; i++) {
                if (wszGroup[i] >= L'0' && wszGroup[i] <= L'9')
                    nGroup = nGroup * 10 + (wszGroup[i] - L'0');
            }
            m_fmt.Grouping = bRepeat ? nGroup : nGroup * 10;
        }
    }

    std::wstring Integer(ULONGLONG n) const { return Format(std::to_wstring(n), 0); }

    std::wstring Decimal(double d, UINT nDigits) const
    {
        wchar_t wsz[64];
        swprintf(wsz, 64, L"%.*f", static_cast<int>(nDigits), d); // the "C" locale's '.'
        return Format(wsz, nDigits);
    }

  private:
    static constexpr int kSepChars = 8;

    // Takes digits with '.' as the only separator, the form GetNumberFormatEx requires as input.
    // If the call fails, for instance because the result does not fit in 96 characters, the plain
    // text is shown rather than nothing.
    std::wstring Format(const std::wstring &plain, UINT nDigits) const
    {
        // The digit count varies per call, so it is set in a copy. The copy's separator pointers
        // still lead to this object's arrays, which outlive the call.
        NUMBERFMTW fmt = m_fmt;
        fmt.NumDigits = nDigits;
        wchar_t wsz[96];
        if (!GetNumberFormatEx(LOCALE_NAME_USER_DEFAULT, 0, plain.c_str(), &fmt, wsz, 96))
            return plain;
        return wsz;
    }

    NUMBERFMTW m_fmt = {};
    wchar_t m_wszDecimal[kSepChars] = L".";
    wchar_t m_wszThousand[kSepChars] = L",";
};

// Seconds of video per frame follow the stream's DV system (DvSecondsPerFrame).
std::wstring Backlog(const NumberFormat &nf, ULONGLONG nFrames, ULONGLONG nBytes, ZvDvSystem system)
{
    return nf.Integer(nFrames) + (nFrames == 1 ? L" frame, " : L" frames, ") +
           nf.Decimal(static_cast<double>(nBytes) / 1048576.0, 1) + L" MB, " +
           nf.Decimal(static_cast<double>(nFrames) * DvSecondsPerFrame(system), 1) + L" s";
}

// The timecode is packed as decimal digit pairs, not as BCD or bit fields: 1023417 splits into 1,
// 2, 34 and 17 and reads "01:02:34:17".
std::wstring TimecodeText(DWORD dwPacked)
{
    wchar_t wsz[32];
    swprintf(wsz, 32, L"%02lu:%02lu:%02lu:%02lu", static_cast<unsigned long>(dwPacked / 1000000),
             static_cast<unsigned long>(dwPacked / 10000 % 100),
             static_cast<unsigned long>(dwPacked / 100 % 100), static_cast<unsigned long>(dwPacked % 100));
    return wsz;
}

const wchar_t *StateText(FILTER_STATE state)
{
    switch (state) {
    case State_Running:
        return L"Running";
    case State_Paused:
        return L"Paused";
    default:
        return L"Stopped";
    }
}

} // namespace

CUnknown *WINAPI ZVDVBufferPage::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    // The non-throwing new keeps an allocation failure from leaving as a C++ exception; the caller
    // gets null and E_OUTOFMEMORY.
    auto *p = new (std::nothrow) ZVDVBufferPage(pUnk, phr);
    if (!p && phr)
        *phr = E_OUTOFMEMORY;
    return p;
}

ZVDVBufferPage::ZVDVBufferPage(LPUNKNOWN pUnk, HRESULT *phr) : CUnknown(L"DV Buffer property page", pUnk, phr)
{
}

ZVDVBufferPage::~ZVDVBufferPage()
{
    // A frame that releases the page without Deactivate still gets its window back.
    // m_hwnd is cleared when the window goes by any other way (WM_NCDESTROY), so this
    // never destroys a window the page no longer owns.
    if (m_hwnd)
        DestroyWindow(m_hwnd);
}

STDMETHODIMP ZVDVBufferPage::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IPropertyPage))
        return GetInterface(static_cast<IPropertyPage *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP ZVDVBufferPage::SetPageSite(IPropertyPageSite *pPageSite)
{
    m_pSite = pPageSite; // NULL: the frame takes its site back
    return S_OK;
}

// Needs neither a window nor a filter, so GetPageInfo can answer before the page is activated.
SIZE ZVDVBufferPage::PageSizePixels()
{
    // The dialog manager's base units of the dialog font: the average width of the
    // Latin letters and the font's height, at the screen's DPI.
    LONG cxBase = 6, cyBase = 13; // MS Shell Dlg 8 at 96 DPI, should the screen not answer
    if (HDC hdc = GetDC(nullptr)) {
        LOGFONTW lf = {};
        // A negative height asks for the character height without internal leading. 8 points at 96
        // DPI give MulDiv(8, 96, 72) = 11, so -11.
        lf.lfHeight = -MulDiv(8, GetDeviceCaps(hdc, LOGPIXELSY), 72);
        lf.lfCharSet = DEFAULT_CHARSET;
        wcscpy(lf.lfFaceName, L"MS Shell Dlg");
        if (HFONT hFont = CreateFontIndirectW(&lf)) {
            HGDIOBJ hOld = SelectObject(hdc, hFont);
            TEXTMETRICW tm = {};
            SIZE size = {};
            static const wchar_t kLetters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
            if (GetTextMetricsW(hdc, &tm) && GetTextExtentPoint32W(hdc, kLetters, 52, &size)) {
                // The extent covers 52 letters, so dividing by 26 gives twice the average width,
                // and adding 1 before halving rounds it. An extent of 338 gives 13, then 14 / 2 =
                // 7.
                cxBase = (size.cx / 26 + 1) / 2;
                cyBase = tm.tmHeight;
            }
            // A font must not be deleted while it is selected into a device context, so the old
            // one goes back first.
            SelectObject(hdc, hOld);
            DeleteObject(hFont);
        }
        ReleaseDC(nullptr, hdc);
    }
    // A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of the
    // base height. With the fallback 6 by 13, the page is 393 by 384 pixels.
    return SIZE{MulDiv(ZV_PAGE_CX, cxBase, 4), MulDiv(ZV_PAGE_CY, cyBase, 8)};
}

STDMETHODIMP ZVDVBufferPage::GetPageInfo(PROPPAGEINFO *pPageInfo)
{
    if (!pPageInfo)
        return E_POINTER;
    static const wchar_t kTitle[] = L"DV Buffer";
    // The caller frees the title with CoTaskMemFree, so it must come from the COM task allocator;
    // a pointer to the static array would not do. The size is in bytes and includes the
    // terminator.
    auto *pwszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof(kTitle)));
    if (!pwszTitle)
        return E_OUTOFMEMORY;
    memcpy(pwszTitle, kTitle, sizeof(kTitle));
    pPageInfo->cb = sizeof(PROPPAGEINFO);
    pPageInfo->pszTitle = pwszTitle;
    pPageInfo->size = PageSizePixels();
    pPageInfo->pszDocString = nullptr;
    pPageInfo->pszHelpFile = nullptr;
    pPageInfo->dwHelpContext = 0;
    return S_OK;
}

// Pending edits belong to the filter being let go, so their flags are dropped with it. Apply and
// Activate then fail with E_UNEXPECTED until SetObjects supplies a new one.
void ZVDVBufferPage::ReleaseObjects()
{
    m_pControl.Reset();
    m_pData.Reset();
    m_bPathDirty = false;
    m_bDiscardDirty = false;
}

STDMETHODIMP ZVDVBufferPage::SetObjects(ULONG cObjects, IUnknown **ppUnk)
{
    if (cObjects == 0) {
        ReleaseObjects();
        return S_OK;
    }
    if (!ppUnk || !ppUnk[0])
        return E_POINTER;
    // The page shows one filter: the first object given.
    zv::ComPtr<IZVDVBuffer3> pControl;
    zv::ComPtr<IZVDVBufferPageData> pData;
    HRESULT hr = ppUnk[0]->QueryInterface(IID_IZVDVBuffer3, pControl.AssignVoid());
    if (SUCCEEDED(hr))
        hr = ppUnk[0]->QueryInterface(IID_IZVDVBufferPageData, pData.AssignVoid());
    if (FAILED(hr))
        return E_NOINTERFACE;
    ReleaseObjects();
    m_pControl = pControl;
    m_pData = pData;
    // The frame may change the object while the page is active; the controls must then show the
    // new filter's values at once.
    if (m_hwnd) {
        FillEditable();
        Refresh();
    }
    return S_OK;
}

STDMETHODIMP ZVDVBufferPage::Activate(HWND hWndParent, LPCRECT pRect, BOOL bModal)
{
    if (!pRect)
        return E_POINTER;
    if (!m_pControl || m_hwnd)
        return E_UNEXPECTED;
    HWND hwnd = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(IDD_ZVDVBUFFER_PAGE), hWndParent, DialogProc,
                                   reinterpret_cast<LPARAM>(this));
    if (!hwnd || hwnd != m_hwnd || !IsWindow(hwnd)) {
        // WM_INITDIALOG may have run and the window gone since (destroyed while it was
        // created): its WM_NCDESTROY has cleared m_hwnd. Wine then still returns the
        // dead window's handle, which the page must not keep either.
        const DWORD dwError = hwnd ? static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE) : GetLastError();
        m_hwnd = nullptr;
        ZvTrace("[DVBuffer] Page Activate failed %lu\n", static_cast<unsigned long>(dwError));
        return dwError ? HRESULT_FROM_WIN32(dwError) : E_FAIL;
    }
    Move(pRect);
    FillEditable();
    Refresh();
    SetTimer(m_hwnd, kZvPageTimer, kZvPageRefreshMs, nullptr);
    return S_OK;
}

// The filter and the site are kept, so the frame can activate the page again without another
// SetObjects.
STDMETHODIMP ZVDVBufferPage::Deactivate()
{
    if (!m_hwnd)
        return E_UNEXPECTED;
    KillTimer(m_hwnd, kZvPageTimer);
    // What was typed and not applied goes with the window, as on any page: the frame
    // applies before it deactivates a page it means to keep. (WM_NCDESTROY clears
    // m_hwnd as well.)
    DestroyWindow(m_hwnd);
    m_hwnd = nullptr;
    m_bPathDirty = false;
    m_bDiscardDirty = false;
    return S_OK;
}

STDMETHODIMP ZVDVBufferPage::Show(UINT nCmdShow)
{
    if (!m_hwnd)
        return E_UNEXPECTED;
    ShowWindow(m_hwnd, nCmdShow);
    return S_OK;
}

STDMETHODIMP ZVDVBufferPage::Move(LPCRECT pRect)
{
    if (!pRect)
        return E_POINTER;
    if (!m_hwnd)
        return E_UNEXPECTED;
    // MoveWindow wants a width and a height where the rectangle holds edges: left 10 and right 403
    // make a width of 393.
    MoveWindow(m_hwnd, pRect->left, pRect->top, pRect->right - pRect->left, pRect->bottom - pRect->top, TRUE);
    return S_OK;
}

STDMETHODIMP ZVDVBufferPage::IsPageDirty()
{
    // Both answers are success codes, so callers must compare with S_OK or S_FALSE; SUCCEEDED
    // would be true either way.
    return (m_bPathDirty || m_bDiscardDirty) ? S_OK : S_FALSE;
}

HRESULT ZVDVBufferPage::CheckPath(const std::wstring &path, std::wstring *pMessage) const
{
    if (path.empty()) {
        *pMessage = L"Refused: type a path for the spill files.";
        return E_INVALIDARG;
    }
    if (path.size() >= kZvPathChars) {
        *pMessage = L"Refused: the path is longer than 259 characters. The old path stays in force.";
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    // The folder the spill files go to must exist now (a bare name means the current
    // folder of the host) and must take a file: the filter makes the same check when the
    // next run starts and would report the folder unusable then (a read-only volume, a
    // folder the user may not write).
    wchar_t wszDir[MAX_PATH];
    if (ZvSpillDirectory(path.c_str(), wszDir)) {
        const DWORD dwError = ZvCheckSpillDirectory(wszDir);
        if (dwError == ERROR_PATH_NOT_FOUND || dwError == ERROR_DIRECTORY) {
            *pMessage = L"Refused: the folder does not exist. The old path stays in force.";
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        }
        if (dwError != 0) {
            *pMessage = L"Refused: no file can be made there (error " + std::to_wstring(dwError) +
                        L"). The old path stays in force.";
            return HRESULT_FROM_WIN32(dwError);
        }
    }
    return S_OK;
}

STDMETHODIMP ZVDVBufferPage::Apply()
{
    if (!m_pControl)
        return E_UNEXPECTED;
    if (!m_hwnd)
        return S_OK; // nothing typed: the values are the filter's own
    // The two edits are applied independently: a refused switch does not hold back the path. The
    // first failure is the one returned, and a refused edit keeps its dirty flag so that it can be
    // applied again.
    HRESULT hrResult = S_OK;
    if (m_bDiscardDirty) {
        const LONG bDiscard = IsDlgButtonChecked(m_hwnd, IDC_ZV_DISCARD) == BST_CHECKED ? 1 : 0;
        hrResult = m_pControl->SetDiscard(bDiscard);
        if (SUCCEEDED(hrResult))
            m_bDiscardDirty = false;
    }
    if (m_bPathDirty) {
        // The buffer is far larger than the 259 characters allowed, so an overlong path arrives
        // still too long and is refused, not cut down to a different path that would pass.
        wchar_t wszPath[1024] = L"";
        GetDlgItemTextW(m_hwnd, IDC_ZV_PATH, wszPath, 1024);
        const std::wstring path = wszPath;
        std::wstring message;
        HRESULT hr = CheckPath(path, &message);
        if (SUCCEEDED(hr)) {
            hr = m_pControl->SetFileNameW(path.c_str());
            if (hr == HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE))
                message = L"Refused: the spill file names would be too long. The old path stays in force.";
            else if (FAILED(hr))
                message = L"Refused by the filter. The old path stays in force.";
        }
        ZvTrace("[DVBuffer] Page Apply path hr=0x%08lx\n", static_cast<unsigned long>(hr));
        if (SUCCEEDED(hr))
            m_bPathDirty = false;
        else if (SUCCEEDED(hrResult))
            hrResult = hr;
        // After a success the message is empty, which clears an earlier refusal from the page.
        SetText(IDC_ZV_MESSAGE, message);
    }
    // The site hears "clean" only when neither edit is left pending.
    if (m_pSite && IsPageDirty() == S_FALSE)
        m_pSite->OnStatusChange(PROPPAGESTATUS_CLEAN);
    return hrResult;
}

STDMETHODIMP ZVDVBufferPage::Help(LPCOLESTR)
{
    return E_NOTIMPL;
}

STDMETHODIMP ZVDVBufferPage::TranslateAccelerator(MSG *pMsg)
{
    // S_FALSE tells the frame that the page did not use the key, so the frame handles it itself.
    return pMsg ? S_FALSE : E_POINTER;
}

void ZVDVBufferPage::SetText(int id, const std::wstring &text)
{
    wchar_t wszOld[512] = L"";
    // GetDlgItemTextW returns 0 for an empty control, so the case of old and new both being empty
    // needs the separate test below.
    if (GetDlgItemTextW(m_hwnd, id, wszOld, 512) && text == wszOld)
        return; // unchanged: no repaint
    if (!wszOld[0] && text.empty())
        return;
    SetDlgItemTextW(m_hwnd, id, text.c_str());
}

// Only the change to dirty is reported here; false does nothing, and Apply reports the clean
// state.
void ZVDVBufferPage::SetDirty(bool b)
{
    if (b && m_pSite)
        m_pSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

// Overwrites whatever the user has typed, so it runs on activation and on a change of filter,
// never from the timer; Refresh leaves these two controls alone.
void ZVDVBufferPage::FillEditable()
{
    if (!m_hwnd || !m_pData)
        return;
    // Setting the edit text sends EN_CHANGE back through OnCommand before the call returns.
    // Without this flag, filling the page would mark it dirty and tell the site so.
    m_bFilling = true;
    wchar_t wszPath[kZvPathChars] = L"";
    m_pData->GetSpillPath(wszPath, kZvPathChars);
    SetDlgItemTextW(m_hwnd, IDC_ZV_PATH, wszPath);
    CheckDlgButton(m_hwnd, IDC_ZV_DISCARD, m_pData->GetDiscard() ? BST_CHECKED : BST_UNCHECKED);
    m_bFilling = false;
    m_bPathDirty = false;
    m_bDiscardDirty = false;
}

void ZVDVBufferPage::Refresh()
{
    if (!m_hwnd || !m_pControl || !m_pData)
        return;
    ZVDVBUFFER_STATS stats = {};
    stats.cbSize = sizeof(stats);
    if (FAILED(m_pControl->GetStatistics(&stats))) {
        stats = {};
        stats.cbSize = sizeof(stats);
    }
    const NumberFormat nf;
    // A filter object of an older copy of this module has no IZVDVBufferPageData2: its
    // stream counts as 525/60, as that copy's own figures do.
    zv::ComPtr<IZVDVBufferPageData2> pData2;
    const ZvDvSystem system =
        SUCCEEDED(m_pData->QueryInterface(IID_IZVDVBufferPageData2, pData2.AssignVoid()))
            ? static_cast<ZvDvSystem>(pData2->GetDvSystem())
            : kZvDvUnknown;
    const FILTER_STATE state = m_pData->GetRunState();

    std::wstring stateText = StateText(state);
    if (m_pData->GetDiscard())
        stateText += L", discarding input";
    SetText(IDC_ZV_STATE, stateText);
    SetText(IDC_ZV_OFFERED, nf.Integer(stats.nOffered));
    SetText(IDC_ZV_STORED, nf.Integer(stats.nStored));
    // Every class of lost frames the figures have, each on its own row.
    SetText(IDC_ZV_DROPPED, nf.Integer(stats.nDropped));
    SetText(IDC_ZV_WRITELOST, nf.Integer(stats.nWriteLost));
    SetText(IDC_ZV_GUARDLOST, nf.Integer(stats.nReserveLost));
    SetText(IDC_ZV_DISCARDED, nf.Integer(stats.nDiscarded));
    SetText(IDC_ZV_DELIVERED, nf.Integer(stats.nDelivered));
    SetText(IDC_ZV_RAM, Backlog(nf, stats.nRamFrames, stats.nRamBytes, system));
    SetText(IDC_ZV_DISK, Backlog(nf, stats.nDiskFrames, stats.nDiskBytes, system));
    SetText(IDC_ZV_TIERBACKLOG, Backlog(nf, stats.nTierFrames, stats.nTierBytes, system));
    // The run's own tier (none before the first run, or when it had none).
    SetText(IDC_ZV_TIER, stats.nTierCapacityBytes == 0
                             ? std::wstring(L"off")
                             : nf.Decimal(static_cast<double>(stats.nTierCapacityBytes) / 1048576.0, 1) +
                                   L" MB, peak " + nf.Integer(stats.nPeakTierFrames) +
                                   (stats.nPeakTierFrames == 1 ? L" frame" : L" frames"));
    SetText(IDC_ZV_FILES, nf.Integer(stats.nFilesCreated) + L" created, " + nf.Integer(stats.nFilesQueued) +
                              L" queued, " + nf.Integer(stats.nFilesDeleted) + L" deleted");
    // Not measured is not full: "0 s" would tell the user to stop.
    if (stats.dwSpillFlags & ZVDVBUFFER_SPILL_FREE_UNKNOWN) {
        SetText(IDC_ZV_FREE, L"unknown");
        SetText(IDC_ZV_TIMELEFT, L"unknown");
    } else {
        SetText(IDC_ZV_FREE, nf.Decimal(static_cast<double>(stats.nSpillFreeBytes) / 1048576.0, 1) + L" MB");
        SetText(IDC_ZV_TIMELEFT, nf.Integer(stats.nSpillSecondsLeft) + L" s");
    }
    const bool bHasTimecode = stats.nStored > stats.nNoTimecode;
    SetText(IDC_ZV_TIMECODE, bHasTimecode ? TimecodeText(stats.dwLastTimecode) : std::wstring(L"none"));
    SetText(IDC_ZV_BREAKS, nf.Integer(stats.nTimecodeBreaks));
    SetText(IDC_ZV_BUFSIZE, nf.Integer(m_pData->GetBufferFrames()) + L" frames each");
    EnableWindow(GetDlgItem(m_hwnd, IDC_ZV_STOP), state != State_Stopped);
}

INT_PTR ZVDVBufferPage::OnCommand(WORD wId, WORD wCode)
{
    if (m_bFilling)
        return FALSE;
    switch (wId) {
    case IDC_ZV_PATH:
        if (wCode == EN_CHANGE) {
            m_bPathDirty = true;
            SetDirty(true);
        }
        return TRUE;
    case IDC_ZV_DISCARD:
        if (wCode == BN_CLICKED) {
            m_bDiscardDirty = true;
            SetDirty(true);
        }
        return TRUE;
    case IDC_ZV_STOP:
        if (wCode == BN_CLICKED && m_pControl) {
            // Acts at once rather than waiting for Apply, so it sets no dirty flag.
            m_pControl->StopCapture();
            SetText(IDC_ZV_MESSAGE, L"Capture stopped: the buffered frames are still delivered.");
        }
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK ZVDVBufferPage::DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto *pThis = reinterpret_cast<ZVDVBufferPage *>(GetWindowLongPtrW(hwnd, DWLP_USER));
    switch (msg) {
    case WM_INITDIALOG:
        pThis = reinterpret_cast<ZVDVBufferPage *>(lp);
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        pThis->m_hwnd = hwnd;
        return TRUE;
    case WM_TIMER:
        if (pThis && wp == kZvPageTimer)
            pThis->Refresh();
        return TRUE;
    case WM_COMMAND:
        return pThis ? pThis->OnCommand(LOWORD(wp), HIWORD(wp)) : FALSE;
    case WM_NCDESTROY:
        // The window's last message, however it goes: Deactivate, the parent destroying
        // its children without Deactivate, a creation that failed after WM_INITDIALOG.
        // The page forgets it, so no later call (Show, Move, Deactivate, the destructor)
        // acts on a handle that may name another window by then.
        if (pThis && pThis->m_hwnd == hwnd) {
            pThis->m_hwnd = nullptr;
            pThis->m_bPathDirty = false;
            pThis->m_bDiscardDirty = false;
        }
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        return FALSE;
    default:
        return FALSE;
    }
}
