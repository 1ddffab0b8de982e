/* SPDX-License-Identifier: MIT */
/* Links statichex.dll through its import library, as C: the public header
 * must compile as C and its declaration must bind to the DLL's export. */
#include <stdio.h>
#include <windows.h>

#include "statichex.h"

int main(void) {
    int failures = 0;
    char one_line[] = "30000\n12345678";
    HMODULE module = GetModuleHandleA("statichex.dll");

    if (module == NULL) {
        printf("statichex.dll is not loaded by the import\n");
        return 1;
    }
    /* The import resolves to the same function that GetProcAddress finds. */
    if ((void (*)(void))GenStaticHexStr !=
        (void (*)(void))GetProcAddress(module, "GenStaticHexStr")) {
        printf("the import does not bind to the GenStaticHexStr export\n");
        ++failures;
    }
    if (GenStaticHexStr(NULL, 100) != -1) {
        printf("a null buffer is not refused with -1\n");
        ++failures;
    }
    if (GenStaticHexStr(one_line, (int32_t)sizeof one_line) != -1) {
        printf("a request with one newline byte is not refused with -1\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
