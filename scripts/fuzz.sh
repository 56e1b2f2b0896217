#!/bin/sh
# Builds the libFuzzer targets with clang under AddressSanitizer, UndefinedBehavior-
# Sanitizer and libstdc++'s assertions (_GLIBCXX_ASSERTIONS, as BRELVIX_FUZZ sets
# BRELVIX_SANITIZE), seeds them with the wire captures and configuration files (the build
# makes them in build/fuzz/fuzz/seeds), and runs each for SECONDS (default 60).
# A crash, leak or sanitizer report fails the run; the finding is left in build/fuzz/.
# Usage: scripts/fuzz.sh [SECONDS]   (BRELVIX_FUZZ_JOBS: targets at once, default the cores)
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build/fuzz
targets="ldap_reply netlogon dns_answer nbns smb_conf sssd_conf"
# clang++-14, the release whose libFuzzer and sanitizers scripts/install-deps.sh installs.
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DBRELVIX_FUZZ=ON -DBRELVIX_TESTS=OFF >/dev/null
# shellcheck disable=SC2046
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target $(printf '%s_fuzz ' $targets)
# Each target on a core of its own, as many at once as there are cores (BRELVIX_FUZZ_JOBS
# changes that): each still runs for SECONDS of its own. Their outputs are shown one after
# another once they are done.
jobs=${BRELVIX_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
fuzz_one() {
    target=$1
    mkdir -p "$dir/corpus/$target"
    rm -f "$dir/$target-"* "$dir/$target.status"
    status=0
    (cd "$dir" && "./fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$target-" "corpus/$target" "fuzz/seeds/$target" >"$target.log" 2>&1) || status=$?
    echo "$status" >"$dir/$target.status"
}
running=0
for target in $targets; do
    if [ "$running" -ge "$jobs" ]; then
        wait
        running=0
    fi
    echo "fuzzing $target for $seconds s"
    fuzz_one "$target" &
    running=$((running + 1))
done
wait
failed=""
for target in $targets; do
    echo "$target:"
    grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|crash|deadly' "$dir/$target.log" || true
    # A finding leaves an artifact behind; a run that could not start (no seeds, a bad
    # option) leaves none, only its exit status.
    if ls "$dir/$target-"* >/dev/null 2>&1; then
        echo "fuzz: $target found a failing input: $(ls "$dir/$target-"*) (log: $dir/$target.log)" >&2
        failed=1
    elif [ "$(cat "$dir/$target.status" 2>/dev/null)" != 0 ]; then
        echo "fuzz: $target ended with status $(cat "$dir/$target.status" 2>/dev/null) (log: $dir/$target.log)" >&2
        failed=1
    fi
done
[ -z "$failed" ]
