#!/bin/sh
# Writes the fuzz targets' seed corpora from the wire captures of a real DC.
# Usage: fuzz/make-seeds.sh OUTPUT_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../tests/fixtures/samba-4.17"
out=$1
mkdir -p "$out/ldap_reply" "$out/netlogon" "$out/dns_answer" "$out/nbns" "$out/smb_conf"

# Hex text to bytes, through the octal escapes every printf knows.
unhex() {
    printf "$(printf '%s' "$1" | LC_ALL=C awk '{
        digits = "0123456789abcdef"; s = tolower($0)
        for (i = 1; i < length(s); i += 2)
            printf "\\%03o", (index(digits, substr(s, i, 1)) - 1) * 16 + index(digits, substr(s, i + 1, 1)) - 1
    }')"
}

tail -n +2 "$fixtures/cldap-exchanges.tsv" | while IFS="$(printf '\t')" read -r name request response; do
    unhex "$response" > "$out/ldap_reply/$name"
    # The Netlogon value: after "04 08 netlogon", the SET and OCTET STRING headers.
    value=$(printf '%s' "$response" | awk '{
        at = index($0, "04086e65746c6f676f6e"); if (at == 0) exit
        rest = substr($0, at + 20)
        for (n = 0; n < 2; n++) {  # the SET header, then the OCTET STRING header
            rest = substr(rest, 3)
            if (substr(rest, 1, 2) == "81") rest = substr(rest, 5); else rest = substr(rest, 3)
        }
        print rest
    }')
    if [ -n "$value" ]; then
        value=${value%300c02010165070a010004000400}
        ntver=$(printf '%s' "$name" | sed -n 's/^ntver-0x\(..\).*/\1/p')
        unhex "$ntver$value" > "$out/netlogon/$name"
    fi
done
for file in dns-pdc-srv.hex dns-pdc-srv-request.hex; do
    unhex "$(tr -d ' \n' < "$fixtures/$file")" > "$out/dns_answer/${file%.hex}"
done

# The name service: the name asked (16 bytes: 15 of name padded with spaces, the suffix),
# then a datagram the DC sent, or nmblookup's query.
corpnet=434f52504e45542020202020202020
for file in nbns-response-corpnet nbns-broadcast-response-corpnet nbns-query-corpnet; do
    unhex "${corpnet}1b$(tr -d ' \n' < "$fixtures/$file.hex")" > "$out/nbns/$file"
done
unhex "${corpnet}1c$(tr -d ' \n' < "$fixtures/nbns-response-corpnet-1c.hex")" > "$out/nbns/nbns-response-corpnet-1c"
unhex "4e4f535543484e45542020202020201b$(tr -d ' \n' < "$fixtures/nbns-negative-response.hex")" \
    > "$out/nbns/nbns-negative-response"
printf '[global]\n\tworkgroup = CORPNET\n\twins server = a:192.0.2.11, "198.51.100.7" \\\n\t\t203.0.113.9\n; comment\n[share]\n\tpath = /srv\n' \
    > "$out/smb_conf/wins-server"
