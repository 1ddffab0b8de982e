# SPDX-License-Identifier: MIT
"""Static-data images of devices as Intel HEX, with their SRP-6a verifiers.

The same code as the statichex tool, in-process: make_image() and generate()
compute an image as the library's GenStaticHexStr does, read_image() reads one
back and Image.check() recomputes its verifier, new_setup_code() draws a code
as a production run does, and run_batch() / verify_run() are the tool's
`batch` and `verify DIR`.

    >>> import statichex
    >>> image = statichex.make_image(0x30000, "123-45-678", "7QXV")
    >>> image.check("123-45-678")
    True

Images, checks and runs release the GIL while they compute, so that threads
scale over the cores. Secrets in the module's C++ buffers (requests, setup
codes, images, verifiers) are wiped before the buffers are released. The
Python objects that you pass in and get back (a setup code str, Image.hex,
which holds the setup code in its setup record, Image.setup_code) are
ordinary immutable Python objects: Python cannot wipe them, and their memory
keeps the text until the interpreter reuses it. Keep them no longer than
needed, and never log them.
"""

from __future__ import annotations

import dataclasses
import uuid as _uuid
from typing import Iterable, List, Optional, Union

from . import _statichex

__all__ = [
    "Image",
    "ImageError",
    "RequestError",
    "RunError",
    "RunSummary",
    "VerifyReport",
    "format_setup_code",
    "generate",
    "make_image",
    "new_setup_code",
    "read_image",
    "run_batch",
    "verify_run",
]

__version__ = _statichex.VERSION

#: A setup code: "12345678", "123-45-678", or an int from 0 to 99999999.
SetupCode = Union[str, int]


class RequestError(ValueError):
    """A request the library refuses, or that would be read otherwise than
    written.

    code is the library's result code (-1 to -8; -2 to -6 name the request
    line of the value: base address, setup code, setup ID, instance UUID,
    payload), line that request line (1 to 5, or 0), and the message says
    why. A message never holds a setup code.
    """

    def __init__(self, code: int, line: int, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.line = line
        self.message = message

    def __str__(self) -> str:
        return f"request refused: result {self.code}: {self.message}"


class ImageError(ValueError):
    """A text that is not strict Intel HEX, or not a static-data image.

    line is the 1-based line of the record at fault, or 0 when the fault is
    the image's layout as a whole.
    """

    def __init__(self, message: str, line: int = 0) -> None:
        super().__init__(message)
        self.message = message
        self.line = line


class RunError(RuntimeError):
    """A production run that did not start, or a run directory that cannot
    be read: exit_code is the tool's exit status (2, or 3 when memory ran
    out) and messages its lines, as it prints them on standard error without
    the "statichex: " prefix.
    """

    def __init__(self, exit_code: int, messages: List[str]) -> None:
        self.exit_code = exit_code
        self.messages = list(messages)
        super().__init__("\n".join(self.messages) or f"exit status {exit_code}")




# The C++ half raises these.
_statichex.RequestError = RequestError
_statichex.ImageError = ImageError
_statichex.RunError = RunError


class Image:
    """The static data of one device, with its Intel HEX text.

    hex: the Intel HEX text, what a device is programmed with. The other
    fields are read from it (on first use, then kept): base, the base
    address; setup_code, the code stored at offset 0 in decimal digits,
    eight for any valid code ("00000042"); setup_id, each stored byte one
    character (Latin-1); salt (16 bytes) and verifier (384 bytes,
    big-endian), None in an image of the three-line form; uuid, the instance
    UUID, None when the image has no payload (the UUID is stored only with
    one); payload, the payload's bytes.

    Images are immutable and equal when their texts are. repr() never shows
    the setup code or the text.
    """

    __slots__ = ("hex", "_fields")
    hex: str

    def __init__(self, hex: str) -> None:
        object.__setattr__(self, "hex", hex)
        object.__setattr__(self, "_fields", None)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("an Image is immutable")

    def _field(self, index: int):
        # Read on first use: an image only written to a device never pays
        # for reading its text back.
        fields = self._fields
        if fields is None:
            fields = _statichex.read_image(self.hex)
            object.__setattr__(self, "_fields", fields)
        return fields[index]

    @property
    def base(self) -> int:
        """The base address: where the image's static data begins."""
        return self._field(1)

    @property
    def setup_code(self) -> str:
        """The setup code stored at offset 0, in decimal digits."""
        return self._field(2)

    @property
    def setup_id(self) -> str:
        """The setup ID stored at offset 4."""
        return self._field(3)

    @property
    def salt(self) -> Optional[bytes]:
        """The 16-byte SRP salt, or None in a three-line image."""
        return self._field(4)

    @property
    def verifier(self) -> Optional[bytes]:
        """The 384-byte SRP-6a verifier, big-endian, or None in a three-line image."""
        return self._field(5)

    @property
    def uuid(self) -> Optional[_uuid.UUID]:
        """The instance UUID, or None when the image has no payload."""
        text = self._field(6)
        return None if text is None else _uuid.UUID(text)

    @property
    def payload(self) -> bytes:
        """The payload's bytes (empty when there is none)."""
        return self._field(7)

    def check(self, setup_code: SetupCode) -> bool:
        """Whether the verifier is that of setup_code: v = g^x mod N
        recomputed from the stored salt, x = H(s | H("Pair-Setup:" | P)),
        SHA-512, the 3072-bit group, g = 5. Raises ImageError for an image
        without a verifier and RequestError for a malformed setup code."""
        if self.salt is None or self.verifier is None:
            raise ImageError("the image has no salt and verifier")
        return _statichex.check_verifier(self.salt, self.verifier, setup_code)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Image) and other.hex == self.hex

    def __hash__(self) -> int:
        return hash(self.hex)

    def __repr__(self) -> str:
        return (f"Image(base=0x{self.base:08X}, setup_id={self.setup_id!r}, "
                f"verifier={'yes' if self.verifier is not None else 'no'}, uuid={self.uuid}, "
                f"payload={len(self.payload)} bytes, {len(self.hex)} characters)")


def make_image(base: int, setup_code: SetupCode, setup_id: str,
               uuid: Union[_uuid.UUID, str, None] = None,
               payload: Union[bytes, bytearray, memoryview] = b"") -> Image:
    """The image of one device, as `statichex gen --base ... --setup-code ...`
    makes it: a fresh salt and the verifier of setup_code, the payload with
    the instance UUID (a random version-4 UUID when uuid is None and there is
    a payload), at base.

    base: an int from 0 to 0xFFFFFFFF; the image must stay within its 64 KiB
    segment. setup_code: "12345678", "123-45-678" or an int. setup_id: 1 to 4
    printable ASCII characters without blanks. payload: at most 767 bytes.
    Raises RequestError with the result code of the value's request line:
    -2 base address, -3 setup code, -4 setup ID, -5 UUID, -6 payload.
    """
    uuid_text = None if uuid is None else str(uuid)
    return Image(_statichex.make_image(base, setup_code, setup_id, uuid_text, bytes(payload)))


def generate(request: Union[str, bytes], *, as_is: bool = False) -> str:
    """The Intel HEX text of the library's own request text, as
    `statichex gen FILE` gives it: lines of base address (hexadecimal),
    setup code (8 digits), setup ID, and optionally instance UUID and base64
    payload.

    The request is first checked as a person wrote it (a label-form code
    "123-45-678" on line 2, a second word on a line, a blank line or a byte
    order mark would be read otherwise than meant); as_is=True passes it to
    the library unchecked, as `gen --as-is`. Raises RequestError with the
    library's result code, or for a refusal of the check the code of the line
    it names (-1 for the request as a whole).
    """
    return _statichex.generate(request, as_is)


def read_image(text: Union[str, bytes]) -> Image:
    """Reads an image's Intel HEX text strictly (every record's syntax and
    checksum, one end-of-file record, no overlaps) and its static-data
    layout. Raises ImageError for anything else: a truncated or corrupted
    text, data outside the fields, an incomplete field."""
    fields = _statichex.read_image(text)
    image = Image(fields[0])
    object.__setattr__(image, "_fields", fields)
    return image


def new_setup_code() -> str:
    """A fresh setup code of eight digits, as a production run draws it:
    uniform from the secure random source over the codes that are not
    trivially guessable (all digits equal, 12345678, 87654321)."""
    return _statichex.new_setup_code()


def format_setup_code(code: SetupCode) -> str:
    """The label form of a setup code: "123-45-678". Raises RequestError
    (code -3) for anything but eight digits or an int from 0 to 99999999."""
    return _statichex.format_setup_code(code)


@dataclasses.dataclass(frozen=True)
class RunSummary:
    """What a production run did: the fields of `statichex batch --json`,
    and exit_code, the tool's exit status (0 complete, 2 a row failed or a
    record could not be written, 3 the random source failed, 130
    interrupted). new_codes counts the rows
    given a new code where a printed label may show the old one (reprint
    those labels). manifest and labels are each None when that file could
    not be written at the run's end; record is the value that pairs the two
    files of one write."""

    directory: str
    rows: int
    written: int
    kept: int
    failed: int
    not_run: int
    new_codes: int
    stale: int
    interrupted: bool
    seconds: float
    images_per_second: float
    manifest: Optional[str]
    labels: Optional[str]
    record: str
    exit_code: int

    @property
    def ok(self) -> bool:
        """True when every row has its image and the records are written."""
        return self.exit_code == 0


def _summary(d: dict) -> RunSummary:
    seconds = d["seconds"]
    # As the tool counts it: a kept image is checked with one exponentiation,
    # as long as making it takes.
    rate = (d["written"] + d["kept"]) / seconds if seconds > 0 else 0.0
    return RunSummary(
        directory=d["directory"], rows=d["rows"], written=d["written"], kept=d["kept"],
        failed=d["failed"], not_run=d["not_run"], new_codes=d["new_codes"], stale=d["stale"],
        interrupted=d["interrupted"], seconds=round(seconds, 3),
        images_per_second=round(rate, 1),
        manifest=d["manifest"] if d["manifest_written"] else None,
        labels=d["labels"] if d["labels_written"] else None,
        record=d["record"], exit_code=d["exit_code"])


def _names(columns: Iterable[str]) -> List[str]:
    return [columns] if isinstance(columns, str) else list(columns)


def run_batch(devices_csv: str, directory: str, jobs: Optional[int] = None, *,
              keep_going: bool = False, force: bool = False, quiet: bool = False,
              ignore_columns: Iterable[str] = (), no_new_codes: bool = False,
              allow_duplicate_codes: bool = False) -> RunSummary:
    """A production run, as `statichex batch DEVICES_CSV -o DIRECTORY`: one
    image per row into directory (owner-only, each written atomically),
    manifest.csv and labels.csv beside them; a rerun keeps the images that
    check. jobs: images computed at once (default one per CPU); keep_going,
    force, quiet, ignore_columns, no_new_codes and allow_duplicate_codes as
    --keep-going, --force, -q, --ignore-column, --no-new-codes and
    --allow-duplicate-codes. Messages go to standard error as the tool's do.

    Returns the RunSummary, also when a row failed (exit_code 2). Raises
    RunError when the run does not start (an unreadable CSV, bad rows without
    keep_going, a directory in use); nothing is written then.

    KeyboardInterrupt (Ctrl-C) stops the run as it stops the tool: the
    images in flight are finished, no new one begins, the records are
    written, and the exception is raised again with the run's RunSummary in
    its `summary` attribute.
    """
    try:
        d = _statichex.run_batch(devices_csv, directory, jobs or 0, keep_going, force, quiet,
                                 _names(ignore_columns), no_new_codes, allow_duplicate_codes)
    except KeyboardInterrupt as interrupt:
        d = getattr(interrupt, "_statichex_summary", None)
        if d is not None:
            interrupt.summary = _summary(d)
        raise
    return _summary(d)


@dataclasses.dataclass(frozen=True)
class VerifyReport:
    """What `statichex verify DIRECTORY` found: ok, the problems (one line
    each, naming the file) and its summary line."""

    ok: bool
    problems: List[str]
    summary: str


def verify_run(directory: str, csv: Optional[str] = None, *,
               ignore_columns: Iterable[str] = (), jobs: Optional[int] = None,
               allow_duplicate_codes: bool = False) -> VerifyReport:
    """Checks a production run's directory as `statichex verify DIRECTORY
    [--csv CSV]`: ok only for a complete run, every row of the manifest
    written or kept and its image checking (SHA-256, layout, the verifier
    recomputed, the code of labels.csv), every label an image's, with csv
    every row of the devices CSV held by its image, no temporary file of a
    killed run left. Raises RunError when the manifest or the CSV cannot be
    read or is not the tool's. KeyboardInterrupt stops the checks and is
    raised again."""
    ok, problems, summary = _statichex.verify_run(directory, csv or "", _names(ignore_columns),
                                                  jobs or 0, allow_duplicate_codes)
    return VerifyReport(ok=ok, problems=list(problems), summary=summary)
