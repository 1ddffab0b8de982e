#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what an example wrote: its standard error reports
"GenStaticHexStr: N" (or, from the Python module's example, "image: N
characters") with N the size of the HEX text on its standard output,
and that text is well-formed Intel HEX that starts with an extended linear
address record and ends with the end-of-file record.

    check_image.py HEX_FILE LOG_FILE [EXPECTED_LENGTH]
"""

import re
import sys


def records(text):
    lines = text.splitlines()
    if not lines:
        raise ValueError("no records")
    for number, line in enumerate(lines, 1):
        if not re.fullmatch(r":([0-9A-F]{2})+", line):
            raise ValueError(f"record {number} is not ':' and hex digits: {line!r}")
        data = bytes.fromhex(line[1:])
        if len(data) < 5 or data[0] != len(data) - 5:
            raise ValueError(f"record {number} has a wrong byte count: {line!r}")
        if sum(data) % 256 != 0:
            raise ValueError(f"record {number} has a wrong checksum: {line!r}")
        yield data


def main(hex_file, log_file, expected_length=None):
    with open(hex_file, "rb") as f:
        raw = f.read()
    with open(log_file, encoding="utf-8", errors="replace") as f:
        log = f.read()
    found = re.search(r"^(?:GenStaticHexStr: (-?\d+)|image: (\d+) characters)$", log, re.MULTILINE)
    if not found:
        raise ValueError(f"no result code in {log_file}: {log!r}")
    result = int(found.group(1) or found.group(2))
    if result != len(raw):
        raise ValueError(f"result {result} but {len(raw)} bytes of text")
    if expected_length is not None and result != int(expected_length):
        raise ValueError(f"result {result}, expected {expected_length}")
    parsed = list(records(raw.decode("ascii")))
    if parsed[0][3] != 0x04:
        raise ValueError("the first record is not an extended linear address record")
    if parsed[-1] != bytes.fromhex("00000001FF"):
        raise ValueError("the last record is not the end-of-file record")
    if any(r[3] == 0x01 for r in parsed[:-1]):
        raise ValueError("an end-of-file record before the last record")
    print(f"{hex_file}: {result} characters, {len(parsed)} records")


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except (ValueError, TypeError, OSError) as error:
        print(f"check_image.py: {error}", file=sys.stderr)
        sys.exit(1)
