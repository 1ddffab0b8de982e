// SPDX-License-Identifier: MIT
// bignum_exp_mod_comb against GMP's mpz_powm and against the general
// exponentiation of the same path, over comb tables that GMP builds here
// (independent of the build's generator): the group's prime with g = 5 in
// the build's shape (eight tables of six rows) and two tables of eight
// rows; a 1150-bit modulus with g = 7 and three tables of five rows
// 35 bits apart (run-time digit count, columns that straddle limbs); and
// 7^200 with g = 7, where powers reach 0 mod N. Exponents 0, 1, all ones,
// the top bit alone, every length up to the table's reach, longer ones (the
// general method), and the inputs the table does not cover (among them the
// bases 2^32 + g and 2^64 + g, whose low limb is g).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum_exp_mod_paths.h"
#include "bignum_oracle_support.h"
#include "bignum_test_support.h"

namespace {

using namespace bignum_oracle;

// Comb tables for modulus n and base g with the given rows and tables, from
// GMP: entry j of table t = g^(sum of 2^(spacing*(rows*t + i)) over j's
// bits i) * 2^(64k) mod n.
struct OracleComb {
    std::vector<uint64_t> modulus, entries;
    BigNumComb comb{};
    int32_t reach = 0;  // rows * tables * spacing, the longest exponent it covers

    std::vector<uint64_t> ifma_modulus, ifma_entries;
    int32_t ifma_digits = 0;

    OracleComb(const mpz_t n, uint32_t g, int32_t rows, int32_t tables, int32_t digits) {
        const int32_t spacing = (512 + rows * tables - 1) / (rows * tables);
        // The fewest 52-bit digits with 2^(52k') > 4N.
        ifma_digits = static_cast<int32_t>((mpz_sizeinbase(n, 2) + 2 + 51) / 52);
        reach = rows * tables * spacing;
        modulus = digits_of(n, digits);
        Mpz e, v, power, base, two64, inv;
        mpz_set_ui(base.z, g);
        for (uint32_t tj = 0; tj < (static_cast<uint32_t>(tables) << rows); ++tj) {
            const uint32_t t = tj >> rows;
            const uint32_t j = tj & ((1u << rows) - 1);
            mpz_set_ui(e.z, 0);
            for (int32_t i = 0; i < rows; ++i) {
                if ((j >> i) & 1u)
                    mpz_setbit(e.z, static_cast<mp_bitcnt_t>(spacing) * (rows * t + i));
            }
            mpz_powm(power.z, base.z, e.z, n);
            mpz_mul_2exp(v.z, power.z, 64 * static_cast<mp_bitcnt_t>(digits));
            mpz_mod(v.z, v.z, n);
            const std::vector<uint64_t> d = digits_of(v.z, digits);
            entries.insert(entries.end(), d.begin(), d.end());
            // The IFMA form: times R' = 2^(52k'), in 52-bit digits.
            mpz_mul_2exp(v.z, power.z, 52 * static_cast<mp_bitcnt_t>(ifma_digits));
            mpz_mod(v.z, v.z, n);
            const std::vector<uint64_t> d52 = digits52_of(v.z);
            ifma_entries.insert(ifma_entries.end(), d52.begin(), d52.end());
        }
        ifma_modulus = digits52_of(n);
        mpz_set_ui(two64.z, 1);
        mpz_mul_2exp(two64.z, two64.z, 64);
        mpz_invert(inv.z, n, two64.z);
        mpz_sub(inv.z, two64.z, inv.z);
        const uint64_t mm = digits_of(inv.z, 1)[0];
        comb = {digits,
                rows,
                tables,
                spacing,
                g,
                mm,
                modulus.data(),
                entries.data(),
                ifma_digits,
                mm & ((uint64_t{1} << 52) - 1),
                ifma_modulus.data(),
                ifma_entries.data()};
    }

    // 52-bit digits, BIGNUM_COMB_IFMA_STRIDE of them: GMP's export with 12 nail bits.
    static std::vector<uint64_t> digits52_of(const mpz_t z) {
        std::vector<uint64_t> d(BIGNUM_COMB_IFMA_STRIDE, 0);
        size_t count = 0;
        mpz_export(d.data(), &count, -1, sizeof(uint64_t), 0, 12, z);
        return d;
    }

    static std::vector<uint64_t> digits_of(const mpz_t z, int32_t digits) {
        std::vector<uint64_t> d(static_cast<size_t>(digits), 0);
        size_t count = 0;
        mpz_export(d.data(), &count, -1, sizeof(uint64_t), 0, 0, z);
        return d;
    }
};

struct CombCase {
    const char* name;
    const char* modulus_hex;  // null: the group's prime
    uint32_t base;
    int32_t rows;
    int32_t tables;
};

// An odd 1150-bit modulus (hexadecimal digits of pi's fraction), so that the
// digit count is not the group's.
constexpr const char* kPi1150 = "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C8945"
                                "2821E638D01377BE5466CF34E90C6C"
                                "C0AC29B7C97C50DD3F84D5B5B54709179216D5D98979FB1BD1310BA698DFB5AC2F"
                                "FD72DBD01ADFB7B8E1AFED6A267E96"
                                "BA7C9045F12C7F9924A19947B3916CF70801F2E2858EFC16636920D871574E69A4"
                                "58FEA3F4933D7E0D95748F728EB659";

// 7^200: every exponent from 200 up gives 0, so that the final products
// meet N itself and their last subtraction must take it away.
constexpr const char* kSevenTo200 = "2C5A8FD3207F67131D59DCC947D48126B05C09B6D7F023E994293489C1B8D7"
                                    "90E65254E7E2FE76097EA3DC43F94A1026C4E808"
                                    "BFF409A860F2C56E40D0B991441A81430ABD8C1";

const CombCase kCombCases[] = {
    {"group6x8", nullptr, 5, 6, 8},
    {"group8x2", nullptr, 5, 8, 2},
    {"pi1150rows5x3", kPi1150, 7, 5, 3},
    {"seven200rows4", kSevenTo200, 7, 4, 1},
};

struct CombParam {
    ExpModPath path;
    CombCase table;
};

std::string comb_param_name(const ::testing::TestParamInfo<CombParam>& info) {
    return std::string(info.param.path.name) + "_" + info.param.table.name;
}

class BigNumOracleComb : public BigNumOracle, public ::testing::WithParamInterface<CombParam> {
   protected:
    void SetUp() override {
        BigNumOracle::SetUp();
        const CombCase& table = GetParam().table;
        set_hex(&n_.n, table.modulus_hex != nullptr ? table.modulus_hex : kGroup3072Hex);
        to_mpz(zn_.z, n_.n);
        // Built once per table (256 powers for the group): the tests only read it.
        static std::map<std::string, std::unique_ptr<OracleComb>> built;
        std::unique_ptr<OracleComb>& comb = built[table.name];
        if (!comb)
            comb = std::make_unique<OracleComb>(zn_.z, table.base, table.rows, table.tables,
                                                (n_.n.limb_count + 1) / 2);
        comb_ = comb.get();
        ASSERT_EQ(bignum_set_int(&g_.n, static_cast<int32_t>(table.base)), BIGNUM_OK);
    }
    void TearDown() override {
        bignum_free(&n_.n, &g_.n, nullptr);
        BigNumOracle::TearDown();
    }

    // x = g^e by the comb, checked against GMP and, when asked, against the
    // general method of the same path.
    void check(const BigNum& e, bool against_general) {
        const ExpModPath& path = GetParam().path;
        ScopedBigNum x, general;
        Mpz ze, want;
        to_mpz(ze.z, e);
        mpz_abs(ze.z, ze.z);
        Mpz zg;
        mpz_set_ui(zg.z, GetParam().table.base);
        mpz_powm(want.z, zg.z, ze.z, zn_.z);
        SCOPED_TRACE(::testing::Message()
                     << "e=" << hex(ze.z) << " (" << bignum_bit_length(&e) << " bits)");
        ASSERT_EQ(path.exp_mod_comb(&x.n, &g_.n, &e, &n_.n, &comb_->comb), BIGNUM_OK);
        EXPECT_TRUE(equals(x.n, want.z));
        EXPECT_EQ(x.n.sign, 1);
        EXPECT_GE(x.n.limb_count, n_.n.limb_count + 1);
        if (against_general) {
            ASSERT_EQ(path.exp_mod(&general.n, &g_.n, &e, &n_.n, nullptr), BIGNUM_OK);
            EXPECT_EQ(limbs_of(x.n), limbs_of(general.n));
        }
    }

    // A random exponent of exactly `bits` bits, with a zero top limb now and then.
    void random_exponent(BigNum* e, int32_t bits) {
        std::vector<uint32_t> limbs(static_cast<size_t>((bits + 31) / 32));
        for (auto& l : limbs) l = rnd_.limb();
        if (bits > 0) {
            const int top = (bits - 1) % 32;
            limbs.back() &= top == 31 ? 0xFFFFFFFFu : (2u << top) - 1;
            limbs.back() |= 1u << top;
        }
        if (rnd_.below(4) == 0) limbs.push_back(0);
        set_limbs(e, limbs);
    }

    ScopedBigNum n_, g_;
    Mpz zn_;
    const OracleComb* comb_ = nullptr;
};

TEST_P(BigNumOracleComb, ZeroOneAndAllOnes) {
    ScopedBigNum e;
    for (int32_t v : {0, 1}) {
        ASSERT_EQ(bignum_set_int(&e.n, v), BIGNUM_OK);
        check(e.n, true);
    }
    bignum_free(&e.n);  // the empty number is zero too
    check(e.n, true);
    // All ones up to the table's reach: every column names the last entry.
    std::vector<uint32_t> ones(static_cast<size_t>((comb_->reach + 31) / 32), 0xFFFFFFFFu);
    if (comb_->reach % 32 != 0) ones.back() = (1u << (comb_->reach % 32)) - 1;
    set_limbs(&e.n, ones);
    check(e.n, true);
    // The top bit alone, of the table's reach and of its whole limbs.
    for (int32_t bit : {comb_->reach - 1, 32 * (comb_->reach / 32) - 1}) {
        ASSERT_EQ(bignum_set_int(&e.n, 1), BIGNUM_OK);
        ASSERT_EQ(bignum_shift_left(&e.n, bit), BIGNUM_OK);
        check(e.n, true);
    }
}

TEST_P(BigNumOracleComb, EveryLengthUpToTheReach) {
    ScopedBigNum e;
    for (int32_t bits = 1; bits <= comb_->reach; ++bits) {
        random_exponent(&e.n, bits);
        check(e.n, bits % 37 == 0 || bits > comb_->reach - 3);
    }
}

// Beyond the table's reach (the key exchange's and any caller's longer
// exponents) the general method answers.
TEST_P(BigNumOracleComb, LongerExponents) {
    ScopedBigNum e;
    for (int32_t bits : {comb_->reach + 1, 600, 1024, 3072, 4000}) {
        random_exponent(&e.n, bits);
        check(e.n, true);
    }
}

// Inputs the table does not cover give exactly bignum_exp_mod's results: a
// different base (also -g, whose powers differ in sign), a different
// modulus, and N with a zero top limb, which the table does cover.
TEST_P(BigNumOracleComb, InputsBesideTheTable) {
    const ExpModPath& path = GetParam().path;
    ScopedBigNum e, x, want, other;
    random_exponent(&e.n, 300);

    for (int32_t base : {-static_cast<int32_t>(GetParam().table.base), 2,
                         static_cast<int32_t>(GetParam().table.base) + 1}) {
        ASSERT_EQ(bignum_set_int(&other.n, base), BIGNUM_OK);
        ASSERT_EQ(path.exp_mod_comb(&x.n, &other.n, &e.n, &n_.n, &comb_->comb), BIGNUM_OK);
        ASSERT_EQ(path.exp_mod(&want.n, &other.n, &e.n, &n_.n, nullptr), BIGNUM_OK);
        EXPECT_EQ(limbs_of(x.n), limbs_of(want.n)) << "base " << base;
    }
    // g in the low limb only: 2^32 + g and 2^64 + g are other bases (GMP
    // says what their powers are), and g with zero limbs above it is g.
    const uint32_t g = GetParam().table.base;
    for (const std::vector<uint32_t>& limbs :
         std::vector<std::vector<uint32_t>>{{g, 1}, {g, 0, 1}, {g, 0, 0}}) {
        set_limbs(&other.n, limbs);
        Mpz zb, ze, zwant;
        to_mpz(zb.z, other.n);
        to_mpz(ze.z, e.n);
        mpz_powm(zwant.z, zb.z, ze.z, zn_.z);
        ASSERT_EQ(path.exp_mod_comb(&x.n, &other.n, &e.n, &n_.n, &comb_->comb), BIGNUM_OK);
        EXPECT_TRUE(equals(x.n, zwant.z)) << "base limbs " << limbs.size();
    }

    ASSERT_EQ(bignum_copy(&other.n, &n_.n), BIGNUM_OK);
    other.n.limbs[1] ^= 2;  // still odd, no longer N
    ASSERT_EQ(path.exp_mod_comb(&x.n, &g_.n, &e.n, &other.n, &comb_->comb), BIGNUM_OK);
    ASSERT_EQ(path.exp_mod(&want.n, &g_.n, &e.n, &other.n, nullptr), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), limbs_of(want.n));
    other.n.limbs[0] ^= 1;  // even: refused as bignum_exp_mod refuses it
    EXPECT_EQ(path.exp_mod_comb(&x.n, &g_.n, &e.n, &other.n, &comb_->comb), BIGNUM_BAD_MODULUS);

    std::vector<uint32_t> padded = limbs_of(n_.n);
    padded.push_back(0);
    set_limbs(&other.n, padded);
    ASSERT_EQ(path.exp_mod_comb(&x.n, &g_.n, &e.n, &other.n, &comb_->comb), BIGNUM_OK);
    ASSERT_EQ(path.exp_mod(&want.n, &g_.n, &e.n, &other.n, nullptr), BIGNUM_OK);
    EXPECT_EQ(magnitude_of(x.n), magnitude_of(want.n));
    EXPECT_GE(x.n.limb_count, other.n.limb_count + 1);
}

// X may be A; X's earlier limbs above the result are cleared.
TEST_P(BigNumOracleComb, ResultInTheBase) {
    const ExpModPath& path = GetParam().path;
    ScopedBigNum e, x, want;
    random_exponent(&e.n, 512);
    ASSERT_EQ(bignum_copy(&x.n, &g_.n), BIGNUM_OK);
    ASSERT_EQ(bignum_grow(&x.n, 3 * n_.n.limb_count), BIGNUM_OK);
    for (int32_t l = 1; l < x.n.limb_count; ++l) x.n.limbs[l] = 0;
    ASSERT_EQ(path.exp_mod_comb(&x.n, &x.n, &e.n, &n_.n, &comb_->comb), BIGNUM_OK);
    ASSERT_EQ(path.exp_mod(&want.n, &g_.n, &e.n, &n_.n, nullptr), BIGNUM_OK);
    EXPECT_EQ(magnitude_of(x.n), magnitude_of(want.n));
    // Junk above the result, in an x that is not the base, is cleared too.
    for (int32_t l = 0; l < x.n.limb_count; ++l) x.n.limbs[l] = 0xA5A5A5A5u;
    ASSERT_EQ(path.exp_mod_comb(&x.n, &g_.n, &e.n, &n_.n, &comb_->comb), BIGNUM_OK);
    EXPECT_EQ(magnitude_of(x.n), magnitude_of(want.n));
}

std::vector<CombParam> comb_params() {
    std::vector<CombParam> params;
    for (const ExpModPath& path : exp_mod_paths()) {
        for (const CombCase& table : kCombCases) params.push_back({path, table});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Paths, BigNumOracleComb, ::testing::ValuesIn(comb_params()),
                         comb_param_name);

}  // namespace
