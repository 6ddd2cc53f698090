// Module plumbing: the class-factory template table, the registration records and
// the helper that registers them.
//
// A module defines g_Templates and g_cTemplates; the base library provides the class
// factory, DllGetClassObject, DllCanUnloadNow and AMovieDllRegisterServer2 over them.
#pragma once

#include "base/unknown.h"

#include <strmif.h>

typedef CUnknown *(CALLBACK *LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT *phr);
typedef void(CALLBACK *LPFNInitRoutine)(BOOL bLoading, const CLSID *rclsid);

// Registration records of a filter, the shapes IFilterMapper2 wants.
// Media-type and pin records have the layout IFilterMapper2 reads (REGFILTER2 version 1).
typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;

struct AMOVIESETUP_FILTER {
    const CLSID *clsID;
    LPWSTR strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN *lpPin;
};

class CFactoryTemplate {
  public:
    const WCHAR *m_Name;
    const CLSID *m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER *m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
    CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) const { return m_lpfnNew(pUnk, phr); }
};

extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The module handle, set by the base library's DllMain.
extern HINSTANCE g_hInst;

// Registers (TRUE) or unregisters (FALSE) every class of g_Templates as an in-process
// server with ThreadingModel "Both", and each one with a setup record as a filter in
// the legacy DirectShow filter category, with its merit and pins.
STDAPI AMovieDllRegisterServer2(BOOL bRegister);

// The standard exports, implemented over g_Templates.
STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void **pv);
STDAPI DllCanUnloadNow();
