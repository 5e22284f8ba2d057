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

std::wstring LastErrorText()
{
    return ErrorText(GetLastError());
}

MoveAsideCommand::MoveAsideCommand(LogAppender& logger, const char* command, std::wstring target)
    : StdCommand(logger, command, target), path(std::move(target))
{
}

MoveAsideCommand::Target MoveAsideCommand::ExamineTarget(const char* failureCode, const wchar_t* failure,
                                                           unsigned long& attributes)
{
    attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return Target::Present;
    const DWORD error = GetLastError();
    if (IsGone(error)) {
        GetLogger().LogFormatWide(level::kDetail, text::kAlreadyGone, path.c_str());
        return Target::Gone;
    }
    GetLogger().LogCodeFormatWide(level::kFailed, failureCode, failure, path.c_str(), ErrorText(error).c_str());
    return Target::Unreadable;
}

bool MoveAsideCommand::MoveTargetAside(const char* failureCode, const wchar_t* failure)
{
    unsigned long error = 0;
    if (!backup.MoveAside(path, error)) {
        GetLogger().LogCodeFormatWide(level::kFailed, failureCode, failure, path.c_str(), backup.FailureText(error).c_str());
        return false;
    }
    GetLogger().LogFormatWide(level::kDetail, text::kMovedAside, path.c_str(), backup.BackupPath().c_str());
    return true;
}

bool MoveAsideCommand::DoRollback()
{
    unsigned long error = 0;
    if (backup.Restore(error))
        return true;
    GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kRestoreFailed, path.c_str(),
                                  backup.FailureText(error).c_str());
    return false;
}

bool MoveAsideCommand::DoCommit()
{
    // The engine empties the backup folder only once nothing holds it open.
    backup.Release();
    return true;
}

} // namespace stdcommands
