#!/usr/bin/env python3
"""Runs two or more small_calls builds in alternating rounds, each pinned to
one CPU, and prints the best time of every benchmark for each build, with
each build's ratio to the first.

    python3 bench/small_calls_side_by_side.py [--rounds 5] [--cpu 14] \\
        before=BASE/bench/small_calls after=build/ci/bench/small_calls
"""
import argparse
import csv
import io
import subprocess
import sys

UNIT_TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def run_once(binary, cpu, min_time):
    """One run of every benchmark: {name: microseconds per call}."""
    output = subprocess.run(
        ["taskset", "-c", str(cpu), binary, "--benchmark_format=csv",
         f"--benchmark_min_time={min_time}"],
        check=True, capture_output=True, text=True).stdout
    # Google Benchmark prints a few lines of context before the CSV header.
    start = output.index("name,")
    times = {}
    for row in csv.DictReader(io.StringIO(output[start:])):
        times[row["name"]] = float(row["real_time"]) * UNIT_TO_US[row["time_unit"]]
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=14)
    parser.add_argument("--min-time", default="0.2",
                        help="seconds per benchmark and run (--benchmark_min_time)")
    parser.add_argument("builds", nargs="+", metavar="NAME=PATH")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    if any(len(b) != 2 for b in builds):
        sys.exit("each build is NAME=PATH")

    best = {name: {} for name, _ in builds}
    for _ in range(args.rounds):
        for name, binary in builds:
            for benchmark, us in run_once(binary, args.cpu, args.min_time).items():
                best[name][benchmark] = min(us, best[name].get(benchmark, us))

    first = builds[0][0]
    width = {name: max(12, len(name) + 2) for name, _ in builds}
    ratio = {name: max(12, len(name) + len(first) + 3) for name, _ in builds}
    header = f"{'benchmark (best, us per call)':<30}" + "".join(
        f"{name:>{width[name]}}" for name, _ in builds) + "".join(
        f"{name + '/' + first:>{ratio[name]}}" for name, _ in builds[1:])
    print(header)
    for benchmark in best[first]:
        row = f"{benchmark:<30}" + "".join(
            f"{best[name].get(benchmark, float('nan')):>{width[name]}.1f}" for name, _ in builds)
        row += "".join(
            f"{best[name].get(benchmark, float('nan')) / best[first][benchmark]:>{ratio[name]}.3f}"
            for name, _ in builds[1:])
        print(row)


if __name__ == "__main__":
    main()
