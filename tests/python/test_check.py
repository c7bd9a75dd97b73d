"""check() and diagnose() on bytes against tailsum-check --json on the same
bytes in files: one fixture per cause it names."""

import json
import random
import zlib

import pytest

import tailsum

MASK = 0xFFFFFFFF
BODY = random.Random(3).randbytes(64)


def crc_not_reflected(data, crc=MASK):
    """CRC-32/MPEG-2's register update, bit by bit."""
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = (crc << 1 ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & MASK
    return crc


def crc32c(data):
    crc = MASK
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = crc >> 1 ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ MASK


def words_most_significant_first(data):
    return b"".join(data[i : i + 4][::-1] for i in range(0, len(data), 4))


def le(value):
    return value.to_bytes(4, "little")


def be(value):
    return value.to_bytes(4, "big")


CRC = tailsum.crc32(BODY)
# name -> (bytes, the cause tailsum-check names)
CASES = {
    "sealed": (BODY + le(CRC), None),
    "five-zero-bytes": (bytes(5), None),
    "sealed-twice": (tailsum.seal_bytes(tailsum.seal_bytes(BODY)), "sealed-twice"),
    "byte-order": (BODY + be(CRC), "byte-order"),
    "zlib": (BODY + le(zlib.crc32(BODY)), "crc32-iso-hdlc"),
    "zlib-big-endian": (BODY + be(zlib.crc32(BODY)), "crc32-iso-hdlc"),
    "jamcrc": (BODY + le(zlib.crc32(BODY) ^ MASK), "crc32-jamcrc"),
    "inverted": (BODY + le(CRC ^ MASK), "inverted"),
    "mpeg-2": (BODY + le(crc_not_reflected(BODY)), "crc32-mpeg-2"),
    "mpeg-2-words": (BODY + le(crc_not_reflected(words_most_significant_first(BODY))), "crc32-mpeg-2-words"),
    "bzip2": (BODY + be(crc_not_reflected(BODY) ^ MASK), "crc32-bzip2"),
    "iscsi": (BODY + le(crc32c(BODY)), "crc32-iscsi"),
    "padded-after-seal": (tailsum.seal_bytes(BODY) + b"\xff" * 40, "padded-after-seal"),
    "crc-before-padding": (BODY + bytes(30) + le(CRC), "crc-before-padding"),
    "random": (random.Random(4).randbytes(70), None),
    "four-bytes": (bytes(4), None),
    "two-bytes": (b"ab", None),
    "empty": (b"", None),
}


@pytest.fixture(scope="module")
def program_says(bindir, tmp_path_factory):
    """tailsum-check --json's object for each case, by name."""
    import subprocess

    folder = tmp_path_factory.mktemp("images")
    for name, (data, _) in CASES.items():
        (folder / name).write_bytes(data)
    run = subprocess.run([str(bindir / "tailsum-check"), "--json", *CASES], cwd=folder, capture_output=True)
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    return folder, {line["file"]: line for line in lines}


def hex_or_none(text):
    return None if text is None else int(text, 16)


@pytest.mark.parametrize("name", CASES)
def test_check_says_what_tailsum_check_says(name, program_says):
    data, cause = CASES[name]
    folder, said = program_says
    said = said[name]
    result = tailsum.check(data)
    assert tailsum.check(folder / name) == tailsum.check(str(folder / name)) == result
    diagnosis = said["diagnosis"] or {}
    assert diagnosis.get("code") == cause  # the fixture shows what it is meant to
    assert (result.ok, bool(result)) == (said["status"] == "OK",) * 2
    assert result.size == said["size"] == len(data)
    assert result.trailer == hex_or_none(said["trailer"])
    assert result.crc == hex_or_none(said["crc"])
    assert result.cause == tailsum.diagnose(data) == cause
    if cause is not None:
        assert result.message == diagnosis["message"]
    assert result.details == {k: v for k, v in diagnosis.items() if k not in ("code", "message")}
    assert tailsum.is_sealed(data) == result.ok


def test_message_is_none_only_for_a_sealed_image():
    for name, (data, cause) in CASES.items():
        result = tailsum.check(data)
        assert (result.message is None) == (result.ok and cause is None), name


def test_a_path_that_cannot_be_read_raises_its_os_error(tmp_path):
    for path, error in ((tmp_path / "missing", FileNotFoundError), (tmp_path, IsADirectoryError)):
        with pytest.raises(error) as raised:
            tailsum.check(path)
        assert raised.value.filename == path
    for not_either in (1, None, [b"a"]):
        with pytest.raises(TypeError):
            tailsum.check(not_either)


def test_check_takes_any_buffer():
    data = CASES["padded-after-seal"][0]
    assert tailsum.check(memoryview(bytearray(data))) == tailsum.check(data)
    assert tailsum.check(data).details == {"length": 68, "fill": "0xFF", "fill_length": 40}


@pytest.fixture(scope="module")
def packed_slot(bindir, tmp_path_factory):
    """A 4 KiB slot at 0x08004000 sealed by tailsum-pack, as raw bytes and as HEX."""
    import subprocess

    folder = tmp_path_factory.mktemp("slot")
    (folder / "in.bin").write_bytes(random.Random(7).randbytes(1000))
    subprocess.run([str(bindir / "tailsum-pack"), "-q", "--raw", "--address", "0x08004000", "--pad-to", "0x1000",
                    "--hex", folder / "slot.hex", folder / "in.bin", folder / "slot.sealed"], check=True)
    return folder


# (file, keywords) -> (ok, format, address, size, cause): what tailsum-check
# says with the same options.
OPTION_CASES = [
    ("slot.sealed", {}, (True, "raw", None, 0x1000, None)),
    ("slot.hex", {}, (True, "intel-hex", 0x08004000, 0x1000, None)),
    ("slot.hex", {"raw": True}, (False, "raw", None, None, None)),
    ("readback", {"length": 0x1000}, (True, "raw", None, 0x1000, None)),
    ("readback", {}, (False, "raw", None, 0x1100, "padded-after-seal")),
    ("slot.sealed", {"length": 0x2000}, (False, "raw", None, 0x1000, "shorter-than-length")),
]


@pytest.mark.parametrize("name, keywords, expected", OPTION_CASES)
def test_check_takes_tailsum_checks_options(packed_slot, bindir, name, keywords, expected):
    import subprocess

    (packed_slot / "readback").write_bytes((packed_slot / "slot.sealed").read_bytes() + b"\xff" * 0x100)
    ok, format, address, size, cause = expected
    for target in (packed_slot / name, (packed_slot / name).read_bytes()):
        result = tailsum.check(target, **keywords)
        assert (result.ok, result.format, result.address, result.cause) == (ok, format, address, cause), keywords
        if size is not None:
            assert result.size == size
    options = ["--raw"] * keywords.get("raw", False) + (["--length", str(keywords["length"])] if "length" in keywords else [])
    said = json.loads(subprocess.run([str(bindir / "tailsum-check"), "--json", *options, packed_slot / name],
                                     capture_output=True).stdout)
    result = tailsum.check(packed_slot / name, **keywords)
    assert (said["status"] == "OK", said["format"]) == (result.ok, result.format)
    assert said["size"] == result.size
    assert (said["diagnosis"] or {}).get("code") == result.cause


def test_check_options_are_checked():
    data = tailsum.seal_bytes(b"abc")
    for keywords, error in (({"raw": 1}, TypeError), ({"fill": "0xFF"}, TypeError), ({"fill": 256}, ValueError),
                            ({"length": 1.0}, TypeError), ({"length": -1}, ValueError)):
        with pytest.raises(error):
            tailsum.check(data, **keywords)
