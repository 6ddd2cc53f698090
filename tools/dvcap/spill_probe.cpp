/*
 * Finds the spill files of a base path by listing its directory, and sums or sorts what it finds.
 * One walk, ForEachSpillFile, serves all the queries: it splits the base path, lists by wildcard,
 * filters with IsSpillFileName and hands each hit to a callback that counts, records or classifies
 * it. A snapshot has to be taken before the run; later measurements and the search for leftovers
 * compare each file with it by name, size and last write time.
 */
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
    // The wildcard is wider than the naming rule, as tape(old) matches it too, so each hit is
    // checked again below.
    const std::wstring pattern = dir + stem + L"(*)";
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        // In a do loop, continue goes on to the condition, so the next entry is still fetched.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        if (!IsSpillFileName(fd.cFileName, stem))
            continue;
        f(dir, fd.cFileName, (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
          fd.ftLastWriteTime);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

} // namespace

bool IsSpillFileName(const std::wstring &name, const std::wstring &stem)
{
    // The 3 stands for two parentheses and at least one digit: for the stem cap, cap(1) with 6
    // characters has the shortest length that passes, and cap() fails. The stem is compared
    // without regard to case, as Windows file names usually are.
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

void SpillSnapshot::Take(const std::wstring &basePath)
{
    m_files.clear();
    ForEachSpillFile(basePath,
                     [&](const std::wstring &, const wchar_t *pName, ULONGLONG cb, const FILETIME &ft) {
                         m_files.push_back({pName, cb, ft});
                     });
}

bool SpillSnapshot::Unchanged(const std::wstring &name, ULONGLONG cb, const FILETIME &ftWrite) const
{
    // The first entry with the name decides; a name that is not in the snapshot counts as changed.
    for (const Entry &e : m_files) {
        if (_wcsicmp(e.name.c_str(), name.c_str()) == 0)
            return e.cb == cb && CompareFileTime(&e.ftWrite, &ftWrite) == 0;
    }
    return false;
}

SpillUsage MeasureSpill(const std::wstring &basePath, const SpillSnapshot *pBefore)
{
    SpillUsage u;
    ForEachSpillFile(basePath,
                     [&](const std::wstring &, const wchar_t *pName, ULONGLONG cb, const FILETIME &ft) {
                         if (pBefore && pBefore->Unchanged(pName, cb, ft))
                             return;
                         ++u.nFiles;
                         u.cbBytes += cb;
                     });
    return u;
}

std::vector<std::wstring> ListSpillFiles(const std::wstring &basePath)
{
    std::vector<std::wstring> files;
    ForEachSpillFile(basePath, [&](const std::wstring &dir, const wchar_t *pName, ULONGLONG,
                                   const FILETIME &) { files.push_back(dir + pName); });
    return files;
}

SpillLeftovers FindLeftovers(const std::wstring &basePath, const SpillSnapshot &before)
{
    SpillLeftovers left;
    ForEachSpillFile(basePath,
                     [&](const std::wstring &dir, const wchar_t *pName, ULONGLONG cb, const FILETIME &ft) {
                         const std::wstring path = dir + pName;
                         if (before.Unchanged(pName, cb, ft)) {
                             left.stale.push_back(path);
                             return;
                         }
                         // The buffer opens its spill files without sharing: one that cannot be
                         // opened is still open somewhere.
                         HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                         // A file that fails to open for another reason, say because it has just
                         // gone, is not listed as held but still counts as ours.
                         if (h != INVALID_HANDLE_VALUE)
                             CloseHandle(h);
                         else if (GetLastError() == ERROR_SHARING_VIOLATION)
                             left.held.push_back(path);
                         left.ours.push_back(path);
                     });
    return left;
}

} // namespace dvcap
