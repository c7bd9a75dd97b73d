"""pack() against tailsum-pack: the same files for the same options, the
same failures (and what they leave) raised as the module's exceptions."""

import errno
import os
import pathlib
import random
import re
import threading
import warnings

import pytest

import tailsum

ADDRESS = 0x08000000


@pytest.fixture
def inputs(run_program, tmp_path):
    """A raw image, and it sealed at ADDRESS as Intel HEX, ELF and S-records
    by the program: inputs of each kind for the cases below."""
    (tmp_path / "raw.bin").write_bytes(random.Random(7).randbytes(300))
    made = run_program("tailsum-pack", "-q", "--address", hex(ADDRESS), "--hex", "in.hex", "--elf", "in.elf",
                       "--srec", "in.srec", "raw.bin", "in.bin")
    assert made.returncode == 0, made.stderr
    return tmp_path


def tree_state(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


# input, the keywords of pack(), the same options for the program
SAME_FILES = [
    ("raw.bin", {}, []),
    ("raw.bin", {"pad_to": 1024, "fill": 0}, ["--pad-to", "1024", "--fill", "0"]),
    ("raw.bin", {"pad_to": 512, "address": 0x1000, "hex": "o.hex", "elf": "o.elf", "srec": "o.srec"},
     ["--pad-to", "512", "--address", "0x1000", "--hex", "o.hex", "--elf", "o.elf", "--srec", "o.srec"]),
    ("in.hex", {"pad_to": 1024, "hex": "o.hex", "elf": "o.elf"}, ["--pad-to", "1024", "--hex", "o.hex", "--elf", "o.elf"]),
    ("in.srec", {"max_size": 4096, "srec": "o.srec"}, ["--max-size", "4096", "--srec", "o.srec"]),
    ("in.elf", {"pad_to": 2048, "hex": "o.hex", "elf": "o.elf"}, ["--pad-to", "2048", "--hex", "o.hex", "--elf", "o.elf"]),
    ("in.elf", {"address": 0x08010000, "relocate": True, "elf": "o.elf"},
     ["--address", "0x08010000", "--relocate", "--elf", "o.elf"]),
    ("in.elf", {"sections": [".image"], "manifest": "o.json"}, ["--section", ".image", "--manifest", "o.json"]),
    ("in.hex", {"input_type": "raw"}, ["--input-type", "raw"]),
]


@pytest.mark.parametrize("source, keywords, options", SAME_FILES)
def test_writes_what_tailsum_pack_writes(inputs, run_program, tmp_path, monkeypatch, capfd, source, keywords,
                                         options):
    by_program = tmp_path / "program"
    by_module = tmp_path / "module"
    for folder in (by_program, by_module):
        folder.mkdir()
    run = run_program("tailsum-pack", *options, "../" + source, "out.bin", cwd=by_program.name)
    assert run.returncode == 0, run.stderr
    monkeypatch.chdir(by_module)
    result = tailsum.pack("../" + source, "out.bin", **keywords)
    assert capfd.readouterr() == ("", "")
    assert tree_state(by_module) == tree_state(by_program)
    sealed = (by_module / "out.bin").read_bytes()
    assert result.size == len(sealed) and result.crc == tailsum.crc32(sealed[:-4])
    assert result.outputs == ["out.bin"] + [keywords[k] for k in ("hex", "elf", "srec", "manifest") if k in keywords]
    line = run.stdout.decode()
    assert f"crc 0x{result.crc:08X}, image {result.image_size} bytes" in line
    assert f"at 0x{result.address:08X}-0x{result.address + result.size - 1:08X}" in line


def test_notes_are_warnings_unless_quiet(inputs, monkeypatch):
    monkeypatch.chdir(inputs)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tailsum.pack("in.bin", "again.bin")  # quiet: no note
    with pytest.warns(UserWarning, match="already a sealed image"):
        tailsum.pack("in.bin", "again.bin", quiet=False)


def corrupt_hex(folder):
    lines = (folder / "in.hex").read_bytes().splitlines(keepends=True)
    lines[2] = lines[2][:-4] + (b"00" if lines[2][-4:-2] != b"00" else b"01") + lines[2][-2:]
    (folder / "bad.hex").write_bytes(b"".join(lines))


def truncate_elf(folder):
    (folder / "bad.elf").write_bytes((folder / "in.elf").read_bytes()[:100])


# the program's options (a file made by setup first), the same keywords,
# the exception, what its message names, and the program's words for the
# options that the message spells as the keywords
FAILURES = [
    (None, ["--pad-to", "100", "raw.bin", "o.bin"], {"pad_to": 100}, tailsum.ImageTooLargeError,
     ["300 bytes", "100 bytes", "pad_to=100"], {"--pad-to 100": "pad_to=100"}),
    (None, ["--max-size", "200", "in.elf", "o.bin"], {"max_size": 200}, tailsum.ImageTooLargeError,
     ["200", "max_size=200"], {"--max-size 200": "max_size=200"}),
    (corrupt_hex, ["bad.hex", "o.bin"], {}, tailsum.FormatError, ["bad.hex:3", "checksum"], {}),
    (truncate_elf, ["bad.elf", "o.bin"], {}, tailsum.FormatError, ["bad.elf"], {}),
    (None, ["--input-type", "elf", "in.hex", "o.bin"], {"input_type": "elf"}, tailsum.FormatError,
     ["in.hex", "an Intel HEX file"], {}),
    (None, ["raw.bin", "raw.bin"], {}, tailsum.SameFileError, ["raw.bin"], {}),
    (None, ["--hex", "o.bin", "raw.bin", "o.bin"], {"hex": "o.bin"}, tailsum.SameFileError, ["o.bin"], {}),
    (None, ["--address", "0x100", "in.elf", "o.bin"], {"address": 0x100}, ValueError, ["relocate=True"],
     {"--address 0x": "address=0x", "--relocate": "relocate=True"}),
    (None, ["--pad-to", "4", "raw.bin", "o.bin"], {"pad_to": 4}, ValueError, ["pad_to=4"],
     {"--pad-to 4": "pad_to=4"}),
    (None, ["--fill", "256", "raw.bin", "o.bin"], {"fill": 256}, ValueError, ["256"],
     {"--fill": "fill", "'256'": "256"}),
    (None, ["--input-type", "bin", "raw.bin", "o.bin"], {"input_type": "bin"}, ValueError, ["bin"],
     {"--input-type": "input_type", "auto, elf, hex, srec or raw": "'auto', 'elf', 'hex', 'srec' or 'raw'"}),
    (None, ["--length-symbol", "size", "raw.bin", "o.bin"], {"length_symbol": "size"}, ValueError, ["size"],
     {"--length-symbol size": "length_symbol='size'"}),
    (None, ["--length-symbol", "size", "in.elf", "o.bin"], {"length_symbol": "size"}, tailsum.FormatError,
     ["in.elf", "find size in (length_symbol)"], {"(--length-symbol)": "(length_symbol)"}),
    (None, ["--section", ".data", "in.elf", "o.bin"], {"sections": [".data"]}, tailsum.FormatError,
     ["no section named .data (the keyword sections)"], {"(--section)": "(the keyword sections)"}),
    (None, ["--pad-to", "2048", "--max-size", "1024", "raw.bin", "o.bin"], {"pad_to": 2048, "max_size": 1024},
     ValueError, ["pad_to=2048", "max_size=1024"], {"--pad-to 2048": "pad_to=2048", "--max-size 1024": "max_size=1024"}),
    (None, ["missing", "o.bin"], {}, FileNotFoundError, [], {}),
    (None, ["raw.bin", "."], {}, IsADirectoryError, [], {}),
]


@pytest.mark.parametrize("setup, options, keywords, error, named, spelt", FAILURES)
def test_failures_leave_what_tailsum_pack_leaves(inputs, run_program, monkeypatch, setup, options, keywords, error,
                                                 named, spelt):
    if setup is not None:
        setup(inputs)
    (inputs / "o.bin").write_bytes(b"an earlier image")
    run = run_program("tailsum-pack", *options)
    assert run.returncode in (1, 2)
    after_program = tree_state(inputs)
    (inputs / "o.bin").write_bytes(b"an earlier image")
    monkeypatch.chdir(inputs)
    with pytest.raises(error) as raised:
        tailsum.pack(options[-2], options[-1], **keywords)
    assert tree_state(inputs) == after_program
    for words in named:
        assert words in str(raised.value)
    if isinstance(raised.value, OSError):
        assert raised.value.errno == {FileNotFoundError: errno.ENOENT, IsADirectoryError: errno.EISDIR}[error]
        assert raised.value.filename == options[-2 if error is FileNotFoundError else -1]
    else:  # the program's own words, its options spelt as the keywords
        assert isinstance(raised.value, (tailsum.Error, ValueError))
        lines = []
        for line in run.stderr.decode().splitlines():
            line = line.removeprefix("tailsum-pack: ").removesuffix("; see tailsum-pack --help")
            for option, keyword in spelt.items():
                line = line.replace(option, keyword)
            lines.append(line)
        assert str(raised.value) in lines
        assert re.search(r"(^|\W)--\w", str(raised.value)) is None, "names an option of the program"


@pytest.mark.parametrize("keywords", [{"pad_to": "1024"}, {"pad_to": 1024.0}, {"fill": True}, {"max_size": b"1"},
                                      {"address": None, "relocate": 1}, {"sections": ".text"},
                                      {"input_type": b"raw"}])
def test_wrong_types_are_type_errors(inputs, monkeypatch, keywords):
    monkeypatch.chdir(inputs)
    with pytest.raises(TypeError):
        tailsum.pack("raw.bin", "o.bin", **keywords)
    assert not (inputs / "o.bin").exists()


def test_paths_as_str_bytes_and_path_like(inputs):
    results = [tailsum.pack(inputs / "raw.bin", inputs / "a.bin"),
               tailsum.pack(str(inputs / "raw.bin"), str(inputs / "b.bin")),
               tailsum.pack(os.fsencode(inputs / "raw.bin"), os.fsencode(inputs / "c.bin"))]
    assert len({(r.size, r.crc, r.address, r.image_size) for r in results}) == 1
    assert (inputs / "a.bin").read_bytes() == (inputs / "c.bin").read_bytes() == (inputs / "in.bin").read_bytes()


def test_packs_from_several_threads_at_once(tmp_path):
    images = [random.Random(i).randbytes(100_000 + i) for i in range(6)]
    for i, data in enumerate(images):
        (tmp_path / f"in{i}").write_bytes(data)
    results = [None] * len(images)

    def pack(i):
        results[i] = tailsum.pack(tmp_path / f"in{i}", tmp_path / f"out{i}", pad_to=1 << 17,
                                  hex=tmp_path / f"out{i}.hex")

    threads = [threading.Thread(target=pack, args=(i,)) for i in range(len(images))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for i, data in enumerate(images):
        slot = data + b"\xff" * ((1 << 17) - 4 - len(data))
        assert (tmp_path / f"out{i}").read_bytes() == tailsum.seal_bytes(slot)
        assert results[i].crc == tailsum.crc32(slot) and results[i].image_size == len(data)


# the output that is the stream, its kind (conftest.StreamOutput), and the
# exception and errno of a run that fails (None: it succeeds)
STREAMS = [
    ("hex", "null", None, None),
    ("output", "null", None, None),
    ("manifest", "null", tailsum.FormatError, None),
    ("hex", "fifo", None, None),
    ("srec", "fifo", tailsum.FormatError, None),
    ("manifest", "log", None, None),
    ("manifest", "log", tailsum.FormatError, None),
    ("output", "pipe", None, None),
    ("hex", "readonly", OSError, errno.EBADF),
    ("elf", "socket", OSError, errno.ENXIO),
]


@pytest.mark.parametrize("role, kind, error, number", STREAMS)
def test_stream_outputs_are_written_in_place(inputs, stream_output, monkeypatch, role, kind, error, number):
    """A device, a FIFO, a socket or one of this process's descriptors gets
    the bytes a file of its name would get, through that descriptor (a log
    keeps its lines), and stays what it was, as does the link to it; a
    failed run writes nothing to it and leaves no other output."""
    monkeypatch.chdir(inputs)
    os.mkdir("stream")
    stream = stream_output(kind, inputs / "stream")
    source = "raw.bin" if error is tailsum.FormatError else "in.elf"
    regular = "o.hex" if role == "output" else "o.bin"  # the other output

    def pack(path):
        if role == "output":
            return tailsum.pack(source, path, input_type="elf", pad_to=4096, hex=regular)
        return tailsum.pack(source, regular, input_type="elf", pad_to=4096, **{role: path})

    # The same run into a file of the stream's name in ref/, beside stream/:
    # what the stream must get, and an earlier output that a failed run
    # removes.
    os.mkdir("ref")
    reference = pathlib.Path("ref", stream.path.name)
    expected, other = b"", None
    if error is not tailsum.FormatError:
        pack(reference)
        expected, other = reference.read_bytes(), pathlib.Path(regular).read_bytes()
    if error is None:
        pack(stream.path)
    else:
        with pytest.raises(error) as raised:
            pack(stream.path)
        if number is not None:
            assert raised.value.errno == number and raised.value.filename == str(stream.path)
    if stream.seen:
        assert stream.written() == (expected if error is None else b"")
    assert stream.changed() == {}
    if error is None:
        assert pathlib.Path(regular).read_bytes() == other
    else:
        assert not pathlib.Path(regular).exists()
