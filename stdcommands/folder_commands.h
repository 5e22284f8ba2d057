#pragma once

#include "command_base.h"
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

    using TEVCommand::GetUnistallDBQueryString;
    bool GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries) override;
    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override;

private:
    // Deepest first; false when one could not be removed for a reason other
    // than holding something.
    bool RemoveCreated();

    std::wstring path;
    std::wstring installDir;
    std::vector<std::wstring> created;  // top down
};

class DeleteDirectoryCommand : public MoveAsideCommand {
public:
    DeleteDirectoryCommand(LogAppender& logger, std::wstring path, uint32_t recursive, std::wstring installDir = {});

    bool DoPerform() override;

private:
    uint32_t recursive;
};

// The objects of one InstallFolder step, in the order they are to run; false
// with the reason logged when the source tree cannot be listed.
bool CollectInstallFolder(LogAppender& logger, const std::wstring& source, const std::wstring& target,
                          InstallMode mode, std::vector<TEVCommand*>& commands, const std::wstring& installDir = {});

} // namespace stdcommands
