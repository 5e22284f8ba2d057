#include "registry_values.h"

#include "tev/std_commands.h"
#include "text.h"

#include "tev/library.h"

#include <cstdint>

namespace stdcommands {

namespace {

struct RootName {
    const wchar_t* shortName;
    const wchar_t* longName;
    HKEY key;
};

const RootName kRoots[] = {
    {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {L"HKU", L"HKEY_USERS", HKEY_USERS},
};

struct TypeName {
    const wchar_t* name;
    DWORD type;
};

const TypeName kTypes[] = {
    {L"REG_SZ", REG_SZ},       {L"REG_EXPAND_SZ", REG_EXPAND_SZ}, {L"REG_DWORD", REG_DWORD},
    {L"REG_QWORD", REG_QWORD}, {L"REG_MULTI_SZ", REG_MULTI_SZ},   {L"REG_BINARY", REG_BINARY},
};

// The terminator is stored too, as registry strings should carry it: "ab" becomes 6 bytes.
void AppendString(std::vector<BYTE>& data, const std::wstring& text)
{
    const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    data.insert(data.end(), bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
}

// Lowest byte first, as Windows stores numbers: 258 in 4 bytes becomes 02 01 00 00.
void AppendNumber(std::vector<BYTE>& data, uint64_t number, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        data.push_back(static_cast<BYTE>(number >> (8 * i)));
}

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

} // namespace

// The root always gets the short name, also when the text used the long one, so log lines and undo
// rows have one spelling.
bool ParseRegistryRoot(const std::wstring& text, RegistryRoot& root)
{
    for (const RootName& candidate : kRoots) {
        if (EqualsIgnoringCase(text, candidate.shortName) || EqualsIgnoringCase(text, candidate.longName)) {
            root = {candidate.key, candidate.shortName};
            return true;
        }
    }
    return false;
}

bool ParseScope(const std::wstring& text, RegistryRoot& root)
{
    if (EqualsIgnoringCase(text, L"machine"))
        return ParseRegistryRoot(L"HKLM", root);
    if (EqualsIgnoringCase(text, L"user"))
        return ParseRegistryRoot(L"HKCU", root);
    return false;
}

bool ParseRegistryType(const std::wstring& text, DWORD& type)
{
    for (const TypeName& candidate : kTypes) {
        if (EqualsIgnoringCase(text, candidate.name)) {
            type = candidate.type;
            return true;
        }
    }
    return false;
}

bool EncodeRegistryData(DWORD type, const std::wstring& rawValue, TEVProperty& properties, std::vector<BYTE>& data)
{
    data.clear();
    if (type == REG_MULTI_SZ) {
        const std::wstring separator = kMultiStringSeparator;
        for (size_t start = 0; start <= rawValue.size();) {
            size_t end = rawValue.find(separator, start);
            if (end == std::wstring::npos)
                end = rawValue.size();
            const std::wstring item = properties.ExpandTokens(rawValue.substr(start, end - start));
            if (!item.empty())
                AppendString(data, item);
            start = end + separator.size();
        }
        AppendString(data, L"");
        return true;
    }

    const std::wstring value = properties.ExpandTokens(rawValue);
    uint64_t number = 0;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        AppendString(data, value);
        return true;
    case REG_DWORD:
        if (!ParseNumber(value, UINT32_MAX, number))
            return false;
        AppendNumber(data, number, 4);
        return true;
    case REG_QWORD:
        if (!ParseNumber(value, UINT64_MAX, number))
            return false;
        AppendNumber(data, number, 8);
        return true;
    case REG_BINARY:
        return DecodeHex(value, data);
    default:
        return false;
    }
}

bool DecodeHex(const std::wstring& hex, std::vector<BYTE>& data)
{
    if (hex.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        data.push_back(static_cast<BYTE>(high * 16 + low));
    }
    return true;
}

std::wstring EncodeHex(const std::vector<BYTE>& data)
{
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring hex;
    for (const BYTE byte : data) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

std::wstring TrimKeyPath(const std::wstring& key)
{
    const size_t first = key.find_first_not_of(L'\\');
    if (first == std::wstring::npos)
        return {};
    return key.substr(first, key.find_last_not_of(L'\\') - first + 1);
}

// A key that cannot be opened or queried also gives false, so false does not prove that the key
// exists and is empty.
bool KeyHoldsSomething(HKEY root, const std::wstring& key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
        return false;
    DWORD subkeys = 0, values = 0;
    const LSTATUS status = RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                            nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(opened);
    return status == ERROR_SUCCESS && (subkeys != 0 || values != 0);
}

} // namespace stdcommands
