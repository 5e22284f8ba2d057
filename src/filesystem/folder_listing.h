#pragma once

#include "tev/handles.h"
#include "tev/path.h"

#include <windows.h>

#include <cwchar>
#include <string>

// The entries of a folder, without "." and "..". It never enters what it
// lists: a caller that walks a tree decides, with EntryIsLink, not to
// follow a junction or symbolic link.
class FolderListing {
public:
    // `pattern` is a folder followed by "\*" or another wildcard.
    explicit FolderListing(const std::wstring& pattern)
        : find(tev::OwnFindHandle(FindFirstFileW(pattern.c_str(), &entry)))
    {
        listed = static_cast<bool>(find);
        SkipDots();
    }
    explicit FolderListing(const FileSystemPath& folder) : FolderListing(Pattern(folder)) {}
    // The caller's last error outlives the listing it may have reported on.
    ~FolderListing() { Close(); }
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool IsOpen() const { return static_cast<bool>(find); }
    bool HasEntry() const { return listed; }
    const WIN32_FIND_DATAW& Entry() const { return entry; }
    bool EntryIsFolder() const { return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    // A junction or symbolic link: what lies behind it belongs elsewhere, and
    // may even hold the folder that holds the link.
    bool EntryIsLink() const { return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

    void Next()
    {
        listed = FindNextFileW(find.get(), &entry) != FALSE;
        SkipDots();
    }

    void Close()
    {
        const DWORD error = GetLastError();
        find.reset();
        listed = false;
        SetLastError(error);
    }

private:
    static std::wstring Pattern(const FileSystemPath& folder)
    {
        FileSystemPath pattern = folder;
        pattern.Append(L"*");
        return pattern.GetPath();
    }

    void SkipDots()
    {
        while (listed && (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0))
            listed = FindNextFileW(find.get(), &entry) != FALSE;
    }

    WIN32_FIND_DATAW entry = {};
    tev::FindHandle find;
    bool listed = false;
};
