// A read position in received bytes whose every fetch checks its own bounds: a read past
// the end fails by itself and leaves the position where it was.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteCursor {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;

    std::size_t Left() const { return size - at; }

    // The byte at any offset, without moving.
    bool Peek(std::size_t offset, std::uint8_t& value) const
    {
        if (offset >= size)
            return false;
        value = data[offset];
        return true;
    }
    bool Byte(std::uint8_t& value)
    {
        if (!Peek(at, value))
            return false;
        ++at;
        return true;
    }
    // count bytes from here: start points at them.
    bool Take(std::size_t count, const std::uint8_t*& start)
    {
        if (Left() < count)
            return false;
        start = data + at;
        at += count;
        return true;
    }
    bool U16Be(std::uint16_t& value)  // network order, as DNS and NetBIOS send
    {
        const std::uint8_t* bytes = nullptr;
        if (!Take(2, bytes))
            return false;
        value = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
        return true;
    }
    bool U16Le(std::uint16_t& value)
    {
        const std::uint8_t* bytes = nullptr;
        if (!Take(2, bytes))
            return false;
        value = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
        return true;
    }
    bool U32Le(std::uint32_t& value)
    {
        const std::uint8_t* bytes = nullptr;
        if (!Take(4, bytes))
            return false;
        value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
        return true;
    }
};
