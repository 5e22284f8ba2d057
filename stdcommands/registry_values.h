#pragma once

#include <windows.h>

#include <string>
#include <vector>

class TEVProperty;

namespace stdcommands {

struct RegistryRoot {
    HKEY key = nullptr;
    const wchar_t* name = nullptr;  // the short name undo rows carry
};

// One of "HKLM", "HKCU", "HKCR", "HKU" or a long name, in any letter case.
bool ParseRegistryRoot(const std::wstring& text, RegistryRoot& root);
// "machine" (HKLM) or "user" (HKCU), in any letter case.
bool ParseScope(const std::wstring& text, RegistryRoot& root);
// "REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_QWORD", "REG_MULTI_SZ", "REG_BINARY".
bool ParseRegistryType(const std::wstring& text, DWORD& type);
// The data of `rawValue` as `type` stores it. Tokens are expanded here, each
// string of a REG_MULTI_SZ on its own; expansion may throw std::runtime_error.
bool EncodeRegistryData(DWORD type, const std::wstring& rawValue, TEVProperty& properties,
                        std::vector<BYTE>& data);

// Bytes as pairs of hexadecimal digits ("0aff10"), appended to `data`; false
// for an odd count or another character. EncodeHex writes them in lower case.
bool DecodeHex(const std::wstring& hex, std::vector<BYTE>& data);
std::wstring EncodeHex(const std::vector<BYTE>& data);

// A key path without separators at either end.
std::wstring TrimKeyPath(const std::wstring& key);

// True when the key exists and holds a value or a subkey.
bool KeyHoldsSomething(HKEY root, const std::wstring& key);

} // namespace stdcommands
