#!/usr/bin/env python3
"""Generate the Intel HEX static data of one device through ctypes.

    gen_image.py [--library PATH] [-o FILE] [BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]]

BASE is the flash address in hexadecimal, SETUP_CODE the eight-digit decimal
code, SETUP_ID one to four characters; UUID (8-4-4-4-12 hex) and PAYLOAD
(base64) are optional together. Without them the example request is used.
"""

import argparse
import ctypes
import ctypes.util
import os
import sys

BUFFER_SIZE = 4096  # enough for the longest request and the largest image
EXAMPLE_REQUEST = ["00030000", "12345678", "7QXV"]


def load_statichex(path=None):
    """Load the library from PATH, or find the installed one."""
    if path is None:
        path = ctypes.util.find_library("statichex")
    if path is None:
        path = "statichex.dll" if os.name == "nt" else "libstatichex.so.0"
    # CDLL: the default C calling convention, also on 32-bit Windows.
    library = ctypes.CDLL(path)
    entry = library.GenStaticHexStr
    entry.argtypes = [ctypes.POINTER(ctypes.c_char), ctypes.c_int32]
    entry.restype = ctypes.c_int32
    return entry


def gen_static_hex_str(entry, fields):
    """Return (result code, HEX text or None) for the request of FIELDS."""
    request = "".join(field + "\n" for field in fields).encode("ascii")
    if len(request) >= BUFFER_SIZE:
        raise ValueError("request too long")
    buffer = ctypes.create_string_buffer(request, BUFFER_SIZE)
    result = entry(buffer, BUFFER_SIZE)
    if result < 0:
        return result, None
    return result, buffer.raw[:result].decode("ascii")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="path of libstatichex.so.0 or statichex.dll")
    parser.add_argument("-o", "--output", help="write the HEX text here, not to stdout")
    parser.add_argument("fields", nargs="*", metavar="FIELD",
                        help="BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]")
    args = parser.parse_args()
    if args.fields and len(args.fields) not in (3, 5):
        parser.error("give BASE SETUP_CODE SETUP_ID, optionally UUID PAYLOAD")

    try:
        entry = load_statichex(args.library)
        result, text = gen_static_hex_str(entry, args.fields or EXAMPLE_REQUEST)
    except (OSError, AttributeError, ValueError, UnicodeError) as error:
        print(f"gen_image.py: {error}", file=sys.stderr)
        return 1

    print(f"GenStaticHexStr: {result}", file=sys.stderr)
    if text is None:
        print(f"gen_image.py: request refused or image did not fit (code {result})",
              file=sys.stderr)
        return 1
    if args.output:
        with open(args.output, "w", encoding="ascii", newline="") as out:
            out.write(text)
    else:
        sys.stdout.buffer.write(text.encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
