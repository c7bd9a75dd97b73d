"""Seal firmware images with a CRC-32 trailer, and check them.

The CRC is the one of the tailsum programs: reflected polynomial
0xEDB88320, register from 0, no final XOR; a sealed image is its bytes
followed by their CRC, least significant byte first, so that the CRC of a
whole sealed image is 0. The work is done by the project's C++ libraries,
the same code as the programs'.
"""

import os
import warnings

from tailsum._tailsum import (
    Crc32,
    Error,
    FormatError,
    ImageTooLargeError,
    SameFileError,
    __version__,
    check_bytes as _check_bytes,
    check_path as _check_path,
    check_remote as _check_remote,
    crc32,
    diagnose,
    is_sealed,
    pack as _pack,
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
    "check_remote",
    "crc32",
    "diagnose",
    "is_sealed",
    "pack",
    "PackResult",
    "seal",
    "seal_bytes",
    "trailer",
]


class _Fields:
    """The equality (field by field, unhashable, as results are values to
    compare) and the repr of the result classes, over their __slots__."""

    __slots__ = ()

    def __eq__(self, other):
        if not isinstance(other, type(self)):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None

    def __repr__(self):
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"{type(self).__name__}({fields})"


class CheckResult(_Fields):
    """What tailsum-check says of one image.

    ok: whether it is a sealed image (also bool(result)); size: its bytes;
    trailer and crc: its last four bytes as tailsum reads them and the CRC
    of the bytes before them (None for fewer than 4 bytes); cause:
    tailsum-check's code for the likely cause, or None; message: the cause
    in words, or why it fails (None for a sealed image without a cause);
    details: the cause's other fields, as tailsum-check --json names them;
    format: what the image was found in ("raw", "intel-hex", "s-record",
    "elf", "uf2", "dfu"); address: its first address, or None (raw, DFU);
    checks_with_fill: for an image that is not sealed, the other usual fill
    (0x00 or 0xFF) with which its gaps make it sealed, or None;
    crc32_mpeg2: the CRC-32/MPEG-2 of the bytes checked, trailer included
    (what a debugger's qCRC and compare-sections compute), or None where
    they were not read again; first_difference: of a slot checked with
    check_remote(expect=...), the first address where it is not that
    image, or None.
    """

    __slots__ = ("ok", "size", "trailer", "crc", "cause", "message", "details", "format", "address",
                 "checks_with_fill", "crc32_mpeg2", "first_difference")

    def __init__(self, ok, size, trailer, crc, cause, message, details, format="raw", address=None,
                 checks_with_fill=None, crc32_mpeg2=None, first_difference=None):
        self.ok = ok
        self.size = size
        self.trailer = trailer
        self.crc = crc
        self.cause = cause
        self.message = message
        self.details = details
        self.format = format
        self.address = address
        self.checks_with_fill = checks_with_fill
        self.crc32_mpeg2 = crc32_mpeg2
        self.first_difference = first_difference

    def __bool__(self):
        return self.ok


def check(path_or_data, *, raw=False, fill=0xFF, length=None):
    """What tailsum-check says of one file (a str or os.PathLike path) or of
    bytes (any bytes-like object): the image a HEX, S-record, ELF, UF2 or
    DFU-suffixed file holds, or with raw=True its own bytes; gaps hold fill;
    with length, the image's first length bytes only (a readback)."""
    if not isinstance(raw, bool):
        raise TypeError("raw must be a bool")
    if isinstance(path_or_data, (str, os.PathLike)):
        return CheckResult(*_check_path(path_or_data, raw, fill, length))
    return CheckResult(*_check_bytes(path_or_data, raw, fill, length))


def check_remote(target, address, length, *, expect=None, timeout=10.0, fill=0xFF):
    """What tailsum-check --remote says of the length bytes at address of a
    target, read through its debugger's GDB server at target ("HOST:PORT",
    or a serial device such as "/dev/ttyACM0" or "COM5"): a CheckResult, as
    check() gives for a file's own bytes (format "raw", address the slot's).
    With expect (a path of any format check() reads), the slot must also
    hold that file's image, fill where the image has no bytes; where it
    does not, ok is False and first_difference the first address that
    differs. timeout: the longest wait in seconds for one answer.

    A target that cannot be reached raises OSError (errno and the system's
    words); a server that fails (an E reply naming the address, a closed or
    silent connection) raises tailsum.Error; an expected file that cannot
    be read raises OSError, one that does not decode FormatError."""
    return CheckResult(*_check_remote(target, address, length, expect, timeout, fill))


class PackResult(_Fields):
    """What tailsum-pack sealed: size, the bytes of OUTPUT (the slot, with
    the trailer); address, where its first byte sits in the device; crc,
    the CRC of the bytes before the trailer; image_size, the image's bytes
    before padding and trailer; outputs, the files written (OUTPUT, then
    HEX, ELF, SREC and MANIFEST as given)."""

    __slots__ = ("size", "address", "crc", "image_size", "outputs")

    def __init__(self, size, address, crc, image_size, outputs):
        self.size = size
        self.address = address
        self.crc = crc
        self.image_size = image_size
        self.outputs = outputs


def pack(input, output, *, pad_to=None, fill=0xFF, max_size=None, address=None, relocate=False, hex=None,
         elf=None, srec=None, manifest=None, length_symbol=None, input_type="auto", sections=None, quiet=True):
    """What tailsum-pack INPUT OUTPUT does with these options (see its
    manual page): the same files, byte for byte. Returns a PackResult.
    Unless quiet, its notes are issued as warnings (UserWarning)."""
    size, address, crc, image_size, outputs, notes = _pack(
        input, output, pad_to=pad_to, fill=fill, max_size=max_size, address=address, hex=hex, elf=elf, srec=srec,
        manifest=manifest, length_symbol=length_symbol, input_type=input_type, sections=sections,
        relocate=relocate, quiet=quiet)
    for note in notes:
        warnings.warn(note, stacklevel=2)
    return PackResult(size, address, crc, image_size, outputs)
