// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__GLIBC__) || defined(__OpenBSD__) || defined(__FreeBSD__)
#include <string.h>
#define STATICHEX_HAVE_EXPLICIT_BZERO 1
#endif

void secure_wipe(void* p, size_t n) {
    if (p == nullptr || n == 0) return;
#if defined(_WIN32)
    SecureZeroMemory(p, n);
#elif defined(STATICHEX_HAVE_EXPLICIT_BZERO)
    explicit_bzero(p, n);
#else
    // Stores through a volatile pointer are observable behaviour and may not
    // be elided, even though the memory is released right afterwards.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    while (n-- > 0) *bytes++ = 0;
#endif
}
