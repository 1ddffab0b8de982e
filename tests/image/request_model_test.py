#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""GenStaticHexStr against an independent model of the request rules.

The model below reads a request the way the C formatted-input rules read it
(white-space skipping, literal matching, field widths, signs, the 0x prefix,
bounded %s) and builds the expected Intel HEX text with Python's own integer
and bytes handling. Requests are mutations of a few valid ones with a fixed,
printed seed; every result code, the untouched buffer of every refusal and
every record outside the random verifier block are compared.

Usage: request_model_test.py LIBRARY [ITERATIONS]
"""
import ctypes
import random
import sys

SEED = 20261223
WHITE_SPACE = b" \t\n\v\f\r"
UUID_FORMAT = "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X\n"
BASE64_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def scan(text, fmt, sizes=()):
    """Returns (result, values): the count assigned, or -1 when the text ends
    before the first conversion."""
    pos, values, sizes, f = 0, [], iter(sizes), 0

    def input_failure():
        return (len(values) if values else -1), values

    while f < len(fmt):
        c = fmt[f]
        if c.encode() in WHITE_SPACE:
            while pos < len(text) and text[pos] in WHITE_SPACE:
                pos += 1
            f += 1
            continue
        if c != "%":
            if pos >= len(text):
                return input_failure()
            if text[pos] != ord(c):
                return len(values), values
            pos += 1
            f += 1
            continue
        f += 1
        width = 0
        while fmt[f].isdigit():
            width = width * 10 + int(fmt[f])
            f += 1
        conversion = fmt[f]
        f += 1
        while pos < len(text) and text[pos] in WHITE_SPACE:
            pos += 1
        if pos >= len(text):
            return input_failure()
        if conversion == "s":
            size = next(sizes)
            start = pos
            while pos < len(text) and text[pos] not in WHITE_SPACE:
                pos += 1
            if pos - start > size - 1:
                return len(values), values
            values.append(text[start:pos])
            continue
        base = 16 if conversion == "X" else 10
        digits = b"0123456789abcdefABCDEF" if base == 16 else b"0123456789"
        budget = width or len(text)
        negative = False
        if text[pos] in b"+-":
            negative = text[pos] == ord("-")
            pos += 1
            budget -= 1
        # One character of look-ahead: after "0" an x still continues the
        # number, so it is the prefix whenever the width holds both.
        if base == 16 and budget >= 2 and text[pos:pos + 1] == b"0" and text[pos + 1:pos + 2] in (b"x", b"X"):
            pos += 2
            budget -= 2
        start = pos
        while budget > 0 and pos < len(text) and text[pos] in digits:
            pos += 1
            budget -= 1
        if pos == start:
            return len(values), values
        magnitude = int(text[start:pos], base)
        if base == 16:
            if magnitude > 0xFFFFFFFF:
                return len(values), values
            values.append((-magnitude if negative else magnitude) & 0xFFFFFFFF)
        else:
            if magnitude > (2**31 if negative else 2**31 - 1):
                return len(values), values
            values.append(-magnitude if negative else magnitude)
    return len(values), values


def base64_decode(token):
    """The payload rules: newline skipped, stop at the first "=", last group
    of 2 or 3 characters gives 1 or 2 bytes, a lone character is dropped.
    None for a byte outside the alphabet."""
    accumulator, k, out = 0, 0, bytearray()
    for c in token:
        if c == 0x0A:
            continue
        if c == ord("="):
            break
        if c not in BASE64_ALPHABET:
            return None
        accumulator = accumulator << 6 | BASE64_ALPHABET.index(c)
        k += 1
        if k == 4:
            out += accumulator.to_bytes(3, "big")
            accumulator, k = 0, 0
    if k == 3:
        out += (accumulator >> 2).to_bytes(2, "big")
    elif k == 2:
        out += (accumulator >> 4).to_bytes(1, "big")
    return bytes(out)


def record(address, record_type, data):
    raw = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, record_type]) + bytes(data)
    return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper() + "\n"


def data_run(base, offset, data):
    return "".join(record((base + offset + at) & 0xFFFF, 0x00, data[at:at + 16])
                   for at in range(0, len(data), 16))


def expected(buffer):
    """Returns a refusal code, or (form, base address, text before the
    verifier block, text behind it)."""
    if b"\0" not in buffer or buffer.count(b"\n") < 2:
        return -1
    five_line = buffer.count(b"\n") >= 4
    text = buffer[:buffer.index(b"\0")]

    def line_after(start):
        end = text.find(b"\n", start)
        return None if end < 0 else end + 1

    line = 0
    rc, values = scan(text[line:], "%X\n")
    if rc != 1 or line_after(line) is None:
        return -2
    base, line = values[0], line_after(line)
    rc, values = scan(text[line:], "%d\n")
    if rc != 1 or line_after(line) is None or not 0 <= values[0] <= 99999999:
        return -3
    code, line = values[0], line_after(line)
    rc, values = scan(text[line:], "%s\n", (5,))
    if rc != 1:
        return -4
    setup = code.to_bytes(4, "little") + (values[0] + bytes(4))[:4]
    head = record(0, 0x04, [base >> 24, base >> 16 & 0xFF]) + data_run(base, 0x000, setup)
    eof = record(0, 0x01, b"")
    if not five_line:
        return -2 if (base & 0xFFFF) + 0x007 > 0xFFFF else (3, base, head, eof)
    if line_after(line) is None:
        return -4
    line = line_after(line)
    rc, values = scan(text[line:], UUID_FORMAT)
    if rc != 16 or line_after(line) is None:
        return -5
    uuid, line = bytes(v & 0xFF for v in reversed(values)), line_after(line)
    rc, values = scan(text[line:], "%s\n", (1024,))
    if rc != 1:
        return -6
    payload = base64_decode(values[0])
    if payload is None:
        return -6
    last = 0x313 + len(payload) if payload else 0x28F
    if (base & 0xFFFF) + last > 0xFFFF:
        return -2
    tail = ""
    if payload:
        tail = (data_run(base, 0x300, uuid) + data_run(base, 0x310, len(payload).to_bytes(4, "little")) +
                data_run(base, 0x314, payload))
    return 5, base, head, tail + eof


def verifier_records_ok(middle, base):
    lines = middle.split("\n")
    if len(lines) != 26 or lines[-1] != "":
        return False
    for i, line in enumerate(lines[:-1]):
        raw = bytes.fromhex(line[1:])
        address = (base + 0x100 + 16 * i) & 0xFFFF
        if (line[0] != ":" or line[1:] != line[1:].upper() or raw[0] != 16 or raw[3] != 0 or
                raw[1] << 8 | raw[2] != address or sum(raw) & 0xFF != 0):
            return False
    return True


VALID = [
    b"30000\n12345678\nABCD\n",
    b"31000\n12345678\nABCD\n00112233-4455-6677-8899-AABBCCDDEEFF\nQUJD\n",
    b"0x1000\r\n+7\r\nZ\r\n0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\r\n8PHy8/T19vf4+fr7/P3+/wA=\r\n",
]
MUTATION_BYTES = b"0123456789abcdefxX+- \t\r\n=QUJD/\0gZ"


def mutate(rng):
    text = bytearray(rng.choice(VALID))
    for _ in range(rng.randint(0, 4)):
        at = rng.randint(0, len(text))
        byte = bytes([rng.choice(MUTATION_BYTES)])
        operation = rng.randint(0, 2)
        if operation == 0:
            text[at:at] = byte
        elif at < len(text):
            text[at:at + 1] = b"" if operation == 1 else byte
    size = rng.choice([len(text), len(text) + 1, 64, 4096])
    return bytes(text[:size]) + bytes(max(0, size - len(text)))


def main():
    library = ctypes.CDLL(sys.argv[1])
    gen = library.GenStaticHexStr
    gen.restype = ctypes.c_int32
    gen.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    iterations = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    rng = random.Random(SEED)
    print(f"seed {SEED}, {iterations} requests")
    failures = 0
    for _ in range(iterations):
        buffer = mutate(rng)
        want = expected(buffer)
        cell = ctypes.create_string_buffer(buffer, len(buffer))
        rc = gen(cell, len(buffer))
        after = cell.raw[:len(buffer)]
        if isinstance(want, int):
            ok = rc == want and after == buffer
        else:
            form, base, head, tail = want
            verifier_chars = 25 * 44 if form == 5 else 0
            length = len(head) + verifier_chars + len(tail)
            text = after.split(b"\0")[0].decode("ascii", "replace")
            if len(buffer) <= length:
                ok = rc < -1 and after[len(text):] == bytes(len(buffer) - len(text))
            else:
                ok = (rc == length == len(text) and text.startswith(head) and text.endswith(tail) and
                      after[length:] == bytes(len(buffer) - length) and
                      (form == 3 or verifier_records_ok(text[len(head):length - len(tail)], base)))
        if not ok:
            failures += 1
            if failures <= 10:
                shown = buffer.split(b"\0")[0][:160]
                print(f"MISMATCH {shown!r} in {len(buffer)} bytes: expected {want!r:.120}, got {rc}")
    print(f"{failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
