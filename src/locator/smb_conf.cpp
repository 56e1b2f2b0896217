#include "smb_conf.h"

#include "text/unicode.h"

namespace smb_conf {
namespace {

std::string WithoutSpace(std::string_view text)
{
    std::string kept;
    for (char c : text)
        if (!IsAsciiSpace(c))
            kept.push_back(c);
    return kept;
}

// Takes the next line off text, without its newline; ended tells whether one followed.
std::string_view NextLine(std::string_view& text, bool& ended)
{
    const std::size_t newline = text.find('\n');
    ended = newline != std::string_view::npos;
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(ended ? newline + 1 : text.size());
    return line;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b)
{
    return EqualsIgnoringAsciiCase(WithoutSpace(a), WithoutSpace(b));
}

std::vector<std::string> GlobalValues(std::string_view smbConf, std::string_view name)
{
    std::vector<std::string> values;
    bool global = true;  // parameters before the first section are global ones
    while (!smbConf.empty()) {
        bool ended = false;
        std::string line(NextLine(smbConf, ended));
        const std::string_view start = TrimmedAsciiSpace(line);
        if (start.empty() || start.front() == ';' || start.front() == '#')
            continue;  // a comment ends at its own line, backslash or not
        for (;;) {
            while (!line.empty() && IsAsciiSpace(line.back()))
                line.pop_back();
            if (!ended || line.empty() || line.back() != '\\')
                break;
            line.pop_back();
            line += NextLine(smbConf, ended);
        }
        const std::string_view logical = TrimmedAsciiSpace(line);
        if (logical.empty())
            continue;  // a lone '\' joined to an empty line, say
        if (logical.front() == '[') {
            const std::size_t close = logical.find(']');
            if (close == std::string_view::npos || close == 1)
                return {};
            const std::string_view section = logical.substr(1, close - 1);
            global = SameName(section, "global") || SameName(section, "globals");
            continue;
        }
        const std::size_t equals = logical.find('=');
        if (equals == std::string_view::npos)
            continue;  // Samba passes over such a line
        const std::string_view parameter = TrimmedAsciiSpace(logical.substr(0, equals));
        if (parameter.empty())
            return {};
        if (global && SameName(parameter, name))
            values.emplace_back(TrimmedAsciiSpace(logical.substr(equals + 1)));
    }
    return values;
}

}  // namespace smb_conf
