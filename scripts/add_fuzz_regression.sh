#!/usr/bin/env bash
# Keeps an input that made a fuzz harness fail as a regression file, which
# the replay test of that harness then runs under every CTest run.
# usage: scripts/add_fuzz_regression.sh {decompress|round_trip} <input file> [name]
# The name defaults to the input's SHA-1; give one that says what it pins.
set -euo pipefail
harness=${1:-}
input=${2:-}
case "$harness" in
    decompress | round_trip) ;;
    *) echo "usage: add_fuzz_regression.sh {decompress|round_trip} <input file> [name]" >&2; exit 1 ;;
esac
[ -f "$input" ] || { echo "no such file: $input" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
name=${3:-$(sha1sum "$input" | cut -d' ' -f1)}
target=$root/fuzz/regressions/$harness/$name
[ -e "$target" ] && { echo "already kept: $target" >&2; exit 1; }
cp "$input" "$target"
echo "kept $target ($(stat -c %s "$target") bytes)"
# Show the failure again through the replay driver when it is built.
for build in "$root"/build/*/fuzz; do
    replay=$build/vemo_${harness}_replay
    if [ -x "$replay" ]; then
        if "$replay" "$target" >/dev/null 2>&1; then
            echo "passes now with $replay"
        else
            echo "still fails with $replay"
        fi
        break
    fi
done
