/*
 * Exercises how the engine finds, opens and reads the Property table of a payload's Install.db,
 * and how it gets the payload code through that table. The tests write small databases into a
 * temporary folder, build an engine over it, and compare returned values, engine state and
 * recorded log messages. The engine holds one current database: it is opened on request or by the
 * first read that needs it, and stays until it is closed. A read that names its own path works
 * beside that database. Failures are checked by code, level and text, since the log is where their
 * cause is told.
 */
#include "common/strings.h"
#include "database/payload_database.h"
#include "engine/tev_engine.h"
#include "filesystem/path.h"
#include "logging/messages.h"
#include "properties/folder_tokens.h"

#include "support/formatted.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <stdexcept>

namespace {

// The closing semicolon lets Insert statements be appended to form one script. The table has no
// unique key, so the same property name can be inserted twice.
const char kPropertyTable[] = "CREATE TABLE Property (propertyName TEXT, propertyValue TEXT);";

// Values are pasted between single quotes without escaping, so pass only text that holds no single
// quote. Insert("which", "first") gives INSERT INTO Property VALUES ('which', 'first');
std::string Insert(const std::string& name, const std::string& value)
{
    return "INSERT INTO Property VALUES ('" + name + "', '" + value + "');";
}

// Engines keep a pointer to the controller and report into the log. They are made as locals of a
// test body, so they are gone before these members are destroyed.
class PayloadDatabaseTest : public testing::Test {
protected:
    TempFolder folder;
    RecordingLog log;
    RecordingController controller;

    // The empty vector of upgrade codes selects the constructor that takes a location. Without
    // that argument the same string would be taken as a payload code.
    std::unique_ptr<TEVEngineWin> Engine(const std::wstring& location, const PropertyMap& properties = {})
    {
        return std::make_unique<TEVEngineWin>(&controller, log, location, properties, std::vector<std::wstring>{});
    }
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct LocationCase {
    const char* name;
    std::wstring location;  // relative to the test folder
    std::wstring expected;  // relative to the test folder
};

class InstallDatabasePathTest : public PayloadDatabaseTest, public testing::WithParamInterface<LocationCase> {};

} // namespace

// Nothing is created below the folder, so the answers hold for paths that do not exist. For a
// payload file the last component is replaced, for a folder Install.db is appended.
TEST_P(InstallDatabasePathTest, LiesInThePayloadFolderOrBesideThePayloadFile)
{
    auto engine = Engine(folder / GetParam().location);
    std::wstring path;
    EXPECT_TRUE(engine->GetInstallDatabasePath(path));
    EXPECT_EQ(path, folder / GetParam().expected);
}

// Only the lower-case endings .zip and .dmg mark a file here: payload.ZIP and payload.v2 are
// treated as folders. A trailing separator must not be doubled.
INSTANTIATE_TEST_SUITE_P(Cases, InstallDatabasePathTest, testing::Values(
    LocationCase{"zip_file", L"setup\\payload.zip", L"setup\\Install.db"},
    LocationCase{"dmg_file", L"setup\\payload.dmg", L"setup\\Install.db"},
    LocationCase{"capital_ZIP_is_a_folder", L"setup\\payload.ZIP", L"setup\\payload.ZIP\\Install.db"},
    LocationCase{"folder_with_extension", L"setup\\payload.v2", L"setup\\payload.v2\\Install.db"},
    LocationCase{"plain_folder", L"setup", L"setup\\Install.db"},
    LocationCase{"trailing_separator", L"setup\\", L"setup\\Install.db"}),
    [](const testing::TestParamInfo<LocationCase>& info) { return std::string(info.param.name); });

// An engine built from a payload code has no location, so its Install.db is looked for in the
// current directory.
TEST_F(PayloadDatabaseTest, EmptyLocationMeansTheCurrentDirectory)
{
    RecordingLog codeLog;
    TEVEngineWin engine(&controller, codeLog, L"CODE", PropertyMap{});
    std::wstring path;
    engine.GetInstallDatabasePath(path);
    EXPECT_EQ(path, GetCurrentDirectoryPath().GetPath() + L"\\Install.db");
}

TEST_F(PayloadDatabaseTest, OpenDatabaseKeepsTheFirstFile)
{
    CreateDatabase(folder / L"first.db", std::string(kPropertyTable) + Insert("which", "first"));
    CreateDatabase(folder / L"second.db", std::string(kPropertyTable) + Insert("which", "second"));
    auto engine = Engine(folder.Path());
    EXPECT_EQ(engine->OpenDatabase(folder / L"first.db"), 0);
    // Zero here means that a database is open, not that this file was opened. The reads below
    // still come from first.db until CloseDatabase is called.
    EXPECT_EQ(engine->OpenDatabase(folder / L"second.db"), 0);
    std::wstring value;
    EXPECT_TRUE(engine->ReadPropertyFromDatabase(L"which", value));
    EXPECT_EQ(value, L"first");
    engine->CloseDatabase();
    EXPECT_FALSE(engine->database.IsOpen());
    EXPECT_EQ(engine->OpenDatabase(folder / L"second.db"), 0);
    EXPECT_TRUE(engine->ReadPropertyFromDatabase(L"which", value));
    EXPECT_EQ(value, L"second");
    EXPECT_TRUE(log.WithCode("DB001").empty());
}

// The folder sub is missing as well as the file. The message gives only the file name, and looking
// on disk afterwards catches an open that creates its file on demand.
TEST_F(PayloadDatabaseTest, MissingFileIsReportedByNameAndNotCreated)
{
    auto engine = Engine(folder.Path());
    const std::wstring missing = folder / L"sub\\Missing.db";
    EXPECT_EQ(engine->OpenDatabase(missing), 1);
    EXPECT_FALSE(FileExists(missing));
    EXPECT_FALSE(engine->database.IsOpen());
    const auto failures = log.WithCode("DB001");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].text, "DB001: " + Formatted(text::kDatabaseMissing, L"Missing.db"));
    EXPECT_EQ(failures[0].level, 1);
}

// With INSTALLDIR set to C:\App, the row [INSTALLDIR]\sub is returned and stored as C:\App\sub. Of
// two rows with the same name the first one inserted is used.
TEST_F(PayloadDatabaseTest, ReadValueIsExpandedAndStoredButTheTableStays)
{
    CreateDatabase(folder / L"Install.db", std::string(kPropertyTable) + Insert("Target", "[INSTALLDIR]\\sub")
                                               + Insert("Twice", "first") + Insert("Twice", "second"));
    auto engine = Engine(folder.Path(), {{L"INSTALLDIR", L"C:\\App"}});
    std::wstring value;
    // No OpenDatabase call comes before this: the read opens the payload's Install.db by itself.
    EXPECT_TRUE(engine->ReadPropertyFromDatabase(L"Target", value));
    EXPECT_EQ(value, L"C:\\App\\sub");
    EXPECT_EQ(engine->properties.GetProperty(L"Target"), L"C:\\App\\sub");
    EXPECT_TRUE(engine->ReadPropertyFromDatabase(L"Twice", value));
    EXPECT_EQ(value, L"first");
    engine->CloseDatabase();
    // Queried from the file, after the engine has closed it, to show that expansion never went
    // back into the row.
    EXPECT_EQ(QueryText(folder / L"Install.db", "SELECT propertyValue FROM Property WHERE propertyName='Target'"),
              "[INSTALLDIR]\\sub");
}

TEST_F(PayloadDatabaseTest, AbsentPropertyIsReportedAtLevelFourAndNothingIsStored)
{
    CreateDatabase(folder / L"Install.db", kPropertyTable);
    auto engine = Engine(folder.Path());
    std::wstring value = L"kept";
    EXPECT_FALSE(engine->ReadPropertyFromDatabase(L"Nothing", value));
    EXPECT_EQ(value, L"kept");
    // LookupProperty tells an absent property from one stored with an empty value, which comparing
    // the text alone could not do.
    std::wstring ignored;
    EXPECT_FALSE(engine->properties.LookupProperty(L"Nothing", ignored));
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back().text, Formatted(text::kPropertyNotFound, L"Nothing"));
    EXPECT_EQ(log.messages.back().level, 4);
}

// A Property table that cannot be read is reported as the failure it is, not
// as a property the payload does not have.
TEST_F(PayloadDatabaseTest, PropertyTableThatCannotBeReadIsAFailureNotAnAbsentProperty)
{
    // The row is present before the damage, so a message that the property was not found would be
    // untrue.
    CreateDatabase(folder / L"Install.db", std::string(kPropertyTable) + Insert("veltoCode", "CODE"));
    CorruptTable(folder / L"Install.db", "Property");
    auto engine = Engine(folder.Path());
    std::wstring code;
    EXPECT_FALSE(engine->GetPayloadCode(code, true));
    const auto failures = log.WithCode("DB003");
    ASSERT_EQ(failures.size(), 1u) << log.Dump();
    EXPECT_EQ(failures[0].level, 1);
    const std::string cannotRead = Formatted(text::kPropertyNotRead, "veltoCode", 11, "");
    // Searching backwards from position 0 tests for a prefix, so the message may go on with
    // further detail.
    EXPECT_EQ(failures[0].text.rfind("DB003: " + cannotRead, 0), 0u) << failures[0].text;
    EXPECT_FALSE(log.Contains(Formatted(text::kPropertyNotFound, L"veltoCode"))) << log.Dump();
}

// Checked first with no current database, which must stay closed, then with one open. The last
// read must give "payload" again, so neither the other file nor its value has taken over.
TEST_F(PayloadDatabaseTest, ReadingFromAPathLeavesTheCurrentDatabaseAsItWas)
{
    CreateDatabase(folder / L"Install.db", std::string(kPropertyTable) + Insert("which", "payload"));
    CreateDatabase(folder / L"other.db", std::string(kPropertyTable) + Insert("which", "other"));
    auto engine = Engine(folder.Path());
    const std::wstring other = folder / L"other.db";
    std::wstring value;
    EXPECT_TRUE(engine->ReadPropertyFromDatabase(L"which", value, &other));
    EXPECT_EQ(value, L"other");
    EXPECT_FALSE(engine->database.IsOpen());

    EXPECT_EQ(engine->OpenPayloadDatabase(), 0);
    EXPECT_TRUE(engine->ReadPropertyFromDatabase(L"which", value, &other));
    EXPECT_TRUE(engine->database.IsOpen());
    EXPECT_TRUE(engine->ReadPropertyFromDatabase(L"which", value));
    EXPECT_EQ(value, L"payload");
}

// Unlike the failure to open a current database, this one has level 3 and names the full path
// together with the property that was wanted.
TEST_F(PayloadDatabaseTest, MissingFileGivenByPathIsReportedWithTheWholePath)
{
    auto engine = Engine(folder.Path());
    const std::wstring missing = folder / L"gone.db";
    std::wstring value;
    EXPECT_FALSE(engine->ReadPropertyFromDatabase(L"INSTALLDIR", value, &missing));
    const auto failures = log.WithCode("DF012");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, 3);
    EXPECT_EQ(failures[0].text, "DF012: " + Formatted(text::kPropertyDatabaseMissing, missing.c_str(), L"INSTALLDIR"));
    EXPECT_FALSE(FileExists(missing));
}

// The code given at construction wins over the property in the map, and even with the look-up
// allowed nothing is logged.
TEST_F(PayloadDatabaseTest, PayloadCodeAlreadyKnownConsultsNothing)
{
    TEVEngineWin engine(&controller, log, L"KNOWN", PropertyMap{{L"veltoCode", L"other"}});
    std::wstring code;
    EXPECT_TRUE(engine.GetPayloadCode(code, true));
    EXPECT_EQ(code, L"KNOWN");
    EXPECT_TRUE(log.messages.empty());
}

// An empty code would name the folder that holds every payload's assets.
TEST_F(PayloadDatabaseTest, EmptyPayloadCodePropertyIsRefusedOnce)
{
    // The database holds a usable code, yet the empty property must not fall through to it; the
    // closed database at the end confirms that.
    CreateDatabase(folder / L"Install.db", std::string(kPropertyTable) + Insert("veltoCode", "FROM-DB"));
    auto engine = Engine(folder.Path(), {{L"veltoCode", L""}});
    std::wstring code = L"x";
    EXPECT_FALSE(engine->GetPayloadCode(code, true));
    // The second call fails again but adds no second message.
    EXPECT_FALSE(engine->GetPayloadCode(code, true));
    EXPECT_EQ(code, L"x");
    EXPECT_EQ(log.CountCode("DW070"), 1) << log.Dump();
    EXPECT_TRUE(log.Contains(Formatted(text::kCodeRefused, "payload code", "", "it is empty"))) << log.Dump();
    EXPECT_FALSE(engine->database.IsOpen());
}

TEST_F(PayloadDatabaseTest, PayloadCodeWithoutLookupOpensNoDatabase)
{
    CreateDatabase(folder / L"Install.db", std::string(kPropertyTable) + Insert("veltoCode", "FROM-DB"));
    auto engine = Engine(folder.Path());
    std::wstring code;
    EXPECT_FALSE(engine->GetPayloadCode(code, false));
    EXPECT_FALSE(engine->database.IsOpen());
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].text, std::string("DW008: ") + text::kPayloadCodeUndefined);

    // The earlier failure is not remembered. Once the look-up is allowed, the same engine finds
    // the code and keeps it both in payloadCode and as a property.
    EXPECT_TRUE(engine->GetPayloadCode(code, true));
    EXPECT_EQ(code, L"FROM-DB");
    EXPECT_EQ(engine->payloadCode, L"FROM-DB");
    EXPECT_EQ(engine->properties.GetProperty(L"veltoCode"), L"FROM-DB");
}

// In an Uninstall the database that would hold the code is itself found by
// the code: the nested look-up answers false silently, the missing file is
// reported once and the code once.
TEST_F(PayloadDatabaseTest, UninstallWithoutAnyCodeReportsOnce)
{
    // Built from a location and given no veltoCode, the engine can turn only to the database for
    // its code.
    auto engine = Engine(folder.Path(), {{L"installMode", L"Uninstall"}});
    std::wstring code;
    EXPECT_FALSE(engine->GetPayloadCode(code, true));
    EXPECT_EQ(log.CountCode("DW008"), 1) << log.Dump();
    EXPECT_EQ(log.CountCode("DB001"), 1) << log.Dump();
    // The total shows that the nested look-up added no message of its own.
    EXPECT_EQ(log.messages.size(), 2u) << log.Dump();
}

// The flag chooses the file: false gives one named after the payload code, true gives the shared
// CommonUninstall.db in the same folder.
TEST_F(PayloadDatabaseTest, UninstallDatabasesLieInTheCommonInstallersFolder)
{
    std::wstring common;
    ASSERT_TRUE(ResolveFolderToken(L"[VeltoCommon]\\Installers\\uninstall", common, true));
    TEVEngineWin engine(&controller, log, L"PDB-TEST-CODE", PropertyMap{});
    std::wstring path;
    EXPECT_TRUE(engine.GetUninstallDatabasePath(path, false));
    EXPECT_EQ(path, common + L"\\PDB-TEST-CODE.db");
    EXPECT_TRUE(engine.GetUninstallDatabasePath(path, true));
    EXPECT_EQ(path, common + L"\\CommonUninstall.db");
    EXPECT_NE(GetFileAttributesW(common.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

    std::wstring made;
    // The code is used as it stands and .db is appended, so a dot inside it is not taken for an
    // extension.
    EXPECT_TRUE(MakeUninstallDatabasePath(L"a.b c", made));
    EXPECT_EQ(made, common + L"\\a.b c.db");
}
