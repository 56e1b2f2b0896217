#!/bin/sh
# Cross-compiles the 32-bit Windows console program and checks what it is:
# a PE32 console executable that takes NetGetDCName from NETAPI32. The same build holds the
# tests' stand-in tests/netapi32.dll (for scripts/test-wine.sh) and makes the zip
# (scripts/package.sh), which leaves the DLL out and strips the exe; the folders are mapped
# out of what is compiled (BRELVIX_MAP_PATHS), so that the zip is the same from any build.
# Usage: scripts/build-windows.sh [BUILD_DIR]   (default build/windows)
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build/windows}
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DBRELVIX_TESTS=ON \
    -DBRELVIX_MAP_PATHS=ON >/dev/null
# At most 6 jobs: the build is small, and others build on the same machine.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6
cmake --build "$dir" -j "$jobs"
exe="$dir/brelvix.exe"
headers=$(i686-w64-mingw32-objdump -p "$exe")
fail() { echo "build-windows: $exe: $*" >&2; exit 1; }
echo "$headers" | grep -q 'Magic[[:space:]]*010b' || fail "not PE32"
echo "$headers" | grep -q 'Subsystem[[:space:]]*00000003' || fail "not a console program"
echo "$headers" | grep -qi 'DLL Name: NETAPI32.dll' || fail "does not import NETAPI32"
if echo "$headers" | grep -i 'DLL Name:' | grep -qiv -e kernel32 -e msvcrt -e netapi32; then
    fail "needs DLLs beyond the system's: $(echo "$headers" | grep -i 'DLL Name:')"
fi
echo "$exe: PE32 console program importing NETAPI32"
