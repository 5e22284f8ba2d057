// Writing a payload's uninstall database after an install.
//
// Every command performed for the payload describes its undo rows; they are
// written newest command first, so ExecuteSeq of the uninstall database runs
// the undo steps in the reverse order of the install. A reinstall appends a
// block and skips rows that an earlier install wrote (recognised by their
// key in map_command); "UninstallSeq" lists the upper bound of each block.
//
// The file being written:
//   a copy of the template (install), or of the existing database
//   (reinstall)                -> "<target>.new", written in one transaction,
//                                  committed, then moved over <target>
// so a failure leaves an earlier uninstall database exactly as it was, with
// nothing of SQLite's beside it, and the move is the operation's commit
// point, which a recovery can tell from the files themselves. The
// common uninstall database is written as common_uninstall.cpp says.

#include "uninstall/uninstall_database.h"

#include "commands/command_calls.h"
#include "commands/undo_tables.h"
#include "common/strings.h"
#include "database/sqlite_text.h"
#include "engine/kill_points.h"
#include "engine/tev_engine.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/controller.h"
#include "uninstall/value_list.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

namespace {

const char kCondition[] = "Condition";
const char kCreateMapCommand[] =
    "CREATE TABLE map_command ( sequenceNum INTEGER NOT NULL, installSeq INTEGER NOT NULL, commandID TEXT NOT NULL, "
    "PRIMARY KEY (sequenceNum) );";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The platform's formatter into a 4096-byte buffer: longer texts are cut.
template <typename... Arguments>
std::string Format(const char* format, Arguments... arguments)
{
    char buffer[4096];
    std::snprintf(buffer, sizeof buffer, format, arguments...);
    return buffer;
}

// "<table> : <values>" as the platform's formatter gives it into 4096
// bytes: each text up to a NUL byte, the whole cut to 4095 bytes.
std::string KeyText(const UninstallDBQuery& query)
{
    constexpr size_t kLimit = 4095;
    std::string text(query.table.c_str());
    text += " : ";
    text += query.values.c_str();
    if (text.size() > kLimit)
        text.resize(kLimit);
    return text;
}

bool IsOperatorAt(const std::string& text, size_t at)
{
    if (at + 1 >= text.size())
        return false;
    const char a = text[at];
    const char b = text[at + 1];
    return (a == '=' && b == '=') || (a == '!' && b == '=') || (a == '&' && b == '&') || (a == '|' && b == '|');
}

std::string ShapeConditionPiece(const std::string& piece)
{
    std::string doubled;
    for (char c : piece) {
        doubled += c;
        if (c == '\'')
            doubled += '\'';
    }
    std::string shaped = "'";
    for (size_t at = 0; at < doubled.size();) {
        if (IsOperatorAt(doubled, at)) {
            shaped += "','" + doubled.substr(at, 2);
            at += 2;
            if (at < doubled.size())
                shaped += "','";
        } else {
            shaped += doubled[at++];
        }
    }
    return shaped + "'";
}

// Writes the undo rows of the commands of one creation, numbering command
// rows and conditions on from what the database holds.
//
// Rows go through statements prepared once per creation, their values bound:
// one per table and number of values for undo rows and conditions, one each
// for map_command and ExecuteSeq. A row whose value list is more than plain
// literals, or whose statement cannot be prepared or fails, is written as
// SQL text instead, through Execute, as it always was: that also reports a
// failure with the statement and codes of the row. Only when SQLite itself
// ended the transaction is nothing written again (see WriteBound).
class UninstallRowWriter {
public:
    UninstallRowWriter(DatabaseHandler& db, UndoTables& undoTables, bool reinstall, int32_t nextSequenceNum,
                       int32_t conditionCount)
        : db(db), undoTables(undoTables), reinstall(reinstall), nextSequenceNum(nextSequenceNum),
          conditionCount(conditionCount)
    {
    }

    // False, with the statement to show in `failed`, when a statement fails.
    bool WriteCommand(const std::list<UninstallDBQuery>& queries, uint32_t installSeq, std::string& failed)
    {
        firstCondition = 0;
        for (auto query = queries.begin(); query != queries.end(); ++query) {
            const auto following = std::next(query);
            const bool ok = query->table == kCondition
                ? WriteCondition(*query, following != queries.end() && following->table == kCondition, failed)
                : WriteCommandRow(*query, installSeq, failed);
            if (!ok)
                return false;
        }
        return true;
    }

    int32_t NextSequenceNum() const { return nextSequenceNum; }

private:
    enum class Bound { Written, AsText, Lost };

    bool WriteCondition(const UninstallDBQuery& query, bool nextIsCondition, std::string& failed)
    {
        const int32_t number = ++conditionCount;
        if (firstCondition == 0)
            firstCondition = number;
        std::string values = query.values;
        const size_t comma = values.rfind(',');
        values.insert(comma == std::string::npos ? 0 : comma + 1, std::to_string(nextIsCondition ? number + 1 : 0) + ",");
        switch (WriteListedRow(kCondition, number, values)) {
        case Bound::Written:
            return true;
        case Bound::Lost:
            return Describe(failed, "INSERT INTO %s  VALUES(%d,%s)", kCondition, number, values.c_str());
        case Bound::AsText:
            break;
        }
        return Run(failed, "INSERT INTO %s  VALUES(%d,%s)", kCondition, number, values.c_str());
    }

    bool WriteCommandRow(const UninstallDBQuery& query, uint32_t installSeq, std::string& failed)
    {
        std::string key;
        EncodeBase64(KeyText(query), key);
        if (reinstall && AlreadyWritten(installSeq, key)) {
            firstCondition = 0;
            return true;
        }
        if (!undoTables.Ensure(db, query.table, failed))
            return false;
        const int32_t number = nextSequenceNum;
        switch (WriteListedRow(query.table, number, query.values)) {
        case Bound::Written:
            break;
        case Bound::Lost:
            return Describe(failed, "INSERT INTO %s  VALUES(%d,%s)", QuoteIdentifier(query.table).c_str(), number,
                            query.values.c_str());
        case Bound::AsText:
            if (!Run(failed, "INSERT INTO %s  VALUES(%d,%s)", QuoteIdentifier(query.table).c_str(), number,
                     query.values.c_str()))
                return false;
            break;
        }
        const int sequence = static_cast<int>(installSeq);
        Bound mapped = Prepared(mapCommand, "INSERT INTO map_command VALUES(?,?,?)")
            ? WriteBound(mapCommand.get(), [&](sqlite3_stmt* row) {
                  sqlite3_bind_int(row, 1, number);
                  sqlite3_bind_int(row, 2, sequence);
                  sqlite3_bind_text(row, 3, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
              })
            : Bound::AsText;
        if (mapped == Bound::AsText && db.Execute("INSERT INTO map_command VALUES(%d, %d, %Q)", number, sequence,
                                                  key.c_str()) == 0)
            mapped = Bound::Written;
        if (mapped != Bound::Written) {
            failed = Format("INSERT INTO QEX_MAP_CMD VALUES(%d, %d, '%s')", number, sequence, key.c_str());
            return false;
        }
        if (keysKnown)
            writtenKeys.emplace(sequence, key.c_str());
        const std::string& table = query.table;
        Bound sequenced = Prepared(executeSeq, "INSERT INTO ExecuteSeq VALUES(?,?,?)")
            ? WriteBound(executeSeq.get(), [&](sqlite3_stmt* row) {
                  sqlite3_bind_int(row, 1, number);
                  sqlite3_bind_text(row, 2, table.c_str(), -1, SQLITE_STATIC);
                  sqlite3_bind_int(row, 3, firstCondition);
              })
            : Bound::AsText;
        if (sequenced == Bound::AsText
            && db.Execute("INSERT INTO ExecuteSeq VALUES(%d,%Q,%d)", number, table.c_str(), firstCondition) == 0)
            sequenced = Bound::Written;
        if (sequenced != Bound::Written) {
            failed = Format("INSERT INTO QEX_EXEC_SEQ VALUES(%d,'%s',%d)", number, table.c_str(), firstCondition);
            return false;
        }
        ++nextSequenceNum;
        firstCondition = 0;
        return true;
    }

    // The row (number, values...) into `table` with bound values, when its
    // value list is plain literals.
    Bound WriteListedRow(const std::string& table, int32_t number, const std::string& values)
    {
        if (!ReadPlainValueList(values, listed))
            return Bound::AsText;
        // As a C string: a table name holding a NUL byte reaches the text
        // form cut there, and so must the statement.
        const char* name = table.c_str();
        auto shape = std::find_if(rowStatements.begin(), rowStatements.end(), [&](const RowStatement& known) {
            return known.count == listed.size() && known.table == name;
        });
        if (shape == rowStatements.end())
            shape = rowStatements.insert(rowStatements.end(), RowStatement{name, listed.size(), nullptr});
        SqliteStatement& statement = shape->statement;
        if (!statement) {
            std::string text = "INSERT INTO " + QuoteIdentifier(table.c_str()) + "  VALUES(?";
            for (size_t i = 0; i < listed.size(); ++i)
                text += ",?";
            if (!Prepared(statement, text + ")"))
                return Bound::AsText;
        }
        return WriteBound(statement.get(), [&](sqlite3_stmt* row) {
            sqlite3_bind_int(row, 1, number);
            for (size_t i = 0; i < listed.size(); ++i) {
                const int parameter = static_cast<int>(i) + 2;
                const ListedValue& value = listed[i];
                if (value.kind == ListedValue::Text)
                    sqlite3_bind_text(row, parameter, value.text.data(), static_cast<int>(value.text.size()),
                                      SQLITE_STATIC);
                else if (value.kind == ListedValue::Integer)
                    sqlite3_bind_int64(row, parameter, value.integer);
                else
                    sqlite3_bind_null(row, parameter);
            }
        });
    }

    // False when `text` cannot be prepared; a later row tries again.
    bool Prepared(SqliteStatement& statement, const std::string& text)
    {
        if (statement)
            return true;
        sqlite3_stmt* raw = nullptr;
        const int rc = db.PrepareReusable(text, &raw);
        statement.reset(raw);
        if (rc == SQLITE_OK)
            return true;
        statement.reset();
        return false;
    }

    // A failed row is written again as text only while the transaction it
    // belongs to is still there: once SQLite has rolled it back (a full
    // disk, an I/O error), the text form would begin a new one and commit
    // later rows without the earlier ones. StepReusable has then reported it.
    template <typename Binder>
    Bound WriteBound(sqlite3_stmt* statement, Binder bind)
    {
        const bool wasOpen = db.InTransaction();
        bind(statement);
        if (db.StepReusable(statement) == SQLITE_OK)
            return Bound::Written;
        return wasOpen && !db.InTransaction() ? Bound::Lost : Bound::AsText;
    }

    bool AlreadyWritten(uint32_t installSeq, const std::string& key)
    {
        if (!keysRead)
            ReadKeys();
        if (keysKnown)
            return writtenKeys.count({static_cast<int>(installSeq), key}) != 0;
        struct Search {
            const std::string& key;
            bool found = false;
        } search{key};
        auto compare = [](sqlite3_stmt* row, void* context) -> int {
            auto& s = *static_cast<Search*>(context);
            const unsigned char* text = sqlite3_column_text(row, 2);
            if (text != nullptr && s.key == reinterpret_cast<const char*>(text))
                s.found = true;
            return 0;
        };
        const SqliteText clause = SqliteFormat(" WHERE installSeq = %d", static_cast<int>(installSeq));
        db.ForEachRow("map_command", compare, clause ? clause.get() : "", &search);
        return search.found;
    }

    // The rows of map_command once, so that a reinstall does not read the
    // whole table again for each row. Kept only when the table is the one
    // the engine makes; else each row is looked up as before. A row matches
    // as " WHERE installSeq = <step>" would select it: an integer (or an
    // integral real) equal to the step, and the third column as text.
    void ReadKeys()
    {
        keysRead = true;
        sqlite3_stmt* raw = nullptr;
        db.PrepareReusable("SELECT type FROM sqlite_master WHERE name='map_command' COLLATE NOCASE", &raw);
        SqliteStatement kind(raw);
        if (!kind || sqlite3_step(raw) != SQLITE_ROW || ColumnText(raw, 0) != "table")
            return;
        db.PrepareReusable("SELECT * FROM map_command", &raw);
        const SqliteStatement rows(raw);
        if (!rows || sqlite3_column_count(raw) < 3)
            return;
        int column = -1;
        for (int i = 0; i < sqlite3_column_count(raw); ++i) {
            if (sqlite3_stricmp(sqlite3_column_name(raw, i), "installSeq") == 0)
                column = i;
        }
        if (column < 0)
            return;
        int step;
        while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(raw, 2);
            const int type = sqlite3_column_type(raw, column);
            if (text == nullptr || (type != SQLITE_INTEGER && type != SQLITE_FLOAT))
                continue;
            const double real = sqlite3_column_double(raw, column);
            if (type == SQLITE_FLOAT && (real != static_cast<double>(static_cast<int64_t>(real)) || real > 9e15
                                         || real < -9e15))
                continue;
            const int64_t sequence = type == SQLITE_INTEGER ? sqlite3_column_int64(raw, column)
                                                            : static_cast<int64_t>(real);
            writtenKeys.emplace(sequence, reinterpret_cast<const char*>(text));
        }
        if (step == SQLITE_DONE)
            keysKnown = true;
        else
            writtenKeys.clear();
    }

    template <typename... Arguments>
    bool Run(std::string& failed, const char* format, Arguments... arguments)
    {
        if (db.Execute(format, arguments...) == 0)
            return true;
        return Describe(failed, format, arguments...);
    }

    // Answers false, the statement in `failed`.
    template <typename... Arguments>
    bool Describe(std::string& failed, const char* format, Arguments... arguments)
    {
        const SqliteText text = SqliteFormat(format, arguments...);
        failed = text ? text.get() : format;
        return false;
    }

    DatabaseHandler& db;
    UndoTables& undoTables;
    bool reinstall;
    int32_t nextSequenceNum;
    int32_t conditionCount;
    int32_t firstCondition = 0;
    struct RowStatement {
        std::string table;
        size_t count;
        SqliteStatement statement;
    };

    std::vector<ListedValue> listed;
    // By table and number of values; an operation writes into a few tables.
    std::vector<RowStatement> rowStatements;
    SqliteStatement mapCommand;
    SqliteStatement executeSeq;
    // Reinstall: (installSeq, commandID) of every row map_command holds.
    bool keysRead = false;
    bool keysKnown = false;
    std::set<std::pair<int64_t, std::string>> writtenKeys;
};

} // namespace

std::wstring WithErrorText(const wchar_t* format)
{
    return std::wstring(format) + L" %ls";
}

std::vector<std::wstring> SqliteSideFiles(const std::wstring& database)
{
    return {database + L"-journal", database + L"-wal", database + L"-shm"};
}

UnpublishedFile::~UnpublishedFile()
{
    if (path.empty())
        return;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    for (const std::wstring& side : SqliteSideFiles(path))
        DeleteFileW(side.c_str());
}

void AppendQuotedValue(std::string& values, const std::string& text)
{
    if (!values.empty())
        values += ',';
    values += '\'';
    for (size_t at = 0;;) {
        const size_t quote = text.find('\'', at);
        if (quote == std::string::npos) {
            values.append(text, at, std::string::npos);
            break;
        }
        values.append(text, at, quote + 1 - at);
        values += '\'';
        at = quote + 1;
    }
    values += '\'';
}

void AppendQuotedValue(std::string& values, const std::wstring& text)
{
    // Paths and names are mostly ASCII, whose UTF-8 is each unit as a byte:
    // no conversion by the platform for those.
    if (!std::all_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x80; })) {
        AppendQuotedValue(values, WideToWtf8(text));
        return;
    }
    if (!values.empty())
        values += ',';
    values.reserve(values.size() + text.size() + 2);
    values += '\'';
    for (const wchar_t c : text) {
        values += static_cast<char>(c);
        if (c == L'\'')
            values += '\'';
    }
    values += '\'';
}

void EncodeBase64(const std::string& bytes, std::string& out)
{
    size_t at = out.size();
    out.resize(at + (bytes.size() + 2) / 3 * 4);
    char* to = out.data() + at;
    size_t from = 0;
    for (; from + 3 <= bytes.size(); from += 3) {
        const uint32_t group = (uint8_t(bytes[from]) << 16) | (uint8_t(bytes[from + 1]) << 8) | uint8_t(bytes[from + 2]);
        *to++ = kBase64Alphabet[(group >> 18) & 0x3F];
        *to++ = kBase64Alphabet[(group >> 12) & 0x3F];
        *to++ = kBase64Alphabet[(group >> 6) & 0x3F];
        *to++ = kBase64Alphabet[group & 0x3F];
    }
    const size_t left = bytes.size() - from;
    if (left == 0)
        return;
    const uint32_t group = (uint8_t(bytes[from]) << 16) | (left == 2 ? uint8_t(bytes[from + 1]) << 8 : 0);
    *to++ = kBase64Alphabet[(group >> 18) & 0x3F];
    *to++ = kBase64Alphabet[(group >> 12) & 0x3F];
    *to++ = left == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    *to = '=';
}

void SplitConditionQueries(std::list<UninstallDBQuery>& queries)
{
    for (auto query = queries.begin(); query != queries.end(); ++query) {
        if (query->table != kCondition || query->values.empty())
            continue;
        std::vector<std::string> pieces;
        const std::string& values = query->values;
        size_t start = 0;
        for (;;) {
            size_t op = start;
            while (op < values.size() && !(IsOperatorAt(values, op) && (values[op] == '&' || values[op] == '|')))
                ++op;
            if (op >= values.size()) {
                pieces.push_back(values.substr(start));
                break;
            }
            pieces.push_back(values.substr(start, op + 2 - start));
            start = op + 2;
        }
        query->values = ShapeConditionPiece(pieces[0]);
        auto last = query;
        for (size_t i = 1; i < pieces.size(); ++i)
            last = queries.insert(std::next(last), {kCondition, ShapeConditionPiece(pieces[i])});
        AppendQuotedValue(last->values, "");
        query = last;
    }
}

// Failed deletions (of an uninstall, or of the older payloads an upgrade
// removed) are merged into the common uninstall database inside its open
// transaction first, then the payload's own database is written, and only
// then is the merge committed: when anything fails the common database is
// left as it was, so it never lists what a rollback brought back.
bool TEVEngine::CreateUninstallDataBase(int32_t count)
{
    const bool hasRecords = !uninstallRecords.empty();
    if (mode == Uninstall && !hasRecords)
        return true;
    PendingCommonDatabase common(logger);
    if (hasRecords && !PrepareCommonDatabase(common))
        return false;
    if (mode != Uninstall && !WriteUninstallDatabase(count))
        return false;
    return !hasRecords || common.Publish();
}

std::wstring TEVEngine::UninstallTemplatePath()
{
    std::wstring templatePath;
    properties.LookupProperty(L"UninstallDBTemplatePath", templatePath);
    if (!Exists(FileSystemPath(templatePath)))
        templatePath =
            GetModuleFilePath().GetParent().GetParent().Append(L"uninstall").Append(L"Uninstall.db").GetPath();
    return templatePath;
}

bool TEVEngine::WriteUninstallDatabase(int32_t count)
{
    std::wstring target;
    if (!GetUninstallDatabasePath(target, false)) {
        logger->LogCode(level::kFatal, code::DF012, text::kUninstallPathNotFound);
        return false;
    }

    // A reinstall adds its block to a copy of the database it has, so that
    // the database is replaced whole or not at all, as an install's is.
    const bool appending = mode != Install && Exists(FileSystemPath(target));
    const std::wstring file = target + L".new";
    UnpublishedFile pending(file);
    // SQLite's own journal of the open transaction lies beside the new
    // file until the commit: a death before it leaves both. One left by
    // an earlier death would be played back into the fresh copy.
    if (!WriteJournal({journal::kFile, {file}}))
        return false;
    for (const std::wstring& side : SqliteSideFiles(file)) {
        DeleteFileW(side.c_str());
        if (!WriteJournal({journal::kFile, {side}}))
            return false;
    }
    const std::wstring source = appending ? target : UninstallTemplatePath();
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!CopyFileW(MakeAbsolute(source).c_str(), file.c_str(), FALSE)) {
        const std::wstring error = GetLastErrorText();
        logger->LogCodeFormatWide(level::kFatal, code::DF027, WithErrorText(text::kTemplateNotCopied).c_str(),
                                  source.c_str(), target.c_str(), error.c_str());
        return false;
    }
    if (!SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL)) {
        const std::wstring error = GetLastErrorText();
        logger->LogCodeFormatWide(level::kFatal, code::DF057, WithErrorText(text::kAttributesNotNormal).c_str(),
                                  target.c_str(), error.c_str());
    }

    bool result = false;
    {
        DatabaseHandler db(logger);
        if (!Exists(FileSystemPath(file)) || db.Open(WideToUtf8(file)) != 0) {
            logger->LogCode(level::kFatal, code::DF012, text::kUninstallDatabaseMissingPrefix + target);
        } else {
            result = FillUninstallDatabase(db, target, false, count);
            if (result)
                result = db.CommitTransaction() == 0;
            else
                db.RollbackTransaction();
        }
    }

    ReachKillPoint("uninstall-db");
    if (!result)
        return false;
    // The move is the commit point: a recovery tells from the new file
    // whether it was made.
    if (!WriteJournal({journal::kPublish, {file, target}}))
        return false;
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExW(file.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const std::wstring error = GetLastErrorText();
        logger->LogCodeFormatWide(level::kFatal, code::DF027,
                                  WithErrorText(text::kUninstallDatabaseNotReplaced).c_str(), target.c_str(),
                                  file.c_str(), error.c_str());
        return false;
    }
    pending.Published();
    return true;
}

bool TEVEngine::FillUninstallDatabase(DatabaseHandler& db, const std::wstring& target, bool common, int32_t count)
{
    std::vector<std::wstring> tables;
    db.ListTables(tables);
    if (std::find(tables.begin(), tables.end(), L"map_command") == tables.end())
        db.Execute(kCreateMapCommand);

    int32_t rowsBefore = 0;
    int32_t conditionCount = 0;
    unsigned share = 50;
    if (mode == Reinstall) {
        db.ForEachRow("ExecuteSeq", CountRows, "", &rowsBefore);
        db.ForEachRow("Condition", CountRows, "", &conditionCount);
        share = 15;
    }
    logger->LogMessageWide(level::kProgress, text::kUninstallDatabasePathPrefix + target);
    if (common)
        return RebuildUninstallSequence(&db);

    if (count != 0) {
        progress.BeginRange(static_cast<uint64_t>(count), share);
        rowsProcessed = 0;
    }
    UndoTables undoTables(initializedLibraries, *logger);
    UninstallRowWriter writer(db, undoTables, mode == Reinstall, rowsBefore + 1, conditionCount);
    for (auto entry = performedCommands.rbegin(); count != 0 && entry != performedCommands.rend(); ++entry) {
        TEVCommand& command = **entry;
        // A command that throws while it describes its undo rows has rows the
        // database would lack: the creation fails.
        uint32_t installSeq = 0;
        bool described = false;
        std::list<UninstallDBQuery> queries;
        std::string reason;
        if (!CallGuarded(
                [&] {
                    installSeq = command.GetInstallSequenceNumber();
                    logger->SetSequence(installSeq);
                    described = command.GetUnistallDBQueryString(queries);
                },
                reason)) {
            logger->LogCode(level::kFatal, code::DB009,
                            text::kUninstallRowsFailedPrefix + CommandNameOf(command) + reason);
            break;
        }
        if (described) {
            SplitConditionQueries(queries);
            std::string failed;
            if (!writer.WriteCommand(queries, installSeq, failed)) {
                logger->LogMessage(level::kDetail, failed);
                logger->LogCode(level::kFatal, code::DB009,
                                text::kUninstallRowsFailedPrefix + CommandNameOf(command));
                break;
            }
            ReachKillPoint("uninstall-rows");
        }
        ++rowsProcessed;
        if (progress.UpdatePosition(static_cast<uint64_t>(rowsProcessed)))
            controller->ReportProgress(progress.Value());
        --count;
    }
    logger->SetSequence(0);
    if (count != 0)
        return false;

    std::vector<std::wstring> row;
    db.ForEachRow("Property", CollectRowValues, " WHERE propertyName='UninstallSeq'", &row);
    std::wstring blocks = row.size() >= 2 ? row[1] : std::wstring();
    if (writer.NextSequenceNum() - 1 > rowsBefore)
        blocks += std::to_wstring(writer.NextSequenceNum()) + L",";
    properties.SetProperty(L"UninstallSeq", blocks);
    for (const wchar_t* name : {L"veltoCode", L"INSTALLDIR", L"UninstallSeq"}) {
        const std::string narrowName = WideToUtf8(name);
        const std::string value = WideToUtf8(properties.GetProperty(name));
        if (db.Execute("INSERT OR REPLACE INTO Property VALUES(%Q,%Q)", narrowName.c_str(), value.c_str()) != 0) {
            std::string doubled;
            AppendQuotedValue(doubled, value);
            logger->LogCodeFormat(level::kHandled, code::DB010,
                                  text::kUninstallPropertyFailed, narrowName.c_str(),
                                  doubled.substr(1, doubled.size() - 2).c_str());
            return false;
        }
    }
    return true;
}
