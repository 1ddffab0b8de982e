// The 400-byte verifier block of a formatted setup code: a fresh random
// 16-byte salt, then the SRP-6a verifier of "Pair-Setup" and the setup code
// in the built-in 3072-bit group, 384 bytes big-endian.
#pragma once

#include <cstdint>

constexpr int32_t VERIFIER_BLOCK_SIZE = 400;
constexpr int32_t VERIFIER_SALT_SIZE = 16;
constexpr int32_t VERIFIER_PASSWORD_LENGTH = 10;

// Computes the block for the 10 password characters at password (no
// terminator needed) into out[0..399]. Returns 0, or -1 after printing
// exactly one failure message on standard output; out is written only on
// success.
[[nodiscard]] int32_t make_verifier_block(const char* password, uint8_t* out);

// Writes text to standard output as it stands, with no line end.
void print_message(const char* text);
