// SPDX-License-Identifier: MIT
// The 400-byte verifier block of a formatted setup code: a fresh random
// 16-byte salt, then the SRP-6a verifier of "Pair-Setup" and the setup code
// in the built-in 3072-bit group, 384 bytes big-endian.
#pragma once

#include <cstdint>

constexpr int32_t VERIFIER_BLOCK_SIZE = 400;
constexpr int32_t VERIFIER_SALT_SIZE = 16;
constexpr int32_t VERIFIER_PASSWORD_LENGTH = 10;

// The SRP identity I of every verifier: the 10 bytes "Pair-Setup", with no
// terminator (it is hashed as it stands).
inline constexpr uint8_t VERIFIER_IDENTITY[] = {'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};
constexpr int32_t VERIFIER_IDENTITY_LENGTH = 10;
static_assert(sizeof VERIFIER_IDENTITY == VERIFIER_IDENTITY_LENGTH);

// Computes the block for the 10 password characters at password (no
// terminator needed; MUST be readable for 10 bytes) into out[0..399] (MUST
// be writable for 400 bytes):
//   out[0..15]   salt s: four 32-bit draws of the secure random source, each
//                filling four bytes least significant first
//   out[16..399] v = g^x mod N, x = H(s | H("Pair-Setup" | ":" | password)),
//                SHA-512, N and g = 5 the built-in group, big-endian with
//                leading zero bytes
// Returns 0, or -1 after printing exactly one of these on standard output
// (no line end): "Failed to allocate SRP!" (context creation),
// "Failed to set SRP user name!" (identity), "Failed to set SRP params!"
// (salt drawing, including a failing random source, or the group),
// "Failed to set SRP auth password!" (the verifier computation). out is
// written only on success; on failure it is unchanged. Nothing else is
// printed, and the salt and password are wiped from all working memory.
[[nodiscard]] int32_t make_verifier_block(const char* password, uint8_t* out);

// Writes text to standard output as it stands (never as a format), with no
// line end, and flushes it. Null is ignored.
void print_message(const char* text);
