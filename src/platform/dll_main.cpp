// SPDX-License-Identifier: MIT
// The Windows load notification. At process attach the library asks the
// loader to stop sending thread attach/detach notifications, which it has no
// use for, and reports success; nothing runs at detach. Other platforms need
// no entry point: the static initialiser of the byte-string allocator runs
// from the loader's constructor list.
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
#endif
