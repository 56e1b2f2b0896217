// The sssd.conf reader and the merge of conf.d, on any text. The input is sssd.conf, then,
// after each NUL byte, a snippet: a byte that picks its mode and owner ('0': 0600, root's),
// its name up to the end of the line, then its text.
#include "locator/sssd_conf.h"
#include "support/config_files.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view input = text;
    MemoryConfigFiles files;
    files.File(sssd_conf::path, std::string(input.substr(0, input.find('\0'))));
    while (input.find('\0') != std::string_view::npos) {
        input.remove_prefix(input.find('\0') + 1);
        const std::string_view part = input.substr(0, input.find('\0'));
        if (part.empty())
            continue;
        const unsigned char pick = static_cast<unsigned char>(part.front());
        const unsigned modes[] = {0600, 0400, 0700, 0644, 0640, 0200};
        const std::size_t newline = part.find('\n');
        const std::string name(part.substr(1, newline == std::string_view::npos ? part.size() : newline - 1));
        const std::string_view snippet = newline == std::string_view::npos ? "" : part.substr(newline + 1);
        files.File(std::string(sssd_conf::snippetFolder) + "/" + name, std::string(snippet),
                   modes[pick % 6], pick & 0x80 ? 1000 : 0, pick & 0x40 ? 1000 : 0);
    }
    const auto settings = sssd_conf::Configuration(files);
    const auto domain = settings ? sssd_conf::Domain(*settings) : std::nullopt;
    if (domain && (domain->empty() || text.find(*domain) == std::string_view::npos))
        __builtin_trap();  // a name the texts hold, never an empty one
    return 0;
}
