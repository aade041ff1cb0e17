#!/usr/bin/env bash
# record_golden.sh - write the regression tables that tests/golden_corpus_test.cpp checks.
#
#   usage: record_golden.sh VEMO > tests/data/fixture_golden.tsv
#          record_golden.sh VEMO CORPUS_DIR CORPUS_TAR [LARGE_DIR] > tests/data/corpus_golden.tsv
#          record_golden.sh FRAME_FILE > tests/data/fixture_frames.tsv
#          record_golden.sh FRAME_FILE CORPUS_DIR CORPUS_TAR [LARGE_DIR] > tests/data/corpus_frames.tsv
#
# With build/<preset>/bench/frame_file in place of the vemo command (the
# same e and d, through the library set to frames), the tables of the
# frames of the same inputs, in the same columns.
# With the program alone: every fixture of tests/data/corpus and those
# fixtures end to end over and over, 17 MiB (two blocks). With the corpus:
# every corpus data file, the corpus tar, the tar three times over and (when
# LARGE_DIR is given) the products of make-large.sh. Each input is
# compressed with the vemo command, its round trip checked with cmp, and
# printed as one row:
#   kind  name  input_bytes  input_sha256  compressed_bytes  compressed_sha256
# Only a build whose output is known to be right may record a table: the
# tables exist to show that later builds write the very same bytes.
set -euo pipefail
export LC_ALL=C
[ $# -eq 1 ] || [ $# -ge 3 ] || {
    echo "usage: $0 VEMO [CORPUS_DIR CORPUS_TAR [LARGE_DIR]]" >&2
    exit 2
}
vemo=$(realpath "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/record-golden.XXXXXX")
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

files() {  # DIR: a row for every data file in it
    local path name
    for path in "$1"/*; do
        name=$(basename "$path")
        case $name in SOURCES.md | *.sh) continue ;; esac
        row file "$name" "$path"
    done
}

echo "# kind	name	input_bytes	input_sha256	compressed_bytes	compressed_sha256"
if [ $# -eq 1 ]; then
    fixtures=$root/tests/data/corpus
    files "$fixtures"
    # The order of the glob under LC_ALL=C: byte order of the names, as the
    # test sorts them.
    for _ in $(seq 19); do
        for path in "$fixtures"/*; do
            [ "$(basename "$path")" = SOURCES.md ] || cat "$path"
        done
    done >"$work/fixtures-17m"
    truncate -s 17825792 "$work/fixtures-17m"
    row blocks fixtures-17m "$work/fixtures-17m"
    exit 0
fi
corpus=$2; tar=$3; large=${4:-}
files "$corpus"
row tar corpus.tar "$tar"
cat "$tar" "$tar" "$tar" >"$work/corpus.tar.x3"
row tar3 corpus.tar.x3 "$work/corpus.tar.x3"
rm -f "$work/corpus.tar.x3"
if [ -n "$large" ]; then
    for name in text-64m binary-64m mixed-200m; do
        [ -f "$large/$name" ] && row large "$name" "$large/$name"
    done
fi
