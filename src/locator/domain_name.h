// The domain a caller asks for, checked and put in the form the locator sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The name without one final dot, when it can be a DNS domain name: labels of 1 to 63
// bytes, at most 253 bytes in all, no control character, no U+FFFD (what an unconvertible
// byte of the command line became) and no backslash, which DNS libraries read as an escape.
// Empty otherwise.
std::optional<std::string> CheckedDomainName(const std::string& name);

// Whether two domain names are the same: ASCII letters compared in either case, one final dot
// of either ignored; every other byte must match.
bool SameDomainName(std::string_view a, std::string_view b);
