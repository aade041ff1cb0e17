#!/usr/bin/env bash
# How much faster vemoz codes frames with N threads than with one, with the
# runs of both counts interleaved, so that a drift in the machine's speed
# (on shared hosts, often larger than the effect measured) falls on both
# alike. Compression and decompression of INPUT each alternate -T1 and -TN
# runs; prints, per count, the best and median wall time with the CPU time
# (user + system) of the best run, then the speed-ups of the best and of
# the medians.
#
#     bench/scaling.sh VEMOZ INPUT [RUNS] [CPUS] [N]
#
# RUNS defaults to 7, CPUS (taskset's list) to 0-7 and N to 8. The input is
# copied into a new temporary folder (TMPDIR, or /tmp: point it at a
# RAM-backed folder to keep the disk out), removed at the end.
set -euo pipefail
export LC_ALL=C

if [ $# -lt 2 ]; then
    sed -n '2,14p' "$0" >&2
    exit 2
fi
vemoz=$(realpath "$1")
input=$(realpath "$2")
runs=${3:-7}
cpus=${4:-0-7}
threads=${5:-8}

work=$(mktemp -d "${TMPDIR:-/tmp}/vemo_scaling.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$input" data
"$vemoz" -c -T1 data >packed
"$vemoz" -c -T"$threads" data | cmp -s - packed || {
    echo "-T1 and -T$threads write different frames" >&2
    exit 1
}

TIMEFORMAT='%R %U %S'
# One run: "wall cpu" on standard output.
run() {
    local count=$1 form=$2
    case $form in
        compress) { time taskset -c "$cpus" "$vemoz" -c -T"$count" data >out; } 2>times ;;
        decompress) { time taskset -c "$cpus" "$vemoz" -d -c -T"$count" packed >out; } 2>times ;;
    esac
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' times
}

for form in compress decompress; do
    : >one
    : >many
    for _ in $(seq "$runs"); do
        run 1 "$form" >>one
        run "$threads" "$form" >>many
    done
    for file in one many; do
        sort -n "$file" >"$file.sorted"
    done
    summary() {
        awk -v label="$1" '{ wall[NR] = $1; cpu[NR] = $2 }
            END { printf "%s best %.3f s (cpu %.3f s), median %.3f s\n", label, wall[1], cpu[1], wall[int((NR + 1) / 2)] }' "$2"
    }
    echo "$form $(summary "-T1" one.sorted); $(summary "-T$threads" many.sorted)"
    paste one.sorted many.sorted | awk -v n="$threads" -v form="$form" '
        { a[NR] = $1; b[NR] = $3 }
        END { m = int((NR + 1) / 2); printf "%s -T%d against -T1: %.2fx by the best runs, %.2fx by the medians\n", form, n, a[1] / b[1], a[m] / b[m] }'
done
