#!/bin/sh
# Runs the console test table against the Windows program under Wine, with the test
# suite's stand-in netapi32.dll beside it, and checks the failure path on Wine's own
# netapi32 (whose NetGetDCName answers 2453 for every domain).
# Usage: scripts/test-wine.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
#   LINUX_BUILD_DIR holds tests/console_test; WINDOWS_BUILD_DIR is what
#   scripts/build-windows.sh built: brelvix.exe and tests/netapi32.dll.
set -eu
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
wine=$(command -v wine)

work=$(mktemp -d "${TMPDIR:-/tmp}/brelvix-wine.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win32 LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

# A new prefix prints Wine's own notices on its first run: make it before any case.
echo "creating a Wine prefix"
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >/dev/null 2>&1
wineserver -w  # the one wineboot started ends first
wineserver -p  # kept running, so each case starts in a fraction of a second

mkdir "$work/standin" "$work/wine-netapi"
cp "$windows/brelvix.exe" "$windows/tests/netapi32.dll" "$work/standin/"
cp "$windows/brelvix.exe" "$work/wine-netapi/"

echo "Wine's own netapi32: every lookup fails with 2453"
out=$(cd "$work/wine-netapi" && WINEDLLOVERRIDES="mscoree,mshtml=" \
      "$wine" brelvix.exe corp.example 2 2>/dev/null | od -An -c | tr -s ' ')
expected=$(printf '0)Error: 2453\r\n1)Error: 2453\r\n' | od -An -c | tr -s ' ')
if [ "$out" != "$expected" ]; then
    echo "test-wine: stdout on Wine's own netapi32 was:$out" >&2
    exit 1
fi

echo "the console table, with the stand-in netapi32.dll"
cd "$work/standin"
BRELVIX_TOOL="$wine $work/standin/brelvix.exe" \
WINEDLLOVERRIDES="mscoree,mshtml=;netapi32=n" \
    "$linux/tests/console_test"
