// SPDX-License-Identifier: MIT
// Text forms the tool reads and writes: hexadecimal digits and JSON strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace statichex_tool {

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// Uppercase hexadecimal digits of bytes, two per byte.
std::string hex_upper(std::span<const uint8_t> bytes);

// value in hexadecimal, zero-padded to at least digits digits (as printf's
// "%0*X"; lowercase unless upper): 8 digits hold any 32-bit value.
std::string hex_fixed(uint32_t value, int digits, bool upper = true);

// value in decimal, zero-padded to at least digits digits (as printf's
// "%0*zu").
std::string decimal_fixed(size_t value, int digits);

// Decodes hexadecimal digits of either case, two per byte. Returns false for
// an odd count or any other character.
[[nodiscard]] bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>* out);

// A JSON string literal of text: quotes and backslashes escaped, well-formed
// UTF-8 as it stands, control characters and any other byte as \u00XX (a
// byte of a name that is not UTF-8 cannot make the JSON invalid).
std::string json_string(const std::string& text);

// Whether text is well-formed UTF-8 (no overlong form, surrogate or code
// point above U+10FFFF).
bool is_utf8(const std::string& text);

}  // namespace statichex_tool
