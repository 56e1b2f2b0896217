#!/bin/sh
# The manual's TRACE section against the sources: every event the tool can write and every
# key it can give is documented there (an event as the tag of a paragraph, a key as
# \fBkey=\fR), nothing is documented that no source writes, and every line of the manual's
# trace examples names only events and keys the sources write.
# Usage: tests/docs/trace_documented.sh SOURCE_DIR
# Exit status: 0 when the manual and the sources agree, 1 otherwise (each difference said).
set -eu
root=${1:?usage: trace_documented.sh SOURCE_DIR}
manual=$root/docs/brelvix.1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sources=$(find "$root/src" -name '*.cpp' -o -name '*.h' | sort)

# What the sources write: the name of each TRACE_EVENT, Start and StartOfRun (every string of
# its call, so that Start(sent ? "a" : "b") gives both), and the key of each Add, AddIf,
# AddList and Ms given as text.
# shellcheck disable=SC2086
grep -ohE 'TRACE_EVENT\([^,]+, *"[a-z0-9-]+"|Start(OfRun)?\([^)]*\)' $sources | grep -oE '"[a-z0-9-]+"' |
    tr -d '"' | sort -u >"$work/events"
# shellcheck disable=SC2086
grep -ohE '\.(Add|AddIf|AddList|Ms)\("[a-z0-9-]+"' $sources | grep -oE '"[a-z0-9-]+"' | tr -d '"' | sort -u >"$work/keys"
[ -s "$work/events" ] && [ -s "$work/keys" ] || { echo "no trace event found in $root/src"; exit 1; }

# What the manual documents, in its TRACE section: the words of each paragraph's tag, and each
# key in bold with its '='.
sed -n '/^\.SH TRACE/,/^\.SH /p' "$manual" >"$work/trace"
sed -n '/^\.TP/{n;p}' "$work/trace" | sed 's/^\.BR* //' | tr -d '"' | tr ', ' '\n\n' | grep -E '^[a-z][a-z0-9-]*$' |
    sort -u >"$work/documented-events"
grep -oE '\\fB[a-z][a-z0-9-]*=\\fR' "$work/trace" | sed 's/^\\fB//; s/=\\fR$//' | sort -u >"$work/documented-keys"

# What the examples show, anywhere in the manual: each line in the trace's form (a line
# folded to fit 80 columns goes on in lines indented by four blanks), its event and its keys.
awk '/^    [^ ]/ && joined != "" { joined = joined " " substr($0, 5); next }
     { if (joined != "") print joined; joined = "" }
     /^\[[0-9]+\] [0-9]+\.[0-9]+ (attempt [0-9]+|run) \+[0-9.]+ ms / { joined = $0; next }
     END { if (joined != "") print joined }' "$manual" >"$work/examples"
[ -s "$work/examples" ] || { echo "$manual: no trace example"; exit 1; }
sed -E 's/^\[[0-9]+\] [0-9.]+ (attempt [0-9]+|run) \+[0-9.]+ ms ([a-z0-9-]+).*/\2/' "$work/examples" | sort -u >"$work/example-events"
sed -E 's/^\[[0-9]+\] [0-9.]+ (attempt [0-9]+|run) \+[0-9.]+ ms [a-z0-9-]+//' "$work/examples" | tr ' ' '\n' |
    sed -n 's/^\([a-z][a-z0-9-]*\)=.*/\1/p' | sort -u >"$work/example-keys"

status=0
differ() {  # differ WHAT FILE-A FILE-B: the lines of A that B lacks
    missing=$(comm -23 "$2" "$3")
    if [ -n "$missing" ]; then
        printf '%s: %s\n' "$1" "$(echo $missing)"
        status=1
    fi
}
differ "events the tool writes that the manual's TRACE does not document" "$work/events" "$work/documented-events"
differ "keys the tool writes that the manual's TRACE does not document (in bold, with its =)" "$work/keys" "$work/documented-keys"
differ "events the manual documents that no source writes" "$work/documented-events" "$work/events"
differ "keys the manual documents that no source writes" "$work/documented-keys" "$work/keys"
differ "events of the manual's examples that no source writes" "$work/example-events" "$work/events"
differ "keys of the manual's examples that no source writes" "$work/example-keys" "$work/keys"
[ "$status" -ne 0 ] || echo "the manual documents the $(wc -l <"$work/events") events and $(wc -l <"$work/keys") keys the tool writes"
exit "$status"
