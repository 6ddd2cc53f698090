/*
 * Gives the host its view, ahead of a run, of the buffer's settings and of how much capture the
 * spill volume can take. Key building, setting lookup and path splitting are handed to the
 * buffer's shared functions, so both sides reach the same answer. MeasureSpillVolume stores raw
 * figures in a SpillVolume; Rooms, Room and Seconds derive the rest on each call, and
 * FormatSpillVolume puts the result into one line. Nothing is cached here, so a later call sees
 * the registry and the disk as they then are.
 */
#include "host_settings.h"

#include "base/int_reg.h"
#include "dvcap_options.h"

#include <cmath>
#include <cstdio>

namespace dvcap {

namespace {

constexpr ULONGLONG kMB = 1ull << 20;
constexpr ULONGLONG kGB = 1ull << 30;

} // namespace

std::string HostSettingsKeyAnsi()
{
    // The buffer's own key (its builder over this executable's ANSI path).
    char szKey[kZvRegKeyChars];
    ZvBuildHostRegKey(szKey);
    return szKey;
}

std::wstring HostSettingsKey()
{
    wchar_t wszKey[kZvRegKeyChars];
    ZvBuildHostRegKey(wszKey);
    return wszKey;
}

bool ReadHostSetting(const wchar_t *pszName, DWORD *pValue)
{
    // Through the buffer's own reader, so that the host sees what the buffer will use.
    int n = 0;
    // On failure *pValue is left untouched, so a default the caller put there survives.
    if (!ZvReadSetting(HostSettingsKeyAnsi().c_str(), Narrow(pszName).c_str(), &n))
        return false;
    *pValue = static_cast<DWORD>(n);
    return true;
}

ZvSpillRoom SpillVolume::Rooms() const
{
    // Before the run: no spill file holds anything yet.
    return ZvSpillRoomOf(&cbFree, cbReserve, cbLimit, 0);
}

ULONGLONG SpillVolume::Room() const
{
    return Rooms().Least();
}

double SpillVolume::Seconds() const
{
    // A rate of zero would divide by zero, so it yields 0 seconds.
    return dBytesPerSecond > 0 ? static_cast<double>(Room()) / dBytesPerSecond : 0;
}

std::wstring SpillDirectory(const std::wstring &spillPath)
{
    wchar_t wszDir[MAX_PATH];
    ZvSpillDirectory(spillPath.c_str(), wszDir, kZvCurrentDirDot);
    return wszDir;
}

SpillVolume MeasureSpillVolume(const std::wstring &spillPath, ULONGLONG cbReserve, ULONGLONG cbLimit,
                               double dBytesPerSecond)
{
    SpillVolume v;
    v.cbReserve = cbReserve;
    v.cbLimit = cbLimit;
    v.dBytesPerSecond = dBytesPerSecond;
    ULARGE_INTEGER free;
    if (GetDiskFreeSpaceExW(SpillDirectory(spillPath).c_str(), &free, nullptr, nullptr)) {
        v.cbFree = free.QuadPart;
        v.hr = S_OK;
    } else {
        // GetLastError must be read before any other system call can replace it. cbFree stays 0
        // here, so check hr before trusting the figure.
        v.hr = HRESULT_FROM_WIN32(GetLastError());
    }
    return v;
}

std::string FormatSpace(ULONGLONG cb)
{
    char sz[32];
    if (cb >= kGB) {
        // Rounds down to tenths so that the text does not promise more than there is: 41.27 GB
        // gives 412 tenths, "41.2 GB". Whole values lose the decimal: 10 tenths print as "1 GB".
        const double tenths = std::floor(static_cast<double>(cb) * 10 / static_cast<double>(kGB));
        if (std::fmod(tenths, 10) == 0)
            std::snprintf(sz, sizeof sz, "%.0f GB", tenths / 10);
        else
            std::snprintf(sz, sizeof sz, "%.1f GB", tenths / 10);
    } else {
        std::snprintf(sz, sizeof sz, "%llu MB", static_cast<unsigned long long>(cb / kMB));
    }
    return sz;
}

std::string FormatDuration(double dSeconds)
{
    const long long s = dSeconds > 0 ? static_cast<long long>(dSeconds) : 0;
    char sz[48];
    // 11430 s gives 3 h, then the remainder 630 / 60 = 10 min; the seconds are dropped.
    if (s >= 3600)
        std::snprintf(sz, sizeof sz, "%lld h %lld min", s / 3600, s % 3600 / 60);
    else if (s >= 60)
        std::snprintf(sz, sizeof sz, "%lld min", s / 60);
    else
        std::snprintf(sz, sizeof sz, "%lld s", s);
    return sz;
}

std::string FormatSpillVolume(const SpillVolume &v)
{
    if (FAILED(v.hr))
        return "spill volume: cannot read its free space (" + Hex(v.hr) + ")";
    const std::string reserve = "the " + FormatSpace(v.cbReserve) + " reserve";
    const ZvSpillRoom room = v.Rooms();
    // Free space at or below the reserve leaves nothing to spill into, so a duration would be
    // pointless.
    if (room.cbAboveReserve == 0)
        return "spill volume: " + FormatSpace(v.cbFree) + " free, not above " + reserve +
               ": no room for spill files";
    std::string s = "spill volume: " + FormatSpace(room.cbAboveReserve) + " free above " + reserve + ", ";
    if (room.LimitBinds())
        s += "limit " + FormatSpace(v.cbLimit) + ", ";
    s += FormatDuration(v.Seconds()) + " of DV";
    return s;
}

} // namespace dvcap
