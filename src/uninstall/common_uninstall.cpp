// The common uninstall database collects the deletions that failed during
// uninstalls, for a later retry. Each rebuild renumbers its whole sequence:
// the steps it holds and the new records, sorted so that related deletions
// run in a fixed order (inside a folder before the folder itself), every
// step unconditional.
//
// Several processes may write it: each rebuild reads and rewrites it inside
// one BEGIN IMMEDIATE transaction, so no other writer's records fall between
// the reading and the writing, and the common uninstall run removes the
// steps it completed by their command and arguments, which a rebuild keeps,
// never by their numbers, which it changes.

#include "uninstall/uninstall_database.h"

#include "common/strings.h"
#include "database/sqlite_text.h"
#include "engine/tev_engine.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "logging/message_codes.h"
#include "logging/messages.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A payload's own uninstall database marks its deletion rows with bit 4;
// the common database holds them without it.
constexpr int kClearOwnDatabaseBit = -5;

std::wstring KeyArgument(const UninstallRecord& record)
{
    const size_t index = record.commandId == "RegistryDeleteV2" ? 1 : 0;
    return index < record.arguments.size() ? record.arguments[index] : std::wstring();
}

// File deletions first, so that a folder they empty goes in the same run;
// then command IDs ascending without regard to case; then key arguments
// descending without regard to case, so a path inside a folder comes first.
bool RunsBefore(const UninstallRecord& x, const UninstallRecord& y)
{
    const bool xFile = _stricmp(x.commandId.c_str(), "DeleteFile") == 0;
    const bool yFile = _stricmp(y.commandId.c_str(), "DeleteFile") == 0;
    if (xFile != yFile)
        return xFile;
    const int byCommand = _stricmp(x.commandId.c_str(), y.commandId.c_str());
    if (byCommand != 0)
        return byCommand < 0;
    return PathKey(KeyArgument(x)) > PathKey(KeyArgument(y));
}

struct Loader {
    TEVEngine* engine;
    DatabaseHandler* db;
};

int LoadStep(sqlite3_stmt* row, void* context)
{
    auto& loader = *static_cast<Loader*>(context);
    const int sequence = sqlite3_column_int(row, 0);
    const std::string commandId = ColumnText(row, 1);

    struct Collector {
        std::vector<UninstallRecord>* records;
        std::string commandId;
    } collector{&loader.engine->uninstallRecords, commandId};
    auto collect = [](sqlite3_stmt* argumentRow, void* c) -> int {
        auto& target = *static_cast<Collector*>(c);
        UninstallRecord record{0, target.commandId, {}};
        const int columns = sqlite3_column_count(argumentRow);
        for (int column = 1; column < columns; ++column)
            record.arguments.push_back(ColumnWide(argumentRow, column));
        target.records->push_back(std::move(record));
        return 0;
    };
    const SqliteText clause = SqliteFormat(" WHERE sequenceNum=%d", sequence);
    loader.db->ForEachRow(QuoteIdentifier(commandId), collect, clause ? clause.get() : "", &collector);
    return 0;
}

void ClearBit(DatabaseHandler& db, LogAppender& logger, const char* format)
{
    char statement[4096];
    std::snprintf(statement, sizeof statement, format, kClearOwnDatabaseBit);
    const int answer = db.Execute("%s", statement);
    logger.LogFormat(level::kDetail, text::kExecutedQuery, statement, answer);
}

struct StepSearch {
    DatabaseHandler& db;
    const UninstallRecord& record;
    int32_t found = 0;
};

int HoldsTheArguments(sqlite3_stmt* row, void* context)
{
    const auto& search = *static_cast<StepSearch*>(context);
    const int columns = sqlite3_column_count(row);
    if (static_cast<size_t>(columns - 1) != search.record.arguments.size())
        return 0;
    for (int column = 1; column < columns; ++column) {
        if (ColumnWide(row, column) != search.record.arguments[column - 1])
            return 0;
    }
    return 1;
}

int CheckStep(sqlite3_stmt* row, void* context)
{
    auto& search = *static_cast<StepSearch*>(context);
    const int32_t sequence = sqlite3_column_int(row, 0);
    const SqliteText clause = SqliteFormat(" WHERE sequenceNum=%d", sequence);
    if (search.db.ForEachRow(QuoteIdentifier(search.record.commandId), HoldsTheArguments, clause ? clause.get() : "",
                             &search) != 1)
        return 0;
    search.found = sequence;
    return 1;
}

// The number of the first step of `record`'s command whose row holds its
// arguments, or 0.
int32_t FindStep(DatabaseHandler& db, const UninstallRecord& record)
{
    StepSearch search{db, record};
    const SqliteText clause = SqliteFormat(" WHERE command=%Q ORDER BY sequenceNum", record.commandId.c_str());
    db.ForEachRow("ExecuteSeq", CheckStep, clause ? clause.get() : "", &search);
    return search.found;
}

} // namespace

PendingCommonDatabase::~PendingCommonDatabase()
{
    db.Close();
    if (createdFile.empty())
        return;
    SetFileAttributesW(createdFile.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(createdFile.c_str());
}

bool PendingCommonDatabase::Publish()
{
    const bool committed = db.CommitTransaction() == 0;
    db.Close();
    if (committed)
        createdFile.clear();
    return committed;
}

bool TEVEngine::PrepareCommonDatabase(PendingCommonDatabase& common)
{
    std::wstring target;
    if (!GetUninstallDatabasePath(target, true)) {
        logger->LogCode(level::kFatal, code::DF012, text::kUninstallPathNotFound);
        return false;
    }
    if (!Exists(FileSystemPath(target))) {
        // Made under a name of this process and moved only where no file is
        // yet: of two operations that create it at once, one file stays and
        // both write into it.
        const std::wstring templatePath = UninstallTemplatePath();
        const std::wstring made = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".new";
        UnpublishedFile pending(made);
        if (!CopyFileW(MakeAbsolute(templatePath).c_str(), made.c_str(), FALSE)) {
            const std::wstring error = GetLastErrorText();
            logger->LogCodeFormatWide(level::kFatal, code::DF027, WithErrorText(text::kTemplateNotCopied).c_str(),
                                      templatePath.c_str(), target.c_str(), error.c_str());
        } else if (!SetFileAttributesW(made.c_str(), FILE_ATTRIBUTE_NORMAL)) {
            const std::wstring error = GetLastErrorText();
            logger->LogCodeFormatWide(level::kFatal, code::DF057, WithErrorText(text::kAttributesNotNormal).c_str(),
                                      target.c_str(), error.c_str());
        } else if (MoveFileExW(made.c_str(), target.c_str(), 0)) {
            pending.Published();
            common.createdFile = target;
        }
    }
    if (!Exists(FileSystemPath(target)) || common.db.Open(WideToUtf8(target)) != 0) {
        logger->LogCode(level::kFatal, code::DF012, text::kUninstallDatabaseMissingPrefix + target);
        return false;
    }
    if (common.db.Execute("BEGIN IMMEDIATE") != 0)
        return false;
    return FillUninstallDatabase(common.db, target, true, 0);
}

void TEVEngine::RemoveCompletedRetries()
{
    if (database.Execute("BEGIN IMMEDIATE") == 0) {
        for (const UninstallRecord& record : uninstallRecords) {
            const int32_t sequence = FindStep(database, record);
            if (sequence == 0)
                continue;
            database.Execute("DELETE FROM %s WHERE sequenceNum=%d", QuoteIdentifier(record.commandId).c_str(),
                             sequence);
            database.Execute("DELETE FROM ExecuteSeq WHERE sequenceNum=%d", sequence);
        }
        database.CommitTransaction();
    }
    uninstallRecords.clear();
}

bool TEVEngine::RebuildUninstallSequence(DatabaseHandler* target)
{
    DatabaseHandler& db = target != nullptr ? *target : database;
    Loader loader{this, &db};
    db.ForEachRow("ExecuteSeq", LoadStep, " ORDER BY sequenceNum", &loader);
    for (const std::string& commandId : RetryCommandIds())
        db.Execute("DELETE FROM %s", QuoteIdentifier(commandId).c_str());
    db.Execute("DELETE FROM ExecuteSeq");

    std::sort(uninstallRecords.begin(), uninstallRecords.end(), RunsBefore);
    int32_t number = 1;
    for (const UninstallRecord& record : uninstallRecords) {
        std::string values;
        for (const std::wstring& argument : record.arguments)
            AppendQuotedValue(values, WideToUtf8(argument));
        db.Execute("INSERT INTO %s  VALUES(%d,%s)", QuoteIdentifier(record.commandId).c_str(), number, values.c_str());
        db.Execute("INSERT INTO ExecuteSeq VALUES(%d,%Q,0)", number, record.commandId.c_str());
        ++number;
    }

    ClearBit(db, *logger, "UPDATE DeleteDirectory SET recursive = [recursive] & %d");
    ClearBit(db, *logger, "UPDATE RegistryDeleteV2 SET flag = [flag] & %d");
    return true;
}
