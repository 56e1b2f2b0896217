#include "resolver_config.h"

#include "config_file.h"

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

std::string_view NextWord(std::string_view& text)
{
    std::size_t start = 0;
    while (start < text.size() && (IsBlank(text[start]) || text[start] == '\n' || text[start] == '\r'))
        ++start;
    std::size_t end = start;
    while (end < text.size() && !IsBlank(text[end]) && text[end] != '\n' && text[end] != '\r')
        ++end;
    const std::string_view word = text.substr(start, end - start);
    text.remove_prefix(end);
    return word;
}

// atoi, as glibc applies it to an option's value: leading digits, 0 without any.
int LeadingNumber(std::string_view text)
{
    long value = 0;
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative || (!text.empty() && text[0] == '+'))
        ++at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = std::min(value * 10 + (text[at] - '0'), 1L << 20);
    return static_cast<int>(negative ? -value : value);
}

void SetOptions(std::string_view words, ResolverConfig& config)
{
    for (std::string_view word = NextWord(words); !word.empty(); word = NextWord(words)) {
        const auto starts = [&](std::string_view prefix) { return word.substr(0, prefix.size()) == prefix; };
        if (starts("timeout:"))
            config.timeoutSeconds = std::clamp(LeadingNumber(word.substr(8)), 1, 30);
        else if (starts("attempts:"))
            config.attempts = std::clamp(LeadingNumber(word.substr(9)), 1, 5);
        else if (starts("use-vc"))
            config.useVc = true;
    }
}

}  // namespace

std::optional<NameServer> ParseNameServer(std::string_view value)
{
    const std::string address(value);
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
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        std::string_view rest;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (StartsWithKeyword(line, "nameserver", rest)) {
            config.namesServers = true;
            if (config.servers.size() >= mostNameServers)
                continue;
            if (const auto server = ParseNameServer(NextWord(rest)))
                config.servers.push_back(*server);
        } else if (StartsWithKeyword(line, "options", rest)) {
            SetOptions(rest, config);
        }
    }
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
