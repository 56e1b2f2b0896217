// The resolver settings read from resolv.conf text and RES_OPTIONS, as glibc reads them.

#include "locator/resolver_config.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string Text(const NameServer& server)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(server.family, server.bytes, text, sizeof text);
    return std::string(text) + (server.scope.empty() ? "" : "%" + server.scope);
}

TEST(ReadResolverConfig, OptionsAsGlibcReadsThem)
{
    const struct {
        const char* what;
        std::string file;
        std::optional<std::string> resOptions;
        int timeout, attempts;
        bool useVc;
    } cases[] = {
        {"nothing", "", std::nullopt, 5, 2, false},
        {"set", "options timeout:1 attempts:3 use-vc\n", std::nullopt, 1, 3, true},
        {"the last setting wins", "options timeout:2\noptions timeout:3 timeout:4\n", std::nullopt, 4, 2, false},
        {"RES_OPTIONS over the file", "options timeout:2 attempts:4\n", std::string("timeout:7"), 7, 4, false},
        {"clamped high", "options timeout:99 attempts:9\n", std::nullopt, 30, 5, false},
        {"clamped low", "options timeout:0 attempts:0\n", std::nullopt, 1, 1, false},
        {"not a number", "options timeout:x attempts:-3\n", std::nullopt, 1, 1, false},
        {"leading digits", "options timeout:3s\n", std::nullopt, 3, 2, false},
        {"words by their start", "options use-vcx\n", std::nullopt, 5, 2, true},
        {"unknown words", "options ndots:3 rotate edns0 trust-ad bogus\n", std::nullopt, 5, 2, false},
        {"tabs and blanks", "options\ttimeout:3 \t attempts:1\n", std::nullopt, 3, 1, false},
        {"comments", "# options timeout:3\n; options use-vc\n", std::nullopt, 5, 2, false},
        {"no blank after the keyword", "optionstimeout:3\n", std::nullopt, 5, 2, false},
        {"indented: not a keyword", " options timeout:3\n", std::nullopt, 5, 2, false},
        {"no final newline", "options attempts:4", std::nullopt, 5, 4, false},
        {"CR LF lines", "options timeout:3\r\n", std::nullopt, 3, 2, false},
        {"a value after a blank, as atoi reads it", "options timeout: 3 attempts:\t4\n", std::nullopt, 3, 4, false},
        {"no value", "options timeout: attempts:\n", std::nullopt, 1, 1, false},
    };
    for (const auto& c : cases) {
        const ResolverConfig config =
            ReadResolverConfig(c.file, c.resOptions ? std::optional<std::string_view>(*c.resOptions) : std::nullopt);
        EXPECT_EQ(config.timeoutSeconds, c.timeout) << c.what;
        EXPECT_EQ(config.attempts, c.attempts) << c.what;
        EXPECT_EQ(config.useVc, c.useVc) << c.what;
    }
}

TEST(ReadResolverConfig, TheFirstThreeUsableNameservers)
{
    const struct {
        const char* what;
        std::string file;
        std::vector<std::string> servers;
    } cases[] = {
        {"no nameserver line: glibc's default", "search corp.test\n", {"127.0.0.1"}},
        {"IPv4 and IPv6", "nameserver 127.0.0.20\nnameserver ::1\n", {"127.0.0.20", "::1"}},
        {"a link-local scope", "nameserver fe80::53%lo\n", {"fe80::53%lo"}},
        {"a numeric scope", "nameserver fe80::53%1 # comment\n", {"fe80::53%1"}},
        {"inet_aton's forms", "nameserver 127.1\n", {"127.0.0.1"}},
        {"trailing words ignored", "nameserver 127.0.0.2 127.0.0.3\n", {"127.0.0.2"}},
        {"at most three", "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver 127.0.0.4\n",
         {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
        {"unusable lines do not count", "nameserver dns.corp.test\nnameserver 999.1.1.1\nnameserver\t127.0.0.9\n",
         {"127.0.0.9"}},
        {"only unusable lines", "nameserver dns.corp.test\n", {}},
        {"a keyword without a value is no nameserver line", "nameserver\n", {"127.0.0.1"}},
        {"CR LF: glibc takes no address with a CR after it", "nameserver 127.0.0.9\r\n", {}},
        {"a vertical tab after the address", "nameserver 127.0.0.9\v\nnameserver ::1\r\n", {}},
        {"a 300-byte search entry beside them", "search " + std::string(300, 'a') + " corp.test\nnameserver 127.0.0.5\n",
         {"127.0.0.5"}},
    };
    for (const auto& c : cases) {
        const ResolverConfig config = ReadResolverConfig(c.file, std::nullopt);
        std::vector<std::string> servers;
        for (const NameServer& server : config.servers)
            servers.push_back(Text(server));
        EXPECT_EQ(servers, c.servers) << c.what;
    }
}

TEST(SystemResolverConfig, AFileThatCannotBeReadGivesTheDefaults)
{
    const std::string folder = ::testing::TempDir();
    for (const std::string& path : {folder + "/no-such-resolv.conf", folder}) {
        const ResolverConfig config = SystemResolverConfig(path);
        EXPECT_EQ(config.timeoutSeconds, 5) << path;
        EXPECT_EQ(config.attempts, 2) << path;
        ASSERT_EQ(config.servers.size(), 1u) << path;
        EXPECT_EQ(Text(config.servers[0]), "127.0.0.1") << path;
    }
    const std::string file = folder + "/brelvix-resolv-" + std::to_string(getpid());
    std::ofstream(file) << "nameserver 127.0.0.7\noptions timeout:3\n";
    setenv("RES_OPTIONS", "attempts:4", 1);
    const ResolverConfig config = SystemResolverConfig(file);
    unsetenv("RES_OPTIONS");
    std::remove(file.c_str());
    EXPECT_EQ(config.timeoutSeconds, 3);
    EXPECT_EQ(config.attempts, 4);
    ASSERT_EQ(config.servers.size(), 1u);
}

}  // namespace
