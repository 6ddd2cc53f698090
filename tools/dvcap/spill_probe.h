// What the buffer's spill files occupy on disk. The buffer names its spill files from
// the base path: the base's file name without extension, "(", a number, ")", in the
// base's directory, with no extension. The probe lists the directory for exactly those
// names, so it sees every spill file of that base path and nothing else.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace dvcap {

struct SpillUsage {
    LONG nFiles = 0;
    ULONGLONG cbBytes = 0; // sizes as the directory reports them (bytes written so far)
};

// Spill files of basePath, found by listing its directory.
SpillUsage MeasureSpill(const std::wstring &basePath);
std::vector<std::wstring> ListSpillFiles(const std::wstring &basePath); // full paths

// True when `name` (no directory) is a spill file name of the base name `stem`:
// stem(digits) exactly.
bool IsSpillFileName(const std::wstring &name, const std::wstring &stem);

} // namespace dvcap
