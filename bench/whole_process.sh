#!/usr/bin/env bash
# Whole-process times of two vemo programs side by side, interleaved, on one
# input: `e` to a file, `d` to a file and `d` to a pipe, each run with the
# previous output removed first. Prints, per form and program, the best wall
# time of the runs with its CPU time (user + system), then the old/new
# ratio of the best wall times.
#
#     bench/whole_process.sh OLD_VEMO NEW_VEMO INPUT [RUNS] [CPUS]
#
# RUNS defaults to 9, CPUS (taskset's list, both programs and the pipe's
# reader pinned to it) to 0,1. Everything is written in a new temporary
# folder (TMPDIR, or /tmp), which is removed at the end; put it on the disk
# to be measured.
set -euo pipefail
export LC_ALL=C

if [ $# -lt 3 ]; then
    sed -n '2,13p' "$0" >&2
    exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
input=$(realpath "$3")
runs=${4:-9}
cpus=${5:-0,1}

work=$(mktemp -d "${TMPDIR:-/tmp}/vemo_whole.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$old" e "$input" packed >messages
"$new" e "$input" packed.new >messages
cmp -s packed packed.new || { echo "the two programs write different streams" >&2; exit 1; }
rm -f packed.new
mkfifo pipe

TIMEFORMAT='%R %U %S'
# One run of `program` in `form`: "wall cpu" on standard output.
run() {
    local program=$1 form=$2 reader=
    rm -f out
    case $form in
        e-file) { time taskset -c "$cpus" "$program" e "$input" out >messages; } 2>times ;;
        d-file) { time taskset -c "$cpus" "$program" d packed out >messages; } 2>times ;;
        d-pipe)
            taskset -c "$cpus" wc -c <pipe >count &
            reader=$!
            { time taskset -c "$cpus" "$program" d packed pipe >messages; } 2>times
            wait "$reader"
            ;;
    esac
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' times
}

for form in e-file d-file d-pipe; do
    : >"old.$form"
    : >"new.$form"
    for _ in $(seq "$runs"); do
        run "$old" "$form" >>"old.$form"
        run "$new" "$form" >>"new.$form"
    done
    best_old=$(sort -n "old.$form" | head -1)
    best_new=$(sort -n "new.$form" | head -1)
    printf '%-7s old: wall %s s, cpu %s s   new: wall %s s, cpu %s s   old/new %s\n' "$form" \
        ${best_old} ${best_new} \
        "$(awk -v a="${best_old%% *}" -v b="${best_new%% *}" 'BEGIN { printf "%.3f", a / b }')"
done
