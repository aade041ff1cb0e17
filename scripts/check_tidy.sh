#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy over every C++ source of src/, tests/ and
# python/ (their headers through HeaderFilterRegex) that the build compiles.
# Needs a compilation database: by default the clang preset's, which it
# configures when missing; the mingw preset's serves the Windows sources.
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
    # Only the files this build compiles: the Windows sources are not in a
    # Linux build's database.
    mapfile -t files < <(git ls-files -- 'src/*.cpp' 'tests/*.cpp' 'python/*.cpp' |
        while IFS= read -r file; do
            if grep -qF "\"$PWD/$file\"" "$build/compile_commands.json"; then
                echo "$file"
            fi
        done)
fi

# A cross build's database (MinGW-w64): clang-tidy parses for that target,
# with the cross compiler's C++ headers, which clang does not find alone.
extra=()
cxx=$(grep -m1 -o '"command": "[^ ]*' "$build/compile_commands.json" | sed 's/.*"//')
if [[ "$cxx" == *mingw32* ]]; then
    extra+=("--extra-arg=--target=$("$cxx" -dumpmachine)")
    while IFS= read -r dir; do
        extra+=("--extra-arg=-isystem$dir")
    done < <(echo | "$cxx" -xc++ -E -v - 2>&1 |
                 sed -n '/search starts here:/,/End of search list/p' | grep '/c++' | sed 's/^ *//')
fi

jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 1 "$tidy" -p "$build" "${extra[@]}" --quiet >"$log" 2>&1 || status=$?
if [ $status -ne 0 ]; then
    grep -E 'warning:|error:' "$log" | sort -u >&2 || cat "$log" >&2
    echo "clang-tidy: findings above" >&2
    exit 1
fi
echo "tidy: ${#files[@]} files clean"
