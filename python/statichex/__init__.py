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

Every exception of the module is a statichex.Error; every warning a
statichex.StatichexWarning, issued through the warnings module.
"""

import atexit as _atexit
import csv as _csv
import errno as _errno
import operator as _operator
import os as _os
import stat as _stat
import sys as _sys
import uuid as _uuid
import warnings as _warnings
from dataclasses import dataclass as _dataclass
from typing import (Any as _Any, Callable as _Callable, Dict as _Dict, Iterable as _Iterable,
                    List as _List, NamedTuple as _NamedTuple, NoReturn as _NoReturn,
                    Optional as _Optional,
                    Tuple as _Tuple, Type as _Type, Union as _Union)

from . import _statichex

__all__ = [
    "Error",
    "GuessableCodeWarning",
    "Image",
    "ImageError",
    "RequestError",
    "RowResult",
    "RunError",
    "RunFileError",
    "RunInterrupted",
    "RunProgress",
    "RunSummary",
    "RunWarning",
    "SetupCode",
    "StatichexWarning",
    "UnstoredUUIDWarning",
    "DumpResult",
    "VerifyReport",
    "flash_file",
    "format_setup_code",
    "generate",
    "make_image",
    "new_setup_code",
    "read_back",
    "read_image",
    "run_batch",
    "summary_of",
    "verify_run",
    "protect_process",
]

__version__: str = _statichex.VERSION

#: A setup code: "12345678", "123-45-678", or an int from 0 to 99999999
#: (any integer-like object: operator.index).
SetupCode = _Union[str, int]

#: A path: str, bytes or os.PathLike.
_Path = _Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]

#: Any bytes-like object: bytes, bytearray, memoryview, array.array, ...
_BytesLike = _Union[bytes, bytearray, memoryview]


class Error(Exception):
    """The base of every exception the module raises."""


class RequestError(Error, ValueError):
    """A request the library refuses, or that would be read otherwise than
    written.

    code is the library's result code (-1 to -8; -2 to -6 name the request
    line of the value: base address, setup code, setup ID, instance UUID,
    payload), line that request line (1 to 5, or 0), and the message says
    why. A message never holds a setup code.
    """

    def __init__(self, code: int, line: int, message: str) -> None:
        super().__init__(code, line, message)
        self.code = code
        self.line = line
        self.message = message

    def __str__(self) -> str:
        return f"request refused: result {self.code}: {self.message}"

    def __reduce__(self) -> _Tuple[_Any, ...]:
        return (type(self), (self.code, self.line, self.message))


class ImageError(Error, ValueError):
    """A text that is not strict Intel HEX, or not a static-data image.

    line is the 1-based line of the record at fault, or 0 when the fault is
    the image's layout as a whole.
    """

    def __init__(self, message: str, line: int = 0) -> None:
        super().__init__(message)
        self.message = message
        self.line = line

    def __reduce__(self) -> _Tuple[_Any, ...]:
        return (type(self), (self.message, self.line))


class RunError(Error):
    """A production run that did not start, or a run directory that cannot
    be read: exit_code is the tool's exit status (2, or 3 when memory ran
    out) and messages its lines, as it prints them on standard error without
    the "statichex: " prefix. Nothing is written when a run raises it.
    """

    def __init__(self, exit_code: int, messages: _Iterable[str]) -> None:
        self.exit_code = exit_code
        self.messages: _Tuple[str, ...] = tuple(messages)
        super().__init__("\n".join(self.messages) or f"exit status {exit_code}")

    def __reduce__(self) -> _Tuple[_Any, ...]:
        return (type(self), (self.exit_code, self.messages))


class RunFileError(RunError, OSError):
    """A RunError whose cause is the file system: a devices CSV or a run
    directory that is missing, not readable or of the wrong kind. It is an
    OSError with errno, strerror and filename, and an instance of the
    OSError subclass of its errno as well (FileNotFoundError,
    PermissionError, IsADirectoryError, NotADirectoryError, ...)."""

    def __init__(self, exit_code: int, messages: _Iterable[str], errno: int, strerror: str,
                 filename: str) -> None:
        OSError.__init__(self, errno, strerror, filename)
        self.exit_code = exit_code
        self.messages = tuple(messages)

    def __str__(self) -> str:
        return "\n".join(self.messages) or OSError.__str__(self)

    def __reduce__(self) -> _Tuple[_Any, ...]:
        return (_run_file_error, (self.exit_code, self.messages, self.errno, self.strerror,
                                  self.filename))


_file_error_classes: _Dict[_Type[OSError], _Type[RunFileError]] = {}


def _run_file_error(exit_code: int, messages: _Iterable[str], errno: int, strerror: str,
                    filename: str) -> RunFileError:
    # OSError(errno, ...) itself becomes the subclass of its errno; a
    # RunFileError joins that subclass, so that `except FileNotFoundError`
    # takes a missing CSV as it takes a missing file anywhere else.
    kind = type(OSError(errno, strerror))
    cls = _file_error_classes.get(kind)
    if cls is None:
        cls = RunFileError if kind is OSError else type(
            "RunFileError", (RunFileError, kind), {"__module__": __name__})
        _file_error_classes[kind] = cls
    return cls(exit_code, messages, errno, strerror, filename)


class RunInterrupted(KeyboardInterrupt):
    """Ctrl-C (KeyboardInterrupt) during run_batch: the run stopped as the
    tool stops on an interrupt, its records written, and summary says what
    it did. Run again to resume."""

    def __init__(self, summary: "RunSummary") -> None:
        super().__init__(summary)
        self.summary = summary

    def __reduce__(self) -> _Tuple[_Any, ...]:
        return (type(self), (self.summary,))


class StatichexWarning(UserWarning):
    """The base of every warning the module issues."""


class GuessableCodeWarning(StatichexWarning):
    """A setup code that anyone would try first: all digits equal, 12345678
    or 87654321."""


class UnstoredUUIDWarning(StatichexWarning):
    """An instance UUID given without a payload: an image stores the UUID
    only together with a payload, so it is not in the image."""


class RunWarning(StatichexWarning):
    """Any other warning of a production run or its check, as the tool
    prints it."""


# The C++ half raises these.
_statichex.RequestError = RequestError
_statichex.ImageError = ImageError


def _type_name(value: object) -> str:
    return type(value).__name__


def _index(function: str, name: str, value: object) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{function}() argument '{name}' must be an int, not bool")
    try:
        return _operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{function}() argument '{name}' must be an int, "
                        f"not {_type_name(value)}") from None


def _code(function: str, value: object) -> SetupCode:
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        raise TypeError(f"{function}() argument 'setup_code' must be str or int, not bool")
    try:
        return _operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{function}() argument 'setup_code' must be str or int, "
                        f"not {_type_name(value)}") from None


def _bytes_like(function: str, name: str, value: object, text: bool = False) -> object:
    # The object itself goes to the C++ half, which reads its buffer in
    # place; here only its type is checked, so that the error names the
    # public function.
    if text and isinstance(value, str):
        return value
    try:
        with memoryview(value):  # type: ignore[arg-type]
            return value
    except TypeError:
        pass
    wanted = "str or a bytes-like object" if text else "a bytes-like object"
    raise TypeError(f"{function}() argument '{name}' must be {wanted}, not {_type_name(value)}")


def _path(function: str, name: str, value: object) -> str:
    try:
        path = _os.fspath(value)  # type: ignore[call-overload]
    except TypeError:
        raise TypeError(f"{function}() argument '{name}' must be str, bytes or os.PathLike, "
                        f"not {_type_name(value)}") from None
    text = _os.fsdecode(path)
    if "\0" in text:
        raise ValueError(f"{function}() argument '{name}': embedded null character in path")
    return text


def _flag(function: str, name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{function}() argument '{name}' must be bool, not {_type_name(value)}")
    return value


def _jobs(function: str, value: object) -> int:
    if value is None:
        return 0
    jobs = _index(function, "jobs", value)
    if jobs < 1:
        raise ValueError(f"{function}() argument 'jobs' must be at least 1 (or None)")
    return jobs


def _columns(function: str, value: object) -> _List[str]:
    columns = [value] if isinstance(value, str) else value
    try:
        names: _List[str] = list(columns)  # type: ignore[call-overload]
    except TypeError:
        raise TypeError(f"{function}() argument 'ignore_columns' must be a str or an iterable "
                        f"of str, not {_type_name(value)}") from None
    for item in names:
        if not isinstance(item, str):
            raise TypeError(f"{function}() argument 'ignore_columns' must hold str, "
                            f"not {_type_name(item)}")
    return names


def _owner(function: str, value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, str):
        if not value or "\0" in value:
            raise ValueError(f"{function}() argument 'owner' must be a user name or number, "
                             f"not {value!r}")
        return value
    uid = _index(function, "owner", value)
    if uid < 0:
        raise ValueError(f"{function}() argument 'owner' must be a user name or a number "
                         f"of 0 or more")
    return str(uid)


def _separator(function: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{function}() argument 'separator' must be str, not {_type_name(value)}")
    return value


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

    Images are immutable. Two images are equal when they hold the same
    bytes at the same addresses, however their texts are written (the
    lowercase or CRLF form of a text is the same image); a text that is no
    image equals only the same text. repr() never shows the setup code or
    the text, and never raises. Images pickle and copy.
    """

    __slots__ = ("hex", "_fields")
    hex: str
    _fields: _Optional[_Tuple[_Any, ...]]

    def __init__(self, hex: str) -> None:
        if not isinstance(hex, str):
            raise TypeError(f"Image() argument 'hex' must be str, not {_type_name(hex)}")
        object.__setattr__(self, "hex", hex)
        object.__setattr__(self, "_fields", None)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("an Image is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("an Image is immutable")

    def __reduce__(self) -> _Tuple[_Any, ...]:
        return (Image, (self.hex,))

    def _all(self) -> _Tuple[_Any, ...]:
        # Read on first use: an image only written to a device never pays
        # for reading its text back.
        fields = self._fields
        if fields is None:
            fields = _statichex.read_image(self.hex)
            object.__setattr__(self, "_fields", fields)
        return fields

    @property
    def base(self) -> int:
        """The base address: where the image's static data begins."""
        value: int = self._all()[1]
        return value

    @property
    def setup_code(self) -> str:
        """The setup code stored at offset 0, in decimal digits."""
        value: str = self._all()[2]
        return value

    @property
    def setup_id(self) -> str:
        """The setup ID stored at offset 4."""
        value: str = self._all()[3]
        return value

    @property
    def salt(self) -> _Optional[bytes]:
        """The 16-byte SRP salt, or None in a three-line image."""
        value: _Optional[bytes] = self._all()[4]
        return value

    @property
    def verifier(self) -> _Optional[bytes]:
        """The 384-byte SRP-6a verifier, big-endian, or None in a three-line image."""
        value: _Optional[bytes] = self._all()[5]
        return value

    @property
    def uuid(self) -> _Optional[_uuid.UUID]:
        """The instance UUID, or None when the image has no payload."""
        text: _Optional[str] = self._all()[6]
        return None if text is None else _uuid.UUID(text)

    @property
    def payload(self) -> bytes:
        """The payload's bytes (empty when there is none)."""
        value: bytes = self._all()[7]
        return value

    def check(self, setup_code: SetupCode) -> bool:
        """Whether the verifier is that of setup_code: v = g^x mod N
        recomputed from the stored salt, x = H(s | H("Pair-Setup:" | P)),
        SHA-512, the 3072-bit group, g = 5. Raises ImageError for an image
        without a verifier and RequestError for a malformed setup code."""
        code = _code("check", setup_code)
        salt, verifier = self.salt, self.verifier
        if salt is None or verifier is None:
            raise ImageError("the image has no salt and verifier")
        result: bool = _statichex.check_verifier(salt, verifier, code)
        return result

    def _key(self) -> _Tuple[_Any, ...]:
        # The bytes at their addresses: the decoded fields, which the strict
        # reader takes from nothing else. Not an image: its text.
        try:
            return (True,) + self._all()[1:]
        except ImageError:
            return (False, self.hex)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Image):
            return NotImplemented
        return self is other or self.hex == other.hex or self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        try:
            fields = self._all()
        except ImageError as error:
            return f"Image(<not a static-data image: {error.message}>, {len(self.hex)} characters)"
        uuid = None if fields[6] is None else _uuid.UUID(fields[6])
        return (f"Image(base=0x{fields[1]:08X}, setup_id={fields[3]!r}, "
                f"verifier={'yes' if fields[5] is not None else 'no'}, uuid={uuid}, "
                f"payload={len(fields[7])} bytes, {len(self.hex)} characters)")


def _warn(category: _Type[Warning], message: str, stacklevel: int) -> None:
    _warnings.warn(message, category, stacklevel=stacklevel + 1)


def make_image(base: int, setup_code: SetupCode, setup_id: str,
               uuid: _Union[_uuid.UUID, str, None] = None,
               payload: _BytesLike = b"") -> Image:
    """The image of one device, as `statichex gen --base ... --setup-code ...`
    makes it: a fresh salt and the verifier of setup_code, the payload with
    the instance UUID (a random version-4 UUID when uuid is None and there is
    a payload), at base.

    base: an int from 0 to 0xFFFFFFFF; the image must stay within its 64 KiB
    segment. setup_code: "12345678", "123-45-678" or an int. setup_id: 1 to 4
    printable ASCII characters without blanks. uuid: uuid.UUID or its text.
    payload: any bytes-like object of at most 767 bytes. Raises RequestError
    with the result code of the value's request line: -2 base address, -3
    setup code, -4 setup ID, -5 UUID, -6 payload; TypeError for a value of
    another type. Warns GuessableCodeWarning for a code anyone would try
    first and UnstoredUUIDWarning for a uuid without a payload.
    """
    base_value = _index("make_image", "base", base)
    code = _code("make_image", setup_code)
    if not isinstance(setup_id, str):
        raise TypeError(f"make_image() argument 'setup_id' must be str, not {_type_name(setup_id)}")
    if uuid is not None and not isinstance(uuid, (str, _uuid.UUID)):
        raise TypeError(f"make_image() argument 'uuid' must be uuid.UUID, str or None, "
                        f"not {_type_name(uuid)}")
    data = _bytes_like("make_image", "payload", payload)
    hex_text, guessable = _statichex.make_image(base_value, code, setup_id,
                                                None if uuid is None else str(uuid), data)
    if guessable:
        _warn(GuessableCodeWarning, _statichex.GUESSABLE_CODE_TEXT, 2)
    if uuid is not None and len(memoryview(data)) == 0:  # type: ignore[arg-type]
        _warn(UnstoredUUIDWarning, _statichex.UNSTORED_UUID_TEXT, 2)
    return Image(hex_text)


def generate(request: _Union[str, _BytesLike], *, as_is: bool = False) -> str:
    """The Intel HEX text of the library's own request text (str or any
    bytes-like object), as `statichex gen FILE` gives it: lines of base
    address (hexadecimal), setup code (8 digits), setup ID, and optionally
    instance UUID and base64 payload.

    The request is first checked as a person wrote it (a label-form code
    "123-45-678" on line 2, a second word on a line, a blank line or a byte
    order mark would be read otherwise than meant); as_is=True passes it to
    the library unchecked, as `gen --as-is`. Raises RequestError with the
    library's result code, or for a refusal of the check the code of the line
    it names (-1 for the request as a whole). Warns GuessableCodeWarning for
    a checked request whose code anyone would try first.
    """
    text = _bytes_like("generate", "request", request, text=True)
    hex_text, guessable = _statichex.generate(text, _flag("generate", "as_is", as_is))
    if guessable:
        _warn(GuessableCodeWarning, _statichex.GUESSABLE_CODE_TEXT, 2)
    result: str = hex_text
    return result


def read_image(text: _Union[str, _BytesLike]) -> Image:
    """Reads an image's Intel HEX text (str or any bytes-like object)
    strictly (every record's syntax and checksum, one end-of-file record, no
    overlaps) and its static-data layout. Raises ImageError for anything
    else: a truncated or corrupted text, data outside the fields, an
    incomplete field."""
    fields = _statichex.read_image(_bytes_like("read_image", "text", text, text=True))
    image = Image(fields[0])
    object.__setattr__(image, "_fields", fields)
    return image


def read_back(dump: _BytesLike, base: int, *, dump_start: _Optional[int] = None,
              erased: int = 0xFF, format: _Optional[str] = None) -> Image:
    """The static data that a device's flash dump holds at base, as
    `statichex verify --read-back` reads it. dump (any bytes-like object) is
    Intel HEX, where bytes no record defines read as erased, or raw binary
    that starts at base, or at dump_start when given; format "hex" or "bin"
    says which (default: HEX when the dump is text that begins with ':').
    The fields are found with the firmware's reader (statichex_layout.h),
    unwritten bytes being erased, and returned as an Image whose hex is the
    library's own text of them: equal to the image that was flashed, and
    image.check(setup_code) says whether the device pairs with its label's
    code. Raises ImageError when no static data is there."""
    data = _bytes_like("read_back", "dump", dump)
    base_value = _index("read_back", "base", base)
    start = None if dump_start is None else _index("read_back", "dump_start", dump_start)
    erased_value = _index("read_back", "erased", erased)
    if not 0 <= erased_value <= 0xFF:
        raise ValueError("read_back() argument 'erased' must be one byte, 0 to 255")
    if format is not None and not isinstance(format, str):
        raise TypeError(f"read_back() argument 'format' must be str or None, "
                        f"not {_type_name(format)}")
    fields = _statichex.read_back(data, base_value, start, erased_value, format or "")
    image = Image(fields[0])
    object.__setattr__(image, "_fields", fields)
    return image


def flash_file(image: Image, *, firmware: _Optional[_Path] = None, format: str = "hex",
               erased: _Optional[int] = None, page_size: _Optional[int] = None) -> bytes:
    """The file that `statichex gen --firmware --format` writes for image:
    with firmware (the path of an application's Intel HEX file) the layout
    is checked first (a firmware byte anywhere in the static data's span,
    gaps included, or with page_size in its erase pages, other than the
    erased value, raises RequestError -1 naming both ranges) and the two
    merged; format is "hex", "bin" (raw bytes from the lowest address, gaps
    filled with erased, 0xFF by default) or "srec" (Motorola S-records)."""
    name = "flash_file"
    if not isinstance(image, Image):
        raise TypeError(f"flash_file() argument 'image' must be Image, not {_type_name(image)}")
    path = "" if firmware is None else _path(name, "firmware", firmware)
    if not isinstance(format, str):
        raise TypeError(f"flash_file() argument 'format' must be str, not {_type_name(format)}")
    fill = "" if erased is None else str(_index(name, "erased", erased))
    page = "" if page_size is None else str(_index(name, "page_size", page_size))
    file: bytes = _statichex.flash_file(image.hex, path, format, fill, page)
    return file


def new_setup_code() -> str:
    """A fresh setup code of eight digits, as a production run draws it:
    uniform from the secure random source over the codes that are not
    trivially guessable (all digits equal, 12345678, 87654321)."""
    code: str = _statichex.new_setup_code()
    return code


def format_setup_code(code: SetupCode) -> str:
    """The label form of a setup code: "123-45-678". Raises RequestError
    (code -3) for anything but eight digits or an int from 0 to 99999999."""
    label: str = _statichex.format_setup_code(_code("format_setup_code", code))
    return label


class RunProgress(_NamedTuple):
    """Where a run stands, as its progress callback sees it: rows in all,
    rows done (images, failures and bad rows alike), images written or
    kept, rows failed."""

    rows: int
    done: int
    images: int
    failed: int


@_dataclass(frozen=True)
class RowResult:
    """One row of a run, as manifest.csv records it: row (its number in the
    devices CSV, from 1), name, file (the image's name in the directory),
    setup_id, uuid (empty without a payload), status ("written", "kept",
    "failed", "not-run", ...), reason (why it failed, or empty), new_code
    (True when the row was given a new setup code where a printed label may
    show the old one)."""

    row: int
    name: str
    file: str
    setup_id: str
    uuid: str
    status: str
    reason: str
    new_code: bool


@_dataclass(frozen=True)
class RunSummary:
    """What a production run did: the fields of `statichex batch --json`,
    and exit_code, the tool's exit status (0 complete, 2 a row failed or a
    record could not be written, 3 the random source failed, 130
    interrupted). new_codes counts the devices whose printed label must be
    reprinted (a new code, or a new setup ID); remade the images made again
    with the codes their labels show (lost, damaged or swapped), whose
    labels stay right. manifest and labels
    are each None when that file was not written at the run's end; record
    is the value that pairs the two files of one write. messages: every line
    the run reported, as the tool prints it on standard error without
    "statichex: ", whether or not it was echoed; results: each row's
    RowResult from the manifest (empty without one); dry_run: a run that
    only read and checked the rows (failed counts its bad rows)."""

    directory: str
    rows: int
    written: int
    kept: int
    failed: int
    not_run: int
    new_codes: int
    remade: int
    stale: int
    interrupted: bool
    seconds: float
    images_per_second: float
    manifest: _Optional[str]
    labels: _Optional[str]
    record: str
    exit_code: int
    messages: _Tuple[str, ...] = ()
    results: _Tuple[RowResult, ...] = ()
    dry_run: bool = False

    @property
    def ok(self) -> bool:
        """True when every row has its image and the records are written
        (for a dry run: when no row is bad)."""
        return self.exit_code == 0


@_dataclass(frozen=True)
class DumpResult:
    """One flash dump of verify_run(directory, read_back=DUMPS), as `verify
    DIRECTORY --read-back DUMPS` reports it: dump (its file's name in
    DUMPS), line (the line verify prints for it), row, name and file (the
    device of the run it was matched to; row None when it matched none),
    earlier (it holds an earlier image of the device: another salt than the
    device's file, matched by UUID or setup ID and a journaled code),
    code_is_label (its setup code is the one labels.csv shows), checked
    (the checks it passed, in order), problems (one line each) and ok (no
    problem)."""

    dump: str
    line: str
    row: _Optional[int]
    name: str
    file: str
    earlier: bool
    code_is_label: bool
    checked: _Tuple[str, ...]
    problems: _Tuple[str, ...]

    @property
    def ok(self) -> bool:
        return not self.problems


@_dataclass(frozen=True)
class VerifyReport:
    """What `statichex verify DIRECTORY` found: ok, the problems (one line
    each, naming the file), its summary line, checked (images checked, or
    with read_back the dumps read) and failing (those of them with a
    problem), messages, what the check reported besides, and with read_back
    dumps, a DumpResult per dump in name order."""

    ok: bool
    problems: _Tuple[str, ...]
    summary: str
    checked: int = 0
    failing: int = 0
    messages: _Tuple[str, ...] = ()
    dumps: _Tuple[DumpResult, ...] = ()


_SUMMARY_ATTRIBUTE = "__statichex_summary__"


def summary_of(exception: BaseException) -> _Optional[RunSummary]:
    """The RunSummary of the run that an exception stopped: any exception
    raised from a signal handler (a SIGTERM handler's own included), from
    the progress callback or from a message's echo while run_batch works
    stopped the run as Ctrl-C does, its records written, and went on with
    the summary, which this returns. None for any other exception.
    RunInterrupted carries it as its summary attribute too."""
    if isinstance(exception, RunInterrupted):
        return exception.summary
    found = getattr(exception, _SUMMARY_ATTRIBUTE, None)
    return found if isinstance(found, RunSummary) else None


_KIND_WARNING = 2  # the tool's ReportKind: error 0, note 1, warning 2


def _is_warning(kind: int, text: str) -> bool:
    # A message about a place in a file puts its place first, whatever the
    # reporter's call: "batch: devices.csv:4:12: warning: ...".
    return kind == _KIND_WARNING or ": warning: " in text


def _warning_class(text: str) -> _Type[StatichexWarning]:
    if _statichex.GUESSABLE_CODE_TEXT in text:
        return GuessableCodeWarning
    if _statichex.UNSTORED_UUID_TEXT in text:
        return UnstoredUUIDWarning
    return RunWarning


class _Poll:
    """What the waiting thread calls while a run works: the echo of new
    messages and the progress callback."""

    def __init__(self, echo: bool, progress: _Optional[_Callable[[RunProgress], object]]) -> None:
        self.echo = echo
        self.progress = progress
        self.last: _Optional[RunProgress] = None

    def __call__(self, fresh: _List[_Tuple[int, str]], counts: _Tuple[int, int, int, int]) -> None:
        if self.echo and _sys.stderr is not None:  # None under pythonw
            for _, text in fresh:
                _sys.stderr.write(f"statichex: {text}\n")
        if self.progress is not None:
            now = RunProgress(*counts)
            if now != self.last and now.rows > 0:
                self.last = now
                self.progress(now)


def _results(manifest: _Optional[str]) -> _Tuple[RowResult, ...]:
    if manifest is None:
        return ()
    try:
        with open(manifest, newline="", encoding="utf-8") as f:
            return tuple(RowResult(row=int(r["row"]), name=r["name"], file=r["file"],
                                   setup_id=r["setup_id"], uuid=r["uuid"], status=r["status"],
                                   reason=r["reason"], new_code=r["new_code"] == "yes")
                         for r in _csv.DictReader(f))
    except (OSError, KeyError, ValueError):
        # A manifest that another hand has changed since: the counts still
        # hold; verify_run says what is wrong with it.
        return ()


def _summary(d: _Dict[str, _Any], dry_run: bool) -> RunSummary:
    seconds = d["seconds"]
    # As the tool counts it: a kept image is checked with one exponentiation,
    # as long as making it takes.
    rate = (d["written"] + d["kept"]) / seconds if seconds > 0 else 0.0
    manifest = d["manifest"] if d["manifest_written"] else None
    return RunSummary(
        directory=d["directory"], rows=d["rows"], written=d["written"], kept=d["kept"],
        failed=d["failed"], not_run=d["not_run"], new_codes=d["new_codes"],
        remade=d["remade"], stale=d["stale"],
        interrupted=d["interrupted"], seconds=round(seconds, 3),
        images_per_second=round(rate, 1), manifest=manifest,
        labels=d["labels"] if d["labels_written"] else None,
        record=d["record"], exit_code=d["exit_code"],
        messages=tuple(text for _, text in d["messages"]), results=_results(manifest),
        dry_run=dry_run)


def _unstarted_summary(directory: str, dry_run: bool) -> RunSummary:
    return RunSummary(directory=directory, rows=0, written=0, kept=0, failed=0, not_run=0,
                      new_codes=0, remade=0, stale=0, interrupted=True, seconds=0.0,
                      images_per_second=0.0, manifest=None, labels=None, record="",
                      exit_code=130, dry_run=dry_run)


def _raise_stopped(raised: BaseException, summary: _Optional[RunSummary]) -> _NoReturn:
    # The exception that stopped the run goes on: Ctrl-C's KeyboardInterrupt
    # as RunInterrupted, any other with its summary attached.
    if summary is not None:
        if type(raised) is KeyboardInterrupt:
            stop = RunInterrupted(summary)
            raise stop.with_traceback(raised.__traceback__) from None
        try:
            setattr(raised, _SUMMARY_ATTRIBUTE, summary)
        except (AttributeError, TypeError):
            pass
    raise raised


def _file_check(function: str, path: str, *, directory: bool) -> None:
    # What the file system says before the run starts, as an OSError with
    # errno and filename; the run checks again and finds the same (or
    # refuses with its own message, should the file change meanwhile).
    try:
        st = _os.stat(path)
    except OSError as error:
        raise _run_file_error(2, [f"{function}: {path}: {error.strerror}"], error.errno,
                              error.strerror, path) from None
    if directory and not _stat.S_ISDIR(st.st_mode):
        strerror = _os.strerror(_errno.ENOTDIR)
        raise _run_file_error(2, [f"{function}: {path}: {strerror}"], _errno.ENOTDIR, strerror,
                              path)
    if not directory and _stat.S_ISDIR(st.st_mode):
        strerror = _os.strerror(_errno.EISDIR)
        raise _run_file_error(2, [f"{function}: {path}: {strerror}"], _errno.EISDIR, strerror,
                              path)
    if not directory and not _os.access(path, _os.R_OK):
        strerror = _os.strerror(_errno.EACCES)
        raise _run_file_error(2, [f"{function}: {path}: {strerror}"], _errno.EACCES, strerror,
                              path)


def _issue_warnings(messages: _Iterable[_Tuple[int, str]]) -> None:
    for kind, text in messages:
        if _is_warning(kind, text):
            _warn(_warning_class(text), text, 3)


def run_batch(devices_csv: _Path, directory: _Optional[_Path] = None,
              jobs: _Optional[int] = None, *, keep_going: bool = False, force: bool = False,
              quiet: bool = False, ignore_columns: _Union[str, _Iterable[str]] = (),
              no_new_codes: bool = False, allow_duplicate_codes: bool = False,
              separator: str = ",", dry_run: bool = False,
              progress: _Optional[_Callable[[RunProgress], object]] = None,
              echo: bool = False, new_codes: bool = False,
              firmware: _Optional[_Path] = None, format: str = "hex",
              erased: _Optional[int] = None, page_size: _Optional[int] = None) -> RunSummary:
    """A production run, as `statichex batch DEVICES_CSV -o DIRECTORY`: one
    image per row into directory (owner-only, each written atomically),
    manifest.csv, labels.csv and journal.csv beside them; a rerun keeps the
    images that check, and a device keeps the code its label shows. Paths
    are str, bytes or os.PathLike. jobs: images computed at once (default
    one per CPU); keep_going, force, ignore_columns (a name or names),
    new_codes, no_new_codes, allow_duplicate_codes, separator (one
    character, or "tab") and dry_run as --keep-going, --force,
    --ignore-column, --new-codes, --no-new-codes, --allow-duplicate-codes,
    --separator and --dry-run (a dry run reads and checks every row, needs
    no directory and writes nothing): force makes every image again with its
    device's code, and only new_codes draws new codes for known devices.
    quiet is accepted for older scripts and changes nothing: the module
    draws no progress display. firmware, format, erased and page_size as
    --firmware, --format, --erased and --page-size (and flash_file): each
    row's base checked against the firmware before anything is written, a
    refused row a bad row; each device's file merged and in the format.

    Nothing is written to standard error unless echo=True, which writes each
    message to sys.stderr as the tool would, while the run works. Either way
    the messages are on the summary (or the RunError). The run's warnings
    are issued through the warnings module (GuessableCodeWarning,
    UnstoredUUIDWarning, RunWarning) once the run has ended, its records
    written, so that warnings made errors never cut a run short.

    progress(RunProgress) is called on the calling thread, holding the GIL,
    about every 50 ms while the counts change, the last time with the final
    counts once the run has ended. An
    exception from it (or from a signal handler, or from the echo) stops the
    run as Ctrl-C does: the images in flight are finished, no new one
    begins, the records are written, and the exception goes on with the
    summary (summary_of).

    Returns the RunSummary, also when a row failed (exit_code 2). Raises
    RunError when the run does not start (an unreadable CSV, bad rows without
    keep_going, a directory in use); nothing is written then. A cause of the
    file system is a RunFileError, an OSError with errno and filename.

    Ctrl-C (KeyboardInterrupt) stops the run likewise and is raised again as
    RunInterrupted, a KeyboardInterrupt with the RunSummary in its summary
    attribute; while the run still waits for another thread's run to end, it
    stops the wait and nothing is written.
    """
    name = "run_batch"
    devices = _path(name, "devices_csv", devices_csv)
    is_dry = _flag(name, "dry_run", dry_run)
    if directory is None:
        if not is_dry:
            raise TypeError("run_batch() missing argument 'directory' (needed unless dry_run)")
        out = ""
    else:
        out = _path(name, "directory", directory)
    job_count = _jobs(name, jobs)
    flags = [_flag(name, n, v) for n, v in (("keep_going", keep_going), ("force", force),
                                            ("quiet", quiet), ("no_new_codes", no_new_codes),
                                            ("allow_duplicate_codes", allow_duplicate_codes),
                                            ("echo", echo), ("new_codes", new_codes))]
    columns = _columns(name, ignore_columns)
    sep = _separator(name, separator)
    firmware_path = "" if firmware is None else _path(name, "firmware", firmware)
    if not isinstance(format, str):
        raise TypeError(f"run_batch() argument 'format' must be str, not {_type_name(format)}")
    fill = "" if erased is None else str(_index(name, "erased", erased))
    page = "" if page_size is None else str(_index(name, "page_size", page_size))
    if progress is not None and not callable(progress):
        raise TypeError(f"run_batch() argument 'progress' must be callable or None, "
                        f"not {_type_name(progress)}")
    _file_check(name, devices, directory=False)
    if out and _os.path.lexists(out):
        _file_check(name, out, directory=True)
    d = _statichex.run_batch(devices, out, job_count, flags[0], flags[1], columns, flags[3],
                             flags[4], sep, is_dry, _Poll(flags[5], progress), flags[6],
                             firmware_path, format, fill, page)
    if not d["started"]:
        raised = d["raised"]
        if raised is None:
            raise RunError(2, [f"batch: {d['why']}; nothing written"])
        _raise_stopped(raised, _unstarted_summary(out, is_dry))
    raised = d["raised"]
    if not is_dry and not d["manifest"] and raised is None:
        raise RunError(d["exit_code"], (text for _, text in d["messages"]))
    if is_dry and d["exit_code"] != 0 and d["rows"] == 0 and d["failed"] == 0:
        raise RunError(d["exit_code"], (text for _, text in d["messages"]))
    summary = _summary(d, is_dry)
    if raised is not None:
        _raise_stopped(raised, summary)
    _issue_warnings(d["messages"])
    return summary


def protect_process() -> None:
    """Does for this process what the statichex tool does when it starts:
    no core dump is ever written (the core size limit set to 0 and, on
    Linux, the process made not dumpable, which also covers a core_pattern
    that pipes to a crash collector and keeps other processes of the same
    user from attaching a debugger or reading its memory), and a write to a
    closed pipe fails with an error instead of ending the process. Opt-in:
    importing the module changes nothing, since a test station's interpreter
    may need its core dumps or a debugger; call it first in a script that
    holds setup codes. It cannot be undone, and a debugger started with the
    interpreter still works.
    """
    _statichex.protect_process()


def verify_run(directory: _Path, csv: _Optional[_Path] = None, *,
               ignore_columns: _Union[str, _Iterable[str]] = (), jobs: _Optional[int] = None,
               allow_duplicate_codes: bool = False, separator: str = ",",
               owner: _Optional[_Union[str, int]] = None, no_owner_check: bool = False,
               echo: bool = False, read_back: _Optional[_Path] = None,
               dump_start: _Optional[int] = None, erased: _Optional[int] = None,
               dump_format: _Optional[str] = None) -> VerifyReport:
    """Checks a production run's directory as `statichex verify DIRECTORY
    [--csv CSV]`: ok only for a complete run, every row of the manifest
    written or kept and its image checking (SHA-256, layout, the verifier
    recomputed, the code of labels.csv and of journal.csv), every label an
    image's, with csv every row of the devices CSV held by its image, no
    image of no row and no temporary file of a killed run left (a run in
    progress is named instead). separator and allow_duplicate_codes as for run_batch.
    owner (a user name or number, as --owner) is the account that must own
    the run, by default the process's own user; no_owner_check (as
    --no-owner-check) verifies a copy on a file system without owners,
    leaving the owners, permissions and links of the directory, its path and
    its files unchecked, which the summary says.
    Raises RunError when the manifest or the CSV cannot be read or is not the
    tool's (RunFileError, an OSError, when the file system says why).
    Ctrl-C or another exception from a signal handler stops the checks and
    goes on; nothing is reported then. Messages as for run_batch (echo).

    With read_back (a directory of flash dumps, one per device), as
    `statichex verify DIRECTORY --read-back DUMPS`: each dump is matched to
    the device of the run whose static data it holds (its salt, or for an
    earlier image its UUID or setup ID and a code journal.csv holds for the
    device), read at that device's base, and checked (layout, verifier,
    exchanges, its fields, its code against labels.csv); report.dumps gives
    a DumpResult per dump and ok holds only when every dump matched a
    device of its own and passed. dump_start (a bin dump's first address),
    erased (0 to 255) and dump_format ("hex" or "bin") as for read_back();
    csv and its options do not apply (ValueError)."""
    name = "verify_run"
    out = _path(name, "directory", directory)
    devices = "" if csv is None else _path(name, "csv", csv)
    columns = _columns(name, ignore_columns)
    job_count = _jobs(name, jobs)
    duplicates = _flag(name, "allow_duplicate_codes", allow_duplicate_codes)
    sep = _separator(name, separator)
    account = _owner(name, owner)
    unchecked = _flag(name, "no_owner_check", no_owner_check)
    dumps = "" if read_back is None else _path(name, "read_back", read_back)
    start = None if dump_start is None else _index(name, "dump_start", dump_start)
    if start is not None and not 0 <= start <= 0xFFFFFFFF:
        raise ValueError("verify_run() argument 'dump_start' must be an address, 0 to 0xFFFFFFFF")
    erased_value = None if erased is None else _index(name, "erased", erased)
    if erased_value is not None and not 0 <= erased_value <= 0xFF:
        raise ValueError("verify_run() argument 'erased' must be one byte, 0 to 255")
    if dump_format is not None and not isinstance(dump_format, str):
        raise TypeError(f"verify_run() argument 'dump_format' must be str or None, "
                        f"not {_type_name(dump_format)}")
    if not dumps and (start is not None or erased_value is not None or dump_format is not None):
        raise ValueError("verify_run() arguments 'dump_start', 'erased' and 'dump_format' "
                         "apply with read_back only")
    if dumps and (devices or columns or duplicates or sep != ","):
        raise ValueError("verify_run() arguments 'csv', 'ignore_columns', "
                         "'allow_duplicate_codes' and 'separator' check a run's images, not "
                         "dumps: verify the directory without read_back for them")
    _file_check(name, out, directory=True)
    _file_check(name, _os.path.join(out, "manifest.csv"), directory=False)
    if devices:
        _file_check(name, devices, directory=False)
    if dumps:
        _file_check(name, dumps, directory=True)
    d = _statichex.verify_run(out, devices, columns, job_count, duplicates, sep, account,
                              unchecked, _Poll(_flag(name, "echo", echo), None), dumps, start,
                              erased_value, dump_format or "")
    if not d["started"]:
        raised = d["raised"]
        if raised is None:
            raise RunError(2, [f"verify: {d['why']}"])
        raise raised
    if d["raised"] is not None:
        raise d["raised"]
    if d["exit_code"] == 130:
        # Stopped by the interpreter's exit (a daemon thread's check): no
        # exception, which would only print a traceback on the way out.
        return VerifyReport(ok=False, problems=(), summary=f"{out}: the check was stopped: "
                            "the interpreter exits", messages=tuple(t for _, t in d["messages"]))
    if d["exit_code"] not in (0, 1):
        raise RunError(d["exit_code"], (text for _, text in d["messages"]))
    _issue_warnings(d["messages"])
    return VerifyReport(ok=d["exit_code"] == 0, problems=tuple(d["problems"]),
                        summary=d["summary"], checked=d["checked"], failing=d["failing"],
                        messages=tuple(text for _, text in d["messages"]),
                        dumps=tuple(_dump_result(r) for r in d["dumps"]))


def _dump_result(r: _Dict[str, _Any]) -> DumpResult:
    checked = r["checked"]
    return DumpResult(dump=r["dump"], line=r["line"], row=int(r["row"]) if r["row"].isdigit() else None,
                      name=r["name"], file=r["file"], earlier=r["earlier"],
                      code_is_label=r["code_is_label"],
                      checked=tuple(checked.split(", ")) if checked else (),
                      problems=tuple(r["problems"]))


# A run on a daemon thread is stopped as by Ctrl-C when the interpreter
# exits, and waited for, its records written.
_atexit.register(_statichex.stop_at_exit)
