// The walk over ExecuteSeq.
//
// Each row whose condition holds has its argument rows read from the table
// named like its command; each argument row asks the command's library for
// command objects, which are performed one by one. A performed command is
// kept for rollback or commit. The first failure stops an Install or
// Reinstall; an Uninstall logs failed commands and goes on, but fails when a
// termination request made it drop any. What a library throws is the
// failure of the call that threw (commands/command_calls.h).
//
// In an Uninstall, "UninstallSeq" (e.g. "13,21,") divides the rows into
// blocks that run last block first, each in ascending order, so that the
// undo steps of a later reinstall run before those of the first install.

#include "engine/tev_engine.h"

#include "commands/command_calls.h"
#include "commands/conditions.h"
#include "common/strings.h"
#include "database/sqlite_text.h"
#include "engine/kill_points.h"
#include "filesystem/file_operations.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/command.h"
#include "tev/controller.h"
#include "tev/library.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace {

const std::wstring kUninstallSeq = L"UninstallSeq";

// Lets the database wrapper call an engine member for each row.
struct BoundHandler {
    TEVEngine* engine;
    int (TEVEngine::*handler)(sqlite3_stmt*);
};

int CallBoundHandler(sqlite3_stmt* row, void* context)
{
    auto* bound = static_cast<BoundHandler*>(context);
    return (bound->engine->*bound->handler)(row);
}

// The objects of one argument row, owned here until each is handed to
// ExecuteCommand; whatever is left is deleted unperformed, also when an
// exception leaves the row.
class CommandBatch {
public:
    explicit CommandBatch(EngineLogFilter& logger) : logger(logger) {}
    ~CommandBatch() { DeleteRest(); }
    CommandBatch(const CommandBatch&) = delete;
    CommandBatch& operator=(const CommandBatch&) = delete;

    std::vector<TEVCommand*>& Objects() { return objects; }
    bool Done() const { return next >= objects.size(); }
    TEVCommand* TakeNext()
    {
        TEVCommand* command = objects[next];
        objects[next++] = nullptr;
        return command;
    }
    void DeleteRest()
    {
        for (TEVCommand*& command : objects) {
            if (command != nullptr)
                DeleteCommand(command, logger);
            command = nullptr;
        }
    }

private:
    EngineLogFilter& logger;
    std::vector<TEVCommand*> objects;
    size_t next = 0;
};

// A command that failed, or whose library threw, is reported and deleted;
// it is neither rolled back nor committed.
int DropFailedCommand(TEVEngine& engine, OwnedCommand command, bool& failed, const std::string& reason)
{
    failed = true;
    engine.logger->LogCode(level::kCommand, code::DW063,
                           "Command " + CommandNameOf(*command) + " failed" + reason + ".");
    return engine.mode == Uninstall ? 0 : 1;
}

unsigned SequenceShare(EngineMode mode, bool isPatchPayload)
{
    switch (mode) {
    case Install: return isPatchPayload ? 60 : 95;
    case Reinstall: return 70;
    default: return 50;
    }
}

} // namespace

int TEVEngine::WalkSteps(const std::string& clause)
{
    BoundHandler bound{this, &TEVEngine::HandleStep};
    return database.ForEachRow("ExecuteSeq", CallBoundHandler, clause, &bound);
}

bool TEVEngine::RunSequence(const std::wstring& databasePath)
{
    const wchar_t* kind = mode == Uninstall ? L"un-installation" : L"installation";
    bool result = false;
    // The switch is turned off for the common uninstall payload; whatever
    // way the run ends, later messages of the operation must reach the host.
    struct LoggingBackOn {
        EngineLogFilter* logger;
        ~LoggingBackOn() { logger->SetLoggingEnabled(true); }
    };
    // Libraries take the rows of an uninstall database as written; a host's
    // property of that name changes nothing.
    properties.SetProperty(kTEVUndoRowsProperty, mode == Uninstall ? L"1" : L"");
    try {
        if (!Exists(FileSystemPath(databasePath))) {
            logger->LogCode(level::kFatal, code::DF012,
                            text::kSourceMissingPrefix + databasePath + text::kSourceMissingSuffix);
            return mode == Uninstall;
        }
        logger->LogFormatWide(level::kProgress, text::kSequenceBeginning, kind, databasePath.c_str());
        LoggingBackOn loggingBackOn{logger};

        if (OpenDatabase(databasePath) == 0
            && ConditionTableReadable(database, *logger, FileSystemPath(databasePath).GetFileName())) {
            LoadCommandLibraries();
            int32_t rows = 0;
            database.ForEachRow("ExecuteSeq", CountRows, "", &rows);
            progress.BeginRange(static_cast<uint64_t>(rows), SequenceShare(mode, isPatchPayload));
            if (isCommonUninstall)
                logger->SetLoggingEnabled(false);

            std::wstring blocks;
            if (mode == Uninstall)
                ReadPropertyFromDatabase(kUninstallSeq, blocks);
            if (!blocks.empty()) {
                const std::vector<std::wstring> parts = SplitText(blocks, L",");
                for (size_t k = parts.size(); k-- > 0;) {
                    if (parts[k].empty())
                        continue;
                    const int upper = std::atoi(WideToUtf8(parts[k]).c_str());
                    const int lower = k > 0 && !parts[k - 1].empty() ? std::atoi(WideToUtf8(parts[k - 1]).c_str()) : 1;
                    const SqliteText clause = SqliteFormat(
                        " where sequenceNum > %d AND sequenceNum < %d ORDER BY sequenceNum", lower - 1, upper);
                    if (WalkSteps(clause ? clause.get() : "") == 0)
                        result = true;
                }
            } else {
                result = WalkSteps(" ORDER BY sequenceNum") == 0;
            }

            // An uninstall walks on past a termination request, but what it
            // dropped is still installed: the run has not uninstalled the
            // payload, and what it did perform must come back.
            if (mode == Uninstall && terminationHonoured)
                result = false;
            if (result && mode == Uninstall) {
                if (isCommonUninstall) {
                    RemoveCompletedRetries();
                    int32_t left = 0;
                    if (database.ForEachRow("ExecuteSeq", CountRows, "", &left) == 0 && left == 0)
                        filesToDelete.push_back(databasePath);
                } else {
                    filesToDelete.push_back(databasePath);
                }
            }
        }
    } catch (const std::runtime_error& error) {
        logger->LogCode(level::kHandled, code::DW062, error.what());
        logger->SetSequence(0);
        return false;
    } catch (...) {
        logger->SetSequence(0);
        return false;
    }

    CloseDatabase();
    logger->LogFormatWide(level::kProgress, text::kSequenceCompleting, kind, databasePath.c_str());
    return result;
}

void TEVEngine::ReportPosition()
{
    if (progress.UpdatePosition(static_cast<uint64_t>(rowsProcessed)))
        controller->ReportProgress(progress.Value());
}

int TEVEngine::HandleStep(sqlite3_stmt* row)
{
    // Read as a number, anything else would become step 0 and find no arguments.
    const sqlite3_int64 number = sqlite3_column_int64(row, 0);
    if (sqlite3_column_type(row, 0) != SQLITE_INTEGER || number < INT32_MIN || number > INT32_MAX) {
        const unsigned char* text = sqlite3_column_text(row, 0);
        const unsigned char* command = sqlite3_column_text(row, 1);
        logger->LogCodeFormat(
            level::kHandled, code::DS006, text::kSequenceNumberNotInteger,
            command ? reinterpret_cast<const char*>(command) : "", text ? reinterpret_cast<const char*>(text) : "NULL");
        return 1;
    }
    currentSequenceNum = static_cast<int32_t>(number);
    logger->SetSequence(static_cast<uint32_t>(currentSequenceNum));
    const unsigned char* command = sqlite3_column_text(row, 1);
    currentCommandId = command ? reinterpret_cast<const char*>(command) : "";

    int answer = 0;
    if (EvaluateCondition(sqlite3_column_int(row, 2))) {
        BoundHandler bound{this, &TEVEngine::HandleArguments};
        const SqliteText clause = SqliteFormat(" WHERE sequenceNum=%d", currentSequenceNum);
        answer = database.ForEachRow(QuoteIdentifier(currentCommandId), CallBoundHandler, clause ? clause.get() : "",
                                     &bound);
    }

    ++rowsProcessed;
    ReportPosition();
    logger->SetSequence(0);
    return answer;
}

int TEVEngine::HandleArguments(sqlite3_stmt* row)
{
    std::vector<std::wstring> arguments;
    const int columns = sqlite3_column_count(row);
    for (int column = 1; column < columns; ++column)
        arguments.push_back(ColumnWide(row, column));

    // The row as stored, the key by which a completed retry is removed; the
    // library may change `arguments`.
    std::vector<std::wstring> rowValues;
    if (isCommonUninstall)
        rowValues = arguments;

    int32_t status = 0;
    CommandBatch batch(*logger);
    if (!CreateCommandObjects(arguments, status, batch.Objects()))
        return 1;

    bool failed = status != 0;
    while (status == 0 && !batch.Done()) {
        TEVCommand* command = batch.TakeNext();
        if (command == nullptr)
            continue;
        OwnedCommand owned(command, CommandDeleter{logger});
        std::string reason;
        if (CallGuarded([&] { command->SetInstallSequenceNumber(static_cast<uint32_t>(currentSequenceNum)); }, reason))
            status = ExecuteCommand(owned.release(), failed);
        else
            status = DropFailedCommand(*this, std::move(owned), failed, reason);
    }
    batch.DeleteRest();

    if (failed && mode == Uninstall && !isCommonUninstall && RetryCommandIds().count(currentCommandId) != 0)
        uninstallRecords.push_back({0, currentCommandId, arguments});
    // A retry is done only when every object of the step was performed with
    // success; one dropped at a termination request is not.
    if (!failed && status == 0 && isCommonUninstall)
        uninstallRecords.push_back({currentSequenceNum, currentCommandId, std::move(rowValues)});

    if (status != 0)
        return mode == Uninstall ? 0 : status;
    return 0;
}

int TEVEngine::ExecuteCommand(TEVCommand* command, bool& failed)
{
    OwnedCommand owned(command, CommandDeleter{logger});
    if (!controller->ShouldContinue()) {
        terminationHonoured = true;
        logger->LogMessage(level::kProgress, text::kCommandsCancelled);
        return 2;
    }
    bool performed = false;
    std::string reason;
    // What such a library changes is not journalled: a recovery can only
    // name the step.
    if (!currentLibraryJournals
        && !WriteJournal({journal::kUndone,
                          {std::to_wstring(currentSequenceNum), Utf8ToWide(CommandNameOf(*command))}})) {
        reason = " - its journal entry could not be written";
    } else {
        CallGuarded([&] { performed = command->Perform(); }, reason);
    }
    if (!performed)
        return DropFailedCommand(*this, std::move(owned), failed, reason);
    performedCommands.push_back(command);
    owned.release();
    ReachKillPoint("perform");
    return 0;
}

const std::set<std::string>& TEVEngine::RetryCommandIds()
{
    if (retryCommandIds.empty())
        retryCommandIds = {"DeleteFile", "DeleteDirectory", "RegistryDeleteV2"};
    return retryCommandIds;
}
