#!/usr/bin/env bash
# large_tests.sh - check the large inputs of make-large.sh against the regression table.
#
#   usage: large_tests.sh [BUILD_DIR [LARGE_DIR]]
#   (defaults: build/ci, and VEMO_LARGE_DIR or $TMPDIR/vemo-large)
#
# Builds the inputs with the corpus's make-large.sh (the corpus folder is
# VEMO_CORPUS_DIR, from the environment or the build's cache) when LARGE_DIR
# lacks them, then runs the large-input cases of vemo_tests, which the
# default test run skips. A row whose input has another sha256 (another machine image) is
# skipped with a message, not failed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/ci}
large=${2:-${VEMO_LARGE_DIR:-${TMPDIR:-/tmp}/vemo-large}}
if [ ! -f "$large/mixed-200m" ]; then
    corpus=${VEMO_CORPUS_DIR:-$(sed -n 's/^VEMO_CORPUS_DIR:PATH=//p' "$build/CMakeCache.txt")}
    [ -n "$corpus" ] || { echo "set VEMO_CORPUS_DIR to the corpus folder (its make-large.sh builds the inputs)" >&2; exit 2; }
    bash "$corpus/make-large.sh" "$large" || true
fi
VEMO_LARGE_DIR=$large "$build/tests/vemo_tests" --gtest_filter='Golden/GoldenInput.*/large_*'
