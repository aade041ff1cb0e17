#!/usr/bin/env bash
# `vemo d` to a file by two vemo programs in pairs: each round runs the old
# program and then the new one on the same compressed input, the output
# removed before each run, and takes the ratio of their wall times. On a
# shared machine whose speed drifts over seconds, both runs of a pair meet
# the same state, so the median ratio is steadier than a ratio of bests.
# Prints the median ratio old/new, its quartiles, and each program's best
# wall time with its CPU time (user + system).
#
#     bench/paired_decode.sh OLD_VEMO NEW_VEMO PACKED [PAIRS] [CPUS]
#
# PACKED is a stream both programs decode (the same bytes); PAIRS defaults
# to 21, CPUS (taskset's list) to 0,1. The outputs go to a new temporary
# folder (TMPDIR, or /tmp), removed at the end.
set -euo pipefail
export LC_ALL=C

if [ $# -lt 3 ]; then
    sed -n '2,15p' "$0" >&2
    exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
packed=$(realpath "$3")
pairs=${4:-21}
cpus=${5:-0,1}

work=$(mktemp -d "${TMPDIR:-/tmp}/vemo_paired.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

TIMEFORMAT='%R %U %S'
# One run: "wall cpu" on standard output.
run() {
    rm -f out
    { time taskset -c "$cpus" "$1" d "$packed" out >messages; } 2>times
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' times
}

: >pairs
for _ in $(seq "$pairs"); do
    printf '%s %s\n' "$(run "$old")" "$(run "$new")" >>pairs
done
awk '{ print $1 / $3 }' pairs | sort -n >ratios
count=$(wc -l <ratios)
at() { sed -n "$1p" ratios; }
printf 'old/new median %.3f (quartiles %.3f-%.3f, %d pairs)   old best: wall %s s, cpu %s s   new best: wall %s s, cpu %s s\n' \
    "$(at $(((count + 1) / 2)))" "$(at $(((count + 3) / 4)))" "$(at $(((3 * count + 3) / 4)))" "$count" \
    $(sort -n -k1,1 pairs | head -1 | cut -d' ' -f1,2) $(sort -n -k3,3 pairs | head -1 | cut -d' ' -f3,4)
