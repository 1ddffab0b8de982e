/* SPDX-License-Identifier: MIT */
/*
 * Links libstatichex and writes the Intel HEX static data of one device.
 *
 *   gen_image [BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]] > device.hex
 *
 * BASE is the flash address in hexadecimal, SETUP_CODE the eight-digit
 * decimal code, SETUP_ID one to four characters; UUID (8-4-4-4-12 hex) and
 * PAYLOAD (base64) are optional together. Without arguments the example
 * request below is used. The result code goes to standard error, the HEX text
 * to standard output.
 */
#include <stdio.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <statichex.h>

/* Enough for the longest request and the largest image. */
#define STATICHEX_BUFFER_SIZE 4096

int main(int argc, char** argv) {
    static char buffer[STATICHEX_BUFFER_SIZE];
    int n;

    if (argc == 1) {
        n = snprintf(buffer, sizeof buffer, "00030000\n12345678\n7QXV\n");
    } else if (argc == 4) {
        n = snprintf(buffer, sizeof buffer, "%s\n%s\n%s\n", argv[1], argv[2], argv[3]);
    } else if (argc == 6) {
        n = snprintf(buffer, sizeof buffer, "%s\n%s\n%s\n%s\n%s\n", argv[1], argv[2], argv[3],
                     argv[4], argv[5]);
    } else {
        fprintf(stderr, "usage: %s [BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]]\n", argv[0]);
        return 2;
    }
    if (n < 0 || (size_t)n >= sizeof buffer) {
        fprintf(stderr, "%s: request too long\n", argv[0]);
        return 2;
    }

    /* The request goes in, the HEX text comes out, in the same buffer. */
    int32_t result = GenStaticHexStr(buffer, (int32_t)sizeof buffer);
    fprintf(stderr, "GenStaticHexStr: %d\n", (int)result);
    if (result < 0) {
        fprintf(stderr, "%s: request refused or image did not fit (code %d)\n", argv[0],
                (int)result);
        return 1;
    }
#ifdef _WIN32
    /* The text exactly as returned: no CR added before each LF. */
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    fwrite(buffer, 1, (size_t)result, stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
