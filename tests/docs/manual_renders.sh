#!/bin/sh
# The manual as man shows it on an 80-column terminal: no line wider than 80 columns; every
# command of its EXAMPLES, as it reads there (a line ending in '\' or '|'
# goes on in the next), pastes as one command of the tool, grep or tail -f; and SEE ALSO
# names each tool the troubleshooting text sends the reader to.
# Usage: tests/docs/manual_renders.sh SOURCE_DIR
# Exit status: 0 when all hold, 1 otherwise (each fault said).
set -eu
root=${1:?usage: manual_renders.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$root/docs/brelvix.1" 2>"$work/warnings" >"$work/page"
status=0
widest=$(LC_ALL=C.UTF-8 wc -L <"$work/page")
if [ "$widest" -gt 80 ]; then
    echo "the manual renders $widest columns wide at MANWIDTH=80:"
    LC_ALL=C.UTF-8 awk 'length > 80' "$work/page"
    status=1
fi
if [ -s "$work/warnings" ]; then
    echo "man warns:"; cat "$work/warnings"; status=1
fi

# The commands: the lines of EXAMPLES indented as a command is (past the paragraphs'
# indent), continued lines joined.
sed -n '/^EXAMPLES$/,/^FILES$/p' "$work/page" | grep -E '^ {14}' | sed 's/^ *//' |
    awk '{ line = line (line == "" ? "" : " ") $0 }
         /(\\|\|)$/ { sub(/\\$/, "", line); next }
         { print line; line = "" }' >"$work/commands"
[ -s "$work/commands" ] || { echo "no command found in EXAMPLES"; status=1; }
while IFS= read -r command; do
    if ! sh -n -c "$command" 2>"$work/syntax"; then
        echo "does not parse: $command: $(cat "$work/syntax")"; status=1
        continue
    fi
    # Each command of a list or pipeline starts with a command this text gives: the tool
    # (after a variable's setting), grep or tail.
    printf '%s\n' "$command" | sed "s/'[^']*'/ARG/g; s/\"[^\"]*\"/ARG/g" | tr '|;&' '\n\n\n' | sed 's/^ *//' |
    while IFS= read -r part; do
        [ -z "$part" ] && continue
        first=$(printf '%s\n' "$part" | sed -E 's/^([A-Z_]+=[^ ]* +)*//' | cut -d' ' -f1)
        case "$first" in
            brelvix | grep | tail) ;;
            *) echo "a command that runs $first: $command"; exit 1 ;;
        esac
    done || status=1
done <"$work/commands"

# SEE ALSO names each tool whose commands the troubleshooting text gives.
see_also=$(sed -n '/^SEE ALSO$/,$p' "$work/page" | tr -d '‐\n ' )
for tool in $(sed -n 's/^ *\$ \([a-z][a-z0-9_-]*\).*/\1/p' "$root/docs/troubleshooting.txt" | sort -u); do
    case "$tool" in ulimit | brelvix) continue ;; esac
    case "$see_also" in
        *"$tool("[0-9]*) ;;
        *) echo "SEE ALSO does not name $tool, which the troubleshooting text runs"; status=1 ;;
    esac
done
[ "$status" -ne 0 ] || echo "the manual fits 80 columns, its $(wc -l <"$work/commands") commands paste as they read"
exit "$status"
