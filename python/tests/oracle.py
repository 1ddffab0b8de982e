# SPDX-License-Identifier: MIT
"""An independent reading of a static-data image: the Intel HEX records
parsed here, the verifier recomputed with hashlib and Python's pow."""
import hashlib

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


def verifier(salt, code):
    """v = g^x mod N, x = H(s | H("Pair-Setup:" | "123-45-678")), 384 bytes."""
    password = b"%03d-%02d-%03d" % (code // 100000, code // 1000 % 100, code % 1000)
    inner = hashlib.sha512(b"Pair-Setup:" + password).digest()
    x = int.from_bytes(hashlib.sha512(salt + inner).digest(), "big")
    return pow(G, x, N).to_bytes(384, "big")


def memory(text):
    """{absolute address: byte} of an Intel HEX text with type 04 records;
    asserts every record's syntax and checksum and one final EOF record."""
    out = {}
    upper = 0
    lines = text.splitlines()
    assert lines[-1] == ":00000001FF"
    for line in lines[:-1]:
        assert line.startswith(":") and line == line.upper()
        record = bytes.fromhex(line[1:])
        assert record[0] == len(record) - 5 and sum(record) % 256 == 0, line
        address, kind, data = record[1] << 8 | record[2], record[3], record[4:-1]
        if kind == 0x04:
            upper = data[0] << 24 | data[1] << 16
        else:
            assert kind == 0x00, line
            for i, b in enumerate(data):
                assert upper + address + i not in out
                out[upper + address + i] = b
    return out


def fields(text, base):
    """The image's fields by their offsets from base."""
    m = memory(text)
    read = lambda offset, n: bytes(m[base + offset + i] for i in range(n))
    f = {"setup_code": int.from_bytes(read(0, 4), "little"), "setup_id": read(4, 4),
         "bytes": len(m)}
    if base + 0x100 in m:
        f["salt"], f["verifier"] = read(0x100, 16), read(0x110, 384)
    if base + 0x300 in m:
        f["uuid"] = read(0x300, 16)[::-1]
        n = int.from_bytes(read(0x310, 4), "little")
        f["payload"] = read(0x314, n)
    return f
