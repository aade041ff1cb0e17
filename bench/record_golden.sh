#!/usr/bin/env bash
# record_golden.sh - write the regression table that tests/golden_corpus_test.cpp checks.
#
#   usage: record_golden.sh VEMO CORPUS_DIR CORPUS_TAR [LARGE_DIR] > tests/data/corpus_golden.tsv
#
# Compresses every corpus data file, the corpus tar, the tar three times over
# and (when LARGE_DIR is given) the products of make-large.sh with the vemo
# command, checks each round trip with cmp, and prints one row per input:
#   kind  name  input_bytes  input_sha256  compressed_bytes  compressed_sha256
# Only a build whose output is known to be right may record the table: the
# table exists to show that later builds write the very same bytes.
set -euo pipefail
export LC_ALL=C
[ $# -ge 3 ] || { echo "usage: $0 VEMO CORPUS_DIR CORPUS_TAR [LARGE_DIR]" >&2; exit 2; }
vemo=$(realpath "$1"); corpus=$2; tar=$3; large=${4:-}
work=$(mktemp -d "${SCRATCH:-/dev/shm}/record-golden.XXXXXX")
trap 'rm -rf "$work"' EXIT

row() {  # KIND NAME PATH
    local z="$work/$2.z" r="$work/$2.r"
    "$vemo" e "$3" "$z" >/dev/null
    "$vemo" d "$z" "$r" >/dev/null
    cmp -s "$3" "$r" || { echo "round trip failed: $3" >&2; exit 1; }
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$(stat -c %s "$3")" "$(sha256sum <"$3" | cut -c1-64)" \
        "$(stat -c %s "$z")" "$(sha256sum <"$z" | cut -c1-64)"
    rm -f "$z" "$r"
}

echo "# kind	name	input_bytes	input_sha256	compressed_bytes	compressed_sha256"
for path in "$corpus"/*; do
    name=$(basename "$path")
    case $name in SOURCES.md | *.sh) continue ;; esac
    row file "$name" "$path"
done
row tar corpus.tar "$tar"
cat "$tar" "$tar" "$tar" >"$work/corpus.tar.x3"
row tar3 corpus.tar.x3 "$work/corpus.tar.x3"
rm -f "$work/corpus.tar.x3"
if [ -n "$large" ]; then
    for name in text-64m binary-64m mixed-200m; do
        [ -f "$large/$name" ] && row large "$name" "$large/$name"
    done
fi
