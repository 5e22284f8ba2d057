#include "moved_aside.h"

#include "file_system.h"
#include "journal_client.h"

#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <vector>

namespace stdcommands {

namespace {

constexpr wchar_t kBackupParent[] = L"veltoTemp";
constexpr wchar_t kBackupFolder[] = L"backup";
// Another operation may remove the empty backup folder between our making
// it and moving into it.
constexpr int kMoveAttempts = 3;
// A folder as well as a file; a link, not what it links to.
constexpr DWORD kOpenItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// The rename below hands the name to the kernel as it is, and older systems
// take only its own form there.
std::wstring KernelPath(const std::wstring& path)
{
    if (path.rfind(L"\\\\", 0) == 0)
        return L"\\??\\UNC\\" + path.substr(2);
    return L"\\??\\" + path;
}

bool RenameOpenObject(HANDLE handle, const std::wstring& newPath)
{
    const std::wstring name = KernelPath(newPath);
    const size_t nameBytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, name.data(), nameBytes);
    return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != FALSE;
}

bool EnsureFolder(const std::wstring& path)
{
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// A planted link there would carry what is moved aside, and later the
// engine's clean-up, to wherever it points.
bool IsLinkedFolder(const std::wstring& path)
{
    return IsLink(GetFileAttributesW(path.c_str()));
}

bool UniqueName(std::wstring& name)
{
    GUID guid;
    wchar_t text[40];
    if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, text, 40) == 0)
        return false;
    name = text;
    return true;
}

// Read-only files and folders would outlast the engine's clean-up, which
// removes what it finds as it is. Links are cleared, never followed.
void MakeRemovable(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        const DWORD cleared = attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
        SetFileAttributesW(path.c_str(), cleared == 0 ? FILE_ATTRIBUTE_NORMAL : cleared);
    }
    if (!IsFolder(attributes) || IsLink(attributes))
        return;
    std::vector<WIN32_FIND_DATAW> entries;
    ListFolder(path, entries);
    for (const WIN32_FIND_DATAW& entry : entries)
        MakeRemovable(path + L"\\" + entry.cFileName);
}

} // namespace

bool MovedAside::MoveAside(const std::wstring& path, unsigned long& error)
{
    tev::FileHandle object =
        tev::OwnFileHandle(CreateFileW(path.c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, kOpenItself, nullptr));
    if (!object) {
        error = GetLastError();
        return false;
    }
    // The volume of the folder that holds it: where a rename can take it.
    const std::wstring root = VolumeOfEntriesIn(ParentOf(path));
    std::wstring name;
    if (root.empty() || !UniqueName(name)) {
        error = GetLastError();
        return false;
    }
    std::wstring parent = root;
    if (parent.empty() || parent.back() != L'\\')
        parent += L'\\';
    parent += kBackupParent;
    const std::wstring folder = parent + L"\\" + kBackupFolder;
    // Spread over 256 subfolders by the name's first two digits: a rename
    // into a folder costs more the more it holds.
    const std::wstring bucket = folder + L"\\" + name.substr(1, 2);
    const std::wstring target = bucket + L"\\" + name;

    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        // Each level is looked at before anything is made inside it.
        const bool parentMade = EnsureFolder(parent);
        if (parentMade && IsLinkedFolder(parent)) {
            error = kBackupFolderIsLink;
            return false;
        }
        if (!parentMade || !EnsureFolder(folder)) {
            error = GetLastError();
            if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED)
                continue;
            return false;
        }
        if (IsLinkedFolder(folder)) {
            error = kBackupFolderIsLink;
            return false;
        }
        if (!EnsureFolder(bucket)) {
            error = GetLastError();
            if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED)
                continue;
            return false;
        }
        if (IsLinkedFolder(bucket)) {
            error = kBackupFolderIsLink;
            return false;
        }
        // Named in the journal first: a recovery finds the original there.
        if (!JournalMovedAside(path, target, error))
            return false;
        if (RenameOpenObject(object.get(), target)) {
            handle = std::move(object);
            original = path;
            backup = target;
            // Reading without read sharing keeps others from listing it;
            // someone else watching the folder makes that fail, and the
            // content stays unguarded.
            // The basic information only: the full one also asks for the
            // volume's serial number, which costs more than the move.
            FILE_BASIC_INFO information;
            if (GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &information, sizeof information)
                && (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                listingGuard = tev::OwnFileHandle(CreateFileW(target.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_DELETE,
                                                              nullptr, OPEN_EXISTING, kOpenItself, nullptr));
            return true;
        }
        error = GetLastError();
        if (error != ERROR_PATH_NOT_FOUND)
            return false;
    }
    return false;
}

bool MovedAside::Restore(unsigned long& error)
{
    if (!handle)
        return true;
    listingGuard.reset();
    if (!RenameOpenObject(handle.get(), original)) {
        error = GetLastError();
        return false;
    }
    handle.reset();
    return true;
}

void MovedAside::Release()
{
    const bool held = IsHeld();
    listingGuard.reset();
    // Listing a folder may need sharing that the held handle denies.
    handle.reset();
    if (held)
        MakeRemovable(backup);
}

} // namespace stdcommands
