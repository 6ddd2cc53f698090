// One HRESULT idiom: early return, RAII for clean-up, nothing thrown across COM.
#pragma once

#include <windows.h>

// expr is evaluated once, so it may be a call with side effects. Success codes such as S_FALSE do
// not return, and the do/while makes the macro one statement, usable in an unbraced if/else.
#define RETURN_IF_FAILED(expr)                                                                               \
    do {                                                                                                     \
        HRESULT hr_ = (expr);                                                                                \
        if (FAILED(hr_))                                                                                     \
            return hr_;                                                                                      \
    } while (0)
