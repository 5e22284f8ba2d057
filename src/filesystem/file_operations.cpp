#include "filesystem/file_operations.h"

#include "filesystem/folder_listing.h"
#include "filesystem/permissions.h"
#include "filesystem/volume.h"
#include "tev/system_error.h"

#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

namespace {

constexpr wchar_t kBackupFolder[] = L"veltoTemp\\backup";
constexpr char kCommonToken[] = "[Common]";

FileSystemPath EntryPath(const FileSystemPath& folder, const WIN32_FIND_DATAW& entry)
{
    FileSystemPath path = folder;
    path.Append(std::wstring(entry.cFileName));
    return path;
}

bool AcquirePermissionOfParent(const FileSystemPath& path)
{
    return AcquirePermission(path.GetParent().GetPath().c_str());
}

// Absolute, "." and ".." resolved, without a trailing separator unless it
// is a drive root; empty when the system cannot make it absolute.
std::wstring FullPathOf(const FileSystemPath& path)
{
    std::wstring text = path.GetPath();
    if (text.empty())
        return {};
    // A path writes a drive's root "C:", which Windows reads as the current
    // folder of that drive.
    if (text.size() == 2 && text[1] == L':' && std::iswalpha(text[0]))
        text += L'\\';
    const DWORD needed = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return {};
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(text.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed)
        return {};
    full.resize(length);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/'))
        full.pop_back();
    return full;
}

// `path` is `folder` or lies below it (both as FullPathOf gives them).
bool StartsWithFolder(const std::wstring& path, const std::wstring& folder)
{
    if (folder.empty() || path.size() < folder.size()
        || CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                                static_cast<int>(folder.size()), TRUE) != CSTR_EQUAL)
        return false;
    return path.size() == folder.size() || folder.back() == L'\\' || path[folder.size()] == L'\\';
}

// A folder where an administrator mounted a volume is no link here: only an
// administrator can make one, and it shows a whole other volume from its
// root, so the names below it are what they say. Any other reparse point
// could have been made by whoever may write its parent, aimed anywhere.
bool IsLink(const std::wstring& path, bool& exists)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    exists = attributes != INVALID_FILE_ATTRIBUTES;
    return exists && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !IsMountedVolumeFolder(path);
}

} // namespace

bool Exists(const FileSystemPath& path)
{
    if (PathFileExistsW(path.GetPath().c_str()))
        return true;
    if (GetLastError() == ERROR_ACCESS_DENIED) {
        AcquirePermission(path.GetPath().c_str());
        return true;
    }
    return false;
}

namespace {

// A file's attributes and access list belong to the file, not to one of
// its names: through a second hard link they would change another file
// (a link planted in a backup folder to a file of the system).
bool HasOtherNames(const wchar_t* name)
{
    const HANDLE file = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    FILE_STANDARD_INFO information{};
    const bool known = GetFileInformationByHandleEx(file, FileStandardInfo, &information, sizeof information) != FALSE;
    CloseHandle(file);
    return known && information.NumberOfLinks > 1;
}

} // namespace

bool RemoveFile(const FileSystemPath& path, uint32_t flags)
{
    const wchar_t* name = path.GetPath().c_str();
    // Only the read-only attribute keeps a file from being deleted.
    if ((flags & ResetAttributesFlag) != 0) {
        const DWORD attributes = GetFileAttributesW(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            if (HasOtherNames(name)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return false;
            }
            if (!SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL))
                return false;
        }
    }
    if (DeleteFileW(name))
        return true;
    if ((flags & AcquirePermissionFlag) != 0 && GetLastError() == ERROR_ACCESS_DENIED && !HasOtherNames(name)
        && AcquirePermission(name))
        return DeleteFileW(name) != FALSE;
    return false;
}

bool CreateFolder(const FileSystemPath& path)
{
    const wchar_t* name = path.GetPath().c_str();
    if (PathFileExistsW(name)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    if (GetLastError() == ERROR_ACCESS_DENIED) {
        AcquirePermission(name);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }

    int result = SHCreateDirectoryExW(nullptr, name, nullptr);
    if (result == ERROR_ACCESS_DENIED && AcquirePermissionOfParent(path))
        result = SHCreateDirectoryExW(nullptr, name, nullptr);
    SetLastError(static_cast<DWORD>(result));
    return result == ERROR_SUCCESS;
}

namespace {

bool EnsureFolderOnce(const FileSystemPath& path)
{
    if (PathFileExistsW(path.GetPath().c_str()))
        return true;
    if (GetLastError() == ERROR_ACCESS_DENIED) {
        AcquirePermission(path.GetPath().c_str());
        return true;
    }
    // Ends at the path that is its own parent (C:).
    const FileSystemPath parent = path.GetParent();
    if (parent.DiffersFrom(path) && !EnsureFolderOnce(parent))
        return false;
    return CreateFolder(path);
}

} // namespace

bool EnsureFolder(const FileSystemPath& path)
{
    // Another operation may remove an empty parent it shares with this one
    // (the veltoTemp folder) after it was found or made here and before the
    // folder inside it is created: then the parent is made again. Wine
    // reports the vanished parent as either code, depending on the moment.
    // A folder still going away when it was looked for is "already there"
    // when it is made: looked for again, it is either there or gone.
    constexpr int kAttempts = 100;
    for (int attempt = 1;; ++attempt) {
        if (EnsureFolderOnce(path))
            return true;
        const DWORD error = GetLastError();
        if ((error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND && error != ERROR_ALREADY_EXISTS)
            || attempt == kAttempts)
            return false;
    }
}

bool RemoveFolder(const FileSystemPath& path, uint32_t flags)
{
    const wchar_t* name = path.GetPath().c_str();
    if (RemoveDirectoryW(name))
        return true;
    if (GetLastError() != ERROR_ACCESS_DENIED)
        return false;
    SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL);
    if ((flags & AcquirePermissionFlag) == 0 || !AcquirePermissionOfParent(path))
        return false;
    return RemoveDirectoryW(name) != FALSE;
}

bool RemoveFolderIfEmpty(const FileSystemPath& path)
{
    // A folder that cannot be listed may be one being removed by another
    // process: left alone too.
    const FolderListing listing(path);
    if (!listing.IsOpen() || listing.HasEntry()) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
        return false;
    }
    return RemoveDirectoryW(path.GetPath().c_str()) != FALSE;
}

bool RemoveFolderTree(const FileSystemPath& path, uint32_t flags)
{
    for (FolderListing listing(path); listing.IsOpen() && listing.HasEntry(); listing.Next()) {
        const FileSystemPath entry = EntryPath(path, listing.Entry());
        if (listing.EntryIsFolder() && listing.EntryIsLink())
            RemoveFolder(entry, flags);
        else if (listing.EntryIsFolder())
            RemoveFolderTree(entry, flags);
        else
            RemoveFile(entry, flags);
    }
    return RemoveFolder(path, flags);
}

int32_t WalkFolder(const FileSystemPath& path, WalkCallback callback, void* context, uint32_t flags)
{
    if (callback == nullptr)
        return 0;
    FolderListing listing(path);
    if (!listing.IsOpen())
        return 0;

    int32_t answer = 0;
    for (; listing.HasEntry(); listing.Next()) {
        const FileSystemPath entry = EntryPath(path, listing.Entry());
        const bool isFolder = listing.EntryIsFolder();
        answer = callback(entry, isFolder ? WalkFolderEntry : WalkFileEntry, context);
        if (answer == 1)
            return 1;
        if (isFolder && !listing.EntryIsLink() && (flags & RecurseFlag) != 0 && answer != 2) {
            answer = WalkFolder(entry, callback, context, flags);
            if (answer == 1)
                return 1;
        }
    }
    listing.Close();
    return callback(path, WalkFolderDone, context);
}

std::wstring GetLastErrorText()
{
    return tev::SystemErrorText(GetLastError());
}

bool LiesStrictlyBelow(const FileSystemPath& path, const FileSystemPath& owner)
{
    const std::wstring full = FullPathOf(path);
    const std::wstring ownerFull = FullPathOf(owner);
    return full.size() > ownerFull.size() && StartsWithFolder(full, ownerFull);
}

std::wstring FindLinkOnTheWay(const FileSystemPath& top, const FileSystemPath& path)
{
    const std::wstring full = FullPathOf(path);
    if (full.empty())
        return path.GetPath();
    std::wstring start = FullPathOf(top);
    if (!StartsWithFolder(full, start)) {
        try {
            if (!FileSystemVolume(full).GetRoot(start))
                return full;
        } catch (...) {
            return full;
        }
    }

    bool exists = false;
    if (IsLink(start, exists))
        return start;
    // Each further component, down to the path itself; what does not exist
    // yet cannot be a link, nor can anything below it.
    size_t position = start.size();
    while (exists && position < full.size()) {
        const size_t next = full.find(L'\\', position + 1);
        position = next == std::wstring::npos ? full.size() : next;
        const std::wstring component = full.substr(0, position);
        if (component.size() <= start.size())
            continue;
        if (IsLink(component, exists))
            return component;
    }
    return {};
}

std::wstring FindLinkToEngineFolder(const FileSystemPath& folder)
{
    std::wstring common;
    AbsolutePathFromTokens(L"[VeltoCommon]", common);
    return FindLinkOnTheWay(FileSystemPath(common), folder);
}

namespace {

// The backup folder at a volume root, or empty when it cannot be used:
// reached through a link (named in `link`) or not below the root.
FileSystemPath UsableBackupFolder(const std::wstring& volumeRoot, std::wstring& link)
{
    FileSystemPath folder(volumeRoot);
    folder.Append(kBackupFolder);
    link = FindLinkOnTheWay(FileSystemPath(volumeRoot), folder);
    if (!link.empty() || !LiesStrictlyBelow(folder, FileSystemPath(volumeRoot)))
        return FileSystemPath();
    return folder;
}

// Threads that remove an operation's own backups at its end: more gain
// little while the server does one deletion at a time.
constexpr size_t kBackupRemovers = 4;

// Never through a link: a link goes, what it leads to stays.
void RemoveBackup(const FileSystemPath& entry, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        RemoveFile(entry, 0);
    else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        RemoveFolder(entry, 0);
    else
        RemoveFolderTree(entry, 0);
}

} // namespace

bool IsBackupBucket(const wchar_t* name, uint32_t attributes)
{
    auto hex = [](wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f'); };
    size_t digits = 0;
    while (digits <= kMaxBucketDigits && hex(name[digits]))
        ++digits;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0
        && digits >= 2 && digits <= kMaxBucketDigits && name[digits] == L'\0';
}

namespace {

struct Found {
    FileSystemPath entry;
    DWORD attributes;
};

// What a clean-up may remove: what lies in the backup folder, or in one of
// its subfolders, and was not there when the snapshot was taken.
void NoteOne(const std::set<std::wstring>& before, const FileSystemPath& entry, const std::wstring& relative,
             const WIN32_FIND_DATAW& data, std::vector<Found>& found, bool& keptAny)
{
    if (before.count(PathKey(relative)) != 0) {
        keptAny = true;
        return;
    }
    found.push_back({entry, data.dwFileAttributes});
}

// The operation's own backups, each removed by name, and the subfolders
// they lay in. An uninstall leaves one per file it removed: they go on a
// few threads, since under Wine much of a deletion's cost is the caller's
// own (its path turned into the host's, the file looked up), not the
// server's, which does one at a time.
void RemoveOwnBackups(const std::set<std::wstring>& own, const FileSystemPath& folder, std::set<std::wstring>& parents)
{
    const std::vector<std::wstring> backups(own.begin(), own.end());
    constexpr size_t kPerWorkerAtLeast = 256;
    const size_t workers = std::min<size_t>(kBackupRemovers, backups.size() / kPerWorkerAtLeast + 1);
    std::vector<std::set<std::wstring>> found(workers);
    auto remove = [&](size_t worker) {
        try {
            for (size_t at = worker; at < backups.size(); at += workers) {
                const FileSystemPath entry(backups[at]);
                const DWORD attributes = GetFileAttributesW(backups[at].c_str());
                if (attributes == INVALID_FILE_ATTRIBUTES || !LiesStrictlyBelow(entry, folder))
                    continue;
                RemoveBackup(entry, attributes);
                if (const FileSystemPath parent = entry.GetParent(); LiesStrictlyBelow(parent, folder))
                    found[worker].insert(parent.GetPath());
            }
        } catch (...) {
            // On a worker an exception would end the process; what is left
            // stays for the next clean-up.
        }
    };
    std::vector<std::thread> threads;
    for (size_t worker = 1; worker < workers; ++worker) {
        try {
            threads.emplace_back(remove, worker);
        } catch (const std::system_error&) {
            // Without a thread its share is done here.
            remove(worker);
        }
    }
    remove(0);
    for (std::thread& thread : threads)
        thread.join();
    for (std::set<std::wstring>& each : found)
        parents.merge(each);
}

} // namespace

void BackupSnapshot::Take(const FileSystemPath& installDir)
{
    try {
        std::wstring root;
        FileSystemPath common;
        PathFromTokenString(kCommonToken, common);
        for (const FileSystemPath* on : {static_cast<const FileSystemPath*>(&common), &installDir}) {
            if (!FileSystemVolume(on->GetPath()).GetRoot(root) || before.count(root) != 0)
                continue;
            std::set<std::wstring>& names = before[root];
            std::wstring link;
            const FileSystemPath folder = UsableBackupFolder(root, link);
            if (folder.GetPath().empty())
                continue;
            for (FolderListing listing(folder); listing.IsOpen() && listing.HasEntry(); listing.Next()) {
                const WIN32_FIND_DATAW& entry = listing.Entry();
                names.insert(PathKey(entry.cFileName));
                if (!IsBackupBucket(entry.cFileName, entry.dwFileAttributes))
                    continue;
                const std::wstring bucket = std::wstring(entry.cFileName) + L"\\";
                for (FolderListing inner(EntryPath(folder, entry)); inner.IsOpen() && inner.HasEntry(); inner.Next())
                    names.insert(PathKey(bucket + inner.Entry().cFileName));
            }
        }
    } catch (...) {
        // A volume not looked at is one whose backup folder stays as it is.
    }
}

void CleanupBackupFolders(const BackupSnapshot& snapshot, std::vector<std::wstring>* skipped,
                          std::vector<std::wstring>* kept)
{
    for (const auto& [root, before] : snapshot.before) {
        try {
            std::wstring link;
            const FileSystemPath folder = UsableBackupFolder(root, link);
            if (folder.GetPath().empty()) {
                if (skipped != nullptr)
                    skipped->push_back(link.empty() ? root + kBackupFolder : link);
                continue;
            }
            // Named by the journal, this operation's own go by name: a
            // listing fails for a moment while another operation's clean-up
            // tries to remove the same folder, and would leave them behind.
            if (snapshot.ownOnly) {
                // Its subfolders, each once all of its own have gone from it
                // and nothing else lies in it: looked at for every backup,
                // a subfolder of many would be listed as often.
                std::set<std::wstring> parents;
                RemoveOwnBackups(*snapshot.ownOnly, folder, parents);
                for (const std::wstring& parent : parents)
                    RemoveFolderIfEmpty(FileSystemPath(parent));
            }
            bool keptAny = false;
            std::vector<Found> found;
            std::vector<FileSystemPath> buckets;
            for (FolderListing listing(folder); listing.IsOpen() && listing.HasEntry(); listing.Next()) {
                const WIN32_FIND_DATAW& data = listing.Entry();
                const FileSystemPath entry = EntryPath(folder, data);
                if (!IsBackupBucket(data.cFileName, data.dwFileAttributes)) {
                    NoteOne(before, entry, data.cFileName, data, found, keptAny);
                    continue;
                }
                buckets.push_back(entry);
                const std::wstring bucket = std::wstring(data.cFileName) + L"\\";
                for (FolderListing inner(entry); inner.IsOpen() && inner.HasEntry(); inner.Next())
                    NoteOne(before, EntryPath(entry, inner.Entry()), bucket + inner.Entry().cFileName, inner.Entry(),
                            found, keptAny);
            }
            std::set<std::wstring> spared = snapshot.spared;
            if (snapshot.sparedAfterListing && !found.empty())
                spared.merge(snapshot.sparedAfterListing());
            for (const Found& each : found) {
                if (spared.count(PathKey(each.entry.GetPath())) != 0)
                    keptAny = true;
                // With its own gone by name already, the rest is another
                // operation's, made while this one ran.
                else if (!snapshot.ownOnly)
                    RemoveBackup(each.entry, each.attributes);
            }
            // Each goes only when nothing, of this operation or another, is left.
            for (const FileSystemPath& bucket : buckets)
                RemoveFolderIfEmpty(bucket);
            if (keptAny && kept != nullptr)
                kept->push_back(folder.GetPath());
            // Each goes only when nothing else lies in it.
            if (RemoveFolderIfEmpty(folder))
                RemoveFolderIfEmpty(folder.GetParent());
        } catch (...) {
            // The clean-up never stops the operation that runs it.
        }
    }
}
