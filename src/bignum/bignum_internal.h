// SPDX-License-Identifier: MIT
// Helpers shared by the bignum sources; not part of the subsystem's interface.
#pragma once

#include <cstddef>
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

// Constant time. The exponentiations below never branch on a bit of the
// exponent nor form an address from one: every decision that depends on
// the exponent's value is an all-ones or all-zero mask, and a table entry
// named by exponent bits is read by reading every entry of the table and
// keeping the one its mask selects. What the exponent may decide is only
// what is public anyway: its limb count (a fixed size for each secret the
// library makes), the modulus and the base's size.
//
// The empty assembler statement makes v opaque to the optimiser, so that a
// mask computed arithmetically is not turned back into a comparison and a
// branch.
inline uint64_t value_barrier(uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(v));
#endif
    return v;
}
inline uint32_t value_barrier(uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

// All ones when a == b, else zero, without a branch: for a ^ b below 2^32,
// (a ^ b) - 1 wraps to set the top bit of 64 only when a ^ b is zero.
inline uint64_t mask_equal(uint32_t a, uint32_t b) {
    const uint64_t d = static_cast<uint64_t>(a ^ b);
    return value_barrier(0 - ((d - 1) >> 63));
}

// Test builds that record the table reads (STATICHEX_CT_RECORD) call this
// with each selection's table and the entry count it read; see
// tests/bignum/ct_record_test.cpp. No other build has the hook.
#if defined(STATICHEX_CT_RECORD)
void ct_record(char kind, const void* address, uint64_t size);
#define BIGNUM_CT_RECORD(kind, address, size) ::bignum_detail::ct_record(kind, address, size)
#else
#define BIGNUM_CT_RECORD(kind, address, size) ((void)0)
#endif

// out[0 .. digits) = entry `index` of a table of `count` entries, `stride`
// digits apart: every digit of every entry is read and masked, so neither
// the addresses nor the branches depend on index. The masks are made once
// for up to 256 entries at a time; then each run of 16 output digits is
// gathered over those entries in an accumulator that the compiler keeps in
// vector registers (a whole entry's accumulator would not fit them and
// would go through memory for every entry).
template <typename Digit>
inline void select_entry(Digit* out, const Digit* table, uint32_t count, size_t stride,
                         size_t digits, uint32_t index) {
    BIGNUM_CT_RECORD('s', table, static_cast<uint64_t>(count) * stride);
    constexpr uint32_t kBatch = 256;
    constexpr size_t kRun = 16;
    Digit masks[kBatch];
    for (size_t d = 0; d < digits; ++d) out[d] = 0;
    for (uint32_t first = 0; first < count; first += kBatch) {
        const uint32_t n = count - first < kBatch ? count - first : kBatch;
        for (uint32_t j = 0; j < n; ++j)
            masks[j] = static_cast<Digit>(mask_equal(first + j, index));
        const Digit* batch = table + stride * first;
        const size_t whole = digits - digits % kRun;
        for (size_t d = 0; d < whole; d += kRun) {
            Digit acc[kRun];
            for (size_t i = 0; i < kRun; ++i) acc[i] = out[d + i];
            const Digit* entry = batch + d;
            for (uint32_t j = 0; j < n; ++j, entry += stride) {
                const Digit m = masks[j];
                for (size_t i = 0; i < kRun; ++i) acc[i] |= entry[i] & m;
            }
            for (size_t i = 0; i < kRun; ++i) out[d + i] = acc[i];
        }
        for (size_t d = whole; d < digits; ++d) {
            Digit acc = out[d];
            for (uint32_t j = 0; j < n; ++j) acc |= batch[stride * j + d] & masks[j];
            out[d] = acc;
        }
    }
}

// The fixed window's size for an exponent of `bits` bits: the w that
// minimises the cost of the windows (a product and a selection over 2^w
// entries, each entry's read costing about 1/256 of a product at the
// group's size) and of the table's 2^w - 2 products. Widths 1 to 6.
inline int32_t window_size(int64_t bits) {
    int32_t best = 1;
    int64_t best_cost = INT64_MAX;
    for (int32_t w = 1; w <= 6; ++w) {
        const int64_t windows = (bits + w - 1) / w;
        const int64_t cost = windows * (256 + (int64_t{1} << w)) + 256 * ((int64_t{1} << w) - 2);
        if (cost < best_cost) {
            best = w;
            best_cost = cost;
        }
    }
    return best;
}

// Bits low .. low + w - 1 of E (w <= 6, low + w within E's limbs).
inline uint32_t window_bits(const BigNum* e, int64_t low, int32_t w) {
    const auto limb = static_cast<int32_t>(low / 32);
    const auto offset = static_cast<int32_t>(low % 32);
    uint64_t v = e->limbs[limb] >> offset;
    if (limb + 1 < e->limb_count) v |= static_cast<uint64_t>(e->limbs[limb + 1]) << (32 - offset);
    return static_cast<uint32_t>(v) & ((1u << w) - 1);
}

// The fixed-window scan of E, shared by every exponentiation path so that
// all perform the same sequence: all 32 * limb_count bits of E, zero top
// limbs included, in windows of w bits from the top (the top window the
// remainder), each window one load or product of the table entry its bits
// name, w squarings between windows. load(v) sets X to entry v, square()
// squares X, multiply(v) multiplies X by entry v; entry 0 is 1. The same
// calls in the same order for every E of a limb count, whatever its bits.
template <typename Load, typename Square, typename Multiply>
void scan_exponent(const BigNum* e, int32_t w, Load&& load, Square&& square, Multiply&& multiply) {
    const int64_t bits = 32 * static_cast<int64_t>(e->limb_count);
    if (bits == 0) {
        load(0u);
        return;
    }
    const int64_t top = bits % w == 0 ? w : bits % w;
    int64_t low = bits - top;
    BIGNUM_CT_RECORD('l', nullptr, static_cast<uint64_t>(top));
    load(window_bits(e, low, static_cast<int32_t>(top)));
    while (low > 0) {
        low -= w;
        for (int32_t s = 0; s < w; ++s) {
            BIGNUM_CT_RECORD('q', nullptr, 0);
            square();
        }
        BIGNUM_CT_RECORD('m', nullptr, static_cast<uint64_t>(w));
        multiply(window_bits(e, low, w));
    }
}

// The limbs of a scratch number t with which bignum_mont_mul runs its
// fastest kernel for a modulus of nl limbs: 2 nl + 2, more where the x86
// vector kernels (bignum_x86.h) apply. Below 2^31 for nl < 2^29.
int32_t mont_mul_scratch_limbs(int32_t nl);

// The two implementations behind bignum_exp_mod, each a complete drop-in with
// its checks, results and failure rules; the tests run both.
//
// exp_mod_narrow: the Montgomery ladder on the 32-bit limbs themselves, with
// bignum_mont_mul and R^2 mod N from the general division. It is the path of
// targets without a 64x64 -> 128-bit product.
[[nodiscard]] int32_t exp_mod_narrow(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                                     BigNum* rr_cache);

// Whether bignum_exp_mod_comb may use comb's table for a^e mod n: a is +g,
// n's significant limbs are N's exactly, and e's limbs fit the table's
// columns. The limb count, not the value, decides, so that the choice says
// nothing of a secret exponent's bits.
inline bool comb_applies(const BigNumComb* comb, const BigNum* a, const BigNum* e,
                         const BigNum* n) {
    const int32_t limbs = 2 * comb->digits;
    if (bignum_cmp_int(n, 0) <= 0 || top_index_full(n) != limbs - 1) return false;
    for (int32_t l = 0; l < limbs; ++l) {
        if (n->limbs[l] != static_cast<uint32_t>(comb->modulus[l / 2] >> (32 * (l % 2))))
            return false;
    }
    if (a->sign < 0 || top_index_full(a) != 0 || a->limbs[0] != comb->base) return false;
    return 32 * static_cast<int64_t>(e->limb_count) <=
           static_cast<int64_t>(comb->rows) * comb->tables * comb->spacing;
}

// The index into table t of column c: bit r is exponent bit
// spacing * (rows * t + r) + c (zero above e's limbs).
inline uint32_t comb_column(const BigNumComb* comb, const BigNum* e, int32_t t, int32_t c) {
    uint32_t index = 0;
    for (int32_t r = 0; r < comb->rows; ++r) {
        const int64_t bit = static_cast<int64_t>(comb->spacing) * (comb->rows * t + r) + c;
        const int64_t limb = bit / 32;
        if (limb < e->limb_count) index |= ((e->limbs[limb] >> (bit % 32)) & 1u) << r;
    }
    return index;
}

// The comb's scan, shared by every path: X = table 0's entry of the top
// column times the other tables' entries of it, then for each lower column
// a squaring and one product per table. load(j) and multiply(t, j) read
// entry j of table t by select_entry. The same sequence for every exponent.
template <typename Load, typename Square, typename Multiply>
void scan_comb(const BigNumComb* comb, const BigNum* e, Load&& load, Square&& square,
               Multiply&& multiply) {
    BIGNUM_CT_RECORD('L', nullptr, 0);
    load(comb_column(comb, e, 0, comb->spacing - 1));
    for (int32_t t = 1; t < comb->tables; ++t) {
        BIGNUM_CT_RECORD('M', nullptr, static_cast<uint64_t>(t));
        multiply(t, comb_column(comb, e, t, comb->spacing - 1));
    }
    for (int32_t c = comb->spacing - 2; c >= 0; --c) {
        BIGNUM_CT_RECORD('Q', nullptr, 0);
        square();
        for (int32_t t = 0; t < comb->tables; ++t) {
            BIGNUM_CT_RECORD('M', nullptr, static_cast<uint64_t>(t));
            multiply(t, comb_column(comb, e, t, c));
        }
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

// The 48-digit Montgomery kernel in mulx/adcx/adox (bignum_wide_mont.cpp),
// chosen at run time from CPUID, on x86_64 with GCC or Clang (inline
// assembly in their syntax). STATICHEX_NO_ADX leaves it out.
#if STATICHEX_BIGNUM_WIDE && defined(__x86_64__) && !defined(STATICHEX_NO_ADX)
#define STATICHEX_BIGNUM_ADX 1
#else
#define STATICHEX_BIGNUM_ADX 0
#endif

// AVX-512 IFMA kernels (bignum_ifma.cpp), compiled for that instruction set
// alone through target attributes and chosen at run time, on x86_64 with GCC
// or Clang. On Windows only where the assembler encodes aligned vector
// moves as unaligned ones (cmake/toolchain-mingw-x86_64.cmake defines
// STATICHEX_UNALIGNED_VECTOR_MOVES): MinGW's GCC does not align the stack to
// the 64 bytes that its spills of 512-bit registers assume (GCC bug 54412).
// STATICHEX_IFMA=OFF leaves them out of any build.
#if STATICHEX_BIGNUM_WIDE && defined(__x86_64__) && \
    (!defined(_WIN32) || defined(STATICHEX_UNALIGNED_VECTOR_MOVES)) && !defined(STATICHEX_NO_IFMA)
#define STATICHEX_BIGNUM_IFMA 1
#else
#define STATICHEX_BIGNUM_IFMA 0
#endif
