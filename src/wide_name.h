#pragma once

#include "platform.h"

// Makes a NUL-terminated UTF-16 copy of ANSI text in a buffer from std::malloc, which the
// caller releases with std::free. *result is always written: null for null or empty text,
// or when the allocation fails.
void ConvertToWide(const char* text, LPWSTR* result);
