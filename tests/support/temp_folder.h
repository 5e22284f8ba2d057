#pragma once

#include <string>

// A fresh folder below the user's temporary folder, removed with its
// content when the test ends. Each test gets its own, so tests can run in
// parallel.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& Path() const { return path; }
    // Path() + "\" + relative
    std::wstring operator/(const std::wstring& relative) const;
    std::string Utf8(const std::wstring& relative) const;

private:
    std::wstring path;
};

bool FileExists(const std::wstring& path);
void WriteTextFile(const std::wstring& path, const std::string& content);
