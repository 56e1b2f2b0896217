#include "wide_name.h"

#include <cstdlib>
#include <cstring>

void ConvertToWide(const char* text, LPWSTR* result)
{
    *result = nullptr;
    if (text == nullptr || text[0] == '\0')
        return;

    const std::size_t length = std::strlen(text);
    // One code unit per input byte is always enough: no ANSI code page yields more.
    *result = static_cast<LPWSTR>(std::malloc(2 * length + 2));
    if (*result == nullptr)
        return;

    MultiByteToWideChar(CP_ACP, 0, text, -1, *result, static_cast<int>(length + 1));
}
