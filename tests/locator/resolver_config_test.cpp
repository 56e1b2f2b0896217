// The resolver settings read from resolv.conf text, RES_OPTIONS and LOCALDOMAIN, and the
// rules for using them, as glibc 2.36 has them (each row's figures measured with glibc's
// own resolver where it has them).

#include "locator/resolver_config.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace {

using namespace std::string_literals;
using Text = std::optional<std::string>;

// An unset variable and one set to "" must stay apart, as an empty LOCALDOMAIN counts as a list:
// nullopt stays nullopt, and "" becomes a view of length 0. The view points into the caller's
// string, so that string has to outlive it.
std::optional<std::string_view> View(const Text& text)
{
    // The view's optional type is spelled out because a plain string_view and nullopt have no
    // common type for the conditional to take.
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Stands in for the process environment: RES_OPTIONS and LOCALDOMAIN come in as arguments, unset
// by default, so a row never depends on the variables of the machine running the test. The views
// made here refer to the parameters, which live until ReadResolverConfig has returned.
ResolverConfig Read(const std::string& file, const Text& resOptions = std::nullopt,
                    const Text& localDomain = std::nullopt)
{
    return ReadResolverConfig(file, View(resOptions), View(localDomain));
}

std::string AddressText(const NameServer& server)
{
    // INET6_ADDRSTRLEN holds the longest text of either family with its final NUL. The empty
    // initial value matters when inet_ntop refuses the family: it then writes nothing, and the row
    // fails on an empty address instead of reading an unset buffer.
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(server.address.family, server.address.bytes, text, sizeof text);
    return std::string(text) + (server.scope.empty() ? "" : "%" + server.scope);
}

// The rows pin the order of the steps: read the number as an int, then hold it within 1 to 30 for
// the timeout and 1 to 5 for the attempts. A value that wraps to something in range is therefore
// taken as it is, and one that turns negative or zero becomes 1.
TEST(ReadResolverConfig, OptionsAsGlibcReadsThem)
{
    // The large numbers are picked so that wrapping and stopping give different results.
    // 4294967299 is 2^32 + 3 and yields 3; -4294967293 is -2^32 + 3 and yields 3 too.
    // 18446744073709551619 is 2^64 + 3: wrapping would give 3, but strtol stops at LONG_MAX, whose
    // low 32 bits are -1, so the row expects 1. The file is a std::string, and the NUL row uses
    // the s suffix, because a plain literal would be cut at the NUL before the parser saw it.
    const struct {
        const char* what;
        std::string file;
        Text resOptions;
        int timeout, attempts;
        bool useVc, rotate;
    } cases[] = {
        {"nothing", "", std::nullopt, 5, 2, false, false},
        {"set", "options timeout:1 attempts:3 use-vc rotate\n", std::nullopt, 1, 3, true, true},
        {"the last setting wins", "options timeout:2\noptions timeout:3 timeout:4\n", std::nullopt, 4, 2, false, false},
        {"RES_OPTIONS over the file", "options timeout:2 attempts:4\n", std::string("timeout:7"), 7, 4, false, false},
        {"RES_OPTIONS alone", "", std::string("rotate use-vc"), 5, 2, true, true},
        {"kept to glibc's highest", "options timeout:99 attempts:9\n", std::nullopt, 30, 5, false, false},
        {"below one: one, as glibc waits", "options timeout:0 attempts:0\n", std::nullopt, 1, 1, false, false},
        {"not a number", "options timeout:x attempts:-3\n", std::nullopt, 1, 1, false, false},
        {"leading digits", "options timeout:3s\n", std::nullopt, 3, 2, false, false},
        {"words by their start", "options use-vcx rotatex\n", std::nullopt, 5, 2, true, true},
        {"unknown words", "options ndots:3 edns0 trust-ad bogus\n", std::nullopt, 5, 2, false, false},
        {"tabs and blanks", "options\ttimeout:3 \t attempts:1\n", std::nullopt, 3, 1, false, false},
        {"comments", "# options timeout:3\n; options use-vc rotate\n", std::nullopt, 5, 2, false, false},
        {"no blank after the keyword", "optionstimeout:3\n", std::nullopt, 5, 2, false, false},
        {"indented: not a keyword", " options timeout:3\n", std::nullopt, 5, 2, false, false},
        {"no final newline", "options attempts:4", std::nullopt, 5, 4, false, false},
        {"CR LF lines", "options timeout:3\r\n", std::nullopt, 3, 2, false, false},
        {"a value after white space and a sign, as atoi reads it", "options timeout: +3 attempts:\v4\n", std::nullopt,
         3, 4, false, false},
        {"no value", "options timeout: attempts:\n", std::nullopt, 1, 1, false, false},
        {"a line ends at a NUL byte", "options timeout:3\0 attempts:4\n"s, std::nullopt, 3, 2, false,
         false},
        // atoi is (int) strtol: the long's low 32 bits, so 2^32 + 1 is 1 ...
        {"2^32 + 1 and 2^32 + 2", "", std::string("timeout:4294967297 attempts:4294967298"), 1, 2, false, false},
        {"2^32 + 3 and 2^32 + 4", "options timeout:4294967299 attempts:4294967300\n", std::nullopt, 3, 4, false, false},
        {"2^31: negative", "options timeout:2147483648 attempts:2147483653\n", std::nullopt, 1, 1, false, false},
        {"below -2^32", "options timeout:-4294967293 attempts:-4294967293\n", std::nullopt, 3, 3, false, false},
        // ... and beyond a 64-bit long strtol stops at LONG_MAX (-1 as an int) or LONG_MIN (0).
        {"beyond a long", "options timeout:18446744073709551619 attempts:4294967301\n", std::nullopt, 1, 5, false,
         false},
        {"below a long", "options timeout:-9223372036854775809 attempts:-9223372036854775809\n", std::nullopt, 1, 1,
         false, false},
    };
    // EXPECT, not ASSERT, lets the remaining rows run after one fails; the text streamed after
    // each check tells which row it was.
    for (const auto& c : cases) {
        const ResolverConfig config = Read(c.file, c.resOptions);
        EXPECT_EQ(config.timeoutSeconds, c.timeout) << c.what;
        EXPECT_EQ(config.attempts, c.attempts) << c.what;
        EXPECT_EQ(config.useVc, c.useVc) << c.what;
        EXPECT_EQ(config.rotate, c.rotate) << c.what;
    }
}

// How a name's A and AAAA queries go: each word matched by its start in glibc 2.36's order,
// so that single-request-reopen is never read as single-request; the flags only ever set,
// from the file or RES_OPTIONS. Measured beside glibc's getaddrinfo: single-request-reopenx
// sends the AAAA from a new socket, no-aaaax sends no AAAA.
TEST(ReadResolverConfig, TheAddressQueriesOptionsAsGlibcReadsThem)
{
    // The two single-request flags are independent, and a word sets at most one of them: "both"
    // needs both words, and the longer word alone must leave singleRequest false. Unlike timeout,
    // where the last setting wins, no later options line or RES_OPTIONS clears a flag.
    const struct {
        const char* what;
        std::string file;
        Text resOptions;
        bool singleRequest, reopen, noAaaa;
    } cases[] = {
        {"nothing", "", std::nullopt, false, false, false},
        {"single-request", "options single-request\n", std::nullopt, true, false, false},
        {"single-request-reopen alone", "options single-request-reopen\n", std::nullopt, false, true, false},
        {"both", "options single-request single-request-reopen\n", std::nullopt, true, true, false},
        {"no-aaaa", "options no-aaaa\n", std::nullopt, false, false, true},
        {"words by their start", "options single-request-reopenx no-aaaax\n", std::nullopt, false, true, true},
        {"single-requestx", "options single-requestx\n", std::nullopt, true, false, false},
        {"a word's start is not enough", "options single-reques no-aaa xsingle-request\n", std::nullopt, false, false,
         false},
        {"RES_OPTIONS adds to the file", "options single-request\n", std::string("no-aaaa"), true, false, true},
        {"RES_OPTIONS alone", "", std::string("single-request-reopen"), false, true, false},
        {"set once, set for good", "options no-aaaa\noptions timeout:2\n", std::nullopt, false, false, true},
    };
    for (const auto& c : cases) {
        const ResolverConfig config = Read(c.file, c.resOptions);
        EXPECT_EQ(config.singleRequest, c.singleRequest) << c.what;
        EXPECT_EQ(config.singleRequestReopen, c.reopen) << c.what;
        EXPECT_EQ(config.noAaaa, c.noAaaa) << c.what;
    }
}

TEST(ReadResolverConfig, TheFirstThreeUsableNameservers)
{
    // The address is checked before the limit of three: after three good servers a fourth good one
    // is "over-three", while an unreadable one is still "no-address". Unusable lines take up none
    // of the three places, so a good address after two bad lines is used.
    const struct {
        const char* what;
        std::string file;
        std::vector<std::string> servers;
        // The default lets a row leave this out, which then asserts that no line was passed over.
        // The line's text is expected without its newline but with a trailing CR or vertical tab,
        // the very byte that made the address unreadable.
        std::vector<std::string> passedOver = {};  // "WHY LINE" of each unused nameserver line
    } cases[] = {
        {"no nameserver line: glibc's default", "search corp.test\n", {"127.0.0.1"}},
        {"IPv4 and IPv6", "nameserver 127.0.0.20\nnameserver ::1\n", {"127.0.0.20", "::1"}},
        {"a link-local scope", "nameserver fe80::53%lo\n", {"fe80::53%lo"}},
        {"a numeric scope", "nameserver fe80::53%1 # comment\n", {"fe80::53%1"}},
        {"inet_aton's forms", "nameserver 127.1\n", {"127.0.0.1"}},
        {"trailing words ignored", "nameserver 127.0.0.2 127.0.0.3\n", {"127.0.0.2"}},
        {"at most three", "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver 127.0.0.4\n",
         {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {"over-three nameserver 127.0.0.4"}},
        {"unusable lines do not count", "nameserver dns.corp.test\nnameserver 999.1.1.1\nnameserver\t127.0.0.9\n",
         {"127.0.0.9"}, {"no-address nameserver dns.corp.test", "no-address nameserver 999.1.1.1"}},
        {"only unusable lines", "nameserver dns.corp.test\n", {}, {"no-address nameserver dns.corp.test"}},
        {"a keyword without a value is no nameserver line", "nameserver\n", {"127.0.0.1"}},
        {"CR LF: glibc takes no address with a CR after it", "nameserver 127.0.0.9\r\n", {},
         {"no-address nameserver 127.0.0.9\r"}},
        {"an unusable line after three", "nameserver 1.1.1.1\nnameserver 1.1.1.2\nnameserver 1.1.1.3\nnameserver x\n",
         {"1.1.1.1", "1.1.1.2", "1.1.1.3"}, {"no-address nameserver x"}},
        {"a vertical tab after the address", "nameserver 127.0.0.9\v\nnameserver ::1\r\n", {},
         {"no-address nameserver 127.0.0.9\v", "no-address nameserver ::1\r"}},
        {"a 300-byte search entry beside them", "search " + std::string(300, 'a') + " corp.test\nnameserver 127.0.0.5\n",
         {"127.0.0.5"}},
    };
    for (const auto& c : cases) {
        const ResolverConfig config = Read(c.file);
        std::vector<std::string> servers;
        // No row names a port, so each server, the default one included, must come out with 53.
        for (const NameServer& server : config.servers) {
            servers.push_back(AddressText(server));
            EXPECT_EQ(server.port, 53) << c.what;
        }
        // Comparing whole vectors checks the order and the number of servers as well as their
        // addresses; the order decides which server is asked first.
        EXPECT_EQ(servers, c.servers) << c.what;
        std::vector<std::string> passedOver;
        // Joins reason and line into one string, so that a mismatch prints both and the rows stay
        // short.
        for (const PassedOverLine& line : config.passedOver)
            passedOver.push_back(line.why + " " + line.line);
        EXPECT_EQ(passedOver, c.passedOver) << c.what;
    }
}

// glibc 2.36 keeps every search entry, however many and however long (its _res shows six
// in 256 bytes, but res_search asks them all: 35 entries measured).
TEST(ReadResolverConfig, TheSearchListAsGlibcSplitsIt)
{
    // The line and the expected list grow together, from d1.test to d35.test, so they cannot drift
    // apart. The newline is left to the row that uses it.
    std::string many = "search";
    std::vector<std::string> manyDomains;
    for (int i = 1; i <= 35; ++i) {
        manyDomains.push_back("d" + std::to_string(i) + ".test");
        many += " " + manyDomains.back();
    }
    // Sized to pass 256 bytes with few entries: long1 is 60 + 1 + 60 + 1 + 60 + 5 = 187 bytes and
    // long2 is 126, so the row with long1 twice and long2 once carries 500 bytes of names. The
    // repeated long1 also shows that duplicates are kept.
    const std::string long1 = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".test";
    const std::string long2 = std::string(60, 'd') + "." + std::string(60, 'e') + ".test";
    // Blanks are treated differently by source. On a search line, runs of blanks and a trailing
    // one give no empty entry; in LOCALDOMAIN, leading blanks give exactly one, however many there
    // are: two blanks and x.test read as "" and "x.test". An unset LOCALDOMAIN leaves the file's
    // list alone, while an empty one replaces it with a single empty entry.
    const struct {
        const char* what;
        std::string file;
        Text localDomain;
        std::vector<std::string> domains;
    } cases[] = {
        {"none", "nameserver 127.0.0.1\n", std::nullopt, {}},
        {"a search line", "search a.test  b.test\tc.test \n", std::nullopt, {"a.test", "b.test", "c.test"}},
        {"the later search line wins", "search a.test\nsearch b.test\n", std::nullopt, {"b.test"}},
        {"a domain line: its first word", "domain a.test b.test\n", std::nullopt, {"a.test"}},
        {"search after domain", "domain a.test\nsearch c.test d.test\n", std::nullopt, {"c.test", "d.test"}},
        {"domain after search", "search c.test d.test\ndomain a.test\n", std::nullopt, {"a.test"}},
        {"keywords without a value change nothing", "search c.test\nsearch \t\ndomain  \ndomain\nsearch\n",
         std::nullopt, {"c.test"}},
        {"indented, commented, glued: no keyword", " search a.test\n#search b.test\n;domain c.test\nsearchd.test\n",
         std::nullopt, {}},
        {"CR LF: the CR stays in the last entry", "search c.test d.test\r\n", std::nullopt, {"c.test", "d.test\r"}},
        {"a line ends at a NUL byte", "search a.test\0b.test c.test\n"s, std::nullopt, {"a.test"}},
        {"no count limit", many + "\n", std::nullopt, manyDomains},
        {"no length limit", "search " + long1 + " " + long1 + " " + long2 + "\n", std::nullopt, {long1, long1, long2}},
        {"an entry of 300 bytes", "search " + std::string(300, 'a') + " b.test\n", std::nullopt,
         {std::string(300, 'a'), "b.test"}},
        {"LOCALDOMAIN replaces the file's", "search a.test\ndomain b.test\n", std::string("x.test\ty.test"),
         {"x.test", "y.test"}},
        {"LOCALDOMAIN up to a newline", "", std::string("x.test\ny.test"), {"x.test"}},
        {"LOCALDOMAIN starting with a blank: an empty first entry", "", std::string("  x.test"), {"", "x.test"}},
        {"LOCALDOMAIN empty: one empty entry", "search a.test\n", std::string(""), {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Read(c.file, std::nullopt, c.localDomain).searchDomains, c.domains) << c.what;
}

// The host name is a fallback for an empty list only. An empty LOCALDOMAIN gives a list of one
// empty entry, which is not an empty list, so the host name's domain must not be used there.
TEST(SearchList, TheHostNamesDomainWhereTheConfigurationGivesNone)
{
    // "client.corp.test" gives everything after its first dot, "corp.test"; a host name without a
    // dot leaves the list empty.
    const struct {
        const char* what;
        std::string file;
        Text localDomain;
        std::string hostName;
        std::vector<std::string> domains;
    } cases[] = {
        {"after the first dot", "", std::nullopt, "client.corp.test", {"corp.test"}},
        {"no dot: none", "", std::nullopt, "client", {}},
        {"the configuration's first", "search a.test\n", std::nullopt, "client.corp.test", {"a.test"}},
        {"an empty LOCALDOMAIN is a list", "", std::string(""), "client.corp.test", {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SearchList(Read(c.file, std::nullopt, c.localDomain), c.hostName), c.domains) << c.what;
}

// glibc's send_dg waits, for server n of the try loop, (timeout << n) / servers (not for the
// first), at least 1 s, and does so attempts times; every row measured with glibc 2.36's
// res_query against silent servers on loopback.
TEST(SilentServersWait, AsGlibcWaits)
{
    // For 3 servers, timeout 2 and 2 attempts, the waits are 2 s, (2 << 1) / 3 = 1 s and (2 << 2)
    // / 3 = 2 s, so 5 s a round and 10000 ms in all. With timeout 1 the second server's 2 / 3 is 0
    // and is raised to 1 s. The rotate rows repeat the figures of their neighbours: a round asks
    // every server, so its starting point does not change the sum.
    const struct {
        int servers, timeout, attempts;
        bool rotate;
        long milliseconds;
    } cases[] = {
        {1, 1, 1, false, 1000},  {1, 1, 2, false, 2000},  {1, 1, 3, false, 3000},  {1, 2, 2, false, 4000},
        {1, 5, 2, false, 10000}, {2, 1, 2, false, 4000},  {2, 2, 2, false, 8000},  {2, 2, 2, true, 8000},
        {3, 1, 2, false, 6000},  {3, 2, 2, false, 10000}, {3, 2, 2, true, 10000},  {3, 3, 1, false, 9000},
    };
    for (const auto& c : cases) {
        ResolverConfig config;
        // Only the number of servers enters the expected waits, so the entries stay as
        // constructed, without addresses.
        config.servers.resize(static_cast<std::size_t>(c.servers));
        config.timeoutSeconds = c.timeout;
        config.attempts = c.attempts;
        config.rotate = c.rotate;
        EXPECT_EQ(SilentServersWait(config).count(), c.milliseconds)
            << c.servers << " servers, timeout " << c.timeout << ", attempts " << c.attempts;
    }
}

// glibc 2.36's res_send, measured with its res_query against silent servers on loopback
// (first: the server a rotated query starts with): server@wait in seconds, try by try.
TEST(ResolverTries, AsGlibcSendsThem)
{
    // With 3 servers, timeout 3 and first 1, the round goes 1, 2, 0. Server 1 waits (3 << 1) / 3 =
    // 2 s, server 2 waits (3 << 2) / 3 = 4 s and server 0 the plain 3 s, hence "1@2 2@4 0@3". Had
    // the wait followed the position in the round, it would read "1@3 2@2 0@4". Each round starts
    // again at the same first server.
    const struct {
        int servers, timeout, attempts;
        std::size_t first;
        const char* tries;
    } cases[] = {
        {1, 1, 3, 0, "0@1 0@1 0@1"},
        {1, 5, 2, 0, "0@5 0@5"},
        {2, 1, 3, 0, "0@1 1@1 0@1 1@1 0@1 1@1"},
        {2, 2, 2, 0, "0@2 1@2 0@2 1@2"},
        {2, 2, 2, 1, "1@2 0@2 1@2 0@2"},
        {3, 1, 3, 0, "0@1 1@1 2@1 0@1 1@1 2@1 0@1 1@1 2@1"},
        {3, 2, 2, 0, "0@2 1@1 2@2 0@2 1@1 2@2"},
        // The wait is the server's own, by its place, whichever server a round starts with.
        {3, 2, 1, 2, "2@2 0@2 1@1"},
        {3, 3, 1, 1, "1@2 2@4 0@3"},
        {3, 1, 2, 2, "2@1 0@1 1@1 2@1 0@1 1@1"},
    };
    for (const auto& c : cases) {
        // The starting server is passed to ResolverTries as an argument, so rotate is left at its
        // default here.
        ResolverConfig config;
        config.servers.resize(static_cast<std::size_t>(c.servers));
        config.timeoutSeconds = c.timeout;
        config.attempts = c.attempts;
        std::string tries;
        // The wait is counted in milliseconds; dividing by 1000 gives the whole seconds the rows
        // are written in.
        for (const ResolverTry& resolverTry : ResolverTries(config, c.first))
            tries += (tries.empty() ? "" : " ") + std::to_string(resolverTry.server) + "@" +
                     std::to_string(resolverTry.wait.count() / 1000);
        EXPECT_EQ(tries, c.tries) << c.servers << " servers, timeout " << c.timeout << ", attempts " << c.attempts
                                  << ", first " << c.first;
    }
}

// Takes the place of a system lookup such as if_nametoindex, with 0 for an unknown name, so the
// results do not depend on the interfaces of the machine. The interface named "7" has index 9 on
// purpose: only then can a scope of "7" show whether it was read as a name or as a number.
unsigned FakeInterfaceIndex(const char* name)
{
    // Copied to a std::string so that == compares characters; on the bare pointer it would compare
    // addresses.
    const std::string text = name;
    return text == "lo" ? 1 : text == "eth0" ? 2 : text == "7" ? 9 : 0;
}

// A link-local address tries the scope as an interface name first and as a number second; other
// addresses take a number only, so "lo" gives 0 for 2001:db8::1. A number must be all digits and
// fit 32 bits: 4294967295 is taken, 4294967296 gives 0 rather than wrapping, and "+1" and "1x"
// give 0. Zero stands for no scope.
TEST(ScopeIndex, AsGlibcReadsTheScope)
{
    const struct {
        std::string address;
        std::string scope;
        std::uint32_t index;
    } cases[] = {
        {"fe80::53", "lo", 1},
        {"fe80::53", "eth0", 2},
        {"fe80::53", "2", 2},
        {"fe80::53", "7", 9},  // a name before a number
        {"fe80::53", "nosuch0", 0},
        {"fe80::53", "", 0},
        {"fe80::53", "4294967295", 4294967295u},
        {"fe80::53", "4294967296", 0},
        {"fe80::53", "99999999999999999999999", 0},
        {"fe80::53", "+1", 0},
        {"fe80::53", "1x", 0},
        {"ff02::1", "lo", 1},       // multicast, link-local
        {"2001:db8::1", "lo", 0},   // names only for link-local addresses
        {"2001:db8::1", "3", 3},
    };
    for (const auto& c : cases) {
        NameServer server;
        server.address.family = AF_INET6;
        // ASSERT because the row means nothing without its address: whether it is link-local
        // decides if names are looked up at all.
        ASSERT_EQ(inet_pton(AF_INET6, c.address.c_str(), server.address.bytes), 1);
        server.scope = c.scope;
        EXPECT_EQ(ScopeIndex(server, FakeInterfaceIndex), c.index) << c.address << "%" << c.scope;
    }
    // An IPv4 server has no scope, so its index is 0.
    EXPECT_EQ(ScopeIndex(*ParseNameServer("127.0.0.1"), FakeInterfaceIndex), 0u);
}

}  // namespace
