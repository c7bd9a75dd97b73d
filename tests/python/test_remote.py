"""check_remote() against the fake GDB server of tests/remote/, which each
test starts with its faults and stops: the CheckResult that tailsum-check
--remote --json describes, --expect's comparison by qCRC and by a read,
and what it raises for a target it cannot reach, a server that fails and
a file it cannot read; the GIL released while it waits."""

import json
import pathlib
import socket
import subprocess
import threading
import zlib

import pytest

import tailsum

SERVER = pathlib.Path(__file__).resolve().parents[1] / "remote" / "fake_gdb_server.py"
PYTHON = "/usr/bin/python3"
BASE = 0x08000000


MIRRORED = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))


def crc_not_reflected(data):
    """CRC-32/MPEG-2 from 0xFFFFFFFF, as qCRC answers it: zlib's reflected
    register over the bytes with their bits mirrored, mirrored back."""
    reflected = zlib.crc32(data.translate(MIRRORED)) ^ 0xFFFFFFFF
    return int(f"{reflected:032b}"[::-1], 2)


SLOT = tailsum.seal_bytes(bytes(range(256)) * 255 + bytes(252))  # 64 KiB


@pytest.fixture
def server(tmp_path):
    """server(*flags, memory=SLOT) -> the target of a fake server serving
    memory at BASE with those faults; stopped after the test."""
    if not SERVER.is_file() or not pathlib.Path(PYTHON).exists():
        pytest.skip("needs tests/remote/fake_gdb_server.py and Debian's python3")
    started = []

    def start(*flags, memory=SLOT):
        (tmp_path / "memory.bin").write_bytes(memory)
        process = subprocess.Popen([PYTHON, str(SERVER), "--memory", str(tmp_path / "memory.bin"), "--base",
                                    str(BASE), "--log", str(tmp_path / "server.log"), *flags],
                                   stdout=subprocess.PIPE, text=True)
        started.append(process)
        return "127.0.0.1:" + process.stdout.readline().split()[1]

    yield start
    for process in started:
        process.terminate()
        process.wait()
        process.stdout.close()


def bytes_read(tmp_path):
    """The bytes that m requests asked for, from the server's log."""
    lines = (tmp_path / "server.log").read_text().splitlines()
    return sum(int(line.split(",")[1], 16) for line in lines if line.startswith("m"))


def test_a_sealed_slot_as_tailsum_check_says_it(server, bindir):
    target = server("--connections", "2")
    result = tailsum.check_remote(target, BASE, len(SLOT))
    run = subprocess.run([str(bindir / "tailsum-check"), "--json", "--remote", target, "--address", hex(BASE),
                          "--length", str(len(SLOT))], capture_output=True)
    said = json.loads(run.stdout)
    assert run.returncode == 0 and said["status"] == "OK" and result.ok and bool(result)
    assert result.size == said["size"] == len(SLOT)
    assert result.address == int(said["address"], 16) == BASE
    assert result.format == said["format"] == "raw"
    assert result.trailer == result.crc == int(said["trailer"], 16) == tailsum.crc32(SLOT[:-4])
    assert result.crc32_mpeg2 == int(said["crc32_mpeg2"], 16) == crc_not_reflected(SLOT)
    assert (result.cause, result.message, result.first_difference) == (None, None, None)


def test_a_slot_with_an_erased_trailer_names_its_cause(server):
    erased = SLOT[:-4] + b"\xff" * 4
    result = tailsum.check_remote(server(memory=erased), BASE, len(erased))
    assert not result.ok and result.cause == "trailer-erased" and result.details == {"length": len(SLOT) - 4}


def test_expect_by_qcrc_after_a_sample_then_by_a_read(server, tmp_path):
    image = tailsum.seal_bytes((bytes(range(7, 256)) * 16846)[: (4 << 20) - 4])  # 4 MiB
    (tmp_path / "image.bin").write_bytes(image)
    result = tailsum.check_remote(server(memory=image), BASE, len(image), expect=tmp_path / "image.bin")
    assert result.ok and result.first_difference is None
    assert bytes_read(tmp_path) == 4096
    assert result.crc32_mpeg2 == crc_not_reflected(image)
    # A lying qCRC is never trusted: the slot is read.
    (tmp_path / "slot.bin").write_bytes(SLOT)
    result = tailsum.check_remote(server("--crc", "wrong"), BASE, len(SLOT), expect=str(tmp_path / "slot.bin"))
    assert result.ok and bytes_read(tmp_path) == len(SLOT) + 4096


def test_expect_of_another_image_names_the_first_difference(server, tmp_path):
    other = bytearray(SLOT)
    other[0x1234] ^= 0x01
    (tmp_path / "other.bin").write_bytes(other)
    result = tailsum.check_remote(server(), BASE, len(SLOT), expect=tmp_path / "other.bin", fill=0x00)
    assert not result.ok and result.cause is None
    assert result.first_difference == BASE + 0x1234
    assert "0x08001234" in result.message and str(tmp_path / "other.bin") in result.message


def test_an_unreachable_target_raises_its_os_error():
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        target = "127.0.0.1:%d" % free.getsockname()[1]
    with pytest.raises(ConnectionRefusedError) as raised:
        tailsum.check_remote(target, BASE, 16)
    assert raised.value.errno and raised.value.strerror and raised.value.filename == target


@pytest.mark.parametrize("flags, timeout, words", [
    (["--error-at", hex(BASE + 0x8000)], 10.0, "E01 to the read of 2048 bytes at 0x08008000"),
    (["--close-at", hex(BASE + 0x8000)], 10.0, "closed the connection during the read of 2048 bytes at 0x08008000"),
    (["--silent-at", hex(BASE + 0x8000)], 0.5, "did not answer the read of 2048 bytes at 0x08008000 within 0.5 s (timeout=)"),
], ids=["E01", "closed", "silent"])
def test_a_server_that_fails_raises_tailsum_error(server, flags, timeout, words):
    with pytest.raises(tailsum.Error) as raised:
        tailsum.check_remote(server(*flags), BASE, len(SLOT), timeout=timeout)
    assert words in str(raised.value)


def test_an_expected_file_that_cannot_be_read(server, tmp_path):
    target = server()
    with pytest.raises(FileNotFoundError) as raised:
        tailsum.check_remote(target, BASE, len(SLOT), expect=tmp_path / "missing.bin")
    assert raised.value.filename == tmp_path / "missing.bin"
    (tmp_path / "cut.hex").write_text(":1000000001")
    with pytest.raises(tailsum.FormatError):
        tailsum.check_remote(target, BASE, len(SLOT), expect=tmp_path / "cut.hex")


@pytest.mark.parametrize("arguments, keywords, error", [
    (("127.0.0.1:0", BASE, 16), {}, ValueError),
    (("127.0.0.1:1", -1, 16), {}, ValueError),
    (("127.0.0.1:1", BASE, 0), {}, ValueError),
    (("127.0.0.1:1", 0xFFFFFFFFFFFFFFF0, 0x11), {}, ValueError),
    (("127.0.0.1:1", "0", 16), {}, TypeError),
    (("127.0.0.1:1", BASE, 16), {"timeout": 0}, ValueError),
    (("127.0.0.1:1", BASE, 16), {"timeout": "1"}, TypeError),
    (("127.0.0.1:1", BASE, 16), {"fill": 256}, ValueError),
    ((1, BASE, 16), {}, TypeError),
], ids=["port 0", "negative address", "no bytes", "past 2**64", "address str", "timeout 0", "timeout str",
        "fill 256", "target int"])
def test_arguments_refused_before_connecting(arguments, keywords, error):
    with pytest.raises(error):
        tailsum.check_remote(*arguments, **keywords)


def test_the_gil_is_released_while_it_waits(server):
    target = server("--silent-at", hex(BASE))
    failed = []
    waiting = threading.Thread(target=lambda: failed.append(pytest.raises(tailsum.Error, tailsum.check_remote,
                                                                          target, BASE, 16, timeout=1.0)))
    waiting.start()
    counted = 0
    while waiting.is_alive():
        counted += 1
    waiting.join()
    assert failed and counted > 1000
