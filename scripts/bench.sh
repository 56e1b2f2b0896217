#!/bin/sh
# Builds an optimised tool and runs the benchmark against a throwaway Samba DC
# (bench/run.sh says what it measures). Installs what is missing, as root.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh build dc
# A build of its own: the packages' build/release leaves the benchmark out.
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBRELVIX_TESTS=OFF -DBRELVIX_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc 2>/dev/null || echo 2)" --target brelvix reference_client
bench/run.sh build/bench
