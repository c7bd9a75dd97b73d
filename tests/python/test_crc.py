"""crc32, Crc32, trailer, seal_bytes and is_sealed: the values, the buffers
they take, the arguments they refuse; the import under TAILSUM_CRC."""

import array
import mmap
import os
import pathlib
import platform
import random
import subprocess
import sys
import threading
import time
import zlib

import pytest

import tailsum

MASK = 0xFFFFFFFF
SAMPLE = random.Random(7).randbytes(3001)


def crc_by_zlib(data, value=0):
    """This CRC from zlib's: the same register update, with the register
    inverted on the way in and out."""
    return ~zlib.crc32(data, ~value & MASK) & MASK


def test_check_value_and_a_known_trailer():
    assert tailsum.crc32(b"123456789") == 0x2DFD2D88
    assert tailsum.trailer(b"abc") == bytes.fromhex("d09865ca")
    assert tailsum.crc32(b"") == 0
    assert tailsum.crc32(b"", 0x1234) == 0x1234


@pytest.mark.parametrize("length", [1, 15, 16, 63, 64, 65, 255, 4096, 70000, 3001])
@pytest.mark.parametrize("value", [0, 1, 0xFFFFFFFF, 0x89ABCDEF])
def test_matches_zlib_register_update(length, value):
    data = SAMPLE[:length] if length <= len(SAMPLE) else random.Random(length).randbytes(length)
    assert tailsum.crc32(data, value) == crc_by_zlib(data, value)


@pytest.mark.parametrize("cut", [0, 1, 7, 64, 1500, 3000, 3001])
def test_chains_like_zlib(cut):
    a, b = SAMPLE[:cut], SAMPLE[cut:]
    assert tailsum.crc32(b, tailsum.crc32(a)) == tailsum.crc32(a + b)
    assert tailsum.crc32(b, value=tailsum.crc32(a)) == tailsum.crc32(SAMPLE)


def buffers_of(data):
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    return [
        data,
        bytearray(data),
        memoryview(data),
        memoryview(b"xx" + data + b"yy")[2:-2],
        mapped,
        array.array("B", data),
        array.array("I", data[: len(data) // 4 * 4]),
    ]


def test_every_buffer_gives_the_crc_of_its_bytes():
    for buffer in buffers_of(SAMPLE[:1024]):
        expected = crc_by_zlib(bytes(buffer))
        assert tailsum.crc32(buffer) == expected, type(buffer)
        assert tailsum.trailer(buffer) == expected.to_bytes(4, "little")
        assert tailsum.Crc32(buffer).value == expected
        assert tailsum.seal_bytes(buffer) == bytes(buffer) + expected.to_bytes(4, "little")


@pytest.mark.parametrize("not_bytes", ["text", "", 123, None, [1, 2], 1.5])
@pytest.mark.parametrize(
    "function",
    [tailsum.crc32, tailsum.trailer, tailsum.seal_bytes, tailsum.is_sealed, tailsum.diagnose,
     tailsum.Crc32, lambda data: tailsum.Crc32().update(data)],
)
def test_what_is_not_a_buffer_is_a_type_error(function, not_bytes):
    with pytest.raises(TypeError):
        function(not_bytes)


@pytest.mark.parametrize("value", [-1, 2**32, 2**64, -(2**63)])
def test_a_register_out_of_range_is_refused(value):
    with pytest.raises((ValueError, OverflowError)):
        tailsum.crc32(b"abc", value)


@pytest.mark.parametrize("value", [1.0, "0", b"\0", None])
def test_a_register_that_is_no_int_is_a_type_error(value):
    with pytest.raises(TypeError):
        tailsum.crc32(b"abc", value)


def test_arguments():
    assert tailsum.crc32(data=b"abc", value=5) == tailsum.crc32(b"abc", 5)
    for call in (lambda: tailsum.crc32(), lambda: tailsum.crc32(b"a", 1, 2),
                 lambda: tailsum.crc32(b"a", crc=1), lambda: tailsum.crc32(b"a", data=b"b")):
        with pytest.raises(TypeError):
            call()


def test_crc32_object_is_hashlib_like():
    h = tailsum.Crc32(SAMPLE[:100])
    for at in range(100, len(SAMPLE), 700):
        h.update(SAMPLE[at : at + 700])
    crc = tailsum.crc32(SAMPLE)
    assert h.value == crc
    assert h.digest() == tailsum.trailer(SAMPLE)
    assert h.hexdigest() == h.digest().hex() == crc.to_bytes(4, "little").hex()
    assert (h.name, h.digest_size) == ("tailsum-crc32", 4)
    copy = h.copy()
    copy.update(b"more")
    assert (h.value, copy.value) == (crc, tailsum.crc32(b"more", crc))
    assert tailsum.Crc32().value == 0 and tailsum.Crc32().digest() == bytes(4)


def test_sealed_bytes_check_and_what_breaks_them():
    sealed = tailsum.seal_bytes(SAMPLE)
    assert sealed[:-4] == SAMPLE and tailsum.is_sealed(sealed) and tailsum.crc32(sealed) == 0
    for at in (0, 1500, len(sealed) - 1):
        broken = bytearray(sealed)
        broken[at] ^= 0x10
        assert not tailsum.is_sealed(broken)
    # The shortest sealed image has one byte: four zero bytes have a CRC of 0
    # but are no image.
    assert tailsum.is_sealed(tailsum.seal_bytes(b"\0"))
    assert not tailsum.is_sealed(bytes(4)) and not tailsum.is_sealed(b"")
    with pytest.raises(tailsum.Error):
        tailsum.seal_bytes(b"")


def test_buffers_above_2_gib_are_fed_whole():
    # Pages of an anonymous mapping that are only read all map the one zero
    # page: the buffer costs no memory.
    length = (2 << 30) + 4096 + 5
    with mmap.mmap(-1, length) as mapped:
        whole = tailsum.crc32(mapped, 1)
        view = memoryview(mapped)
        piece = 1 << 30
        chained = 1
        for at in range(0, length, piece):
            chained = tailsum.crc32(view[at : at + piece], chained)
        view.release()
    assert whole == chained
    assert whole != 1


def test_a_large_crc_lets_other_threads_run():
    with mmap.mmap(-1, 512 << 20) as mapped:
        window = []

        def work():
            start = time.perf_counter()
            tailsum.crc32(mapped)
            window.extend((start, time.perf_counter()))

        ticks = []
        worker = threading.Thread(target=work)
        worker.start()
        while worker.is_alive():
            ticks.append(time.perf_counter())
        worker.join()
    # With the GIL held, this thread could run only for a switch interval
    # before the call and one after it, inside the window: not in its middle.
    start, end = window
    quarter = (end - start) / 4
    assert quarter > sys.getswitchinterval()
    assert any(start + quarter < tick < end - quarter for tick in ticks)


def test_seal_bytes_writes_what_tailsum_writes(run_program, tmp_path):
    for data in (b"x", b"abc", SAMPLE, random.Random(1).randbytes(200000)):
        (tmp_path / "image").write_bytes(data)
        assert run_program("tailsum", "image", "sealed").returncode == 1
        assert tailsum.seal_bytes(data) == (tmp_path / "sealed").read_bytes()
    (tmp_path / "empty").write_bytes(b"")
    assert run_program("tailsum", "empty", "sealed").returncode == 255


def import_tailsum_with(crc):
    """A fresh interpreter importing the tailsum under test with TAILSUM_CRC=crc."""
    root = pathlib.Path(tailsum.__file__).resolve().parent.parent
    env = dict(os.environ, TAILSUM_CRC=crc,
               PYTHONPATH=os.pathsep.join(filter(None, [str(root), os.environ.get("PYTHONPATH")])))
    code = "import tailsum, tailsum._tailsum as m; print(m.crc32_implementation, tailsum.crc32(b'123456789'))"
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


# An unknown name, and one of another architecture's implementations.
REFUSED = ["no_such_crc", "pclmul" if platform.machine().lower() in ("aarch64", "arm64") else "arm64_pmull"]


@pytest.mark.parametrize("crc", REFUSED)
def test_a_refused_tailsum_crc_fails_the_import(crc):
    run = import_tailsum_with(crc)
    assert run.returncode != 0 and run.stdout == ""
    assert run.stderr.splitlines()[-1].startswith(
        f"ImportError: TAILSUM_CRC={crc}: not a CRC-32 implementation that this processor runs; it runs: table slicing")


@pytest.mark.parametrize("crc", REFUSED)
def test_the_import_error_says_what_the_programs_say(bindir, crc):
    said = subprocess.run([str(bindir / "tailsum-check"), "-"], input=b"", capture_output=True,
                          env=dict(os.environ, TAILSUM_CRC=crc))
    assert said.returncode == 2
    words = said.stderr.decode().removeprefix("tailsum-check: ").rstrip("\n")
    assert import_tailsum_with(crc).stderr.splitlines()[-1] == "ImportError: " + words


def test_a_tailsum_crc_that_runs_is_taken():
    run = import_tailsum_with("slicing")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["slicing", str(0x2DFD2D88)]
