// SPDX-License-Identifier: MIT
// The SRP-6a engine: counted byte strings, the SRP context with its method
// table and built-in group, and the SRP-6a server method (SHA-512).
//
// Everything here is used by one thread at a time per object; the only
// process-wide writable datum is default_allocator. Every block the engine
// gives back to the heap (string buffers and records, limb arrays, the
// context record, the server state) is overwritten with zeros first.
#pragma once

#include <atomic>
#include <cstdint>

#include "bignum/bignum.h"
#include "sha512/sha512.h"

// Where a string's record and buffer come from. allocate(size) returns size
// bytes of uninitialised memory or null; release takes back what allocate
// returned. Neither entry wipes: the string operations do.
struct ByteStringAllocator {
    void* (*allocate)(int32_t size);
    void (*release)(void* block);
};

// The built-in allocator over the platform heap (platform_alloc and
// platform_release; a negative size gives null). Its entries are filled by a
// static initialiser that is a constant initialisation: they are in place
// before any code of the process runs, static constructors of a program that
// links the library statically included.
extern ByteStringAllocator heap_allocator;
// The process-wide default; empty at load, set to &heap_allocator by the
// first string created without an allocator. Every writer stores the same
// value; the slot is atomic so that concurrent first uses are no data race.
extern std::atomic<ByteStringAllocator*> default_allocator;
// The one zero byte that every string without a buffer points at. Never
// written, never released.
extern uint8_t bytestring_empty_data;

// A counted, growable byte buffer that keeps a zero byte after its content.
// Invariants: capacity == 0 exactly when data == &bytestring_empty_data (and
// length is then 0); otherwise 0 <= length < capacity and data[length] == 0.
// Capacity never shrinks. The record and the buffer both come from, and go
// back to, allocator. refcount is a plain integer: one thread at a time.
struct ByteString {
    uint8_t* data;     // own buffer, or &bytestring_empty_data; never null
    int32_t length;    // bytes in use
    int32_t capacity;  // size of the own buffer; 0 while it has none
    int32_t refcount;  // holders; 1 at creation
    ByteStringAllocator* allocator;
};

// Creates an empty string (length 0, capacity 0, no buffer) whose record
// comes from allocator; a null allocator means default_allocator, which is
// set to &heap_allocator when still empty. Returns null when the record can't
// be allocated. The caller holds the one reference.
[[nodiscard]] ByteString* bytestring_new(ByteStringAllocator* allocator);

// Makes room for n bytes (the terminator included). n <= capacity: returns 0
// and changes nothing. Otherwise installs a buffer of max(n, 2 * capacity, 4)
// bytes holding the old content and its terminator, wipes and releases the
// old buffer, and returns 1. Returns -1 with the string unchanged when the
// allocation fails or 2 * capacity does not fit in int32_t.
[[nodiscard]] int32_t bytestring_reserve(ByteString* string, int32_t n);

// Sets the content to the n bytes at source, followed by a zero byte.
// source MAY overlap the string's current content data[0..length) (the copy
// is a move); it MUST NOT point into the buffer beyond that. A null source
// keeps whatever bytes the buffer held in data[0..n) (for content to be
// written by the caller right after). Returns 1, or -1 with the string
// unchanged when n is negative, n + 1 overflows, or growth fails.
[[nodiscard]] int32_t bytestring_assign(ByteString* string, const void* source, int32_t n);

// Sets the length to n. Shrinking writes the terminator at n and keeps the
// capacity and the bytes behind it; growing zero-fills the added bytes and
// the terminator. Returns 1 when the length changed, 0 when n equals the
// length (nothing allocated), -1 with the string unchanged when n is
// negative, n + 1 overflows, or growth fails.
[[nodiscard]] int32_t bytestring_resize(ByteString* string, int32_t n);

// Drops one reference; the last one wipes all capacity bytes of the buffer,
// releases it, wipes the record and releases it through the allocator. Null
// is ignored. The two functions behave alike: bytestring_free_wiped is the
// name used where the wipe is what the caller relies on (secrets).
void bytestring_free(ByteString* string);
void bytestring_free_wiped(ByteString* string);

struct SrpContext;

// The operations of one SRP role, called through the context. Every slot
// returns 0 for success and a non-zero value for failure. setup and teardown
// may be null (then skipped); the other slots are always filled. An output
// argument ByteString** names a slot that holds a string or null: the method
// writes into that string, first creating one (default allocator) and
// storing it into the slot when it holds null; the caller owns it and frees
// it. A null ByteString** makes make_public and compute_key hand out nothing
// and make make_response fail.
struct SrpMethod {
    const char* name;
    int32_t (*setup)(SrpContext* context);
    int32_t (*teardown)(SrpContext* context);
    int32_t (*accept_group)(SrpContext* context, const uint8_t* modulus, int32_t modulus_length,
                            const uint8_t* generator, int32_t generator_length, const uint8_t* salt,
                            int32_t salt_length);
    int32_t (*accept_verifier)(SrpContext* context, const uint8_t* verifier, int32_t length);
    int32_t (*accept_password)(SrpContext* context, const uint8_t* password, int32_t length);
    int32_t (*make_public)(SrpContext* context, ByteString** out);
    int32_t (*compute_key)(SrpContext* context, ByteString** out, const uint8_t* peer_public,
                           int32_t peer_public_length);
    int32_t (*check_proof)(SrpContext* context, const uint8_t* proof, int32_t length);
    int32_t (*make_response)(SrpContext* context, ByteString** out);
};

// An optional veto on the group, installed by assigning
// SrpContext::group_check after srp_context_new: called by srp_set_group
// with the modulus and generator bytes as passed; 0 accepts, any other value
// becomes srp_set_group's result.
using SrpGroupCheck = int32_t (*)(SrpContext* context, const uint8_t* modulus,
                                  int32_t modulus_length, const uint8_t* generator,
                                  int32_t generator_length);

// An optional identity check, installed by assigning
// SrpContext::identity_lookup after srp_context_new (the context does not
// own it). srp_set_identity calls methods->lookup(lookup, context, identity)
// with the stored identity; 0 accepts, any other value becomes its result.
// init and finish belong to the installer; the engine never calls them.
struct SrpIdentityLookup;
struct SrpIdentityLookupMethods {
    const char* name;
    int32_t (*init)(SrpIdentityLookup* lookup);
    int32_t (*finish)(SrpIdentityLookup* lookup);
    int32_t (*lookup)(SrpIdentityLookup* lookup, SrpContext* context, ByteString* identity);
};
struct SrpIdentityLookup {
    const SrpIdentityLookupMethods* methods;
};

// Option bits of SrpContext::flags. pad_to_modulus: g, A and B are
// left-padded with zeros to the modulus length where k and u hash them.
enum : uint32_t {
    pad_to_modulus = 2,
};

// One SRP computation. The context owns identity, salt and proof_extra, the
// eight numbers and method_state; it does not own method, group_check or
// identity_lookup. Callers read results (verifier, ...) from it directly.
struct SrpContext {
    uint32_t flags;
    ByteString* identity;     // empty until srp_set_identity
    ByteString* salt;         // null until srp_set_group
    ByteString* proof_extra;  // hashed into M1 after K when not empty
    BigNum modulus;           // N
    BigNum generator;         // g
    BigNum verifier;          // v
    BigNum password_key;      // x
    BigNum public_value;      // B, the own public value
    BigNum secret_exponent;   // b, the own secret exponent
    BigNum scrambler;         // u
    BigNum shared_secret;     // S
    const SrpMethod* method;
    void* method_state;
    SrpGroupCheck group_check;
    SrpIdentityLookup* identity_lookup;
};

// The 3072-bit prime of RFC 5054 (the 3072-bit MODP prime of RFC 3526), 384
// bytes big-endian with no leading zero byte, and its generator 5.
extern const uint8_t GROUP_3072_MODULUS[384];
extern const uint8_t GROUP_3072_GENERATOR[1];
// srp_set_group refuses a modulus of fewer than 64 significant bytes.
constexpr int32_t GROUP_MIN_MODULUS_BITS = 512;

// Creates a context bound to method (not owned; it MUST outlive the
// context): flags 0, identity and proof_extra new empty strings, salt,
// method_state, group_check and identity_lookup null, the eight numbers
// empty; then runs method->setup when present. Returns null, with nothing
// left allocated, when method is null, an allocation fails or setup refuses.
// The record comes from the platform heap.
[[nodiscard]] SrpContext* srp_context_new(const SrpMethod* method);

// Runs method->teardown when present, then releases, wiping each: identity,
// modulus, generator, salt (when present), verifier, password_key,
// public_value, secret_exponent, scrambler, shared_secret, proof_extra, and
// last the record itself. Null is ignored. Returns 0.
int32_t srp_context_free(SrpContext* context);

// Stores the length bytes at identity (null only with length 0) as the
// identity, then consults identity_lookup when installed. Returns 0; -1 when
// length is negative, identity is null with a positive length, or the string
// can't be grown; the look-up's non-zero value when it refuses.
[[nodiscard]] int32_t srp_set_identity(SrpContext* context, const uint8_t* identity,
                                       int32_t length);

// Stores N and g (unsigned big-endian, leading zero bytes skipped) and a copy
// of the salt, then refuses a modulus below GROUP_MIN_MODULUS_BITS (-1),
// consults group_check when installed (its non-zero value), and returns the
// result of method->accept_group, which receives the three arrays exactly as
// passed. The identity MUST be set first (the server method's exchange
// hashes it with the group), and this MUST run once per context. Returns -1 with nothing changed
// when salt is null, a length is negative or an array is null with a positive length; -1 when
// memory runs out. After a refusal by the size test or the veto, the stored numbers and salt
// remain.
[[nodiscard]] int32_t srp_set_group(SrpContext* context, const uint8_t* modulus,
                                    int32_t modulus_length, const uint8_t* generator,
                                    int32_t generator_length, const uint8_t* salt,
                                    int32_t salt_length);

// Returns method->accept_password(context, password, length). The context
// keeps no copy of the password.
[[nodiscard]] int32_t srp_set_password(SrpContext* context, const uint8_t* password,
                                       int32_t length);

// (bit length + 7) / 8: the bytes of x's magnitude without leading zeros;
// 0 for zero. Exact below 2^31 bits; above, the saturated bit length of
// bignum_bit_length gives 2^28.
int32_t bignum_byte_size(const BigNum* x);

// When length >= n = bignum_byte_size(x): zeroes buffer[0..length) and
// writes the magnitude of x big-endian into its last n bytes. Otherwise the
// buffer is left untouched. Returns n either way; the sign is ignored.
// buffer MAY be null when length is 0.
int32_t bignum_to_bytes(const BigNum* x, uint8_t* buffer, int32_t length);

// Makes string hold exactly bytes(x): the big-endian magnitude without
// leading zeros (zero gives the empty string). Returns 0, or -1 when the
// string can't be grown (it then holds its previous content).
[[nodiscard]] int32_t bignum_to_bytestring(const BigNum* x, ByteString* string);

// Makes string hold the magnitude of x big-endian, right-aligned behind zero
// bytes, in exactly length bytes. Returns 0; -1 with the string unchanged
// when x needs more than length bytes or length is negative; -1 when the
// string can't be grown.
[[nodiscard]] int32_t bignum_to_bytestring_fixed(const BigNum* x, ByteString* string,
                                                 int32_t length);

// Where one context's server exchange stands (SrpServerState::stage). Each
// exchange operation requires the stage its predecessor leaves and refuses
// (-1, nothing touched) otherwise, so that none runs out of order and none
// of the first three twice; make_response keeps the stage, so it may copy
// the response out again. The refusals marked "nothing changed" below keep
// the stage; every other failure ends the exchange (SRP_EXCHANGE_OVER),
// since the running hashes cannot be restarted: a new exchange needs a new
// context.
enum : int32_t {
    SRP_EXCHANGE_START = 0,     // after setup
    SRP_EXCHANGE_PUBLIC = 1,    // make_public done: b and B set
    SRP_EXCHANGE_KEY = 2,       // compute_key done: u, S and key set
    SRP_EXCHANGE_ACCEPTED = 3,  // check_proof accepted: response set
    SRP_EXCHANGE_OVER = 4,      // refused or failed part-way
};

// The private state of the server method, one heap block per context,
// all zeros after setup apart from the four started hashes. H(...) is
// SHA-512 of the concatenation; A is the client's value as passed, bytes(X)
// a number's big-endian bytes without leading zeros, N, g and s the arrays
// given to srp_set_group, I the identity. What each hash absorbs, in order:
//   full_proof_hash:     H(N) XOR H(g), H(I), s; A, bytes(B), K, proof_extra
//                        (when not empty); finished into M1
//   full_response_hash:  A; M1, K; finished into H(A | M1 | K)
//   short_response_hash: A, K; finished into H(A | K)
//   short_proof_hash:    bytes(B), K; finished into H(bytes(B) | K)
struct SrpServerState {
    Sha512Context full_response_hash;
    Sha512Context full_proof_hash;
    Sha512Context short_response_hash;
    Sha512Context short_proof_hash;
    uint8_t key[SHA512_DIGEST_SIZE];       // K = H(bytes(S))
    uint8_t response[SHA512_DIGEST_SIZE];  // the server's proof
    int32_t stage;                         // SRP_EXCHANGE_*
    int32_t modulus_length;                // N's and g's lengths as passed to
    int32_t generator_length;              //   srp_set_group
};

// The server role of SRP-6a with SHA-512, named "SRP-6a server (qvd)".
//
// setup: flags = pad_to_modulus (the whole word), allocates and zeroes the
//   SrpServerState, starts its four hashes. -1 when memory runs out.
// teardown: wipes and releases the state. 0.
// accept_group(N, g, s): keeps N's and g's lengths as passed and hashes
//   nothing, so that a context that only makes a verifier pays for no group
//   hash. 0; -1 without a state.
// accept_verifier(V): verifier = V read unsigned big-endian. 0; -1 when
//   memory runs out, length is negative or V is null with a positive length.
// accept_password(P): x = H(s | H(I | ":" | P)) read unsigned big-endian
//   into password_key, verifier = g^x mod N. 0; -1 without a salt (group not
//   set), on a negative length or null P with a positive length, when memory
//   runs out, or when the exponentiation refuses the modulus.
//
// With L = bignum_byte_size(N) and pad(X) the L-byte big-endian form:
// make_public(out): k = H(bytes(N) | pad(g)), b = 48 bytes from 12 draws of
//   the secure random source (4 bytes each, least significant first),
//   B = (k·v + g^b mod N) mod N; bytes(B) goes into *out (when out is not
//   null) and into short_proof_hash; then full_proof_hash absorbs H(N) XOR
//   H(g), H(I) and s, N and g the stored numbers padded with zero bytes to
//   the lengths passed to srp_set_group, so that each hash covers the bytes
//   exactly as passed (H(g) of the built-in group is the digest of the
//   single byte 05), I the identity and s the salt the context holds. -1, nothing changed, when k
//   is zero, L is below 64 or the stage is not START; -1 ending the exchange when the random source
//   fails (b is never built from undrawn bytes; what was drawn is wiped), memory runs out or the
//   exponentiation refuses N.
// compute_key(out, A): -1 with nothing absorbed when A is longer than L (or
//   null, or of negative length) or the stage is not PUBLIC. Otherwise
//   absorbs A and bytes(B) as listed above, u = H(pad(A) | pad(B)),
//   refuses (-1, exchange over) when A·(v^u mod N) mod N is 0, 1 or N − 1,
//   S = (A·(v^u mod N))^b mod N, K = H(bytes(S)) into key, absorbs K (and
//   proof_extra) as listed; the 64 bytes of K go into *out when out is not
//   null. -1 ending the exchange when memory runs out.
// check_proof(M): accepts a 64-byte M equal to H(bytes(B) | K) (the short
//   proof) and answers H(A | K); else accepts M equal to M1 and answers
//   H(A | M1 | K). The comparisons take the same time wherever the bytes
//   differ. 0 when accepted; -1 otherwise, which ends the exchange, and -1
//   with nothing finished when the stage is not KEY.
// make_response(out): copies the 64-byte response into *out. -1 handing
//   out nothing when out is null or no proof has been accepted.
//
// Timing: g^x and g^b in the built-in group go through the comb
// (bignum_exp_mod_comb), whose sequence of products is the same for every
// exponent but whose table reads, one entry per 8 bits of the exponent, show
// through the cache; S = (A·(v^u mod N) mod N)^b goes through bignum_exp_mod,
// whose squarings and multiplications follow b's bit pattern, and the
// reductions take time that depends on the values. A caller that can be
// timed closely, or that shares the processor's caches, learns about x and
// b. The hashes depend only on lengths
// (bytes(B) and bytes(S) are one byte shorter when their top byte is zero),
// and the proof comparisons read every byte whatever they hold.
extern const SrpMethod srp6a_server_method;
