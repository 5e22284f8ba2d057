/*
 * Takes one application through its whole life on the real machine: install, upgrade, uninstall,
 * with the disk, the registry and the uninstall databases inspected after each step. The steps
 * share one test because each starts from the state the one before it left behind. The Start menu
 * folder and the registry key lie outside the fixture's own folder, so the fixture clears them
 * both before and after the test.
 */
#include "common/strings.h"
#include "database/payload_database.h"

#include "host_fixture.h"
#include "support/probe_payload.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>

namespace {

const std::wstring kVersion1 = L"{7E1A0101-NOTES}";
const std::wstring kVersion2 = L"{7E1A0102-NOTES}";
const wchar_t kRegistryKey[] = L"Software\\TEV Examples\\Notes";

// Cuts the last component off ProgramFolder() and goes to its sibling folder: C:\build\bin with
// notes-1 gives C:\build\examples\notes-1\payload. This relies on a path without a trailing
// backslash, as otherwise only that backslash would be cut.
std::wstring ExamplePayload(const std::wstring& name)
{
    const std::wstring bin = ProgramFolder();
    return bin.substr(0, bin.find_last_of(L'\\')) + L"\\examples\\" + name + L"\\payload";
}

// Answers "<absent>" for a failure of any kind, such as a missing key, a value that is not REG_SZ
// or one too long for the buffer, so a failed comparison prints something readable.
std::wstring RegistryValue(const wchar_t* name)
{
    wchar_t data[512];
    // The size is counted in bytes, not characters: 1024 for the 512 wide characters.
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, kRegistryKey, name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return L"<absent>";
    return data;
}

// The notes example, a multi-folder application, upgraded from version 1 to
// version 2 and removed, both versions built by tevpack from manifests.
class NotesExampleTest : public HostFixture {
protected:
    std::wstring installDir;
    std::wstring startMenu;

    void SetUp() override
    {
        HostFixture::SetUp();
        installDir = folder / L"TEV Notes";
        wchar_t programs[MAX_PATH];
        // A failure here skips the test body, but TearDown still runs.
        ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, SHGFP_TYPE_DEFAULT, programs), S_OK);
        startMenu = std::wstring(programs) + L"\\TEV Notes";
        // The explicit std::wstring gives all three elements one type, which the braced list
        // needs.
        for (const std::wstring& each : {kVersion1, kVersion2, std::wstring(L"CommonUninstall")})
            RemoveTraces(each);
        RemoveMachineTraces();
    }
    void TearDown() override
    {
        RemoveMachineTraces();
        HostFixture::TearDown();
    }
    void RemoveMachineTraces()
    {
        // With an error code remove_all does not throw, and a folder that is already gone is no
        // error.
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(startMenu), ignored);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\TEV Examples");
    }
    // Appends the options common to all runs to its own copy of the arguments, which must hold at
    // least the command. An uninstall gets no INSTALLDIR, so it has to find the folder without
    // being told.
    HostResult Tev(std::vector<std::wstring> arguments)
    {
        if (arguments[0] != L"uninstall")
            arguments.push_back(L"INSTALLDIR=" + installDir);
        arguments.push_back(L"--log");
        arguments.push_back(LogPath());
        return Run(arguments);
    }
};

} // namespace

TEST_F(NotesExampleTest, UpgradeFromVersionOneToTwoThenUninstallLeavesNothing)
{
    // A failed install or upgrade ends the test, as the later checks would only repeat that
    // failure.
    const HostResult install = Tev({L"install", ExamplePayload(L"notes-1")});
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    for (const wchar_t* file : {L"bin\\notes.cmd", L"lib\\core.ini", L"lib\\legacy.ini", L"plugins\\spell\\spell.ini"})
        EXPECT_TRUE(FileExists(installDir + L"\\" + file)) << WideToUtf8(file);
    EXPECT_FALSE(FileExists(installDir + L"\\plugins\\spell\\spell.pdb")) << "excluded by its pattern";
    EXPECT_TRUE(FileExists(startMenu + L"\\Manual.txt"));
    EXPECT_EQ(RegistryValue(L"Version"), L"1.0");

    const HostResult upgrade = Tev({L"install", ExamplePayload(L"notes-2"), L"--upgrade", kVersion1});
    ASSERT_EQ(upgrade.exitCode, 0u) << upgrade.out << upgrade.err;
    EXPECT_FALSE(FileExists(installDir + L"\\lib\\legacy.ini")) << "version 1's own file went with it";
    for (const wchar_t* file : {L"bin\\notes.cmd", L"lib\\core.ini", L"plugins\\spell\\spell.ini",
                                L"plugins\\export\\export.ini"})
        EXPECT_TRUE(FileExists(installDir + L"\\" + file)) << WideToUtf8(file);
    EXPECT_TRUE(FileExists(startMenu + L"\\Manual.txt"));
    EXPECT_EQ(RegistryValue(L"Version"), L"2.0");
    EXPECT_EQ(RegistryValue(L"InstallDir"), installDir);
    // The upgrade must exchange the databases: version 1's goes and version 2's takes its place.
    EXPECT_FALSE(FileExists(UninstallDatabase(kVersion1)));
    EXPECT_TRUE(FileExists(UninstallDatabase(kVersion2)));

    // Only an expectation from here on, so that everything left behind is reported even when the
    // exit code is wrong.
    const HostResult uninstall = Tev({L"uninstall", L"--code", kVersion2});
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    EXPECT_FALSE(FileExists(installDir));
    EXPECT_FALSE(FileExists(startMenu));
    HKEY key = nullptr;
    // Opens the parent of the application's key, so an emptied parent left behind fails the test
    // as well.
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\TEV Examples", 0, KEY_READ, &key), ERROR_SUCCESS);
    if (key)
        RegCloseKey(key);
    EXPECT_FALSE(FileExists(UninstallDatabase(kVersion2)));
    EXPECT_FALSE(FileExists(UninstallDatabase(L"CommonUninstall")));
}
