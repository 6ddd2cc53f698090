// gtest entry point for every test executable: COM is initialised (multithreaded) for
// the whole run, as a capture host's graph thread would have it.
#include <gtest/gtest.h>

#include <objbase.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        fprintf(stderr, "CoInitializeEx failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }
    int rc = RUN_ALL_TESTS();
    CoUninitialize();
    return rc;
}
