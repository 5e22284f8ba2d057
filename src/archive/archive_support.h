#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

// Pieces both zip handlers share; not part of the engine's interface.
namespace archive_internal {

inline constexpr DWORD kChunkSize = 65536;
// What the handlers' fixed buffers hold, terminator not counted.
inline constexpr size_t kMaxPathLength = MAX_PATH - 1;  // UTF-16 units
inline constexpr size_t kMaxNameBytes = MAX_PATH - 1;   // UTF-8 bytes of an entry name

// Keeps the thread's last error across clean-up, so that closing after a
// failure does not hide its cause from the caller who reports it.
class LastErrorKept {
public:
    LastErrorKept() : error(GetLastError()) {}
    ~LastErrorKept() { SetLastError(error); }
    LastErrorKept(const LastErrorKept&) = delete;
    LastErrorKept& operator=(const LastErrorKept&) = delete;

private:
    DWORD error;
};

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle(handle) {}
    ~FileHandle() { reset(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool valid() const { return handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle; }
    void reset()
    {
        if (!valid())
            return;
        LastErrorKept kept;
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle;
};

// Compared as the file system compares names, without regard to case.
inline bool StartsWithFolder(std::wstring_view path, std::wstring_view folder)
{
    if (folder.empty() || path.size() < folder.size())
        return false;
    const int length = static_cast<int>(folder.size());
    return CompareStringOrdinal(path.data(), length, folder.data(), length, TRUE) == CSTR_EQUAL;
}

// True when `name`, joined to a folder, names something below that folder:
// no root, drive, stream or UNC prefix, and no component that climbs. A
// component of dots and blanks only, with two dots or more, counts as
// climbing: Windows trims trailing dots and blanks and could make it "..".
inline bool StaysBelow(std::wstring_view name)
{
    if (name.empty() || name.front() == L'\\' || name.front() == L'/' || name.find(L':') != name.npos)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(name.find_first_of(L"\\/", start), name.size());
        const std::wstring_view part = name.substr(start, end - start);
        const size_t dots = static_cast<size_t>(std::count(part.begin(), part.end(), L'.'));
        if (dots >= 2 && part.find_first_not_of(L". ") == part.npos)
            return false;
        if (end == name.size())
            return true;
        start = end + 1;
    }
}

} // namespace archive_internal
