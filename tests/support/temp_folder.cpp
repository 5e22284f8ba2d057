/*
 * Creates a uniquely named folder for a test, builds paths below it and removes it again, together
 * with small file helpers.
 */
#include "support/temp_folder.h"

#include "common/strings.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

TempFolder::TempFolder()
{
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW returns the needed size when the buffer is too small, so a larger value means
    // temp holds no path.
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("no temporary folder");
    static unsigned counter = 0;
    for (;;) {
        // The process id separates parallel processes, and the counter separates folders made
        // within one clock tick.
        path = std::wstring(temp) + L"tevtest-" + std::to_wstring(GetCurrentProcessId()) + L"-"
            + std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(++counter);
        if (CreateDirectoryW(path.c_str(), nullptr))
            return;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("cannot create a temporary folder");
    }
}

TempFolder::~TempFolder()
{
    // Read-only files would otherwise survive the removal.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ignored))
        SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    // The error code overload lets a file that is still open leave the folder behind instead of
    // throwing from the destructor.
    std::filesystem::remove_all(std::filesystem::path(path), ignored);
}

std::wstring TempFolder::operator/(const std::wstring& relative) const
{
    return path + L"\\" + relative;
}

std::string TempFolder::Utf8(const std::wstring& relative) const
{
    return WideToUtf8(*this / relative);
}

bool FileExists(const std::wstring& path)
{
    // A folder counts as existing too.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteTextFile(const std::wstring& path, const std::string& content)
{
    // Binary mode keeps \n from becoming \r\n, and the content of an existing file is replaced.
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + WideToUtf8(path));
}
