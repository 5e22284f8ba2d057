/*
 * Drives the engine's walk over a payload database with a probe library that writes each call it
 * receives into a shared journal, then checks that journal together with the logged messages, the
 * progress reports and the final result. A test either builds a database and calls RunSequence on
 * an engine directly, which covers the walk alone, or runs a whole payload operation, which adds
 * assets, rollback, commit and the uninstall database. The journal, the log and the controller
 * collect entries until cleared, so a test that runs more than once clears what it is about to
 * check. Commands are told apart by name and step number, as in "perform B 2".
 */
#include "common/strings.h"
#include "database/payload_database.h"
#include "engine/tev_engine.h"
#include "libraries/library_manager.h"
#include "logging/messages.h"
#include "tev/command.h"
#include "tev/engine.h"
#include "tev/toolchain.h"

#include "support/formatted.h"
#include "support/probe_payload.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"
#include "support/test_database.h"
#include "support/test_names.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>

namespace {

// Builds the SQL for one step that uses the Probe command. The three outcome strings choose what
// each phase does: "ok" succeeds, "fail" reports failure and "throw" raises an exception. Steps
// left at condition 0 run without a row in the Condition table.
std::string Step(int sequence, const std::string& name, const std::string& perform = "ok",
                 const std::string& rollback = "ok", const std::string& commit = "ok", int condition = 0)
{
    return ProbeStep(sequence, name, {.perform = perform, .rollback = rollback, .commit = commit,
                                      .condition = condition});
}

// Picks the journal entries for one kind of call, so that a test can check the order of performs
// or deletes without spelling out the calls between them.
std::vector<std::string> Only(const std::string& prefix)
{
    return JournalEntries(prefix);
}

// Gives each test a temporary folder, a log and a controller of its own. The journal is not a
// member, because the probe library writes to it as well, and so it has to be emptied by hand.
class SequenceTest : public testing::Test {
protected:
    TempFolder folder;
    RecordingLog log;
    RecordingController controller;

    std::wstring code;

    void SetUp() override
    {
        // The journal outlives a single test, so entries of the test before would otherwise show
        // up in this one's comparisons.
        Journal().clear();
        code = TestPayloadCode("TEV-");
    }
    void TearDown() override
    {
        std::wstring uninstallDatabase;
        // A successful install leaves an uninstall database whose path is worked out from the
        // payload code and not from the temporary folder, so removing the folder does not remove
        // it.
        if (MakeUninstallDatabasePath(code, uninstallDatabase))
            DeleteFileW(uninstallDatabase.c_str());
    }

    // Writes Install.db with the probe schema followed by the given SQL and returns its path. Each
    // call replaces the file of the call before, so a path obtained earlier then leads to the new
    // content.
    std::wstring Payload(const std::string& sql)
    {
        // Tests that loop call this several times in one folder. Without the delete, the schema
        // would be created a second time in a database that already has it.
        DeleteFileW((folder / L"Install.db").c_str());
        CreateDatabase(folder / L"Install.db", std::string(kProbeSchema) + sql);
        return folder / L"Install.db";
    }

    // Makes an engine for the walk alone. No asset phase comes first, so progress starts at zero
    // and the first question to the controller belongs to the walk.
    std::unique_ptr<TEVEngineWin> Engine(EngineMode mode = EngineMode::Install)
    {
        auto engine = std::make_unique<TEVEngineWin>(&controller, log, folder.Path(),
                                                     PropertyMap{{L"veltoCode", code}},
                                                     std::vector<std::wstring>{});
        // The constructor takes no mode, so it has to be set before RunSequence is called. The
        // mode decides whether a failed command stops the walk or is passed over.
        engine->mode = mode;
        return engine;
    }

    // Runs the complete operation on a payload written to the fixture's folder. Unlike RunSequence
    // on its own, it rolls back after a failure, commits after success and tells the controller
    // that it has finished.
    bool RunInstall(const std::string& sql, const PropertyMap& extra = {})
    {
        WriteProbePayload(folder.Path(), sql);
        PropertyMap properties{{L"veltoCode", code}, {L"INSTALLDIR", folder / L"target"}};
        properties.insert(extra.begin(), extra.end());
        return TEVEngineDoPayloadOperation(controller, log, folder.Path(), properties, {});
    }
};

} // namespace

// A walk without rows still logs its beginning and its completion, but reports no progress, since
// there is nothing to count.
TEST_F(SequenceTest, EmptySequenceSucceedsWithoutProgress)
{
    const std::wstring path = Payload("");
    auto engine = Engine();
    EXPECT_TRUE(engine->RunSequence(path)) << log.Dump();
    EXPECT_TRUE(controller.progress.empty());
    EXPECT_TRUE(Journal().empty());
    EXPECT_TRUE(log.Contains(Formatted(text::kSequenceBeginning, L"installation", path.c_str())));
    EXPECT_TRUE(log.Contains(Formatted(text::kSequenceCompleting, L"installation", path.c_str())));
}

// C fails in its own perform, so it is deleted without a rollback. Only then are B and A undone,
// each one rolled back and deleted before the next is touched.
TEST_F(SequenceTest, ThirdCommandFailingRollsBackTheFirstTwoNewestFirst)
{
    EXPECT_FALSE(RunInstall(Step(1, "A") + Step(2, "B") + Step(3, "C", "fail")));
    EXPECT_EQ(Journal(), (ProbeJournal{
        "SetTEVController", "SetLogger",
        "GetCommandObject 1 A", "perform A 1",
        "GetCommandObject 1 B", "perform B 2",
        "GetCommandObject 1 C", "perform C 3", "delete C",
        "rollback B 2", "delete B", "rollback A 1", "delete A"}));
    const auto failures = log.WithCode("DW063");
    // The check has to be fatal, because the lines after it index into the list.
    ASSERT_EQ(failures.size(), 1u) << log.Dump();
    EXPECT_EQ(failures[0].text, "DW063: Command C failed.(Seq 3)");
    EXPECT_EQ(failures[0].level, 3);
    EXPECT_EQ(controller.finished, 1);
    EXPECT_FALSE(controller.finishedResult);
}

// In an uninstall a failed command is logged and left out of performedCommands, which therefore
// holds A and C, and the run still counts as a success. Only after such a run is the database
// itself put on the list of files to delete.
TEST_F(SequenceTest, UninstallGoesOnAfterAFailedCommand)
{
    const std::wstring path = Payload(Step(1, "A") + Step(2, "B", "fail") + Step(3, "C"));
    auto engine = Engine(EngineMode::Uninstall);
    EXPECT_TRUE(engine->RunSequence(path)) << log.Dump();
    EXPECT_EQ(Only("perform"), (ProbeJournal{"perform A 1", "perform B 2", "perform C 3"}));
    EXPECT_EQ(engine->performedCommands.size(), 2u);
    EXPECT_EQ(log.CountCode("DW063"), 1);
    EXPECT_EQ(engine->filesToDelete, std::vector<std::wstring>{path});
}

// Condition 5 compares 'x' with 'y' and is false. The skipped step still counts as a processed
// row: two rows share 95 percent, so the reports are 95 / 2 = 47.5 and then 95.
TEST_F(SequenceTest, FalseConditionSkipsTheCommandButAdvancesProgress)
{
    const std::wstring path = Payload(Step(1, "A", "ok", "ok", "ok", 5) + Step(2, "B")
                                      + "INSERT INTO Condition VALUES (5, 'x', '==', 'y', '', '');");
    auto engine = Engine();
    EXPECT_TRUE(engine->RunSequence(path));
    EXPECT_EQ(Only("perform"), ProbeJournal{"perform B 2"});
    EXPECT_EQ(engine->rowsProcessed, 2);
    ASSERT_EQ(controller.progress.size(), 2u);
    EXPECT_DOUBLE_EQ(controller.progress[0], 47.5);
    EXPECT_DOUBLE_EQ(controller.progress[1], 95.0);
}

// A step number that is not an integer would read as step 0 and find no
// arguments: the step would vanish and the install succeed without it.
TEST_F(SequenceTest, StepNumberThatIsNotAnIntegerFailsTheInstallNamingTheRow)
{
    // The last value is 2^32 + 2. Cut down to 32 bits it would read as 2, a believable step
    // number, so the range has to be checked as well as the type.
    for (const std::string value : {"'two'", "2.5", "NULL", "x'02'", "4294967298"}) {
        SCOPED_TRACE(value);
        Journal().clear();
        log.messages.clear();
        // The table is made again with no type on sequenceNum, so that SQLite keeps each value
        // with the type it is written in.
        EXPECT_FALSE(RunInstall("DROP TABLE ExecuteSeq; CREATE TABLE ExecuteSeq (sequenceNum, command TEXT, condition);"
                                + Step(1, "A") + "INSERT INTO ExecuteSeq VALUES (" + value + ", 'Probe', 0);"
                                + "INSERT INTO ExecuteSeq VALUES (3, 'Probe', 0);"));
        // How many steps run before the odd row is reached may differ with the value, since SQLite
        // sorts NULL before numbers and text and blobs after them. The test therefore asks only
        // that as many steps were rolled back as were performed.
        EXPECT_EQ(Only("perform").size(), Only("rollback").size());
        ASSERT_EQ(log.CountCode("DS006"), 1) << log.Dump();
        EXPECT_TRUE(log.Contains(Opening(text::kSequenceNumberNotInteger) + "Probe")) << log.Dump();
    }
}

// A condition that cannot be read is not a missing one: its step must not
// run as if it held, and the install fails.
TEST_F(SequenceTest, ConditionTableThatCannotBeReadFailsTheRunAndItsStepDoesNotRun)
{
    const std::wstring path = Payload(Step(1, "A") + Step(2, "guarded", "ok", "ok", "ok", 5)
                                      + "INSERT INTO Condition VALUES (5, 'x', '==', 'x', '', '');");
    CorruptTable(path, "Condition");
    auto engine = Engine();
    EXPECT_FALSE(engine->RunSequence(path));
    EXPECT_EQ(Only("perform"), ProbeJournal{"perform A 1"});
    const auto failures = log.WithCode("DW062");
    ASSERT_EQ(failures.size(), 1u) << log.Dump();
    EXPECT_NE(failures[0].text.find("Cannot read condition# 5 from the Condition table: (11)"), std::string::npos)
        << failures[0].text;
}

// A view computes its rows: a recursive one never ends, and the walk would
// hang the host. The tables the engine walks must be tables.
TEST_F(SequenceTest, TablesTheWalkReadsMustBeTablesNotViews)
{
    const struct {
        const char* name;
        std::string sql;
    } cases[] = {
        {"ExecuteSeq", "DROP TABLE ExecuteSeq; CREATE VIEW ExecuteSeq AS WITH RECURSIVE n(sequenceNum) AS "
                       "(SELECT 1 UNION ALL SELECT sequenceNum + 1 FROM n) "
                       "SELECT sequenceNum, 'Probe' AS command, 0 AS condition FROM n;"},
        {"Probe", Step(1, "A") + "ALTER TABLE Probe RENAME TO ProbeRows; CREATE VIEW Probe AS SELECT * FROM ProbeRows;"},
        {"Condition", Step(1, "A", "ok", "ok", "ok", 5) + "ALTER TABLE Condition RENAME TO Conditions; "
                      "CREATE VIEW Condition AS SELECT * FROM Conditions;"
                      "INSERT INTO Conditions VALUES (5, 'x', '==', 'x', '', '');"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal().clear();
        log.messages.clear();
        const std::wstring path = Payload(c.sql);
        auto engine = Engine();
        EXPECT_FALSE(engine->RunSequence(path));
        EXPECT_TRUE(Only("perform").empty());
        EXPECT_TRUE(log.Contains("DB005: " + Formatted(text::kNotATable, c.name, "view"))) << log.Dump();
    }
}

// Reading a big table takes a while; a cancel asked for meanwhile stops the
// read itself, before the library is asked for the step's objects.
TEST_F(SequenceTest, LongReadOfACommandTableAnswersACancel)
{
    const std::wstring path = Payload(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300000) "
        "INSERT INTO Probe (sequenceNum) SELECT 0 FROM n;" + Step(1, "A"));
    controller.continueAnswersLeft = 0;
    auto engine = Engine();
    EXPECT_FALSE(engine->RunSequence(path));
    EXPECT_TRUE(Only("GetCommandObject").empty());
    EXPECT_GE(controller.continueQuestions, 1);
}

// One step may have several argument rows, and one row may yield several commands. The '2' in the
// second row makes the library return two objects, "second" and "second#1", and all three commands
// carry step number 1.
TEST_F(SequenceTest, EachArgumentRowAsksTheLibraryAgainInTableOrder)
{
    const std::wstring path = Payload(Step(1, "first") + "INSERT INTO Probe VALUES (1, 'second', '', '', '', '', '2', '', '');");
    auto engine = Engine();
    EXPECT_TRUE(engine->RunSequence(path));
    EXPECT_EQ(Only("perform"), (ProbeJournal{"perform first 1", "perform second 1", "perform second#1 1"}));
}

// One UninstallSeq setting and the step numbers expected to be performed, in that order.
struct BlockCase {
    const char* name;
    const char* uninstallSeq;
    std::vector<int> performed;
};

class UninstallBlocksTest : public SequenceTest, public testing::WithParamInterface<BlockCase> {};

// The UninstallSeq property splits the steps into blocks at the given numbers. The blocks run from
// last to first, while the steps inside a block keep their rising order.
TEST_P(UninstallBlocksTest, RunLastBlockFirst)
{
    std::string sql = "INSERT INTO Property VALUES ('UninstallSeq', '" + std::string(GetParam().uninstallSeq) + "');";
    // The numbers lie on both sides of each boundary, such as 99 and 100, so that an off-by-one in
    // either end of a block changes the result.
    for (int sequence : {1, 49, 50, 99, 100, 150, 199, 200, 250, 299, 300, 301})
        sql += Step(sequence, "S" + std::to_string(sequence));
    const std::wstring path = Payload(sql);
    auto engine = Engine(EngineMode::Uninstall);
    EXPECT_TRUE(engine->RunSequence(path)) << log.Dump();
    std::vector<int> performed;
    // The step number follows the last space, as in "perform S50 50". Searching from the end keeps
    // the digits in the name out of it.
    for (const std::string& entry : Only("perform"))
        performed.push_back(std::stoi(entry.substr(entry.rfind(' ') + 1)));
    EXPECT_EQ(performed, GetParam().performed);
}

// A boundary belongs to the block that starts there. With "100,200,300" the blocks are 200 to 299,
// 100 to 199 and below 100, and steps 300 and 301 lie in none of them. In "100,,300" the empty
// part counts as a start of zero for the last block, which therefore covers everything below 300,
// and the steps below 100 run a second time in the first block.
INSTANTIATE_TEST_SUITE_P(Cases, UninstallBlocksTest, testing::Values(
    BlockCase{"single", "50", {1, 49}},
    BlockCase{"empty_part", "100,,300", {1, 49, 50, 99, 100, 150, 199, 200, 250, 299, 1, 49, 50, 99}},
    BlockCase{"three_blocks", "100,200,300", {200, 250, 299, 100, 150, 199, 1, 49, 50, 99}},
    BlockCase{"trailing_comma", "100,", {1, 49, 50, 99}},
    BlockCase{"no_blocks", "", {1, 49, 50, 99, 100, 150, 199, 200, 250, 299, 300, 301}}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// A missing database is logged at the same level in both modes, but only the install fails. The
// file is looked for before the walk announces itself, so no beginning message appears.
TEST_F(SequenceTest, MissingDatabaseFailsAnInstallAndNotAnUninstall)
{
    const std::wstring missing = folder / L"nothing\\Install.db";
    EXPECT_FALSE(Engine(EngineMode::Install)->RunSequence(missing));
    EXPECT_TRUE(Engine(EngineMode::Uninstall)->RunSequence(missing));
    const auto failures = log.WithCode("DF012");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].level, 1);
    EXPECT_EQ(failures[0].text,
              "DF012: " + WideToUtf8(text::kSourceMissingPrefix + missing + text::kSourceMissingSuffix));
    EXPECT_FALSE(log.Contains(Opening(text::kSequenceBeginning)));
}

// The host is asked once while the payload's one-chunk asset is unpacked,
// then before every command.
TEST_F(SequenceTest, TerminationBeforeTheFirstCommandPerformsNothing)
{
    // The one positive answer is spent on the asset, so the question before A is the first to be
    // refused. A's object already exists by then and has to be deleted although it never ran.
    controller.continueAnswersLeft = 1;
    EXPECT_FALSE(RunInstall(Step(1, "A") + Step(2, "B")));
    EXPECT_TRUE(Only("perform").empty());
    EXPECT_EQ(Only("delete"), ProbeJournal{"delete A"});
    EXPECT_TRUE(log.Contains(text::kCommandsCancelled));
    EXPECT_FALSE(controller.finishedResult);
}

TEST_F(SequenceTest, TerminationInTheMiddleRollsBackWhatWasPerformed)
{
    // The three positive answers go to the asset, A and B. C is refused, so B and A are rolled
    // back and the library is never asked for D.
    controller.continueAnswersLeft = 3;
    EXPECT_FALSE(RunInstall(Step(1, "A") + Step(2, "B") + Step(3, "C") + Step(4, "D")));
    EXPECT_EQ(Only("perform"), (ProbeJournal{"perform A 1", "perform B 2"}));
    EXPECT_EQ(Only("rollback"), (ProbeJournal{"rollback B 2", "rollback A 1"}));
    EXPECT_TRUE(Only("GetCommandObject 1 D").empty());
}

// Without an asset phase the single positive answer goes to A. The walk still asks the library for
// B and C but performs neither. The database stays off the delete list, because it still describes
// what is installed.
TEST_F(SequenceTest, TerminationDuringAnUninstallDropsTheRestButWalksOn)
{
    const std::wstring path = Payload(Step(1, "A") + Step(2, "B") + Step(3, "C"));
    controller.continueAnswersLeft = 1;
    auto engine = Engine(EngineMode::Uninstall);
    EXPECT_FALSE(engine->RunSequence(path)) << "what was dropped is still installed";
    EXPECT_EQ(Only("perform"), ProbeJournal{"perform A 1"});
    EXPECT_EQ(Only("GetCommandObject").size(), 3u);
    EXPECT_EQ(engine->performedCommands.size(), 1u);
    EXPECT_TRUE(engine->filesToDelete.empty());
}

// A library that cannot be found stops the walk even in an uninstall, where a failing command
// would not, so step 3 never runs. A is inserted last and still runs first, because the walk goes
// by step number and not by insertion order.
TEST_F(SequenceTest, MissingLibraryIsReportedOncePerRunAndStopsTheWalk)
{
    const std::string sql = "INSERT INTO CommandLib VALUES ('Absent', 'NoSuchLibrary', 1);"
                            "INSERT INTO CommandLib VALUES ('Unused', 'NoSuchLibrary', 2);"
                            "CREATE TABLE Absent (sequenceNum INTEGER, x TEXT);"
                            "INSERT INTO ExecuteSeq VALUES (2, 'Absent', 0); INSERT INTO Absent VALUES (2, 'x');"
                            + Step(1, "A") + Step(3, "C");
    const std::wstring path = Payload(sql);
    for (EngineMode mode : {EngineMode::Install, EngineMode::Uninstall}) {
        log.messages.clear();
        Journal().clear();
        auto engine = Engine(mode);
        EXPECT_FALSE(engine->RunSequence(path));
        // The two CommandLib rows naming the missing library give two messages, though only
        // 'Absent' is used by a step. The refusal of the step itself is logged separately as
        // DS010.
        EXPECT_EQ(log.CountCode("DF012"), 2) << log.Dump();
        EXPECT_EQ(log.WithCode("DF012")[0].text,
                  "DF012: " + Formatted(text::kLibraryNotFound, "NoSuchLibrary.dll", "Absent"));
        const auto refused = log.WithCode("DS010");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].text,
                  "DS010: " + Formatted(text::kNoGetCommandObject, "NoSuchLibrary.dll", "Absent") + "(Seq 2)");
        EXPECT_EQ(Only("perform"), ProbeJournal{"perform A 1"});
    }
}

// A library name has to be a plain file name. No DF012 is logged and the manager holds no entry
// for the name, so it is refused before any attempt to find or load the library.
TEST_F(SequenceTest, LibraryNameHoldingAFolderIsRefusedBeforeAnythingIsLoaded)
{
    const std::string library = "..\\bin\\library_probes\\library_probe";
    const std::string sql = "INSERT INTO CommandLib VALUES ('Climber', " + SqlText(library) + ", 1);"
                            "CREATE TABLE Climber (sequenceNum INTEGER, x TEXT);"
                            "INSERT INTO ExecuteSeq VALUES (2, 'Climber', 0); INSERT INTO Climber VALUES (2, 'x');"
                            + Step(1, "A");
    EXPECT_FALSE(Engine()->RunSequence(Payload(sql)));
    ASSERT_EQ(log.CountCode("DS070"), 1) << log.Dump();
    EXPECT_EQ(log.WithCode("DS070")[0].text,
              "DS070: " + Formatted(text::kLibraryNameIsPath, (library + ".dll").c_str(), "Climber"));
    EXPECT_EQ(log.CountCode("DF012"), 0) << log.Dump();
    EXPECT_EQ(LibraryManager::instance().Libraries().count(library + ".dll"), 0u);
}

// Two steps use the same library, yet it is logged once, under step 1, where it is first used.
TEST_F(SequenceTest, EachLibraryUsedIsLoggedWithItsAbsolutePath)
{
    EXPECT_TRUE(Engine()->RunSequence(Payload(Step(1, "A") + Step(2, "B"))));
    int found = 0;
    // Formatting with an empty path leaves the opening of the message, which the loop uses to
    // recognise the line before comparing it in full.
    const std::string loaded = Formatted(text::kLibraryLoaded, "TEVTestCommands.dll", "");
    for (const LoggedMessage& message : log.messages) {
        if (message.text.find(loaded) == 0) {
            ++found;
            EXPECT_EQ(message.level, 5);
            EXPECT_EQ(message.text, loaded + WideToUtf8(ProgramFolder() + L"\\TEVTestCommands.dll") + "(Seq 1)");
        }
    }
    EXPECT_EQ(found, 1) << log.Dump();
}

// The library loads, so no DF012 appears, but it lacks the function the engine needs. Step 3 has
// no library bound to it and would log a DS010 of its own, so a count of one shows that the walk
// ended at step 2.
TEST_F(SequenceTest, LibraryWithoutTheEntryPointStopsTheWalk)
{
    const std::string sql = "INSERT INTO CommandLib VALUES ('NoEntry', 'TEVTestNoEntry', 1);"
                            "CREATE TABLE NoEntry (sequenceNum INTEGER, x TEXT);"
                            "INSERT INTO ExecuteSeq VALUES (2, 'NoEntry', 0); INSERT INTO NoEntry VALUES (2, 'x');"
                            "INSERT INTO ExecuteSeq VALUES (3, 'Unbound', 0);"
                            "CREATE TABLE Unbound (sequenceNum INTEGER, x TEXT); INSERT INTO Unbound VALUES (3, 'x');"
                            + Step(1, "A");
    auto engine = Engine(EngineMode::Uninstall);
    EXPECT_FALSE(engine->RunSequence(Payload(sql)));
    EXPECT_EQ(log.CountCode("DF012"), 0) << log.Dump();
    ASSERT_EQ(log.CountCode("DS010"), 1) << log.Dump();
    EXPECT_NE(log.WithCode("DS010")[0].text.find("TEVTestNoEntry.dll"), std::string::npos);
}

// The library's toolchain tag is compared with the engine's own before any of its functions is
// used. Step 3 names the same library and would bring a second refusal if the walk went on.
TEST_F(SequenceTest, LibraryOfAnotherToolchainIsRefusedBeforeItIsCalled)
{
    const std::string sql = "INSERT INTO CommandLib VALUES ('Wrong', 'TEVTestWrongTag', 1);"
                            "CREATE TABLE Wrong (sequenceNum INTEGER, x TEXT);"
                            "INSERT INTO ExecuteSeq VALUES (2, 'Wrong', 0); INSERT INTO Wrong VALUES (2, 'x');"
                            "INSERT INTO ExecuteSeq VALUES (3, 'Wrong', 0); INSERT INTO Wrong VALUES (3, 'x');"
                            + Step(1, "A");
    EXPECT_FALSE(Engine(EngineMode::Uninstall)->RunSequence(Payload(sql)));

    ASSERT_EQ(log.CountCode("DS071"), 1) << log.Dump();
    const LoggedMessage refusal = log.WithCode("DS071")[0];
    EXPECT_EQ(refusal.level, 2);
    EXPECT_EQ(refusal.text, "DS071: "
                                + Formatted(text::kToolchainRefused, "TEVTestWrongTag.dll", "Wrong",
                                            "i686/itanium/libstdc++6-cow/dw2/posix", TEV_TOOLCHAIN_TAG)
                                + "(Seq 2)");
    // GetModuleHandleW finds only modules that are already loaded and takes no reference, so
    // nothing has to be freed here. It shows that the library was loaded, which makes the call
    // count below meaningful.
    const HMODULE wrong = GetModuleHandleW(L"TEVTestWrongTag.dll");
    ASSERT_NE(wrong, nullptr);
    // The cast goes through void (*)() because GCC accepts that type as a neutral step between
    // function pointer types and would otherwise warn about the mismatch with what GetProcAddress
    // returns.
    const auto calls =
        reinterpret_cast<int32_t (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(wrong, "WrongTagCalls")));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 0);
    // The walk stopped at the refused step, in an uninstall too.
    EXPECT_EQ(Only("perform"), ProbeJournal{"perform A 1"}) << log.Dump();
}

// A library that carries no tag is still used. Two steps per run show that the note is not
// repeated for each step, and two runs show that it is not limited to once per process.
TEST_F(SequenceTest, LibraryWithoutATagIsUsedWithANoteOncePerOperation)
{
    for (int operation = 0; operation < 2; ++operation) {
        log.messages.clear();
        EXPECT_TRUE(Engine()->RunSequence(Payload(Step(1, "A") + Step(2, "B"))));
        ASSERT_EQ(log.CountCode("DS072"), 1) << log.Dump();
        EXPECT_EQ(log.WithCode("DS072")[0].level, 4);
        const std::string named = Formatted(text::kNoToolchain, "TEVTestCommands.dll", TEV_TOOLCHAIN_TAG);
        EXPECT_NE(log.WithCode("DS072")[0].text.find(named), std::string::npos) << log.Dump();
    }
}

// A command without a CommandLib row is handled like one whose library lacks the entry point, with
// an empty library name in the message.
TEST_F(SequenceTest, StepWithoutCommandLibRowNamesAnEmptyLibrary)
{
    const std::string sql = "INSERT INTO ExecuteSeq VALUES (1, 'Unbound', 0);"
                            "CREATE TABLE Unbound (sequenceNum INTEGER, x TEXT); INSERT INTO Unbound VALUES (1, 'x');";
    EXPECT_FALSE(Engine()->RunSequence(Payload(sql)));
    ASSERT_EQ(log.CountCode("DS010"), 1) << log.Dump();
    EXPECT_EQ(log.WithCode("DS010")[0].text,
              "DS010: " + Formatted(text::kNoGetCommandObject, "", "Unbound") + "(Seq 1)");
}

// The sixth value of a Probe row is the status the library returns and the seventh the number of
// objects. Step 1 gives status 0 and no objects, which is no error. Step 2 gives status 5 with one
// object, which is deleted unperformed. The install stops there, while the uninstall goes on to C.
TEST_F(SequenceTest, LibraryStatusDecidesTheStep)
{
    const std::string sql = "INSERT INTO ExecuteSeq VALUES (1, 'Probe', 0);"
                            "INSERT INTO Probe VALUES (1, 'none', '', '', '', '0', '0', '', '');"
                            "INSERT INTO ExecuteSeq VALUES (2, 'Probe', 0);"
                            "INSERT INTO Probe VALUES (2, 'five', '', '', '', '5', '1', '', '');"
                            + Step(3, "C");
    const std::wstring path = Payload(sql);

    auto install = Engine(EngineMode::Install);
    EXPECT_FALSE(install->RunSequence(path));
    EXPECT_TRUE(Only("perform").empty());
    EXPECT_EQ(Only("delete"), ProbeJournal{"delete five"});
    ASSERT_EQ(log.CountCode("DW063"), 1);
    EXPECT_EQ(log.WithCode("DW063")[0].text,
              "DW063: " + Formatted(text::kGetCommandObjectFailed, "TEVTestCommands.dll", "Probe", 5) + "(Seq 2)");

    Journal().clear();
    auto uninstall = Engine(EngineMode::Uninstall);
    EXPECT_TRUE(uninstall->RunSequence(path));
    EXPECT_EQ(Only("perform"), ProbeJournal{"perform C 3"});
}

// Two command IDs share one library. Setup is done once for the library and not once for each ID,
// and the last CommandLib column is the number handed to GetCommandObject, which is why B is
// requested with 2.
TEST_F(SequenceTest, LibrariesGetControllerAndLoggerOncePerOperation)
{
    const std::string sql = "INSERT INTO CommandLib VALUES ('Probe2', 'TEVTestCommands', 2);"
                            "CREATE TABLE Probe2 AS SELECT * FROM Probe WHERE 0;"
                            "INSERT INTO ExecuteSeq VALUES (2, 'Probe2', 0);"
                            "INSERT INTO Probe2 VALUES (2, 'B', '', '', '', '', '', '', '');"
                            + Step(1, "A");
    EXPECT_TRUE(RunInstall(sql)) << log.Dump();
    EXPECT_EQ(Journal()[0], "SetTEVController");
    EXPECT_EQ(Journal()[1], "SetLogger");
    EXPECT_EQ(Only("SetTEVController").size(), 1u);
    EXPECT_EQ(Only("GetCommandObject"), (ProbeJournal{"GetCommandObject 1 A", "GetCommandObject 2 B"}));

    // The second operation brings its own controller. Setup has to be repeated, or the library
    // would go on using the controller of the operation before.
    Journal().clear();
    RecordingController second;
    PropertyMap properties{{L"veltoCode", code}, {L"INSTALLDIR", folder / L"target"}};
    EXPECT_TRUE(TEVEngineDoPayloadOperation(second, log, folder.Path(), properties, {}));
    EXPECT_EQ(Only("SetTEVController").size(), 1u);
    EXPECT_EQ(Only("SetLogger").size(), 1u);
}

// The number in a message is that of the command that logs it, not of the step the walk has
// reached. A's rollback therefore logs step 7 although step 9 is the one that failed.
TEST_F(SequenceTest, CommandMessagesCarryTheirStepNumber)
{
    const std::string sql = "INSERT INTO ExecuteSeq VALUES (7, 'Probe', 0);"
                            "INSERT INTO Probe VALUES (7, 'A', '', '', '', '', '', 'note', '');"
                            "INSERT INTO ExecuteSeq VALUES (9, 'Probe', 0);"
                            "INSERT INTO Probe VALUES (9, 'B', 'fail', '', '', '', '', '', '');";
    EXPECT_FALSE(RunInstall(sql));
    EXPECT_TRUE(log.Contains("note perform(Seq 7)")) << log.Dump();
    EXPECT_TRUE(log.Contains("note rollback(Seq 7)")) << log.Dump();

    log.messages.clear();
    EXPECT_TRUE(RunInstall("INSERT INTO ExecuteSeq VALUES (7, 'Probe', 0);"
                        "INSERT INTO Probe VALUES (7, 'A', '', '', '', '', '', 'note', '');"));
    EXPECT_TRUE(log.Contains("note commit(Seq 7)")) << log.Dump();
}

// Assets, rows, the uninstall database and the commits each take a share
// of what remains; the three commits divide the last share equally.
TEST_F(SequenceTest, ProgressNeverGoesBackAndCommitsFillTheRest)
{
    EXPECT_TRUE(RunInstall(Step(1, "A") + Step(2, "B") + Step(3, "C"))) << log.Dump();
    const std::vector<double>& p = controller.progress;
    ASSERT_GE(p.size(), 10u);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_DOUBLE_EQ(p[0], 70.0) << "the asset phase";
    // The assets leave 30 percent, and the rows take 95 percent of that, 28.5, so the third row
    // ends at 98.5.
    EXPECT_NEAR(p[3], 70.0 + 28.5, 1e-9) << "the rows end at 95 percent of what the assets left";
    // The commits are checked from the end of the list, because the uninstall database reports a
    // number of steps in between that this test does not fix.
    const size_t last = p.size() - 1;
    EXPECT_DOUBLE_EQ(p[last], 100.0);
    EXPECT_NEAR(p[last] - p[last - 1], p[last - 1] - p[last - 2], 1e-9);
}

// C's rollback returns failure and B's throws, yet A is still rolled back. The first DW063 belongs
// to D's perform, so the rollback messages start at index 1. In the second run a throwing commit
// is logged as well, but the operation still succeeds and A is still committed.
TEST_F(SequenceTest, FailuresInRollbackAndCommitAreReportedAndTheRestGoesOn)
{
    EXPECT_FALSE(RunInstall(Step(1, "A") + Step(2, "B", "ok", "throw") + Step(3, "C", "ok", "fail") + Step(4, "D", "fail")));
    EXPECT_EQ(Only("rollback"), (ProbeJournal{"rollback C 3", "rollback B 2", "rollback A 1"}));
    const auto errors = log.WithCode("DW063");
    ASSERT_EQ(errors.size(), 3u) << log.Dump();
    EXPECT_EQ(errors[1].text, std::string("DW063: ") + text::kRollbackFailedPrefix + "C(Seq 3)");
    EXPECT_EQ(errors[1].level, 2);
    EXPECT_EQ(errors[2].text, std::string("DW063: ") + text::kRollbackFailedPrefix + "B: rollback of B threw(Seq 2)");
    EXPECT_EQ(log.CountCode("DW013"), 0);

    log.messages.clear();
    Journal().clear();
    EXPECT_TRUE(RunInstall(Step(1, "A") + Step(2, "B", "ok", "ok", "throw") + Step(3, "C")));
    EXPECT_EQ(Only("commit"), (ProbeJournal{"commit C 3", "commit B 2", "commit A 1"}));
    ASSERT_EQ(log.CountCode("DW063"), 1) << log.Dump();
    EXPECT_EQ(log.WithCode("DW063")[0].text,
              std::string("DW063: ") + text::kCommitFailedPrefix + "B: commit of B threw(Seq 2)");
}

// The condition of step 2 uses the token [Bad], whose value is the error marker, and resolving it
// raises an exception. RunSequence catches that, logs it with the step number and returns false.
TEST_F(SequenceTest, ExceptionEndsTheRunWithDw062AndLoggingBackOn)
{
    const std::string sql = Step(1, "A") + "INSERT INTO ExecuteSeq VALUES (2, 'Probe', 3);"
                            "INSERT INTO Probe VALUES (2, 'B', '', '', '', '', '', '', '');"
                            "INSERT INTO Condition VALUES (3, '[Bad]', '==', 'x', '', '');";
    RecordingLog commonLog;
    TEVEngineWin engine(&controller, commonLog, L"CommonUninstall", PropertyMap{{L"Bad", L"<<ERROR>>"}});
    EXPECT_FALSE(engine.RunSequence(Payload(sql)));
    ASSERT_EQ(commonLog.CountCode("DW062"), 1) << commonLog.Dump();
    EXPECT_EQ(commonLog.WithCode("DW062")[0].text,
              std::string("DW062: ") + text::kNoFolderForTokenPrefix + "Bad(Seq 2)");
    EXPECT_EQ(commonLog.WithCode("DW062")[0].level, 2);
    // Logging is switched off during the run and has to be on again after the exception, or the
    // messages that follow would be lost.
    EXPECT_EQ(commonLog.loggingSwitches, (std::vector<bool>{false, true}));
    EXPECT_FALSE(commonLog.Contains(Opening(text::kSequenceCompleting)));
}

// Command IDs come from the payload and are used as table names. The first ID holds a quote that
// must be doubled to reach its table. The second would turn into a query of its own if it were
// pasted in unquoted, but as a quoted name it matches no table.
TEST_F(SequenceTest, CommandIdsAreQuotedAsTableNames)
{
    const std::string sql = "INSERT INTO CommandLib VALUES ('Odd \"name', 'TEVTestCommands', 1);"
                            "CREATE TABLE \"Odd \"\"name\" AS SELECT * FROM Probe WHERE 0;"
                            "INSERT INTO ExecuteSeq VALUES (1, 'Odd \"name', 0);"
                            "INSERT INTO \"Odd \"\"name\" VALUES (1, 'odd', '', '', '', '', '', '', '');"
                            "INSERT INTO CommandLib VALUES ('Probe WHERE 0 UNION SELECT 1,2', 'TEVTestCommands', 1);"
                            "INSERT INTO ExecuteSeq VALUES (2, 'Probe WHERE 0 UNION SELECT 1,2', 0);";
    auto engine = Engine(EngineMode::Uninstall);
    engine->RunSequence(Payload(sql));
    EXPECT_EQ(Only("perform"), ProbeJournal{"perform odd 1"});
    EXPECT_EQ(log.CountCode("DB005"), 1) << "the crafted ID names no table\n" << log.Dump();
}

namespace {
// A command that succeeds in every phase and writes nothing, for tests that fill performedCommands
// by hand without a database or a library.
class SilentCommand : public TEVCommand {
public:
    using TEVCommand::TEVCommand;
    std::string GetCommandName() override { return "Silent"; }
    bool DoPerform() override { return true; }
    bool DoRollback() override { return true; }
    bool DoCommit() override { return true; }
};
} // namespace

// With the progress standing at 95 percent, three commits take the rest in
// equal steps; so do three rollbacks, and no command means no report.
TEST_F(SequenceTest, CommitsAndRollbacksShareWhatRemains)
{
    for (bool commit : {true, false}) {
        RecordingController local;
        TEVEngineWin engine(&local, log, folder.Path(), PropertyMap{}, {});
        // Puts the progress at 95 percent without reporting to the controller, as if an earlier
        // phase had ended there.
        engine.progress.BeginRange(1, 95);
        engine.progress.UpdatePosition(1);
        EXPECT_TRUE(commit ? engine.Commit() : engine.Rollback());
        EXPECT_TRUE(local.progress.empty());
        for (int i = 1; i <= 3; ++i) {
            // The engine takes over the raw pointer. Rollback deletes each command and empties the
            // list, while Commit leaves the list filled, as the size check at the end of the loop
            // shows.
            engine.performedCommands.push_back(new SilentCommand(*engine.logger));
            engine.performedCommands.back()->SetInstallSequenceNumber(i);
        }
        EXPECT_TRUE(commit ? engine.Commit() : engine.Rollback());
        ASSERT_EQ(local.progress.size(), 3u);
        // The remaining 5 percent is split three ways, 1.6667 each, giving 96.6667, 98.3333 and
        // 100.
        EXPECT_NEAR(local.progress[0], 96.6667, 1e-3);
        EXPECT_NEAR(local.progress[1], 98.3333, 1e-3);
        EXPECT_DOUBLE_EQ(local.progress[2], 100.0);
        EXPECT_EQ(engine.performedCommands.size(), commit ? 3u : 0u);
    }
}

// An upgrade's uninstall ends at 50 percent, the commit at 100; a clean-up
// that finds nothing to count then must not report the commit's range from
// its start again.
TEST_F(SequenceTest, APhaseWithNothingToCountLeavesTheBarWhereItIs)
{
    TEVEngineWin engine(&controller, log, folder / L"no payload here", PropertyMap{}, {});
    engine.progress.BeginRange(1, 50);
    engine.progress.UpdatePosition(1);
    engine.performedCommands.push_back(new SilentCommand(*engine.logger));
    EXPECT_TRUE(engine.Commit());
    engine.CleanupAssets(false);
    // The single commit takes the whole rest from 50 to 100. The list must hold exactly that one
    // report, so any further one from the clean-up would fail the test, even one that repeats 100.
    EXPECT_EQ(controller.progress, std::vector<double>{100.0});
}

namespace {

// One row of step 2 that makes three objects, B, B#1 and B#2. When B throws, the other two have
// not run yet and still have to be deleted.
const std::string kBatchB = "INSERT INTO ExecuteSeq VALUES (2, 'Probe', 0);"
                            "INSERT INTO Probe VALUES (2, 'B', '', '', '', '', '3', '', '');";

// One throwing call and its expected effects on the result, the rollbacks, the message and the
// deletions.
struct ThrowCase {
    const char* name;
    // Entries consist of the call and, where there is one, the command name, as in "Perform B".
    std::vector<std::string> throws;
    std::string sql;
    bool result;
    ProbeJournal rollback;
    std::string code;
    std::string message;  // the one message of `code` that tells of the throw
    // Holds every object the library made, in the order of deletion, including one whose
    // destructor throws.
    ProbeJournal deleted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ThrowCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ThrowCase& c, std::ostream* os)
{
    *os << c.name;
}

class LibraryThrowTest : public SequenceTest, public testing::WithParamInterface<ThrowCase> {};

} // namespace

// Whichever call of a library throws, that call has failed: the operation
// goes on as after any failure, rolls back what was performed, tells the
// host it finished, and deletes every object the library made.
TEST_P(LibraryThrowTest, IsThatCallsFailure)
{
    const ThrowCase& c = GetParam();
    ProbeThrows().insert(c.throws.begin(), c.throws.end());
    EXPECT_EQ(RunInstall(c.sql), c.result) << log.Dump();
    EXPECT_EQ(Only("rollback"), c.rollback);
    EXPECT_EQ(Only("delete"), c.deleted);
    int told = 0;
    // Other messages may share the code, so only those that speak of a throw are compared, and
    // exactly one must exist.
    for (const LoggedMessage& message : log.WithCode(c.code)) {
        if (message.text.find("threw") != std::string::npos) {
            EXPECT_EQ(message.text, c.message);
            ++told;
        }
    }
    EXPECT_EQ(told, 1) << log.Dump();
    EXPECT_EQ(controller.finished, 1);
    EXPECT_EQ(controller.finishedResult, c.result);
    // DW062 is what an exception ending the whole walk would log. Its absence shows that the throw
    // was caught at the call it came from.
    EXPECT_EQ(log.CountCode("DW013") + log.CountCode("DW062"), 0) << log.Dump();
    std::wstring uninstallDatabase;
    ASSERT_TRUE(MakeUninstallDatabasePath(code, uninstallDatabase));
    // The uninstall database exists only after a successful operation, and its ".new" file must be
    // gone in either case.
    EXPECT_EQ(FileExists(uninstallDatabase), c.result);
    EXPECT_FALSE(FileExists(uninstallDatabase + L".new"));
}

// A command whose Perform throws is deleted without a rollback, like one that returns failure.
// GetUnistallDBQueryString throws only after all steps have run, so all three are rolled back. A
// throwing destructor does not stop the remaining work: during a rollback the install had already
// failed, and after the commit it stays successful, with a message that carries no step number.
INSTANTIATE_TEST_SUITE_P(Cases, LibraryThrowTest, testing::Values(
    ThrowCase{"Perform", {"Perform B"}, Step(1, "A") + kBatchB + Step(3, "C"), false, {"rollback A 1"},
              "DW063", "DW063: Command B failed: Perform of B threw.(Seq 2)", {"delete B", "delete B#1", "delete B#2",
                                                                             "delete A"}},
    ThrowCase{"GetCommandObject", {"GetCommandObject B"}, Step(1, "A") + kBatchB + Step(3, "C"), false,
              {"rollback A 1"}, "DW063",
              "DW063: "
                  + Formatted(text::kGetCommandObjectThrew, "TEVTestCommands.dll", "Probe",
                              ": GetCommandObject of B threw")
                  + "(Seq 2)",
              {"delete B", "delete B#1", "delete B#2", "delete A"}},
    ThrowCase{"SetTEVController", {"SetTEVController"}, Step(1, "A"), false, {}, "DW063",
              "DW063: "
                  + Formatted(text::kLibraryEntryThrew, "TEVTestCommands.dll", "Probe", "SetTEVController",
                              ": SetTEVController threw")
                  + "(Seq 1)",
              {}},
    ThrowCase{"SetLogger", {"SetLogger"}, Step(1, "A"), false, {}, "DW063",
              "DW063: "
                  + Formatted(text::kLibraryEntryThrew, "TEVTestCommands.dll", "Probe", "SetLogger",
                              ": SetLogger threw")
                  + "(Seq 1)",
              {}},
    ThrowCase{"SetInstallSequenceNumber", {"SetInstallSequenceNumber B"}, Step(1, "A") + kBatchB, false,
              {"rollback A 1"}, "DW063", "DW063: Command B failed: SetInstallSequenceNumber of B threw.(Seq 2)",
              {"delete B", "delete B#1", "delete B#2", "delete A"}},
    ThrowCase{"GetCommandName", {"GetCommandName B"}, Step(1, "A") + Step(2, "B", "fail"), false, {"rollback A 1"},
              "DW063", "DW063: Command (GetCommandName threw: GetCommandName of B threw) failed.(Seq 2)",
              {"delete B", "delete A"}},
    ThrowCase{"GetUnistallDBQueryString", {"GetUnistallDBQueryString B"}, Step(1, "A") + Step(2, "B") + Step(3, "C"),
              false, {"rollback C 3", "rollback B 2", "rollback A 1"}, "DB009",
              std::string("DB009: ") + text::kUninstallRowsFailedPrefix
                  + "B: GetUnistallDBQueryString of B threw(Seq 2)",
              {"delete C", "delete B", "delete A"}},
    ThrowCase{"DestructorInRollback", {"delete A"}, Step(1, "A") + Step(2, "B") + Step(3, "C", "fail"), false,
              {"rollback B 2", "rollback A 1"}, "DW063",
              std::string("DW063: ") + text::kDeleteCommandFailed + ": delete of A threw(Seq 1)",
              {"delete C", "delete B", "delete A"}},
    ThrowCase{"DestructorAfterCommit", {"delete A"}, Step(1, "A") + Step(2, "B"), true, {}, "DW063",
              std::string("DW063: ") + text::kDeleteCommandFailed + ": delete of A threw", {"delete B", "delete A"}}),
    [](const testing::TestParamInfo<ThrowCase>& info) { return std::string(info.param.name); });

// The journal lists B's perform because the probe records the call before it throws. Only A and C
// end up in performedCommands, just as when a command returns failure.
TEST_F(SequenceTest, AThrowingCommandInAnUninstallIsLoggedAndTheWalkGoesOn)
{
    ProbeThrows().insert("Perform B");
    const std::wstring path = Payload(Step(1, "A") + Step(2, "B") + Step(3, "C"));
    auto engine = Engine(EngineMode::Uninstall);
    EXPECT_TRUE(engine->RunSequence(path)) << log.Dump();
    EXPECT_EQ(Only("perform"), (ProbeJournal{"perform A 1", "perform B 2", "perform C 3"}));
    EXPECT_EQ(engine->performedCommands.size(), 2u);
    ASSERT_EQ(log.CountCode("DW063"), 1) << log.Dump();
    EXPECT_EQ(log.WithCode("DW063")[0].text, "DW063: Command B failed: Perform of B threw.(Seq 2)");
}
