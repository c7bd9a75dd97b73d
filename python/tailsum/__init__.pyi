import os
from collections.abc import Sequence
from typing import Literal

from _typeshed import ReadableBuffer, StrOrBytesPath

__version__: str

class Error(Exception): ...
class SameFileError(Error): ...
class ImageTooLargeError(Error, ValueError): ...
class FormatError(Error, ValueError): ...

def crc32(data: ReadableBuffer, value: int = 0) -> int: ...
def trailer(data: ReadableBuffer) -> bytes: ...
def seal_bytes(data: ReadableBuffer) -> bytes: ...
def seal(src: StrOrBytesPath, dest: StrOrBytesPath) -> int: ...
def is_sealed(data: ReadableBuffer) -> bool: ...
def diagnose(data: ReadableBuffer) -> str | None: ...

class Crc32:
    def __init__(self, data: ReadableBuffer = ...) -> None: ...
    @property
    def value(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def digest_size(self) -> int: ...
    @property
    def block_size(self) -> int: ...
    def update(self, data: ReadableBuffer) -> None: ...
    def digest(self) -> bytes: ...
    def hexdigest(self) -> str: ...
    def copy(self) -> Crc32: ...

class CheckResult:
    ok: bool
    size: int
    trailer: int | None
    crc: int | None
    cause: str | None
    message: str | None
    details: dict[str, str | int]
    format: str
    address: int | None
    checks_with_fill: int | None
    crc32_mpeg2: int | None
    first_difference: int | None
    def __init__(
        self,
        ok: bool,
        size: int,
        trailer: int | None,
        crc: int | None,
        cause: str | None,
        message: str | None,
        details: dict[str, str | int],
        format: str = ...,
        address: int | None = ...,
        checks_with_fill: int | None = ...,
        crc32_mpeg2: int | None = ...,
        first_difference: int | None = ...,
    ) -> None: ...
    def __bool__(self) -> bool: ...

def check(
    path_or_data: str | os.PathLike[str] | ReadableBuffer,
    *,
    raw: bool = ...,
    fill: int = ...,
    length: int | None = ...,
) -> CheckResult: ...

def check_remote(
    target: str | os.PathLike[str],
    address: int,
    length: int,
    *,
    expect: StrOrBytesPath | None = ...,
    timeout: float = ...,
    fill: int = ...,
) -> CheckResult: ...

class PackResult:
    size: int
    address: int
    crc: int
    image_size: int
    outputs: list[StrOrBytesPath]
    def __init__(
        self, size: int, address: int, crc: int, image_size: int, outputs: list[StrOrBytesPath]
    ) -> None: ...

def pack(
    input: StrOrBytesPath,
    output: StrOrBytesPath,
    *,
    pad_to: int | None = ...,
    fill: int = ...,
    max_size: int | None = ...,
    address: int | None = ...,
    relocate: bool = ...,
    hex: StrOrBytesPath | None = ...,
    elf: StrOrBytesPath | None = ...,
    srec: StrOrBytesPath | None = ...,
    manifest: StrOrBytesPath | None = ...,
    length_symbol: str | None = ...,
    input_type: Literal["auto", "elf", "hex", "srec", "raw"] = ...,
    sections: Sequence[str] | None = ...,
    quiet: bool = ...,
) -> PackResult: ...
