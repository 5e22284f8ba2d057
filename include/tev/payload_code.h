#pragma once

// A payload code becomes a file and folder name (the asset folder
// "veltoTemp\<code>", the uninstall database "<code>.db", the cache), so it
// must be one name and nothing else: no separators, nothing Windows would
// read as a path, a device or a different name. Shared by the engine and
// tevhost, which checks the codes of its command line before any call.

#include <cwchar>
#include <string>

inline constexpr size_t kMaxPayloadCodeLength = 200;

// Why `code` cannot be a payload code; empty when it can.
inline std::string PayloadCodeFault(const std::wstring& code)
{
    if (code.empty())
        return "it is empty";
    if (code.size() > kMaxPayloadCodeLength)
        return "it is longer than 200 characters";
    for (wchar_t c : code) {
        if (c < 0x20 || c == 0x7f)
            return "it holds a control character";
        if (std::wcschr(L"\\/:*?\"<>|", c) != nullptr)
            return std::string("it holds the character ") + static_cast<char>(c);
    }
    if (code == L"." || code == L"..")
        return "it names a folder ('.' or '..'), not a payload";
    if (code.back() == L'.' || code.back() == L' ')
        return "it ends with a dot or a blank";

    // Windows opens a device for these names, with any extension.
    std::wstring stem = code.substr(0, code.find(L'.'));
    while (!stem.empty() && stem.back() == L' ')
        stem.pop_back();
    for (wchar_t& c : stem) {
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    static const wchar_t* const devices[] = {L"CON", L"PRN", L"AUX", L"NUL"};
    bool device = false;
    for (const wchar_t* name : devices)
        device = device || stem == name;
    if (stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0) && stem[3] >= L'1'
        && stem[3] <= L'9')
        device = true;
    if (device)
        return "it is the name of a device";
    return {};
}
