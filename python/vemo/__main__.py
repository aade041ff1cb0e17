"""python -m vemo [-d] [-f] [FILE ...]: compresses each FILE into
FILE.vemo, or with -d restores FILE from FILE.vemo, as python -m gzip
does; the input is kept. With no FILE, or "-", standard input goes to
standard output.

An output is written under a temporary name in its folder and takes its
name only once complete, so that no partial file ever stands under it; a
failure removes it. An existing output is refused unless -f is given.
The output takes the input's permissions and times. Each failure is told
on standard error and the others go on; the exit status is 1 when any
failed.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile

import vemo

SUFFIX = ".vemo"
PROGRAM = "python -m vemo"


def _report(name: str, message: str) -> None:
    print(f"{PROGRAM}: {name}: {message}", file=sys.stderr)


def _output_name(name: str, restoring: bool) -> str | None:
    if not restoring:
        return name + SUFFIX
    stem = name[: -len(SUFFIX)]
    if not name.endswith(SUFFIX) or not os.path.basename(stem):
        _report(name, f"does not end in {SUFFIX}")
        return None
    return stem


def _publish(temporary: str, output: str, force: bool) -> None:
    """Gives the complete temporary file the output's name; without force,
    never over a file that appeared meanwhile."""
    if force:
        os.replace(temporary, output)
        return
    try:
        os.link(temporary, output)
    except FileExistsError:
        raise
    except OSError:
        # No hard links here (some file systems have none): a rename after
        # a last look is the best there is.
        if os.path.lexists(output):
            raise FileExistsError(output) from None
        os.rename(temporary, output)
        return
    os.remove(temporary)


def _code_one(name: str, restoring: bool, force: bool) -> bool:
    output = _output_name(name, restoring)
    if output is None:
        return False
    if not os.path.isfile(name):
        _report(name, "not a regular file" if os.path.exists(name) else "no such file")
        return False
    if os.path.lexists(output) and not force:
        _report(output, "already exists; use -f to overwrite it")
        return False
    folder = os.path.dirname(output) or "."
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(output),
                                             suffix=".tmp")
    try:
        with os.fdopen(descriptor, "wb") as target:
            if restoring:
                vemo.decompress_file(name, target)
            else:
                vemo.compress_file(name, target)
        try:
            shutil.copystat(name, temporary)
        except OSError:
            pass  # the data are what matters
        _publish(temporary, output, force)
    except FileExistsError:
        _remove(temporary)
        _report(output, "already exists; use -f to overwrite it")
        return False
    except (OSError, ValueError) as error:
        _remove(temporary)
        _report(name, str(error))
        return False
    except BaseException:
        _remove(temporary)
        raise
    return True


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


def _code_standard_streams(restoring: bool) -> bool:
    try:
        if restoring:
            vemo.decompress_file(sys.stdin.buffer, sys.stdout.buffer)
        else:
            vemo.compress_file(sys.stdin.buffer, sys.stdout.buffer)
        sys.stdout.buffer.flush()
    except (OSError, ValueError) as error:
        _report("-", str(error))
        return False
    return True


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description=f"Compresses each FILE into FILE{SUFFIX}, or restores it, keeping the input.")
    parser.add_argument("-d", "--decompress", action="store_true",
                        help=f"restore FILE from FILE{SUFFIX}")
    parser.add_argument("-f", "--force", action="store_true",
                        help="overwrite an existing output")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="the files; standard input to standard output when none or -")
    arguments = parser.parse_args(argv)
    ok = True
    for name in arguments.files or ["-"]:
        if name == "-":
            ok = _code_standard_streams(arguments.decompress) and ok
        else:
            ok = _code_one(name, arguments.decompress, arguments.force) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
