// The common uninstall database collects the deletions that failed during
// uninstalls, for a later retry. Each rebuild renumbers its whole sequence:
// the steps it holds and the new records, sorted so that related deletions
// run in a fixed order (inside a folder before the folder itself), every
// step unconditional.

#include "uninstall/uninstall_database.h"

#include "common/strings.h"
#include "database/sqlite_text.h"
#include "engine/tev_engine.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const std::set<std::string> kRetryCommandIds = {"DeleteFile", "DeleteDirectory", "RegistryDeleteV2"};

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
    return lstrcmpiW(KeyArgument(x).c_str(), KeyArgument(y).c_str()) > 0;
}

struct Loader {
    TEVEngine* engine;
    DatabaseHandler* db;
};

int LoadStep(sqlite3_stmt* row, void* context)
{
    auto& loader = *static_cast<Loader*>(context);
    const int sequence = sqlite3_column_int(row, 0);
    const unsigned char* command = sqlite3_column_text(row, 1);
    const std::string commandId = command ? reinterpret_cast<const char*>(command) : "";

    struct Collector {
        std::vector<UninstallRecord>* records;
        std::string commandId;
    } collector{&loader.engine->uninstallRecords, commandId};
    auto collect = [](sqlite3_stmt* argumentRow, void* c) -> int {
        auto& target = *static_cast<Collector*>(c);
        UninstallRecord record{0, target.commandId, {}};
        const int columns = sqlite3_column_count(argumentRow);
        for (int column = 1; column < columns; ++column) {
            const unsigned char* text = sqlite3_column_text(argumentRow, column);
            record.arguments.push_back(text ? Utf8ToWide(reinterpret_cast<const char*>(text)) : std::wstring());
        }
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
    logger.LogFormat(5, "Executed query : %s with status : %d", statement, answer);
}

} // namespace

bool TEVEngine::RebuildUninstallSequence(DatabaseHandler* target)
{
    DatabaseHandler& db = target != nullptr ? *target : database;
    if (retryCommandIds.empty())
        retryCommandIds = kRetryCommandIds;

    Loader loader{this, &db};
    db.ForEachRow("ExecuteSeq", LoadStep, " ORDER BY sequenceNum", &loader);
    for (const std::string& commandId : retryCommandIds)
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
