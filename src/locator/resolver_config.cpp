/*
 * Turns resolv.conf text and the values of RES_OPTIONS and LOCALDOMAIN, all handed in by the
 * caller, into a ResolverConfig, then works out from it what a query would do. ReadResolverConfig
 * goes line by line and passes each value to a small parser; the parsers take views into the
 * caller's text, and what the configuration keeps is copied into strings. SearchList,
 * ResolverTries and SilentServersWait only read the finished configuration. ScopeIndex is a
 * separate step on one server: parsing stores the scope as text and leaves interfaceIndex at 0. No
 * state is kept between calls.
 */
#include "resolver_config.h"

#include "text/unicode.h"

#include <arpa/inet.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Blank or tab only: a carriage return is no separator here, so it stays part of the word it
// touches.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// glibc's MATCH: the keyword, then a blank.
bool StartsWithKeyword(std::string_view line, std::string_view keyword, std::string_view& rest)
{
    if (line.size() <= keyword.size() || line.substr(0, keyword.size()) != keyword ||
        !IsBlank(line[keyword.size()]))
        return false;
    // The rest still begins with the blank; each caller skips it in its own way.
    rest = line.substr(keyword.size());
    return true;
}

std::string_view SkipBlanks(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size() && IsBlank(text[start]))
        ++start;
    return text.substr(start);
}

// The next word of a line, as glibc cuts a nameserver's value: at a blank or a newline.
std::string_view NextWord(std::string_view& text)
{
    // The caller's view moves past the word, so a further call would give the word after it. The
    // result is empty when only blanks are left.
    text = SkipBlanks(text);
    std::size_t end = 0;
    while (end < text.size() && !IsBlank(text[end]) && text[end] != '\n')
        ++end;
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

// atoi as glibc has it, (int) strtol(text, NULL, 10): white space, one sign, the leading
// digits; a value beyond a 64-bit long stops at its limit, and the int keeps the low 32 bits
// of the long.
int Atoi(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && IsAsciiSpace(text[at]))
        ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    // The negative range reaches one further than the positive one, hence the extra 1.
    const unsigned long long limit = negative ? 1ULL + LONG_MAX : static_cast<unsigned long long>(LONG_MAX);
    unsigned long long magnitude = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        const unsigned digit = static_cast<unsigned>(text[at] - '0');
        // Tests before multiplying, so the product cannot pass the limit; once at the limit, every
        // further digit leaves it there.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    const unsigned long long value = negative ? 0 - magnitude : magnitude;
    // Twenty nines stop at LONG_MAX, whose low 32 bits are all ones, so the result is -1, which
    // SetOptions then raises to 1.
    return static_cast<int>(static_cast<std::uint32_t>(value));
}

// glibc's res_setoptions: words separated by blanks, each matched by its start, a value read
// from where its name ends. glibc keeps a timeout to at most 30 and attempts to at most 5.
// The flags are matched in glibc 2.36's order (single-request-reopen before single-request)
// and only ever set, as glibc sets them.
void SetOptions(std::string_view text, ResolverConfig& config)
{
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsBlank(text[at]))
            ++at;
        // This runs to the end of the text, not of the word. Names match by prefix, so "rotated"
        // sets rotate, and in "timeout: 3" Atoi skips the blank and reads 3; the "3" is then
        // passed over as a word of its own.
        const std::string_view word = text.substr(at);
        const auto starts = [&](std::string_view prefix) { return word.substr(0, prefix.size()) == prefix; };
        if (starts("timeout:"))
            config.timeoutSeconds = std::clamp(Atoi(word.substr(8)), 1, 30);
        else if (starts("attempts:"))
            config.attempts = std::clamp(Atoi(word.substr(9)), 1, 5);
        else if (starts("rotate"))
            config.rotate = true;
        else if (starts("single-request-reopen"))
            config.singleRequestReopen = true;
        else if (starts("single-request"))
            config.singleRequest = true;
        else if (starts("use-vc"))
            config.useVc = true;
        else if (starts("no-aaaa"))
            config.noAaaa = true;
        // Moves past the word whether or not it matched, which is what makes the loop end.
        while (at < text.size() && !IsBlank(text[at]))
            ++at;
    }
}

// glibc's splitting of a search list at blanks: the first entry runs from the start to the
// first blank (empty when the text starts with one), each later run of other bytes is one
// more.
std::vector<std::string> SplitSearchList(std::string_view text)
{
    std::vector<std::string> entries;
    std::size_t at = 0;
    while (at < text.size() && !IsBlank(text[at]))
        ++at;
    // Added even when empty: an empty text gives one empty entry, not an empty list, so SearchList
    // does not fall back to the host name.
    entries.emplace_back(text.substr(0, at));
    while (at < text.size()) {
        if (IsBlank(text[at])) {
            ++at;
            continue;
        }
        const std::size_t start = at;
        while (at < text.size() && !IsBlank(text[at]))
            ++at;
        entries.emplace_back(text.substr(start, at - start));
    }
    return entries;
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
        server.address.family = AF_INET;
        std::memcpy(server.address.bytes, &ipv4, 4);
        return server;
    }
    const std::size_t percent = address.find('%');
    // Without a '%', percent is npos and this is the whole text. "fe80::1%eth0" gives host
    // "fe80::1" and scope "eth0".
    const std::string host = address.substr(0, percent);
    if (host.empty() || inet_pton(AF_INET6, host.c_str(), server.address.bytes) != 1)
        return std::nullopt;
    server.address.family = AF_INET6;
    if (percent != std::string::npos)
        server.scope = address.substr(percent + 1);
    return server;
}

ResolverConfig ReadResolverConfig(std::string_view text, std::optional<std::string_view> resOptions,
                                  std::optional<std::string_view> localDomain)
{
    ResolverConfig config;
    if (localDomain) {  // up to a newline, as glibc takes it
        config.searchDomains = SplitSearchList(localDomain->substr(0, localDomain->find('\n')));
        config.searchFile = "environment";
        config.searchParameter = "LOCALDOMAIN";
    }
    // Set by any nameserver line, usable or not, so a file with only bad addresses ends with no
    // servers instead of the default.
    bool namesServers = false;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // The last line may lack a newline; then all the text is removed, so the loop ends.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        line = line.substr(0, line.find('\0'));  // glibc reads each line as C text
        std::string_view rest;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (StartsWithKeyword(line, "nameserver", rest)) {
            namesServers = true;
            const std::optional<NameServer> server = ParseNameServer(NextWord(rest));
            // The address is judged before the count, so a bad line after three good ones is noted
            // as "no-address", not "over-three".
            if (!server)
                config.passedOver.push_back({std::string(line), "no-address"});
            else if (config.servers.size() >= mostNameServers)
                config.passedOver.push_back({std::string(line), "over-three"});
            else
                config.servers.push_back(*server);
        } else if (StartsWithKeyword(line, "options", rest)) {
            SetOptions(rest, config);
        } else if (StartsWithKeyword(line, "domain", rest) && !localDomain) {
            if (const std::string_view domain = NextWord(rest); !domain.empty()) {
                config.searchDomains = {std::string(domain)};
                config.searchParameter = "domain";
            }
        } else if (StartsWithKeyword(line, "search", rest) && !localDomain) {
            // Leading blanks are skipped first, so the list cannot start with the empty entry
            // SplitSearchList would make of them. A line with blanks only leaves an earlier list
            // standing.
            if (const std::string_view list = SkipBlanks(rest); !list.empty()) {
                config.searchDomains = SplitSearchList(list);
                config.searchParameter = "search";
            }
        }
    }
    if (!namesServers)
        config.servers.push_back(*ParseNameServer("127.0.0.1"));
    // Must follow the file, so that its timeout and attempts win. A flag the file has set stays
    // set, as SetOptions has no way to clear one.
    if (resOptions)
        SetOptions(*resOptions, config);
    return config;
}

std::string NameServerText(const NameServer& server)
{
    return server.scope.empty() ? AddressText(server.address) : AddressText(server.address) + "%" + server.scope;
}

std::vector<std::string> SearchList(const ResolverConfig& config, std::string_view hostName)
{
    if (!config.searchDomains.empty())
        return config.searchDomains;
    const std::size_t dot = hostName.find('.');
    if (dot == std::string_view::npos)
        return {};
    // "pc.example.com" gives "example.com"; a name ending in its only dot gives one empty entry.
    return {std::string(hostName.substr(dot + 1))};
}

std::vector<ResolverTry> ResolverTries(const ResolverConfig& config, std::size_t first)
{
    const std::size_t servers = config.servers.size();
    std::vector<ResolverTry> tries;
    for (int round = 0; round < config.attempts; ++round) {
        for (std::size_t k = 0; k < servers; ++k) {
            // With three servers and first 1, each round asks 1, 2, 0. Without servers the loop
            // body never runs, so there is no division by zero.
            const std::size_t n = (first + k) % servers;
            // With a timeout of 5 and three servers, the waits are 5, 10 / 3 = 3 and 20 / 3 = 6
            // seconds, so two rounds take 28.
            long wait = static_cast<long>(config.timeoutSeconds) << n;
            if (n > 0)
                wait /= static_cast<long>(servers);
            // Whole-second division can reach 0: a timeout of 1 gives server 1 of three 2 / 3 = 0,
            // raised here to 1.
            tries.push_back({n, std::chrono::seconds(std::max(wait, 1L)), static_cast<std::size_t>(round)});
        }
    }
    return tries;
}

std::chrono::milliseconds SilentServersWait(const ResolverConfig& config)
{
    std::chrono::milliseconds total{0};
    // Starting at 0 is enough, because a wait depends on the server's place and not on its turn.
    for (const ResolverTry& resolverTry : ResolverTries(config, 0))
        total += resolverTry.wait;
    return total;
}

std::uint32_t ScopeIndex(const NameServer& server, unsigned (*interfaceIndex)(const char* name))
{
    if (server.address.family != AF_INET6 || server.scope.empty())
        return 0;
    in6_addr address;
    std::memcpy(&address, server.address.bytes, sizeof address);
    if (IN6_IS_ADDR_LINKLOCAL(&address) || IN6_IS_ADDR_MC_NODELOCAL(&address) || IN6_IS_ADDR_MC_LINKLOCAL(&address)) {
        // A name that is not found falls through to the number, so "2" can still be index 2. For
        // other addresses the name is not looked up, and "eth0" gives 0.
        if (const unsigned index = interfaceIndex(server.scope.c_str()))
            return index;
    }
    if (!std::all_of(server.scope.begin(), server.scope.end(), IsDigit))
        return 0;
    unsigned long long number = 0;
    for (const char digit : server.scope) {
        number = number * 10 + static_cast<unsigned>(digit - '0');
        // Checked after each digit, so the 64-bit number cannot overflow however long the scope
        // is; 4294967296 gives 0.
        if (number > UINT32_MAX)
            return 0;
    }
    return static_cast<std::uint32_t>(number);
}
