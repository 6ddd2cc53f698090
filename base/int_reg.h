// IntReg: one 32-bit registry value under one key, read from the given root with a
// fallback to HKEY_LOCAL_MACHINE (a REG_DWORD or 4 bytes of REG_BINARY), written back
// as 4 bytes of REG_BINARY.
#pragma once

#include <windows.h>

class IntReg {
  public:
    IntReg(); // HKEY_LOCAL_MACHINE, empty key and name, no write-back
    IntReg(HKEY hRoot, const char *pszKey, const char *pszValueName, BOOL bWriteBack);
    virtual ~IntReg();

    // 1 when a 32-bit number was read into m_nValue, else 0. A number is a REG_DWORD
    // or 4 bytes of REG_BINARY (what Write stores); a value of any other type or size
    // counts as not set (and emits a trace line).
    int Read();
    int Get() const { return m_nValue; }
    void Set(const int *pnValue); // stores, and writes when write-back is on
    int Write();                  // 1 on success

  private:
    BOOL m_bWriteBack;
    char m_szKey[512];
    char m_szValueName[128];
    HKEY m_hRoot;
    int m_nValue;
};

// A host setting: the value pszName under HKEY_CURRENT_USER\pszKey (the machine's key
// as the fallback), read once, never written back. False when it is absent or not a
// 32-bit number (see IntReg::Read).
bool ZvReadSetting(const char *pszKey, const char *pszName, int *pnValue);

// The settings key of a host: HKEY_CURRENT_USER (and HKEY_LOCAL_MACHINE)\<key>.
constexpr int kZvRegKeyChars = 260; // settings key, terminator included
constexpr const char kZvRegKeyPrefix[] = "SOFTWARE\\Zelvora\\Common\\DVBuffer";

// Builds the settings key for a host executable path: the prefix, a backslash and the
// file name without directory and extension, cut to fit 259 characters. Without a
// path (null or empty) or with an empty file name the key is the prefix alone, so that
// no value is ever read or written at the root of the hive.
void ZvBuildRegKey(const char *pszExePath, char (&szKey)[kZvRegKeyChars]);
// The running executable's settings key, the one the filter reads: ZvBuildRegKey over
// the executable's ANSI path (a name outside ASCII names the key the ANSI registry calls
// open; a path that does not fit 1023 characters gives the prefix alone). The wide one
// is that same key widened as those calls widen it (CP_ACP), for the wide registry calls.
void ZvBuildHostRegKey(char (&szKey)[kZvRegKeyChars]);
void ZvBuildHostRegKey(wchar_t (&wszKey)[kZvRegKeyChars]);
