#pragma once

#include <windows.h>

// Where Wine's own programs (its cmd.exe, say) behave otherwise than
// Windows', a test of the Windows behaviour skips under Wine.
inline bool UnderWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
