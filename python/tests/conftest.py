"""Shared inputs of the Python tests: generated data, and the vemo program
that CTest names in VEMO_CLI."""

import os
import random
import subprocess

import pytest

BLOCK = 16 << 20  # the coder's block: data past it makes a stream of two


def text(size, seed=1):
    """Pseudo-text of lines of words: compressible, with matches of every length."""
    rng = random.Random(seed)
    words = [
        bytes(rng.choice(b"etaoinshrdlu") for _ in range(rng.randint(1, 9)))
        for _ in range(500)
    ]
    out = bytearray()
    while len(out) < size:
        line = b" ".join(rng.choices(words, k=rng.randint(0, 14)))
        out += line + b"\n"
    return bytes(out[:size])


def varied(size, seed=2):
    """size bytes made from rotations of one 1 MiB text: cheap to make in
    bulk, and no two pieces alike, so order and boundaries matter."""
    base = text(1 << 20, seed)
    out = bytearray()
    turn = 0
    while len(out) < size:
        turn = (turn + 7919) % len(base)
        out += base[turn:] + base[:turn]
    return bytes(out[:size])


# Inputs for the round trips, by name: the boundaries of the format (empty,
# one byte), data that grows, long runs, and data across a block boundary.
SAMPLES = {
    "empty": b"",
    "one byte": b"\x00",
    "text": text(300_000),
    "random": random.Random(3).randbytes(100_000),
    "runs": b"a" * 70_000 + b"ab" * 30_000 + b"\xff" * 5,
    "two blocks": varied(BLOCK + 12_345),
}


@pytest.fixture(scope="session")
def cli():
    """Runs the vemo program: cli("e", src, dst)."""
    program = os.environ.get("VEMO_CLI")
    if not program:
        pytest.skip("VEMO_CLI does not name the vemo program")

    def run(command, src, dst):
        subprocess.run([program, command, os.fspath(src), os.fspath(dst)], check=True,
                       stdout=subprocess.DEVNULL)

    return run
