"""vemo.compress and vemo.decompress, Compressor and Decompressor: round
trips in each format, the vemo program's own streams in both directions,
the recorded streams of the corpus files, streams back to back, damaged
streams, bz2's decompressor semantics, the interpreter lock, max_length,
interruption and thread counts."""

import array
import bz2
import functools
import hashlib
import io
import os
import subprocess
import sys
import threading
import time

import pytest

import vemo
from conftest import BLOCK, SAMPLES, text

CASES = list(SAMPLES)


def writable_formats():
    """The formats this build writes: the framed one where the library has it."""
    formats = ["raw"]
    try:
        vemo.compress(b"", format="frame")
        formats.append("frame")
    except ValueError:
        pass
    return formats


FORMATS = writable_formats()


def buffer_kinds(data):
    """The same bytes as other bytes-like objects, each its own fault: a
    view into the middle of a larger buffer (the offset must be honoured)
    and items wider than a byte (the length is in bytes, not items)."""
    padded = bytearray(b"<" + data + b">")
    kinds = {"bytearray": bytearray(data), "view with offset": memoryview(padded)[1:-1]}
    if len(data) % 4 == 0:
        kinds["array of int32"] = array.array("i", data)
    return kinds


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("name", CASES)
def test_round_trip(name, format):
    data = SAMPLES[name]
    packed = vemo.compress(data, format=format)
    assert vemo.decompress(packed) == data
    for kind, other in buffer_kinds(data).items():
        assert vemo.compress(other, format) == packed, kind
    assert vemo.decompress(bytearray(packed)) == data


def test_default_format():
    assert vemo.DEFAULT_FORMAT in FORMATS
    data = SAMPLES["text"]
    assert vemo.compress(data) == vemo.compress(data, format=vemo.DEFAULT_FORMAT)
    assert vemo.compress(data, format=None) == vemo.compress(data)


@pytest.mark.parametrize("format", ["RAW", "", b"raw", 0])
def test_unknown_format_is_refused(format):
    with pytest.raises(ValueError):
        vemo.compress(b"data", format=format)
    with pytest.raises(ValueError):
        vemo.Compressor(format)


# Pieces of every size class: empty, one byte, a few, past a 16 MiB block.
PIECES = [0, 1, 7, 4096, 65536, 3 << 20, BLOCK + 3]


@pytest.mark.parametrize("format", FORMATS)
def test_compressor_in_pieces_writes_the_stream_of_compress(format):
    data = SAMPLES["two blocks"]
    compressor = vemo.Compressor(format=format)
    out, start = [], 0
    for size in PIECES * 2:
        out.append(compressor.compress(memoryview(data)[start : start + size]))
        start += size
    out.append(compressor.compress(data[start:]))
    out.append(compressor.flush())
    assert b"".join(out) == vemo.compress(data, format)


def test_compressor_after_flush_refuses_as_bz2():
    for compressor in [vemo.Compressor(), bz2.BZ2Compressor()]:
        compressor.compress(b"abc")
        compressor.flush()
        with pytest.raises(ValueError, match="Compressor has been flushed"):
            compressor.compress(b"more")
        with pytest.raises(ValueError, match="Repeated call to flush"):
            compressor.flush()
    assert vemo.Compressor().flush() == vemo.compress(b"")


@pytest.mark.parametrize("name", CASES)
def test_streams_of_the_program(name, cli, tmp_path):
    data = SAMPLES[name]
    plain, packed = tmp_path / "plain", tmp_path / "plain.vemo"
    plain.write_bytes(data)
    cli("e", plain, packed)
    assert vemo.compress(data, format="raw") == packed.read_bytes()
    assert vemo.decompress(packed.read_bytes()) == data

    ours, restored = tmp_path / "ours.vemo", tmp_path / "restored"
    ours.write_bytes(vemo.compress(data, format="raw"))
    cli("d", ours, restored)
    assert restored.read_bytes() == data


# The recorded streams of the files in tests/data/corpus, which every build
# must write byte for byte: this one may be setup.py's rather than CMake's,
# with the interpreter's compiler flags.
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def golden_files():
    with open(os.path.join(DATA, "fixture_golden.tsv"), encoding="utf-8") as table:
        rows = [line.rstrip("\n").split("\t") for line in table if not line.startswith("#")]
    return [row for row in rows if row[0] == "file"]


@pytest.mark.parametrize("row", golden_files(), ids=lambda row: row[1])
def test_recorded_streams(row):
    _, name, size, digest, packed_size, packed_digest = row
    with open(os.path.join(DATA, "corpus", name), "rb") as file:
        data = file.read()
    assert (len(data), hashlib.sha256(data).hexdigest()) == (int(size), digest)
    packed = vemo.compress(data, format="raw")
    assert (len(packed), hashlib.sha256(packed).hexdigest()) == (int(packed_size), packed_digest)
    assert vemo.decompress(packed) == data


GOOD_DATA = text(50_000)
GOOD = vemo.compress(GOOD_DATA, format="raw")
EMPTY = vemo.compress(b"", format="raw")

# Damage that the format detects, made on one good stream.
DAMAGED = {
    "empty": b"",
    "four bytes cut": GOOD[:-4],  # up to three may go: the end is decided before them
    "cut in half": GOOD[: len(GOOD) // 2],
    "first byte only": GOOD[:1],
    "byte after the end": GOOD + b"\x00",
    "a cut stream after the end": GOOD + GOOD[:-4],
    "a byte that begins no stream after the end": GOOD + b"\x07" + GOOD,
    "first byte not zero": b"\x01" + GOOD[1:],
}

# Streams back to back, and the data they hold.
BACK_TO_BACK = {
    "second stream after the end": (GOOD + GOOD, GOOD_DATA * 2),
    "three streams": (GOOD * 3, GOOD_DATA * 3),
    "empty streams around one": (EMPTY + GOOD + EMPTY, GOOD_DATA),
    "empty streams alone": (EMPTY * 2, b""),
}


def read_every_way(packed):
    """The data of `packed` as decompress, decompress_file and open give it."""
    restored = io.BytesIO()
    vemo.decompress_file(io.BytesIO(packed), restored)
    with vemo.open(io.BytesIO(packed)) as file:
        opened = file.read()
    return [vemo.decompress(packed), restored.getvalue(), opened]


@pytest.mark.parametrize("name", list(DAMAGED))
def test_damaged_input(name):
    damaged = DAMAGED[name]
    with pytest.raises(vemo.DamagedError):
        vemo.decompress(damaged)
    with pytest.raises(vemo.DamagedError):
        vemo.decompress_file(io.BytesIO(damaged), io.BytesIO())
    with vemo.open(io.BytesIO(damaged)) as file, pytest.raises(vemo.DamagedError):
        file.read()


@pytest.mark.parametrize("name", list(BACK_TO_BACK))
def test_streams_back_to_back(name):
    packed, data = BACK_TO_BACK[name]
    assert read_every_way(packed) == [data] * 3


@pytest.mark.skipif("frame" not in FORMATS, reason="this build writes no frames")
def test_formats_back_to_back():
    packed = GOOD + vemo.compress(b"framed", format="frame") + GOOD
    assert read_every_way(packed) == [GOOD_DATA + b"framed" + GOOD_DATA] * 3


def test_damaged_error_is_a_value_error():
    with pytest.raises(ValueError):
        vemo.decompress(b"\x07")


def test_bytes_after_the_end_come_after_the_data():
    data = text(50_000)
    with vemo.open(io.BytesIO(vemo.compress(data) + b"\x00")) as file:
        assert file.read(len(data)) == data
        with pytest.raises(vemo.DamagedError):
            file.read()


@pytest.mark.parametrize(
    "call, argument, error",
    [
        (vemo.compress, "text", TypeError),
        (vemo.decompress, None, TypeError),
        (vemo.compress, memoryview(b"abcdef")[::2], BufferError),
    ],
    ids=["str", "None", "strided view"],
)
def test_not_a_contiguous_buffer(call, argument, error):
    with pytest.raises(error):
        call(argument)


LOCK_DATA = text(20 << 20)
LOCK_PACKED = vemo.compress(LOCK_DATA)


def compress_in_pieces(data, threads):
    compressor = vemo.Compressor(threads=threads)
    for start in range(0, len(data), 1 << 20):
        compressor.compress(data[start : start + (1 << 20)])
    compressor.flush()


def decompress_in_pieces(packed, threads):
    decompressor = vemo.Decompressor(threads=threads)
    decompressor.decompress(packed, 1 << 20)
    while not decompressor.eof:
        decompressor.decompress(b"", 1 << 20)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("call, data", [
    (vemo.compress, LOCK_DATA),
    (vemo.decompress, LOCK_PACKED),
    (compress_in_pieces, LOCK_DATA),
    (decompress_in_pieces, LOCK_PACKED),
], ids=["compress", "decompress", "Compressor", "Decompressor"])
def test_coding_releases_the_interpreter_lock(call, data, threads):
    """The main thread runs while a worker codes. No thread is made to give
    up the lock by time (the switch interval is huge): the main thread gets
    it while the worker is in the call only if the call releases it, and
    otherwise not before the worker has finished."""
    inside = threading.Event()
    done = threading.Event()

    def work():
        inside.set()
        call(data, threads=threads)
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        inside.wait()
        seen_busy = 0
        while not done.is_set():
            seen_busy += 1
            time.sleep(0.001)  # gives the lock back, so the worker can end
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen_busy > 0


# Threads: the workers a call or an object asks for. The bytes written, the
# data restored and the errors never depend on their count, so each count
# (0: one per processor online) is held to what threads=1 gives, on frames
# of one and of two blocks, and on the plain stream.
THREAD_COUNTS = [2, 3, 0]
THREADED = {name: SAMPLES[name] for name in ["empty", "text", "two blocks"]}


@functools.cache
def one_thread_stream(name, format):
    return vemo.compress(THREADED[name], format)


def decompressor_run(packed, threads, max_length=5 << 20):
    """What a Decompressor gives of `packed` handed in whole: its data, in
    calls of at most max_length, and the error that stopped it, if any."""
    decompressor = vemo.Decompressor(threads=threads)
    out = []
    try:
        out.append(decompressor.decompress(packed, max_length))
        while not decompressor.eof:
            piece = decompressor.decompress(b"", max_length)
            if not piece and decompressor.needs_input:
                raise vemo.DamagedError("cut short")
            out.append(piece)
    except vemo.DamagedError:
        return b"".join(out), vemo.DamagedError
    return b"".join(out), None


@pytest.mark.parametrize("threads", THREAD_COUNTS)
@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("name", list(THREADED))
def test_threads_give_the_bytes_of_one(name, format, threads):
    data = THREADED[name]
    packed = one_thread_stream(name, format)
    assert vemo.compress(data, format, threads=threads) == packed
    compressor = vemo.Compressor(format, threads=threads)
    pieces = [compressor.compress(data[start : start + (3 << 20)])
              for start in range(0, len(data), 3 << 20)]
    assert b"".join(pieces) + compressor.flush() == packed
    assert vemo.decompress(packed, threads=threads) == data
    assert vemo.decompress(packed + packed, max_length=2 * len(data), threads=threads) == data * 2
    assert decompressor_run(packed, threads) == (data, None)


def threaded_damage():
    """Damage in a frame of two blocks (in the second block, in the index,
    a frame cut short) and in the plain stream."""
    if "frame" not in FORMATS:
        return {}
    frame = one_thread_stream("two blocks", "frame")
    second_block = bytearray(frame)
    second_block[len(frame) * 3 // 4] ^= 0x10
    index = bytearray(frame)
    index[-5] ^= 0x01
    return {
        "byte changed in the second block": bytes(second_block),
        "byte changed in the index": bytes(index),
        "frame cut short": frame[:-100],
        "plain stream cut": one_thread_stream("text", "raw")[:-10],
    }


THREADED_DAMAGE = threaded_damage()


@pytest.mark.parametrize("threads", THREAD_COUNTS)
@pytest.mark.parametrize("name", list(THREADED_DAMAGE))
def test_threads_find_the_damage_of_one(name, threads):
    damaged = THREADED_DAMAGE[name]
    with pytest.raises(vemo.DamagedError):
        vemo.decompress(damaged, threads=threads)
    given, error = decompressor_run(damaged, 1)
    assert error is vemo.DamagedError
    assert decompressor_run(damaged, threads) == (given, error)


# Wrong counts, refused as max_length refuses its wrong values.
BAD_THREADS = [(-1, ValueError), (1.5, TypeError), ("2", TypeError), (None, TypeError),
               (2**70, OverflowError)]
THREADED_CALLS = {
    "compress": lambda threads: vemo.compress(b"data", threads=threads),
    "decompress": lambda threads: vemo.decompress(EMPTY, threads=threads),
    "Compressor": lambda threads: vemo.Compressor(threads=threads),
    "Decompressor": lambda threads: vemo.Decompressor(threads=threads),
}


@pytest.mark.parametrize("call", list(THREADED_CALLS))
@pytest.mark.parametrize("threads, error", BAD_THREADS, ids=lambda value: repr(value))
def test_wrong_thread_counts_are_refused(call, threads, error):
    with pytest.raises(error):
        THREADED_CALLS[call](threads)


@pytest.mark.parametrize("threads, expected", [(1, 1), (2, 2), (3, 3), (True, 1),
                                               (0, min(os.cpu_count() or 1, 64))])
def test_the_threads_a_count_gives(threads, expected):
    assert vemo.Compressor(threads=threads).threads == expected
    assert vemo.Decompressor(threads=threads).threads == expected
    assert vemo.Compressor().threads == 1
    assert vemo.Decompressor().threads == 1


@pytest.mark.skipif(bool(os.environ.get("VEMO_SANITIZED")),
                    reason="the sanitizers' shadow memory needs the whole address space")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="no /proc/self/statm")
def test_workers_that_cannot_be_had_raise_memory_error():
    """Under an address space limit that leaves room for contexts but not for
    eight workers, asking for them raises MemoryError and costs nothing:
    the calls and objects of one thread go on working."""
    script = """
import os, resource, vemo
data = b"abc" * 1000
packed = vemo.compress(data)
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
limit = mapped + 4 * vemo.THREAD_SIZE
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
for attempt in range(3):
    for call in [lambda: vemo.compress(data, threads=8), lambda: vemo.Decompressor(threads=8)]:
        try:
            call()
            raise SystemExit("eight workers started under the limit")
        except MemoryError:
            pass
    assert vemo.compress(data) == packed
    assert vemo.Decompressor().decompress(packed) == data
print("refused")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300)
    assert (done.returncode, done.stdout) == (0, "refused\n"), done.stderr


# max_length: (sample, limit, whether the data fit). A limit of at most one
# block takes another road through the library than a larger one, so both
# are tried on each side of the data's size.
BLOCK_SAMPLE = SAMPLES["two blocks"]
LIMITS = {
    "empty, limit 0": (b"", 0, True),
    "one byte, limit 1": (b"\x00", 1, True),
    "one byte, limit 0": (b"\x00", 0, False),
    "text, exact limit": (SAMPLES["text"], len(SAMPLES["text"]), True),
    "text, one byte short": (SAMPLES["text"], len(SAMPLES["text"]) - 1, False),
    "text, limit above a block": (SAMPLES["text"], BLOCK + 1, True),
    "two blocks, exact limit": (BLOCK_SAMPLE, len(BLOCK_SAMPLE), True),
    "two blocks, one byte short": (BLOCK_SAMPLE, len(BLOCK_SAMPLE) - 1, False),
    "two blocks, limit of one block": (BLOCK_SAMPLE, BLOCK, False),
    "two blocks, no limit": (BLOCK_SAMPLE, None, True),
}


@pytest.mark.parametrize("name", list(LIMITS))
def test_max_length(name):
    data, limit, fits = LIMITS[name]
    packed = vemo.compress(data)
    if fits:
        assert vemo.decompress(packed, max_length=limit) == data
        assert vemo.decompress(packed, limit) == data
    else:
        with pytest.raises(vemo.OutputLimitError) as caught:
            vemo.decompress(packed, max_length=limit)
        assert not isinstance(caught.value, vemo.DamagedError)
        assert isinstance(caught.value, ValueError)


def zeros_stream(size):
    """The compressed stream of size zero bytes, made without holding them:
    a few KiB that restore to as much as wanted."""
    class Zeros(io.RawIOBase):
        left = size

        def readable(self):
            return True

        def readinto(self, buffer):
            count = min(len(buffer), self.left)
            buffer[:count] = bytes(count)
            self.left -= count
            return count

    packed = io.BytesIO()
    vemo.compress_file(Zeros(), packed)
    return packed.getvalue()


def test_max_length_stops_a_bomb():
    bomb = zeros_stream(256 << 20)
    for limit in [0, 4096, BLOCK, BLOCK + 1, 64 << 20]:
        with pytest.raises(vemo.OutputLimitError):
            vemo.decompress(bomb, max_length=limit)


@pytest.mark.parametrize("name", ["cut in half", "byte after the end", "first byte not zero"])
@pytest.mark.parametrize("limit", [len(text(50_000)), BLOCK + 1])
def test_damage_within_max_length_is_damage(name, limit):
    with pytest.raises(vemo.DamagedError):
        vemo.decompress(DAMAGED[name], max_length=limit)


@pytest.mark.parametrize(
    "limit, error",
    [(-1, ValueError), ("10", TypeError), (1.5, TypeError), (1 << 80, OverflowError)],
    ids=["negative", "str", "float", "too large"],
)
def test_max_length_refuses(limit, error):
    with pytest.raises(error):
        vemo.decompress(GOOD, max_length=limit)


# Interrupting a child that decodes a stream of 1 GiB of zeros. It sends
# itself SIGINT once the decoding has used a tenth of a second of processor
# time (the only work going on, so the decoder is surely inside the call).
# A byte after the stream's end makes a call that runs to the end raise
# DamagedError, so a KeyboardInterrupt raised only after the whole decoding
# comes during or after the handling of that error, never alone. Both calls
# read and write through code without bytecode (a bytes object; a BytesIO
# and a hash's update), where no signal is seen unless the module looks.
INTERRUPTED_CHILD = r"""
import hashlib, io, os, resource, signal, sys, threading, time, types
import vemo

def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime

def interrupt_once_busy(start):
    while cpu() < start + 0.1:
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGINT)

# A shell's background job starts with SIGINT ignored, and Python then
# keeps it so: the child takes Python's own handler back.
signal.signal(signal.SIGINT, signal.default_int_handler)
with open(sys.argv[1], "rb") as file:
    damaged = file.read() + b"\x00"
sink = types.SimpleNamespace(write=hashlib.sha256().update)
caught = None
threading.Thread(target=interrupt_once_busy, args=(cpu(),), daemon=True).start()
try:
    if sys.argv[2] == "decompress":
        vemo.decompress(damaged)
    else:
        vemo.decompress_file(io.BytesIO(damaged), sink)
except BaseException as error:
    caught = error
print(type(caught).__name__, caught.__context__)
"""


@pytest.fixture(scope="module")
def bomb_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("bomb") / "zeros.vemo"
    path.write_bytes(zeros_stream(1 << 30))
    return path


@pytest.mark.parametrize("call", ["decompress", "decompress_file"])
def test_interrupt_stops_decoding(call, bomb_path):
    # The timeout only bounds a hung child; nothing here is timed.
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_CHILD, str(bomb_path), call],
                         capture_output=True, text=True, timeout=600)
    assert run.stdout.strip() == "KeyboardInterrupt None", run.stderr


# vemo.Decompressor against bz2.BZ2Decompressor: the same calls on each,
# given its own stream of the same data, then bytes after it. Each step is
# (input, max_length), the input a function of the stream; after each call
# the result (or the exception's type), eof, needs_input and unused_data are
# compared. Where the two decoders hand out data at different times (input
# cut into pieces), only the flags and the whole of the data compare; see
# DECOMPRESSOR_PIECES.
TABLE_DATA = text(20_000, seed=7)
TAIL = b"after the end"
WHOLE = lambda stream: stream  # noqa: E731
NOTHING = lambda stream: b""  # noqa: E731

DECOMPRESSOR_STEPS = {
    "whole stream": [(WHOLE, -1)],
    "whole stream, then a call after the end": [(WHOLE, -1), (lambda s: b"x", -1),
                                                (NOTHING, -1)],
    "bytes after the end": [(lambda s: s + TAIL, -1)],
    "bytes after the end, in the call after the last byte":
        [(lambda s: s[:-1], -1), (lambda s: s[-1:] + TAIL, -1)],
    "nothing first": [(NOTHING, -1), (NOTHING, 5), (WHOLE, -1)],
    "max_length 0, then the rest": [(WHOLE, 0), (NOTHING, 0), (NOTHING, -1)],
    "max_length 1, twice, then the rest": [(WHOLE, 1), (NOTHING, 1), (NOTHING, -1)],
    "max_length of the data": [(WHOLE, len(TABLE_DATA))],
    "max_length of the data, bytes after the end":
        [(lambda s: s + TAIL, len(TABLE_DATA)), (NOTHING, 1)],
    "max_length one short, then 1, then 1": [(WHOLE, len(TABLE_DATA) - 1), (NOTHING, 1),
                                             (NOTHING, 1)],
    "max_length 3000 to the end": [(WHOLE, 3000)] + [(NOTHING, 3000)] * 7,
}


def run_steps(make, stream, steps):
    decompressor = make()
    seen = [(decompressor.eof, decompressor.needs_input, decompressor.unused_data)]
    for piece, max_length in steps:
        try:
            outcome = decompressor.decompress(piece(stream), max_length)
        except EOFError:
            outcome = "EOFError"
        seen.append((outcome, decompressor.eof, decompressor.needs_input,
                     decompressor.unused_data))
    return seen


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("name", list(DECOMPRESSOR_STEPS))
def test_decompressor_as_bz2(name, format):
    steps = DECOMPRESSOR_STEPS[name]
    ours = run_steps(vemo.Decompressor, vemo.compress(TABLE_DATA, format), steps)
    theirs = run_steps(bz2.BZ2Decompressor, bz2.compress(TABLE_DATA), steps)
    assert ours == theirs


def test_decompressor_where_it_differs_from_bz2():
    # bz2 decodes a whole block of up to 900 kB before it gives out a byte;
    # a Decompressor of the plain stream gives what its input holds (one of
    # a frame gives each block once it is whole and checked, as bz2 does).
    half = vemo.compress(TABLE_DATA, format="raw")[:-100]
    assert len(vemo.Decompressor().decompress(half, 10)) == 10
    assert bz2.BZ2Decompressor().decompress(bz2.compress(TABLE_DATA)[:-100], 10) == b""
    # With all input taken and max_length used up, a Decompressor cannot
    # tell whether data wait (the rest of a match, say) and says that it
    # needs no input, as lzma does: a caller that then reads input it does
    # not have would take a whole stream for a cut one. bz2 says it needs
    # input.
    ours, theirs = vemo.Decompressor(), bz2.BZ2Decompressor()
    assert ours.decompress(b"", 0) == theirs.decompress(b"", 0) == b""
    assert (ours.needs_input, theirs.needs_input) == (False, True)
    assert ours.decompress(b"", 1) == b"" and ours.needs_input


def feed_in_pieces(make, stream, size, max_length):
    """Feeds `stream` and TAIL `size` bytes a call when needs_input says so,
    else nothing, as the standard library's readers do; the data, and what
    follows the stream. The two decoders give data at different times (bz2
    a whole block at once), so only those compare."""
    decompressor = make()
    data = []
    whole = stream + TAIL
    at = 0
    while not decompressor.eof:
        piece = b""
        if decompressor.needs_input:
            piece, at = whole[at : at + size], at + size
            assert piece, "needs input past the end"
        data.append(decompressor.decompress(piece, max_length))
        assert max_length < 0 or len(data[-1]) <= max_length
    return b"".join(data), decompressor.unused_data + whole[at:]


@pytest.mark.parametrize("format", FORMATS)
@pytest.mark.parametrize("size, max_length", [(1, -1), (1, 1), (7, 100), (4096, 1),
                                              (4096, -1)])
def test_decompressor_in_pieces_as_bz2(size, max_length, format):
    ours = feed_in_pieces(vemo.Decompressor, vemo.compress(TABLE_DATA, format), size, max_length)
    theirs = feed_in_pieces(bz2.BZ2Decompressor, bz2.compress(TABLE_DATA), size, max_length)
    assert ours == theirs == (TABLE_DATA, TAIL)


def test_decompressor_damage():
    for damaged in [b"\x07", b"\x01" + GOOD[1:]]:
        with pytest.raises(vemo.DamagedError):
            vemo.Decompressor().decompress(damaged)
    # A cut stream is not damage to a Decompressor, which cannot know that
    # no more input will come.
    decompressor = vemo.Decompressor()
    assert GOOD_DATA.startswith(decompressor.decompress(GOOD[:-4]))
    assert decompressor.needs_input and not decompressor.eof


def test_decompressor_max_length_bounds_a_bomb():
    decompressor = vemo.Decompressor()
    bomb = zeros_stream(1 << 30)
    assert decompressor.decompress(bomb, 1 << 20) == bytes(1 << 20)
    assert not decompressor.needs_input and not decompressor.eof
    assert decompressor.decompress(b"", 5) == bytes(5)
