// UTF-8 and UTF-16, the two forms text takes in this tool, in both directions, and the rule
// for what may be shown to an administrator. Depends on nothing but the standard library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

constexpr char32_t replacementCharacter = 0xFFFD;

// Decodes one UTF-8 sequence at text[0..size), size > 0; returns the bytes it takes and
// sets codePoint, or U+FFFD for a maximal ill-formed subpart (as Unicode and Windows count).
std::size_t DecodeUtf8(const unsigned char* text, std::size_t size, char32_t& codePoint);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void AppendUtf8(std::string& text, char32_t codePoint);

// Writes the UTF-16 form of a code point (at most U+10FFFF) to units; returns 1 or 2.
std::size_t EncodeUtf16(char32_t codePoint, char16_t units[2]);

// The UTF-8 form of NUL-terminated UTF-16 text; empty for an unpaired surrogate.
std::optional<std::string> Utf8FromUtf16(const char16_t* text);

// The byte with an ASCII capital letter made small; every other byte as it is.
char LowerAscii(char c);

// Whether two texts are equal with ASCII letters compared in either case; every other byte
// must match.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Whether the byte is white space as C's isspace has it in the "C" locale (space, \t, \n, \v,
// \f, \r), the white space of configuration files.
bool IsAsciiSpace(char c);

// The text without the white space at either end.
std::string_view TrimmedAsciiSpace(std::string_view text);

// How many characters well-formed UTF-8 text holds, or -1 when it is not well formed or holds
// a character unfit to print: a C0 or C1 control, DEL, or U+FFFD.
long DisplayableLength(std::string_view text);
