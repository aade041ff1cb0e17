"""vemo.compress and vemo.decompress: round trips, the vemo program's own
streams in both directions, the recorded streams of the corpus files,
damaged streams, the interpreter lock, max_length and interruption."""

import array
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


def buffer_kinds(data):
    """The same bytes as other bytes-like objects, each its own fault: a
    view into the middle of a larger buffer (the offset must be honoured)
    and items wider than a byte (the length is in bytes, not items)."""
    padded = bytearray(b"<" + data + b">")
    kinds = {"bytearray": bytearray(data), "view with offset": memoryview(padded)[1:-1]}
    if len(data) % 4 == 0:
        kinds["array of int32"] = array.array("i", data)
    return kinds


@pytest.mark.parametrize("name", CASES)
def test_round_trip(name):
    data = SAMPLES[name]
    packed = vemo.compress(data)
    assert vemo.decompress(packed) == data
    for kind, other in buffer_kinds(data).items():
        assert vemo.compress(other) == packed, kind
    assert vemo.decompress(bytearray(packed)) == data


@pytest.mark.parametrize("name", CASES)
def test_streams_of_the_program(name, cli, tmp_path):
    data = SAMPLES[name]
    plain, packed = tmp_path / "plain", tmp_path / "plain.vemo"
    plain.write_bytes(data)
    cli("e", plain, packed)
    assert vemo.compress(data) == packed.read_bytes()
    assert vemo.decompress(packed.read_bytes()) == data

    ours, restored = tmp_path / "ours.vemo", tmp_path / "restored"
    ours.write_bytes(vemo.compress(data))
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
    packed = vemo.compress(data)
    assert (len(packed), hashlib.sha256(packed).hexdigest()) == (int(packed_size), packed_digest)
    assert vemo.decompress(packed) == data


GOOD = vemo.compress(text(50_000))

# Damage that the format detects, made on one good stream.
DAMAGED = {
    "empty": b"",
    "four bytes cut": GOOD[:-4],  # up to three may go: the end is decided before them
    "cut in half": GOOD[: len(GOOD) // 2],
    "first byte only": GOOD[:1],
    "byte after the end": GOOD + b"\x00",
    "second stream after the end": GOOD + GOOD,
    "first byte not zero": b"\x01" + GOOD[1:],
}


@pytest.mark.parametrize("name", list(DAMAGED))
def test_damaged_input(name):
    damaged = DAMAGED[name]
    with pytest.raises(vemo.DamagedError):
        vemo.decompress(damaged)
    with pytest.raises(vemo.DamagedError):
        vemo.decompress_file(io.BytesIO(damaged), io.BytesIO())
    with vemo.open(io.BytesIO(damaged)) as file, pytest.raises(vemo.DamagedError):
        file.read()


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


@pytest.mark.parametrize("call", [vemo.compress, vemo.decompress])
def test_coding_releases_the_interpreter_lock(call):
    """The main thread runs while a worker codes. No thread is made to give
    up the lock by time (the switch interval is huge): the main thread gets
    it while the worker is in the call only if the call releases it, and
    otherwise not before the worker has finished."""
    data = text(20 << 20) if call is vemo.compress else vemo.compress(text(20 << 20))
    inside = threading.Event()
    done = threading.Event()

    def work():
        inside.set()
        call(data)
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
