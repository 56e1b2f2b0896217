#pragma once

#include "platform.h"

#include <string>

// What the wide console stream can show of a UTF-16 name: its one-byte stream writes
// U+0001..U+00FF as that byte and fails on anything above, which would leave the stream
// failed for the rest of the run. Such characters become "?" (a surrogate pair is one
// character, so one "?").
std::wstring ConsoleText(LPCWSTR name);
