// The buffer's figures as a test reads them, for every suite.
#pragma once

#include "ZVDVBuffer.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

namespace zvtest {

// GetStatistics through IZVDVBuffer3 with the whole structure: it starts as 0xCD bytes,
// so a field the buffer left unfilled shows. A failed call is a test failure.
inline ZVDVBUFFER_STATS BufferStats(IUnknown *pBuffer)
{
    ZVDVBUFFER_STATS s;
    memset(&s, 0xCD, sizeof(s));
    s.cbSize = sizeof(s);
    IZVDVBuffer3 *p3 = nullptr;
    EXPECT_EQ(pBuffer ? pBuffer->QueryInterface(IID_IZVDVBuffer3, reinterpret_cast<void **>(&p3)) : E_POINTER,
              S_OK);
    if (p3) {
        EXPECT_EQ(p3->GetStatistics(&s), S_OK);
        p3->Release();
    }
    return s;
}

} // namespace zvtest
