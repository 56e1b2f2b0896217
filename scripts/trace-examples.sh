#!/bin/sh
# Writes the manual's trace examples afresh from real runs of the tool against the throwaway
# Samba domain controller of the tests (tests/env/testnet.sh --dc): each block of
# docs/brelvix.1 between '.\" BEGIN trace-example NAME' and '.\" END trace-example NAME'.
# Needs root (the DC) and a built tool.
# Usage: scripts/trace-examples.sh [TOOL]   (default build/plain/brelvix)
set -eu
cd "$(dirname "$0")/.."
tool=$(cd "$(dirname "${1:-build/plain/brelvix}")" && pwd)/$(basename "${1:-build/plain/brelvix}")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The tool is run as "brelvix", as an installed one is, so that its arguments read as typed.
mkdir "$out/bin" && ln -s "$tool" "$out/bin/brelvix"
tests/env/testnet.sh --dc "$tool" -- sh -eu -c '
    out=$1 PATH=$1/bin:$PATH
    BRELVIX_TRACE=$out/found brelvix "$BRELVIX_TEST_DOMAIN" 3 >/dev/null 2>&1
    # A flat name the DC does not hold: its DNS step finds the DC under the search domain, as
    # the PDC of another NetBIOS domain; its WINS query is not answered.
    printf "[global]\n\twins server = %s\n" "$BRELVIX_TEST_DC_ADDRESS" >"$BRELVIX_TEST_SMB_CONF"
    BRELVIX_TRACE=$out/failed brelvix OTHERDOM 1 >/dev/null 2>&1
    BRELVIX_TRACE=$out/summary brelvix "$BRELVIX_TEST_DOMAIN" 100 quiet >/dev/null 2>&1
' sh "$out"
# found: the first attempt and the summary; failed: all of it; summary: the run lines.
{ grep ' attempt 0 ' "$out/found"; grep ' run +[0-9.]* ms run-[a-z-]' "$out/found" | grep -v run-start; } >"$out/found.lines"
grep ' attempt ' "$out/failed" >"$out/failed.lines"
grep ' run ' "$out/summary" >"$out/summary.lines"
for name in found failed summary; do
    # Each line folded at its blanks to fit the manual's 80 columns (72 past the section's
    # indent), the rest of it on lines of its own indented by four blanks, which
    # tests/docs/trace_documented.sh joins back; troff: a backslash is \e.
    # A value too long for a line of its own is cut after a '|' or ',' of its list.
    awk '{
        line = $0; out = ""; width = 72
        n = split(line, words, " ")
        for (i = 1; i <= n; i++) {
            word = words[i]
            if (out != "" && length(out) + 1 + length(word) > width) { print out; out = "   " }
            while (length(out) + 1 + length(word) > width) {
                cut = 0
                for (j = 1; j <= width - length(out) - 1; j++)
                    if (substr(word, j, 1) == "|" || substr(word, j, 1) == ",") cut = j
                if (cut == 0) break
                print out " " substr(word, 1, cut); out = "   "; word = substr(word, cut + 1)
            }
            out = out (out == "" ? "" : " ") word
        }
        print out
    }' "$out/$name.lines" | sed 's/\\/\\e/g' >"$out/$name.roff"
    awk -v name="$name" -v file="$out/$name.roff" '
        $0 == ".\\\" BEGIN trace-example " name { print; while ((getline line < file) > 0) print line; skip = 1; next }
        $0 == ".\\\" END trace-example " name { skip = 0 }
        !skip { print }
    ' docs/brelvix.1 >"$out/manual" && cat "$out/manual" >docs/brelvix.1
done
echo "docs/brelvix.1: trace examples written from real runs"
