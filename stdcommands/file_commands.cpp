/*
 * Installs one file as a step that can be undone, and deletes one by moving it aside. An install
 * first takes back a deletion or replacement of the target still scheduled for the next start,
 * then claims the share, moves an old target aside, journals the new file and moves or copies it
 * in. If the old target is held open, the new file is written beside it and a rename is scheduled;
 * a non-empty `sibling` then steers the rollback. A failure partway undoes the earlier steps
 * before returning, so the order in DoPerform and its undo calls belong together.
 */
#include "file_commands.h"

#include "file_system.h"
#include "journal_client.h"
#include "messages.h"
#include "text.h"

#include <windows.h>

namespace stdcommands {

namespace {

constexpr char kInstallFileName[] = "InstallFile";
constexpr char kDeleteFileName[] = "DeleteFile";
// The table the undo rows go to, while kDeleteFileName names the command; the two texts merely
// agree.
constexpr char kDeleteFileTable[] = "DeleteFile";
constexpr wchar_t kMovedHow[] = L"moved";
constexpr wchar_t kCopiedHow[] = L"copied";

// Decided from the paths: a move across volumes is not always refused with
// ERROR_NOT_SAME_DEVICE (Wine answers no error code at all).
bool OnOneVolume(const std::wstring& source, const std::wstring& target)
{
    const std::wstring volume = VolumeOfEntriesIn(ParentOf(source));
    return !volume.empty()
        && EqualsIgnoringCase(volume, VolumeOfEntriesIn(FileSystemPath(target).GetParent().GetPath()));
}

bool RemoveNewFile(const std::wstring& path)
{
    // DeleteFileW refuses a read-only file, and a copy takes that attribute over from its source.
    // The result is not looked at: callers read the last error that DeleteFileW leaves.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(path.c_str()) != FALSE;
}

} // namespace

// The base is built before the members, so it reads the parameter `target` before the move empties
// it.
InstallFileCommand::InstallFileCommand(LogAppender& logger, std::wstring source, std::wstring target,
                                       InstallMode mode, std::wstring installDir)
    : StdCommand(logger, kInstallFileName, target), source(std::move(source)), target(std::move(target)), mode(mode),
      installDir(std::move(installDir))
{
}

bool InstallFileCommand::GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries)
{
    // The waiting new file goes too: an uninstall before the next start
    // then leaves its rename nothing to carry out.
    if (replacement.IsScheduled()) {
        std::string values;
        TEVAppendSqlText(values, sibling);
        queries.push_back({kDeleteFileTable, values});
    }
    // True means that at least one row was added. A target without an undo row adds none, but a
    // new file waiting beside it has already added its own above.
    if (!keepsUndoRow)
        return replacement.IsScheduled();
    std::string values;
    TEVAppendSqlText(values, target);
    queries.push_back({kDeleteFileTable, values});
    return true;
}

bool InstallFileCommand::GetTargetFileName(FileSystemPath& path) const
{
    path = FileSystemPath(target);
    return true;
}

bool InstallFileCommand::DoPerform()
{
    // DoRollback chooses by this flag between moving the file back and deleting it, so a run that
    // ends in a copy must not find it still set.
    moved = false;
    const DWORD sourceAttributes = GetFileAttributesW(source.c_str());
    // The missing case needs its own test, as IsFolder answers false for INVALID_FILE_ATTRIBUTES.
    // Nothing has been changed yet, so this return has nothing to undo.
    if (sourceAttributes == INVALID_FILE_ATTRIBUTES || IsFolder(sourceAttributes)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kSourceMissing, target.c_str(),
                                      source.c_str());
        return false;
    }
    const DWORD targetAttributes = GetFileAttributesW(target.c_str());
    if (IsFolder(targetAttributes)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kTargetIsFolder, target.c_str());
        return false;
    }
    // Its deletion at the next start, left by an uninstall while it was in
    // use, would take the file installed now. Taken back, the file counts
    // as gone: it is no file that was there before any payload.
    if (unsigned long error = 0;
        targetAttributes != INVALID_FILE_ATTRIBUTES && !earlierDeletion.TakeBack(target, error)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kTakeBackFailed, target.c_str(),
                                      ErrorText(error).c_str());
        return false;
    }
    // An earlier upgrade's new file, waiting for the next start to replace
    // the target, would then put itself over the file installed now.
    if (unsigned long error = 0;
        targetAttributes != INVALID_FILE_ATTRIBUTES && !earlierReplacement.TakeBack(target, error)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kTakeBackReplacementFailed, target.c_str(),
                                      ErrorText(error).c_str());
        // The scheduled deletion may have been taken back just above, so it goes back on the list
        // before the step gives up.
        PutBackEarlierSchedules();
        return false;
    }
    if (!earlierReplacement.WaitingFile().empty())
        GetLogger().LogFormatWide(level::kDetail, text::kReplacementTakenBack, target.c_str(),
                                  earlierReplacement.WaitingFile().c_str());
    const bool wasThere = targetAttributes != INVALID_FILE_ATTRIBUTES && !earlierDeletion.IsTakenBack();
    const Claim claim = ClaimShare(GetLogger(), share, target, wasThere);
    if (claim == Claim::Failed) {
        PutBackEarlierSchedules();
        return false;
    }
    // With a successful claim other than Owned, GetUnistallDBQueryString leaves the target out,
    // and the undo rows do not remove it.
    keepsUndoRow = claim == Claim::Owned;
    // The name has to be free before the new file comes, since neither the move nor the copy below
    // overwrites. Moving the old file aside instead of deleting it lets PutBackReplaced bring it
    // back.
    if (targetAttributes != INVALID_FILE_ATTRIBUTES) {
        unsigned long error = 0;
        bool movedAside = replaced.MoveAside(target, error);
        // Asked while it is held: the person may close the program instead
        // of leaving the replacement to the next start.
        while (!movedAside && IsHeldOpen(error) && AskedToRetry(target))
            movedAside = replaced.MoveAside(target, error);
        // Still held, and AskedToRetry said no: the old file stays in place, and the journal entry
        // and the copy are made for the sibling's name instead.
        if (!movedAside && IsHeldOpen(error))
            return ReplaceAtRestart();
        if (!movedAside) {
            GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kMoveAsideFailed, target.c_str(),
                                          replaced.FailureText(error).c_str());
            PutBackEarlierSchedules();
            // The share is claimed by now, so failures from here on also have to give it back.
            RestoreShare(GetLogger(), share, level::kRollback);
            return false;
        }
        GetLogger().LogFormatWide(level::kDetail, text::kMovedAside, target.c_str(), replaced.BackupPath().c_str());
    }

    // MoveFileExW without flags does not cross volumes, so a requested move becomes a copy when
    // the volumes differ or are unknown. The source then stays where it is.
    const bool move = mode == kInstallMove && OnOneVolume(source, target);
    bool installed = false;
    DWORD error = 0;
    // Journaled before the file exists: if the run breaks off in between, the journal may name a
    // file that is not there, but no new file is there without its entry.
    if (unsigned long journalError = 0; !JournalFileCreated(target, journalError)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kJournalFailed, target.c_str(),
                                      ErrorText(journalError).c_str());
        PutBackReplaced();
        PutBackEarlierSchedules();
        RestoreShare(GetLogger(), share, level::kRollback);
        return false;
    }
    if (move) {
        installed = MoveFileExW(source.c_str(), target.c_str(), 0) != FALSE;
        error = installed ? 0 : GetLastError();
        moved = installed;
    }
    // With `move` set this is reached when the system found two volumes after all. Another error
    // of the move, such as a sharing violation, skips the copy and fails the step.
    if (!move || error == ERROR_NOT_SAME_DEVICE) {
        installed = CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)
            != FALSE;
        // ERROR_FILE_EXISTS means that someone else put a file there after the name was freed. It
        // is not this step's file, so the clean-up below leaves it alone.
        error = installed ? 0 : GetLastError();
        // A copy that broke off may have left part of the file.
        if (!installed && error != ERROR_FILE_EXISTS)
            RemoveNewFile(target);
    }
    if (!installed) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kInstallFailed, target.c_str(),
                                      source.c_str(), ErrorText(error).c_str());
        // The old file gets its name back before a deletion or replacement is scheduled for that
        // name again.
        PutBackReplaced();
        PutBackEarlierSchedules();
        RestoreShare(GetLogger(), share, level::kRollback);
        return false;
    }
    GetLogger().LogFormatWide(level::kDetail, text::kInstalled, target.c_str(), source.c_str(),
                              moved ? kMovedHow : kCopiedHow);
    return true;
}

// Copies even in move mode, so the source stays and a rollback has nothing to move back.
// `replaced` plays no part here, as the target could not be moved aside.
bool InstallFileCommand::ReplaceAtRestart()
{
    const std::wstring holders = ProgramsHolding(target);
    sibling = SiblingName(target);
    unsigned long error = sibling.empty() ? GetLastError() : 0;
    // A later step runs only if the one before it succeeded, so `error` keeps the code of the
    // first failure for the message.
    bool written = error == 0 && JournalFileCreated(sibling, error);
    if (written) {
        written = CopyFileExW(source.c_str(), sibling.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)
            != FALSE;
        error = written ? 0 : GetLastError();
        if (!written && error != ERROR_FILE_EXISTS)
            RemoveNewFile(sibling);
    }
    if (written && !replacement.Schedule(sibling, target, error)) {
        // Without its rename the copy would stay beside the target with nothing to use it.
        RemoveNewFile(sibling);
        written = false;
    }
    if (!written) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kReplaceAtRestartFailed, target.c_str(),
                                      holders.empty() ? text::kUnnamedProgram : holders.c_str(),
                                      ErrorText(error).c_str());
        // DoRollback takes a non-empty `sibling` for a file waiting for its rename, and there is
        // none now.
        sibling.clear();
        PutBackEarlierSchedules();
        RestoreShare(GetLogger(), share, level::kRollback);
        return false;
    }
    GetLogger().LogFormatWide(level::kNote, text::kReplacedAtRestart, target.c_str(),
                              holders.empty() ? text::kUnnamedProgram : holders.c_str(), sibling.c_str());
    return true;
}

bool InstallFileCommand::RemoveSibling()
{
    unsigned long error = 0;
    // The rename is cancelled first: if it cannot be taken off the list, the file it needs is left
    // untouched.
    if (!replacement.Cancel(error)) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kCancelAtRestartFailed, target.c_str(),
                                      ErrorText(error).c_str());
        return false;
    }
    // A sibling that is already gone counts as removed. After another error `sibling` keeps its
    // value, so a further rollback takes this path again.
    if (!RemoveNewFile(sibling) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kRemoveFailed, sibling.c_str(),
                                      LastErrorText().c_str());
        return false;
    }
    sibling.clear();
    const bool putBack = PutBackEarlierSchedules();
    // RestoreShare stands on the left so that it runs even when a schedule could not be put back.
    return RestoreShare(GetLogger(), share, level::kRollback) && putBack;
}

bool InstallFileCommand::DoRollback()
{
    if (!NoLinkOnTheWay(GetLogger(), level::kRollback, code::kRestore, installDir, target))
        return false;
    if (!sibling.empty())
        return RemoveSibling();
    // A move left no copy at the source, so the file itself goes back. Without flags this fails
    // rather than overwrite a file that has appeared there since.
    const bool removed = moved ? MoveFileExW(target.c_str(), source.c_str(), 0) != FALSE : RemoveNewFile(target);
    // While the new file keeps the name, the old one cannot return to it, so the rollback stops
    // here.
    if (!removed) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kRemoveFailed, target.c_str(),
                                      LastErrorText().c_str());
        return false;
    }
    moved = false;
    // The results are gathered first and combined at the end, so one failure does not keep the
    // other steps from being tried.
    const bool putBack = PutBackReplaced();
    const bool deletionBack = PutBackEarlierSchedules();
    return RestoreShare(GetLogger(), share, level::kRollback) && putBack && deletionBack;
}

bool InstallFileCommand::DoCommit()
{
    // The engine empties the backup folder only once nothing holds it open.
    replaced.Release();
    // Kept: the earlier new file waits for a rename no longer scheduled.
    // Left behind it only takes room, so the step is kept all the same.
    if (unsigned long error = 0; !earlierReplacement.RemoveWaitingFile(error))
        GetLogger().LogFormatWide(level::kNote, text::kRemoveFailed, earlierReplacement.WaitingFile().c_str(),
                                  ErrorText(error).c_str());
    return true;
}

// Undoes the two TakeBack calls of DoPerform in reverse order, and tries the second even if the
// first fails. It also runs when neither took anything back.
bool InstallFileCommand::PutBackEarlierSchedules()
{
    unsigned long error = 0;
    bool putBack = true;
    // Copied before PutBack, so the message does not depend on what that call leaves in the
    // object.
    const std::wstring waiting = earlierReplacement.WaitingFile();
    if (!earlierReplacement.PutBack(error)) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kPutBackReplacementFailed,
                                      target.c_str(), waiting.c_str(), ErrorText(error).c_str());
        putBack = false;
    }
    if (!earlierDeletion.PutBack(error)) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kPutBackFailed, target.c_str(),
                                      ErrorText(error).c_str());
        putBack = false;
    }
    return putBack;
}

// Also called when there was no old target to move aside. DoPerform ignores the result, as it is
// failing already; DoRollback passes it on.
bool InstallFileCommand::PutBackReplaced()
{
    unsigned long error = 0;
    if (replaced.Restore(error))
        return true;
    GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kRestoreFailed, target.c_str(),
                                  replaced.FailureText(error).c_str());
    return false;
}

DeleteFileCommand::DeleteFileCommand(LogAppender& logger, std::wstring path, std::wstring installDir)
    : MoveAsideCommand(logger, kDeleteFileName, std::move(path), std::move(installDir))
{
}

bool DeleteFileCommand::DeleteTarget()
{
    unsigned long attributes = 0;
    const Target target = ExamineTarget(code::kFile, text::kDeleteFileFailed, attributes);
    // A target that is already gone is the wanted end state and counts as success; another answer
    // than Present fails the step.
    if (target != Target::Present)
        return target == Target::Gone;
    if (IsFolder(attributes)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kDeleteFileIsFolder, path.c_str());
        return false;
    }
    return MoveTargetAside(code::kFile, text::kDeleteFileFailed, AtRestart::WhenHeldOpen);
}

} // namespace stdcommands
