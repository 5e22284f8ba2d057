/*
 * Creates, deletes and installs folders as steps that can be rolled back. Creating works from the
 * topmost missing folder down and records what it made; undo rows, removal and the return of
 * shares go through those records backwards, so inner folders come before outer ones. Deleting
 * checks what the target is and holds before it is moved aside or left for the next start.
 * Installing a folder performs nothing itself: a walk over the source yields create and install
 * commands, handed to the caller in the order they have to run.
 */
#include "folder_commands.h"

#include "file_commands.h"
#include "file_system.h"
#include "journal_client.h"
#include "messages.h"
#include "text.h"

#include <windows.h>

#include <algorithm>
#include <memory>

namespace stdcommands {

namespace {

constexpr char kCreateDirectoryName[] = "CreateDirectory";
constexpr char kDeleteDirectoryName[] = "DeleteDirectory";
constexpr char kDeleteDirectoryTable[] = "DeleteDirectory";

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsVolumeRoot(const std::wstring& path)
{
    std::wstring folder = path;
    if (folder.empty() || folder.back() != L'\\')
        folder += L'\\';
    return EqualsIgnoringCase(folder, VolumeOf(path));
}

bool IsExistingFolder(const std::wstring& path)
{
    return IsFolder(GetFileAttributesW(path.c_str()));
}

} // namespace

// The base reads the parameter `path` before the member takes its content over.
CreateDirectoryCommand::CreateDirectoryCommand(LogAppender& logger, std::wstring path, std::wstring installDir)
    : StdCommand(logger, kCreateDirectoryName, path), path(std::move(path)), installDir(std::move(installDir))
{
}

bool CreateDirectoryCommand::GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries)
{
    auto deletion = [&](const std::wstring& folder) {
        std::string values;
        TEVAppendSqlText(values, folder);
        TEVAppendSqlText(values, std::to_wstring(kDeleteDirectoryOwnRow));
        queries.push_back({kDeleteDirectoryTable, values});
    };
    // `created` runs from the top down, and a folder can go only after those inside it: for C:\A
    // and C:\A\B the row of C:\A\B comes first.
    for (auto folder = created.rbegin(); folder != created.rend(); ++folder)
        deletion(*folder);
    // Here the folder existed before the step, so `created` is empty and this is the one row
    // added.
    if (joined || earlierDeletion.IsTakenBack())
        deletion(path);
    return !created.empty() || joined || earlierDeletion.IsTakenBack();
}

bool CreateDirectoryCommand::DoPerform()
{
    // The undo rows and the rollback are built from these, so a repeated run must not add to what
    // an earlier one left.
    created.clear();
    shares.clear();
    joined = false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (IsFolder(attributes)) {
            // An uninstall while a program ran left it for the next start,
            // which would take it with what is put in it now: it is this
            // step's own again, and its undo row removes it.
            unsigned long error = 0;
            if (!earlierDeletion.TakeBack(path, error)) {
                GetLogger().LogCodeFormatWide(level::kFailed, code::kFolder, text::kTakeBackFailed, path.c_str(),
                                              ErrorText(error).c_str());
                return false;
            }
            // Without a payload nothing is counted, and a folder that exists already is all the
            // step needs.
            if (payload.empty())
                return true;
            SharedItem share(payload, SharedKind::Path, path);
            // The last argument says whether the folder was there in its own right. One whose
            // scheduled deletion was just taken back is a leftover, so it is false for that.
            const Claim claim = ClaimShare(GetLogger(), share, path, !earlierDeletion.IsTakenBack());
            // Only an owned claim goes into `shares`, so the rollback gives back nothing for other
            // claims.
            joined = claim == Claim::Owned;
            if (joined)
                shares.push_back(std::move(share));
            if (claim == Claim::Failed) {
                // The claim is what failed the step; the deletion taken back above returns to the
                // system's list.
                earlierDeletion.PutBack(error);
                return false;
            }
            return true;
        }
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFolder, text::kNotAFolder, path.c_str());
        return false;
    }

    // Collected from the inside out, up to the first parent that exists or to a root, which is its
    // own parent. If C:\A exists, C:\A\B\C gives C:\A\B\C, then C:\A\B, and the loop below creates
    // them in the opposite order.
    std::vector<std::wstring> missing{path};
    for (FileSystemPath folder(path);;) {
        const FileSystemPath parent = folder.GetParent();
        if (!parent.DiffersFrom(folder) || Exists(parent.GetPath()))
            break;
        missing.push_back(parent.GetPath());
        folder = parent;
    }
    // Returns false so that a failing branch can end with `return undo();`. `created` is cleared
    // last, since RemoveCreated reads it, and an emptied list leaves no undo rows for folders of a
    // failed run.
    auto undo = [&] {
        RemoveCreated();
        RestoreShares();
        created.clear();
        return false;
    };
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (!payload.empty()) {
            // Claimed before the folder is made, and recorded only once the claim has succeeded,
            // so undo() gives back no claim that failed. The `false` says that the folder was not
            // there, as the search above found.
            SharedItem share(payload, SharedKind::Path, *folder);
            if (ClaimShare(GetLogger(), share, *folder, false) == Claim::Failed)
                return undo();
            shares.push_back(std::move(share));
        }
        // The entry comes before the folder, so a run that breaks off in between leaves no new
        // folder the journal does not name.
        if (unsigned long error = 0; !JournalFolderCreated(*folder, error)) {
            GetLogger().LogCodeFormatWide(level::kFailed, code::kFolder, text::kJournalFailed, folder->c_str(),
                                          ErrorText(error).c_str());
            return undo();
        }
        if (CreateDirectoryW(folder->c_str(), nullptr)) {
            created.push_back(*folder);
            GetLogger().LogFormatWide(level::kDetail, text::kFolderCreated, folder->c_str());
            continue;
        }
        const DWORD error = GetLastError();
        // CreateDirectoryW gives the same error when a file has the name, so the folder test is
        // needed: a file there fails the step.
        if (error == ERROR_ALREADY_EXISTS && IsExistingFolder(*folder)) {
            // Made by someone else meanwhile: not ours to remove, nor to count.
            if (!payload.empty()) {
                // The last share is the one recorded for this folder a few lines up. If it cannot
                // be given back it is still in the list, and undo() tries it once more.
                if (!RestoreShare(GetLogger(), shares.back(), level::kFailed))
                    return undo();
                shares.pop_back();
            }
            continue;
        }
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFolder, text::kCreateFolderFailed, folder->c_str(),
                                      ErrorText(error).c_str());
        return undo();
    }
    return true;
}

// Folders go first, then their shares, then the scheduled deletion returns to the list. The later
// steps run even if an earlier one failed, and the failures are combined in the result.
bool CreateDirectoryCommand::DoRollback()
{
    const bool removed = RemoveCreated();
    const bool restored = RestoreShares();
    joined = false;
    unsigned long error = 0;
    if (!earlierDeletion.PutBack(error)) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kPutBackFailed, path.c_str(),
                                      ErrorText(error).c_str());
        return false;
    }
    return removed && restored;
}

bool CreateDirectoryCommand::RestoreShares()
{
    bool result = true;
    // The call stands left of `&& result`, so a failure does not keep the remaining shares from
    // being restored.
    for (auto share = shares.rbegin(); share != shares.rend(); ++share)
        result = RestoreShare(GetLogger(), *share, level::kRollback) && result;
    // Cleared even after a failure, so a second call does not give back the same shares again.
    shares.clear();
    return result;
}

bool CreateDirectoryCommand::DoCommit()
{
    return true;
}

// Goes from the innermost folder outwards and carries on past a failure. A folder that is not
// empty is logged as left and does not make the result false; the one above it then stays for the
// same reason.
bool CreateDirectoryCommand::RemoveCreated()
{
    bool result = true;
    for (auto folder = created.rbegin(); folder != created.rend(); ++folder) {
        // Under Wine RemoveDirectoryW of a link removes what it leads to.
        if (!NoLinkOnTheWay(GetLogger(), level::kRollback, code::kRestore, installDir, *folder)) {
            result = false;
            continue;
        }
        if (RemoveDirectoryW(folder->c_str()))
            continue;
        // Read at once, since the logging calls below could change the last error.
        const DWORD error = GetLastError();
        // What someone else put there keeps the folder, and with it those above.
        if (error == ERROR_DIR_NOT_EMPTY) {
            GetLogger().LogFormatWide(level::kLeft, text::kFolderNotRemoved, folder->c_str(), ErrorText(error).c_str());
            continue;
        }
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kRemoveFailed, folder->c_str(),
                                      ErrorText(error).c_str());
        result = false;
    }
    return result;
}

DeleteDirectoryCommand::DeleteDirectoryCommand(LogAppender& logger, std::wstring path, uint32_t recursive,
                                               std::wstring installDir)
    : MoveAsideCommand(logger, kDeleteDirectoryName, std::move(path), std::move(installDir)), recursive(recursive)
{
}

bool DeleteDirectoryCommand::DeleteTarget()
{
    unsigned long attributes = 0;
    const Target target = ExamineTarget(code::kFolder, text::kDeleteFolderFailed, attributes);
    // A folder already gone is a success; another answer than Present fails the step.
    if (target != Target::Present)
        return target == Target::Gone;
    if (!IsFolder(attributes)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFolder, text::kDeleteFolderIsFile, path.c_str());
        return false;
    }
    // Tested before the content, so the flag for deleting with content does not get past it.
    if (IsVolumeRoot(path)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFolder, text::kDeleteRoot, path.c_str());
        return false;
    }
    // A link goes without what it links to, whatever that holds.
    if ((recursive & kDeleteDirectoryWithContent) == 0 && !IsLink(attributes)) {
        std::vector<WIN32_FIND_DATAW> entries;
        if (!ListFolder(path, entries)) {
            GetLogger().LogCodeFormatWide(level::kFailed, code::kFolder, text::kListFolderFailed, path.c_str(),
                                          LastErrorText().c_str());
            return false;
        }
        // Also the payload's own folder: its failed row is what records it
        // for a later try, once what holds it (a file held open, the
        // user's own) is gone.
        // What holds it only until the next start holds it no longer then.
        bool onlyDeletedAtRestart = (recursive & kDeleteDirectoryOwnRow) != 0;
        // Without the own-row flag this starts false, and `&&` then asks about no entry. With it,
        // one entry not due for deletion at the next start is enough to turn it false.
        for (const WIN32_FIND_DATAW& entry : entries)
            onlyDeletedAtRestart = onlyDeletedAtRestart && DeletedAtRestart(path + L"\\" + entry.cFileName);
        // An empty folder skips both tests and is moved aside now. With two entries of which one
        // is due for deletion, the step fails as not empty.
        if (!entries.empty() && onlyDeletedAtRestart)
            return DeleteAtRestart(code::kFolder, text::kDeleteFolderFailed, text::kFolderDeletedAtRestart);
        if (!entries.empty()) {
            GetLogger().LogCodeFormatWide(level::kFailed, code::kFolder, text::kFolderNotEmpty, path.c_str());
            return false;
        }
    }
    // Reached by an empty folder, by a link, and by a folder that may be deleted with its content.
    return MoveTargetAside(code::kFolder, text::kDeleteFolderFailed);
}

namespace {

// Collects commands without performing them. They belong to the walk until HandOver, so a walk
// that fails partway destroys what it has gathered.
class InstallFolderWalk {
public:
    InstallFolderWalk(LogAppender& logger, InstallMode mode, const std::wstring& installDir,
                      const std::wstring& payload)
        : logger(logger), mode(mode), installDir(installDir), payload(payload)
    {
    }

    // Adds the folder itself, then its files, then its subfolders, so a command finds its parent
    // folder made. A source with a.txt and sub\b.txt yields target, target\a.txt, target\sub,
    // target\sub\b.txt.
    bool Walk(const std::wstring& source, const std::wstring& target)
    {
        std::vector<WIN32_FIND_DATAW> entries;
        if (!ListFolder(source, entries)) {
            logger.LogCodeFormatWide(level::kFailed, code::kFolder, text::kListFolderFailed, source.c_str(),
                                     LastErrorText().c_str());
            return false;
        }
        // Puts the commands in an order that does not depend on how the file system lists entries;
        // letter case is ignored.
        std::sort(entries.begin(), entries.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
            return CompareStringOrdinal(a.cFileName, -1, b.cFileName, -1, TRUE) == CSTR_LESS_THAN;
        });
        auto folder = std::make_unique<CreateDirectoryCommand>(logger, target, installDir);
        folder->CountShares(payload);
        commands.push_back(std::move(folder));
        for (const WIN32_FIND_DATAW& entry : entries) {
            if (IsFolder(entry.dwFileAttributes))
                continue;
            auto file = std::make_unique<InstallFileCommand>(logger, source + L"\\" + entry.cFileName,
                                                             target + L"\\" + entry.cFileName, mode, installDir);
            file->CountShares(payload);
            commands.push_back(std::move(file));
        }
        for (const WIN32_FIND_DATAW& entry : entries) {
            if (!IsFolder(entry.dwFileAttributes))
                continue;
            const std::wstring folder = source + L"\\" + entry.cFileName;
            // Following a link would install what lies elsewhere, and one leading back up would
            // make the walk circle. It is logged and passed over without failing the walk.
            if (IsLink(entry.dwFileAttributes)) {
                logger.LogFormatWide(level::kLeft, text::kLinkSkipped, folder.c_str());
                continue;
            }
            if (!Walk(folder, target + L"\\" + entry.cFileName))
                return false;
        }
        return true;
    }

    // Ownership passes to the caller with the raw pointers, which it has to delete.
    void HandOver(std::vector<TEVCommand*>& out)
    {
        for (std::unique_ptr<TEVCommand>& command : commands)
            out.push_back(command.release());
        commands.clear();
    }

private:
    LogAppender& logger;
    InstallMode mode;
    // These are references, so the strings given to the constructor have to outlive the walk.
    const std::wstring& installDir;
    const std::wstring& payload;
    std::vector<std::unique_ptr<TEVCommand>> commands;
};

} // namespace

// `commands` is added to only after the whole walk succeeded; on failure it stays as it was. The
// source is read here, so files put there later are not installed.
bool CollectInstallFolder(LogAppender& logger, const std::wstring& source, const std::wstring& target,
                          InstallMode mode, std::vector<TEVCommand*>& commands, const std::wstring& installDir,
                          const std::wstring& payload)
{
    const DWORD attributes = GetFileAttributesW(source.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !IsFolder(attributes)) {
        logger.LogCodeFormatWide(level::kFailed, code::kFolder, text::kSourceNotAFolder, source.c_str());
        return false;
    }
    InstallFolderWalk walk(logger, mode, installDir, payload);
    if (!walk.Walk(source, target))
        return false;
    walk.HandOver(commands);
    return true;
}

} // namespace stdcommands
