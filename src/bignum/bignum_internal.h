// SPDX-License-Identifier: MIT
// Helpers shared by the bignum sources; not part of the subsystem's interface.
#pragma once

#include <cstdint>

#include "bignum/bignum.h"

namespace bignum_detail {

// Full scan: index of the highest non-zero limb, or -1 for zero and for the
// empty number. Index 0 is tested like every other.
inline int32_t top_index_full(const BigNum* x) {
    int32_t i = x->limb_count - 1;
    while (i >= 0 && x->limbs[i] == 0) --i;
    return i;
}

// Short scan: as the full scan, but index 0 is never tested, so a number
// with at least one limb yields at least 0; the empty number yields -1.
inline int32_t top_index_short(const BigNum* x) {
    int32_t i = x->limb_count - 1;
    while (i > 0 && x->limbs[i] == 0) --i;
    return i;
}

// The number of significant bits of |x| in 64 bits: up to 32 * INT32_MAX,
// which int32_t cannot hold once x has more than 2^26 limbs.
inline int64_t bit_length64(const BigNum* x) {
    const int32_t i = top_index_short(x);
    if (i < 0) return 0;
    int32_t j = 31;
    while (j >= 0 && ((x->limbs[i] >> j) & 1u) == 0) --j;
    return 32 * static_cast<int64_t>(i) + j + 1;
}

// A read-only one-limb number holding the magnitude of z with z's sign (+1
// for 0). The limb lives in the object, so the constant must not be copied
// or moved while an operation reads it; it is never grown or freed.
struct OneLimb {
    uint32_t limb;
    BigNum n;
    explicit OneLimb(int32_t z)
        : limb(z < 0 ? static_cast<uint32_t>(0u - static_cast<uint32_t>(z))
                     : static_cast<uint32_t>(z)),
          n{z < 0 ? -1 : 1, 1, &limb} {}
    // An unsigned digit, sign +1 (the division's quotient digits).
    static OneLimb digit(uint32_t q) { return OneLimb(q, 0); }
    OneLimb(const OneLimb&) = delete;
    OneLimb& operator=(const OneLimb&) = delete;

   private:
    OneLimb(uint32_t q, int) : limb(q), n{1, 1, &limb} {}
};

// bignum_exp_mod's modulus must be positive and odd (a zero or empty one is
// even).
inline bool bad_modulus(const BigNum* n) {
    return bignum_cmp_int(n, 0) < 0 || n->limb_count == 0 || (n->limbs[0] & 1u) == 0;
}

// The exponentiation's window size for an exponent of the given bit length.
// A window of 2 bits is never chosen.
inline int32_t window_size(int32_t bits) {
    if (bits >= 672) return 6;
    if (bits >= 240) return 5;
    if (bits >= 80) return 4;
    if (bits >= 24) return 3;
    return 1;
}

// The left-to-right sliding-window scan of E, shared by both exponentiation
// paths so that they perform the same sequence of operations: square()
// squares X, multiply(v) multiplies X by the table entry of v. Every limb of
// E is scanned, zero top limbs included. A window opens at a 1 bit and takes
// the next w - 1 bits whatever they are, so its value lies in 2^(w-1) ..
// 2^w - 1, a filled entry; a window cut short by the end of E is processed
// bit by bit with entry 1.
template <typename Square, typename Multiply>
void scan_exponent(const BigNum* e, int32_t w, Square&& square, Multiply&& multiply) {
    enum { LEADING_ZEROS, BETWEEN_WINDOWS, IN_WINDOW } state = LEADING_ZEROS;
    int32_t c = 0;
    uint32_t v = 0;
    for (int32_t limb = e->limb_count - 1; limb >= 0; --limb) {
        for (int32_t bit = 31; bit >= 0; --bit) {
            const uint32_t eb = (e->limbs[limb] >> bit) & 1u;
            if (eb == 0 && state == LEADING_ZEROS) continue;
            if (eb == 0 && state == BETWEEN_WINDOWS) {
                square();
                continue;
            }
            state = IN_WINDOW;
            ++c;
            v |= eb << (w - c);
            if (c == w) {
                for (int32_t s = 0; s < w; ++s) square();
                multiply(v);
                state = BETWEEN_WINDOWS;
                c = 0;
                v = 0;
            }
        }
    }
    for (int32_t s = 0; s < c; ++s) {
        square();
        v <<= 1;
        if ((v & (1u << w)) != 0) multiply(1u);
    }
}

// The two implementations behind bignum_exp_mod, each a complete drop-in with
// its checks, results and failure rules; the tests run both.
//
// exp_mod_narrow: the Montgomery ladder on the 32-bit limbs themselves, with
// bignum_mont_mul and R^2 mod N from the general division. It is the path of
// targets without a 64x64 -> 128-bit product.
[[nodiscard]] int32_t exp_mod_narrow(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                                     BigNum* rr_cache);

// Whether bignum_exp_mod_comb may use comb's table for a^e mod n: a is +g,
// n's significant limbs are N's exactly, and e fits the table's columns.
inline bool comb_applies(const BigNumComb* comb, const BigNum* a, const BigNum* e,
                         const BigNum* n) {
    const int32_t limbs = 2 * comb->digits;
    if (bignum_cmp_int(n, 0) <= 0 || top_index_full(n) != limbs - 1) return false;
    for (int32_t l = 0; l < limbs; ++l) {
        if (n->limbs[l] != static_cast<uint32_t>(comb->modulus[l / 2] >> (32 * (l % 2))))
            return false;
    }
    if (a->sign < 0 || top_index_full(a) != 0 || a->limbs[0] != comb->base) return false;
    return bit_length64(e) <= static_cast<int64_t>(comb->rows) * comb->spacing;
}

// The table index of column c: bit r is exponent bit spacing * r + c (zero
// above e's limbs).
inline uint32_t comb_column(const BigNumComb* comb, const BigNum* e, int32_t c) {
    uint32_t index = 0;
    for (int32_t r = 0; r < comb->rows; ++r) {
        const int64_t bit = static_cast<int64_t>(comb->spacing) * r + c;
        const int64_t limb = bit / 32;
        if (limb < e->limb_count) index |= ((e->limbs[limb] >> (bit % 32)) & 1u) << r;
    }
    return index;
}

// The comb's scan, shared by both paths: X = the entry of the top column,
// then for each lower column a squaring and a product with its entry.
template <typename Load, typename Square, typename Multiply>
void scan_comb(const BigNumComb* comb, const BigNum* e, Load&& load, Square&& square,
               Multiply&& multiply) {
    load(comb_column(comb, e, comb->spacing - 1));
    for (int32_t c = comb->spacing - 2; c >= 0; --c) {
        square();
        multiply(comb_column(comb, e, c));
    }
}

// bignum_exp_mod_comb on the 32-bit limbs, with bignum_mont_mul (R =
// 2^(32 * 2k) is the table's R); exp_mod_narrow where the table does not apply.
[[nodiscard]] int32_t exp_mod_comb_narrow(BigNum* x, const BigNum* a, const BigNum* e,
                                          const BigNum* n, const BigNumComb* comb);

// The kernels bignum_exp_mod and bignum_exp_mod_comb run on in this build
// and on this processor, in words ("portable, 64-bit digits"), for
// benchmarks to print beside their figures.
const char* exp_mod_path_name();

}  // namespace bignum_detail

// Compilers and targets with a 64x64 -> 128-bit product run the ladder on
// 64-bit digits (bignum_wide.h). Any other takes the 32-bit path, so that no
// code runs on a target it was not tested on.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__SIZEOF_INT128__) && \
    (defined(__x86_64__) || defined(__aarch64__))
#define STATICHEX_BIGNUM_WIDE 1
#else
#define STATICHEX_BIGNUM_WIDE 0
#endif

// AVX-512 IFMA kernels (bignum_ifma.cpp), compiled for that instruction set
// alone through target attributes and chosen at run time, on x86_64 with GCC
// or Clang. Not on Windows: MinGW's GCC does not align the stack to the 64
// bytes that spills of 512-bit registers need (GCC bug 54412), and
// STATICHEX_IFMA=OFF leaves them out of any build.
#if STATICHEX_BIGNUM_WIDE && defined(__x86_64__) && !defined(_WIN32) && !defined(STATICHEX_NO_IFMA)
#define STATICHEX_BIGNUM_IFMA 1
#else
#define STATICHEX_BIGNUM_IFMA 0
#endif
