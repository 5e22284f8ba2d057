/*
 * Tests how the engine settles INSTALLDIR and the payload code, and how the operation ends when
 * either is unusable. The first tests call EnsureInstallDir on an engine directly, with small
 * databases standing for the payload's Install.db and for the uninstall database of a code. The
 * later ones go through the exported functions with a probe payload, and check the log codes and
 * what the controller was told. The last asks whether a payload is installed, with and without its
 * uninstall database in place.
 */
#include "common/strings.h"
#include "database/payload_database.h"
#include "engine/tev_engine.h"
#include "logging/messages.h"
#include "tev/engine.h"

#include "support/formatted.h"
#include "support/probe_payload.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

// Tests append their INSERT statements to this text, so an empty addition gives a valid table with
// no rows, which is a different case from a missing database.
const char kPropertyTable[] = "CREATE TABLE Property (propertyName TEXT PRIMARY KEY, propertyValue TEXT);";

// An uninstall database at the real place for a code of this test's own,
// removed afterwards.
class UninstallDatabaseFile {
public:
    // Deletes whatever an aborted run left before creating the database; otherwise CREATE TABLE
    // would meet the old table and old rows could decide the result. The path check is an EXPECT
    // because googletest's ASSERT macros return from the function, which a constructor does not
    // allow.
    UninstallDatabaseFile(const std::wstring& code, const std::string& sql)
    {
        EXPECT_TRUE(MakeUninstallDatabasePath(code, path));
        DeleteFileW(path.c_str());
        CreateDatabase(path, std::string(kPropertyTable) + sql);
    }
    // Declare this object before the engine that reads the file: locals are destroyed in reverse
    // order, so the engine is gone before the file is deleted. Windows does not delete a file that
    // is held open without delete sharing.
    ~UninstallDatabaseFile() { DeleteFileW(path.c_str()); }

    std::wstring path;
};

// One source of INSTALLDIR per field: the host's properties, Install.db and the uninstall
// database. `name` also becomes part of the payload code, so it must be unique for each row to
// have an uninstall database of its own.
struct InstallDirCase {
    const char* name;
    PropertyMap properties;
    const char* installDatabase;    // Property rows of Install.db
    const char* uninstallDatabase;  // Property rows of the payload code's uninstall database
    bool answer;
    const wchar_t* expected;        // null: absent
};

class EnsureInstallDirTest : public testing::TestWithParam<InstallDirCase> {};

// insert() leaves existing keys alone, so on a clash the value in `properties` wins over the one
// in `more`.
PropertyMap Merge(PropertyMap properties, const PropertyMap& more)
{
    properties.insert(more.begin(), more.end());
    return properties;
}

} // namespace

TEST_P(EnsureInstallDirTest, SettlesInstallDir)
{
    const InstallDirCase& c = GetParam();
    TempFolder folder;
    RecordingLog log;
    RecordingController controller;
    // For example "TEV-INSTALLDIR-InstallNowhere". The same code names the uninstall database and
    // is given to the engine as "veltoCode", which is how the engine finds that file.
    const std::wstring code = L"TEV-INSTALLDIR-" + Utf8ToWide(c.name);
    CreateDatabase(folder / L"Install.db", std::string(kPropertyTable) + c.installDatabase);
    UninstallDatabaseFile uninstall(code, c.uninstallDatabase);

    TEVEngineWin engine(&controller, log, folder.Path(), Merge(c.properties, {{L"veltoCode", code}}), {});
    EXPECT_EQ(engine.EnsureInstallDir(), c.answer) << log.Dump();
    std::wstring value;
    // LookupProperty tells an absent property from an empty one, so a failed search must leave no
    // INSTALLDIR behind at all.
    EXPECT_EQ(engine.properties.LookupProperty(L"INSTALLDIR", value), c.expected != nullptr);
    if (c.expected != nullptr) {
        EXPECT_EQ(value, c.expected);
    }
    EXPECT_EQ(log.CountCode("DS005"), c.answer ? 0 : 1);
}

// An install prefers the host's value to Install.db, a reinstall prefers the uninstall database,
// and INSTALLDIR_Changed turns that back in favour of the host. Forward slashes show which path a
// value took: 'C:/Apps/Tool' from a database becomes C:\Apps\Tool, and the host's C:/Host is
// converted too in InstallHostWins and ReinstallChangedTakesTheHosts. In the fallback row no
// database has a value, and C:/Host stays exactly as given.
INSTANTIATE_TEST_SUITE_P(Cases, EnsureInstallDirTest, testing::Values(
    InstallDirCase{"InstallHostWins", {{L"INSTALLDIR", L"C:/Host"}},
        "INSERT INTO Property VALUES ('INSTALLDIR', 'C:/Apps/Tool');", "", true, L"C:\\Host"},
    InstallDirCase{"InstallFromInstallDb", {},
        "INSERT INTO Property VALUES ('INSTALLDIR', 'C:/Apps/Tool');", "", true, L"C:\\Apps\\Tool"},
    InstallDirCase{"InstallNowhere", {}, "", "", false, nullptr},
    InstallDirCase{"ReinstallUninstallDbWins", {{L"installMode", L"Reinstall"}, {L"INSTALLDIR", L"C:\\Host"}},
        "INSERT INTO Property VALUES ('INSTALLDIR', 'C:\\FromInstall');",
        "INSERT INTO Property VALUES ('INSTALLDIR', 'C:/Apps/Tool');", true, L"C:\\Apps\\Tool"},
    InstallDirCase{"ReinstallChangedTakesTheHosts",
        {{L"installMode", L"Reinstall"}, {L"INSTALLDIR", L"C:/Host"}, {L"INSTALLDIR_Changed", L"1"}},
        "", "INSERT INTO Property VALUES ('INSTALLDIR', 'C:/Apps/Tool');", true, L"C:\\Host"},
    InstallDirCase{"ReinstallFallsBackToTheHostsUnchanged", {{L"installMode", L"Reinstall"}, {L"INSTALLDIR", L"C:/Host"}},
        "", "", true, L"C:/Host"}),
    [](const testing::TestParamInfo<InstallDirCase>& info) { return std::string(info.param.name); });

// The constructor that takes a code instead of a folder makes these engines uninstalls. In the
// first block the database's value replaces the host's C:\Host and gets backslashes; in the second
// the table has no rows, so the host's C:/Host is kept with its slash.
TEST(EnsureInstallDir, UninstallReadsTheUninstallDatabaseThenTheHostsValue)
{
    RecordingLog log;
    RecordingController controller;
    {
        UninstallDatabaseFile uninstall(L"TEV-INSTALLDIR-UNINSTALL-1",
                                        "INSERT INTO Property VALUES ('INSTALLDIR', 'C:/Apps/Tool');");
        TEVEngineWin engine(&controller, log, L"TEV-INSTALLDIR-UNINSTALL-1", PropertyMap{{L"INSTALLDIR", L"C:\\Host"}});
        EXPECT_TRUE(engine.EnsureInstallDir());
        EXPECT_EQ(engine.properties.GetProperty(L"INSTALLDIR"), L"C:\\Apps\\Tool");
    }
    {
        UninstallDatabaseFile uninstall(L"TEV-INSTALLDIR-UNINSTALL-2", "");
        TEVEngineWin engine(&controller, log, L"TEV-INSTALLDIR-UNINSTALL-2", PropertyMap{{L"INSTALLDIR", L"C:/Host"}});
        EXPECT_TRUE(engine.EnsureInstallDir());
        EXPECT_EQ(engine.properties.GetProperty(L"INSTALLDIR"), L"C:/Host");
    }
    // The log is shared by both blocks, so this covers the fallback as well: using the host's
    // value is not reported as a missing directory.
    EXPECT_EQ(log.CountCode("DS005"), 0);
}

TEST(EnsureInstallDir, MissingEverywhereIsReported)
{
    TempFolder folder;
    RecordingLog log;
    RecordingController controller;
    // The database exists and has its table, so the failure comes from the missing row and not
    // from a missing file.
    CreateDatabase(folder / L"Install.db", kPropertyTable);
    TEVEngineWin engine(&controller, log, folder.Path(), PropertyMap{}, {});
    EXPECT_FALSE(engine.EnsureInstallDir());
    const auto failures = log.WithCode("DS005");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].text, std::string("DS005: ") + text::kInstallDirRequired);
    EXPECT_EQ(failures[0].level, 2);
}

// Every path of the operation hangs below INSTALLDIR: an empty or relative
// value, or one in the device form that has no volume root, is refused by
// name before anything uses it, and the operation ends as a failure the
// host hears of. The asset extracted beside INSTALLDIR is the first to need
// its volume.
TEST(PayloadOperation, EmptyOrRelativeInstallDirFailsNamingThePropertyAndWhatIsWrong)
{
    // `message` is the expected start of the report. The last row expects \\.\C:\Tool for
    // //./C:/Tool: the slashes are converted before the device form is recognised and reported.
    const struct {
        std::wstring value;
        std::string message;
    } cases[] = {
        {L"", std::string("DS005: ") + text::kInstallDirEmpty},
        {L"relative\\dir", "DS005: " + Formatted(text::kInstallDirNotAbsolute, L"relative\\dir")},
        {L"\\rooted", "DS005: " + Formatted(text::kInstallDirNotAbsolute, L"\\rooted")},
        {L"C:drive-relative", "DS005: " + Formatted(text::kInstallDirNotAbsolute, L"C:drive-relative")},
        {L"\\\\?\\C:\\Tool", "DS005: " + Formatted(text::kInstallDirDeviceForm, L"\\\\?\\C:\\Tool")},
        {L"//./C:/Tool", "DS005: " + Formatted(text::kInstallDirDeviceForm, L"\\\\.\\C:\\Tool")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TempFolder folder;
        RecordingLog log;
        RecordingController controller;
        WriteProbePayload(folder.Path(), "UPDATE Assets SET flags = 1;" + ProbeStep(1, "A", {}));
        // The journal outlives a pass of this loop, so entries left from earlier would be counted
        // against the check at the end that no step was performed.
        Journal().clear();
        EXPECT_FALSE(TEVEngineDoPayloadOperation(controller, log, folder.Path(),
                                                 {{L"INSTALLDIR", c.value}, {L"veltoCode", L"TEV-RELATIVE-DIR"}}, {}));
        const auto failures = log.WithCode("DS005");
        ASSERT_EQ(failures.size(), 1u) << log.Dump();
        // rfind with position 0 matches at the start or not at all, so this is a prefix test and
        // the report may say more after the message.
        EXPECT_EQ(failures[0].text.rfind(c.message, 0), 0u) << failures[0].text;
        // A refused value is an ordinary failure, which is why the host still gets
        // OperationFinished below. An exception would end the operation without it.
        EXPECT_EQ(log.CountCode("DW013"), 0) << log.Dump();
        EXPECT_EQ(controller.finished, 1);
        EXPECT_FALSE(controller.finishedResult);
        EXPECT_TRUE(JournalEntries("perform").empty());
    }
}

// INSTALLDIR is given, so the one thing lacking is the code. The host hears of a finished, failed
// operation, unlike in the next test, where reading the code raises an exception.
TEST(PayloadOperation, UnknownPayloadCodeRunsNothingAndRollsBack)
{
    TempFolder folder;
    RecordingLog log;
    RecordingController controller;
    WriteProbePayload(folder.Path(), "");
    EXPECT_FALSE(TEVEngineDoPayloadOperation(controller, log, folder.Path(), {{L"INSTALLDIR", L"C:\\x"}}, {}));
    EXPECT_EQ(log.CountCode("DW008"), 1) << log.Dump();
    EXPECT_EQ(controller.finished, 1);
    EXPECT_FALSE(controller.finishedResult);
}

// The code's value names an undeterminable folder: the expansion raises,
// and the operation ends with one DW013 and no OperationFinished.
TEST(PayloadOperation, RuntimeErrorWhileReadingThePayloadCodeEndsTheOperation)
{
    TempFolder folder;
    RecordingLog log;
    RecordingController controller;
    // The code refers to the property in brackets, whose value is the error marker the host passes
    // below. Expanding it therefore throws, and the message names the token "Unresolved".
    WriteProbePayload(folder.Path(), "INSERT INTO Property VALUES ('veltoCode', '[Unresolved]-1');");
    EXPECT_FALSE(TEVEngineDoPayloadOperation(controller, log, folder.Path(),
                                             {{L"Unresolved", L"<<ERROR>>"}, {L"INSTALLDIR", L"C:\\x"}}, {}));
    const auto failures = log.WithCode("DW013");
    ASSERT_EQ(failures.size(), 1u) << log.Dump();
    const std::string thrown = text::kNoFolderForTokenPrefix + std::string("Unresolved");
    EXPECT_EQ(failures[0].text, "DW013: " + Formatted(text::kOperationFailed, thrown.c_str()));
    EXPECT_EQ(controller.started, 1);
    EXPECT_EQ(controller.finished, 0);
}

// The host asks before it runs an operation; the answer is the uninstall
// database of the code, and the code of a payload location is the one an
// install would read.
TEST(PayloadInstalled, AnswersWhetherTheCodesUninstallDatabaseExists)
{
    TempFolder folder;
    RecordingLog log;
    const std::wstring code = L"TEV-INSTALLED-QUERY";
    CreateDatabase(folder / L"Install.db", std::string(kPropertyTable)
                                               + "INSERT INTO Property VALUES ('veltoCode', 'TEV-INSTALLED-QUERY');");
    // The last argument works in both directions: with a location it receives the code that was
    // found, and with an empty location it supplies the code to ask about.
    std::wstring byLocation;
    std::wstring byCode = code;
    EXPECT_FALSE(TEVEngineIsPayloadInstalled(log, folder.Path(), PropertyMap{}, byLocation));
    EXPECT_EQ(byLocation, code);
    EXPECT_FALSE(TEVEngineIsPayloadInstalled(log, L"", PropertyMap{}, byCode));
    {
        UninstallDatabaseFile installed(code, "");
        // Cleared so that the check below proves this call wrote the code, and not the earlier
        // one. The Uninstall mode passed here does not keep the code from being read from the
        // location.
        byLocation.clear();
        EXPECT_TRUE(TEVEngineIsPayloadInstalled(log, folder.Path(), PropertyMap{{L"installMode", L"Uninstall"}},
                                                byLocation));
        EXPECT_EQ(byLocation, code);
        EXPECT_TRUE(TEVEngineIsPayloadInstalled(log, L"", PropertyMap{}, byCode));
        // The host's "veltoCode" comes first, as in an install from the cache.
        TempFolder withoutDatabase;
        // This folder has no Install.db, so the property is the only source the code can come
        // from.
        std::wstring fromProperty;
        EXPECT_TRUE(TEVEngineIsPayloadInstalled(log, withoutDatabase.Path(), PropertyMap{{L"veltoCode", code}},
                                                fromProperty));
        EXPECT_EQ(fromProperty, code);
    }
    // With neither a database nor a property there is no code to ask about: the answer is false
    // and the output stays empty.
    std::wstring none;
    TempFolder empty;
    EXPECT_FALSE(TEVEngineIsPayloadInstalled(log, empty.Path(), PropertyMap{}, none));
    EXPECT_TRUE(none.empty());
}
