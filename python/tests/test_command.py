"""python -m vemo: each file into FILE.vemo and back, the standard streams,
refused outputs, and outputs that appear only when complete. Every run
works in its own temporary folder."""

import os
import subprocess
import sys

import pytest

import vemo
import vemo.__main__
from conftest import text

DATA = text(200_000, seed=8)
OTHER = text(5_000, seed=9)


def run(*arguments, cwd, stdin=b""):
    """Status, standard output and standard error of one run."""
    # The timeout only bounds a hung child.
    done = subprocess.run([sys.executable, "-m", "vemo", *arguments], cwd=cwd, input=stdin,
                          capture_output=True, timeout=300)
    return done.returncode, done.stdout, done.stderr.decode()


def files(folder):
    return sorted(os.listdir(folder))


def test_compress_and_restore(tmp_path):
    plain = tmp_path / "notes.txt"
    plain.write_bytes(DATA)
    os.chmod(plain, 0o640)
    os.utime(plain, (1_000_000_000, 1_000_000_000))
    assert run("notes.txt", cwd=tmp_path) == (0, b"", "")
    packed = tmp_path / "notes.txt.vemo"
    assert packed.read_bytes() == vemo.compress(DATA)
    assert plain.read_bytes() == DATA  # the input is kept
    assert (packed.stat().st_mode & 0o777, packed.stat().st_mtime) == (0o640, 1_000_000_000)

    plain.unlink()
    assert run("-d", "notes.txt.vemo", cwd=tmp_path) == (0, b"", "")
    assert plain.read_bytes() == DATA
    assert packed.exists()
    assert files(tmp_path) == ["notes.txt", "notes.txt.vemo"]


def test_restore_reads_streams_back_to_back(tmp_path):
    (tmp_path / "two.vemo").write_bytes(vemo.compress(DATA, "raw") + vemo.compress(OTHER))
    assert run("-d", "two.vemo", cwd=tmp_path) == (0, b"", "")
    assert (tmp_path / "two").read_bytes() == DATA + OTHER


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["a"], "python -m vemo: a.vemo: already exists; use -f to overwrite it\n"),
        (["-d", "b.vemo"], "python -m vemo: b: already exists; use -f to overwrite it\n"),
        (["-d", "a"], "python -m vemo: a: does not end in .vemo\n"),
        (["-d", ".vemo"], "python -m vemo: .vemo: does not end in .vemo\n"),
        (["missing"], "python -m vemo: missing: no such file\n"),
        (["folder"], "python -m vemo: folder: not a regular file\n"),
    ],
    ids=["output exists", "restored output exists", "no suffix", "suffix alone", "no input",
         "a folder"],
)
def test_refusals_leave_everything_as_it_was(arguments, message, tmp_path):
    (tmp_path / "a").write_bytes(DATA)
    (tmp_path / "a.vemo").write_bytes(b"old")
    (tmp_path / "b").write_bytes(b"old")
    (tmp_path / "b.vemo").write_bytes(vemo.compress(DATA))
    (tmp_path / ".vemo").write_bytes(vemo.compress(DATA))
    (tmp_path / "folder").mkdir()
    before = {name: (tmp_path / name).read_bytes() for name in ["a", "a.vemo", "b", "b.vemo"]}
    assert run(*arguments, cwd=tmp_path) == (1, b"", message)
    assert {name: (tmp_path / name).read_bytes() for name in before} == before
    assert files(tmp_path) == [".vemo", "a", "a.vemo", "b", "b.vemo", "folder"]


def test_force_overwrites(tmp_path):
    (tmp_path / "a").write_bytes(DATA)
    (tmp_path / "a.vemo").write_bytes(b"old")
    assert run("-f", "a", cwd=tmp_path) == (0, b"", "")
    assert (tmp_path / "a.vemo").read_bytes() == vemo.compress(DATA)
    (tmp_path / "a").write_bytes(b"old")
    assert run("-d", "--force", "a.vemo", cwd=tmp_path) == (0, b"", "")
    assert (tmp_path / "a").read_bytes() == DATA


def test_a_failure_leaves_no_output_and_the_others_go_on(tmp_path):
    (tmp_path / "cut.vemo").write_bytes(vemo.compress(DATA)[:-10])
    (tmp_path / "good.vemo").write_bytes(vemo.compress(OTHER))
    status, out, err = run("-d", "cut.vemo", "good.vemo", cwd=tmp_path)
    assert (status, out) == (1, b"")
    assert err.startswith("python -m vemo: cut.vemo: compressed data cut short")
    assert err.count("\n") == 1
    assert files(tmp_path) == ["cut.vemo", "good", "good.vemo"]
    assert (tmp_path / "good").read_bytes() == OTHER


@pytest.mark.parametrize("arguments", [[], ["-"]], ids=["no file", "dash"])
def test_standard_streams(arguments, tmp_path):
    status, packed, err = run(*arguments, cwd=tmp_path, stdin=DATA)
    assert (status, packed, err) == (0, vemo.compress(DATA), "")
    assert run("-d", *arguments, cwd=tmp_path, stdin=packed + packed) == (0, DATA * 2, "")
    status, out, err = run("-d", *arguments, cwd=tmp_path, stdin=b"\x07")
    assert (status, out) == (1, b"")
    assert err.startswith("python -m vemo: -: ")
    assert files(tmp_path) == []


def test_the_output_appears_only_when_complete(tmp_path, monkeypatch):
    (tmp_path / "a").write_bytes(DATA)
    monkeypatch.chdir(tmp_path)
    real = vemo.compress_file
    seen = []

    def watched(src, dst):
        seen.append(files(tmp_path))
        real(src, dst)
        seen.append(files(tmp_path))

    monkeypatch.setattr(vemo, "compress_file", watched)
    assert vemo.__main__.main(["a"]) == 0
    # Only a hidden temporary file stands beside the input while it is written.
    for listing in seen:
        assert listing[0].startswith(".a.vemo") and listing[1:] == ["a"]
    assert files(tmp_path) == ["a", "a.vemo"]
    assert vemo.decompress((tmp_path / "a.vemo").read_bytes()) == DATA


def test_an_interrupted_run_leaves_no_output(tmp_path, monkeypatch):
    (tmp_path / "a").write_bytes(DATA)
    monkeypatch.chdir(tmp_path)

    def interrupted(src, dst):
        dst.write(b"partial")
        raise KeyboardInterrupt

    monkeypatch.setattr(vemo, "compress_file", interrupted)
    with pytest.raises(KeyboardInterrupt):
        vemo.__main__.main(["a"])
    assert files(tmp_path) == ["a"]
