// The standard commands a product needs, through tevhost end to end: what
// an install leaves on the machine, what a failed install leaves (nothing),
// and what the uninstall leaves (nothing).

#include "host_fixture.h"

#include "host_copy.h"

#include "common/strings.h"

#include "support/probe_payload.h"
#include "support/shortcut_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <shellapi.h>
#include <shlobj.h>

namespace {

// Each test writes a payload as SQL text, runs tevhost on it through the fixture, and then reads
// the registry, the files and the shortcut itself instead of relying on the exit code alone. The
// step builders return SQL that puts one row into ExecuteSeq and one into the command's own table.
// A test puts kStdTables before these steps, because their rows need the tables to exist. Registry
// names are derived from the fixture's code, so runs touch only entries of their own.
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The standard library's tables beside the probe's.
constexpr char kStdTables[] = R"sql(
CREATE TABLE RegisterProduct (sequenceNum INTEGER, scope TEXT, code TEXT, name TEXT, version TEXT, publisher TEXT,
                              location TEXT, size TEXT, icon TEXT, help TEXT);
INSERT INTO CommandLib VALUES ('RegisterProduct', 'TEVStdCommands', 8);
CREATE TABLE EnvironmentVariable (sequenceNum INTEGER, scope TEXT, name TEXT, value TEXT, action TEXT, separator TEXT);
INSERT INTO CommandLib VALUES ('EnvironmentVariable', 'TEVStdCommands', 9);
CREATE TABLE CreateDirectory (sequenceNum INTEGER, path TEXT);
INSERT INTO CommandLib VALUES ('CreateDirectory', 'TEVStdCommands', 1);
CREATE TABLE CreateShortcut (sequenceNum INTEGER, path TEXT, target TEXT, arguments TEXT, folder TEXT, icon TEXT,
                             iconIndex TEXT, description TEXT);
INSERT INTO CommandLib VALUES ('CreateShortcut', 'TEVStdCommands', 11);
CREATE TABLE RunProgram (sequenceNum INTEGER, program TEXT, arguments TEXT, folder TEXT, "when" TEXT,
                         rollbackProgram TEXT, rollbackArguments TEXT, exitCodes TEXT, timeout TEXT, hidden TEXT);
INSERT INTO CommandLib VALUES ('RunProgram', 'TEVStdCommands', 12);
)sql";

// The same number goes into both rows, which ties the step in the sequence to its parameters. The
// code column stays empty, and the tests look for the entry under the payload's own code. The
// scope 'user' is why they look in HKEY_CURRENT_USER.
std::string RegisterStep(int sequence)
{
    const std::string n = std::to_string(sequence);
    return "INSERT INTO ExecuteSeq VALUES (" + n + ", 'RegisterProduct', 0);"
           "INSERT INTO RegisterProduct VALUES (" + n + ", 'user', '', 'Tool', '2.1', 'TEV Makers', '[INSTALLDIR]', "
           "'12', '', '');";
}

// The separator column is left empty and the tests expect a semicolon: "%SystemRoot%\tools"
// becomes "%SystemRoot%\tools;<target>\bin". The doubled backslash is for C++ only, the SQL text
// holds a single one.
std::string AppendStep(int sequence, const std::wstring& variable)
{
    const std::string n = std::to_string(sequence);
    return "INSERT INTO ExecuteSeq VALUES (" + n + ", 'EnvironmentVariable', 0);"
           "INSERT INTO EnvironmentVariable VALUES (" + n + ", 'user', " + SqlText(WideToUtf8(variable))
           + ", '[INSTALLDIR]\\bin', 'append', '');";
}

// The folder [INSTALLDIR]\Menu and in it Tool.lnk to [INSTALLDIR]\tool.exe.
std::string ShortcutSteps(int sequence)
{
    // This uses up two sequence numbers, so ShortcutSteps(3) takes 3 and 4 and the step after it
    // must start at 5. The folder comes first because the link is written into it.
    const std::string n = std::to_string(sequence), next = std::to_string(sequence + 1);
    return "INSERT INTO ExecuteSeq VALUES (" + n + ", 'CreateDirectory', 0);"
           "INSERT INTO CreateDirectory VALUES (" + n + ", '[INSTALLDIR]\\Menu');"
           "INSERT INTO ExecuteSeq VALUES (" + next + ", 'CreateShortcut', 0);"
           "INSERT INTO CreateShortcut VALUES (" + next + ", '[INSTALLDIR]\\Menu\\Tool.lnk', "
           "'[INSTALLDIR]\\tool.exe', '--start', '[INSTALLDIR]', '', '', 'The tool');";
}

// The same path goes into the step's program column and into the log line that a test searches
// for, so the two agree to the letter.
std::wstring TestProgram()
{
    return ProgramFolder() + L"\\TEVTestProgram.exe";
}

// An empty rollbackArguments leaves the rollback program empty too, so the step then names nothing
// to run when it is undone. The callers pass "install", "uninstall", "both" or an empty text as
// when.
std::string RunStep(int sequence, const std::wstring& arguments, const std::string& when,
                    const std::wstring& rollbackArguments = L"")
{
    const std::string n = std::to_string(sequence);
    const std::string program = SqlText(WideToUtf8(TestProgram()));
    return "INSERT INTO ExecuteSeq VALUES (" + n + ", 'RunProgram', 0);"
           "INSERT INTO RunProgram VALUES (" + n + ", " + program + ", " + SqlText(WideToUtf8(arguments)) + ", '', "
           + SqlText(when) + ", " + (rollbackArguments.empty() ? "''" : program) + ", "
           + SqlText(WideToUtf8(rollbackArguments)) + ", '', '', '1');";
}

// The type is compared along with the text, because the same text stored as REG_SZ instead of
// REG_EXPAND_SZ would no longer have its %...% parts expanded.
struct Variable {
    DWORD type = REG_NONE;  // REG_NONE: absent
    std::wstring text;
    bool operator==(const Variable&) const = default;
};

// GoogleTest finds this by the argument's type and uses it in failure messages, for example
// "2:%SystemRoot%\tools" for a REG_EXPAND_SZ value.
void PrintTo(const Variable& variable, std::ostream* out)
{
    *out << variable.type << ":" << WideToUtf8(variable.text);
}

// RRF_NOEXPAND returns the text as it is stored; without it %SystemRoot% would be replaced and the
// tests could not tell whether it survived. A failed read gives the same result as an absent
// value, and so does a text too long for the buffer.
Variable ReadVariable(const std::wstring& name)
{
    wchar_t data[2048] = {};
    // The call is offered 4094 of the 4096 bytes, so the last element of the zeroed array stays
    // zero and ends the text.
    DWORD type = REG_NONE, size = sizeof data - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CURRENT_USER, L"Environment", name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     &type, data, &size)
        != ERROR_SUCCESS)
        return {};
    return {type, data};
}

void WriteVariable(const std::wstring& name, const Variable& variable)
{
    // The registry takes a size in bytes that includes the terminating zero: a text of two
    // characters is written as (2 + 1) * 2 = 6 bytes.
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Environment", name.c_str(), variable.type, variable.text.c_str(),
                    static_cast<DWORD>((variable.text.size() + 1) * sizeof(wchar_t)));
}

// The marker makes a failed comparison readable. It stands for a missing value, a value that is
// not text and a text longer than the buffer alike.
std::wstring TextValue(const std::wstring& key, const wchar_t* name)
{
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return L"<absent>";
    return data;
}

bool KeyExists(const std::wstring& key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return false;
    RegCloseKey(opened);
    return true;
}

// Splits a command line by the rules Windows programs use, so a quoted path with spaces stays one
// word. The words are copied out before LocalFree, which releases the array and its strings
// together.
std::vector<std::wstring> Argv(const std::wstring& commandLine)
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &count);
    std::vector<std::wstring> words(argv, argv + count);
    LocalFree(argv);
    return words;
}

class StdCommandsHostTest : public HostFixture {
protected:
    void SetUp() override
    {
        // The base class goes first, since the names below are built from its code.
        HostFixture::SetUp();
        entry = kUninstallKey + code;
        variable = L"TEV_" + code;
        // A run that was cut short may have left these behind. Where there is nothing to delete,
        // the calls only return an error, which is ignored.
        RegDeleteTreeW(HKEY_CURRENT_USER, entry.c_str());
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", variable.c_str());
    }
    void TearDown() override
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, entry.c_str());
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", variable.c_str());
        HostFixture::TearDown();
    }

    // The shipped uninstall template, whose undo rows run in the standard library.
    std::vector<std::wstring> Install(const std::wstring& payload) const
    {
        // The / binds tighter than the +, so the target path is joined first and the property name
        // is then put in front of it.
        return {L"install", payload, L"INSTALLDIR=" + folder / L"target", L"--log", LogPath()};
    }

    std::wstring entry;
    std::wstring variable;  // a list variable of the test's own, like PATH
};

TEST_F(StdCommandsHostTest, TheRegistrationsUninstallCommandUninstallsTheProduct)
{
    const std::wstring payload = MakePayload(std::string(kStdTables) + RegisterStep(1));
    const HostResult install = Run(Install(payload));
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    EXPECT_EQ(TextValue(entry, L"DisplayName"), L"Tool");
    EXPECT_EQ(TextValue(entry, L"DisplayVersion"), L"2.1");
    EXPECT_EQ(TextValue(entry, L"InstallLocation"), folder / L"target");

    // Run what the system's list of programs would run.
    const std::vector<std::wstring> uninstall = Argv(TextValue(entry, L"QuietUninstallString"));
    // If the value were missing, TextValue would give "<absent>", which splits into a single word,
    // and the test stops here instead of running tevhost without arguments.
    ASSERT_GE(uninstall.size(), 2u);
    // The user's product: its uninstaller's copy lies in the user's profile.
    const std::wstring copy = HostCopyFolder(code, false) + L"\\bin\\tevhost.exe";
    // The TRUE asks for a comparison that ignores case, as Windows does for paths.
    EXPECT_EQ(CompareStringOrdinal(uninstall[0].c_str(), -1, copy.c_str(), -1, TRUE), CSTR_EQUAL)
        << WideToUtf8(uninstall[0]);
    // The first word is the program, which was checked above, and Run is given only what follows
    // it. The log option is added so that a failure below can show what the uninstall did.
    std::vector<std::wstring> arguments(uninstall.begin() + 1, uninstall.end());
    arguments.insert(arguments.end(), {L"--log", folder / L"uninstall.log"});
    const HostResult result = Run(arguments);
    ASSERT_EQ(result.exitCode, 0u) << result.out << result.err;
    std::string log;
    for (const std::string& line : ReadLines(folder / L"uninstall.log"))
        log += line + "\n";
    EXPECT_FALSE(KeyExists(entry)) << log;
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

TEST_F(StdCommandsHostTest, TheUninstallTakesOutOnlyTheElementTheInstallAdded)
{
    // The value exists before the install and is of the expanding type, so the checks cover both
    // the kept type and the kept first element.
    WriteVariable(variable, {REG_EXPAND_SZ, L"%SystemRoot%\\tools"});
    const std::wstring payload = MakePayload(std::string(kStdTables) + AppendStep(1, variable));
    const HostResult install = Run(Install(payload));
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    const std::wstring bin = folder / L"target\\bin";
    EXPECT_EQ(ReadVariable(variable), (Variable{REG_EXPAND_SZ, L"%SystemRoot%\\tools;" + bin}));

    // Installed twice: the element is there once.
    ASSERT_EQ(Run({L"reinstall", payload, L"--log", folder / L"reinstall.log"}).exitCode, 0u);
    EXPECT_EQ(ReadVariable(variable), (Variable{REG_EXPAND_SZ, L"%SystemRoot%\\tools;" + bin}));

    // Others add their own elements meanwhile.
    WriteVariable(variable, {REG_EXPAND_SZ, L"C:\\First;%SystemRoot%\\tools;" + bin + L";C:\\Later"});
    const HostResult uninstall = Run({L"uninstall", L"--code", code, L"--log", folder / L"uninstall.log"});
    ASSERT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    EXPECT_EQ(ReadVariable(variable), (Variable{REG_EXPAND_SZ, L"C:\\First;%SystemRoot%\\tools;C:\\Later"}));
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

TEST_F(StdCommandsHostTest, TheShortcutIsInstalledAndUninstalled)
{
    const std::wstring payload = MakePayload(std::string(kStdTables) + ShortcutSteps(1));
    const HostResult install = Run(Install(payload));
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    const std::wstring target = folder / L"target";
    Shortcut shortcut;
    ASSERT_TRUE(ReadShortcut(target + L"\\Menu\\Tool.lnk", shortcut));
    EXPECT_EQ(shortcut, (Shortcut{target + L"\\tool.exe", L"--start", target, L"", L"The tool", 0}));

    const HostResult uninstall = Run({L"uninstall", L"--code", code, L"--log", folder / L"uninstall.log"});
    ASSERT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    // The link lay in this folder, so its absence covers both steps at once.
    EXPECT_FALSE(FileExists(target + L"\\Menu"));
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

TEST_F(StdCommandsHostTest, ProgramsRunAtTheInstallAndAtTheUninstall)
{
    const std::wstring installed = folder / L"installed.txt", uninstalled = folder / L"uninstalled.txt";
    // The [~] separates the helper's instructions: the first step prints a word and then creates a
    // file. The second step is for the uninstall, so its file must not exist after the install.
    const std::wstring payload = MakePayload(std::string(kStdTables)
                                             + RunStep(1, L"out:configured[~]touch:" + installed, "install")
                                             + RunStep(2, L"touch:" + uninstalled, "uninstall"));
    const HostResult install = Run(Install(payload));
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    EXPECT_TRUE(FileExists(installed));
    EXPECT_FALSE(FileExists(uninstalled));
    // What it wrote, at detail level.
    const std::vector<std::string> log = LogLines();
    const std::string output = "[5] " + WideToUtf8(TestProgram()) + ": configured";
    // A search within the line is needed because each log line starts with its time.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [&](const std::string& line) { return line.find(output) != std::string::npos; }));

    const HostResult uninstall = Run({L"uninstall", L"--code", code, L"--log", folder / L"uninstall.log"});
    ASSERT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    EXPECT_TRUE(FileExists(uninstalled));
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

// Programs an install runs end with its process: a killed host leaves
// nothing of them running, and the recovery says so.
TEST_F(StdCommandsHostTest, AKilledHostEndsTheProgramAndWhatItStarted)
{
    // One file would come from a child process after 3000 ms, the other from the program itself
    // after its own sleep of 3000 ms, so a survivor of either kind gives itself away.
    const std::wstring childRan = folder / L"child ran.txt", programRan = folder / L"program ran on.txt";
    const std::wstring payload = MakePayload(
        std::string(kStdTables)
        + RunStep(1, L"child:3000:" + childRan + L"[~]out:waiting for the kill[~]sleep:3000[~]touch:" + programRan,
                  ""));
    std::vector<std::wstring> arguments = Install(payload);
    // Program output is logged at level 5, and without this option the console would not show the
    // line the test waits for.
    arguments.insert(arguments.end(), {L"--verbosity", L"5"});
    HostProcess host(arguments, folder / L"stderr.txt");
    ASSERT_TRUE(host.ReadUntil("waiting for the kill")) << host.Finish().out;
    host.Kill();
    // The wait is longer than both delays of 3000 ms, so a process that was still alive would have
    // written its file by now.
    Sleep(4500);
    EXPECT_FALSE(FileExists(childRan)) << "what the program started outlived the host";
    EXPECT_FALSE(FileExists(programRan)) << "the program outlived the host";

    const HostResult recovered = Run({L"recover", L"--log", folder / L"recover.log"});
    EXPECT_NE(recovered.out.find("ended, with what it started, when the process that ran it died"),
              std::string::npos)
        << recovered.out;
}

TEST_F(StdCommandsHostTest, CtrlCEndsARunningProgramAndRollsBack)
{
    const std::wstring rolledBack = folder / L"rolled back.txt";
    const std::wstring payload = MakePayload(
        std::string(kStdTables) + RunStep(1, L"exit:0", "", L"touch:" + rolledBack)
        + RunStep(2, L"out:waiting for Ctrl-C[~]sleep:60000", ""));
    // A console control event reaches only processes on the same console, so without one the test
    // cannot be carried out.
    if (!AttachedToAConsole())
        GTEST_SKIP() << "no console to share with tevhost: " << GetLastError();

    std::vector<std::wstring> arguments = Install(payload);
    arguments.insert(arguments.end(), {L"--verbosity", L"5"});
    // With a process group of its own, the host can be sent the event by its process id.
    HostProcess host(arguments, folder / L"stderr.txt", CREATE_NEW_PROCESS_GROUP);
    // The test process shares the console, so its own handler is in place before the event is
    // sent.
    SetConsoleCtrlHandler(TakeEvent, TRUE);
    ASSERT_TRUE(host.ReadUntil("waiting for Ctrl-C")) << host.Finish().out;
    const ULONGLONG sent = GetTickCount64();
    if (!SendCancel(host.Id()))
        GTEST_SKIP() << "this system delivers no console control event to a process group: " << GetLastError();
    const HostResult result = host.Finish();
    // The helper would sleep for 60 s. An end within 30 s shows that it was stopped and not waited
    // for.
    EXPECT_LT(GetTickCount64() - sent, 30000u) << "the program was not ended";
    EXPECT_EQ(result.exitCode, 1602u) << result.out << result.err;
    EXPECT_TRUE(FileExists(rolledBack)) << result.out;
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

TEST_F(StdCommandsHostTest, AFailedInstallPutsBackWhatWasThere)
{
    // The empty element and the trailing semicolon are there on purpose: splitting the list and
    // joining it again could drop them, while the check below wants the exact text back.
    const Variable before{REG_EXPAND_SZ, L"%SystemRoot%;;C:\\x;"};
    WriteVariable(variable, before);
    const std::wstring menu = folder / L"target\\Menu";
    // The folder and a file with the link's name are there before the install, so the rollback has
    // to restore that file and not just delete the new link.
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, menu.c_str(), nullptr), ERROR_SUCCESS);
    WriteTextFile(menu + L"\\Tool.lnk", "someone's own");
    const std::wstring rolledBack = folder / L"rolled back.txt";
    // The steps take the numbers 1 to 6, with 3 and 4 both from ShortcutSteps. The failing probe
    // comes last, so there is a change by each standard command to undo.
    const std::wstring payload
        = MakePayload(std::string(kStdTables) + RegisterStep(1) + AppendStep(2, variable) + ShortcutSteps(3)
                      + RunStep(5, L"exit:0", "both", L"touch:" + rolledBack) + ProbeStep(6, "F", {.perform = "fail"}));
    const HostResult install = Run(Install(payload));
    EXPECT_EQ(install.exitCode, 1603u) << install.out << install.err;
    EXPECT_FALSE(KeyExists(entry));
    EXPECT_EQ(ReadVariable(variable), before);
    EXPECT_EQ(ReadLines(menu + L"\\Tool.lnk"), std::vector<std::string>{"someone's own"});
    EXPECT_TRUE(FileExists(rolledBack));
}

} // namespace
