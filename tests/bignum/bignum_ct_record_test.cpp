// SPDX-License-Identifier: MIT
// Constant time where valgrind cannot look: the exponentiations compiled
// once more with STATICHEX_CT_RECORD, so that each table selection (its
// table's address and the digits it reads) and each step of the scans
// (load, squaring, product) is recorded. For every path this build runs
// (the IFMA kernels where the processor has them; the x86 DLL's 32-bit
// ladder when the Windows phase runs this test under Wine) the record must
// be the same for every exponent of a limb count, each selection must read
// a whole table, and the comb's tables must be read only for the true
// generator.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_x86.h"
#include "bignum_exp_mod_paths.h"
#include "bignum_test_support.h"
#include "srp/srp_internal.h"

namespace {

struct Event {
    char kind;
    const void* address;
    uint64_t size;
    bool operator==(const Event& o) const {
        return kind == o.kind && address == o.address && size == o.size;
    }
};
std::vector<Event>* recording = nullptr;

}  // namespace

void bignum_detail::ct_record(char kind, const void* address, uint64_t size) {
    if (recording != nullptr) recording->push_back({kind, address, size});
}

namespace {

std::vector<uint32_t> pseudo_random_limbs(size_t count, uint32_t seed) {
    std::vector<uint32_t> limbs(count);
    for (auto& l : limbs) l = seed = seed * 1664525u + 1013904223u;
    return limbs;
}

// Exponents of `limbs` limbs: 0, 1, all ones, the top bit alone, random.
std::vector<std::vector<uint32_t>> exponents_of(size_t limbs) {
    std::vector<std::vector<uint32_t>> e = {std::vector<uint32_t>(limbs, 0),
                                            std::vector<uint32_t>(limbs, 0xFFFFFFFFu)};
    e.push_back(std::vector<uint32_t>(limbs, 0));
    e.back()[0] = 1;
    e.push_back(std::vector<uint32_t>(limbs, 0));
    e.back().back() = 0x80000000u;
    for (uint32_t seed : {1u, 2u, 3u}) e.push_back(pseudo_random_limbs(limbs, seed));
    return e;
}

// Whether the address lies in one of the group comb's tables (either form).
bool in_comb_tables(const void* p) {
    const BigNumComb& c = GROUP_3072_COMB;
    const size_t entries = static_cast<size_t>(c.tables) << c.rows;
    auto inside = [&](const uint64_t* table, size_t digits) {
        return table != nullptr && p >= table && p < table + entries * digits;
    };
    return inside(c.entries, static_cast<size_t>(c.digits)) ||
           inside(c.ifma_entries, BIGNUM_COMB_IFMA_STRIDE);
}

class CtRecord : public ::testing::TestWithParam<ExpModPath> {
   protected:
    void SetUp() override {
        set_hex(&n_.n, kGroup3072Hex);
        set_limbs(&g_.n, {GROUP_3072_COMB.base});
    }
    std::vector<Event> record(const BigNum& base, const std::vector<uint32_t>& e_limbs, bool comb) {
        ScopedBigNum e, x;
        set_limbs(&e.n, e_limbs);
        std::vector<Event> events;
        recording = &events;
        const int32_t rc = comb
                               ? GetParam().exp_mod_comb(&x.n, &base, &e.n, &n_.n, &GROUP_3072_COMB)
                               : GetParam().exp_mod(&x.n, &base, &e.n, &n_.n, nullptr);
        recording = nullptr;
        EXPECT_EQ(rc, BIGNUM_OK);
        return events;
    }
    // The record for every exponent of 12 and of 16 limbs equals the first's
    // and has selections; heap tables may move between calls, so only the
    // comb's static tables are compared by address.
    void same_for_every_exponent(const BigNum& base, bool comb) {
        for (size_t limbs : {12u, 16u}) {
            std::vector<Event> first;
            for (const auto& e : exponents_of(limbs)) {
                std::vector<Event> r = record(base, e, comb);
                for (Event& ev : r) {
                    if (!in_comb_tables(ev.address)) ev.address = nullptr;
                }
                if (first.empty()) {
                    first = r;
                    size_t selections = 0;
                    for (const Event& ev : r) selections += ev.kind == 's' ? 1 : 0;
                    EXPECT_GT(selections, limbs) << "one selection per window at least";
                } else {
                    EXPECT_TRUE(r == first) << limbs << " limbs: the record depends on the bits";
                }
            }
        }
    }
    ScopedBigNum n_, g_;
};

TEST_P(CtRecord, GeneralExponentiationIsTheSameForEveryExponent) {
    ScopedBigNum a;
    std::vector<uint32_t> limbs = pseudo_random_limbs(96, 7);
    limbs.back() >>= 1;
    set_limbs(&a.n, limbs);
    same_for_every_exponent(a.n, false);
}

TEST_P(CtRecord, CombIsTheSameForEveryExponentAndReadsWholeTables) {
    same_for_every_exponent(g_.n, true);
    const BigNumComb& c = GROUP_3072_COMB;
    const std::vector<Event> r = record(g_.n, pseudo_random_limbs(16, 9), true);
    size_t selections = 0;
    for (const Event& ev : r) {
        if (ev.kind != 's') continue;
        ++selections;
        EXPECT_TRUE(in_comb_tables(ev.address));
        const uint64_t stride = GetParam().name == std::string("ifma")
                                    ? BIGNUM_COMB_IFMA_STRIDE
                                    : static_cast<uint64_t>(c.digits);
        EXPECT_EQ(ev.size, (uint64_t{1} << c.rows) * stride) << "a whole table";
    }
    EXPECT_EQ(selections, static_cast<size_t>(c.spacing * c.tables));
}

// 2^32 + g and 2^64 + g have g in their low limb but are other bases: the
// comb's tables are not read. g with zero limbs above it is g.
TEST_P(CtRecord, CombOnlyForTheGenerator) {
    const uint32_t g = GROUP_3072_COMB.base;
    for (const std::vector<uint32_t>& base :
         std::vector<std::vector<uint32_t>>{{g}, {g, 0, 0}, {g, 1}, {g, 0, 1}}) {
        ScopedBigNum b;
        set_limbs(&b.n, base);
        bool read_comb = false;
        for (const Event& ev : record(b.n, pseudo_random_limbs(16, 5), true))
            read_comb = read_comb || in_comb_tables(ev.address);
        const bool is_g = base.size() == 1 || base.back() == 0;
        EXPECT_EQ(read_comb, is_g) << base.size() << " limbs, top " << base.back();
    }
}

#if STATICHEX_BIGNUM_X86_SIMD
// The record sees the 32-bit path's vector kernels: on each path that
// chooses one every Montgomery product of the scans (and of the table's
// set-up and the last reduction) runs it, and the library's own entry
// points on 32-bit x86 run the best one the processor has.
TEST(CtRecordX86Kernels, EveryProductOnTheChosenKernel) {
    ScopedBigNum n, g, a, e;
    set_hex(&n.n, kGroup3072Hex);
    set_limbs(&g.n, {GROUP_3072_COMB.base});
    std::vector<uint32_t> limbs = pseudo_random_limbs(96, 7);
    limbs.back() >>= 1;
    set_limbs(&a.n, limbs);
    set_limbs(&e.n, pseudo_random_limbs(16, 3));
    struct Run {
        std::string name;
        ExpModPath path;
        int kernel;  // the 'k' events' kernel; 1: none
    };
    std::vector<Run> runs;
    for (const ExpModPath& p : exp_mod_paths()) {
        const std::string name = p.name;
        if (name == "narrow") runs.push_back({name, p, 1});
        if (name == "narrow_sse2") runs.push_back({name, p, 2});
        if (name == "narrow_avx2") runs.push_back({name, p, 3});
    }
#if defined(__i386__)
    runs.push_back({"the library's choice",
                    {"library", bignum_exp_mod, bignum_exp_mod_comb},
                    static_cast<int>(bignum_x86::best_kernel())});
#endif
    for (const Run& run : runs) {
        for (bool comb : {false, true}) {
            ScopedBigNum x;
            std::vector<Event> events;
            recording = &events;
            const int32_t rc = comb
                                   ? run.path.exp_mod_comb(&x.n, &g.n, &e.n, &n.n, &GROUP_3072_COMB)
                                   : run.path.exp_mod(&x.n, &a.n, &e.n, &n.n, nullptr);
            recording = nullptr;
            ASSERT_EQ(rc, BIGNUM_OK);
            size_t steps = 0, products = 0;
            for (const Event& ev : events) {
                if (ev.kind == 'k') {
                    ++products;
                    EXPECT_EQ(ev.size, static_cast<uint64_t>(run.kernel)) << run.name;
                } else if (ev.kind != 's' && ev.kind != 'l' && ev.kind != 'L') {
                    ++steps;
                }
            }
            if (run.kernel == 1) {
                EXPECT_EQ(products, 0u) << run.name;
            } else {
                EXPECT_GT(products, steps) << run.name << (comb ? ", comb" : ", general");
            }
        }
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Paths, CtRecord, ::testing::ValuesIn(exp_mod_paths()), ExpModPathName());

TEST(CtRecordPaths, SaysWhichPathsRan) {
    if (const char* missing = ifma_path_missing()) GTEST_SKIP() << missing;
}

}  // namespace
