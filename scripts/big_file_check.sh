#!/usr/bin/env bash
# Round trip of an input larger than 4 GiB without storing it: a generator
# feeds vemo e through a FIFO, the compressed bytes go through a FIFO into
# vemo d, and only checksums and byte counts are kept. Checks the restored
# data and the ratio line (the input size through single precision).
# usage: scripts/big_file_check.sh <vemo binary> [size in bytes] [kind]
#   kind: corpus (default; the corpus files over and over), zeros, or sparse
#   (a sparse regular file with corpus data at a few offsets, read by vemo
#   as a file rather than through a FIFO)
# The corpus is the folder VEMO_CORPUS_DIR names, else the fixtures of
# tests/data/corpus; scratch files go to TMPDIR.
set -euo pipefail
vemo=$(realpath "${1:?usage: big_file_check.sh <vemo binary> [size] [corpus|zeros|sparse]}")
size=${2:-4294979641}
kind=${3:-corpus}
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${VEMO_CORPUS_DIR:-$root/tests/data/corpus}
mapfile -t corpus_files < <(find "$corpus" -maxdepth 1 -type f ! -name '*.md' ! -name '*.sh' | LC_ALL=C sort)
[ ${#corpus_files[@]} -gt 0 ] || { echo "no data files in $corpus" >&2; exit 2; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vemo_big.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch"
mkfifo in.fifo packed.fifo packed2.fifo out.fifo

generate() {
    if [ "$kind" = zeros ]; then
        head -c "$size" /dev/zero
    else
        # Several files per round, so the data is real and the blocks differ.
        while :; do cat "${corpus_files[@]}"; done |
            head -c "$size"
    fi
}

start=$(date +%s)
input=in.fifo
if [ "$kind" = sparse ]; then
    input=sparse.in
    truncate -s "$size" "$input"
    for offset in 0 1000000007 4294967000 $((size - 100000)); do
        head -c 100000 "$corpus/alice29.txt" | dd of="$input" bs=65536 seek="$offset" oflag=seek_bytes conv=notrunc status=none
    done
    truncate -s "$size" "$input"
    sha256sum <"$input" >reference.sum
else
    { generate | tee in.fifo | sha256sum >reference.sum; } &
    pids+=($!)
fi
"$vemo" e "$input" packed.fifo >encode.out 2>encode.err &
encoder=$!
{ tee packed2.fifo <packed.fifo | wc -c >packed.size; } &
pids+=($!)
"$vemo" d packed2.fifo out.fifo >decode.out 2>decode.err &
decoder=$!
{ sha256sum <out.fifo >restored.sum; } &
restored=$!

status=0
wait "$encoder" || { echo "vemo e failed: $(cat encode.err)"; status=1; }
wait "$decoder" || { echo "vemo d failed: $(cat decode.err)"; status=1; }
wait "$restored"
wait
elapsed=$(( $(date +%s) - start ))

packed=$(tr -d ' \n' <packed.size)
expected_ratio=$(python3 -c "import struct,sys; n=struct.unpack('f', struct.pack('f', float($size)))[0]; print('%.1f' % ($packed * 100.0 / n))")
expected_out=$(printf 'vemo %s - LZP compressor\nencoding %s...\nratio: %s%%\ndone\n' \
    "$(awk '/^#define VEMO_VERSION_(MAJOR|MINOR|PATCH) / {v = v sep $3; sep = "."} END {print v}' \
        "$root/include/vemo/vemo.h")" "$input" "$expected_ratio")

echo "input:      $size bytes ($kind)"
echo "compressed: $packed bytes"
echo "elapsed:    ${elapsed}s"
echo "vemo e said: $(tr '\n' '|' <encode.out)"
echo "vemo d said: $(tr '\n' '|' <decode.out)"
if [ "$(cat encode.out)" != "$expected_out" ]; then
    echo "FAIL: the encoder's output differs from the expected ratio $expected_ratio%"
    status=1
fi
if [ "$(cut -d' ' -f1 reference.sum)" != "$(cut -d' ' -f1 restored.sum)" ]; then
    echo "FAIL: restored data differ: $(cat reference.sum) vs $(cat restored.sum)"
    status=1
fi
[ "$status" = 0 ] && echo "PASS: round trip identical, ratio line ratio: $expected_ratio%"
exit "$status"
