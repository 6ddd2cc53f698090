#include "spill_probe.h"

#include <cwctype>

namespace dvcap {

namespace {

// The base path's directory (with its trailing separator, or empty) and its file name
// without extension, as the buffer splits it.
void SplitBase(const std::wstring &base, std::wstring *pDir, std::wstring *pStem)
{
    const size_t slash = base.find_last_of(L"\\/:");
    *pDir = slash == std::wstring::npos ? std::wstring() : base.substr(0, slash + 1);
    std::wstring name = slash == std::wstring::npos ? base : base.substr(slash + 1);
    const size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos)
        name.resize(dot);
    *pStem = name;
}

template <class F> void ForEachSpillFile(const std::wstring &basePath, F f)
{
    std::wstring dir, stem;
    SplitBase(basePath, &dir, &stem);
    const std::wstring pattern = dir + stem + L"(*)";
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        if (!IsSpillFileName(fd.cFileName, stem))
            continue;
        f(dir + fd.cFileName, (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

} // namespace

bool IsSpillFileName(const std::wstring &name, const std::wstring &stem)
{
    if (name.size() < stem.size() + 3 || _wcsnicmp(name.c_str(), stem.c_str(), stem.size()) != 0)
        return false;
    if (name[stem.size()] != L'(' || name.back() != L')')
        return false;
    for (size_t i = stem.size() + 1; i + 1 < name.size(); ++i) {
        if (!iswdigit(name[i]))
            return false;
    }
    return true;
}

SpillUsage MeasureSpill(const std::wstring &basePath)
{
    SpillUsage u;
    ForEachSpillFile(basePath, [&](const std::wstring &, ULONGLONG cb) {
        ++u.nFiles;
        u.cbBytes += cb;
    });
    return u;
}

std::vector<std::wstring> ListSpillFiles(const std::wstring &basePath)
{
    std::vector<std::wstring> files;
    ForEachSpillFile(basePath, [&](const std::wstring &path, ULONGLONG) { files.push_back(path); });
    return files;
}

} // namespace dvcap
