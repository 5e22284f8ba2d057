#include "program_commands.h"

#include "journal_client.h"
#include "messages.h"
#include "tev/std_commands.h"
#include "text.h"

namespace stdcommands {

namespace {

constexpr char kRunProgramName[] = "RunProgram";
constexpr char kUninstallProgramName[] = "UninstallProgram";
constexpr char kUninstallProgramTable[] = "UninstallProgram";

// Joins with the separator that ReadProgramRun splits on; the two must stay in step.
std::wstring ArgumentsText(const std::vector<std::wstring>& arguments)
{
    std::wstring text;
    for (size_t i = 0; i < arguments.size(); ++i)
        text += (i == 0 ? L"" : kMultiStringSeparator) + arguments[i];
    return text;
}

// As a recovery reports it.
std::wstring UnrecoverableRun(const ProgramRun& run)
{
    return L"the program " + run.program + L" (ended, with what it started, when the process that ran it died)";
}

} // namespace

// Codes 0 and 12 become "0,12", the form ReadProgramRun parses.
std::wstring ExitCodesText(const std::vector<uint32_t>& codes)
{
    std::wstring text;
    for (size_t i = 0; i < codes.size(); ++i)
        text += (i == 0 ? L"" : L",") + std::to_wstring(codes[i]);
    return text;
}

// The base is initialised before the members, so run.program is read before `run` is moved from.
RunProgramCommand::RunProgramCommand(LogAppender& logger, TEVController* controller, ProgramRun run, bool atInstall,
                                     bool atUninstall, std::optional<ProgramRun> rollback)
    : StdCommand(logger, kRunProgramName, run.program), controller(controller), run(std::move(run)),
      atInstall(atInstall), atUninstall(atUninstall), rollback(std::move(rollback))
{
}

bool RunProgramCommand::GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries)
{
    // False means there is no undo row: this program has no part in the uninstall.
    if (!atUninstall)
        return false;
    std::string values;
    TEVAppendSqlText(values, run.program);
    TEVAppendSqlText(values, ArgumentsText(run.arguments));
    TEVAppendSqlText(values, run.folder);
    TEVAppendSqlText(values, ExitCodesText(run.acceptedExitCodes));
    TEVAppendSqlText(values, std::to_wstring(run.timeoutSeconds));
    TEVAppendSqlText(values, run.hidden ? L"1" : L"0");
    queries.push_back({kUninstallProgramTable, values});
    return true;
}

bool RunProgramCommand::DoPerform()
{
    ran = false;
    if (!atInstall) {
        GetLogger().LogFormatWide(level::kDetail, text::kProgramAtUninstall, run.program.c_str());
        return true;
    }
    if (unsigned long error = 0; !JournalUnrecoverable(UnrecoverableRun(run), error)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kJournalFailed, run.program.c_str(),
                                      ErrorText(error).c_str());
        return false;
    }
    ran = RunProgramAndWait(GetLogger(), controller, run);
    return ran;
}

bool RunProgramCommand::DoRollback()
{
    if (!ran || !rollback)
        return true;
    // Cleared first, so that a second rollback starts nothing.
    ran = false;
    // A rollback runs to its end: a cancel is what started it.
    return RunProgramAndWait(GetLogger(), nullptr, *rollback);
}

bool RunProgramCommand::DoCommit()
{
    return true;
}

UninstallProgramCommand::UninstallProgramCommand(LogAppender& logger, TEVController* controller, ProgramRun run)
    : StdCommand(logger, kUninstallProgramName, run.program), controller(controller), run(std::move(run))
{
}

bool UninstallProgramCommand::DoPerform()
{
    if (unsigned long error = 0; !JournalUnrecoverable(UnrecoverableRun(run), error)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kJournalFailed, run.program.c_str(),
                                      ErrorText(error).c_str());
        return false;
    }
    return RunProgramAndWait(GetLogger(), controller, run);
}

bool UninstallProgramCommand::DoRollback()
{
    return true;
}

bool UninstallProgramCommand::DoCommit()
{
    return true;
}

} // namespace stdcommands
