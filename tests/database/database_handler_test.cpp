/*
 * Checks DatabaseHandler against real SQLite files in a temporary folder. Tests fill a file, open
 * it on a handler, run statements and then read the file through a separate connection, which sees
 * only what was committed. That shows the central rule: certain modifying statements begin a
 * transaction by themselves, and later changes stay inside it until a commit or rollback. The
 * recording log is the other result, since message codes and counts show which failures are
 * reported and which are only returned.
 */
#include "database/database_handler.h"

#include "common/strings.h"
#include "logging/messages.h"
#include "support/formatted.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The text primary key makes SQLite add an index of its own, so this schema holds two objects, not
// one.
constexpr char kKeyValueTable[] =
    "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER);"
    "INSERT INTO t VALUES('a', 1), ('b', 2), ('c', 3), ('d', 4);";

// What another connection sees: the keys of t and how many objects the schema holds.
std::string Snapshot(const std::wstring& path)
{
    // For the untouched table the answer is "a,b,c,d/2". The inner ORDER BY keeps the keys in a
    // stable order, and the count after the slash reveals a table that was created or dropped.
    return QueryText(path, "SELECT (SELECT group_concat(k, ',') FROM (SELECT k FROM t ORDER BY k))"
                           " || '/' || (SELECT count(*) FROM sqlite_master)");
}

class DatabaseHandlerTest : public ::testing::Test {
protected:
    void OpenWith(const std::string& sql)
    {
        CreateDatabase(path, sql);
        ASSERT_EQ(handler.Open(WideToUtf8(path)), SQLITE_OK) << log.Dump();
    }

    TempFolder folder;
    // Built from folder, so it has to be declared after it.
    std::wstring path = folder / L"Install.db";
    RecordingLog log;
    // Keeps the address of log and works on files in folder, so it is declared after both and
    // destroyed before them.
    DatabaseHandler handler{&log};
};

TEST_F(DatabaseHandlerTest, OpenCreatesAMissingFileAtAUtf8Path)
{
    for (const std::wstring name : {L"Install.db", L"with blanks.db", L"Gr\u00fc\u00dfe \u65e5\u672c.db"}) {
        SCOPED_TRACE(WideToUtf8(name));
        DatabaseHandler opened(&log);
        ASSERT_FALSE(FileExists(folder / name));
        EXPECT_EQ(opened.Open(folder.Utf8(name)), SQLITE_OK);
        EXPECT_TRUE(opened.IsOpen());
        EXPECT_TRUE(FileExists(folder / name));
        // A database just created has no tables, and reading it must work without any setup.
        std::vector<std::wstring> tables;
        EXPECT_EQ(opened.ListTables(tables), SQLITE_OK);
        EXPECT_TRUE(tables.empty());
    }
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

// The system's error tells a missing folder from a denied or held file.
TEST_F(DatabaseHandlerTest, OpenFailureLogsThePathAndTheErrorAndLeavesTheHandlerClosed)
{
    // SQLite creates a missing file but not a missing folder, so this open has to fail.
    const std::string missing = folder.Utf8(L"no such folder\\Install.db");
    EXPECT_EQ(handler.Open(missing), SQLITE_CANTOPEN);
    EXPECT_FALSE(handler.IsOpen());
    ASSERT_EQ(log.messages.size(), 1u) << log.Dump();
    EXPECT_EQ(log.messages[0].level, 2);
    const std::string expected = std::string("DB001: ") + text::kDataBaseNotOpenedPrefix + missing
        + ": (14) unable to open database file, Error ";
    // Only the fixed part is compared exactly. The system error number at the end is merely
    // required to be digits and not 0.
    ASSERT_EQ(log.messages[0].text.substr(0, expected.size()), expected);
    const std::string error = log.messages[0].text.substr(expected.size());
    EXPECT_TRUE(!error.empty() && error.find_first_not_of("0123456789") == std::string::npos && error != "0")
        << error;
    EXPECT_EQ(handler.Execute("SELECT 1"), SQLITE_ERROR);
    EXPECT_EQ(handler.Close(), SQLITE_OK);
}

// The first connection goes with its open transaction: its write lock no
// longer stands in another connection's way, and what it had not committed
// is gone.
TEST_F(DatabaseHandlerTest, OpenOnAnOpenHandlerClosesTheFirstConnection)
{
    OpenWith(kKeyValueTable);
    // Leaves a transaction open on purpose, holding the write lock that the second connection
    // needs further down.
    ASSERT_EQ(handler.Execute("INSERT INTO t VALUES('e', 5)"), SQLITE_OK);
    const std::wstring second = folder / L"Second.db";
    ASSERT_EQ(handler.Open(WideToUtf8(second)), SQLITE_OK);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(WideToUtf8(path).c_str(), &other), SQLITE_OK);
    // Would answer SQLITE_BUSY if the first connection were still open with its transaction.
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES('f', 6)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Key f was written by the other connection; e was never committed and is gone.
    EXPECT_EQ(Snapshot(path), "a,b,c,d,f/2");
    // The empty list shows that the handler now reads the second file, which has no tables.
    std::vector<std::wstring> tables;
    EXPECT_EQ(handler.ListTables(tables), SQLITE_OK);
    EXPECT_TRUE(tables.empty());
}

TEST_F(DatabaseHandlerTest, ClosedHandlerAnswersOneAndLogsNothing)
{
    int callbacks = 0;
    std::vector<std::wstring> values;
    // Any non-null value will do, since it is never followed. It lets the test see that a failing
    // Prepare sets the pointer to null instead of leaving it alone.
    sqlite3_stmt* statement = reinterpret_cast<sqlite3_stmt*>(&callbacks);
    const RowCallback countCalls = [](sqlite3_stmt*, void* context) {
        ++*static_cast<int*>(context);
        return 0;
    };
    const std::vector<std::pair<const char*, std::function<int()>>> operations = {
        {"Execute", [&] { return handler.Execute("INSERT INTO t VALUES('%q', %d)", "e", 5); }},
        {"Prepare", [&] { return handler.Prepare(&statement, "SELECT * FROM t"); }},
        {"ForEachRow", [&] { return handler.ForEachRow("t", countCalls, "", &callbacks); }},
        {"SelectColumns", [&] { return handler.SelectColumns("k", "t", "", values); }},
        {"ListTables", [&] { return handler.ListTables(values); }},
        {"CommitTransaction", [&] { return handler.CommitTransaction(); }},
        {"RollbackTransaction", [&] { return handler.RollbackTransaction(); }},
    };

    CreateDatabase(path, kKeyValueTable);
    // Both ways of being closed must behave alike: a handler that was never opened, and one that
    // was opened and closed again.
    for (const bool wasOpened : {false, true}) {
        if (wasOpened) {
            ASSERT_EQ(handler.Open(WideToUtf8(path)), SQLITE_OK);
            ASSERT_EQ(handler.Close(), SQLITE_OK);
        }
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(std::string(name) + (wasOpened ? " after Close" : " never opened"));
            EXPECT_EQ(operation(), SQLITE_ERROR);
        }
        EXPECT_EQ(statement, nullptr);
        EXPECT_EQ(handler.Close(), SQLITE_OK);
    }
    // A callback that ran would have raised this counter through its context pointer.
    EXPECT_EQ(callbacks, 0);
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
    EXPECT_EQ(Snapshot(path), "a,b,c,d/2");
}

TEST_F(DatabaseHandlerTest, FailingCloseStillLeavesTheHandlerClosed)
{
    OpenWith(kKeyValueTable);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(handler.Prepare(&statement, "SELECT k FROM t"), SQLITE_OK);
    // An unfinalized statement keeps the connection busy.
    EXPECT_EQ(handler.Close(), SQLITE_BUSY);
    EXPECT_FALSE(handler.IsOpen());
    // The handler has let go of its connection although closing it failed, so a second Close finds
    // nothing to do.
    EXPECT_EQ(handler.Close(), SQLITE_OK);

    // The statement still keeps the busy connection alive. Its handle must be fetched before the
    // statement is finalized, or nothing would be left to close the connection with.
    sqlite3* leftOver = sqlite3_db_handle(statement);
    sqlite3_finalize(statement);
    EXPECT_EQ(sqlite3_close(leftOver), SQLITE_OK);
}

TEST_F(DatabaseHandlerTest, OnlyTheExactModifyingPrefixesBeginATransaction)
{
    struct Case {
        const char* statement;
        bool beginsTransaction;
    };
    // The match is case-sensitive and starts at the first character: lower case, a leading blank
    // or a tab after the verb prevents it. Such statements still run, but outside a transaction,
    // so they reach the file at once.
    const Case cases[] = {
        {"INSERT INTO t VALUES('e', 5)", true},
        {"INSERT OR REPLACE INTO t VALUES('a', 9)", true},
        {"UPDATE t SET k='z' WHERE k='a'", true},
        {"DELETE FROM t WHERE k='a'", true},
        {"insert into t values('e', 5)", false},
        {"Insert into t values('e', 5)", false},
        {" INSERT INTO t VALUES('e', 5)", false},
        {"INSERT\tINTO t VALUES('e', 5)", false},
        {"REPLACE INTO t VALUES('e', 5)", false},
        {"delete from t where k='a'", false},
        {"CREATE TABLE u(x)", false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        // Each case gets a file of its own, so one case's change cannot show up in the next.
        const std::wstring file = folder / (L"case" + std::to_wstring(++number) + L".db");
        CreateDatabase(file, kKeyValueTable);
        const std::string before = Snapshot(file);
        {
            DatabaseHandler local(&log);
            ASSERT_EQ(local.Open(WideToUtf8(file)), SQLITE_OK);
            // The statement is passed as an argument, not as the format, so that a percent sign in
            // it would not be read as a placeholder.
            EXPECT_EQ(local.Execute("%s", c.statement), SQLITE_OK);
            // Closing without a commit throws away whatever a transaction held.
            EXPECT_EQ(local.Close(), SQLITE_OK);
        }
        const std::string after = Snapshot(file);
        // For the lower-case insert the snapshot becomes "a,b,c,d,e/2", and for CREATE TABLE it
        // becomes "a,b,c,d/3". A change held in a transaction was dropped by Close, so the
        // snapshot stays the same.
        if (c.beginsTransaction)
            EXPECT_EQ(after, before);
        else
            EXPECT_NE(after, before);
    }
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

TEST_F(DatabaseHandlerTest, ChangesReachTheFileOnlyOnCommitWithoutASecondBegin)
{
    OpenWith(kKeyValueTable);
    // The %q placeholder doubles the quote in "it's", so the value cannot end the SQL literal
    // early.
    EXPECT_EQ(handler.Execute("INSERT INTO t VALUES('%q', %d)", "it's", 5), SQLITE_OK);
    EXPECT_EQ(handler.Execute("DELETE FROM t WHERE v=%d", 1), SQLITE_OK);
    // CREATE TABLE begins no transaction by itself, but it joins the one the INSERT began, so the
    // next snapshot does not show it yet.
    EXPECT_EQ(handler.Execute("CREATE TABLE u(x)"), SQLITE_OK);
    EXPECT_EQ(Snapshot(path), "a,b,c,d/2");

    EXPECT_EQ(handler.CommitTransaction(), SQLITE_OK);
    // All three changes arrive together: a is deleted, it's is added, and u is the third object of
    // the schema.
    EXPECT_EQ(Snapshot(path), "b,c,d,it's/3");
    EXPECT_EQ(QueryText(path, "SELECT v FROM t WHERE k='it''s'"), "5");
    // A second BEGIN or a COMMIT without a transaction would have failed and been logged.
    EXPECT_EQ(handler.CommitTransaction(), SQLITE_OK);
    EXPECT_EQ(handler.RollbackTransaction(), SQLITE_OK);
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

TEST_F(DatabaseHandlerTest, RollbackDiscardsEverythingSinceTheImplicitBegin)
{
    OpenWith(kKeyValueTable);
    EXPECT_EQ(handler.Execute("UPDATE t SET k='z' WHERE k='a'"), SQLITE_OK);
    EXPECT_EQ(handler.Execute("CREATE TABLE u(x)"), SQLITE_OK);
    EXPECT_EQ(handler.RollbackTransaction(), SQLITE_OK);
    // With no transaction left, a rollback does nothing and still answers success.
    EXPECT_EQ(handler.RollbackTransaction(), SQLITE_OK);

    std::vector<std::wstring> tables;
    EXPECT_EQ(handler.ListTables(tables), SQLITE_OK);
    EXPECT_EQ(tables, std::vector<std::wstring>{L"t"});
    // Nothing is open now, so this one reaches the file at once.
    EXPECT_EQ(handler.Execute("CREATE TABLE w(x)"), SQLITE_OK);
    // The three objects are t, its index and w. Table u is missing because its creation was rolled
    // back.
    EXPECT_EQ(Snapshot(path), "a,b,c,d/3");
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

TEST_F(DatabaseHandlerTest, ExecuteLogsEveryUnexpectedRow)
{
    OpenWith("CREATE TABLE r(x); INSERT INTO r VALUES(1), (2), (3);");
    // Execute is meant for statements without results. A SELECT still succeeds, but each row it
    // yields is logged at level 5 and not handed out.
    EXPECT_EQ(handler.Execute("SELECT x FROM r"), SQLITE_OK);
    ASSERT_EQ(log.messages.size(), 3u) << log.Dump();
    for (const LoggedMessage& message : log.messages) {
        EXPECT_EQ(message.level, 5);
        EXPECT_EQ(message.text, text::kUnexpectedRow);
    }
}

TEST_F(DatabaseHandlerTest, ConstraintViolationAnswersTheFinalizeCodeAndKeepsTheTransaction)
{
    OpenWith(kKeyValueTable);
    ASSERT_EQ(handler.Execute("INSERT INTO t VALUES('e', 5)"), SQLITE_OK);
    // SQLite undoes only the failing statement on a constraint violation, so the row inserted just
    // before stays in the transaction. The answer is the 19 that finalize gives, not the 1 of the
    // step.
    EXPECT_EQ(handler.Execute("INSERT INTO t VALUES('a', 6)"), SQLITE_CONSTRAINT);

    ASSERT_EQ(log.messages.size(), 2u) << log.Dump();
    EXPECT_EQ(log.messages[0].level, 1);
    // Statements are prepared with the legacy interface, whose step names no specific code.
    EXPECT_EQ(log.messages[0].text, "DB003: " + Formatted(text::kStepFailed, 1, "SQL logic error"));
    EXPECT_EQ(log.messages[1].level, 1);
    EXPECT_EQ(log.messages[1].text, "DB004: " + Formatted(text::kFinalizeFailed, 19, "UNIQUE constraint failed: t.k"));

    // Still inside the transaction that the first INSERT began: the file has
    // neither row until the commit, and then only the first.
    EXPECT_EQ(Snapshot(path), "a,b,c,d/2");
    EXPECT_EQ(handler.CommitTransaction(), SQLITE_OK);
    EXPECT_EQ(Snapshot(path), "a,b,c,d,e/2");
    // Still the original value: the refused insert did not replace it with 6.
    EXPECT_EQ(QueryText(path, "SELECT v FROM t WHERE k='a'"), "1");
}

TEST_F(DatabaseHandlerTest, OnlyTheFirstOfTwoStatementsRuns)
{
    OpenWith(kKeyValueTable);
    // SQLite compiles one statement at a time and leaves the rest of the text aside, so the DROP
    // is never run.
    EXPECT_EQ(handler.Execute("INSERT INTO t VALUES('e', 5); DROP TABLE t"), SQLITE_OK);
    EXPECT_EQ(handler.Execute("CREATE TABLE u(x);INSERT INTO t VALUES('f', 6)"), SQLITE_OK);
    EXPECT_EQ(handler.CommitTransaction(), SQLITE_OK);
    // Key e and table u are there; f, which stood second in its text, is not.
    EXPECT_EQ(Snapshot(path), "a,b,c,d,e/3");
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

TEST_F(DatabaseHandlerTest, FailedPrepareLogsTheFilledStatement)
{
    OpenWith(kKeyValueTable);
    // One text serves two calls: Execute with its placeholder filled in, and ForEachRow, which
    // must build the same SELECT from the table name and an empty clause.
    const std::string missing =
        "DB005: " + Formatted(text::kPrepareFailed, "SELECT * FROM missing", 1, "no such table: missing");
    std::vector<std::wstring> values;
    int32_t counter = 0;
    EXPECT_EQ(handler.Execute("SELECT * FROM %s", "missing"), SQLITE_ERROR);
    EXPECT_EQ(handler.ForEachRow("missing", CountRows, "", &counter), SQLITE_ERROR);
    // The clause is appended as it stands, so it brings its own leading blank.
    EXPECT_EQ(handler.SelectColumns("k", "t", " WHERE", values), SQLITE_ERROR);

    ASSERT_EQ(log.messages.size(), 3u) << log.Dump();
    EXPECT_EQ(log.messages[0].level, 1);
    EXPECT_EQ(log.messages[0].text, missing);
    EXPECT_EQ(log.messages[1].text, missing);
    EXPECT_EQ(log.messages[2].text,
              "DB005: " + Formatted(text::kPrepareFailed, "SELECT k FROM t WHERE", 1, "incomplete input"));
    EXPECT_EQ(counter, 0);
    EXPECT_TRUE(values.empty());
    // A failure leaves the handler usable.
    EXPECT_EQ(handler.ForEachRow("t", CountRows, "", &counter), SQLITE_OK);
    EXPECT_EQ(counter, 4);
}

TEST_F(DatabaseHandlerTest, ReadsAnswerAFailedStepWithoutLoggingIt)
{
    OpenWith(kKeyValueTable);
    // The absolute value of the smallest 64-bit integer fails only when a row is evaluated.
    const std::string overflow = "abs(-9223372036854775807 - 1)";
    int32_t counter = 0;
    EXPECT_EQ(handler.ForEachRow("t", CountRows, " WHERE v > 2 OR " + overflow, &counter), SQLITE_ERROR);
    std::vector<std::wstring> values;
    EXPECT_EQ(handler.SelectColumns(overflow, "t", "", values), SQLITE_ERROR);
    EXPECT_TRUE(values.empty());
    // Unlike Execute, the reading calls leave the report to their caller, so a caller that ignores
    // the answer loses the error.
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

// A damaged page is told apart from a callback that stopped after a row (1).
TEST_F(DatabaseHandlerTest, ReadsAnswerTheCodeOfADamagedPage)
{
    CreateDatabase(path, kKeyValueTable);
    // The damage is done before the handler opens the file, so it cannot be working from pages it
    // read earlier.
    CorruptTable(path, "t");
    ASSERT_EQ(handler.Open(WideToUtf8(path)), SQLITE_OK);
    std::vector<std::wstring> values;
    EXPECT_EQ(handler.ForEachRow("t", CollectRowValues, "", &values), SQLITE_CORRUPT);
    EXPECT_EQ(handler.SelectColumns("v", "t", "", values), SQLITE_CORRUPT);
    EXPECT_TRUE(values.empty());
}

// A miscounted page reads without an error as other rows than were written;
// only a check of the whole file tells it from a sound one.
TEST_F(DatabaseHandlerTest, IntegrityCheckFindsDamageThatReadsWithoutAnError)
{
    const struct {
        const char* name;
        std::function<void(const std::wstring&)> damage;
        bool sound;
    } cases[] = {
        {"sound", [](const std::wstring&) {}, true},
        {"a page overwritten", [](const std::wstring& file) { CorruptTable(file, "t"); }, false},
        {"a page's cell count changed", [](const std::wstring& file) { MiscountTableCells(file, "t"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Windows does not delete a file that SQLite holds open, so the connection of the round
        // before must go first. In the first round both calls find nothing to do.
        handler.Close();
        DeleteFileW(path.c_str());
        CreateDatabase(path, kKeyValueTable);
        c.damage(path);
        ASSERT_EQ(handler.Open(WideToUtf8(path)), SQLITE_OK);
        // Starts with text in it, to show that a sound file clears the string instead of leaving
        // an old problem behind.
        std::string problem = "left over";
        const int rc = handler.CheckIntegrity(problem);
        if (c.sound) {
            EXPECT_EQ(rc, SQLITE_OK);
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_EQ(rc, SQLITE_CORRUPT);
            EXPECT_NE(problem, "");
        }
    }
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

TEST_F(DatabaseHandlerTest, ForEachRowCountsTheRowsTheClauseSelects)
{
    OpenWith(kKeyValueTable);
    struct Case {
        const char* clause;
        int32_t rows;
    };
    for (const Case& c : {Case{"", 4}, Case{" WHERE v > 2", 2}, Case{" WHERE 0", 0}}) {
        SCOPED_TRACE(c.clause);
        // Starts at 10 because CountRows must add to the counter, not set it: four rows give 14,
        // and no rows leave 10.
        int32_t counter = 10;
        EXPECT_EQ(handler.ForEachRow("t", CountRows, c.clause, &counter), SQLITE_OK);
        EXPECT_EQ(counter, 10 + c.rows);
    }
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

// The rows cover a NULL, an integer and text outside ASCII, the cases where a conversion to wide
// text can go wrong.
constexpr char kMixedValues[] =
    "CREATE TABLE r(a TEXT, b INTEGER, c TEXT);"
    "INSERT INTO r VALUES('x', 5, NULL), ('y', 6, 'Gr\u00fc\u00dfe'), ('z', 7, 'last');";

TEST_F(DatabaseHandlerTest, CollectRowValuesAppendsTheFirstRowOnly)
{
    OpenWith(kMixedValues);
    std::vector<std::wstring> values{L"kept"};
    // The 1 is the callback's own way to stop after one row, not an SQLite error, although
    // SQLITE_ERROR has the same value. ORDER BY decides which row is first.
    EXPECT_EQ(handler.ForEachRow("r", CollectRowValues, " ORDER BY a", &values), 1);
    // The integer 5 arrives as text and the NULL as an empty string. The entry that was there
    // before is kept.
    EXPECT_EQ(values, (std::vector<std::wstring>{L"kept", L"x", L"5", L""}));

    values.clear();
    EXPECT_EQ(handler.ForEachRow("r", CollectRowValues, " WHERE b=6", &values), 1);
    EXPECT_EQ(values, (std::vector<std::wstring>{L"y", L"6", L"Gr\u00fc\u00dfe"}));
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

TEST_F(DatabaseHandlerTest, ACallbacksNonZeroAnswerStopsTheReading)
{
    OpenWith(kMixedValues);
    struct Visits {
        int rows = 0;
    } visits;
    const RowCallback stopAtSecond = [](sqlite3_stmt*, void* context) {
        // Stops at the second of three rows with a number of its own; ForEachRow must hand back
        // that 7 unchanged and not visit the third row.
        return ++static_cast<Visits*>(context)->rows == 2 ? 7 : 0;
    };
    EXPECT_EQ(handler.ForEachRow("r", stopAtSecond, "", &visits), 7);
    EXPECT_EQ(visits.rows, 2);
}

TEST_F(DatabaseHandlerTest, SelectColumnsAnswersWhetherARowWasFound)
{
    OpenWith(kMixedValues);
    struct Case {
        const char* columns;
        const char* clause;
        int answer;
        std::vector<std::wstring> appended;
    };
    // The answer is 1 when a row was found and 0 when none was. A row whose only value is NULL
    // counts as found and appends an empty text, so an empty value and a missing row can be told
    // apart. Only the first row is taken, even where the clause selects all three.
    const Case cases[] = {
        {"c, a", " WHERE b=7", 1, {L"last", L"z"}},
        {"c", " WHERE a='x'", 1, {L""}},
        {"count(*)", "", 1, {L"3"}},
        {"*", " ORDER BY a DESC", 1, {L"z", L"7", L"last"}},
        {"a", " WHERE a='none'", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.columns) + " /" + c.clause);
        std::vector<std::wstring> values{L"kept"};
        EXPECT_EQ(handler.SelectColumns(c.columns, "r", c.clause, values), c.answer);
        std::vector<std::wstring> expected{L"kept"};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(values, expected);
    }
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

TEST_F(DatabaseHandlerTest, ListTablesAppendsInTheOrderSqliteGives)
{
    OpenWith("CREATE TABLE b_table(x); CREATE INDEX b_index ON b_table(x); CREATE VIEW v AS SELECT 1;"
             "CREATE TABLE a_table(y);");
    // The index and the view must not be listed. Here b_table comes before a_table, so the names
    // are not sorted, and a caller that needs an order must sort them.
    std::vector<std::wstring> names{L"kept"};
    EXPECT_EQ(handler.ListTables(names), SQLITE_OK);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"kept", L"b_table", L"a_table"}));
}

TEST_F(DatabaseHandlerTest, ListTablesOnAnEmptyDatabaseAppendsNothing)
{
    ASSERT_EQ(handler.Open(WideToUtf8(path)), SQLITE_OK);
    std::vector<std::wstring> names{L"kept"};
    // Having no tables is a success, not a failure or "no row" answer.
    EXPECT_EQ(handler.ListTables(names), SQLITE_OK);
    EXPECT_EQ(names, std::vector<std::wstring>{L"kept"});
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

// The name is wrapped in double quotes and each double quote inside is doubled, so it\"s becomes
// \"it\"\"s\". Single quotes and semicolons need no change within such quotes, and an empty name
// still gets its pair.
TEST(QuoteIdentifier, DoublesInnerQuotes)
{
    struct Case {
        const char* name;
        const char* quoted;
    };
    for (const Case& c : {Case{"Property", "\"Property\""}, Case{"", "\"\""}, Case{"it\"s", "\"it\"\"s\""},
                          Case{"\"\"", "\"\"\"\"\"\""}, Case{"it's", "\"it's\""},
                          Case{"x; DROP TABLE y", "\"x; DROP TABLE y\""}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QuoteIdentifier(c.name), c.quoted);
    }
}

TEST_F(DatabaseHandlerTest, AQuotedNameFromDataNamesOnlyThatTable)
{
    // The tables hold one, two and three rows, so a count tells which table was really read.
    OpenWith("CREATE TABLE y(v); INSERT INTO y VALUES(1);"
             "CREATE TABLE \"it\"\"s\"(v); INSERT INTO \"it\"\"s\" VALUES(1), (2);"
             "CREATE TABLE \"x; DROP TABLE y\"(v); INSERT INTO \"x; DROP TABLE y\" VALUES(1), (2), (3);");
    struct Case {
        const char* name;
        int32_t rows;
    };
    for (const Case& c : {Case{"y", 1}, Case{"it\"s", 2}, Case{"x; DROP TABLE y", 3}}) {
        SCOPED_TRACE(c.name);
        int32_t counter = 0;
        EXPECT_EQ(handler.ForEachRow(QuoteIdentifier(c.name), CountRows, "", &counter), SQLITE_OK);
        EXPECT_EQ(counter, c.rows);
    }
    EXPECT_TRUE(log.messages.empty()) << log.Dump();

    // Quoted, "y --" is the name of a table that does not exist, and the statement fails.
    // Unquoted, the dashes would turn the WHERE into a comment and every row of y would be
    // deleted.
    EXPECT_EQ(handler.Execute("DELETE FROM %s WHERE v=2", QuoteIdentifier("y --").c_str()), SQLITE_ERROR);
    EXPECT_EQ(log.CountCode("DB005"), 1) << log.Dump();
    EXPECT_EQ(handler.Execute("DELETE FROM %s", QuoteIdentifier("x; DROP TABLE y").c_str()), SQLITE_OK);
    EXPECT_EQ(handler.CommitTransaction(), SQLITE_OK);
    // Table y still exists with its row, so the DROP TABLE within the other table's name was never
    // run as SQL.
    EXPECT_EQ(QueryText(path, "SELECT count(*) FROM y"), "1");
    EXPECT_EQ(QueryText(path, "SELECT count(*) FROM \"it\"\"s\""), "2");
    EXPECT_EQ(QueryText(path, "SELECT count(*) FROM \"x; DROP TABLE y\""), "0");
}

} // namespace

// A statement kept for many rows: it begins the transaction as Execute would,
// survives a table created between two rows, and fails quietly, so that the
// caller can run the row through Execute, which reports it.
TEST_F(DatabaseHandlerTest, AReusableStatementRunsRowsInTheOneTransaction)
{
    OpenWith(kKeyValueTable);
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(handler.PrepareReusable("INSERT INTO t VALUES(?,?)", &raw), SQLITE_OK);
    // Finalizes the statement at the end of the test body, also after a failed assertion, and thus
    // before the fixture's handler is destroyed.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    // Preparing begins nothing; the transaction starts with the first step.
    EXPECT_FALSE(handler.InTransaction());

    // SQLITE_STATIC means SQLite makes no copy, so the text has to stay valid until the step. A
    // string literal does.
    sqlite3_bind_text(raw, 1, "e", -1, SQLITE_STATIC);
    sqlite3_bind_int(raw, 2, 5);
    EXPECT_EQ(handler.StepReusable(raw), SQLITE_OK);
    EXPECT_TRUE(handler.InTransaction());
    EXPECT_EQ(handler.Execute("CREATE TABLE u(x)"), SQLITE_OK);
    // The bindings went with the first row: v is NULL in this one.
    sqlite3_bind_text(raw, 1, "f", -1, SQLITE_STATIC);
    // Works without a reset by the caller: StepReusable leaves the statement ready for the next
    // row, whether the last one succeeded or failed.
    EXPECT_EQ(handler.StepReusable(raw), SQLITE_OK);
    sqlite3_bind_text(raw, 1, "a", -1, SQLITE_STATIC);
    // Key a is already taken. Only this row is refused, and the rows before it stay in the open
    // transaction.
    EXPECT_EQ(handler.StepReusable(raw), SQLITE_CONSTRAINT);
    EXPECT_TRUE(handler.InTransaction());

    sqlite3_stmt* missing = nullptr;
    EXPECT_NE(handler.PrepareReusable("INSERT INTO nowhere VALUES(?)", &missing), SQLITE_OK);
    EXPECT_EQ(missing, nullptr);
    EXPECT_TRUE(log.messages.empty()) << log.Dump();

    // Nothing has reached the file yet, not even the new table.
    EXPECT_EQ(Snapshot(path), "a,b,c,d/2");
    EXPECT_EQ(handler.CommitTransaction(), SQLITE_OK);
    EXPECT_EQ(Snapshot(path), "a,b,c,d,e,f/3");
    // quote writes NULL as a word and empty text as '', so this tells an unbound value from an
    // empty one.
    EXPECT_EQ(QueryText(path, "SELECT quote(v) FROM t WHERE k='f'"), "NULL");
}
