// The domain this computer is in: Samba's record of it, then SSSD's, in that order.

#include "locator/joined_domain.h"
#include "support/config_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The answer expected where neither Samba nor SSSD gives a domain.
const std::optional<std::string> none;

TEST(JoinedDomain, SambaFirstThenSssd)
{
    const std::string smbConf = smb_conf::path;
    const std::string sssdConf = sssd_conf::path;
    const std::string snippet = std::string(sssd_conf::snippetFolder) + "/10-ad.conf";
    // The text ends inside [global], so a line appended to it, as the registry rows do, is still a
    // global parameter.
    const std::string adsMember = "[global]\nsecurity = ads\nrealm = corp.example.com\n";
    // SSSD's domain counts only with both halves: the name in the domains list and a section of
    // that name whose id_provider is ad. The row with an ldap provider has the list alone and
    // gives none.
    const std::string sssd = "[sssd]\ndomains = lab.example.com\n"
                             "[domain/lab.example.com]\nid_provider = ad\n";
    using Kind = ConfigFileText::Kind;
    // The rows that Samba decides also carry an sssd.conf naming lab.example.com, so an answer of
    // corp.example.com or CORP shows the order and not just that Samba's file was read. Where
    // Samba's file makes no member, is missing, is a folder or hands over to the registry, the
    // answer falls through to SSSD.
    const struct {
        const char* what;
        MemoryConfigFiles files;
        std::optional<std::string> expected;
    } cases[] = {
        {"a Samba member", MemoryConfigFiles().File(smbConf, adsMember).File(sssdConf, sssd),
         "corp.example.com"},
        {"a Samba member by workgroup",
         MemoryConfigFiles().File(smbConf, "[global]\nsecurity = domain\nworkgroup = CORP\n").File(sssdConf, sssd),
         "CORP"},
        {"a Samba domain controller",
         MemoryConfigFiles()
             .File(smbConf, "[global]\nserver role = active directory domain controller\nrealm = CORP.TEST\n")
             .File(sssdConf, sssd),
         "CORP.TEST"},
        {"a Samba member by an included file",
         MemoryConfigFiles()
             .File(smbConf, "[global]\ninclude = /etc/samba/member.conf\n")
             .File("/etc/samba/member.conf", adsMember)
             .File(sssdConf, sssd),
         "corp.example.com"},
        {"Samba no member", MemoryConfigFiles().File(smbConf, "[global]\nrealm = corp.example.com\n").File(sssdConf, sssd),
         "lab.example.com"},
        {"Samba's registry backend", MemoryConfigFiles().File(smbConf, adsMember + "config backend = registry\n").File(sssdConf, sssd),
         "lab.example.com"},
        {"no smb.conf", MemoryConfigFiles().File(sssdConf, sssd), "lab.example.com"},
        {"an smb.conf that is a folder", MemoryConfigFiles().Entry(smbConf, Kind::folder).File(sssdConf, sssd),
         "lab.example.com"},
        {"SSSD by a snippet", MemoryConfigFiles().File(sssdConf, "[sssd]\n").File(snippet, sssd), "lab.example.com"},
        {"SSSD with no AD domain",
         MemoryConfigFiles().File(sssdConf, "[sssd]\ndomains = LDAP\n[domain/LDAP]\nid_provider = ldap\n"), none},
        {"Samba's registry backend and no SSSD", MemoryConfigFiles().File(smbConf, adsMember + "config backend = registry\n"),
         none},
        {"nothing", MemoryConfigFiles(), none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JoinedDomain(c.files), c.expected) << c.what;
}

// Where the membership was found, as the trace tells it: the file and the parameter that
// decided. Of several lines of one parameter the last counts.
TEST(MembershipOf, NamesTheFileAndTheParameterThatDecided)
{
    // The same sssd.conf stands beside each smb.conf below, so lab.test comes out only where Samba
    // names no domain, as with security = user, where the realm line does not count.
    const std::string sssd = "[sssd]\ndomains = lab.test\n[domain/lab.test]\nid_provider = ad\n";
    // The security mode picks the parameter, not which ones are set: with both realm and workgroup
    // present, ads gives the realm corp.test and domain gives the workgroup CORP.
    const struct {
        const char* what;
        std::string smbConf;
        std::string domain;
        std::string file;
        std::string parameter;
    } cases[] = {
        {"a member by realm", "[global]\nsecurity = ads\nrealm = corp.test\nworkgroup = CORP\n", "corp.test",
         smb_conf::path, "realm"},
        {"the last of two realm lines", "[global]\nsecurity = ads\nrealm = old.test\nrealm = corp.test\n",
         "corp.test", smb_conf::path, "realm"},
        {"the last of two realm lines, the first the same", "[global]\nsecurity = ads\nrealm = corp.test\n"
                                                            "workgroup = CORP\nrealm = new.test\n",
         "new.test", smb_conf::path, "realm"},
        {"a member by workgroup", "[global]\nsecurity = domain\nrealm = corp.test\nworkgroup = CORP\n", "CORP",
         smb_conf::path, "workgroup"},
        {"SSSD's", "[global]\nsecurity = user\nrealm = corp.test\n", "lab.test", sssd_conf::path, "domains"},
    };
    for (const auto& c : cases) {
        const MemoryConfigFiles files = MemoryConfigFiles().File(smb_conf::path, c.smbConf).File(sssd_conf::path, sssd);
        // The global parameters are read from the files first and handed in, while the files go
        // along as well for SSSD's part. MembershipOf then takes the first source that named a
        // domain.
        const std::optional<Membership> membership =
            MembershipOf(MembershipSources(smb_conf::ReadGlobalParameters(files), files));
        // An assertion that ends the test, since the lines below dereference the membership.
        ASSERT_TRUE(membership) << c.what;
        EXPECT_EQ(membership->domain, c.domain) << c.what;
        EXPECT_EQ(membership->file, c.file) << c.what;
        EXPECT_EQ(membership->parameter, c.parameter) << c.what;
    }
}

// Every source is read and tells what it named, with the section and parameter that decided,
// also when an earlier one decided already: a stale smb.conf realm must not hide the sssd.conf
// that names the right domain.
TEST(MembershipSources, TellWhatEachNamedAndWhere)
{
    const std::string smbConf = smb_conf::path;
    const std::string sssdConf = sssd_conf::path;
    // LDAP comes first in the list but is no AD domain, so lab.example.com is the one named. The
    // text ends inside that domain's section, so the row that appends enabled = yes sets it there.
    const std::string byName = "[sssd]\ndomains = LDAP, lab.example.com\n[domain/LDAP]\nid_provider = ldap\n"
                               "[domain/lab.example.com]\nid_provider = ad\n";
    // Here the section's ad_domain outranks the listed name: the domain is ad.example.com, and the
    // deciding place is domain/LAB rather than the sssd section.
    const std::string byAdDomain = "[sssd]\ndomains = LAB\n[domain/LAB]\nid_provider = ad\nad_domain = ad.example.com\n";
    const struct {
        const char* what;
        MemoryConfigFiles files;
        std::string samba, sssd;  // "SECTION PARAMETER VALUE", or "" for none
        std::string sssdFile = sssd_conf::path;  // where SSSD's deciding setting stands
        const char* refused = "";                // why SSSD would not start on its domains
    } cases[] = {
        {"a stale realm before SSSD's name",
         MemoryConfigFiles().File(smbConf, "[global]\nsecurity = ads\nrealm = OLD.EXAMPLE.COM\n").File(sssdConf, byName),
         "global realm OLD.EXAMPLE.COM", "sssd domains lab.example.com"},
        {"a workgroup, and SSSD's ad_domain",
         MemoryConfigFiles().File(smbConf, "[global]\nsecurity = domain\nworkgroup = CORP\n").File(sssdConf, byAdDomain),
         "global workgroup CORP", "domain/LAB ad_domain ad.example.com"},
        {"a standalone Samba, SSSD by name", MemoryConfigFiles().File(smbConf, "[global]\nrealm = X.TEST\n").File(sssdConf, byName),
         "", "sssd domains lab.example.com"},
        {"SSSD's list in a snippet",
         MemoryConfigFiles().File(sssdConf, "[sssd]\nservices = nss\n").File(sssd_conf::snippetFolder + std::string("/10-ad.conf"), byName),
         "", "sssd domains lab.example.com", sssd_conf::snippetFolder + std::string("/10-ad.conf")},
        {"an unlisted domain enabled turns on",
         MemoryConfigFiles().File(sssdConf, "[sssd]\ndomains = LDAP\n[domain/LDAP]\nid_provider = ldap\n"
                                            "[domain/corp.example.com]\nid_provider = ad\nenabled = true\n"),
         "", "domain/corp.example.com enabled corp.example.com"},
        {"an enabled SSSD refuses", MemoryConfigFiles().File(sssdConf, byName + "enabled = yes\n"), "", "",
         sssd_conf::path, "enabled-value"},
        {"a domain named twice", MemoryConfigFiles().File(sssdConf, byName + "[sssd]\ndomains = LDAP, ldap\n"), "", "",
         sssd_conf::path, "named-twice"},
        {"neither", MemoryConfigFiles(), "", ""},
    };
    // Puts a source in the form the rows are written in, such as "sssd domains lab.example.com". A
    // source that named nothing gives an empty string.
    const auto text = [](const MembershipSource& source) {
        return source.named ? source.named->section + " " + source.named->parameter + " " + source.named->domain
                            : std::string();
    };
    for (const auto& c : cases) {
        const std::vector<MembershipSource> sources =
            MembershipSources(smb_conf::ReadGlobalParameters(c.files), c.files);
        // There are two entries whatever the files hold, Samba's first and SSSD's second, even
        // when there are no files. The checks below index them, so a wrong count must end the test
        // here.
        ASSERT_EQ(sources.size(), 2u) << c.what;
        // The source's own file is the main configuration file even when a snippet decided; the
        // snippet's path stands in the membership that the source named.
        EXPECT_STREQ(sources[0].file, smb_conf::path) << c.what;
        EXPECT_STREQ(sources[1].file, sssd_conf::path) << c.what;
        EXPECT_EQ(text(sources[0]), c.samba) << c.what;
        EXPECT_EQ(text(sources[1]), c.sssd) << c.what;
        // With nothing named, the expected file is compared with itself, so this checks only the
        // rows where SSSD named a domain.
        EXPECT_EQ(sources[1].named ? sources[1].named->file : c.sssdFile, c.sssdFile) << c.what;
        // A refusal and a name exclude each other in these rows: with enabled = yes or a domain
        // listed twice, SSSD names nothing and the reason is given here, while enabled = true is
        // taken.
        EXPECT_STREQ(sources[1].refused, c.refused) << c.what;
        const std::optional<Membership> first = MembershipOf(sources);
        // The chosen membership is wrapped in a source of its own so that the same lambda can
        // write it. In the first row that is the stale OLD.EXAMPLE.COM, although SSSD's
        // lab.example.com was reported beside it.
        EXPECT_EQ(first ? text(MembershipSource{"", first, {}, ""}) : "", c.samba.empty() ? c.sssd : c.samba) << c.what;
    }
}

// The same order on this computer's files, read by the system's source: an include, and a
// snippet SSSD takes only from root.
TEST(JoinedDomain, ReadsTheSystemsFiles)
{
    // An array and not a pointer to a literal, because mkdtemp writes the real name over the X's.
    char folder[] = "/tmp/brelvix-joined.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::filesystem::path root = folder;
    std::filesystem::create_directories(root / "conf.d");
    // The included file does not exist yet; it is written between the two checks. Each stream here
    // is a temporary, closed at the end of its statement, so the text is on file before anything
    // reads it.
    std::ofstream(root / "smb.conf") << "[global]\ninclude = " << (root / "member.conf").string() << "\n";
    std::ofstream(root / "sssd.conf") << "[sssd]\n";
    chmod((root / "sssd.conf").c_str(), 0600);  // SSSD reads no sssd.conf others may read
    std::ofstream(root / "conf.d" / "10-ad.conf") << "[sssd]\ndomains = lab.example.com\n"
                                                     "[domain/lab.example.com]\nid_provider = ad\n";
    chmod((root / "conf.d" / "10-ad.conf").c_str(), 0600);
    const SystemConfigFiles files;
    // Reads the files anew at each call, so the second call sees the member.conf written after the
    // first.
    const auto joined = [&] {
        return JoinedDomain(files, root / "smb.conf", root / "sssd.conf", root / "conf.d");
    };
    // The snippet belongs to whoever runs the test, so the expected answer depends on the
    // effective user and group: only as root is it a file SSSD would take.
    if (geteuid() == 0 && getegid() == 0)
        EXPECT_EQ(joined(), "lab.example.com");  // no member.conf yet: the include passed over
    else
        EXPECT_EQ(joined(), none);  // SSSD takes snippets of root's alone
    // There is no section header because the lines go on in [global], where the include stands.
    // Now Samba decides, so the answer is the same for root and for others.
    std::ofstream(root / "member.conf") << "security = ads\nrealm = corp.example.com\n";
    EXPECT_EQ(joined(), "corp.example.com");
    std::filesystem::remove_all(root);
}

}  // namespace

namespace {

// Without a membership, the first search-list entry is the own domain only when it is a
// domain name: one that is none (an empty label, a label over 63 bytes) names no domain.
TEST(OwnDomain, TheSearchListsFirstEntryOnlyWhenItIsADomainName)
{
    // The list is not searched for a usable name: a bad first entry gives no domain even with a
    // good one after it, and an empty list gives none either.
    const struct {
        std::vector<std::string> search;
        std::optional<std::string> own;
    } cases[] = {
        {{"corp.example"}, "corp.example"},
        {{"a..b"}, std::nullopt},
        {{"a..b", "corp.example"}, std::nullopt},  // the first entry, or none
        {{std::string(64, 'x') + ".example"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        ResolverConfig resolver;
        resolver.searchDomains = c.search;
        // The empty first argument says that no membership was found, which leaves the decision to
        // the search list.
        const std::optional<Membership> own = OwnDomain(std::nullopt, resolver);
        // Both branches are made optional strings so that a missing domain can be compared with
        // the row's nullopt. The message tests for an empty list first, since front() on an empty
        // vector is undefined.
        EXPECT_EQ(own ? std::optional<std::string>(own->domain) : std::nullopt, c.own)
            << (c.search.empty() ? "(none)" : c.search.front());
        // A domain taken from the search list is marked as known by its DNS name alone.
        if (own) {
            EXPECT_TRUE(own->dnsNameAlone);
        }
    }
}

}  // namespace
