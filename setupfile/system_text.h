#pragma once

// Text conversions and the system's words for an error code.

#include <windows.h>

#include <string>

inline std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    std::wstring wide(size > 0 ? size : 0, L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

inline std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string narrow(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// "Error 5 (Access denied.)"
inline std::wstring SystemErrorText(DWORD code)
{
    wchar_t* words = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    std::wstring number;
    do {
        number.insert(number.begin(), static_cast<wchar_t>(L'0' + code % 10));
        code /= 10;
    } while (code != 0);
    std::wstring text = L"Error " + number;
    if (length > 0 && words != nullptr) {
        std::wstring said(words, length);
        while (!said.empty() && (said.back() == L'\n' || said.back() == L'\r' || said.back() == L' '))
            said.pop_back();
        text += L" (" + said + L")";
    }
    if (words != nullptr)
        LocalFree(words);
    return text;
}
