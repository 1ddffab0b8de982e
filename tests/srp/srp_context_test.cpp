// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "srp/srp.h"
#include "support/group3072.h"
#include "support/test_heap.h"

#if defined(__linux__) && UINTPTR_MAX > 0xFFFFFFFFu
#include <sys/mman.h>
// The huge-number test maps 256 MiB of address space with Linux mmap flags, so it is built for
// 64-bit Linux alone.
#define STATICHEX_HUGE_NUMBERS 1
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// A method that records what srp_set_group hands it, for the tests of the
// context on its own.
struct Recorded {
    const uint8_t* modulus = nullptr;
    // The lengths start at -1 so that a method that was not called differs from one called with
    // empty arrays.
    int32_t modulus_length = -1;
    const uint8_t* generator = nullptr;
    int32_t generator_length = -1;
    const uint8_t* salt = nullptr;
    int32_t salt_length = -1;
    int calls = 0;
};
// Shared by the whole file because the method callbacks get no user pointer. A test that counts
// calls must reset it first.
Recorded recorded;

int32_t record_group(SrpContext*, const uint8_t* n, int32_t nl, const uint8_t* g, int32_t gl,
                     const uint8_t* s, int32_t sl) {
    // Keeps the pointers and not copies, so tests can check that the very same arrays arrive. They
    // are valid only while the caller's arrays live.
    recorded = {n, nl, g, gl, s, sl, recorded.calls + 1};
    // A value that srp_set_group does not return by itself in these tests, where its own refusals
    // give -1. Seeing 42 proves that the method ran and its result was passed on.
    return 42;
}
int32_t refuse(SrpContext*) { return -1; }
int32_t accept_bytes(SrpContext*, const uint8_t*, int32_t) { return 0; }
int32_t no_output(SrpContext*, ByteString**) { return -1; }
int32_t no_key(SrpContext*, ByteString**, const uint8_t*, int32_t) { return -1; }

// Setup and teardown are null, which srp_context_new and srp_context_free accept: method_state
// then stays null.
constexpr SrpMethod recording_method = {
    .name = "recording",
    .setup = nullptr,
    .teardown = nullptr,
    .accept_group = record_group,
    .accept_verifier = accept_bytes,
    .accept_password = accept_bytes,
    .make_public = no_output,
    .compute_key = no_key,
    .check_proof = accept_bytes,
    .make_response = no_output,
};

// Works on a copy of the server's table, so the shared one keeps its real setup for the other
// tests.
SrpMethod refusing_setup_method() {
    SrpMethod m = srp6a_server_method;
    m.setup = refuse;
    return m;
}

// Frees the context at the end of the scope. c may be null after a failed creation, and
// srp_context_free accepts that, so tests check c before they use it.
struct Context {
    SrpContext* c;
    explicit Context(const SrpMethod* method) : c(srp_context_new(method)) {}
    ~Context() { (void)srp_context_free(c); }
};

// Builds a modulus of a given size behind optional zeros: modulus_of(64, 1) is 00 01 A6 A7 and so
// on, 65 bytes in all with 505 significant bits. It need not be prime, because srp_set_group is
// tested here for size.
Bytes modulus_of(size_t significant, size_t leading_zeros = 0) {
    Bytes n(leading_zeros, 0);
    n.push_back(0x01);  // the smallest top byte: 8 * significant - 7 bits
    for (size_t i = 1; i < significant; ++i) n.push_back(static_cast<uint8_t>(0xA5 + i));
    return n;
}

TEST(SrpContextTest, NewContextStartsEmptyAndServerSetupRuns) {
    Context plain(&recording_method);
    ASSERT_NE(plain.c, nullptr);
    EXPECT_EQ(plain.c->flags, 0u);
    EXPECT_EQ(plain.c->method, &recording_method);
    EXPECT_EQ(plain.c->method_state, nullptr);
    EXPECT_EQ(plain.c->salt, nullptr);
    ASSERT_NE(plain.c->identity, nullptr);
    ASSERT_NE(plain.c->proof_extra, nullptr);
    EXPECT_EQ(plain.c->identity->length, 0);
    EXPECT_EQ(plain.c->proof_extra->length, 0);
    EXPECT_EQ(plain.c->group_check, nullptr);
    EXPECT_EQ(plain.c->identity_lookup, nullptr);
    // An unset number is zero: no limbs, a null array and sign 1. The sign is 1 or -1 and is not 0
    // for zero.
    for (const BigNum* x : {&plain.c->modulus, &plain.c->verifier, &plain.c->shared_secret}) {
        EXPECT_EQ(x->limb_count, 0);
        EXPECT_EQ(x->limbs, nullptr);
        EXPECT_EQ(x->sign, 1);
    }

    Context server(&srp6a_server_method);
    ASSERT_NE(server.c, nullptr);
    EXPECT_EQ(server.c->flags, pad_to_modulus);
    EXPECT_NE(server.c->method_state, nullptr);
    EXPECT_STREQ(srp6a_server_method.name, "SRP-6a server (qvd)");
}

TEST(SrpContextTest, ServerSetupReplacesTheWholeFlagWordAndZeroesItsState) {
    Context server(&srp6a_server_method);
    ASSERT_NE(server.c, nullptr);
    // The state from srp_context_new must be released first, because the setup call below
    // allocates a new one and overwrites the pointer.
    ASSERT_EQ(srp6a_server_method.teardown(server.c), 0);
    EXPECT_EQ(server.c->method_state, nullptr);
    // Sets all bits so that a setup that merely added its flag would leave the others behind. The
    // result must be exactly 2.
    server.c->flags = 0xFFFFFFFFu;
    ASSERT_EQ(srp6a_server_method.setup(server.c), 0);
    EXPECT_EQ(server.c->flags, 2u);
    const auto* state = static_cast<const SrpServerState*>(server.c->method_state);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->stage, SRP_EXCHANGE_START);
    for (int i = 0; i < SHA512_DIGEST_SIZE; ++i) {
        EXPECT_EQ(state->key[i], 0);
        EXPECT_EQ(state->response[i], 0);
    }
    // A zero count means that the hash for the proof has absorbed no data yet.
    EXPECT_EQ(state->full_proof_hash.byte_count[0], 0u);
}

// The group's share of M1 (H(N) XOR H(g), H(I), s) is absorbed when an
// exchange starts: a context that only makes a verifier, as every five-line
// request does, hashes no group. The exchange tests check the M1 it gives.
TEST(SrpContextTest, ServerHashesTheGroupOnlyWhenTheExchangeStarts) {
    Context server(&srp6a_server_method);
    ASSERT_NE(server.c, nullptr);
    const uint8_t salt[16] = {1, 2, 3};
    ASSERT_EQ(srp_set_identity(server.c, reinterpret_cast<const uint8_t*>("Pair-Setup"), 10), 0);
    ASSERT_EQ(srp_set_group(server.c, GROUP_3072_MODULUS, 384, GROUP_3072_GENERATOR, 1, salt, 16),
              0);
    ASSERT_EQ(srp_set_password(server.c, reinterpret_cast<const uint8_t*>("314-15-926"), 10), 0);
    // Taken once and read again after make_public, which changes the state in place and does not
    // replace the block.
    const auto* state = static_cast<const SrpServerState*>(server.c->method_state);
    EXPECT_EQ(state->full_proof_hash.byte_count[0], 0u);
    // Starts the exchange. The null output pointer is accepted: the call still does its work and
    // returns 0.
    ASSERT_EQ(server.c->method->make_public(server.c, nullptr), 0);
    // The sum is 144 bytes: 64 for H(N) XOR H(g), 64 for H(I) and 16 for the salt. N and g have a
    // fixed share because they enter as digests.
    EXPECT_EQ(state->full_proof_hash.byte_count[0], 64u + 64u + 16u);
}

TEST(SrpContextTest, CreationFailuresLeaveNothingAllocated) {
    ScopedTestHeap heap;
    // Here the allocations succeed and setup itself says no, so srp_context_new has to undo its
    // own work and return null.
    SrpMethod refusing = refusing_setup_method();
    EXPECT_EQ(srp_context_new(&refusing), nullptr);
    EXPECT_EQ(srp_context_new(nullptr), nullptr);
    EXPECT_EQ(heap.live_blocks(), 0);

    // A successful creation is measured first. Its count then bounds the loop, which makes each of
    // those allocations fail once.
    heap.reset_counts();
    SrpContext* c = srp_context_new(&srp6a_server_method);
    ASSERT_NE(c, nullptr);
    (void)srp_context_free(c);
    const long needed = heap.allocations();
    EXPECT_EQ(needed, 4);  // record, two string records, server state
    for (long k = 1; k <= needed; ++k) {
        heap.reset_counts();
        heap.fail_at(k);
        EXPECT_EQ(srp_context_new(&srp6a_server_method), nullptr) << "allocation " << k;
        EXPECT_EQ(heap.live_blocks(), 0) << "allocation " << k;
        EXPECT_EQ(heap.unwiped_releases(), 0) << "allocation " << k;
    }
}

// Without a group the salt is null and the numbers have no limbs, and srp_context_free has to cope
// with both. A null context is accepted and gives 0.
TEST(SrpContextTest, FreeingWithoutGroupWipesEverything) {
    ScopedTestHeap heap;
    SrpContext* c = srp_context_new(&srp6a_server_method);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(srp_set_identity(c, reinterpret_cast<const uint8_t*>("Pair-Setup"), 10), 0);
    EXPECT_EQ(srp_context_free(c), 0);
    EXPECT_EQ(srp_context_free(nullptr), 0);
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

struct LookupRecord {
    // Must stay the first member: record_lookup gets a pointer to base and casts it to the whole
    // record, which needs both to have the same address.
    SrpIdentityLookup base;
    int32_t answer;
    std::string seen;
    SrpContext* context;
};
int32_t record_lookup(SrpIdentityLookup* lookup, SrpContext* context, ByteString* identity) {
    auto* record = reinterpret_cast<LookupRecord*>(lookup);
    // Copies the bytes by length, since an identity may contain zero bytes.
    record->seen.assign(reinterpret_cast<const char*>(identity->data),
                        static_cast<size_t>(identity->length));
    record->context = context;
    return record->answer;
}
constexpr SrpIdentityLookupMethods lookup_methods = {"test", nullptr, nullptr, record_lookup};

TEST(SrpContextTest, SetIdentityStoresTheBytesAndHonoursTheLookup) {
    Context ctx(&recording_method);
    ASSERT_NE(ctx.c, nullptr);
    // The seven bytes are "alice", a zero byte and "x". A copy that stopped at the zero would
    // store five.
    const auto* alice = reinterpret_cast<const uint8_t*>("alice\0x");
    ASSERT_EQ(srp_set_identity(ctx.c, alice, 7), 0);
    EXPECT_EQ(ctx.c->identity->length, 7);
    EXPECT_EQ(std::memcmp(ctx.c->identity->data, alice, 7), 0);
    // A refused call leaves the stored identity as it was, so the length is still 7 afterwards.
    EXPECT_EQ(srp_set_identity(ctx.c, nullptr, 3), -1);
    EXPECT_EQ(srp_set_identity(ctx.c, alice, -1), -1);
    EXPECT_EQ(ctx.c->identity->length, 7);
    // Null is allowed when the length is 0, and it clears the identity.
    ASSERT_EQ(srp_set_identity(ctx.c, nullptr, 0), 0);
    EXPECT_EQ(ctx.c->identity->length, 0);

    LookupRecord lookup = {{&lookup_methods}, 7, {}, nullptr};
    ctx.c->identity_lookup = &lookup.base;
    // The lookup's answer becomes the result of srp_set_identity, so 7 comes back unchanged. The
    // lookup already sees the new identity.
    EXPECT_EQ(srp_set_identity(ctx.c, alice, 5), 7);
    EXPECT_EQ(lookup.seen, "alice");
    EXPECT_EQ(lookup.context, ctx.c);
    lookup.answer = 0;
    EXPECT_EQ(srp_set_identity(ctx.c, alice, 3), 0);
    EXPECT_EQ(lookup.seen, "ali");
}

// Vetoes by raw array length. modulus_of(64, 1) has 65 bytes with its leading zero, so it is
// refused with 9, while other lengths pass.
int32_t group_veto(SrpContext*, const uint8_t*, int32_t nl, const uint8_t*, int32_t) {
    return nl == 65 ? 9 : 0;
}

// The cases follow the order of checks in srp_set_group: a missing salt stops it before anything
// is stored, while the size check and the veto come after storing. The method is called last, if
// nothing refused.
TEST(SrpContextTest, SetGroupRefusals) {
    const Bytes g = {0x00, 0x05};
    const Bytes salt = {1, 2, 3};
    struct Case {
        const char* name;
        Bytes modulus;
        bool with_salt;
        bool install_veto;
        int32_t expected;
        bool stored;  // numbers and salt stored before the refusal
    };
    // The size limit counts significant bytes, not bits: 63 bytes fail even behind a zero that
    // makes the array 64 long, while 64 bytes pass with 8 * 64 - 7 = 505 bits.
    const Case cases[] = {
        {"no salt", modulus_of(64), false, false, -1, false},
        {"63 significant bytes", modulus_of(63), true, false, -1, true},
        {"63 bytes behind a zero", modulus_of(63, 1), true, false, -1, true},
        {"64 bytes, 505 bits", modulus_of(64), true, false, 42, true},
        {"64 bytes behind a zero", modulus_of(64, 1), true, false, 42, true},
        {"vetoed", modulus_of(64, 1), true, true, 9, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Context ctx(&recording_method);
        ASSERT_NE(ctx.c, nullptr);
        if (tc.install_veto) ctx.c->group_check = group_veto;
        // Clears the call count left by the case before, so that 0 or 1 below belongs to this
        // case.
        recorded = {};
        const int32_t n_length = static_cast<int32_t>(tc.modulus.size());
        EXPECT_EQ(srp_set_group(ctx.c, tc.modulus.data(), n_length, g.data(), 2,
                                tc.with_salt ? salt.data() : nullptr, 3),
                  tc.expected);
        if (!tc.stored) {
            EXPECT_EQ(ctx.c->modulus.limb_count, 0);
            EXPECT_EQ(ctx.c->generator.limb_count, 0);
            EXPECT_EQ(ctx.c->salt, nullptr);
        } else {
            // The stored number drops the leading zero: for modulus_of(64, 1) the array has 65
            // bytes and the number 64.
            EXPECT_EQ(bignum_byte_size(&ctx.c->modulus), n_length - (tc.modulus[0] == 0 ? 1 : 0));
            EXPECT_EQ(bignum_cmp_int(&ctx.c->generator, 5), 0);
            ASSERT_NE(ctx.c->salt, nullptr);
            EXPECT_EQ(Bytes(ctx.c->salt->data, ctx.c->salt->data + ctx.c->salt->length), salt);
        }
        if (tc.expected == 42) {
            // The method gets the caller's arrays themselves, leading zeros included.
            EXPECT_EQ(recorded.calls, 1);
            EXPECT_EQ(recorded.modulus, tc.modulus.data());
            EXPECT_EQ(recorded.modulus_length, n_length);
            EXPECT_EQ(recorded.generator, g.data());
            EXPECT_EQ(recorded.generator_length, 2);
            EXPECT_EQ(recorded.salt, salt.data());
            EXPECT_EQ(recorded.salt_length, 3);
        } else {
            // A refusal, the veto included, must keep the group from reaching the method.
            EXPECT_EQ(recorded.calls, 0);
        }
    }
}

// One context serves all four calls, because each refusal must leave it untouched. The checks at
// the end would show a modulus or salt stored by any of them.
TEST(SrpContextTest, SetGroupRefusesMalformedArraysBeforeStoringAnything) {
    const Bytes n = modulus_of(64);
    const uint8_t g = 5, salt = 1;
    Context ctx(&recording_method);
    ASSERT_NE(ctx.c, nullptr);
    EXPECT_EQ(srp_set_group(ctx.c, n.data(), -1, &g, 1, &salt, 1), -1);
    EXPECT_EQ(srp_set_group(ctx.c, nullptr, 64, &g, 1, &salt, 1), -1);
    EXPECT_EQ(srp_set_group(ctx.c, n.data(), 64, nullptr, 1, &salt, 1), -1);
    EXPECT_EQ(srp_set_group(ctx.c, n.data(), 64, &g, 1, &salt, -1), -1);
    EXPECT_EQ(ctx.c->modulus.limb_count, 0);
    EXPECT_EQ(ctx.c->salt, nullptr);
}

TEST(SrpContextTest, SecondGroupReusesTheSaltString) {
    const Bytes n = modulus_of(64);
    const uint8_t g = 5;
    // The longer salt comes first, so the second call must also shorten the string. Otherwise
    // seven old bytes would remain part of the salt.
    const Bytes first = {1, 2, 3, 4, 5, 6, 7, 8}, second = {9};
    Context ctx(&recording_method);
    ASSERT_NE(ctx.c, nullptr);
    ASSERT_EQ(srp_set_group(ctx.c, n.data(), 64, &g, 1, first.data(), 8), 42);
    ByteString* salt = ctx.c->salt;
    ASSERT_EQ(srp_set_group(ctx.c, n.data(), 64, &g, 1, second.data(), 1), 42);
    // The string is overwritten in place, so a pointer to it stays valid but shows the new salt
    // after a second srp_set_group.
    EXPECT_EQ(ctx.c->salt, salt);
    EXPECT_EQ(ctx.c->salt->length, 1);
    EXPECT_EQ(ctx.c->salt->data[0], 9);
}

TEST(SrpContextTest, SetGroupAllocationFailuresReturnMinusOneWithoutLeaks) {
    ScopedTestHeap heap;
    const Bytes n = modulus_of(64);
    const uint8_t g = 5;
    const Bytes salt(16, 0x77);
    for (long k = 1;; ++k) {
        // Created before the counts are reset, so that k refers to the allocations of
        // srp_set_group alone.
        SrpContext* c = srp_context_new(&recording_method);
        ASSERT_NE(c, nullptr);
        heap.reset_counts();
        heap.fail_at(k);
        const int32_t rc = srp_set_group(c, n.data(), 64, &g, 1, salt.data(), 16);
        // Read before the context is freed. Freeing must work after a failure at any step, with
        // some of the numbers and the salt possibly not set.
        const bool failed = heap.failed_allocations() > 0;
        (void)srp_context_free(c);
        EXPECT_EQ(heap.live_blocks(), 0);
        EXPECT_EQ(heap.unwiped_releases(), 0);
        if (!failed) {
            EXPECT_EQ(rc, 42);
            // Four allocations were made to fail in turn, so the fifth run is the first to
            // succeed. A change in how srp_set_group allocates changes this number.
            EXPECT_EQ(k, 5);  // modulus limbs, generator limbs, salt record and buffer
            break;
        }
        EXPECT_EQ(rc, -1) << "allocation " << k;
    }
}

TEST(SrpContextTest, SetPasswordReturnsTheMethodResult) {
    Context ctx(&recording_method);
    ASSERT_NE(ctx.c, nullptr);
    EXPECT_EQ(srp_set_password(ctx.c, reinterpret_cast<const uint8_t*>("pw"), 2), 0);
    Context server(&srp6a_server_method);
    ASSERT_NE(server.c, nullptr);
    // No group yet: no salt to derive x from.
    EXPECT_EQ(srp_set_password(server.c, reinterpret_cast<const uint8_t*>("pw"), 2), -1);
}

TEST(SrpContextTest, BuiltInGroup) {
    // The built-in modulus is the published prime, byte for byte.
    EXPECT_EQ(Bytes(GROUP_3072_MODULUS, GROUP_3072_MODULUS + 384), bytes_of_hex(kGroup3072Hex));
    BigNum n;
    bignum_init(&n);
    ASSERT_EQ(bignum_from_bytes(&n, GROUP_3072_MODULUS, 384), BIGNUM_OK);
    EXPECT_EQ(bignum_bit_length(&n), 3072);
    EXPECT_EQ(bignum_byte_size(&n), 384);
    // Limbs are stored least significant first, so limbs[0] holds the last four bytes of the
    // prime, which are all FF.
    EXPECT_EQ(n.limbs[0], 0xFFFFFFFFu);
    EXPECT_EQ(GROUP_3072_GENERATOR[0], 5);
    EXPECT_EQ(GROUP_MIN_MODULUS_BITS, 512);
    bignum_free(&n);
}

// The caller must release the result with bignum_free. extra_limbs adds zero limbs on top without
// changing the value, for testing code that must skip them.
BigNum number(const Bytes& big_endian, int32_t extra_limbs = 0) {
    BigNum x;
    bignum_init(&x);
    EXPECT_EQ(bignum_from_bytes(&x, big_endian.data(), static_cast<int32_t>(big_endian.size())),
              BIGNUM_OK);
    EXPECT_EQ(bignum_grow(&x, x.limb_count + extra_limbs), BIGNUM_OK);
    return x;
}

TEST(SrpContextTest, BignumToBytes) {
    BigNum zero = number({});
    uint8_t four[4] = {9, 9, 9, 9};
    // Zero needs no bytes, so the result is 0, yet the whole buffer is still filled with zeros.
    EXPECT_EQ(bignum_to_bytes(&zero, four, 4), 0);
    EXPECT_EQ(Bytes(four, four + 4), Bytes(4, 0));
    EXPECT_EQ(bignum_to_bytes(&zero, nullptr, 0), 0);

    BigNum small = number({0x01, 0x02});
    uint8_t one[1] = {0xEE};
    // The result is the size needed, not the number of bytes written. With too little room the
    // buffer is left alone, so a caller must compare the result with its capacity.
    EXPECT_EQ(bignum_to_bytes(&small, one, 1), 2);
    EXPECT_EQ(one[0], 0xEE);
    EXPECT_EQ(bignum_to_bytes(&small, one, -3), 2);

    // Across limbs and with zero top limbs: every byte lands in its place.
    const Bytes nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    BigNum wide = number(nine, 3);
    wide.sign = -1;  // ignored
    uint8_t twelve[12];
    // The filler shows that the three bytes in front of the number are really written as zeros.
    std::memset(twelve, 0xCC, sizeof twelve);
    EXPECT_EQ(bignum_byte_size(&wide), 9);
    // The number is right-aligned: nine bytes in a buffer of twelve leave three zeros in front.
    // The result is still 9.
    EXPECT_EQ(bignum_to_bytes(&wide, twelve, 12), 9);
    EXPECT_EQ(Bytes(twelve, twelve + 12), (Bytes{0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    bignum_free(&zero, &small, &wide);
}

#ifdef STATICHEX_HUGE_NUMBERS
// A number of 2^26 limbs with its top bit set has 2^31 bits, one more than
// int32_t counts: the byte size saturates instead of overflowing. Only the
// top limb is read; the array is a reserved mapping.
TEST(SrpContextTest, ByteSizeOfAHugeNumber) {
    constexpr int32_t k26 = int32_t{1} << 26;
    const size_t bytes = static_cast<size_t>(k26) * sizeof(uint32_t);
    // The mapping spans 2^28 bytes, but the test touches just the page with the top limb, so
    // little real memory is used.
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* limbs = static_cast<uint32_t*>(map);
    // Borrows the mapping as its limb array, so it must be released with munmap and not with
    // bignum_free.
    const BigNum x{1, k26, limbs};
    limbs[k26 - 1] = 0x7FFFFFFF;
    EXPECT_EQ(bignum_byte_size(&x), k26 * 4);  // 2^31 - 1 bits, exact
    limbs[k26 - 1] = 0x80000000;
    // The true count of 2^31 bits does not fit in int32_t. Held at 2^31 - 1 and rounded up to
    // whole bytes, it still gives the right size, 2^28.
    EXPECT_EQ(bignum_byte_size(&x), k26 * 4);
    munmap(map, bytes);
}
#endif

TEST(SrpContextTest, BignumToByteStrings) {
    ByteString* s = bytestring_new(nullptr);
    ASSERT_NE(s, nullptr);
    BigNum zero = number({0, 0});
    // Old content shows that writing zero really empties the string and ends it with a zero byte.
    ASSERT_EQ(bytestring_assign(s, "junk", 4), 1);
    ASSERT_EQ(bignum_to_bytestring(&zero, s), 0);
    EXPECT_EQ(s->length, 0);
    EXPECT_EQ(s->data[0], 0);

    // Neither the leading zero byte nor the two zero limbs on top may appear in the output, which
    // is the single byte FF.
    BigNum ff = number({0x00, 0xFF}, 2);
    ASSERT_EQ(bignum_to_bytestring(&ff, s), 0);
    EXPECT_EQ(Bytes(s->data, s->data + s->length), Bytes{0xFF});

    BigNum five = number({5});
    ASSERT_EQ(bignum_to_bytestring_fixed(&five, s, 384), 0);
    Bytes expected(383, 0);
    expected.push_back(5);
    EXPECT_EQ(Bytes(s->data, s->data + s->length), expected);
    // The buffer has one byte more than the length, a closing zero that is not part of the number.
    EXPECT_EQ(s->data[384], 0);

    // A number that does not fit is refused, not reported as written.
    BigNum wide = number({1, 2, 3});
    ASSERT_EQ(bignum_to_bytestring_fixed(&five, s, 2), 0);
    // Three bytes do not fit in a width of two. The string keeps the 00 05 from the call before,
    // so a failed call does not destroy its content.
    EXPECT_EQ(bignum_to_bytestring_fixed(&wide, s, 2), -1);
    EXPECT_EQ(Bytes(s->data, s->data + s->length), (Bytes{0, 5}));
    EXPECT_EQ(bignum_to_bytestring_fixed(&five, s, -1), -1);
    bignum_free(&zero, &ff, &five, &wide);
    bytestring_free(s);
}

TEST(SrpContextTest, BignumToByteStringReportsFailedGrowth) {
    ScopedTestHeap heap;
    ByteString* s = bytestring_new(nullptr);
    ASSERT_NE(s, nullptr);
    BigNum five = number({5});
    // Armed after the string and the number exist, so the failure hits the growth of the string's
    // buffer. It is armed again for the second call, which would otherwise succeed.
    heap.fail_at(1);
    EXPECT_EQ(bignum_to_bytestring(&five, s), -1);
    heap.fail_at(1);
    EXPECT_EQ(bignum_to_bytestring_fixed(&five, s, 8), -1);
    // The string is still empty and usable after both failures, and bytestring_free can release it
    // as usual.
    EXPECT_EQ(s->length, 0);
    bignum_free(&five);
    bytestring_free(s);
    EXPECT_EQ(heap.live_blocks(), 0);
}

}  // namespace
