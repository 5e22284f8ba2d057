#pragma once

#include "command_base.h"
#include "moved_aside.h"
#include "restart_schedule.h"
#include "shared_items.h"
#include "tev/std_commands.h"

#include <list>
#include <string>

namespace stdcommands {

class InstallFileCommand : public StdCommand {
public:
    // A rollback below `installDir` follows no link on the way to target.
    InstallFileCommand(LogAppender& logger, std::wstring source, std::wstring target, InstallMode mode,
                       std::wstring installDir = {});

    // The target is counted as shared by `payload` (shared_items.h).
    void CountShares(const std::wstring& payload) { share = SharedItem(payload, SharedKind::Path, target); }

    using TEVCommand::GetUnistallDBQueryString;
    // Overriding one overload hides the others of that name in the base; the using declaration
    // keeps them callable.
    bool GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries) override;
    bool GetTargetFileName(FileSystemPath& path) const override;
    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override;

private:
    bool PutBackReplaced();
    // Puts back on the system's list what the step took off it.
    bool PutBackEarlierSchedules();
    // The target is held open: the new file goes beside it and replaces it
    // at the next start (restart_schedule.h).
    bool ReplaceAtRestart();
    bool RemoveSibling();

    std::wstring source;
    std::wstring target;
    InstallMode mode;
    std::wstring installDir;
    bool moved = false;  // the source itself became the target
    MovedAside replaced;
    // Where the new file waits while the target is held open, and its
    // rename over the target.
    std::wstring sibling;
    RestartSchedule replacement;
    TakenBackDeletion earlierDeletion;
    TakenBackReplacement earlierReplacement;
    SharedItem share;
    bool keepsUndoRow = true;  // false: the target was there before any payload
};

class DeleteFileCommand : public MoveAsideCommand {
public:
    DeleteFileCommand(LogAppender& logger, std::wstring path, std::wstring installDir = {});

protected:
    bool DeleteTarget() override;
};

} // namespace stdcommands
