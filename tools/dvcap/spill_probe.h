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

// The spill files of a base path as they were before a run (name, size, last write),
// so that the files the run creates can be told from those an earlier run left behind.
// A file the run replaced has been written since, so it counts as the run's.
class SpillSnapshot {
  public:
    void Take(const std::wstring &basePath);
    size_t Count() const { return m_files.size(); }
    // True when the file was there before with this size and last write time.
    bool Unchanged(const std::wstring &name, ULONGLONG cb, const FILETIME &ftWrite) const;

  private:
    struct Entry {
        std::wstring name; // no directory
        ULONGLONG cb;
        FILETIME ftWrite;
    };
    std::vector<Entry> m_files;
};

// Spill files of basePath, found by listing its directory; with a snapshot, only those
// that are not in it unchanged.
SpillUsage MeasureSpill(const std::wstring &basePath, const SpillSnapshot *pBefore = nullptr);
std::vector<std::wstring> ListSpillFiles(const std::wstring &basePath); // full paths

// The spill files on disk after a run whose graph has been released, sorted by whose
// they are (full paths).
struct SpillLeftovers {
    std::vector<std::wstring> ours;  // created or written since the snapshot: left behind
    std::vector<std::wstring> stale; // there before the run, unchanged
    // Those of `ours` that are still open: a handle this process leaked, or another run
    // that uses the same base path (there is no telling which, so they count as ours).
    std::vector<std::wstring> held;
};
SpillLeftovers FindLeftovers(const std::wstring &basePath, const SpillSnapshot &before);

// True when `name` (no directory) is a spill file name of the base name `stem`:
// stem(digits) exactly.
bool IsSpillFileName(const std::wstring &name, const std::wstring &stem);

} // namespace dvcap
