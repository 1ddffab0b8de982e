// SPDX-License-Identifier: MIT
// Full SRP-6a exchanges between the library's server and an independent
// client written here from the protocol's mathematics, with GMP and
// libcrypto's SHA-512.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "srp/srp.h"
#include "srp/srp_oracle.h"
#include "support/test_heap.h"

namespace {

using oracle::Bytes;
using oracle::Mpz;
using oracle::sha512;

// Runs the library's SRP server against a client that computes every value on its own, and
// compares B, the key, the proofs and the responses byte for byte. The fixture holds the client
// and the server's secret b; start builds a server and scripts the random source so that
// make_public must arrive at that b, which makes B predictable. An exchange then goes make_public,
// Client::receive, compute_key, check_proof, make_response. Client::receive hashes A and the extra
// data as they stand, so both must be set before it. A test that runs several exchanges calls
// reset between them.
const Bytes IDENTITY = oracle::bytes_of("Pair-Setup");
const Bytes PASSWORD = oracle::bytes_of("314-15-926");
// The second byte is zero, so code that took the salt for a C string would use one byte of it
// instead of 16.
const Bytes SALT = {0x5A, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                    0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr uint64_t SEED = 0x5eed5a17;  // printed by every test that draws from it

Bytes bytes_in(const ByteString* s) { return Bytes(s->data, s->data + s->length); }

Bytes modulus_bytes() { return Bytes(GROUP_3072_MODULUS, GROUP_3072_MODULUS + 384); }

// A 640-bit prime (the next one above 2^639 + 2^600), so that sweeps that
// repeat a whole exchange many times stay quick; the server takes any group
// of at least 512 bits.
Bytes small_prime_bytes() {
    Mpz p;
    mpz_ui_pow_ui(p.get(), 2, 639);
    Mpz low;
    mpz_ui_pow_ui(low.get(), 2, 600);
    mpz_add(p.get(), p.get(), low.get());
    // The search starts just above the sum and ends at a number that still has 640 bits, so the
    // modulus is exactly 80 bytes with no leading zero.
    mpz_nextprime(p.get(), p.get());
    return p.bytes();
}

Mpz random_number(std::mt19937_64& rng, size_t bytes) {
    Bytes raw(bytes);
    // One draw per byte, of which the low eight bits are kept. The top bytes can come out zero, so
    // the number may be shorter than the length asked for.
    for (auto& byte : raw) byte = static_cast<uint8_t>(rng());
    return Mpz::from_bytes(raw);
}

// The 12 draws that make the server's secret exponent the 48-byte b: each
// draw fills four bytes, least significant first.
std::vector<uint32_t> draws_for(const Mpz& b) {
    // Padding to 48 bytes keeps the count at 12 draws even when b has leading zero bytes.
    const Bytes bytes = b.padded(48);
    std::vector<uint32_t> draws;
    for (size_t i = 0; i < 48; i += 4) {
        // Bytes 01 02 03 04 become the draw 0x04030201, which the server stores back as 01 02 03
        // 04.
        draws.push_back(static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                        static_cast<uint32_t>(bytes[i + 2]) << 16 |
                        static_cast<uint32_t>(bytes[i + 3]) << 24);
    }
    return draws;
}

// The client's side of one exchange.
struct Client {
    // Kept beside n because the group digest in M1 covers these exact bytes, while n loses any
    // leading zeros.
    Bytes modulus_as_passed;
    Bytes generator_as_passed = {5};
    Mpz n, g{5}, k, x, v;
    // Taken from n, not from the bytes passed: a 3072-bit modulus handed over as 385 bytes still
    // gives 384. Padding of g, A and B uses this length.
    size_t length;  // L
    Mpz a, big_a;
    // May carry leading zeros. M1 and the responses hash it in this form, whereas u uses A padded
    // to L, so the form changes the proof but not the key.
    Bytes a_sent;  // A exactly as handed to compute_key
    Bytes extra;   // proof_extra
    Bytes b_bytes, key, short_proof, m1;

    // The steps depend on each other in this order: length comes from n, k hashes N with g padded
    // to that length, and v needs both x and n.
    explicit Client(Bytes modulus = modulus_bytes()) : modulus_as_passed(std::move(modulus)) {
        n = Mpz::from_bytes(modulus_as_passed);
        length = n.bytes().size();
        k = Mpz::from_bytes(sha512({n.bytes(), g.padded(length)}));
        x = oracle::password_key(SALT, IDENTITY, PASSWORD);
        v = oracle::powm(g, x, n);
    }

    // Sets a_sent to the shortest form of A, so a test that wants a padded A must assign it after
    // this call.
    void choose_a(const Mpz& value) {
        a = value;
        big_a = oracle::powm(g, a, n);
        a_sent = big_a.bytes();
    }

    // B = (k·v + g^b) mod N.
    Mpz public_value_for(const Mpz& b) const {
        Mpz result = oracle::powm(g, b, n);
        Mpz kv;
        mpz_mul(kv.get(), k.get(), v.get());
        mpz_add(result.get(), result.get(), kv.get());
        // Neither the product nor the sum is reduced before this point, so one reduction at the
        // end brings the whole value below N.
        mpz_mod(result.get(), result.get(), n.get());
        return result;
    }

    // S = (B − k·g^x)^(a + u·x) mod N with u = H(pad(A) | pad(B)).
    Mpz shared_secret_for(const Mpz& big_b) const {
        const Mpz u = Mpz::from_bytes(sha512({big_a.padded(length), big_b.padded(length)}));
        Mpz base, exponent;
        mpz_mul(base.get(), k.get(), v.get());
        // v stands in for g^x, which is the same modulo N. Since k·v is not reduced, the
        // difference is usually negative; mpz_mod still returns a value from 0 to N - 1. With N =
        // 23, B = 5 and k·v = 40, -35 becomes 11.
        mpz_sub(base.get(), big_b.get(), base.get());
        mpz_mod(base.get(), base.get(), n.get());
        mpz_mul(exponent.get(), u.get(), x.get());
        mpz_add(exponent.get(), exponent.get(), a.get());
        return oracle::powm(base, exponent, n);
    }

    // Derives all that depends on B: the key is the hash of S without leading zeros, the short
    // proof is H(B | K), and M1 binds group, identity, salt, A, B, key and extra data in that
    // order. It has to run again whenever A, B or the extra data changes.
    void receive(const Bytes& server_b) {
        const Mpz big_b = Mpz::from_bytes(server_b);
        b_bytes = big_b.bytes();
        key = sha512({shared_secret_for(big_b).bytes()});
        short_proof = sha512({b_bytes, key});
        Bytes group_digest = sha512({modulus_as_passed});
        const Bytes generator_digest = sha512({generator_as_passed});
        // The group enters M1 as the XOR of the digests of modulus and generator, not as a hash of
        // the two joined.
        for (size_t i = 0; i < group_digest.size(); ++i) group_digest[i] ^= generator_digest[i];
        m1 = sha512({group_digest, sha512({IDENTITY}), SALT, a_sent, b_bytes, key, extra});
    }
    // The server's answer follows the kind of proof it accepted: after the short proof it covers A
    // and K, after the full one M1 as well.
    Bytes short_response() const { return sha512({a_sent, key}); }
    Bytes full_response() const { return sha512({a_sent, m1, key}); }
};

// With a password the server has to work out the verifier itself; the other two hand it over, once
// with five zero bytes in front that must not change its value.
enum class Secret { password, verifier, verifier_with_zeros };
enum class Proof { short_form, full_form };

// GoogleTest finds these overloads through the enum's namespace and uses them to show parameters
// by name instead of by number.
void PrintTo(Secret s, std::ostream* os) {
    *os << (s == Secret::password   ? "password"
            : s == Secret::verifier ? "verifier"
                                    : "verifier with zeros");
}
void PrintTo(Proof p, std::ostream* os) {
    *os << (p == Proof::short_form ? "short proof" : "full proof");
}

// Returns a server ready for make_public, or null after freeing the half-built context, so the
// caller has nothing to clean up on failure. The secret goes in last because the verifier depends
// on identity, salt and group.
SrpContext* make_server(Secret secret, const Client& client) {
    SrpContext* c = srp_context_new(&srp6a_server_method);
    if (c == nullptr) return nullptr;
    const Bytes& n = client.modulus_as_passed;
    if (srp_set_identity(c, IDENTITY.data(), static_cast<int32_t>(IDENTITY.size())) != 0 ||
        srp_set_group(c, n.data(), static_cast<int32_t>(n.size()), GROUP_3072_GENERATOR, 1,
                      SALT.data(), static_cast<int32_t>(SALT.size())) != 0) {
        (void)srp_context_free(c);
        return nullptr;
    }
    int32_t rc = 0;
    if (secret == Secret::password) {
        rc = srp_set_password(c, PASSWORD.data(), static_cast<int32_t>(PASSWORD.size()));
    } else {
        Bytes v = client.v.bytes();
        if (secret == Secret::verifier_with_zeros) v = oracle::concat({Bytes(5, 0), v});
        rc = c->method->accept_verifier(c, v.data(), static_cast<int32_t>(v.size()));
    }
    if (rc != 0) {
        (void)srp_context_free(c);
        return nullptr;
    }
    return c;
}

class ExchangeTest : public testing::Test {
   protected:
    void SetUp() override {
        // Puts the seed into the test report, so a failing run can be repeated with the same
        // numbers.
        RecordProperty("seed", std::to_string(SEED));
        // GoogleTest builds a new fixture for each test, so each test draws the same a and then
        // the same b, whichever tests ran before.
        client.choose_a(random_number(rng, 32));
        b = random_number(rng, 48);
    }
    void TearDown() override { reset(); }

    // Frees the server and the outputs, for the next exchange of a test.
    void reset() {
        bytestring_free(b_out);
        bytestring_free(k_out);
        bytestring_free(r_out);
        // The pointers must be cleared as well as freed: a slot that is not null is taken for an
        // existing string and written into.
        b_out = k_out = r_out = nullptr;
        (void)srp_context_free(server);
        server = nullptr;
        random.reset();
    }

    // A server from the given secret whose exponent will be b.
    void start(Secret secret = Secret::verifier) {
        server = make_server(secret, client);
        ASSERT_NE(server, nullptr);
        // Installed only once the server exists, so the script is still whole when make_public
        // starts; run_to_key checks that exactly 12 draws were used.
        random.emplace(draws_for(b));
    }

    // make_public and compute_key, checking B and K against the client.
    void run_to_key(Secret secret = Secret::verifier) {
        start(secret);
        ASSERT_EQ(server->method->make_public(server, &b_out), 0);
        EXPECT_EQ(random->draws(), 12);
        ASSERT_NE(b_out, nullptr);
        EXPECT_EQ(bytes_in(b_out), client.public_value_for(b).bytes());
        // The client works from the B the server actually sent. Its key and proofs do not exist
        // before this call.
        client.receive(bytes_in(b_out));
        ASSERT_EQ(compute_key(client.a_sent), 0);
        ASSERT_NE(k_out, nullptr);
        EXPECT_EQ(bytes_in(k_out), client.key);
    }

    // Returns the server's code without asserting, because many tests expect a refusal. On success
    // the key is left in k_out.
    int32_t compute_key(const Bytes& a_sent) {
        return server->method->compute_key(server, &k_out, a_sent.data(),
                                           static_cast<int32_t>(a_sent.size()));
    }
    int32_t check(const Bytes& proof) {
        return server->method->check_proof(server, proof.data(),
                                           static_cast<int32_t>(proof.size()));
    }
    // The proof of the given kind is accepted and answered as the client expects.
    void finish(Proof proof) {
        const bool full = proof == Proof::full_form;
        ASSERT_EQ(check(full ? client.m1 : client.short_proof), 0);
        ASSERT_EQ(server->method->make_response(server, &r_out), 0);
        ASSERT_NE(r_out, nullptr);
        EXPECT_EQ(bytes_in(r_out), full ? client.full_response() : client.short_response());
    }

    std::mt19937_64 rng{SEED};
    Client client;
    Mpz b;
    SrpContext* server = nullptr;
    // Optional, so that the scripted source is in force only from start to reset and a test can
    // install a different one.
    std::optional<ScopedRandomSource> random;
    // The fixture owns the strings in these three slots. Null asks the server to create one.
    ByteString* b_out = nullptr;
    ByteString* k_out = nullptr;
    ByteString* r_out = nullptr;
};

class FullExchangeTest : public ExchangeTest,
                         public testing::WithParamInterface<std::tuple<Secret, Proof>> {};

TEST_P(FullExchangeTest, ServerAgreesWithTheIndependentClient) {
    run_to_key(std::get<0>(GetParam()));
    finish(std::get<1>(GetParam()));
}

// Indexes both arrays by enum value, so their order must match the declarations of Secret and
// Proof. The pair verifier_with_zeros and full_form has indices 2 and 1 and gives
// "VerifierWithZerosFullProof".
std::string exchange_name(const testing::TestParamInfo<std::tuple<Secret, Proof>>& info) {
    const char* secrets[] = {"Password", "Verifier", "VerifierWithZeros"};
    const char* proofs[] = {"ShortProof", "FullProof"};
    return std::string(secrets[static_cast<int>(std::get<0>(info.param))]) +
           proofs[static_cast<int>(std::get<1>(info.param))];
}

// Three secrets with two proofs each make six exchanges.
INSTANTIATE_TEST_SUITE_P(SecretsAndProofs, FullExchangeTest,
                         testing::Combine(testing::Values(Secret::password, Secret::verifier,
                                                          Secret::verifier_with_zeros),
                                          testing::Values(Proof::short_form, Proof::full_form)),
                         exchange_name);

TEST_F(ExchangeTest, WrongProofsAreRefusedAndEndTheExchange) {
    struct Case {
        const char* name;
        // A function rather than a ready value, because the proofs exist only after run_to_key has
        // let the client receive B.
        Bytes (*make)(const Client&);
    };
    // The wrong lengths matter as much as the wrong bytes: a comparison over only the common part
    // would accept M1 cut at its end and both proofs with a byte added.
    const Case cases[] = {
        {"M1 with one bit flipped",
         [](const Client& c) {
             Bytes p = c.m1;
             p[17] ^= 0x04;
             return p;
         }},
        {"short proof with its last byte changed",
         [](const Client& c) {
             Bytes p = c.short_proof;
             p[63] ^= 0xFF;
             return p;
         }},
        {"M1 of 63 bytes", [](const Client& c) { return Bytes(c.m1.begin(), c.m1.end() - 1); }},
        {"M1 of 65 bytes",
         [](const Client& c) {
             return oracle::concat({c.m1, Bytes{0}});
         }},
        {"short proof of 63 bytes",
         [](const Client& c) { return Bytes(c.short_proof.begin() + 1, c.short_proof.end()); }},
        {"short proof of 65 bytes",
         [](const Client& c) {
             return oracle::concat({c.short_proof, Bytes{0}});
         }},
        {"empty", [](const Client&) { return Bytes{}; }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        reset();
        run_to_key();
        EXPECT_EQ(check(tc.make(client)), -1);
        EXPECT_EQ(server->method->make_response(server, &r_out), -1);
        EXPECT_EQ(r_out, nullptr);
        // The exchange is over: not even the right proof is taken now.
        EXPECT_EQ(check(client.m1), -1);
        EXPECT_EQ(check(client.short_proof), -1);
    }
}

TEST_F(ExchangeTest, OversizedAIsRefusedBeforeAnythingIsAbsorbed) {
    start();
    ASSERT_EQ(server->method->make_public(server, &b_out), 0);
    client.receive(bytes_in(b_out));
    // Numerically this is the right A, but its 385 bytes exceed L. The next value, 2^3072, is too
    // long in earnest, and the third call gives a length without data.
    EXPECT_EQ(compute_key(oracle::concat({Bytes{0}, client.big_a.padded(384)})), -1);
    EXPECT_EQ(compute_key(oracle::concat({Bytes{1}, Bytes(384, 0)})), -1);
    EXPECT_EQ(server->method->compute_key(server, &k_out, nullptr, 5), -1);
    EXPECT_EQ(k_out, nullptr);
    // Nothing was absorbed: the same exchange completes with a full proof.
    ASSERT_EQ(compute_key(client.a_sent), 0);
    EXPECT_EQ(bytes_in(k_out), client.key);
    // The full proof is the telling one here, since M1 hashes A and would differ had the server
    // taken in part of a refused value.
    finish(Proof::full_form);
}

// If A is 0 modulo N, then S is 0 whatever the password is, so a client could know the key without
// the secret. Unlike an oversized A, such a value ends the exchange.
TEST_F(ExchangeTest, DegenerateAIsRefused) {
    const Bytes n = modulus_bytes();
    const struct {
        const char* name;
        Bytes a;
    } cases[] = {
        {"A empty", {}},
        {"A = 0 as one byte", {0}},
        {"A = 0 as L bytes", Bytes(384, 0)},
        {"A = N", n},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        reset();
        start();
        ASSERT_EQ(server->method->make_public(server, &b_out), 0);
        EXPECT_EQ(compute_key(tc.a), -1);
        EXPECT_EQ(k_out, nullptr);
        EXPECT_EQ(check(Bytes(64, 0)), -1);
        EXPECT_EQ(server->method->make_response(server, &r_out), -1);
        // The exchange is over: a proper A is no longer taken.
        EXPECT_EQ(compute_key(client.a_sent), -1);
    }
}

// A base of 1 makes S equal to 1, and a base of N - 1 makes it 1 or N - 1 depending on whether b
// is even, so the key could be guessed without any secret.
TEST_F(ExchangeTest, BaseOfOneOrNMinusOneIsRefused) {
    // With v = 1 the base A·(v^u mod N) mod N is A itself, whatever u is, so
    // A picks it directly; the bases next to the refused ones are taken, with
    // S = A^b mod N.
    const Mpz n = Mpz::from_bytes(modulus_bytes());
    Mpz n_minus_one, n_minus_two;
    mpz_sub_ui(n_minus_one.get(), n.get(), 1);
    mpz_sub_ui(n_minus_two.get(), n.get(), 2);
    const struct {
        const char* name;
        Mpz a;
        size_t length;  // bytes in which A is passed
        bool refused;
    } cases[] = {
        {"A = 1", Mpz(1), 1, true},
        {"A = 1 in L bytes", Mpz(1), 384, true},
        {"A = N - 1", n_minus_one, 384, true},
        {"A = 2", Mpz(2), 1, false},
        {"A = N - 2", n_minus_two, 384, false},
    };
    static constexpr uint8_t one[] = {1};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        reset();
        start();
        // Replaces the verifier that start has just set. The fixture's client still uses its own
        // v, so the expected key is computed directly below.
        ASSERT_EQ(server->method->accept_verifier(server, one, 1), 0);
        ASSERT_EQ(server->method->make_public(server, &b_out), 0);
        const Bytes a = tc.a.padded(tc.length);
        if (tc.refused) {
            EXPECT_EQ(compute_key(a), -1);
            EXPECT_EQ(k_out, nullptr);
            // 2 is accepted in a fresh exchange, as a later case shows, so this refusal comes from
            // the state and not from the value.
            EXPECT_EQ(compute_key(Bytes{2}), -1);  // the exchange is over
        } else {
            ASSERT_EQ(compute_key(a), 0);
            ASSERT_NE(k_out, nullptr);
            EXPECT_EQ(bytes_in(k_out), sha512({oracle::powm(tc.a, b, n).bytes()}));
        }
    }
}

TEST_F(ExchangeTest, ShortAIsPaddedInTheScramblerOnly) {
    client.choose_a(Mpz(100));  // A = 5^100: 30 bytes
    ASSERT_LT(client.a_sent.size(), 384u);
    // The unpadded form has to come first, because the padded a_sent set in the second pass is not
    // undone.
    for (bool padded : {false, true}) {
        SCOPED_TRACE(padded ? "A of L bytes with leading zeros" : "A without leading zeros");
        reset();
        // Changed before run_to_key, so that the client's M1 and the bytes sent to the server
        // agree.
        if (padded) client.a_sent = client.big_a.padded(384);
        run_to_key();
        finish(Proof::full_form);
    }
}

TEST_F(ExchangeTest, PublicValueWithTopByteZero) {
    // About one b in 256 gives such a B; search deterministically.
    for (int tries = 0; client.public_value_for(b).bytes().size() == 384; ++tries) {
        // About 256 tries are expected; the bound only keeps a broken search from running forever.
        ASSERT_LT(tries, 100000);
        b = random_number(rng, 48);
    }
    for (Proof proof : {Proof::short_form, Proof::full_form}) {
        reset();
        run_to_key();
        EXPECT_LT(b_out->length, 384);  // bytes(B) in the output, the short proof and M1
        finish(proof);
    }
}

TEST_F(ExchangeTest, SharedSecretWithTopByteZero) {
    // B depends on b and the verifier but not on a, so it is computed once and the search varies
    // only the client's secret.
    const Mpz big_b = client.public_value_for(b);
    for (int tries = 0; client.shared_secret_for(big_b).bytes().size() == 384; ++tries) {
        ASSERT_LT(tries, 100000);
        client.choose_a(random_number(rng, 32));
    }
    for (Proof proof : {Proof::short_form, Proof::full_form}) {
        reset();
        run_to_key();
        finish(proof);
    }
}

TEST_F(ExchangeTest, ProofExtraFollowsTheKeyInM1) {
    const Bytes extra = oracle::bytes_of("channel binding");
    for (bool client_knows_extra : {true, false}) {
        reset();
        start();
        // Set on each new server, since reset discards the old one together with its extra data.
        // The result 1 means the string was changed.
        ASSERT_EQ(bytestring_assign(server->proof_extra, extra.data(),
                                    static_cast<int32_t>(extra.size())),
                  1);
        // Has to precede receive, which hashes the extra data into M1. In the second pass the
        // client leaves it out, so its otherwise correct proof must fail.
        client.extra = client_knows_extra ? extra : Bytes{};
        ASSERT_EQ(server->method->make_public(server, &b_out), 0);
        client.receive(bytes_in(b_out));
        ASSERT_EQ(compute_key(client.a_sent), 0);
        if (client_knows_extra) {
            finish(Proof::full_form);
        } else {
            EXPECT_EQ(check(client.m1), -1);
        }
    }
}

TEST_F(ExchangeTest, MakePublicWithoutOutputSlot) {
    start();
    ASSERT_EQ(server->method->make_public(server, nullptr), 0);
    // The server gave out no B, so the client takes the value computed from b. The matching key
    // shows that the server kept its own copy.
    client.receive(client.public_value_for(b).bytes());
    ASSERT_EQ(compute_key(client.a_sent), 0);
    EXPECT_EQ(bytes_in(k_out), client.key);
    finish(Proof::short_form);
}

TEST_F(ExchangeTest, OutputSlotsHoldingStringsAreOverwritten) {
    start();
    b_out = bytestring_new(nullptr);
    k_out = bytestring_new(nullptr);
    r_out = bytestring_new(nullptr);
    ASSERT_TRUE(b_out && k_out && r_out);
    // 500 bytes is longer than any of the three outputs, so a length or terminator left from the
    // old content would show.
    const Bytes junk(500, 'x');
    for (ByteString* s : {b_out, k_out, r_out})
        ASSERT_EQ(bytestring_assign(s, junk.data(), 500), 1);
    ByteString* const kept = k_out;
    ASSERT_EQ(server->method->make_public(server, &b_out), 0);
    EXPECT_EQ(bytes_in(b_out), client.public_value_for(b).bytes());
    client.receive(bytes_in(b_out));
    ASSERT_EQ(compute_key(client.a_sent), 0);
    // The caller's string is reused rather than replaced; a new one would leave the old one
    // without an owner.
    EXPECT_EQ(k_out, kept);
    EXPECT_EQ(bytes_in(k_out), client.key);
    EXPECT_EQ(k_out->data[64], 0);
    finish(Proof::full_form);
    EXPECT_EQ(r_out->length, 64);
    EXPECT_EQ(r_out->data[64], 0);
}

TEST_F(ExchangeTest, ComputeKeyWithoutOutputSlot) {
    start();
    ASSERT_EQ(server->method->make_public(server, &b_out), 0);
    client.receive(bytes_in(b_out));
    ASSERT_EQ(server->method->compute_key(server, nullptr, client.a_sent.data(),
                                          static_cast<int32_t>(client.a_sent.size())),
              0);
    // Succeeds only if the server stored the key for itself although the caller did not ask for
    // it.
    finish(Proof::full_form);
    EXPECT_EQ(server->method->make_response(server, nullptr), -1);
}

TEST_F(ExchangeTest, ModulusWithLeadingZeroIsHashedAsPassed) {
    // A new client has no A yet, so choose_a must follow. Only the group digest sees all 385
    // bytes, and that is why the exchange ends with the full proof.
    client = Client(oracle::concat({Bytes{0}, modulus_bytes()}));
    client.choose_a(random_number(rng, 32));
    ASSERT_EQ(client.length, 384u);
    run_to_key(Secret::password);
    finish(Proof::full_form);
}

TEST_F(ExchangeTest, OutOfOrderCallsAreRefusedWithoutEffect) {
    // Each call refused in this test comes too early or a second time and must leave the state
    // alone, so that the exchange still completes at the end. A wrong proof after the key is known
    // ends it instead.
    start();
    EXPECT_EQ(server->method->make_response(server, &r_out), -1);
    EXPECT_EQ(r_out, nullptr);
    EXPECT_EQ(compute_key(client.a_sent), -1);
    EXPECT_EQ(check(Bytes(64, 0)), -1);
    ASSERT_EQ(server->method->make_public(server, &b_out), 0);
    client.receive(bytes_in(b_out));
    EXPECT_EQ(server->method->make_public(server, nullptr), -1);
    // Before the key exists, H(bytes(B)) is computable from public data alone
    // and must not pass as the short proof.
    EXPECT_EQ(check(sha512({client.b_bytes})), -1);
    EXPECT_EQ(server->method->make_response(server, &r_out), -1);
    ASSERT_EQ(compute_key(client.a_sent), 0);
    EXPECT_EQ(compute_key(client.a_sent), -1);
    // The key exists by now, but no proof has been accepted, so the server must not reveal its
    // response.
    EXPECT_EQ(server->method->make_response(server, &r_out), -1);
    EXPECT_EQ(r_out, nullptr);
    finish(Proof::short_form);
}

TEST_F(ExchangeTest, FailingRandomSourceNeverBuildsTheExponent) {
    ScopedTestHeap heap;
    // The source fails at the first draw, the second, one in the middle and the last of the 12.
    for (long good_draws : {0L, 1L, 6L, 11L}) {
        SCOPED_TRACE(good_draws);
        // Calls make_server directly because start would also install the scripted source.
        server = make_server(Secret::verifier, client);
        ASSERT_NE(server, nullptr);
        {
            // Goes out of scope before the later calls, so their refusal is due to the ended
            // exchange and not to a source that still fails.
            ScopedRandomSource failing = ScopedRandomSource::failing_after(good_draws);
            EXPECT_EQ(server->method->make_public(server, &b_out), -1);
        }
        EXPECT_EQ(server->secret_exponent.limb_count, 0);
        EXPECT_EQ(server->public_value.limb_count, 0);
        // The output string exists despite the failure: make_public collects the drawn bytes in
        // it, so they must be cleared there too.
        ASSERT_NE(b_out, nullptr);
        ASSERT_GE(b_out->length, 48);
        EXPECT_EQ(Bytes(b_out->data, b_out->data + 48), Bytes(48, 0));  // drawn bytes wiped
        EXPECT_EQ(server->method->make_public(server, &b_out), -1);     // the exchange is over
        EXPECT_EQ(compute_key(client.a_sent), -1);
        reset();
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

TEST_F(ExchangeTest, AllocationFailureAnywhereInTheExchange) {
    client = Client(small_prime_bytes());
    client.choose_a(random_number(rng, 32));
    ScopedTestHeap heap;
    // Done once before the loop: a, b and the verifier stay the same, so B and the proofs are
    // valid for each pass.
    client.receive(client.public_value_for(b).bytes());
    long sweeps = 0;
    // Pass k lets the k-th allocation of the exchange fail. The loop ends at the first k beyond
    // the number of allocations, where the exchange has to succeed.
    for (long k = 1;; ++k) {
        SCOPED_TRACE(k);
        start();
        // Counting starts after start has built the server, so only allocations made by the
        // exchange itself are made to fail.
        heap.reset_counts();
        heap.fail_at(k);
        // Memory running out in make_public or compute_key ends the
        // exchange: with memory back, the same step refuses, and so does
        // check_proof the right proof.
        int32_t rc = server->method->make_public(server, &b_out);
        if (rc != 0) {
            EXPECT_EQ(server->method->make_public(server, &b_out), -1);
        } else if ((rc = compute_key(client.a_sent)) != 0) {
            EXPECT_EQ(compute_key(client.a_sent), -1);
            EXPECT_EQ(check(client.m1), -1);
        } else if ((rc = check(client.m1)) == 0) {
            rc = server->method->make_response(server, &r_out);
        }
        // Tells a pass in which the failure struck from one in which it was never reached; rc
        // alone would not show a failure that the server had ignored.
        const bool failed = heap.failed_allocations() > 0;
        if (rc == 0) {
            EXPECT_EQ(bytes_in(r_out), client.full_response());
        }
        reset();
        // Checked after each pass, so a leak or an unwiped block is tied to the one allocation
        // that caused it.
        EXPECT_EQ(heap.live_blocks(), 0);
        EXPECT_EQ(heap.unwiped_releases(), 0);
        if (!failed) {
            EXPECT_EQ(rc, 0);
            break;
        }
        EXPECT_EQ(rc, -1);
        ++sweeps;
    }
    EXPECT_GT(sweeps, 40);  // every exponentiation and string of the exchange was hit
}

TEST_F(ExchangeTest, EveryReleasedBlockWasWiped) {
    ScopedTestHeap heap;
    run_to_key(Secret::password);
    finish(Proof::full_form);
    // Called here and not left to TearDown, because the test heap is gone by then and the releases
    // would not be counted.
    reset();
    EXPECT_GT(heap.releases(), 20);
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

}  // namespace
