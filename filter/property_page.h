// ZVDVBufferPage: the filter's property page. A dialog from the module's resources
// that shows the run's figures, refreshed twice a second while it is shown, and lets
// the user change the spill base path and the discard switch (applied through
// IPropertyPage::Apply) and end the capture.
//
// Threads: a property frame calls every method on the one thread that owns the page's
// window; the page keeps no lock. The filter's figures are read through calls that
// never wait (GetStatistics, IZVDVBufferPageData).
#pragma once

#include "ZVDVBuffer.h"
#include "base/comptr.h"
#include "base/unknown.h"
#include "filter/page_data.h"

#include <ocidl.h>
#include <olectl.h>

#include <string>

/* {CEA1FF89-75C1-4130-834F-67AF7FA7B1E1} */
extern "C" const GUID DECLSPEC_SELECTANY CLSID_ZVDVBufferPage = {
    0xcea1ff89, 0x75c1, 0x4130, {0x83, 0x4f, 0x67, 0xaf, 0x7f, 0xa7, 0xb1, 0xe1}};

constexpr UINT kZvPageRefreshMs = 500; // the figures' refresh while shown
constexpr UINT_PTR kZvPageTimer = 1;

class ZVDVBufferPage final : public CUnknown, public IPropertyPage {
  public:
    // The class factory's create function.
    static CUnknown *WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    // IPropertyPage
    STDMETHODIMP SetPageSite(IPropertyPageSite *pPageSite) override;
    STDMETHODIMP Activate(HWND hWndParent, LPCRECT pRect, BOOL bModal) override;
    STDMETHODIMP Deactivate() override;
    STDMETHODIMP GetPageInfo(PROPPAGEINFO *pPageInfo) override;
    STDMETHODIMP SetObjects(ULONG cObjects, IUnknown **ppUnk) override;
    STDMETHODIMP Show(UINT nCmdShow) override;
    STDMETHODIMP Move(LPCRECT pRect) override;
    STDMETHODIMP IsPageDirty() override;
    STDMETHODIMP Apply() override;
    STDMETHODIMP Help(LPCOLESTR pszHelpDir) override;
    STDMETHODIMP TranslateAccelerator(MSG *pMsg) override;

    // The page's size in pixels: its dialog units in the dialog font at the screen's DPI.
    static SIZE PageSizePixels();

  private:
    ZVDVBufferPage(LPUNKNOWN pUnk, HRESULT *phr);
    ~ZVDVBufferPage() override;

    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    INT_PTR OnCommand(WORD wId, WORD wCode);
    void Refresh();        // the figures and the state, from the filter
    void FillEditable();   // the path and the switch, from the filter
    void SetDirty(bool b); // tells the site
    void SetText(int id, const std::wstring &text);
    // The path as typed, checked: S_OK, or the error the page shows.
    HRESULT CheckPath(const std::wstring &path, std::wstring *pMessage) const;
    void ReleaseObjects();

    zv::ComPtr<IPropertyPageSite> m_pSite;
    zv::ComPtr<IZVDVBuffer3> m_pControl; // the filter, from SetObjects
    zv::ComPtr<IZVDVBufferPageData> m_pData;
    // The dialog while it exists: set at WM_INITDIALOG, cleared by Deactivate and at
    // the window's WM_NCDESTROY (a parent that destroys it without Deactivate, a
    // creation that fails after WM_INITDIALOG). The page's window thread only.
    HWND m_hwnd = nullptr;
    bool m_bFilling = false; // the page itself is setting the controls' texts
    bool m_bPathDirty = false;
    bool m_bDiscardDirty = false;
};
