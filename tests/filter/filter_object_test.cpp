// The filter object: interfaces, pins, the type it offers, its settings.
#include "tests/filter/filter_fixture.h"

#include "capture/input_pin.h"
#include "playback/output_pin.h"

#include <control.h>

#include <uuids.h>
#include <vfwmsgs.h>

#include <cstring>

using namespace zvft;

namespace {

// Uses EXPECT only, so one wrong answer does not hide the rest. The caller's line is passed in
// because a failure would otherwise point into this helper.
void CheckInterface(IUnknown *pUnk, REFIID riid, HRESULT hrExpected, int line)
{
    // A non-null start value proves that a refused query cleared the pointer itself.
    void *pv = reinterpret_cast<void *>(0xdeadbeef);
    const HRESULT hr = pUnk->QueryInterface(riid, &pv);
    EXPECT_EQ(hr, hrExpected) << "line " << line;
    // Goes by the actual result, not the expected one, so an interface that is given unexpectedly
    // is still released and does not upset the reference count checked later.
    if (SUCCEEDED(hr))
        static_cast<IUnknown *>(pv)->Release();
    else
        EXPECT_EQ(pv, nullptr) << "line " << line;
}
// A macro because __LINE__ must expand where the check is written.
#define CHECK_INTERFACE(unk, iid, hr) CheckInterface(unk, iid, hr, __LINE__)

} // namespace

// Asks the filter for each interface it should and should not give, then checks its class
// identifier. Every successful query is paired with a Release, so the final count of 0 also shows
// that no query left a reference behind.
TEST(ZVDVBufferFilter, Interfaces)
{
    FilterRef f;
    ASSERT_EQ(f.CreateResult(), S_OK);
    // Borrowed from f without a reference of its own, so it must not be released here.
    IUnknown *pUnk = f.Filter();

    CHECK_INTERFACE(pUnk, IID_IUnknown, S_OK);
    CHECK_INTERFACE(pUnk, IID_IBaseFilter, S_OK);
    CHECK_INTERFACE(pUnk, IID_IMediaFilter, S_OK);
    CHECK_INTERFACE(pUnk, IID_IPersist, S_OK);
    CHECK_INTERFACE(pUnk, IID_IZVDVBuffer, S_OK);
    CHECK_INTERFACE(pUnk, IID_IZVDVBuffer2, S_OK);
    // Nothing else: registration goes only through DllRegisterServer, and the graph
    // must not take the filter for a clock, a renderer or a seekable source.
    CHECK_INTERFACE(pUnk, IID_IAMovieSetup, E_NOINTERFACE);
    CHECK_INTERFACE(pUnk, IID_IReferenceClock, E_NOINTERFACE);
    CHECK_INTERFACE(pUnk, IID_IMediaSeeking, E_NOINTERFACE);
    CHECK_INTERFACE(pUnk, IID_IMediaPosition, E_NOINTERFACE);
    CHECK_INTERFACE(pUnk, IID_IAMFilterMiscFlags, E_NOINTERFACE);
    CHECK_INTERFACE(pUnk, IID_IPersistPropertyBag, E_NOINTERFACE);
    EXPECT_EQ(pUnk->QueryInterface(IID_IBaseFilter, nullptr), E_POINTER);

    // Both custom identifiers give the one IZVDVBuffer2 pointer.
    void *p1 = nullptr, *p2 = nullptr;
    ASSERT_EQ(pUnk->QueryInterface(IID_IZVDVBuffer, &p1), S_OK);
    ASSERT_EQ(pUnk->QueryInterface(IID_IZVDVBuffer2, &p2), S_OK);
    EXPECT_EQ(p1, p2);
    // The cast matters: the filter has several base classes, and only the address of its
    // IZVDVBuffer2 part can equal the pointer returned.
    EXPECT_EQ(p1, static_cast<IZVDVBuffer2 *>(f.Get()));
    static_cast<IUnknown *>(p1)->Release();
    static_cast<IUnknown *>(p2)->Release();

    CLSID clsid = {};
    EXPECT_EQ(f.Filter()->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ZVDVBuffer));
    EXPECT_EQ(f.Release(), 0u);
}

// Reaches the same two pins by number, by name and by enumeration and expects the same objects
// each time. GetPin adds no reference, while QueryPinInfo, FindPin and Next do, so only the
// results of those three are released.
TEST(ZVDVBufferFilter, Pins)
{
    FilterRef f;
    EXPECT_EQ(f->GetPinCount(), 2);
    // The numbers just outside 0 and 1 must give null.
    EXPECT_EQ(f->GetPin(-1), nullptr);
    EXPECT_EQ(f->GetPin(2), nullptr);

    const struct {
        int n;
        const wchar_t *name;
        PIN_DIRECTION dir;
    } rows[] = {{0, L"Input", PINDIR_INPUT}, {1, L"Output", PINDIR_OUTPUT}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.n);
        CBasePin *pPin = f->GetPin(row.n);
        ASSERT_NE(pPin, nullptr);
        PIN_INFO info = {};
        ASSERT_EQ(pPin->QueryPinInfo(&info), S_OK);
        EXPECT_STREQ(info.achName, row.name);
        EXPECT_EQ(info.dir, row.dir);
        EXPECT_EQ(info.pFilter, f.Filter());
        info.pFilter->Release();

        IPin *pFound = nullptr;
        ASSERT_EQ(f.Filter()->FindPin(row.name, &pFound), S_OK);
        // Compared as IPin, since the pin's IPin part need not lie at the address of the CBasePin
        // object.
        EXPECT_EQ(pFound, static_cast<IPin *>(pPin));
        pFound->Release();
    }

    // EnumPins gives exactly the two, in order.
    IEnumPins *pEnum = nullptr;
    ASSERT_EQ(f.Filter()->EnumPins(&pEnum), S_OK);
    IPin *apPins[3] = {};
    ULONG cGot = 0;
    // Asking for three when two exist must give S_FALSE and a count of 2, which shows there is no
    // third pin.
    EXPECT_EQ(pEnum->Next(3, apPins, &cGot), S_FALSE);
    EXPECT_EQ(cGot, 2u);
    EXPECT_EQ(apPins[0], static_cast<IPin *>(f->GetPin(0)));
    EXPECT_EQ(apPins[1], static_cast<IPin *>(f->GetPin(1)));
    for (ULONG i = 0; i < cGot; ++i)
        apPins[i]->Release();
    pEnum->Release();

    // The pin count does not depend on the state.
    ASSERT_EQ(f.Filter()->Pause(), S_OK);
    EXPECT_EQ(f->GetPinCount(), 2);
    // Back to stopped before the last reference goes, so the filter is not destroyed in a running
    // state.
    ASSERT_EQ(f.Filter()->Stop(), S_OK);
    EXPECT_EQ(f.Release(), 0u);
}

// What a new filter offers downstream: the default DV type of an NTSC stream.
TEST(ZVDVBufferFilter, OffersDefaultDvType)
{
    FilterRef f;
    CMediaType mt;
    ASSERT_EQ(f->m_pOutputPin->GetMediaType(0, &mt), S_OK);
    EXPECT_TRUE(IsEqualGUID(mt.majortype, MEDIATYPE_Interleaved));
    EXPECT_TRUE(IsEqualGUID(mt.subtype, MEDIASUBTYPE_dvsd));
    EXPECT_TRUE(IsEqualGUID(mt.formattype, FORMAT_DvInfo));
    EXPECT_TRUE(mt.bFixedSizeSamples);
    EXPECT_FALSE(mt.bTemporalCompression);
    EXPECT_EQ(mt.lSampleSize, 120000u);
    // Fatal, because the comparison below reads 32 bytes from the block.
    ASSERT_EQ(mt.cbFormat, 32u);
    // Eight DWORDs make up the 32 bytes, compared as raw memory, so the two zero ones at the end
    // have to match as well.
    const DWORD adwExpected[8] = {0xD1C030CF, 0xFFA0C733, 0xD1C03FCF, 0xFFA0FF3F,
                                  0xFF00FFFF, 0xFFFCC833, 0,          0};
    EXPECT_EQ(memcmp(mt.pbFormat, adwExpected, 32), 0);
    // The filter keeps the frame size apart from the type; both must say 120000 from the start.
    EXPECT_EQ(f->m_lFrameSize.load(), 120000);

    wchar_t wszPath[kZvPathChars];
    f->GetFileName(wszPath);
    EXPECT_STREQ(wszPath, L"d:\\Default.dat");
    // Start at -1 so that the zeros below must come from the call.
    LONG nIn = -1, nOut = -1;
    ASSERT_EQ(f->GetFrameCounts(&nIn, &nOut), S_OK);
    EXPECT_EQ(nIn, 0);
    EXPECT_EQ(nOut, 0);
}

// The key is the prefix plus the file name without its directory and its last extension:
// "C:\x\my.app.exe" loses everything up to the last slash, then ".exe", and gives "\my.app". If no
// name is left, the prefix stands alone without a trailing backslash.
TEST(Settings, KeyFromHostPath)
{
    const std::string prefix = kZvRegKeyPrefix;
    // The 300 letters are there to overrun the key buffer; the expected key is cut to
    // kZvRegKeyChars - 1 characters, which leaves room for the terminator.
    const std::string longName(300, 'n');
    const std::string longPath = "C:\\x\\" + longName + ".exe";
    const struct {
        const char *label;
        const char *path;
        std::string key;
    } rows[] = {
        {"capture.exe", "C:\\x\\capture.exe", prefix + "\\capture"},
        {"no directory", "capture.exe", prefix + "\\capture"},
        {"no extension", "C:\\x\\capture", prefix + "\\capture"},
        {"two dots", "C:\\x\\my.app.exe", prefix + "\\my.app"},
        {"forward slashes", "Z:/tmp/host.exe", prefix + "\\host"},
        {"no path", nullptr, prefix},
        {"directory only", "C:\\x\\", prefix},
        {"extension only", "C:\\x\\.exe", prefix},
        {"too long", longPath.c_str(), (prefix + "\\" + longName).substr(0, kZvRegKeyChars - 1)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        char szKey[kZvRegKeyChars];
        // Filled with a visible letter so that a missing terminator cannot be covered up by zeros
        // already in the buffer.
        memset(szKey, 'x', sizeof(szKey));
        ZvBuildRegKey(row.path, szKey);
        EXPECT_EQ(std::string(szKey), row.key);
    }
}

// Takes over the key clean-up before and after each test; the table test below also cleans between
// its rows.
class SettingsTest : public FilterTest {};

// "DisableAutoPerformance", "PerformanceLevel" and "SetFileCount" are read once, at
// construction, from the current user's key, else from the machine's.
TEST_F(SettingsTest, ReadAtConstruction)
{
    // The low four bytes hold 7, so a filter that read only part of this value would report 7
    // instead of the expected 0.
    const INT64 llEight = 7;
    // A row says which hives hold the value and what the filter must end up with. In "disable:
    // user 0 wins" the user has 0 and the machine 1, and 0 is expected: a stored zero counts as
    // present and stops the fallback. For "SetFileCount" zero and negative numbers give the
    // default instead.
    const struct {
        const char *label;
        const char *name;
        bool bUser, bMachine, bEightBytes;
        int nUser, nMachine;
        int nExpected;
    } rows[] = {
        {"level from machine", "PerformanceLevel", false, true, false, 0, 2, 2},
        {"level: user wins", "PerformanceLevel", true, true, false, 3, 2, 3},
        {"level absent", "PerformanceLevel", false, false, false, 0, 0, 0},
        {"level 8 bytes ignored", "PerformanceLevel", true, false, true, 0, 0, 0},
        {"disable from user", "DisableAutoPerformance", true, false, false, 1, 0, 1},
        {"disable: user 0 wins", "DisableAutoPerformance", true, true, false, 0, 1, 0},
        {"file count from machine", "SetFileCount", false, true, false, 0, 5, 5},
        {"file count: user wins", "SetFileCount", true, true, false, 2, 9, 2},
        {"file count 0 ignored", "SetFileCount", true, false, false, 0, 0, kZvDefaultQueueCapacity},
        {"file count negative ignored", "SetFileCount", true, false, false, -3, 0, kZvDefaultQueueCapacity},
        {"file count absent", "SetFileCount", false, false, false, 0, 0, kZvDefaultQueueCapacity},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        // Without this, a value from one row would still be there for the next, and the "absent"
        // rows would find it.
        DeleteHostKeys();
        if (row.bUser && row.bEightBytes)
            SetRegBytes(HKEY_CURRENT_USER, row.name, &llEight, sizeof(llEight), REG_QWORD);
        else if (row.bUser)
            SetRegValue(HKEY_CURRENT_USER, row.name, row.nUser);
        if (row.bMachine)
            SetRegValue(HKEY_LOCAL_MACHINE, row.name, row.nMachine);

        // Built only after the values are stored, because later changes would not be seen by this
        // object.
        FilterRef f;
        int nGot = 0;
        // Each setting is read where it takes effect; for "SetFileCount" that is the capacity of
        // the file queue.
        if (strcmp(row.name, "PerformanceLevel") == 0)
            nGot = f->m_nPerformanceLevel;
        else if (strcmp(row.name, "DisableAutoPerformance") == 0)
            nGot = f->m_bDisableAutoPerformance;
        else
            nGot = f->m_FileQueue.Capacity();
        EXPECT_EQ(nGot, row.nExpected);
        // Confirms that the helpers and the filter use the same key; otherwise the rows would
        // store values where the filter does not look.
        EXPECT_STREQ(f->m_szRegKey, HostRegKey().c_str());
    }
}

// A DWORD-typed value of 4 bytes reads the same as the REG_BINARY the filter writes.
TEST_F(SettingsTest, AnyFourByteTypeIsRead)
{
    // Differs from 0, the level a filter has without a setting, so the check fails if the value is
    // ignored.
    const DWORD dw = 3;
    SetRegBytes(HKEY_CURRENT_USER, "PerformanceLevel", &dw, sizeof(dw), REG_DWORD);
    FilterRef f;
    EXPECT_EQ(f->m_nPerformanceLevel, 3);
}
