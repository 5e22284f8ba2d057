/*
 * Checks how the undo tables that a command library describes come into an uninstall database. A
 * fixture test makes a database from a small template and hands descriptions to Add, which has no
 * database to write to and only keeps them or reports refusals under DS073. Ensure then creates a
 * described table and its CommandLib row when the table is first needed, inside the handler's
 * transaction. The test ends that transaction and closes the handler before it reads the file back
 * by path. Two tests without the fixture cover the identifier rule and the SQL literal helpers.
 */
#include "commands/undo_tables.h"

#include "common/strings.h"
#include "database/database_handler.h"
#include "logging/messages.h"
#include "support/formatted.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"
#include "support/test_database.h"
#include "tev/library.h"

#include <gtest/gtest.h>

namespace {

// An uninstall database as the template makes it, with one table of its own.
constexpr char kTemplate[] = R"sql(
CREATE TABLE Property (propertyName TEXT PRIMARY KEY NOT NULL, propertyValue TEXT);
CREATE TABLE ExecuteSeq (sequenceNum INTEGER PRIMARY KEY, command TEXT NOT NULL, condition INTEGER NOT NULL DEFAULT 0);
CREATE TABLE CommandLib (command TEXT PRIMARY KEY NOT NULL, library TEXT NOT NULL, number INTEGER NOT NULL DEFAULT 0);
CREATE TABLE DeleteFile (sequenceNum INTEGER PRIMARY KEY, path TEXT NOT NULL);
INSERT INTO CommandLib VALUES ('DeleteFile', 'TEVStdCommands', 4);
INSERT INTO CommandLib VALUES ('KeptRow', 'OtherLibrary', 9);
)sql";

// Descriptions that give a column count of 1 use only path from this array.
const TEVUndoColumn kPathSize[] = {{"path", TEVUndoText}, {"size", TEVUndoInteger}};

class UndoTablesTest : public testing::Test {
protected:
    void SetUp() override
    {
        path = folder / L"Uninstall.db";
        CreateDatabase(path, kTemplate);
        ASSERT_EQ(db.Open(WideToUtf8(path)), 0);
    }

    TempFolder folder;
    std::wstring path;
    RecordingLog log;
    // Declared after log, whose address it keeps, and after folder, so that it is destroyed before
    // both.
    DatabaseHandler db{&log};
    UndoTables tables;
    std::string failed;
};

TEST(UndoTableNames, ArePlainIdentifiersOnly)
{
    // A plain name starts with an ASCII letter or underscore and goes on with letters, digits or
    // underscores. Names that begin with sqlite_ in any letter case are refused too, because
    // SQLite reserves them.
    const std::pair<const char*, bool> cases[] = {
        {"RemoveNote", true}, {"_x9", true}, {"a", true},
        {nullptr, false}, {"", false}, {"9lives", false}, {"two words", false}, {"a\"b", false},
        {"x); DROP TABLE ExecuteSeq; --", false}, {"sqlite_master", false}, {"SQLITE_x", false},
        {"caf\xc3\xa9", false}};
    for (const auto& [name, plain] : cases)
        EXPECT_EQ(UndoTables::IsPlainIdentifier(name), plain) << (name ? name : "(null)");
    // The limit itself is still allowed; one character more is refused.
    EXPECT_TRUE(UndoTables::IsPlainIdentifier(std::string(kTEVMaxUndoNameLength, 'a').c_str()));
    EXPECT_FALSE(UndoTables::IsPlainIdentifier(std::string(kTEVMaxUndoNameLength + 1, 'a').c_str()));
}

TEST_F(UndoTablesTest, CreatesADescribedTableAndItsCommandLibRowBeforeTheFirstRow)
{
    // The library is given as "SampleCommands.dll" but must appear in CommandLib without its
    // extension, next to the command number 4.
    const TEVUndoTable described[] = {{"TrimNote", 4, kPathSize, 2}};
    tables.Add("SampleCommands.dll", described, 1, log);

    ASSERT_TRUE(tables.Ensure(db, "TrimNote", failed)) << failed;
    // The size is written as the text '12'. The INTEGER affinity of the described column turns it
    // into a number, which the typeof query below confirms; a TEXT column would have kept it as
    // text.
    ASSERT_EQ(db.Execute("INSERT INTO \"TrimNote\"  VALUES(1,'C:\\n.txt','12')"), 0);
    // A second row finds the table there.
    ASSERT_TRUE(tables.Ensure(db, "TrimNote", failed)) << failed;
    ASSERT_EQ(db.CommitTransaction(), 0);
    db.Close();

    EXPECT_EQ(QueryRows(path, "SELECT * FROM CommandLib WHERE command = 'TrimNote'"),
              std::vector<std::string>{"TrimNote|SampleCommands|4"});
    EXPECT_EQ(QueryText(path, "SELECT sql FROM sqlite_master WHERE name = 'TrimNote'"),
              "CREATE TABLE \"TrimNote\" (sequenceNum INTEGER PRIMARY KEY, \"path\" TEXT, \"size\" INTEGER)");
    EXPECT_EQ(QueryText(path, "SELECT typeof(size) FROM TrimNote"), "integer");
    EXPECT_EQ(log.CountCode("DS073"), 0) << log.Dump();
}

TEST_F(UndoTablesTest, LeavesWhatTheDatabaseHasAlone)
{
    // SQLite compares table names without regard to case, so creating "deletefile" beside the
    // template's DeleteFile would fail. KeptRow is the opposite case: its CommandLib row exists
    // but its table does not.
    const TEVUndoTable described[] = {{"deletefile", 1, kPathSize, 2}, {"KeptRow", 2, kPathSize, 1}};
    tables.Add("SampleCommands.dll", described, 2, log);

    // A table of the template, in another letter case, is not made again.
    ASSERT_TRUE(tables.Ensure(db, "deletefile", failed)) << failed;
    // A command that has its CommandLib row keeps it.
    ASSERT_TRUE(tables.Ensure(db, "KeptRow", failed)) << failed;
    // Nothing is done for a table nobody described: its insert fails as before.
    ASSERT_TRUE(tables.Ensure(db, "Undescribed", failed)) << failed;
    ASSERT_EQ(db.CommitTransaction(), 0);
    db.Close();

    // The comparison of values is case-sensitive, so the template's own DeleteFile row does not
    // match. A row added under the lower-case spelling would show up here.
    EXPECT_EQ(QueryRows(path, "SELECT * FROM CommandLib WHERE command IN ('deletefile', 'KeptRow')"),
              std::vector<std::string>{"KeptRow|OtherLibrary|9"});
    // The table was created from the description, with its single column, although the row with
    // OtherLibrary and 9 was left as it stood.
    EXPECT_EQ(QueryText(path, "SELECT sql FROM sqlite_master WHERE name = 'KeptRow'"),
              "CREATE TABLE \"KeptRow\" (sequenceNum INTEGER PRIMARY KEY, \"path\" TEXT)");
    EXPECT_EQ(QueryText(path, "SELECT count(*) FROM sqlite_master WHERE name = 'Undescribed'"), "0");
}

TEST_F(UndoTablesTest, AFailedCreationIsRolledBackWithTheTable)
{
    const TEVUndoTable described[] = {{"TrimNote", 4, kPathSize, 2}};
    tables.Add("SampleCommands.dll", described, 1, log);
    ASSERT_TRUE(tables.Ensure(db, "TrimNote", failed)) << failed;
    // No row was inserted, so the transaction rolled back here is the one Ensure itself works in.
    // SQLite undoes a CREATE TABLE like any other change, so the table and its CommandLib row go
    // together.
    ASSERT_EQ(db.RollbackTransaction(), 0);
    db.Close();

    EXPECT_EQ(QueryText(path, "SELECT count(*) FROM sqlite_master WHERE name = 'TrimNote'"), "0");
    EXPECT_EQ(QueryText(path, "SELECT count(*) FROM CommandLib WHERE command = 'TrimNote'"), "0");
}

TEST_F(UndoTablesTest, DescriptionsThatBreakTheRulesAreReportedAndNotUsed)
{
    const TEVUndoColumn quoteInName[] = {{"a\"); DROP TABLE ExecuteSeq; --", TEVUndoText}};
    // Every undo table already has a sequenceNum key column, and SQLite would take this spelling
    // for the same name.
    const TEVUndoColumn sequenceNum[] = {{"SequenceNum", TEVUndoInteger}};
    const TEVUndoColumn twice[] = {{"path", TEVUndoText}, {"PATH", TEVUndoText}};
    const TEVUndoColumn badType[] = {{"path", 7}};
    const TEVUndoColumn noName[] = {{nullptr, TEVUndoText}};
    // Eleven descriptions, of which only the first "Good" may be used. Bad9 claims more columns
    // than its array holds, so it has to be refused by the count, before the columns are read.
    const TEVUndoTable described[] = {
        {"Bad1\"", 1, kPathSize, 2},       {"ExecuteSeq", 2, kPathSize, 2},   {"Bad3", 3, quoteInName, 1},
        {"Bad4", 4, sequenceNum, 1},        {"Bad5", 5, twice, 2},             {"Bad6", 6, badType, 1},
        {"Bad7", 7, noName, 1},             {"Bad8", 8, nullptr, 1},           {"Bad9", 9, kPathSize, kTEVMaxUndoColumns + 1},
        {"Good", 10, kPathSize, 2},         {"Good", 11, kPathSize, 1},
    };
    tables.Add("SampleCommands.dll", described, std::size(described), log);
    // Every refusal but the last names its place in the list; the last is the second "Good".
    EXPECT_EQ(log.CountCode("DS073"), 10) << log.Dump();
    const std::string engineTable = "it names a table of the engine";
    // Places are counted from 1: ExecuteSeq is the second entry.
    EXPECT_TRUE(log.Contains(Formatted(text::kUndoTableUnused, "SampleCommands.dll", 2u, engineTable.c_str())))
        << log.Dump();
    EXPECT_TRUE(log.Contains(Formatted(text::kUndoTableDescribedTwice, "SampleCommands.dll", "Good", "SampleCommands")))
        << log.Dump();

    // Ensure answers true for a refused name, just as for one that was never described, so the
    // result alone does not tell that a table exists.
    for (const char* name : {"Bad1\"", "ExecuteSeq", "Bad3", "Bad4", "Bad5", "Bad6", "Bad7", "Bad8", "Bad9", "Good"})
        ASSERT_TRUE(tables.Ensure(db, name, failed)) << name << failed;
    ASSERT_EQ(db.CommitTransaction(), 0);
    db.Close();
    EXPECT_EQ(QueryRows(path, "SELECT name FROM sqlite_master WHERE name NOT IN "
                              "('Property', 'ExecuteSeq', 'CommandLib', 'DeleteFile') AND type = 'table'"),
              std::vector<std::string>{"Good"});
    // The number is 10 and not 11: the first description wins and the later one does not replace
    // it.
    EXPECT_EQ(QueryText(path, "SELECT number FROM CommandLib WHERE command = 'Good'"), "10");
}

// A null list with a count of its tables once passed in silence, and the
// library's rows failed later as "no such table".
TEST_F(UndoTablesTest, ANullListWithACountIsReported)
{
    tables.Add("SampleCommands.dll", nullptr, 1, log);
    EXPECT_EQ(log.CountCode("DS073"), 1) << log.Dump();
    EXPECT_TRUE(log.Contains(Formatted(text::kUndoTablesMissing, "SampleCommands.dll", "TEVDescribeUndoTables", 1u)))
        << log.Dump();
    // A null list with a count of 0 is a valid way to describe nothing, so the number of reports
    // stays at 1.
    tables.Add("SampleCommands.dll", nullptr, 0, log);
    EXPECT_EQ(log.CountCode("DS073"), 1) << "no list and no count: nothing to say";
}

// Each helper appends to the list and puts a comma first only when something is already there.
// Quotes inside text are doubled: an e-acute followed by two quotes becomes the letter and four
// quotes between the enclosing ones. Wide text is written as UTF-8, and empty text becomes ''
// rather than NULL.
TEST(AppendSqlValues, WriteLiteralsAsTheEngineWritesItsOwnRows)
{
    std::string values;
    TEVAppendSqlText(values, std::wstring(L"C:\\it's"));
    TEVAppendSqlNull(values);
    TEVAppendSqlText(values, std::string("caf\xc3\xa9"));
    TEVAppendSqlText(values, std::wstring(L"\u00e9''"));
    TEVAppendSqlText(values, std::wstring());
    EXPECT_EQ(values, "'C:\\it''s',NULL,'caf\xc3\xa9','\xc3\xa9''''',''");

    std::string alone;
    TEVAppendSqlNull(alone);
    EXPECT_EQ(alone, "NULL");
}

} // namespace
