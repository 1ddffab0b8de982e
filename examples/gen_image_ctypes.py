#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Generate the Intel HEX static data of one device through ctypes.

    gen_image_ctypes.py [--library PATH] [-o FILE] [BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]]

For a Python without the statichex module, calling the library itself: on
Windows (the zips hold the DLL, not the module), or where only the library is
installed. Where the module is there (python3-statichex, `cmake --install`, the
wheel), gen_image.py is shorter and checks more.

BASE is the flash address in hexadecimal, SETUP_CODE the eight-digit code
(12345678 or 123-45-678), SETUP_ID one to four characters; UUID (8-4-4-4-12
hex) and PAYLOAD (base64, '=' for none) are optional together. Without them
the five-line example request of `statichex gen --example` is used.

The library is --library PATH; else the newest libstatichex.so.0 (statichex.dll
on Windows) of a build tree beside this script (build/*/src/), leaving out
sanitizer builds, which cannot be loaded into Python; else the installed one,
as the system's loader finds it.
"""

import argparse
import ctypes
import ctypes.util
import glob
import os
import re
import sys
import tempfile
from typing import Any, List, Optional, Tuple

BUFFER_SIZE = 4096  # enough for the longest request and the largest image
LIBRARY_NAME = "statichex.dll" if os.name == "nt" else "libstatichex.so.0"
EXAMPLE_REQUEST = ["00030000", "12345678", "7QXV", "6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F",
                   "SGVsbG8sIHN0YXRpY2hleCE="]
RESULT_MEANINGS = {
    -1: "the request has fewer than two lines or no terminating zero, or its verifier could "
        "not be computed",
    -2: "line 1: no hexadecimal base address or no line end, or the image would cross a 64 KiB "
        "boundary from this base address",
    -3: "line 2: no decimal setup code from 0 to 99999999, or no line end",
    -4: "line 3: no setup ID of 1 to 4 characters, or no line end",
    -5: "line 4: no instance UUID in the 8-4-4-4-12 form, or no line end",
    -6: "line 5: no base64 payload token of at most 1023 characters, or a character outside "
        "the base64 alphabet",
    -7: "a payload record did not fit the output buffer",
    -8: "the end-of-file record did not fit the output buffer",
}
TRIVIAL_CODES = {"12345678", "87654321"} | {str(d) * 8 for d in range(10)}


class UsageError(Exception):
    pass


def build_tree_libraries() -> List[str]:
    """Libraries in build trees beside this script, newest first, without
    sanitizer builds."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = []
    for path in glob.glob(os.path.join(root, "build", "*", "src", LIBRARY_NAME)):
        cache = os.path.join(os.path.dirname(os.path.dirname(path)), "CMakeCache.txt")
        try:
            with open(cache, encoding="utf-8", errors="replace") as f:
                if re.search(r"^STATICHEX_SANITIZE:STRING=.+$", f.read(), re.MULTILINE):
                    continue
        except OSError:
            pass
        found.append(path)
    return sorted(found, key=os.path.getmtime, reverse=True)


def load_statichex(path: Optional[str] = None) -> Any:
    """Load the library from PATH, a build tree or the installed places."""
    candidates = [path] if path else build_tree_libraries() + [LIBRARY_NAME]
    found = None if path else ctypes.util.find_library("statichex")
    if found:
        candidates.append(found)
    errors: List[str] = []
    for candidate in candidates:
        try:
            # CDLL: the default C calling convention, also on 32-bit Windows.
            library = ctypes.CDLL(candidate)
            break
        except OSError as error:
            errors.append(str(error))
    else:
        hint = "" if path else "; build it (scripts/example.sh) or give --library PATH"
        raise OSError("cannot load the statichex library: " + "; ".join(errors) + hint)
    entry = library.GenStaticHexStr
    entry.argtypes = [ctypes.POINTER(ctypes.c_char), ctypes.c_int32]
    entry.restype = ctypes.c_int32
    return entry


def setup_code_digits(text: str) -> str:
    """The eight digits of a setup code written 12345678 or 123-45-678."""
    if re.fullmatch(r"[0-9]{3}-[0-9]{2}-[0-9]{3}", text):
        return text.replace("-", "")
    if re.fullmatch(r"[0-9]{8}", text):
        return text
    # Never repeat the text: it may be a setup code with a typo.
    raise UsageError("a setup code is 8 decimal digits, written 12345678 or 123-45-678")


def gen_static_hex_str(entry: Any, fields: List[str]) -> Tuple[int, Optional[str]]:
    """Return (result code, HEX text or None) for the request of FIELDS."""
    request = "".join(field + "\n" for field in fields).encode("ascii")
    if len(request) >= BUFFER_SIZE:
        raise UsageError("request too long")
    buffer = ctypes.create_string_buffer(request, BUFFER_SIZE)
    result: int = entry(buffer, BUFFER_SIZE)
    text = None if result < 0 else buffer.raw[:result].decode("ascii")
    ctypes.memset(buffer, 0, BUFFER_SIZE)  # the request held the setup code
    return result, text


def write_private(path: str, text: str) -> None:
    """Write TEXT to PATH owner-only (0600), through a temporary file that
    replaces PATH in one step."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".gen_image_ctypes-", dir=directory)  # 0600
    try:
        with os.fdopen(fd, "w", encoding="ascii", newline="") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--library", help="path of " + LIBRARY_NAME)
    parser.add_argument("-o", "--output", help="write the HEX text here ('-': standard output), "
                                               "owner-only")
    parser.add_argument("fields", nargs="*", metavar="FIELD",
                        help="BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]")
    args = parser.parse_args()
    if args.fields and len(args.fields) not in (3, 5):
        parser.error("give BASE SETUP_CODE SETUP_ID, optionally UUID PAYLOAD")

    fields = list(args.fields or EXAMPLE_REQUEST)
    try:
        if args.fields:
            fields[1] = setup_code_digits(fields[1])
            if fields[1] in TRIVIAL_CODES:
                print("gen_image_ctypes.py: warning: the setup code is one that anyone would try "
                      "first (all digits equal, 12345678 or 87654321); give each device a random "
                      "code",
                      file=sys.stderr)
        entry = load_statichex(args.library)
        result, text = gen_static_hex_str(entry, fields)
    except UsageError as error:
        print(f"gen_image_ctypes.py: {error}", file=sys.stderr)
        return 2
    except (OSError, AttributeError, UnicodeError) as error:
        print(f"gen_image_ctypes.py: {error}", file=sys.stderr)
        return 1

    print(f"GenStaticHexStr: {result}", file=sys.stderr)
    if text is None:
        meaning = RESULT_MEANINGS.get(result, "unknown result code")
        print(f"gen_image_ctypes.py: request refused: result {result}: {meaning}", file=sys.stderr)
        return 1
    if args.output and args.output != "-":
        write_private(args.output, text)
    else:
        sys.stdout.buffer.write(text.encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
