#!/bin/sh
# Measures the tool against the throwaway Samba DC of the tests, in an isolated network:
#   attempts per second in quiet mode over 1000 attempts, beside a minimal reference client
#   that makes the same exchanges one after another with no output (the two take turns, 100
#   attempts at a time), and the ratio tool / reference; the mean time of one attempt, and the reference's split of it into DNS and ping;
#   peak memory (maximum resident set size) at N = 10 and N = 10000, and with the trace on at
#   N = 10, 10000 and 20000 (its summary's tally of bounded size); and the tool with its trace on
#   (BRELVIX_TRACE to a file) beside the trace off, and with its metrics file on
#   (BRELVIX_METRICS) beside off, taking turns the same way: the ratio of their rates and of
#   their CPU times (user and system).
# Usage: bench/run.sh BUILD_DIR   (a build with the brelvix and reference_client targets)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: bench/run.sh BUILD_DIR}" && pwd)
exec "$here/../tests/env/testnet.sh" --dc "$build/brelvix" -- sh -eu -c '
    tool=$1 reference=$2 domain=$BRELVIX_TEST_DOMAIN
    now() { date +%s.%N; }
    rate() { awk -v n="$1" -v s="$2" "BEGIN { printf \"%.1f\", n / s }"; }

    "$tool" "$domain" 100 q 2>/dev/null  # warm up the DC
    # Ten rounds of 100 attempts each, the tool and the reference taking turns, so that the
    # drift of the DC from second to second falls on both alike.
    tool_seconds=0 reference_seconds=0 dns_ms=0 ping_ms=0
    for round in 1 2 3 4 5 6 7 8 9 10; do
        start=$(now); "$tool" "$domain" 100 q 2>/dev/null; stop=$(now)
        tool_seconds=$(awk -v t="$tool_seconds" -v a="$start" -v b="$stop" "BEGIN { print t + b - a }")
        set -- $("$reference" "$domain" 100)
        reference_seconds=$(awk -v t="$reference_seconds" -v s="$3" "BEGIN { print t + s }")
        dns_ms=$(awk -v t="$dns_ms" -v s="$4" "BEGIN { print t + s / 10 }")
        ping_ms=$(awk -v t="$ping_ms" -v s="$5" "BEGIN { print t + s / 10 }")
    done
    echo "attempts/s at N=1000, quiet: tool $(rate 1000 "$tool_seconds")," \
         "reference $(rate 1000 "$reference_seconds")," \
         "ratio $(awk -v t="$tool_seconds" -v r="$reference_seconds" "BEGIN { printf \"%.3f\", r / t }")"
    echo "one attempt: tool $(awk -v s="$tool_seconds" "BEGIN { printf \"%.3f\", s }") ms;" \
         "reference $(awk -v s="$reference_seconds" "BEGIN { printf \"%.3f\", s }") ms," \
         "of which DNS (SRV, A, AAAA) $(awk -v s="$dns_ms" "BEGIN { printf \"%.3f\", s }") ms" \
         "and the ping $(awk -v s="$ping_ms" "BEGIN { printf \"%.3f\", s }") ms"

    # The trace, then the metrics file, on and off, taking turns, 300 attempts at a time:
    # wall and CPU seconds (user + system, from /usr/bin/time) of each.
    on_off() {
        variable=$1 label=$2
        file=$(mktemp) times=$(mktemp)
        off_seconds=0 on_seconds=0 off_cpu=0 on_cpu=0
        for round in 1 2 3 4 5 6 7 8 9 10; do
            for mode in off on; do
                [ "$mode" = on ] && export "$variable=$file"
                start=$(now); /usr/bin/time -f "%U %S" -o "$times" "$tool" "$domain" 300 q 2>/dev/null; stop=$(now)
                unset "$variable"
                wall=$(awk -v a="$start" -v b="$stop" "BEGIN { print b - a }")
                cpu=$(awk "{ print \$1 + \$2 }" "$times")
                eval "${mode}_seconds=\$(awk -v t=\"\$${mode}_seconds\" -v s=\"\$wall\" \"BEGIN { print t + s }\")"
                eval "${mode}_cpu=\$(awk -v t=\"\$${mode}_cpu\" -v s=\"\$cpu\" \"BEGIN { print t + s }\")"
            done
            : >"$file"
        done
        rm -f "$file" "$times"
        echo "$label on/off at N=3000, quiet: attempts/s $(rate 3000 "$on_seconds") / $(rate 3000 "$off_seconds")," \
             "ratio $(awk -v a="$on_seconds" -v b="$off_seconds" "BEGIN { printf \"%.3f\", b / a }");" \
             "CPU $(awk -v s="$on_cpu" "BEGIN { printf \"%.2f\", s }") s / $(awk -v s="$off_cpu" "BEGIN { printf \"%.2f\", s }") s," \
             "ratio $(awk -v a="$on_cpu" -v b="$off_cpu" "BEGIN { printf \"%.3f\", a / b }")"
    }
    on_off BRELVIX_TRACE trace
    on_off BRELVIX_METRICS metrics

    for n in 10 10000; do
        rss=$(/usr/bin/time -v "$tool" "$domain" "$n" q 2>&1 >/dev/null |
              sed -n "s/.*Maximum resident set size (kbytes): //p")
        echo "peak memory at N=$n: $rss kB"
    done
    # With the trace on, its summary kept in the tally: flat however long the run.
    for n in 10 10000 20000; do
        trace=$(mktemp)
        rss=$(BRELVIX_TRACE="$trace" /usr/bin/time -v "$tool" "$domain" "$n" q 2>&1 >/dev/null |
              sed -n "s/.*Maximum resident set size (kbytes): //p")
        rm -f "$trace"
        echo "peak memory with the trace on at N=$n: $rss kB"
    done
' bench "$build/brelvix" "$build/bench/reference_client"
