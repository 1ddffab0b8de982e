// SPDX-License-Identifier: MIT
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
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const unsigned leaf1_ecx = ecx;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    unsigned leaf7_ebx = 0;
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        leaf7_ebx = ebx;
    }
    // XGETBV exists only where the OS has set OSXSAVE.
    unsigned lo = 0, hi = 0;
    if ((leaf1_ecx & bit_OSXSAVE) != 0) __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return features_allow_ifma(leaf1_ecx, max_leaf, leaf7_ebx, lo);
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
IFMA_TARGET void amm(Digit* r, const Digit* a, const Digit* b, const Digit* n, Digit mm,
                     int32_t k) {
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
        for (int32_t j = 0; j + 1 < kRegisters; ++j)
            acc[j] = _mm512_alignr_epi64(acc[j + 1], acc[j], 1);
        acc[kRegisters - 1] = _mm512_alignr_epi64(zero, acc[kRegisters - 1], 1);
        acc[0] =
            _mm512_add_epi64(acc[0], _mm512_maskz_set1_epi64(1, static_cast<long long>(carry)));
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

// d = the k-digit array v (64-bit digits) in 52-bit digits, all
// BIGNUM_COMB_IFMA_STRIDE of them (zero above v's bits).
void repack52(Digit* d, const Digit* v, int32_t k) {
    for (int32_t j = 0; j < BIGNUM_COMB_IFMA_STRIDE; ++j) {
        const int64_t bit = 52 * static_cast<int64_t>(j);
        const int64_t w = bit / 64;
        const int64_t offset = bit % 64;
        Digit value = w < k ? v[w] >> offset : 0;
        if (offset > 12 && w + 1 < k) value |= v[w + 1] << (64 - offset);
        d[j] = value & kMask52;
    }
}

// x's limbs = the 52-bit digits d below 2^(32 limbs), the rest zero; sign +1.
void store_limbs(BigNum* x, const Digit* d, int32_t limbs) {
    for (int32_t l = 0; l < x->limb_count; ++l) {
        uint32_t v = 0;
        if (l < limbs) {
            const int32_t bit = 32 * l;
            const int32_t j = bit / 52;
            const int32_t offset = bit % 52;
            Digit w = d[j] >> offset;
            if (offset > 20 && j + 1 < BIGNUM_COMB_IFMA_STRIDE) w |= d[j + 1] << (52 - offset);
            v = static_cast<uint32_t>(w);
        }
        x->limbs[l] = v;
    }
    x->sign = 1;
}

// The general method takes these kernels for moduli of 512 bits (below which
// the eight registers do mostly nothing) up to the 3326 bits whose R' = 2^3328
// still exceeds 4N.
constexpr int64_t kGeneralMinBits = 512;
constexpr int64_t kGeneralMaxBits = 52 * BIGNUM_COMB_IFMA_STRIDE - 2;

}  // namespace

bool features_allow_ifma(uint32_t leaf1_ecx, uint32_t max_leaf, uint32_t leaf7_ebx, uint32_t xcr0) {
    if ((leaf1_ecx & bit_OSXSAVE) == 0 || max_leaf < 7) return false;
    if ((leaf7_ebx & bit_AVX512F) == 0 || (leaf7_ebx & bit_AVX512IFMA) == 0) return false;
    // The SSE and AVX state (bits 1, 2), the mask registers and both halves
    // of the 512-bit state (bits 5 to 7) must be enabled by the OS.
    return (xcr0 & 0xE6u) == 0xE6u;
}

bool usable() {
    int s = state.load(std::memory_order_relaxed);
    if (s == 0) {
        s = processor_has_ifma() ? 2 : 1;
        state.store(s, std::memory_order_relaxed);
    }
    return s == 2;
}

void set_enabled(bool enabled) { state.store(enabled ? 0 : 1, std::memory_order_relaxed); }

int32_t exp_mod_comb_ifma(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                          const BigNumComb* comb) {
    if (comb->ifma_entries == nullptr || !bignum_detail::comb_applies(comb, a, e, n)) {
        return exp_mod_ifma(x, a, e, n, nullptr);
    }
    const int32_t k = comb->ifma_digits;
    if (int32_t rc = bignum_grow(x, n->limb_count + 1); rc != BIGNUM_OK) return rc;

    // X, the digit array 1, the selected entry and the final subtraction's
    // scratch: X and the selection show the exponent's bits, and the block
    // is wiped.
    constexpr size_t stride = BIGNUM_COMB_IFMA_STRIDE;
    DigitBlock block;
    if (!block.allocate(4 * stride)) return BIGNUM_OUT_OF_MEMORY;
    Digit* xd = block.at(0);
    Digit* one = block.at(stride);
    Digit* diff = block.at(2 * stride);
    Digit* selected = block.at(3 * stride);
    const Digit* nd = comb->ifma_modulus;
    const uint32_t count = 1u << comb->rows;
    auto table = [&](int32_t t) {
        return comb->ifma_entries + stride * count * static_cast<size_t>(t);
    };

    bignum_detail::scan_comb(
        comb, e,
        [&](uint32_t j) { bignum_detail::select_entry(xd, table(0), count, stride, stride, j); },
        [&] { amm(xd, xd, xd, nd, comb->ifma_mm, k); },
        [&](int32_t t, uint32_t j) {
            bignum_detail::select_entry(selected, table(t), count, stride, stride, j);
            amm(xd, xd, selected, nd, comb->ifma_mm, k);
        });
    // Out of Montgomery form: X*1/R' <= (2N + (R' - 1)N) / R' < N + 1, so
    // at most N itself needs the subtraction.
    one[0] = 1;
    amm(xd, xd, one, nd, comb->ifma_mm, k);
    subtract_if_not_below(xd, nd, diff);

    // 52-bit digits to 32-bit limbs: limb l holds bits 32l .. 32l + 31,
    // which start in digit 32l / 52 and may reach into the next.
    store_limbs(x, xd, 2 * comb->digits);
    return BIGNUM_OK;
}

int32_t exp_mod_ifma(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                     BigNum* rr_cache) {
    const int64_t bits = bignum_detail::bit_length64(n);
    if (rr_cache != nullptr || bignum_detail::bad_modulus(n) || bits < kGeneralMinBits ||
        bits > kGeneralMaxBits) {
        return bignum_wide::exp_mod_wide(x, a, e, n, rr_cache);
    }
    using bignum_detail::window_size;
    const int32_t nl = n->limb_count;
    const int32_t k64 = static_cast<int32_t>((bits + 63) / 64);  // N's significant 64-bit digits
    const auto k = static_cast<int32_t>((bits + 2 + 51) / 52);   // the fewest with R' > 4N
    const int32_t w = window_size(32 * static_cast<int64_t>(e->limb_count));
    const uint32_t entries = 1u << w;  // entry v = base^v times R' mod N (up to N)

    if (int32_t rc = bignum_grow(x, nl + 1); rc != BIGNUM_OK) return rc;
    // The base, below N; a negative one as its residue, as on the other paths.
    ScopedBigNum reduced;
    const BigNum* base = a;
    if (bignum_cmp(a, n) >= 0 || bignum_cmp_int(a, 0) < 0) {
        if (int32_t rc = bignum_mod(&reduced.n, a, n); rc != BIGNUM_OK) return rc;
        base = &reduced.n;
    }

    // 64-bit digits of N, the base, 2^(64k64 + 52k) mod N and scratch; then
    // the 52-bit N, X, the digit 1, the final subtraction's scratch, the
    // selected entry and the window table. All of it shows powers of the
    // base or the exponent's bits: the block is wiped.
    constexpr size_t stride = BIGNUM_COMB_IFMA_STRIDE;
    const auto kd = static_cast<size_t>(k64);
    DigitBlock block;
    if (!block.allocate(5 * kd + (5 + entries) * stride)) return BIGNUM_OUT_OF_MEMORY;
    Digit* n64 = block.at(0);
    Digit* b64 = block.at(kd);
    Digit* r64 = block.at(2 * kd);
    Digit* s64 = block.at(3 * kd);  // 2k64 digits
    Digit* nd = block.at(5 * kd);
    Digit* xd = nd + stride;
    Digit* one = xd + stride;
    Digit* diff = one + stride;
    Digit* selected = diff + stride;
    Digit* table = selected + stride;
    auto entry = [&](uint32_t v) { return table + stride * v; };

    // The Montgomery forms for R' = 2^(52k), from the 64-bit kernels: with
    // v = 2^(64k64 + 52k) mod N, the 64-bit product of b and v is b R' mod N.
    bignum_wide::load(n64, n, 2 * k64, k64);
    bignum_wide::load(b64, base, 2 * k64, k64);
    const Digit mm64 = bignum_wide::mont_setup(n64[0]);
    bignum_wide::mont_pow2(r64, 52 * static_cast<uint64_t>(k), n64, mm64, k64, s64);
    bignum_wide::mont_mul(b64, b64, r64, n64, mm64, k64, s64);
    repack52(entry(1), b64, k64);
    s64[0] = 1;
    for (int32_t d = 1; d < k64; ++d) s64[d] = 0;
    bignum_wide::mont_mul(b64, s64, r64, n64, mm64, k64, s64 + k64);  // R' mod N
    repack52(entry(0), b64, k64);
    repack52(nd, n64, k64);
    const Digit mm = mm64 & kMask52;

    if (entries > 2) amm(entry(2), entry(1), entry(1), nd, mm, k);
    for (uint32_t j = 3; j < entries; ++j) amm(entry(j), entry(j - 1), entry(1), nd, mm, k);
    bignum_detail::scan_exponent(
        e, w,
        [&](uint32_t v) { bignum_detail::select_entry(xd, table, entries, stride, stride, v); },
        [&] { amm(xd, xd, xd, nd, mm, k); },
        [&](uint32_t v) {
            bignum_detail::select_entry(selected, table, entries, stride, stride, v);
            amm(xd, xd, selected, nd, mm, k);
        });
    one[0] = 1;
    amm(xd, xd, one, nd, mm, k);
    subtract_if_not_below(xd, nd, diff);
    store_limbs(x, xd, nl);
    return BIGNUM_OK;
}

}  // namespace bignum_ifma

#endif
