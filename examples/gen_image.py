#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Generate the Intel HEX static data of one device with the statichex module.

    gen_image.py [-o FILE] [BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]]

BASE is the flash address in hexadecimal, SETUP_CODE the eight-digit code
(12345678 or 123-45-678), SETUP_ID one to four characters; UUID (8-4-4-4-12
hex) and PAYLOAD (base64, '=' for none) are optional together. Without them
the five-line example request of `statichex gen --example` is used. The image
always holds the salt and verifier, and is read back and its verifier checked
before it is written.

Needs the module (python3-statichex, `cmake --install`, or the wheel); without
it, gen_image_ctypes.py calls the library through ctypes.
"""

import argparse
import base64
import os
import sys
import tempfile

import statichex

EXAMPLE = ["00030000", "12345678", "7QXV", "6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F",
           "SGVsbG8sIHN0YXRpY2hleCE="]


def write_private(path, text):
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", help="write the HEX text here ('-': standard output), "
                                               "owner-only")
    parser.add_argument("fields", nargs="*", metavar="FIELD",
                        help="BASE SETUP_CODE SETUP_ID [UUID PAYLOAD]")
    args = parser.parse_args()
    if args.fields and len(args.fields) not in (3, 5):
        parser.error("give BASE SETUP_CODE SETUP_ID, optionally UUID PAYLOAD")
    fields = args.fields or EXAMPLE
    base, code, setup_id = fields[:3]
    uuid, payload = fields[3:] if len(fields) == 5 else (None, "=")
    try:
        payload_bytes = b"" if payload == "=" else base64.b64decode(payload, validate=True)
        image = statichex.make_image(int(base, 16), code, setup_id, uuid=uuid, payload=payload_bytes)
        # The image as the device will hold it, read back and checked.
        if not statichex.read_image(image.hex).check(code):
            raise RuntimeError("the image's verifier does not belong to its setup code")
    except ValueError as error:  # RequestError, or a base or payload that does not decode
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
