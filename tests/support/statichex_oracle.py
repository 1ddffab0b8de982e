# SPDX-License-Identifier: MIT
"""The one independent oracle of the Python tests (the tool's, the module's
and the packages'): the 3072-bit group, the SRP-6a verifier and client in
Python's integers with hashlib's SHA-512, and a strict reader of the Intel
HEX records and of a static-data image's fields. Nothing here comes from
statichex's own code.

Import it with tests/support on sys.path (support_path() below gives it).
"""
import hashlib
import os

# The 3072-bit group: the RFC 3526 MODP prime, g = 5.
N = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF", 16)
G = 5
L = 384  # bytes of N
IDENTITY = b"Pair-Setup"


def H(*pieces):
    h = hashlib.sha512()
    for p in pieces:
        h.update(p)
    return h.digest()


def be(x, width=None):
    """x big-endian: in width bytes, or in as few as it needs."""
    if width is None:
        width = max(1, (x.bit_length() + 7) // 8) if x else 0
    return x.to_bytes(width, "big")


def password(code):
    """The setup code as the verifier's password: b"123-45-678"."""
    return b"%03d-%02d-%03d" % (code // 100000, code // 1000 % 100, code % 1000)


def srp_x(salt, code):
    return int.from_bytes(H(salt, H(IDENTITY + b":" + password(code))), "big")


def srp_verifier(salt, code):
    """v = g^x mod N, x = H(s | H("Pair-Setup:" | password)), as an integer."""
    return pow(G, srp_x(salt, code), N)


def verifier(salt, code):
    """The verifier as an image stores it: 384 bytes, big-endian."""
    return be(srp_verifier(salt, code), L)


class Client:
    """The SRP-6a client, in Python integers."""

    def __init__(self, salt, code):
        self.a = int.from_bytes(os.urandom(32), "big")
        self.A = pow(G, self.a, N)
        self.salt, self.code = salt, code

    def finish(self, B_bytes):
        B = int.from_bytes(B_bytes, "big")
        k = int.from_bytes(H(be(N, L), be(G, L)), "big")
        u = int.from_bytes(H(be(self.A, L), be(B, L)), "big")
        x = srp_x(self.salt, self.code)
        S = pow((B - k * pow(G, x, N)) % N, self.a + u * x, N)
        self.K = H(be(S))
        A = be(self.A)
        self.short_proof = H(be(B), self.K)
        hng = bytes(a ^ b for a, b in zip(H(be(N, L)), H(bytes([G]))))
        self.M1 = H(hng, H(IDENTITY), self.salt, A, be(B), self.K)
        self.short_response = H(A, self.K)
        self.full_response = H(A, self.M1, self.K)


class HexError(ValueError):
    """A text that is not strict Intel HEX as statichex writes it."""


def parse_hex(text):
    """The records of an Intel HEX text: ({address: byte}, [record types]).
    Every line is ':' and uppercase hexadecimal digit pairs with a true byte
    count and checksum, type 04 records set the upper address, no byte is
    written twice, and the last record, alone of its type, is end-of-file.
    Raises HexError otherwise."""
    memory, types, upper = {}, [], 0
    lines = text.splitlines()
    if not lines:
        raise HexError("no records")
    for number, line in enumerate(lines, 1):
        if not line.startswith(":") or len(line) % 2 == 0 or line != line.upper():
            raise HexError(f"record {number} is not ':' and uppercase hex digit pairs: {line!r}")
        try:
            raw = bytes.fromhex(line[1:])
        except ValueError:
            raise HexError(f"record {number} is not ':' and hex digits: {line!r}") from None
        if len(raw) < 5 or raw[0] != len(raw) - 5:
            raise HexError(f"record {number} has a wrong byte count: {line!r}")
        if sum(raw) % 256 != 0:
            raise HexError(f"record {number} has a wrong checksum: {line!r}")
        address, kind, data = raw[1] << 8 | raw[2], raw[3], raw[4:-1]
        types.append(kind)
        if kind == 0x04:
            upper = (data[0] << 8 | data[1]) << 16
        elif kind == 0x00:
            for i, b in enumerate(data):
                if upper + address + i in memory:
                    raise HexError(f"record {number} writes a byte written before")
                memory[upper + address + i] = b
        elif kind != 0x01:
            raise HexError(f"record {number} has type {kind:02X}")
    if types[-1] != 0x01 or types.count(0x01) != 1:
        raise HexError("the end-of-file record is not the last record alone")
    return memory, types


def memory(text):
    """{absolute address: byte} of an Intel HEX text (parse_hex's first part)."""
    return parse_hex(text)[0]


def field(memory, base, offset, size):
    return bytes(memory[base + offset + i] for i in range(size))


def stored_code(hex_text, base=0x30000):
    memory, _ = parse_hex(hex_text)
    return int.from_bytes(field(memory, base, 0, 4), "little")


def fields(text, base):
    """The image's fields by their offsets from base."""
    m, _ = parse_hex(text)
    read = lambda offset, n: field(m, base, offset, n)  # noqa: E731
    f = {"setup_code": int.from_bytes(read(0, 4), "little"), "setup_id": read(4, 4),
         "bytes": len(m)}
    if base + 0x100 in m:
        f["salt"], f["verifier"] = read(0x100, 16), read(0x110, L)
    if base + 0x300 in m:
        f["uuid"] = read(0x300, 16)[::-1]
        n = int.from_bytes(read(0x310, 4), "little")
        f["payload"] = read(0x314, n)
    return f


def hex_record(address, kind, data):
    """One Intel HEX record, as a writer would make it."""
    raw = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, kind]) + data
    return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper()


def support_path():
    """tests/support, for sys.path."""
    return os.path.dirname(os.path.abspath(__file__))
