// The module handle, on its own so that code linked into test executables may read it
// without pulling in the module entry points (which need g_Templates). Set by DllMain
// at DLL_PROCESS_ATTACH; null in an executable.
#include "base/factory.h"

HINSTANCE g_hInst = nullptr;
