// Rollback and commit of the performed commands, newest first.
//
//   performed --Rollback--> rolled back, deleted at once
//   performed --Commit----> committed, kept until the engine is destroyed
//
// Neither stops at a failing command: each command is rolled back or
// committed once, and what one command throws is reported as its failure,
// so the commands before it are still undone or made final.

#include "engine/tev_engine.h"

#include "commands/command.h"
#include "engine/controller.h"
#include "logging/message_codes.h"

#include <exception>

namespace {

// Runs `step` on the command; false, with the exception's text in `reason`,
// when it throws.
template <typename Step>
bool RunGuarded(Step step, std::string& reason)
{
    try {
        return step();
    } catch (const std::exception& error) {
        reason = std::string(": ") + error.what();
    } catch (...) {
        reason = ": unknown exception";
    }
    return false;
}

} // namespace

bool TEVEngine::Rollback()
{
    logger->LogMessage(5, "Rolling back prior actions...");
    if (!performedCommands.empty())
        progress.BeginRange(performedCommands.size(), isPatchPayload ? 50 : 100);
    const int errorLevel = mode == Uninstall ? 3 : 2;
    uint64_t position = 0;
    bool anyFailure = false;
    while (!performedCommands.empty()) {
        TEVCommand* command = performedCommands.back();
        logger->SetSequence(command->GetInstallSequenceNumber());
        std::string reason;
        if (!RunGuarded([command] { return command->Rollback(); }, reason)) {
            logger->LogCode(errorLevel, code::DW063, "Error rolling back command " + command->GetCommandName() + reason);
            anyFailure = true;
        }
        delete command;
        performedCommands.pop_back();
        if (progress.UpdatePosition(++position))
            controller->ReportProgress(progress.Value());
    }
    logger->SetSequence(0);
    return !anyFailure;
}

bool TEVEngine::Commit()
{
    logger->LogMessage(5, "Committing prior actions...");
    if (!performedCommands.empty())
        progress.BeginRange(performedCommands.size(), isPatchPayload ? 50 : 100);
    const int errorLevel = mode == Uninstall ? 3 : 2;
    uint64_t position = 0;
    bool anyFailure = false;
    for (auto entry = performedCommands.rbegin(); entry != performedCommands.rend(); ++entry) {
        TEVCommand* command = *entry;
        logger->SetSequence(command->GetInstallSequenceNumber());
        std::string reason;
        if (!RunGuarded([command] { return command->Commit(); }, reason)) {
            logger->LogCode(errorLevel, code::DW063, "Error committing command " + command->GetCommandName() + reason);
            anyFailure = true;
        }
        if (progress.UpdatePosition(++position))
            controller->ReportProgress(progress.Value());
    }
    logger->SetSequence(0);
    return !anyFailure;
}
