// SPDX-License-Identifier: MIT
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "bignum/bignum_wide.h"
#include "platform/platform.h"

#if STATICHEX_BIGNUM_ADX
#include <cpuid.h>
#endif

#if STATICHEX_BIGNUM_WIDE && defined(__clang__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#if STATICHEX_BIGNUM_WIDE

namespace bignum_wide {

namespace {

// The kernels below must be inlined into their callers so that the
// accumulator stays in registers instead of passing through memory.
#define WIDE_INLINE inline __attribute__((always_inline))
// The same for the column bodies, lambdas handed to for_columns.
#define WIDE_INLINE_LAMBDA __attribute__((always_inline))

// Product scanning: each column of a product is summed in a three-digit
// accumulator (t0, t1, t2) held in registers, so no partial result goes
// through memory and each multiply-accumulate is a 128-bit add with its
// carry into t2. A column of up to 2k products of (2^64 - 1)^2 stays far
// below 2^192.
//
// (t0, t1, t2) += p, p a product or a digit: the 128-bit add, its carry
// found by the compare.
WIDE_INLINE void add_wide(Digit& t0, Digit& t1, Digit& t2, Wide p) {
    const Wide s = ((static_cast<Wide>(t1) << 64) | t0) + p;
    t2 += s < p ? 1 : 0;
    t0 = static_cast<Digit>(s);
    t1 = static_cast<Digit>(s >> 64);
}

// (t0, t1, t2) += x * y. Clang on x86_64 schedules the add-with-carry
// intrinsic better than the 128-bit compare (measured: its squaring twice as
// fast); GCC the reverse.
WIDE_INLINE void mac(Digit& t0, Digit& t1, Digit& t2, Digit x, Digit y) {
    const Wide p = static_cast<Wide>(x) * y;
#if defined(__clang__) && defined(__x86_64__)
    unsigned long long lo = 0;
    unsigned long long hi = 0;
    unsigned char c = _addcarry_u64(0, t0, static_cast<Digit>(p), &lo);
    c = _addcarry_u64(c, t1, static_cast<Digit>(p >> 64), &hi);
    t2 += c;
    t0 = lo;
    t1 = hi;
#else
    add_wide(t0, t1, t2, p);
#endif
}

// A column's m digit, made opaque to the optimiser. In the unrolled kernels
// every m is stored and read back by later columns within one straight run
// of code, and GCC 12 then forwards the value as the 128-bit sum it was cut
// from: the products m * n[j] become full 128 x 128-bit multiplications
// (an imul of a zero high half, a mul and an add each, some 1,100 of them
// in a 48-digit product). Through the barrier each stays one mul: the
// product 3.08 -> 2.87 us and the squaring 2.63 -> 2.45 us.
WIDE_INLINE Digit opaque_digit(Digit d) { return bignum_detail::value_barrier(d); }

// The step from one column to the next, once the column's low digit t0 is
// stored or consumed: the rest, (t1, t2), is the next column's carry in.
WIDE_INLINE void next_column(Digit& t0, Digit& t1, Digit& t2) {
    t0 = t1;
    t1 = t2;
    t2 = 0;
}

// Sum of x[j] * y[-j] for j = 0 .. count - 1 (y walks down), four at a time.
// Tail >= 0 states that count % 4 == Tail, known at compile time: the last
// products then follow the loop without a loop of their own, whose exit
// branch, with a length that changes from column to column, the processor
// mispredicts often.
template <int32_t Tail = -1>
WIDE_INLINE void mac_run(Digit& t0, Digit& t1, Digit& t2, const Digit* x, const Digit* y,
                         int32_t count) {
    for (; count >= 4; count -= 4, x += 4, y -= 4) {
        mac(t0, t1, t2, x[0], y[0]);
        mac(t0, t1, t2, x[1], y[-1]);
        mac(t0, t1, t2, x[2], y[-2]);
        mac(t0, t1, t2, x[3], y[-3]);
    }
    if constexpr (Tail >= 0) {
#pragma GCC unroll 4
        for (int32_t j = 0; j < Tail; ++j) mac(t0, t1, t2, x[j], y[-j]);
    } else {
        for (; count > 0; --count, ++x, --y) mac(t0, t1, t2, *x, *y);
    }
}

// Sum of x[j] * y[-j] + u[j] * v[-j] for j = 0 .. count - 1 (y and v walk
// down), four at a time, with mac_run's Tail.
template <int32_t Tail = -1>
WIDE_INLINE void mac_run2(Digit& t0, Digit& t1, Digit& t2, const Digit* x, const Digit* y,
                          const Digit* u, const Digit* v, int32_t count) {
    for (; count >= 4; count -= 4, x += 4, y -= 4, u += 4, v -= 4) {
        mac(t0, t1, t2, x[0], y[0]);
        mac(t0, t1, t2, u[0], v[0]);
        mac(t0, t1, t2, x[1], y[-1]);
        mac(t0, t1, t2, u[1], v[-1]);
        mac(t0, t1, t2, x[2], y[-2]);
        mac(t0, t1, t2, u[2], v[-2]);
        mac(t0, t1, t2, x[3], y[-3]);
        mac(t0, t1, t2, u[3], v[-3]);
    }
    if constexpr (Tail >= 0) {
#pragma GCC unroll 4
        for (int32_t j = 0; j < Tail; ++j) {
            mac(t0, t1, t2, x[j], y[-j]);
            mac(t0, t1, t2, u[j], v[-j]);
        }
    } else {
        for (; count > 0; --count, ++x, --y, ++u, --v) {
            mac(t0, t1, t2, *x, *y);
            mac(t0, t1, t2, *u, *v);
        }
    }
}

// The digit count, as a compile-time constant for the group's 48 digits or
// at run time otherwise.
template <int32_t K>
struct FixedSize {
    static constexpr int32_t value = K;
};
struct RunTimeSize {
    int32_t value;
};

// K for FixedSize<K>; unused (0) at run time.
template <typename Size>
constexpr int32_t fixed_value = 0;
template <int32_t K>
constexpr int32_t fixed_value<FixedSize<K>> = K;

template <int32_t P>
using Phase = std::integral_constant<int32_t, P>;

// mac_run's Tail for the high columns of a product, run from begin = k in
// phase P: column i = k + 4q + P sums the pairs lo = i - k + 1 .. k - 1,
// k - lo = 2k - 1 - i == k - 1 - P (mod 4) of them. -1, no remainder known,
// at run time.
template <typename Size, int32_t P>
constexpr int32_t high_column_tail = P < 0 ? -1 : ((fixed_value<Size> - 1 - P) % 4 + 4) % 4;

// Calls f(i, phase) for the columns i = begin .. end - 1. For a fixed size
// phase is (i - begin) % 4 as a compile-time constant: four columns per loop
// step, each its own inlined copy, so that a run whose length moves by one
// per column has a compile-time remainder in each copy (mac_run's Tail). At
// run time phase is -1: no remainder known.
template <int32_t K, typename F>
WIDE_INLINE void for_columns(int32_t begin, int32_t end, FixedSize<K>, F f) {
    int32_t i = begin;
    for (; i + 4 <= end; i += 4) {
        f(i, Phase<0>{});
        f(i + 1, Phase<1>{});
        f(i + 2, Phase<2>{});
        f(i + 3, Phase<3>{});
    }
    if (i < end) f(i, Phase<0>{});
    if (i + 1 < end) f(i + 1, Phase<1>{});
    if (i + 2 < end) f(i + 2, Phase<2>{});
}
template <typename F>
WIDE_INLINE void for_columns(int32_t begin, int32_t end, RunTimeSize, F f) {
    for (int32_t i = begin; i < end; ++i) f(i, Phase<-1>{});
}

// Montgomery multiplication in product-scanning order. Column i collects
// a[j]*b[i-j] and m[j]*n[i-j]; in the low k columns the digit m[i] is chosen
// so that the column's low digit becomes zero, so the whole sum a*b + m*n is
// divisible by R and the high k columns hold (a*b + m*n) / R < R + n. The
// result digit of column i (i >= k) is written after the last read of a[i-k]
// and b[i-k], which lets r alias a and b.
template <typename Size>
WIDE_INLINE void mont_mul_columns(Digit* r, const Digit* a, const Digit* b, const Digit* n,
                                  Digit mm, Size size, Digit* m) {
    const int32_t k = size.value;
    Digit t0 = 0, t1 = 0, t2 = 0;
    for_columns(0, k, size, [&](int32_t i, auto phase) WIDE_INLINE_LAMBDA {
        constexpr int32_t tail = decltype(phase)::value;  // i % 4, the run's length
        mac_run2<tail>(t0, t1, t2, a, b + i, m, n + i, i);
        mac(t0, t1, t2, a[i], b[0]);
        const Digit mi = opaque_digit(t0 * mm);
        m[i] = mi;
        mac(t0, t1, t2, mi, n[0]);
        next_column(t0, t1, t2);
    });
    for_columns(k, 2 * k - 1, size, [&](int32_t i, auto phase) WIDE_INLINE_LAMBDA {
        constexpr int32_t tail = high_column_tail<Size, decltype(phase)::value>;
        const int32_t lo = i - k + 1;
        mac_run2<tail>(t0, t1, t2, a + lo, b + k - 1, m + lo, n + k - 1, k - lo);
        r[i - k] = t0;
        next_column(t0, t1, t2);
    });
    r[k - 1] = t0;
    subtract_if_at_least(r, t1, n, k, m);
}

// t[0 .. len) += x * y[0 .. len); returns the carry out of t[len - 1].
// x*y[j] + t[j] + c <= (2^64-1)^2 + 2(2^64-1) = 2^128 - 1: each step fits the
// 128-bit sum and its high digit is the next carry.
WIDE_INLINE void mul_add_step(Digit& t, Digit y, Digit x, Digit& c) {
    const Wide p = static_cast<Wide>(x) * y;
    Digit lo = static_cast<Digit>(p);
    Digit hi = static_cast<Digit>(p >> 64);
    lo += t;
    hi += lo < t ? 1 : 0;
    lo += c;
    hi += lo < c ? 1 : 0;
    t = lo;
    c = hi;
}

WIDE_INLINE Digit mul_add_row(Digit* t, const Digit* y, Digit x, int32_t len) {
    Digit c = 0;
    int32_t j = 0;
    for (; j + 4 <= len; j += 4) {
        mul_add_step(t[j], y[j], x, c);
        mul_add_step(t[j + 1], y[j + 1], x, c);
        mul_add_step(t[j + 2], y[j + 2], x, c);
        mul_add_step(t[j + 3], y[j + 3], x, c);
    }
    for (; j < len; ++j) mul_add_step(t[j], y[j], x, c);
    return c;
}

// t[0 .. 2k) = a*a, as the cross products sum of a[i]*a[j] * 2^(64(i+j))
// over i < j (below 2^(128k - 1), since twice it is below a^2), doubled,
// plus the squares a[j]^2 at t[2j].
//
// At 48 digits every column i of the cross products (pairs j < i - j, j
// from lo) has a compile-time length, so the whole triangle unrolls into
// one run of multiply-accumulates with no loop control or short-run tails
// (measured: the squaring 4 to 5 % faster than the rows below), and each
// column's digit c is doubled as it is stored: 2c with the top bit of the
// previous column's digit shifted in, plus its half of a square and the
// carry of the column before (a sum of at most (2^64 - 1) + (2^64 - 1) + 1,
// so a one-bit carry). 2 * cross + squares = a^2 < 2^(128k), so neither the
// last column's top bit nor its carry is set.
struct Doubling {
    Digit prev = 0;   // the previous column's cross-product digit
    Digit carry = 0;  // the previous column's carry
    Wide square = 0;  // a[I / 2]^2, for columns I and I + 1 (I even)
};

template <int32_t I>
WIDE_INLINE void store_doubled(Digit c, const Digit* a, Digit* t, Doubling& d) {
    if constexpr (I % 2 == 0) d.square = static_cast<Wide>(a[I / 2]) * a[I / 2];
    const Digit half =
        I % 2 == 0 ? static_cast<Digit>(d.square) : static_cast<Digit>(d.square >> 64);
    const Wide s = static_cast<Wide>((c << 1) | (d.prev >> 63)) + half + d.carry;
    d.prev = c;
    t[I] = static_cast<Digit>(s);
    d.carry = static_cast<Digit>(s >> 64);
}

template <int32_t K, int32_t I>
WIDE_INLINE void triangle_column(Digit& t0, Digit& t1, Digit& t2, const Digit* a, Digit* t,
                                 Doubling& d) {
    constexpr int32_t lo = I < K ? 0 : I - K + 1;
    constexpr int32_t count = (I - 2 * lo + 1) / 2;
#pragma GCC unroll 64
    for (int32_t j = 0; j < count; ++j) mac(t0, t1, t2, a[lo + j], a[I - lo - j]);
    store_doubled<I>(t0, a, t, d);
    next_column(t0, t1, t2);
}

template <int32_t K, int32_t... I>
WIDE_INLINE void triangle_columns(const Digit* a, Digit* t, std::integer_sequence<int32_t, I...>) {
    Digit t0 = 0, t1 = 0, t2 = 0;
    Doubling d;
    store_doubled<0>(0, a, t, d);
    (triangle_column<K, I + 1>(t0, t1, t2, a, t, d), ...);
    store_doubled<2 * K - 1>(t0, a, t, d);
}

// t = 2t + the squares a[j]^2 at t[2j]: the cross products of a*a become
// a*a, with the carries as above.
template <typename Size>
WIDE_INLINE void double_and_add_squares(const Digit* a, Digit* t, Size size) {
    Digit shifted = 0;
    Digit carry = 0;
    for (int32_t j = 0; j < size.value; ++j) {
        const Digit lo = t[2 * j];
        const Digit hi = t[2 * j + 1];
        const Wide sq = static_cast<Wide>(a[j]) * a[j];
        const Wide s0 = static_cast<Wide>((lo << 1) | shifted) + static_cast<Digit>(sq) + carry;
        const Wide s1 = static_cast<Wide>((hi << 1) | (lo >> 63)) + static_cast<Digit>(sq >> 64) +
                        static_cast<Digit>(s0 >> 64);
        shifted = hi >> 63;
        t[2 * j] = static_cast<Digit>(s0);
        t[2 * j + 1] = static_cast<Digit>(s1);
        carry = static_cast<Digit>(s1 >> 64);
    }
}

template <int32_t K>
WIDE_INLINE void square_digits(const Digit* a, Digit* t, FixedSize<K>) {
    triangle_columns<K>(a, t, std::make_integer_sequence<int32_t, 2 * K - 2>{});
}

// Other sizes: the cross products in rows, row i adding a[i] * a[i+1 .. k)
// at t[2i + 1] with its carry to t[i + k], not yet written by any row (row i
// writes up to t[i + k - 1]); then the doubling pass.
WIDE_INLINE void square_digits(const Digit* a, Digit* t, RunTimeSize size) {
    const int32_t k = size.value;
    for (int32_t j = 0; j < 2 * k; ++j) t[j] = 0;
    for (int32_t i = 0; i + 1 < k; ++i)
        t[i + k] = mul_add_row(t + 2 * i + 1, a + i + 1, a[i], k - 1 - i);
    double_and_add_squares(a, t, size);
}

// Montgomery square through the 2k-digit array t. First a*a (square_digits):
// the cross products, each formed once (k(k-1)/2 digit products instead of
// k^2), doubled, and the squares a[j]^2 added at t[2j].
// Then the reduction in product-scanning order, as in mont_mul_columns with
// t's digits added into the columns: m[i] = column i's low digit * mm zeroes
// that digit and is stored over t[i], which column i has consumed and later
// low columns need only as m; column i >= k reads t[i] and the m digits, and
// writes r[i - k], so r may be a (read only before the reduction). The columns
// sum a^2 + m*n < R^2 + R*n, so the top column leaves (a^2 + m*n) / R < R + n
// split into r and a carry digit: one conditional subtraction of n.
template <typename Size>
WIDE_INLINE void mont_sqr_columns(Digit* r, const Digit* a, const Digit* n, Digit mm, Size size,
                                  Digit* t) {
    const int32_t k = size.value;
    square_digits(a, t, size);

    // Column sums stay below 2^192: at most k products below 2^128 each, the
    // digit t[i] and the previous column's carry (below 2^128).
    Digit t0 = 0, t1 = 0, t2 = 0;
    for_columns(0, k, size, [&](int32_t i, auto phase) WIDE_INLINE_LAMBDA {
        constexpr int32_t tail = decltype(phase)::value;  // i % 4, as in mont_mul_columns
        add_wide(t0, t1, t2, t[i]);
        mac_run<tail>(t0, t1, t2, t, n + i, i);
        const Digit mi = opaque_digit(t0 * mm);
        t[i] = mi;
        mac(t0, t1, t2, mi, n[0]);
        next_column(t0, t1, t2);
    });
    for_columns(k, 2 * k, size, [&](int32_t i, auto phase) WIDE_INLINE_LAMBDA {
        constexpr int32_t tail = high_column_tail<Size, decltype(phase)::value>;
        add_wide(t0, t1, t2, t[i]);
        const int32_t lo = i - k + 1;
        mac_run<tail>(t0, t1, t2, t + lo, n + k - 1, k - lo);
        r[i - k] = t0;
        next_column(t0, t1, t2);
    });
    subtract_if_at_least(r, t0, n, k, t);
}

// The group's 3072-bit modulus.
constexpr int32_t kGroupDigits = 48;

// Fully unrolled kernels for a modulus of kGroupDigits digits whose low digit
// is 2^64 - 1, as the group's prime is (like every prime of its family, 2^n -
// 2^(n-64) - 1 + 2^64 * p): every column's run has a compile-time length and
// fixed offsets, so no loop exit is mispredicted from column to column and
// no pointer or counter is kept in registers. With n[0] = 2^64 - 1, mm = 1:
// a low column's m is its low digit t0 itself, and adding m * n[0] = m * 2^64
// - m cancels t0 and adds m to the next digit, so the column ends without a
// multiplication. About 100 KB of code for the product and 85 KB for the
// squaring; measured against the looped kernels at 48 digits: the product
// 3.38 -> 3.00 us, the squaring 3.04 -> 2.75 us (g++ 12, one core).
// The carry of t1 + m comes from a 128-bit sum (add and adc), not from a
// comparison, which the compiler may turn into a conditional move on the
// secret digit.
WIDE_INLINE void end_low_column_minus_one(Digit& t0, Digit& t1, Digit& t2, Digit* m_out) {
    const Digit mi = opaque_digit(t0);
    *m_out = mi;
    const Wide s = static_cast<Wide>(t1) + mi;
    t0 = static_cast<Digit>(s);
    t1 = t2 + static_cast<Digit>(s >> 64);
    t2 = 0;
}

// Column I of mont_mul_columns on compile-time runs.
template <int32_t K, int32_t I>
WIDE_INLINE void mul_column_minus_one(Digit& t0, Digit& t1, Digit& t2, Digit* r, const Digit* a,
                                      const Digit* b, const Digit* n, Digit* m) {
    if constexpr (I < K) {
#pragma GCC unroll 64
        for (int32_t j = 0; j < I; ++j) {
            mac(t0, t1, t2, a[j], b[I - j]);
            mac(t0, t1, t2, m[j], n[I - j]);
        }
        mac(t0, t1, t2, a[I], b[0]);
        end_low_column_minus_one(t0, t1, t2, m + I);
    } else {
#pragma GCC unroll 64
        for (int32_t j = I - K + 1; j < K; ++j) {
            mac(t0, t1, t2, a[j], b[I - j]);
            mac(t0, t1, t2, m[j], n[I - j]);
        }
        r[I - K] = t0;
        next_column(t0, t1, t2);
    }
}

template <int32_t K, int32_t... I>
WIDE_INLINE void mont_mul_minus_one(Digit* r, const Digit* a, const Digit* b, const Digit* n,
                                    Digit* m, std::integer_sequence<int32_t, I...>) {
    Digit t0 = 0, t1 = 0, t2 = 0;
    (mul_column_minus_one<K, I>(t0, t1, t2, r, a, b, n, m), ...);
    r[K - 1] = t0;
    subtract_if_at_least(r, t1, n, K, m);
}

// The group's squaring in one pass of columns, a^2 and its reduction
// together, so that a^2 never goes through memory. With H_i = sum of a_j
// B^j over j > i (B = 2^64), a^2 = sum over i of a_i B^i (a_i B^i + 2 H_i),
// and 2 H_i has the digits a_(i+1) << 1 at i + 1 (the bit shifted out of a_i
// does not enter) and d_k = (a_k << 1) | (a_(k-1) >> 63), the digits of 2a,
// at every k >= i + 2, up to d_K = a_(K-1) >> 63 (H_(K-1) = 0). So column I
// sums a_i e_k over i + k = I, i <= k <= K: e_i = a_i, e_(i+1) = a_(i+1) <<
// 1, else d_k; 1,176 digit products, each cross product formed once
// against a doubled digit, no doubling pass. The m * n terms of the
// reduction follow in the same column, as in mont_mul_minus_one (mm = 1).
// t holds d_2 .. d_(K-1) at t[2 .. K) and the m digits at t[K .. 2K); r is
// written in column I >= K at r[I - K], after the last read of a[I - K] (a
// later column reads a_i and e_i only for i > I - K), so r may be a.
// Measured against the two passes (the cross products with their doubling,
// then the reduction): 2.37 -> 2.31 us.
template <int32_t K, int32_t I>
WIDE_INLINE void sqr_column_minus_one(Digit& t0, Digit& t1, Digit& t2, Digit* r, const Digit* a,
                                      const Digit* n, Digit* t, Digit d_top) {
    constexpr int32_t first = I > K ? I - K : 0;
    const Digit* d = t;
    Digit* m = t + K;
#pragma GCC unroll 64
    for (int32_t i = first; i <= I / 2; ++i) {
        const int32_t k = I - i;
        if (k == i) {
            mac(t0, t1, t2, a[i], a[i]);
        } else if (k == i + 1) {
            if (k < K) mac(t0, t1, t2, a[i], a[k] << 1);
        } else if (k < K) {
            mac(t0, t1, t2, a[i], d[k]);
        } else {
            mac(t0, t1, t2, a[i], d_top);
        }
    }
    if constexpr (I < K) {
#pragma GCC unroll 64
        for (int32_t j = 0; j < I; ++j) mac(t0, t1, t2, m[j], n[I - j]);
        end_low_column_minus_one(t0, t1, t2, m + I);
    } else {
#pragma GCC unroll 64
        for (int32_t j = I - K + 1; j < K; ++j) mac(t0, t1, t2, m[j], n[I - j]);
        r[I - K] = t0;
        next_column(t0, t1, t2);
    }
}

template <int32_t K, int32_t... I>
WIDE_INLINE void mont_sqr_minus_one(Digit* r, const Digit* a, const Digit* n, Digit* t,
                                    std::integer_sequence<int32_t, I...>) {
    for (int32_t k = 2; k < K; ++k) t[k] = (a[k] << 1) | (a[k - 1] >> 63);
    const Digit d_top = a[K - 1] >> 63;
    Digit t0 = 0, t1 = 0, t2 = 0;
    (sqr_column_minus_one<K, I>(t0, t1, t2, r, a, n, t, d_top), ...);
    // The columns sum a^2 + m*n < R^2 + R*n: (a^2 + m*n) / R < R + n is r
    // and the carry digit t0, so one conditional subtraction of n.
    subtract_if_at_least(r, t0, n, K, t);
}

// The products of mont_mul_columns and mont_sqr_columns for K digits and
// n[0] = 2^64 - 1, with their contracts (r may alias a and b).
void mont_mul_group(Digit* r, const Digit* a, const Digit* b, const Digit* n, Digit* m) {
    mont_mul_minus_one<kGroupDigits>(r, a, b, n, m,
                                     std::make_integer_sequence<int32_t, 2 * kGroupDigits - 1>{});
}

void mont_sqr_group(Digit* r, const Digit* a, const Digit* n, Digit* t) {
    mont_sqr_minus_one<kGroupDigits>(r, a, n, t,
                                     std::make_integer_sequence<int32_t, 2 * kGroupDigits>{});
}

#if STATICHEX_BIGNUM_ADX

// 0: not asked yet, 1: portable kernels, 2: the mulx/adcx/adox kernel.
std::atomic<int> adx_state{0};

bool processor_has_adx() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & bit_BMI2) != 0 && (ebx & bit_ADX) != 0;
}

// One row of the operand-scanning Montgomery product on the 48 digits, in
// two carry chains: t[0 .. 49] += x * y[0 .. 47]. Each step j forms x*y[j]
// with mulx (no flags), adds its low digit and t[j] on the CF chain (adcx)
// and the previous step's high digit on the OF chain (adox), so that the two
// additions of a step do not wait for each other's carries. The last two
// digits take the chains' final carries.
#define STATICHEX_ADX_ROW(SHIFT)               \
    "xorl %%r10d, %%r10d\n\t"                  \
    "xorl %%eax, %%eax\n\t"                    \
    ".set adx_j, 0\n\t"                        \
    ".rept 48\n\t"                             \
    "mulxq 8*adx_j(%[y]), %%r8, %%r9\n\t"      \
    "adcxq 8*adx_j(%[t]), %%r8\n\t"            \
    "adoxq %%r10, %%r8\n\t"                    \
    "movq %%r8, 8*adx_j-8*" SHIFT "(%[t])\n\t" \
    "movq %%r9, %%r10\n\t"                     \
    ".set adx_j, adx_j+1\n\t"                  \
    ".endr\n\t"                                \
    "movq 8*48(%[t]), %%r8\n\t"                \
    "adcxq %%rax, %%r8\n\t"                    \
    "adoxq %%r10, %%r8\n\t"                    \
    "movq %%r8, 8*48-8*" SHIFT "(%[t])\n\t"    \
    "movq 8*49(%[t]), %%r8\n\t"                \
    "adcxq %%rax, %%r8\n\t"                    \
    "adoxq %%rax, %%r8\n\t"                    \
    "movq %%r8, 8*49-8*" SHIFT "(%[t])\n\t"

// Montgomery product r = a*b/R mod n at 48 digits with mulx and the ADX
// carry chains (coarsely integrated operand scanning). Step i adds a[i]*b
// to T, then m*n for m = T[0]*mm, which makes T[0] zero, and moves T down
// one digit while it adds (the row's stores go one digit lower). Before
// each step T < 2n (as in mont_mul_columns), so T fits 49 digits and its
// 50th holds only a row's passing carry. mont_mul's contract and results
// (scratch: k digits); T, on the stack, is wiped.
void mont_mul_adx48(Digit* r, const Digit* a, const Digit* b, const Digit* n, Digit mm,
                    Digit* scratch) {
    // The second row of a step stores each digit one lower, its first
    // (zero) digit into buf[0].
    Digit buf[kGroupDigits + 3] = {};
    Digit* t = buf + 1;
    for (int32_t i = 0; i < kGroupDigits; ++i) {
        __asm__ volatile("movq %[x], %%rdx\n\t" STATICHEX_ADX_ROW("0")
                         :
                         : [x] "r"(a[i]), [y] "r"(b), [t] "r"(t)
                         : "rax", "rdx", "r8", "r9", "r10", "cc", "memory");
        const Digit m = t[0] * mm;
        __asm__ volatile("movq %[x], %%rdx\n\t" STATICHEX_ADX_ROW("1")
                         :
                         : [x] "r"(m), [y] "r"(n), [t] "r"(t)
                         : "rax", "rdx", "r8", "r9", "r10", "cc", "memory");
        t[kGroupDigits + 1] = 0;
    }
    for (int32_t j = 0; j < kGroupDigits; ++j) r[j] = t[j];
    subtract_if_at_least(r, t[kGroupDigits], n, kGroupDigits, scratch);
    secure_wipe(buf, sizeof buf);
}
#undef STATICHEX_ADX_ROW

bool adx_usable() {
    int s = adx_state.load(std::memory_order_relaxed);
    if (s == 0) {
        s = processor_has_adx() ? 2 : 1;
        adx_state.store(s, std::memory_order_relaxed);
    }
    return s == 2;
}

#endif

}  // namespace

#if STATICHEX_BIGNUM_ADX
void set_adx_enabled(bool enabled) { adx_state.store(enabled ? 0 : 1, std::memory_order_relaxed); }
bool adx_kernel_usable() { return adx_usable(); }
#endif

Digit mont_setup(Digit n0) {
    // n0 * x == 1 mod 2^4 for this x and every odd n0; each Newton step
    // x = x * (2 - n0 * x) doubles the correct low bits: 8, 16, 32, 64.
    Digit x = n0 + (((n0 + 2) & 4) << 1);
    for (int step = 0; step < 4; ++step) x *= 2 - n0 * x;
    return 0 - x;
}

void mont_mul(Digit* r, const Digit* a, const Digit* b, const Digit* n, Digit mm, int32_t k,
              Digit* scratch) {
#if STATICHEX_BIGNUM_ADX
    if (k == kGroupDigits && adx_usable()) return mont_mul_adx48(r, a, b, n, mm, scratch);
#endif
    if (k == kGroupDigits && n[0] == ~Digit{0}) {
        mont_mul_group(r, a, b, n, scratch);
    } else if (k == kGroupDigits) {
        mont_mul_columns(r, a, b, n, mm, FixedSize<kGroupDigits>{}, scratch);
    } else {
        mont_mul_columns(r, a, b, n, mm, RunTimeSize{k}, scratch);
    }
}

void mont_sqr(Digit* r, const Digit* a, const Digit* n, Digit mm, int32_t k, Digit* scratch) {
#if STATICHEX_BIGNUM_ADX
    if (k == kGroupDigits && adx_usable()) return mont_mul_adx48(r, a, a, n, mm, scratch);
#endif
    if (k == kGroupDigits && n[0] == ~Digit{0}) {
        mont_sqr_group(r, a, n, scratch);
    } else if (k == kGroupDigits) {
        mont_sqr_columns(r, a, n, mm, FixedSize<kGroupDigits>{}, scratch);
    } else {
        mont_sqr_columns(r, a, n, mm, RunTimeSize{k}, scratch);
    }
}

}  // namespace bignum_wide

#endif
