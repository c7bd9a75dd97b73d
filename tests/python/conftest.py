"""The module under test is the one `import tailsum` finds (PYTHONPATH set
to the build folder's python/, or an installed package); the programs to
compare it with are in TAILSUM_BINDIR."""

import os
import pathlib
import subprocess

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
