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
    // Built as the buffer builds its own (the executable's ANSI path, through the
    // buffer's key builder), so that a name outside ASCII names the same key.
    char szExe[1024];
    const DWORD cch = GetModuleFileNameA(nullptr, szExe, sizeof szExe);
    char szKey[kZvRegKeyChars];
    ZvBuildRegKey(cch > 0 && cch < sizeof szExe ? szExe : nullptr, szKey);
    return szKey;
}

std::wstring HostSettingsKey()
{
    // The ANSI key widened as the system's ANSI registry calls widen it.
    const std::string key = HostSettingsKeyAnsi();
    const int n = MultiByteToWideChar(CP_ACP, 0, key.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, key.c_str(), -1, &w[0], n);
    w.resize(w.size() - 1);
    return w;
}

bool ReadHostSetting(const wchar_t *pszName, DWORD *pValue)
{
    // Through the buffer's own reader, so that the host sees what the buffer will use.
    int n = 0;
    if (!ZvReadSetting(HostSettingsKeyAnsi().c_str(), Narrow(pszName).c_str(), &n))
        return false;
    *pValue = static_cast<DWORD>(n);
    return true;
}

ULONGLONG SpillVolume::Room() const
{
    ULONGLONG room = cbFree > cbReserve ? cbFree - cbReserve : 0;
    if (cbLimit > 0 && cbLimit < room)
        room = cbLimit;
    return room;
}

double SpillVolume::Seconds() const
{
    return dBytesPerSecond > 0 ? static_cast<double>(Room()) / dBytesPerSecond : 0;
}

std::wstring SpillDirectory(const std::wstring &spillPath)
{
    const size_t slash = spillPath.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        return spillPath.substr(0, slash + 1);
    if (spillPath.size() >= 2 && spillPath[1] == L':')
        return spillPath.substr(0, 2) + L".\\";
    return L".\\";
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
        v.hr = HRESULT_FROM_WIN32(GetLastError());
    }
    return v;
}

std::string FormatSpace(ULONGLONG cb)
{
    char sz[32];
    if (cb >= kGB) {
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
    if (v.cbFree <= v.cbReserve)
        return "spill volume: " + FormatSpace(v.cbFree) + " free, not above " + reserve +
               ": no room for spill files";
    std::string s = "spill volume: " + FormatSpace(v.cbFree - v.cbReserve) + " free above " + reserve + ", ";
    if (v.cbLimit > 0 && v.cbLimit < v.cbFree - v.cbReserve)
        s += "limit " + FormatSpace(v.cbLimit) + ", ";
    s += FormatDuration(v.Seconds()) + " of DV";
    return s;
}

} // namespace dvcap
