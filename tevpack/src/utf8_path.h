#pragma once

#include <filesystem>
#include <string>

namespace tevpack {

// Texts are UTF-8 everywhere in tevpack; paths convert through these, so
// that names outside ASCII survive on Windows too, where a narrow path
// would go through the ANSI code page.
inline std::filesystem::path PathFromUtf8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::string GenericUtf8(const std::filesystem::path& path)
{
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

} // namespace tevpack
