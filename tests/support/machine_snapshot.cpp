#include "support/machine_snapshot.h"

#include "common/strings.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string Hex(const BYTE* data, DWORD size)
{
    std::string text;
    char pair[3];
    for (DWORD i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        text += pair;
    }
    return text;
}

} // namespace

std::string ReadFileBytes(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every folder and file below `root` with its attributes and last write
// time (and the bytes of a file), relative to root.
void SnapshotFiles(const std::wstring& root, const std::wstring& relative, MachineSnapshot& into)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((root + relative + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = relative + L"\\" + name;
        const ULONGLONG written = (ULONGLONG(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
        std::string description = "attributes " + std::to_string(data.dwFileAttributes & ~FILE_ATTRIBUTE_ARCHIVE);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            into[WideToUtf8(path) + "\\"] = description;
            SnapshotFiles(root, path, into);
        } else {
            into[WideToUtf8(path)] = description + " written " + std::to_string(written) + " bytes "
                + ReadFileBytes(root + path);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

void SnapshotKey(HKEY parent, const std::wstring& name, const std::string& shown,
                 MachineSnapshot& into)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    into["HKCU\\" + shown + "\\"] = "key";
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[256];
        DWORD nameLength = 256, type = 0;
        BYTE data[1024];
        DWORD size = sizeof data;
        if (RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        into["HKCU\\" + shown + "\\" + WideToUtf8(valueName)] = "type " + std::to_string(type) + " " + Hex(data, size);
    }
    for (DWORD index = 0;; ++index) {
        wchar_t subkey[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, index, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        SnapshotKey(key, subkey, shown + "\\" + WideToUtf8(subkey), into);
    }
    RegCloseKey(key);
}
