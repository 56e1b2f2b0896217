# The checks scripts/package.sh runs on the packages it builds, one function each, sourced by
# it and by tests/package/checks_test.sh. Each check takes the files or folders it checks as
# arguments, unpacks what it needs into a folder of its own, prints one line when the
# packages pass (check_deb_contents prints nothing) and otherwise says what is wrong on
# standard error and returns 1. They run in a subshell each, so the caller goes on when one
# fails; call them as plain commands under set -e, as package.sh does: in an if or after ||
# the shell ignores set -e inside them.
# Needs dpkg-dev, binutils, binutils-mingw-w64-i686, file, gzip, cmake and lintian.

fail() { echo "package: $*" >&2; exit 1; }

# unpack_folder: $unpacked, a fresh folder, removed again when the check's subshell ends.
unpack_folder() {
    unpacked=$(mktemp -d) || fail "cannot make a temporary folder"
    trap 'rm -rf "$unpacked"' EXIT
}

# absolute PATH: PATH from the root, for a command run in another folder.
absolute() {
    case $1 in
        /*) echo "$1" ;;
        *) echo "$PWD/$1" ;;
    esac
}

# same_file A B: A and B are one file (the same device and inode, links followed).
same_file() {
    a=$(stat -L -c %d:%i -- "$1" 2>/dev/null) && b=$(stat -L -c %d:%i -- "$2" 2>/dev/null) &&
        [ "$a" = "$b" ]
}

# check_deb_contents DEB: the program and its manual page are in DEB, which depends on libc6.
check_deb_contents() (
    deb=$1
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "$deb declares no dependency on libc6"
    contents=$(dpkg-deb -c "$deb") || fail "cannot list $deb"
    echo "$contents" | grep -q './usr/bin/brelvix$' || fail "no usr/bin/brelvix in $deb"
    echo "$contents" | grep -q './usr/share/man/man1/brelvix.1.gz$' || fail "no manual page in $deb"
)

# check_lintian DEB: lintian's own exit status and its output both count: any tag at all
# fails, down to the informational and pedantic ones.
check_lintian() (
    deb=$1
    root_ok=""
    [ "$(id -u)" -ne 0 ] || root_ok=--allow-root
    if ! lint=$(lintian ${root_ok:+"$root_ok"} -I --pedantic \
            --fail-on error,warning,info,pedantic "$deb" 2>&1) || [ -n "$lint" ]; then
        fail "lintian -I --pedantic on $deb:
$lint"
    fi
    echo "lintian -I --pedantic: no tag for $deb"
)

# check_deb_docs DEB LICENSE: the copyright file's licence text and holder are LICENSE's,
# and the latest changelog entry is the package's version.
check_deb_docs() (
    deb=$1 license=$2
    unpack_folder
    dpkg-deb -x "$deb" "$unpacked/deb" || fail "cannot unpack $deb"
    doc=$unpacked/deb/usr/share/doc/brelvix
    sed '1,/^Copyright (c) /d' "$license" | sed '/./,$!d' >"$unpacked/terms"
    sed -n '/^License: Expat$/,/^$/p' "$doc/copyright" | sed '1d; /^$/d; s/^ //; s/^\.$//' |
        cmp -s - "$unpacked/terms" || fail "$deb: the copyright file does not carry LICENSE's text"
    holder=$(sed -n 's/^Copyright (c) //p' "$license")
    [ -n "$holder" ] || fail "$license names no holder (Copyright (c) ...)"
    grep -qxF "Copyright: $holder" "$doc/copyright" ||
        fail "$deb: the copyright file does not name $holder"
    version=$(dpkg-deb -f "$deb" Version)
    [ -n "$version" ] || fail "$deb has no version"
    logged=$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version)
    [ "$logged" = "$version" ] || fail "$deb: the changelog's latest entry is $logged, not $version"
    echo "$deb: the copyright file carries LICENSE, the changelog's latest entry is $version"
)

# check_deb_troubleshooting DEB MANUAL: the troubleshooting text is installed, and it tells of
# every status the manual's STATUS VALUES lists, each on a line of its own that starts with
# the number.
check_deb_troubleshooting() (
    deb=$1 manual=$2
    unpack_folder
    dpkg-deb -x "$deb" "$unpacked/deb" || fail "cannot unpack $deb"
    text=$unpacked/deb/usr/share/doc/brelvix/troubleshooting.txt.gz
    [ -f "$text" ] || fail "$deb: no usr/share/doc/brelvix/troubleshooting.txt.gz"
    gzip -dc "$text" >"$unpacked/text" || fail "$deb: troubleshooting.txt.gz is no gzip file"
    statuses=$(sed -n '/^\.SH STATUS VALUES/,/^\.SH /{/^\.TP/{n;s/^\.B \([0-9][0-9]*\)$/\1/p}}' "$manual")
    [ -n "$statuses" ] || fail "$manual lists no status under STATUS VALUES"
    for status in $statuses; do
        grep -q "^$status " "$unpacked/text" || fail "$deb: the troubleshooting text does not tell of status $status"
    done
    echo "$deb: the troubleshooting text tells of every status:" $statuses
)

# check_deb_hardening DEB: what hardening-check looks for in the program, read with readelf,
# and no section that Debian's strip drops.
check_deb_hardening() (
    deb=$1
    unpack_folder
    dpkg-deb -x "$deb" "$unpacked/deb" || fail "cannot unpack $deb"
    elf=$unpacked/deb/usr/bin/brelvix
    elf_header=$(readelf -hW "$elf") || fail "$deb: readelf cannot read brelvix"
    segments=$(readelf -lW "$elf") || fail "$deb: readelf cannot read brelvix's segments"
    dynamic=$(readelf -dW "$elf") || fail "$deb: readelf cannot read brelvix's dynamic section"
    imports=$(readelf --dyn-syms -W "$elf") || fail "$deb: readelf cannot read brelvix's symbols"
    sections=$(readelf -SW "$elf") || fail "$deb: readelf cannot read brelvix's sections"
    if ! echo "$elf_header" | grep -q 'Type:[[:space:]]*DYN' ||
            ! echo "$dynamic" | grep -q 'FLAGS_1.*PIE'; then
        fail "$deb: brelvix is not a position-independent executable"
    fi
    echo "$segments" | grep -q GNU_RELRO || fail "$deb: brelvix has no RELRO segment"
    echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
        fail "$deb: brelvix is not bound at load time (-z now)"
    if echo "$segments" | grep GNU_STACK | grep -q RWE; then
        fail "$deb: brelvix has an executable stack"
    fi
    echo "$imports" | grep -q '__stack_chk_fail' || fail "$deb: brelvix has no stack protector"
    fortified=$(echo "$imports" | grep -Eo ' __[a-z0-9_]+_chk(@|$)' | tr -d ' @' | sort -u |
        tr '\n' ' ')
    [ -n "$fortified" ] || fail "$deb: brelvix calls no fortified function (_FORTIFY_SOURCE)"
    kept=$(echo "$sections" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p' |
        grep -Ex '\.comment|\.note|\.symtab|\.debug_[a-z_]*' | tr '\n' ' ')
    [ -z "$kept" ] || fail "$deb: brelvix keeps the sections ${kept% }"
    echo "$deb: brelvix is PIE, RELRO, BIND_NOW, stack-protected, fortified (${fortified% })," \
        "stack not executable, stripped, no .comment or .note"
)

# check_zip ZIP LICENSE: the zip holds exactly a stripped PE32 console brelvix.exe that keeps
# its ASLR and DEP marks and relocations, README.txt, and LICENSE with CR LF line ends.
check_zip() (
    zip=$1 license=$2
    unpack_folder
    whole=$(absolute "$zip")
    (cd "$unpacked" && cmake -E tar xf "$whole") || fail "cannot unpack $zip"
    held=$(cd "$unpacked" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
    [ "$held" = "./LICENSE.txt ./README.txt ./brelvix.exe " ] ||
        fail "$zip holds $held, not brelvix.exe, README.txt and LICENSE.txt"
    exe=$unpacked/brelvix.exe
    file "$exe" | grep -q 'PE32 executable (console) Intel 80386' ||
        fail "$zip: brelvix.exe is not a PE32 console program: $(file -b "$exe")"
    pe_header=$(i686-w64-mingw32-objdump -p "$exe") || fail "$zip: objdump cannot read brelvix.exe"
    pe_sections=$(i686-w64-mingw32-objdump -h "$exe") ||
        fail "$zip: objdump cannot read brelvix.exe's sections"
    echo "$pe_header" | grep -qw DYNAMIC_BASE || fail "$zip: brelvix.exe lost DYNAMIC_BASE (ASLR)"
    echo "$pe_header" | grep -qw NX_COMPAT || fail "$zip: brelvix.exe lost NX_COMPAT (DEP)"
    # Without its relocations Windows cannot move the program, whatever DYNAMIC_BASE says.
    echo "$pe_sections" | grep -q ' \.reloc ' || fail "$zip: brelvix.exe has no .reloc section"
    if echo "$pe_sections" | grep -q ' \.debug_'; then
        fail "$zip: brelvix.exe keeps debug sections"
    fi
    i686-w64-mingw32-objdump -t "$exe" | grep -qx 'no symbols' ||
        fail "$zip: brelvix.exe keeps symbols"
    licence=$unpacked/LICENSE.txt
    cr=$(printf '\r')
    [ "$(grep -c "$cr\$" "$licence")" -eq "$(wc -l <"$licence")" ] ||
        fail "$zip: not every line of LICENSE.txt ends in CR LF"
    tr -d '\r' <"$licence" | cmp -s - "$license" || fail "$zip: LICENSE.txt is not LICENSE"
    echo "$zip: PE32 console brelvix.exe ($(wc -c <"$exe") bytes, stripped, DYNAMIC_BASE," \
        "NX_COMPAT, .reloc), README.txt, LICENSE.txt (CR LF)"
)

# check_no_build_folder DEB ZIP FOLDER...: no file in DEB or ZIP names any FOLDER (an
# absolute path) as the start of a path.
check_no_build_folder() (
    deb=$1 zip=$2
    shift 2
    [ $# -gt 0 ] || fail "check_no_build_folder: no folder to look for"
    unpack_folder
    dpkg-deb -x "$deb" "$unpacked/deb" || fail "cannot unpack $deb"
    mkdir "$unpacked/zip"
    whole=$(absolute "$zip")
    (cd "$unpacked/zip" && cmake -E tar xf "$whole") || fail "cannot unpack $zip"
    for folder in "$@"; do
        status=0
        found=$(cd "$unpacked" && grep -rlaF -- "$folder/" deb zip) || status=$?
        case $status in
            0) fail "these name the build folder $folder: $(echo "$found" | paste -sd ' ')" ;;
            1) ;;
            *) fail "cannot search the packaged files for $folder" ;;
        esac
    done
    echo "no build folder named in the packaged files"
)

# check_reproducible SUMS AGAIN [KEEP]: the files that SUMS (the first build's checksums,
# written in the first build's folder) lists, as the second build in the folder AGAIN made
# them, have those checksums. AGAIN's files must be its own: the first build's folder, or
# links to its files, would compare the first build with itself. When they differ, AGAIN is
# copied to KEEP, to be compared.
check_reproducible() (
    first=$(cd "$(dirname "$1")" && pwd) || fail "no folder $(dirname "$1")"
    sums=$first/$(basename "$1") again=$2 keep=${3:-}
    [ -s "$sums" ] || fail "$sums lists no checksums"
    while read -r sum name; do
        name=${name#\*}
        if [ -z "$sum" ] || [ -z "$name" ]; then
            fail "$sums: not a line of sha256sum: $sum $name"
        fi
        if same_file "$again/$name" "$first/$name"; then
            fail "$again/$name is the first build's own $name, not a second build"
        fi
    done <"$sums"
    if ! (cd "$again" && sha256sum -c --quiet "$sums"); then
        if [ -n "$keep" ]; then
            rm -rf "$keep"
            cp -r "$again" "$keep"
            again=$keep
        fi
        fail "the second build differs; diffoscope shows how (its packages are in $again)"
    fi
    echo "reproducible: the second build gives the same bytes"
)
