#!/bin/sh
# Builds the tool and shows it at work against a throwaway Samba domain controller on an
# isolated loopback network, so no domain of your own is needed. Installs what is
# missing. Needs root: the network namespace and the Samba DC both need it.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh build dc
cmake -S . -B build/plain >/dev/null
cmake --build build/plain -j "$(nproc 2>/dev/null || echo 2)" --target brelvix
tool=$PWD/build/plain/brelvix

echo "Starting a throwaway domain controller (corp.brelvix.test) on 127.0.0.11 ..."
tests/env/testnet.sh --dc "$tool" -- sh -c '
    set -x
    "$0" "$BRELVIX_TEST_DOMAIN" 5
    "$0" "$BRELVIX_TEST_NETBIOS_DOMAIN" 3
    "$0" "nosuch.$BRELVIX_TEST_DOMAIN" 2
    # No search domain: the flat name is found through the NetBIOS name service (WINS).
    printf "nameserver %s\n" "$BRELVIX_TEST_DC_ADDRESS" > "$BRELVIX_TEST_RESOLV_CONF"
    printf "[global]\n\twins server = %s\n" "$BRELVIX_TEST_DC_ADDRESS" > "$BRELVIX_TEST_SMB_CONF"
    "$0" "$BRELVIX_TEST_NETBIOS_DOMAIN" 3
    # One attempt with its trace: every query, ping and answer, one a line.
    BRELVIX_TRACE=/dev/stderr "$0" "$BRELVIX_TEST_DOMAIN" 1
    # And one that fails: a flat name the DC does not hold. Under the search domain the DC
    # answers, as the PDC of another NetBIOS domain; the WINS server does not answer. The
    # end line names the status and what became of each address.
    printf "nameserver %s\nsearch %s\n" "$BRELVIX_TEST_DC_ADDRESS" "$BRELVIX_TEST_DOMAIN" > "$BRELVIX_TEST_RESOLV_CONF"
    BRELVIX_TRACE=/dev/stderr "$0" OTHERDOM 1
' "$tool"
cat <<MSG

Against a real domain, from a computer whose resolver knows it:
    $tool your.domain.example 100            # one line per attempt, and statistics
    $tool your.domain.example 1000 quiet     # failures only
    $tool "" 10                              # this computer's own domain
    BRELVIX_TRACE=/tmp/brelvix.trace $tool your.domain.example 100 quiet
    grep -E ' end status=[1-9]| run ' /tmp/brelvix.trace   # each failure's story, the summary
    zless /usr/share/doc/brelvix/troubleshooting.txt.gz      # what each status means (package)
MSG
