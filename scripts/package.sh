#!/bin/sh
# Builds the Debian package of the Linux program and the zip of the Windows program into
# build/package, as a distribution builds them, and checks them:
# - the .deb is built with Debian's hardening flags (dpkg-buildflags, hardening=+all) and
#   stripped as Debian strips: lintian -I --pedantic reports no tag at all, and readelf shows
#   PIE, RELRO, BIND_NOW, the stack protector, fortified calls, a stack that is not executable
#   and no unneeded section; it carries the licence and the changelog of its version, and a
#   troubleshooting text that tells of every status the manual lists;
# - the zip holds a stripped PE32 console exe that keeps its ASLR and DEP marks, the readme
#   and the licence with CR LF line ends, and nothing of the tests;
# - neither names the folders it was built in, and a second build, of a copy of the source in
#   other folders, gives the same bytes (the checksums are in build/package/SHA256SUMS);
# - as root, the .deb is installed, the installed tool and its manual page tried, and removed.
# The checks are the functions of scripts/package-checks.sh.
# Usage: scripts/package.sh [WINDOWS_BUILD_DIR]
#   WINDOWS_BUILD_DIR: a Windows build that scripts/build-windows.sh made and checked, zipped
#   from it; without it, build/windows is built (or brought up to date) and checked first.
#   Every file is dated SOURCE_DATE_EPOCH; unset, the date of the latest docs/changelog entry.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh build windows package
# The same modes, zip times (local times in the zip format) and orders for every builder.
umask 022
export TZ=UTC LC_ALL=C
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l docs/changelog -S Timestamp)}
export SOURCE_DATE_EPOCH
# At most 6 jobs: the builds are small, and others build on the same machine.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6

# The checks, and the fail the build uses too.
. scripts/package-checks.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# build_packages SOURCE BUILD WINDOWS OUT: the .deb of the source tree SOURCE, built in
# BUILD/release, and the zip of the Windows build WINDOWS (when empty, SOURCE's
# build-windows.sh makes BUILD/windows), both into OUT.
build_packages() (
    source=$1 build=$2 windows=$3 out=$4
    # The flags as debhelper hands them to CMake; dpkg-buildflags maps the folder it runs in
    # (the source) to "." and BRELVIX_MAP_PATHS the build folder too.
    flags() { (cd "$source" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
    cmake -S "$source" -B "$build/release" -DCMAKE_BUILD_TYPE=Release -DBRELVIX_TESTS=OFF \
        -DBRELVIX_BENCH=OFF -DBRELVIX_MAP_PATHS=ON \
        "-DCMAKE_CXX_FLAGS=$(flags CPPFLAGS) $(flags CXXFLAGS)" \
        "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" >/dev/null
    cmake --build "$build/release" -j "$jobs" >/dev/null
    (cd "$build/release" && cpack -B "$out" >/dev/null)
    rm -rf "$out/_CPack_Packages"

    if [ -z "$windows" ]; then
        windows=$build/windows
        "$source/scripts/build-windows.sh" "$windows" >/dev/null
    fi
    [ -f "$windows/brelvix.exe" ] || fail "$windows holds no brelvix.exe"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$windows/CMakeCache.txt")
    [ -n "$version" ] || fail "$windows: no project version in its CMakeCache.txt"
    # The install rules lay out the zip; strip takes the exe's PE time stamp from
    # SOURCE_DATE_EPOCH. zip -X leaves out owners and extra times, and the order is fixed.
    stage=$(mktemp -d "$scratch/zip.XXXXXX")
    cmake --install "$windows" --prefix "$stage" --strip >/dev/null
    chmod 755 "$stage/brelvix.exe"
    chmod 644 "$stage/README.txt" "$stage/LICENSE.txt"
    touch -d "@$SOURCE_DATE_EPOCH" "$stage/brelvix.exe" "$stage/README.txt" "$stage/LICENSE.txt"
    (cd "$stage" && zip -X -9 -q "$out/brelvix-$version-win32.zip" brelvix.exe README.txt LICENSE.txt)
)

out=$PWD/build/package
rm -rf "$out"
mkdir -p "$out"
build_packages "$PWD" "$PWD/build" "${1:-}" "$out"
windows=${1:-build/windows}
deb=$(ls "$out"/brelvix_*.deb)
zip=$(ls "$out"/brelvix-*-win32.zip)
echo "built $deb"
echo "built $zip"

check_deb_contents "$deb"
check_lintian "$deb"
check_deb_docs "$deb" LICENSE
check_deb_troubleshooting "$deb" docs/brelvix.1
check_deb_hardening "$deb"
check_zip "$zip" LICENSE
# No folder of the build in what is shipped: not the source, not a build folder.
check_no_build_folder "$deb" "$zip" "$PWD" "$(cd "$windows" && pwd)"

# The same packages again, from a copy of the source built in other folders, and later.
(cd "$out" && sha256sum "$(basename "$deb")" "$(basename "$zip")") >"$out/SHA256SUMS"
mkdir "$scratch/source" "$scratch/again"
tar -cf - --exclude='./build*' --exclude=./out --exclude=./.git . | tar -xf - -C "$scratch/source"
build_packages "$scratch/source" "$scratch/build" "" "$scratch/again"
echo "checksums of the build:"
cat "$out/SHA256SUMS"
echo "checksums of the second build, from $scratch/source in $scratch/build:"
(cd "$scratch/again" && sha256sum "$(basename "$deb")" "$(basename "$zip")")
check_reproducible "$out/SHA256SUMS" "$scratch/again" "$out/rebuild"

if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the .deb is built but not installed and tried"
    exit 0
fi
if dpkg-query -W -f='${Status}' brelvix 2>/dev/null | grep -q 'install ok installed'; then
    fail "brelvix is installed already; not touching it"
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null
status=0
/usr/bin/brelvix >/dev/null 2>"$scratch/usage" || status=$?
[ "$status" -eq 1 ] || fail "installed brelvix without arguments exited $status, not 1"
grep -q 'Usage:' "$scratch/usage" || fail "installed brelvix printed no usage text"
MANWIDTH=200 man -P cat brelvix 2>/dev/null | grep -q 'primary domain controller' ||
    fail "man brelvix shows no page"
echo "installed $deb: brelvix shows its usage (status 1), man brelvix shows the page"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q brelvix >/dev/null
[ ! -e /usr/bin/brelvix ] || fail "brelvix still there after removal"
echo "removed it again"
