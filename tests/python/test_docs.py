"""The release check of doc/python.md ("In a test suite"), as it stands
there, run by pytest in a scratch folder: it fails when the build left no
image, passes over sealed images, and fails over one that is not sealed."""

import os
import pathlib
import subprocess
import sys

import pytest
import tailsum

PAGE = pathlib.Path(__file__).resolve().parents[2] / "doc" / "python.md"


def release_check():
    """The first python block after the heading "In a test suite"."""
    if not PAGE.is_file():
        pytest.skip(f"{PAGE} is not here")
    text = PAGE.read_text(encoding="utf-8")
    section = text[text.index("## In a test suite"):]
    start = section.index("```python\n") + len("```python\n")
    return section[start:section.index("```\n", start)]


@pytest.mark.parametrize("images, passes", [
    ({}, False),
    ({"app.sealed": tailsum.seal_bytes(b"application"), "boot.sealed": tailsum.seal_bytes(b"boot")}, True),
    ({"app.sealed": tailsum.seal_bytes(b"application"), "bad.sealed": b"application" + bytes(4)}, False),
], ids=["no images", "sealed", "one not sealed"])
def test_release_check(tmp_path, images, passes):
    (tmp_path / "test_release.py").write_text(release_check(), encoding="utf-8")
    if images:
        (tmp_path / "build").mkdir()
    for name, data in images.items():
        (tmp_path / "build" / name).write_bytes(data)
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_release.py"],
                         cwd=tmp_path, capture_output=True, text=True, env=dict(os.environ))
    assert (run.returncode == 0) == passes, run.stdout + run.stderr
    if passes:
        assert f"{len(images) + 1} passed" in run.stdout, run.stdout
    elif not images:
        assert "no build/*.sealed: nothing to check" in run.stdout, run.stdout
