#pragma once

#include "common/strings.h"

#include <cstdio>
#include <cwchar>
#include <string>

// A message as the code that logs it formats it from one of its texts: a
// narrow format as it stands, a wide one turned into UTF-8.
template <typename... Arguments>
std::string Formatted(const char* format, Arguments... arguments)
{
    char buffer[4096];
    std::snprintf(buffer, sizeof buffer, format, arguments...);
    return buffer;
}

template <typename... Arguments>
std::string Formatted(const wchar_t* format, Arguments... arguments)
{
    wchar_t buffer[4096];
    std::swprintf(buffer, 4096, format, arguments...);
    return WideToUtf8(buffer);
}

// What a text says before its first placeholder: the start of every message
// made from it.
inline std::string Opening(const char* format)
{
    const std::string text = format;
    return text.substr(0, text.find('%'));
}

inline std::string Opening(const wchar_t* format)
{
    const std::wstring text = format;
    return WideToUtf8(text.substr(0, text.find(L'%')));
}
