"""The package's stubs under Debian's mypy --strict: correct use passes,
each misuse fails."""

import subprocess
import sys
import textwrap

import pytest

MYPY = ["/usr/bin/python3", "-m", "mypy"]

CORRECT_USE = """
    import array
    import mmap
    import pathlib
    import tailsum

    value: int = tailsum.crc32(b"abc")
    value = tailsum.crc32(bytearray(b"def"), value)
    value = tailsum.crc32(memoryview(b"ghi"), value=value)
    value = tailsum.crc32(array.array("I", [1, 2]))
    with mmap.mmap(-1, 16) as mapped:
        sealed: bool = tailsum.is_sealed(mapped)
    trailer: bytes = tailsum.trailer(b"abc")
    image: bytes = tailsum.seal_bytes(b"abc")
    cause: str | None = tailsum.diagnose(image)
    h = tailsum.Crc32(b"a")
    h.update(b"b")
    copy: tailsum.Crc32 = h.copy()
    digest: bytes = h.digest()
    text: str = h.hexdigest() + h.name + tailsum.__version__
    size: int = h.digest_size + h.value
    result = tailsum.check(image)
    from_file: tailsum.CheckResult = tailsum.check(pathlib.Path("image.sealed")) or tailsum.check("a.bin")
    ok: bool = result.ok and bool(result)
    crc: int | None = result.crc
    length: int = result.size
    details: dict[str, object] = dict(result.details)
    message: str | None = result.message
    try:
        tailsum.seal_bytes(b"")
    except tailsum.Error as error:
        problem: Exception = error
    sealed_crc: int = tailsum.seal("image.bin", pathlib.Path("image.sealed")) + tailsum.seal(b"a", b"b")
    errors: list[type[ValueError]] = [tailsum.ImageTooLargeError, tailsum.FormatError]
    same: type[tailsum.Error] = tailsum.SameFileError
    packed: tailsum.PackResult = tailsum.pack("app.elf", pathlib.Path("app.bin"), pad_to=0x40000, hex="app.hex",
                                              elf=b"app.sealed.elf", address=0x08000000, sections=[".text"],
                                              input_type="elf", quiet=False, manifest="app.json")
    figures: int = packed.size + packed.address + packed.crc + packed.image_size
    slot: tailsum.CheckResult = tailsum.check_remote("localhost:3333", 0x08000000, 0x10000,
                                                     expect=pathlib.Path("app.hex"), timeout=2.5, fill=0)
    serial = tailsum.check_remote(pathlib.Path("/dev/ttyACM0"), 0, 1024, timeout=10)
    differs: int | None = slot.first_difference or serial.crc32_mpeg2
    written = packed.outputs[0]
"""

MISUSES = [
    'tailsum.crc32("text")',
    "tailsum.crc32(b'a', 'b')",
    "tailsum.crc32([1, 2])",
    "x: str = tailsum.crc32(b'a')",
    "tailsum.trailer('text')",
    "tailsum.Crc32().update('text')",
    "x: int = tailsum.Crc32().digest()",
    "tailsum.check(1)",
    "x: int = tailsum.check(b'a').cause",
    "tailsum.seal(1, 'dest')",
    "x: str = tailsum.seal('src', 'dest')",
    "tailsum.pack('in', 'out', pad_to='0x1000')",
    "tailsum.pack('in', 'out', input_type='bin')",
    "tailsum.pack('in', 'out', 0x1000)",
    "x: str = tailsum.pack('in', 'out').crc",
    "tailsum.check_remote('localhost:3333', '0x08000000', 16)",
    "tailsum.check_remote('localhost:3333', 0, 16, timeout='1')",
    "tailsum.check_remote('localhost:3333', 0, 16, 'app.hex')",
    "x: str = tailsum.check_remote('localhost:3333', 0, 16).first_difference",
]


def mypy(tmp_path, source):
    (tmp_path / "use.py").write_text(textwrap.dedent(source))
    return subprocess.run(
        [*MYPY, "--strict", "--python-executable", sys.executable, "--cache-dir", str(tmp_path / "cache"),
         str(tmp_path / "use.py")],
        capture_output=True, text=True,
    )


@pytest.fixture(scope="module", autouse=True)
def mypy_installed():
    if subprocess.run([*MYPY, "--version"], capture_output=True).returncode != 0:
        pytest.skip("Debian's mypy (python3-mypy) is not installed")


def test_correct_use_passes(tmp_path):
    run = mypy(tmp_path, CORRECT_USE)
    assert run.returncode == 0, run.stdout + run.stderr


def test_each_misuse_fails(tmp_path):
    # One misuse a line, after the import: each line must have its error.
    run = mypy(tmp_path, "import tailsum\n" + "\n".join(MISUSES) + "\n")
    assert run.returncode == 1, run.stdout + run.stderr
    for line, misuse in enumerate(MISUSES, start=2):
        assert f"use.py:{line}: error:" in run.stdout, misuse
