#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_wide.h"

#if STATICHEX_BIGNUM_IFMA

#include <cpuid.h>
// GCC 12's own AVX-512 intrinsics pass an "undefined" vector as the unused
// merge operand of _mm512_alignr_epi64 and _mm512_castsi512_si128, and its
// -Wmaybe-uninitialized reports that vector inside the header (GCC bug
// 105593): a false positive, silenced for this header only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace bignum_ifma {

namespace {

using bignum_wide::Digit;
using bignum_wide::DigitBlock;

// Only the functions that use the instructions are compiled for them; the
// rest of the library runs on any x86_64.
#define IFMA_TARGET __attribute__((target("avx512f,avx512ifma")))

constexpr Digit kMask52 = (Digit{1} << 52) - 1;
constexpr int32_t kRegisters = BIGNUM_COMB_IFMA_STRIDE / 8;  // eight digits per register

// 0: not asked yet, 1: portable kernels, 2: IFMA.
std::atomic<int> state{0};

bool processor_has_ifma() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if ((ebx & bit_AVX512F) == 0 || (ebx & bit_AVX512IFMA) == 0) return false;
    // XCR0: the SSE and AVX state (bits 1, 2), the mask registers and both
    // halves of the 512-bit state (bits 5 to 7) must be enabled by the OS.
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0xE6u) == 0xE6u;
}

// Almost-Montgomery product in 52-bit digits: r = a*b / R' mod N up to a
// multiple of N, R' = 2^(52k), for a, b below 2N with R' > 4N; the result is
// below 2N and its digits are normalised below 2^52. All arrays hold
// BIGNUM_COMB_IFMA_STRIDE digits, zero from k on; r may be a or b.
//
// Operand scanning, one digit b[i] per step, in eight registers of eight
// digit sums each (acc, lane j = digit j of the running sum divided by
// 2^(52i)): first the low 52 bits of a[j]*b[i] and of n[j]*m go to lane j,
// where m = lane 0 times -N^-1 mod 2^52 makes lane 0 a multiple of 2^52;
// the lanes move down by one, lane 0's quotient by 2^52 joining the new
// lane 0; then the high halves, which belong one digit up, go to the new
// lane j. The sums are not normalised in the loop: each step adds at most
// four terms below 2^52 and a carry below 2^13 to a lane, so after k <= 64
// steps a lane is below 2^61 and never overflows. The loops over the eight
// registers are unrolled (also at -O2), so that the 24 vectors of a, n and
// the sums stay in registers rather than in a stack frame.
IFMA_TARGET void amm(Digit* r, const Digit* a, const Digit* b, const Digit* n, Digit mm, int32_t k) {
    __m512i av[kRegisters], nv[kRegisters], acc[kRegisters];
#pragma GCC unroll 8
    for (int32_t j = 0; j < kRegisters; ++j) {
        av[j] = _mm512_loadu_si512(a + 8 * j);
        nv[j] = _mm512_loadu_si512(n + 8 * j);
        acc[j] = _mm512_setzero_si512();
    }
    const Digit n0 = n[0];
    const __m512i zero = _mm512_setzero_si512();
    for (int32_t i = 0; i < k; ++i) {
        const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b[i]));
#pragma GCC unroll 8
        for (int32_t j = 0; j < kRegisters; ++j) acc[j] = _mm512_madd52lo_epu64(acc[j], av[j], bi);
        const auto t0 = static_cast<Digit>(_mm_cvtsi128_si64(_mm512_castsi512_si128(acc[0])));
        const Digit m = (t0 * mm) & kMask52;
        const __m512i mv = _mm512_set1_epi64(static_cast<long long>(m));
#pragma GCC unroll 8
        for (int32_t j = 0; j < kRegisters; ++j) acc[j] = _mm512_madd52lo_epu64(acc[j], nv[j], mv);
        // Lane 0 now holds t0 + lo52(m * n0), a multiple of 2^52.
        const Digit carry = (t0 + ((m * n0) & kMask52)) >> 52;
#pragma GCC unroll 8
        for (int32_t j = 0; j + 1 < kRegisters; ++j) acc[j] = _mm512_alignr_epi64(acc[j + 1], acc[j], 1);
        acc[kRegisters - 1] = _mm512_alignr_epi64(zero, acc[kRegisters - 1], 1);
        acc[0] = _mm512_add_epi64(acc[0], _mm512_maskz_set1_epi64(1, static_cast<long long>(carry)));
#pragma GCC unroll 8
        for (int32_t j = 0; j < kRegisters; ++j) {
            acc[j] = _mm512_madd52hi_epu64(acc[j], av[j], bi);
            acc[j] = _mm512_madd52hi_epu64(acc[j], nv[j], mv);
        }
    }
#pragma GCC unroll 8
    for (int32_t j = 0; j < kRegisters; ++j) _mm512_storeu_si512(r + 8 * j, acc[j]);
    // (a*b + M*N) / R' < 4N^2/R' + N < 2N < R': the normalised digits fit
    // the k digits, and the carry out of the top one is zero.
    Digit carry = 0;
    for (int32_t j = 0; j < BIGNUM_COMB_IFMA_STRIDE; ++j) {
        const Digit d = r[j] + carry;
        r[j] = d & kMask52;
        carry = d >> 52;
    }
}

// r = r - n when r >= n, for 52-bit digits; both candidates are formed and a
// mask chooses, as in the portable final subtraction.
void subtract_if_not_below(Digit* r, const Digit* n, Digit* diff) {
    Digit borrow = 0;
    for (int32_t j = 0; j < BIGNUM_COMB_IFMA_STRIDE; ++j) {
        const Digit d = r[j] - n[j] - borrow;
        diff[j] = d & kMask52;
        borrow = d >> 63;
    }
    const Digit take = 0 - (borrow ^ 1);
    for (int32_t j = 0; j < BIGNUM_COMB_IFMA_STRIDE; ++j) r[j] = (diff[j] & take) | (r[j] & ~take);
}

}  // namespace

bool usable() {
    int s = state.load(std::memory_order_relaxed);
    if (s == 0) {
        s = processor_has_ifma() ? 2 : 1;
        state.store(s, std::memory_order_relaxed);
    }
    return s == 2;
}

void set_enabled(bool enabled) {
    state.store(enabled ? 0 : 1, std::memory_order_relaxed);
}

int32_t exp_mod_comb_ifma(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n, const BigNumComb* comb) {
    if (comb->ifma_entries == nullptr || !bignum_detail::comb_applies(comb, a, e, n)) {
        return bignum_wide::exp_mod_comb_wide(x, a, e, n, comb);
    }
    const int32_t k = comb->ifma_digits;
    if (int32_t rc = bignum_grow(x, n->limb_count + 1); rc != BIGNUM_OK) return rc;

    // X, the digit array 1 and the final subtraction's scratch: X shows the
    // exponent's bits, and the block is wiped.
    constexpr size_t stride = BIGNUM_COMB_IFMA_STRIDE;
    DigitBlock block;
    if (!block.allocate(3 * stride)) return BIGNUM_OUT_OF_MEMORY;
    Digit* xd = block.at(0);
    Digit* one = block.at(stride);
    Digit* diff = block.at(2 * stride);
    const Digit* nd = comb->ifma_modulus;
    auto entry = [&](uint32_t j) { return comb->ifma_entries + stride * j; };

    bignum_detail::scan_comb(
        comb, e, [&](uint32_t j) { for (size_t d = 0; d < stride; ++d) xd[d] = entry(j)[d]; },
        [&] { amm(xd, xd, xd, nd, comb->ifma_mm, k); },
        [&](uint32_t j) { amm(xd, xd, entry(j), nd, comb->ifma_mm, k); });
    // Out of Montgomery form: X*1/R' <= (2N + (R' - 1)N) / R' < N + 1, so
    // at most N itself needs the subtraction.
    one[0] = 1;
    amm(xd, xd, one, nd, comb->ifma_mm, k);
    subtract_if_not_below(xd, nd, diff);

    // 52-bit digits to 32-bit limbs: limb l holds bits 32l .. 32l + 31,
    // which start in digit 32l / 52 and may reach into the next.
    const int32_t limbs = 2 * comb->digits;
    for (int32_t l = 0; l < x->limb_count; ++l) {
        uint32_t v = 0;
        if (l < limbs) {
            const int32_t bit = 32 * l;
            const int32_t d = bit / 52;
            const int32_t offset = bit % 52;
            Digit w = xd[d] >> offset;
            if (offset > 20) w |= xd[d + 1] << (52 - offset);
            v = static_cast<uint32_t>(w);
        }
        x->limbs[l] = v;
    }
    x->sign = 1;
    return BIGNUM_OK;
}

}  // namespace bignum_ifma

#endif
