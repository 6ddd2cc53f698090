/*
 * Builds spill files that live only as long as their open handle, and checks by path whether one
 * is still on disk, which shows whether that handle has been closed.
 */
#include "tests/playback/playback_fixture.h"

#include "capture/input_pin.h"

#include <uuids.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace pbtest {

using zv::ComPtr;

// ---- Spill files ----

HANDLE MakeSpillFile(const std::wstring &path, int firstIndex, int nFrames, LONG cbFrame, LONG cbTail)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    std::unique_ptr<BYTE[]> frame(new BYTE[static_cast<size_t>(cbFrame)]);
    // One pass more than nFrames: the last writes the tail. With firstIndex 40, nFrames 5 and
    // cbTail 0, frames 40 to 44 are written and the sixth pass is skipped.
    for (int k = 0; k <= nFrames; ++k) {
        LONG cb = k < nFrames ? cbFrame : cbTail;
        if (cb == 0)
            continue;
        // Filled at full frame size even for the tail, which is thus the start of a whole frame;
        // cbTail must not exceed cbFrame, the size of the buffer.
        zvtest::FillPattern(frame.get(), static_cast<size_t>(cbFrame), firstIndex + k);
        DWORD cbWritten = 0;
        if (!WriteFile(h, frame.get(), static_cast<DWORD>(cb), &cbWritten, nullptr) ||
            cbWritten != static_cast<DWORD>(cb)) {
            // Closing also deletes the partly written file.
            CloseHandle(h);
            return INVALID_HANDLE_VALUE;
        }
    }
    return h;
}

bool FileExists(const std::wstring &path)
{
    // Any failed query counts as absent, not just a missing file.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace pbtest
