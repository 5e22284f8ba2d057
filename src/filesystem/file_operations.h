#pragma once

#include "filesystem/path.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Removal flags.
inline constexpr uint32_t ResetAttributesFlag = 1;   // make a file normal before deleting it
inline constexpr uint32_t AcquirePermissionFlag = 4; // on access denied, acquire permission and retry once

// Walk flags and entry kinds.
inline constexpr uint32_t RecurseFlag = 1;
inline constexpr uint32_t WalkFileEntry = 0x00000000;
inline constexpr uint32_t WalkFolderEntry = 0x80000000;
inline constexpr uint32_t WalkFolderDone = 0x80000001;  // the walked folder, after its entries

// Answers: 1 stops the walk, 2 for a folder keeps the walk out of it.
using WalkCallback = int32_t (*)(const FileSystemPath& entry, uint32_t kind, void* context);

// None of these log: callers report failures in their own words. Where
// Windows refuses access, they grant the Administrators group access and,
// where the flags say so, try once more.

// A path whose existence test is refused counts as existing.
bool Exists(const FileSystemPath& path);
bool RemoveFile(const FileSystemPath& path, uint32_t flags);
// False when the folder existed; leaves the failing code as the last error.
bool CreateFolder(const FileSystemPath& path);
// Creates the missing folders from the top down.
bool EnsureFolder(const FileSystemPath& path);
bool RemoveFolder(const FileSystemPath& path, uint32_t flags);
// Removes what it can; true when the folder itself is gone. Never enters a
// link to another folder (a reparse point): it removes the link itself.
bool RemoveFolderTree(const FileSystemPath& path, uint32_t flags);
// The last callback answer; 0 without a call when the folder cannot be
// listed. Reports a reparse point but never enters it.
int32_t WalkFolder(const FileSystemPath& path, WalkCallback callback, void* context, uint32_t flags);
// "Error N " followed by the system's message for the last error, if any.
std::wstring GetLastErrorText();
// Backups lie in "veltoTemp\backup\XX", XX two to eight hexadecimal digits
// (two from older versions; more once an operation has filled 256
// subfolders), spread so that no folder fills up: under Wine each name
// looked up in a folder reads all of it. True for the name of such a
// subfolder (a folder, not a link).
inline constexpr size_t kMaxBucketDigits = 8;
bool IsBackupBucket(const wchar_t* name, uint32_t attributes);

// What lies in "veltoTemp\backup" at the roots of the install folder's and
// the Common folder's volumes before an operation changes anything. What an
// operation that did not end left there may be the only copy of what it
// replaced: only what came after the snapshot is this operation's to remove.
struct BackupSnapshot {
    // Adds the volumes of `installDir` and of Common not looked at yet.
    void Take(const FileSystemPath& installDir);

    // Volume root -> the names in its backup folder (PathKey); what lies
    // in a subfolder of IsBackupBucket as "xx\name".
    std::map<std::wstring, std::set<std::wstring>> before;
    // Full paths (PathKey) of backups that a journal of another
    // operation names: kept whenever they were made.
    std::set<std::wstring> spared;
    // More of those, asked once the backup folders have been listed: an
    // operation names a backup in its journal before it makes it, so what
    // the listing saw is named by then (asked before the listing, a backup
    // made in between would look like nobody's).
    std::function<std::set<std::wstring>()> sparedAfterListing;
    // When set, the full paths (PathKey) of all that the operation put
    // there, from its journal: nothing else is removed.
    std::optional<std::set<std::wstring>> ownOnly;
};

// Removes the folder only when it lists empty. Under Wine an attempt to
// remove a folder that is not empty keeps others from listing it while the
// attempt lasts; folders that other operations use at the same time (the
// backup folders, veltoTemp, the journal folders) go only this way.
bool RemoveFolderIfEmpty(const FileSystemPath& path);

// Removes from the backup folders of the snapshot's volumes what was not
// there when it was taken, then each backup folder and "veltoTemp" when
// nothing else lies in them. A backup folder reached through a link is left
// alone and named in `skipped`; one that keeps what was there before is
// named in `kept`.
void CleanupBackupFolders(const BackupSnapshot& snapshot, std::vector<std::wstring>* skipped = nullptr,
                          std::vector<std::wstring>* kept = nullptr);

// True when `path` lies below `owner`, not at it: both made absolute, letter
// case ignored. A deletion of an engine folder's tree asks this first, so
// that no name that climbs ("..") can make it delete elsewhere.
bool LiesStrictlyBelow(const FileSystemPath& path, const FileSystemPath& owner);
// The first link (a reparse point) among `top` and the existing folders
// below it down to `path`; empty when there is none. A `path` that does not
// lie at or below `top` is checked from its volume root. Nothing is followed.
std::wstring FindLinkOnTheWay(const FileSystemPath& top, const FileSystemPath& path);
// The same for one of the engine's own folders: from [VeltoCommon] for the
// folders below it, from the volume root for any other.
std::wstring FindLinkToEngineFolder(const FileSystemPath& folder);
