// IntReg: one 32-bit setting in the registry (see int_reg.h).
#include "base/int_reg.h"

#include "base/trace.h"

#include <cstring>

namespace {

// Copies at most cchDst - 1 characters and always terminates; null reads as "".
template <size_t N> void CopyBounded(char (&szDst)[N], const char *pszSrc)
{
    size_t n = 0;
    if (pszSrc) {
        while (n < N - 1 && pszSrc[n] != '\0')
            ++n;
        memcpy(szDst, pszSrc, n);
    }
    szDst[n] = '\0';
}

enum class Query
{
    kRead,     // a 32-bit number was read
    kAbsent,   // no key, no value, or the value could not be read
    kNotValue, // a value of that name that is not a 32-bit number
};

// Queries a 32-bit number: a REG_DWORD, or the 4 bytes of REG_BINARY that Write
// stores, little-endian. Any other type or size (a string such as "5", a REG_QWORD,
// binary data of another length) is not a number of this setting: read as bytes it
// made a reserve of 53 MB from "5" and of 6.3 TB from "abc".
Query QueryInt(HKEY hRoot, const char *pszKey, const char *pszName, int *pnValue)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(hRoot, pszKey, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return Query::kAbsent;
    BYTE ab[4] = {};
    DWORD cb = sizeof(ab), dwType = REG_NONE;
    LONG lr = RegQueryValueExA(hKey, pszName, nullptr, &dwType, ab, &cb);
    RegCloseKey(hKey);
    // ERROR_MORE_DATA: a value longer than 4 bytes, of whatever type.
    if (lr != ERROR_SUCCESS && lr != ERROR_MORE_DATA)
        return Query::kAbsent;
    if (lr == ERROR_MORE_DATA || cb != sizeof(ab) || (dwType != REG_DWORD && dwType != REG_BINARY)) {
        ZvTrace("[DVBuffer] Setting %s of type %lu and %lu bytes is not a 32-bit number: not set\n", pszName,
                static_cast<unsigned long>(dwType), static_cast<unsigned long>(cb));
        return Query::kNotValue;
    }
    *pnValue = static_cast<int>(static_cast<DWORD>(ab[0]) | static_cast<DWORD>(ab[1]) << 8 |
                                static_cast<DWORD>(ab[2]) << 16 | static_cast<DWORD>(ab[3]) << 24);
    return Query::kRead;
}

} // namespace

IntReg::IntReg() : m_bWriteBack(FALSE), m_hRoot(HKEY_LOCAL_MACHINE), m_nValue(0)
{
    m_szKey[0] = '\0';
    m_szValueName[0] = '\0';
}

IntReg::IntReg(HKEY hRoot, const char *pszKey, const char *pszValueName, BOOL bWriteBack)
    : m_bWriteBack(bWriteBack), m_hRoot(hRoot), m_nValue(0)
{
    CopyBounded(m_szKey, pszKey);
    CopyBounded(m_szValueName, pszValueName);
}

IntReg::~IntReg() = default;

// The root's value wins; a missing key, a missing value and a value that is not a
// 32-bit number there all count as not set there and fall back to the same key under
// HKEY_LOCAL_MACHINE. An empty key would name values at the hive root itself, which
// this class never touches.
int IntReg::Read()
{
    if (m_szKey[0] == '\0')
        return 0;
    if (QueryInt(m_hRoot, m_szKey, m_szValueName, &m_nValue) == Query::kRead)
        return 1;
    return QueryInt(HKEY_LOCAL_MACHINE, m_szKey, m_szValueName, &m_nValue) == Query::kRead ? 1 : 0;
}

void IntReg::Set(const int *pnValue)
{
    if (!pnValue)
        return;
    m_nValue = *pnValue;
    if (m_bWriteBack)
        Write();
}

int IntReg::Write()
{
    if (m_szKey[0] == '\0')
        return 0;
    HKEY hKey = nullptr;
    if (RegCreateKeyExA(m_hRoot, m_szKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &hKey,
                        nullptr) != ERROR_SUCCESS)
        return 0;
    const DWORD dw = static_cast<DWORD>(m_nValue);
    const BYTE ab[4] = {static_cast<BYTE>(dw), static_cast<BYTE>(dw >> 8), static_cast<BYTE>(dw >> 16),
                        static_cast<BYTE>(dw >> 24)};
    LONG lr = RegSetValueExA(hKey, m_szValueName, 0, REG_BINARY, ab, sizeof(ab));
    RegCloseKey(hKey);
    return lr == ERROR_SUCCESS ? 1 : 0;
}

bool ZvReadSetting(const char *pszKey, const char *pszName, int *pnValue)
{
    IntReg reg(HKEY_CURRENT_USER, pszKey, pszName, FALSE);
    if (!reg.Read())
        return false;
    *pnValue = reg.Get();
    return true;
}

void ZvBuildRegKey(const char *pszExePath, char (&szKey)[kZvRegKeyChars])
{
    size_t n = strlen(kZvRegKeyPrefix);
    memcpy(szKey, kZvRegKeyPrefix, n + 1);
    if (!pszExePath)
        return;

    // The file name part: after the last separator (or a drive colon), up to the last dot.
    const char *pszName = pszExePath;
    for (const char *p = pszExePath; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':')
            pszName = p + 1;
    }
    size_t cchName = strlen(pszName);
    for (size_t i = cchName; i > 0; --i) {
        if (pszName[i - 1] == '.') {
            cchName = i - 1;
            break;
        }
    }
    if (cchName == 0)
        return;

    const size_t cchMax = kZvRegKeyChars - 1;
    szKey[n++] = '\\';
    if (cchName > cchMax - n)
        cchName = cchMax - n;
    memcpy(szKey + n, pszName, cchName);
    szKey[n + cchName] = '\0';
}

namespace {
// Host executable paths longer than this are not used for the key (the name part
// could be cut off).
constexpr DWORD kExePathChars = 1024;
} // namespace

void ZvBuildHostRegKey(char (&szKey)[kZvRegKeyChars])
{
    char szExe[kExePathChars];
    const DWORD cch = GetModuleFileNameA(nullptr, szExe, kExePathChars);
    ZvBuildRegKey(cch > 0 && cch < kExePathChars ? szExe : nullptr, szKey);
}

void ZvBuildHostRegKey(wchar_t (&wszKey)[kZvRegKeyChars])
{
    char szKey[kZvRegKeyChars];
    ZvBuildHostRegKey(szKey);
    // A character widens to one UTF-16 unit at most, so the key always fits; should the
    // conversion fail all the same, the prefix (ASCII), never the root of the hive.
    if (MultiByteToWideChar(CP_ACP, 0, szKey, -1, wszKey, kZvRegKeyChars) == 0) {
        size_t i = 0;
        for (; kZvRegKeyPrefix[i]; ++i)
            wszKey[i] = static_cast<wchar_t>(kZvRegKeyPrefix[i]);
        wszKey[i] = L'\0';
    }
}
