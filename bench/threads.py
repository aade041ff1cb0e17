#!/usr/bin/env python3
"""threads.py - vemoz beside zstd and xz at several thread counts, in one run.

  usage: threads.py --vemoz PATH [--threads 1,2,4,8] [--cpus 0-7] [--runs 3]
                    [--tools vemoz,zstd,xz] [--baseline PATH] [--out DIR] INPUT...

For each input, each tool and each thread count: one round trip checked
byte for byte, then compression and decompression each timed as a whole
process (wall clock, best of --runs after that first run), every process
pinned to the CPUs of --cpus (taskset). It reports the compressed size as a
percentage of the input, MB/s of uncompressed data (10^6 bytes a second)
both ways, the CPU time (user + system) of the best run, and the most
memory the process held (maximum resident set). Inputs and outputs go to a
scratch folder in TMPDIR: point it at a RAM-backed folder to keep the disk
out. Writes a Markdown table to stdout and threads.csv to --out.

--tools picks the tools run (xz -6 takes minutes a run on large inputs);
--baseline adds another vemoz, such as a build of main before a change,
run beside the first at each thread count, for a side-by-side figure.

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


def vemoz_tool(label, vemoz):
    return (label, lambda n: [vemoz, "-c", "-T%d" % n], lambda n: [vemoz, "-d", "-c", "-T%d" % n])


def tools(vemoz, baseline=None):
    peers = [
        ("zstd -5", lambda n: ["zstd", "-5", "-T%d" % n, "-q", "-c"],
         lambda n: ["zstd", "-d", "-q", "-c", "-T%d" % n]),
        ("xz -6", lambda n: ["xz", "-6", "-T%d" % n, "-c"], lambda n: ["xz", "-d", "-T%d" % n, "-c"]),
    ]
    ours = [vemoz_tool("vemoz", vemoz)]
    if baseline:
        ours.append(vemoz_tool("vemoz (baseline)", baseline))
    return ours + peers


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
    ap.add_argument("--tools", default="vemoz,zstd,xz")
    ap.add_argument("--baseline")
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
            wanted = args.tools.split(",")
            baseline = os.path.abspath(args.baseline) if args.baseline else None
            chosen = [t for t in tools(os.path.abspath(args.vemoz), baseline)
                      if t[0].split()[0] in wanted and shutil.which(t[1](1)[0]) is not None]
            # Each thread count runs every tool in turn, so that a change in
            # the machine's load falls on all of them alike.
            for n in counts:
                for label, comp, decomp in chosen:
                    c = best(comp(n), source, packed, args.cpus, args.runs)
                    d = best(decomp(n), packed, restored, args.cpus, args.runs)
                    if not filecmp.cmp(source, restored, shallow=False):
                        sys.exit("round trip failed: %s -T%d on %s" % (label, n, name))
                    rows.append(dict(input=name, order=args.inputs.index(path), tool=label, threads=n, ratio=100.0 * os.path.getsize(packed) / size,
                                     comp=size / c[0] / 1e6, comp_cpu=c[1], comp_mib=c[2] / 1024,
                                     decomp=size / d[0] / 1e6, decomp_cpu=d[1], decomp_mib=d[2] / 1024,
                                     comp_wall=c[0], decomp_wall=d[0]))
                    r = rows[-1]
                    print("%s %s -T%d: %.2f%% %.1f MB/s %.1f MB/s" % (name, label, n, r["ratio"], r["comp"],
                                                                     r["decomp"]), file=sys.stderr)
            os.remove(source)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    # The table keeps each input's tools together, in the order run.
    labels = [t[0] for t in tools("", "x")]
    rows.sort(key=lambda r: (r["order"], labels.index(r["tool"]), r["threads"]))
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
