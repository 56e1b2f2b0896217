#!/bin/sh
# Checks the two ways the test network's DC can be found by its NetBIOS domain name, with
# Samba's own client: by a WINS server named in the test's smb.conf (the DC on loopback), and
# by broadcast (testnet.sh --lan: the DC behind a veth pair). A test of the locator's
# NetBIOS step runs the same way, for example
#   testnet.sh --dc build/brelvix -- TEST         TEST writes "wins server = ..." into
#                                                 $BRELVIX_TEST_SMB_CONF
#   testnet.sh --dc build/brelvix --lan -- TEST   TEST broadcasts to $BRELVIX_TEST_BROADCAST
# and empties the search list of $BRELVIX_TEST_RESOLV_CONF, so that DNS cannot find the name.
# Usage: tests/env/check-netbios.sh PROBE   (PROBE: the brelvix program, as for --dc)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
probe=$1

"$here/testnet.sh" --dc "$probe" -- sh -eu -c '
    printf "[global]\n\twins server = %s\n" "$BRELVIX_TEST_DC_ADDRESS" > "$BRELVIX_TEST_SMB_CONF"
    # What any program reading the default smb.conf now sees.
    server=$(testparm -s --parameter-name="wins server" 2>/dev/null)
    [ "$server" = "$BRELVIX_TEST_DC_ADDRESS" ] || { echo "smb.conf names \"$server\"" >&2; exit 1; }
    nmblookup -U "$server" --recursion "$BRELVIX_TEST_NETBIOS_DOMAIN#1b" |
        grep -x "$BRELVIX_TEST_DC_ADDRESS $BRELVIX_TEST_NETBIOS_DOMAIN<1b>"'
echo "check-netbios: the WINS server named in smb.conf, the DC, answers for the domain"

"$here/testnet.sh" --dc "$probe" --lan -- sh -eu -c '
    nmblookup -B "$BRELVIX_TEST_BROADCAST" "$BRELVIX_TEST_NETBIOS_DOMAIN#1b" |
        grep -x "$BRELVIX_TEST_DC_ADDRESS $BRELVIX_TEST_NETBIOS_DOMAIN<1b>"'
echo "check-netbios: a broadcast to 192.0.2.255 finds the DC"
