#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Generate the Intel HEX static data of one device with the statichex module.

    gen_image.py [-o FILE] [BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]]

BASE is the flash address in hexadecimal, SETUP_CODE the eight-digit code
(12345678 or 123-45-678), SETUP_ID one to four characters; UUID (8-4-4-4-12
hex) and PAYLOAD (base64, '=' for none) are optional together. Without them
the five-line example request of `statichex gen --example` is used. The same
fields give the same form of image as gen_image_ctypes.py and gen_image.c: the
request text is built from them and handed to the library (statichex.generate),
so three fields make the three-line image and five the image with salt and
verifier. The image is read back and checked before it is written: its setup
code and ID, and the verifier recomputed when it has one.

Needs the module (python3-statichex, `cmake --install`, or the wheel); without
it, gen_image_ctypes.py calls the library through ctypes.
"""

import argparse
import os
import sys
import tempfile
import warnings
from typing import List, Optional

import statichex

EXAMPLE = ["00030000", "12345678", "7QXV", "6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F",
           "SGVsbG8sIHN0YXRpY2hleCE="]


def write_private(path: str, text: str) -> None:
    """Write TEXT to PATH owner-only (0600), through a temporary file that
    replaces PATH in one step."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".gen_image-", dir=directory)  # 0600
    try:
        with os.fdopen(fd, "w", encoding="ascii", newline="") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("-o", "--output", help="write the HEX text here ('-': standard output), "
                                               "owner-only")
    parser.add_argument("fields", nargs="*", metavar="FIELD",
                        help="BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]")
    args = parser.parse_args(argv)
    fields: List[str] = args.fields or EXAMPLE
    if len(fields) not in (3, 5):
        parser.error("give BASE SETUP_CODE SETUP_ID, optionally UUID PAYLOAD")
    try:
        # The library reads the code's digits alone: 123-45-678 goes in as 12345678.
        digits = statichex.format_setup_code(fields[1]).replace("-", "")
        request = "".join(f + "\n" for f in [fields[0], digits] + fields[2:])
        with warnings.catch_warnings():
            if fields is EXAMPLE:  # the example's code is no device's: no warning
                warnings.simplefilter("ignore", statichex.GuessableCodeWarning)
            image = statichex.read_image(statichex.generate(request))
        # The image as the device will hold it, read back and checked.
        if image.setup_code != digits or image.setup_id != fields[2]:
            raise RuntimeError("the image does not hold the request's setup code and ID")
        if image.verifier is not None and not image.check(digits):
            raise RuntimeError("the image's verifier does not belong to its setup code")
    except statichex.RequestError as error:
        print(f"gen_image.py: {error}", file=sys.stderr)
        return 2
    print(f"image: {len(image.hex)} characters", file=sys.stderr)
    if args.output and args.output != "-":
        write_private(args.output, image.hex)
    else:
        sys.stdout.write(image.hex)
    return 0

if __name__ == "__main__":
    sys.exit(main())
