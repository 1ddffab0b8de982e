// SPDX-License-Identifier: MIT
// Secrets left on the stack. Each operation that handles a secret runs on a
// stack the test owns (StackProbe); afterwards the whole stack is searched
// for every form in which the secret could have been left behind: the salt,
// the password text, H(I | ":" | P), x, v (also in Montgomery form), b, g^b,
// S, K, the proofs, the setup record, and the SHA-512 message schedules of
// the blocks that held them. Every value is computed independently with GMP
// and libcrypto. The heap side (every released block zeroed) is checked by
// the test heap in the other reliability tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sha512/sha512.h"
#include "srp/srp.h"
#include "srp/srp_oracle.h"
#include "statichex.h"
#include "support/stack_probe.h"
#include "support/test_heap.h"
#include "verifier/verifier.h"

namespace {

using oracle::Bytes;
using oracle::Mpz;
using oracle::sha512;

const Bytes IDENTITY = oracle::bytes_of("Pair-Setup");
constexpr char PASSWORD[] = "314-15-926";  // setup code 31415926
const Bytes PASSWORD_BYTES = oracle::bytes_of(PASSWORD);
// Four draws of distinct, non-zero bytes: the salt 37 5A 1F 8C 19 B6 ...
const std::vector<uint32_t> SALT_DRAWS = {0x8C1F5A37u, 0xD2E4B619u, 0x3A97C05Eu, 0x6BF12D84u};

// Not under ThreadSanitizer: its runtime's entry points, called all through
// the instrumented code, save the callee-saved and vector registers in their
// own frames on this stack, and a register may still hold what the caller
// last computed (a draw, schedule words, a state word), where no wipe in C
// can reach it. The search could not tell those copies from the code's own.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A single 32-bit draw is looked for as well: a draw left in a frame slot
// (unoptimised builds keep every local there) is a secret the code failed
// to wipe.
#define SKIP_WITHOUT_PROBE()                                                              \
    if (kThreadSanitizer) GTEST_SKIP() << "the sanitizer's runtime saves registers here"; \
    if (!StackProbe::usable()) GTEST_SKIP() << "dead stack frames are not readable here"

Bytes le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

Bytes salt_of(const std::vector<uint32_t>& draws) {
    Bytes salt;
    for (uint32_t d : draws) {
        const Bytes four = le32(d);
        salt.insert(salt.end(), four.begin(), four.end());
    }
    return salt;
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += "\n  " + name;
    return out;
}

// Runs fn on the probe and expects none of the residues in its stack.
void expect_no_residue(const std::function<void()>& fn, const std::vector<Residue>& residues) {
    StackProbe probe;
    ASSERT_TRUE(probe.run(fn));
    ASSERT_GT(probe.used(), 0u);
    const std::vector<std::string> found = residues_found(probe, residues);
    EXPECT_TRUE(found.empty()) << "left on the stack:" << listed(found);
}

void append(std::vector<Residue>& to, const std::vector<Residue>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// x * R mod N: a number in Montgomery form. N's bit length is a multiple of
// 64 for the groups here, so R = 2^bits(N) for 32-bit and 64-bit limbs alike.
Mpz montgomery_form(const Mpz& x, const Mpz& n) {
    Mpz r;
    mpz_mul_2exp(r.get(), x.get(), mpz_sizeinbase(n.get(), 2));
    mpz_mod(r.get(), r.get(), n.get());
    return r;
}

// A number modulo N in every form it may take on the stack.
std::vector<Residue> residue_number(const std::string& name, const Mpz& x, const Mpz& n) {
    std::vector<Residue> out = number_forms(name, x.bytes());
    append(out, number_forms(name + " in Montgomery form", montgomery_form(x, n).bytes()));
    return out;
}

// What a verifier computation knows: the salt (also as its four draws), the
// password, d1 = H(I | ":" | P) and x = H(s | d1) with their schedules, and
// v = g^x mod N (g = 5).
std::vector<Residue> verifier_secrets(const Bytes& salt, const Mpz& n = oracle::group_modulus()) {
    static constexpr uint8_t colon[] = {':'};
    const Bytes inner_message = oracle::concat({IDENTITY, colon, PASSWORD_BYTES});
    const Bytes d1 = sha512({inner_message});
    const Bytes outer_message = oracle::concat({salt, d1});
    const Bytes x = sha512({outer_message});
    const Mpz v = oracle::powm(Mpz(5), Mpz::from_bytes(x), n);

    std::vector<Residue> out = {{"salt", salt, 8}, {"password text", PASSWORD_BYTES}};
    for (size_t i = 0; i < salt.size(); i += 4) {
        out.push_back(
            {"salt draw " + std::to_string(i / 4), Bytes(salt.begin() + i, salt.begin() + i + 4)});
    }
    append(out, digest_forms("H(I:P)", d1));
    append(out, schedule_forms("I:P", inner_message));
    append(out, digest_forms("x", x));
    append(out, number_forms("x", x));
    append(out, schedule_forms("s|H(I:P)", outer_message));
    append(out, residue_number("v", v, n));
    return out;
}

// The stack can show what a call leaves behind, and a wipe removes it.
[[gnu::noinline]] void leave_in_frame(const uint8_t* secret, bool wipe) {
    uint8_t local[32];
    std::memcpy(local, secret, sizeof local);
    asm volatile("" : : "r"(local) : "memory");
    if (wipe) secure_wipe(local, sizeof local);
}

TEST(StackProbeTest, SeesAnUnwipedLocalAndNotAWipedOne) {
    SKIP_WITHOUT_PROBE();
    Bytes secret(32);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xA7 ^ (i * 29));
    for (bool wipe : {false, true}) {
        StackProbe probe;
        ASSERT_TRUE(probe.run([&] { leave_in_frame(secret.data(), wipe); }));
        EXPECT_EQ(residues_found(probe, {{"secret", secret, 12}}).size(), wipe ? 0u : 1u)
            << (wipe ? "wiped" : "left") << "; stack locals must live on the probed stack";
    }
}

TEST(SecretResidueTest, Sha512LeavesNeitherScheduleNorStateNorBlock) {
    SKIP_WITHOUT_PROBE();
    // 300 bytes in runs of 100: two blocks compressed, 44 bytes left in the
    // context's block until sha512_final.
    Bytes message(300);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<Residue> secrets = schedule_forms("message", message);
    append(secrets, digest_forms("digest", sha512({message})));
    secrets.push_back({"message tail", Bytes(message.end() - 44, message.end()), 12});
    Bytes digest(64);
    expect_no_residue(
        [&] {
            Sha512Context context;
            sha512_init(&context);
            for (size_t at = 0; at < message.size(); at += 100) {
                sha512_update(&context, message.data() + at, 100);
            }
            sha512_final(&context, digest.data());
            asm volatile("" : : "r"(&context) : "memory");
        },
        secrets);
    EXPECT_EQ(digest, sha512({message}));
}

TEST(SecretResidueTest, VerifierBlockWithAGivenSalt) {
    SKIP_WITHOUT_PROBE();
    ScopedRandomSource random(SALT_DRAWS);
    Bytes out(VERIFIER_BLOCK_SIZE);
    expect_no_residue([&] { ASSERT_EQ(make_verifier_block(PASSWORD, out.data()), 0); },
                      verifier_secrets(salt_of(SALT_DRAWS)));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), salt_of(SALT_DRAWS));
}

TEST(SecretResidueTest, VerifierBlockWithTheSystemRandomSource) {
    SKIP_WITHOUT_PROBE();
    Bytes out(VERIFIER_BLOCK_SIZE);
    StackProbe probe;
    ASSERT_TRUE(probe.run([&] { ASSERT_EQ(make_verifier_block(PASSWORD, out.data()), 0); }));
    const std::vector<std::string> found =
        residues_found(probe, verifier_secrets(Bytes(out.begin(), out.begin() + 16)));
    EXPECT_TRUE(found.empty()) << "left on the stack:" << listed(found);
}

TEST(SecretResidueTest, GenStaticHexStrFiveLineRequest) {
    SKIP_WITHOUT_PROBE();
    // No payload: the verifier block's last record is the last data record.
    const std::string request =
        "00000000\n31415926\nHK01\nDEADBEEF-0000-1111-2222-333344445555\n=\n";
    ScopedRandomSource random(SALT_DRAWS);
    std::vector<char> buffer(4096, '\0');
    std::memcpy(buffer.data(), request.data(), request.size());
    std::vector<Residue> secrets = verifier_secrets(salt_of(SALT_DRAWS));
    // The setup record's data: the code, little-endian, then the setup ID;
    // the request holds the same eight bytes.
    Bytes setup = le32(31415926);
    setup.insert(setup.end(), {'H', 'K', '0', '1'});
    secrets.push_back({"setup record", setup});
    int32_t rc = 0;
    expect_no_residue(
        [&] { rc = GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size())); }, secrets);
    EXPECT_EQ(rc, 1156);
}

// The next prime above 2^639 + 2^600: the exchange's code is the same for
// every group, and a 640-bit one keeps the sanitizer builds quick.
Mpz small_prime() {
    Mpz p;
    mpz_ui_pow_ui(p.get(), 2, 639);
    mpz_setbit(p.get(), 600);
    mpz_nextprime(p.get(), p.get());
    return p;
}

// One exchange of the server: the steps run one by one, each on its own
// probed stack, and after each the stack holds none of the secrets known by
// then.
class ExchangeResidueTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExchangeResidueTest, NoStepLeavesItsSecrets) {
    SKIP_WITHOUT_PROBE();
    const std::string proof_kind = GetParam();
    const Mpz n = small_prime();
    const Bytes modulus = n.bytes();
    const int32_t length = static_cast<int32_t>(modulus.size());
    const Bytes salt = salt_of(SALT_DRAWS);
    const Mpz v = oracle::powm(Mpz(5), oracle::password_key(salt, IDENTITY, PASSWORD_BYTES), n);
    // b from twelve draws, four bytes each, least significant first.
    std::vector<uint32_t> draws;
    for (uint32_t i = 0; i < 12; ++i) draws.push_back(0x9E3779B9u * (i + 1) ^ 0x5BD1E995u);
    Bytes b_bytes;
    for (uint32_t d : draws) {
        const Bytes four = le32(d);
        b_bytes.insert(b_bytes.end(), four.begin(), four.end());
    }
    const Mpz b = Mpz::from_bytes(b_bytes);
    const Mpz big_a = oracle::powm(Mpz(5), Mpz(0x1234567u), n);
    const Bytes a_sent = big_a.bytes();

    SrpContext* context = srp_context_new(&srp6a_server_method);
    ASSERT_NE(context, nullptr);
    std::vector<Residue> secrets = verifier_secrets(salt, n);
    expect_no_residue(
        [&] {
            ASSERT_EQ(srp_set_identity(context, IDENTITY.data(), 10), 0);
            ASSERT_EQ(srp_set_group(context, modulus.data(), length, GROUP_3072_GENERATOR, 1,
                                    salt.data(), 16),
                      0);
            ASSERT_EQ(srp_set_password(context, PASSWORD_BYTES.data(), 10), 0);
        },
        secrets);

    const Mpz g_b = oracle::powm(Mpz(5), b, n);
    secrets.push_back({"b", b_bytes, 8});
    for (size_t i = 0; i < draws.size(); ++i) {
        secrets.push_back({"draw " + std::to_string(i) + " of b", le32(draws[i])});
    }
    append(secrets, number_forms("b", b.bytes()));
    append(secrets, residue_number("g^b", g_b, n));
    ByteString* public_out = nullptr;
    {
        ScopedRandomSource random(draws);
        expect_no_residue(
            [&] { ASSERT_EQ(srp6a_server_method.make_public(context, &public_out), 0); }, secrets);
    }
    ASSERT_NE(public_out, nullptr);
    const Bytes b_public(public_out->data, public_out->data + public_out->length);
    const Mpz big_b = Mpz::from_bytes(b_public);

    // S = (A * v^u)^b mod N, u = H(pad(A) | pad(B)).
    const Mpz u =
        Mpz::from_bytes(sha512({big_a.padded(modulus.size()), big_b.padded(modulus.size())}));
    Mpz base = oracle::powm(v, u, n);
    const Mpz v_u = base;
    mpz_mul(base.get(), base.get(), big_a.get());
    mpz_mod(base.get(), base.get(), n.get());
    const Mpz s = oracle::powm(base, b, n);
    const Bytes key = sha512({s.bytes()});
    append(secrets, residue_number("v^u", v_u, n));
    append(secrets, residue_number("A*v^u", base, n));
    append(secrets, residue_number("S", s, n));
    append(secrets, schedule_forms("bytes(S)", s.bytes()));
    append(secrets, digest_forms("K", key));
    ByteString* key_out = nullptr;
    expect_no_residue(
        [&] {
            ASSERT_EQ(srp6a_server_method.compute_key(context, &key_out, a_sent.data(),
                                                      static_cast<int32_t>(a_sent.size())),
                      0);
        },
        secrets);
    ASSERT_NE(key_out, nullptr);
    EXPECT_EQ(Bytes(key_out->data, key_out->data + key_out->length), key);

    // The proofs the server computes: the short one, and M1.
    const Bytes short_proof = sha512({b_public, key});
    Bytes group_digest = sha512({modulus});
    const Bytes generator_digest = sha512({Bytes{5}});
    for (size_t i = 0; i < 64; ++i) group_digest[i] ^= generator_digest[i];
    const Bytes m1 = sha512({group_digest, sha512({IDENTITY}), salt, a_sent, b_public, key});
    append(secrets, digest_forms("short proof", short_proof));
    append(secrets, digest_forms("M1", m1));
    Bytes proof = proof_kind == "short" ? short_proof : m1;
    if (proof_kind == "wrong") proof[0] ^= 1;
    expect_no_residue(
        [&] {
            EXPECT_EQ(srp6a_server_method.check_proof(context, proof.data(), 64),
                      proof_kind == "wrong" ? -1 : 0);
        },
        secrets);

    expect_no_residue([&] { (void)srp_context_free(context); }, secrets);
    bytestring_free_wiped(public_out);
    bytestring_free_wiped(key_out);
}

INSTANTIATE_TEST_SUITE_P(Proofs, ExchangeResidueTest, ::testing::Values("short", "full", "wrong"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
