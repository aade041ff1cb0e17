"""LZP compression with an adaptive range coder, for bytes, files and file
objects, in the shape of the standard library's bz2, lzma and gzip.

    >>> import vemo
    >>> packed = vemo.compress(b"abracadabra " * 1000)
    >>> vemo.decompress(packed) == b"abracadabra " * 1000
    True

Formats. Everything that writes (compress, compress_file, Compressor, open
for writing) writes DEFAULT_FORMAT, "frame" (the framed format: blocks
with their sizes and checksums), unless given format="raw", the plain
stream that the vemo program reads and writes. Everything that reads takes
either, told by the first byte.

Streams back to back. decompress, decompress_file and open read one stream
after another, as several compressed files joined together, as gzip, bz2
and lzma read their members. Bytes after the last stream that do not begin
a whole stream are damage and raise DamagedError: stricter than bz2 and
lzma, which ignore them. A Decompressor decodes one stream and leaves what
follows it in unused_data.

Damage. DamagedError (a ValueError) reports a stream that is cut short, is
followed by bytes that begin no stream, or does not begin as every stream
does, and a frame whose checksums disagree. The plain stream has no header,
no length and no checksum: other damage to it decodes to wrong data without
complaint.

Untrusted input. A few KiB of stream may restore to GiB. A Decompressor,
whose decompress(data, max_length) returns at most max_length bytes a call
and decodes little more than that, is the way to bound memory and work on
untrusted input; decompress(data, max_length=n) raises OutputLimitError (a
ValueError) instead of returning more than n bytes.

Coding runs without the interpreter lock; Ctrl-C stops a long call between
blocks. Failures of files and file objects come up as the exceptions they
raised (OSError for real files). Nothing prints, but for a writer that
could not be finished at exit (see VemoFile).

Threads. Everything that codes takes threads, the number of workers that
the library starts for it: 1, the default, starts none (the calling thread
codes alone), and 0 one per processor online (os.cpu_count()), as the
vemoz program's -T0; more than 64 count as 64. Workers code a frame's
blocks side by side, in both directions; the plain stream is one sequence
of symbols, which gains less. The bytes written, the data restored and the
errors are the same for every count. The workers are started when the
call begins or the object is made, and stopped when the call returns or
the object is freed; each takes THREAD_SIZE bytes (about 86 MiB, of which
a block's buffers are touched only as blocks fill them), on top of the
context below. Starting and stopping them takes a few milliseconds, which
data of a few blocks repays and a small call does not.

Each call, Compressor, Decompressor and open file holds a context of about
21 MiB, whatever the size of the data; the last one freed is kept for the
next, without its workers.
"""

from __future__ import annotations

import atexit
import builtins
import io
import os
import stat
import sys
import traceback
import weakref
from typing import IO, TYPE_CHECKING, Any, Literal, SupportsIndex, cast, overload

from vemo._vemo import (DEFAULT_FORMAT, THREAD_SIZE, Compressor, DamagedError, Decompressor,
                        OutputLimitError, __version__, compress, decompress)

if TYPE_CHECKING:
    from typing import TypeGuard

    from _typeshed import (ReadableBuffer, StrOrBytesPath, SupportsRead, SupportsWrite,
                           WriteableBuffer)

    # What the functions below take: a path, or a binary file object that
    # they read from or write to.
    _Source = StrOrBytesPath | SupportsRead[bytes]
    _Target = StrOrBytesPath | SupportsWrite[bytes]
    _Format = Literal["raw", "frame"] | None

__all__ = [
    "DEFAULT_FORMAT",
    "Compressor",
    "DamagedError",
    "Decompressor",
    "OutputLimitError",
    "THREAD_SIZE",
    "VemoFile",
    "compress",
    "compress_file",
    "decompress",
    "decompress_file",
    "open",
]

# The most data handed to the coder or asked of it in one call: big enough
# that a call costs nothing beside the coding, small enough to bound what a
# file object holds.
_PIECE = 1 << 20
# The compressed bytes read from a file at a time.
_READ_SIZE = 128 << 10

_CUT_SHORT = "compressed data cut short: the stream does not end"


def _is_path(file: object) -> TypeGuard[StrOrBytesPath]:
    return isinstance(file, (str, bytes, os.PathLike))


def compress_file(src: _Source, dst: _Target, format: _Format = None, *,
                  threads: SupportsIndex = 1) -> None:
    """Compresses src into dst, in format (DEFAULT_FORMAT when None), with
    threads workers (see the module's help).

    Each is a path or a binary file object; a file object is read from, or
    written at, its current position and is left open. When dst is a path
    and compression fails, the partial output is removed if it is a regular
    file.
    """
    compressor = Compressor(format, threads=threads)

    def code(read, write):
        while piece := read(_PIECE):
            write(compressor.compress(piece))
        write(compressor.flush())

    _code_file(code, src, dst)


def decompress_file(src: _Source, dst: _Target, *, threads: SupportsIndex = 1) -> None:
    """Restores the compressed streams of src, back to back, into dst; see
    compress_file.

    Bytes after the last stream that begin no whole stream raise
    DamagedError once the data before them have been written (into a file
    object; a partial output at a path is removed).
    """
    first = Decompressor(threads=threads)  # refuses a wrong count before any file is opened

    def code(read, write):
        reader = _Reader(read, threads, first)
        while piece := reader.read(_PIECE):
            write(piece)

    _code_file(code, src, dst)


def _write_all(file):
    """file.write, again with the rest when a raw file takes only part."""

    def write(data):
        with memoryview(data) as view:
            while view:
                taken = file.write(view)
                if taken is None:
                    return
                if taken == 0:
                    raise OSError("write() took no bytes")
                view = view[taken:]

    return write


def _code_file(code, src, dst):
    source = builtins.open(src, "rb") if _is_path(src) else src
    try:
        if not _is_path(dst):
            code(source.read, _write_all(dst))
            return
        if _is_path(src) and os.path.exists(dst) and os.path.samefile(src, dst):
            raise ValueError(f"the output {os.fsdecode(dst)!r} is the input")
        target = builtins.open(dst, "wb")
        regular = stat.S_ISREG(os.fstat(target.fileno()).st_mode)
        try:
            try:
                code(source.read, target.write)
            finally:
                target.close()
        except BaseException:
            if regular:
                try:
                    os.remove(dst)
                except OSError:
                    pass
            raise
    finally:
        if source is not src:
            source.close()


_BinaryMode = Literal["r", "rb", "w", "wb", "a", "ab", "x", "xb"]
_TextMode = Literal["rt", "wt", "at", "xt"]


@overload
def open(file: _Source | _Target, mode: _BinaryMode = "rb", *, format: _Format = None,
         threads: SupportsIndex = 1, encoding: None = None, errors: None = None, newline: None = None) -> VemoFile: ...
@overload
def open(file: _Source | _Target, mode: _TextMode, *, format: _Format = None,
         threads: SupportsIndex = 1, encoding: str | None = None, errors: str | None = None,
         newline: str | None = None) -> io.TextIOWrapper: ...
@overload
def open(file: _Source | _Target, mode: str, *, format: _Format = None,
         threads: SupportsIndex = 1, encoding: str | None = None, errors: str | None = None,
         newline: str | None = None) -> VemoFile | io.TextIOWrapper: ...


def open(file: _Source | _Target, mode: str = "rb", *, format: _Format = None,
         threads: SupportsIndex = 1, encoding: str | None = None, errors: str | None = None,
         newline: str | None = None) -> VemoFile | io.TextIOWrapper:
    """Opens a compressed file as a binary or a text file object, as
    gzip.open does.

    mode is "rb", "wb", "ab" or "xb" (or the same without "b") for a
    VemoFile, or "rt", "wt", "at" or "xt" for an io.TextIOWrapper over one,
    with encoding, errors and newline, which binary modes refuse. format
    chooses what a writer writes (DEFAULT_FORMAT when None); a reader takes
    both. threads is the number of workers (see the module's help).
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
    else:
        for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError(f"argument '{name}' not supported in binary mode")
    binary = VemoFile(file, mode.replace("t", ""), format=format, threads=threads)
    if "t" not in mode:
        return binary
    # VemoFile has the shape of a binary file that TextIOWrapper needs,
    # without being a typing.IO.
    return io.TextIOWrapper(cast("IO[bytes]", binary), encoding, errors, newline)


# The writers not yet closed. At exit the interpreter clears the modules
# and collects what they hold in no set order, so that a writer's file
# object may be gone before the writer: each is finished first, as the
# standard library's compressed files are finished when they are collected.
_open_writers: weakref.WeakSet[VemoFile] = weakref.WeakSet()


@atexit.register
def _finish_open_writers():
    """Closes every writer still open, so that its stream is whole; says on
    standard error which could not be finished, and why."""
    for file in list(_open_writers):
        try:
            file.close()
        except BaseException as error:  # the others are still to be finished
            _report_unfinished(file, error)


def _report_unfinished(file, error):
    print(f"vemo: the compressed file {file._label} was left open and could not be "
          f"finished: it is incomplete", file=sys.stderr)
    traceback.print_exception(type(error), error, error.__traceback__, file=sys.stderr)


class _Reader:
    """The data of the compressed streams that read(size) returns, one
    after another, through a Decompressor of threads workers (the first
    one given, or made here); bytes after a stream that begin no stream are
    damage."""

    def __init__(self, read, threads=1, decompressor=None):
        self._read = read
        self._threads = threads
        if decompressor is None:
            decompressor = Decompressor(threads=threads)
        self._decompressor = decompressor
        self._ended = False

    def read(self, size):
        """Up to size (> 0) bytes; b"" at the end of the last stream."""
        while not self._ended:
            if self._decompressor.eof:
                rest = self._decompressor.unused_data or self._read(_READ_SIZE)
                if not rest:
                    self._ended = True
                    break
                # Freed first, so that its context serves the next.
                self._decompressor = None
                self._decompressor = Decompressor(threads=self._threads)
            elif self._decompressor.needs_input:
                rest = self._read(_READ_SIZE)
                if not rest:
                    raise DamagedError(_CUT_SHORT)
            else:
                rest = b""
            data = self._decompressor.decompress(rest, size)
            if data:
                return data
        return b""


class _RawReader(io.RawIOBase):
    """A VemoFile's reading side for io.BufferedReader: the data of the
    streams, with forward seeks by decoding and backward ones by decoding
    again from where the streams begin."""

    def __init__(self, file, start, threads, decompressor):
        super().__init__()
        self._file = file
        self._start = start  # None when the file cannot seek
        self._threads = threads
        self._reader = _Reader(file.read, threads, decompressor)
        self._position = 0

    def readable(self):
        return True

    def seekable(self):
        return self._start is not None

    def readinto(self, buffer):
        with memoryview(buffer) as view, view.cast("B") as octets:
            data = self._reader.read(len(octets)) if octets else b""
            octets[: len(data)] = data
        self._position += len(data)
        return len(data)

    def readall(self):
        pieces = []
        while piece := self._reader.read(_PIECE):
            pieces.append(piece)
        data = b"".join(pieces)
        self._position += len(data)
        return data

    def tell(self):
        return self._position

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._position + offset
        elif whence == io.SEEK_END:
            while piece := self._reader.read(_PIECE):
                self._position += len(piece)
            target = self._position + offset
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        if target < self._position:
            self._file.seek(self._start)
            self._reader = None
            self._reader = _Reader(self._file.read, self._threads)
            self._position = 0
        while self._position < target and (
                piece := self._reader.read(min(target - self._position, _PIECE))):
            self._position += len(piece)
        return self._position


_MODES = {"r": "rb", "rb": "rb", "w": "wb", "wb": "wb", "a": "ab", "ab": "ab", "x": "xb",
          "xb": "xb"}


class VemoFile(io.BufferedIOBase):
    """A compressed file as a binary file object, as gzip.GzipFile is.

    file is a path or a binary file object; mode is "rb" (or "r") to read
    the data of its compressed streams, back to back; "wb" (or "w") to
    compress what is written into one stream, in format (DEFAULT_FORMAT
    when None); "ab" (or "a") to add such a stream after what the file
    holds; "xb" (or "x") to write into a new file. A file object is used
    from its current position and is left open by close().

    Reading and writing go through a Decompressor and a Compressor of
    threads workers (see the module's help; 1, the default, runs no
    thread), and memory stays fixed for any size of file. Errors (DamagedError, the file object's own exceptions) come up
    in the read, write or close that meets them, after the data that came
    before them.

    Reading has the calls of io.BufferedReader (read1, readinto, peek,
    readline) and supports seek() and tell() in the data as gzip does:
    forward by decoding, backward by decoding again from the start, which
    needs a seekable file. Writing supports tell() and, as gzip does,
    seek() forward, which writes zeros (so a writer is seekable(), and
    io.TextIOWrapper writes a byte order mark where the encoding has one);
    flush() cannot end a block early, so it writes nothing.

    A writer is finished by close(), when it is collected, or at the
    latest when the interpreter exits (by an exit function that vemo
    registers when imported: one opened by an exit function that runs
    after it must be closed by its opener). A failure to finish it at exit
    is printed on standard error.
    """

    def __init__(self, file: _Source | _Target, mode: str = "rb", *,
                 format: _Format = None, threads: SupportsIndex = 1) -> None:
        super().__init__()
        # Set first, so that close() (also from __del__) works whatever
        # fails below.
        self._file: Any = None  # any binary file object: only its methods count
        self._owns = False
        self._label = repr(file)  # names the file in a report at exit
        self._buffer: Any = None  # when reading: an io.BufferedReader over a _RawReader
        self._compressor: Any = None  # when writing
        self._position = 0  # when writing: the data taken
        if mode not in _MODES:
            raise ValueError(f"invalid mode: {mode!r}")
        self._mode = _MODES[mode]
        reading = self._mode == "rb"
        if reading and format is not None:
            raise ValueError("format applies to writing only: a reader takes both")
        # Made before the file is opened, so that a wrong count creates no file.
        coder = Decompressor(threads=threads) if reading else Compressor(format, threads=threads)
        if _is_path(file):
            self._label = repr(os.fsdecode(file))
            self._file = builtins.open(file, self._mode)
            self._owns = True
        elif hasattr(file, "read" if reading else "write"):
            self._file = file
        else:
            raise TypeError("file must be a path or a binary file object")
        if reading:
            start = self._file.tell() if self._file_seekable() else None
            self._buffer = io.BufferedReader(_RawReader(self._file, start, threads, coder),
                                             _PIECE)
        else:
            self._compressor = coder
            self._write = _write_all(self._file)
            _open_writers.add(self)

    @property
    def mode(self) -> str:
        return self._mode

    def _file_seekable(self):
        try:
            return self._file.seekable()
        except (AttributeError, ValueError):
            return False

    # Both modes.

    def readable(self) -> bool:
        self._check_not_closed()
        return self._buffer is not None

    def writable(self) -> bool:
        self._check_not_closed()
        return self._compressor is not None

    def seekable(self) -> bool:
        """True for a writer, which seeks forward, and for a reader of a
        seekable file."""
        self._check_not_closed()
        return self._buffer is None or self._buffer.seekable()

    def tell(self) -> int:
        self._check_not_closed()
        return self._buffer.tell() if self._buffer is not None else self._position

    def close(self) -> None:
        if self.closed:
            return
        try:
            if self._compressor is not None:
                compressor, self._compressor = self._compressor, None
                self._write(compressor.flush())
        finally:
            _open_writers.discard(self)
            try:
                if self._owns and self._file is not None:
                    self._file.close()
            finally:
                self._file = None
                self._buffer = None
                super().close()

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check(self, reading):
        self._check_not_closed()
        if reading != (self._buffer is not None):
            raise io.UnsupportedOperation("not open for " + ("reading" if reading else "writing"))

    # Writing.

    def write(self, data: ReadableBuffer) -> int:
        self._check(reading=False)
        with memoryview(data) as view, view.cast("B") as octets:
            size = len(octets)
            for start in range(0, size, _PIECE):
                self._write(self._compressor.compress(octets[start : start + _PIECE]))
        self._position += size
        return size

    def flush(self) -> None:
        self._check_not_closed()

    # Reading.

    def read(self, size: int | None = -1) -> bytes:
        self._check(reading=True)
        return self._buffer.read(size)

    def read1(self, size: int = -1) -> bytes:
        self._check(reading=True)
        return self._buffer.read1(_PIECE if size < 0 else size)

    def readinto(self, buffer: WriteableBuffer) -> int:
        self._check(reading=True)
        return self._buffer.readinto(buffer)

    def readinto1(self, buffer: WriteableBuffer) -> int:
        self._check(reading=True)
        return self._buffer.readinto1(buffer)

    def peek(self, size: int = 0) -> bytes:
        """The data ready to be read, at least one byte unless at the end."""
        self._check(reading=True)
        return self._buffer.peek(size)

    def readline(self, size: int | None = -1) -> bytes:
        self._check(reading=True)
        return self._buffer.readline(size)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._check_not_closed()
        if self._buffer is not None:
            if not self._buffer.seekable():
                raise io.UnsupportedOperation("the compressed file is not seekable")
            return self._buffer.seek(offset, whence)
        # A writer, as gzip's: forward by writing zeros.
        if whence == io.SEEK_CUR:
            offset += self._position
        elif whence != io.SEEK_SET:
            raise ValueError("a writer seeks from the start or the current position only")
        if offset < self._position:
            raise OSError("negative seek in write mode")
        while self._position < offset:
            self.write(bytes(min(offset - self._position, _PIECE)))
        return self._position
