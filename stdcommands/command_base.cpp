#include "command_base.h"

#include "file_system.h"
#include "messages.h"
#include "text.h"

#include <windows.h>

namespace stdcommands {

StdCommand::StdCommand(LogAppender& logger, const char* command, const std::wstring& subject)
    : TEVCommand(logger), name(std::string(command) + " " + Utf8(subject))
{
}

// Call this straight after the failing function, because a later system call on the same thread
// may replace the error.
std::wstring LastErrorText()
{
    return ErrorText(GetLastError());
}

bool NoLinkOnTheWay(LogAppender& logger, int level, const char* code, const std::wstring& installDir,
                    const std::wstring& path)
{
    const std::wstring link = FindLinkBelowInstallFolder(installDir, path);
    if (link.empty())
        return true;
    logger.LogCodeFormatWide(level, code, text::kLinkOnTheWay, path.c_str(), link.c_str());
    return false;
}

MoveAsideCommand::MoveAsideCommand(LogAppender& logger, const char* command, std::wstring target,
                                   std::wstring installDir)
    : StdCommand(logger, command, target), path(std::move(target)), installDir(std::move(installDir))
{
}

MoveAsideCommand::Target MoveAsideCommand::ExamineTarget(const char* failureCode, const wchar_t* failure,
                                                           unsigned long& attributes)
{
    attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return Target::Present;
    // Read before the logger or anything else runs, since those calls could overwrite the thread's
    // last error.
    const DWORD error = GetLastError();
    if (IsGone(error)) {
        GetLogger().LogFormatWide(level::kDetail, text::kAlreadyGone, path.c_str());
        return Target::Gone;
    }
    GetLogger().LogCodeFormatWide(level::kFailed, failureCode, failure, path.c_str(), ErrorText(error).c_str());
    return Target::Unreadable;
}

bool MoveAsideCommand::MoveTargetAside(const char* failureCode, const wchar_t* failure, AtRestart atRestart)
{
    if (!NoLinkOnTheWay(GetLogger(), level::kFailed, failureCode, installDir, path))
        return false;
    unsigned long error = 0;
    bool movedAside = backup.MoveAside(path, error);
    // As for a replacement: the person may close the program and go on now.
    while (!movedAside && atRestart == AtRestart::WhenHeldOpen && IsHeldOpen(error) && AskedToRetry(path))
        movedAside = backup.MoveAside(path, error);
    if (!movedAside) {
        if (atRestart == AtRestart::WhenHeldOpen && IsHeldOpen(error))
            return DeleteAtRestart(failureCode, failure, text::kDeletedAtRestart);
        GetLogger().LogCodeFormatWide(level::kFailed, failureCode, failure, path.c_str(), backup.FailureText(error).c_str());
        return false;
    }
    GetLogger().LogFormatWide(level::kDetail, text::kMovedAside, path.c_str(), backup.BackupPath().c_str());
    return true;
}

bool MoveAsideCommand::DeleteAtRestart(const char* failureCode, const wchar_t* failure, const wchar_t* done)
{
    const std::wstring holders = ProgramsHolding(path);
    unsigned long error = 0;
    if (!deletion.Schedule(path, L"", error)) {
        GetLogger().LogCodeFormatWide(level::kFailed, failureCode, failure, path.c_str(), ErrorText(error).c_str());
        return false;
    }
    GetLogger().LogFormatWide(level::kNote, done, path.c_str(),
                              holders.empty() ? text::kUnnamedProgram : holders.c_str());
    return true;
}

bool MoveAsideCommand::DoPerform()
{
    switch (ReleaseShare(GetLogger(), share, path)) {
    case Release::Failed: return false;
    case Release::Keep: return true;
    case Release::Delete: break;
    }
    // Failed, it leaves this payload off the list (shared_items.h).
    return DeleteTarget();
}

bool MoveAsideCommand::DoRollback()
{
    if (backup.IsHeld() && !NoLinkOnTheWay(GetLogger(), level::kRollback, code::kRestore, installDir, path))
        return false;
    unsigned long error = 0;
    if (!deletion.Cancel(error)) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kCancelAtRestartFailed, path.c_str(),
                                      ErrorText(error).c_str());
        return false;
    }
    if (!backup.Restore(error)) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kRestoreFailed, path.c_str(),
                                      backup.FailureText(error).c_str());
        return false;
    }
    return RestoreShare(GetLogger(), share, level::kRollback);
}

bool MoveAsideCommand::DoCommit()
{
    // The engine empties the backup folder only once nothing holds it open.
    backup.Release();
    return true;
}

} // namespace stdcommands
