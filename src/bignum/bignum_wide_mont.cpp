#include <cstdint>

#include "bignum/bignum_wide.h"

#if STATICHEX_BIGNUM_WIDE

namespace bignum_wide {

namespace {

__extension__ typedef unsigned __int128 Wide;

// Product scanning: each column of the product is summed in a three-digit
// accumulator (t0, t1, t2), so no partial result goes through memory and
// every multiply-accumulate is one 128-bit add with a carry into t2. A column
// of up to 2k products of (2^64 - 1)^2 stays far below 2^192.
struct Acc {
    Digit t0 = 0, t1 = 0, t2 = 0;

    inline void mac(Digit x, Digit y) {
        const Wide p = static_cast<Wide>(x) * y;
        const Wide s = ((static_cast<Wide>(t1) << 64) | t0) + p;
        t2 += s < p ? 1 : 0;
        t0 = static_cast<Digit>(s);
        t1 = static_cast<Digit>(s >> 64);
    }
    // Moves to the next column: the low digit is done.
    inline void shift() {
        t0 = t1;
        t1 = t2;
        t2 = 0;
    }
    // this = 2 * this + carry, for the squaring's cross products; carry is the
    // (t0, t1) of the running column, below 2^128.
    inline void double_and_add(const Acc& carry) {
        t2 = (t2 << 1) | (t1 >> 63);
        t1 = (t1 << 1) | (t0 >> 63);
        t0 <<= 1;
        const Wide s = ((static_cast<Wide>(t1) << 64) | t0) + ((static_cast<Wide>(carry.t1) << 64) | carry.t0);
        t2 += s < ((static_cast<Wide>(carry.t1) << 64) | carry.t0) ? 1 : 0;
        t0 = static_cast<Digit>(s);
        t1 = static_cast<Digit>(s >> 64);
    }
};

// The digit count, as a compile-time constant for the group's 48 digits (the
// compiler then unrolls and schedules the columns) or at run time otherwise.
template <int32_t K>
struct FixedSize {
    static constexpr int32_t value = K;
};
struct RunTimeSize {
    int32_t value;
};

// r = r - n if r + carry*R >= n, else r: both candidates are formed and one
// is selected by a mask, so the choice takes no branch. Returns nothing; the
// result is below R, and below n when r + carry*R < 2n.
template <typename Size>
inline void final_subtract(Digit* r, Digit carry, const Digit* n, Size size, Digit* diff) {
    const int32_t k = size.value;
    Digit borrow = 0;
    for (int32_t j = 0; j < k; ++j) {
        const Wide d = static_cast<Wide>(r[j]) - n[j] - borrow;
        diff[j] = static_cast<Digit>(d);
        borrow = static_cast<Digit>(d >> 64) & 1;
    }
    // r + carry*R >= n exactly when the subtraction needs no borrow beyond
    // what the carry digit supplies.
    const Digit at_least_n = carry | (borrow ^ 1);
    const Digit take = 0 - at_least_n;
    for (int32_t j = 0; j < k; ++j) r[j] = (diff[j] & take) | (r[j] & ~take);
}

// Montgomery multiplication in product-scanning order. Column i collects
// a[j]*b[i-j] and m[j]*n[i-j]; in the low k columns the digit m[i] is chosen
// so that the column's low digit becomes zero, so the whole sum a*b + m*n is
// divisible by R and the high k columns are (a*b + m*n) / R < R + n. The
// result digit of column i (i >= k) is written once all reads of a[i-k] and
// b[i-k] are past, which lets r alias a and b.
template <typename Size>
inline void mont_mul_columns(Digit* r, const Digit* a, const Digit* b, const Digit* n, Digit mm, Size size,
                             Digit* m) {
    const int32_t k = size.value;
    Acc acc;
    for (int32_t i = 0; i < k; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            acc.mac(a[j], b[i - j]);
            acc.mac(m[j], n[i - j]);
        }
        acc.mac(a[i], b[0]);
        const Digit mi = acc.t0 * mm;
        m[i] = mi;
        acc.mac(mi, n[0]);
        acc.shift();
    }
    for (int32_t i = k; i < 2 * k - 1; ++i) {
        for (int32_t j = i - k + 1; j < k; ++j) {
            acc.mac(a[j], b[i - j]);
            acc.mac(m[j], n[i - j]);
        }
        r[i - k] = acc.t0;
        acc.shift();
    }
    r[k - 1] = acc.t0;
    final_subtract(r, acc.t1, n, size, m);
}

// The same for a*a: each cross product a[j]*a[i-j], j < i - j, is formed
// once into a column accumulator of its own and doubled, the square a[i/2]^2
// of an even column added once; about 1.5 k^2 digit products instead of 2 k^2.
template <typename Size>
inline void mont_sqr_columns(Digit* r, const Digit* a, const Digit* n, Digit mm, Size size, Digit* m) {
    const int32_t k = size.value;
    Acc acc;
    for (int32_t i = 0; i < k; ++i) {
        Acc col;
        for (int32_t j = 0; j < i - j; ++j) col.mac(a[j], a[i - j]);
        col.double_and_add(acc);
        if ((i & 1) == 0) col.mac(a[i / 2], a[i / 2]);
        for (int32_t j = 0; j < i; ++j) col.mac(m[j], n[i - j]);
        const Digit mi = col.t0 * mm;
        m[i] = mi;
        col.mac(mi, n[0]);
        acc = col;
        acc.shift();
    }
    for (int32_t i = k; i < 2 * k - 1; ++i) {
        Acc col;
        for (int32_t j = i - k + 1; j < i - j; ++j) col.mac(a[j], a[i - j]);
        col.double_and_add(acc);
        if ((i & 1) == 0) col.mac(a[i / 2], a[i / 2]);
        for (int32_t j = i - k + 1; j < k; ++j) col.mac(m[j], n[i - j]);
        r[i - k] = col.t0;
        acc = col;
        acc.shift();
    }
    r[k - 1] = acc.t0;
    final_subtract(r, acc.t1, n, size, m);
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
