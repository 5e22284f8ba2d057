/*
 * Finishes the operations whose journals were left behind by a process that died. RecoverAll takes
 * the journals newest first; each is checked for its owner, damage and refused entries before
 * Replay either undoes its entries from last to first or, past the commit point, removes what the
 * operation no longer needs. A journal is deleted once its replay fully succeeds or if it had
 * already ended; otherwise it stays for a later recovery. Backups named by journals that stay are
 * gathered in a shared set, so the sweep for orphaned backups has to run after the last journal.
 * Failures collect in the RecoveryOutcome that every step shares.
 */
#include "journal/recovery.h"

#include "common/strings.h"
#include "engine/kill_points.h"
#include "engine/operation_lock.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "filesystem/protected_folder.h"
#include "filesystem/restart_operations.h"
#include "journal/entry_checks.h"
#include "journal/journal.h"
#include "journal/moved_identity.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/handles.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <set>

namespace {

using journal::Entry;

bool Present(const std::wstring& path)
{
    // GetFileAttributesW describes a link itself, so a link whose target is gone still counts as
    // present.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring ErrorText(DWORD error)
{
    return L"error " + std::to_wstring(error);
}

// An item already gone counts as removed, so a repeated recovery does not stumble over it. A link
// to a folder goes to RemoveFile, not to RemoveFolderTree, because what is to go is the link and
// not what its target holds.
bool RemoveItem(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
        && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    return folder ? RemoveFolderTree(FileSystemPath(path), ResetAttributesFlag)
                  : RemoveFile(FileSystemPath(path), ResetAttributesFlag);
}

HKEY RootOf(const std::wstring& field)
{
    // The field holds the root as a decimal number: "2147483650" is 0x80000002, the 32-bit value
    // of HKEY_LOCAL_MACHINE.
    return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(std::wcstoul(field.c_str(), nullptr, 10)));
}

bool KeyHoldsSomething(HKEY root, const std::wstring& path)
{
    HKEY key = nullptr;
    // Both counts stay 0 when the key cannot be opened, so a missing key answers false and the
    // caller learns its state from RegDeleteKeyW.
    DWORD subkeys = 0, values = 0;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr);
        RegCloseKey(key);
    }
    return subkeys != 0 || values != 0;
}

// `newPath` empty: the deletion of `path`.
bool IsScheduledAtRestart(const std::wstring& path, const std::wstring& newPath)
{
    std::vector<RestartOperation> operations;
    DWORD error = 0;
    ReadRestartOperations(operations, error);
    // A deletion matches only an operation without a new path, so a pending replacement that uses
    // the same file is not mistaken for it.
    return std::any_of(operations.begin(), operations.end(), [&](const RestartOperation& operation) {
        return SamePath(operation.path, path)
            && (newPath.empty() ? operation.newPath.empty() : SamePath(operation.newPath, newPath));
    });
}

// Acts out one journal's entries, in one of two directions. It keeps no record of its progress:
// steps look at the machine instead, as MoveBack does when it takes a missing backup to mean that
// nothing is left to put back. The logger and the outcome are only referred to and must outlive
// it.
class Replay {
public:
    Replay(LogAppender& logger, RecoveryOutcome& outcome) : logger(logger), outcome(outcome) {}

    // True when every step was done.
    bool RollBack(const std::vector<Entry>& entries)
    {
        bool whole = true;
        // Later changes rest on earlier ones, so they are undone first: a file goes before the
        // folder made for it. The index is tested before it is lowered, so three entries give 2,
        // 1, 0 and an empty journal gives no turn.
        for (size_t index = entries.size(); index-- > 0;) {
            // UndoOne stands on the left of && so that it runs even after an earlier step has
            // failed; one failure does not stop the rest.
            whole = UndoOne(entries, index) && whole;
            ReachKillPoint("recovery");
        }
        return whole;
    }

    // Finishes an operation that is to be kept: the backups of replaced items, the scratch folders
    // and whatever was marked for deletion go. A "cache" entry is passed over, since the cache
    // stays with a run that succeeded. True when nothing was left that could not be removed.
    bool Complete(const std::vector<Entry>& entries)
    {
        bool whole = true;
        for (const Entry& entry : entries) {
            if ((entry.kind == journal::kMoved && entry.fields.size() >= 2)
                || ((entry.kind == journal::kScratch || entry.kind == journal::kDeleteAfter) && entry.fields.size() >= 1)) {
                // A "moved" entry names the original first and the backup second; only the backup
                // may go, since the original's path now belongs to the new version.
                const std::wstring& gone = entry.kind == journal::kMoved ? entry.fields[1] : entry.fields[0];
                if (!Present(gone))
                    continue;
                // The answer of Done is not stored, so a success cannot hide an earlier failure in
                // `whole`.
                if (RemoveItem(gone))
                    Done(L"removed '" + gone + L"'");
                else
                    whole = Failed(L"cannot remove '" + gone + L"': " + GetLastErrorText());
                ReachKillPoint("recovery");
            }
        }
        return whole;
    }

private:
    // A file or folder created where an earlier entry had moved the original
    // aside: once that original is back (its backup gone), what lies at the
    // path is the original, not the created one.
    static bool OriginalIsBack(const std::vector<Entry>& entries, size_t index, const std::wstring& path)
    {
        // The nearest earlier move of the path decides. With entry 0 moving A to B and entry 1
        // creating A, a first rollback deletes the new A and moves B back. Should it die before
        // the journal is deleted, the next one finds B gone, takes A for the original and leaves
        // it alone.
        for (size_t earlier = index; earlier-- > 0;) {
            const Entry& entry = entries[earlier];
            if (entry.kind == journal::kMoved && entry.fields.size() >= 2 && SamePath(entry.fields[0], path))
                return !Present(entry.fields[1]);
        }
        return false;
    }

    // Undoes one entry according to its kind. False means that the step failed and the journal
    // must be kept; an item that is already gone, or one left in place on purpose, answers true.
    bool UndoOne(const std::vector<Entry>& entries, size_t index)
    {
        const Entry& entry = entries[index];
        const std::vector<std::wstring>& f = entry.fields;
        if ((entry.kind == journal::kFile || entry.kind == journal::kFolder) && f.size() >= 1) {
            if (!Present(f[0]) || OriginalIsBack(entries, index, f[0]))
                return true;
            if (entry.kind == journal::kFile) {
                // DeleteFileW refuses a read-only file.
                SetFileAttributesW(f[0].c_str(), FILE_ATTRIBUTE_NORMAL);
                if (!DeleteFileW(f[0].c_str()))
                    return Failed(L"cannot remove the file '" + f[0] + L"': " + GetLastErrorText());
                return Done(L"removed the file '" + f[0] + L"'");
            }
            // Removes only an empty folder. What the operation put into it later in the journal
            // has had its turn already, so anything still inside either came from elsewhere or
            // could not be removed.
            if (RemoveDirectoryW(f[0].c_str()))
                return Done(L"removed the folder '" + f[0] + L"'");
            if (GetLastError() == ERROR_DIR_NOT_EMPTY) {
                // What someone else put there keeps it, as a rollback would.
                logger.LogFormatWide(level::kDetail, text::kRecoveryFolderStays, f[0].c_str());
                return true;
            }
            return Failed(L"cannot remove the folder '" + f[0] + L"': " + GetLastErrorText());
        }
        if (entry.kind == journal::kMoved && f.size() >= 2)
            return MoveBack(f);
        // A cache that its run did not keep is half a cache, which a later
        // install from it would take for whole.
        if ((entry.kind == journal::kScratch || entry.kind == journal::kCache) && f.size() >= 1) {
            if (!Present(f[0]))
                return true;
            // Unlike a "folder" entry, this takes the whole tree with it, because the engine alone
            // fills these folders and does not journal each file in them.
            if (!RemoveFolderTree(FileSystemPath(f[0]), ResetAttributesFlag))
                return Failed(L"cannot remove the folder '" + f[0] + L"': " + GetLastErrorText());
            return Done(L"removed the folder '" + f[0] + L"'");
        }
        // A rollback means that the new file was not found to be published, so only that file is
        // removed; the published name in the second field is left as it is.
        if (entry.kind == journal::kPublish && f.size() >= 1) {
            if (!Present(f[0]))
                return true;
            SetFileAttributesW(f[0].c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(f[0].c_str()))
                return Failed(L"cannot remove the file '" + f[0] + L"': " + GetLastErrorText());
            return Done(L"removed the file '" + f[0] + L"'");
        }
        // An empty second field stands for a deletion at the next start, a filled one for a
        // replacement.
        if (entry.kind == journal::kAtRestart && f.size() >= 2) {
            const std::wstring what = f[1].empty() ? L"the deletion of '" + f[0] + L"'"
                                                   : L"the replacement of '" + f[1] + L"' by '" + f[0] + L"'";
            if (const DWORD error = CancelRestartOperation(f[0], f[1]); error != 0)
                return Failed(L"cannot take " + what + L" off the system's list for its next start: "
                              + ErrorText(error));
            return Done(L"took " + what + L" off the system's list for its next start");
        }
        if (entry.kind == journal::kAtRestartTakenBack && f.size() >= 1) {
            const std::wstring newPath = f.size() >= 2 ? f[1] : std::wstring();
            // Without the file there is nothing to schedule, and an operation still on the list,
            // or put back there by an earlier recovery, would otherwise be listed twice.
            if (!Present(f[0]) || IsScheduledAtRestart(f[0], newPath))
                return true;
            const std::wstring what = newPath.empty() ? L"the deletion of '" + f[0] + L"'"
                                                      : L"the replacement of '" + newPath + L"' by '" + f[0] + L"'";
            // With the delay flag, MoveFileExW reads a null new name as a request to delete the
            // file at the next start. A replacement also needs the replace flag, since its target
            // may exist by then.
            const BOOL scheduled = newPath.empty()
                ? MoveFileExW(f[0].c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)
                : MoveFileExW(f[0].c_str(), newPath.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING);
            if (!scheduled)
                return Failed(L"cannot schedule " + what + L" at the next start again: " + GetLastErrorText());
            return Done(L"scheduled " + what + L" at the next start again");
        }
        // The six fields are root, key, value name, whether the value existed, its type and its
        // old data in hex.
        if (entry.kind == journal::kValue && f.size() >= 6)
            return RestoreValue(f);
        // RegDeleteKeyW refuses a key that has subkeys but would take values along with the key,
        // hence the look inside first. The operation's own values and subkeys, journalled later,
        // have been undone by now. A key left in place is no failure.
        if (entry.kind == journal::kKeyCreated && f.size() >= 2) {
            // What another program put below it since is not ours to remove.
            if (KeyHoldsSomething(RootOf(f[0]), f[1]))
                return Done(L"left the registry key '" + f[1] + L"' in place: it is not empty");
            const LSTATUS status = RegDeleteKeyW(RootOf(f[0]), f[1].c_str());
            if (status == ERROR_FILE_NOT_FOUND)
                return true;
            if (status != ERROR_SUCCESS)
                return Failed(L"cannot remove the registry key '" + f[1] + L"': " + ErrorText(status));
            return Done(L"removed the registry key '" + f[1] + L"'");
        }
        // Only the empty key comes back here; its old values come from their own "value" entries.
        // RestoreValue makes a missing key itself and RegCreateKeyExW opens an existing one, so it
        // does not matter which of the two runs first.
        if (entry.kind == journal::kKeyDeleted && f.size() >= 2) {
            HKEY key = nullptr;
            const LSTATUS status = RegCreateKeyExW(RootOf(f[0]), f[1].c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                   KEY_QUERY_VALUE, nullptr, &key, nullptr);
            if (status != ERROR_SUCCESS)
                return Failed(L"cannot make the registry key '" + f[1] + L"' again: " + ErrorText(status));
            RegCloseKey(key);
            return true;
        }
        // The caller hears of this through the failures, yet the answer is true: another recovery
        // could do no more about it, so this entry does not keep the journal.
        if (entry.kind == journal::kUnrecoverable && f.size() >= 1) {
            outcome.failures.push_back(f[0] + L" cannot be undone by a recovery");
            logger.LogCodeFormatWide(level::kHandled, code::DW094, text::kRecovery,
                                     outcome.failures.back().c_str());
            return true;
        }
        if (entry.kind == journal::kUndone && f.size() >= 2) {
            // Reported, but not kept for a later recovery: nothing more can
            // be learnt about such a step.
            // All that is known: the library did not declare that its
            // changes reach the journal (it may journal them all the same).
            outcome.failures.push_back(L"step " + f[0] + L" (" + f[1] + L") ran a command of a library that does "
                                       L"not declare that it journals its changes (TEVCommandLibraryJournals): "
                                       L"what it did not journal could not be undone");
            logger.LogCodeFormatWide(level::kHandled, code::DW094, text::kRecovery,
                                     outcome.failures.back().c_str());
            return true;
        }
        // Kinds with nothing to undo end here, such as "begin" and "scope". So does "delete": the
        // operation is not kept, so what it meant to remove stays.
        return true;
    }

    bool MoveBack(const std::vector<std::wstring>& moved)
    {
        const std::wstring& original = moved[0];
        const std::wstring& backup = moved[1];
        // The entry is written before the move, so a missing backup means either that the move was
        // never made or that an earlier recovery has already put the original back.
        if (!Present(backup))
            return true;
        // Checked before anything at the original's path is touched, so a refused backup costs
        // nothing that is there now.
        if (const std::wstring change = BackupChangeSinceMoved(moved); !change.empty())
            return Failed(L"refused to put '" + original + L"' back from '" + backup
                          + L"': it is not what was moved there (" + change + L")");
        if (Present(original)) {
            // Made after the original was moved aside, by no journalled step.
            const DWORD attributes = GetFileAttributesW(original.c_str());
            SetFileAttributesW(original.c_str(), FILE_ATTRIBUTE_NORMAL);
            // RemoveDirectoryW takes only an empty folder, so one that has been filled since stays
            // and the step fails instead of destroying its content.
            const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(original.c_str())
                                                                               : DeleteFileW(original.c_str());
            if (!removed) {
                // The item stays, so it gets back the attributes that were cleared for the
                // attempt.
                SetFileAttributesW(original.c_str(), attributes);
                return Failed(L"cannot put '" + original + L"' back from '" + backup + L"': something else is there ("
                              + GetLastErrorText() + L")");
            }
        }
        // Without flags the move neither overwrites nor copies to another volume: something that
        // appears at the path after the check above makes the step fail and is not lost.
        if (!MoveFileExW(backup.c_str(), original.c_str(), 0))
            return Failed(L"cannot put '" + original + L"' back from '" + backup + L"': " + GetLastErrorText());
        return Done(L"put '" + original + L"' back");
    }

    bool RestoreValue(const std::vector<std::wstring>& f)
    {
        const HKEY root = RootOf(f[0]);
        const bool existed = f[3] == L"1";
        const std::wstring shown = f[1] + L"\\" + f[2];
        HKEY key = nullptr;
        // An old value needs its key, which may have been deleted since, so the key is made when
        // missing. To remove a new value the key is only opened, as an undo must not leave a key
        // behind that was not there.
        LSTATUS status = existed ? RegCreateKeyExW(root, f[1].c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                   KEY_SET_VALUE, nullptr, &key, nullptr)
                                 : RegOpenKeyExW(root, f[1].c_str(), 0, KEY_SET_VALUE, &key);
        // No key, so the value that was added is gone as well.
        if (!existed && status == ERROR_FILE_NOT_FOUND)
            return true;
        if (status == ERROR_SUCCESS) {
            if (existed) {
                std::vector<unsigned char> data;
                // Decoded before anything is written, so damaged data leaves the present value as
                // it is and keeps the journal.
                if (!journal::FromHex(f[5], data)) {
                    RegCloseKey(key);
                    return Failed(L"the old data of the registry value '" + shown + L"' is damaged");
                }
                // The type is a decimal number: "4" is REG_DWORD, with four bytes of data. A value
                // without data is written with a null pointer and size 0.
                status = RegSetValueExW(key, f[2].c_str(), 0, std::wcstoul(f[4].c_str(), nullptr, 10),
                                        data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()));
            } else {
                status = RegDeleteValueW(key, f[2].c_str());
                // The value may never have been written, since its entry comes before the change.
                if (status == ERROR_FILE_NOT_FOUND) {
                    RegCloseKey(key);
                    return true;
                }
            }
            RegCloseKey(key);
        }
        if (status != ERROR_SUCCESS)
            return Failed(L"cannot restore the registry value '" + shown + L"': " + ErrorText(status));
        return Done((existed ? L"restored the registry value '" : L"removed the registry value '") + shown + L"'");
    }

    // Answers true, as Failed answers false, so that a step can report and return in one
    // statement.
    bool Done(const std::wstring& what)
    {
        logger.LogFormatWide(level::kDetail, text::kRecovery, what.c_str());
        return true;
    }

    // Unlike Done, this also adds the text to the outcome. Callers put GetLastErrorText into the
    // argument, which is built before the logger can change the thread's last error.
    bool Failed(const std::wstring& what)
    {
        outcome.failures.push_back(what);
        logger.LogCodeFormatWide(level::kHandled, code::DW094, text::kRecovery, what.c_str());
        return false;
    }

    LogAppender& logger;
    RecoveryOutcome& outcome;
};

// Decides between finishing and undoing. A "commit" entry settles it; without one, the state of
// the files named by the last "publish" entry does, because the process may have died after the
// move and before it could write "commit".
bool PassedCommitPoint(const std::vector<Entry>& entries)
{
    bool published = false;
    for (const Entry& entry : entries) {
        if (entry.kind == journal::kCommitPoint)
            return true;
        // The move that publishes the database is the commit point itself:
        // once the new file is gone, it has been made.
        if (entry.kind == journal::kPublish && entry.fields.size() >= 2)
            published = !Present(entry.fields[0]) && Present(entry.fields[1]);
    }
    return published;
}

bool Ended(const std::vector<Entry>& entries)
{
    // Only the last entry counts. Such a journal is left when the process died between writing its
    // end entry and removing the file.
    return !entries.empty()
        && (entries.back().kind == journal::kCommitted || entries.back().kind == journal::kRolledBack);
}

// The backup folders "veltoTemp\backup" at the roots of the fixed drives.
std::vector<std::wstring> BackupFolders()
{
    std::vector<std::wstring> folders;
    wchar_t drives[512];
    const DWORD length = GetLogicalDriveStringsW(512, drives);
    // The call gives 0 on failure and the size it needs when the buffer is too small; in neither
    // case does the buffer hold a list to walk.
    if (length == 0 || length >= 512)
        return folders;
    // The names lie one after the other, each with its own null, and an empty one ends the list.
    // "C:\" has three characters, so the next name starts four further on.
    for (const wchar_t* drive = drives; *drive != L'\0'; drive += wcslen(drive) + 1) {
        if (GetDriveTypeW(drive) != DRIVE_FIXED)
            continue;
        const std::wstring folder = std::wstring(drive) + L"veltoTemp\\backup";
        // The sweep may delete what it finds here, so a folder for which a link is reported is
        // left out.
        if (Present(folder) && FindLinkToEngineFolder(FileSystemPath(folder)).empty())
            folders.push_back(folder);
    }
    return folders;
}

// Looks at the items directly in each backup folder and one level down in its buckets. What no
// journal names is deleted with `discard` and otherwise reported as an orphan and kept. `named`
// must be complete before the call, or a backup that is still needed would pass for an orphan.
void CollectOrphans(LogAppender& logger, const std::set<std::wstring>& named, bool discard, RecoveryOutcome& outcome)
{
    for (const std::wstring& folder : BackupFolders()) {
        WIN32_FIND_DATAW data;
        const tev::FindHandle find = tev::OwnFindHandle(FindFirstFileW((folder + L"\\*").c_str(), &data));
        if (!find)
            continue;
        // Names are gathered first and acted on later, so that nothing is removed from a folder
        // while it is being listed.
        std::vector<std::wstring> found;
        std::vector<std::wstring> buckets;
        do {
            if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0)
                continue;
            if (IsBackupBucket(data.cFileName, data.dwFileAttributes))
                buckets.push_back(folder + L"\\" + data.cFileName);
            else
                found.push_back(folder + L"\\" + data.cFileName);
        } while (FindNextFileW(find.get(), &data));
        for (const std::wstring& bucket : buckets) {
            // `data` can be used again, as the listing of the outer folder has ended.
            const tev::FindHandle inner = tev::OwnFindHandle(FindFirstFileW((bucket + L"\\*").c_str(), &data));
            if (!inner)
                continue;
            do {
                if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0)
                    found.push_back(bucket + L"\\" + data.cFileName);
            } while (FindNextFileW(inner.get(), &data));
        }
        for (const std::wstring& item : found) {
            // The set holds paths in the form PathKey gives, so the item has to be converted
            // before it is looked up.
            if (named.count(PathKey(item)) != 0)
                continue;
            if (discard) {
                if (RemoveItem(item)) {
                    logger.LogCodeFormatWide(level::kDetail, code::DW096, text::kRecoveryBackupDiscarded,
                                             item.c_str());
                } else {
                    // Asked to discard it, and it stays: that is no success.
                    outcome.failures.push_back(L"cannot discard the backup '" + item + L"': " + GetLastErrorText());
                    logger.LogCodeFormatWide(level::kHandled, code::DW094, text::kRecovery,
                                             outcome.failures.back().c_str());
                }
                continue;
            }
            outcome.orphans.push_back(item);
            logger.LogCodeFormatWide(level::kHandled, code::DW096, text::kOrphanBackupKept, item.c_str());
        }
        // Only when empty.
        for (const std::wstring& bucket : buckets)
            RemoveFolderIfEmpty(FileSystemPath(bucket));
    }
}

} // namespace

namespace {

// Does for the code outside Replay what Failed does within it.
void NoteFailure(LogAppender& logger, RecoveryOutcome& outcome, const std::wstring& what)
{
    outcome.failures.push_back(what);
    logger.LogCodeFormatWide(level::kHandled, code::DW094, text::kRecovery, what.c_str());
}

// Kept for a later recovery; what it names is not an orphan.
void NameBackups(const std::vector<Entry>& entries, std::set<std::wstring>* named)
{
    // A caller that does no sweep passes null.
    if (named != nullptr)
        for (const Entry& entry : entries)
            if (entry.kind == journal::kMoved && entry.fields.size() >= 2)
                named->insert(PathKey(entry.fields[1]));
}

// Each entry that the operation cannot have written as the machine stands
// now is named; none of the journal is then acted on.
bool AllEntriesTrusted(LogAppender& logger, const std::wstring& file, const std::vector<Entry>& entries,
                       RecoveryOutcome& outcome)
{
    journal::EntryChecks checks(journal::IsScopedJournal(entries));
    bool trusted = true;
    for (size_t index = 0; index < entries.size(); ++index) {
        const std::wstring refusal = checks.Refusal(entries[index], index);
        // Goes on after a refusal so that each refused entry is reported; positions are counted
        // from 1 in the message, so index 0 is shown as entry 1.
        if (refusal.empty())
            continue;
        trusted = false;
        NoteFailure(logger, outcome, L"the journal '" + file + L"' is not acted on: its entry "
                        + std::to_wstring(index + 1) + L" (" + Utf8ToWide(entries[index].kind) + L") is refused: "
                        + refusal);
    }
    return trusted;
}

// Runs the checks in a fixed order: owner, readability, damage, end, then the single entries.
// Nothing named in the journal is touched before all have passed. False leaves the file in place
// for a later recovery.
bool RecoverTrustedFile(LogAppender& logger, const std::wstring& file, RecoveryOutcome& outcome,
                        std::set<std::wstring>* named)
{
    std::vector<Entry> entries;
    // Someone else's file would choose what the recovery undoes.
    DWORD unread = 0;
    if (!IsOwnedByTrustedOwner(file, &unread)) {
        // The message takes its reason from the thread's last error, so the code handed back
        // through `unread` is put there first.
        SetLastError(unread);
        NoteFailure(logger, outcome,
                    L"cannot read the journal '" + file + L"': "
                        + (unread != 0 ? L"its owner cannot be read: " + GetLastErrorText()
                                       : L"it belongs to neither SYSTEM nor Administrators")
                        + L"; it is kept");
        return false;
    }
    std::wstring problem;
    // No backups can be named from a journal that cannot be read; RecoverAll makes up for that by
    // not discarding any.
    if (!journal::ReadJournal(file, entries, &problem)) {
        NoteFailure(logger, outcome, L"cannot read the journal '" + file + L"': " + problem);
        return false;
    }
    if (!problem.empty()) {
        // The entry lost may be the one that puts a replaced file back.
        NoteFailure(logger, outcome, L"the journal '" + file + L"' is not acted on: " + problem);
        NameBackups(entries, named);
        return false;
    }
    // Nothing is left to do but remove the file, so its entries need no checks, which might refuse
    // them now that the machine has moved on.
    if (Ended(entries)) {
        DeleteFileW(file.c_str());
        return true;
    }
    if (!AllEntriesTrusted(logger, file, entries, outcome)) {
        NameBackups(entries, named);
        return false;
    }
    const std::wstring what = !entries.empty() && entries[0].kind == journal::kBegin && !entries[0].fields.empty()
        ? entries[0].fields[0]
        : file;
    // Decided once, before the first step, because the answer depends on files that a replay
    // removes.
    const bool complete = PassedCommitPoint(entries);
    logger.LogFormatWide(level::kProgress, complete ? text::kRecoveryCompleting : text::kRecoveryRollingBack,
                         what.c_str());
    Replay replay(logger, outcome);
    // Steps that succeeded stay done. The journal remains whole, and the next recovery goes
    // through all its entries again.
    if (!(complete ? replay.Complete(entries) : replay.RollBack(entries))) {
        NameBackups(entries, named);
        return false;
    }
    ++(complete ? outcome.completed : outcome.rolledBack);
    DeleteFileW(file.c_str());
    return true;
}

std::wstring ExceptionText(const std::exception& error)
{
    return Utf8ToWide(error.what());
}

} // namespace

// Turns an exception from the recovery of one journal into a noted failure and false, so that
// RecoverAll can go on with the next file.
bool RecoverJournalFile(LogAppender& logger, const std::wstring& file, RecoveryOutcome& outcome,
                        std::set<std::wstring>* named)
{
    // Whatever a journal holds, the operation that found it goes on.
    try {
        return RecoverTrustedFile(logger, file, outcome, named);
    } catch (const std::exception& error) {
        NoteFailure(logger, outcome, L"the recovery of the journal '" + file + L"' stopped: " + ExceptionText(error));
    } catch (...) {
        NoteFailure(logger, outcome, L"the recovery of the journal '" + file + L"' stopped");
    }
    return false;
}

namespace {

void RecoverAll(LogAppender& logger, Orphans orphans, RecoveryOutcome& outcome)
{
    std::wstring link;
    const std::wstring folder = journal::JournalFolder(&link);
    // Without the folder the sweep is left out too: no journal could say which backups are still
    // needed.
    if (folder.empty()) {
        if (!link.empty())
            logger.LogCodeFormatWide(level::kHandled, code::DF070,
                                     text::kJournalFolderIsLink, link.c_str());
        return;
    }
    // Listed in full before the first recovery, since recoveries delete files from this folder.
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW data;
    if (const tev::FindHandle find = tev::OwnFindHandle(FindFirstFileW((folder + L"\\*.journal").c_str(), &data))) {
        do {
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                files.push_back(folder + L"\\" + data.cFileName);
        } while (FindNextFileW(find.get(), &data));
    }
    // Names begin with the time: newest first.
    std::sort(files.begin(), files.end(), [](const std::wstring& a, const std::wstring& b) { return PathKey(a) > PathKey(b); });

    std::set<std::wstring> named;
    // A later operation may have changed what an earlier one put in place, so it has to be undone
    // first. The answers are not used: a journal that fails does not hold up the others.
    for (const std::wstring& file : files)
        RecoverJournalFile(logger, file, outcome, &named);
    if (orphans != Orphans::Ignore) {
        // Journals of other lock scopes (tests side by side) name theirs.
        named.merge(journal::BackupsNamedByOtherJournals(L""));
        // A kept journal that cannot be read names nothing, though its
        // backups may be the only copies of what it replaced.
        bool discard = orphans == Orphans::Discard;
        for (const std::wstring& file : files) {
            std::vector<Entry> entries;
            // Journals recovered above are gone, which Present tells. One that reads but has a
            // damaged line passes here, as its backups were named when it was kept.
            if (discard && Present(file) && !journal::ReadJournal(file, entries)) {
                logger.LogFormatWide(level::kProgress, text::kRecovery,
                                     (L"no backup is discarded: the journal '" + file + L"' cannot be read").c_str());
                // The sweep still runs, but it now reports the orphans and keeps them.
                discard = false;
            }
        }
        CollectOrphans(logger, named, discard, outcome);
    }
    // A lock scope's folder (tests) goes once its journals have: thousands
    // left behind would slow every look at the other scopes' journals.
    if (!OperationLock::Scope().empty())
        RemoveFolderIfEmpty(FileSystemPath(folder));
}

} // namespace

RecoveryOutcome RecoverJournals(LogAppender& logger, Orphans orphans)
{
    // Filled through a reference, so what was recovered or noted before an exception still reaches
    // the caller.
    RecoveryOutcome outcome;
    try {
        RecoverAll(logger, orphans, outcome);
    } catch (const std::exception& error) {
        NoteFailure(logger, outcome, L"the recovery stopped: " + ExceptionText(error));
    } catch (...) {
        NoteFailure(logger, outcome, L"the recovery stopped");
    }
    return outcome;
}
