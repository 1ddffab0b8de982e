#include <cstdint>

#include "bignum/bignum_wide.h"

#if STATICHEX_BIGNUM_WIDE && defined(__clang__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#if STATICHEX_BIGNUM_WIDE

namespace bignum_wide {

namespace {

__extension__ typedef unsigned __int128 Wide;

// The kernels below must be inlined into their callers so that the
// accumulator stays in registers instead of passing through memory.
#define WIDE_INLINE inline __attribute__((always_inline))

// Product scanning: each column of a product is summed in a three-digit
// accumulator (t0, t1, t2) held in registers, so no partial result goes
// through memory and each multiply-accumulate is a 128-bit add with its
// carry into t2. A column of up to 2k products of (2^64 - 1)^2 stays far
// below 2^192.
//
// Clang on x86_64 schedules the add-with-carry intrinsic better than the
// 128-bit compare (measured: its squaring twice as fast); GCC the reverse.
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
    const Wide s = ((static_cast<Wide>(t1) << 64) | t0) + p;
    t2 += s < p ? 1 : 0;
    t0 = static_cast<Digit>(s);
    t1 = static_cast<Digit>(s >> 64);
#endif
}

// Sum of x[j] * y[-j] for j = 0 .. count - 1 (y walks down), four at a time.
WIDE_INLINE void mac_run(Digit& t0, Digit& t1, Digit& t2, const Digit* x, const Digit* y, int32_t count) {
    for (; count >= 4; count -= 4, x += 4, y -= 4) {
        mac(t0, t1, t2, x[0], y[0]);
        mac(t0, t1, t2, x[1], y[-1]);
        mac(t0, t1, t2, x[2], y[-2]);
        mac(t0, t1, t2, x[3], y[-3]);
    }
    for (; count > 0; --count, ++x, --y) mac(t0, t1, t2, *x, *y);
}

// The same for two interleaved runs, x[j] * y[-j] and u[j] * v[-j].
WIDE_INLINE void mac_run2(Digit& t0, Digit& t1, Digit& t2, const Digit* x, const Digit* y, const Digit* u,
                     const Digit* v, int32_t count) {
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
    for (; count > 0; --count, ++x, --y, ++u, --v) {
        mac(t0, t1, t2, *x, *y);
        mac(t0, t1, t2, *u, *v);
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

// r = r + carry*R - n if that is not negative, else r: both candidates are
// formed and a mask selects one, so the choice takes no branch. For
// r + carry*R below 2n the result is below n, and it is below R in any case.
template <typename Size>
WIDE_INLINE void final_subtract(Digit* r, Digit carry, const Digit* n, Size size, Digit* diff) {
    const int32_t k = size.value;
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

// Montgomery multiplication in product-scanning order. Column i collects
// a[j]*b[i-j] and m[j]*n[i-j]; in the low k columns the digit m[i] is chosen
// so that the column's low digit becomes zero, so the whole sum a*b + m*n is
// divisible by R and the high k columns hold (a*b + m*n) / R < R + n. The
// result digit of column i (i >= k) is written after the last read of a[i-k]
// and b[i-k], which lets r alias a and b.
template <typename Size>
WIDE_INLINE void mont_mul_columns(Digit* r, const Digit* a, const Digit* b, const Digit* n, Digit mm, Size size,
                             Digit* m) {
    const int32_t k = size.value;
    Digit t0 = 0, t1 = 0, t2 = 0;
    for (int32_t i = 0; i < k; ++i) {
        mac_run2(t0, t1, t2, a, b + i, m, n + i, i);
        mac(t0, t1, t2, a[i], b[0]);
        const Digit mi = t0 * mm;
        m[i] = mi;
        mac(t0, t1, t2, mi, n[0]);
        t0 = t1;
        t1 = t2;
        t2 = 0;
    }
    for (int32_t i = k; i < 2 * k - 1; ++i) {
        const int32_t lo = i - k + 1;
        mac_run2(t0, t1, t2, a + lo, b + k - 1, m + lo, n + k - 1, k - lo);
        r[i - k] = t0;
        t0 = t1;
        t1 = t2;
        t2 = 0;
    }
    r[k - 1] = t0;
    final_subtract(r, t1, n, size, m);
}

// The same for a*a: each cross product a[j]*a[i-j], j < i - j, is formed
// once into an accumulator of its own and doubled, and the square a[i/2]^2
// of an even column added once: about 1.5 k^2 digit products instead of 2 k^2.
template <typename Size>
WIDE_INLINE void mont_sqr_columns(Digit* r, const Digit* a, const Digit* n, Digit mm, Size size, Digit* m) {
    const int32_t k = size.value;
    Digit t0 = 0, t1 = 0, t2 = 0;
    for (int32_t i = 0; i < 2 * k - 1; ++i) {
        const int32_t lo = i < k ? 0 : i - k + 1;
        Digit c0 = 0, c1 = 0, c2 = 0;
        mac_run(c0, c1, c2, a + lo, a + i - lo, (i - 2 * lo + 1) / 2);
        // t = carry in + 2 * cross products; below 2^192.
        c2 = (c2 << 1) | (c1 >> 63);
        c1 = (c1 << 1) | (c0 >> 63);
        c0 <<= 1;
        const Wide carry_in = (static_cast<Wide>(t1) << 64) | t0;
        const Wide s = ((static_cast<Wide>(c1) << 64) | c0) + carry_in;
        t2 = c2 + (s < carry_in ? 1 : 0);
        t0 = static_cast<Digit>(s);
        t1 = static_cast<Digit>(s >> 64);
        if ((i & 1) == 0) mac(t0, t1, t2, a[i / 2], a[i / 2]);
        if (i < k) {
            mac_run(t0, t1, t2, m, n + i, i);
            const Digit mi = t0 * mm;
            m[i] = mi;
            mac(t0, t1, t2, mi, n[0]);
        } else {
            mac_run(t0, t1, t2, m + lo, n + k - 1, k - lo);
            r[i - k] = t0;
        }
        t0 = t1;
        t1 = t2;
        t2 = 0;
    }
    r[k - 1] = t0;
    final_subtract(r, t1, n, size, m);
}

// The group's 3072-bit modulus.
constexpr int32_t kGroupDigits = 48;

}  // namespace

Digit mont_setup(Digit n0) {
    // n0 * x == 1 mod 2^4 for this x and every odd n0; each Newton step
    // x = x * (2 - n0 * x) doubles the correct low bits: 8, 16, 32, 64.
    Digit x = n0 + (((n0 + 2) & 4) << 1);
    for (int step = 0; step < 4; ++step) x *= 2 - n0 * x;
    return 0 - x;
}

void mont_mul(Digit* r, const Digit* a, const Digit* b, const Digit* n, Digit mm, int32_t k, Digit* scratch) {
    if (k == kGroupDigits) {
        mont_mul_columns(r, a, b, n, mm, FixedSize<kGroupDigits>{}, scratch);
    } else {
        mont_mul_columns(r, a, b, n, mm, RunTimeSize{k}, scratch);
    }
}

void mont_sqr(Digit* r, const Digit* a, const Digit* n, Digit mm, int32_t k, Digit* scratch) {
    if (k == kGroupDigits) {
        mont_sqr_columns(r, a, n, mm, FixedSize<kGroupDigits>{}, scratch);
    } else {
        mont_sqr_columns(r, a, n, mm, RunTimeSize{k}, scratch);
    }
}

}  // namespace bignum_wide

#endif
