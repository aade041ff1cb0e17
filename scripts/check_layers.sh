#!/usr/bin/env bash
# Checks the one-way include rules between the layers:
#   src/app     -> the public header vemo/vemo.h and app/ itself
#   src/frame   -> src/lzp, src/coding, frame/ itself and the public header
#   src/lzp     -> src/coding, src/system, lzp/ itself and the public header
#                  it implements; its vemo_api.cpp, the interface over both
#                  formats, src/frame too
#   src/coding  -> coding/ itself, nothing else of the project
#   src/coding/x86 (one processor's forms) -> included only by coding/forms.h
#   src/system  -> system/ itself, nothing else of the project
#   include/    -> the standard library only
# and keeps system headers and system tests (_WIN32, __linux__) in the
# platform layers.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# check DIR ALLOWED-REGEX: every project include ("...") under DIR must match.
check() {
    local dir=$1 allowed=$2 file line
    while IFS= read -r file; do
        while IFS= read -r line; do
            echo "$file: $line (allowed here: $allowed)" >&2
            status=1
        done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
                     grep -Ev "#[[:space:]]*include[[:space:]]*\"($allowed)" || true)
    done < <(git ls-files -- "$dir/*.cpp" "$dir/*.h")
}
check src/app 'app/|vemo/vemo\.h(pp)?"'
check src/frame 'frame/|lzp/|coding/|vemo/vemo\.h"'
check src/lzp 'lzp/|coding/|system/|frame/|vemo/vemo\.h"'
# Only the interface reaches up to the frames.
while IFS= read -r line; do
    echo "$line (only src/lzp/vemo_api.cpp includes frame/)" >&2
    status=1
done < <(git grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"frame/' -- 'src/lzp/*' |
             grep -Ev '^src/lzp/vemo_api\.cpp:' || true)
check src/coding 'coding/'
check src/system 'system/'
check include 'NOTHING-ALLOWED^'
# The processor's forms are reached through coding/forms.h alone, so that a
# set of forms is chosen in one place.
while IFS= read -r line; do
    echo "$line (coding/x86/ is included only by coding/forms.h and x86/ itself)" >&2
    status=1
done < <(git grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"coding/x86/' -- 'src/*.cpp' 'src/*.h' |
             grep -Ev '^src/coding/(forms\.h|x86/)' || true)

# The operating system's headers and the tests for which system it is stay
# in the two platform layers: the programs' (src/app/platform_*.cpp) and the
# library's (src/system).
system_header='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(sys/|unistd\.h|fcntl\.h|io\.h|malloc\.h|pty\.h|pthread\.h|windows\.h|shellapi\.h)'
system_test='(_WIN32|_MSC_VER|__linux__|__unix__|__APPLE__)'
while IFS= read -r file; do
    case $file in
        src/app/platform_*.cpp | src/system/*) continue ;;
    esac
    while IFS= read -r line; do
        echo "$file: $line (system code belongs in src/app/platform_*.cpp or src/system)" >&2
        status=1
    done < <(grep -E "$system_header|$system_test" "$file" || true)
done < <(git ls-files -- 'src/*.cpp' 'src/*.h')
if [ $status -ne 0 ]; then
    echo "layer rules broken: see CONTRIBUTING.md, Layers" >&2
    exit 1
fi
echo "layers: include rules hold"
