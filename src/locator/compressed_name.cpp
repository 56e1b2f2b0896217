/*
 * Walks a name label by label on a copy of the cursor, jumping at each pointer, and moves the
 * caller's cursor only once the whole name has been read.
 */
#include "compressed_name.h"

#include <cstdint>
#include <optional>

bool ReadCompressedName(ByteCursor& cursor, std::size_t mostWireBytes,
                        std::vector<std::string_view>& labels)
{
    labels.clear();
    ByteCursor reading = cursor;
    std::size_t runStart = reading.at;
    std::optional<std::size_t> nameEnd;  // set by the first pointer, which ends the name's bytes
    std::size_t wireBytes = 1;           // the root's zero byte
    for (;;) {
        std::uint8_t length = 0;
        if (!reading.Byte(length))
            return false;
        if (length == 0)
            break;
        if ((length & 0xC0) == 0xC0) {
            std::uint8_t low = 0;
            if (!reading.Byte(low))
                return false;
            // The low 14 bits of the pair: 0xC1 0x0C leads to offset 268.
            const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | low;
            // From a run that starts at 40, a pointer may lead to 39 but not to 40, even when the
            // pointer itself stands at 50.
            if (target >= runStart)
                return false;
            if (!nameEnd)
                nameEnd = reading.at;
            reading.at = runStart = target;
            continue;
        }
        if ((length & 0xC0) != 0)
            return false;
        const std::uint8_t* bytes = nullptr;
        wireBytes += 1 + length;
        if (wireBytes > mostWireBytes || !reading.Take(length, bytes))
            return false;
        labels.emplace_back(reinterpret_cast<const char*>(bytes), length);
    }
    cursor.at = nameEnd.value_or(reading.at);
    return true;
}
