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
    return folder, {line["file"]: line for line in lines}, said_on_standard_error(run.stderr)


def said_on_standard_error(stderr):
    """tailsum-check's line about each file on standard error, by name,
    without the program's name and the file's."""
    said = {}
    for line in stderr.decode().splitlines():
        name, _, text = line.removeprefix("tailsum-check: ").partition(": ")
        said[name] = text
    return said


def line_of(result):
    """The line that tailsum-check prints of a result: its message, then its
    code in parentheses."""
    return result.message if result.cause is None else f"{result.message} ({result.cause})"


def hex_or_none(text):
    return None if text is None else int(text, 16)


@pytest.mark.parametrize("name", CASES)
def test_check_says_what_tailsum_check_says(name, program_says):
    data, cause = CASES[name]
    folder, said, lines = program_says
    said = said[name]
    result = tailsum.check(data)
    assert tailsum.check(folder / name) == tailsum.check(str(folder / name)) == result
    diagnosis = said["diagnosis"] or {}
    assert diagnosis.get("code") == cause  # the fixture shows what it is meant to
    assert (result.ok, bool(result)) == (said["status"] == "OK",) * 2
    assert result.size == said["size"] == len(data)
    assert result.trailer == hex_or_none(said["trailer"])
    assert result.crc == hex_or_none(said["crc"])
    assert result.crc32_mpeg2 == hex_or_none(said["crc32_mpeg2"]) == crc_not_reflected(data)
    assert result.cause == tailsum.diagnose(data) == cause
    if cause is not None:
        assert result.message == diagnosis["message"]
    assert result.details == {k: v for k, v in diagnosis.items() if k not in ("code", "message")}
    assert tailsum.is_sealed(data) == result.ok
    # The words that tailsum-check prints, a failure that no cause explains
    # included.
    assert lines.get(name) == (None if result.message is None else line_of(result))
    assert result.checks_with_fill is None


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


def intel_hex(pieces):
    """Intel HEX of (address, bytes) pieces below 64 KiB, 16 bytes a record."""
    def record(kind, offset, data):
        raw = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + data
        return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper() + "\n"

    return "".join(record(0, address + at, data[at : at + 16]) for address, data in pieces
                   for at in range(0, len(data), 16)) + record(1, 0, b"")


def dfu_suffix_with_a_bad_crc(data):
    """A DFU suffix after data as dfu-suffix adds it, its CRC one off."""
    data += bytes.fromhex("0001 11df 8304 0001") + b"UFD\x10"
    return data + le((zlib.crc32(data) ^ MASK ^ 1) & MASK)


@pytest.fixture(scope="module")
def packed_slot(bindir, tmp_path_factory):
    """A 4 KiB slot at 0x08004000 sealed by tailsum-pack, as raw bytes and as
    HEX; that HEX's own bytes sealed by tailsum; a HEX of an image of gaps 0x00
    sealed so; the slot read back before 16 bytes that read as a DFU suffix."""
    import subprocess

    folder = tmp_path_factory.mktemp("slot")
    (folder / "in.bin").write_bytes(random.Random(7).randbytes(1000))
    subprocess.run([str(bindir / "tailsum-pack"), "-q", "--raw", "--address", "0x08004000", "--pad-to", "0x1000",
                    "--hex", folder / "slot.hex", folder / "in.bin", folder / "slot.sealed"], check=True)
    (folder / "unsealed.hex").write_text(intel_hex([(0x1000, (folder / "in.bin").read_bytes())]))
    subprocess.run([str(bindir / "tailsum"), folder / "unsealed.hex", folder / "sealed-as-raw.hex"],
                   capture_output=True)
    gapped = tailsum.seal_bytes(BODY[:8] + bytes(24) + BODY[8:16])
    (folder / "gapped.hex").write_text(intel_hex([(0x100, gapped[:8]), (0x120, gapped[32:])]))
    (folder / "before-suffix").write_bytes(
        dfu_suffix_with_a_bad_crc((folder / "slot.sealed").read_bytes() + b"\xff" * 0x100))
    return folder


# (file, keywords) -> (ok, format, address, size, cause, checks_with_fill):
# what tailsum-check says with the same options.
OPTION_CASES = [
    ("slot.sealed", {}, (True, "raw", None, 0x1000, None, None)),
    ("slot.hex", {}, (True, "intel-hex", 0x08004000, 0x1000, None, None)),
    ("slot.hex", {"raw": True}, (False, "raw", None, None, None, None)),
    ("readback", {"length": 0x1000}, (True, "raw", None, 0x1000, None, None)),
    ("readback", {}, (False, "raw", None, 0x1100, "padded-after-seal", None)),
    ("slot.sealed", {"length": 0x2000}, (False, "raw", None, 0x1000, "shorter-than-length", None)),
    ("sealed-as-raw.hex", {}, (False, "intel-hex", 0x1000, 1000, "sealed-as-raw", None)),
    ("sealed-as-raw.hex", {"raw": True}, (True, "raw", None, None, None, None)),
    ("gapped.hex", {}, (False, "intel-hex", 0x100, 0x2C, None, 0x00)),
    ("gapped.hex", {"fill": 0}, (True, "intel-hex", 0x100, 0x2C, None, None)),
    ("before-suffix", {"length": 0x1000}, (True, "raw", None, 0x1000, None, None)),
]


@pytest.mark.parametrize("name, keywords, expected", OPTION_CASES)
def test_check_takes_tailsum_checks_options(packed_slot, bindir, name, keywords, expected):
    import subprocess

    (packed_slot / "readback").write_bytes((packed_slot / "slot.sealed").read_bytes() + b"\xff" * 0x100)
    ok, format, address, size, cause, checks_with_fill = expected
    for target in (packed_slot / name, (packed_slot / name).read_bytes()):
        result = tailsum.check(target, **keywords)
        assert (result.ok, result.format, result.address, result.cause, result.checks_with_fill) == (
            ok, format, address, cause, checks_with_fill), keywords
        if size is not None:
            assert result.size == size
    options = (["--raw"] * keywords.get("raw", False) + [f"--{k}={keywords[k]}" for k in ("fill", "length")
                                                          if k in keywords])
    run = subprocess.run([str(bindir / "tailsum-check"), "--json", *options, name], cwd=packed_slot,
                         capture_output=True)
    said = json.loads(run.stdout)
    result = tailsum.check(packed_slot / name, **keywords)
    assert (said["status"] == "OK", said["format"]) == (result.ok, result.format)
    assert said["size"] == result.size
    assert (said["diagnosis"] or {}).get("code") == result.cause
    assert said.get("checks_with_fill") == (None if checks_with_fill is None else f"0x{checks_with_fill:02X}")
    assert said_on_standard_error(run.stderr).get(name) == (None if result.message is None else line_of(result))


def test_check_options_are_checked():
    data = tailsum.seal_bytes(b"abc")
    for keywords, error in (({"raw": 1}, TypeError), ({"fill": "0xFF"}, TypeError), ({"fill": 256}, ValueError),
                            ({"length": 1.0}, TypeError), ({"length": -1}, ValueError)):
        with pytest.raises(error):
            tailsum.check(data, **keywords)


def hex_record(kind, offset, data):
    raw = bytes([len(data), offset >> 8 & 0xFF, offset & 0xFF, kind]) + data
    return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper() + "\n"


def test_sparse_images_cost_no_memory_and_a_failed_allocation_raises_memory_error(tmp_path):
    """A sealed HEX of 1 GiB with 48 bytes of data checks under a limit of
    300 MB of address space, as bytes and as a file; a file that must be
    read whole beyond the limit raises MemoryError."""
    import subprocess
    import sys
    first, last = bytes(range(16)), bytes(range(28))
    far = (1 << 30) - 32
    block = b"\xff" * (1 << 20)
    register = tailsum.crc32(first)
    for left in range(far - len(first), 0, -len(block)):
        register = tailsum.crc32(block[:min(left, len(block))], register)
    register = tailsum.crc32(last, register)
    tail = last + register.to_bytes(4, "little")
    text = (hex_record(0, 0, first) + hex_record(4, 0, bytes([far >> 24, far >> 16 & 0xFF])) +
            hex_record(0, far & 0xFFFF, tail) + hex_record(1, 0, b""))
    (tmp_path / "sparse.hex").write_text(text)
    with open(tmp_path / "big.hex", "wb") as big:
        big.write(b":0400000001020304F2\n")
        big.truncate(512 << 20)
    script = (
        "import resource, sys, tailsum\n"
        "resource.setrlimit(resource.RLIMIT_AS, (300 << 20, 300 << 20))\n"
        "text = open(sys.argv[1], 'rb').read()\n"
        "assert tailsum.check(text).ok and tailsum.check(sys.argv[1]).ok\n"
        "assert not tailsum.check(text, fill=0).ok\n"
        "try:\n"
        "    tailsum.check(sys.argv[2])\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n")
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path / "sparse.hex"), str(tmp_path / "big.hex")],
                         capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "MemoryError\n", "")
