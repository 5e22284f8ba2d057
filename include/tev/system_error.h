#pragma once

// The one text every part of TEV gives a system error code:
// "Error 5 Access is denied." The number always comes first, so that a
// reader, a script or a test can rely on it whatever language the system's
// words are in. Header-only: the setup file, which runs before any engine is
// there, uses it too.

#include "tev/handles.h"

#include <windows.h>

#include <string>

namespace tev {

// "Error N " and the system's words without the line break they end with;
// no words for 0, which would call a failure a success.
inline std::wstring SystemErrorText(unsigned long code)
{
    std::wstring text = L"Error " + std::to_wstring(code) + L" ";
    if (code == ERROR_SUCCESS)
        return text;
    wchar_t* raw = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    const LocalMemory<wchar_t> words(raw);
    if (length == 0 || !words)
        return text;
    std::wstring said(words.get(), length);
    while (!said.empty() && (said.back() == L'\n' || said.back() == L'\r' || said.back() == L' '))
        said.pop_back();
    return text + said;
}

} // namespace tev
