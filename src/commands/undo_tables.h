#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class DatabaseHandler;
class LogAppender;
struct TEVUndoTable;

// The undo tables that the command libraries of one operation describe
// (their optional TEVDescribeUndoTables), and their creation in an uninstall
// database that lacks one. A library's names are outside input to SQL: a
// description is used only when every name in it is a plain identifier, and
// names reach SQL quoted as identifiers all the same.
class UndoTables {
public:
    // Asks each library for its descriptions; reports those that break the
    // rules and leaves them out. The first description of a command wins.
    UndoTables(const std::set<std::string>& libraryFiles, LogAppender& logger);
    UndoTables() = default;

    // Takes the `count` descriptions of the library `libraryFile` (a name
    // with ".dll") as the constructor does.
    void Add(const std::string& libraryFile, const TEVUndoTable* tables, uint32_t count, LogAppender& logger);

    // Before a row goes into `table`: when no table of that name (in any
    // letter case) is in `db` and a library described it, writes its
    // CommandLib row unless the command has one, then creates the table.
    // False, with the statement in `failed`, when a statement failed.
    bool Ensure(DatabaseHandler& db, const std::string& table, std::string& failed);

    // Whether `name` may name an undo table or column: letters, digits and
    // "_", not beginning with a digit, not "sqlite_..." (SQLite's own).
    static bool IsPlainIdentifier(const char* name);

private:
    struct Description {
        std::string libraryName;  // as in CommandLib: without ".dll"
        int32_t number = 0;
        std::vector<std::pair<std::string, int32_t>> columns;
    };

    void Describe(const std::string& libraryFile, LogAppender& logger);

    std::map<std::string, Description> described;  // by command ID, exact
    std::set<std::string> present;                  // tables of the database, upper case
    bool listed = false;
};
