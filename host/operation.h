#pragma once

// One operation run for a host program, as tevhost and tevsetup both run
// it: the machine's operation lock, the look at what is installed, the
// engine's export, and the summary line with the exit code.

#include "command_line.h"
#include "console_log.h"

#include "tev/engine.h"

#include <string>

// The host's controller, with what RunOperation needs beyond the engine's
// four calls.
class OperationController : public TEVController {
public:
    // How the operation ended for the user, from the engine's answer.
    virtual Outcome OutcomeOf(bool engineResult) const = 0;
    // After the engine returned, before the summary is logged.
    virtual void OperationEnded(Outcome) {}
};

struct OperationResult {
    int exitCode = 0;
    Outcome outcome = Outcome::Failed;
    // One line for a person: why the operation was refused or failed, or
    // that it was cancelled; empty when it succeeded.
    std::string reason;
    // Succeeded with files left for the machine's next start (exit code 3010).
    bool restartRequired = false;
};

struct HostProgram {
    const char* name;    // "tevhost", as the summary and the advice name it
    std::wstring path;   // its own program file
};

// Runs `command` (any verb, recover included) with `log` open on the log
// file at `logPath`.
OperationResult RunOperation(const HostCommand& command, const HostProgram& program, HostLog& log,
                          const std::string& logPath, OperationController& controller);

// The full form of `path`, or `path` when it has none.
std::wstring FullPath(const std::wstring& path);

// True when `logFile` lies inside the payload, where opening the log would
// replace one of its files.
bool LogLiesInPayload(const std::wstring& logFile, const std::wstring& payload);

// The running program's own file.
std::wstring OwnProgramPath();

// The command line as the log's first line shows it.
std::string CommandLineText(const char* program, const std::vector<std::wstring>& arguments);
