"""seal(src, dest) against tailsum SRC DEST: the same files, the same
failures, raised as the exceptions the module promises."""

import errno
import os
import pathlib
import random
import threading

import pytest

import tailsum


def tree_state(folder):
    """Every file under folder, by its relative name: its bytes, or the
    target of a link."""
    state = {}
    for path in sorted(folder.rglob("*")):
        name = str(path.relative_to(folder))
        state[name] = ("link", os.readlink(path)) if path.is_symlink() else (
            ("folder",) if path.is_dir() else path.read_bytes())
    return state


def make_tree(folder):
    folder.mkdir()
    (folder / "image").write_bytes(b"firmware")
    (folder / "empty").write_bytes(b"")
    (folder / "old").write_bytes(b"an older image")
    (folder / "sub").mkdir()
    os.symlink("image", folder / "link")
    os.link(folder / "image", folder / "hard")
    return folder


# src, dest, the exception, its errno (None for the module's own errors)
FAILURES = [
    ("image", "image", tailsum.SameFileError, None),
    ("image", "link", tailsum.SameFileError, None),
    ("image", "hard", tailsum.SameFileError, None),
    ("image", "sub/../image", tailsum.SameFileError, None),
    ("missing", "out", FileNotFoundError, errno.ENOENT),
    ("image", "no/folder/out", FileNotFoundError, errno.ENOENT),
    ("sub", "out", IsADirectoryError, errno.EISDIR),
    ("image", "sub", IsADirectoryError, errno.EISDIR),
    ("empty", "old", tailsum.Error, None),
]


@pytest.mark.parametrize("src, dest, error, number", FAILURES)
def test_failures_leave_what_tailsum_leaves(run_program, tmp_path, src, dest, error, number):
    by_program = make_tree(tmp_path / "program")
    run = run_program("tailsum", by_program / src, by_program / dest)
    assert run.returncode == 255
    by_module = make_tree(tmp_path / "module")
    with pytest.raises(error) as raised:
        tailsum.seal(by_module / src, by_module / dest)
    assert isinstance(raised.value, (tailsum.Error, OSError))
    if number is not None:
        assert raised.value.errno == number
        assert raised.value.filename in (by_module / src, by_module / dest)
    assert tree_state(by_module) == tree_state(by_program)


@pytest.mark.parametrize("size", [1, 3, 4096, 1 << 20])
def test_seals_what_tailsum_seals(run_program, tmp_path, size, capfd):
    data = random.Random(size).randbytes(size)
    (tmp_path / "image").write_bytes(data)
    assert run_program("tailsum", "image", "by_program").returncode == 1
    (tmp_path / "old").write_bytes(b"x" * 5000)  # replaced, not appended to
    for dest in ("by_module", "old"):
        assert tailsum.seal(tmp_path / "image", tmp_path / dest) == tailsum.crc32(data)
        assert (tmp_path / dest).read_bytes() == (tmp_path / "by_program").read_bytes()
    assert capfd.readouterr() == ("", "")


def test_paths_as_str_bytes_and_path_like(tmp_path):
    (tmp_path / "image").write_bytes(b"abc")
    for src, dest in ((str(tmp_path / "image"), str(tmp_path / "a")),
                      (os.fsencode(tmp_path / "image"), os.fsencode(tmp_path / "b")),
                      (tmp_path / "image", pathlib.PurePath(tmp_path / "c"))):
        assert tailsum.seal(src, dest) == 0xCA6598D0
    assert {p.name for p in tmp_path.iterdir()} == {"image", "a", "b", "c"}
    for bad in (1, None, b"a\0b"):
        with pytest.raises((TypeError, ValueError)):
            tailsum.seal(bad, tmp_path / "d")


def test_seals_from_several_threads_at_once(tmp_path):
    images = [random.Random(i).randbytes(1 << 20 | i) for i in range(8)]
    for i, data in enumerate(images):
        (tmp_path / f"in{i}").write_bytes(data)
    crcs = [None] * len(images)

    def seal(i):
        crcs[i] = tailsum.seal(tmp_path / f"in{i}", tmp_path / f"out{i}")

    threads = [threading.Thread(target=seal, args=(i,)) for i in range(len(images))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for i, data in enumerate(images):
        assert crcs[i] == tailsum.crc32(data)
        assert (tmp_path / f"out{i}").read_bytes() == tailsum.seal_bytes(data)


# the destination's kind (conftest.StreamOutput), whether the source is
# missing, and the exception and errno of a seal that fails (None: it seals)
STREAMS = [
    ("null", False, None, None),
    ("null", True, FileNotFoundError, errno.ENOENT),
    ("fifo", False, None, None),
    ("log", False, None, None),
    ("pipe", False, None, None),
    ("readonly", False, OSError, errno.EBADF),
    ("socket", False, OSError, errno.ENXIO),
]


@pytest.mark.parametrize("kind, missing, error, number", STREAMS)
def test_stream_destinations_are_written_in_place(tmp_path, stream_output, kind, missing, error, number):
    """As tailsum does: a device, a FIFO or one of this process's
    descriptors gets the sealed image in place, never truncated (a log keeps
    its lines), and stays what it was; one that cannot be opened raises."""
    stream = stream_output(kind)
    src = tmp_path / "image"
    if not missing:
        src.write_bytes(b"firmware")
    if error is None:
        assert tailsum.seal(src, stream.path) == tailsum.crc32(b"firmware")
    else:
        with pytest.raises(error) as raised:
            tailsum.seal(src, stream.path)
        assert raised.value.errno == number
    if stream.seen:
        assert stream.written() == (tailsum.seal_bytes(b"firmware") if error is None else b"")
    assert stream.changed() == {}
