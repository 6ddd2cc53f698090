// The sinks' side of IZvDvSplitPlan: ask the host's plan where a frame goes, waiting
// while the plan does not know yet.
#pragma once

#include "dv_filters.h"

#include "base/comptr.h"

#include <string>

// Milliseconds between two asks of a plan that does not know yet: the plan learns a
// frame's place from the buffer's analysis, which runs ahead of delivery, so a wait is
// short and rare.
constexpr DWORD kSplitAskWaitMs = 2;

// Asks pPlan about frame nFrame until it knows. S_OK with *pbNew and *pName (when
// *pbNew); S_FALSE when hAbort was set first (a stop or a flush); the plan's failure.
inline HRESULT AskSplitPlan(IZvDvSplitPlan *pPlan, LONGLONG nFrame, HANDLE hAbort, bool *pbNew,
                            std::wstring *pName)
{
    WCHAR szName[MAX_PATH * 2];
    for (;;) {
        BOOL bNew = FALSE;
        szName[0] = L'\0';
        const HRESULT hr = pPlan->FrameStartsFile(nFrame, &bNew, szName, static_cast<DWORD>(MAX_PATH * 2));
        if (FAILED(hr))
            return hr;
        if (hr == S_OK) {
            szName[MAX_PATH * 2 - 1] = L'\0';
            *pbNew = bNew != FALSE;
            if (*pbNew) {
                try {
                    *pName = szName;
                }
                catch (...) {
                    return E_OUTOFMEMORY;
                }
            }
            return S_OK;
        }
        if (WaitForSingleObject(hAbort, kSplitAskWaitMs) == WAIT_OBJECT_0)
            return S_FALSE;
    }
}
