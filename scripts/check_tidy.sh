#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy over every C++ source of src/, tests/ and
# python/ (their headers through HeaderFilterRegex). Needs a compilation
# database: by default the clang preset's, which it configures when missing.
# Usage: scripts/check_tidy.sh [build-dir] [file...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/clang}
shift || true
tidy=${CLANG_TIDY:-clang-tidy}

if [ ! -f "$build/compile_commands.json" ]; then
    cmake --preset clang >/dev/null
    build=build/clang
fi
# Generated sources are not needed, but the test discovery files are: build
# nothing, the database is enough.

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- 'src/*.cpp' 'tests/*.cpp' 'python/*.cpp')
fi

jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 1 "$tidy" -p "$build" --quiet >"$log" 2>&1 || status=$?
if [ $status -ne 0 ]; then
    grep -E 'warning:|error:' "$log" | sort -u >&2 || cat "$log" >&2
    echo "clang-tidy: findings above" >&2
    exit 1
fi
echo "tidy: ${#files[@]} files clean"
