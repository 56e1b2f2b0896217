#include "resolver_config.h"

#include "config_file.h"
#include "text/unicode.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// glibc's MATCH: the keyword, then a blank.
bool StartsWithKeyword(std::string_view line, std::string_view keyword, std::string_view& rest)
{
    if (line.size() <= keyword.size() || line.substr(0, keyword.size()) != keyword ||
        !IsBlank(line[keyword.size()]))
        return false;
    rest = line.substr(keyword.size());
    return true;
}

// The next word of a line, as glibc cuts a nameserver's value: at a blank or a newline.
std::string_view NextWord(std::string_view& text)
{
    std::size_t start = 0;
    while (start < text.size() && IsBlank(text[start]))
        ++start;
    std::size_t end = start;
    while (end < text.size() && !IsBlank(text[end]) && text[end] != '\n')
        ++end;
    const std::string_view word = text.substr(start, end - start);
    text.remove_prefix(end);
    return word;
}

// atoi, as glibc applies it to the rest of the line after an option's name: white space
// skipped, one sign, leading digits; 0 without any.
int LeadingNumber(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && IsAsciiSpace(text[at]))
        ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = std::min(value * 10 + (text[at] - '0'), 1L << 20);
    return static_cast<int>(negative ? -value : value);
}

// glibc's res_setoptions: words separated by blanks, each matched by its start, a value read
// from where its name ends.
void SetOptions(std::string_view text, ResolverConfig& config)
{
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsBlank(text[at]))
            ++at;
        const std::string_view word = text.substr(at);
        const auto starts = [&](std::string_view prefix) { return word.substr(0, prefix.size()) == prefix; };
        if (starts("timeout:"))
            config.timeoutSeconds = std::clamp(LeadingNumber(word.substr(8)), 1, 30);
        else if (starts("attempts:"))
            config.attempts = std::clamp(LeadingNumber(word.substr(9)), 1, 5);
        else if (starts("use-vc"))
            config.useVc = true;
        while (at < text.size() && !IsBlank(text[at]))
            ++at;
    }
}

}  // namespace

std::optional<NameServer> ParseNameServer(std::string_view value)
{
    const std::string address(value);
    if (std::any_of(address.begin(), address.end(), IsAsciiSpace))
        return std::nullopt;  // glibc takes the address exactly, with nothing after it
    NameServer server;
    in_addr ipv4{};
    if (!address.empty() && inet_aton(address.c_str(), &ipv4) != 0) {
        server.family = AF_INET;
        std::memcpy(server.bytes, &ipv4, 4);
        return server;
    }
    const std::size_t percent = address.find('%');
    const std::string host = address.substr(0, percent);
    if (host.empty() || inet_pton(AF_INET6, host.c_str(), server.bytes) != 1)
        return std::nullopt;
    server.family = AF_INET6;
    if (percent != std::string::npos)
        server.scope = address.substr(percent + 1);
    return server;
}

ResolverConfig ReadResolverConfig(std::string_view text, std::optional<std::string_view> resOptions)
{
    ResolverConfig config;
    bool namesServers = false;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        std::string_view rest;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (StartsWithKeyword(line, "nameserver", rest)) {
            namesServers = true;
            if (config.servers.size() >= mostNameServers)
                continue;
            if (const auto server = ParseNameServer(NextWord(rest)))
                config.servers.push_back(*server);
        } else if (StartsWithKeyword(line, "options", rest)) {
            SetOptions(rest, config);
        }
    }
    if (!namesServers)
        config.servers.push_back(*ParseNameServer("127.0.0.1"));
    if (resOptions)
        SetOptions(*resOptions, config);
    return config;
}

ResolverConfig SystemResolverConfig(const std::string& path)
{
    const std::string text = ReadConfigFile(path).value_or("");
    const char* options = std::getenv("RES_OPTIONS");
    return ReadResolverConfig(text, options != nullptr ? std::optional<std::string_view>(options) : std::nullopt);
}
