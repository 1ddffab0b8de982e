// SPDX-License-Identifier: MIT
// The one read loop of both OS layers (os_common::read_growing): a source
// read to its end whatever its size hint says, whatever the chunks a read
// returns, within the limit and refused beyond it, and nothing left in the
// buffer after a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "statichex/os/os_common.h"

using statichex_tool::os_common::read_growing;

namespace {

// A source of `size` bytes that a read hands out `chunk` bytes at a time
// at most (a pipe), each byte a function of its offset so that a byte lost
// or moved in growing shows; it fails at fail_at when that is set.
struct Source {
    size_t size;
    size_t chunk;
    size_t fail_at = SIZE_MAX;
    size_t offset = 0;

    long long operator()(char* to, size_t want, std::string* why) {
        if (offset >= fail_at) {
            *why = "source: broken";
            return -1;
        }
        size_t n = std::min({want, chunk, size - offset});
        for (size_t i = 0; i < n; ++i) to[i] = static_cast<char>((offset + i) * 7 % 251);
        offset += n;
        return static_cast<long long>(n);
    }
};

std::string expected(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 % 251);
    return text;
}

TEST(ReadGrowing, ReadsEverySourceToItsEnd) {
    struct Case {
        const char* what;
        size_t size, chunk;
        std::optional<size_t> hint;
    };
    const Case cases[] = {
        {"empty stream", 0, 4096, std::nullopt},
        {"stream in one buffer", 1000, 4096, std::nullopt},
        {"stream that grows the buffer twice", 200000, 4093, std::nullopt},
        {"stream one byte a read", 70000, 1, std::nullopt},
        {"file of its size", 100000, 100000, 100000},
        {"file that grew after its size was taken", 150000, 8192, 10000},
        {"file that shrank", 10, 8192, 10000},
        {"stream exactly at the limit", 1 << 20, 65536, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = "left from before", error;
        Source source{c.size, c.chunk};
        ASSERT_TRUE(read_growing("src", 1 << 20, c.hint, &out, &error, source)) << error;
        EXPECT_EQ(out, expected(c.size));
    }
}

TEST(ReadGrowing, RefusesBeyondTheLimitAndAFailedReadLeavesNothing) {
    struct Case {
        const char* what;
        size_t size, chunk, fail_at;
        std::optional<size_t> hint;
        const char* error;
    };
    const Case cases[] = {
        {"stream a byte over", (1 << 20) + 1, 65536, SIZE_MAX, std::nullopt,
         "src: larger than 1 MiB"},
        {"file whose size is over", 10, 10, SIZE_MAX, (1 << 20) + 1, "src: larger than 1 MiB"},
        {"file that grew over", (1 << 20) + 5, 8192, SIZE_MAX, 100, "src: larger than 1 MiB"},
        {"read failing after growth", 300000, 4096, 200000, std::nullopt, "source: broken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out, error;
        Source source{c.size, c.chunk, c.fail_at};
        EXPECT_FALSE(read_growing("src", 1 << 20, c.hint, &out, &error, source));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
