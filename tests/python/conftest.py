"""The module under test is the one `import tailsum` finds (PYTHONPATH set
to the build folder's python/, or an installed package); the programs to
compare it with are in TAILSUM_BINDIR."""

import os
import pathlib
import select
import socket
import stat
import subprocess
import threading
import time

import pytest


@pytest.fixture(scope="session")
def bindir() -> pathlib.Path:
    folder = os.environ.get("TAILSUM_BINDIR")
    if not folder:
        pytest.skip("TAILSUM_BINDIR (the folder of the programs to compare with) is not set")
    return pathlib.Path(folder).resolve()


@pytest.fixture
def run_program(bindir, tmp_path):
    """run_program(name, *args, cwd=None) -> CompletedProcess of a program in
    TAILSUM_BINDIR, run in tmp_path or in its folder cwd."""

    def run(name, *args, cwd=None):
        return subprocess.run([str(bindir / name), *map(str, args)], capture_output=True,
                              cwd=tmp_path if cwd is None else tmp_path / cwd)

    return run


class StreamOutput:
    """An output that is a stream, made in folder: "null", a node made like
    /dev/null (as root); "fifo", a FIFO with a reader; "log", a log opened
    to append and holding a line, and "pipe", a pipe with a reader, each
    behind a descriptor of this process named as /dev/stdout names its own
    (the link "fd" to /proc/self/fd/N); "readonly", a descriptor open for
    reading only, named so; "socket", a listening Unix socket."""

    def __init__(self, folder, kind):
        self.kind = kind
        self.kinds = {}  # what each name made must stay
        self._fd = None
        self._got = b""
        self._thread = None
        self._stop = threading.Event()
        if kind == "null":
            self.path = folder / "null"
            try:
                os.mknod(self.path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
            except PermissionError:
                pytest.skip("needs root, to make a device node")
            self.kinds["null"] = "null node"
        elif kind == "fifo":
            self.path = folder / "fifo"
            os.mkfifo(self.path)
            self.kinds["fifo"] = "fifo"
            self._read_on_a_thread(os.open(self.path, os.O_RDONLY | os.O_NONBLOCK))
        elif kind == "socket":
            self.path = folder / "sock"
            self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._socket.bind(str(self.path))
            self._socket.listen()
            self.kinds["sock"] = "socket"
        else:
            if kind == "log":
                self._fd = os.open(folder / "log", os.O_WRONLY | os.O_CREAT | os.O_APPEND)
                os.write(self._fd, b"a\n")
                self.kinds["log"] = "file"
            elif kind == "pipe":
                reader, self._fd = os.pipe()
                self._read_on_a_thread(reader)
            else:
                self._fd = os.open(folder / "log", os.O_RDONLY | os.O_CREAT)
                self.kinds["log"] = "file"
            self.path = folder / "fd"
            os.symlink(f"/proc/self/fd/{self._fd}", self.path)
            self.kinds["fd"] = f"link to /proc/self/fd/{self._fd}"
        self._folder = folder

    def _read_on_a_thread(self, fd):
        def read():
            while True:
                select.select([fd], [], [], 0.05)
                try:
                    block = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                if block:
                    self._got += block
                elif self._stop.is_set():
                    break
                else:
                    time.sleep(0.01)
            os.close(fd)

        self._thread = threading.Thread(target=read)
        self._thread.start()

    @property
    def seen(self):
        """Whether written() gives what was written to it."""
        return self.kind in ("fifo", "log", "pipe")

    def written(self):
        """What was written to it, once every writer is done; for the log,
        its later line written after it."""
        if self.kind == "log":
            os.write(self._fd, b"b\n")
        self.close()
        if self.kind == "log":
            log = (self._folder / "log").read_bytes()
            assert log.startswith(b"a\n") and log.endswith(b"b\n"), log
            return log[2:-2]
        return self._got

    def close(self):
        """Closes what is left open (a pipe's end first, so that its
        reader sees the end) and lets the reader go."""
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        self._stop.set()
        if self._thread is not None:
            self._thread.join()

    def changed(self):
        """The names made whose kind is no longer what it was."""
        return {name: now for name, was in self.kinds.items() if (now := entry_kind(self._folder / name)) != was}


def entry_kind(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return "absent"
    if stat.S_ISCHR(st.st_mode):
        return "null node" if st.st_rdev == os.makedev(1, 3) else "other"
    if stat.S_ISLNK(st.st_mode):
        return "link to " + os.readlink(path)
    return {stat.S_IFIFO: "fifo", stat.S_IFSOCK: "socket", stat.S_IFREG: "file"}.get(stat.S_IFMT(st.st_mode), "other")


@pytest.fixture
def stream_output(tmp_path):
    """stream_output(kind, folder=tmp_path) -> a StreamOutput made in folder."""
    made = []

    def make(kind, folder=tmp_path):
        made.append(StreamOutput(folder, kind))
        return made[-1]

    yield make
    for stream in made:
        stream.close()
