// The library run by the engine itself: an install whose undo rows land in
// the uninstall database made from the shipped template, an uninstall that
// runs them, and a failed install rolled back.

#include "std_library.h"

#include "common/strings.h"
#include "database/payload_database.h"
#include "tev/engine.h"

#include "support/probe_payload.h"
#include "support/test_database.h"

using namespace stdcommands;

namespace {

using Rows = std::vector<std::string>;

// Each command has a table of its own name whose columns after sequenceNum are its arguments in
// order. The CommandLib rows tie that name to the library and to a command number in it.
constexpr char kStdSchema[] = R"sql(
CREATE TABLE CreateDirectory (sequenceNum INTEGER, path TEXT);
CREATE TABLE InstallFile (sequenceNum INTEGER, source TEXT, target TEXT, mode INTEGER);
CREATE TABLE RegistryWrite (sequenceNum INTEGER, root TEXT, key TEXT, name TEXT, type TEXT, value TEXT);
INSERT INTO CommandLib VALUES ('CreateDirectory', 'TEVStdCommands', 1);
INSERT INTO CommandLib VALUES ('InstallFile', 'TEVStdCommands', 2);
INSERT INTO CommandLib VALUES ('RegistryWrite', 'TEVStdCommands', 6);
)sql";

class EngineFlowTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The code identifies the installed product, and the path of the uninstall database is
        // made from it. A unique code and key keep tests from meeting each other's data.
        code = L"TEV-STDCOMMANDS-" + TestUniqueName();
        key = L"Software\\TEVTests\\" + TestUniqueName();
        ASSERT_TRUE(MakeUninstallDatabasePath(code, uninstallDatabase));
        DeleteFileW(uninstallDatabase.c_str());
        // Only the parent folder Program is made here. The install has to create both App and bin,
        // so the uninstall must remove both and still leave Program.
        installDir = folder / L"Program\\App";
        ASSERT_TRUE(CreateDirectoryW((folder / L"Program").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW((folder / L"payload").c_str(), nullptr));
        // The test's own key exists before the install, as Program does.
        HKEY own = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &own, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(own);
    }
    void TearDown() override
    {
        DeleteFileW(uninstallDatabase.c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        // RegDeleteKeyW fails on a key that has subkeys, so the shared parent stays while another
        // test still has its key under it.
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\TEVTests");
    }

    // Creates [INSTALLDIR]\bin, moves the payload's asset there as app.exe,
    // writes the install folder into the registry; `more` adds steps.
    bool Install(const std::string& more = "")
    {
        // Steps 1 to 3 are taken, so statements in `more` number theirs from 4. They come last in
        // the script and can therefore use the tables created before them.
        const std::string steps = std::string(kStdSchema)
            + "INSERT INTO ExecuteSeq VALUES (1, 'CreateDirectory', 0);"
              "INSERT INTO CreateDirectory VALUES (1, '[INSTALLDIR]\\bin');"
              "INSERT INTO ExecuteSeq VALUES (2, 'InstallFile', 0);"
              "INSERT INTO InstallFile VALUES (2, '[TEV_ASSETS2]\\probe.txt', '[INSTALLDIR]\\bin\\app.exe', 1);"
              "INSERT INTO ExecuteSeq VALUES (3, 'RegistryWrite', 0);"
              "INSERT INTO RegistryWrite VALUES (3, 'HKCU', "
            + SqlText(WideToUtf8(key) + "\\App") + ", 'InstallDir', 'REG_SZ', '[INSTALLDIR]');" + more;
        WriteProbePayload(folder / L"payload", steps);
        // veltoCode must be the code SetUp used, or the tests would look for the uninstall
        // database at the wrong path.
        const PropertyMap properties{{L"veltoCode", code}, {L"INSTALLDIR", installDir}};
        return TEVEngineDoPayloadOperation(controller, log, folder / L"payload", properties, {});
    }

    std::wstring InstalledDirectoryValue() const
    {
        wchar_t value[MAX_PATH] = {};
        DWORD size = sizeof(value);
        // A missing key, a missing value and a value that is not REG_SZ all end as "<absent>".
        // That text cannot be mistaken for a folder, because a Windows path may not contain angle
        // brackets.
        if (RegGetValueW(HKEY_CURRENT_USER, (key + L"\\App").c_str(), L"InstallDir", RRF_RT_REG_SZ, nullptr, value,
                         &size)
            != ERROR_SUCCESS)
            return L"<absent>";
        return value;
    }

    bool KeyExists(const std::wstring& path) const
    {
        HKEY opened = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
            return false;
        RegCloseKey(opened);
        return true;
    }

    TempFolder folder;
    RecordingLog log;
    RecordingController controller;
    std::wstring code;
    std::wstring key;
    std::wstring uninstallDatabase;
    std::wstring installDir;
};

TEST_F(EngineFlowTest, UninstallRemovesWhatTheInstallMadeAndNothingElse)
{
    ASSERT_TRUE(Install()) << log.Dump();
    EXPECT_EQ(ReadFileBytes(installDir + L"\\bin\\app.exe"), "probe");
    EXPECT_EQ(InstalledDirectoryValue(), installDir);

    const std::string app = WideToUtf8(installDir);
    const std::string keyText = WideToUtf8(key);
    // Three steps give five undo rows in the reverse order of the install. The registry step made
    // a value and a key, and the folder step made App and bin. The inner folder comes before the
    // outer one, since a folder must be empty before it can go.
    EXPECT_EQ(QueryRows(uninstallDatabase, "SELECT sequenceNum, command FROM ExecuteSeq ORDER BY sequenceNum"),
              (Rows{"1|RegistryDeleteV2", "2|RegistryDeleteV2", "3|DeleteFile", "4|DeleteDirectory",
                    "5|DeleteDirectory"}));
    // The first row names the value InstallDir; the second has an empty name and stands for the
    // key App itself.
    EXPECT_EQ(QueryRows(uninstallDatabase, "SELECT * FROM RegistryDeleteV2 ORDER BY sequenceNum"),
              (Rows{"1|HKCU|" + keyText + "\\App|InstallDir|4", "2|HKCU|" + keyText + "\\App||4"}));
    EXPECT_EQ(QueryRows(uninstallDatabase, "SELECT * FROM DeleteFile"), (Rows{"3|" + app + "\\bin\\app.exe"}));
    EXPECT_EQ(QueryRows(uninstallDatabase, "SELECT * FROM DeleteDirectory ORDER BY sequenceNum"),
              (Rows{"4|" + app + "\\bin|4", "5|" + app + "|4"}));

    ASSERT_TRUE(TEVEngineDoPayloadOperation2(controller, log, code, {})) << log.Dump();
    EXPECT_FALSE(FileExists(installDir));
    // Program and the test's own key were there before the install, so they have to outlive the
    // uninstall.
    EXPECT_TRUE(FileExists(folder / L"Program"));
    EXPECT_FALSE(KeyExists(key + L"\\App"));
    EXPECT_TRUE(KeyExists(key));
    EXPECT_FALSE(FileExists(uninstallDatabase));
}

// A file whose name looks like a token: its undo row names it as
// installed, and the uninstall removes it, not the file that the token's
// value would name.
TEST_F(EngineFlowTest, UninstallTakesTheUndoRowsAsTheyWereWritten)
{
    // The file name reaches the library from the folder's contents and not from a step's column,
    // so the install does not expand it. The undo row then holds a literal [veltoCode].ini.
    const std::wstring source = folder / L"source";
    ASSERT_TRUE(CreateDirectoryW(source.c_str(), nullptr));
    WriteTextFile(source + L"\\[veltoCode].ini", "installed");
    ASSERT_TRUE(Install("CREATE TABLE InstallFolder (sequenceNum INTEGER, source TEXT, target TEXT, mode INTEGER);"
                        "INSERT INTO CommandLib VALUES ('InstallFolder', 'TEVStdCommands', 3);"
                        "INSERT INTO ExecuteSeq VALUES (4, 'InstallFolder', 0);"
                        "INSERT INTO InstallFolder VALUES (4, "
                        + SqlText(WideToUtf8(source)) + ", '[INSTALLDIR]\\bin', 0);"))
        << log.Dump();
    const std::wstring installed = installDir + L"\\bin\\[veltoCode].ini";
    ASSERT_EQ(ReadFileBytes(installed), "installed");
    // This is the name the undo row would point to if the uninstall expanded it. The file is
    // written after the install and belongs to no step.
    const std::wstring users = installDir + L"\\bin\\" + code + L".ini";
    WriteTextFile(users, "the user's");

    ASSERT_TRUE(TEVEngineDoPayloadOperation2(controller, log, code, {})) << log.Dump();
    EXPECT_FALSE(FileExists(installed));
    EXPECT_EQ(ReadFileBytes(users), "the user's");
    // The remaining undo rows still run, even though the user's file keeps the bin folder from
    // being empty.
    EXPECT_FALSE(FileExists(installDir + L"\\bin\\app.exe"));
    EXPECT_FALSE(KeyExists(key + L"\\App"));
}

TEST_F(EngineFlowTest, AFailedInstallPutsBackWhatWasThere)
{
    // App, bin and app.exe exist beforehand, so step 2 replaces a file and the rollback has old
    // content to bring back.
    ASSERT_TRUE(CreateDirectoryW(installDir.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((installDir + L"\\bin").c_str(), nullptr));
    WriteTextFile(installDir + L"\\bin\\app.exe", "the old app");
    WriteTextFile(installDir + L"\\user.cfg", "kept");
    const Rows before = TreeOf(folder / L"Program");

    // Step 4 names an asset that the payload does not hold. It fails after the folder, file and
    // registry steps have run, so there is work to roll back.
    EXPECT_FALSE(Install("INSERT INTO ExecuteSeq VALUES (4, 'InstallFile', 0);"
                         "INSERT INTO InstallFile VALUES (4, '[TEV_ASSETS2]\\missing.txt', '[INSTALLDIR]\\x', 0);"));
    EXPECT_EQ(log.CountCode("DF102"), 1) << log.Dump();
    // The comparison covers the whole tree below Program, so a leftover file would show as well as
    // a lost one.
    EXPECT_EQ(TreeOf(folder / L"Program"), before);
    EXPECT_EQ(InstalledDirectoryValue(), L"<absent>");
    EXPECT_FALSE(KeyExists(key + L"\\App"));
    EXPECT_TRUE(KeyExists(key));
    EXPECT_FALSE(FileExists(uninstallDatabase));
}

} // namespace
