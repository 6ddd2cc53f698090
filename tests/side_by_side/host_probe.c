/*
 * host_probe: a capture host written in C against the public header, built for each
 * architecture. It creates CLSID_ZVDVBuffer through COM, drives IZVDVBuffer2 through
 * its method table, and reports which module file implements the object it got, plus
 * what each registry view holds for the class. side_by_side.sh reads the report.
 *
 * Output, one item per line:
 *   bits 32|64                    this process's pointer size
 *   create 0x........             CoCreateInstance's HRESULT
 *   module <path>|-               file of the module holding the object's method table
 *   calls ok|<what failed>        the control interface checks (only when created)
 *   server64 <path>|-             InprocServer32 default value in the 64-bit view
 *   server32 <path>|-             ... and in the 32-bit view
 *   filter64 yes|no               the filter-category entry in the 64-bit view
 *   filter32 yes|no               ... and in the 32-bit view
 *   page64 <path>|-               the property page's InprocServer32 in the 64-bit view
 *   page32 <path>|-               ... and in the 32-bit view
 * Exit code 0 when the calls succeeded or the class is not registered, 1 otherwise.
 */
#include <objbase.h>
#include <stdio.h>
#include <windows.h>

#include "ZVDVBuffer.h"

#define ZV_CLSID_TEXT L"{58107D72-A488-453D-9240-246136C6F743}"
/* The filter's property page (named by its ISpecifyPropertyPages, not in the header). */
#define ZV_PAGE_CLSID_TEXT L"{CEA1FF89-75C1-4130-834F-67AF7FA7B1E1}"
#define ZV_LEGACY_CATEGORY_TEXT L"{083863F1-70DE-11D0-BD40-00A0C911CE86}"

static void PrintWide(const char *label, const WCHAR *value)
{
    char sz[MAX_PATH * 3];
    if (!value || WideCharToMultiByte(CP_UTF8, 0, value, -1, sz, sizeof sz, NULL, NULL) == 0)
        printf("%s -\n", label);
    else
        printf("%s %s\n", label, sz);
}

/* The default value of HKLM\Software\Classes\<subkey> in one registry view. */
static BOOL ReadClassKey(REGSAM view, const WCHAR *subkey, WCHAR *value, DWORD cchValue)
{
    WCHAR path[256];
    HKEY key;
    DWORD type = 0, cb = cchValue * sizeof(WCHAR);
    LONG lr;
    wsprintfW(path, L"Software\\Classes\\%ls", subkey);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
        return FALSE;
    if (value) {
        value[0] = 0;
        lr = RegQueryValueExW(key, NULL, NULL, &type, (BYTE *)value, &cb);
        value[cchValue - 1] = 0;
        if (lr != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
            value[0] = 0;
    }
    RegCloseKey(key);
    return TRUE;
}

static void ReportViews(void)
{
    static const struct {
        const char *server, *filter, *page;
        REGSAM view;
    } views[] = {{"server64", "filter64", "page64", KEY_WOW64_64KEY},
                 {"server32", "filter32", "page32", KEY_WOW64_32KEY}};
    int i;
    for (i = 0; i < 2; ++i) {
        WCHAR value[MAX_PATH];
        BOOL found =
            ReadClassKey(views[i].view, L"CLSID\\" ZV_CLSID_TEXT L"\\InprocServer32", value, MAX_PATH);
        PrintWide(views[i].server, found && value[0] ? value : NULL);
        printf("%s %s\n", views[i].filter,
               ReadClassKey(views[i].view, L"CLSID\\" ZV_LEGACY_CATEGORY_TEXT L"\\Instance\\" ZV_CLSID_TEXT,
                            NULL, 0)
                   ? "yes"
                   : "no");
        found =
            ReadClassKey(views[i].view, L"CLSID\\" ZV_PAGE_CLSID_TEXT L"\\InprocServer32", value, MAX_PATH);
        PrintWide(views[i].page, found && value[0] ? value : NULL);
    }
}

/* The control interface from C: every call goes through the method table, so a wrong
 * calling convention or slot order shows here (on x86 as a broken stack). */
static const char *DriveControl(IUnknown *unk)
{
    IZVDVBuffer2 *control = NULL;
    IZVDVBuffer *first = NULL;
    LONG received = -1, delivered = -1;
    const char *failed = NULL;

    if (FAILED(unk->lpVtbl->QueryInterface(unk, &IID_IZVDVBuffer2, (void **)&control)) || !control)
        return "QueryInterface(IID_IZVDVBuffer2)";
    if (FAILED(unk->lpVtbl->QueryInterface(unk, &IID_IZVDVBuffer, (void **)&first)) || !first)
        failed = "QueryInterface(IID_IZVDVBuffer)";
    else if ((void *)first != (void *)control)
        failed = "the two identifiers give different pointers";
    else if (control->lpVtbl->SetFileNameW(control, NULL) != E_POINTER)
        failed = "SetFileNameW(NULL) != E_POINTER";
    else if (control->lpVtbl->SetFileNameW(control, L"C:\\side by side\\spill.dat") != S_OK)
        failed = "SetFileNameW";
    else if (first->lpVtbl->SetFileName(first, "C:\\side by side\\spill.dat") != S_OK)
        failed = "SetFileName";
    else if (control->lpVtbl->GetFrameCounts(control, NULL, &delivered) != E_POINTER)
        failed = "GetFrameCounts(NULL, ...) != E_POINTER";
    else if (control->lpVtbl->GetFrameCounts(control, &received, &delivered) != S_OK || received != 0 ||
             delivered != 0)
        failed = "GetFrameCounts of a new filter";
    else if (control->lpVtbl->SetNotifyWindow(control, NULL, WM_APP + 1) != S_OK)
        failed = "SetNotifyWindow";
    else if (control->lpVtbl->SetDiscard(control, 1) != S_OK ||
             control->lpVtbl->SetDiscard(control, 0) != S_OK)
        failed = "SetDiscard";
    else if (control->lpVtbl->ResetBuffer(control) != S_OK)
        failed = "ResetBuffer of a stopped filter";
    if (first)
        first->lpVtbl->Release(first);
    control->lpVtbl->Release(control);
    return failed;
}

int main(void)
{
    IUnknown *unk = NULL;
    HRESULT hr;
    int rc = 0;

    printf("bits %d\n", (int)(sizeof(void *) * 8));
    hr = CoInitialize(NULL);
    if (FAILED(hr)) {
        printf("create 0x%08lx\n", (unsigned long)hr);
        return 1;
    }
    hr = CoCreateInstance(&CLSID_ZVDVBuffer, NULL, CLSCTX_INPROC_SERVER, &IID_IUnknown, (void **)&unk);
    printf("create 0x%08lx\n", (unsigned long)hr);
    if (SUCCEEDED(hr) && unk) {
        HMODULE module = NULL;
        WCHAR path[MAX_PATH];
        const char *failed;
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               (LPCWSTR)unk->lpVtbl, &module) &&
            GetModuleFileNameW(module, path, MAX_PATH) > 0)
            PrintWide("module", path);
        else
            PrintWide("module", NULL);
        failed = DriveControl(unk);
        printf("calls %s\n", failed ? failed : "ok");
        if (failed)
            rc = 1;
        if (unk->lpVtbl->Release(unk) != 0) {
            printf("calls last Release left references\n");
            rc = 1;
        }
    } else {
        PrintWide("module", NULL);
        if (hr != REGDB_E_CLASSNOTREG)
            rc = 1;
    }
    ReportViews();
    CoUninitialize();
    fflush(stdout);
    return rc;
}
