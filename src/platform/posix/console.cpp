// Console-like text channels on the standard streams, installed before main runs:
// narrow and wide standard output each with a buffer of its own on the one descriptor,
// standard error unbuffered in effect, every LF written as CR LF, and the wide stream
// writing one byte per character as the Windows console's does.

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iostream>
#include <streambuf>
#include <unistd.h>

namespace {

bool WriteAll(int descriptor, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Holds characters until the stream flushes, then writes them as bytes with LF as CR LF.
// Once a write fails, the channel reports failure, and the stream stays failed.
template <typename Char>
class TextChannel : public std::basic_streambuf<Char> {
public:
    explicit TextChannel(int descriptor) : descriptor_(descriptor)
    {
        this->setp(pending_, pending_ + capacity);
    }

protected:
    using Traits = typename std::basic_streambuf<Char>::traits_type;

    typename Traits::int_type overflow(typename Traits::int_type c) override
    {
        if (Flush() != 0)
            return Traits::eof();
        if (!Traits::eq_int_type(c, Traits::eof()))
            this->sputc(Traits::to_char_type(c));
        return Traits::not_eof(c);
    }

    int sync() override { return Flush(); }

private:
    static constexpr std::size_t capacity = 512;

    int Flush()
    {
        char bytes[2 * capacity];
        std::size_t size = 0;
        bool representable = true;
        for (const Char* c = this->pbase(); c != this->pptr(); ++c) {
            const auto value = static_cast<unsigned long>(Traits::to_int_type(*c));
            if (value > 0xFF)
                representable = false;  // the one-byte wide console cannot show it
            if (value == '\n')
                bytes[size++] = '\r';
            bytes[size++] = static_cast<char>(value);
        }
        this->setp(pending_, pending_ + capacity);
        return representable && WriteAll(descriptor_, bytes, size) ? 0 : -1;
    }

    int descriptor_;
    Char pending_[capacity];
};

bool InstallTextChannels()
{
    // A closed reader makes writes fail, as on Windows, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Never deleted: the standard streams are flushed during exit, after static objects
    // of this file would have been destroyed.
    auto* narrowOut = new TextChannel<char>(STDOUT_FILENO);
    auto* wideOut = new TextChannel<wchar_t>(STDOUT_FILENO);
    auto* errorOut = new TextChannel<char>(STDERR_FILENO);
    std::cout.rdbuf(narrowOut);
    std::wcout.rdbuf(wideOut);
    std::cerr.rdbuf(errorOut);
    std::clog.rdbuf(errorOut);
    // The streams keep their standard flags: cerr unit-buffered and tied to cout. The
    // driver makes cout and wcout unit-buffered too, on every platform.
    return true;
}

[[maybe_unused]] const bool textChannelsInstalled = InstallTextChannels();

}  // namespace
