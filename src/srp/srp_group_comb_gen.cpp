// SPDX-License-Identifier: MIT
// Build-time generator of the built-in group's comb table: run on the build
// host, it writes the C++ source of GROUP_3072_COMB (srp_internal.h) to the
// file named by its first argument, for the rows h of its second and the
// table count v of its third.
//
// Entry j of table t is the product of g^(2^(a*(h*t + i))) over the set
// bits i of j, in Montgomery form (times R = 2^3072) mod N, where a is the
// row spacing ceil(512 / (h*v)), so that any exponent of up to h*v*a >= 512
// bits is a product of v entries per column. The arithmetic here is its own, on 32-bit
// limbs, independent of the library's kernels; the tests regenerate the
// table with the library's general exponentiation and compare. The IFMA
// kernels' form of the same entries (52-bit digits, R' = 2^3120) follows,
// compiled where those kernels are (STATICHEX_BIGNUM_IFMA).
//
// Self-contained apart from the group's constants (srp_group_3072.cpp,
// compiled in beside it): a cross build compiles this file with the build
// host's compiler, not the target's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "srp/srp.h"

namespace {

constexpr int kLimbs = 96;  // 3072 bits
constexpr int kExponentBits = 512;
using Limbs = std::vector<uint32_t>;

// a >= b over kLimbs limbs.
bool at_least(const Limbs& a, const Limbs& b) {
    for (int i = kLimbs - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

// a = a - b; the caller guarantees a >= b (or a carry above a's top limb).
void subtract(Limbs& a, const Limbs& b) {
    uint64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const uint64_t d = uint64_t{a[i]} - b[i] - borrow;
        a[i] = static_cast<uint32_t>(d);
        borrow = (d >> 32) & 1;
    }
}

// v = 2v mod n for v below n.
void double_mod(Limbs& v, const Limbs& n) {
    uint32_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const uint32_t top = v[i] >> 31;
        v[i] = (v[i] << 1) | carry;
        carry = top;
    }
    if (carry != 0 || at_least(v, n)) subtract(v, n);
}

// a * b / 2^3072 mod n for a, b below n, limb by limb (coarsely integrated
// operand scanning): t + a[i]*b + m*n stays below 2n * 2^32, so t keeps
// kLimbs + 1 limbs and ends below 2n.
Limbs mont_mul(const Limbs& a, const Limbs& b, const Limbs& n, uint32_t mm) {
    std::vector<uint64_t> t(kLimbs + 2, 0);
    for (int i = 0; i < kLimbs; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < kLimbs; ++j) {
            const uint64_t s = t[j] + uint64_t{a[i]} * b[j] + carry;
            t[j] = s & 0xFFFFFFFFu;
            carry = s >> 32;
        }
        t[kLimbs] += carry;
        const uint32_t m = static_cast<uint32_t>(t[0]) * mm;
        carry = (t[0] + uint64_t{m} * n[0]) >> 32;
        for (int j = 1; j < kLimbs; ++j) {
            const uint64_t s = t[j] + uint64_t{m} * n[j] + carry;
            t[j - 1] = s & 0xFFFFFFFFu;
            carry = s >> 32;
        }
        const uint64_t s = t[kLimbs] + carry;
        t[kLimbs - 1] = s & 0xFFFFFFFFu;
        t[kLimbs] = s >> 32;
    }
    Limbs r(kLimbs);
    for (int i = 0; i < kLimbs; ++i) r[i] = static_cast<uint32_t>(t[i]);
    if (t[kLimbs] != 0 || at_least(r, n)) subtract(r, n);
    return r;
}

uint64_t digit(const Limbs& v, int d) { return v[2 * d] | (uint64_t{v[2 * d + 1]} << 32); }

void print_digits(std::FILE* out, const Limbs& v) {
    for (int d = 0; d < kLimbs / 2; ++d) {
        std::fprintf(out, "%s0x%016llxu,", d % 4 == 0 ? "\n    " : " ",
                     static_cast<unsigned long long>(digit(v, d)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp ROWS TABLES\n", argv[0]);
        return 2;
    }
    const int rows = std::atoi(argv[2]);
    const int tables = std::atoi(argv[3]);
    if (rows < 1 || rows > 12 || tables < 1 || tables > 16) {
        std::fprintf(stderr, "%s: rows must be 1 to 12, tables 1 to 16\n", argv[0]);
        return 2;
    }
    const int spacing = (kExponentBits + rows * tables - 1) / (rows * tables);

    Limbs n(kLimbs, 0);
    for (int i = 0; i < 384; ++i) {
        const int byte = 383 - i;  // little-endian position of big-endian byte i
        n[byte / 4] |= uint32_t{GROUP_3072_MODULUS[i]} << (8 * (byte % 4));
    }
    // mm = -n^-1 mod 2^64 by Newton's iteration, each step doubling the
    // correct low bits from the 3 that x = n0 gives (n0 * n0 == 1 mod 8).
    const uint64_t n0 = digit(n, 0);
    uint64_t inverse = n0;
    for (int step = 0; step < 5; ++step) inverse *= 2 - n0 * inverse;
    const uint64_t mm64 = 0 - inverse;
    const uint32_t mm32 = static_cast<uint32_t>(mm64);

    // R mod n and R^2 mod n by doubling 1 up to 2^3072 and 2^6144: n is above
    // 2^3071, so 1 is below it.
    Limbs r1(kLimbs, 0);
    r1[0] = 1;
    for (int i = 0; i < 32 * kLimbs; ++i) double_mod(r1, n);
    Limbs r2 = r1;
    for (int i = 0; i < 32 * kLimbs; ++i) double_mod(r2, n);

    Limbs g(kLimbs, 0);
    g[0] = GROUP_3072_GENERATOR[0];
    // powers[i] = g^(2^(spacing * i)) * R mod n.
    std::vector<Limbs> powers(static_cast<size_t>(rows * tables));
    powers[0] = mont_mul(g, r2, n, mm32);
    for (size_t i = 1; i < powers.size(); ++i) {
        powers[i] = powers[i - 1];
        for (int s = 0; s < spacing; ++s) powers[i] = mont_mul(powers[i], powers[i], n, mm32);
    }
    // Table t's entries follow table t - 1's.
    const size_t count = size_t{1} << rows;
    std::vector<Limbs> entries(count * static_cast<size_t>(tables));
    for (size_t t = 0; t < static_cast<size_t>(tables); ++t) {
        Limbs* table = entries.data() + count * t;
        table[0] = r1;
        for (size_t j = 1; j < count; ++j) {
            int top = 0;
            while ((j >> (top + 1)) != 0) ++top;
            table[j] = mont_mul(table[j ^ (size_t{1} << top)], powers[rows * t + top], n, mm32);
        }
    }

    // The IFMA form: 52-bit digits with R' = 2^(52 * 60) = 2^3120 > 4N, so
    // that the kernels' products of values below 2N stay below 2N without a
    // final subtraction. Entry times R' = entry times R times 2^48.
    constexpr int kIfmaDigits = 60;
    constexpr int kIfmaStride = 64;
    static_assert(52 * kIfmaDigits >= 32 * kLimbs + 2 && kIfmaDigits <= kIfmaStride);
    auto ifma_digits = [&](const Limbs& v) {
        std::vector<uint64_t> d(kIfmaStride, 0);
        for (int bit = 0; bit < 32 * kLimbs; ++bit) {
            if ((v[bit / 32] >> (bit % 32)) & 1u) d[bit / 52] |= uint64_t{1} << (bit % 52);
        }
        return d;
    };
    auto print_ifma = [](std::FILE* out, const std::vector<uint64_t>& d) {
        for (size_t j = 0; j < d.size(); ++j) {
            std::fprintf(out, "%s0x%013llxu,", j % 4 == 0 ? "\n    " : " ",
                         static_cast<unsigned long long>(d[j]));
        }
    };

    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out,
                 "// Generated at build time by srp_group_comb_gen from GROUP_3072_MODULUS and\n"
                 "// GROUP_3072_GENERATOR (srp_group_3072.cpp), %d tables of %d rows %d bits\n"
                 "// apart.\n"
                 "#include \"bignum/bignum_internal.h\"\n#include \"srp/srp_internal.h\"\n\n"
                 "namespace {\n\n"
                 "constexpr uint64_t kModulus[%d] = {",
                 tables, rows, spacing, kLimbs / 2);
    print_digits(out, n);
    std::fprintf(out, "\n};\n\nconstexpr uint64_t kEntries[%zu] = {",
                 entries.size() * (kLimbs / 2));
    for (const Limbs& entry : entries) print_digits(out, entry);
    std::fprintf(out, "\n};\n\n#if STATICHEX_BIGNUM_IFMA\nconstexpr uint64_t kIfmaModulus[%d] = {",
                 kIfmaStride);
    print_ifma(out, ifma_digits(n));
    std::fprintf(out, "\n};\n\nconstexpr uint64_t kIfmaEntries[%zu] = {",
                 entries.size() * kIfmaStride);
    for (const Limbs& entry : entries) {
        Limbs shifted = entry;
        for (int s = 0; s < 52 * kIfmaDigits - 32 * kLimbs; ++s) double_mod(shifted, n);
        print_ifma(out, ifma_digits(shifted));
    }
    std::fprintf(out,
                 "\n};\n#endif\n\n}  // namespace\n\n"
                 "constexpr BigNumComb GROUP_3072_COMB = {\n"
                 "    .digits = %d,\n    .rows = %d,\n    .tables = %d,\n    .spacing = %d,\n"
                 "    .base = %uu,\n"
                 "    .mm = 0x%016llxu,\n    .modulus = kModulus,\n    .entries = kEntries,\n"
                 "#if STATICHEX_BIGNUM_IFMA\n"
                 "    .ifma_digits = %d,\n    .ifma_mm = 0x%013llxu,\n"
                 "    .ifma_modulus = kIfmaModulus,\n    .ifma_entries = kIfmaEntries,\n"
                 "#else\n"
                 "    .ifma_digits = 0,\n    .ifma_mm = 0,\n    .ifma_modulus = nullptr,\n    "
                 ".ifma_entries = nullptr,\n"
                 "#endif\n"
                 "};\n\n"
                 "static_assert(BIGNUM_COMB_IFMA_STRIDE == %d);\n",
                 kLimbs / 2, rows, tables, spacing, static_cast<unsigned>(GROUP_3072_GENERATOR[0]),
                 static_cast<unsigned long long>(mm64), kIfmaDigits,
                 static_cast<unsigned long long>(mm64 & ((uint64_t{1} << 52) - 1)), kIfmaStride);
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
