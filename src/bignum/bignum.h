// SPDX-License-Identifier: MIT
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
// Timing: the exponentiations (bignum_exp_mod, bignum_exp_mod_comb) run in
// constant time in the exponent: the same sequence of squarings, products
// and table reads for every exponent of a limb count, table entries read
// whole and chosen by masks, the final subtraction of each Montgomery
// product masked (bignum_internal.h). The other operations (division,
// comparison, the conversions) are not constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct BigNum {
    int32_t sign;        // +1 or -1
    int32_t limb_count;  // limbs in the array
    uint32_t* limbs;     // null when limb_count is 0
};
static_assert(offsetof(BigNum, sign) == 0);
static_assert(offsetof(BigNum, limb_count) == sizeof(int32_t));
static_assert(offsetof(BigNum, limbs) == 2 * sizeof(int32_t));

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

// Several numbers at once: bignum_init(&a, &b, &c). The list ends at its last
// argument or at the first null entry, whichever comes first; a literal
// nullptr may end it (bignum_free(&a, &b, nullptr)).
template <typename... More>
void bignum_init(BigNum* x, BigNum* y, More... more) {
    static_assert((std::is_convertible_v<More, BigNum*> && ...), "a list of BigNum pointers");
    bignum_init(x);
    if (x != nullptr) bignum_init(y, more...);
}
template <typename... More>
void bignum_free(BigNum* x, BigNum* y, More... more) {
    static_assert((std::is_convertible_v<More, BigNum*> && ...), "a list of BigNum pointers");
    bignum_free(x);
    if (x != nullptr) bignum_free(y, more...);
}

// Gives x at least n limbs. When it has fewer, the array is replaced by one
// of exactly n limbs holding the same value (the new limbs zero), and the old
// array is zeroed and released. n <= limb_count (n negative included) is a
// no-op. Returns BIGNUM_OK, or BIGNUM_OUT_OF_MEMORY with x unchanged.
[[nodiscard]] int32_t bignum_grow(BigNum* x, int32_t n);

// x = y, sign included. x keeps a larger limb count (its upper limbs become
// zero); otherwise it grows to y's limbs up to the highest non-zero one (at
// least one when y has limbs, none for an empty y). x may be y (no-op).
// BIGNUM_OUT_OF_MEMORY may leave x with y's sign and its old limbs.
[[nodiscard]] int32_t bignum_copy(BigNum* x, const BigNum* y);

// x = z, at least one limb, all upper limbs zero; INT32_MIN gives the limb
// 0x80000000 with sign -1. Returns BIGNUM_OK or BIGNUM_OUT_OF_MEMORY.
[[nodiscard]] int32_t bignum_set_int(BigNum* x, int32_t z);

// x = the unsigned big-endian value of buf[0..len-1], sign +1, with at least
// one limb and at least (len - leading zero bytes + 3) / 4. len <= 0 reads
// nothing and gives zero. Returns BIGNUM_OK or BIGNUM_OUT_OF_MEMORY.
[[nodiscard]] int32_t bignum_from_bytes(BigNum* x, const uint8_t* buf, int32_t len);

// x = the unsigned big-endian value of buf[0..len-1], sign +1, in exactly
// max(1, (len + 3) / 4) limbs whatever the bytes: every byte is read the
// same way, so that neither the time nor the limb count shows how many
// leading zero bytes a secret has. len <= 0 gives zero in one limb. Returns
// BIGNUM_OK or BIGNUM_OUT_OF_MEMORY (x then unchanged).
[[nodiscard]] int32_t bignum_from_bytes_fixed(BigNum* x, const uint8_t* buf, int32_t len);

// The number of significant bits of |x|: 0 for zero and the empty number.
// A number of 2^31 bits or more (over 2^26 limbs) gives INT32_MAX.
int32_t bignum_bit_length(const BigNum* x);

// x = x * 2^count. x grows, to exactly the limbs the shifted value needs,
// only when its limbs cannot hold it. A count <= 0 leaves x unchanged.
// Returns BIGNUM_OK or BIGNUM_OUT_OF_MEMORY (x then unchanged), also when the
// shifted value would need more than INT32_MAX limbs.
[[nodiscard]] int32_t bignum_shift_left(BigNum* x, int32_t count);

// |x| = floor(|x| / 2^count); the sign and the limb count stay. A count <= 0
// leaves x unchanged. Always returns BIGNUM_OK.
int32_t bignum_shift_right(BigNum* x, int32_t count);

// -1, 0 or 1 as |x| is below, equal to or above |y|.
int32_t bignum_cmp_abs(const BigNum* x, const BigNum* y);
// -1, 0 or 1 as x is below, equal to or above y; a zero of either sign is 0.
int32_t bignum_cmp(const BigNum* x, const BigNum* y);
// bignum_cmp of x against the integer z.
int32_t bignum_cmp_int(const BigNum* x, int32_t z);

// |x| = |a| + |b|. The sign of x is not written: x keeps a's sign when it is
// a copy of a, or its own when x is a or b. x may be a, b or both.
// BIGNUM_OUT_OF_MEMORY leaves x a valid number of unspecified value.
[[nodiscard]] int32_t bignum_add_abs(BigNum* x, const BigNum* a, const BigNum* b);

// |x| = |a| - |b|. As in bignum_add_abs the sign is not written: x keeps
// a's sign when it is a copy of a, or its own when x is a. Any aliasing is
// allowed. BIGNUM_NEGATIVE_RESULT when |a| < |b|, with x untouched;
// BIGNUM_OUT_OF_MEMORY leaves x valid, of unspecified value.
[[nodiscard]] int32_t bignum_sub_abs(BigNum* x, const BigNum* a, const BigNum* b);

// x = a + b and x = a - b. Any aliasing is allowed. A zero result takes the
// sign of a when the magnitudes cancel (-5 + 5 is a zero with sign -1). The
// sign is written only on success; BIGNUM_OUT_OF_MEMORY leaves x valid.
[[nodiscard]] int32_t bignum_add(BigNum* x, const BigNum* a, const BigNum* b);
[[nodiscard]] int32_t bignum_sub(BigNum* x, const BigNum* a, const BigNum* b);
// x = a + b for a 32-bit b; as bignum_add.
[[nodiscard]] int32_t bignum_add_int(BigNum* x, const BigNum* a, int32_t b);

// d = d - s over limb arrays: n limbs of s, the borrow rippling up d beyond
// n until it dies. The caller guarantees d >= s as numbers, so the borrow
// stays inside d. n <= 0 does nothing.
void bignum_sub_limbs(int32_t n, const uint32_t* s, uint32_t* d);

// d = d + s*b over limb arrays: n limbs of s; d[n] is always written and the
// carry ripples on above it until it dies, so the caller gives d room for the
// sum. s and d must not overlap. Cannot fail.
void bignum_mul_add_limbs(int32_t n, const uint32_t* s, uint32_t* d, uint32_t b);

// x = a * b, sign a.sign * b.sign (so (-3) * 0 is a zero with sign -1). x
// gets at least i + j limbs (and at least one) for operands of i and j
// significant limbs, exactly that many when it had fewer. x may be a, b or
// both (copies are taken). BIGNUM_OUT_OF_MEMORY, also when i + j exceeds
// INT32_MAX, leaves x valid, of unspecified value.
[[nodiscard]] int32_t bignum_mul(BigNum* x, const BigNum* a, const BigNum* b);

// r = the remainder of a / b, truncated towards zero: sign(a) * (|a| mod |b|),
// with a zero remainder of sign +1; b's sign plays no part. When |a| < |b|,
// r is an exact copy of a. r may be null (nothing stored), a or b.
// BIGNUM_DIVIDE_BY_ZERO for a zero or empty b, r untouched;
// BIGNUM_OUT_OF_MEMORY (also for an a of more than INT32_MAX / 32 - 2 limbs,
// whose shifts would leave the int32 range) leaves r valid, of unspecified
// value. All work numbers are zeroed and released on every path.
// Timing: the digit estimates and corrections depend on the values.
[[nodiscard]] int32_t bignum_div(BigNum* r, const BigNum* a, const BigNum* b);

// r = a mod |b|, 0 <= r < |b| (a negative b reduces by its magnitude). r may
// be a; it must not be b. Results as bignum_div.
[[nodiscard]] int32_t bignum_mod(BigNum* r, const BigNum* a, const BigNum* b);

// mm = -n[0]^-1 mod 2^32 for the odd lowest limb of n (not checked).
uint32_t bignum_mont_setup(const BigNum* n);

// Montgomery product, with k = n.limb_count and R = 2^(32k):
// a = a * b * R^-1 mod n. Requires n odd, mm = bignum_mont_setup(n), a and b
// below n, a with at least k + 1 limbs (limbs 0..k-1 read, 0..k written), b
// with at least one limb, t with at least 2k + 2 limbs (scratch, overwritten).
// a may be b; neither may be n or t. Signs are not read or written. The
// result is below n. Constant time: every loop runs its full length and the
// final subtraction is kept or dropped by a mask. On x86 a t of more limbs
// (bignum_detail::mont_mul_scratch_limbs) lets the SSE2 or AVX2 kernel run
// where the processor has it and on 32-bit x86 (bignum_x86.h), with the
// same result and the same constant time.
void bignum_mont_mul(BigNum* a, const BigNum* b, const BigNum* n, uint32_t mm, BigNum* t);

// a = a * R^-1 mod n: bignum_mont_mul with b = 1; same requirements.
void bignum_mont_reduce(BigNum* a, const BigNum* n, uint32_t mm, BigNum* t);

// x = a^|e| mod n, 0 <= x < n, sign +1, at least n.limb_count + 1 limbs. A
// negative a is taken as its residue mod n, so the result is a^|e| mod n for
// either sign; the sign of e is ignored (its limbs are read as |e|). e = 0
// gives 1 mod n. n.limb_count counts n's zero top limbs too; every such limb
// costs work.
// rr_cache may be null. If it holds limbs, its value is taken as R^2 mod n
// for this n (R = 2^(32*n.limb_count)) without any test, and is neither
// changed nor released. If it is empty, the R^2 mod n computed here is
// handed to it and the caller frees it with bignum_free.
// x may be a; it must not be e, n or rr_cache.
// Returns BIGNUM_OK; BIGNUM_BAD_MODULUS when n is negative, zero, empty or
// even, before anything is touched; BIGNUM_OUT_OF_MEMORY (also when T's
// 2n + 2 limbs or R^2's 64n bits would leave the int32 range) with every
// temporary zeroed and released, x valid of unspecified value, and the
// cache either untouched or holding the complete R^2 mod n.
// Timing: fixed windows over all of e's limbs, each table entry read
// through a masked selection of the whole table, so the sequence of
// operations and addresses depends on e's limb count only, not on its
// value. The reduction of a base at or above n (a division) and the checks
// of n are not constant time; neither reads e.
[[nodiscard]] int32_t bignum_exp_mod(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                                     BigNum* rr_cache);

// A fixed base g and odd modulus N prepared for comb exponentiation: v
// tables of 2^h entries for rows h and row spacing a; entry j of table t
// (each k digits of 64 bits, least significant first; table t's entries
// follow table t - 1's) holds the product of g^(2^(a*(h*t + i))) over the
// set bits i of j, times R = 2^(64k), mod N. Exponent bit a*(h*t + i) + c
// then belongs to column c, table t and row i, and g^e is the product over
// the a columns of the v entries that name the column's bits, one squaring
// between columns: a - 1 squarings and a*v - 1 products for any e of up to
// h*v*a bits. Built at build time; read-only.
// The same entries may also be given for the AVX-512 IFMA kernels: 52-bit
// digits, R' = 2^(52k') for the k' digits that make R' > 4N, each entry and
// N padded with zero digits to BIGNUM_COMB_IFMA_STRIDE; null where the
// build has no such kernels.
struct BigNumComb {
    int32_t digits;                // k
    int32_t rows;                  // h
    int32_t tables;                // v
    int32_t spacing;               // a
    uint32_t base;                 // g
    uint64_t mm;                   // -N^-1 mod 2^64
    const uint64_t* modulus;       // N, k digits
    const uint64_t* entries;       // v * 2^h entries of k digits each
    int32_t ifma_digits;           // k'
    uint64_t ifma_mm;              // -N^-1 mod 2^52
    const uint64_t* ifma_modulus;  // N in 52-bit digits, or null
    const uint64_t* ifma_entries;  // v * 2^h entries times R' mod N, or null
};
constexpr int32_t BIGNUM_COMB_IFMA_STRIDE = 64;

// x = a^|e| mod n exactly as bignum_exp_mod(x, a, e, n, null) computes it,
// with its results, limb counts, aliasing and failure rules. When a is +g
// (one significant limb: 2^32 + g is not g), n's significant limbs are
// comb's N and e's limbs hold at most rows * tables * spacing bits, the
// product runs over comb's tables; otherwise this is bignum_exp_mod. The
// comb's one heap block (X, the selected entry and the products' scratch)
// is wiped before it is released.
// Timing: the comb performs the same spacing - 1 squarings and
// spacing * tables - 1 products for every exponent, and each product reads
// every entry of its table, keeping the one the column's bits name by a
// mask: neither the addresses nor the branches depend on e's bits.
[[nodiscard]] int32_t bignum_exp_mod_comb(BigNum* x, const BigNum* a, const BigNum* e,
                                          const BigNum* n, const BigNumComb* comb);

// Internal helper for operations that create temporaries: releases (with
// zeroing) on every path out of the scope. Never a field of a public struct.
struct ScopedBigNum {
    BigNum n;
    ScopedBigNum() { bignum_init(&n); }
    ~ScopedBigNum() { bignum_free(&n); }
    ScopedBigNum(const ScopedBigNum&) = delete;
    ScopedBigNum& operator=(const ScopedBigNum&) = delete;
};
