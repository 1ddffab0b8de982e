/* SPDX-License-Identifier: MIT */
/* The public header compiled as C, and the shared library called through it
 * as a C program would: a three-line request in, its Intel HEX text out. */
#include "statichex.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    int32_t (*entry)(char*, int32_t) = &GenStaticHexStr;
    static const char expected[] = ":020000040003F7\n:080000004E61BC004142434483\n:00000001FF\n";
    char buffer[64] = "30000\n12345678\nABCD\n";
    int32_t rc = entry(buffer, (int32_t)sizeof buffer);
    if (rc != 56 || strcmp(buffer, expected) != 0) {
        printf("GenStaticHexStr returned %d\n", (int)rc);
        return 1;
    }
    if (GenStaticHexStr(NULL, 64) != -1) return 1;
    return 0;
}
