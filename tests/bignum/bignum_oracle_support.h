// SPDX-License-Identifier: MIT
// GMP as the oracle of the bignum tests: conversions, a seeded operand
// generator and a fixture that checks every test's heap for leaks and for
// released limb arrays that were not wiped.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum_test_support.h"
#include "support/test_heap.h"

namespace bignum_oracle {

constexpr uint64_t kSeed = 0x5eed0b16'00000004ull;

struct Mpz {
    mpz_t z;
    Mpz() { mpz_init(z); }
    ~Mpz() { mpz_clear(z); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
};

inline void to_mpz(mpz_t z, const BigNum& x) {
    mpz_import(z, static_cast<size_t>(x.limb_count), -1, sizeof(uint32_t), 0, 0, x.limbs);
    if (x.sign < 0) mpz_neg(z, z);
}

inline std::string hex(const mpz_t z) {
    char* s = mpz_get_str(nullptr, 16, z);
    std::string out(s);
    void (*release)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &release);
    release(s, out.size() + 1);
    return out;
}

inline std::string hex(const BigNum& x) {
    Mpz z;
    to_mpz(z.z, x);
    return hex(z.z);
}

// X equals z as a number (a zero of either sign equals 0).
inline ::testing::AssertionResult equals(const BigNum& x, const mpz_t z) {
    Mpz v;
    to_mpz(v.z, x);
    if (mpz_cmp(v.z, z) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << hex(v.z) << ", want " << hex(z);
}

class Random {
   public:
    Random() : rng_(kSeed) {}
    uint32_t limb() {
        switch (rng_() % 8) {
            case 0:
                return 0;
            case 1:
                return 0xFFFFFFFFu;
            case 2:
                return 1u << (rng_() % 32);
            default:
                return static_cast<uint32_t>(rng_());
        }
    }
    int32_t below(int32_t n) { return static_cast<int32_t>(rng_() % static_cast<uint64_t>(n)); }
    // A number of 0..max_limbs significant limbs, often with zero top limbs,
    // either sign (a zero may carry -1).
    void number(BigNum* x, int32_t max_limbs, bool allow_negative = true) {
        const int32_t count = below(max_limbs + 1);
        const int32_t extra = below(4) == 0 ? below(3) + 1 : 0;
        std::vector<uint32_t> limbs(static_cast<size_t>(count + extra), 0);
        for (int32_t k = 0; k < count; ++k) limbs[static_cast<size_t>(k)] = limb();
        if (count > 0 && limbs[static_cast<size_t>(count - 1)] == 0)
            limbs[static_cast<size_t>(count - 1)] = 1;
        set_limbs(x, limbs, allow_negative && below(2) == 0 ? -1 : 1);
    }
    std::mt19937_64& engine() { return rng_; }

   private:
    std::mt19937_64 rng_;
};

class BigNumOracle : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        std::printf("bignum oracle seed: 0x%016llx\n", static_cast<unsigned long long>(kSeed));
    }
    void SetUp() override { heap_ = std::make_unique<ScopedTestHeap>(); }
    void TearDown() override {
        EXPECT_EQ(heap_->live_blocks(), 0);
        EXPECT_EQ(heap_->unwiped_releases(), 0);
        heap_.reset();
    }
    Random rnd_;

   private:
    std::unique_ptr<ScopedTestHeap> heap_;
};

}  // namespace bignum_oracle
