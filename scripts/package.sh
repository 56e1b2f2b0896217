#!/bin/sh
# Builds the Debian package of the Linux program and the zip of the Windows program into
# build/package, and checks them: lintian finds no error or warning in the .deb, which
# carries the licence and the changelog of its version; the zip holds a PE32 console exe,
# the readme and the licence with CR LF line ends, and nothing of the tests; as root, the
# .deb is installed, the installed tool and its manual page tried, and removed again.
# Usage: scripts/package.sh [WINDOWS_BUILD_DIR]
#   WINDOWS_BUILD_DIR: a Windows build that scripts/build-windows.sh made and checked, zipped
#   as it is; without it, build/windows is built (or brought up to date) and checked first.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh build windows package
jobs=$(nproc 2>/dev/null || echo 2)
out=$PWD/build/package
mkdir -p "$out"

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRELVIX_TESTS=OFF -DBRELVIX_BENCH=OFF >/dev/null
cmake --build build/release -j "$jobs"
(cd build/release && cpack -B "$out" >/dev/null)
windows=${1:-}
if [ -z "$windows" ]; then
    windows=build/windows
    scripts/build-windows.sh "$windows" >/dev/null
fi
[ -f "$windows/brelvix.exe" ] || { echo "package: $windows holds no brelvix.exe" >&2; exit 1; }
(cd "$windows" && cpack -B "$out" >/dev/null)
deb=$(ls "$out"/brelvix_*.deb)
zip=$(ls "$out"/brelvix-*-win32.zip)
echo "built $deb"
echo "built $zip"

fail() { echo "package: $*" >&2; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "$deb declares no dependency on libc6"
contents=$(dpkg-deb -c "$deb")
echo "$contents" | grep -q './usr/bin/brelvix$' || fail "no usr/bin/brelvix in $deb"
echo "$contents" | grep -q './usr/share/man/man1/brelvix.1.gz$' || fail "no manual page in $deb"

# lintian's own exit status and its output both count: any E: or W: tag fails.
root_ok=""
[ "$(id -u)" -ne 0 ] || root_ok=--allow-root
if ! lint=$(lintian ${root_ok:+"$root_ok"} --fail-on error,warning "$deb" 2>&1) ||
    echo "$lint" | grep -q '^[EW]: '; then
    fail "lintian on $deb:
$lint"
fi
echo "lintian: no error or warning in $deb"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
# The licence and the changelog: the copyright file's licence text is LICENSE's, and the
# latest changelog entry is the package's version.
dpkg-deb -x "$deb" "$unpacked/deb"
doc=$unpacked/deb/usr/share/doc/brelvix
sed '1,/^Copyright (c) /d' LICENSE | sed '/./,$!d' >"$unpacked/terms"
sed -n '/^License: Expat$/,/^$/p' "$doc/copyright" | sed '1d; /^$/d; s/^ //; s/^\.$//' |
    cmp -s - "$unpacked/terms" || fail "$deb: the copyright file does not carry LICENSE's text"
holder=$(sed -n 's/^Copyright (c) //p' LICENSE)
grep -qxF "Copyright: $holder" "$doc/copyright" ||
    fail "$deb: the copyright file does not name $holder"
version=$(dpkg-deb -f "$deb" Version)
logged=$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[ "$logged" = "$version" ] || fail "$deb: the changelog's latest entry is $logged, not $version"
echo "$deb: the copyright file carries LICENSE, the changelog's latest entry is $version"

mkdir "$unpacked/zip"
(cd "$unpacked/zip" && cmake -E tar xf "$zip")
held=$(cd "$unpacked/zip" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[ "$held" = "./LICENSE.txt ./README.txt ./brelvix.exe " ] ||
    fail "$zip holds $held, not brelvix.exe, README.txt and LICENSE.txt"
file "$unpacked/zip/brelvix.exe" | grep -q 'PE32 executable (console) Intel 80386' ||
    fail "$zip: brelvix.exe is not a PE32 console program: $(file "$unpacked/zip/brelvix.exe")"
licence=$unpacked/zip/LICENSE.txt
cr=$(printf '\r')
[ "$(grep -c "$cr\$" "$licence")" -eq "$(wc -l <"$licence")" ] ||
    fail "$zip: not every line of LICENSE.txt ends in CR LF"
tr -d '\r' <"$licence" | cmp -s - LICENSE || fail "$zip: LICENSE.txt is not LICENSE"
echo "$zip: PE32 console brelvix.exe, README.txt, LICENSE.txt (CR LF)"

if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the .deb is built but not installed and tried"
    exit 0
fi
if dpkg-query -W -f='${Status}' brelvix 2>/dev/null | grep -q 'install ok installed'; then
    fail "brelvix is installed already; not touching it"
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null
status=0
/usr/bin/brelvix >/dev/null 2>"$unpacked/usage" || status=$?
[ "$status" -eq 1 ] || fail "installed brelvix without arguments exited $status, not 1"
grep -q 'Usage:' "$unpacked/usage" || fail "installed brelvix printed no usage text"
MANWIDTH=200 man -P cat brelvix 2>/dev/null | grep -q 'primary domain controller' ||
    fail "man brelvix shows no page"
echo "installed $deb: brelvix shows its usage (status 1), man brelvix shows the page"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q brelvix >/dev/null
[ ! -e /usr/bin/brelvix ] || fail "brelvix still there after removal"
echo "removed it again"
