"""The package: its version, its typing marker, its exceptions."""

import pathlib
import re

import tailsum

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def test_version_is_the_upstream_version_of_the_changelog():
    first = (SOURCE / "debian" / "changelog").read_text().splitlines()[0]
    version = re.match(r"tailsum \(([^)]+)\)", first).group(1)
    assert tailsum.__version__ == version.split(":")[-1].rsplit("-", 1)[0]


def test_package_is_typed():
    folder = pathlib.Path(tailsum.__file__).parent
    assert (folder / "py.typed").is_file() and (folder / "__init__.pyi").is_file()


def test_exceptions():
    assert issubclass(tailsum.Error, Exception)
    assert issubclass(tailsum.SameFileError, tailsum.Error)
    for error in (tailsum.ImageTooLargeError, tailsum.FormatError):
        assert issubclass(error, tailsum.Error) and issubclass(error, ValueError)
    assert all(e.__module__ == "tailsum" for e in (tailsum.Error, tailsum.SameFileError, tailsum.FormatError))
