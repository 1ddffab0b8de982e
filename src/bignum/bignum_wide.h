// SPDX-License-Identifier: MIT
// The exponentiation on 64-bit digits, for compilers and targets with a
// 64x64 -> 128-bit product (STATICHEX_BIGNUM_WIDE in bignum_internal.h).
//
// It computes exactly what the 32-bit Montgomery ladder computes, with the
// same window sizes and the same scan of the exponent: the operands' limbs
// are copied pairwise into 64-bit digits (an odd limb count padded with a
// zero limb), the ladder runs with R = 2^(64k) for k = ceil(n / 2) digits,
// and the result is copied back into the 32-bit limbs. Squarings, five in six
// of the ladder's products, have a kernel of their own that forms each cross
// product once. R^2 mod N comes from modular doublings and Montgomery
// squarings instead of a long division.
//
// Not part of the subsystem's interface: bignum_exp_mod is. The tests and
// benchmarks reach the kernels here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "platform/platform.h"

#if STATICHEX_BIGNUM_WIDE

namespace bignum_wide {

using Digit = uint64_t;
__extension__ typedef unsigned __int128 Wide;

// r = r + carry*R - n if that is not negative, else r, for k-digit r and n,
// R = 2^(64k) and carry 0 or 1: both candidates are formed (r - n into diff,
// k digits, overwritten) and a mask selects one, so the choice takes no
// branch. For r + carry*R below 2n the result is below n, and it is below R
// in any case. Always inlined, so that a caller's compile-time k reaches the
// loops. The last step of the Montgomery kernels and of the modular
// doubling in mont_pow2.
inline __attribute__((always_inline)) void subtract_if_at_least(Digit* r, Digit carry,
                                                                const Digit* n, int32_t k,
                                                                Digit* diff) {
    Digit borrow = 0;
    for (int32_t j = 0; j < k; ++j) {
        const Wide d = static_cast<Wide>(r[j]) - n[j] - borrow;
        diff[j] = static_cast<Digit>(d);
        borrow = static_cast<Digit>(d >> 64) & 1;
    }
    // r + carry*R >= n: the carry digit, or no borrow out of r - n.
    const Digit at_least_n = carry | (borrow ^ 1);
    const Digit take = 0 - at_least_n;
    for (int32_t j = 0; j < k; ++j) r[j] = (diff[j] & take) | (r[j] & ~take);
}

// An exponentiation's 64-bit work arrays in one heap block, zeroed when
// allocated and wiped before it is released: they hold powers of the base
// and so values derived from the exponent.
class DigitBlock {
   public:
    DigitBlock() = default;
    ~DigitBlock() {
        if (digits_ != nullptr) {
            secure_wipe(digits_, count_ * sizeof(Digit));
            platform_release(digits_);
        }
    }
    DigitBlock(const DigitBlock&) = delete;
    DigitBlock& operator=(const DigitBlock&) = delete;

    [[nodiscard]] bool allocate(size_t count) {
        digits_ = static_cast<Digit*>(platform_alloc(count * sizeof(Digit)));
        if (digits_ == nullptr) return false;
        count_ = count;
        for (size_t j = 0; j < count; ++j) digits_[j] = 0;
        return true;
    }
    Digit* at(size_t offset) const { return digits_ + offset; }

   private:
    Digit* digits_ = nullptr;
    size_t count_ = 0;
};

// -n0^-1 mod 2^64 for an odd n0 (not checked).
Digit mont_setup(Digit n0);

// Montgomery product on k-digit arrays, R = 2^(64k): r = a*b*R^-1 mod n.
// Requires n odd with k digits (its top digits may be zero), mm =
// mont_setup(n[0]), a and b below R. The result is below R, and below n
// whenever a*b < n*R (so when a or b is below n). r may be a, b or both;
// scratch holds k digits, overwritten, and must not overlap the others.
void mont_mul(Digit* r, const Digit* a, const Digit* b, const Digit* n, Digit mm, int32_t k,
              Digit* scratch);

// Montgomery square, r = a*a*R^-1 mod n, with mont_mul's requirements and
// result (r may be a), except that scratch holds 2k digits.
void mont_sqr(Digit* r, const Digit* a, const Digit* n, Digit mm, int32_t k, Digit* scratch);

// d = the value of the first `limbs` limbs of x (fewer when x has fewer), in
// k digits: limb 2j is the low half of digit j, limb 2j + 1 its high half.
void load(Digit* d, const BigNum* x, int32_t limbs, int32_t k);

// v = 2^(64k + j) mod n for odd n of k digits (top digits may be zero),
// mm = mont_setup(n[0]): the Montgomery form of 2^j for R = 2^(64k). R mod
// n comes from doubling the highest power of two below n up to 2^(64k);
// then j's bits from the top, its leading bits (below 64) as doublings and
// each further bit as a Montgomery squaring, which doubles the exponent,
// and a doubling when the bit is set. R^2 mod n for the 3072-bit group: one
// doubling to R, 48 more, and six squarings. scratch holds 2k digits.
void mont_pow2(Digit* v, uint64_t j, const Digit* n, Digit mm, int32_t k, Digit* scratch);

#if STATICHEX_BIGNUM_ADX
// Tests and benchmarks only: false makes mont_mul and mont_sqr take the
// portable kernels for the rest of the process; true gives the choice back
// to the processor (the 48-digit mulx/adcx/adox kernel where CPUID shows
// BMI2 and ADX).
void set_adx_enabled(bool enabled);
// Whether mont_mul and mont_sqr run the mulx/adcx/adox kernel at 48 digits.
bool adx_kernel_usable();
#endif

// bignum_exp_mod on 64-bit digits, with its results, limb counts, cache rules
// and failure rules. Its 64-bit work arrays come from one heap block that is
// wiped before it is released, on every path.
[[nodiscard]] int32_t exp_mod_wide(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                                   BigNum* rr_cache);

// bignum_exp_mod_comb on 64-bit digits, passing the table's entries to
// mont_mul in place; exp_mod_wide where the table does not apply.
[[nodiscard]] int32_t exp_mod_comb_wide(BigNum* x, const BigNum* a, const BigNum* e,
                                        const BigNum* n, const BigNumComb* comb);

}  // namespace bignum_wide

#endif

#if STATICHEX_BIGNUM_IFMA

namespace bignum_ifma {

// Whether the processor and the operating system run AVX-512F with IFMA
// (CPUID leaf 7, and XGETBV showing the ZMM and mask state enabled), unless
// set_enabled(false) turned the kernels off. The answer is kept in one
// relaxed atomic that every writer sets to the same value.
bool usable();

// The decision usable() makes from CPUID leaf 1's ECX, the highest basic
// leaf, leaf 7's EBX and XCR0 (0 when OSXSAVE is clear): OSXSAVE, AVX512F
// and AVX512IFMA set, and the SSE, AVX, mask and ZMM state enabled.
bool features_allow_ifma(uint32_t leaf1_ecx, uint32_t max_leaf, uint32_t leaf7_ebx, uint32_t xcr0);

// Tests and benchmarks only: false makes every later call in the process take
// the portable kernels; true gives the choice back to the processor.
void set_enabled(bool enabled);

// bignum_exp_mod with the IFMA kernels: the same window sizes and scan of the
// exponent over almost-Montgomery products in 52-bit digits, results
// identical to the portable paths'. The caller has checked usable(). With
// an R-squared cache, or a modulus outside 512 to 3326 bits, this is
// exp_mod_wide. The digit block is wiped before release.
[[nodiscard]] int32_t exp_mod_ifma(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                                   BigNum* rr_cache);

// bignum_exp_mod_comb with the IFMA kernels, over the table's IFMA form:
// results identical to the portable path's. The caller has checked usable();
// exp_mod_ifma where the table or its IFMA form does not apply. The
// digit block (X, the scratch of each product) is wiped before release.
[[nodiscard]] int32_t exp_mod_comb_ifma(BigNum* x, const BigNum* a, const BigNum* e,
                                        const BigNum* n, const BigNumComb* comb);

}  // namespace bignum_ifma

#endif
