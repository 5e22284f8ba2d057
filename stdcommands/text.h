#pragma once

#include <cstdint>
#include <string>

namespace stdcommands {

std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);

// Decimal, or hexadecimal after "0x"; the whole text, at most `maximum`.
bool ParseNumber(const std::wstring& text, uint64_t maximum, uint64_t& value);

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b);

// `argument` as CommandLineToArgvW reads it back: unchanged when it holds
// no blank, tab or quote and is not empty; else in quotes, with the
// backslashes before a quote or the closing quote doubled.
std::wstring QuoteArgument(const std::wstring& argument);

// `argument` (or a script's path) for a command line that cmd.exe reads,
// so that cmd runs nothing but the script and the script's %1, %2 ... are
// the arguments: in quotes unless it is made only of letters, digits and
// #$*+-./:?@\_ (cmd's operators & | < > ^ ( ) are plain text inside
// quotes), a quote doubled, and each % written as %%cd:~,% (an empty
// substring of %cd% after a plain %), since cmd expands %NAME% even inside
// quotes. Line breaks and NUL cannot be passed: callers refuse them first.
// Expansion with ! is plain text when cmd runs with /v:off.
std::wstring QuoteForCmd(const std::wstring& argument);

// "Error N " and the system's text for the code.
std::wstring ErrorText(unsigned long code);

} // namespace stdcommands
