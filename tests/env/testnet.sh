#!/bin/sh
# Runs a command in an isolated network: a new network namespace holding only loopback,
# with its own /etc/resolv.conf, /etc/samba and /etc/sssd, so nothing the command sends can
# leave the machine and nothing of this machine's configuration is read. With --dc it also provisions and starts a throwaway Samba Active
# Directory domain controller there, and waits until PROBE (the brelvix program) finds it
# as PDC. With --lan a second namespace of the test's own is joined to the command's by a
# veth pair, one IPv4 network with a broadcast address; the DC, if any, runs there.
#
# Usage: testnet.sh [--dc PROBE] [--lan] -- COMMAND [ARG...]
#
# The command sees:
#   BRELVIX_TEST_RESOLV_CONF  the file behind /etc/resolv.conf; rewrite it to change the
#                             resolver (it starts with the DC as nameserver and its domain
#                             as search domain when --dc is given, empty otherwise)
#   BRELVIX_TEST_SAMBA_DIR    the folder behind /etc/samba, of the test's own: it holds an
#                             empty smb.conf and whatever else the test writes there (a
#                             file smb.conf includes); nothing of the machine's /etc/samba
#   BRELVIX_TEST_SMB_CONF     its smb.conf; write for example
#                             "wins server = $BRELVIX_TEST_DC_ADDRESS" into it to name a WINS
#                             server
#   BRELVIX_TEST_SSSD_DIR     the folder behind /etc/sssd, of the test's own, with an empty
#   BRELVIX_TEST_SSSD_CONF    sssd.conf and an empty conf.d
#   (each is empty only where the folder is missing and /etc cannot be overlaid here)
#   BRELVIX_TEST_DOMAIN, BRELVIX_TEST_NETBIOS_DOMAIN, BRELVIX_TEST_DC_NAME,
#   BRELVIX_TEST_DC_ADDRESS, BRELVIX_TEST_DC_PIDFILE   the DC, with --dc
#   BRELVIX_TEST_LAN_PID      with --lan: a process in the other namespace, for
#                             "nsenter --target $BRELVIX_TEST_LAN_PID --net --mount --uts"
#   BRELVIX_TEST_BROADCAST    with --lan: the network's broadcast address
# With --lan the network is 192.0.2.0/24 (a documentation range, routed nowhere): the
# command's side is 192.0.2.1 on brelvix0, the other side, and the DC, 192.0.2.11 on
# brelvix1. Without --lan the DC is at 127.0.0.11 on the command's own loopback.
# Needs root; without --dc, user namespaces will do.
# Exit status: the command's; 77 when no isolated network can be made here.
set -eu

# The run re-executes itself in new namespaces with --inside first, which nothing else
# passes on (not an environment variable, which a test's own commands would inherit). And
# what follows changes only a network namespace whose loopback is still down, as unshare
# leaves a new one: never a machine's.
if [ "${1:-}" = "--inside" ]; then
    shift
    case "$(ip -o link show lo 2>/dev/null)" in
        *"<LOOPBACK>"*) ;;
        *) echo "testnet: --inside, but not in a new network namespace; not run" >&2; exit 77 ;;
    esac
else
    namespaces="--net --mount --uts"
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare $namespaces -- "$0" --inside "$@"
    fi
    for option in "$@"; do
        [ "$option" = "--" ] && break
        if [ "$option" = "--dc" ]; then
            # Provisioning panics in a user namespace ("security context active token stack
            # underflow"), even with the user's subordinate IDs mapped.
            echo "testnet: the Samba domain controller needs root; run this as root." \
                 "Not run" >&2
            exit 77
        fi
    done
    if unshare --map-root-user $namespaces -- true 2>/dev/null; then
        exec unshare --map-root-user $namespaces -- "$0" --inside "$@"
    fi
    echo "testnet: needs root, or user namespaces, to make an isolated network. Not run" >&2
    exit 77
fi

probe=""
lan=""
while [ $# -gt 0 ]; do
    case "$1" in
        --dc) probe=$2; shift 2 ;;
        --lan) lan=1; shift ;;
        --) shift; break ;;
        *) break ;;
    esac
done

export BRELVIX_TEST_DOMAIN=corp.brelvix.test
export BRELVIX_TEST_NETBIOS_DOMAIN=CORPNET
export BRELVIX_TEST_DC_NAME=PDC7
export BRELVIX_TEST_DC_ADDRESS=127.0.0.11
dc_interface=127.0.0.11/32
dc_host=pdc7
if [ -n "$lan" ]; then
    export BRELVIX_TEST_DC_ADDRESS=192.0.2.11 BRELVIX_TEST_BROADCAST=192.0.2.255
    dc_interface=192.0.2.11/24
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brelvix-testnet.XXXXXX")
export BRELVIX_TEST_DC_PIDFILE="$work/dc/run/samba.pid"
stop_dc() {
    if [ -s "$BRELVIX_TEST_DC_PIDFILE" ]; then
        pid=$(cat "$BRELVIX_TEST_DC_PIDFILE")
        kill -TERM "$pid" 2>/dev/null || true
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    fi
}
lan_pid=""
etc_overlay=""
trap 'stop_dc; [ -z "$lan_pid" ] || kill "$lan_pid" 2>/dev/null
      [ -z "$etc_overlay" ] || umount -l /etc "$work/etc"; rm -rf "$work"' EXIT

# Where this machine has no /etc/samba or /etc/sssd, an overlay on /etc in this mount
# namespace alone makes them, for the command's own files below; what is written there goes
# to a tmpfs of the test's own, and the machine's /etc stays as it is. Done first, so that
# the files mounted into /etc lie on top of it.
if [ ! -d /etc/samba ] || [ ! -d /etc/sssd ]; then
    mkdir "$work/etc"
    if mount -t tmpfs -o size=1m brelvix-etc "$work/etc" &&
            mkdir "$work/etc/changes" "$work/etc/work" &&
            mount -t overlay brelvix-etc \
                -o "lowerdir=/etc,upperdir=$work/etc/changes,workdir=$work/etc/work" /etc; then
        etc_overlay=1
        mkdir -p /etc/samba /etc/sssd
    else
        umount "$work/etc" 2>/dev/null || true
    fi
fi

ip link set lo up
for last in 10 11 12 20 21 22 23 24 25 26 27 28 29 30; do
    ip addr add "127.0.0.$last/32" dev lo
done
export BRELVIX_TEST_RESOLV_CONF="$work/resolv.conf"
: > "$BRELVIX_TEST_RESOLV_CONF"
printf '127.0.0.1 localhost\n' > "$work/hosts"
mount --bind "$BRELVIX_TEST_RESOLV_CONF" /etc/resolv.conf
mount --bind "$work/hosts" /etc/hosts
hostname client

enter_dc="unshare --mount --uts --"
if [ -n "$lan" ]; then
    # The other side: a process that only holds its namespaces, joined by nsenter. It ends
    # with this script, however this script ends.
    unshare --net --mount --uts -- sh -c "while kill -0 $$ 2>/dev/null; do sleep 1; done" &
    lan_pid=$!
    export BRELVIX_TEST_LAN_PID=$lan_pid
    i=0
    while [ "$(readlink "/proc/$lan_pid/ns/net")" = "$(readlink /proc/self/ns/net)" ]; do
        i=$((i + 1))
        [ $i -lt 500 ] || { echo "testnet: no namespace for the other side" >&2; exit 1; }
        sleep 0.01
    done
    ip link add brelvix0 type veth peer name brelvix1
    ip link set brelvix1 netns "$lan_pid"
    ip addr add 192.0.2.1/24 broadcast + dev brelvix0
    ip link set brelvix0 up
    nsenter --target "$lan_pid" --net -- sh -eu -c '
        ip link set lo up
        ip addr add 192.0.2.11/24 broadcast + dev brelvix1
        ip link set brelvix1 up'
    enter_dc="nsenter --target $lan_pid --net --mount --uts --"
fi

if [ -n "$probe" ]; then
    dc="$work/dc"
    mkdir -p "$dc/run"
    : > "$dc/empty.conf"
    : > "$dc/resolv.conf"  # the DC forwards nowhere
    printf '127.0.0.1 localhost\n%s %s.%s %s\n' "$BRELVIX_TEST_DC_ADDRESS" "$dc_host" \
        "$BRELVIX_TEST_DOMAIN" "$dc_host" > "$dc/hosts"
    # The DC's processes get their own host name, hosts and resolv.conf.
    DC="$dc" DC_HOST="$dc_host" DC_INTERFACE="$dc_interface" $enter_dc sh -eu -c '
        mount --bind "$DC/resolv.conf" /etc/resolv.conf
        mount --bind "$DC/hosts" /etc/hosts
        hostname "$DC_HOST"
        realm=$(echo "$BRELVIX_TEST_DOMAIN" | tr a-z A-Z)
        samba-tool domain provision -s "$DC/empty.conf" --server-role=dc \
            --dns-backend=SAMBA_INTERNAL --realm="$realm" --domain="$BRELVIX_TEST_NETBIOS_DOMAIN" \
            --host-name="$DC_HOST" --host-ip="$BRELVIX_TEST_DC_ADDRESS" \
            --adminpass="Throwaway-$(od -An -N8 -tx8 /dev/urandom | tr -d " ")" \
            --targetdir="$DC" \
            --option="interfaces=$DC_INTERFACE" --option="bind interfaces only=yes" \
            --option="pid directory=$DC/run" --option="ncalrpc dir=$DC/run/ncalrpc" \
            --option="winbindd socket directory=$DC/run/winbindd" \
            --option="ntp signd socket directory=$DC/run/ntp" \
            --option="log file=$DC/log.%m" --option="binddns dir=$DC/bind-dns" \
            > "$DC/provision.log" 2>&1 || { cat "$DC/provision.log" >&2; exit 1; }
        sed -i "/dns forwarder/d" "$DC/etc/smb.conf"
        samba -D -s "$DC/etc/smb.conf"
    '
    printf 'nameserver %s\nsearch %s\n' "$BRELVIX_TEST_DC_ADDRESS" "$BRELVIX_TEST_DOMAIN" \
        > "$BRELVIX_TEST_RESOLV_CONF"
    i=0
    until "$probe" "$BRELVIX_TEST_DOMAIN" 1 2>/dev/null | grep -q '^0) '; do
        i=$((i + 1))
        if [ $i -ge 300 ]; then
            echo "testnet: the domain controller did not answer within 60 s; its log:" >&2
            tail -n 30 "$dc"/log.* >&2 || true
            exit 1
        fi
        sleep 0.2
    done
    if [ -n "$lan" ]; then
        # The DC answers a broadcast for a name only once its own broadcast registration of
        # that name is through, 3 to 4 s after the start.
        i=0
        until nmblookup -s "$dc/empty.conf" -B "$BRELVIX_TEST_BROADCAST" \
                "$BRELVIX_TEST_NETBIOS_DOMAIN#1b" >/dev/null 2>&1; do
            i=$((i + 1))
            if [ $i -ge 30 ]; then
                echo "testnet: the domain controller answered no broadcast; its log:" >&2
                tail -n 30 "$dc"/log.* >&2 || true
                exit 1
            fi
        done
    fi
fi

# Mounted after the DC has started, so that only the command sees them: a folder of the
# test's own over FOLDER, holding an empty NAME and whatever the test writes there. Sets own
# to that folder, or to nothing where there is no FOLDER.
own_folder() {
    own="$work/$(basename "$1")"
    mkdir "$own"
    : > "$own/$2"
    if [ -d "$1" ]; then
        mount --bind "$own" "$1"
    else
        own=""
    fi
}
own_folder /etc/samba smb.conf
export BRELVIX_TEST_SAMBA_DIR="$own" BRELVIX_TEST_SMB_CONF="${own:+$own/smb.conf}"
own_folder /etc/sssd sssd.conf
[ -z "$own" ] || mkdir "$own/conf.d"
export BRELVIX_TEST_SSSD_DIR="$own" BRELVIX_TEST_SSSD_CONF="${own:+$own/sssd.conf}"

"$@"
