// SPDX-License-Identifier: MIT
// Montgomery arithmetic and exponentiation: the cases an oracle cannot show
// (rejected moduli touching nothing, limb counts, the R-squared cache), the
// small identities of the result, and known answers for the builds that
// have no oracle library.
#include <climits>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum_exp_mod_paths.h"
#include "bignum_test_support.h"
#include "support/test_heap.h"

namespace {

using Limbs = std::vector<uint32_t>;

TEST(BigNumMontSetup, IsTheNegatedInverseOfTheLowLimb) {
    std::vector<uint32_t> odd;
    for (uint32_t v = 1; v < 64; v += 2) odd.push_back(v);
    for (uint32_t v : {0xFFFFFFFFu, 0x80000001u, 0x12345679u, 0xDEADBEEFu, 0xFFFFFFFDu})
        odd.push_back(v);
    for (uint32_t m0 : odd) {
        const BigNum n = {1, 1, &m0};
        EXPECT_EQ(m0 * bignum_mont_setup(&n), 0xFFFFFFFFu) << m0;
    }
}

// a*b*R^-1 mod n, checked as (result * R) mod n == a*b mod n.
void expect_mont_product(const BigNum& a_in, const BigNum& b, const BigNum& n) {
    const int32_t k = n.limb_count;
    ScopedBigNum a, t, lhs, rhs;
    ASSERT_EQ(bignum_copy(&a.n, &a_in), BIGNUM_OK);
    ASSERT_EQ(bignum_grow(&a.n, k + 1), BIGNUM_OK);
    ASSERT_EQ(bignum_grow(&t.n, 2 * k + 2), BIGNUM_OK);
    const int32_t limbs_before = a.n.limb_count;
    bignum_mont_mul(&a.n, &b, &n, bignum_mont_setup(&n), &t.n);
    EXPECT_EQ(a.n.limb_count, limbs_before);
    EXPECT_LT(bignum_cmp_abs(&a.n, &n), 0);
    ASSERT_EQ(bignum_copy(&lhs.n, &a.n), BIGNUM_OK);
    ASSERT_EQ(bignum_shift_left(&lhs.n, 32 * k), BIGNUM_OK);
    ASSERT_EQ(bignum_mod(&lhs.n, &lhs.n, &n), BIGNUM_OK);
    ASSERT_EQ(bignum_mul(&rhs.n, &a_in, &b), BIGNUM_OK);
    ASSERT_EQ(bignum_mod(&rhs.n, &rhs.n, &n), BIGNUM_OK);
    EXPECT_EQ(bignum_cmp(&lhs.n, &rhs.n), 0);
}

TEST(BigNumMontMul, ProductsBelowTheModulus) {
    ScopedBigNum n, a, b, big;
    set_hex(&n.n, kGroup3072Hex);
    set_hex(&a.n, kGroup3072Hex.substr(0, 700));
    set_hex(&b.n, kGroup3072Hex.substr(5, 760));
    expect_mont_product(a.n, b.n, n.n);
    expect_mont_product(a.n, a.n, n.n);
    // N - 1 squared: the largest inputs, the final subtraction needed.
    ASSERT_EQ(bignum_add_int(&big.n, &n.n, -1), BIGNUM_OK);
    expect_mont_product(big.n, big.n, n.n);
    ScopedBigNum zero;
    ASSERT_EQ(bignum_set_int(&zero.n, 0), BIGNUM_OK);
    expect_mont_product(zero.n, big.n, n.n);

    // A = B in place squares, signs untouched.
    ScopedBigNum sq, t, want;
    ASSERT_EQ(bignum_copy(&sq.n, &a.n), BIGNUM_OK);
    ASSERT_EQ(bignum_grow(&sq.n, 97), BIGNUM_OK);
    ASSERT_EQ(bignum_grow(&t.n, 194), BIGNUM_OK);
    sq.n.sign = -1;
    const uint32_t mm = bignum_mont_setup(&n.n);
    ASSERT_EQ(bignum_copy(&want.n, &sq.n), BIGNUM_OK);
    ASSERT_EQ(bignum_grow(&want.n, 97), BIGNUM_OK);
    ScopedBigNum other;
    ASSERT_EQ(bignum_copy(&other.n, &a.n), BIGNUM_OK);
    bignum_mont_mul(&want.n, &other.n, &n.n, mm, &t.n);
    bignum_mont_mul(&sq.n, &sq.n, &n.n, mm, &t.n);
    EXPECT_EQ(sq.n.sign, -1);
    EXPECT_EQ(bignum_cmp_abs(&sq.n, &want.n), 0);

    // Reduction: a*R^-1; reducing R mod N gives 1.
    ScopedBigNum r;
    ASSERT_EQ(bignum_set_int(&r.n, 1), BIGNUM_OK);
    ASSERT_EQ(bignum_shift_left(&r.n, 32 * 96), BIGNUM_OK);
    ASSERT_EQ(bignum_mod(&r.n, &r.n, &n.n), BIGNUM_OK);
    ASSERT_EQ(bignum_grow(&r.n, 97), BIGNUM_OK);
    bignum_mont_reduce(&r.n, &n.n, mm, &t.n);
    EXPECT_EQ(bignum_cmp_int(&r.n, 1), 0);
}

class BigNumExpModPaths : public ::testing::TestWithParam<ExpModPath> {
   protected:
    int32_t exp_mod(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                    BigNum* rr_cache) {
        return GetParam().exp_mod(x, a, e, n, rr_cache);
    }
};

TEST_P(BigNumExpModPaths, RejectedModuliTouchNothing) {
    ScopedTestHeap heap;
    {
        ScopedBigNum x, a, e, even, zero, negative, empty, negative_zero;
        set_limbs(&x.n, {0xAB, 0xCD}, -1);
        set_limbs(&a.n, {3});
        set_limbs(&e.n, {5});
        set_limbs(&even.n, {0x10, 7});
        set_limbs(&zero.n, {0, 0});
        set_limbs(&negative.n, {7}, -1);
        set_limbs(&negative_zero.n, {0}, -1);
        uint32_t* before = x.n.limbs;
        const long allocations = heap.allocations();
        for (const BigNum* n : {&even.n, &zero.n, &negative.n, &empty.n, &negative_zero.n}) {
            ScopedBigNum cache;
            EXPECT_EQ(exp_mod(&x.n, &a.n, &e.n, n, &cache.n), BIGNUM_BAD_MODULUS);
            EXPECT_EQ(cache.n.limb_count, 0);
        }
        EXPECT_EQ(heap.allocations(), allocations);
        EXPECT_EQ(x.n.limbs, before);
        EXPECT_EQ(limbs_of(x.n), (Limbs{0xAB, 0xCD}));
        EXPECT_EQ(x.n.sign, -1);
    }
    EXPECT_EQ(heap.live_blocks(), 0);
}

TEST_P(BigNumExpModPaths, SmallIdentities) {
    ScopedBigNum x, a, e, n, one, zero, want;
    set_limbs(&one.n, {1});
    set_limbs(&zero.n, {0});
    set_hex(&n.n, kGroup3072Hex);

    // N = 1: always 0.
    for (uint32_t base : {0u, 1u, 5u, 0xFFFFFFFFu}) {
        set_limbs(&a.n, {base, 3});
        set_limbs(&e.n, {0x1234});
        ASSERT_EQ(exp_mod(&x.n, &a.n, &e.n, &one.n, nullptr), BIGNUM_OK);
        EXPECT_EQ(bignum_cmp_int(&x.n, 0), 0);
        EXPECT_EQ(x.n.sign, 1);
    }
    // E = 0 (with or without limbs): 1 for every N above 1, also for A = 0.
    ScopedBigNum empty;
    for (const BigNum* exponent : {&zero.n, &empty.n}) {
        for (const BigNum* base : {&zero.n, &one.n, &n.n}) {
            ASSERT_EQ(exp_mod(&x.n, base, exponent, &n.n, nullptr), BIGNUM_OK);
            EXPECT_EQ(bignum_cmp_int(&x.n, 1), 0);
        }
    }
    set_limbs(&e.n, {65537});
    ASSERT_EQ(exp_mod(&x.n, &zero.n, &e.n, &n.n, nullptr), BIGNUM_OK);
    EXPECT_EQ(bignum_cmp_int(&x.n, 0), 0);
    ASSERT_EQ(exp_mod(&x.n, &n.n, &e.n, &n.n, nullptr), BIGNUM_OK);
    EXPECT_EQ(bignum_cmp_int(&x.n, 0), 0);
    // A = N + 2 is A = 2.
    ASSERT_EQ(bignum_add_int(&a.n, &n.n, 2), BIGNUM_OK);
    ASSERT_EQ(exp_mod(&x.n, &a.n, &e.n, &n.n, nullptr), BIGNUM_OK);
    set_limbs(&a.n, {2});
    ASSERT_EQ(exp_mod(&want.n, &a.n, &e.n, &n.n, nullptr), BIGNUM_OK);
    EXPECT_EQ(bignum_cmp(&x.n, &want.n), 0);
    // 2^30 + 1: an incomplete last window (w = 3).
    set_limbs(&e.n, {0x40000001});
    set_limbs(&a.n, {3});
    ScopedBigNum small_n;
    set_limbs(&small_n.n, {1000003});
    ASSERT_EQ(exp_mod(&x.n, &a.n, &e.n, &small_n.n, nullptr), BIGNUM_OK);
    // 3^(2^30 + 1) mod 1000003 by repeated squaring in 64-bit arithmetic.
    uint64_t p = 3;
    for (int k = 0; k < 30; ++k) p = p * p % 1000003;
    EXPECT_EQ(magnitude_of(x.n), (Limbs{static_cast<uint32_t>(p * 3 % 1000003)}));
}

TEST_P(BigNumExpModPaths, GroupSizesAndTheRSquaredCache) {
    ScopedBigNum n, g, e;
    set_hex(&n.n, kGroup3072Hex);
    set_limbs(&g.n, {5});
    std::vector<uint32_t> el(16);
    for (size_t k = 0; k < el.size(); ++k) el[k] = 0x85EBCA6Bu * static_cast<uint32_t>(k + 3);
    el.back() |= 0x80000000u;
    set_limbs(&e.n, el);

    ScopedTestHeap heap;
    {
        ScopedBigNum x, y, cache;
        ASSERT_EQ(exp_mod(&x.n, &g.n, &e.n, &n.n, &cache.n), BIGNUM_OK);
        const long first = heap.allocations();
        EXPECT_EQ(x.n.limb_count, 97);
        ASSERT_NE(cache.n.limb_count, 0);
        // The cache holds R^2 mod N for R = 2^3072.
        ScopedBigNum rr;
        ASSERT_EQ(bignum_set_int(&rr.n, 1), BIGNUM_OK);
        ASSERT_EQ(bignum_shift_left(&rr.n, 64 * 96), BIGNUM_OK);
        ASSERT_EQ(bignum_mod(&rr.n, &rr.n, &n.n), BIGNUM_OK);
        EXPECT_EQ(bignum_cmp(&cache.n, &rr.n), 0);

        // Reused as it stands: same result, no new R^2, limbs not replaced.
        uint32_t* cached = cache.n.limbs;
        const Limbs cached_value = limbs_of(cache.n);
        heap.reset_counts();
        ASSERT_EQ(exp_mod(&y.n, &g.n, &e.n, &n.n, &cache.n), BIGNUM_OK);
        EXPECT_EQ(bignum_cmp(&x.n, &y.n), 0);
        EXPECT_EQ(cache.n.limbs, cached);
        EXPECT_EQ(limbs_of(cache.n), cached_value);
        // Nothing for R^2: the 32-bit ladder grows X, T, the selected entry
        // and the 32 window entries (w = 5); the 64-bit one grows X and
        // takes one block.
        EXPECT_EQ(heap.allocations(), is_narrow(GetParam()) ? 3 + 32 : 2);
        EXPECT_LT(heap.allocations(), first);

        // It is taken without a test: a planted value changes the result.
        ScopedBigNum planted, z;
        set_limbs(&planted.n, {7});
        ASSERT_EQ(exp_mod(&z.n, &g.n, &e.n, &n.n, &planted.n), BIGNUM_OK);
        EXPECT_NE(bignum_cmp(&z.n, &x.n), 0);
        EXPECT_EQ(limbs_of(planted.n), (Limbs{7}));
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

// A Montgomery product whose operands multiply to a multiple of N leaves
// exactly N before its final subtraction (its value is below 2N and
// divisible by N, and not 0 unless an operand is). N = q^2 and A a multiple
// of q: every product from A^2 on is such a product, and the result is 0,
// not N. (-3)^2 mod 9 is the smallest case.
TEST_P(BigNumExpModPaths, ResultsEqualToTheModulusAreReduced) {
    ScopedBigNum x, a, e, n;
    set_limbs(&a.n, {3}, -1);
    set_limbs(&e.n, {2});
    set_limbs(&n.n, {9});
    ASSERT_EQ(exp_mod(&x.n, &a.n, &e.n, &n.n, nullptr), BIGNUM_OK);
    EXPECT_EQ(magnitude_of(x.n), Limbs{});

    for (size_t q_limbs : {1, 2, 3, 24, 48}) {
        Limbs q(q_limbs);
        for (size_t k = 0; k < q_limbs; ++k) q[k] = 0x9E3779B9u * static_cast<uint32_t>(k + 7) | 1u;
        ScopedBigNum qn, multiple, seven;
        set_limbs(&qn.n, q);
        set_limbs(&seven.n, {7});
        ASSERT_EQ(bignum_mul(&n.n, &qn.n, &qn.n), BIGNUM_OK);
        ASSERT_EQ(bignum_mul(&multiple.n, &qn.n, &seven.n), BIGNUM_OK);
        for (uint32_t exponent : {2u, 3u, 5u, 100u, 0x80000001u}) {
            set_limbs(&e.n, {exponent});
            ASSERT_EQ(exp_mod(&x.n, &multiple.n, &e.n, &n.n, nullptr), BIGNUM_OK);
            EXPECT_EQ(magnitude_of(x.n), Limbs{}) << q_limbs << " limbs, e = " << exponent;
        }
    }
}

// Known answers computed with Python's pow, for the builds that have no GMP
// to compare with (the cross builds run them under an emulator): the group's
// 48 digits, which take the fixed-size kernels, an odd limb count padded to
// whole digits, a top limb of all ones, and a one-digit modulus. Each case
// runs without a cache, filling one, and from the filled cache.
struct ExpModVector {
    const char* name;
    std::string_view n, a, e, x;
};

const ExpModVector kExpModVectors[] = {
    {"group, g = 5, a 512-bit exponent", kGroup3072Hex, "05",
     "EA943B86E4A8711B5EBCA6B0D8D0DC4552E511DACCF9476F470D7D04C121B2993B35E82EB54A1DC32F5E5358A9728"
     "8ED"
     "2386BE829D9AF41717AF29AC91C35F41",
     "7895938C4A4AFECC5D485129266FFD3EC06B67536544881FD6CF6763C08B2C7E5E3DDA93567321D0AB9E1A1A68BC8"
     "B43"
     "6167A85343310C082CDE426F74EE960B8ED55E367E74F2CFD9FAD6B5398F79153C942320AEFB9DF094EE195340818"
     "872"
     "9139C5A1C309A8C360B2614792F641C899CA3B9843B84E2A7B6D78A4D307A5365D117CFC3B8186AEED0F8DC813B5C"
     "6AE"
     "E6B6970BA246D1BF30E0F17B3C73C38D4162CD70AA0771F3BB1E90FE445DECD034569FE58297E8F1EF5362BF0DEEA"
     "D44"
     "2C8F5334DF6BF70EEA515D3C8720008E274630547860AD0F2B9A1BB05241C3D55F46A155AFEDABB6D2B4B15921E30"
     "FB0"
     "97DDFB9817900438C1B8F9012EC4C7A45307B7FCD92193544938CCE502C2483114ECA828C2EA13AAC15E44CFE4D99"
     "32F"
     "096B13602498E13E8A0165D6E9E4BFB6A468E6164A7466653917A8AA8CE84A9D77E1B86E90CCA11603AE1A1078EBD"
     "0B4"
     "65D4354FC64852467AED582A99DBF1581D162E843D39A2B4E14F741A139C1E039214CA01DEEC4D5CEA21E60E9D762"
     "B72"},
    {"group, base above N, a 3072-bit exponent", kGroup3072Hex,
     "0101FFFFFFFFFFFFFFC8A1FA5765AB93B92E4FEF5097DDD50ACB5452A49B7C9C0CEA0FD6238789C25895EC9C8A815"
     "06C"
     "E7AB7443E734D4B7A1668B6082CE43D25FBE80F7D8482C65CA704EC0E14F233BC48234DB6F79845D45E2175B7061E"
     "EC5"
     "5DCA14DCD3513EB2E4F9FC62599F43B62615BAB71E90BE23F43D847DB212A68683A40BFCC6888E7F419DE86C284F1"
     "F18"
     "FE426C27DE245CF4F1489BB93CCCC65D611612D3597F77C39A41DA4DB8E7521134FB5754E0DBAC51BF2AF57F02BA9"
     "33B"
     "D85B65B41A703EA30FA25DD2AA31DFB1D4D530E8AC502AEB6F71E8238E8282C7466A08740FE46A95BADFFDCA64CA2"
     "BF9"
     "1A359D73773FC019B6088D7D3B1E591B280FA5CBEF36DAF3D9B6D57C0E618DA6E8A000463A0BC01896AEFE3DA4B22"
     "FA8"
     "913B4D99E9F4BF463ECCC9AE0A0AB9AC610A8199CA67089448C91259FAE73D1C75A226EE782545FB391AC3696E47A"
     "A16"
     "4CD558D986295620274FF79BD23C4EF96FCCF4143FB5CF7687A66312B4DABF0AAF6819D6C2EA8D487096000000000"
     "030"
     "37",
     "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E340"
     "4DD"
     "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B"
     "7ED"
     "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24C"
     "F5F"
     "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36C"
     "E3B"
     "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0"
     "510"
     "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E"
     "4C7"
     "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B2"
     "00C"
     "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFF"
     "FFD",
     "A26ADC8F8F52CEC089147B24D12CD0E254466E84BE53AF7FFBF8AD77C11D4BBDD0D318ADC7F9D6846DDB5B9E745DE"
     "4D4"
     "0879DF4D2617EE9DED8EBAAE08ED4E635B9150CFCE98D191FBE5C14081348111D2024016F4FB196A727B9CC802302"
     "0C3"
     "860533406526AC1B4F92C519B6DA144808F90AA3D8138D765BBE7B852F2F088FDDF6AE5C8EFE04C9BA2C8C5A9E8DF"
     "084"
     "2BCBF3A5A54714B14F90D9674B2E40F15B8412C2B14FF43212DB26084142A3287ECF13FB86F2FBC5D58709C531F14"
     "8F5"
     "BC3A15B8B12F2195896A89D18F8AA3D0DEFA1E0DF61EC2E617D19782234C49FF8E8B2FB8872B3F9F3C5914D512150"
     "30E"
     "04411BC7106C3AA42EA91C09A00707CC1BA079D37815B1DB16E0899DA180902B5131BC26AB6DDE757A03CDA5181DA"
     "D95"
     "2CE09A70383CF376F098A2C7DA24010A0992F973618039D4EF579B4A988269524EFB3424B6E50FBDBF2AB25399E90"
     "DCE"
     "CD1FDB1BCD1CCC1D2BE73DEC71EF09DBAE2F36630E32A560DB8AE969E00404C3B202F3B7BC195F6DDB9F524EAB74B"
     "0B7"},
    {"13 limbs (padded to 7 digits)",
     "994BBF51A32F5E702E4A3FFB7539AC6AAEAAF9B49E4CCA1DE8CE992EA4BF6265A225D259FA62B542EDD5DDFF309F0"
     "CEB"
     "7A66D6D9",
     "010000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000"
     "003039",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "616C9EC7BDC4AA7FB68D6F3DD5E08D3D1A77001FFB98BDC0BB611D33867931E2A00C58D9333CF5E9C9983146EBE77"
     "60A"
     "4426503C"},
    {"5 limbs, top limb all ones", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD1",
     "8000000000000000000000000000000000000007", "010000000000000003",
     "C11C12E64B3831DFA8F3F448D3A85763A7D20761"},
    {"one digit", "FFFFFFFFFFFFFFC5", "DEADBEEFCAFEBABE", "0123456789ABCDEF", "77138FCD11DB9753"},
};

TEST_P(BigNumExpModPaths, MatchesPythonPow) {
    for (const ExpModVector& v : kExpModVectors) {
        SCOPED_TRACE(v.name);
        ScopedBigNum n, a, e, want, cache;
        set_hex(&n.n, v.n);
        set_hex(&a.n, v.a);
        set_hex(&e.n, v.e);
        set_hex(&want.n, v.x);
        for (BigNum* rr : {static_cast<BigNum*>(nullptr), &cache.n, &cache.n}) {
            ScopedBigNum x;
            ASSERT_EQ(exp_mod(&x.n, &a.n, &e.n, &n.n, rr), BIGNUM_OK);
            EXPECT_EQ(magnitude_of(x.n), magnitude_of(want.n));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BigNumExpModPaths, ::testing::ValuesIn(exp_mod_paths()),
                         ExpModPathName());

// The 64-bit ladder gives what the 32-bit one gives, limb for limb: moduli
// of 1 to 100 limbs (odd and even counts, some with zero top limbs),
// exponents at each window-size change, 0 and 1, bases below N, at or above
// it and negative, N = 1, and the R^2 cache empty, filled by either path, or
// absent. Runs without an oracle, also in the Windows builds.
TEST(BigNumExpModWide, AgreesWithTheNarrowPath) {
    if (!wide_path_compiled()) GTEST_SKIP() << "no 64-bit path on this target";
    const std::vector<ExpModPath> paths = exp_mod_paths();
    const auto narrow = paths[0].exp_mod;
    const auto wide = paths[1].exp_mod;
    std::mt19937_64 rng(0x5eed0b16'0000000full);
    auto random_limbs = [&](size_t count) {
        Limbs v(count);
        for (auto& l : v) {
            const uint64_t r = rng();
            l = (r & 7) == 0 ? 0xFFFFFFFFu : (r & 7) == 1 ? 0 : static_cast<uint32_t>(r >> 32);
        }
        return v;
    };
    constexpr int32_t kBits[] = {0, 1, 2, 23, 24, 79, 80, 239, 240, 512, 671, 672, 700};
    int32_t round = 0;
    for (int32_t limbs = 1; limbs <= 100; ++limbs) {
        for (int32_t variant = 0; variant < 3; ++variant, ++round) {
            Limbs nl = random_limbs(static_cast<size_t>(limbs));
            nl[0] |= 1;
            if (nl.back() == 0) nl.back() = 1;
            if (variant == 2) nl.push_back(0);  // a zero top limb counts in n
            if (limbs == 1 && variant == 1) nl = {1};
            // Long exponents on the smaller moduli only: the larger ones
            // cost the 32-bit path much time under the sanitizers.
            const size_t choices = limbs > 24 ? 6 : std::size(kBits);
            const int32_t bits = kBits[static_cast<size_t>(round) % choices];
            Limbs el = random_limbs(static_cast<size_t>((bits + 31) / 32));
            if (bits > 0) {
                const int top = (bits - 1) % 32;
                el.back() &= top == 31 ? 0xFFFFFFFFu : (2u << top) - 1;
                el.back() |= 1u << top;
            }
            Limbs al = random_limbs(static_cast<size_t>(round % 4 == 0 ? 2 * limbs + 1 : limbs));
            ScopedBigNum n, e, a;
            set_limbs(&n.n, nl);
            set_limbs(&e.n, el);
            set_limbs(&a.n, al, round % 5 == 0 ? -1 : 1);
            if (round % 7 == 3) {
                ASSERT_EQ(bignum_copy(&a.n, &n.n), BIGNUM_OK);
            }

            SCOPED_TRACE(::testing::Message()
                         << "limbs " << nl.size() << " e bits " << bits << " round " << round);
            ScopedBigNum x_narrow, x_wide, cache_narrow, cache_wide, x_cached;
            ASSERT_EQ(narrow(&x_narrow.n, &a.n, &e.n, &n.n, &cache_narrow.n), BIGNUM_OK);
            ASSERT_EQ(wide(&x_wide.n, &a.n, &e.n, &n.n, &cache_wide.n), BIGNUM_OK);
            EXPECT_EQ(limbs_of(x_wide.n), limbs_of(x_narrow.n));
            EXPECT_EQ(x_wide.n.sign, 1);
            EXPECT_EQ(magnitude_of(cache_wide.n), magnitude_of(cache_narrow.n));
            // Each path takes the other's cache as it stands.
            ASSERT_EQ(wide(&x_cached.n, &a.n, &e.n, &n.n, &cache_narrow.n), BIGNUM_OK);
            EXPECT_EQ(limbs_of(x_cached.n), limbs_of(x_narrow.n));
            ASSERT_EQ(narrow(&x_cached.n, &a.n, &e.n, &n.n, &cache_wide.n), BIGNUM_OK);
            EXPECT_EQ(limbs_of(x_cached.n), limbs_of(x_narrow.n));
            // X = A, no cache.
            ASSERT_EQ(wide(&a.n, &a.n, &e.n, &n.n, nullptr), BIGNUM_OK);
            EXPECT_EQ(magnitude_of(a.n), magnitude_of(x_narrow.n));
        }
    }
}

// bignum_exp_mod itself runs the 64-bit ladder wherever it is compiled (the
// Linux and Windows x64 builds and the aarch64 build; the x86 DLL has no
// 128-bit product), told apart by the ladder's allocations with a filled
// cache. The targets named here must have the path, so that their runs of
// the /wide cases cannot silently drop out.
TEST(BigNumExpModWide, IsThePathOfBignumExpMod) {
#if (defined(__x86_64__) || defined(__aarch64__)) && (defined(__GNUC__) || defined(__clang__))
    EXPECT_TRUE(wide_path_compiled());
#elif defined(__i386__)
    EXPECT_FALSE(wide_path_compiled());
#endif
    ScopedBigNum n, g, e, cache, warm;
    set_hex(&n.n, kGroup3072Hex);
    set_limbs(&g.n, {5});
    set_limbs(&e.n, Limbs(16, 0x9E3779B9u));
    ASSERT_EQ(bignum_exp_mod(&warm.n, &g.n, &e.n, &n.n, &cache.n), BIGNUM_OK);
    ScopedTestHeap heap;
    {
        ScopedBigNum x;
        ASSERT_EQ(bignum_exp_mod(&x.n, &g.n, &e.n, &n.n, &cache.n), BIGNUM_OK);
        EXPECT_EQ(heap.allocations(), wide_path_compiled() ? 2 : 3 + 32);
        EXPECT_EQ(limbs_of(x.n), limbs_of(warm.n));
    }
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

}  // namespace
