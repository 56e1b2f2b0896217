// SSSD's configuration: sssd.conf and its conf.d as SSSD reads and merges them, and the
// Active Directory domain they name.

#include "locator/sssd_conf.h"
#include "support/config_files.h"
#include "support/sssd_domain_rows.h"

#include <gtest/gtest.h>
#include <optional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks how sssd.conf text and its snippets become settings, and how an Active Directory domain,
// or none, is drawn from them. Single texts go through SettingsOf and sets of in-memory files
// through Configuration; the settings of either then go to Domain. Both first steps may give no
// settings at all, which the tables of expected domains count as no domain. The checks on a file's
// name, mode and owner are also tested by themselves, on ConfigFileText values filled in by hand.
const std::optional<std::string> none;

// A refused text and a text that names no AD domain both come back as nullopt, so a row that
// expects none does not say which of the two happened. The rows on refused texts therefore add to
// `joined`, which gives corp.example.com by itself: none can then only come from the added line.
std::optional<std::string> SssdDomain(const std::string& sssdConf)
{
    const auto settings = sssd_conf::SettingsOf(sssdConf);
    return settings ? sssd_conf::Domain(*settings) : std::nullopt;
}

TEST(SssdDomain, TakesTheFirstActiveDirectoryDomain)
{
    // What `realm join` writes, trimmed.
    const std::string joined = "[sssd]\ndomains = corp.example.com\nservices = nss, pam\n\n"
                               "[domain/corp.example.com]\ndefault_shell = /bin/bash\n"
                               "ad_domain = corp.example.com\nkrb5_realm = CORP.EXAMPLE.COM\n"
                               "id_provider = ad\naccess_provider = ad\n";
    // `joined` ends with a newline inside its domain section, so whatever a row appends starts a
    // line of its own there. The indented `[domain/other]` is refused because, once read as a
    // setting, it has no equals sign; at the left margin the same line would open a section.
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
        EXPECT_EQ(SssdDomain(c.text), c.expected) << c.text;
}

// The domains SSSD runs, less those `enabled` turns off and with those it turns on, on the
// rows the fault suite holds against SSSD's own reading.
TEST(SssdDomainList, TheRowsAsSssdReadsThem)
{
    // The rows live in the support code and are shared with another suite, so a change to one of
    // them changes what both expect.
    for (const SssdDomainRow& row : SssdDomainRows()) {
        const auto settings = sssd_conf::SettingsOf(row.sssdConf);
        // The lines below dereference the settings, so this must be an ASSERT. It leaves the whole
        // test at the first row that gives none, and later rows are then not checked.
        ASSERT_TRUE(settings) << row.what;
        // Starts as an empty string, not null, so that a row without a refusal can expect "" even
        // when DomainList leaves the pointer alone.
        const char* refused = "";
        EXPECT_EQ(sssd_conf::DomainList(*settings, &refused), row.domains) << row.what;
        // Compares the characters; comparing the two pointers would fail for equal texts stored in
        // different places.
        EXPECT_STREQ(refused, row.refusal) << row.what;
        // Works on the settings DomainList has just read, so the list and the domain chosen are
        // held against one and the same reading.
        EXPECT_EQ(sssd_conf::Domain(*settings), row.adDomain) << row.what;
    }
}

// The setting that named the domain: the list, the domain's own `enabled = true`, or its
// ad_domain, as last written.
TEST(SssdDomain, TellsTheSettingThatNamedIt)
{
    // The setting told is the one that settled the name. An ad_domain that gives the name comes
    // before the list: LAB is listed, but lab.test comes from ad_domain. Without one it is the
    // list, or `enabled` for a domain the list leaves out: in the second row ldap.test is listed
    // but is no AD domain, and corp.test runs only through its own `enabled = true`.
    const struct {
        std::string text;
        // The value is told as written, not normalized: `enabled = TRUE` is expected back in
        // capitals. Of two ad_domain lines the later is told, lab.test and not old.test.
        std::string source;  // "SECTION KEY VALUE"
    } cases[] = {
        {"[sssd]\ndomains = corp.test\n[domain/corp.test]\nid_provider = ad\n", "sssd domains corp.test"},
        {"[sssd]\ndomains = ldap.test\n[domain/ldap.test]\nid_provider = ldap\n"
         "[domain/corp.test]\nid_provider = ad\nenabled = true\n",
         "domain/corp.test enabled true"},
        {"[domain/corp.test]\nid_provider = ad\nenabled = TRUE\n", "domain/corp.test enabled TRUE"},
        {"[sssd]\ndomains = LAB\n[domain/LAB]\nid_provider = ad\nad_domain = old.test\nad_domain = lab.test\n",
         "domain/LAB ad_domain lab.test"},
    };
    for (const auto& c : cases) {
        const auto settings = sssd_conf::SettingsOf(c.text);
        ASSERT_TRUE(settings) << c.text;
        // Made anew for each row, so that a setting told for an earlier row cannot pass for this
        // one's.
        sssd_conf::Setting source;
        // Domain gives the name as its result and fills `source` through the pointer; only the
        // presence of a name is checked here, as the names themselves are covered by the test
        // above.
        EXPECT_TRUE(sssd_conf::Domain(*settings, &source)) << c.text;
        EXPECT_EQ(source.section + " " + source.key + " " + source.value, c.source) << c.text;
    }
}

// Name, kind, mode and owner must all pass. Each refused row differs from the accepted
// `10-ad.conf`, regular file, 0600, 0:0 in one respect only, so a failure points at a single
// condition. Keep to that when adding rows: a row with two faults would still pass if one of the
// two checks were lost.
TEST(TakesSnippet, TheNamesAndFilesSssdTakes)
{
    using Kind = ConfigFileText::Kind;
    const struct {
        const char* name;
        Kind kind;
        // Modes are octal. 0200 is refused for lacking the owner's read bit, while 0601 and 0610
        // add just one execute bit, for others or for the group, and that is enough to be refused.
        // The group id must be 0 as well as the owner, even though the accepted modes give the
        // group nothing.
        unsigned mode, owner, group;
        bool taken;
    } cases[] = {
        {"10-ad.conf", Kind::file, 0600, 0, 0, true},
        {"x.conf", Kind::file, 0400, 0, 0, true},
        {"a..conf", Kind::file, 0600, 0, 0, true},
        {"10-ad.conf.conf", Kind::file, 0600, 0, 0, true},
        // The owner's write and execute bits, and the bits above 0777, are not looked at.
        {"10-ad.conf", Kind::file, 0700, 0, 0, true},
        {"10-ad.conf", Kind::file, 0500, 0, 0, true},
        {"10-ad.conf", Kind::file, 04600, 0, 0, true},
        // Names SSSD's pattern does not match.
        {".10-ad.conf", Kind::file, 0600, 0, 0, false},
        {"\\10-ad.conf", Kind::file, 0600, 0, 0, false},
        {".conf", Kind::file, 0600, 0, 0, false},
        {"10-ad.conf.bak", Kind::file, 0600, 0, 0, false},
        {"10-ad.CONF", Kind::file, 0600, 0, 0, false},
        {"10-ad.conf~", Kind::file, 0600, 0, 0, false},
        {"10-ad_conf", Kind::file, 0600, 0, 0, false},
        // Modes and owners it refuses.
        {"10-ad.conf", Kind::file, 0644, 0, 0, false},
        {"10-ad.conf", Kind::file, 0640, 0, 0, false},
        {"10-ad.conf", Kind::file, 0601, 0, 0, false},
        {"10-ad.conf", Kind::file, 0610, 0, 0, false},
        {"10-ad.conf", Kind::file, 0200, 0, 0, false},
        {"10-ad.conf", Kind::file, 0600, 1000, 0, false},
        {"10-ad.conf", Kind::file, 0600, 0, 1000, false},
        // Only regular files.
        {"10-ad.conf", Kind::folder, 0600, 0, 0, false},
        {"10-ad.conf", Kind::other, 0600, 0, 0, false},
        {"10-ad.conf", Kind::missing, 0600, 0, 0, false},
    };
    for (const auto& c : cases) {
        // Only the kind, mode and ids are filled in; the text stays as constructed, because the
        // choice is made before the contents matter.
        ConfigFileText file;
        file.kind = c.kind;
        file.mode = c.mode;
        file.owner = c.owner;
        file.group = c.group;
        // On failure the mode is printed in octal, as the table writes it, and the stream is set
        // back to decimal for the ids.
        EXPECT_EQ(sssd_conf::TakesSnippet(c.name, file), c.taken)
            << c.name << " " << std::oct << c.mode << std::dec << " " << c.owner << ":" << c.group;
    }
}

// The modes and owners the fault suite holds against SSSD's own reading.
TEST(SssdMayRead, TheRowsAsSssdReadsThem)
{
    // SssdMayRead is given no name, so these rows cover mode and owner alone, the part of the
    // check that sssd.conf itself shares with the snippets.
    for (const SssdFileRow& row : SssdFileRows()) {
        ConfigFileText file;
        // Fixed for all rows, so that a refusal can only come from the mode or the ids.
        file.kind = ConfigFileText::Kind::file;
        file.mode = row.mode;
        file.owner = row.owner;
        file.group = row.group;
        EXPECT_EQ(sssd_conf::SssdMayRead(file), row.read)
            << std::oct << row.mode << std::dec << " " << row.owner << ":" << row.group;
    }
}

// Builds a small text that names one AD domain: the list and the section carry the same name, as a
// listed domain without a section would be skipped. AdDomain("lab.test", "old.test") lists
// lab.test but gives the domain old.test. The text ends with a newline, which callers rely on when
// they append a further line or filler.
std::string AdDomain(const std::string& name, const std::string& adDomain = "")
{
    // The ad_domain line is left out when adDomain is empty, not written with an empty value; the
    // row on an empty value writes that line itself.
    return "[sssd]\ndomains = " + name + "\n[domain/" + name + "]\nid_provider = ad\n" +
           (adDomain.empty() ? "" : "ad_domain = " + adDomain + "\n");
}

// Merging goes key by key, not file by file. When a snippet made by AdDomain follows sssd.conf,
// its `domains = lab.test` replaces `domains = main.test`; the section of main.test is still there
// but no longer listed, so lab.test is the answer. Two kinds of failure must stay apart: a snippet
// SSSD refuses is left out and the rest stands, but a snippet or folder that cannot be read here
// voids the whole result, since what it would change is unknown.
TEST(SssdConfiguration, MergesTheSnippetsAsSssdDoes)
{
    using Kind = ConfigFileText::Kind;
    const std::string main = sssd_conf::path;
    const std::string folder = sssd_conf::snippetFolder;
    const auto snippet = [&](const std::string& name) { return folder + "/" + name; };
    // Snippets of these names, each for an AD domain of its own.
    const auto snippets = [&](std::initializer_list<std::pair<const char*, const char*>> named) {
        // Two rows name their snippets against byte order on purpose: '9' sorts after '1', and 'a'
        // after 'B'. Merging in the order written there would end on ten.test or capital.test and
        // fail.
        MemoryConfigFiles files;
        for (const auto& [name, domain] : named)
            files.File(snippet(name), AdDomain(domain));
        return files;
    };
    // The rows on the bound count all files together. Filler of '#' follows a newline, so it is
    // one long comment and leaves the settings alone. In the first such row sssd.conf is padded to
    // half the bound and the snippet, with its final newline, to the other half; the next row has
    // one '#' more in the snippet. The halves add up to the bound only while configFileMostBytes
    // is even, so keep it even or change these rows.
    const struct {
        const char* what;
        MemoryConfigFiles files;
        std::optional<std::string> expected;
    } cases[] = {
        // What `realm join` may leave: the domain in a snippet alone.
        {"a snippet beside an sssd.conf of [sssd] alone",
         MemoryConfigFiles().File(main, "[sssd]\n").File(snippet("10-ad.conf"), AdDomain("lab.test")),
         "lab.test"},
        {"snippets without sssd.conf", MemoryConfigFiles().File(snippet("10-ad.conf"), AdDomain("lab.test")),
         "lab.test"},
        {"sssd.conf alone", MemoryConfigFiles().File(main, AdDomain("main.test")), "main.test"},
        // Later snippets, in byte order of their names, win over earlier ones and sssd.conf.
        {"a snippet over sssd.conf",
         MemoryConfigFiles().File(main, AdDomain("main.test")).File(snippet("10-ad.conf"), AdDomain("lab.test")),
         "lab.test"},
        {"the later of two snippets", snippets({{"10-first.conf", "first.test"}, {"20-second.conf", "second.test"}}),
         "second.test"},
        {"byte order, not numbers", snippets({{"9-nine.conf", "nine.test"}, {"10-ten.conf", "ten.test"}}),
         "nine.test"},
        {"capitals before small letters", snippets({{"a.conf", "small.test"}, {"B.conf", "capital.test"}}),
         "small.test"},
        {"one key of a section",
         MemoryConfigFiles()
             .File(main, AdDomain("lab.test", "old.test"))
             .File(snippet("10-ad.conf"), "[domain/lab.test]\nad_domain = new.test\n"),
         "new.test"},
        {"an empty value over one",
         MemoryConfigFiles()
             .File(main, AdDomain("lab.test", "old.test"))
             .File(snippet("10-ad.conf"), "[DOMAIN/lab.test]\nad_domain =\n"),
         "lab.test"},
        {"a snippet that turns the domain off",
         MemoryConfigFiles()
             .File(main, AdDomain("lab.test"))
             .File(snippet("10-ldap.conf"), "[domain/lab.test]\nid_provider = ldap\n"),
         none},
        // Files SSSD passes over.
        {"a hidden snippet",
         MemoryConfigFiles().File(main, AdDomain("main.test")).File(snippet(".10-ad.conf"), AdDomain("lab.test")),
         "main.test"},
        {"a name without .conf",
         MemoryConfigFiles().File(main, AdDomain("main.test")).File(snippet("10-ad.conf.bak"), AdDomain("lab.test")),
         "main.test"},
        {"a snippet others may read",
         MemoryConfigFiles().File(main, AdDomain("main.test")).File(snippet("10-ad.conf"), AdDomain("lab.test"), 0644),
         "main.test"},
        {"a snippet root does not own",
         MemoryConfigFiles()
             .File(main, AdDomain("main.test"))
             .File(snippet("10-ad.conf"), AdDomain("lab.test"), 0600, 1000, 1000),
         "main.test"},
        {"a folder", MemoryConfigFiles().File(main, AdDomain("main.test")).Entry(snippet("10-ad.conf"), Kind::folder),
         "main.test"},
        {"a FIFO", MemoryConfigFiles().File(main, AdDomain("main.test")).Entry(snippet("10-ad.conf"), Kind::other),
         "main.test"},
        {"a snippet SSSD cannot parse, and one it can",
         MemoryConfigFiles()
             .File(main, AdDomain("main.test"))
             .File(snippet("10-ad.conf"), AdDomain("lab.test"))
             .File(snippet("20-broken.conf"), AdDomain("broken.test") + "no equals sign\n"),
         "lab.test"},
        {"no conf.d", MemoryConfigFiles().File(main, AdDomain("main.test")).File("/etc/sssd/other/10-ad.conf",
                                                                                   AdDomain("lab.test")),
         "main.test"},
        // SSSD does not start, or what it reads cannot be read here.
        {"an sssd.conf SSSD refuses",
         MemoryConfigFiles().File(main, "[sssd\n").File(snippet("10-ad.conf"), AdDomain("lab.test")), none},
        {"an sssd.conf that cannot be read",
         MemoryConfigFiles().Entry(main, Kind::unreadable).File(snippet("10-ad.conf"), AdDomain("lab.test")), none},
        // SSSD asks of sssd.conf what it asks of a snippet.
        {"an sssd.conf others may read",
         MemoryConfigFiles().File(main, AdDomain("main.test"), 0644).File(snippet("10-ad.conf"), AdDomain("lab.test")),
         none},
        {"an sssd.conf its group may read", MemoryConfigFiles().File(main, AdDomain("main.test"), 0640), none},
        {"an sssd.conf root does not own", MemoryConfigFiles().File(main, AdDomain("main.test"), 0600, 1000, 0), none},
        {"an sssd.conf of root's group alone", MemoryConfigFiles().File(main, AdDomain("main.test"), 0600, 0, 1000),
         none},
        {"an sssd.conf readable by root alone", MemoryConfigFiles().File(main, AdDomain("main.test"), 0400),
         "main.test"},
        {"an sssd.conf that is a folder",
         MemoryConfigFiles().Entry(main, Kind::folder).File(snippet("10-ad.conf"), AdDomain("lab.test")), none},
        {"a conf.d that cannot be listed",
         MemoryConfigFiles().File(main, AdDomain("main.test")).Unlistable(folder), none},
        {"a snippet that cannot be read",
         MemoryConfigFiles().File(main, AdDomain("main.test")).Entry(snippet("10-ad.conf"), Kind::unreadable), none},
        {"the bound's text in all",
         MemoryConfigFiles()
             .File(main, AdDomain("main.test") + std::string(configFileMostBytes / 2 - AdDomain("main.test").size(), '#'))
             .File(snippet("10-ad.conf"), AdDomain("lab.test") + std::string(configFileMostBytes / 2 - AdDomain("lab.test").size() - 1, '#') + "\n"),
         "lab.test"},
        {"a byte more than the bound in all",
         MemoryConfigFiles()
             .File(main, AdDomain("main.test") + std::string(configFileMostBytes / 2 - AdDomain("main.test").size(), '#'))
             .File(snippet("10-ad.conf"), AdDomain("lab.test") + std::string(configFileMostBytes / 2 - AdDomain("lab.test").size(), '#') + "\n"),
         none},
        {"more text than the bound in all",
         MemoryConfigFiles()
             .File(main, AdDomain("main.test") + std::string(configFileMostBytes / 2, '#'))
             .File(snippet("10-ad.conf"), AdDomain("lab.test") + std::string(configFileMostBytes / 2, '#')),
         none},
    };
    for (const auto& c : cases) {
        // Called with the files alone, so sssd.conf and the snippet folder are looked for at the
        // default places, which have to match `main` and `folder` above.
        const auto settings = sssd_conf::Configuration(c.files);
        // No settings and settings without an AD domain both count as none here; the next test
        // tells them apart by the files passed over.
        EXPECT_EQ(settings ? sssd_conf::Domain(*settings) : std::nullopt, c.expected) << c.what;
    }
}

// Each setting names the file it came from, and each file SSSD refuses for its owner, mode or
// text is told, once.
TEST(SssdConfiguration, TellsEachSettingsFileAndEachFileRefused)
{
    // The paths are taken from the reader's own constants, so the rows and the expected messages
    // follow if those change.
    const std::string main = sssd_conf::path;
    const std::string folder = sssd_conf::snippetFolder;
    const std::string ad = folder + "/10-ad.conf";
    // When sssd.conf itself is refused, reading ends there: the snippet beside it is neither used
    // nor told, and no file decides. A refused snippet is told while sssd.conf goes on deciding.
    // The file named is that of the deciding setting, not of the section: with the list in
    // sssd.conf and id_provider in a snippet, it is sssd.conf.
    const struct {
        const char* what;
        MemoryConfigFiles files;
        std::string decidedIn;   // the file of the setting Domain tells, empty for none
        // `10-ad.conf.bak` has mode 0644, which would be refused, yet nothing is told of it: the
        // name is checked first, and a file not named as a snippet does not count as refused.
        std::string passedOver;  // "PATH WHY" of each, in order
    } cases[] = {
        {"the domains of a snippet", MemoryConfigFiles().File(main, "[sssd]\nservices = nss\n").File(ad, AdDomain("snip.test")),
         ad, ""},
        {"the list of sssd.conf, the section of a snippet",
         MemoryConfigFiles().File(main, "[sssd]\ndomains = snip.test\n").File(ad, "[domain/snip.test]\nid_provider = ad\n"),
         main, ""},
        {"ad_domain of a later snippet",
         MemoryConfigFiles().File(main, AdDomain("main.test")).File(folder + "/20-ad.conf", "[domain/main.test]\nad_domain = x.test\n"),
         folder + "/20-ad.conf", ""},
        {"a snippet others may read", MemoryConfigFiles().File(main, AdDomain("main.test")).File(ad, AdDomain("snip.test"), 0604),
         main, ad + " sssd-may-not-read"},
        {"a snippet root does not own",
         MemoryConfigFiles().File(main, AdDomain("main.test")).File(ad, AdDomain("snip.test"), 0600, 1000, 0), main,
         ad + " sssd-may-not-read"},
        {"a snippet SSSD cannot parse",
         MemoryConfigFiles().File(main, AdDomain("main.test")).File(ad, AdDomain("snip.test") + "no equals sign\n"), main,
         ad + " sssd-refuses-text"},
        {"an sssd.conf its group may read", MemoryConfigFiles().File(main, AdDomain("main.test"), 0640).File(ad, AdDomain("snip.test")),
         "", main + " sssd-may-not-read"},
        {"an sssd.conf SSSD cannot parse", MemoryConfigFiles().File(main, "[sssd\n").File(ad, AdDomain("snip.test")), "",
         main + " sssd-refuses-text"},
        {"a snippet not named as one, never opened",
         MemoryConfigFiles().File(main, AdDomain("main.test")).File(folder + "/10-ad.conf.bak", AdDomain("snip.test"), 0644),
         main, ""},
    };
    for (const auto& c : cases) {
        // A new list for each row, because files told for one row would otherwise show up in the
        // next.
        std::vector<sssd_conf::PassedOver> passedOver;
        // Both paths are passed only to reach the last parameter, which collects the refused
        // files. It is filled even when no settings come back, as the rows on a refused sssd.conf
        // expect.
        const auto settings = sssd_conf::Configuration(c.files, main, folder, &passedOver);
        sssd_conf::Setting source;
        // The && keeps Domain from being called on missing settings. `source` means something only
        // when Domain gives a name, so its file is read below only if `named` is true.
        const bool named = settings && sssd_conf::Domain(*settings, &source);
        EXPECT_EQ(named ? source.file : "", c.decidedIn) << c.what;
        // Joining the refused files into one string checks their number, order and reasons in a
        // single comparison. A file told twice would appear twice, with ", " between, and fail the
        // row.
        std::string told;
        for (const sssd_conf::PassedOver& file : passedOver)
            told += (told.empty() ? "" : ", ") + file.path + " " + file.why;
        EXPECT_EQ(told, c.passedOver) << c.what;
    }
}

// A skipped name must not be opened at all, not just have its contents ignored. README is set up
// as unreadable, which would void the whole configuration if it counted as a snippet, and the swap
// file is of a kind that is not a regular file.
TEST(SssdConfiguration, OpensOnlyTheNamesSssdTakes)
{
    const MemoryConfigFiles files =
        MemoryConfigFiles()
            .File(sssd_conf::path, AdDomain("main.test"))
            .Entry("/etc/sssd/conf.d/README", ConfigFileText::Kind::unreadable)
            .Entry("/etc/sssd/conf.d/.10-ad.conf.swp", ConfigFileText::Kind::other)
            .File("/etc/sssd/conf.d/10-ad.conf", AdDomain("lab.test"));
    const auto settings = sssd_conf::Configuration(files);
    // The next line dereferences the settings, so the test has to stop here if there are none.
    ASSERT_TRUE(settings);
    EXPECT_EQ(sssd_conf::Domain(*settings), "lab.test");
    // The log of reads is compared whole: sssd.conf first, then the one snippet, each opened once.
    // An extra read of a skipped name, or a second read of either file, would fail even though the
    // domain came out right.
    EXPECT_EQ(files.reads, (std::vector<std::string>{sssd_conf::path, "/etc/sssd/conf.d/10-ad.conf"}));
}

}  // namespace
