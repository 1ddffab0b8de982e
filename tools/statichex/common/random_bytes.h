// SPDX-License-Identifier: MIT
// Random bytes for the tool's own draws (a fresh instance UUID, the client's
// secret a, a production run's setup codes), from the library's secure
// random source.
#pragma once

#include <cstdint>
#include <span>

namespace statichex_tool {

// Fills out with 32-bit draws of the secure random source, each giving four
// bytes in memory order (the last draw only as many as are left). Returns
// false, with out wiped, when the source fails: the caller then gives up
// rather than use undrawn bytes.
//
// A test hook, as the file layer's: while STATICHEX_TEST_FAIL_RANDOM is set
// (to anything) every call fails, as a broken source does. It can only make
// the tool refuse; it never makes a draw weaker.
[[nodiscard]] bool random_bytes(std::span<uint8_t> out);

// One 32-bit draw of the same source (the production run's setup codes).
[[nodiscard]] bool secure_random_u32(uint32_t* value);

}  // namespace statichex_tool
