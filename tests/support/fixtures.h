// The wire captures in tests/fixtures/samba-4.17, read as bytes.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#ifndef BRELVIX_FIXTURES
#error "BRELVIX_FIXTURES must name the fixtures folder"
#endif

using Bytes = std::vector<std::uint8_t>;

// Takes two digits per byte, so "3084" gives 0x30, 0x84. An unpaired last digit is dropped, and a
// pair with no hex digit in it makes std::stoi throw.
inline Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    // Adding to at, rather than subtracting from size(), keeps the test right for an empty string.
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

inline std::string FixturePath(const std::string& name)
{
    return std::string(BRELVIX_FIXTURES) + "/samba-4.17/" + name;
}

// Keeps the hex digits and drops everything else, so spacing and line breaks are free, but a
// letter a to f in a remark would count as data. A file that does not open gives no bytes.
inline Bytes HexFixture(const std::string& name)
{
    std::ifstream file(FixturePath(name));
    std::string hex, line;
    while (std::getline(file, line))
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex.push_back(c);
    return FromHex(hex);
}

struct Exchange {
    Bytes request;
    Bytes response;
};

// The rows of cldap-exchanges.tsv, by case name.
inline std::map<std::string, Exchange> CldapExchanges()
{
    std::map<std::string, Exchange> exchanges;
    std::ifstream file(FixturePath("cldap-exchanges.tsv"));
    std::string line;
    std::getline(file, line);  // the heading
    // A row without three fields, or with nothing after the second tab, is skipped; a repeated
    // name keeps its last row.
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name, request, response;
        if (std::getline(fields, name, '\t') && std::getline(fields, request, '\t') &&
            std::getline(fields, response, '\t'))
            exchanges[name] = {FromHex(request), FromHex(response)};
    }
    return exchanges;
}
