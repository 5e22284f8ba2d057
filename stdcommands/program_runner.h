#pragma once

#include "tev/library.h"

#include <cstdint>
#include <string>
#include <vector>

namespace stdcommands {

// One run of a program, as a step describes it.
struct ProgramRun {
    std::wstring program;                 // absolute; never a script, which would need a shell
    std::vector<std::wstring> arguments;  // each one argument of the program's argv
    std::wstring folder;                  // working folder; empty: the program's own folder
    std::vector<uint32_t> acceptedExitCodes;
    uint32_t timeoutSeconds = 0;          // 0: no limit
    bool hidden = false;
};

// The command line CreateProcessW receives: the program in quotes, then each
// argument quoted so that CommandLineToArgvW gives it back unchanged.
std::wstring CommandLineOf(const ProgramRun& run);

// Starts the program and waits for its end, logging what it writes to its
// standard output and error at detail level. The program is ended, with
// everything it started, when the timeout passes or the controller asks to
// stop. True when it ended by itself with an accepted exit code; every
// other outcome is logged here as the step's failure.
bool RunProgramAndWait(LogAppender& logger, TEVController* controller, const ProgramRun& run);

} // namespace stdcommands
