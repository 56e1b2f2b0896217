#!/bin/sh
# The monitoring examples of docs/examples as an administrator takes them: the systemd units
# pass `systemd-analyze verify` (their program and manual page those of this build, put where
# the package puts them), and the alerting rules pass `promtool check rules` and their unit
# test (tests/docs/brelvix-rules-test.yml), which holds what each alert fires on.
# Usage: tests/docs/monitoring_examples.sh SOURCE_DIR BRELVIX MANUAL_GZ
set -eu
root=${1:?usage: monitoring_examples.sh SOURCE_DIR BRELVIX MANUAL_GZ}
binary=${2:?} manual=${3:?}
examples=$root/docs/examples
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The units name the program where the package installs it; verify checks that it can run.
grep -q '^ExecStart=/usr/bin/brelvix ' "$examples/brelvix@.service"
sed "s|/usr/bin/brelvix|$binary|" "$examples/brelvix@.service" >"$work/brelvix@.service"
cp "$examples/brelvix@.timer" "$work/"
mkdir -p "$work/man/man1"
cp "$manual" "$work/man/man1/brelvix.1.gz"
(cd "$work" && MANPATH="$work/man" systemd-analyze verify ./brelvix@.service ./brelvix@.timer)

promtool check rules "$examples/brelvix-rules.yml"
promtool test rules "$root/tests/docs/brelvix-rules-test.yml"
echo "the example units and rules pass systemd-analyze verify, promtool check rules and their tests"
