#pragma once

// Calls from the engine into command libraries and their command objects.
// A library is code the engine does not control: what one of its calls
// throws is that call's failure, reported where it happens, and never ends
// the operation past its rollback or commit.

#include "logging/engine_log_filter.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/command.h"

#include <exception>
#include <memory>
#include <string>

// Runs `call`; false, with ": " and the exception's text in `reason`, when
// it throws.
template <typename Call>
bool CallGuarded(Call&& call, std::string& reason) noexcept
{
    try {
        call();
        return true;
    } catch (const std::exception& error) {
        try {
            reason = std::string(": ") + error.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            reason = ": unknown exception";
        } catch (...) {
        }
    }
    return false;
}

// The command's name for a message; when GetCommandName throws, a stand-in
// that says so.
inline std::string CommandNameOf(TEVCommand& command)
{
    std::string name;
    std::string reason;
    if (CallGuarded([&] { name = command.GetCommandName(); }, reason))
        return name;
    return "(GetCommandName threw" + reason + ")";
}

// Deletes a command object through its virtual destructor, so that its own
// library frees it; what the destructor throws is reported, not passed on.
inline void DeleteCommand(TEVCommand* command, EngineLogFilter& logger) noexcept
{
    std::string reason;
    if (!CallGuarded([command] { delete command; }, reason)) {
        CallGuarded([&] { logger.LogCode(level::kCommand, code::DW063, text::kDeleteCommandFailed + reason); },
                    reason);
    }
}

struct CommandDeleter {
    EngineLogFilter* logger;
    void operator()(TEVCommand* command) const noexcept { DeleteCommand(command, *logger); }
};

// A command object the engine owns until it keeps it in performedCommands.
using OwnedCommand = std::unique_ptr<TEVCommand, CommandDeleter>;
