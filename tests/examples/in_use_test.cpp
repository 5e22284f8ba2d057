// The hello example upgraded and removed while its program runs, as on a
// fleet: the operation ends with 3010 (restart required), and after the
// machine's restart (Wine's "wineboot -r") the product is whole, or gone,
// and nothing is left scheduled. A restart acts on the whole machine, so
// these tests run while no other test runs.

#include "common/strings.h"
#include "filesystem/restart_operations.h"
#include "journal/journal.h"

#include "example_fixture.h"
#include "support/probe_payload.h"
#include "support/under_wine.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const std::wstring kVersion1 = L"{7E1A0001-HELLO}";
const std::wstring kVersion2 = L"{7E1A0002-HELLO}";
const std::wstring kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const wchar_t kMachineEnvironment[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr DWORD kRestartRequired = 3010;

std::string ReadFile(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool SameText(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// What the system's list holds for paths below `folder`: "path > new path",
// "!" before a new path that replaces, nothing after ">" for a deletion.
std::vector<std::string> ScheduledBelow(const std::wstring& folder)
{
    std::vector<RestartOperation> operations;
    DWORD error = 0;
    EXPECT_TRUE(ReadRestartOperations(operations, error)) << error;
    std::vector<std::string> shown;
    for (const RestartOperation& operation : operations) {
        if (operation.path.size() < folder.size() || !SameText(operation.path.substr(0, folder.size()), folder))
            continue;
        shown.push_back(WideToUtf8(operation.path) + " > " + (operation.replaces ? "!" : "")
                        + WideToUtf8(operation.newPath));
    }
    return shown;
}

// The files below `folder` waiting to replace another at the next start.
int WaitingFiles(const std::wstring& folder)
{
    int count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(folder), ignored))
        count += entry.path().extension() == ".tevnew" ? 1 : 0;
    return count;
}

bool HeldWithoutDeleteSharing(const std::wstring& path)
{
    const HANDLE probe = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

// A program of its own process that holds `path` open as a running program
// holds its files, until Stop.
class RunningProgram {
public:
    explicit RunningProgram(const std::wstring& path)
    {
        const std::wstring program = ProgramFolder() + L"\\TEVTestProgram.exe";
        std::wstring line = L"\"" + program + L"\" \"hold:" + path + L"\" sleep:600000";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &startup, &started))
            return;
        CloseHandle(started.hThread);
        process = started.hProcess;
        for (int wait = 0; wait < 200 && !HeldWithoutDeleteSharing(path); ++wait)
            Sleep(50);
    }
    ~RunningProgram() { Stop(); }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    void Stop()
    {
        if (process == nullptr)
            return;
        TerminateProcess(process, 0);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
        process = nullptr;
    }

private:
    HANDLE process = nullptr;
};

// Wine's restart of the machine: it carries out the list and removes it.
bool Restart()
{
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring program = std::wstring(system) + L"\\wineboot.exe";
    std::wstring line = L"\"" + program + L"\" -r";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &started))
        return false;
    CloseHandle(started.hThread);
    const bool ended = WaitForSingleObject(started.hProcess, 60000) == WAIT_OBJECT_0;
    CloseHandle(started.hProcess);
    return ended;
}

class RunningHelloTest : public ExampleFixture {
protected:
    void SetUp() override
    {
        if (!UnderWine())
            GTEST_SKIP() << "a test cannot restart Windows; under Wine wineboot -r does it";
        ExampleFixture::SetUp();
        Prepare(L"Hello TEV", {kVersion1, kVersion2});
    }

    void RemoveMachineTraces() override
    {
        ExampleFixture::RemoveMachineTraces();
        for (const std::wstring& code : {kVersion1, kVersion2})
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kUninstallKey + code).c_str());
        for (const std::string& scheduled : ScheduledBelow(installDir)) {
            const size_t arrow = scheduled.find(" > ");
            std::string target = scheduled.substr(arrow + 3);
            if (!target.empty() && target[0] == '!')
                target.erase(0, 1);
            CancelRestartOperation(Utf8ToWide(scheduled.substr(0, arrow)), Utf8ToWide(target));
        }
        // The bin folder on the machine's PATH, as a broken-off run may leave it.
        wchar_t data[8192] = {};
        DWORD type = REG_NONE, size = sizeof data - sizeof(wchar_t);
        RegGetValueW(HKEY_LOCAL_MACHINE, kMachineEnvironment, L"PATH",
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, data, &size);
        std::wstring path = data;
        const std::wstring bin = L";" + installDir + L"\\bin";
        if (type != REG_NONE && path.size() >= bin.size()
            && path.compare(path.size() - bin.size(), bin.size(), bin) == 0) {
            path.resize(path.size() - bin.size());
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, kMachineEnvironment, L"PATH", type, path.c_str(),
                            static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
        }
    }

    std::wstring DisplayVersion(const std::wstring& code)
    {
        wchar_t data[256];
        DWORD size = sizeof data;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, (kUninstallKey + code).c_str(), L"DisplayVersion", RRF_RT_REG_SZ, nullptr,
                         data, &size)
            != ERROR_SUCCESS)
            return L"<absent>";
        return data;
    }
};

} // namespace

TEST_F(RunningHelloTest, AnUpgradeOverTheRunningProgramEnds3010AndIsWholeAfterTheRestart)
{
    ASSERT_EQ(Tev({L"install", ExamplePayload(L"hello")}).exitCode, 0u);
    const std::wstring program = installDir + L"\\hello.cmd";
    RunningProgram running(program);
    ASSERT_TRUE(HeldWithoutDeleteSharing(program));

    const HostResult upgrade = Tev({L"install", ExamplePayload(L"hello-2"), L"--upgrade", kVersion1});
    EXPECT_EQ(upgrade.exitCode, kRestartRequired) << upgrade.out << upgrade.err;
    EXPECT_NE(upgrade.out.find("restart of the machine is required"), std::string::npos) << upgrade.out;
    EXPECT_NE(upgrade.out.find("exit code 3010"), std::string::npos) << upgrade.out;
    // Until the restart the running program keeps its file.
    EXPECT_NE(ReadFile(program).find("version 1.0"), std::string::npos);
    EXPECT_EQ(WaitingFiles(installDir), 1);
    EXPECT_FALSE(ScheduledBelow(installDir).empty());
    EXPECT_EQ(DisplayVersion(kVersion2), L"2.0");
    EXPECT_FALSE(FileExists(UninstallDatabase(kVersion1)));

    running.Stop();
    ASSERT_TRUE(Restart());
    EXPECT_NE(ReadFile(program).find("echo Hello from TEV, version 2.0."), std::string::npos) << ReadFile(program);
    EXPECT_EQ(ReadFile(installDir + L"\\bin\\greeting.txt"), "Hello, world.\r\n");
    EXPECT_EQ(WaitingFiles(installDir), 0);
    EXPECT_TRUE(ScheduledBelow(installDir).empty());

    const HostResult uninstall = Tev({L"uninstall", L"--code", kVersion2});
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    EXPECT_FALSE(FileExists(installDir));
}

TEST_F(RunningHelloTest, AnUninstallOfTheRunningProgramEnds3010AndLeavesNothingAfterTheRestart)
{
    ASSERT_EQ(Tev({L"install", ExamplePayload(L"hello")}).exitCode, 0u);
    const std::wstring program = installDir + L"\\hello.cmd";
    RunningProgram running(program);
    ASSERT_TRUE(HeldWithoutDeleteSharing(program));

    const HostResult uninstall = Tev({L"uninstall", L"--code", kVersion1});
    EXPECT_EQ(uninstall.exitCode, kRestartRequired) << uninstall.out << uninstall.err;
    EXPECT_TRUE(FileExists(program));
    // The file and the payload's folder that holds only it go at the
    // restart; nothing waits for a later operation.
    EXPECT_EQ(ScheduledBelow(installDir),
              (std::vector<std::string>{WideToUtf8(program) + " > ", WideToUtf8(installDir) + " > "}));
    const std::wstring common = UninstallDatabase(L"CommonUninstall");
    EXPECT_FALSE(FileExists(common) && ReadFile(common).find(WideToUtf8(program)) != std::string::npos);
    EXPECT_EQ(DisplayVersion(kVersion1), L"<absent>");

    running.Stop();
    ASSERT_TRUE(Restart());
    EXPECT_FALSE(FileExists(installDir));
    EXPECT_TRUE(ScheduledBelow(installDir).empty());
}

// The program has ended, the machine has not restarted: a repair puts the
// new file in place now and takes back its replacement at the restart,
// whose waiting file goes; nothing is left for the restart to do.
TEST_F(RunningHelloTest, ARepairBeforeTheRestartTakesBackTheWaitingReplacement)
{
    ASSERT_EQ(Tev({L"install", ExamplePayload(L"hello")}).exitCode, 0u);
    const std::wstring program = installDir + L"\\hello.cmd";
    {
        RunningProgram running(program);
        ASSERT_TRUE(HeldWithoutDeleteSharing(program));
        ASSERT_EQ(Tev({L"install", ExamplePayload(L"hello-2"), L"--upgrade", kVersion1}).exitCode, kRestartRequired);
    }
    ASSERT_EQ(WaitingFiles(installDir), 1);

    const HostResult repair = Tev({L"reinstall", ExamplePayload(L"hello-2")});
    EXPECT_EQ(repair.exitCode, 0u) << repair.out << repair.err;
    EXPECT_NE(ReadFile(program).find("echo Hello from TEV, version 2.0."), std::string::npos) << ReadFile(program);
    EXPECT_EQ(WaitingFiles(installDir), 0);
    EXPECT_TRUE(ScheduledBelow(installDir).empty());
    ASSERT_TRUE(Restart());
    EXPECT_NE(ReadFile(program).find("echo Hello from TEV, version 2.0."), std::string::npos) << ReadFile(program);

    const HostResult uninstall = Tev({L"uninstall", L"--code", kVersion2});
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    EXPECT_FALSE(FileExists(installDir));
}

// An install that replaces a running program's file and then fails: its
// rollback takes the replacement off the system's list and the waiting
// file away, and the running program's file stays as it was.
class RunningProgramRollbackTest : public HostFixture {};

TEST_F(RunningProgramRollbackTest, ARolledBackInstallLeavesNothingScheduled)
{
    const std::wstring target = folder / L"target", tool = folder / L"target\\tool.exe";
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    WriteTextFile(tool, "the running version");
    WriteTextFile(folder / L"tool.new", "the new version");
    const std::string steps = "CREATE TABLE InstallFile (sequenceNum INTEGER, source TEXT, target TEXT, mode INTEGER);"
                              "INSERT INTO CommandLib VALUES ('InstallFile', 'TEVStdCommands', 2);"
                              "INSERT INTO ExecuteSeq VALUES (1, 'InstallFile', 0);"
                              "INSERT INTO InstallFile VALUES (1, " + SqlText(WideToUtf8(folder / L"tool.new"))
        + ", '[INSTALLDIR]\\tool.exe', 0);" + ProbeStep(2, "fails", {.perform = "fail"});
    RunningProgram running(tool);
    ASSERT_TRUE(HeldWithoutDeleteSharing(tool));

    const HostResult install = Run(InstallArguments(MakePayload(steps)));
    EXPECT_EQ(install.exitCode, 1603u) << install.out << install.err;
    EXPECT_TRUE(ScheduledBelow(folder.Path()).empty());
    EXPECT_EQ(WaitingFiles(target), 0);
    EXPECT_EQ(ReadFile(tool), "the running version");
}

// With no journal (its folder unusable) the operation goes on and still
// says that it left the replacement for the next start.
TEST_F(RunningProgramRollbackTest, WithoutAJournalAReplacementStillEndsWithARestartRequired)
{
    const std::wstring journals = journal::JournalFolder();
    ASSERT_FALSE(journals.empty());
    const std::wstring aside = journals + L".aside";
    ASSERT_TRUE(MoveFileW(journals.c_str(), aside.c_str())) << GetLastError();
    WriteTextFile(journals, "not a folder");
    struct PutBack {
        std::wstring journals, aside;
        ~PutBack()
        {
            DeleteFileW(journals.c_str());
            MoveFileW(aside.c_str(), journals.c_str());
        }
    } putBack{journals, aside};

    const std::wstring target = folder / L"target", tool = folder / L"target\\tool.exe";
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    WriteTextFile(tool, "the running version");
    WriteTextFile(folder / L"tool.new", "the new version");
    const std::string steps = "CREATE TABLE InstallFile (sequenceNum INTEGER, source TEXT, target TEXT, mode INTEGER);"
                              "INSERT INTO CommandLib VALUES ('InstallFile', 'TEVStdCommands', 2);"
                              "INSERT INTO ExecuteSeq VALUES (1, 'InstallFile', 0);"
                              "INSERT INTO InstallFile VALUES (1, " + SqlText(WideToUtf8(folder / L"tool.new"))
        + ", '[INSTALLDIR]\\tool.exe', 0);";
    RunningProgram running(tool);
    ASSERT_TRUE(HeldWithoutDeleteSharing(tool));

    const HostResult install = Run(InstallArguments(MakePayload(steps)));
    const std::vector<std::string> scheduled = ScheduledBelow(folder.Path());
    for (const std::string& entry : scheduled) {
        const size_t arrow = entry.find(" > !");
        if (arrow != std::string::npos)
            CancelRestartOperation(Utf8ToWide(entry.substr(0, arrow)), Utf8ToWide(entry.substr(arrow + 4)));
    }
    EXPECT_EQ(install.exitCode, kRestartRequired) << install.out << install.err;
    EXPECT_NE(install.out.find("DW095"), std::string::npos) << install.out;
    EXPECT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(ReadFile(tool), "the running version");
}

// The next operation sees what the last one left for the restart: an
// install once the program has ended, before the restart, takes back the
// deletions that the uninstall scheduled, so the restart leaves the new
// install whole.
TEST_F(RunningHelloTest, AnInstallBeforeTheRestartTakesBackWhatTheUninstallLeftForIt)
{
    ASSERT_EQ(Tev({L"install", ExamplePayload(L"hello")}).exitCode, 0u);
    const std::wstring program = installDir + L"\\hello.cmd";
    {
        RunningProgram running(program);
        ASSERT_TRUE(HeldWithoutDeleteSharing(program));
        ASSERT_EQ(Tev({L"uninstall", L"--code", kVersion1}).exitCode, kRestartRequired);
    }
    ASSERT_FALSE(ScheduledBelow(installDir).empty());

    const HostResult install = Tev({L"install", ExamplePayload(L"hello")});
    EXPECT_EQ(install.exitCode, 0u) << install.out << install.err;
    EXPECT_TRUE(ScheduledBelow(installDir).empty());
    ASSERT_TRUE(Restart());
    EXPECT_NE(ReadFile(program).find("echo Hello from TEV, version 1.0."), std::string::npos);
    EXPECT_EQ(ReadFile(installDir + L"\\bin\\greeting.txt"), "Hello, world.\r\n");

    const HostResult uninstall = Tev({L"uninstall", L"--code", kVersion1});
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    EXPECT_FALSE(FileExists(installDir));
}
