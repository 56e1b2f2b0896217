// The reader of smb.conf's global parameters and the domain they give, against what Samba
// 4.17's testparm reads.

#include "locator/smb_conf.h"
#include "support/config_files.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using Values = std::vector<std::string>;
const std::optional<std::string> none;

// The values of the parameter in smb.conf text that includes nothing; none when refused.
Values GlobalValues(const std::string& smbConf, const std::string& name)
{
    const auto globals = smb_conf::GlobalParameters(smbConf, MemoryConfigFiles());
    return globals ? smb_conf::ValuesOf(*globals, name) : Values{};
}

TEST(SambaName, IgnoresCaseAndWhiteSpaceOnly)
{
    EXPECT_TRUE(smb_conf::SameName("security", "SECURITY"));
    EXPECT_TRUE(smb_conf::SameName("wins server", "WinsServer"));
    EXPECT_TRUE(smb_conf::SameName(" a d\ts ", "ADS"));
    EXPECT_FALSE(smb_conf::SameName("wins_server", "wins server"));
    EXPECT_FALSE(smb_conf::SameName("ads", "ad"));
    EXPECT_FALSE(smb_conf::SameName("\"ads\"", "ads"));
}

TEST(GlobalValues, ReadsSmbConfAsSambaDoes)
{
    // The last value of each list is what testparm --parameter-name=realm printed for the
    // text (in upper case: Samba keeps the realm so); an empty list, nothing.
    const struct {
        const char* text;
        Values expected;
    } cases[] = {
        {"[global]\n\trealm = corp.example.com\n", {"corp.example.com"}},
        {"[global]\n  REALM   =   corp.example.com  \n", {"corp.example.com"}},
        {"[global]\nr e a l m=corp.example.com\n", {"corp.example.com"}},
        {"[global]\nrealm = corp .example.com\n", {"corp .example.com"}},  // inner space kept
        {"[global]\nrealm = \"corp.example.com\"\n", {"\"corp.example.com\""}},
        {"[global]\nrealm =\n", {""}},
        {"[globals]\nrealm = corp.example.com\n", {"corp.example.com"}},
        {"[GLOBAL]\r\nrealm = corp.example.com\r\n", {"corp.example.com"}},
        // Which section a line is in, and the order.
        {"realm = a.test\n[global]\nrealm = b.test\n", {"a.test", "b.test"}},
        {"[share]\nrealm = a.test\n", {}},
        {"[share]\npath = /srv\n[global]\nrealm = a.test\n", {"a.test"}},
        {"[global]\nrealm = a.test\n[share]\nrealm = b.test\n", {"a.test"}},
        {"[global]\nrealm = a.test\nrealm = b.test\n", {"a.test", "b.test"}},
        {"[global]\nrealm = a.test\n[share]\n[global]\nrealm = b.test\n", {"a.test", "b.test"}},
        // Comments and continuation lines.
        {"[global]\n# realm = a.test\n  ; realm = b.test\n", {}},
        {"[global]\nrealm = a.\\\ntest\n", {"a.test"}},
        {"[global]\nrealm \\\n  = a.test\n", {"a.test"}},
        {"[global]\n\\\n\nrealm = a.test\n", {"a.test"}},  // '\' alone, then an empty line
        {"[global]\n\\\n\\\n\nrealm = a.test\n", {"a.test"}},
        {"[global]\n \t\\\n  \nrealm = a.test\n", {"a.test"}},
        {"[global]\nrealm = a.test\n\\\n", {"a.test"}},         // '\' alone on the last line
        {"[global]\nrealm = a.test\n\\", {"a.test"}},
        {"[global]\n\\\n#realm = a.test\n", {}},  // joined, "#realm" names no parameter
        {"[global]\n\\\n[share]\nrealm = a.test\n", {}},  // joined, still a section header
        {"[global]\nrealm a.test\nrealm = b.test\n", {"b.test"}},  // no '=': passed over
        // Texts Samba refuses to load.
        {"[global]\nrealm = a.test\n[broken\n", {}},
        {"[global]\nrealm = a.test\n[]\n", {}},
        {"[global]\nrealm = a.test\n= b.test\n", {}},
        {"[global]\n\\\n\n = a.test\n", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GlobalValues(c.text, "realm"), c.expected) << c.text;
}

// The realms of smb.conf text whose includes are read from files; none when Samba refuses the
// text or what it takes cannot be known here.
std::optional<Values> Realms(const std::string& smbConf, const ConfigSource& files)
{
    const auto globals = smb_conf::GlobalParameters(smbConf, files);
    return globals ? std::optional<Values>(smb_conf::ValuesOf(*globals, "realm")) : std::nullopt;
}

TEST(GlobalParameters, FollowsIncludesAsSambaDoes)
{
    const std::string member = "/etc/samba/member.conf";
    const std::string includeMember = "include = " + member + "\n";
    const std::optional<Values> refused;
    using Kind = ConfigFileText::Kind;
    const struct {
        const char* what;
        std::string smbConf;
        MemoryConfigFiles files;
        std::optional<Values> expected;
    } cases[] = {
        {"the included lines in place of the include",
         "[global]\nrealm = before.test\n" + includeMember + "realm = after.test\n",
         MemoryConfigFiles().File(member, "realm = member.test\n"),
         Values{"before.test", "member.test", "after.test"}},
        {"a section the included file opens goes on after it",
         "[global]\n" + includeMember + "realm = after.test\n",
         MemoryConfigFiles().File(member, "realm = member.test\n[share]\npath = /srv\n"),
         Values{"member.test"}},
        {"included in a share, its lines are the share's",
         "[global]\nrealm = main.test\n[share]\n" + includeMember,
         MemoryConfigFiles().File(member, "realm = member.test\n"), Values{"main.test"}},
        {"[global] in a file included in a share",
         "[share]\n" + includeMember + "realm = after.test\n",
         MemoryConfigFiles().File(member, "[global]\nrealm = member.test\n"),
         Values{"member.test", "after.test"}},
        {"an include in an included file", includeMember,
         MemoryConfigFiles()
             .File(member, "include = /etc/samba/inner.conf\nrealm = member.test\n")
             .File("/etc/samba/inner.conf", "realm = inner.test\n"),
         Values{"inner.test", "member.test"}},
        {"a file included twice is taken twice", includeMember + "realm = main.test\n" + includeMember,
         MemoryConfigFiles().File(member, "realm = member.test\n"),
         Values{"member.test", "main.test", "member.test"}},
        {"the parameter's name in another case and spacing",
         "[global]\nIN Clude = " + member + "\n",
         MemoryConfigFiles().File(member, "realm = member.test\n"), Values{"member.test"}},
        {"a path on continuation lines", "include = /etc/samba/mem\\\nber.conf\n",
         MemoryConfigFiles().File(member, "realm = member.test\n"), Values{"member.test"}},
        // Includes passed over: Samba finds nothing there, or (relative paths and '%') this
        // reader cannot know the file Samba would take.
        {"no such file", includeMember + "realm = main.test\n", MemoryConfigFiles(),
         Values{"main.test"}},
        {"a folder", includeMember + "realm = main.test\n",
         MemoryConfigFiles().Entry(member, Kind::folder), Values{"main.test"}},
        {"an empty value", "include =\nrealm = main.test\n", MemoryConfigFiles(),
         Values{"main.test"}},
        {"a relative path", "include = member.conf\nrealm = main.test\n",
         MemoryConfigFiles().File("member.conf", "realm = member.test\n")
             .File("/member.conf", "realm = member.test\n"),
         Values{"main.test"}},
        {"a '%' substitution", "include = /etc/samba/%m.conf\nrealm = main.test\n",
         MemoryConfigFiles().File("/etc/samba/%m.conf", "realm = member.test\n"),
         Values{"main.test"}},
        {"a quoted path", "include = \"" + member + "\"\nrealm = main.test\n",
         MemoryConfigFiles().File(member, "realm = member.test\n"), Values{"main.test"}},
        // Refused, or not to be known here: the whole text counts for nothing.
        {"an included file Samba refuses", "realm = main.test\n" + includeMember,
         MemoryConfigFiles().File(member, "realm = member.test\n[broken\n"), refused},
        {"an included file that cannot be read", "realm = main.test\n" + includeMember,
         MemoryConfigFiles().Entry(member, Kind::unreadable), refused},
        {"an included FIFO", "realm = main.test\n" + includeMember,
         MemoryConfigFiles().Entry(member, Kind::other), refused},
        {"a file that includes itself", includeMember,
         MemoryConfigFiles().File(member, "realm = member.test\n" + includeMember), refused},
        {"the registry's globals", "[global]\nrealm = main.test\ninclude = registry\n",
         MemoryConfigFiles(), refused},
        {"the registry's globals, in capitals", "realm = main.test\ninclude = REGISTRY\n",
         MemoryConfigFiles(), refused},
        {"the registry in a share", "realm = main.test\n[share]\ninclude = registry\n",
         MemoryConfigFiles(), refused},
        {"the registry from an included file", "realm = main.test\n" + includeMember,
         MemoryConfigFiles().File(member, "include = registry\n"), refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Realms(c.smbConf, c.files), c.expected) << c.what;
}

TEST(GlobalParameters, ReadsEachIncludedFileOnce)
{
    const std::string member = "/etc/samba/member.conf";
    const MemoryConfigFiles files =
        MemoryConfigFiles().File(member, "realm = member.test\n").File("/etc/samba/loop.conf",
                                                                        "include = /etc/samba/loop.conf\n");
    EXPECT_EQ(Realms("include = " + member + "\ninclude = " + member + "\n", files),
              (Values{"member.test", "member.test"}));
    EXPECT_EQ(files.reads, (Values{member}));
    files.reads.clear();
    EXPECT_EQ(Realms("include = /etc/samba/loop.conf\n", files), std::nullopt);
    EXPECT_EQ(files.reads, (Values{"/etc/samba/loop.conf"}));
}

TEST(GlobalParameters, KeepsSambasIncludeDepthAndABoundOnAllText)
{
    // smb.conf includes 1.conf, which includes 2.conf, and so on: Samba takes 100 includes
    // below smb.conf and refuses the 101st.
    const auto chain = [](int depth) {
        MemoryConfigFiles files;
        for (int i = 1; i < depth; ++i)
            files.File("/c/" + std::to_string(i), "include = /c/" + std::to_string(i + 1) + "\n");
        files.File("/c/" + std::to_string(depth), "realm = deep.test\n");
        return files;
    };
    EXPECT_EQ(Realms("include = /c/1\n", chain(smb_conf::mostIncludeDepth)), (Values{"deep.test"}));
    EXPECT_EQ(Realms("include = /c/1\n", chain(smb_conf::mostIncludeDepth + 1)), std::nullopt);

    // Every file taken counts, again each time it is included.
    const std::string half(configFileMostBytes / 2, '#');
    const MemoryConfigFiles files = MemoryConfigFiles().File("/half", half + "\nrealm = half.test\n");
    EXPECT_EQ(Realms("include = /half\n", files), (Values{"half.test"}));
    EXPECT_EQ(Realms("include = /half\ninclude = /half\n", files), std::nullopt);

    // Both sides of the bound: smb.conf and what it includes, exactly the bound in all, and a
    // byte more.
    const std::string main = "include = /fill\nrealm = full.test\n";
    const auto filled = [&](std::size_t bytes) {
        return MemoryConfigFiles().File("/fill", std::string(bytes - 1, '#') + "\n");
    };
    EXPECT_EQ(Realms(main, filled(configFileMostBytes - main.size())), (Values{"full.test"}));
    EXPECT_EQ(Realms(main, filled(configFileMostBytes - main.size() + 1)), std::nullopt);
}

// smb.conf text that includes nothing, and the domain it should give.
struct DomainCase {
    std::string text;
    std::optional<std::string> expected;
};

void ExpectSambaDomains(const std::vector<DomainCase>& cases)
{
    for (const auto& c : cases) {
        const auto globals = smb_conf::GlobalParameters(c.text, MemoryConfigFiles());
        EXPECT_EQ(globals ? smb_conf::Domain(*globals) : std::nullopt, c.expected) << c.text;
    }
}

TEST(SambaDomain, ReadsTheMembershipAsSambaDoes)
{
    // Where Samba has an opinion, as Samba 4.17's testparm reads the text: the security it
    // prints (or that `server role` implies), and whether it loads the file at all.
    ExpectSambaDomains({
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
    });
}

TEST(SambaDomain, ADomainControllersOwnDomainByItsServerRole)
{
    // The server role testparm prints for each text, and the name it gives.
    ExpectSambaDomains({
        // An Active Directory domain controller: its realm.
        {"[global]\nserver role = active directory domain controller\nrealm = CORP.TEST\n",
         "CORP.TEST"},
        {"[global]\nserver role = dc\nworkgroup = CORP\nrealm = corp.test\n", "corp.test"},
        {"[global]\nserver role = domain controller\nsecurity = user\nrealm = corp.test\n",
         "corp.test"},
        {"[global]\nserver role = ACTIVEdirectory domain controller\nrealm = corp.test\n",
         "corp.test"},
        {"[global]\nserver role = IPA primary domain controller\nworkgroup = IPA\nrealm = ipa.test\n",
         "ipa.test"},
        {"[global]\nserver role = dc\n", none},
        // A classic (NT4) primary or backup domain controller: its workgroup.
        {"[global]\nserver role = classic primary domain controller\nworkgroup = CORP\n"
         "realm = corp.test\n",
         "CORP"},
        {"[global]\nserver role = classic backup domain controller\nworkgroup = CORP\n", "CORP"},
        {"[global]\nserver role = classic primary domain controller\n", "WORKGROUP"},
        {"[global]\nsecurity = user\ndomain logons = yes\nworkgroup = CORP\nrealm = corp.test\n",
         "CORP"},
        {"[global]\nsecurity = user\ndomain logons = yes\ndomain master = no\nworkgroup = CORP\n",
         "CORP"},
        {"[global]\ndomain logons = t r u e\ndomain master = auto\nworkgroup = CORP\n", "CORP"},
        {"[global]\ndomain logons = On\ndomain master = 0\nworkgroup = CORP\n", "CORP"},
        {"[global]\nsecurity = user\ndomain logons = no\nworkgroup = CORP\n", none},
        // A security that contradicts the role: the role comes from security alone.
        {"[global]\nserver role = dc\nsecurity = domain\nworkgroup = CORP\nrealm = corp.test\n",
         "CORP"},
        {"[global]\nserver role = classic primary domain controller\nsecurity = ads\n"
         "workgroup = CORP\nrealm = corp.test\n",
         "corp.test"},
        {"[global]\nsecurity = ads\ndomain logons = yes\nworkgroup = CORP\nrealm = corp.test\n",
         "corp.test"},
        {"[global]\nserver role = standalone\nsecurity = ads\nrealm = corp.test\n", "corp.test"},
        // A standalone server has no domain.
        {"[global]\nserver role = standalone server\nworkgroup = CORP\nrealm = corp.test\n", none},
        {"[global]\nserver role = standalone\ndomain logons = yes\nworkgroup = CORP\n", none},
        {"[share]\nserver role = dc\n[global]\nrealm = corp.test\n", none},
        // Values Samba refuses: it loads nothing.
        {"[global]\nserver role = bogus\nserver role = dc\nrealm = corp.test\n", none},
        {"[global]\nserver role =\nserver role = dc\nrealm = corp.test\n", none},
        {"[global]\nsecurity = user\ndomain logons = y\nworkgroup = CORP\n", none},
        {"[global]\nsecurity = user\ndomain logons = maybe\nworkgroup = CORP\n", none},
        {"[global]\ndomain logons = yes\ndomain master = Off\nworkgroup = CORP\n", none},
        {"[global]\ndomain logons = yes\ndomain master = bogus\nworkgroup = CORP\n", none},
    });
}

TEST(SambaDomain, UnknownWithTheRegistryBackend)
{
    // `config backend = registry` drops what Samba read and takes the registry's globals,
    // which are not read here.
    const std::string member = "[global]\nsecurity = ads\nrealm = CORP.TEST\n";
    ExpectSambaDomains({
        {member + "config backend = registry\n", none},
        {"[global]\nconfig backend = registry\nsecurity = ads\nrealm = CORP.TEST\n", none},
        {member + "Config Backend = REGIS TRY\n", none},
        {member + "config backend = registry\nconfig backend = file\n", "CORP.TEST"},
        {member + "config backend = file\n", "CORP.TEST"},
        {member + "[share]\nconfig backend = registry\n", "CORP.TEST"},  // not a share's
        {member + "config backend = bogus\n", none},  // refused
    });
}

}  // namespace
