#!/bin/sh
# Runs a Windows program under Wine without a display: no debug chatter, no
# Mono or Gecko install prompts, and a prefix of its own (WINEPREFIX if set,
# else one under the temporary directory) that the first run creates.
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/vemo-wine-$(id -u)}
export WINEDEBUG WINEDLLOVERRIDES WINEPREFIX
unset DISPLAY WAYLAND_DISPLAY

find_tool() {
    for tool in "$@"; do
        if command -v "$tool" >/dev/null 2>&1; then
            command -v "$tool"
            return 0
        fi
    done
    echo "wine-run.sh: none of $* found" >&2
    exit 127
}
wine=$(find_tool wine64 /usr/lib/wine/wine64 wine) || exit 127
server=$(find_tool wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver) || exit 127

# Every run shares one server and one set of Wine's services, started here
# with none of the caller's streams: services that a test started would
# inherit its output pipes, and CTest would wait for them to close. The
# server stays 30 s after the last run ends. The lock keeps parallel runs
# from creating the prefix or starting the server twice; the server does not
# keep it (--close).
mkdir -p "$(dirname "$WINEPREFIX")"
flock --close "$WINEPREFIX.lock" sh -c '
    [ -d "$WINEPREFIX" ] || "$1" wineboot --init
    if "$0" -p30; then "$1" wineboot; fi' "$server" "$wine" </dev/null >/dev/null 2>&1

# Wine's own loader now and then fails a run that has nothing to do with the
# program: an assertion in ld.so's exit code ("Inconsistency detected by
# ld.so") after the program has finished, or an exit before the program
# printed anything. Such a run is repeated, up to three times in all, with a
# line that says so; any other failure is the program's and is reported as
# it is. Both streams are kept until the run ends to tell the cases apart.
runs=0
while :; do
    runs=$((runs + 1))
    out=$(mktemp) && err=$(mktemp) || exit 125
    "$wine" "$@" >"$out" 2>"$err"
    status=$?
    cat "$out"
    cat "$err" >&2
    wine_fault=
    if [ "$status" -ne 0 ]; then
        if grep -q 'Inconsistency detected by ld.so' "$err"; then
            wine_fault="ld.so failed at exit"
        elif [ ! -s "$out" ] && [ ! -s "$err" ]; then
            wine_fault="exit status $status before any output"
        fi
    fi
    rm -f "$out" "$err"
    if [ -z "$wine_fault" ] || [ "$runs" -ge 3 ]; then
        exit "$status"
    fi
    echo "wine-run.sh: Wine's fault ($wine_fault); running again" >&2
done
