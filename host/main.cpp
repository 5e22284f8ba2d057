// tevhost: runs one payload operation through TEVEngine.dll from the
// command line. "tevhost --help" describes the command line; the exit codes
// are those of exit_codes.h.

#include "command_line.h"
#include "console_log.h"
#include "controller.h"
#include "exit_codes.h"
#include "library_search.h"
#include "operation.h"
#include "text.h"

#include <windows.h>

#include <string>
#include <vector>

namespace {

int Run(const HostCommand& command, const std::vector<std::wstring>& arguments, Console& out, Console& err)
{
    if (!command.logFile.empty() && !command.payload.empty() && LogLiesInPayload(command.logFile, command.payload)) {
        err.WriteLine("tevhost: --log " + Utf8(command.logFile) + " lies inside the payload " + Utf8(command.payload)
                      + ", where writing the log would replace its files: choose a file elsewhere");
        err.WriteText(UsageText());
        return exit_code::kBadCommandLine;
    }
    const std::wstring requestedLog = command.logFile.empty() ? DefaultLogPath() : command.logFile;
    LogFile file;
    if (!file.Open(requestedLog, command.jsonLog ? LogFormat::Json : LogFormat::Text)) {
        const DWORD error = GetLastError();
        err.WriteLine("tevhost: cannot open the log file " + Utf8(requestedLog) + ": " + SystemErrorText(error));
        return exit_code::kLogFileFailed;
    }
    HostLog log(out, file, command.verbosity);
    log.FileNote(CommandLineText("tevhost", arguments));

    CancelRequest cancel;
    ConsoleCancelHandler cancelHandler(cancel);
    HostController controller(out, log, cancel);
    // A Ctrl-C while waiting for another operation ends the wait.
    cancel.OperationStarting();
    const OperationResult end = RunOperation(command, {"tevhost", OwnProgramPath()}, log, Utf8(file.Path()), controller);
    cancel.OperationEnded();
    return end.exitCode;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    RestrictLibrarySearch();
    Console out(GetStdHandle(STD_OUTPUT_HANDLE));
    Console err(GetStdHandle(STD_ERROR_HANDLE));
    const std::vector<std::wstring> arguments(argv + 1, argv + argc);

    const ParsedCommandLine parsed = ParseCommandLine(arguments);
    switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::Help:
        out.WriteText(HelpText(parsed.helpVerb));
        return exit_code::kSuccess;
    case ParsedCommandLine::Outcome::Error:
        err.WriteLine("tevhost: " + parsed.error);
        err.WriteText(UsageText());
        return exit_code::kBadCommandLine;
    case ParsedCommandLine::Outcome::Run:
        break;
    }
    return Run(parsed.command, arguments, out, err);
}
