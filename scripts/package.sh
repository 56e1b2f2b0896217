#!/bin/sh
# Builds the Debian package of the Linux program and the zip of the Windows program into
# build/package, and checks them: the zip holds a PE32 console exe and the readme, and
# nothing of the tests; as root, the .deb is installed, the installed tool and its manual
# page tried, and removed again.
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

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$zip")
[ -f "$unpacked/README.txt" ] || fail "no README.txt in $zip"
# The program and its texts only: the build beside it holds the tests' stand-in netapi32.dll.
extra=$(cd "$unpacked" && find . ! -name . ! -name brelvix.exe ! -name README.txt ! -name LICENSE.txt)
[ -z "$extra" ] || fail "$zip holds more than the program and its texts:" $extra
file "$unpacked/brelvix.exe" | grep -q 'PE32 executable (console) Intel 80386' ||
    fail "$zip: brelvix.exe is not a PE32 console program: $(file "$unpacked/brelvix.exe")"
echo "$zip: PE32 console brelvix.exe and README.txt"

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
