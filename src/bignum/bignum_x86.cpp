// SPDX-License-Identifier: MIT
#include "bignum/bignum_x86.h"

#if STATICHEX_BIGNUM_X86_SIMD

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bignum/bignum_internal.h"

namespace bignum_x86 {

namespace {

// The products run in 24-bit digits held in 64-bit lanes, which is what
// pmuludq multiplies (the low 32 bits of each lane): a digit product is
// below 2^48, so a lane can take 2^16 of them before it could overflow,
// and no carry has to move between lanes inside the loop. 3072 bits are
// 96 limbs of 32 bits and 128 digits of 24, so R = 2^(32 nl) is also
// 2^(24 k): the result is exactly the 32-bit product's.
constexpr int32_t kPad = 4;  // zero lanes around B and N (one 256-bit load)
constexpr uint32_t kMask24 = (1u << 24) - 1;

// The kernel's arrays, in the caller's scratch number t (bignum_mont_mul's
// contract), so that they are wiped with it once per exponentiation rather
// than once per product. The 64-bit arrays come first: t's limbs are at
// least 8-byte aligned (the platform heap), and every vector access is
// unaligned anyway.
struct Layout {
    uint64_t* acc;  // 2k + kPad lanes: the running sums, digit i + j at step i
    uint64_t* b;    // kPad zeros, k digits of B, kPad zeros
    uint64_t* n;    // the same for N
    uint32_t* a;    // k digits of A
    uint32_t* w;    // nl + 1 limbs of W, then nl of W - N
};

constexpr int32_t digits_of(int32_t nl) { return nl / 3 * 4; }

int32_t lanes_of(int32_t k) { return (2 * k + kPad) + 2 * (k + 2 * kPad); }

Layout layout(uint32_t* t, int32_t nl) {
    const int32_t k = digits_of(nl);
    Layout l{};
    l.acc = reinterpret_cast<uint64_t*>(t);
    l.b = l.acc + 2 * k + kPad;
    l.n = l.b + k + 2 * kPad;
    l.a = reinterpret_cast<uint32_t*>(l.n + k + 2 * kPad);
    l.w = l.a + k;
    return l;
}

// Three limbs of x (zero from `limbs` on) as four 24-bit digits each.
template <typename Out>
void to_digits(Out* d, const uint32_t* x, int32_t limbs, int32_t nl) {
    for (int32_t l = 0; l < nl; l += 3) {
        const uint32_t x0 = l < limbs ? x[l] : 0;
        const uint32_t x1 = l + 1 < limbs ? x[l + 1] : 0;
        const uint32_t x2 = l + 2 < limbs ? x[l + 2] : 0;
        Out* o = d + l / 3 * 4;
        o[0] = x0 & kMask24;
        o[1] = ((x0 >> 24) | (x1 << 8)) & kMask24;
        o[2] = ((x1 >> 16) | (x2 << 16)) & kMask24;
        o[3] = x2 >> 8;
    }
}

// The operand-scanning Montgomery loop over 24-bit digits, two or four
// lanes a vector. Before step i the lanes acc[i ..] and the carry c hold
// (A[0..i-1] * B + U * N) / 2^(24 i), U the digits u so far, as
// c + sum acc[i + j] 2^(24 j) (the lanes not normalised). Step i adds
// a_i * B + u_i * N at lanes i .., where u_i = (acc[i] + c + a_i b_0) mm
// mod 2^24 makes lane i's total a multiple of 2^24, which then moves to
// the next lane as c.
//
// Two steps share one pass over the lanes, which halves the loads and
// stores of acc: u_{i+1} is found first in scalar arithmetic from what
// lane i + 1 will hold, acc[i + 1] + a_i b_1 + u_i n_1 + c' + a_{i+1} b_0
// with c' lane i's total over 2^24 (only its low 24 bits matter, so mod
// 2^32 suffices), and the pass adds a_i B + u_i N at lanes i .. and
// a_{i+1} B + u_{i+1} N one lane up. k is a multiple of 4. Each lane
// takes at most four products a pass and 2k in all: below 2^8 * 2^48 for
// k <= 128, plus a carry below 2^34. The vectors start at the aligned
// lane at or below i; the B and N lanes below 0 and from k on are zero,
// so they add nothing there. The loops' bounds depend on i and k only.
struct PairDigits {
    uint32_t u0, u1;
};

inline PairDigits pair_digits(const uint64_t* acc, const uint32_t* a, const uint64_t* bp,
                              const uint64_t* np, int32_t i, uint64_t c, uint32_t mm) {
    const uint32_t a0 = a[i], a1 = a[i + 1];
    const auto b0 = static_cast<uint32_t>(bp[0]), b1 = static_cast<uint32_t>(bp[1]);
    const auto n0 = static_cast<uint32_t>(np[0]), n1 = static_cast<uint32_t>(np[1]);
    const uint32_t u0 =
        ((static_cast<uint32_t>(acc[i]) + static_cast<uint32_t>(c) + a0 * b0) * mm) & kMask24;
    const uint64_t lane0 =
        acc[i] + c + static_cast<uint64_t>(a0) * b0 + static_cast<uint64_t>(u0) * n0;
    const uint32_t next = static_cast<uint32_t>(acc[i + 1]) + static_cast<uint32_t>(lane0 >> 24) +
                          a0 * b1 + u0 * n1 + a1 * b0;
    return {u0, (next * mm) & kMask24};
}

__attribute__((target("sse2"))) uint64_t scan_sse2(const Layout& l, int32_t k, uint32_t mm) {
    uint64_t* const acc = l.acc;
    const uint32_t* const a = l.a;
    const uint64_t* const bp = l.b + kPad;
    const uint64_t* const np = l.n + kPad;
    uint64_t carry = 0;
    for (int32_t i = 0; i < k; i += 2) {
        const PairDigits u = pair_digits(acc, a, bp, np, i, carry, mm);
        const __m128i va0 = _mm_set1_epi32(static_cast<int>(a[i]));
        const __m128i vu0 = _mm_set1_epi32(static_cast<int>(u.u0));
        const __m128i va1 = _mm_set1_epi32(static_cast<int>(a[i + 1]));
        const __m128i vu1 = _mm_set1_epi32(static_cast<int>(u.u1));
        for (int32_t c = i; c < i + k + 1; c += 2) {
            const uint64_t* b = bp + (c - i);
            const uint64_t* n = np + (c - i);
            const __m128i p0 = _mm_add_epi64(
                _mm_mul_epu32(va0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))),
                _mm_mul_epu32(vu0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(n))));
            const __m128i p1 = _mm_add_epi64(
                _mm_mul_epu32(va1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b - 1))),
                _mm_mul_epu32(vu1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(n - 1))));
            __m128i* at = reinterpret_cast<__m128i*>(acc + c);
            _mm_storeu_si128(at, _mm_add_epi64(_mm_loadu_si128(at), _mm_add_epi64(p0, p1)));
        }
        carry = (acc[i] + carry) >> 24;
        carry = (acc[i + 1] + carry) >> 24;
    }
    return carry;
}

__attribute__((target("avx2"))) uint64_t scan_avx2(const Layout& l, int32_t k, uint32_t mm) {
    uint64_t* const acc = l.acc;
    const uint32_t* const a = l.a;
    const uint64_t* const bp = l.b + kPad;
    const uint64_t* const np = l.n + kPad;
    uint64_t carry = 0;
    for (int32_t i = 0; i < k; i += 2) {
        const PairDigits u = pair_digits(acc, a, bp, np, i, carry, mm);
        const __m256i va0 = _mm256_set1_epi32(static_cast<int>(a[i]));
        const __m256i vu0 = _mm256_set1_epi32(static_cast<int>(u.u0));
        const __m256i va1 = _mm256_set1_epi32(static_cast<int>(a[i + 1]));
        const __m256i vu1 = _mm256_set1_epi32(static_cast<int>(u.u1));
        for (int32_t c = i & ~3; c < i + k + 1; c += 4) {
            const uint64_t* b = bp + (c - i);
            const uint64_t* n = np + (c - i);
            const __m256i p0 = _mm256_add_epi64(
                _mm256_mul_epu32(va0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b))),
                _mm256_mul_epu32(vu0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n))));
            const __m256i p1 = _mm256_add_epi64(
                _mm256_mul_epu32(va1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b - 1))),
                _mm256_mul_epu32(vu1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n - 1))));
            __m256i* at = reinterpret_cast<__m256i*>(acc + c);
            _mm256_storeu_si256(at,
                                _mm256_add_epi64(_mm256_loadu_si256(at), _mm256_add_epi64(p0, p1)));
        }
        carry = (acc[i] + carry) >> 24;
        carry = (acc[i + 1] + carry) >> 24;
    }
    return carry;
}

// 0: not asked yet; otherwise the Kernel in effect.
std::atomic<int> chosen{0};

Kernel default_kernel() {
#if defined(__i386__)
    return best_kernel();
#else
    return Kernel::portable;
#endif
}

}  // namespace

Kernel kernel_for_features(uint32_t leaf1_ecx, uint32_t leaf1_edx, uint32_t max_leaf,
                           uint32_t leaf7_ebx, uint32_t xcr0) {
    // AVX2 needs the OS to save the 256-bit state: XCR0's SSE and AVX bits.
    if ((leaf1_ecx & bit_OSXSAVE) != 0 && (leaf1_ecx & bit_AVX) != 0 && max_leaf >= 7 &&
        (leaf7_ebx & bit_AVX2) != 0 && (xcr0 & 6u) == 6u)
        return Kernel::avx2;
    if ((leaf1_edx & bit_SSE2) != 0) return Kernel::sse2;
    return Kernel::portable;
}

Kernel best_kernel() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return Kernel::portable;
    const unsigned leaf1_ecx = ecx, leaf1_edx = edx;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    unsigned leaf7_ebx = 0;
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        leaf7_ebx = ebx;
    }
    // XGETBV exists only where the OS has set OSXSAVE.
    unsigned lo = 0, hi = 0;
    if ((leaf1_ecx & bit_OSXSAVE) != 0) __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return kernel_for_features(leaf1_ecx, leaf1_edx, max_leaf, leaf7_ebx, lo);
}

Kernel current_kernel() {
    int k = chosen.load(std::memory_order_relaxed);
    if (k == 0) {
        k = static_cast<int>(default_kernel());
        chosen.store(k, std::memory_order_relaxed);
    }
    return static_cast<Kernel>(k);
}

void set_kernel(int kernel) { chosen.store(kernel, std::memory_order_relaxed); }

int32_t scratch_limbs(int32_t nl) {
    const int32_t portable = 2 * nl + 2;
    if (!applies(nl)) return portable;
    const int32_t k = digits_of(nl);
    const int32_t kernel = 2 * lanes_of(k) + k + 2 * nl + 1;
    return kernel > portable ? kernel : portable;
}

bool mont_mul(Kernel kernel, BigNum* a, const BigNum* b, const BigNum* n, uint32_t mm, BigNum* t) {
    const int32_t nl = n->limb_count;
    if (kernel == Kernel::portable || !applies(nl) || t->limb_count < scratch_limbs(nl))
        return false;
    BIGNUM_CT_RECORD('k', nullptr, static_cast<uint64_t>(kernel));
    const int32_t k = digits_of(nl);
    const Layout l = layout(t->limbs, nl);
    for (int32_t j = 0; j < 2 * k + kPad; ++j) l.acc[j] = 0;
    for (int32_t j = 0; j < kPad; ++j) {
        l.b[j] = l.b[kPad + k + j] = 0;
        l.n[j] = l.n[kPad + k + j] = 0;
    }
    to_digits(l.a, a->limbs, nl, nl);
    to_digits(l.b + kPad, b->limbs, b->limb_count < nl ? b->limb_count : nl, nl);
    to_digits(l.n + kPad, n->limbs, nl, nl);

    uint64_t c = kernel == Kernel::avx2 ? scan_avx2(l, k, mm) : scan_sse2(l, k, mm);

    // W = c + sum acc[k + j] 2^(24 j) < 2N < 2^(24 k + 1): normalised into
    // digits, four of them give three limbs, and the last carry is W's
    // bit 24k, limb nl.
    uint32_t* w = l.w;
    for (int32_t j = 0; j < k; j += 4) {
        uint32_t d[4];
        for (int32_t q = 0; q < 4; ++q) {
            const uint64_t v = l.acc[k + j + q] + c;
            d[q] = static_cast<uint32_t>(v) & kMask24;
            c = v >> 24;
        }
        uint32_t* o = w + j / 4 * 3;
        o[0] = d[0] | (d[1] << 24);
        o[1] = (d[1] >> 8) | (d[2] << 16);
        o[2] = (d[2] >> 16) | (d[3] << 8);
    }
    w[nl] = static_cast<uint32_t>(c);

    // One subtraction of N, kept by a mask as in the portable loop.
    uint32_t* diff = w + nl + 1;
    const uint32_t* nn = n->limbs;
    uint64_t borrow = 0;
    for (int32_t j = 0; j < nl; ++j) {
        const uint64_t d = static_cast<uint64_t>(w[j]) - nn[j] - borrow;
        diff[j] = static_cast<uint32_t>(d);
        borrow = (d >> 32) & 1;
    }
    const auto take = static_cast<uint32_t>(
        bignum_detail::value_barrier(0 - static_cast<uint64_t>(w[nl] | (borrow ^ 1))));
    for (int32_t j = 0; j < nl; ++j) a->limbs[j] = (diff[j] & take) | (w[j] & ~take);
    a->limbs[nl] = 0;
    return true;
}

namespace {

// select_entry's masked reads in vector registers: every digit of every
// entry is ANDed with the entry's mask and ORed into four accumulators of
// the output's digits, a run of them at a time; the rest digit by digit.
__attribute__((target("sse2"))) void select_sse2(uint64_t* out, const uint64_t* table,
                                                 uint32_t count, size_t stride, size_t digits,
                                                 uint32_t index) {
    size_t d = 0;
    for (; d + 8 <= digits; d += 8) {
        __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                          _mm_setzero_si128()};
        const uint64_t* entry = table + d;
        for (uint32_t j = 0; j < count; ++j, entry += stride) {
            const __m128i m = _mm_set1_epi32(static_cast<int>(bignum_detail::mask_equal(j, index)));
            for (int q = 0; q < 4; ++q) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry + 2 * q));
                acc[q] = _mm_or_si128(acc[q], _mm_and_si128(v, m));
            }
        }
        for (int q = 0; q < 4; ++q)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + d + 2 * q), acc[q]);
    }
    for (; d < digits; ++d) {
        uint64_t acc = 0;
        for (uint32_t j = 0; j < count; ++j)
            acc |= table[stride * j + d] & bignum_detail::mask_equal(j, index);
        out[d] = acc;
    }
}

// Runs of Q * 4 digits, one 256-bit accumulator for each four. On x86_64
// (16 vector registers) a 48-digit entry is one run in 12 accumulators, so
// the table is read once, front to back, and each entry's mask is made
// once; runs of 16 digits walk it three times (measured: only the single
// pass makes the comb faster, docs/performance.md). 32-bit x86 has 8
// vector registers and keeps runs of 16.
template <int Q>
__attribute__((target("avx2"), always_inline)) inline void select_avx2_run(
    uint64_t* out, const uint64_t* table, uint32_t count, size_t stride, uint32_t index) {
    __m256i acc[Q];
    for (int q = 0; q < Q; ++q) acc[q] = _mm256_setzero_si256();
    const uint64_t* entry = table;
    for (uint32_t j = 0; j < count; ++j, entry += stride) {
        const __m256i m = _mm256_set1_epi32(static_cast<int>(bignum_detail::mask_equal(j, index)));
        for (int q = 0; q < Q; ++q) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entry + 4 * q));
            acc[q] = _mm256_or_si256(acc[q], _mm256_and_si256(v, m));
        }
    }
    for (int q = 0; q < Q; ++q)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * q), acc[q]);
}

__attribute__((target("avx2"))) void select_avx2(uint64_t* out, const uint64_t* table,
                                                 uint32_t count, size_t stride, size_t digits,
                                                 uint32_t index) {
    size_t d = 0;
#if defined(__x86_64__)
    for (; d + 48 <= digits; d += 48) select_avx2_run<12>(out + d, table + d, count, stride, index);
#endif
    for (; d + 16 <= digits; d += 16) select_avx2_run<4>(out + d, table + d, count, stride, index);
    for (; d < digits; ++d) {
        uint64_t acc = 0;
        for (uint32_t j = 0; j < count; ++j)
            acc |= table[stride * j + d] & bignum_detail::mask_equal(j, index);
        out[d] = acc;
    }
}

// 0: not asked yet; otherwise the Kernel of the 64-bit paths' selection.
std::atomic<int> wide_selection{0};

}  // namespace

void select_entry_with(Kernel kernel, uint64_t* out, const uint64_t* table, uint32_t count,
                       size_t stride, size_t digits, uint32_t index) {
    switch (kernel) {
        case Kernel::avx2:
            BIGNUM_CT_RECORD('s', table, static_cast<uint64_t>(count) * stride);
            return select_avx2(out, table, count, stride, digits, index);
        case Kernel::sse2:
            BIGNUM_CT_RECORD('s', table, static_cast<uint64_t>(count) * stride);
            return select_sse2(out, table, count, stride, digits, index);
        case Kernel::portable:
            break;
    }
    bignum_detail::select_entry(out, table, count, stride, digits, index);
}

void select_entry(uint64_t* out, const uint64_t* table, uint32_t count, size_t stride,
                  size_t digits, uint32_t index) {
    select_entry_with(current_kernel(), out, table, count, stride, digits, index);
}

Kernel wide_selection_kernel() {
    int k = wide_selection.load(std::memory_order_relaxed);
    if (k == 0) {
        k = static_cast<int>(best_kernel());
        wide_selection.store(k, std::memory_order_relaxed);
    }
    return static_cast<Kernel>(k);
}

void set_wide_selection_kernel(int kernel) {
    wide_selection.store(kernel, std::memory_order_relaxed);
}

}  // namespace bignum_x86

#endif
