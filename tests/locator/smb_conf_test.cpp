// The reader of smb.conf's global parameters, against what Samba 4.17's testparm reads.

#include "locator/smb_conf.h"
#include "support/temp_file.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Values = std::vector<std::string>;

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
        EXPECT_EQ(smb_conf::GlobalValues(c.text, "realm"), c.expected) << c.text;
}

TEST(GlobalValues, DoesNotFollowInclude)
{
    // testparm reads the realm from the included file; this reader reads one file only.
    const TempFile included("realm = corp.example.com\n");
    const std::string smbConf = "[global]\ninclude = " + included.Path() + "\n";
    EXPECT_EQ(smb_conf::GlobalValues(smbConf, "include"), (Values{included.Path()}));
    EXPECT_TRUE(smb_conf::GlobalValues(smbConf, "realm").empty());
}

}  // namespace
