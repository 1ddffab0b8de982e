// SPDX-License-Identifier: MIT
// Independent SRP-6a arithmetic for the tests: GMP for the numbers and
// libcrypto's SHA-512 for the hash, written from the protocol's mathematics.
// Nothing here uses the library's own numbers or hash.
#pragma once

#include <gmp.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/group3072.h"

namespace oracle {

using Bytes = std::vector<uint8_t>;

// RFC 5054's 3072-bit group prime, as printed there.
inline constexpr std::string_view GROUP_3072_HEX = kGroup3072Hex;
inline constexpr int GROUP_3072_BYTES = 384;
inline constexpr unsigned GROUP_3072_GENERATOR = 5;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
    size_t total = 0;
    for (auto part : parts) total += part.size();
    Bytes out(total);
    size_t at = 0;
    for (auto part : parts) {
        std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        at += part.size();
    }
    return out;
}

// SHA-512 of the concatenation of the parts, through libcrypto.
inline Bytes sha512(std::initializer_list<std::span<const uint8_t>> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
        throw std::runtime_error("EVP_DigestInit_ex");
    }
    for (auto part : parts) {
        if (!part.empty()) EVP_DigestUpdate(ctx, part.data(), part.size());
    }
    Bytes digest(64);
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &size);
    EVP_MD_CTX_free(ctx);
    return digest;
}

// A GMP integer with value semantics.
class Mpz {
   public:
    Mpz() { mpz_init(v_); }
    explicit Mpz(unsigned long value) { mpz_init_set_ui(v_, value); }
    Mpz(const Mpz& other) { mpz_init_set(v_, other.v_); }
    Mpz& operator=(const Mpz& other) {
        mpz_set(v_, other.v_);
        return *this;
    }
    ~Mpz() { mpz_clear(v_); }
    mpz_ptr get() { return v_; }
    mpz_srcptr get() const { return v_; }

    static Mpz from_hex(std::string_view hex) {
        Mpz x;
        mpz_set_str(x.v_, std::string(hex).c_str(), 16);
        return x;
    }
    static Mpz from_bytes(std::span<const uint8_t> bytes) {
        Mpz x;
        if (!bytes.empty()) mpz_import(x.v_, bytes.size(), 1, 1, 1, 0, bytes.data());
        return x;
    }
    // Big-endian without leading zeros; zero gives no bytes.
    Bytes bytes() const {
        if (mpz_sgn(v_) == 0) return {};
        Bytes out((mpz_sizeinbase(v_, 2) + 7) / 8);
        size_t count = 0;
        mpz_export(out.data(), &count, 1, 1, 1, 0, v_);
        out.resize(count);
        return out;
    }
    // Big-endian left-padded with zeros to length bytes (the value must fit).
    Bytes padded(size_t length) const {
        Bytes raw = bytes();
        if (raw.size() > length) throw std::runtime_error("value does not fit");
        Bytes out(length, 0);
        std::copy(raw.begin(), raw.end(), out.end() - static_cast<std::ptrdiff_t>(raw.size()));
        return out;
    }
    int cmp(const Mpz& other) const { return mpz_cmp(v_, other.v_); }
    bool operator==(const Mpz& other) const { return cmp(other) == 0; }

   private:
    mpz_t v_;
};

inline Mpz powm(const Mpz& base, const Mpz& exponent, const Mpz& modulus) {
    Mpz r;
    mpz_powm(r.get(), base.get(), exponent.get(), modulus.get());
    return r;
}

inline const Mpz& group_modulus() {
    static const Mpz n = Mpz::from_hex(GROUP_3072_HEX);
    return n;
}

// x = H(s | H(I | ":" | P)) read as an unsigned big-endian number.
inline Mpz password_key(std::span<const uint8_t> salt, std::span<const uint8_t> identity,
                        std::span<const uint8_t> password) {
    static constexpr uint8_t colon[] = {':'};
    Bytes inner = sha512({identity, colon, password});
    return Mpz::from_bytes(sha512({salt, inner}));
}

// v = g^x mod N for the built-in group.
inline Mpz verifier(std::span<const uint8_t> salt, std::span<const uint8_t> identity,
                    std::span<const uint8_t> password) {
    return powm(Mpz(GROUP_3072_GENERATOR), password_key(salt, identity, password), group_modulus());
}

}  // namespace oracle
