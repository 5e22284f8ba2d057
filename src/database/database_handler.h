#pragma once

#include <cstdarg>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class LogAppender;

// Reads the current row of a statement; 0 goes on with the next row, any
// other answer stops and becomes the result of the reading operation.
using RowCallback = int (*)(sqlite3_stmt* statement, void* context);

// Appends every column of the row as UTF-16 (NULL as empty) to the
// std::vector<std::wstring> in `context`; answers 1, so only the first row is read.
int CollectRowValues(sqlite3_stmt* statement, void* context);
// Adds 1 to the int32_t in `context`; answers 0.
int CountRows(sqlite3_stmt* statement, void* context);

// A failure that reading or writing the file gave, not its content: a file
// that cannot be opened, a call that failed, a full disk.
bool IsInputOutputFailure(int rc);
// SQLite's words for `rc` and, for such a failure, ", Error N": the
// system's error of the call that failed, when SQLite kept it.
std::string SqliteFailureText(sqlite3* db, int rc);

// One SQLite connection. Statements are printf-style formats filled by
// SQLite's formatter: "%q" for values from data, "%w" inside double quotes
// for identifiers from data (QuoteIdentifier does that), "%s" only for fixed
// texts of the system. Opening, preparing, Execute and the refusal of a
// view log their failures here with their codes. The reads (ForEachRow,
// SelectColumns, ListTables) answer a failed step with its code alone: only
// the caller knows what the rows were for, and whether their loss is a
// failure at all, so it reports it, once. What is quiet besides says so below.
//
// Transaction state of an open handler:
//   no transaction  --Prepare of "INSERT ", "UPDATE ", "DELETE "-->  open
//                     (BEGIN runs first; the prefix is compared exactly)
//   open            --CommitTransaction / RollbackTransaction------>  none
//   open            --Close------------------------------------------>  none
//                     (SQLite rolls back what was not committed)
// While a transaction is open every statement, CREATE TABLE included, runs
// inside it. Results are SQLite codes; every operation but Open and Close
// answers 1 without a message while the handler is closed.
class DatabaseHandler {
public:
    explicit DatabaseHandler(LogAppender* logger);
    ~DatabaseHandler();
    DatabaseHandler(const DatabaseHandler&) = delete;
    DatabaseHandler& operator=(const DatabaseHandler&) = delete;

    // Opens (and creates when missing) the file at the UTF-8 path, closing
    // the connection the handler held before.
    int Open(const std::string& path);
    int Close();
    bool IsOpen() const { return db != nullptr; }

    // Asked every 100,000 SQLite instructions while rows are read; false
    // interrupts the read, which answers SQLITE_INTERRUPT.
    using ContinueCheck = bool (*)(void* context);
    void SetContinueCheck(ContinueCheck check, void* context);

    int Execute(const char* format, ...);
    int Prepare(sqlite3_stmt** statement, const char* format, ...);
    int PrepareV(sqlite3_stmt** statement, const char* format, va_list arguments);
    // "SELECT * FROM <table><clause>"; the clause is empty or begins with a
    // blank. `table` (bare or as QuoteIdentifier gives it) must be a table: a
    // view, which may compute rows without end, is refused with SQLITE_AUTH.
    int ForEachRow(const std::string& table, RowCallback callback, const std::string& clause, void* context);
    // 1 when the first row's values were appended, 0 when there was no row.
    int SelectColumns(const std::string& columns, const std::string& table, const std::string& clause,
                      std::vector<std::wstring>& values);
    int ListTables(std::vector<std::wstring>& names);
    // SQLite's quick check of the whole file: 0 when it is sound; else
    // SQLITE_CORRUPT, or the code of a file that cannot be read at all, with
    // the first problem found in `problem`. Nothing is logged.
    int CheckIntegrity(std::string& problem);
    int CommitTransaction();
    int RollbackTransaction();

    // A statement run for many rows: prepared once with parameters, each
    // row's values bound, then StepReusable. Both are quiet and answer the
    // SQLite code; a caller that meets a failure runs that row through
    // Execute, which reports it. The caller finalizes the statement before
    // the handler closes.
    int PrepareReusable(const std::string& text, sqlite3_stmt** statement);
    // Runs `statement` to its end, then resets it and clears its bindings.
    // Opens the transaction first, as Prepare does for the same text. When
    // the failure ended a transaction that was open before the call, it is
    // reported here ("DB003"): the row cannot be run again inside it.
    int StepReusable(sqlite3_stmt* statement);
    // Whether a transaction is open.
    bool InTransaction() const;

private:
    class ReadScope;
    bool IsView(const std::string& table);

    sqlite3* db;
    LogAppender* logger;
    ContinueCheck continueCheck = nullptr;
    void* continueContext = nullptr;
    int readDepth = 0;
};

// `name` as a double-quoted SQL identifier, inner double quotes doubled: a
// table name taken from data can then name only a table.
std::string QuoteIdentifier(const std::string& name);
