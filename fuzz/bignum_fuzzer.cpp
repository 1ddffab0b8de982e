// SPDX-License-Identifier: MIT
// The multi-precision operations against GMP: comparisons, addition and
// subtraction, shifts, multiplication with every aliasing of destination
// and operands, truncated division, reduction, and exponentiation with
// small odd moduli (up to 8 limbs) and exponents of up to 1024 bits, so
// every window size, with and without the R-squared cache, on both the
// 32-bit ladder and the one bignum_exp_mod runs (64-bit digits where the
// compiler has a 128-bit product). Operands carry random signs and random
// zero limbs at the top, since every operation must find the significant
// length itself.
//
// Input: an operation byte, then operands, each a header byte (bit 7: sign,
// bits 4-6: zero limbs on top), a length byte and that many big-endian
// magnitude bytes; missing bytes read as zero.
#include <gmp.h>

#include <cstdint>
#include <cstring>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "fuzz_check.h"

namespace {

// Reads the fuzz data front to back. at_ never passes size_, so size_ - at_ cannot wrap, and once
// the data runs out byte() keeps returning 0, which lets even an empty input select an operation
// and build operands.
class Input {
   public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Reads an operand of at most max_bytes magnitude bytes into x.
    void operand(BigNum* x, size_t max_bytes, bool allow_negative = true) {
        const uint8_t header = byte();
        size_t length = byte();
        if (length > max_bytes) length = max_bytes;
        // A truncated input gives a shorter number instead of one padded with zeros, and the read
        // stays inside the data.
        if (length > size_ - at_) length = size_ - at_;
        FUZZ_CHECK(bignum_from_bytes(x, data_ + at_, static_cast<int32_t>(length)) == BIGNUM_OK);
        at_ += length;
        const int32_t extra = (header >> 4) & 7;
        // Growing by 0 to 7 limbs puts zeros above the value: header 0x30 adds three. The number
        // is unchanged, but limb_count no longer tells its significant length.
        FUZZ_CHECK(bignum_grow(x, x->limb_count + extra) == BIGNUM_OK);
        // The sign is set without looking at the magnitude, so header 0x80 with length 0 yields a
        // zero whose sign is -1.
        x->sign = allow_negative && (header & 0x80) != 0 ? -1 : 1;
    }

   private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Holds the GMP copy of a BigNum. The value is independent of its source, so checks take these
// copies before a call that may overwrite an operand. Copying is deleted because two owners would
// clear the same mpz_t twice.
class Mpz {
   public:
    Mpz() { mpz_init(value); }
    explicit Mpz(const BigNum* x) : Mpz() { set(x); }
    ~Mpz() { mpz_clear(value); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
    void set(const BigNum* x) {
        // Order -1 means the least significant limb comes first; endian 0 is the machine's own
        // byte order and nails 0 uses all 32 bits of each limb. Zero limbs on top do not alter the
        // value.
        mpz_import(value, static_cast<size_t>(x->limb_count), -1, sizeof(uint32_t), 0, 0, x->limbs);
        // Negating zero in GMP gives plain zero, so a BigNum zero with sign -1 compares equal to 0
        // here.
        if (x->sign < 0) mpz_neg(value, value);
    }
    mpz_t value;
};

struct Numbers {
    BigNum a, b, c, x;
    Numbers() { bignum_init(&a, &b, &c, &x); }
    ~Numbers() { bignum_free(&a, &b, &c, &x); }
    Numbers(const Numbers&) = delete;
    Numbers& operator=(const Numbers&) = delete;
};

// GMP comparisons promise just the sign of their result, while the checks demand exactly -1, 0 or
// 1 from the bignum functions.
int sign_of(int v) { return (v > 0) - (v < 0); }

bool equals(const BigNum* x, const mpz_t expected) {
    Mpz got(x);
    return mpz_cmp(got.value, expected) == 0;
}

bool is_zero(const BigNum* x) { return bignum_cmp_int(x, 0) == 0; }

void check_comparisons(const BigNum* a, const BigNum* b) {
    Mpz ma(a), mb(b);
    FUZZ_CHECK(bignum_cmp(a, b) == sign_of(mpz_cmp(ma.value, mb.value)));
    FUZZ_CHECK(bignum_cmp_abs(a, b) == sign_of(mpz_cmpabs(ma.value, mb.value)));
    // Masking to 31 bits keeps small non-negative, so -small cannot overflow: limb 0xFFFFFFFF
    // becomes 0x7FFFFFFF. An operand without limbs has no limbs[0] to read.
    const int32_t small = b->limb_count > 0 ? static_cast<int32_t>(b->limbs[0] & 0x7FFFFFFF) : 0;
    FUZZ_CHECK(bignum_cmp_int(a, small) == sign_of(mpz_cmp_si(ma.value, small)));
    FUZZ_CHECK(bignum_cmp_int(a, -small) == sign_of(mpz_cmp_si(ma.value, -small)));
    // mpz_sizeinbase returns 1 for zero, whereas a bit length of 0 is expected, hence the separate
    // case.
    const int32_t bits = bignum_bit_length(a);
    FUZZ_CHECK(bits ==
               (mpz_sgn(ma.value) == 0 ? 0 : static_cast<int32_t>(mpz_sizeinbase(ma.value, 2))));
}

// Bit 0 of variant picks subtraction and bit 1 an aliased destination, which is b for subtraction
// and a for addition, so both operand positions get overwritten.
void check_add_sub(Numbers& n, uint8_t variant) {
    Mpz ma(&n.a), mb(&n.b), expected;
    if (variant & 1) {
        mpz_sub(expected.value, ma.value, mb.value);
        BigNum* dest = (variant & 2) ? &n.b : &n.x;
        FUZZ_CHECK(bignum_sub(dest, &n.a, &n.b) == BIGNUM_OK);
        FUZZ_CHECK(equals(dest, expected.value));
    } else {
        mpz_add(expected.value, ma.value, mb.value);
        BigNum* dest = (variant & 2) ? &n.a : &n.x;
        FUZZ_CHECK(bignum_add(dest, &n.a, &n.b) == BIGNUM_OK);
        FUZZ_CHECK(equals(dest, expected.value));
    }
    // Maps variant to -128..127, for example 0 to -128 and 130 to 2.
    const int32_t small = static_cast<int32_t>(variant) - 128;
    // Read again because an aliased addition has just replaced a; ma still holds the old value.
    Mpz ma2(&n.a);
    mpz_set_si(expected.value, small);
    mpz_add(expected.value, ma2.value, expected.value);
    FUZZ_CHECK(bignum_add_int(&n.c, &n.a, small) == BIGNUM_OK);
    FUZZ_CHECK(equals(&n.c, expected.value));
}

// Shifts act on the magnitude and keep the sign, so a right shift rounds towards zero: -5 shifted
// by 1 must give -2, not the floor -3. The left shift works on a copy, which leaves a intact for
// the right shift.
void check_shifts(Numbers& n, uint32_t count) {
    Mpz ma(&n.a), expected;
    mpz_abs(expected.value, ma.value);
    FUZZ_CHECK(bignum_copy(&n.x, &n.a) == BIGNUM_OK);
    FUZZ_CHECK(bignum_shift_left(&n.x, static_cast<int32_t>(count)) == BIGNUM_OK);
    mpz_mul_2exp(expected.value, expected.value, count);
    if (n.a.sign < 0) mpz_neg(expected.value, expected.value);
    FUZZ_CHECK(equals(&n.x, expected.value));

    mpz_abs(expected.value, ma.value);
    mpz_fdiv_q_2exp(expected.value, expected.value, count);
    if (n.a.sign < 0) mpz_neg(expected.value, expected.value);
    const int32_t limbs = n.a.limb_count;
    FUZZ_CHECK(bignum_shift_right(&n.a, static_cast<int32_t>(count)) == BIGNUM_OK);
    // A right shift must not trim limbs, even when the top ones become zero.
    FUZZ_CHECK(n.a.limb_count == limbs);
    FUZZ_CHECK(equals(&n.a, expected.value));
}

void check_mul(Numbers& n, uint8_t variant) {
    Mpz ma(&n.a), mb(&n.b), expected;
    switch (variant % 4) {
        case 0:
            mpz_mul(expected.value, ma.value, mb.value);
            FUZZ_CHECK(bignum_mul(&n.x, &n.a, &n.b) == BIGNUM_OK);
            FUZZ_CHECK(equals(&n.x, expected.value));
            break;
        case 1:
            mpz_mul(expected.value, ma.value, mb.value);
            FUZZ_CHECK(bignum_mul(&n.a, &n.a, &n.b) == BIGNUM_OK);
            FUZZ_CHECK(equals(&n.a, expected.value));
            break;
        case 2:
            mpz_mul(expected.value, ma.value, mb.value);
            FUZZ_CHECK(bignum_mul(&n.b, &n.a, &n.b) == BIGNUM_OK);
            FUZZ_CHECK(equals(&n.b, expected.value));
            break;
        default:
            mpz_mul(expected.value, ma.value, ma.value);
            FUZZ_CHECK(bignum_mul(&n.a, &n.a, &n.a) == BIGNUM_OK);
            FUZZ_CHECK(equals(&n.a, expected.value));
            break;
    }
}

// Checks the remainder, whose sign follows the dividend: -7 divided by 3 leaves -1. In place, the
// remainder overwrites a.
void check_div(Numbers& n, bool in_place) {
    Mpz ma(&n.a), mb(&n.b), expected;
    BigNum* r = in_place ? &n.a : &n.x;
    if (mpz_sgn(mb.value) == 0) {
        // Division by zero must leave the destination's value as it was, so that is captured
        // first.
        Mpz before(r);
        FUZZ_CHECK(bignum_div(r, &n.a, &n.b) == BIGNUM_DIVIDE_BY_ZERO);
        FUZZ_CHECK(equals(r, before.value));
        FUZZ_CHECK(bignum_div(nullptr, &n.a, &n.b) == BIGNUM_DIVIDE_BY_ZERO);
        return;
    }
    const bool a_nonzero = mpz_sgn(ma.value) != 0;
    mpz_tdiv_r(expected.value, ma.value, mb.value);
    // A null destination is accepted. This call comes first because the next one may overwrite a.
    FUZZ_CHECK(bignum_div(nullptr, &n.a, &n.b) == BIGNUM_OK);
    FUZZ_CHECK(bignum_div(r, &n.a, &n.b) == BIGNUM_OK);
    FUZZ_CHECK(equals(r, expected.value));
    // A zero remainder from a non-zero dividend must carry sign 1, even for a negative one such as
    // -6 divided by 3.
    if (a_nonzero && is_zero(r)) FUZZ_CHECK(r->sign == 1);
}

// Unlike division, the result lies in 0..b-1: -7 mod 3 is 2. The modulus is made positive first,
// so zero is the one refused value.
void check_mod(Numbers& n, bool in_place) {
    n.b.sign = 1;
    Mpz ma(&n.a), mb(&n.b), expected;
    BigNum* r = in_place ? &n.a : &n.x;
    if (mpz_sgn(mb.value) == 0) {
        FUZZ_CHECK(bignum_mod(r, &n.a, &n.b) == BIGNUM_DIVIDE_BY_ZERO);
        return;
    }
    mpz_mod(expected.value, ma.value, mb.value);
    FUZZ_CHECK(bignum_mod(r, &n.a, &n.b) == BIGNUM_OK);
    FUZZ_CHECK(equals(r, expected.value));
    FUZZ_CHECK(bignum_cmp_int(r, 0) >= 0 && bignum_cmp(r, &n.b) < 0);
}

// a = base, b = exponent, c = modulus.
void check_exp_mod(Numbers& n, uint8_t variant) {
    n.a.sign = 1;
    n.b.sign = 1;
    // Bits 4 and 5 both set leave the modulus as read, possibly even or zero, and bit 6 then makes
    // it negative. Otherwise the low bit is forced on, except that a modulus without limbs stays
    // zero and is refused below.
    const bool bad = (variant & 0x30) == 0x30;
    if (!bad && n.c.limb_count > 0) {
        n.c.limbs[0] |= 1;
    } else if (bad && (variant & 0x40) != 0) {
        n.c.sign = -1;
    }
    Mpz base(&n.a), exponent(&n.b), modulus(&n.c), expected;
    if (mpz_sgn(modulus.value) <= 0 || mpz_even_p(modulus.value)) {
        // A marker value shows that a refused call leaves the destination untouched.
        FUZZ_CHECK(bignum_set_int(&n.x, 12345) == BIGNUM_OK);
        FUZZ_CHECK(bignum_exp_mod(&n.x, &n.a, &n.b, &n.c, nullptr) == BIGNUM_BAD_MODULUS);
        FUZZ_CHECK(bignum_cmp_int(&n.x, 12345) == 0);
        return;
    }
    mpz_powm(expected.value, base.value, exponent.value, modulus.value);
    // The 32-bit ladder, which bignum_exp_mod runs only on targets without
    // a 128-bit product, on the same operands; its cache serves the call below.
    ScopedBigNum narrow, narrow_cache;
    FUZZ_CHECK(bignum_detail::exp_mod_narrow(&narrow.n, &n.a, &n.b, &n.c, &narrow_cache.n) ==
               BIGNUM_OK);
    FUZZ_CHECK(equals(&narrow.n, expected.value));
    // The result keeps at least one limb more than the modulus has, counting its zero limbs: a
    // modulus of 8 limbs needs 9 or more.
    FUZZ_CHECK(narrow.n.limb_count >= n.c.limb_count + 1);
    ScopedBigNum with_narrow_cache;
    // The cache filled by the narrow ladder must be usable here unchanged, so both ladders have to
    // agree on its contents.
    FUZZ_CHECK(bignum_exp_mod(&with_narrow_cache.n, &n.a, &n.b, &n.c, &narrow_cache.n) ==
               BIGNUM_OK);
    FUZZ_CHECK(equals(&with_narrow_cache.n, expected.value));
    // With bit 0 set the result replaces the base, so calls needing the original a must come
    // before this one.
    BigNum* x = (variant & 1) ? &n.a : &n.x;
    ScopedBigNum cache;
    BigNum* rr = (variant & 2) ? &cache.n : nullptr;
    FUZZ_CHECK(bignum_exp_mod(x, &n.a, &n.b, &n.c, rr) == BIGNUM_OK);
    FUZZ_CHECK(equals(x, expected.value));
    FUZZ_CHECK(x->sign == 1);
    FUZZ_CHECK(x->limb_count >= n.c.limb_count + 1);
    if (rr != nullptr) {
        // The cache now holds R^2 mod N; a second call takes it as it is.
        Mpz r2(rr), want;
        // R is 2^(32 * limb_count), so R^2 is 2^(64 * limb_count): 2^512 for 8 limbs. Zero limbs
        // on top of the modulus count too.
        mpz_setbit(want.value, 64 * static_cast<mp_bitcnt_t>(n.c.limb_count));
        mpz_mod(want.value, want.value, modulus.value);
        FUZZ_CHECK(mpz_cmp(r2.value, want.value) == 0);
        ScopedBigNum again;
        // Uses b as both base and exponent, since a may already hold the previous result.
        FUZZ_CHECK(bignum_exp_mod(&again.n, &n.b, &n.b, &n.c, rr) == BIGNUM_OK);
        mpz_powm(expected.value, exponent.value, exponent.value, modulus.value);
        FUZZ_CHECK(equals(&again.n, expected.value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t op = in.byte();
    const uint8_t variant = in.byte();
    Numbers n;
    switch (op % 8) {
        case 0:
            in.operand(&n.a, 255);
            in.operand(&n.b, 255);
            // The comparisons take const operands and run first, because check_add_sub may
            // overwrite a or b.
            check_comparisons(&n.a, &n.b);
            check_add_sub(n, variant);
            break;
        case 1:
            in.operand(&n.a, 255);
            // Shift counts run from 0 to 1275 in steps of 5, covering whole-limb and partial
            // shifts: 1275 is 39 limbs and 27 bits.
            check_shifts(n, static_cast<uint32_t>(variant) * 5);
            break;
        case 2:
            in.operand(&n.a, 255);
            in.operand(&n.b, 255);
            check_mul(n, variant);
            break;
        case 3:
        case 4:
            in.operand(&n.a, 255);
            in.operand(&n.b, 255);
            check_div(n, (variant & 1) != 0);
            break;
        case 5:
            in.operand(&n.a, 255);
            in.operand(&n.b, 255);
            check_mod(n, (variant & 1) != 0);
            break;
        default:
            // The base may have 64 bytes against 32 for the modulus, so bases larger than the
            // modulus occur as well.
            in.operand(&n.a, 64, false);
            in.operand(&n.b, 128, false);
            in.operand(&n.c, 32, false);
            check_exp_mod(n, variant);
            break;
    }
    return 0;
}
