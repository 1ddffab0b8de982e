#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what an example wrote: its standard error reports
"GenStaticHexStr: N" (or, from the Python module's example, "image: N
characters") with N the size of the HEX text on its standard output,
and that text is well-formed Intel HEX that starts with an extended linear
address record and ends with the end-of-file record.

    check_image.py HEX_FILE LOG_FILE [EXPECTED_LENGTH]
"""

import os
import re
import sys

# Run by scripts/test-package.sh, outside CTest and its PYTHONPYCACHEPREFIX:
# the oracle's byte code would land in the sources' tests/support.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from statichex_oracle import HexError, parse_hex  # noqa: E402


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
    _, types = parse_hex(raw.decode("ascii"))
    if types[0] != 0x04:
        raise ValueError("the first record is not an extended linear address record")
    if raw.splitlines()[-1] != b":00000001FF":
        raise ValueError("the last record is not the end-of-file record")
    print(f"{hex_file}: {result} characters, {len(types)} records")


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except (HexError, ValueError, TypeError, OSError) as error:
        print(f"check_image.py: {error}", file=sys.stderr)
        sys.exit(1)
