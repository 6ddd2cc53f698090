// IntReg against Wine's real registry, under a key unique to this run in both
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, deleted again after each test.
#include "base/int_reg.h"

#include "base/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct RegData {
    bool bPresent;
    DWORD dwType;
    std::vector<BYTE> data;
};

const RegData kNone = {false, REG_NONE, {}};

RegData Dword(DWORD dw)
{
    return {true,
            REG_DWORD,
            {static_cast<BYTE>(dw), static_cast<BYTE>(dw >> 8), static_cast<BYTE>(dw >> 16),
             static_cast<BYTE>(dw >> 24)}};
}

class IntRegTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char sz[128];
        snprintf(sz, sizeof sz, "SOFTWARE\\Zelvora\\Test\\IntReg-%lu-%lu",
                 static_cast<unsigned long>(GetCurrentProcessId()),
                 static_cast<unsigned long>(GetTickCount()));
        m_strKey = sz;
        Cleanup();
    }
    void TearDown() override
    {
        Cleanup();
        // The common parent goes too once no other run's key is left under it.
        RegDeleteKeyA(HKEY_CURRENT_USER, "SOFTWARE\\Zelvora\\Test");
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvora\\Test");
    }

    void Cleanup()
    {
        RegDeleteTreeA(HKEY_CURRENT_USER, m_strKey.c_str());
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_strKey.c_str());
    }

    static void Put(HKEY hRoot, const std::string &strKey, const char *pszName, const RegData &d)
    {
        if (!d.bPresent)
            return;
        HKEY hKey = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(hRoot, strKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                                 &hKey, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(hKey, pszName, 0, d.dwType, d.data.data(),
                                                static_cast<DWORD>(d.data.size())));
        RegCloseKey(hKey);
    }

    // The value as stored: type and bytes; bPresent false when it cannot be read.
    static RegData Get(HKEY hRoot, const std::string &strKey, const std::string &strName)
    {
        RegData d = kNone;
        HKEY hKey = nullptr;
        if (RegOpenKeyExA(hRoot, strKey.c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
            return d;
        BYTE ab[64];
        DWORD cb = sizeof ab, dwType = 0;
        if (RegQueryValueExA(hKey, strName.c_str(), nullptr, &dwType, ab, &cb) == ERROR_SUCCESS)
            d = {true, dwType, std::vector<BYTE>(ab, ab + cb)};
        RegCloseKey(hKey);
        return d;
    }

    std::string m_strKey;
};

} // namespace

TEST_F(IntRegTest, ReadPrecedenceFallbackAndSizes)
{
    static const struct {
        const char *pszLabel;
        RegData user;      // under HKEY_CURRENT_USER
        RegData machine;   // under HKEY_LOCAL_MACHINE
        bool bUserKeyOnly; // create the user key without the value
        int nResult;
        int nValue; // Get() afterwards; the preset 77 when nothing was read
    } kCases[] = {
        {"machine only", kNone, Dword(7), false, 1, 7},
        {"user wins over machine", Dword(5), Dword(7), false, 1, 5},
        {"user key without the value falls back", kNone, Dword(7), true, 1, 7},
        {"neither", kNone, kNone, false, 0, 77},
        {"user key only, no value anywhere", kNone, kNone, true, 0, 77},
        {"negative dword", Dword(0xFFFFFFFE), kNone, false, 1, -2},
        {"8-byte value is absent", {true, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}}, kNone, false, 0, 77},
        {"8-byte user value falls back to machine",
         {true, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
         Dword(9),
         false,
         1,
         9},
        {"5-byte binary is absent", {true, REG_BINARY, {1, 2, 3, 4, 5}}, kNone, false, 0, 77},
        {"4-byte binary", {true, REG_BINARY, {0x78, 0x56, 0x34, 0x12}}, kNone, false, 1, 0x12345678},
        // Only a REG_DWORD and the 4 bytes of REG_BINARY that Write stores are numbers:
        // read as raw bytes, "5" made a 53 MB reserve and "abc" one of 6.3 TB.
        {"2-byte binary is absent", {true, REG_BINARY, {0x34, 0x12}}, kNone, false, 0, 77},
        {"string \"5\" is absent", {true, REG_SZ, {'5', 0}}, kNone, false, 0, 77},
        {"4-byte string \"abc\" is absent", {true, REG_SZ, {'a', 'b', 'c', 0}}, kNone, false, 0, 77},
        {"4 bytes of another type are absent", {true, REG_EXPAND_SZ, {1, 0, 0, 0}}, kNone, false, 0, 77},
        {"a user string falls back to machine", {true, REG_SZ, {'a', 'b', 'c', 0}}, Dword(9), false, 1, 9},
        {"machine 8-byte value is absent", kNone, {true, REG_QWORD, {2, 0, 0, 0, 0, 0, 0, 0}}, false, 0, 77},
        {"machine string is absent", kNone, {true, REG_SZ, {'7', 0}}, false, 0, 77},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pszLabel);
        Cleanup();
        if (c.bUserKeyOnly) {
            HKEY hKey = nullptr;
            ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, m_strKey.c_str(), 0, nullptr, 0,
                                                     KEY_SET_VALUE, nullptr, &hKey, nullptr));
            RegCloseKey(hKey);
        }
        Put(HKEY_CURRENT_USER, m_strKey, "Setting", c.user);
        Put(HKEY_LOCAL_MACHINE, m_strKey, "Setting", c.machine);

        IntReg reg(HKEY_CURRENT_USER, m_strKey.c_str(), "Setting", FALSE);
        const int nPreset = 77;
        reg.Set(&nPreset); // no write-back: only m_nValue
        EXPECT_EQ(c.nResult, reg.Read());
        EXPECT_EQ(c.nValue, reg.Get());
    }
}

TEST_F(IntRegTest, SetWithWriteBackStoresFourBytesBinary)
{
    const std::string strKey = m_strKey + "\\Host"; // the key does not exist yet
    IntReg writer(HKEY_CURRENT_USER, strKey.c_str(), "DVBufferSize", TRUE);
    const int nValue = -123456;
    writer.Set(&nValue);

    RegData d = Get(HKEY_CURRENT_USER, strKey, "DVBufferSize");
    ASSERT_TRUE(d.bPresent);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), d.dwType);
    const DWORD dw = static_cast<DWORD>(nValue);
    EXPECT_EQ((std::vector<BYTE>{static_cast<BYTE>(dw), static_cast<BYTE>(dw >> 8),
                                 static_cast<BYTE>(dw >> 16), static_cast<BYTE>(dw >> 24)}),
              d.data);
    EXPECT_FALSE(Get(HKEY_LOCAL_MACHINE, strKey, "DVBufferSize").bPresent);

    IntReg reader(HKEY_CURRENT_USER, strKey.c_str(), "DVBufferSize", FALSE);
    EXPECT_EQ(1, reader.Read());
    EXPECT_EQ(nValue, reader.Get());

    // Without write-back, Set only changes the value held.
    IntReg quiet(HKEY_CURRENT_USER, strKey.c_str(), "Other", FALSE);
    quiet.Set(&nValue);
    EXPECT_EQ(nValue, quiet.Get());
    EXPECT_FALSE(Get(HKEY_CURRENT_USER, strKey, "Other").bPresent);
    EXPECT_EQ(1, quiet.Write());
    EXPECT_TRUE(Get(HKEY_CURRENT_USER, strKey, "Other").bPresent);
}

// The name field holds 127 characters: a longer name is cut, never overrun.
TEST_F(IntRegTest, OverlongNameIsCut)
{
    const std::string strName(300, 'n');
    IntReg writer(HKEY_CURRENT_USER, m_strKey.c_str(), strName.c_str(), TRUE);
    const int nValue = 42;
    writer.Set(&nValue);

    RegData d = Get(HKEY_CURRENT_USER, m_strKey, strName.substr(0, 127));
    ASSERT_TRUE(d.bPresent) << "value not written under the cut name";
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), d.dwType);
    EXPECT_FALSE(Get(HKEY_CURRENT_USER, m_strKey, strName).bPresent);

    IntReg reader(HKEY_CURRENT_USER, m_strKey.c_str(), strName.c_str(), FALSE);
    EXPECT_EQ(1, reader.Read());
    EXPECT_EQ(42, reader.Get());
}

// The key field holds 511 characters. Wine refuses key paths beyond about 260
// characters, so an over-long key is cut, then fails as a missing key would: nothing
// is written, nothing read, and the value held stays.
TEST_F(IntRegTest, OverlongKeyFailsSafely)
{
    std::string strKey = m_strKey;
    while (strKey.size() < 700)
        strKey += "\\abcdefghijklmnopqrstuvwxyz0123456789";
    IntReg reg(HKEY_CURRENT_USER, strKey.c_str(), "Setting", TRUE);
    const int nValue = 42;
    reg.Set(&nValue);
    EXPECT_EQ(0, reg.Write());
    EXPECT_EQ(0, reg.Read());
    EXPECT_EQ(42, reg.Get());
}

// An empty key would name the hive root itself; no value is read or written there.
TEST_F(IntRegTest, EmptyKeyTouchesNoHiveRoot)
{
    const std::string strName = "ZvIntRegRootProbe-" + std::to_string(GetCurrentProcessId());
    IntReg writer(HKEY_CURRENT_USER, "", strName.c_str(), TRUE);
    const int nValue = 5;
    writer.Set(&nValue);
    EXPECT_EQ(0, writer.Write());
    EXPECT_FALSE(Get(HKEY_CURRENT_USER, "", strName).bPresent);
    RegDeleteKeyValueA(HKEY_CURRENT_USER, nullptr, strName.c_str()); // in case it was

    IntReg nullKey(HKEY_CURRENT_USER, nullptr, nullptr, FALSE);
    EXPECT_EQ(0, nullKey.Read());
    EXPECT_EQ(0, nullKey.Get());

    IntReg empty;
    EXPECT_EQ(0, empty.Read());
    EXPECT_EQ(0, empty.Get());
}

// A value that is not a number says so in a trace line naming the setting, and
// ZvReadSetting, the filter's reader, leaves the caller's default.
TEST_F(IntRegTest, NotANumberIsTracedAndLeavesTheDefault)
{
    struct Lines {
        static void Sink(const char *line, void *pv) { static_cast<Lines *>(pv)->all += line; }
        std::string all;
    } lines;
    Put(HKEY_CURRENT_USER, m_strKey, "SpillReserveMB", {true, REG_SZ, {'5', 0}});
    zv::SetTraceSink(&Lines::Sink, &lines);
    int n = 1024;
    const bool bRead = ZvReadSetting(m_strKey.c_str(), "SpillReserveMB", &n);
    zv::SetTraceSink(nullptr, nullptr);
    EXPECT_FALSE(bRead);
    EXPECT_EQ(n, 1024);
    EXPECT_NE(lines.all.find("SpillReserveMB"), std::string::npos) << lines.all;
    EXPECT_NE(lines.all.find("not a 32-bit number"), std::string::npos) << lines.all;

    Put(HKEY_CURRENT_USER, m_strKey, "SpillReserveMB", Dword(5));
    EXPECT_TRUE(ZvReadSetting(m_strKey.c_str(), "SpillReserveMB", &n));
    EXPECT_EQ(n, 5);
}
