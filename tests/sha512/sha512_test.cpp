// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sha512/sha512.h"
#include "sha512_test_support.h"

namespace {

// Checks SHA-512 against published digests, against padding built by hand, and against what the
// context holds between calls. Messages pass through sha512_init, sha512_update in runs and
// sha512_final, in that order, so an equal digest for different splits shows that the cut points
// do not matter. digest_of_padded is a second route that calls sha512_compress directly, which
// lets the padding and length field be judged without sha512_final. The later tests read or set
// the context's byte_count and block themselves, so they depend on its layout as well as on the
// digests.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Bytes 0, 1, ..., 250, 0, 1, ...: no two positions within a block agree
// with a shifted copy, so a misplaced byte changes the digest.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // 251 shares no factor with 128, so successive blocks start differently: byte 128 holds 128
    // and byte 256 holds 5.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
    return v;
}

struct NistVector {
    const char* source;
    std::string message;
    // Compared as text with the output of to_hex, so it has to keep the same digit case and have
    // no separators.
    const char* digest;
};

// GoogleTest prints a parameter through this operator, so a failure shows the label and not a
// million-byte message.
std::ostream& operator<<(std::ostream& os, const NistVector& v) { return os << v.source; }

// Order and sizes both matter: WritesExactly64BytesAtAnyAlignment takes entry 1 as the digest of
// "abc", and the test names are made from the message sizes, so no two entries may have the same
// length.
const NistVector nist_vectors[] = {
    {"NIST CAVP SHAVS SHA512ShortMsg, Len = 0: the empty message", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"NIST SHA-512 example (FIPS 180-2 appendix C.1): one block, \"abc\"", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"NIST SHA-512 example (FIPS 180-2 appendix C.2): two blocks, 896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
     "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"NIST SHA-512 example (FIPS 180-2 appendix C.3): one million \"a\"", std::string(1000000, 'a'),
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

class Sha512Nist : public ::testing::TestWithParam<NistVector> {};

TEST_P(Sha512Nist, OneRunAndRunsOfEveryUsualLength) {
    const std::vector<uint8_t> m = bytes_of(GetParam().message);
    EXPECT_EQ(sha512_hex_in_runs(m.data(), m.size()), GetParam().digest);
    // The lengths lie around two limits: 128 is the block size, and 111 is the longest tail that
    // still leaves room for the 0x80 byte and the 16-byte length field, as 111 + 1 + 16 = 128.
    for (size_t run : {1, 3, 111, 112, 127, 128, 129, 300}) {
        EXPECT_EQ(sha512_hex_in_runs(m.data(), m.size(), {run}), GetParam().digest)
            << "runs of " << run;
    }
    EXPECT_EQ(sha512_hex_in_runs(m.data(), m.size(), {1, 127, 128, 129, 300, 5}),
              GetParam().digest);
}

TEST_P(Sha512Nist, SplitInTwoAtEveryOffset) {
    // Every cut of the short messages; around the block edges of the long one.
    const std::vector<uint8_t> m = bytes_of(GetParam().message);
    std::vector<size_t> cuts;
    if (m.size() <= 1000) {
        // Both ends are included, so one of the two runs is empty at cut 0 and at cut m.size().
        for (size_t cut = 0; cut <= m.size(); ++cut) cuts.push_back(cut);
    } else {
        // Cutting the long message everywhere would hash a million bytes about a million times.
        cuts = {1, 111, 112, 127, 128, 129, m.size() - 129, m.size() - 1};
    }
    for (size_t cut : cuts) {
        EXPECT_EQ(sha512_hex_in_runs(m.data(), m.size(), {cut, m.size()}), GetParam().digest)
            << "cut at " << cut;
    }
}

TEST_P(Sha512Nist, CopiedContextFinishesTheSameDigest) {
    // A context is plain data: a copy taken in the middle of a message
    // finishes the same as the original.
    const std::vector<uint8_t> m = bytes_of(GetParam().message);
    // Every non-empty message is copied with bytes pending in block: 1 of "abc", 56 of the
    // 112-byte message, and 500000 mod 128 = 32 of the long one. The copy must therefore carry the
    // block and the count as well as the state.
    const size_t half = m.size() / 2;
    Sha512Context original;
    sha512_init(&original);
    sha512_update(&original, m.data(), static_cast<int32_t>(half));
    Sha512Context copy = original;
    // The original moves on before the copy does, so anything the two still shared would spoil a
    // digest.
    sha512_update(&original, m.data() + half, static_cast<int32_t>(m.size() - half));
    sha512_update(&copy, m.data() + half, static_cast<int32_t>(m.size() - half));
    uint8_t a[SHA512_DIGEST_SIZE], b[SHA512_DIGEST_SIZE];
    sha512_final(&original, a);
    sha512_final(&copy, b);
    EXPECT_EQ(to_hex(a, sizeof a), GetParam().digest);
    EXPECT_EQ(to_hex(b, sizeof b), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(PublishedExamples, Sha512Nist, ::testing::ValuesIn(nist_vectors),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, which rules out the source label.
                             return "Bytes" + std::to_string(info.param.message.size());
                         });

// The padded message of FIPS 180-4 section 5.1.2 built by hand: the pending
// bytes, 0x80, zeros up to 112 mod 128, the given 16-byte length field. Its
// blocks are compressed one by one from H(0), without sha512_update or
// sha512_final, and the state is written out as the digest.
std::string digest_of_padded(const std::vector<uint8_t>& pending,
                             const uint8_t (&length_field)[16]) {
    std::vector<uint8_t> padded = pending;
    // 111 pending bytes become 112 with the 0x80, need no zeros and fill one block with the length
    // field. 112 pending bytes become 113, so zeros run on to 240 and the total is 256, two
    // blocks.
    padded.push_back(0x80);
    while (padded.size() % 128 != 112) padded.push_back(0);
    padded.insert(padded.end(), length_field, length_field + 16);
    Sha512Context context{};
    sha512_init(&context);
    for (size_t i = 0; i < padded.size(); i += 128) sha512_compress(&context, padded.data() + i);
    uint8_t digest[SHA512_DIGEST_SIZE];
    for (int w = 0; w < 8; ++w) {
        for (int j = 0; j < 8; ++j) {
            // Words are written most significant byte first: j = 0 shifts by 56 and j = 7 by 0.
            digest[8 * w + j] = static_cast<uint8_t>(context.state[w] >> (56 - 8 * j));
        }
    }
    return to_hex(digest, sizeof digest);
}

struct PaddingCase {
    uint32_t length;
    // Between 1 and 128, never 0, because the 0x80 byte is always added: length 111 needs 1 to
    // reach 112, while length 112 is already there and takes a whole 128 to reach 240.
    uint32_t pad;  // bytes of sha512_padding that sha512_final absorbs
};

std::ostream& operator<<(std::ostream& os, const PaddingCase& c) {
    return os << "length " << c.length << ", pad " << c.pad;
}

class Sha512Padding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(Sha512Padding, FinalPadsToTheLastBlockBoundary) {
    const PaddingCase& c = GetParam();
    const std::vector<uint8_t> m = pattern(c.length);
    Sha512Context context;
    sha512_init(&context);
    sha512_update(&context, m.data(), static_cast<int32_t>(m.size()));
    uint8_t digest[SHA512_DIGEST_SIZE];
    sha512_final(&context, digest);

    const uint64_t bits = uint64_t{c.length} * 8;
    uint8_t length_field[16] = {};
    // Filled from the last byte backwards to give a big-endian number: 240 bytes are 1920 bits,
    // 0x780, so byte 15 is 0x80 and byte 14 is 0x07. The upper eight bytes stay zero for such
    // short messages.
    for (int j = 0; j < 8; ++j) length_field[15 - j] = static_cast<uint8_t>(bits >> (8 * j));
    EXPECT_EQ(to_hex(digest, sizeof digest), digest_of_padded(m, length_field));
}

// 239 and 240 repeat the 111 and 112 edge with one whole block already compressed.
INSTANTIATE_TEST_SUITE_P(BlockEdges, Sha512Padding,
                         ::testing::Values(PaddingCase{0, 112}, PaddingCase{111, 1},
                                           PaddingCase{112, 128}, PaddingCase{127, 113},
                                           PaddingCase{128, 112}, PaddingCase{239, 1},
                                           PaddingCase{240, 128}),
                         [](const auto& info) {
                             return "Length" + std::to_string(info.param.length);
                         });

struct CountCase {
    const char* name;
    // Word 0 is the low half. Its value modulo 128 is also the number of bytes taken as pending in
    // block.
    uint64_t count_before[2];  // set by hand after sha512_init, block all zero
    uint32_t length;           // pattern bytes then absorbed
    uint64_t count_after[2];
    uint8_t length_field[16];  // 8 * count_after mod 2^128, big-endian
};

// First case: 2^64 - 3 plus 10 leaves 7 and carries 1; times 8 that is 8 in the high half and 56,
// 0x38, in the low. Last case: 2^64 - 128 plus 300 leaves 172 and carries 1; 172 * 8 = 1376 =
// 0x560, while the high word's 0x2000000000000000 times 8 is 2^64 and drops out, leaving 8 from
// the carry.
const CountCase count_cases[] = {
    {"LowWordCarriesIntoHighWord",
     {0xFFFFFFFFFFFFFFFD, 0},
     10,
     {7, 1},
     {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x38}},
    {"LowWordTopBitsMoveIntoTheHighHalf",
     {0xE000000000000000, 0},
     5,
     {0xE000000000000005, 0},
     {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0x28}},
    {"CountWrapsModulo2To128", {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF}, 1, {0, 0}, {}},
    {"TopThreeBitsDropOutOfTheBitLength",
     {0xFFFFFFFFFFFFFF80, 0x2000000000000000},
     300,
     {172, 0x2000000000000001},
     {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x05, 0x60}},
};

std::ostream& operator<<(std::ostream& os, const CountCase& c) { return os << c.name; }

class Sha512Count : public ::testing::TestWithParam<CountCase> {};

TEST_P(Sha512Count, CountIs128BitsAndFeedsTheLengthField) {
    const CountCase& c = GetParam();
    // The braces zero block, which sha512_init does not touch; the count set below makes some of
    // those bytes part of the message.
    Sha512Context context{};
    sha512_init(&context);
    // Must come after sha512_init, which resets the count.
    context.byte_count[0] = c.count_before[0];
    context.byte_count[1] = c.count_before[1];
    const std::vector<uint8_t> m = pattern(c.length);
    sha512_update(&context, m.data(), static_cast<int32_t>(m.size()));
    EXPECT_EQ(context.byte_count[0], c.count_after[0]);
    EXPECT_EQ(context.byte_count[1], c.count_after[1]);

    uint8_t digest[SHA512_DIGEST_SIZE];
    sha512_final(&context, digest);
    // The zero bytes already counted as pending in block come first.
    std::vector<uint8_t> pending(c.count_before[0] % 128, 0);
    // In the first case 2^64 - 3 is 125 modulo 128, so 125 zeros precede the 10 pattern bytes. The
    // whole blocks the count claims add nothing, since the state was still the initial one when
    // the count was set.
    pending.insert(pending.end(), m.begin(), m.end());
    EXPECT_EQ(to_hex(digest, sizeof digest), digest_of_padded(pending, c.length_field));
}

INSTANTIATE_TEST_SUITE_P(ByteCount, Sha512Count, ::testing::ValuesIn(count_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha512Update, ZeroOrNegativeLengthChangesNothing) {
    const std::vector<uint8_t> m = pattern(77);
    Sha512Context context;
    // Gives every byte a known value, so the memcmp below can cover the whole object, including
    // the part of block beyond the 77 pending bytes.
    std::memset(&context, 0x5A, sizeof context);
    sha512_init(&context);
    sha512_update(&context, m.data(), 77);
    const Sha512Context before = context;
    sha512_update(&context, m.data(), 0);
    sha512_update(&context, m.data(), -1);
    // Negating this value overflows, and converted to an unsigned length it would be 2^31 bytes,
    // far past the 77 in m.
    sha512_update(&context, m.data(), INT32_MIN);
    sha512_update(&context, nullptr, 0);
    sha512_update(&context, nullptr, -128);
    EXPECT_EQ(std::memcmp(&context, &before, sizeof context), 0);
}

TEST(Sha512Update, WholeBlocksAreCompressedStraightFromTheCaller) {
    // With nothing pending, full blocks never pass through context->block:
    // a sentinel there survives 128 and 256 bytes, and only a partial tail
    // is copied in.
    const std::vector<uint8_t> m = pattern(300);
    for (size_t n : {128, 256, 300}) {
        Sha512Context context;
        std::memset(context.block, 0xA5, sizeof context.block);
        sha512_init(&context);
        sha512_update(&context, m.data(), static_cast<int32_t>(n));
        EXPECT_EQ(context.byte_count[0], n);
        EXPECT_EQ(context.byte_count[1], 0u);
        // 300 leaves 44 bytes, taken from offset 256. For 128 and 256 the tail is 0, so the loop
        // below expects the sentinel in the entire block.
        const size_t tail = n % 128;
        EXPECT_EQ(std::memcmp(context.block, m.data() + n - tail, tail), 0) << n;
        for (size_t i = tail; i < sizeof context.block; ++i) {
            ASSERT_EQ(context.block[i], 0xA5) << "n " << n << " byte " << i;
        }
        // One-byte runs have to gather each block in context->block, so this compares the direct
        // path with the buffered one.
        EXPECT_EQ(sha512_hex_in_runs(m.data(), n), sha512_hex_in_runs(m.data(), n, {1})) << n;
    }
}

TEST(Sha512Lifecycle, InitAfterFinalGivesTheSameDigestAgain) {
    const std::vector<uint8_t> m = pattern(1000);
    // These add up to 685 and leave 315 for the last update. The first two fill a block exactly;
    // 300 then leaves 44 bytes pending, so the later runs start in the middle of a block.
    const std::vector<size_t> runs = {1, 127, 300, 129, 128};
    Sha512Context context;
    uint8_t first[SHA512_DIGEST_SIZE], second[SHA512_DIGEST_SIZE];
    for (uint8_t* out : {first, second}) {
        // The second pass starts from whatever sha512_final left behind, with no other reset.
        sha512_init(&context);
        size_t done = 0;
        for (size_t r : runs) {
            sha512_update(&context, m.data() + done, static_cast<int32_t>(r));
            done += r;
        }
        sha512_update(&context, m.data() + done, static_cast<int32_t>(m.size() - done));
        sha512_final(&context, out);
    }
    EXPECT_EQ(to_hex(first, sizeof first), to_hex(second, sizeof second));
    EXPECT_EQ(to_hex(first, sizeof first), sha512_hex_in_runs(m.data(), m.size()));
}

TEST(Sha512Final, LeavesTheContextAllZero) {
    // The finished context would otherwise hold the digest (state) and the
    // message's last bytes (block): a key or a password.
    for (size_t n : {0, 10, 111, 112, 200}) {
        const std::vector<uint8_t> m = pattern(n);
        Sha512Context context;
        sha512_init(&context);
        sha512_update(&context, m.data(), static_cast<int32_t>(n));
        uint8_t digest[SHA512_DIGEST_SIZE];
        sha512_final(&context, digest);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&context);
        // Counts over the whole object, so a byte left in any field fails the test.
        EXPECT_EQ(std::count(bytes, bytes + sizeof context, 0), static_cast<long>(sizeof context))
            << n;
        EXPECT_EQ(to_hex(digest, sizeof digest), sha512_hex_in_runs(m.data(), n, {7})) << n;
    }
}

TEST(Sha512Final, WritesExactly64BytesAtAnyAlignment) {
    const std::string expected = nist_vectors[1].digest;
    for (size_t offset = 0; offset < 8; ++offset) {
        // The 16 spare bytes leave a guard after the digest at every offset: 9 bytes remain at
        // offset 7.
        uint8_t buffer[SHA512_DIGEST_SIZE + 16];
        std::memset(buffer, 0xEE, sizeof buffer);
        Sha512Context context;
        sha512_init(&context);
        sha512_update(&context, "abc", 3);
        sha512_final(&context, buffer + offset);
        EXPECT_EQ(to_hex(buffer + offset, SHA512_DIGEST_SIZE), expected) << offset;
        for (size_t i = 0; i < sizeof buffer; ++i) {
            if (i < offset || i >= offset + SHA512_DIGEST_SIZE) {
                ASSERT_EQ(buffer[i], 0xEE) << "offset " << offset << " byte " << i;
            }
        }
    }
}

}  // namespace
