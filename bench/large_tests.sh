#!/usr/bin/env bash
# large_tests.sh - check the large inputs of make-large.sh against the regression table.
#
#   usage: large_tests.sh [BUILD_DIR [LARGE_DIR]]   (defaults: build/ci, /dev/shm/vemo-large)
#
# Builds the inputs with ../shared/corpus/make-large.sh when LARGE_DIR lacks
# them, then runs the LargeInput cases of vemo_tests, which the default test
# run skips. A row whose input has another sha256 (another machine image) is
# skipped with a message, not failed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/ci}
large=${2:-/dev/shm/vemo-large}
if [ ! -f "$large/mixed-200m" ]; then
    corpus=$(sed -n 's/^VEMO_CORPUS_DIR:PATH=//p' "$build/CMakeCache.txt")
    bash "$corpus/make-large.sh" "$large" || true
fi
VEMO_LARGE_DIR=$large "$build/tests/vemo_tests" --gtest_filter='Golden/LargeInput.*'
