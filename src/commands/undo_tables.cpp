#include "commands/undo_tables.h"

#include "commands/command_calls.h"
#include "common/strings.h"
#include "database/database_handler.h"
#include "database/sqlite_text.h"
#include "libraries/library_manager.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/library.h"

#include <cstring>

namespace {

// Folds ASCII letters only, whatever the locale, which is also how SQLite compares table and
// column names.
std::string Upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The engine's own tables: a library's rows never go there, and a
// description naming one would only hide a mistake.
bool IsEngineTable(const std::string& name)
{
    // SQLite treats "Property" and "PROPERTY" as one table, so the comparison must ignore case
    // too.
    const std::string upper = Upper(name);
    for (const char* engineTable : {"EXECUTESEQ", "CONDITION", "COMMANDLIB", "PROPERTY", "MAP_COMMAND"}) {
        if (upper == engineTable)
            return true;
    }
    return false;
}

// Why `table` cannot be used; empty when it can.
std::string DescriptionFault(const TEVUndoTable& table)
{
    // This check must come first: it turns away a null command, from which the next check would
    // build a std::string.
    if (!UndoTables::IsPlainIdentifier(table.command))
        return "its command ID is not a plain name";
    if (IsEngineTable(table.command))
        return "it names a table of the engine";
    if (table.columnCount > kTEVMaxUndoColumns)
        return "it has more than " + std::to_string(kTEVMaxUndoColumns) + " columns";
    // A null column pointer is accepted with a count of 0; Ensure then creates a table with
    // sequenceNum alone.
    if (table.columnCount != 0 && table.columns == nullptr)
        return "its columns are missing";
    // Ensure adds the sequenceNum column itself, so the name is taken from the start. A described
    // column "SequenceNum" becomes "SEQUENCENUM", the insert into the set fails, and the
    // description is refused here instead of in CREATE TABLE.
    std::set<std::string> names{"SEQUENCENUM"};
    for (uint32_t i = 0; i < table.columnCount; ++i) {
        const TEVUndoColumn& column = table.columns[i];
        if (!UndoTables::IsPlainIdentifier(column.name))
            return "column " + std::to_string(i + 1) + " has no plain name";
        if (!names.insert(Upper(column.name)).second)
            return std::string("the column name ") + column.name + " is taken";
        // Ensure writes TEXT for whatever is not TEVUndoInteger, so an unknown type has to be
        // stopped here.
        if (column.type != TEVUndoText && column.type != TEVUndoInteger)
            return std::string("the column ") + column.name + " has an unknown type";
    }
    return {};
}

} // namespace

bool UndoTables::IsPlainIdentifier(const char* name)
{
    if (name == nullptr)
        return false;
    size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        const char c = name[length];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // `length` is the index of the current character, so a name of exactly
        // kTEVMaxUndoNameLength characters passes and the scan stops at the next one, even if no
        // terminator follows. A digit is refused only at index 0: "a1" passes, "1a" does not.
        if (length >= kTEVMaxUndoNameLength || !(letter || (digit && length > 0)))
            return false;
    }
    // rfind with position 0 tests the beginning only: "sqlite_x" is refused, "my_sqlite_x" is
    // accepted. An empty name ends the loop at length 0 and is refused as well.
    return length > 0 && Upper(std::string(name, length)).rfind("SQLITE_", 0) != 0;
}

UndoTables::UndoTables(const std::set<std::string>& libraryFiles, LogAppender& logger)
{
    // The set is walked in sorted order, so when two libraries describe the same command, the file
    // name that sorts first wins.
    for (const std::string& libraryFile : libraryFiles)
        Describe(libraryFile, logger);
}

void UndoTables::Describe(const std::string& libraryFile, LogAppender& logger)
{
    const auto describe = ProcedureAs<TEVDescribeUndoTablesFunction>(
        LibraryManager::instance().getProcedure(libraryFile, kTEVDescribeUndoTablesName));
    // The export is optional; a library without it is passed over without a message.
    if (describe == nullptr)
        return;
    const TEVUndoTable* tables = nullptr;
    uint32_t count = 0;
    std::string reason;
    if (!CallGuarded([&] { tables = describe(&count); }, reason)) {
        logger.LogCodeFormat(level::kHandled, code::DS073, text::kDescribeUndoTablesThrew, libraryFile.c_str(),
                             kTEVDescribeUndoTablesName, reason.c_str());
        return;
    }
    // Add copies the names into its own strings, so the library's array is not needed after this
    // call.
    Add(libraryFile, tables, count, logger);
}

void UndoTables::Add(const std::string& libraryFile, const TEVUndoTable* tables, uint32_t count, LogAppender& logger)
{
    // No list is no tables, unless the count says otherwise: then the
    // library's own rows would fail later as a table that is not there.
    if (tables == nullptr) {
        if (count != 0)
            logger.LogCodeFormat(level::kHandled, code::DS073, text::kUndoTablesMissing, libraryFile.c_str(),
                                 kTEVDescribeUndoTablesName, count);
        return;
    }
    const std::string libraryName = libraryFile.substr(0, libraryFile.size() - 4);
    for (uint32_t i = 0; i < count; ++i) {
        const TEVUndoTable& table = tables[i];
        if (const std::string fault = DescriptionFault(table); !fault.empty()) {
            logger.LogCodeFormat(level::kHandled, code::DS073, text::kUndoTableUnused,
                                 libraryFile.c_str(), i + 1, fault.c_str());
            continue;
        }
        if (described.count(table.command) != 0) {
            logger.LogCodeFormat(level::kHandled, code::DS073, text::kUndoTableDescribedTwice, libraryFile.c_str(),
                                 table.command, described[table.command].libraryName.c_str());
            continue;
        }
        Description description{libraryName, table.number, {}};
        for (uint32_t c = 0; c < table.columnCount; ++c)
            description.columns.emplace_back(table.columns[c].name, table.columns[c].type);
        described.emplace(table.command, std::move(description));
    }
}

bool UndoTables::Ensure(DatabaseHandler& db, const std::string& table, std::string& failed)
{
    const auto description = described.find(table);
    // True means that there is nothing to create, not that the table exists: a table no library
    // described is left for the caller's own statement to find or miss.
    if (description == described.end())
        return true;
    if (!listed) {
        std::vector<std::wstring> names;
        db.ListTables(names);
        for (const std::wstring& name : names)
            present.insert(Upper(WideToUtf8(name)));
        listed = true;
    }
    if (present.count(Upper(table)) != 0)
        return true;

    // The CommandLib row first: it opens the creation's transaction, so the
    // new table is rolled back with everything else when the creation fails.
    const Description& shape = description->second;
    if (db.Execute("INSERT OR IGNORE INTO CommandLib VALUES(%Q,%Q,%d)", table.c_str(), shape.libraryName.c_str(),
                   shape.number)
        != 0) {
        // Execute does not hand back the text it built, so the statement is formatted again for
        // the report.
        const SqliteText text = SqliteFormat("INSERT OR IGNORE INTO CommandLib VALUES(%Q,%Q,%d)", table.c_str(),
                                             shape.libraryName.c_str(), shape.number);
        failed = text ? text.get() : "INSERT INTO CommandLib";
        return false;
    }
    // For a command "Demo" with a text column "path" and an integer column "size", the finished
    // statement is CREATE TABLE "Demo" (sequenceNum INTEGER PRIMARY KEY, "path" TEXT, "size"
    // INTEGER).
    const SqliteText head = SqliteFormat("CREATE TABLE \"%w\" (sequenceNum INTEGER PRIMARY KEY", table.c_str());
    std::string statement = head ? head.get() : "";
    for (const auto& [name, type] : shape.columns) {
        const SqliteText column =
            SqliteFormat(", \"%w\" %s", name.c_str(), type == TEVUndoInteger ? "INTEGER" : "TEXT");
        statement += column ? column.get() : "";
    }
    statement += ")";
    // The statement goes in as an argument of "%s" because Execute treats its first parameter as a
    // format.
    if (!head || db.Execute("%s", statement.c_str()) != 0) {
        failed = statement;
        return false;
    }
    // Recorded only after success, so a failed creation is tried again on the next call.
    present.insert(Upper(table));
    return true;
}
