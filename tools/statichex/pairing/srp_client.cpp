// SPDX-License-Identifier: MIT
#include "statichex/pairing/srp_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "image/image.h"
#include "platform/platform.h"
#include "sha512/sha512.h"
#include "srp/srp.h"
#include "statichex/common/random_bytes.h"
#include "verifier/verifier.h"

namespace statichex_tool {

namespace {

// Computes the client half of SRP-6a independently of the engine, so that the results can be
// compared with the engine's or with a stored verifier. Both uses get x from password_key, so a
// verifier and an exchange rest on the same password text. In SrpClient, start must succeed before
// finish, which reads the secret and the bytes of A that start stored. The accessors for key,
// proofs and responses hold real values only after finish returns true. Intermediate secrets are
// wiped as soon as they have been used.
constexpr int32_t SECRET_SIZE = 32;
static_assert(SRP_MODULUS_SIZE == sizeof GROUP_3072_MODULUS);

// Feeds the pieces one after another, which equals hashing their concatenation. No separator or
// length is added, so a caller that needs one, such as the ":" in x, passes it as a piece. The
// context is wiped because it has absorbed passwords and keys.
SrpDigest hash(std::initializer_list<std::span<const uint8_t>> pieces) {
    Sha512Context context;
    sha512_init(&context);
    for (std::span<const uint8_t> piece : pieces) {
        sha512_update(&context, piece.data(), static_cast<int32_t>(piece.size()));
    }
    SrpDigest digest;
    sha512_final(&context, digest.data());
    secure_wipe(&context, sizeof context);
    return digest;
}

std::span<const uint8_t> bytes_of(const char* text, size_t n) {
    return {reinterpret_cast<const uint8_t*>(text), n};
}

// Big-endian bytes of x: without leading zeros, or left-padded to width.
std::vector<uint8_t> to_bytes(const BigNum* x, int32_t width = 0) {
    // The larger of the two sizes wins, so a small width never cuts the number. A value of 383
    // significant bytes gives 383 bytes by default, and 384 with one leading zero at width 384.
    const int32_t n = bignum_byte_size(x);
    std::vector<uint8_t> out(static_cast<size_t>(std::max(n, width)));
    if (!out.empty()) bignum_to_bytes(x, out.data(), static_cast<int32_t>(out.size()));
    return out;
}

void wipe(std::vector<uint8_t>* v) {
    if (!v->empty()) secure_wipe(v->data(), v->size());
}

bool load_group(BigNum* n, BigNum* g) {
    return bignum_from_bytes(n, GROUP_3072_MODULUS, SRP_MODULUS_SIZE) == BIGNUM_OK &&
           bignum_from_bytes(g, GROUP_3072_GENERATOR, 1) == BIGNUM_OK;
}

// x = H(s | H(I | ":" | P)) with P the setup code as 123-45-678, formed as
// the library forms it; false for a code above SETUP_CODE_MAX, which has no
// such password.
bool password_key(std::span<const uint8_t> salt, uint32_t setup_code, BigNum* x) {
    char password[PASSWORD_TEXT_SIZE];
    // The range test comes first, so the signed cast only sees codes that have a password.
    if (setup_code > SETUP_CODE_MAX ||
        image_format_password(static_cast<int32_t>(setup_code), password) != 0) {
        return false;
    }
    SrpDigest inner = hash({std::span(VERIFIER_IDENTITY), bytes_of(":", 1),
                            bytes_of(password, VERIFIER_PASSWORD_LENGTH)});
    SrpDigest outer = hash({salt, inner});
    // The result is kept rather than returned at once, so the wipes below run on failure too.
    const bool ok = bignum_from_bytes(x, outer.data(), SRP_DIGEST_SIZE) == BIGNUM_OK;
    secure_wipe(password, sizeof password);
    secure_wipe(inner.data(), inner.size());
    secure_wipe(outer.data(), outer.size());
    return ok;
}

}  // namespace

bool srp_client_verifier(std::span<const uint8_t> salt, uint32_t setup_code,
                         std::array<uint8_t, SRP_MODULUS_SIZE>* verifier) {
    ScopedBigNum n, g, x, v;
    if (!load_group(&n.n, &g.n) || !password_key(salt, setup_code, &x.n)) return false;
    if (bignum_exp_mod(&v.n, &g.n, &x.n, &n.n, nullptr) != BIGNUM_OK) return false;
    // Writes the full width, so a v with a short top end gets leading zeros and can be compared
    // byte for byte with a stored verifier.
    bignum_to_bytes(&v.n, verifier->data(), SRP_MODULUS_SIZE);
    return true;
}

bool srp_verifier_matches(std::span<const uint8_t> salt, std::span<const uint8_t> verifier,
                          uint32_t setup_code, bool* computed) {
    std::array<uint8_t, SRP_MODULUS_SIZE> expected{};
    const bool done = srp_client_verifier(salt, setup_code, &expected);
    // The size test must precede std::equal, which would otherwise read 384 bytes from a shorter
    // verifier. A verifier stored without its leading zero therefore counts as a mismatch, with
    // *computed still true.
    const bool same = done && verifier.size() == expected.size() &&
                      std::equal(expected.begin(), expected.end(), verifier.begin());
    secure_wipe(expected.data(), expected.size());
    if (computed != nullptr) *computed = done;
    return same;
}

SrpClient::SrpClient() {
    // Both numbers are initialised here so that the destructor can free them even if start was
    // never called or failed early.
    bignum_init(&secret_);
    bignum_init(&public_);
}

SrpClient::~SrpClient() {
    bignum_free(&secret_);
    bignum_free(&public_);
    // Proofs and responses are wiped along with the key because they are derived from it. A is
    // public and is left alone.
    for (SrpDigest* d : {&key_, &short_proof_, &full_proof_, &short_response_, &full_response_}) {
        secure_wipe(d->data(), d->size());
    }
}

bool SrpClient::start() {
    uint8_t random[SECRET_SIZE];
    if (!random_bytes(random)) return false;
    // The outcome is tested only after the raw bytes are wiped, so a failed load leaves no secret
    // on the stack.
    const bool loaded = bignum_from_bytes(&secret_, random, SECRET_SIZE) == BIGNUM_OK;
    secure_wipe(random, sizeof random);
    ScopedBigNum n, g;
    if (!loaded || !load_group(&n.n, &g.n)) return false;
    if (bignum_exp_mod(&public_, &g.n, &secret_, &n.n, nullptr) != BIGNUM_OK) return false;
    // The same stripped bytes are sent to the server and hashed into M1 and the responses, so both
    // sides hash one form of A.
    a_bytes_ = to_bytes(&public_);
    return true;
}

bool SrpClient::finish(std::span<const uint8_t> salt, std::span<const uint8_t> server_public,
                       uint32_t setup_code) {
    if (server_public.size() > SRP_MODULUS_SIZE) return false;
    // Scoped, so each early return releases them. The base computed below adds N before
    // subtracting: with N = 23, B = 4 and k*v mod N = 9, it is 4 + 23 - 9 = 18, which is -5 mod
    // 23. With B = 15 the sum is 29, and the last reduction brings it to 6.
    ScopedBigNum n, g, b, x, v, k, u, kv, base, e, s;
    if (!load_group(&n.n, &g.n)) return false;
    // Reducing first lets the zero test also catch B = N. From here on B is the reduced number, so
    // leading zeros in the received bytes do not affect the hashes.
    if (bignum_from_bytes(&b.n, server_public.data(), static_cast<int32_t>(server_public.size())) !=
            BIGNUM_OK ||
        bignum_mod(&b.n, &b.n, &n.n) != BIGNUM_OK) {
        return false;
    }
    // B = 0 mod N would make S independent of the password: refuse it.
    if (bignum_cmp_int(&b.n, 0) == 0) return false;

    const std::vector<uint8_t> n_bytes(GROUP_3072_MODULUS, GROUP_3072_MODULUS + SRP_MODULUS_SIZE);
    const std::vector<uint8_t> g_padded = to_bytes(&g.n, SRP_MODULUS_SIZE);
    // Padding fixes the width that goes into u. The stripped forms serve the proofs and responses,
    // and swapping the two would change the digests whenever a value has a leading zero byte.
    const std::vector<uint8_t> a_padded = to_bytes(&public_, SRP_MODULUS_SIZE);
    const std::vector<uint8_t> b_padded = to_bytes(&b.n, SRP_MODULUS_SIZE);
    const std::vector<uint8_t> b_bytes = to_bytes(&b.n);
    const SrpDigest k_digest = hash({n_bytes, g_padded});
    const SrpDigest u_digest = hash({a_padded, b_padded});
    if (bignum_from_bytes(&k.n, k_digest.data(), SRP_DIGEST_SIZE) != BIGNUM_OK ||
        bignum_from_bytes(&u.n, u_digest.data(), SRP_DIGEST_SIZE) != BIGNUM_OK ||
        !password_key(salt, setup_code, &x.n)) {
        return false;
    }
    // base = (B - k*v) mod N, kept non-negative as (B + N - (k*v mod N)) mod N;
    // exponent a + u*x, not reduced (g has order dividing N - 1, but the
    // exponent is small enough that reduction buys nothing).
    if (bignum_exp_mod(&v.n, &g.n, &x.n, &n.n, nullptr) != BIGNUM_OK ||
        bignum_mul(&kv.n, &k.n, &v.n) != BIGNUM_OK || bignum_mod(&kv.n, &kv.n, &n.n) != BIGNUM_OK ||
        bignum_add(&base.n, &b.n, &n.n) != BIGNUM_OK ||
        bignum_sub(&base.n, &base.n, &kv.n) != BIGNUM_OK ||
        bignum_mod(&base.n, &base.n, &n.n) != BIGNUM_OK ||
        bignum_mul(&e.n, &u.n, &x.n) != BIGNUM_OK ||
        bignum_add(&e.n, &e.n, &secret_) != BIGNUM_OK ||
        bignum_exp_mod(&s.n, &base.n, &e.n, &n.n, nullptr) != BIGNUM_OK) {
        return false;
    }
    // S is hashed without leading zeros, so the server must strip them too or the keys differ for
    // an S shorter than 384 bytes.
    std::vector<uint8_t> s_bytes = to_bytes(&s.n);
    key_ = hash({s_bytes});
    // Needed because the vector's destructor frees its memory without clearing it.
    wipe(&s_bytes);

    const SrpDigest hn = hash({n_bytes});
    // Here g is the single byte, whereas k above hashed it padded to the modulus size.
    const SrpDigest hg = hash({std::span(GROUP_3072_GENERATOR, 1)});
    SrpDigest group_digest;
    for (size_t i = 0; i < SRP_DIGEST_SIZE; ++i) group_digest[i] = hn[i] ^ hg[i];
    const SrpDigest hi = hash({std::span(VERIFIER_IDENTITY)});

    short_proof_ = hash({b_bytes, key_});
    // The order of these assignments matters: each one needs key_, and full_response_ also needs
    // full_proof_.
    full_proof_ = hash({group_digest, hi, salt, a_bytes_, b_bytes, key_});
    short_response_ = hash({a_bytes_, key_});
    full_response_ = hash({a_bytes_, full_proof_, key_});
    return true;
}

}  // namespace statichex_tool
