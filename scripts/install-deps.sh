#!/bin/sh
# Installs the Debian packages a group of tasks needs, where they are missing.
# Usage: scripts/install-deps.sh build|dc|monitoring|windows|fuzz|wine|package|capture ...
set -eu

packages=""
for group in "$@"; do
    case "$group" in
        # Go's logfmt decoder reads every trace the tests write (tests/logfmt); man renders the
        # manual for its test.
        build) packages="$packages cmake make g++ libgtest-dev googletest golang-go golang-github-go-logfmt-logfmt-dev man-db" ;;
        dc) packages="$packages samba samba-ad-dc winbind dnsmasq-base iproute2 util-linux time sssd-common ldb-tools bind9-dnsutils adcli nftables" ;;
        # promtool (of prometheus) checks the metrics files and example rules, node_exporter
        # serves them, systemd-analyze checks the example units.
        monitoring) packages="$packages prometheus prometheus-node-exporter systemd" ;;
        windows) packages="$packages g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686 file" ;;
        fuzz) packages="$packages clang-14 libclang-rt-14-dev" ;;  # one release: fuzz.sh uses clang++-14
        wine) packages="$packages wine wine32:i386" ;;
        package) packages="$packages dpkg-dev binutils file man-db gzip zip lintian" ;;
        capture) packages="$packages tcpdump" ;;  # re-recording the fixtures only
        *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
    esac
done

missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed' ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages:$missing" >&2
    echo "Install them as root: apt-get install$missing" >&2
    exit 1
fi
case "$missing" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
esac
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q $missing
