#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PROGRAM.exe ARGS...
#
# The prefix is the project's own (VELMORA_WINEPREFIX, by default in the user's cache), created on
# first use without a display; Wine's own diagnostics are off unless WINEDEBUG says otherwise. The
# program replaces this script, so its PID is the one the caller started and signals reach it.
set -euo pipefail
export WINEPREFIX=${VELMORA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-wine}
export WINEDEBUG=${WINEDEBUG:--all}
# No installers for .NET or a web engine: nothing of ours needs them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINELOADER=/usr/lib/wine/wine64
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.velmora-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # One creator at a time: ctest runs several programs at once on a fresh machine.
  (
    flock -w 300 9
    if [ ! -f "$WINEPREFIX/.velmora-ready" ]; then
      /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
      /usr/lib/wine/wineserver -w || true
      touch "$WINEPREFIX/.velmora-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec /usr/lib/wine/wine64 "$@"
