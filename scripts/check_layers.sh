#!/usr/bin/env bash
# Checks the one-way include rules between the layers:
#   src/app     -> the public header vemo/vemo.h and app/ itself
#   src/lzp     -> src/coding, lzp/ itself and the public header it implements
#   src/coding  -> coding/ itself, nothing else of the project
#   include/    -> the standard library only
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
check src/app 'app/|vemo/vemo\.hpp?"'
check src/lzp 'lzp/|coding/|vemo/vemo\.h"'
check src/coding 'coding/'
check include 'NOTHING-ALLOWED^'
if [ $status -ne 0 ]; then
    echo "layer rules broken: see CONTRIBUTING.md, Layers" >&2
    exit 1
fi
echo "layers: include rules hold"
