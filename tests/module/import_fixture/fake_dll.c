/* A stand-in DLL for the import check's own test: built under the name of a DLL that
 * no module may import (ZV_FAKE_EXPORT names its one export). Never loaded. */
__declspec(dllexport) int ZV_FAKE_EXPORT(void)
{
    return 0;
}
