"""vemo.compress and vemo.decompress: round trips, the vemo program's own
streams in both directions, damaged streams, the interpreter lock."""

import array
import io
import sys
import threading
import time

import pytest

import vemo
from conftest import SAMPLES, text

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
