/*
 * Drives installs, reinstalls, upgrades and uninstalls through the engine and checks what they
 * leave in the uninstall database, the probe journal and the log. Install steps describe their
 * undo rows as text; the engine writes those rows to a database found by payload code, and a later
 * uninstall performs them. The fixture gives each test its own code and folder. The common
 * uninstall database has one fixed code, so tests that use it delete it themselves. Journal and
 * log collect across the operations of a test, which clears them when only the next operation
 * should count.
 */
#include "common/strings.h"
#include "database/payload_database.h"
#include "engine/tev_engine.h"
#include "logging/messages.h"
#include "tev/engine.h"
#include "uninstall/uninstall_database.h"

#include "support/probe_payload.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"
#include "support/test_database.h"
#include "support/test_names.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <windows.h>

#include <algorithm>

using Rows = std::vector<std::string>;

namespace {

// An undo row of the probe command, named `name`.
std::string Undo(const std::string& name, const std::string& perform = "")
{
    // The table name stands before the bar and the values after it. These eight values and the
    // sequence number that the engine puts in front fill the nine columns of Probe.
    return "Probe|" + SqlText(name) + "," + SqlText(perform) + ",'','','','','',''";
}

// Gives each test a fresh log, controller and temporary folder, and an uninstall database path of
// its own. Run and RunInstall drive an install through the engine's entry point; Query and
// Property read the uninstall database of code afterwards. Databases of other codes, such as an
// older payload's, are not cleaned up by TearDown.
class UninstallFlowTest : public testing::Test {
protected:
    TempFolder folder;
    RecordingLog log;
    RecordingController controller;
    std::wstring code;
    std::wstring uninstallDatabase;

    void SetUp() override
    {
        // The journal lives in the probe library, so entries of earlier tests in this process
        // would still be there.
        Journal().clear();
        code = TestPayloadCode("TEV-");
        ASSERT_TRUE(MakeUninstallDatabasePath(code, uninstallDatabase));
        // A run that was stopped before TearDown may have left the file behind.
        RemoveUninstallDatabase();
    }
    void TearDown() override { RemoveUninstallDatabase(); }

    void RemoveUninstallDatabase()
    {
        // DeleteFileW refuses read-only files. The results are ignored, since these files often do
        // not exist.
        SetFileAttributesW(uninstallDatabase.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(uninstallDatabase.c_str());
        DeleteFileW((uninstallDatabase + L".new").c_str());
    }

    PropertyMap Properties(const std::wstring& payloadCode, const std::wstring& mode = L"Install") const
    {
        // The template has the probe's tables, which the rows made by Undo need.
        return {{L"veltoCode", payloadCode}, {L"INSTALLDIR", folder / L"target"}, {L"installMode", mode},
                {L"UninstallDBTemplatePath", ProbeUninstallTemplate()}};
    }

    // Writes the payload database `name`\Install.db and runs an install of it.
    bool Run(const std::wstring& name, const std::string& steps, const PropertyMap& properties,
             const std::vector<std::wstring>& upgradeCodes = {})
    {
        const std::wstring payload = folder / name;
        // Fails without effect when the folder is there from an earlier call; WriteProbePayload
        // then replaces Install.db.
        CreateDirectoryW(payload.c_str(), nullptr);
        WriteProbePayload(payload, steps);
        return TEVEngineDoPayloadOperation(controller, log, payload, properties, upgradeCodes);
    }

    bool RunInstall(const std::string& steps, const std::wstring& mode = L"Install")
    {
        // Folder and code are the same each time, so a second call acts on the payload installed
        // by the first.
        return Run(L"payload", steps, Properties(code, mode));
    }

    Rows Query(const std::string& sql) const { return QueryRows(uninstallDatabase, sql); }
    std::string Property(const std::string& name) const
    {
        return QueryText(uninstallDatabase, "SELECT propertyValue FROM Property WHERE propertyName='" + name + "'");
    }
};

// Install steps named S1, S2 and so on, each with one undo row: step 3 is S3 and its row undo-S3.
// Raising last between two calls keeps the earlier steps the same, so a reinstall meets rows that
// are already written.
std::string Steps(int first, int last)
{
    std::string sql;
    for (int i = first; i <= last; ++i)
        sql += ProbeStep(i, "S" + std::to_string(i), {.uninstall = Undo("undo-S" + std::to_string(i))});
    return sql;
}

} // namespace

// Undo rows are numbered from the newest step back, while the rows of one step keep their order: C
// gives 1 and 2, B gives 3 and A gives 4; D describes none. A Condition entry guards the row that
// follows it.
TEST_F(UninstallFlowTest, InstallWritesTheUndoRowsNewestFirstWithTheirConditions)
{
    const std::string steps =
        ProbeStep(1, "A", {.uninstall = Undo("undo-A")})
        + ProbeStep(2, "B", {.uninstall = "Condition|a==b&&c!=d;;" + Undo("undo-B")})
        + ProbeStep(3, "C", {.uninstall = "Condition|[INSTALLDIR]==x;;" + Undo("undo-C1") + ";;Condition|y!=z;;"
                                          + Undo("undo-C2")})
        + ProbeStep(4, "D");
    ASSERT_TRUE(RunInstall(steps)) << log.Dump();

    // The last column is the number of the row's first condition, or 0 for none.
    EXPECT_EQ(Query("SELECT * FROM ExecuteSeq ORDER BY sequenceNum"),
              (Rows{"1|Probe|1", "2|Probe|2", "3|Probe|3", "4|Probe|0"}));
    EXPECT_EQ(Query("SELECT sequenceNum, name FROM Probe ORDER BY sequenceNum"),
              (Rows{"1|undo-C1", "2|undo-C2", "3|undo-B", "4|undo-A"}));
    // B's condition has two parts, so it takes rows 3 and 4: row 3 names 4 as the next one and &&
    // as the link, and the 0 in row 4 ends the chain. [INSTALLDIR] is stored unexpanded.
    EXPECT_EQ(Query("SELECT * FROM Condition ORDER BY sequenceNum"),
              (Rows{"1|[INSTALLDIR]|==|x|0|", "2|y|!=|z|0|", "3|a|==|b|4|&&", "4|c|!=|d|0|"}));
    // installSeq is the step that described the row, so both rows of C show 3.
    EXPECT_EQ(Query("SELECT sequenceNum, installSeq FROM map_command ORDER BY sequenceNum"),
              (Rows{"1|3", "2|3", "3|2", "4|1"}));
    EXPECT_EQ(Query("SELECT commandID FROM map_command WHERE sequenceNum=4"),
              Rows{"UHJvYmUgOiAndW5kby1BJywnJywnJywnJywnJywnJywnJywnJw=="});
    // One past the last row written, followed by a comma; a reinstall that adds rows appends
    // another such number.
    EXPECT_EQ(Property("UninstallSeq"), "5,");
    EXPECT_EQ(Property("veltoCode"), WideToUtf8(code));
    EXPECT_EQ(Property("INSTALLDIR"), WideToUtf8(folder / L"target"));
    EXPECT_FALSE(FileExists(uninstallDatabase + L".new"));
}

// UninstallSeq gets one end mark for each run that added rows. The first install writes rows 1 to
// 12 and gives 13; repeating it adds nothing; going up to step 20 adds eight rows, 13 to 20, and
// gives 21.
TEST_F(UninstallFlowTest, ReinstallAppendsABlockAndSkipsRowsWrittenBefore)
{
    ASSERT_TRUE(RunInstall(Steps(1, 12))) << log.Dump();
    EXPECT_EQ(Property("UninstallSeq"), "13,");

    ASSERT_TRUE(RunInstall(Steps(1, 12), L"Reinstall")) << log.Dump();
    EXPECT_EQ(Query("SELECT count(*) FROM ExecuteSeq"), Rows{"12"});
    EXPECT_EQ(Property("UninstallSeq"), "13,");

    ASSERT_TRUE(RunInstall(Steps(1, 20), L"Reinstall")) << log.Dump();
    EXPECT_EQ(Query("SELECT count(*) FROM ExecuteSeq"), Rows{"20"});
    EXPECT_EQ(Property("UninstallSeq"), "13,21,");
    // Within the new block the newest step comes first again, so S20 has 13 and S13 has 20.
    EXPECT_EQ(Query("SELECT name FROM Probe WHERE sequenceNum IN (13, 20) ORDER BY sequenceNum"),
              (Rows{"undo-S20", "undo-S13"}));
}

// A reinstall knows the rows written before it and those it wrote itself: a
// command that describes one row twice gets it once.
TEST_F(UninstallFlowTest, ReinstallSkipsARowItWroteItselfEarlier)
{
    ASSERT_TRUE(RunInstall(Steps(1, 2))) << log.Dump();
    const std::string twice = Undo("undo-S3") + ";;" + Undo("undo-S3");
    ASSERT_TRUE(RunInstall(Steps(1, 2) + ProbeStep(3, "S3", {.uninstall = twice}), L"Reinstall")) << log.Dump();
    // The install numbers undo-S2 as 1 and undo-S1 as 2, so the new row becomes 3 and its end mark
    // is 4.
    EXPECT_EQ(Query("SELECT sequenceNum, installSeq FROM map_command ORDER BY sequenceNum"),
              (Rows{"1|2", "2|1", "3|3"}));
    EXPECT_EQ(Query("SELECT count(*) FROM ExecuteSeq"), Rows{"3"});
    EXPECT_EQ(Property("UninstallSeq"), "3,4,");
}

// A second run in Install mode replaces the database instead of adding to it: two rows with the
// end mark 3 remain, and nothing of the first run's three.
TEST_F(UninstallFlowTest, AnInstallStartsAgainFromTheTemplate)
{
    ASSERT_TRUE(RunInstall(Steps(1, 3)));
    ASSERT_TRUE(RunInstall(Steps(1, 2)));
    EXPECT_EQ(Query("SELECT count(*) FROM ExecuteSeq"), Rows{"2"});
    EXPECT_EQ(Property("UninstallSeq"), "3,");
}

TEST_F(UninstallFlowTest, NoCommandsWritesOnlyTheProperties)
{
    PropertyMap properties = Properties(code);
    // The apostrophe would end an SQL literal early if the value were pasted into a statement as
    // it stands.
    properties[L"INSTALLDIR"] = L"C:\\it's here";
    ASSERT_TRUE(Run(L"payload", "", properties)) << log.Dump();
    EXPECT_EQ(Query("SELECT count(*) FROM ExecuteSeq"), Rows{"0"});
    EXPECT_EQ(Property("UninstallSeq"), "");
    EXPECT_EQ(Property("INSTALLDIR"), "C:\\it's here");
    EXPECT_EQ(Property("veltoCode"), WideToUtf8(code));
}

// A condition with ">=" cannot be split into a Condition row: the creation
// fails as a whole and the earlier uninstall database stays as it was.
TEST_F(UninstallFlowTest, FailedCreationLeavesTheEarlierDatabaseUntouched)
{
    ASSERT_TRUE(RunInstall(Steps(1, 2)));
    const Rows before = Query("SELECT * FROM ExecuteSeq");

    // Only messages of the failing run should count below.
    log.messages.clear();
    EXPECT_FALSE(RunInstall(ProbeStep(1, "A", {.uninstall = Undo("undo-A")})
                         + ProbeStep(2, "B", {.uninstall = "Condition|a>=b;;" + Undo("undo-B")})));
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(log.CountCode("DB009"), 1) << log.Dump();
    EXPECT_EQ(log.WithCode("DB009")[0].text, std::string("DB009: ") + text::kUninstallRowsFailedPrefix + "B(Seq 2)");
    // The uncut condition fills only four columns of the six-column Condition table, so SQLite
    // refuses the row.
    EXPECT_TRUE(log.Contains("INSERT INTO Condition  VALUES(1,'a>=b',0,'')")) << log.Dump();
    EXPECT_EQ(Query("SELECT * FROM ExecuteSeq"), before);
    EXPECT_EQ(Property("UninstallSeq"), "3,");
    EXPECT_FALSE(FileExists(uninstallDatabase + L".new"));
    // Both steps had been performed by the time the database failed, so both are rolled back.
    EXPECT_EQ(JournalEntries("rollback").size(), 2u);
}

// The values of an undo row mean the same whether the engine binds them or
// writes the list as SQL text: each row equals what its list gives as text.
TEST_F(UninstallFlowTest, UndoRowsHoldWhatTheirValueListsSay)
{
    // The lists cover doubled quotes, spaces and tabs, an expression, leading zeros, a fraction,
    // NULL in either case, a number given as text, an empty text and an integer beyond the signed
    // 64-bit range.
    const std::vector<std::string> lists = {
        "'HKCU','it''s',NULL,-5",
        " 'HKCU' ,\t'k'||'2' , 'n' , 007 ",
        "'HKCU','k3','',1.5",
        "'HKCU','k4',null,'16'",
        "'HKCU','k5','n',''",
        "'HKCU','k6','n',12345678901234567890",
    };
    std::string rows;
    std::string literals;
    for (size_t i = 0; i < lists.size(); ++i) {
        rows += (i == 0 ? "RegistryDeleteV2|" : ";;RegistryDeleteV2|") + lists[i];
        // The rows of one step keep their order, so list i gets sequence number i + 1 on both
        // sides.
        literals += "INSERT INTO RegistryDeleteV2 VALUES(" + std::to_string(i + 1) + "," + lists[i] + ");";
    }
    ASSERT_TRUE(RunInstall(ProbeStep(1, "A", {.uninstall = rows}))) << log.Dump();

    const std::wstring expected = folder / L"expected.db";
    // The same template gives both databases the same column types, so SQLite converts the values
    // alike.
    ASSERT_TRUE(CopyFileW(ProbeUninstallTemplate().c_str(), expected.c_str(), FALSE));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(WideToUtf8(expected).c_str(), &db), SQLITE_OK);
    const int written = sqlite3_exec(db, literals.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(written, SQLITE_OK);
    // quote tells NULL from an empty text, and typeof shows whether a flag is held as a number or
    // as text.
    const std::string query =
        "SELECT sequenceNum, root, key, quote(name), typeof(flag), flag FROM RegistryDeleteV2 ORDER BY sequenceNum";
    const Rows want = QueryRows(expected, query);
    // Without this, a query that fails on both sides would give two equal error rows and pass.
    ASSERT_EQ(want.size(), lists.size());
    EXPECT_EQ(Query(query), want);
    EXPECT_EQ(Query("SELECT count(*) FROM map_command"), Rows{"6"});
}

// A row's key in map_command is made from at most 4095 bytes of its text.
TEST_F(UninstallFlowTest, TheKeyOfALongRowIsMadeFromItsFirst4095Bytes)
{
    const std::string longName(5000, 'n');
    ASSERT_TRUE(RunInstall(ProbeStep(1, "A", {.uninstall = Undo(longName)}))) << log.Dump();
    std::string key;
    // substr(6) cuts off "Probe|". The key text is then the 8 characters of "Probe : ", an opening
    // quote and 4086 of the 5000 letters, 4095 in all; the row itself keeps the whole name.
    EncodeBase64(("Probe : " + Undo(longName).substr(6)).substr(0, 4095), key);
    EXPECT_EQ(Query("SELECT commandID FROM map_command"), Rows{key});
    EXPECT_EQ(Query("SELECT length(name) FROM Probe"), Rows{"5000"});
}

// A row that cannot be written is reported once, with the statement as text.
TEST_F(UninstallFlowTest, ARowForAMissingTableIsReportedOnceWithItsStatement)
{
    EXPECT_FALSE(RunInstall(ProbeStep(1, "A", {.uninstall = "Nope|'x'"})));
    // DB005 reports the statement that failed, and DB009 the creation that fails because of it.
    EXPECT_EQ(log.CountCode("DB005"), 1) << log.Dump();
    EXPECT_TRUE(log.Contains("sqlite prepare: 'INSERT INTO \"Nope\"  VALUES(1,'x')'")) << log.Dump();
    EXPECT_EQ(log.CountCode("DB009"), 1) << log.Dump();
    EXPECT_FALSE(FileExists(uninstallDatabase));
}

// The condition that cannot be split makes the creation fail, and with no earlier database to
// keep, neither the final file nor the .new file may remain.
TEST_F(UninstallFlowTest, FailedFirstCreationLeavesNoDatabase)
{
    EXPECT_FALSE(RunInstall(ProbeStep(1, "A", {.uninstall = "Condition|a>=b;;" + Undo("undo-A")})));
    EXPECT_FALSE(FileExists(uninstallDatabase));
    EXPECT_FALSE(FileExists(uninstallDatabase + L".new"));
}

// The install numbers undo-S3 to undo-S1 as 1 to 3, and the reinstall adds undo-S5 and undo-S4 as
// 4 and 5. The uninstall takes the later block first and each block in rising order, which undoes
// the steps exactly in reverse.
TEST_F(UninstallFlowTest, UninstallByCodeRunsTheUndoStepsAndRemovesTheDatabase)
{
    ASSERT_TRUE(RunInstall(Steps(1, 3)));
    ASSERT_TRUE(RunInstall(Steps(1, 5), L"Reinstall"));
    Journal().clear();

    EXPECT_TRUE(TEVEngineDoPayloadOperation2(controller, log, code, {})) << log.Dump();
    EXPECT_EQ(JournalEntries("perform"),
              (Rows{"perform undo-S5 4", "perform undo-S4 5", "perform undo-S3 1", "perform undo-S2 2",
                    "perform undo-S1 3"}));
    EXPECT_FALSE(FileExists(uninstallDatabase));
}

// An Uninstall.db in the given folder is used in place of the database found by code: the copy is
// run and deleted, while the original stays.
TEST_F(UninstallFlowTest, UninstallByFolderUsesItsUninstallDb)
{
    ASSERT_TRUE(RunInstall(Steps(1, 2)));
    const std::wstring copy = folder / L"installed";
    CreateDirectoryW(copy.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(uninstallDatabase.c_str(), (copy + L"\\Uninstall.db").c_str(), TRUE));
    Journal().clear();

    EXPECT_TRUE(TEVEngineDoPayloadOperation(controller, log, copy, Properties(code, L"Uninstall"), {})) << log.Dump();
    EXPECT_EQ(JournalEntries("perform"), (Rows{"perform undo-S2 1", "perform undo-S1 2"}));
    EXPECT_FALSE(FileExists(copy + L"\\Uninstall.db"));
    EXPECT_TRUE(FileExists(uninstallDatabase));
}

// The older payload's undo steps run before the new payload's steps, and the commits come newest
// first. Only the older database is deleted, while the new payload gets its own.
TEST_F(UninstallFlowTest, UpgradeUninstallsTheOlderPayloadFirstAndCommitsBoth)
{
    const std::wstring older = code + L"-OLD";
    std::wstring olderDatabase;
    ASSERT_TRUE(MakeUninstallDatabasePath(older, olderDatabase));
    ASSERT_TRUE(Run(L"old", ProbeStep(1, "old", {.uninstall = Undo("undo-old")}), Properties(older)));
    ASSERT_TRUE(FileExists(olderDatabase));
    Journal().clear();

    EXPECT_TRUE(Run(L"new", ProbeStep(1, "new", {.uninstall = Undo("undo-new")}), Properties(code), {older}))
        << log.Dump();
    EXPECT_EQ(JournalEntries("perform"), (Rows{"perform undo-old 1", "perform new 1"}));
    EXPECT_EQ(JournalEntries("commit"), (Rows{"commit new 1", "commit undo-old 1"}));
    EXPECT_FALSE(FileExists(olderDatabase));
    EXPECT_EQ(Query("SELECT name FROM Probe"), Rows{"undo-new"});
    EXPECT_EQ(Property("veltoCode"), WideToUtf8(code));
}

TEST_F(UninstallFlowTest, FailedUpgradeRollsBackBothNewestFirst)
{
    const std::wstring older = code + L"-OLD";
    std::wstring olderDatabase;
    ASSERT_TRUE(MakeUninstallDatabasePath(older, olderDatabase));
    ASSERT_TRUE(Run(L"old", ProbeStep(1, "old", {.uninstall = Undo("undo-old")}), Properties(older)));
    Journal().clear();

    // Step new succeeds and broken fails, so only new and the older payload's undo step have work
    // to take back; broken gets no rollback call.
    EXPECT_FALSE(Run(L"new", ProbeStep(1, "new") + ProbeStep(2, "broken", {.perform = "fail"}), Properties(code),
                     {older}));
    EXPECT_EQ(JournalEntries("rollback"), (Rows{"rollback new 1", "rollback undo-old 1"}));
    EXPECT_TRUE(FileExists(olderDatabase));
    EXPECT_FALSE(FileExists(uninstallDatabase));
    // TearDown removes only the database of code.
    DeleteFileW(olderDatabase.c_str());
}

TEST_F(UninstallFlowTest, UpgradeRestoresModeAndCodeAndSkipsMissingDatabases)
{
    const std::wstring payload = folder / L"payload";
    CreateDirectoryW(payload.c_str(), nullptr);
    WriteProbePayload(payload, Steps(1, 1));
    // This test calls the upgrade part alone, so it sets payloadCode itself. Mode, code and the
    // veltoCode property must hold the new payload's values afterwards, even though neither older
    // code has a database.
    TEVEngineWin engine(&controller, log, payload, Properties(code), {code + L"-NEVER-INSTALLED", code + L"-NOR-THIS"});
    engine.payloadCode = code;
    EXPECT_TRUE(engine.UpgradeOlderPayloads());
    EXPECT_EQ(engine.mode, EngineMode::Install);
    EXPECT_EQ(engine.payloadCode, code);
    EXPECT_EQ(engine.properties.GetProperty(L"veltoCode"), code);
    EXPECT_TRUE(log.Contains(
        WideToUtf8(text::kUpgradeDatabaseMissingPrefix + code + L"-NOR-THIS" + text::kUpgradeDatabaseMissingSuffix)));
}

// With its own code in the upgrade list a payload would count as its own older version, so the
// operation is refused with a message before a step runs or a database is written.
TEST_F(UninstallFlowTest, UpgradeCodeEqualToThePayloadsOwnStopsBeforeAnything)
{
    EXPECT_FALSE(Run(L"payload", Steps(1, 2), Properties(code), {code}));
    EXPECT_TRUE(log.Contains(text::kUpgradeCodeIsPayloadCode));
    EXPECT_TRUE(JournalEntries("perform").empty());
    EXPECT_FALSE(FileExists(uninstallDatabase));
}

// A damaged page can read as no row without an error: a guarded step would
// run, an undo step would be skipped and its database deleted. A damaged
// database fails the operation before anything of it is read or performed.
TEST_F(UninstallFlowTest, ADamagedDatabaseFailsTheOperationBeforeAnyStep)
{
    for (const char* table : {"Condition", "Probe", "ExecuteSeq"}) {
        SCOPED_TRACE(std::string("Install.db, page of ") + table);
        // SetUp runs once per test and not per loop turn, so journal and log are cleared here;
        // WriteProbePayload replaces the database damaged in the turn before.
        Journal().clear();
        log.messages.clear();
        const std::wstring payload = folder / L"payload";
        CreateDirectoryW(payload.c_str(), nullptr);
        // Condition 5 compares x with y and is false, so a perform of guarded would show that the
        // condition was lost.
        WriteProbePayload(payload, "INSERT INTO Condition VALUES (5, 'x', '==', 'y', '', '');"
                                       + ProbeStep(1, "S1") + ProbeStep(2, "guarded", {.condition = 5}));
        MiscountTableCells(payload + L"\\Install.db", table);
        // A new controller in each turn, so that a count of 1 means one finish report for this
        // operation.
        RecordingController host;
        EXPECT_FALSE(TEVEngineDoPayloadOperation(host, log, payload, Properties(code), {}));
        EXPECT_EQ(log.CountCode("DB011"), 1) << log.Dump();
        EXPECT_TRUE(JournalEntries("perform").empty());
        EXPECT_EQ(host.finished, 1);
        EXPECT_FALSE(FileExists(uninstallDatabase));
    }

    const std::wstring older = code + L"-OLD";
    std::wstring olderDatabase;
    ASSERT_TRUE(MakeUninstallDatabasePath(older, olderDatabase));
    ASSERT_TRUE(Run(L"old", Steps(1, 3), Properties(older))) << log.Dump();
    ASSERT_TRUE(RunInstall(Steps(1, 3))) << log.Dump();
    // Both databases come from installs that succeeded and are damaged only afterwards.
    for (const std::wstring* database : {&uninstallDatabase, &olderDatabase})
        MiscountTableCells(*database, "ExecuteSeq");
    {
        SCOPED_TRACE("uninstall database of the code");
        Journal().clear();
        log.messages.clear();
        EXPECT_FALSE(TEVEngineDoPayloadOperation2(controller, log, code, {}));
        EXPECT_EQ(log.CountCode("DB011"), 1) << log.Dump();
        EXPECT_TRUE(JournalEntries("perform").empty());
        EXPECT_TRUE(FileExists(uninstallDatabase));
    }
    {
        SCOPED_TRACE("uninstall database of an upgraded payload");
        Journal().clear();
        log.messages.clear();
        // A code of its own keeps the damaged database of code out of this case, so the failure
        // comes from the older payload's.
        EXPECT_FALSE(Run(L"new", Steps(1, 1), Properties(code + L"-NEW"), {older}));
        EXPECT_EQ(log.CountCode("DB011"), 1) << log.Dump();
        EXPECT_TRUE(JournalEntries("perform").empty());
        EXPECT_TRUE(FileExists(olderDatabase));
    }
    DeleteFileW(olderDatabase.c_str());
}

// Deletions that fail during an uninstall wait in the common uninstall
// database; its own uninstall retries them and removes what now succeeds.
TEST_F(UninstallFlowTest, FailedDeletionsWaitInTheCommonUninstallDatabase)
{
    std::wstring common;
    ASSERT_TRUE(MakeUninstallDatabasePath(L"CommonUninstall", common));
    // CommonUninstall is a fixed code, so another test or run may have left rows in this database.
    DeleteFileW(common.c_str());
    const std::string root = WideToUtf8(folder.Path());
    // Six rows in the order the uninstall will run them: three files, two folders and one registry
    // entry. gone.txt is never created.
    const std::string undo = "DeleteFile|" + SqlText(root + "\\a.txt") + ";;DeleteFile|" + SqlText(root + "\\b.txt")
        + ";;DeleteFile|" + SqlText(root + "\\gone.txt") + ";;DeleteDirectory|" + SqlText(root + "\\dir") + ",'5'"
        + ";;DeleteDirectory|" + SqlText(root + "\\dir\\sub") + ",'1'" + ";;RegistryDeleteV2|'HKCU',"
        + SqlText(root + "\\key") + ",'name','4'";
    ASSERT_TRUE(RunInstall(ProbeStep(1, "A", {.uninstall = undo}))) << log.Dump();
    // In this test a deletion fails while its path exists. The file key lies at the path that the
    // registry row names, which makes that one fail too.
    for (const wchar_t* file : {L"a.txt", L"b.txt", L"key"})
        WriteTextFile(folder / file, "held");
    CreateDirectoryW((folder / L"dir").c_str(), nullptr);
    CreateDirectoryW((folder / L"dir\\sub").c_str(), nullptr);

    // The common database does not exist yet and has to be created from the template.
    PropertyMap withTemplate{{L"UninstallDBTemplatePath", ProbeUninstallTemplate()}};
    EXPECT_TRUE(TEVEngineDoPayloadOperation2(controller, log, code, withTemplate)) << log.Dump();
    EXPECT_FALSE(FileExists(uninstallDatabase));
    // Five of the six wait, since gone.txt was not there to be held. They are grouped by command,
    // and within a group the later one comes first: b.txt before a.txt, and dir\sub before dir, so
    // a folder is retried before its parent. The flags '5' and '4' come back as 1 and 0.
    EXPECT_EQ(QueryRows(common, "SELECT * FROM ExecuteSeq ORDER BY sequenceNum"),
              (Rows{"1|DeleteFile|0", "2|DeleteFile|0", "3|DeleteDirectory|0", "4|DeleteDirectory|0",
                    "5|RegistryDeleteV2|0"}));
    EXPECT_EQ(QueryRows(common, "SELECT * FROM DeleteDirectory ORDER BY sequenceNum"),
              (Rows{"3|" + root + "\\dir\\sub|1", "4|" + root + "\\dir|1"}));
    EXPECT_EQ(QueryRows(common, "SELECT * FROM DeleteFile ORDER BY sequenceNum"),
              (Rows{"1|" + root + "\\b.txt", "2|" + root + "\\a.txt"}));
    EXPECT_EQ(QueryRows(common, "SELECT flag FROM RegistryDeleteV2"), Rows{"0"});

    // Removing b.txt and dir\sub by hand lets just their two retries succeed: rows 1 and 3 go, and
    // the others keep their numbers.
    DeleteFileW((folder / L"b.txt").c_str());
    RemoveDirectoryW((folder / L"dir\\sub").c_str());
    Journal().clear();
    EXPECT_TRUE(TEVEngineDoPayloadOperation2(controller, log, L"CommonUninstall", {})) << log.Dump();
    EXPECT_EQ(QueryRows(common, "SELECT * FROM ExecuteSeq ORDER BY sequenceNum"),
              (Rows{"2|DeleteFile|0", "4|DeleteDirectory|0", "5|RegistryDeleteV2|0"}));

    // With the last three paths gone the remaining retries succeed, and the common database, now
    // without work, is deleted.
    DeleteFileW((folder / L"a.txt").c_str());
    DeleteFileW((folder / L"key").c_str());
    RemoveDirectoryW((folder / L"dir").c_str());
    EXPECT_TRUE(TEVEngineDoPayloadOperation2(controller, log, L"CommonUninstall", {})) << log.Dump();
    EXPECT_FALSE(FileExists(common));
}

namespace {
// Equal neighbours are accepted, and so is an empty list. Comparisons with NaN are false, so
// is_sorted alone could let one through; p != p holds only for NaN.
bool RisesAndIsANumber(const std::vector<double>& progress)
{
    return std::is_sorted(progress.begin(), progress.end())
        && std::none_of(progress.begin(), progress.end(), [](double p) { return p != p; });
}
} // namespace

// The folder has no Install.db and so no steps, and a percentage taken over zero steps would be
// NaN.
TEST_F(UninstallFlowTest, AnInstallWithoutInstallDbReportsNoNaN)
{
    CreateDirectoryW((folder / L"empty").c_str(), nullptr);
    EXPECT_FALSE(TEVEngineDoPayloadOperation(controller, log, folder / L"empty", Properties(code), {}));
    EXPECT_TRUE(RisesAndIsANumber(controller.progress)) << testing::PrintToString(controller.progress);
}

// A cancel that drops undo steps leaves the payload installed: what the
// uninstall removed comes back and its database stays for a later run.
TEST_F(UninstallFlowTest, CancelledUninstallRollsBackAndKeepsTheDatabase)
{
    ASSERT_TRUE(RunInstall(Steps(1, 3)));
    const Rows before = Query("SELECT * FROM ExecuteSeq");
    Journal().clear();

    // The first question is answered yes and the second no, so undo-S3 runs and the cancel comes
    // before undo-S2.
    controller.continueAnswersLeft = 1;
    EXPECT_FALSE(TEVEngineDoPayloadOperation2(controller, log, code, {})) << log.Dump();
    EXPECT_EQ(JournalEntries("perform"), Rows{"perform undo-S3 1"});
    EXPECT_EQ(JournalEntries("rollback"), Rows{"rollback undo-S3 1"});
    EXPECT_TRUE(JournalEntries("commit").empty());
    EXPECT_FALSE(controller.finishedResult);
    ASSERT_TRUE(FileExists(uninstallDatabase));
    EXPECT_EQ(Query("SELECT * FROM ExecuteSeq"), before);

    Journal().clear();
    // A new controller keeps its default of -1 and does not cancel, so all three steps run,
    // undo-S3 once more among them.
    RecordingController later;
    EXPECT_TRUE(TEVEngineDoPayloadOperation2(later, log, code, {})) << log.Dump();
    EXPECT_EQ(JournalEntries("perform").size(), 3u);
    EXPECT_FALSE(FileExists(uninstallDatabase));
}

// Only a retry performed with success is done: a cancel keeps every row and
// the file, whatever the retries before it achieved.
TEST_F(UninstallFlowTest, CancelledCommonUninstallKeepsEveryRetry)
{
    std::wstring common;
    ASSERT_TRUE(MakeUninstallDatabasePath(L"CommonUninstall", common));
    DeleteFileW(common.c_str());
    const std::string root = WideToUtf8(folder.Path());
    ASSERT_TRUE(RunInstall(ProbeStep(1, "A", {.uninstall = "DeleteFile|" + SqlText(root + "\\a.txt") + ";;DeleteFile|"
                                                           + SqlText(root + "\\b.txt")})));
    // Both files are made after the install and make the deletions of the first uninstall fail,
    // which puts two rows into the common database.
    WriteTextFile(folder / L"a.txt", "held");
    WriteTextFile(folder / L"b.txt", "held");
    PropertyMap withTemplate{{L"UninstallDBTemplatePath", ProbeUninstallTemplate()}};
    ASSERT_TRUE(TEVEngineDoPayloadOperation2(controller, log, code, withTemplate)) << log.Dump();
    const Rows waiting = QueryRows(common, "SELECT * FROM ExecuteSeq ORDER BY sequenceNum");
    ASSERT_EQ(waiting.size(), 2u);

    // With both files gone each retry could succeed, so only the cancel can be what keeps the
    // rows.
    DeleteFileW((folder / L"a.txt").c_str());
    DeleteFileW((folder / L"b.txt").c_str());
    Journal().clear();
    RecordingController cancelling;
    cancelling.continueAnswersLeft = 1;
    EXPECT_FALSE(TEVEngineDoPayloadOperation2(cancelling, log, L"CommonUninstall", {})) << log.Dump();
    // One retry was done before the cancel, yet both rows stay. The later run repeats it without
    // failing, since a file that is gone counts as deleted.
    EXPECT_EQ(JournalEntries("deleted").size(), 1u);
    ASSERT_TRUE(FileExists(common));
    EXPECT_EQ(QueryRows(common, "SELECT * FROM ExecuteSeq ORDER BY sequenceNum"), waiting);

    RecordingController later;
    EXPECT_TRUE(TEVEngineDoPayloadOperation2(later, log, L"CommonUninstall", {})) << log.Dump();
    EXPECT_FALSE(FileExists(common));
}

namespace {

// EXPECT_TRUE and not ASSERT_TRUE, which needs a function returning void.
std::wstring CommonDatabase()
{
    std::wstring common;
    EXPECT_TRUE(MakeUninstallDatabasePath(L"CommonUninstall", common));
    return common;
}

// A DeleteFile undo row for path. The tests create that file after the install, so that the
// deletion fails during the uninstall and has to be recorded.
std::string HeldFileUndo(const std::wstring& path)
{
    return "DeleteFile|" + SqlText(WideToUtf8(path));
}

} // namespace

// The older payload's file cannot be deleted during the upgrade, and the
// new payload's own database cannot be written: the upgrade is rolled back
// and the older payload stays, so its file must not wait in the common
// uninstall database for a later deletion.
TEST_F(UninstallFlowTest, FailedUpgradeLeavesTheCommonDatabaseAsItWas)
{
    const std::wstring common = CommonDatabase();
    DeleteFileW(common.c_str());
    const PropertyMap withTemplate{{L"UninstallDBTemplatePath", ProbeUninstallTemplate()}};
    // A separate payload first puts one row into the common database, so the test can see an added
    // row as well as a lost one.
    const std::wstring first = code + L"-FIRST";
    ASSERT_TRUE(Run(L"first", ProbeStep(1, "first", {.uninstall = HeldFileUndo(folder / L"earlier.txt")}),
                    Properties(first)));
    WriteTextFile(folder / L"earlier.txt", "held");
    ASSERT_TRUE(TEVEngineDoPayloadOperation2(controller, log, first, withTemplate)) << log.Dump();
    const Rows before = QueryRows(common, "SELECT * FROM DeleteFile");
    ASSERT_EQ(before.size(), 1u);

    const std::wstring older = code + L"-OLD";
    std::wstring olderDatabase;
    ASSERT_TRUE(MakeUninstallDatabasePath(older, olderDatabase));
    ASSERT_TRUE(Run(L"old", ProbeStep(1, "old", {.uninstall = HeldFileUndo(folder / L"old.txt")}), Properties(older)));
    WriteTextFile(folder / L"old.txt", "held");
    // The upgrade fails late: the older payload's undo step and the new step have run when the
    // a>=b condition stops the new database.
    EXPECT_FALSE(Run(L"new", ProbeStep(1, "new", {.uninstall = "Condition|a>=b;;" + Undo("undo-new")}),
                     Properties(code), {older}));
    EXPECT_EQ(log.CountCode("DB009"), 1) << log.Dump();
    EXPECT_EQ(QueryRows(common, "SELECT * FROM DeleteFile"), before);
    EXPECT_EQ(QueryRows(common, "SELECT * FROM ExecuteSeq"), Rows{"1|DeleteFile|0"});
    EXPECT_TRUE(FileExists(olderDatabase));
    DeleteFileW(olderDatabase.c_str());
    DeleteFileW(common.c_str());
}

// The counterpart of the failed upgrade: here the new database can be written, so the held file
// stays recorded in the common database and the older payload's own database is deleted.
TEST_F(UninstallFlowTest, UpgradeWithAHeldFileRecordsItAndWritesItsOwnDatabase)
{
    const std::wstring common = CommonDatabase();
    DeleteFileW(common.c_str());
    const std::wstring older = code + L"-OLD";
    std::wstring olderDatabase;
    ASSERT_TRUE(MakeUninstallDatabasePath(older, olderDatabase));
    ASSERT_TRUE(Run(L"old", ProbeStep(1, "old", {.uninstall = HeldFileUndo(folder / L"old.txt")}), Properties(older)));
    WriteTextFile(folder / L"old.txt", "held");

    EXPECT_TRUE(Run(L"new", ProbeStep(1, "new", {.uninstall = Undo("undo-new")}), Properties(code), {older}))
        << log.Dump();
    EXPECT_EQ(QueryRows(common, "SELECT path FROM DeleteFile"), Rows{WideToUtf8(folder / L"old.txt")});
    EXPECT_EQ(Query("SELECT name FROM Probe"), Rows{"undo-new"});
    EXPECT_FALSE(FileExists(olderDatabase));
    DeleteFileW(common.c_str());
}

// Another writer holds the common uninstall database: the failed deletion
// cannot be recorded, so the uninstall is rolled back and keeps its own
// database rather than losing the record.
TEST_F(UninstallFlowTest, ACommonDatabaseBusyElsewhereFailsTheUninstall)
{
    const std::wstring common = CommonDatabase();
    DeleteFileW(common.c_str());
    // The common database must have its tables before the other connection locks it, so it is
    // copied from the template here.
    ASSERT_TRUE(CopyFileW(ProbeUninstallTemplate().c_str(), common.c_str(), FALSE));
    ASSERT_TRUE(RunInstall(ProbeStep(1, "A", {.uninstall = HeldFileUndo(folder / L"a.txt")})));
    WriteTextFile(folder / L"a.txt", "held");
    const PropertyMap withTemplate{{L"UninstallDBTemplatePath", ProbeUninstallTemplate()}};

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(WideToUtf8(common).c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(TEVEngineDoPayloadOperation2(controller, log, code, withTemplate)) << log.Dump();
    // Releasing the lock lets the second uninstall record a.txt and finish.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(FileExists(uninstallDatabase));

    RecordingController later;
    EXPECT_TRUE(TEVEngineDoPayloadOperation2(later, log, code, withTemplate)) << log.Dump();
    EXPECT_EQ(QueryRows(common, "SELECT path FROM DeleteFile"), Rows{WideToUtf8(folder / L"a.txt")});
    DeleteFileW(common.c_str());
}

// The retries were done while a and b were steps 1 and 2; another
// uninstall's rebuild has since put its own step first.
TEST_F(UninstallFlowTest, CompletedRetriesAreRemovedByWhatTheyDeleteNotByTheirNumber)
{
    const std::wstring common = CommonDatabase();
    DeleteFileW(common.c_str());
    ASSERT_TRUE(CopyFileW(ProbeUninstallTemplate().c_str(), common.c_str(), FALSE));
    // The template already has these tables, so the SQL only adds rows to them.
    CreateDatabase(common, "INSERT INTO ExecuteSeq VALUES (1, 'DeleteFile', 0), (2, 'DeleteFile', 0),"
                           " (3, 'DeleteFile', 0), (4, 'DeleteDirectory', 0);"
                           "INSERT INTO DeleteFile VALUES (1, 'newcomer'), (2, 'a'), (3, 'b');"
                           "INSERT INTO DeleteDirectory VALUES (4, 'b', 1);");
    TEVEngineWin engine(&controller, log, L"CommonUninstall", PropertyMap{});
    ASSERT_EQ(engine.OpenDatabase(common), 0);
    // The records still carry the old numbers 1 and 2. Matching by number would delete newcomer
    // and a; matching by command and path deletes rows 2 and 3. Row 4 also names b but belongs to
    // DeleteDirectory, so it stays.
    engine.uninstallRecords = {{1, "DeleteFile", {L"a"}}, {2, "DeleteFile", {L"b"}}};
    engine.RemoveCompletedRetries();
    engine.CloseDatabase();
    EXPECT_EQ(QueryRows(common, "SELECT * FROM ExecuteSeq ORDER BY sequenceNum"),
              (Rows{"1|DeleteFile|0", "4|DeleteDirectory|0"}));
    EXPECT_EQ(QueryRows(common, "SELECT * FROM DeleteFile"), Rows{"1|newcomer"});
    EXPECT_TRUE(engine.uninstallRecords.empty());
    DeleteFileW(common.c_str());
}
