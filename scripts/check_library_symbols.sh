#!/usr/bin/env bash
# Checks what a built libvemo offers and needs: a shared one exports the C
# interface (vemo_ functions) alone and needs no C++ runtime library; a
# static one refers to no C++ runtime symbol (operator new and delete, the
# standard library, exception handling, RTTI), so that a C program links
# it with the C compiler.
# Usage: scripts/check_library_symbols.sh <libvemo.a or libvemo.so>
set -euo pipefail
library=$1
status=0

# Symbols of the C++ runtime, mangled or not (the C library itself
# provides __cxa_atexit and __cxa_finalize).
cxx_runtime='^(_Z|__cxa_|__gxx_personality|_Unwind_)'
c_library='^__cxa_(atexit|finalize)'

case "$library" in
    *.so*)
        exported=$(nm -D --defined-only "$library" | awk '{print $3}')
        others=$(grep -v '^vemo_' <<<"$exported" || true)
        if [ -n "$others" ]; then
            echo "$library exports more than the C interface:" $others >&2
            status=1
        fi
        needed=$(nm -D --undefined-only "$library" | awk '{print $2}' |
            grep -E "$cxx_runtime" | grep -Ev "$c_library" || true)
        ;;
    *)
        defined=$(nm --defined-only "$library" 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u)
        undefined=$(nm --undefined-only "$library" 2>/dev/null | awk 'NF == 2 {print $2}' | sort -u)
        needed=$(comm -23 <(echo "$undefined") <(echo "$defined") |
            grep -E "$cxx_runtime" | grep -Ev "$c_library" || true)
        ;;
esac
if [ -n "$needed" ]; then
    echo "$library needs the C++ runtime:" $needed >&2
    status=1
fi
[ $status -eq 0 ] && echo "$library: the C interface alone, no C++ runtime"
exit $status
