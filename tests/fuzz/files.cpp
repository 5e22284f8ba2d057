/*
 * Reads, writes, lists, hashes and deletes files directly through the Windows API, with paths in
 * UTF-16 and listings in UTF-8. Tree walks a folder through the recursive List, which reads and
 * hashes the files it meets, and sorts the lines so that two listings can be compared. DeleteTree
 * uses the same enumeration of entries, and neither goes into links. Handles belong to unique_ptr
 * types, which close them on early returns too.
 */
#include "files.h"

#include <windows.h>

#include <algorithm>
#include <memory>

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

// Search handles have to be closed by FindClose and not by CloseHandle, hence a second deleter.
struct FindCloser {
    void operator()(HANDLE handle) const { FindClose(handle); }
};
using FindHandle = std::unique_ptr<void, FindCloser>;

FileHandle Open(const std::wstring& path, DWORD access, DWORD disposition)
{
    // The sharing flags let other handles read, write, rename or delete the file while this one is
    // open.
    HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null. Turning it into null
    // lets callers test the pointer and keeps the deleter from closing it.
    return FileHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Calls visit for each entry but . and .., which would send the recursive callers back into the
// same folder or up to its parent. A folder that cannot be searched leads to no calls.
template <typename Visit>
void ForEachEntry(const std::wstring& folder, Visit visit)
{
    WIN32_FIND_DATAW found;
    FindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (find.get() == INVALID_HANDLE_VALUE) {
        // Gives up the invalid value, so that FindClose is not called on it.
        find.release();
        return;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            visit(name, found);
    } while (FindNextFileW(find.get(), &found));
}

void List(const std::wstring& folder, const std::wstring& relative, std::vector<std::string>& out)
{
    ForEachEntry(folder, [&](const std::wstring& name, const WIN32_FIND_DATAW& found) {
        const std::wstring path = folder + L"\\" + name;
        const std::wstring rel = relative.empty() ? name : relative + L"\\" + name;
        // Tested before the folder attribute, because a link to a folder carries both, and
        // following it could leave the tree or run in a circle.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            out.push_back(Narrow(rel) + "@link");
        } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            out.push_back(Narrow(rel) + "\\");
            List(path, rel, out);
        } else {
            std::string bytes;
            const bool read = ReadBytes(path, bytes);
            // A file that could not be opened is listed with size 0 and ? as its hash, since
            // ReadBytes clears the buffer first.
            out.push_back(Narrow(rel) + "|" + std::to_string(bytes.size()) + "|" + (read ? Hash(bytes) : "?"));
        }
    });
}

} // namespace

// The first call only measures and the second converts. The length is passed explicitly, so zeros
// inside the text survive and no terminator is added. An empty text returns early because the API
// treats a length of 0 as an error.
std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string Narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string narrow(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                        nullptr);
    return narrow;
}

bool ReadBytes(const std::wstring& path, std::string& bytes)
{
    bytes.clear();
    FileHandle file = Open(path, GENERIC_READ, OPEN_EXISTING);
    if (!file)
        return false;
    char buffer[65536];
    DWORD read = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, which ends the loop.
    while (ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
        bytes.append(buffer, read);
    return true;
}

bool WriteBytes(const std::wstring& path, const std::string& bytes)
{
    // CREATE_ALWAYS empties an existing file, so empty content needs no write at all. A write that
    // stores fewer bytes than asked counts as failure.
    FileHandle file = Open(path, GENERIC_WRITE, CREATE_ALWAYS);
    DWORD written = 0;
    return file
        && (bytes.empty()
            || (WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
                && written == bytes.size()));
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void DeleteTree(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    // A read-only file cannot be deleted, so that attribute is cleared first.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL | (attributes & FILE_ATTRIBUTE_DIRECTORY));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    // Going into a link would delete the contents of its target; the link itself is removed below
    // like an empty folder.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        ForEachEntry(path, [&](const std::wstring& name, const WIN32_FIND_DATAW&) { DeleteTree(path + L"\\" + name); });
    // Works only on an empty folder, so the entries have to be gone by now.
    RemoveDirectoryW(path.c_str());
}

std::vector<std::string> Tree(const std::wstring& root)
{
    std::vector<std::string> out;
    List(root, L"", out);
    // The order in which Windows finds entries depends on the file system.
    std::sort(out.begin(), out.end());
    return out;
}

std::string Hash(const std::string& bytes)
{
    uint64_t hash = 1469598103934665603ull;
    // Taken as unsigned, because a negative char would be widened with ones and change the upper
    // bits of the hash too.
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    static const char digits[] = "0123456789abcdef";
    std::string hex(16, '0');
    // Fills the text from the right with the lowest four bits each time, so it has 16 digits,
    // leading zeros included.
    for (int i = 15; i >= 0; --i, hash >>= 4)
        hex[i] = digits[hash & 15];
    return hex;
}
