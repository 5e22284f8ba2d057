/*
 * Gives every command the same outer steps: Perform, Rollback and Commit each run the derived
 * class's DoPerform, DoRollback or DoCommit and then update the performed flag, while the other
 * virtuals hold defaults for commands that have no rows or target to report.
 */
#include "tev/command.h"

// installSequenceNumber starts at 0; the engine sets it before it reads it.
TEVCommand::TEVCommand(LogAppender& logger) : logger(&logger), performed(false), installSequenceNumber(0)
{
}

TEVCommand::TEVCommand(const TEVCommand& other) = default;

TEVCommand::~TEVCommand() noexcept(false) = default;

bool TEVCommand::Perform()
{
    // An exception from DoPerform passes straight through and leaves performed as it was; the
    // engine catches it around its call.
    const bool result = DoPerform();
    performed = true;
    return result;
}

bool TEVCommand::Rollback()
{
    const bool result = DoRollback();
    performed = false;
    return result;
}

bool TEVCommand::Commit()
{
    const bool result = DoCommit();
    performed = false;
    return result;
}

bool TEVCommand::GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries)
{
    std::string table;
    std::string values;
    const bool answer = GetUnistallDBQueryString(table, values);
    // On false the list stays untouched, so a command that overrides neither form adds no row.
    if (answer)
        queries.push_back({table, values});
    return answer;
}

bool TEVCommand::GetUnistallDBQueryString(std::string&, std::string&)
{
    return false;
}

void TEVCommand::SetInstallSequenceNumber(uint32_t sequenceNumber)
{
    installSequenceNumber = sequenceNumber;
}

uint32_t TEVCommand::GetInstallSequenceNumber() const
{
    return installSequenceNumber;
}

bool TEVCommand::GetTargetFileName(FileSystemPath&) const
{
    return false;
}

bool TEVCommand::GetDBQueryString(std::list<UninstallDBQuery>&)
{
    return false;
}

LogAppender& TEVCommand::GetLogger() const
{
    return *logger;
}
