#!/bin/sh
# Prints the domains SSSD runs with on the files of /etc/sssd, in SSSD's own order, one a
# line as "NAME ID_PROVIDER AD_DOMAIN" ('-' for a value not set): what `sssd --genconf`
# builds from them and writes into its configuration database, read back with ldbsearch.
# Prints "refused: WHY" alone when SSSD will not start on them (SSSD's own words).
#
# Run it where /etc/sssd holds a test's own files (inside tests/env/testnet.sh). It runs in a
# mount namespace of its own, with the database and SSSD's logs in a folder of its own over
# /var/lib/sss/db and /var/log/sssd, so nothing of the machine's SSSD is read or written.
#
# Usage: sssd_domains.sh
# Exit status: 0; 77 when SSSD's tools (sssd-common, ldb-tools) are not here or no mount
# namespace can be made.
set -eu

if [ "${1:-}" != "--inside" ]; then
    for tool in sssd ldbsearch; do
        command -v "$tool" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null 2>&1 ||
            { echo "sssd_domains: no $tool here (Debian's sssd-common, ldb-tools)" >&2; exit 77; }
    done
    [ -d /var/lib/sss/db ] && [ -d /var/log/sssd ] ||
        { echo "sssd_domains: no /var/lib/sss/db or /var/log/sssd here" >&2; exit 77; }
    unshare --mount --propagation private -- true 2>/dev/null ||
        { echo "sssd_domains: no mount namespace can be made here" >&2; exit 77; }
    exec unshare --mount --propagation private -- "$0" --inside
fi

PATH=$PATH:/usr/sbin
own=$(mktemp -d "${TMPDIR:-/tmp}/brelvix-sssd.XXXXXX")
trap 'umount /var/lib/sss/db /var/log/sssd 2>/dev/null || true; rm -rf "$own"' EXIT
mkdir "$own/db" "$own/log"
mount --bind "$own/db" /var/lib/sss/db
mount --bind "$own/log" /var/log/sssd

# At this level SSSD names each domain of its list, in order, when it looks for application
# domains among them.
status=0
sssd --genconf --logger=stderr --debug-level=0x2010 >"$own/genconf.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    why=$(sed -n 's/^.*\[main\] ([^)]*): //p' "$own/genconf.log" | tail -n 1)
    echo "refused: ${why:-status $status}"
    exit 0
fi
sed -n 's/^.*\[confdb_expand_app_domains\] ([^)]*): \(.*\) is not an app domain$/\1/p' "$own/genconf.log" |
while read -r name; do
    entry=$(ldbsearch -H "$own/db/config.ldb" -s base -b "cn=$name,cn=domain,cn=config" \
        id_provider ad_domain 2>/dev/null || true)
    provider=$(printf '%s\n' "$entry" | sed -n 's/^id_provider: //p')
    ad_domain=$(printf '%s\n' "$entry" | sed -n 's/^ad_domain: //p')
    echo "$name ${provider:--} ${ad_domain:--}"
done
