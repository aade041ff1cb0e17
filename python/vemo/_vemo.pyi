"""The native core of vemo: one-shot calls, Compressor and Decompressor."""

from typing import Final, Literal, SupportsIndex, final

from _typeshed import ReadableBuffer

__version__: str
DEFAULT_FORMAT: Final[Literal["raw", "frame"]]
# Bytes each worker of threads=n takes (about 86 MiB), on top of a context.
THREAD_SIZE: Final[int]

class DamagedError(ValueError):
    """The compressed input is damaged: cut short, followed by bytes that
    begin no stream, or not beginning as every stream does."""

class OutputLimitError(ValueError):
    """The data of a stream are longer than decompress()'s max_length."""

# threads: the workers started for the call or object, each of THREAD_SIZE
# bytes; 1 (the default) starts none, 0 one per processor online.
def compress(data: ReadableBuffer, /, format: Literal["raw", "frame"] | None = None, *,
             threads: SupportsIndex = 1) -> bytes: ...
def decompress(data: ReadableBuffer, /, max_length: SupportsIndex | None = None, *,
               threads: SupportsIndex = 1) -> bytes: ...
@final
class Compressor:
    def __new__(cls, format: Literal["raw", "frame"] | None = None, *,
                threads: SupportsIndex = 1) -> Compressor: ...
    def compress(self, data: ReadableBuffer, /) -> bytes: ...
    def flush(self) -> bytes: ...
    @property
    def threads(self) -> int: ...

@final
class Decompressor:
    def __new__(cls, *, threads: SupportsIndex = 1) -> Decompressor: ...
    def decompress(self, data: ReadableBuffer, max_length: int = -1) -> bytes: ...
    @property
    def eof(self) -> bool: ...
    @property
    def needs_input(self) -> bool: ...
    @property
    def unused_data(self) -> bytes: ...
    @property
    def threads(self) -> int: ...
