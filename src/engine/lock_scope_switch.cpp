#include "engine/test_switches.h"

#if defined(TEV_TEST_SWITCHES)

#include <windows.h>

std::optional<std::wstring> TestLockScopeSwitch()
{
    const wchar_t* const name = L"TEV_TESTS_PRIVATE_LOCK_SCOPE";
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0)
        return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
    value.resize(length < needed ? length : 0);
    return value;
}

#else

std::optional<std::wstring> TestLockScopeSwitch()
{
    return std::nullopt;
}

#endif
