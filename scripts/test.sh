#!/bin/sh
# Runs every test: installs what is missing (as root), builds the tool and its tests in a
# plain and a sanitizer configuration, runs them, and cross-compiles the Windows program.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==== %s\n' "$*"; }

step "packages"
scripts/install-deps.sh build dc windows fuzz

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

step "fuzzing the wire formats (${BRELVIX_FUZZ_SECONDS:-60} s per target)"
scripts/fuzz.sh "${BRELVIX_FUZZ_SECONDS:-60}"
