# SPDX-License-Identifier: MIT
"""statichex's image functions against the independent oracle
(tests/support/statichex_oracle.py)."""
import os
import sys
import threading
import uuid

import pytest

# Codes anyone would try first (12345678 among them) are the tests' fixed
# values; the warning they draw is tested in test_habits.py.
pytestmark = pytest.mark.filterwarnings("ignore::statichex.GuessableCodeWarning")

# The one oracle of the Python tests, tests/support/statichex_oracle.py.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "support"))
import statichex_oracle as oracle  # noqa: E402
import statichex  # noqa: E402

UUID = uuid.UUID("6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F")

# base, setup code as given, its value, setup ID, UUID, payload
IMAGES = [
    (0x30000, "123-45-678", 12345678, "7QXV", None, b""),
    (0x1000, "00000000", 0, "A", UUID, bytes(range(17))),
    (0x8000_0000, 99999999, 99999999, "Zz9!", str(UUID).lower(), b"\xff" * 16),
    (0xF9ED, "314-15-926", 31415926, "MAX", UUID, bytes(range(256)) * 2 + bytes(255)),
]


@pytest.mark.parametrize("base, given, code, setup_id, uid, payload", IMAGES)
def test_make_image_fields_and_verifier(base, given, code, setup_id, uid, payload):
    image = statichex.make_image(base, given, setup_id, uuid=uid, payload=payload)
    f = oracle.fields(image.hex, base)
    assert f["setup_code"] == code
    assert f["setup_id"] == setup_id.encode().ljust(4, b"\0")
    assert f["verifier"] == oracle.verifier(f["salt"], code)
    assert f["bytes"] == 8 + 400 + (20 + len(payload) if payload else 0)
    assert f.get("payload", b"") == payload
    if payload and uid is not None:
        assert f["uuid"] == uuid.UUID(str(uid)).bytes
    # The Image's fields are the image's.
    assert (image.base, image.setup_code, image.setup_id) == (base, "%08d" % code, setup_id)
    assert (image.salt, image.verifier, image.payload) == (f["salt"], f["verifier"], payload)
    assert image.uuid == (uuid.UUID(bytes=f["uuid"]) if payload else None)
    assert image.check(given) and image.check(code)
    assert not image.check((code + 1) % 100000000)
    assert "%08d" % code not in repr(image)


def test_a_payload_without_uuid_gets_a_random_version_4_one():
    image = statichex.make_image(0x30000, "12345678", "7QXV", payload=b"ABC")
    assert image.uuid.version == 4
    assert oracle.fields(image.hex, 0x30000)["uuid"] == image.uuid.bytes


def test_generate_is_the_library_on_its_request_text():
    three = statichex.generate("00030000\n12345678\n7QXV\n")
    assert three == ":020000040003F7\n:080000004E61BC003751585657\n:00000001FF\n"
    assert statichex.generate(b"00030000\n12345678\n7QXV\n") == three
    five = statichex.generate("00001000\r\n00000042\r\nAB\r\n" + str(UUID) + "\r\nQUJD\r\n")
    f = oracle.fields(five, 0x1000)
    assert (f["setup_code"], f["payload"], f["uuid"]) == (42, b"ABC", UUID.bytes)
    assert f["verifier"] == oracle.verifier(f["salt"], 42)
    assert statichex.read_image(five).check("000-00-042")


def request(*lines):
    return "".join(line + "\n" for line in lines)


FIVE = ("00030000", "31415926", "7QXV", str(UUID), "QUJD")

# (what, call, result code, line)
REFUSALS = [
    ("base below 0", lambda: statichex.make_image(-1, "31415926", "7QXV"), -2, 1),
    ("base above 32 bits", lambda: statichex.make_image(1 << 32, "31415926", "7QXV"), -2, 1),
    ("image across 64 KiB", lambda: statichex.make_image(0xFD71, "31415926", "7QXV"), -2, 1),
    ("payload across 64 KiB",
     lambda: statichex.make_image(0xF9EE, "31415926", "7QXV", payload=bytes(767)), -2, 1),
    ("code of 9 digits", lambda: statichex.make_image(0, 100000000, "7QXV"), -3, 2),
    ("code of 7 digits", lambda: statichex.make_image(0, "7654321", "7QXV"), -3, 2),
    ("code misplaced hyphen", lambda: statichex.make_image(0, "3141-5926", "7QXV"), -3, 2),
    ("setup ID empty", lambda: statichex.make_image(0, "31415926", ""), -4, 3),
    ("setup ID of 5", lambda: statichex.make_image(0, "31415926", "7QXVW"), -4, 3),
    ("setup ID with a blank", lambda: statichex.make_image(0, "31415926", "A B"), -4, 3),
    ("UUID malformed",
     lambda: statichex.make_image(0, "31415926", "7QXV", uuid="6F2C1D8A3B4E4C5D9E8F0A1B2C3D4E5F"),
     -5, 4),
    ("payload of 768", lambda: statichex.make_image(0, "31415926", "7QXV", payload=bytes(768)), -6, 5),
    ("payload beyond a request",
     lambda: statichex.make_image(0, "31415926", "7QXV", payload=bytes(4000)), -6, 5),
    ("one line", lambda: statichex.generate("00030000\n", as_is=True), -1, 0),
    ("request too long", lambda: statichex.generate("0" * 4096, as_is=True), -1, 0),
    ("no base address", lambda: statichex.generate(request("xyz", "31415926", "7QXV"), as_is=True), -2, 1),
    ("code above 99999999",
     lambda: statichex.generate(request("0", "100000000", "7QXV"), as_is=True), -3, 2),
    ("setup ID of 5 in a request",
     lambda: statichex.generate(request("0", "31415926", "7QXVW"), as_is=True), -4, 3),
    ("15 UUID pairs",
     lambda: statichex.generate(request("0", "31415926", "7QXV", str(UUID)[:-2], "QUJD"), as_is=True),
     -5, 4),
    ("payload not base64",
     lambda: statichex.generate(request(*FIVE[:4], "QU*D"), as_is=True), -6, 5),
    ("label form on line 2", lambda: statichex.generate(request("0", "314-15-926", "7QXV")), -3, 2),
    ("second word on line 3", lambda: statichex.generate(request("0", "31415926", "7Q XV")), -4, 3),
    ("byte order mark", lambda: statichex.generate("\ufeff" + request(*FIVE)), -1, 0),
]


@pytest.mark.parametrize("what, call, code, line", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_raise_request_error_with_the_code(what, call, code, line):
    with pytest.raises(statichex.RequestError) as refused:
        call()
    assert isinstance(refused.value, ValueError)
    assert (refused.value.code, refused.value.line) == (code, line)
    for digits in ("31415926", "314-15-926", "100000000", "7654321"):
        assert digits not in str(refused.value)


def test_refusals_say_what_the_value_is():
    with pytest.raises(statichex.RequestError, match="64 KiB boundary from base address 0x0000FD71"):
        statichex.make_image(0xFD71, "31415926", "7QXV")
    with pytest.raises(statichex.RequestError, match="4096 bytes; at most 4095"):
        statichex.generate("0" * 4096)


def record(address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, 0]) + data
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()


def test_read_image_keeps_what_an_image_holds():
    # The library takes any token as a setup ID; another writer may store
    # any 32-bit code.
    image = statichex.read_image(statichex.generate(b"0\n12345678\n\xe9x\n", as_is=True))
    assert image.setup_id == "\xe9x"
    foreign = ":020000040000FA\n" + record(0, (2000000000).to_bytes(4, "little") + b"AB\0\0") + \
        "\n:00000001FF\n"
    assert statichex.read_image(foreign).setup_code == "2000000000"


def test_the_library_reads_a_label_form_code_otherwise_unless_checked():
    # The check exists because of this: as it stands, line 2 is the code 123.
    hex_text = statichex.generate(request("0", "123-45-678", "7QXV"), as_is=True)
    assert oracle.fields(hex_text, 0)["setup_code"] == 123


@pytest.fixture(scope="module")
def full_image():
    return statichex.make_image(0x30000, "12345678", "7QXV", uuid=UUID, payload=bytes(range(40)))


def damaged(text, line, column, digit):
    lines = text.split("\n")
    lines[line] = lines[line][:column] + digit + lines[line][column + 1:]
    return "\n".join(lines)


def test_read_image_is_make_image_read_back(full_image):
    image = statichex.read_image(full_image.hex)
    assert image == full_image
    assert statichex.read_image(full_image.hex.encode()) == full_image
    three = statichex.read_image(statichex.generate(request("00030000", "12345678", "7QXV")))
    assert (three.salt, three.verifier, three.uuid, three.payload) == (None, None, None, b"")
    with pytest.raises(statichex.ImageError):
        three.check("12345678")


@pytest.mark.parametrize("what, change, line", [
    ("no end-of-file record", lambda t: t[:t.rindex(":00000001FF")], 0),
    ("cut in a record", lambda t: t[:600], 0),
    ("a digit changed", lambda t: damaged(t, 5, 20, "0" if damaged(t, 5, 20, "F") == t else "F"), 6),
    ("a verifier record missing", lambda t: "\n".join(l for i, l in enumerate(t.split("\n")) if i != 9), 0),
    ("data outside the fields",
     lambda t: t.replace(":00000001FF", ":0100800000" + "7F" + "\n:00000001FF"), 0),
    ("empty", lambda t: "", 0),
])
def test_read_image_refuses_truncated_and_corrupted(full_image, what, change, line):
    text = change(full_image.hex)
    with pytest.raises(statichex.ImageError) as refused:
        statichex.read_image(text)
    if line:
        assert refused.value.line == line
    assert isinstance(refused.value, ValueError)


def test_check_recomputes_the_verifier(full_image):
    assert full_image.check("123-45-678")
    assert not full_image.check("123-45-679")
    # A verifier with one bit flipped (its record's checksum made right
    # again) no longer belongs to the right code.
    lines = full_image.hex.split("\n")
    last = bytearray(bytes.fromhex(lines[26][1:]))
    assert last[1:4] == b"\x02\x80\x00"  # the verifier's last record, offset 0x280
    last[-2] ^= 1
    last[-1] = -sum(last[:-1]) & 0xFF
    lines[26] = ":" + last.hex().upper()
    forged = statichex.read_image("\n".join(lines))
    assert forged.verifier[-1] == full_image.verifier[-1] ^ 1
    assert not forged.check("123-45-678")
    with pytest.raises(statichex.RequestError):
        full_image.check("12-345-678")


def test_setup_codes():
    codes = [statichex.new_setup_code() for _ in range(200)]
    assert all(len(c) == 8 and c.isdigit() for c in codes)
    assert len(set(codes)) == len(codes)
    trivial = {"12345678", "87654321"} | {str(d) * 8 for d in range(10)}
    assert not trivial & set(codes)
    for given, label in [(0, "000-00-000"), (99999999, "999-99-999"), (1234567, "012-34-567"),
                         ("01234567", "012-34-567"), ("987-65-432", "987-65-432")]:
        assert statichex.format_setup_code(given) == label
    for bad in ("1234567", "123456789", -1, 100000000, "12-345-678"):
        with pytest.raises(statichex.RequestError):
            statichex.format_setup_code(bad)
    with pytest.raises(TypeError, match=r"format_setup_code\(\) argument 'setup_code'"):
        statichex.format_setup_code(None)


def test_threads_make_distinct_salts():
    images = []
    lock = threading.Lock()

    def make():
        for _ in range(4):
            image = statichex.make_image(0x30000, "12345678", "7QXV")
            with lock:
                images.append(image)

    threads = [threading.Thread(target=make) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({i.salt for i in images}) == 32
    for image in images[:4]:
        f = oracle.fields(image.hex, 0x30000)
        assert f["verifier"] == oracle.verifier(f["salt"], 12345678)


def test_help_shows_the_docstrings():
    assert "RequestError" in statichex.make_image.__doc__
    assert "KeyboardInterrupt" in statichex.run_batch.__doc__


def test_read_back_of_a_flashed_dump():
    image = statichex.make_image(0x1000, "123-45-678", "A", uuid=UUID, payload=bytes(range(17)))
    # The device's flash as a programmer reads it back: a page from 0x100
    # below the base, erased (0xFF) where the image wrote nothing.
    flash = bytearray(b"\xff" * 0x1000)
    for address, byte in oracle.memory(image.hex).items():
        flash[address - 0x1000 + 0x100] = byte
    back = statichex.read_back(flash, 0x1000, dump_start=0xF00)
    assert back == image  # the library's own text of the same fields
    assert back.check("123-45-678") and back.payload == bytes(range(17))
    flash[0x100 + 0x110 + 5] ^= 1  # one bit of the verifier
    assert not statichex.read_back(flash, 0x1000, dump_start=0xF00).check("123-45-678")
    with pytest.raises(statichex.ImageError, match="no static data at 0x00001010"):
        statichex.read_back(flash, 0x1010, dump_start=0xF00)


def _hex_record(address, kind, data):
    raw = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, kind]) + data
    return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper() + "\n"


def test_flash_file_merged_with_a_firmware(tmp_path):
    # 32 bytes of firmware at 0x08000000 and a start address; the static
    # data at 0x08000100.
    app = tmp_path / "app.hex"
    app.write_text(_hex_record(0, 4, b"\x08\x00") + _hex_record(0, 0, bytes(range(16))) +
                   _hex_record(16, 0, bytes(range(16, 32))) +
                   _hex_record(0, 5, b"\x08\x00\x01\x31") + ":00000001FF\n")
    image = statichex.make_image(0x08000100, "314-15-926", "7QXV")
    file = statichex.flash_file(image, firmware=str(app), format="bin")
    assert file[:32] == bytes(range(32)) and file[32:0x100] == b"\xff" * (0x100 - 32)
    assert len(file) == 0x100 + 0x290
    assert statichex.read_back(file, 0x08000100, dump_start=0x08000000) == image
    assert statichex.flash_file(image) == image.hex.encode()
    with pytest.raises(statichex.RequestError, match="overlaps the firmware's data at "
                                                     "0x08000010-0x0800001F"):
        statichex.flash_file(statichex.make_image(0x08000010, "314-15-926", "7QXV"),
                             firmware=str(app))
    with pytest.raises(statichex.RequestError, match="would hold both"):
        statichex.flash_file(image, firmware=str(app), page_size=1024)
