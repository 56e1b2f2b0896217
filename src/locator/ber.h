// The subset of BER that LDAP messages use: one-byte tags, definite lengths (short form,
// or long form with up to four length bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ber {

constexpr std::uint8_t boolean = 0x01;
constexpr std::uint8_t integer = 0x02;
constexpr std::uint8_t octetString = 0x04;
constexpr std::uint8_t enumerated = 0x0a;
constexpr std::uint8_t sequence = 0x30;
constexpr std::uint8_t set = 0x31;

// A view of bytes inside a received datagram.
struct Bytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Takes one element off the front of input. False, input unchanged, when the bytes there
// are not a whole element.
bool ReadElement(Bytes& input, std::uint8_t& tag, Bytes& contents);

// Takes one element with the expected tag off the front of input.
bool ReadExpected(Bytes& input, std::uint8_t expectedTag, Bytes& contents);

// The value of an INTEGER's contents, when it fits in 64 bits.
bool ReadInteger(Bytes contents, std::int64_t& value);

// Appends an element with the shortest length form.
void AppendElement(std::vector<std::uint8_t>& out, std::uint8_t tag,
                   const std::vector<std::uint8_t>& contents);
void AppendInteger(std::vector<std::uint8_t>& out, std::uint8_t tag, std::int64_t value);
void AppendOctets(std::vector<std::uint8_t>& out, const void* data, std::size_t size);

}  // namespace ber
