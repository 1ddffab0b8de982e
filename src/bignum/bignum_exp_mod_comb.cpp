// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_wide.h"
#include "bignum/bignum_x86.h"
#include "platform/platform.h"

int32_t bignum_exp_mod_comb(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                            const BigNumComb* comb) {
#if STATICHEX_BIGNUM_IFMA
    if (bignum_ifma::usable()) return bignum_ifma::exp_mod_comb_ifma(x, a, e, n, comb);
#endif
#if STATICHEX_BIGNUM_WIDE
    return bignum_wide::exp_mod_comb_wide(x, a, e, n, comb);
#else
    return bignum_detail::exp_mod_comb_narrow(x, a, e, n, comb);
#endif
}

const char* bignum_detail::exp_mod_path_name() {
#if STATICHEX_BIGNUM_IFMA
    if (bignum_ifma::usable()) return "IFMA, 52-bit digits in AVX-512 registers";
#endif
#if STATICHEX_BIGNUM_WIDE && STATICHEX_BIGNUM_X86_SIMD
    // The 64-bit paths select table entries in the processor's vector
    // registers whatever their Montgomery kernel.
    const bool avx2 = bignum_x86::wide_selection_kernel() == bignum_x86::Kernel::avx2;
#if STATICHEX_BIGNUM_ADX
    if (bignum_wide::adx_kernel_usable())
        return avx2 ? "64-bit digits, mulx/adcx/adox at 48 digits, AVX2 selections"
                    : "64-bit digits, mulx/adcx/adox at 48 digits";
#endif
    return avx2 ? "portable C++ kernels, 64-bit digits, AVX2 selections"
                : "portable, 64-bit digits";
#else
#if STATICHEX_BIGNUM_ADX
    if (bignum_wide::adx_kernel_usable()) return "64-bit digits, mulx/adcx/adox at 48 digits";
#endif
    return STATICHEX_BIGNUM_WIDE ? "portable, 64-bit digits" : "portable, 32-bit limbs";
#endif
}

namespace {

// The first `limbs` limbs of x = the k-digit array d (2k limbs), the rest of
// x's limbs zero.
void store_digits(BigNum* x, const uint64_t* d, int32_t limbs) {
    for (int32_t l = 0; l < x->limb_count; ++l) {
        x->limbs[l] = l < limbs ? static_cast<uint32_t>(d[l / 2] >> (32 * (l % 2))) : 0;
    }
}

// A wiped heap array of 64-bit digits (the narrow path has no DigitBlock:
// bignum_wide.h is compiled only where the 128-bit product is).
struct DigitBuffer {
    uint64_t* digits = nullptr;
    size_t count = 0;
    DigitBuffer() = default;
    DigitBuffer(const DigitBuffer&) = delete;
    DigitBuffer& operator=(const DigitBuffer&) = delete;
    ~DigitBuffer() {
        if (digits != nullptr) {
            secure_wipe(digits, count * sizeof(uint64_t));
            platform_release(digits);
        }
    }
    [[nodiscard]] bool allocate(size_t n) {
        digits = static_cast<uint64_t*>(platform_alloc(n * sizeof(uint64_t)));
        if (digits == nullptr) return false;
        count = n;
        return true;
    }
};

}  // namespace

int32_t bignum_detail::exp_mod_comb_narrow(BigNum* x, const BigNum* a, const BigNum* e,
                                           const BigNum* n, const BigNumComb* comb) {
    if (!comb_applies(comb, a, e, n)) return exp_mod_narrow(x, a, e, n, nullptr);
    const int32_t limbs = 2 * comb->digits;
    // N's own limb count may include zero top limbs; the products run on
    // exactly the table's, so that R is the table's.
    ScopedBigNum modulus, entry, t;
    if (int32_t rc = bignum_grow(x, n->limb_count + 1); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(&modulus.n, limbs); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(&entry.n, limbs); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(&t.n, mont_mul_scratch_limbs(limbs)); rc != BIGNUM_OK) return rc;
    store_digits(&modulus.n, comb->modulus, limbs);
    // -N^-1 mod 2^64 is -N^-1 mod 2^32 in its low half.
    const auto mm = static_cast<uint32_t>(comb->mm);
    const auto stride = static_cast<size_t>(comb->digits);
    const uint32_t count = 1u << comb->rows;
    // The selected entry's digits, wiped with their buffer.
    DigitBuffer selected;
    if (!selected.allocate(stride)) return BIGNUM_OUT_OF_MEMORY;

    // entry holds a copy of the entry a column names, X its running
    // product: both are wiped with their numbers, since they show the
    // exponent's bits.
    auto table = [&](int32_t i) { return comb->entries + stride * count * static_cast<size_t>(i); };
    auto select = [&](int32_t i, uint32_t j) {
#if STATICHEX_BIGNUM_X86_SIMD
        bignum_x86::select_entry(selected.digits, table(i), count, stride, stride, j);
#else
        select_entry(selected.digits, table(i), count, stride, stride, j);
#endif
    };
    scan_comb(
        comb, e,
        [&](uint32_t j) {
            select(0, j);
            store_digits(x, selected.digits, limbs);
        },
        [&] { bignum_mont_mul(x, x, &modulus.n, mm, &t.n); },
        [&](int32_t i, uint32_t j) {
            select(i, j);
            store_digits(&entry.n, selected.digits, limbs);
            bignum_mont_mul(x, &entry.n, &modulus.n, mm, &t.n);
        });
    bignum_mont_reduce(x, &modulus.n, mm, &t.n);
    x->sign = 1;
    return BIGNUM_OK;
}
