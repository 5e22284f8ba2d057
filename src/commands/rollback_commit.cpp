// Rollback and commit of the performed commands, newest first.
//
//   performed --Rollback--> rolled back, deleted at once
//   performed --Commit----> committed, kept until the engine is destroyed
//
// Neither stops at a failing command: each command is rolled back or
// committed once, and what one command throws is reported as its failure,
// so the commands before it are still undone or made final.

#include "engine/tev_engine.h"

#include "commands/command_calls.h"
#include "engine/kill_points.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/command.h"
#include "tev/controller.h"

// Rolls back (and deletes) or commits every performed command, newest first,
// each with its install step on the log.
bool TEVEngine::SettleCommands(bool rollBack)
{
    logger->LogMessage(level::kDetail, rollBack ? text::kRollingBack : text::kCommitting);
    if (!performedCommands.empty())
        progress.BeginRange(performedCommands.size(), isPatchPayload ? 50 : 100);
    const int errorLevel = mode == Uninstall ? level::kCommand : level::kHandled;
    const std::string failure = rollBack ? text::kRollbackFailedPrefix : text::kCommitFailedPrefix;
    uint64_t position = 0;
    bool anyFailure = false;
    for (size_t index = performedCommands.size(); index-- > 0;) {
        TEVCommand* command = performedCommands[index];
        bool ok = false;
        std::string reason;
        CallGuarded(
            [&] {
                logger->SetSequence(command->GetInstallSequenceNumber());
                ok = rollBack ? command->Rollback() : command->Commit();
            },
            reason);
        ReachKillPoint(rollBack ? "rollback" : "commit");
        if (!ok) {
            logger->LogCode(errorLevel, code::DW063, failure + CommandNameOf(*command) + reason);
            anyFailure = true;
        }
        if (rollBack) {
            performedCommands.pop_back();
            DeleteCommand(command, *logger);
        }
        if (progress.UpdatePosition(++position))
            controller->ReportProgress(progress.Value());
    }
    logger->SetSequence(0);
    return !anyFailure;
}

bool TEVEngine::Rollback()
{
    return SettleCommands(true);
}

bool TEVEngine::Commit()
{
    return SettleCommands(false);
}
