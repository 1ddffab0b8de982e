// SPDX-License-Identifier: MIT
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/platform.h"
#include "sha512/sha512.h"

// The first 64 bits of the fractional parts of the cube roots of the first
// eighty primes: K_t = floor(cbrt(p_t) * 2^64) mod 2^64.
constexpr uint64_t sha512_round_constants[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};
static_assert(sizeof sha512_round_constants == 80 * sizeof(uint64_t));
static_assert(sha512_round_constants[0] == 0x428a2f98d728ae22 &&
              sha512_round_constants[79] == 0x6c44198c4a475817);

// The context is shared by value inside other subsystems' state records and
// zeroed or copied as raw bytes: keep it a padding-free plain record.
static_assert(std::is_standard_layout_v<Sha512Context>);
static_assert(std::is_trivially_copyable_v<Sha512Context>);
static_assert(offsetof(Sha512Context, byte_count) == 0);
static_assert(offsetof(Sha512Context, state) == 16);
static_assert(offsetof(Sha512Context, block) == 80);
static_assert(sizeof(Sha512Context) == 208);

namespace {

// Byte by byte, so any alignment works; compilers turn this into one
// byte-swapping load where the target has one.
inline uint64_t load_be64(const uint8_t* p) {
    return (uint64_t{p[0]} << 56) | (uint64_t{p[1]} << 48) | (uint64_t{p[2]} << 40) |
           (uint64_t{p[3]} << 32) | (uint64_t{p[4]} << 24) | (uint64_t{p[5]} << 16) |
           (uint64_t{p[6]} << 8) | uint64_t{p[7]};
}

// The six functions of FIPS 180-4 section 4.1.3. Ch and Maj are written in
// the forms with one operation fewer: Ch = g ^ (e & (f ^ g)) selects f where
// e is 1 and g where it is 0; Maj = (a & b) | (c & (a | b)) is 1 where at
// least two inputs are.
inline uint64_t ch(uint64_t e, uint64_t f, uint64_t g) { return g ^ (e & (f ^ g)); }
inline uint64_t maj(uint64_t a, uint64_t b, uint64_t c) { return (a & b) | (c & (a | b)); }
inline uint64_t big_sigma0(uint64_t x) {
    return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39);
}
inline uint64_t big_sigma1(uint64_t x) {
    return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41);
}
inline uint64_t small_sigma0(uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
inline uint64_t small_sigma1(uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }

// One round with the working variables in the roles a..h it is called with.
// The standard round ends by shifting every variable one place (h = g, ...,
// b = a) and setting e = d + T1, a = T1 + T2. Instead, only the two changed
// values are written, into the variables that play d and h, and the next
// round is called with the roles rotated by one, so that after eight rounds
// each variable is back in its first role. All sums are modulo 2^64.
inline void sha512_round(uint64_t a, uint64_t b, uint64_t c, uint64_t& d, uint64_t e, uint64_t f,
                         uint64_t g, uint64_t& h, uint64_t k, uint64_t w) {
    const uint64_t t1 = h + big_sigma1(e) + ch(e, f, g) + k + w;
    const uint64_t t2 = big_sigma0(a) + maj(a, b, c);
    d += t1;
    h = t1 + t2;
}

}  // namespace

void sha512_compress(Sha512Context* context, const uint8_t* block) {
    uint64_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = load_be64(block + 8 * t);
    for (int t = 16; t < 80; ++t) {
        w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];
    }

    uint64_t a = context->state[0], b = context->state[1], c = context->state[2],
             d = context->state[3], e = context->state[4], f = context->state[5],
             g = context->state[6], h = context->state[7];
    const uint64_t* k = sha512_round_constants;
    for (int t = 0; t < 80; t += 8) {
        sha512_round(a, b, c, d, e, f, g, h, k[t + 0], w[t + 0]);
        sha512_round(h, a, b, c, d, e, f, g, k[t + 1], w[t + 1]);
        sha512_round(g, h, a, b, c, d, e, f, k[t + 2], w[t + 2]);
        sha512_round(f, g, h, a, b, c, d, e, k[t + 3], w[t + 3]);
        sha512_round(e, f, g, h, a, b, c, d, k[t + 4], w[t + 4]);
        sha512_round(d, e, f, g, h, a, b, c, k[t + 5], w[t + 5]);
        sha512_round(c, d, e, f, g, h, a, b, k[t + 6], w[t + 6]);
        sha512_round(b, c, d, e, f, g, h, a, k[t + 7], w[t + 7]);
    }

    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
    context->state[4] += e;
    context->state[5] += f;
    context->state[6] += g;
    context->state[7] += h;
    // The schedule is the block itself (W0..W15) and words derived from it:
    // for a password or key block, secret. It dies with this frame, so it is
    // wiped here rather than left for whatever runs on the stack next.
    secure_wipe(w, sizeof w);
}
