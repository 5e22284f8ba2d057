#include "common/strings.h"
#include "database/payload_database.h"
#include "filesystem/restart_operations.h"

#include "example_fixture.h"
#include "support/probe_payload.h"
#include "support/shortcut_reader.h"
#include "support/test_database.h"
#include "support/under_wine.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const std::wstring kVersion1 = L"{7E1A0001-HELLO}";
const std::wstring kVersion2 = L"{7E1A0002-HELLO}";
const wchar_t kRegistryKey[] = L"Software\\TEV Examples\\Hello";
const wchar_t kMachineEnvironment[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
// Ends in a backslash because the payload code is appended as the name of the subkey.
const std::wstring kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The machine's PATH, its type and text.
std::pair<DWORD, std::wstring> MachinePath()
{
    wchar_t data[8192] = {};
    // The size leaves out the last, zeroed character, so the text is terminated, and a value that
    // is absent reads as empty text.
    DWORD type = REG_NONE, size = sizeof data - sizeof(wchar_t);
    // RRF_NOEXPAND keeps references such as %SystemRoot% as they are stored; RemoveMachineTraces
    // writes this text back, and expanded text would replace them for good.
    RegGetValueW(HKEY_LOCAL_MACHINE, kMachineEnvironment, L"PATH", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                 &type, data, &size);
    return {type, data};
}

int CountElements(const std::wstring& list, const std::wstring& element)
{
    int count = 0;
    std::wstringstream elements(list);
    // Whole elements are compared, without regard to case: in "C:\a;C:\a\bin" the element C:\a
    // counts once, where a search for the text would find it twice.
    for (std::wstring each; std::getline(elements, each, L';');)
        count += CompareStringOrdinal(each.c_str(), -1, element.c_str(), -1, TRUE) == CSTR_EQUAL ? 1 : 0;
    return count;
}

std::wstring MachineValue(const std::wstring& key, const wchar_t* name)
{
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return L"<absent>";
    return data;
}

std::string ReadFile(const std::wstring& path)
{
    // Binary mode keeps \r\n as it stands, which the byte-for-byte checks need. A file that can't
    // be opened gives an empty string.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The registry value, or "<absent>".
std::wstring RegistryValue(const wchar_t* name)
{
    return UserRegistryValue(kRegistryKey, name);
}

bool RegistryKeyExists(const wchar_t* key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

class HelloExampleTest : public ExampleFixture {
protected:
    void SetUp() override
    {
        ExampleFixture::SetUp();
        Prepare(L"Hello TEV", {kVersion1, kVersion2});
    }

    void RemoveMachineTraces() override
    {
        ExampleFixture::RemoveMachineTraces();
        for (const std::wstring& code : {kVersion1, kVersion2})
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kUninstallKey + code).c_str());
        // A run that broke off may have left the bin folder on the PATH.
        auto [type, path] = MachinePath();
        const std::wstring bin = L";" + installDir + L"\\bin";
        if (type != REG_NONE && path.size() >= bin.size() && path.compare(path.size() - bin.size(), bin.size(), bin) == 0) {
            path.resize(path.size() - bin.size());
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, kMachineEnvironment, L"PATH", type, path.c_str(),
                            static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
        }
    }

    // Holds for a run without INSTALL_EXTRAS=1, since it expects the extra file to be missing. The
    // install, repair and upgrade tests share it.
    void ExpectInstalled(const std::string& version, const std::wstring& code)
    {
        EXPECT_NE(ReadFile(installDir + L"\\hello.cmd").find("echo Hello from TEV, version " + version + ".\r\n"),
                  std::string::npos);
        EXPECT_EQ(ReadFile(installDir + L"\\bin\\greeting.txt"), "Hello, world.\r\n");
        EXPECT_TRUE(FileExists(installDir + L"\\lib\\data\\values.ini"));
        EXPECT_NE(ReadFile(installDir + L"\\docs\\readme.txt").find("Hello TEV"), std::string::npos)
            << "the protected asset was decrypted";
        EXPECT_TRUE(FileExists(startMenu + L"\\Read me.txt"));
        EXPECT_EQ(RegistryValue(L"InstallDir"), installDir);
        EXPECT_EQ(RegistryValue(L"Version"), Utf8ToWide(version));
        EXPECT_FALSE(FileExists(installDir + L"\\extras-license.txt")) << "the conditional step did not run";

        Shortcut shortcut;
        ASSERT_TRUE(ReadShortcut(startMenu + L"\\Hello TEV.lnk", shortcut));
        EXPECT_EQ(shortcut.target, installDir + L"\\hello.cmd");
        EXPECT_EQ(shortcut.folder, installDir);
        // As plain REG_SZ, PATH would no longer have its %...% references expanded.
        EXPECT_EQ(MachinePath().first, static_cast<DWORD>(REG_EXPAND_SZ));
        // A count, not a search: a repair or upgrade that adds the folder again would give 2.
        EXPECT_EQ(CountElements(MachinePath().second, installDir + L"\\bin"), 1);
        const std::wstring entry = kUninstallKey + code;
        EXPECT_EQ(MachineValue(entry, L"DisplayName"), L"Hello TEV");
        EXPECT_EQ(MachineValue(entry, L"DisplayVersion"), Utf8ToWide(version));
        EXPECT_EQ(MachineValue(entry, L"InstallLocation"), installDir);
        EXPECT_NE(MachineValue(entry, L"UninstallString").find(L"\" uninstall --code " + code), std::wstring::npos);
        const std::vector<std::string> log = LogLines();
        const std::string selfTest = "Self-test of Hello TEV " + version + ": ok";
        EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                [&](const std::string& line) { return line.find(selfTest) != std::string::npos; }))
            << "the self-test's output is not in the log";
    }

    // payloadCode picks the uninstall database to look for; the entries of both versions are
    // checked, whichever was removed.
    void ExpectNothingLeft(const std::wstring& payloadCode)
    {
        EXPECT_FALSE(FileExists(installDir));
        EXPECT_FALSE(FileExists(startMenu));
        EXPECT_FALSE(RegistryKeyExists(L"Software\\TEV Examples"));
        EXPECT_FALSE(FileExists(UninstallDatabase(payloadCode)));
        EXPECT_EQ(CountElements(MachinePath().second, installDir + L"\\bin"), 0);
        EXPECT_EQ(MachinePath().first, static_cast<DWORD>(REG_EXPAND_SZ));
        for (const std::wstring& code : {kVersion1, kVersion2})
            EXPECT_EQ(MachineValue(kUninstallKey + code, L"DisplayName"), L"<absent>");
    }
};

} // namespace

TEST_F(HelloExampleTest, InstallThenUninstallByCodeLeavesNothing)
{
    const HostResult install = Tev({L"install", ExamplePayload(L"hello")});
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    ExpectInstalled("1.0", kVersion1);
    EXPECT_TRUE(FileExists(UninstallDatabase(kVersion1)));

    const HostResult uninstall = Tev({L"uninstall", L"--code", kVersion1});
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    ExpectNothingLeft(kVersion1);
}

TEST_F(HelloExampleTest, ConditionalStepRunsWhenAskedFor)
{
    ASSERT_EQ(Tev({L"install", ExamplePayload(L"hello"), L"INSTALL_EXTRAS=1"}).exitCode, 0u);
    EXPECT_EQ(ReadFile(installDir + L"\\extras-license.txt"), ReadFile(installDir + L"\\docs\\license.txt"));
    ASSERT_EQ(Tev({L"uninstall", L"--code", kVersion1}).exitCode, 0u);
    ExpectNothingLeft(kVersion1);
}

TEST_F(HelloExampleTest, ReinstallRepairsAndUninstallByFolderRemovesIt)
{
    ASSERT_EQ(Tev({L"install", ExamplePayload(L"hello")}).exitCode, 0u);
    // Gives the repair something to do; ExpectInstalled then needs the file back with its full
    // text.
    ASSERT_TRUE(DeleteFileW((installDir + L"\\bin\\greeting.txt").c_str()));
    const HostResult repair = Tev({L"reinstall", ExamplePayload(L"hello")});
    ASSERT_EQ(repair.exitCode, 0u) << repair.out << repair.err;
    ExpectInstalled("1.0", kVersion1);

    // An uninstall started with a folder runs the Uninstall.db in it.
    const std::wstring installed = folder / L"installed";
    CreateDirectoryW(installed.c_str(), nullptr);
    // The copy is what the host runs and has to delete at the end. TRUE makes the copy fail if the
    // file exists already.
    ASSERT_TRUE(CopyFileW(UninstallDatabase(kVersion1).c_str(), (installed + L"\\Uninstall.db").c_str(), TRUE));
    const HostResult uninstall = Tev({L"uninstall", installed, L"veltoCode=" + kVersion1});
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    EXPECT_FALSE(FileExists(installDir));
    EXPECT_FALSE(FileExists(installed + L"\\Uninstall.db"));
}

TEST_F(HelloExampleTest, UpgradeReplacesVersionOneWithVersionTwo)
{
    ASSERT_EQ(Tev({L"install", ExamplePayload(L"hello")}).exitCode, 0u);
    const HostResult upgrade = Tev({L"install", ExamplePayload(L"hello-2"), L"--upgrade", kVersion1});
    ASSERT_EQ(upgrade.exitCode, 0u) << upgrade.out << upgrade.err;
    // Both versions use the same folder, so removing version 1 must not take the files, shortcut
    // or PATH element that version 2 needs.
    ExpectInstalled("2.0", kVersion2);
    EXPECT_FALSE(FileExists(UninstallDatabase(kVersion1)));
    EXPECT_TRUE(FileExists(UninstallDatabase(kVersion2)));

    ASSERT_EQ(Tev({L"uninstall", L"--code", kVersion2}).exitCode, 0u);
    ExpectNothingLeft(kVersion2);
}

// The self-test runs hello.cmd through cmd.exe with the install folder as
// its argument: whatever cmd would read in the folder's name, the script
// gets the folder, and nothing else runs.
struct FolderCase {
    const char* name;
    const wchar_t* folder;
    bool percent = false;
};

class HelloFolderTest : public HelloExampleTest, public testing::WithParamInterface<FolderCase> {};

TEST_P(HelloFolderTest, SelfTestGetsTheFolderAndRunsNothingElse)
{
    const FolderCase& c = GetParam();
    if (c.percent && UnderWine())
        GTEST_SKIP() << "Wine's cmd expands % by other rules than Windows' cmd";
    installDir = folder / c.folder;
    const HostResult install = Tev({L"install", ExamplePayload(L"hello")});
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    const std::vector<std::string> log = LogLines();
    const std::string argument = "Installed in \"" + WideToUtf8(installDir) + "\"";
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [&](const std::string& line) { return line.find(argument) != std::string::npos; }))
        << "the script did not get the folder";
    for (const std::string& line : log)
        EXPECT_EQ(line.find("hello.cmd: INJECTED"), std::string::npos) << line;
    const HostResult uninstall = Tev({L"uninstall", L"--code", kVersion1});
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    ExpectNothingLeft(kVersion1);
}

INSTANTIATE_TEST_SUITE_P(Names, HelloFolderTest, testing::Values(
    FolderCase{"Ampersand", L"R&D"},
    FolderCase{"AnotherCommand", L"x&echo INJECTED&y"},
    FolderCase{"Caret", L"up^"},
    FolderCase{"Bangs", L"!x!"},
    FolderCase{"Parentheses", L"Tools (x86)"},
    FolderCase{"SingleQuote", L"it's"},
    FolderCase{"NonAscii", L"\u00dcbung \u00df"},
    FolderCase{"Percent", L"%PATH%", true}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// A target that cannot be written (a folder stands where the start menu
// file goes) fails the install; what was there before comes back exactly.
TEST_F(HelloExampleTest, FailedInstallRestoresWhatWasThereByteForByte)
{
    std::filesystem::create_directories(std::filesystem::path(installDir + L"\\bin"));
    WriteTextFile(installDir + L"\\hello.cmd", "an older hello\n");
    WriteTextFile(installDir + L"\\bin\\greeting.txt", "an older greeting\n");
    WriteTextFile(installDir + L"\\notes.txt", "the user's own notes\n");
    std::filesystem::create_directories(std::filesystem::path(startMenu + L"\\Read me.txt"));

    const HostResult install = Tev({L"install", ExamplePayload(L"hello")});
    EXPECT_EQ(install.exitCode, 1603u) << install.out << install.err;
    EXPECT_EQ(ReadFile(installDir + L"\\hello.cmd"), "an older hello\n");
    EXPECT_EQ(ReadFile(installDir + L"\\bin\\greeting.txt"), "an older greeting\n");
    EXPECT_EQ(ReadFile(installDir + L"\\notes.txt"), "the user's own notes\n");
    // Folders that only the install made have to go again, while bin and notes.txt, there before,
    // stay.
    EXPECT_FALSE(FileExists(installDir + L"\\docs"));
    EXPECT_FALSE(FileExists(installDir + L"\\lib"));
    EXPECT_FALSE(RegistryKeyExists(kRegistryKey));
    EXPECT_FALSE(FileExists(UninstallDatabase(kVersion1)));
}

// A file held open is deleted at the machine's next start, and the
// payload's own folders that hold only it with it; nothing waits in the
// common uninstall database. in_use_test.cpp restarts the machine after it.
TEST_F(HelloExampleTest, AFileHeldOpenIsDeletedAtTheNextStart)
{
    ASSERT_EQ(Tev({L"install", ExamplePayload(L"hello")}).exitCode, 0u);
    const std::wstring held = installDir + L"\\bin\\greeting.txt";
    HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const HostResult uninstall = Tev({L"uninstall", L"--code", kVersion1});
    CloseHandle(file);
    EXPECT_EQ(uninstall.exitCode, 3010u) << uninstall.out << uninstall.err;
    EXPECT_TRUE(FileExists(held));
    EXPECT_FALSE(FileExists(installDir + L"\\hello.cmd"));
    const std::wstring common = UninstallDatabase(L"CommonUninstall");
    if (FileExists(common)) {
        EXPECT_EQ(QueryRows(common, "SELECT path FROM DeleteFile WHERE path = " + SqlText(WideToUtf8(held))),
                  std::vector<std::string>{});
    }
    std::vector<RestartOperation> scheduled;
    DWORD error = 0;
    ASSERT_TRUE(ReadRestartOperations(scheduled, error));
    std::vector<std::wstring> deleted;
    for (const RestartOperation& each : scheduled)
        if (each.newPath.empty() && each.path.rfind(installDir, 0) == 0)
            deleted.push_back(each.path);
    EXPECT_EQ(deleted, (std::vector<std::wstring>{held, installDir + L"\\bin", installDir}));
    // Left for no restart of the test machine to carry out.
    for (const std::wstring& path : deleted)
        EXPECT_EQ(CancelRestartOperation(path, L""), 0u);
}
