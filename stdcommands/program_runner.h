#pragma once

#include "tev/library.h"

#include <cstdint>
#include <string>
#include <vector>

namespace stdcommands {

// One run of a program, as a step describes it.
struct ProgramRun {
    std::wstring program;                 // absolute; a ".bat" or ".cmd" script runs through cmd.exe
    std::vector<std::wstring> arguments;  // each one argument of the program's argv
    std::wstring folder;                  // working folder; empty: the program's own folder
    std::vector<uint32_t> acceptedExitCodes;
    uint32_t timeoutSeconds = 0;          // 0: no limit
    bool hidden = false;
};

// A ".bat" or ".cmd" file, which only cmd.exe runs.
bool IsScript(const std::wstring& program);
// What the arguments of a script cannot hold: cmd.exe ends its command
// line at a line break, and a NUL ends the text.
bool CanPassToScript(const std::wstring& argument);

// The command line CreateProcessW receives. For a program: the program in
// quotes, then each argument quoted so that CommandLineToArgvW gives it back
// unchanged. For a script: the system's cmd.exe without AutoRun (/d), with
// delayed expansion off and extensions on, running the script with each
// argument quoted as cmd reads it (QuoteForCmd), so that nothing in them
// runs anything else.
std::wstring CommandLineOf(const ProgramRun& run);

// Starts the program and waits for its end, logging what it writes to its
// standard output and error at detail level. The program is ended, with
// everything it started, when the timeout passes or the controller asks to
// stop. True when it ended by itself with an accepted exit code; every
// other outcome is logged here as the step's failure.
bool RunProgramAndWait(LogAppender& logger, TEVController* controller, const ProgramRun& run);

} // namespace stdcommands
