// Signed multi-precision integers of 32-bit limbs, least significant first,
// up to Montgomery modular exponentiation.
//
// A BigNum owns its limb array, which comes from the platform heap with
// exactly limb_count limbs, only ever grows, and is overwritten with zeros
// before it is released (by bignum_free, and when growth replaces it). The
// array may carry zero limbs at the top; operations find the significant
// length by scanning down from the top. The empty state (sign +1, 0 limbs,
// null) is zero and a valid operand everywhere. A zero may carry sign -1;
// every comparison treats it as zero.
//
// Timing: the exponentiation's sliding window reveals the exponent's bit
// pattern through its sequence of squarings and multiplications; only the
// final subtraction of the Montgomery product is balanced.
#pragma once

#include <cstdint>

struct BigNum {
    int32_t sign;        // +1 or -1
    int32_t limb_count;  // limbs in the array
    uint32_t* limbs;     // null when limb_count is 0
};

enum : int32_t {
    BIGNUM_OK = 0,
    BIGNUM_OUT_OF_MEMORY = 1,
    BIGNUM_BAD_MODULUS = -4,
    BIGNUM_NEGATIVE_RESULT = -10,
    BIGNUM_DIVIDE_BY_ZERO = -12,
};

// Puts x into the empty state (no release). A null x is ignored.
void bignum_init(BigNum* x);
// Zeroes x's limbs, releases them and puts x into the empty state. Freeing an
// empty number is harmless, so a number may be freed twice. Null is ignored.
void bignum_free(BigNum* x);

// Several numbers at once; a null entry ends the list early.
template <typename... More>
void bignum_init(BigNum* x, BigNum* y, More*... more) {
    bignum_init(x);
    if (x != nullptr) bignum_init(y, more...);
}
template <typename... More>
void bignum_free(BigNum* x, BigNum* y, More*... more) {
    bignum_free(x);
    if (x != nullptr) bignum_free(y, more...);
}

[[nodiscard]] int32_t bignum_grow(BigNum* x, int32_t n);
[[nodiscard]] int32_t bignum_copy(BigNum* x, const BigNum* y);
[[nodiscard]] int32_t bignum_set_int(BigNum* x, int32_t z);
[[nodiscard]] int32_t bignum_from_bytes(BigNum* x, const uint8_t* buf, int32_t len);
int32_t bignum_bit_length(const BigNum* x);
[[nodiscard]] int32_t bignum_shift_left(BigNum* x, int32_t count);
int32_t bignum_shift_right(BigNum* x, int32_t count);
int32_t bignum_cmp_abs(const BigNum* x, const BigNum* y);
int32_t bignum_cmp(const BigNum* x, const BigNum* y);
int32_t bignum_cmp_int(const BigNum* x, int32_t z);
[[nodiscard]] int32_t bignum_add_abs(BigNum* x, const BigNum* a, const BigNum* b);
[[nodiscard]] int32_t bignum_sub_abs(BigNum* x, const BigNum* a, const BigNum* b);
[[nodiscard]] int32_t bignum_add(BigNum* x, const BigNum* a, const BigNum* b);
[[nodiscard]] int32_t bignum_sub(BigNum* x, const BigNum* a, const BigNum* b);
[[nodiscard]] int32_t bignum_add_int(BigNum* x, const BigNum* a, int32_t b);
void bignum_sub_limbs(int32_t n, const uint32_t* s, uint32_t* d);

void bignum_mul_add_limbs(int32_t n, const uint32_t* s, uint32_t* d, uint32_t b);
[[nodiscard]] int32_t bignum_mul(BigNum* x, const BigNum* a, const BigNum* b);
[[nodiscard]] int32_t bignum_div(BigNum* r, const BigNum* a, const BigNum* b);
[[nodiscard]] int32_t bignum_mod(BigNum* r, const BigNum* a, const BigNum* b);

uint32_t bignum_mont_setup(const BigNum* n);
void bignum_mont_mul(BigNum* a, const BigNum* b, const BigNum* n, uint32_t mm, BigNum* t);
void bignum_mont_reduce(BigNum* a, const BigNum* n, uint32_t mm, BigNum* t);
[[nodiscard]] int32_t bignum_exp_mod(BigNum* x, const BigNum* a, const BigNum* e,
                                     const BigNum* n, BigNum* rr_cache);

// Internal helper for operations that create temporaries: releases (with
// zeroing) on every path out of the scope. Never a field of a public struct.
struct ScopedBigNum {
    BigNum n;
    ScopedBigNum() { bignum_init(&n); }
    ~ScopedBigNum() { bignum_free(&n); }
    ScopedBigNum(const ScopedBigNum&) = delete;
    ScopedBigNum& operator=(const ScopedBigNum&) = delete;
};
