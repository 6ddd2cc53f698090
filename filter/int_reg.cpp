// IntReg: one 32-bit setting in the registry (see int_reg.h).
#include "filter/int_reg.h"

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

// Queries a value of at most 4 bytes (any type) as a little-endian integer; a shorter
// value fills the low bytes and leaves the rest 0. Larger values (a REG_QWORD, a long
// string) fail with ERROR_MORE_DATA and count as absent.
bool QueryInt(HKEY hRoot, const char *pszKey, const char *pszName, int *pnValue)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(hRoot, pszKey, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return false;
    BYTE ab[4] = {};
    DWORD cb = sizeof(ab);
    LONG lr = RegQueryValueExA(hKey, pszName, nullptr, nullptr, ab, &cb);
    RegCloseKey(hKey);
    if (lr != ERROR_SUCCESS || cb > sizeof(ab))
        return false;
    *pnValue = static_cast<int>(static_cast<DWORD>(ab[0]) | static_cast<DWORD>(ab[1]) << 8 |
                                static_cast<DWORD>(ab[2]) << 16 | static_cast<DWORD>(ab[3]) << 24);
    return true;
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

// The root's value wins; a missing key, a missing value and a value of more than 4
// bytes there all fall back to the same key under HKEY_LOCAL_MACHINE. An empty key
// would name values at the hive root itself, which this class never touches.
int IntReg::Read()
{
    if (m_szKey[0] == '\0')
        return 0;
    if (QueryInt(m_hRoot, m_szKey, m_szValueName, &m_nValue))
        return 1;
    return QueryInt(HKEY_LOCAL_MACHINE, m_szKey, m_szValueName, &m_nValue) ? 1 : 0;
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
