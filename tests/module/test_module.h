// What the test COM module ZVTestModule.ax registers: its two classes with their
// friendly names and merit, for the tests and tools that look them up again.
#pragma once

#include "tests/support/test_filters.h"

#include <strmif.h>

namespace zvtest {

constexpr const wchar_t kTestModuleFile[] = L"ZVTestModule.ax";
constexpr const wchar_t kTestSourceName[] = L"ZV Test Source";
constexpr const wchar_t kTestSinkName[] = L"ZV Test Sink";
// Never picked by intelligent connect: the test filters must not turn up in other graphs.
constexpr DWORD kTestFilterMerit = MERIT_DO_NOT_USE;

} // namespace zvtest
