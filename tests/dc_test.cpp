// The real tool against a real Samba Active Directory domain controller, run by
// tests/env/testnet.sh --dc in an isolated network. The tests run in the order written:
// the last one stops the controller.

#include "support/expected.h"
#include "support/run.h"
#include "support/testnet.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string tool = Env("BRELVIX_BINARY");
const std::string domain = Env("BRELVIX_TEST_DOMAIN");
const std::string netbiosDomain = Env("BRELVIX_TEST_NETBIOS_DOMAIN");
const std::string dcLine = ") \\\\" + Env("BRELVIX_TEST_DC_NAME") + "\r\n";

std::string DefaultResolver()
{
    return "nameserver " + Env("BRELVIX_TEST_DC_ADDRESS") + "\nsearch " + domain + "\n";
}

class DomainController : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tool.empty() || domain.empty()) << "run under tests/env/testnet.sh --dc";
        SetResolver(DefaultResolver());
        SetSambaConfig("");
        SetSssdConfig("");
    }
};

TEST_F(DomainController, FindsThePdcByEveryNameOfTheDomain)
{
    const std::string upper = [] {
        std::string text = domain;
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    const std::string lowerFlat = [] {
        std::string text = netbiosDomain;
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }();
    for (const std::string& name : {domain, domain + ".", upper, netbiosDomain, lowerFlat,
                                    std::string()}) {
        const RunResult run = ::Run({tool, name, "3"});
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.out, Lines(3, dcLine)) << "domain argument: \"" << name << "\"";
        EXPECT_TRUE(HasRunErrors(run, RunErrors(3, 3, 0))) << name;
    }
}

TEST_F(DomainController, QuietModeCountsWithoutLines)
{
    const RunResult run = ::Run({tool, domain, "5", "quiet"});
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(HasRunErrors(run, RunErrors(5, 5, 0)));
}

TEST_F(DomainController, RunsHundredsOfLookupsBackToBack)
{
    // Under the sanitizer build this also shows every buffer of every lookup released.
    const RunResult run = ::Run({tool, domain, "300", "quiet"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(HasRunErrors(run, RunErrors(300, 300, 0)));
}

TEST_F(DomainController, ReportsWhyNoPdcIsFound)
{
    const struct {
        std::string resolver;
        std::string name;
        std::string status;
    } cases[] = {
        {DefaultResolver(), "nosuch." + domain, "9003"},  // NXDOMAIN
        // A flat name no one holds: the search domain's PDC, asked, is another domain's.
        {DefaultResolver(), "NOSUCHNET", "2453"},
        {DefaultResolver(), domain + "..", "123"},
        {DefaultResolver(), std::string(64, 'x') + "." + domain, "123"},
        {"nameserver " + Env("BRELVIX_TEST_DC_ADDRESS") + "\n", "", "2453"},  // no own domain
        {"nameserver " + Env("BRELVIX_TEST_DC_ADDRESS") + "\n", "NOSUCHNET", "9003"},  // no search domain
    };
    for (const auto& c : cases) {
        SetResolver(c.resolver);
        const RunResult run = ::Run({tool, c.name, "2"});
        EXPECT_EQ(run.out, Lines(2, ")Error: " + c.status + "\r\n")) << c.name;
        EXPECT_TRUE(HasRunErrors(run, RunErrors(2, 0, 2))) << c.name;
    }
}

// A refusal says who refused, as the ICMP error's source tells: this computer's own
// firewall rejecting the pings on its output, or the controller itself refusing them on its
// input. On loopback the kernel sends a local reject's error from the peer's address, so
// only the network between two namespaces (testnet.sh --lan) tells them apart.
TEST_F(DomainController, RefusalsSayWhoRefused)
{
    if (Env("BRELVIX_TEST_LAN_PID").empty())
        GTEST_SKIP() << "needs testnet.sh --lan";
    const std::string dc = Env("BRELVIX_TEST_DC_ADDRESS");
    const std::string trace = "/tmp/brelvix-refusal-" + std::to_string(getpid());
    const std::string rule = "nft add table ip brelvix_test && nft add chain ip brelvix_test pings "
                             "'{ type filter hook HOOK priority 0; }' && nft add rule ip brelvix_test pings udp dport 389 reject";
    const struct {
        const char* where;
        std::vector<std::string> in;  // the command's prefix that runs it there
        const char* hook;
        std::string refusal;
        std::string fate;
    } cases[] = {
        {"this computer's output", {}, "output", "offender=192.0.2.1 by=this-computer"  /* the command's side of the LAN */,
         "fates=refused-locally:ECONNREFUSED@" + dc},
        {"the controller's input", {"/usr/bin/nsenter", "--target", Env("BRELVIX_TEST_LAN_PID"), "--net"}, "input",
         "offender=" + dc + " by=the-address", "fates=refused:ECONNREFUSED@" + dc},
    };
    for (const auto& c : cases) {
        std::string command = rule;
        for (std::size_t at; (at = command.find("HOOK")) != std::string::npos;)
            command.replace(at, 4, c.hook);
        std::vector<std::string> add = c.in, remove = c.in;
        add.insert(add.end(), {"/bin/sh", "-c", command});
        remove.insert(remove.end(), {"/bin/sh", "-c", "nft delete table ip brelvix_test"});
        ASSERT_EQ(::Run(add).status, 0) << c.where;
        std::remove(trace.c_str());
        const RunResult run = ::Run({tool, domain, "1"}, {{"BRELVIX_TRACE=" + trace}});
        ::Run(remove);
        std::ifstream file(trace);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(run.out, "0)Error: 2453\r\n") << c.where;
        EXPECT_NE(text.find(" ping-refused address=" + dc + " error=ECONNREFUSED datagrams=1 " + c.refusal + "\n"),
                  std::string::npos)
            << c.where << ":\n" << text;
        EXPECT_NE(text.find(" " + c.fate + " "), std::string::npos) << c.where << ":\n" << text;
    }
    std::remove(trace.c_str());
}

// A flat name that DNS cannot find (no search domain): the NetBIOS name service finds the
// PDC, through the WINS server smb.conf names or, on a network with a broadcast address
// (testnet.sh --lan), by broadcast.
TEST_F(DomainController, FindsAFlatNameByNetbios)
{
    const std::string dc = Env("BRELVIX_TEST_DC_ADDRESS");
    const bool byBroadcast = !Env("BRELVIX_TEST_BROADCAST").empty();
    SetResolver("nameserver " + dc + "\n");
    // What DNS alone says of a name no one holds.
    const RunResult dnsOnly = ::Run({tool, "NOSUCHNET", "1"});
    ASSERT_EQ(dnsOnly.out.rfind("0)Error: ", 0), 0u) << dnsOnly.out;
    const std::string dnsStatus = dnsOnly.out.substr(9);

    if (!byBroadcast)
        SetSambaConfig("[global]\n\twins server = " + dc + "\n");
    std::string lowerCase = netbiosDomain;
    for (char& c : lowerCase)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {netbiosDomain, lowerCase}) {
        const RunResult run = ::Run({tool, name, "3"});
        EXPECT_EQ(run.out, Lines(3, dcLine)) << name << (byBroadcast ? " by broadcast" : " by WINS");
        EXPECT_TRUE(HasRunErrors(run, RunErrors(3, 3, 0))) << name;
    }
    // No one answers for this name: the DNS status, after the name service's 0.75 s.
    const RunResult nobody = ::Run({tool, "NOSUCHNET", "2"});
    EXPECT_EQ(nobody.out, Lines(2, ")Error: " + dnsStatus)) << (byBroadcast ? "by broadcast" : "by WINS");
    EXPECT_LT(nobody.seconds, 2 * 1.2);
    SetSambaConfig("");
}

// "" is the domain this computer is joined to, as Samba or SSSD recorded the join, before
// the resolver's search list; with neither, the search list as before.
TEST_F(DomainController, FindsTheDomainThisComputerIsJoinedTo)
{
    ASSERT_FALSE(Env("BRELVIX_TEST_SMB_CONF").empty() || Env("BRELVIX_TEST_SSSD_CONF").empty())
        << "testnet.sh gave no smb.conf or sssd.conf of the test's own";
    const std::string noSearch = "nameserver " + Env("BRELVIX_TEST_DC_ADDRESS") + "\n";
    const std::string realm = [] {
        std::string text = domain;
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    const std::string adsMember = "[global]\n\tworkgroup = " + netbiosDomain +
                                  "\n\tsecurity = ads\n\trealm = " + realm + "\n";
    const std::string otherAdsMember =
        "[global]\n\tsecurity = ads\n\trealm = nosuch." + domain + "\n";
    const std::string notMember =
        "[global]\n\tsecurity = user\n\trealm = nosuch." + domain + "\n";
    const auto sssdAdDomain = [](const std::string& name, const std::string& adDomain) {
        return "[sssd]\ndomains = LDAP, " + name + "\nservices = nss, pam\n" +
               "[domain/LDAP]\nid_provider = ldap\n[domain/" + name + "]\nid_provider = ad\n" +
               (adDomain.empty() ? "" : "ad_domain = " + adDomain + "\n");
    };
    const std::string sssdNotAd = "[sssd]\ndomains = LDAP\n[domain/LDAP]\nid_provider = ldap\n";
    const struct {
        const char* what;
        std::string resolver;
        std::string smbConf;
        std::string sssdConf;
        std::string line;  // after each attempt's number
    } cases[] = {
        {"Samba, security = ads", noSearch, adsMember, "", dcLine},
        {"SSSD", noSearch, "", sssdAdDomain(domain, ""), dcLine},
        {"SSSD, ad_domain", noSearch, notMember, sssdAdDomain(netbiosDomain, domain), dcLine},
        {"Samba before SSSD", noSearch, otherAdsMember, sssdAdDomain(domain, ""),
         ")Error: 9003\r\n"},
        {"Samba before the search list", DefaultResolver(), otherAdsMember, "",
         ")Error: 9003\r\n"},
        {"SSSD before the search list", DefaultResolver(), notMember,
         sssdAdDomain("nosuch." + domain, ""), ")Error: 9003\r\n"},
        {"no membership: the search list", DefaultResolver(), notMember, sssdNotAd, dcLine},
        {"no membership, no search list", noSearch, notMember, sssdNotAd, ")Error: 2453\r\n"},
    };
    for (const auto& c : cases) {
        SetResolver(c.resolver);
        SetSambaConfig(c.smbConf);
        SetSssdConfig(c.sssdConf);
        const RunResult run = ::Run({tool, "", "3"});
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.out, Lines(3, c.line)) << c.what;
        const std::uint32_t goods = c.line == dcLine ? 3 : 0;
        EXPECT_TRUE(HasRunErrors(run, RunErrors(3, goods, 3 - goods))) << c.what;
    }
}

// A member of a domain known by its workgroup alone (security = domain): the flat name, by
// DNS and then, with no search domain, by the NetBIOS name service: the WINS server smb.conf
// names or, with testnet.sh --lan, a broadcast.
TEST_F(DomainController, FindsTheWorkgroupOfADomainMemberByNetbios)
{
    ASSERT_FALSE(Env("BRELVIX_TEST_SMB_CONF").empty());
    const std::string dc = Env("BRELVIX_TEST_DC_ADDRESS");
    const bool byBroadcast = !Env("BRELVIX_TEST_BROADCAST").empty();
    SetResolver("nameserver " + dc + "\n");
    std::string smbConf = "[global]\n\tsecurity = domain\n\tworkgroup = " + netbiosDomain + "\n";
    if (!byBroadcast)
        smbConf += "\twins server = " + dc + "\n";
    SetSambaConfig(smbConf);
    const RunResult run = ::Run({tool, "", "3"});
    EXPECT_EQ(run.out, Lines(3, dcLine)) << (byBroadcast ? "by broadcast" : "by WINS");
    EXPECT_TRUE(HasRunErrors(run, RunErrors(3, 3, 0)));
    SetSambaConfig("");
}

TEST_F(DomainController, StoppedGivesFailureLinesInBoundedTime)
{
    std::ifstream pidFile(Env("BRELVIX_TEST_DC_PIDFILE"));
    pid_t pid = 0;
    ASSERT_TRUE(pidFile >> pid);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The controller served the domain's DNS too: nothing answers on its address now.
    const RunResult run = ::Run({tool, domain, "3"});
    EXPECT_EQ(run.out, Lines(3, ")Error: 1460\r\n"));
    EXPECT_TRUE(HasRunErrors(run, RunErrors(3, 0, 3)));
    EXPECT_LT(run.seconds, 5.0);
}

}  // namespace
