"""Streams SIZE MiB through vemo.open into PATH and back, never holding
more than a MiB of it; half of each MiB is random, so that the compressed
file is about half as large as the data. Prints the SHA-256 of what went in and of what came
out, and the process's peak resident size in KiB, as JSON.

Usage: python stream_large.py SIZE PATH"""

import hashlib
import json
import random
import resource
import sys

import vemo
from conftest import text

size, path = int(sys.argv[1]), sys.argv[2]
base = text(1 << 19, seed=4)
noise = random.Random(5)
written, read = hashlib.sha256(), hashlib.sha256()
with vemo.open(path, "wb") as file:
    for i in range(size):
        turn = i * 7919 % len(base)
        piece = base[turn:] + base[:turn] + noise.randbytes(1 << 19)
        written.update(piece)
        file.write(piece)
with vemo.open(path) as file:
    while piece := file.read(1 << 20):
        read.update(piece)
print(json.dumps({
    "written": written.hexdigest(),
    "read": read.hexdigest(),
    "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
}))
