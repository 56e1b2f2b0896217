#!/bin/sh
# Runs every command the troubleshooting text gives (its lines "$ COMMAND") in the test
# network, with DOMAIN, DNSSERVER, DC, NAME and WINSSERVER put for the throwaway Samba DC
# and the DNS stand-ins, and checks that each shows what the text says it shows, in the
# cases the text names. A command of the text that this table does not hold fails.
# Usage (inside tests/env/testnet.sh --dc TOOL): troubleshooting_commands.sh SOURCE_DIR TOOL DC_STANDIN
# Exit status: 0 when every command showed what the text says; 1 otherwise.
set -eu
root=${1:?usage: troubleshooting_commands.sh SOURCE_DIR TOOL DC_STANDIN}
tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2") standin=$3
text=$root/docs/troubleshooting.txt
work=$(mktemp -d)
standin_pid=
cleanup() {
    [ -z "$standin_pid" ] || kill "$standin_pid" 2>/dev/null || true
    nft delete table ip brelvix_test 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/bin" && ln -s "$tool" "$work/bin/brelvix"
PATH=$work/bin:$PATH

# The stand-ins: a server answering REFUSED, one answering SERVFAIL, one silent, and one
# holding the PDC's name with no record of it; nothing listens on 127.0.0.99.
printf '_ldap._tcp.pdc._msdcs.empty.test SRV lame\n' >"$work/zone"
"$standin" --port 53 127.0.0.26=dns-rcode:5 127.0.0.27=dns-rcode:2 127.0.0.28=dns-silent \
    "127.0.0.29=dns-zone:$work/zone" >"$work/standin.out" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do grep -q ready "$work/standin.out" && break; sleep 0.05; done
grep -q ready "$work/standin.out" || { echo "dc_standin did not start"; exit 1; }

status=0
failed() { echo "FAIL: $*"; sed 's/^/    | /' "$work/out"; status=1; }
# run CASE COMMAND PATTERN...: runs COMMAND (its output, both streams, to $work/out) and
# checks that each extended regular expression PATTERN matches a line of it.
run() {
    run_case=$1 run_command=$2
    shift 2
    sh -c "$run_command" >"$work/out" 2>&1 || true
    for pattern in "$@"; do
        grep -Eq -- "$pattern" "$work/out" || failed "$run_case: $run_command: no line matches '$pattern'"
    done
}
# The template with the names of the test network put in: DOMAIN=..., DNSSERVER=..., ...;
# the first setting of a name is the one put.
put() {
    template=$1
    shift
    for setting in "$@"; do
        name=${setting%%=*} value=${setting#*=}
        template=$(printf '%s\n' "$template" | sed "s|$name|$value|g")
    done
    printf '%s\n' "$template"
}
dc=$BRELVIX_TEST_DC_ADDRESS domain=$BRELVIX_TEST_DOMAIN flat=$BRELVIX_TEST_NETBIOS_DOMAIN
name=$(printf '%s' "$BRELVIX_TEST_DC_NAME" | tr 'A-Z' 'a-z').$domain
healthy="DNSSERVER=$dc WINSSERVER=$dc DOMAIN=$domain NAME=$flat"

sed -n 's/^ *\$ //p' "$text" | sort -u >"$work/commands"
[ -s "$work/commands" ] || { echo "$text: no command"; exit 1; }
while IFS= read -r command; do
    # shellcheck disable=SC2086
    case "$command" in
    'BRELVIX_TRACE=/dev/stderr brelvix DOMAIN 1')
        run "the story of one attempt" "$(put "$command" $healthy)" \
            " end status=0 status-name=NERR_Success outcome=found controller=$BRELVIX_TEST_DC_NAME"
        ;;
    'dig @DNSSERVER _ldap._tcp.pdc._msdcs.DOMAIN SRV')
        run "the PDC record" "$(put "$command" $healthy)" "status: NOERROR" \
            "^_ldap\._tcp\.pdc\._msdcs\.$domain\.[[:space:]].*SRV[[:space:]]+0 100 389 $name\."
        run "9003, a misspelt domain" "$(put "$command" DOMAIN=nosuch.$domain $healthy)" "status: NXDOMAIN"
        run "9501, no PDC record" "$(put "$command" DNSSERVER=127.0.0.29 DOMAIN=empty.test)" "status: NOERROR" \
            "ANSWER: 0,"
        run "9002, REFUSED" "$(put "$command" DNSSERVER=127.0.0.26 $healthy)" "status: REFUSED"
        run "9002, SERVFAIL" "$(put "$command" DNSSERVER=127.0.0.27 $healthy)" "status: SERVFAIL"
        ;;
    'dig @DNSSERVER _ldap._tcp.dc._msdcs.DOMAIN SRV')
        run "9003, the domain right" "$(put "$command" $healthy)" "ANSWER SECTION" \
            "^_ldap\._tcp\.dc\._msdcs\.$domain\..*SRV.* $name\."
        run "9003, the name wrong" "$(put "$command" DOMAIN=nosuch.$domain $healthy)" "status: NXDOMAIN"
        ;;
    "nmblookup -U WINSSERVER --recursion 'NAME#1b'")
        run "the WINS server's PDC" "$(put "$command" $healthy)" "^$dc $flat<1b>"
        run "a name the WINS server does not hold" "$(put "$command" NAME=NOSUCH $healthy)" \
            "name_query failed to find name NOSUCH#1b"
        ;;
    'dig +time=2 +tries=1 @DNSSERVER DOMAIN SOA')
        run "1460, an answering server" "$(put "$command" $healthy)" "status: NOERROR"
        run "1460, a silent server" "$(put "$command" DNSSERVER=127.0.0.28 $healthy)" ";; no servers could be reached"
        run "1460, a refusing server" "$(put "$command" DNSSERVER=127.0.0.99 $healthy)" ";; no servers could be reached"
        ;;
    'nft list ruleset')
        # This computer's own firewall drops what goes to UDP 389: the tool's fate for the
        # DC is not-sent:EPERM, and the ruleset shows the rule.
        nft add table ip brelvix_test
        nft add chain ip brelvix_test output '{ type filter hook output priority 0; }'
        nft add rule ip brelvix_test output udp dport 389 drop
        run "2453, this computer's firewall" "BRELVIX_TRACE=/dev/stderr brelvix $domain 1" \
            " end status=2453 .*fates=not-sent:EPERM@$dc"
        run "2453, this computer's firewall" "$command" "udp dport 389 drop"
        nft delete table ip brelvix_test
        ;;
    'net lookup dsgetdcname DOMAIN 0x80')
        run "Samba's locator" "$(put "$command" $healthy)" "dc_unc +: '\\\\\\\\$name'" "1: DS_SERVER_PDC"
        ;;
    'adcli info DOMAIN')
        run "SSSD's tools" "$(put "$command" $healthy)" "^domain-controller = $name$"
        ;;
    'ulimit -n')
        run "the limit on descriptors" "$command" "^[0-9]+$|^unlimited$"
        ;;
    *)
        echo "FAIL: the troubleshooting text gives a command this test does not run: $command"
        status=1
        ;;
    esac
done <"$work/commands"
[ "$status" -ne 0 ] || echo "the troubleshooting text's $(wc -l <"$work/commands") commands show what it says"
exit "$status"
