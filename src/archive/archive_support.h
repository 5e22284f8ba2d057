#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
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
    void reset(HANDLE other)
    {
        reset();
        handle = other;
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

enum class EntryNameProblem { None, Climbs, DeviceName, AlternateStream };

// A component that Windows opens as a device wherever it lies: CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 (also with the superscript
// digits), whatever its letter case, extension or trailing blanks.
inline bool IsDeviceName(std::wstring_view part)
{
    std::wstring_view base = part.substr(0, std::min(part.find(L'.'), part.size()));
    while (!base.empty() && base.back() == L' ')
        base.remove_suffix(1);
    auto same = [](std::wstring_view text, std::wstring_view device) {
        return text.size() == device.size()
            && CompareStringOrdinal(text.data(), static_cast<int>(text.size()), device.data(),
                                    static_cast<int>(device.size()), TRUE)
            == CSTR_EQUAL;
    };
    for (std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (same(base, device))
            return true;
    if (base.size() != 4 || !(same(base.substr(0, 3), L"COM") || same(base.substr(0, 3), L"LPT")))
        return false;
    const wchar_t digit = base[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
}

// What is wrong with an entry name for extraction below a folder: a root,
// drive or UNC prefix or a climbing component (see StaysBelow) leads
// outside; a colon anywhere else names an alternate data stream.
inline EntryNameProblem CheckEntryName(std::wstring_view name)
{
    if (name.empty() || name.front() == L'\\' || name.front() == L'/')
        return EntryNameProblem::Climbs;
    const size_t colon = name.find(L':');
    if (colon != name.npos) {
        const bool drive = colon == 1 && ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z'));
        return drive ? EntryNameProblem::Climbs : EntryNameProblem::AlternateStream;
    }
    if (!StaysBelow(name))
        return EntryNameProblem::Climbs;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(name.find_first_of(L"\\/", start), name.size());
        if (IsDeviceName(name.substr(start, end - start)))
            return EntryNameProblem::DeviceName;
        if (end == name.size())
            return EntryNameProblem::None;
        start = end + 1;
    }
}

} // namespace archive_internal
