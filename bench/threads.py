#!/usr/bin/env python3
"""threads.py - vemoz beside zstd and xz at several thread counts, in one run.

  usage: threads.py --vemoz PATH [--threads 1,2,4,8] [--cpus 0-7] [--runs 3]
                    [--out DIR] INPUT...

For each input, each tool and each thread count: one round trip checked
byte for byte, then compression and decompression each timed as a whole
process (wall clock, best of --runs after that first run), every process
pinned to the CPUs of --cpus (taskset). It reports the compressed size as a
percentage of the input, MB/s of uncompressed data (10^6 bytes a second)
both ways, the CPU time (user + system) of the best run, and the most
memory the process held (maximum resident set). Inputs and outputs go to a
scratch folder in TMPDIR: point it at a RAM-backed folder to keep the disk
out. Writes a Markdown table to stdout and threads.csv to --out.

The peers are zstd -5 and xz -6, whose sizes bracket vemo's on most inputs;
`-T N` is given to both directions (zstd decodes on one thread whatever it
is told; xz decodes in parallel only what it wrote in blocks, which it
does with -T above 1).
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time


def tools(vemoz):
    return [
        ("vemoz", lambda n: [vemoz, "-c", "-T%d" % n], lambda n: [vemoz, "-d", "-c", "-T%d" % n]),
        ("zstd -5", lambda n: ["zstd", "-5", "-T%d" % n, "-q", "-c"],
         lambda n: ["zstd", "-d", "-q", "-c", "-T%d" % n]),
        ("xz -6", lambda n: ["xz", "-6", "-T%d" % n, "-c"], lambda n: ["xz", "-d", "-T%d" % n, "-c"]),
    ]


def run(cmd, src, dst, cpus):
    """Wall seconds, CPU seconds and peak resident KiB of one whole process."""
    pin = ["taskset", "-c", cpus] if cpus and shutil.which("taskset") else []
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        start = time.perf_counter()
        proc = subprocess.Popen(pin + cmd, stdin=fin, stdout=fout)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit("failed (%d): %s" % (status, " ".join(cmd)))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def best(cmd, src, dst, cpus, runs):
    first = run(cmd, src, dst, cpus)
    results = [first] + [run(cmd, src, dst, cpus) for _ in range(runs if first[0] < 10 else 1)]
    return min(results, key=lambda r: r[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--vemoz", required=True)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--cpus", default="0-7")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--out", default="bench-results")
    ap.add_argument("inputs", nargs="+")
    args = ap.parse_args()
    counts = [int(n) for n in args.threads.split(",")]
    os.makedirs(args.out, exist_ok=True)
    rows = []
    work = tempfile.mkdtemp(prefix="vemo-threads.")
    try:
        for path in args.inputs:
            name = os.path.basename(path)
            source = os.path.join(work, name)
            shutil.copyfile(path, source)
            size = os.path.getsize(source)
            packed, restored = os.path.join(work, "packed"), os.path.join(work, "restored")
            for label, comp, decomp in tools(os.path.abspath(args.vemoz)):
                if shutil.which(comp(1)[0]) is None:
                    continue
                for n in counts:
                    c = best(comp(n), source, packed, args.cpus, args.runs)
                    d = best(decomp(n), packed, restored, args.cpus, args.runs)
                    if not filecmp.cmp(source, restored, shallow=False):
                        sys.exit("round trip failed: %s -T%d on %s" % (label, n, name))
                    rows.append(dict(input=name, tool=label, threads=n, ratio=100.0 * os.path.getsize(packed) / size,
                                     comp=size / c[0] / 1e6, comp_cpu=c[1], comp_mib=c[2] / 1024,
                                     decomp=size / d[0] / 1e6, decomp_cpu=d[1], decomp_mib=d[2] / 1024,
                                     comp_wall=c[0], decomp_wall=d[0]))
                    r = rows[-1]
                    print("%s %s -T%d: %.2f%% %.1f MB/s %.1f MB/s" % (name, label, n, r["ratio"], r["comp"],
                                                                     r["decomp"]), file=sys.stderr)
            os.remove(source)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("| input | tool | threads | size | compress MB/s | CPU s | MiB | decompress MB/s | CPU s | MiB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print("| %s | %s | %d | %.2f%% | %.1f | %.2f | %.0f | %.1f | %.2f | %.0f |" % (
            r["input"], r["tool"], r["threads"], r["ratio"], r["comp"], r["comp_cpu"], r["comp_mib"],
            r["decomp"], r["decomp_cpu"], r["decomp_mib"]))
    with open(os.path.join(args.out, "threads.csv"), "w") as f:
        keys = list(rows[0].keys()) if rows else []
        f.write(",".join(keys) + "\n")
        for r in rows:
            f.write(",".join(("%.4f" % v) if isinstance(v, float) else str(v) for v in r.values()) + "\n")


if __name__ == "__main__":
    main()
