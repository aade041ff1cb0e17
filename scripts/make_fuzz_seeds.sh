#!/usr/bin/env bash
# Writes the fuzz seed corpus: small inputs for the round-trip harness and
# the streams vemo makes of them for the decompress harness.
# usage: scripts/make_fuzz_seeds.sh <vemo binary> [corpus directory]
# The corpus directory defaults to VEMO_CORPUS_DIR, else the fixtures of
# tests/data/corpus (which lack kennedy.xls: kennedy_1k needs the corpus).
set -euo pipefail
vemo=${1:?usage: make_fuzz_seeds.sh <vemo binary> [corpus directory]}
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${2:-${VEMO_CORPUS_DIR:-$root/tests/data/corpus}}
out=$root/fuzz/corpus
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/in"
: >"$scratch/in/empty"
printf 'a' >"$scratch/in/one_byte"
printf 'aaaaaaaaaa' >"$scratch/in/ten_equal"
printf 'abcdabcdabcd' >"$scratch/in/abcd_repeated"
printf 'banana bandana banana' >"$scratch/in/bananas"
printf 'ab' >"$scratch/in/two_bytes"
printf 'abc' >"$scratch/in/three_bytes"
head -c 300 /dev/zero >"$scratch/in/zeros_300"
head -c 70000 /dev/zero | tr '\0' '\377' >"$scratch/in/ff_70000"
# Streams of about a hundred bytes that fill whole blocks: one block exactly,
# and a full block followed by a short one.
head -c 16777216 /dev/zero >"$scratch/in/zeros_one_block"
head -c 16778240 /dev/zero | tr '\0' 'z' >"$scratch/in/z_block_and_1k"
# Fixed pseudo-random bytes (an LCG), so the seeds are the same every time.
LC_ALL=C awk 'BEGIN { x = 12345; for (i = 0; i < 512; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "%c", int(x / 65536) % 256 } }' \
    >"$scratch/in/random_512"
seed_from() {  # BYTES FILE SEED
    [ -f "$corpus/$2" ] && head -c "$1" "$corpus/$2" >"$scratch/in/$3"
}
seed_from 2048 alice29.txt alice_2k
seed_from 1024 fields.c fields_1k
seed_from 1024 kennedy.xls kennedy_1k || echo "no $corpus/kennedy.xls: seed kennedy_1k left out" >&2
seed_from 1024 geo.protodata geo_1k
seed_from 512 fireworks.jpeg jpeg_512

rm -f "$out"/decompress/* "$out"/round_trip/*
mkdir -p "$out/decompress" "$out/round_trip"
for file in "$scratch"/in/*; do
    name=$(basename "$file")
    "$vemo" e "$file" "$out/decompress/$name" >/dev/null
    # The round-trip harness takes an input with an even first byte as it
    # is; the block-sized inputs would only repeat the small runs of zeros.
    if [ "$(stat -c %s "$file")" -le 65536 ]; then
        { printf '\0'; head -c 4096 "$file"; } >"$out/round_trip/$name"
    fi
done
# Inputs with an odd first byte are (byte, n) pairs that expand to runs of
# n * n + 1 bytes: lengths 2, 257, 512 and 65,537 reach the escape chains.
printf '\001a\001b\020c\026d\377' >"$out/round_trip/runs"
printf '\001x\377y\001x\377' >"$out/round_trip/runs_long"
du -sh "$out"
