"""A large file streamed through vemo.open in fixed memory."""

import json
import os
import subprocess
import sys

SIZE_MIB = 200
# What the process may reach: the context (21 MiB, the writer's and then
# the reader's), the interpreter and the file object's 1 MiB pieces.
# Holding the data (200 MiB) or the compressed file (about 105 MiB) would
# go past it.
PEAK_LIMIT_MIB = 140


def test_large_stream_in_fixed_memory(tmp_path):
    # Its own process, so that the peak is this stream's alone.
    here = os.path.dirname(os.path.abspath(__file__))
    path = tmp_path / "large.vemo"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, os.path.join(here, "stream_large.py"), str(SIZE_MIB),
                          str(path)], env=env, check=True, capture_output=True, text=True)
    report = json.loads(run.stdout)
    assert report["read"] == report["written"]
    assert path.stat().st_size > (SIZE_MIB << 20) // 2
    # The sanitizer's runtime keeps freed memory in quarantine and shadows
    # all of it; the peak means nothing there.
    if not os.environ.get("VEMO_SANITIZED"):
        assert report["peak_kib"] < PEAK_LIMIT_MIB << 10
