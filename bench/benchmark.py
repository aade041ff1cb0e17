#!/usr/bin/env python3
"""benchmark.py - vemo beside its floor and general-purpose peers, in one run.

  usage: benchmark.py [--vemo NAME=PATH]... [--floor PATH] [--inputs PATH...]
                      [--out DIR] [--runs N] [--cpu N] [--no-peers | --peers-from CSV]

Defaults: vemo and range_floor from build/ci, the corpus tar built by the
tests (build/ci/tests/corpus.tar, when configured with VEMO_CORPUS_DIR) and
text-64m, binary-64m and mixed-200m of the corpus's make-large.sh in
--large-dir (VEMO_LARGE_DIR, else $TMPDIR/vemo-large; built there once if
missing, with the make-large.sh of VEMO_CORPUS_DIR). The peers are gzip -6,
bzip2 -9, zstd at levels 1, 3, 5, 7, 9, 12, 15 and 19 and xz at 0, 2, 4
and 6, each on one thread. Several --vemo builds (say a baseline and the
current one) are
timed side by side, alternating, in the same run.

For each input and tool: one round trip checked byte for byte, then the
whole process timed (wall clock, pinned to one CPU with taskset, input and
output in TMPDIR: point it at a RAM-backed folder), best of --runs (3) after a warm-up; a step whose first
run took over 10 s runs once more only. Speeds are MB/s of uncompressed data
(10^6 bytes per second). vemo's speeds are also given as a fraction of the
range coder's floor (range_floor: encode, and decode target + consume).
Writes a table to stdout, then for each vemo build and input the peers
that beat it both on size and on one of the speeds, and results.csv and
results.svg (ratio against compression and against decompression speed per
input, the zstd and xz levels as curves, labelled with the date and
machine) to --out (bench-results).
--peers-from takes the peers' rows from an earlier results.csv of the same
inputs and machine instead of timing them again (the slowest levels take
most of a run), and marks them so in the table and the CSV.
Needs only python3's standard library, taskset, and the peers (gzip, bzip2,
xz-utils, zstd).
"""
import argparse
import csv
import datetime
import filecmp
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The peers, one thread each: single points for gzip and bzip2, and the
# level curves of zstd and xz, which show what each speed buys elsewhere.
PEERS = [
    ("gzip -6", ["gzip", "-6", "-c"], ["gzip", "-d", "-c"]),
    ("bzip2 -9", ["bzip2", "-9", "-c"], ["bzip2", "-d", "-c"]),
] + [
    ("zstd -%d" % level, ["zstd", "-%d" % level, "-T1", "-q", "-c"], ["zstd", "-d", "-q", "-c"])
    for level in (1, 3, 5, 7, 9, 12, 15, 19)
] + [
    ("xz -%d" % level, ["xz", "-%d" % level, "-T1", "-c"], ["xz", "-d", "-T1", "-c"])
    for level in (0, 2, 4, 6)
]


def earlier_peers(path):
    """The peers' rows of an earlier results.csv, each tool marked with '*'."""
    rows = []
    with open(path) as f:
        lines = [line for line in f if not line.startswith("#")]
    for r in csv.DictReader(lines):
        if r["tool"] == "floor" or r["comp_of_floor"]:
            continue
        rows.append(dict(input=r["input"], input_bytes=int(r["input_bytes"]), tool=r["tool"] + "*",
                         compressed_bytes=int(r["compressed_bytes"]), ratio_pct=float(r["ratio_pct"]),
                         comp_MBps=float(r["comp_MBps"]), decomp_MBps=float(r["decomp_MBps"]),
                         symbols_per_byte=None, comp_floor=None, decomp_floor=None))
    return rows


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %s, %d cores" % (platform.node(), model, os.cpu_count() or 0)


def run_once(cmd, stdin_path, stdout_path, cpu):
    pin = ["taskset", "-c", str(cpu)] if cpu is not None and shutil.which("taskset") else []
    fin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    fout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    start = time.perf_counter()
    subprocess.run(pin + cmd, stdin=fin, stdout=fout, check=True)
    elapsed = time.perf_counter() - start
    for f in (fin, fout):
        if f is not subprocess.DEVNULL:
            f.close()
    return elapsed


class Step:
    """One command to time: best of its runs."""

    def __init__(self, cmd, stdin_path=None, stdout_path=None):
        self.cmd, self.stdin_path, self.stdout_path = cmd, stdin_path, stdout_path
        self.times = []

    def run(self, cpu):
        self.times.append(run_once(self.cmd, self.stdin_path, self.stdout_path, cpu))

    def best(self):
        return min(self.times)


def time_steps(steps, runs, cpu):
    """Runs every step once (warm-up, also the check run), then `runs` rounds
    in which the steps take turns, so that side-by-side builds share the
    machine's state; a step whose first run took over 10 s gets one more."""
    first = {}
    for s in steps:
        first[id(s)] = run_once(s.cmd, s.stdin_path, s.stdout_path, cpu)
    for r in range(runs):
        for s in steps:
            if first[id(s)] > 10 and r >= 1:
                continue
            s.run(cpu)


def floor_of(floor, path, cpu):
    pin = ["taskset", "-c", str(cpu)] if cpu is not None and shutil.which("taskset") else []
    out = subprocess.run(pin + [floor, path, "5"], check=True, capture_output=True, text=True).stdout
    values = dict(kv.split("=", 1) for kv in out.split())
    if values.get("checked") != "yes":
        sys.exit("range_floor: check failed on %s" % path)
    return values


def family(tool):
    """The curve a tool belongs to: its program's name (zstd, xz), or the
    tool itself for single points and vemo builds."""
    name = tool.split(" ")[0]
    return name if name in ("zstd", "xz") else tool


def svg(rows, inputs, title, path):
    """Compression ratio against speed, two panels per input (compression
    speed, decompression speed), log scale: the zstd and xz levels as
    curves, every other tool as a point, vemo's builds marked large."""
    import math
    pw, ph, ml, mt, mb, gap = 330, 260, 60, 50, 50, 40
    width = ml + 2 * (pw + gap) + 10
    height = mt + len(inputs) * (ph + mb + 30) + 60
    colours = {"zstd": "#1f77b4", "xz": "#2ca02c", "gzip -6": "#ff7f0e", "bzip2 -9": "#8c564b",
               "floor": "#999999"}
    spare = ["#d62728", "#9467bd", "#e377c2", "#17becf"]
    tools = []
    for r in rows:
        f = family(r["tool"])
        if f not in tools and f != "floor":
            tools.append(f)
    for k, f in enumerate(t for t in tools if t not in colours):
        colours[f] = spare[k % len(spare)]
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="11">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="20" font-size="14">%s</text>' % (ml, esc(title))]
    for i, name in enumerate(inputs):
        mine = [r for r in rows if r["input"] == name and r["tool"] != "floor"]
        y0 = mt + i * (ph + mb + 30)
        rmin = min(r["ratio_pct"] for r in mine)
        rmax = max(r["ratio_pct"] for r in mine)
        rlo, rhi = math.floor(rmin / 5) * 5, math.ceil(rmax / 5) * 5
        if rhi == rlo:
            rhi += 5
        for k, (key, label) in enumerate((("comp_MBps", "compression"), ("decomp_MBps", "decompression"))):
            x0 = ml + k * (pw + gap)
            speeds = [r[key] for r in mine if r[key] > 0]
            lo = 10 ** math.floor(math.log10(min(speeds)))
            hi = 10 ** math.ceil(math.log10(max(speeds)))

            def gx(v):
                return x0 + pw * (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo))

            def gy(ratio):
                return y0 + ph - ph * (ratio - rlo) / (rhi - rlo)

            out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#888"/>'
                       % (x0, y0, pw, ph))
            out.append('<text x="%d" y="%d">%s: %s</text>' % (x0, y0 - 8, esc(name), label))
            decade = lo
            while decade <= hi:
                out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>'
                           % (gx(decade), y0, gx(decade), y0 + ph))
                out.append('<text x="%.1f" y="%d" text-anchor="middle">%g</text>'
                           % (gx(decade), y0 + ph + 14, decade))
                decade *= 10
            for tick in range(int(rlo), int(rhi) + 1, 5):
                out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#eee"/>'
                           % (x0, gy(tick), x0 + pw, gy(tick)))
                out.append('<text x="%d" y="%.1f" text-anchor="end">%d%%</text>' % (x0 - 4, gy(tick) + 4, tick))
            out.append('<text x="%d" y="%d" text-anchor="middle">%s MB/s (log)</text>'
                       % (x0 + pw / 2, y0 + ph + 30, label))
            for f in ("zstd", "xz"):
                curve = [r for r in mine if family(r["tool"]) == f and r[key] > 0]
                if len(curve) > 1:
                    points = " ".join("%.1f,%.1f" % (gx(r[key]), gy(r["ratio_pct"])) for r in curve)
                    out.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="1.5"/>'
                               % (points, colours[f]))
            for r in mine:
                if r[key] <= 0:
                    continue
                f = family(r["tool"])
                x, y = gx(r[key]), gy(r["ratio_pct"])
                big = f not in ("zstd", "xz", "gzip -6", "bzip2 -9")
                out.append('<circle cx="%.1f" cy="%.1f" r="%d" fill="%s" stroke="black" stroke-width="%s"/>'
                           % (x, y, 6 if big else 3.5, colours[f], "1.5" if big else "0.5"))
                level = r["tool"].split(" ")[-1] if f in ("zstd", "xz") else r["tool"]
                out.append('<text x="%.1f" y="%.1f" fill="%s"%s>%s</text>'
                           % (x + 6, y - 5, colours[f], ' font-weight="bold"' if big else "", esc(level)))
    out.append('<text x="14" y="%d" transform="rotate(-90 14 %d)">compressed size, %% of input '
               '(lower is better)</text>' % (mt + ph // 2 + 80, mt + ph // 2 + 80))
    for j, t in enumerate(tools):
        lx = ml + (j % 5) * 150
        ly = height - 30 + 16 * (j // 5)
        out.append('<circle cx="%d" cy="%d" r="5" fill="%s"/><text x="%d" y="%d">%s</text>'
                   % (lx, ly, colours[t], lx + 10, ly + 4, esc(t + (" levels" if t in ("zstd", "xz") else ""))))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--vemo", action="append", default=[], metavar="NAME=PATH")
    ap.add_argument("--floor", default=os.path.join(ROOT, "build/ci/bench/range_floor"))
    ap.add_argument("--inputs", nargs="*")
    ap.add_argument("--large-dir", default=os.environ.get("VEMO_LARGE_DIR")
                    or os.path.join(tempfile.gettempdir(), "vemo-large"))
    ap.add_argument("--out", default="bench-results")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=2)
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--peers-from", metavar="CSV")
    args = ap.parse_args()
    earlier = earlier_peers(args.peers_from) if args.peers_from else None

    builds = [tuple(v.split("=", 1)) for v in args.vemo] or [("vemo", os.path.join(ROOT, "build/ci/vemo"))]
    inputs = args.inputs
    if not inputs:
        large = args.large_dir
        names = ("text-64m", "binary-64m", "mixed-200m")
        if not all(os.path.exists(os.path.join(large, n)) for n in names):
            corpus = os.environ.get("VEMO_CORPUS_DIR")
            if not corpus:
                sys.exit("no %s in %s: set VEMO_CORPUS_DIR to the corpus folder (its "
                         "make-large.sh builds them) or give --inputs" % (", ".join(names), large))
            subprocess.run(["bash", os.path.join(corpus, "make-large.sh"), large], stdout=subprocess.DEVNULL)
        inputs = [os.path.join(ROOT, "build/ci/tests/corpus.tar")] + [os.path.join(large, n) for n in names]
    for path in inputs:
        if not os.path.isfile(path):
            sys.exit("no input %s (the corpus tar is built by a build configured with "
                     "VEMO_CORPUS_DIR)" % path)
    os.makedirs(args.out, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    where = machine()

    rows = []
    work = tempfile.mkdtemp(prefix="vemo-bench.")
    try:
        for path in inputs:
            name = os.path.basename(path)
            source = os.path.join(work, name)
            shutil.copyfile(path, source)
            size = os.path.getsize(source)
            floor = floor_of(args.floor, source, args.cpu)
            tools = []
            for label, exe in builds:
                z, r = os.path.join(work, label + ".vemo"), os.path.join(work, label + ".out")
                tools.append((label, Step([exe, "e", source, z]), Step([exe, "d", z, r]), z, r))
            if not args.no_peers and earlier is None:
                for label, ccmd, dcmd in PEERS:
                    if shutil.which(ccmd[0]) is None:
                        continue
                    z, r = os.path.join(work, "peer.z"), os.path.join(work, "peer.out")
                    tools.append((label, Step(ccmd + [source], None, z), Step(dcmd + [z], None, r), z, r))
            # vemo builds alternate in the same rounds; each peer is timed on
            # its own (they share the scratch names).
            vemos = tools[:len(builds)]
            time_steps([s for t in vemos for s in (t[1],)], args.runs, args.cpu)
            time_steps([s for t in vemos for s in (t[2],)], args.runs, args.cpu)
            results = []
            for label, comp, decomp, z, r in vemos:
                if not filecmp.cmp(source, r, shallow=False):
                    sys.exit("round trip failed: %s on %s" % (label, name))
                results.append((label, comp, decomp, os.path.getsize(z)))
            for label, comp, decomp, z, r in tools[len(builds):]:
                time_steps([comp], args.runs, args.cpu)
                time_steps([decomp], args.runs, args.cpu)
                if not filecmp.cmp(source, r, shallow=False):
                    sys.exit("round trip failed: %s on %s" % (label, name))
                results.append((label, comp, decomp, os.path.getsize(z)))
            ef, df = float(floor["encode_floor_MBps"]), float(floor["decode_floor_MBps"])
            rows.append(dict(input=name, input_bytes=size, tool="floor", compressed_bytes=int(floor["compressed_bytes"]),
                             ratio_pct=100.0 * int(floor["compressed_bytes"]) / size, comp_MBps=ef, decomp_MBps=df,
                             symbols_per_byte=float(floor["symbols_per_byte"]), comp_floor=None, decomp_floor=None))
            for label, comp, decomp, zbytes in results:
                cm, dm = size / comp.best() / 1e6, size / decomp.best() / 1e6
                isvemo = label in dict(builds)
                rows.append(dict(input=name, input_bytes=size, tool=label, compressed_bytes=zbytes,
                                 ratio_pct=100.0 * zbytes / size, comp_MBps=cm, decomp_MBps=dm,
                                 symbols_per_byte=None, comp_floor=cm / ef if isvemo else None,
                                 decomp_floor=dm / df if isvemo else None))
            if earlier is not None:
                for r in earlier:
                    if r["input"] == name and r["tool"] not in dict(builds):
                        if r["input_bytes"] != size:
                            sys.exit("%s in %s is not this %s" % (name, args.peers_from, name))
                        rows.append(r)
            os.remove(source)
            for f in os.listdir(work):
                os.remove(os.path.join(work, f))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("# %s; %s; whole process, best of %d, pinned to CPU %d" % (stamp, where, args.runs, args.cpu))
    if earlier is not None:
        print("# peers (marked *) from %s" % args.peers_from)
    head = "%-14s %-12s %9s %8s %11s %11s %9s %9s" % ("input", "tool", "bytes", "ratio%", "comp MB/s",
                                                        "decomp MB/s", "e/floor", "d/floor")
    print(head)
    for r in rows:
        extra = ("  (%.3f symbols/byte)" % r["symbols_per_byte"]) if r["symbols_per_byte"] else ""
        print("%-14s %-12s %9d %8.2f %11.1f %11.1f %9s %9s%s" % (
            r["input"], r["tool"], r["compressed_bytes"], r["ratio_pct"], r["comp_MBps"], r["decomp_MBps"],
            "%.0f%%" % (100 * r["comp_floor"]) if r["comp_floor"] is not None else "",
            "%.0f%%" % (100 * r["decomp_floor"]) if r["decomp_floor"] is not None else "", extra))
    print()
    print("peers that compress smaller and faster / smaller and decompress faster:")
    for r in rows:
        if r["comp_floor"] is None:
            continue
        peers = [q for q in rows if q["input"] == r["input"] and q["comp_floor"] is None
                 and q["tool"] != "floor" and q["ratio_pct"] <= r["ratio_pct"]]
        comp = [q["tool"] for q in peers if q["comp_MBps"] >= r["comp_MBps"]]
        decomp = [q["tool"] for q in peers if q["decomp_MBps"] >= r["decomp_MBps"]]
        print("%-14s %-12s %s / %s" % (r["input"], r["tool"], ", ".join(comp) or "none",
                                       ", ".join(decomp) or "none"))
    csv_path = os.path.join(args.out, "results.csv")
    with open(csv_path, "w") as f:
        f.write("# %s; %s\n" % (stamp, where))
        f.write("input,input_bytes,tool,compressed_bytes,ratio_pct,comp_MBps,decomp_MBps,comp_of_floor,decomp_of_floor\n")
        for r in rows:
            f.write("%s,%d,%s,%d,%.3f,%.2f,%.2f,%s,%s\n" % (
                r["input"], r["input_bytes"], r["tool"], r["compressed_bytes"], r["ratio_pct"], r["comp_MBps"],
                r["decomp_MBps"], "%.3f" % r["comp_floor"] if r["comp_floor"] is not None else "",
                "%.3f" % r["decomp_floor"] if r["decomp_floor"] is not None else ""))
    svg(rows, [os.path.basename(p) for p in inputs], "vemo and peers, %s, %s" % (stamp, where),
        os.path.join(args.out, "results.svg"))
    print("wrote %s and %s" % (csv_path, os.path.join(args.out, "results.svg")))


if __name__ == "__main__":
    main()
