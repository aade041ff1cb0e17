#!/bin/sh
# Runs a Windows program under Wine without a display: no debug chatter, no
# Mono or Gecko install prompts, and a prefix of its own (WINEPREFIX if set,
# else one under the temporary directory) that the first run creates.
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/vemo-wine-$(id -u)}
export WINEDEBUG WINEDLLOVERRIDES WINEPREFIX
unset DISPLAY WAYLAND_DISPLAY
for wine in wine64 /usr/lib/wine/wine64 wine; do
    if command -v "$wine" >/dev/null 2>&1; then
        exec "$wine" "$@"
    fi
done
echo "wine-run.sh: no wine64 found" >&2
exit 127
