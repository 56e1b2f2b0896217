/*
 * Reads and writes BER elements: a tag byte, a length, then contents. Reading takes an element off
 * the front of a view and returns its contents as a view into the same memory, so the buffer must
 * outlive both; nested elements are read by passing those contents in again. Writing appends to a
 * vector and works from the inside out, because the length precedes contents that must already be
 * complete.
 */
#include "ber.h"

#include "byte_cursor.h"

namespace ber {

bool ReadElement(Bytes& input, std::uint8_t& tag, Bytes& contents)
{
    ByteCursor cursor{input.data, input.size};
    std::uint8_t elementTag = 0, first = 0;
    if (!cursor.Byte(elementTag) || !cursor.Byte(first))
        return false;
    std::size_t length = first;
    if (first & 0x80) {
        const std::size_t lengthBytes = first & 0x7F;
        // 0x80 is the indefinite form, which LDAP does not allow.
        if (lengthBytes == 0 || lengthBytes > 4)
            return false;
        length = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) {
            std::uint8_t byte = 0;
            if (!cursor.Byte(byte))
                return false;
            length = (length << 8) | byte;
        }
    }
    const std::uint8_t* start = nullptr;
    if (!cursor.Take(length, start))
        return false;
    // Outputs change only once the whole element is known to fit, so a failed read leaves the
    // input where it was.
    tag = elementTag;
    contents = {start, length};
    input = {input.data + cursor.at, cursor.Left()};
    return true;
}

bool ReadExpected(Bytes& input, std::uint8_t expectedTag, Bytes& contents)
{
    // Reading from a copy keeps the input in place on a wrong tag, although contents may already
    // be overwritten.
    Bytes rest = input;
    std::uint8_t tag = 0;
    if (!ReadElement(rest, tag, contents) || tag != expectedTag)
        return false;
    input = rest;
    return true;
}

bool ReadInteger(Bytes contents, std::int64_t& value)
{
    if (contents.size == 0 || contents.size > 8)
        return false;
    // Starting from all ones extends the sign of a negative number: 0xFE gives -2, while 0x00 0x80
    // gives 128.
    std::uint64_t bits = contents.data[0] & 0x80 ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < contents.size; ++i)
        bits = (bits << 8) | contents.data[i];
    value = static_cast<std::int64_t>(bits);
    return true;
}

void AppendElement(std::vector<std::uint8_t>& out, std::uint8_t tag,
                   const std::vector<std::uint8_t>& contents)
{
    out.push_back(tag);
    const std::size_t length = contents.size();
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        // Counts the bytes the length needs: 300 takes two and is written as 0x82 0x01 0x2C.
        std::uint8_t lengthBytes = 0;
        for (std::size_t rest = length; rest != 0; rest >>= 8)
            ++lengthBytes;
        out.push_back(static_cast<std::uint8_t>(0x80 | lengthBytes));
        for (int shift = 8 * (lengthBytes - 1); shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    out.insert(out.end(), contents.begin(), contents.end());
}

void AppendInteger(std::vector<std::uint8_t>& out, std::uint8_t tag, std::int64_t value)
{
    // Two's complement, big endian, without redundant leading bytes.
    std::vector<std::uint8_t> bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> shift));
    std::size_t first = 0;
    // A leading byte goes only if the next one carries the same sign: 128 stays 0x00 0x80, -1
    // shrinks to 0xFF. The last byte always stays, so zero is one 0x00.
    while (first + 1 < bytes.size() &&
           ((bytes[first] == 0x00 && !(bytes[first + 1] & 0x80)) ||
            (bytes[first] == 0xFF && (bytes[first + 1] & 0x80))))
        ++first;
    AppendElement(out, tag, std::vector<std::uint8_t>(bytes.begin() + first, bytes.end()));
}

void AppendOctets(std::vector<std::uint8_t>& out, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    AppendElement(out, octetString, std::vector<std::uint8_t>(bytes, bytes + size));
}

}  // namespace ber
