/*
 * Installs version 1 of the notes example, upgrades it to version 2 and uninstalls that, checking
 * files, the shortcut folder, registry values and uninstall databases after each step. The three
 * steps form one chain on the same machine state, so each relies on the one before. The whole
 * chain runs twice, with and without --upgrade on the command line, and both runs must meet the
 * same checks.
 */
#include "common/strings.h"
#include "database/payload_database.h"

#include "example_fixture.h"
#include "support/probe_payload.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>

namespace {

const std::wstring kVersion1 = L"{7E1A0101-NOTES}";
const std::wstring kVersion2 = L"{7E1A0102-NOTES}";
const wchar_t kRegistryKey[] = L"Software\\TEV Examples\\Notes";

std::wstring RegistryValue(const wchar_t* name)
{
    return UserRegistryValue(kRegistryKey, name);
}

// The notes example, a multi-folder application, upgraded from version 1 to
// version 2 and removed, both versions built by tevpack from manifests.
class NotesExampleTest : public ExampleFixture {
protected:
    void SetUp() override
    {
        ExampleFixture::SetUp();
        Prepare(L"TEV Notes", {kVersion1, kVersion2});
    }
};

} // namespace

// Version 2 names version 1 among the payloads it replaces: its install
// upgrades version 1 whether or not the command line says so.
class NotesUpgradeTest : public NotesExampleTest, public testing::WithParamInterface<bool> {};

TEST_P(NotesUpgradeTest, UpgradeFromVersionOneToTwoThenUninstallLeavesNothing)
{
    const bool explicitly = GetParam();
    const HostResult install = Tev({L"install", ExamplePayload(L"notes-1")});
    // Stops the test here on failure, since an upgrade without version 1 in place would prove
    // nothing.
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    for (const wchar_t* file : {L"bin\\notes.cmd", L"lib\\core.ini", L"lib\\legacy.ini", L"plugins\\spell\\spell.ini"})
        EXPECT_TRUE(FileExists(installDir + L"\\" + file)) << WideToUtf8(file);
    EXPECT_FALSE(FileExists(installDir + L"\\plugins\\spell\\spell.pdb")) << "excluded by its pattern";
    EXPECT_TRUE(FileExists(startMenu + L"\\Manual.txt"));
    EXPECT_EQ(RegistryValue(L"Version"), L"1.0");

    const HostResult upgrade = explicitly ? Tev({L"install", ExamplePayload(L"notes-2"), L"--upgrade", kVersion1})
                                          : Tev({L"install", ExamplePayload(L"notes-2")});
    ASSERT_EQ(upgrade.exitCode, 0u) << upgrade.out << upgrade.err;
    // Version 1 put this file there and version 2 is not expected to have it, so its absence shows
    // that the upgrade removes old files as well as writing new ones.
    EXPECT_FALSE(FileExists(installDir + L"\\lib\\legacy.ini")) << "version 1's own file went with it";
    for (const wchar_t* file : {L"bin\\notes.cmd", L"lib\\core.ini", L"plugins\\spell\\spell.ini",
                                L"plugins\\export\\export.ini"})
        EXPECT_TRUE(FileExists(installDir + L"\\" + file)) << WideToUtf8(file);
    EXPECT_TRUE(FileExists(startMenu + L"\\Manual.txt"));
    EXPECT_EQ(RegistryValue(L"Version"), L"2.0");
    EXPECT_EQ(RegistryValue(L"InstallDir"), installDir);
    EXPECT_FALSE(FileExists(UninstallDatabase(kVersion1)));
    EXPECT_TRUE(FileExists(UninstallDatabase(kVersion2)));

    const HostResult uninstall = Tev({L"uninstall", L"--code", kVersion2});
    // Does not stop the test, so a failed uninstall still shows what it left behind.
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    EXPECT_FALSE(FileExists(installDir));
    EXPECT_FALSE(FileExists(startMenu));
    HKEY key = nullptr;
    // Opens the parent of kRegistryKey, so an emptied parent key left behind fails too.
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\TEV Examples", 0, KEY_READ, &key), ERROR_SUCCESS);
    if (key)
        RegCloseKey(key);
    EXPECT_FALSE(FileExists(UninstallDatabase(kVersion2)));
    // Deletions that an uninstall could not carry out are handed on to this database; without it,
    // none is waiting.
    EXPECT_FALSE(FileExists(UninstallDatabase(L"CommonUninstall")));
}

INSTANTIATE_TEST_SUITE_P(Asked, NotesUpgradeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             // The suffix must be unique and alphanumeric, as in
                             // Asked/NotesUpgradeTest with /ByItself for false.
                             return std::string(info.param ? "WithUpgradeOnTheCommandLine" : "ByItself");
                         });
