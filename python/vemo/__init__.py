"""LZP compression with an adaptive range coder, for bytes, files and file
objects.

    >>> import vemo
    >>> packed = vemo.compress(b"abracadabra " * 1000)
    >>> vemo.decompress(packed) == b"abracadabra " * 1000
    True

The compressed format is the one the vemo program reads and writes. It has no
header, no length and no checksum: DamagedError (a ValueError) reports a
stream that is cut short, has bytes after its end or does not begin as every
stream does; other damage decodes to wrong data without complaint. A few
KiB of stream may restore to GiB: decompress(data, max_length=n) raises
OutputLimitError (a ValueError) instead of returning more than n bytes, and
Ctrl-C stops a long call between blocks. Failures of files and file objects
come up as the exceptions they raised (OSError for real files). Coding runs
without the interpreter lock, and nothing here prints, but for a writer
that could not be finished at exit (see VemoFile).

Each call or open file uses a context of about 21 MiB, whatever the size of
the data; the last one freed is kept for the next call.
"""

from __future__ import annotations

import atexit
import builtins
import collections
import io
import os
import stat
import sys
import threading
import traceback
import weakref
from typing import TYPE_CHECKING, Any

from vemo._vemo import DamagedError, OutputLimitError, __version__, compress, decompress
from vemo._vemo import compress_stream as _compress_stream
from vemo._vemo import decompress_stream as _decompress_stream

if TYPE_CHECKING:
    from typing import TypeGuard

    from _typeshed import (ReadableBuffer, StrOrBytesPath, SupportsRead, SupportsWrite,
                           WriteableBuffer)

    # What the functions below take: a path, or a binary file object that
    # they read from or write to.
    _Source = StrOrBytesPath | SupportsRead[bytes]
    _Target = StrOrBytesPath | SupportsWrite[bytes]

__all__ = [
    "DamagedError",
    "OutputLimitError",
    "VemoFile",
    "compress",
    "compress_file",
    "decompress",
    "decompress_file",
    "open",
]

# How much data a VemoFile lets wait between its coding thread and the
# caller: this much plus one piece (the core hands over at most 1 MiB).
_PIPE_LIMIT = 4 << 20
_PIECE = 1 << 20


def _is_path(file: object) -> TypeGuard[StrOrBytesPath]:
    return isinstance(file, (str, bytes, os.PathLike))


def compress_file(src: _Source, dst: _Target) -> None:
    """Compresses src into dst.

    Each is a path or a binary file object; a file object is read from, or
    written at, its current position and is left open. When dst is a path
    and compression fails, the partial output is removed if it is a regular
    file.
    """
    _code_file(_compress_stream, src, dst)


def decompress_file(src: _Source, dst: _Target) -> None:
    """Restores the compressed stream src into dst; see compress_file.

    src must hold exactly one stream: bytes after its end raise
    DamagedError once the data before them has been written (into a file
    object; a partial output at a path is removed).
    """
    _code_file(_decompress_stream, src, dst)


def _code_file(code, src, dst):
    source = builtins.open(src, "rb") if _is_path(src) else src
    try:
        if not _is_path(dst):
            code(source.read, dst.write)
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


def open(file: _Source | _Target, mode: str = "rb") -> VemoFile:
    """Opens a compressed file as a binary file object; see VemoFile."""
    return VemoFile(file, mode)


# The writers not yet closed. Their coding threads are daemons, which stop
# where they stand when the interpreter shuts down, so an open writer is
# finished while they still run: at exit, as the standard library's
# compressed files are finished when they are collected.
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


class _Stopped(Exception):
    """Ends a coding thread whose other side has gone away."""


class _Pipe:
    """A bounded queue of bytes objects from one thread to another.

    The producer calls put() and finish(); the consumer calls take(), and
    stop() when it gives up, which makes the producer's put() raise.
    """

    _CLEAN = object()

    def __init__(self):
        self._ready = threading.Condition()
        self._chunks = collections.deque()
        self._held = 0
        self._first = 0  # bytes of the first chunk already taken
        self._end = None  # _CLEAN or the producer's exception, once it ends
        self._stop = None  # the exception for the producer, once the consumer stops

    def put(self, data):
        with self._ready:
            while self._held >= _PIPE_LIMIT and self._stop is None:
                self._ready.wait()
            if self._stop is not None:
                raise self._stop
            if data:
                self._chunks.append(data)
                self._held += len(data)
                self._ready.notify_all()

    def finish(self, error=None):
        with self._ready:
            self._end = self._CLEAN if error is None else error
            self._ready.notify_all()

    def take(self, size):
        """Up to size bytes, waiting for some; b"" at a clean end."""
        with self._ready:
            while not self._chunks and self._end is None:
                self._ready.wait()
            if not self._chunks:
                if self._end is self._CLEAN:
                    return b""
                raise self._end
            chunk = self._chunks[0]
            if self._first == 0 and size >= len(chunk):
                piece = chunk
            else:
                piece = chunk[self._first : self._first + size]
            self._first += len(piece)
            if self._first == len(chunk):
                self._chunks.popleft()
                self._first = 0
            self._held -= len(piece)
            self._ready.notify_all()
            return piece

    def stopped(self):
        """The exception that stop() was given, or None."""
        return self._stop

    def stop(self, error):
        with self._ready:
            self._stop = error
            self._chunks.clear()
            self._held = 0
            self._first = 0
            self._ready.notify_all()


# The coding threads. They hold the file and the pipe, never the VemoFile,
# so that a VemoFile nobody holds is collected and closed (ending its stream)
# while its thread waits.


def _decode(file, pipe):
    def read(size):
        if pipe.stopped():
            raise _Stopped
        return file.read(size)

    try:
        _decompress_stream(read, pipe.put)
    except BaseException as error:  # it goes to the reader
        pipe.finish(error)
    else:
        pipe.finish()


def _encode(file, pipe):
    try:
        _compress_stream(pipe.take, file.write)
    except BaseException as error:  # it goes to the writer
        pipe.stop(error)


class VemoFile(io.BufferedIOBase):
    """A compressed file as a binary file object.

    file is a path or a binary file object; mode is "rb" (or "r") to read
    the data of a compressed file, "wb" (or "w") to compress what is
    written, "xb" (or "x") to do so into a new file. A file object is used
    from its current position and is left open by close().

    A coding thread pulls the stream through the library while the caller
    reads or writes; between them waits at most a few MiB, so memory stays
    fixed for any size of file. Errors of the coding thread (DamagedError,
    the file object's own exceptions) come up in the caller's next read,
    write or close, after the data that came before them.

    Reading supports seek() and tell() in the uncompressed data, as gzip
    does: forward by decoding, backward by decoding again from the start,
    which needs a seekable file. Writing supports tell(); flush() cannot
    end a block early, so it does nothing.

    A writer is finished by close(), when it is collected, or at the
    latest when the interpreter exits (by an exit function that vemo
    registers when imported: one opened by an exit function that runs
    after it must be closed by its opener). A failure to finish it at exit
    is printed on standard error.
    """

    def __init__(self, file: _Source | _Target, mode: str = "rb") -> None:
        super().__init__()
        # Set first, so that close() (also from __del__) works whatever
        # fails below.
        self._reading = True
        self._label = repr(file)  # names the file in a report at exit
        self._file: Any = None  # any binary file object: only its methods count
        self._owns = False
        # While a coding thread runs: its _Pipe and its threading.Thread.
        self._pipe: Any = None
        self._thread: Any = None
        self._reported = False  # when writing: the coding thread's failure was raised
        self._position = 0  # in the uncompressed data
        self._buffer = b""  # when reading: the piece being read, from _offset on
        self._offset = 0
        self._start = None  # when reading a seekable file: where the stream begins
        if mode in ("r", "rb"):
            self._reading = True
        elif mode in ("w", "wb", "x", "xb"):
            self._reading = False
        else:
            raise ValueError(f"invalid mode: {mode!r}")
        self._mode = "rb" if self._reading else "wb"
        if _is_path(file):
            self._label = repr(os.fsdecode(file))
            self._file = builtins.open(file, mode[0] + "b")
            self._owns = True
        elif hasattr(file, "read" if self._reading else "write"):
            self._file = file
            self._owns = False
        else:
            raise TypeError("file must be a path or a binary file object")
        if self._reading:
            if self._file_seekable():
                self._start = self._file.tell()
        else:
            self._start_thread(_encode)
            _open_writers.add(self)

    @property
    def mode(self) -> str:
        return self._mode

    def _file_seekable(self):
        try:
            return self._file.seekable()
        except (AttributeError, ValueError):
            return False

    def _start_thread(self, target):
        self._pipe = _Pipe()
        self._thread = threading.Thread(target=target, args=(self._file, self._pipe), daemon=True)
        self._thread.start()

    # Both modes.

    def readable(self) -> bool:
        self._check_not_closed()
        return self._reading

    def writable(self) -> bool:
        self._check_not_closed()
        return not self._reading

    def seekable(self) -> bool:
        self._check_not_closed()
        return self._reading and self._start is not None

    def tell(self) -> int:
        self._check_not_closed()
        return self._position

    def close(self) -> None:
        if self.closed:
            return
        try:
            if self._reading:
                self._stop_decoder()
            elif self._pipe is not None:
                self._pipe.finish()
                self._thread.join()
                error = self._pipe.stopped()
                if error is not None and not self._reported:
                    self._reported = True
                    raise error
        finally:
            _open_writers.discard(self)
            try:
                if self._owns and self._file is not None:
                    self._file.close()
            finally:
                self._file = None
                super().close()

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check(self, reading):
        self._check_not_closed()
        if reading != self._reading:
            raise io.UnsupportedOperation("not open for " + ("reading" if reading else "writing"))

    # Writing.

    def write(self, data: ReadableBuffer) -> int:
        self._check(reading=False)
        with memoryview(data) as view, view.cast("B") as octets:
            size = len(octets)
            try:
                for start in range(0, size, _PIECE):
                    self._pipe.put(octets[start : start + _PIECE].tobytes())
            except BaseException as error:
                if error is self._pipe.stopped():
                    self._reported = True
                raise
        self._position += size
        return size

    def flush(self) -> None:
        self._check_not_closed()

    # Reading.

    def _fill(self):
        """Makes the buffer hold unread data; False at the end of the data."""
        if self._offset < len(self._buffer):
            return True
        if self._pipe is None:
            self._start_thread(_decode)
        self._buffer = self._pipe.take(_PIECE)
        self._offset = 0
        return bool(self._buffer)

    def _consume(self, size):
        start = self._offset
        end = min(start + size, len(self._buffer))
        if start == 0 and end == len(self._buffer):
            piece = self._buffer
        else:
            piece = self._buffer[start:end]
        self._offset = end
        self._position += end - start
        return piece

    def read(self, size: int | None = -1) -> bytes:
        return self._gather(size, through_newline=False)

    def read1(self, size: int | None = -1) -> bytes:
        self._check(reading=True)
        if size is None or size < 0:
            size = _PIECE
        if size == 0 or not self._fill():
            return b""
        return self._consume(size)

    def readinto(self, buffer: WriteableBuffer) -> int:
        self._check(reading=True)
        with memoryview(buffer) as view, view.cast("B") as octets:
            done = 0
            while done < len(octets) and self._fill():
                piece = self._consume(len(octets) - done)
                octets[done : done + len(piece)] = piece
                done += len(piece)
        return done

    def peek(self, size: int = 0) -> bytes:
        """The data ready to be read, at least one byte unless at the end."""
        self._check(reading=True)
        if not self._fill():
            return b""
        return self._buffer[self._offset :]

    def readline(self, size: int | None = -1) -> bytes:
        return self._gather(size, through_newline=True)

    def _gather(self, size, through_newline):
        """Up to size bytes (all when negative or None), and no further than
        the first line feed when through_newline."""
        self._check(reading=True)
        if size is None or size < 0:
            size = float("inf")
        parts = []
        ended = False  # the line feed is taken
        while size > 0 and not ended and self._fill():
            end = len(self._buffer)
            if through_newline:
                newline = self._buffer.find(b"\n", self._offset)
                end = end if newline < 0 else newline + 1
            piece = self._consume(min(end - self._offset, size))
            parts.append(piece)
            size -= len(piece)
            ended = through_newline and newline >= 0 and self._offset == end
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._check(reading=True)
        if not self.seekable():
            raise io.UnsupportedOperation("the compressed file is not seekable")
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._position + offset
        elif whence == io.SEEK_END:
            while self._fill():
                self._consume(len(self._buffer))
            target = self._position + offset
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        if target < self._position:
            self._stop_decoder()
            self._file.seek(self._start)
            self._buffer = b""
            self._offset = 0
            self._position = 0
        while self._position < target and self._fill():
            self._consume(target - self._position)
        return self._position

    def _stop_decoder(self):
        if self._pipe is not None:
            self._pipe.stop(_Stopped())
            self._thread.join()
            self._pipe = None
            self._thread = None
