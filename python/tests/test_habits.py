# SPDX-License-Identifier: MIT
"""The module keeps the habits Python code relies on: values and errors
that cross process pools and copy, arguments typed as Python types them,
one base class, equality and hashing, warnings, a clean namespace."""
import array
import concurrent.futures
import copy
import errno
import multiprocessing
import operator
import os
import pathlib
import pickle
import uuid
import warnings

import pytest

import statichex

UUID = uuid.UUID("6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F")


class Index:
    """An integer-like object that is no int (as a numpy integer)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def make(code):
    return statichex.make_image(0x30000, code, "7QXV", uuid=UUID, payload=b"ABC")


def refused(code):
    return statichex.make_image(0x30000, code, "7QXVW")


@pytest.fixture(scope="module")
def image():
    return make("314-15-926")


def test_values_and_exceptions_pickle_and_copy(image, tmp_path):
    summary = statichex.run_batch(write_devices(tmp_path), tmp_path / "out")
    report = statichex.verify_run(tmp_path / "out")
    values = [image, statichex.read_image(image.hex), statichex.Image("garbage"), summary, report,
              summary.results[0], statichex.RunProgress(3, 1, 1, 0),
              statichex.RequestError(-4, 3, "a reason"), statichex.ImageError("bad", 7),
              statichex.RunError(2, ["batch: a", "batch: b"]), statichex.RunInterrupted(summary),
              statichex.GuessableCodeWarning("w")]
    for value in values:
        for twin in (pickle.loads(pickle.dumps(value)), copy.copy(value), copy.deepcopy(value)):
            assert type(twin) is type(value)
            if isinstance(value, BaseException):
                assert str(twin) == str(value) and twin.__dict__ == value.__dict__
            else:
                assert twin == value
    # A file-system error keeps its errno class across the copy.
    with pytest.raises(statichex.RunFileError) as missing:
        statichex.run_batch(tmp_path / "nothing.csv", tmp_path / "out")
    twin = pickle.loads(pickle.dumps(missing.value))
    assert isinstance(twin, FileNotFoundError) and isinstance(twin, statichex.RunError)
    assert (twin.errno, twin.filename, twin.messages) == (errno.ENOENT, str(tmp_path / "nothing.csv"),
                                                          missing.value.messages)


def write_devices(tmp_path):
    path = tmp_path / "devices.csv"
    path.write_text("name,base,setup_id\nkitchen,00030000,7QXV\nhall,00001000,7QXW\n")
    return path


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_images_and_refusals_cross_a_process_pool(method):
    context = multiprocessing.get_context(method)
    codes = ["314-15-926", 27182818, "11111112"]
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        images = list(pool.map(make, codes))
        with pytest.raises(statichex.RequestError) as refusal:
            list(pool.map(refused, ["314-15-926"]))
    assert [i.check(c) for i, c in zip(images, codes)] == [True] * 3
    assert (refusal.value.code, refusal.value.line) == (-4, 3)
    with context.Pool(2) as pool:
        assert all(i.check(c) for i, c in zip(pool.map(make, codes), codes))
        with pytest.raises(statichex.RequestError):
            pool.map(refused, codes)


def test_equality_is_on_the_images_bytes(image):
    crlf = statichex.Image(image.hex.replace("\n", "\r\n"))
    lower = statichex.read_image(image.hex.lower().encode())
    assert crlf == image == lower and hash(crlf) == hash(image) == hash(lower)
    assert len({image, crlf, lower}) == 1
    other = make("314-15-926")  # another salt
    assert other != image and image != image.hex
    assert image.__eq__(image.hex) is NotImplemented
    # Text that is no image equals only itself.
    assert statichex.Image("garbage") == statichex.Image("garbage") != statichex.Image("garbage\n")
    with pytest.raises(AttributeError):
        image.hex = ""
    with pytest.raises(AttributeError):
        del image.hex


def test_repr_never_raises_nor_shows_the_code(image):
    assert "31415926" not in repr(image) and "uuid=6f2c1d8a" in repr(image)
    for text in ("garbage", "", ":00000001FF\n", image.hex[:300]):
        assert "not a static-data image" in repr(statichex.Image(text))


def test_exceptions_share_one_base_and_python_classes(image, tmp_path):
    assert issubclass(statichex.RequestError, (statichex.Error, ValueError))
    assert issubclass(statichex.ImageError, (statichex.Error, ValueError))
    assert issubclass(statichex.RunError, statichex.Error)
    assert issubclass(statichex.RunFileError, (statichex.RunError, OSError))
    assert issubclass(statichex.RunInterrupted, KeyboardInterrupt)
    devices = write_devices(tmp_path)
    cases = [  # (call, the OSError subclass, errno, filename)
        (lambda: statichex.run_batch(tmp_path / "none.csv", tmp_path / "out"), FileNotFoundError,
         errno.ENOENT, tmp_path / "none.csv"),
        (lambda: statichex.run_batch(tmp_path, tmp_path / "out"), IsADirectoryError, errno.EISDIR,
         tmp_path),
        (lambda: statichex.run_batch(devices, devices), NotADirectoryError, errno.ENOTDIR, devices),
        (lambda: statichex.verify_run(tmp_path / "none"), FileNotFoundError, errno.ENOENT,
         tmp_path / "none"),
        (lambda: statichex.verify_run(tmp_path), FileNotFoundError, errno.ENOENT,
         tmp_path / "manifest.csv"),
    ]
    for call, kind, number, filename in cases:
        with pytest.raises(kind) as caught:
            call()
        assert isinstance(caught.value, statichex.RunFileError)
        assert (caught.value.errno, caught.value.filename) == (number, str(filename))
        assert caught.value.exit_code == 2 and str(filename) in str(caught.value)
    assert not (tmp_path / "out").exists()


# (call, the exception, what its message names)
TYPES = [
    (lambda: statichex.make_image(None, "31415926", "7QXV"), TypeError, "'base' must be an int"),
    (lambda: statichex.make_image(3.0, "31415926", "7QXV"), TypeError, "not float"),
    (lambda: statichex.make_image("30000", "31415926", "7QXV"), TypeError, "not str"),
    (lambda: statichex.make_image(True, "31415926", "7QXV"), TypeError, "not bool"),
    (lambda: statichex.make_image(0, True, "7QXV"), TypeError, "'setup_code' must be str or int"),
    (lambda: statichex.make_image(0, 3.14e7, "7QXV"), TypeError, "'setup_code'"),
    (lambda: statichex.make_image(0, "31415926", b"7QXV"), TypeError, "'setup_id' must be str"),
    (lambda: statichex.make_image(0, "31415926", "7QXV", uuid=UUID.bytes), TypeError, "'uuid'"),
    (lambda: statichex.make_image(0, "31415926", "7QXV", payload=5), TypeError,
     "'payload' must be a bytes-like object, not int"),
    (lambda: statichex.make_image(0, "31415926", "7QXV", payload=[1, 2, 3]), TypeError, "not list"),
    (lambda: statichex.make_image(0, "31415926", "7QXV", payload="ABC"), TypeError, "not str"),
    (lambda: statichex.make_image(0, "31415926", "7QXV", extra=1), TypeError,
     "make_image() got an unexpected keyword argument 'extra'"),
    (lambda: statichex.read_image(5), TypeError, "read_image() argument 'text'"),
    (lambda: statichex.read_image(["x"]), TypeError, "str or a bytes-like object"),
    (lambda: statichex.generate(None), TypeError, "generate() argument 'request'"),
    (lambda: statichex.generate("0\n31415926\n7QXV\n", as_is=1), TypeError, "'as_is' must be bool"),
    (lambda: statichex.run_batch(5, "out"), TypeError, "'devices_csv' must be str, bytes or os.PathLike"),
    (lambda: statichex.run_batch("a\0-x.csv", "out"), ValueError, "embedded null"),
    (lambda: statichex.run_batch("devices.csv", "NUL1\0/elsewhere"), ValueError,
     "'directory': embedded null"),
    (lambda: statichex.run_batch(b"a\0b", "out"), ValueError, "embedded null"),
    (lambda: statichex.run_batch("devices.csv", "out", jobs=2.0), TypeError, "'jobs' must be an int"),
    (lambda: statichex.run_batch("devices.csv", "out", jobs=0), ValueError, "'jobs' must be at least 1"),
    (lambda: statichex.run_batch("devices.csv", "out", keep_going="yes"), TypeError, "'keep_going'"),
    (lambda: statichex.run_batch("devices.csv", "out", ignore_columns=[1]), TypeError, "must hold str"),
    (lambda: statichex.run_batch("devices.csv", "out", separator=b";"), TypeError, "'separator'"),
    (lambda: statichex.run_batch("devices.csv", "out", progress=1), TypeError, "'progress'"),
    (lambda: statichex.run_batch("devices.csv"), TypeError, "'directory'"),
    (lambda: statichex.run_batch("devices.csv", "out", keep_goin=True), TypeError,
     "run_batch() got an unexpected keyword argument 'keep_goin'"),
    (lambda: statichex.verify_run(None), TypeError, "verify_run() argument 'directory'"),
    (lambda: statichex.verify_run("out", csv="a\0b"), ValueError, "'csv': embedded null"),
    (lambda: statichex.format_setup_code(12345678.0), TypeError, "format_setup_code()"),
    (lambda: statichex.Image(b":00000001FF\n"), TypeError, "Image() argument 'hex' must be str"),
    (lambda: statichex.read_back(5, 0x30000), TypeError, "read_back() argument 'dump'"),
    (lambda: statichex.read_back(b"", 0x30000, erased="FF"), TypeError, "'erased' must be an int"),
    (lambda: statichex.read_back(b"", 0x30000, format=b"hex"), TypeError, "'format' must be str"),
    (lambda: statichex.flash_file(statichex.Image(""), firmware="a\0b"), ValueError,
     "'firmware': embedded null"),
    (lambda: statichex.flash_file(statichex.Image(""), firmware=3), TypeError, "'firmware'"),
    (lambda: statichex.flash_file(statichex.Image(""), page_size="4k"), TypeError, "'page_size'"),
    (lambda: statichex.flash_file(statichex.Image(""), format=None), TypeError, "'format'"),
]


@pytest.mark.parametrize("call, kind, names", TYPES, ids=[t[2] for t in TYPES])
def test_wrong_types_name_the_public_signature(call, kind, names, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "devices.csv").write_text("base,setup_id\n00030000,7QXV\n")
    with pytest.raises(kind) as caught:
        call()
    assert names in str(caught.value)
    assert "_statichex" not in str(caught.value) and not os.path.exists("out")
    assert not os.path.exists("a")


def test_python_types_are_taken(image, tmp_path):
    # Any bytes-like payload and image text; integer-like bases and codes.
    for payload in (b"ABC", bytearray(b"ABC"), memoryview(b"xABCx")[1:4], array.array("B", b"ABC")):
        made = statichex.make_image(Index(0x30000), Index(31415926), "7QXV", UUID, payload)
        assert made.payload == b"ABC" and made.base == 0x30000 and made.check(Index(31415926))
    for text in (image.hex, image.hex.encode(), bytearray(image.hex.encode()),
                 memoryview(image.hex.encode())):
        assert statichex.read_image(text) == image
    for dump in (bytearray(image.hex.encode()), memoryview(image.hex.encode())):
        assert statichex.read_back(dump, Index(0x30000)) == image
    request = b"00030000\n31415926\n7QXV\n"
    assert statichex.read_image(statichex.generate(bytearray(request))).setup_code == "31415926"
    assert statichex.read_image(statichex.generate(memoryview(request))).setup_id == "7QXV"
    assert statichex.format_setup_code(Index(1234567)) == "012-34-567"
    # Paths: os.PathLike and bytes.
    devices = write_devices(tmp_path)
    s = statichex.run_batch(devices, os.fsencode(tmp_path / "out"), jobs=Index(2))
    assert s.ok and statichex.verify_run(pathlib.Path(s.directory), csv=os.fsencode(devices)).ok


def test_warnings_for_guessable_codes_and_unstored_uuids():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        statichex.make_image(0x30000, "11111111", "7QXV")
        statichex.make_image(0x30000, 12345678, "7QXV")
        statichex.generate("00030000\n87654321\n7QXV\n")
        statichex.make_image(0x30000, "31415926", "7QXV", uuid=UUID)
        statichex.make_image(0x30000, "31415926", "7QXV", uuid=UUID, payload=b"A")
        statichex.generate("00030000\n87654321\n7QXV\n", as_is=True)
    kinds = [w.category for w in caught]
    assert kinds == [statichex.GuessableCodeWarning] * 3 + [statichex.UnstoredUUIDWarning]
    assert all(issubclass(k, statichex.StatichexWarning) for k in kinds)
    assert all(w.filename == __file__ for w in caught)  # the caller's line
    for w in caught:
        # The code is never repeated; the warning's own words name the kinds
        # of code anyone tries first, 12345678 among them, in full.
        text = str(w.message).replace("(all digits equal, 12345678 or 87654321)", "")
        for digits in ("11111111", "12345678", "87654321"):
            assert digits not in text
    with warnings.catch_warnings():
        warnings.simplefilter("error", statichex.GuessableCodeWarning)
        with pytest.raises(statichex.GuessableCodeWarning):
            statichex.make_image(0x30000, "00000000", "7QXV")


def test_the_namespace_is_the_public_api():
    public = {name for name in dir(statichex) if not name.startswith("_")}
    assert public == set(statichex.__all__)
    for name in statichex.__all__:
        assert getattr(statichex, name).__module__ in ("statichex", "typing")
    assert statichex.__version__ == "0.1.0"
    assert operator.index(Index(3)) == 3
