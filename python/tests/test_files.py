"""vemo.compress_file, vemo.decompress_file and vemo.open: paths and file
objects, the file object's reading and writing calls, the modes (text
ones too), tarfile and shutil, failures of the files underneath, thread
counts, and writers left open at exit."""

import gc
import gzip
import io
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import threading

import pytest

import vemo
from conftest import SAMPLES, text, varied

DATA = text(3 << 20)  # lines across several of the 1 MiB pieces a file hands over
PACKED = vemo.compress(DATA)


class Boom(Exception):
    """Raised by the failing file objects below; must come up unchanged."""


class Source:
    """A readable file object that gives at most `step` bytes a read (only
    read(), no readinto) and raises `fail` once `fail_after` bytes are out."""

    def __init__(self, data, step=1000, fail_after=None, fail=None):
        self.data, self.step, self.at = data, step, 0
        self.fail_after, self.fail = fail_after, fail

    def read(self, size=-1):
        if self.fail_after is not None and self.at >= self.fail_after:
            raise self.fail
        size = self.step if size is None or size < 0 else min(size, self.step)
        piece = self.data[self.at : self.at + size]
        self.at += len(piece)
        return piece


class Sink:
    """A writable file object that takes at most `step` bytes a call and
    says so, as raw files do; raises `fail` once it holds `fail_after`."""

    def __init__(self, step=None, fail_after=None, fail=None, answer="count"):
        self.data = bytearray()
        self.step, self.fail_after, self.fail, self.answer = step, fail_after, fail, answer

    def write(self, data):
        if self.fail_after is not None and len(self.data) >= self.fail_after:
            raise self.fail
        taken = len(data) if self.step is None else min(len(data), self.step)
        self.data += data[:taken]
        return None if self.answer == "none" else taken


# compress_file and decompress_file between paths and file objects, a file
# object used from its current position.
ENDS = ["path", "file object", "file object at an offset"]


def make_source(kind, data, tmp_path):
    if kind == "path":
        path = tmp_path / "source"
        path.write_bytes(data)
        return path
    if kind.endswith("offset"):
        stream = io.BytesIO(b"skipped" + data)
        stream.seek(7)
        return stream
    return io.BytesIO(data)


@pytest.mark.parametrize("source_kind", ENDS)
@pytest.mark.parametrize("target_kind", ENDS[:2] + ["str path"])
def test_file_calls(source_kind, target_kind, tmp_path):
    for code, data, expected in [
        (vemo.compress_file, DATA, PACKED),
        (vemo.decompress_file, PACKED, DATA),
    ]:
        source = make_source(source_kind, data, tmp_path)
        target_path = tmp_path / "target"
        if target_kind == "file object":
            target = io.BytesIO(b"kept")
            target.seek(4)
            code(source, target)
            assert target.getvalue() == b"kept" + expected
        else:
            code(source, str(target_path) if target_kind == "str path" else target_path)
            assert target_path.read_bytes() == expected
        if not isinstance(source, os.PathLike):
            assert not source.closed


# The file calls and file objects with workers: the bytes and data of one
# thread, streams back to back (a Decompressor each) and a backward seek
# (decoding again) included.
@pytest.mark.parametrize("threads", [2, 0])
def test_files_with_threads(threads, tmp_path):
    target = io.BytesIO()
    vemo.compress_file(io.BytesIO(DATA), target, threads=threads)
    assert target.getvalue() == PACKED
    restored = io.BytesIO()
    vemo.decompress_file(io.BytesIO(PACKED * 2), restored, threads=threads)
    assert restored.getvalue() == DATA * 2
    path = tmp_path / "data.vemo"
    with vemo.open(path, "wb", threads=threads) as file:
        file.write(DATA)
    assert path.read_bytes() == PACKED
    with vemo.open(path, "ab", threads=threads) as file:
        file.write(DATA[:1000])
    with vemo.open(path, "rt", threads=threads, encoding="ascii") as text_file:
        assert text_file.read(10) == DATA[:10].decode("ascii")
    with vemo.open(path, threads=threads) as file:
        assert file.read() == DATA + DATA[:1000]
        assert file.seek(5) == 5
        assert file.read(10) == DATA[5:15]


# A wrong count is refused before any file is opened or made.
@pytest.mark.parametrize("threads, error", [(-1, ValueError), (2.0, TypeError)])
@pytest.mark.parametrize("call", [
    lambda threads: vemo.compress_file("in", "x.vemo", threads=threads),
    lambda threads: vemo.decompress_file("x.vemo", "out", threads=threads),
    lambda threads: vemo.open("x.vemo", "wb", threads=threads),
    lambda threads: vemo.open("x.vemo", "rb", threads=threads),
    lambda threads: vemo.open("x.vemo", "xt", threads=threads),
], ids=["compress_file", "decompress_file", "open wb", "open rb", "open xt"])
def test_wrong_thread_counts_make_no_file(call, threads, error, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in").write_bytes(DATA[:100])
    with pytest.raises(error):
        call(threads)
    assert sorted(os.listdir(tmp_path)) == ["in"]


def test_file_calls_take_raw_and_odd_file_objects():
    """Short reads through read() alone, raw writes that take part of what
    they are given, writers that return None."""
    for sink in [Sink(step=7), Sink(answer="none")]:
        vemo.compress_file(Source(DATA[:200_000], step=333), sink)
        assert bytes(sink.data) == vemo.compress(DATA[:200_000])
    sink = Sink(step=4096)
    vemo.decompress_file(Source(PACKED, step=100), sink)
    assert bytes(sink.data) == DATA


def test_failed_output_path_is_removed_unless_not_a_regular_file(tmp_path):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    with pytest.raises(vemo.DamagedError):
        vemo.decompress_file(io.BytesIO(PACKED[:-10]), target)
    assert not target.exists()


def test_failed_output_through_a_link_to_a_device_keeps_both(tmp_path):
    # A private full device, through a link, so that a faulty removal takes
    # the link and never a device of the machine.
    device = tmp_path / "full"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 7))
    except (PermissionError, AttributeError):
        pytest.skip("cannot make a private full device (mknod)")
    link = tmp_path / "full-link"
    link.symlink_to(device)
    with pytest.raises(OSError):
        vemo.compress_file(io.BytesIO(DATA), link)
    assert link.is_symlink() and device.is_char_device()


def test_output_that_is_the_input_is_refused(tmp_path):
    path = tmp_path / "same"
    path.write_bytes(DATA)
    with pytest.raises(ValueError):
        vemo.compress_file(path, str(path))
    assert path.read_bytes() == DATA


FAILURES = {
    # name: (call, source, sink, expected exception)
    "read raises": (vemo.compress_file, Source(DATA, fail_after=5000, fail=Boom("r")),
                    Sink(), Boom),
    "write raises": (vemo.decompress_file, io.BytesIO(PACKED), Sink(fail_after=0, fail=Boom("w")),
                     Boom),
    "read raises OSError": (vemo.decompress_file,
                            Source(PACKED, fail_after=100, fail=OSError(5, "gone")), Sink(),
                            OSError),
    "read returns str": (vemo.compress_file, io.StringIO("text"), Sink(), TypeError),
    "write takes nothing": (vemo.compress_file, io.BytesIO(DATA), Sink(step=0), OSError),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_file_object_failures_come_up(name):
    call, source, sink, expected = FAILURES[name]
    with pytest.raises(expected) as caught:
        call(source, sink)
    fail = getattr(source, "fail", None) or getattr(sink, "fail", None)
    if fail is not None:
        assert caught.value is fail


def test_failures_come_up_through_open():
    boom = Boom("read")
    with vemo.open(Source(PACKED, fail_after=100_000, fail=boom)) as file:
        with pytest.raises(Boom) as caught:
            file.read()
        assert caught.value is boom

    boom = Boom("write")
    with pytest.raises(Boom) as caught:
        with vemo.open(Sink(fail_after=0, fail=boom), "wb") as file:
            file.write(DATA)
    assert caught.value is boom
    assert file.closed


# The reading calls of vemo.open, each against the same calls on the data.
READS = {
    "read()": lambda f: [f.read()],
    "read(n) by 7777": lambda f: list(iter(lambda: f.read(7777), b"")),
    "read1()": lambda f: list(iter(f.read1, b"")),
    "readinto": lambda f: list(iter(lambda: readinto(f, 100_003), b"")),
    "lines": lambda f: list(f),
    "readline(50)": lambda f: list(iter(lambda: f.readline(50), b"")),
    "peek and read": lambda f: list(iter(lambda: f.read(len(f.peek())), b"")),
}


def readinto(file, size):
    buffer = bytearray(size)
    return bytes(buffer[: file.readinto(buffer)])


@pytest.mark.parametrize("name", list(READS))
def test_reading_calls(name):
    with vemo.open(io.BytesIO(PACKED)) as file:
        pieces = READS[name](file)
        assert file.tell() == len(DATA)
    assert b"".join(pieces) == DATA
    if name == "lines":
        assert pieces == DATA.splitlines(keepends=True)
    if name == "readline(50)":
        assert pieces == [
            line[i : i + 50] for line in DATA.splitlines(keepends=True)
            for i in range(0, len(line), 50)
        ]


def test_seek_and_tell(tmp_path):
    path = tmp_path / "data.vemo"
    path.write_bytes(PACKED)
    with vemo.open(path) as file:
        assert file.seekable()
        for offset, whence, expected in [
            (1_500_000, io.SEEK_SET, 1_500_000),  # forward, across pieces
            (10, io.SEEK_SET, 10),  # backward: decodes again from the start
            (100, io.SEEK_CUR, 130),  # after the read of 20 below
            (-5, io.SEEK_END, len(DATA) - 5),
            (len(DATA) + 10, io.SEEK_SET, len(DATA)),  # past the end stops there
        ]:
            assert file.seek(offset, whence) == expected
            assert file.tell() == expected
            assert file.read(20) == DATA[expected : expected + 20]
        with pytest.raises(ValueError):
            file.seek(-1)


def test_a_file_object_without_seek_reads_but_does_not_seek():
    with vemo.open(Source(PACKED, step=65536)) as file:
        assert not file.seekable()
        assert file.read(100) == DATA[:100]
        with pytest.raises(io.UnsupportedOperation):
            file.seek(0)
        assert file.read() == DATA[100:]


def test_writing_calls_give_the_stream_of_compress(tmp_path):
    data = SAMPLES["two blocks"]
    target = io.BytesIO()
    with vemo.open(target, "wb") as file:
        assert file.writable() and not file.readable()
        for start, size in [(0, 0), (0, 1), (1, 1000), (1001, 3 << 20)]:
            assert file.write(memoryview(data)[start : start + size]) == size
        file.write(bytearray(data[(3 << 20) + 1001 :]))
        assert file.tell() == len(data)
        file.flush()
    assert not target.closed
    assert target.getvalue() == vemo.compress(data)

    empty = tmp_path / "empty.vemo"
    with vemo.open(empty, "wb"):
        pass
    assert empty.read_bytes() == vemo.compress(b"")
    with pytest.raises(FileExistsError):
        vemo.open(empty, "xb")


def test_a_writer_seeks_forward_only():
    target = io.BytesIO()
    with vemo.open(target, "wb") as file:
        assert file.seekable()
        file.write(b"ab")
        assert file.seek(5) == 5
        assert file.seek(2, io.SEEK_CUR) == 7
        assert file.seek(7) == 7
        for offset, whence, error in [(6, io.SEEK_SET, OSError), (-1, io.SEEK_CUR, OSError),
                                      (0, io.SEEK_END, ValueError)]:
            with pytest.raises(error):
                file.seek(offset, whence)
        file.write(b"c")
        assert file.tell() == 8
    assert vemo.decompress(target.getvalue()) == b"ab" + bytes(5) + b"c"


def test_closing_before_the_end_stops_the_coding_thread():
    stream = io.BytesIO(vemo.compress(SAMPLES["two blocks"]))
    file = vemo.open(stream)
    assert file.read(10) == SAMPLES["two blocks"][:10]
    file.close()
    assert file.closed and not stream.closed
    for call in [file.read, file.tell, file.peek, file.readline]:
        with pytest.raises(ValueError):
            call()


def test_a_dropped_writer_ends_its_stream():
    """A file nobody closes is closed when collected, and its stream is whole."""
    target = io.BytesIO()
    file = vemo.open(target, "wb")
    file.write(DATA[:1000])
    del file
    gc.collect()
    assert target.getvalue() == vemo.compress(DATA[:1000])


def test_files_run_no_thread():
    threads = threading.active_count()
    target = io.BytesIO()
    with vemo.open(target, "wb") as file:
        file.write(DATA)
        assert threading.active_count() == threads
    with vemo.open(io.BytesIO(target.getvalue())) as file:
        assert file.read(10) == DATA[:10]
        assert threading.active_count() == threads


@pytest.mark.parametrize(
    "file, mode, options, error",
    [
        ("x.vemo", "rb+", {}, ValueError),
        ("x.vemo", "rtb", {}, ValueError),
        ("x.vemo", "t", {}, ValueError),
        ("x.vemo", "wb", {"encoding": "utf-8"}, ValueError),
        ("x.vemo", "rb", {"newline": ""}, ValueError),
        ("x.vemo", "rb", {"format": "raw"}, ValueError),
        ("x.vemo", "wb", {"format": "zip"}, ValueError),
        (12.5, "rb", {}, TypeError),
        (io.BytesIO(), "wb", {}, None),
    ],
    ids=["update", "text and binary", "no direction", "encoding in binary mode",
         "newline in binary mode", "format when reading", "unknown format", "not a file",
         "wrong direction"],
)
def test_open_refuses(file, mode, options, error, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    if error is None:
        with vemo.open(file, mode, **options) as opened, pytest.raises(io.UnsupportedOperation):
            opened.read()
        return
    with pytest.raises(error):
        vemo.open(file, mode, **options)
    assert not os.path.exists("x.vemo")


def test_append_adds_a_stream(tmp_path):
    path = tmp_path / "log.vemo"
    for mode in ["ab", "a", "ab"]:  # the first makes the file
        with vemo.open(path, mode) as file:
            assert file.mode == "ab"
            file.write(DATA[:1000])
    assert path.read_bytes() == vemo.compress(DATA[:1000]) * 3
    with vemo.open(path) as file:
        assert file.read() == DATA[:1000] * 3


def test_exclusive_creation(tmp_path):
    path = tmp_path / "new.vemo"
    with vemo.open(path, "xb") as file:
        file.write(b"once")
    for mode in ["xb", "x", "xt"]:
        with pytest.raises(FileExistsError):
            vemo.open(path, mode)
    assert vemo.decompress(path.read_bytes()) == b"once"


TEXT = "Zeile eins\nligne deux, é\r\n\u2603 three\rfour\n"


@pytest.mark.parametrize(
    "options",
    [
        {"encoding": "utf-8"},
        {"encoding": "utf-16"},
        {"encoding": "latin-1", "errors": "replace", "newline": ""},
        {"encoding": "utf-8", "newline": "\r\n"},
        {"encoding": "utf-8", "newline": "\r"},
    ],
    ids=["utf-8", "utf-16", "latin-1 replacing", "newline crlf", "newline cr"],
)
def test_text_modes_as_gzip(options, tmp_path):
    """Each text mode against gzip.open's with the same options: the same
    bytes stored, the same text read back, appending included."""
    ours, theirs = tmp_path / "text.vemo", tmp_path / "text.gz"
    for mode in ["wt", "at"]:
        for opener, path in [(vemo.open, ours), (gzip.open, theirs)]:
            with opener(path, mode, **options) as file:
                assert isinstance(file, io.TextIOWrapper)
                file.write(TEXT)
    assert vemo.decompress(ours.read_bytes()) == gzip.decompress(theirs.read_bytes())
    read = []
    for opener, path in [(vemo.open, ours), (gzip.open, theirs)]:
        with opener(path, "rt", **options) as file:
            read.append(file.read())
    assert read[0] == read[1]


def test_text_lines_across_pieces():
    target = io.BytesIO()
    with vemo.open(target, "wt", encoding="ascii") as file:
        file.write(DATA.decode())
    with vemo.open(io.BytesIO(target.getvalue()), "rt", encoding="ascii") as file:
        assert list(file) == DATA.decode().splitlines(keepends=True)


def test_copyfileobj_both_ways(tmp_path):
    plain, packed = tmp_path / "plain", tmp_path / "plain.vemo"
    plain.write_bytes(DATA)
    with open(plain, "rb") as source, vemo.open(packed, "wb") as target:
        shutil.copyfileobj(source, target)
    assert packed.read_bytes() == PACKED
    with vemo.open(packed) as source, open(tmp_path / "back", "wb") as target:
        shutil.copyfileobj(source, target)
    assert (tmp_path / "back").read_bytes() == DATA


def test_tarfile_round_trip(tmp_path, cli):
    members = {"notes.txt": text(10_000, seed=5), "big.bin": varied(3 << 20), "empty": b""}
    for name, data in members.items():
        (tmp_path / name).write_bytes(data)
    archive = tmp_path / "files.tar.vemo"
    # The plain stream, which the vemo program reads too.
    with vemo.open(archive, "wb", format="raw") as file, \
            tarfile.open(fileobj=file, mode="w") as tar:
        for name in members:
            tar.add(tmp_path / name, arcname=name)

    def check(tar):
        seen = {}
        for member in tar:
            extracted = tar.extractfile(member)
            seen[member.name] = extracted.read()
        assert seen == members

    # The default mode tries other compressions first and seeks back after
    # each; "r|" reads straight through.
    for mode in ["r", "r|"]:
        with vemo.open(archive) as file, tarfile.open(fileobj=file, mode=mode) as tar:
            check(tar)
    # The vemo program restores the same tar.
    cli("d", archive, tmp_path / "files.tar")
    with tarfile.open(tmp_path / "files.tar") as tar:
        check(tar)


# Writers left open when a child interpreter ends: (its script, its exit
# status, whether the stream must be whole). The script has `vemo`, `text`,
# `varied` and the output's path, `path`; DATA is what it writes. Its
# coding threads are daemons, which stop where they stand at exit, so only
# closing the files before that keeps their streams.
LEFT_OPEN = {
    "a global": ("f = vemo.open(path, 'wb'); f.write(DATA)", 0),
    # More than waits between the threads, so the coder is mid-stream.
    "a global, several MiB": ("f = vemo.open(path, 'wb'); f.write(varied(9 << 20))", 0),
    "through a file object of the script":
        ("g = open(path, 'wb'); f = vemo.open(g, 'wb'); f.write(DATA)", 0),
    "sys.exit": ("f = vemo.open(path, 'wb'); f.write(DATA); sys.exit(3)", 3),
    "an uncaught exception": ("f = vemo.open(path, 'wb'); f.write(DATA); 1 / 0", 1),
    "two files": ("f = vemo.open(path, 'wb'); f.write(DATA);"
                  "h = vemo.open(path + '2', 'wb'); h.write(DATA)", 0),
}

CHILD_PRELUDE = """
import sys
import vemo
from conftest import text, varied
path = sys.argv[1]
DATA = text(100_000)
"""


def run_child(script, path):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    # The timeout only bounds a hung child.
    return subprocess.run([sys.executable, "-c", CHILD_PRELUDE + script, str(path)], env=env,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("name", list(LEFT_OPEN))
def test_a_writer_left_open_is_finished_at_exit(name, tmp_path):
    script, status = LEFT_OPEN[name]
    path = tmp_path / "left.vemo"
    run = run_child(script, path)
    assert run.returncode == status, run.stderr
    assert "vemo:" not in run.stderr
    expected = varied(9 << 20) if "MiB" in name else text(100_000)
    assert vemo.decompress(path.read_bytes()) == expected
    if name == "two files":
        assert vemo.decompress((tmp_path / "left.vemo2").read_bytes()) == expected


def test_a_writer_that_cannot_be_finished_at_exit_says_so(tmp_path):
    """A writer given nothing writes its stream only when it is finished;
    its file object's failure then is the loss, told on standard error,
    and the other open files are finished all the same."""
    script = """
class Full:
    def write(self, data):
        raise OSError(28, "No space left on device")
g = vemo.open(path, "wb"); g.write(DATA)
f = vemo.open(Full(), "wb")
"""
    path = tmp_path / "other.vemo"
    run = run_child(script, path)
    assert "was left open and could not be finished" in run.stderr
    assert "No space left on device" in run.stderr
    assert vemo.decompress(path.read_bytes()) == text(100_000)
