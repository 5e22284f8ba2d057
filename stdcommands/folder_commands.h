#pragma once

#include "command_base.h"
#include "restart_schedule.h"
#include "moved_aside.h"
#include "tev/std_commands.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace stdcommands {

class CreateDirectoryCommand : public StdCommand {
public:
    // A rollback below `installDir` follows no link on the way.
    CreateDirectoryCommand(LogAppender& logger, std::wstring path, std::wstring installDir = {});

    // The folders it creates, and the folder when it is there and shared,
    // are counted as shared by `payload` (shared_items.h).
    void CountShares(const std::wstring& owner) { payload = owner; }

    using TEVCommand::GetUnistallDBQueryString;
    bool GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries) override;
    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override;

private:
    // Deepest first; false when one could not be removed for a reason other
    // than holding something.
    bool RemoveCreated();
    bool RestoreShares();

    std::wstring path;
    std::wstring installDir;
    std::wstring payload;
    std::vector<std::wstring> created;  // top down
    std::vector<SharedItem> shares;     // the lists written, in order
    TakenBackDeletion earlierDeletion;
    bool joined = false;                // the folder was there, and is shared now
};

class DeleteDirectoryCommand : public MoveAsideCommand {
public:
    DeleteDirectoryCommand(LogAppender& logger, std::wstring path, uint32_t recursive, std::wstring installDir = {});

protected:
    bool DeleteTarget() override;

private:
    uint32_t recursive;
};

// The objects of one InstallFolder step, in the order they are to run; false
// with the reason logged when the source tree cannot be listed.
bool CollectInstallFolder(LogAppender& logger, const std::wstring& source, const std::wstring& target,
                          InstallMode mode, std::vector<TEVCommand*>& commands, const std::wstring& installDir = {},
                          const std::wstring& payload = {});

} // namespace stdcommands
