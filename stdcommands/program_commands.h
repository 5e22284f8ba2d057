#pragma once

#include "command_base.h"
#include "program_runner.h"

#include <list>
#include <optional>
#include <string>

namespace stdcommands {

// Runs a program at the install, a rollback program when the install is
// rolled back, and leaves a program for the uninstall as its undo row.
class RunProgramCommand : public StdCommand {
public:
    RunProgramCommand(LogAppender& logger, TEVController* controller, ProgramRun run, bool atInstall,
                      bool atUninstall, std::optional<ProgramRun> rollback);

    using TEVCommand::GetUnistallDBQueryString;
    bool GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries) override;
    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override;

private:
    TEVController* controller;
    ProgramRun run;
    bool atInstall;
    bool atUninstall;
    std::optional<ProgramRun> rollback;
    bool ran = false;
};

// The undo row of RunProgram: the program the uninstall runs. What it did
// cannot be taken back, so a rollback does nothing.
class UninstallProgramCommand : public StdCommand {
public:
    UninstallProgramCommand(LogAppender& logger, TEVController* controller, ProgramRun run);

    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override;

private:
    TEVController* controller;
    ProgramRun run;
};

// Exit codes as the columns write them: decimal numbers separated by commas.
std::wstring ExitCodesText(const std::vector<uint32_t>& codes);

} // namespace stdcommands
