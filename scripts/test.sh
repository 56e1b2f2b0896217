#!/bin/sh
# Runs every test: installs what is missing (as root), builds the tool and its tests in a
# plain and a sanitizer configuration and runs them (unit, console, fault and domain
# controller tests, the fuzz targets on their seeds), cross-compiles the Windows program
# once and runs the console table on it under Wine, fuzzes the wire formats for a bounded
# time, builds the packages from that same Windows build and tests the package checks.
#
# Phases that share nothing run at once, each with its log in build/logs/PHASE.log; the
# run ends with a table of the phases (status, seconds, log) and fails when any failed.
#
# Usage: scripts/test.sh [PHASE ...]
#   With no phase, all of them. Phases: plain asan windows wine fuzz packages
#   package-checks (plain and asan each build, then run their ctest; wine builds the plain
#   and the Windows program first if they are missing; packages builds the Windows program
#   first).
set -eu
cd "$(dirname "$0")/.."
cores=$(nproc 2>/dev/null || echo 2)
logs=$PWD/build/logs
all="plain asan windows wine fuzz packages package-checks"
wanted=${*:-$all}
for phase in $wanted; do
    case " $all " in
        *" $phase "*) ;;
        *) echo "test: unknown phase $phase (phases: $all)" >&2; exit 2 ;;
    esac
done
want() { case " $wanted " in *" $1 "*) return 0 ;; esac; return 1; }

echo "==== packages"
scripts/install-deps.sh build dc monitoring windows fuzz wine package
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.status

# phase NAME COMMAND...: runs the command with its output in NAME's log, and records its
# exit status and seconds for the summary.
phase() {
    name=$1
    shift
    echo "---- $name: started (log: $logs/$name.log)"
    start=$(date +%s)
    status=0
    "$@" >>"$logs/$name.log" 2>&1 </dev/null || status=$?
    echo "$status $(($(date +%s) - start))" >"$logs/$name.status"
    if [ "$status" -eq 0 ]; then
        echo "---- $name: passed in $(($(date +%s) - start)) s"
    else
        echo "---- $name: FAILED (status $status) in $(($(date +%s) - start)) s; see $logs/$name.log"
    fi
    return "$status"
}
# Marks NAME as not run, because the phase it needs failed.
skipped() { echo "skipped: $2 failed" >"$logs/$1.log"; echo "- 0" >"$logs/$1.status"; }

build() {
    sanitize=OFF
    [ "$1" = asan ] && sanitize=ON
    cmake -S . -B "build/$1" -DBRELVIX_SANITIZE=$sanitize >/dev/null &&
        cmake --build "build/$1" -j "$cores"
}
# Every test of the build at once, as many as there are cores: the network tests each have
# namespaces of their own, and those that must not share say so in tests/CMakeLists.txt.
run_ctest() { (cd "build/$1" && ctest --output-on-failure -j "$cores" --timeout 900); }
wine_table() {
    [ -x build/plain/tests/console_test ] || build plain
    [ -f build/windows/brelvix.exe ] || scripts/build-windows.sh build/windows
    scripts/test-wine.sh build/plain build/windows
}
packages() {
    [ -f build/windows/brelvix.exe ] || scripts/build-windows.sh build/windows
    scripts/package.sh build/windows
}

# The fuzz targets run side by side, one core each, for the same seconds each whatever runs
# beside them. Where there are few cores they run after the tests, which measure time.
fuzz_seconds=${BRELVIX_FUZZ_SECONDS:-60}
fuzz_beside=1
[ "$cores" -ge 12 ] || fuzz_beside=""
fuzz() { phase fuzz scripts/fuzz.sh "$fuzz_seconds"; }

pids=""
for config in plain asan; do
    want "$config" || continue
    (phase "$config-build" build "$config" && phase "$config" run_ctest "$config" ||
        { [ -f "$logs/$config.status" ] || skipped "$config" "$config-build"; exit 1; }) &
    pids="$pids $!"
done
if want windows || want wine || want packages; then
    (
        if want windows || [ ! -f build/windows/brelvix.exe ]; then
            phase windows scripts/build-windows.sh build/windows ||
                { want wine && skipped wine windows; want packages && skipped packages windows; exit 1; }
        fi
        failed=0
        if want wine; then
            # The console table comes from the plain build: wait for it when it is being made.
            until [ -f "$logs/plain-build.status" ] || ! want plain; do sleep 1; done
            # A failed plain build may leave an older console_test behind: not to be run.
            if want plain && [ "$(cut -d' ' -f1 "$logs/plain-build.status")" != 0 ]; then
                skipped wine plain-build
            else
                phase wine wine_table || failed=1
            fi
        fi
        if want packages; then phase packages packages || failed=1; fi
        exit $failed
    ) &
    pids="$pids $!"
fi
if want package-checks; then
    (phase package-checks tests/package/checks_test.sh) &
    pids="$pids $!"
fi
if want fuzz && [ -n "$fuzz_beside" ]; then
    fuzz &
    pids="$pids $!"
fi
for pid in $pids; do wait "$pid" || true; done
if want fuzz && [ -z "$fuzz_beside" ]; then fuzz || true; fi

echo
echo "==== summary"
failed=""
for name in plain-build plain asan-build asan windows wine fuzz packages package-checks; do
    if [ ! -f "$logs/$name.status" ]; then
        # A wanted phase that left no status ended without saying how: a failure.
        want "${name%-build}" || continue
        echo "1 -" >"$logs/$name.status"
    fi
    read -r status seconds <"$logs/$name.status"
    case "$status" in
        0) result=passed ;;
        -) result="not run" ;;
        *) result="FAILED ($status)"; failed="$failed $name" ;;
    esac
    printf '%-15s %-12s %5s s  %s\n' "$name" "$result" "$seconds" "$logs/$name.log"
done
if [ -n "$failed" ]; then
    echo "test: failed:$failed" >&2
    for name in $failed; do
        echo "==== last lines of $logs/$name.log" >&2
        tail -n 40 "$logs/$name.log" >&2
    done
    exit 1
fi
echo "test: every phase passed"
