#!/bin/sh
# Runs every test: installs what is missing (as root), builds the tool and its tests in a
# plain and a sanitizer configuration and runs them (unit, console, fault and domain
# controller tests, the fuzz targets on their seeds), cross-compiles the Windows program
# once and runs the console table on it under Wine, fuzzes the wire formats for a bounded
# time, and packages that same Windows build.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==== %s\n' "$*"; }

step "packages"
scripts/install-deps.sh build dc windows fuzz wine package

for config in plain asan; do
    step "build and test: $config"
    sanitize=OFF
    [ "$config" = asan ] && sanitize=ON
    cmake -S . -B "build/$config" -DBRELVIX_SANITIZE=$sanitize >/dev/null
    cmake --build "build/$config" -j "$jobs"
    (cd "build/$config" && ctest --output-on-failure -j "$jobs")
done

step "Windows program"
scripts/build-windows.sh build/windows

step "Windows program under Wine: the console table"
scripts/test-wine.sh build/plain build/windows

step "fuzzing the wire formats (${BRELVIX_FUZZ_SECONDS:-60} s per target)"
scripts/fuzz.sh "${BRELVIX_FUZZ_SECONDS:-60}"

step "packages: the .deb (installed, tried and removed as root) and the Windows zip"
scripts/package.sh build/windows
