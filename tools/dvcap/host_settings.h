// The buffer's settings as the host reads them, and the spill volume's room.
//
// The buffer reads its settings from
// HKEY_CURRENT_USER (else HKEY_LOCAL_MACHINE)\SOFTWARE\Zelvora\Common\DVBuffer\<host>,
// <host> being the running executable's name without its extension. The host writes
// none of them: a run's own --spill-reserve and --spill-limit go to the buffer object
// (IZVDVBuffer4's SetRunSetting, see CaptureGraph), which keeps them for that object
// only, so a run that is killed leaves the registry as it was.
#pragma once

#include "base/spill_rules.h"

#include <windows.h>

#include <string>

namespace dvcap {

// The defaults the buffer uses when the registry holds none.
constexpr DWORD kDefaultSpillReserveMB = kZvDefaultSpillReserveMB;
constexpr DWORD kDefaultSpillLimitMB = 0; // no limit

// SOFTWARE\Zelvora\Common\DVBuffer\<this executable's name>, built from the ANSI path
// by the buffer's own key builder (a name outside ASCII gives the buffer's key, not a
// narrowed one); and the same widened from the ANSI code page, for the wide registry calls.
std::string HostSettingsKeyAnsi();
std::wstring HostSettingsKey();

// A setting as the buffer reads it (its IntReg): the current user's, else the machine's,
// a REG_DWORD or 4 bytes of REG_BINARY. False when neither holds one. For a module
// without IZVDVBuffer4 only: a newer one answers GetRunSetting itself.
bool ReadHostSetting(const wchar_t *pszName, DWORD *pValue);

// The spill volume as the host sees it before the run.
struct SpillVolume {
    HRESULT hr = E_FAIL;        // of GetDiskFreeSpaceExW on the spill directory
    ULONGLONG cbFree = 0;       // free bytes available to this user
    ULONGLONG cbReserve = 0;    // the reserve the buffer will keep free
    ULONGLONG cbLimit = 0;      // most its spill files may hold, 0 for no limit
    double dBytesPerSecond = 0; // the stream's rate (frame size times frame rate)

    // Bytes the spill files may take: above the reserve, under the limit.
    ULONGLONG Room() const;
    ZvSpillRoom Rooms() const; // each bound's room
    // Seconds of the stream the room holds (0 without a rate).
    double Seconds() const;
};

// The directory of a spill base path ("C:\x\take.dat" -> "C:\x\"); the current
// directory's "." + "\" when the path has none (ZvSpillDirectory's kZvCurrentDirDot:
// a name GetDiskFreeSpaceExW and the messages take); empty when it does not fit.
std::wstring SpillDirectory(const std::wstring &spillPath);

// Asks the system for the spill directory's free space.
SpillVolume MeasureSpillVolume(const std::wstring &spillPath, ULONGLONG cbReserve, ULONGLONG cbLimit,
                               double dBytesPerSecond);

// "41.2 GB", "800 MB" (1 GB = 1024 MB = 2^30 bytes; whole megabytes below a gigabyte).
std::string FormatSpace(ULONGLONG cb);
// A capture's length in words: "3 h 10 min", "12 min", "40 s" (rounded down).
std::string FormatDuration(double dSeconds);
// "spill volume: 41.2 GB free above the 1 GB reserve, 3 h 10 min of DV", and the limit
// when it is the tighter bound; "spill volume: cannot read its free space (0x...)" on error.
std::string FormatSpillVolume(const SpillVolume &v);

} // namespace dvcap
