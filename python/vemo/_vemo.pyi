"""The native core of vemo: buffer and stream calls over the C library."""

from collections.abc import Callable
from typing import SupportsIndex

from _typeshed import ReadableBuffer

__version__: str

class DamagedError(ValueError):
    """The compressed input is damaged: cut short, followed by other bytes,
    or not beginning as every stream does."""

class OutputLimitError(ValueError):
    """The data of a stream are longer than decompress()'s max_length."""

def compress(data: ReadableBuffer, /) -> bytes: ...
def decompress(data: ReadableBuffer, /, max_length: SupportsIndex | None = None) -> bytes: ...

# read(size) returns at most size bytes, empty at the end; write(data)
# returns how many it took, or None for all of them.
def compress_stream(
    read: Callable[[int], ReadableBuffer], write: Callable[[bytes], int | None], /
) -> tuple[int, int]: ...
def decompress_stream(
    read: Callable[[int], ReadableBuffer], write: Callable[[bytes], int | None], /
) -> tuple[int, int]: ...
