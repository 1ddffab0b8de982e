// SPDX-License-Identifier: MIT
// Contract checks inside fuzz targets: a failed check prints where and why
// and aborts, which libFuzzer reports as a crash with its input and the
// corpus replay as a failed test.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

#define FUZZ_CHECK_MSG(condition, message)                                                        \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", __FILE__, __LINE__, #condition, \
                         (message));                                                              \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)
