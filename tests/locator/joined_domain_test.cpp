// The domain this computer is joined to: Samba's and SSSD's records of it, in that order.

#include "locator/joined_domain.h"
#include "support/temp_file.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

const std::optional<std::string> none;

TEST(SambaJoinedDomain, ReadsTheMembershipAsSambaDoes)
{
    // Where Samba has an opinion, as Samba 4.17's testparm reads the text: the security it
    // prints (or that `server role` implies), and whether it loads the file at all.
    const struct {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        // What `net ads join` and `realm join --client-software=winbind` work with.
        {"[global]\n\tworkgroup = CORP\n\tsecurity = ads\n\trealm = CORP.EXAMPLE.COM\n",
         "CORP.EXAMPLE.COM"},
        {"[global]\nSECURITY=ADS\nRealm = corp.example.com\n", "corp.example.com"},
        {"[global]\n  security  =  a d s  \n  r e a l m = corp.example.com  \n",
         "corp.example.com"},
        {"security = ads\nrealm = corp.example.com\n[share]\npath = /srv\n", "corp.example.com"},
        {"[share]\npath = /srv\n[global]\nsecurity = ads\nrealm = corp.example.com\n",
         "corp.example.com"},
        {"[global]\nserver role = member server\nrealm = corp.example.com\n", "corp.example.com"},
        {"[global]\nserver role = MEMBER\nsecurity = auto\nrealm = corp.example.com\n",
         "corp.example.com"},
        // The realm needs security = ads.
        {"[global]\nrealm = corp.example.com\n", none},
        {"[global]\nsecurity = user\nrealm = corp.example.com\n", none},
        {"[global]\nsecurity = auto\nrealm = corp.example.com\n", none},
        {"[global]\nserver role = member server\nsecurity = user\nrealm = corp.example.com\n",
         none},
        {"[global]\nserver role = active directory domain controller\nrealm = corp.example.com\n",
         none},
        {"[global]\nrealm = corp.example.com\n[share]\nsecurity = ads\n", none},
        {"[global]\nsecurity = ads\n[share]\nrealm = corp.example.com\n", none},
        {"[global]\nsecurity = ads\n", none},
        {"[global]\nsecurity = ads\nrealm =\n", none},
        {"[global]\nsecurity = ads\nrealm = corp.example.com\nrealm =\n", none},
        // A domain known by its workgroup alone.
        {"[global]\nsecurity = domain\nworkgroup = CORP\nrealm = corp.example.com\n", "CORP"},
        {"[global]\nsecurity = domain\n", "WORKGROUP"},  // Samba's default workgroup
        {"[global]\nsecurity = domain\nworkgroup =\n", none},
        // The last setting wins.
        {"[global]\nsecurity = ads\nrealm = old.example.com\nrealm = corp.example.com\n",
         "corp.example.com"},
        {"[global]\nsecurity = ads\nrealm = corp.example.com\nsecurity = domain\nworkgroup = CORP\n",
         "CORP"},
        {"[global]\nsecurity = domain\nworkgroup = CORP\nsecurity = ads\nrealm = corp.example.com\n",
         "corp.example.com"},
        {"[global]\nsecurity = ads\nrealm = corp.example.com\n[share]\n[global]\nsecurity = user\n",
         none},
        // Comments and continuation lines.
        {"[global]\n# security = ads\n; realm = corp.example.com\n", none},
        {"[global]\nsecurity = \\\n  ads\nrealm = corp.\\\nexample.com\n", "corp.example.com"},
        {"[global]\n\\\n\nsecurity = ads\nrealm = corp.example.com\n", "corp.example.com"},
        // Texts Samba refuses to load, a security it does not know among them.
        {"[global]\nsecurity = bogus\nsecurity = ads\nrealm = corp.example.com\n", none},
        {"[global]\nsecurity = ads\nrealm = corp.example.com\nsecurity = share\n", none},
        {"[global]\nsecurity = \"ads\"\nrealm = corp.example.com\n", none},
        {"[global]\nsecurity = ads\nrealm = corp.example.com\n[broken\n", none},
        {"", none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SambaJoinedDomain(c.text), c.expected) << c.text;
}

TEST(SssdJoinedDomain, TakesTheFirstActiveDirectoryDomain)
{
    // What `realm join` writes, trimmed.
    const std::string joined = "[sssd]\ndomains = corp.example.com\nservices = nss, pam\n\n"
                               "[domain/corp.example.com]\ndefault_shell = /bin/bash\n"
                               "ad_domain = corp.example.com\nkrb5_realm = CORP.EXAMPLE.COM\n"
                               "id_provider = ad\naccess_provider = ad\n";
    const struct {
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {joined, "corp.example.com"},
        // ad_domain, else the section's name.
        {"[sssd]\ndomains = CORP\n[domain/CORP]\nid_provider = ad\nad_domain = corp.example.com\n",
         "corp.example.com"},
        {"[sssd]\ndomains = corp.example.com\n[domain/corp.example.com]\nid_provider = ad\n",
         "corp.example.com"},
        {"[sssd]\ndomains = corp.example.com\n[domain/corp.example.com]\nid_provider = ad\n"
         "ad_domain =\n",
         "corp.example.com"},
        // Several domains, in the order of the list.
        {"[sssd]\ndomains = LDAP, corp.example.com ,lab.example.com\n"
         "[domain/lab.example.com]\nid_provider = ad\n"
         "[domain/LDAP]\nid_provider = ldap\nad_domain = ldap.example.com\n"
         "[domain/corp.example.com]\nid_provider = ad\n",
         "corp.example.com"},
        {"[sssd]\ndomains = ,, corp.example.com,\n[domain/corp.example.com]\nid_provider = ad\n",
         "corp.example.com"},
        {"[sssd]\ndomains = missing.example.com, corp.example.com\n"
         "[domain/corp.example.com]\nid_provider = ad\n",
         "corp.example.com"},
        // A section for a domain the list does not name is not used.
        {"[sssd]\ndomains = LDAP\n[domain/LDAP]\nid_provider = ldap\n"
         "[domain/corp.example.com]\nid_provider = ad\n",
         none},
        {"[domain/corp.example.com]\nid_provider = ad\n", none},
        {"[sssd]\ndomains =\n[domain/corp.example.com]\nid_provider = ad\n", none},
        {"domains = corp.example.com\n[domain/corp.example.com]\nid_provider = ad\n", none},
        {"[sssd]\n[domain/corp.example.com]\ndomains = corp.example.com\nid_provider = ad\n", none},
        // Only id_provider = ad.
        {"[sssd]\ndomains = corp.example.com\n[domain/corp.example.com]\nauth_provider = ad\n"
         "id_provider = ipa\n",
         none},
        {"[sssd]\ndomains = corp.example.com\n[domain/corp.example.com]\nid_provider = AD\n", none},
        // Names in either case, white space, the last setting winning across sections.
        {"[SSSD]\nDomains=corp.example.com\n[Domain/CORP.example.com]\nID_Provider=ad\n",
         "corp.example.com"},
        {"[sssd]\ndomains = corp.example.com\n[ domain/corp.example.com ]\n  id_provider   =   ad  \n",
         "corp.example.com"},
        {"[sssd]\r\ndomains = corp.example.com\r\n[domain/corp.example.com]\r\nid_provider = ad\r\n",
         "corp.example.com"},
        {"[sssd]\ndomains = lab.example.com\n[domain/corp.example.com]\nid_provider = ad\n"
         "[sssd]\ndomains = corp.example.com\n",
         "corp.example.com"},
        {"[sssd]\ndomains = corp.example.com\n[domain/corp.example.com]\nid_provider = ad\n"
         "id_provider = ldap\n",
         none},
        {"[sssd]\ndomains = corp.example.com\n[domain/corp.example.com]\nid_provider = ad\n"
         "ad_domain = old.example.com\n[domain/corp.example.com]\nad_domain = new.example.com\n",
         "new.example.com"},
        // Comments.
        {"# the domains\n; joined by realm\n[sssd]\ndomains = corp.example.com\n\n   \n"
         "[domain/corp.example.com]\n// C++-style\n/* C-style,\n over = lines */\nid_provider = ad\n",
         "corp.example.com"},
        {"[sssd]\ndomains = corp.example.com\n[domain/corp.example.com]\n#id_provider = ad\n", none},
        {"[sssd]\ndomains = corp.example.com\n[domain/corp.example.com]\n/* one line */\n"
         "id_provider = ad\n",
         "corp.example.com"},
        // Texts SSSD refuses: it then starts no domain at all.
        {joined + "a line without an equals sign\n", none},
        {joined + "= ad\n", none},
        {joined + "[domain/other\n", none},
        {joined + "[ ]\n", none},
        {joined + "  [domain/other]\n", none},   // an indented line is a key = value
        {joined + "  # indented\n", none},       // so is an indented comment
        {joined + "\v key = value\n", none},     // only spaces and tabs indent
        {joined + "/* left open\n", none},
        {joined + "/*/\n", none},                // opens and does not close
        {joined + "/* a\n*/\n", none},           // SSSD wants "*/" after two bytes
        {"", none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SssdJoinedDomain(c.text), c.expected) << c.text;
}

TEST(JoinedDomain, SambaFirstThenSssd)
{
    const TempFile adsMember("[global]\nsecurity = ads\nrealm = corp.example.com\n");
    const TempFile domainMember("[global]\nsecurity = domain\nworkgroup = CORP\n");
    const TempFile noMember("[global]\nrealm = corp.example.com\nwins server = 192.0.2.11\n");
    const TempFile sssd("[sssd]\ndomains = lab.example.com\n"
                        "[domain/lab.example.com]\nid_provider = ad\n");
    const TempFile sssdNoAd("[sssd]\ndomains = LDAP\n[domain/LDAP]\nid_provider = ldap\n");
    const std::string missing = "/nonexistent/file.conf";
    const struct {
        std::string smbConf;
        std::string sssdConf;
        std::optional<std::string> expected;
    } cases[] = {
        {adsMember.Path(), sssd.Path(), "corp.example.com"},
        {domainMember.Path(), sssd.Path(), "CORP"},
        {noMember.Path(), sssd.Path(), "lab.example.com"},
        {missing, sssd.Path(), "lab.example.com"},
        {"/tmp", sssd.Path(), "lab.example.com"},
        {adsMember.Path(), missing, "corp.example.com"},
        {noMember.Path(), sssdNoAd.Path(), none},
        {noMember.Path(), "/tmp", none},
        {missing, missing, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JoinedDomain(c.smbConf, c.sssdConf), c.expected) << c.smbConf << " " << c.sssdConf;
}

}  // namespace
