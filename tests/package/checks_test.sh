#!/bin/sh
# Tests the package checks of scripts/package-checks.sh: each is handed small packages made
# to fail it (programs built with the wrong flags or stripped the wrong way, packed with
# dpkg-deb and zip; documents that do not match; a file naming the build folder; a second
# build that differs by one byte or is the first build's own files) and must fail, saying
# why, and the good packages, which it must pass.
# Usage: tests/package/checks_test.sh
# Exit status: 0 when every case holds, 1 when one does not, 77 when a tool is missing
# (scripts/install-deps.sh build windows package installs them).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
checks=$root/scripts/package-checks.sh
export LC_ALL=C TZ=UTC
umask 022

for tool in gcc strip objcopy readelf dpkg-deb dpkg-buildflags dpkg-parsechangelog lintian \
        i686-w64-mingw32-gcc i686-w64-mingw32-strip i686-w64-mingw32-objdump file zip cmake \
        gzip sha256sum md5sum; do
    if ! command -v "$tool" >/dev/null; then
        echo "checks_test: no $tool here (scripts/install-deps.sh build windows package)" >&2
        exit 77
    fi
done

# Under /tmp, so that no path in the case tables holds a blank.
work=$(mktemp -d /tmp/brelvix-checks.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir src build bin winbin docs debs zips
cp "$root/LICENSE" LICENSE

# The programs. assert names the source file as the compiler was given it: "main.c" from
# the source folder (mapped to "." by the flags), the whole path from the build folder.
cat >src/main.c <<'EOF'
#include <assert.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    char name[16];
    assert(argc > 0);
    if (argc < 2 || strlen(argv[1]) >= sizeof name) {
        fputs("Usage: brelvix NAME\n", stderr);
        return 1;
    }
    strcpy(name, argv[1]);
    printf("%s %d\n", name, argc);
    return 0;
}
EOF
cat >src/win.c <<'EOF'
#include <assert.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    assert(argc > 0);
    puts(argv[0]);
    return 0;
}
EOF
cp src/main.c src/win.c build/

# The flags as package.sh takes them, in the source folder.
flags() { (cd src && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
cppflags=$(flags CPPFLAGS) cflags=$(flags CFLAGS) ldflags=$(flags LDFLAGS)

# elf NAME STRIP SOURCE [FLAG...]: bin/NAME, SOURCE built with the hardening flags and then
# FLAGs (later flags win), stripped: "debian" as the package strips it, "plain" by strip
# alone (keeps .comment), "symbols" of the debug sections alone (keeps .symtab), "debug" of
# all but the debug sections, "note" as the package and then given a .note section.
elf() {
    name=$1 how=$2 source=$3
    shift 3
    # shellcheck disable=SC2086
    (cd src && gcc $cppflags $cflags $ldflags "$source" "$@" -o "../bin/$name")
    case $how in
        debian|note) strip --remove-section=.comment --remove-section=.note "bin/$name" ;;
        plain) strip "bin/$name" ;;
        symbols) strip --strip-debug --remove-section=.comment "bin/$name" ;;
        debug) strip --remove-section=.comment --remove-section=.note \
            --keep-section='.debug_*' "bin/$name" ;;
    esac
    if [ "$how" = note ]; then
        echo note >bin/note-section
        objcopy --add-section .note=bin/note-section "bin/$name"
    fi
}
while read -r name how source flags; do
    # shellcheck disable=SC2086
    elf "$name" "$how" "$source" $flags </dev/null
done <<EOF
good        debian   main.c
no-pie      debian   main.c   -no-pie
shared      debian   main.c   -fPIC -shared
no-relro    debian   main.c   -Wl,-z,norelro
lazy        debian   main.c   -Wl,-z,lazy
execstack   debian   main.c   -Wl,-z,execstack
no-ssp      debian   main.c   -fno-stack-protector
no-fortify  debian   main.c   -U_FORTIFY_SOURCE
comment     plain    main.c
note        note     main.c
symtab      symbols  main.c
debug       debug    main.c
named       debian   $work/build/main.c
EOF

# win NAME STRIP SOURCE [FLAG...]: winbin/NAME.exe, stripped: "strip" as the zip's install
# strips, "reloc" of its relocations too, "symbols" of the debug sections alone, "none".
win() {
    name=$1 how=$2 source=$3
    shift 3
    (cd src && i686-w64-mingw32-gcc -O2 "$source" "$@" -o "../winbin/$name.exe")
    case $how in
        strip) i686-w64-mingw32-strip "winbin/$name.exe" ;;
        reloc) i686-w64-mingw32-strip -R .reloc "winbin/$name.exe" ;;
        symbols) i686-w64-mingw32-strip --strip-debug "winbin/$name.exe" ;;
    esac
}
while read -r name how source flags; do
    # shellcheck disable=SC2086
    win "$name" "$how" "$source" $flags </dev/null
done <<EOF
good        strip    win.c
gui         strip    win.c    -mwindows
no-aslr     strip    win.c    -Wl,--disable-dynamicbase
no-nx       strip    win.c    -Wl,--disable-nxcompat
no-reloc    reloc    win.c
debug       none     win.c
symbols     symbols  win.c
named       strip    $work/build/win.c
EOF

# The documents, the copyright file and LICENSE.txt made as the build makes them.
cmake -DLICENSE=LICENSE -DOUTPUT=docs/copyright -DNAME=brelvix \
    "-DCONTACT=Brelvix Project <brelvix@example.org>" \
    -P "$root/cmake/debian-copyright.cmake"
cmake -DINPUT=LICENSE -DOUTPUT=docs/LICENSE.txt -P "$root/cmake/crlf.cmake"
gzip -9n >docs/changelog.gz <<'EOF'
brelvix (1.0.1) unstable; urgency=medium

  * A package for the package checks to check.

 -- Brelvix Project <brelvix@example.org>  Sun, 20 Dec 2026 00:00:00 +0000
EOF
gzip -9n >docs/brelvix.1.gz <<'EOF'
.TH BRELVIX 1 "2026-12-20" "Brelvix 1.0.1" "User Commands"
.SH NAME
brelvix \- print the name it is given
.SH SYNOPSIS
.B brelvix
.I name
.SH DESCRIPTION
.B brelvix
prints
.IR name .
EOF
echo "A program that prints the name it is given." >docs/README.txt
# A manual's status values, and a troubleshooting text that tells of each.
cat >docs/status.1 <<'EOF'
.TH BRELVIX 1 "2026-12-20" "Brelvix 1.0.1" "User Commands"
.SH STATUS VALUES
.TP
.B 2453
No controller answered.
.TP
.B 4
No descriptor left.
.SH EXIT STATUS
.TP
.B 0
The run completed.
EOF
gzip -9n >docs/troubleshooting.txt.gz <<'EOF'
2453 NERR_DCNotFound
    Ask the controller: dig, nmblookup.
4 ERROR_TOO_MANY_OPEN_FILES
    ulimit -n
EOF

# deb NAME EDIT: debs/NAME.deb, the good package's tree changed by the shell command EDIT,
# run in the tree (the other folders are one level up; exec-type marks the good program's
# ELF header as a fixed-address executable's, e_type 2, though it keeps its PIE flag). An empty DEBIAN/md5sums is filled
# in; the tree keeps none where EDIT removes it.
deb() {
    rm -rf tree
    mkdir -p tree/DEBIAN tree/usr/bin tree/usr/share/doc/brelvix tree/usr/share/man/man1
    cp bin/good tree/usr/bin/brelvix
    cp docs/copyright docs/changelog.gz docs/troubleshooting.txt.gz tree/usr/share/doc/brelvix/
    cp docs/brelvix.1.gz tree/usr/share/man/man1/
    cat >tree/DEBIAN/control <<'EOF'
Package: brelvix
Version: 1.0.1
Architecture: amd64
Maintainer: Brelvix Project <brelvix@example.org>
Depends: libc6 (>= 2.34)
Section: net
Priority: optional
Description: prints the name it is given
 A small program that prints the name it is given, packed as the real
 program is, for the package checks to check.
EOF
    : >tree/DEBIAN/md5sums
    (cd tree && eval "$2")
    if [ -f tree/DEBIAN/md5sums ]; then
        (cd tree && find usr -type f | sort | xargs md5sum >DEBIAN/md5sums)
    fi
    find tree -exec touch -d @1797724800 {} +
    dpkg-deb --root-owner-group -Zgzip --build tree "debs/$1.deb" >/dev/null
}
while read -r name edit; do
    deb "$name" "$edit" </dev/null
done <<'EOF'
good          :
no-pie        cp ../bin/no-pie usr/bin/brelvix
shared        cp ../bin/shared usr/bin/brelvix
exec-type     printf '\002' | dd of=usr/bin/brelvix bs=1 seek=16 conv=notrunc 2>/dev/null
no-relro      cp ../bin/no-relro usr/bin/brelvix
lazy          cp ../bin/lazy usr/bin/brelvix
execstack     cp ../bin/execstack usr/bin/brelvix
no-ssp        cp ../bin/no-ssp usr/bin/brelvix
no-fortify    cp ../bin/no-fortify usr/bin/brelvix
comment       cp ../bin/comment usr/bin/brelvix
note          cp ../bin/note usr/bin/brelvix
symtab        cp ../bin/symtab usr/bin/brelvix
debug         cp ../bin/debug usr/bin/brelvix
named         cp ../bin/named usr/bin/brelvix
no-manual     rm -r usr/share/man
no-libc6      sed -i 's/^Depends: .*/Depends: libgcc-s1/' DEBIAN/control
local-bin     mkdir -p usr/local && mv usr/bin usr/local/bin
no-md5sums    rm DEBIAN/md5sums
copyright-crs sed -i 's/$/\r/' usr/share/doc/brelvix/copyright
other-terms   sed -i 's/free of charge/for a fee/' usr/share/doc/brelvix/copyright
other-holder  sed -i 's/^Copyright: .*/Copyright: 2026 Someone Else/' usr/share/doc/brelvix/copyright
newer         sed -i 's/^Version: .*/Version: 1.0.2/' DEBIAN/control
no-troubles   rm usr/share/doc/brelvix/troubleshooting.txt.gz
plain-troubles gzip -dc ../docs/troubleshooting.txt.gz >usr/share/doc/brelvix/troubleshooting.txt.gz
no-4          gzip -dc ../docs/troubleshooting.txt.gz | sed '/^4 /d' | gzip -9n >usr/share/doc/brelvix/troubleshooting.txt.gz
indented-4    gzip -dc ../docs/troubleshooting.txt.gz | sed 's/^4 /  4 /' | gzip -9n >usr/share/doc/brelvix/troubleshooting.txt.gz
EOF

# zip NAME EDIT: zips/NAME.zip, the good zip's files changed by EDIT, run among them.
zip_of() {
    rm -rf stage
    mkdir stage
    cp winbin/good.exe stage/brelvix.exe
    cp docs/README.txt docs/LICENSE.txt stage/
    (cd stage && eval "$2")
    (cd stage && find . -type f | sort | zip -X -9 -q "../zips/$1.zip" -@)
}
while read -r name edit; do
    zip_of "$name" "$edit" </dev/null
done <<'EOF'
good          :
extra         cp ../winbin/good.exe netapi32.dll
no-readme     rm README.txt
elf           cp ../bin/good brelvix.exe
gui           cp ../winbin/gui.exe brelvix.exe
no-aslr       cp ../winbin/no-aslr.exe brelvix.exe
no-nx         cp ../winbin/no-nx.exe brelvix.exe
no-reloc      cp ../winbin/no-reloc.exe brelvix.exe
debug         cp ../winbin/debug.exe brelvix.exe
symbols       cp ../winbin/symbols.exe brelvix.exe
named         cp ../winbin/named.exe brelvix.exe
lf            cp ../LICENSE LICENSE.txt
one-lf        sed -i '3s/\r$//' LICENSE.txt
other-terms   sed -i 's/free of charge/for a fee/' LICENSE.txt
EOF

# A first build and second builds: the same bytes, one byte changed, a file missing, and
# the first build's own files through a link to its folder and hard links.
mkdir first again differs missing links
cp debs/good.deb first/brelvix_1.0.1_amd64.deb
cp zips/good.zip first/brelvix-1.0.1-win32.zip
(cd first && sha256sum brelvix_1.0.1_amd64.deb brelvix-1.0.1-win32.zip >SHA256SUMS)
cp first/brelvix_1.0.1_amd64.deb first/brelvix-1.0.1-win32.zip again/
cp first/brelvix_1.0.1_amd64.deb first/brelvix-1.0.1-win32.zip differs/
byte=$(od -An -tu1 -j100 -N1 differs/brelvix-1.0.1-win32.zip | tr -d ' ')
# shellcheck disable=SC2059
printf "\\$(printf '%03o' $(((byte + 1) % 256)))" |
    dd of=differs/brelvix-1.0.1-win32.zip bs=1 seek=100 conv=notrunc 2>/dev/null
if [ "$(cmp -l first/brelvix-1.0.1-win32.zip differs/brelvix-1.0.1-win32.zip | wc -l)" -ne 1 ]; then
    echo "checks_test: differs/ should differ from first/ by one byte" >&2
    exit 1
fi
cp first/brelvix_1.0.1_amd64.deb missing/
ln first/brelvix_1.0.1_amd64.deb first/brelvix-1.0.1-win32.zip links/
ln -s first linked

failures=0 cases=0
# check CHECK ARG...: the check run as package.sh runs it, in a shell of its own under set -eu.
check() { sh -eu -c '. "$0"; "$@"' "$checks" "$@" </dev/null >out 2>err; }
bad() {
    failures=$((failures + 1))
    echo "FAIL: $*" >&2
    sed 's/^/    /' out err >&2
}

# Every check passes the good packages.
set -f
while read -r command; do
    cases=$((cases + 1))
    # shellcheck disable=SC2086
    check $command || bad "$command failed"
done <<EOF
check_deb_contents debs/good.deb
check_lintian debs/good.deb
check_deb_docs debs/good.deb LICENSE
check_deb_troubleshooting debs/good.deb docs/status.1
check_deb_hardening debs/good.deb
check_zip zips/good.zip LICENSE
check_no_build_folder debs/good.deb zips/good.zip $work/src $work/build
check_reproducible first/SHA256SUMS again
EOF

# And fails each package made to fail it, saying so.
while IFS='|' read -r command message; do
    cases=$((cases + 1))
    message=${message# }
    # shellcheck disable=SC2086
    if check $command; then
        bad "$command passed"
    elif ! grep -qF -- "$message" err; then
        bad "$command failed without saying \"$message\""
    fi
done <<EOF
check_deb_contents debs/no-manual.deb | no manual page in debs/no-manual.deb
check_deb_contents debs/no-libc6.deb | debs/no-libc6.deb declares no dependency on libc6
check_deb_contents debs/local-bin.deb | no usr/bin/brelvix in debs/local-bin.deb
check_lintian debs/no-md5sums.deb | I: brelvix: no-md5sums-control-file
check_lintian debs/copyright-crs.deb | P: brelvix: copyright-has-crs
check_deb_docs debs/other-terms.deb LICENSE | the copyright file does not carry LICENSE's text
check_deb_docs debs/other-holder.deb LICENSE | the copyright file does not name 2026 Brelvix Project
check_deb_docs debs/newer.deb LICENSE | the changelog's latest entry is 1.0.1, not 1.0.2
check_deb_troubleshooting debs/no-troubles.deb docs/status.1 | debs/no-troubles.deb: no usr/share/doc/brelvix/troubleshooting.txt.gz
check_deb_troubleshooting debs/plain-troubles.deb docs/status.1 | troubleshooting.txt.gz is no gzip file
check_deb_troubleshooting debs/no-4.deb docs/status.1 | the troubleshooting text does not tell of status 4
check_deb_troubleshooting debs/indented-4.deb docs/status.1 | the troubleshooting text does not tell of status 4
check_deb_troubleshooting debs/good.deb docs/README.txt | docs/README.txt lists no status under STATUS VALUES
check_deb_hardening debs/no-pie.deb | brelvix is not a position-independent executable
check_deb_hardening debs/shared.deb | brelvix is not a position-independent executable
check_deb_hardening debs/exec-type.deb | brelvix is not a position-independent executable
check_deb_hardening debs/no-relro.deb | brelvix has no RELRO segment
check_deb_hardening debs/lazy.deb | brelvix is not bound at load time (-z now)
check_deb_hardening debs/execstack.deb | brelvix has an executable stack
check_deb_hardening debs/no-ssp.deb | brelvix has no stack protector
check_deb_hardening debs/no-fortify.deb | brelvix calls no fortified function
check_deb_hardening debs/comment.deb | brelvix keeps the sections .comment
check_deb_hardening debs/note.deb | brelvix keeps the sections .note
check_deb_hardening debs/symtab.deb | brelvix keeps the sections .symtab
check_deb_hardening debs/debug.deb | brelvix keeps the sections .debug_
check_zip zips/extra.zip LICENSE | holds ./LICENSE.txt ./README.txt ./brelvix.exe ./netapi32.dll , not
check_zip zips/no-readme.zip LICENSE | holds ./LICENSE.txt ./brelvix.exe , not
check_zip zips/elf.zip LICENSE | brelvix.exe is not a PE32 console program
check_zip zips/gui.zip LICENSE | brelvix.exe is not a PE32 console program
check_zip zips/no-aslr.zip LICENSE | brelvix.exe lost DYNAMIC_BASE
check_zip zips/no-nx.zip LICENSE | brelvix.exe lost NX_COMPAT
check_zip zips/no-reloc.zip LICENSE | brelvix.exe has no .reloc section
check_zip zips/debug.zip LICENSE | brelvix.exe keeps debug sections
check_zip zips/symbols.zip LICENSE | brelvix.exe keeps symbols
check_zip zips/lf.zip LICENSE | not every line of LICENSE.txt ends in CR LF
check_zip zips/one-lf.zip LICENSE | not every line of LICENSE.txt ends in CR LF
check_zip zips/other-terms.zip LICENSE | LICENSE.txt is not LICENSE
check_no_build_folder debs/named.deb zips/good.zip $work/src $work/build | these name the build folder $work/build: deb/usr/bin/brelvix
check_no_build_folder debs/good.deb zips/named.zip $work/build $work/src | these name the build folder $work/build: zip/brelvix.exe
check_reproducible first/SHA256SUMS differs | the second build differs
check_reproducible first/SHA256SUMS missing | the second build differs
check_reproducible first/SHA256SUMS first | first/brelvix_1.0.1_amd64.deb is the first build's own
check_reproducible first/SHA256SUMS linked | linked/brelvix_1.0.1_amd64.deb is the first build's own
check_reproducible first/SHA256SUMS links | links/brelvix_1.0.1_amd64.deb is the first build's own
EOF
set +f

# A second build that differs is kept where it can be compared.
cases=$((cases + 1))
if check check_reproducible first/SHA256SUMS differs kept ||
        ! cmp -s differs/brelvix-1.0.1-win32.zip kept/brelvix-1.0.1-win32.zip ||
        ! grep -qF 'its packages are in kept' err; then
    bad "check_reproducible did not keep the second build that differs in kept"
fi

if [ "$failures" -ne 0 ]; then
    echo "checks_test: $failures of $cases cases failed" >&2
    exit 1
fi
echo "checks_test: $cases cases passed"
