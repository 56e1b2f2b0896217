#!/bin/sh
# Builds the Debian package of the Linux program and the zip of the Windows program into
# build/package, as a distribution builds them, and checks them:
# - the .deb is built with Debian's hardening flags (dpkg-buildflags, hardening=+all) and
#   stripped as Debian strips: lintian -I --pedantic reports no tag at all, and readelf shows
#   PIE, RELRO, BIND_NOW, the stack protector, fortified calls, a stack that is not executable
#   and no unneeded section; it carries the licence and the changelog of its version;
# - the zip holds a stripped PE32 console exe that keeps its ASLR and DEP marks, the readme
#   and the licence with CR LF line ends, and nothing of the tests;
# - neither names the folders it was built in, and a second build, of a copy of the source in
#   other folders, gives the same bytes (the checksums are in build/package/SHA256SUMS);
# - as root, the .deb is installed, the installed tool and its manual page tried, and removed.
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

fail() { echo "package: $*" >&2; exit 1; }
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

dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "$deb declares no dependency on libc6"
contents=$(dpkg-deb -c "$deb")
echo "$contents" | grep -q './usr/bin/brelvix$' || fail "no usr/bin/brelvix in $deb"
echo "$contents" | grep -q './usr/share/man/man1/brelvix.1.gz$' || fail "no manual page in $deb"

# lintian's own exit status and its output both count: any tag at all fails, down to the
# informational and pedantic ones.
root_ok=""
[ "$(id -u)" -ne 0 ] || root_ok=--allow-root
if ! lint=$(lintian ${root_ok:+"$root_ok"} -I --pedantic --fail-on error,warning,info,pedantic \
        "$deb" 2>&1) || [ -n "$lint" ]; then
    fail "lintian -I --pedantic on $deb:
$lint"
fi
echo "lintian -I --pedantic: no tag for $deb"

unpacked=$scratch/unpacked
mkdir "$unpacked"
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

# What hardening-check looks for, read with readelf.
elf=$unpacked/deb/usr/bin/brelvix
elf_header=$(readelf -hW "$elf")
segments=$(readelf -lW "$elf")
dynamic=$(readelf -dW "$elf")
imports=$(readelf --dyn-syms -W "$elf")
sections=$(readelf -SW "$elf")
if ! echo "$elf_header" | grep -q 'Type:[[:space:]]*DYN' || ! echo "$dynamic" | grep -q 'FLAGS_1.*PIE'
then
    fail "$deb: brelvix is not a position-independent executable"
fi
echo "$segments" | grep -q GNU_RELRO || fail "$deb: brelvix has no RELRO segment"
echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
    fail "$deb: brelvix is not bound at load time (-z now)"
if echo "$segments" | grep GNU_STACK | grep -q RWE; then
    fail "$deb: brelvix has an executable stack"
fi
echo "$imports" | grep -q '__stack_chk_fail' || fail "$deb: brelvix has no stack protector"
fortified=$(echo "$imports" | grep -Eo ' __[a-z0-9_]+_chk(@|$)' | tr -d ' @' | sort -u | tr '\n' ' ')
[ -n "$fortified" ] || fail "$deb: brelvix calls no fortified function (_FORTIFY_SOURCE)"
for section in .comment .note .symtab '.debug_[a-z_]*'; do
    if echo "$sections" | grep -Eq "\][[:space:]]+${section}[[:space:]]"; then
        fail "$deb: brelvix keeps the section $section"
    fi
done
echo "$deb: brelvix is PIE, RELRO, BIND_NOW, stack-protected, fortified (${fortified% })," \
    "stack not executable, stripped, no .comment or .note"

mkdir "$unpacked/zip"
(cd "$unpacked/zip" && cmake -E tar xf "$zip")
held=$(cd "$unpacked/zip" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[ "$held" = "./LICENSE.txt ./README.txt ./brelvix.exe " ] ||
    fail "$zip holds $held, not brelvix.exe, README.txt and LICENSE.txt"
exe=$unpacked/zip/brelvix.exe
file "$exe" | grep -q 'PE32 executable (console) Intel 80386' ||
    fail "$zip: brelvix.exe is not a PE32 console program: $(file "$exe")"
pe_header=$(i686-w64-mingw32-objdump -p "$exe")
pe_sections=$(i686-w64-mingw32-objdump -h "$exe")
echo "$pe_header" | grep -qw DYNAMIC_BASE || fail "$zip: brelvix.exe lost DYNAMIC_BASE (ASLR)"
echo "$pe_header" | grep -qw NX_COMPAT || fail "$zip: brelvix.exe lost NX_COMPAT (DEP)"
# Without its relocations Windows cannot move the program, whatever DYNAMIC_BASE says.
echo "$pe_sections" | grep -q ' \.reloc ' || fail "$zip: brelvix.exe has no .reloc section"
if echo "$pe_sections" | grep -q ' \.debug_'; then
    fail "$zip: brelvix.exe keeps debug sections"
fi
i686-w64-mingw32-objdump -t "$exe" | grep -qx 'no symbols' || fail "$zip: brelvix.exe keeps symbols"
licence=$unpacked/zip/LICENSE.txt
cr=$(printf '\r')
[ "$(grep -c "$cr\$" "$licence")" -eq "$(wc -l <"$licence")" ] ||
    fail "$zip: not every line of LICENSE.txt ends in CR LF"
tr -d '\r' <"$licence" | cmp -s - LICENSE || fail "$zip: LICENSE.txt is not LICENSE"
echo "$zip: PE32 console brelvix.exe ($(wc -c <"$exe") bytes, stripped, DYNAMIC_BASE," \
    "NX_COMPAT, .reloc), README.txt, LICENSE.txt (CR LF)"

# No folder of the build in what is shipped: not the source, not a build folder.
for folder in "$PWD" "$(cd "$windows" && pwd)"; do
    found=$(grep -rlaF "$folder/" "$unpacked/deb" "$unpacked/zip" || true)
    [ -z "$found" ] || fail "these name the build folder $folder: $found"
done
echo "no build folder named in the packaged files"

# The same packages again, from a copy of the source built in other folders, and later.
(cd "$out" && sha256sum "$(basename "$deb")" "$(basename "$zip")") >"$out/SHA256SUMS"
mkdir "$scratch/source" "$scratch/again"
tar -cf - --exclude='./build*' --exclude=./out --exclude=./.git . | tar -xf - -C "$scratch/source"
build_packages "$scratch/source" "$scratch/build" "" "$scratch/again"
echo "checksums of the build:"
cat "$out/SHA256SUMS"
echo "checksums of the second build, from $scratch/source in $scratch/build:"
(cd "$scratch/again" && sha256sum "$(basename "$deb")" "$(basename "$zip")")
if ! (cd "$scratch/again" && sha256sum -c --quiet "$out/SHA256SUMS"); then
    rm -rf "$out/rebuild"
    cp -r "$scratch/again" "$out/rebuild"
    fail "the second build differs; diffoscope shows how (its packages are in $out/rebuild)"
fi
echo "reproducible: the second build gives the same bytes"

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
