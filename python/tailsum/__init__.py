"""Seal firmware images with a CRC-32 trailer, and check them.

The CRC is the one of the tailsum programs: reflected polynomial
0xEDB88320, register from 0, no final XOR; a sealed image is its bytes
followed by their CRC, least significant byte first, so that the CRC of a
whole sealed image is 0. The work is done by the project's C++ libraries,
the same code as the programs'.
"""

import os

from tailsum._tailsum import (
    Crc32,
    Error,
    FormatError,
    ImageTooLargeError,
    SameFileError,
    __version__,
    check_bytes as _check_bytes,
    check_path as _check_path,
    crc32,
    diagnose,
    is_sealed,
    seal,
    seal_bytes,
    trailer,
)

__all__ = [
    "CheckResult",
    "Crc32",
    "Error",
    "FormatError",
    "ImageTooLargeError",
    "SameFileError",
    "__version__",
    "check",
    "crc32",
    "diagnose",
    "is_sealed",
    "seal",
    "seal_bytes",
    "trailer",
]


class CheckResult:
    """What tailsum-check says of one image.

    ok: whether it is a sealed image (also bool(result)); size: its bytes;
    trailer and crc: its last four bytes as tailsum reads them and the CRC
    of the bytes before them (None for fewer than 4 bytes); cause:
    tailsum-check's code for the likely cause, or None; message: the cause
    in words, or why it fails (None for a sealed image without a cause);
    details: the cause's other fields, as tailsum-check --json names them.
    """

    __slots__ = ("ok", "size", "trailer", "crc", "cause", "message", "details")

    def __init__(self, ok, size, trailer, crc, cause, message, details):
        self.ok = ok
        self.size = size
        self.trailer = trailer
        self.crc = crc
        self.cause = cause
        self.message = message
        self.details = details

    def __bool__(self):
        return self.ok

    def __eq__(self, other):
        if not isinstance(other, CheckResult):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None

    def __repr__(self):
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"CheckResult({fields})"


def check(path_or_data):
    """What tailsum-check says of one file (a str or os.PathLike path) or of
    bytes (any bytes-like object)."""
    if isinstance(path_or_data, (str, os.PathLike)):
        return CheckResult(*_check_path(path_or_data))
    return CheckResult(*_check_bytes(path_or_data))
