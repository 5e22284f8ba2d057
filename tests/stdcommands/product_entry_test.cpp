// RegisterProduct: the entry in the system's list of installed programs,
// its uninstall command, and a rollback that leaves the list as it was.

#include "std_library.h"

#include "messages.h"

#include "common/strings.h"

#include <shellapi.h>

#include <filesystem>
#include <map>

using namespace stdcommands;

namespace {

using Rows = std::vector<std::string>;

// The path ends in a backslash so that a product code can be appended as it stands, and it holds
// no root because the tests look for the same path below both the user's and the machine's root.
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr wchar_t kHost[] = L"C:\\Program Files\\TEV\\tevhost.exe";

// Every value of the key as "name|type|data", text for strings and decimal
// for numbers; {"<absent>"} when the key is missing.
Rows ValuesOf(HKEY root, const std::wstring& key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return {"<absent>"};
    Rows rows;
    // The loop has no count of its own; it ends at the first result other than success, normally
    // the one for no more values. A value must therefore fit the buffers, 255 characters of name
    // and 4096 bytes of data, to be listed along with those after it.
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        BYTE data[4096];
        // These are set again for each value because the call overwrites them with the lengths it
        // found; a short value would otherwise shrink the room for the next one.
        DWORD nameLength = 256, type = 0, size = sizeof data;
        if (RegEnumValueW(opened, index, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        // The stored size counts the terminating null, so "Tool" is 10 bytes or 5 characters.
        // Passing the string on through c_str() ends it at that null, and the row reads "Tool"
        // without a trailing zero character.
        std::string text;
        if (type == REG_DWORD)
            text = std::to_string(*reinterpret_cast<const DWORD*>(data));
        else
            text = WideToUtf8(std::wstring(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t)).c_str());
        rows.push_back(WideToUtf8(std::wstring(name, nameLength)) + "|" + std::to_string(type) + "|" + text);
    }
    RegCloseKey(opened);
    // The registry promises no order of values, so the rows are sorted here and the tests write
    // their expected rows in sorted order.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Splits a command line by the system's own rules, so a test can check the words a started program
// would see rather than just the quoting.
std::vector<std::wstring> Argv(const std::wstring& commandLine)
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &count);
    // The words are copied before LocalFree, which releases the array together with the strings it
    // points to.
    std::vector<std::wstring> words(argv, argv + count);
    LocalFree(argv);
    return words;
}

// Returns "<absent>" for a missing key or value, and also for a value that is not REG_SZ or does
// not fit 1024 characters. RegGetValueW ends the text with a null even if the stored data has
// none, so it can be returned directly.
std::wstring TextValue(HKEY root, const std::wstring& key, const wchar_t* name)
{
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return L"<absent>";
    return data;
}

class RegisterProductTest : public StdCommandsTest {
protected:
    void SetUp() override
    {
        // A blank in the code: the uninstall command must quote it.
        code = L"TEV Product " + TestUniqueName();
        key = kUninstallKey + code;
        properties.SetProperty(kHostProgramProperty, kHost);
        // Tests that pass an empty code column still expect the entry below this code, so this
        // property is what the step falls back to.
        properties.SetProperty(L"veltoCode", code);
        properties.SetProperty(L"INSTALLDIR", L"C:\\Program Files\\Tool");
    }
    // Clears both roots whatever the scope of the test was, because a failed assertion can leave
    // the test before its rollback. A key that is not there just gives an error result, which is
    // ignored.
    void TearDown() override
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    }

    // Fills the nine columns so that each optional value of the entry has a source. The location
    // and the icon refer to INSTALLDIR, so a correct entry also shows that such references are
    // resolved before they are written.
    StepObjects Register(const std::wstring& scope, const std::wstring& codeColumn, const std::wstring& name,
                         const std::wstring& size = L"2048")
    {
        return Make(kRegisterProduct, {scope, codeColumn, name, L"1.2.3", L"TEV Makers", L"[INSTALLDIR]", size,
                                       L"[INSTALLDIR]\\tool.exe,0", L"https://example.invalid/help"});
    }

    // Stops at the first command that fails and leaves the later ones unperformed, so callers
    // assert on the result before they look at the registry.
    static bool PerformAll(StepObjects& step)
    {
        for (TEVCommand* command : step.commands) {
            if (!command->Perform())
                return false;
        }
        return true;
    }

    // Goes from the last command to the first, so that a value is undone before the key that was
    // made for it.
    static bool RollBackAll(StepObjects& step)
    {
        bool ok = true;
        // Rollback stands before "&& ok" on purpose: the other way round, one failure would
        // short-circuit the calls for the remaining commands.
        for (auto command = step.commands.rbegin(); command != step.commands.rend(); ++command)
            ok = (*command)->Rollback() && ok;
        return ok;
    }

    // Builds the expected text separately from the step: the host in quotes, then uninstall --code
    // and the code in quotes, and for the quiet form --verbosity 1 at the end.
    std::wstring UninstallCommandLineForTest(bool quiet) const
    {
        return std::wstring(L"\"") + kHost + L"\" uninstall --code \"" + code + L"\"" + (quiet ? L" --verbosity 1" : L"");
    }

    std::wstring code;
    std::wstring key;
};

TEST_F(RegisterProductTest, WritesTheEntryWithAnUninstallCommandByCodeAndRollbackRemovesIt)
{
    StepObjects step = Register(L"user", L"", L"Tool [INSTALLDIR]");
    ASSERT_EQ(step.status, kStatusOk) << log.Dump();
    ASSERT_TRUE(PerformAll(step)) << log.Dump();

    const std::string quiet = WideToUtf8(UninstallCommandLineForTest(true));
    // Type 1 is REG_SZ and 4 is REG_DWORD: the size column arrives as the text "2048" and must be
    // stored as a number. NoModify, NoRepair and the two uninstall commands have no column of
    // their own.
    EXPECT_EQ(ValuesOf(HKEY_CURRENT_USER, key),
              (Rows{"DisplayIcon|1|C:\\Program Files\\Tool\\tool.exe,0", "DisplayName|1|Tool C:\\Program Files\\Tool",
                    "DisplayVersion|1|1.2.3", "EstimatedSize|4|2048", "HelpLink|1|https://example.invalid/help",
                    "InstallLocation|1|C:\\Program Files\\Tool", "NoModify|4|1", "NoRepair|4|1",
                    "Publisher|1|TEV Makers", "QuietUninstallString|1|" + quiet,
                    "UninstallString|1|" + WideToUtf8(UninstallCommandLineForTest(false))}));
    // What the system runs: the host, and the code as one argument.
    EXPECT_EQ(Argv(TextValue(HKEY_CURRENT_USER, key, L"UninstallString")),
              (std::vector<std::wstring>{kHost, L"uninstall", L"--code", code}));
    EXPECT_EQ(Argv(TextValue(HKEY_CURRENT_USER, key, L"QuietUninstallString")),
              (std::vector<std::wstring>{kHost, L"uninstall", L"--code", code, L"--verbosity", L"1"}));
    // The scope picks one root, and a user entry must leave nothing below the machine's.
    EXPECT_EQ(ValuesOf(HKEY_LOCAL_MACHINE, key), Rows{"<absent>"});

    ASSERT_TRUE(RollBackAll(step)) << log.Dump();
    EXPECT_EQ(ValuesOf(HKEY_CURRENT_USER, key), Rows{"<absent>"});
}

TEST_F(RegisterProductTest, EachValueWrittenAndDeletedIsLogged)
{
    StepObjects step = Register(L"user", L"", L"Tool");
    ASSERT_EQ(step.status, kStatusOk) << log.Dump();
    ASSERT_TRUE(PerformAll(step)) << log.Dump();
    const std::string entry = "HKCU\\" + WideToUtf8(key);
    for (const char* value : {"DisplayName", "UninstallString", "NoRepair"})
        EXPECT_TRUE(log.Contains("Wrote the registry value " + entry + "\\" + value)) << value << log.Dump();

    StepObjects undo = Make(kRegistryDeleteV2, {L"HKCU", key, L"DisplayName", std::to_wstring(kRegistryDeleteOwnRow)});
    ASSERT_EQ(undo.status, kStatusOk) << log.Dump();
    ASSERT_TRUE(PerformAll(undo)) << log.Dump();
    EXPECT_TRUE(log.Contains("Deleted the registry value " + entry + "\\DisplayName")) << log.Dump();
    ASSERT_TRUE(RollBackAll(undo)) << log.Dump();
    ASSERT_TRUE(RollBackAll(step)) << log.Dump();
}

// The scope word is accepted in capitals, and an empty column gives no value at all rather than an
// empty one. Of the eleven values five remain. The test needs the right to write below
// HKEY_LOCAL_MACHINE.
TEST_F(RegisterProductTest, MachineScopeWritesBelowTheMachineAndOmitsEmptyColumns)
{
    StepObjects step = Make(kRegisterProduct, {L"MACHINE", code, L"Tool", L"", L"", L"", L"", L"", L""});
    ASSERT_EQ(step.status, kStatusOk) << log.Dump();
    ASSERT_TRUE(PerformAll(step)) << log.Dump();
    EXPECT_EQ(ValuesOf(HKEY_LOCAL_MACHINE, key),
              (Rows{"DisplayName|1|Tool", "NoModify|4|1", "NoRepair|4|1",
                    "QuietUninstallString|1|" + WideToUtf8(UninstallCommandLineForTest(true)),
                    "UninstallString|1|" + WideToUtf8(UninstallCommandLineForTest(false))}));
    EXPECT_EQ(ValuesOf(HKEY_CURRENT_USER, key), Rows{"<absent>"});
    ASSERT_TRUE(RollBackAll(step)) << log.Dump();
    EXPECT_EQ(ValuesOf(HKEY_LOCAL_MACHINE, key), Rows{"<absent>"});
}

// Without a size the system's list shows what the install put in the
// product's folder, in KB rounded up, links not followed.
TEST_F(RegisterProductTest, WithoutASizeTheEntryShowsTheFilesOfTheLocation)
{
    const std::wstring location = Path(L"Installed");
    std::filesystem::create_directories(std::filesystem::path(location + L"\\sub"));
    WriteTextFile(location + L"\\a.bin", std::string(3000, 'a'));
    WriteTextFile(location + L"\\sub\\b.bin", "b");
    properties.SetProperty(L"INSTALLDIR", location);
    StepObjects step = Register(L"user", L"", L"Tool", L"");
    ASSERT_EQ(step.status, kStatusOk) << log.Dump();
    ASSERT_TRUE(PerformAll(step)) << log.Dump();
    EXPECT_EQ(TextValue(HKEY_CURRENT_USER, key, L"InstallLocation"), location);
    DWORD size = 0, bytes = sizeof size;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"EstimatedSize", RRF_RT_REG_DWORD, nullptr, &size, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);
    ASSERT_TRUE(RollBackAll(step)) << log.Dump();
}

// The SQL text literals of an undo row's values, as the engine hands them back.
std::vector<std::wstring> LiteralsOf(const std::string& values)
{
    std::vector<std::wstring> literals;
    for (size_t at = 0; at < values.size();) {
        std::string text;
        for (size_t i = at + 1; i < values.size(); ++i) {
            if (values[i] == '\'' && (i + 1 == values.size() || values[i + 1] != '\'')) {
                at = i + 2;
                break;
            }
            text += values[i];
            if (values[i] == '\'')
                ++i;
        }
        literals.push_back(Utf8ToWide(text));
    }
    return literals;
}

// An entry someone else left under the payload's code: an install puts it
// back whole at the uninstall (and a rollback at once); a reinstall finds
// the payload's own entry, which its uninstall removes.
TEST_F(RegisterProductTest, AnEntryThatWasThereComesBackWholeAtTheUninstall)
{
    for (const bool reinstall : {false, true}) {
        SCOPED_TRACE(reinstall ? "reinstall" : "install");
        HKEY opened = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened,
                                  nullptr),
                  ERROR_SUCCESS);
        const std::wstring oldName = L"Old Tool";
        RegSetValueExW(opened, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(oldName.c_str()),
                       static_cast<DWORD>((oldName.size() + 1) * sizeof(wchar_t)));
        const DWORD size = 7;
        RegSetValueExW(opened, L"EstimatedSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&size), sizeof size);
        const std::wstring comments = L"not the payload's [INSTALLDIR]";
        RegSetValueExW(opened, L"Comments", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(comments.c_str()),
                       static_cast<DWORD>((comments.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(opened);
        const Rows before = ValuesOf(HKEY_CURRENT_USER, key);
        properties.SetProperty(L"installMode", reinstall ? L"Reinstall" : L"");
        properties.SetProperty(kTEVUndoRowsProperty, L"");

        StepObjects step = Register(L"user", L"", L"Tool");
        ASSERT_EQ(step.status, kStatusOk) << log.Dump();
        ASSERT_TRUE(PerformAll(step)) << log.Dump();
        EXPECT_EQ(TextValue(HKEY_CURRENT_USER, key, L"DisplayName"), L"Tool");
        // The engine asks the newest command first, and the uninstall runs
        // the rows in that order: the key's own row comes last.
        Rows rows;
        for (auto command = step.commands.rbegin(); command != step.commands.rend(); ++command) {
            for (const std::string& row : UndoRows(**command))
                rows.push_back(row);
        }
        const std::string keyText = WideToUtf8(key);
        ASSERT_EQ(rows.size(), 12u);
        EXPECT_EQ(rows.back(), "RegistryDeleteV2|'HKCU','" + keyText + "','','4'");
        EXPECT_EQ(rows[rows.size() - 2], reinstall ? "RegistryDeleteV2|'HKCU','" + keyText + "','DisplayName','4'"
                                                   : "RegistryRestore|'HKCU','" + keyText + "','DisplayName','1','4f006c006400200054006f006f006c000000'");

        // The uninstall, row by row, as its own steps.
        properties.SetProperty(kTEVUndoRowsProperty, L"1");
        std::vector<StepObjects> uninstall;
        for (const std::string& row : rows) {
            const std::string table = row.substr(0, row.find('|'));
            const StdCommandNumber number = table == "RegistryRestore" ? kRegistryRestore : kRegistryDeleteV2;
            uninstall.push_back(Make(number, LiteralsOf(row.substr(row.find('|') + 1))));
            ASSERT_EQ(uninstall.back().status, kStatusOk) << row << log.Dump();
            ASSERT_TRUE(PerformAll(uninstall.back())) << row << log.Dump();
        }
        if (reinstall) {
            EXPECT_EQ(ValuesOf(HKEY_CURRENT_USER, key), (Rows{"Comments|2|" + WideToUtf8(comments)}))
                << "the payload's own values go; what it never wrote stays";
        } else {
            EXPECT_EQ(ValuesOf(HKEY_CURRENT_USER, key), before);
        }
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    }
}

struct RefusedCase {
    const char* name;
    std::vector<std::wstring> arguments;
    // Compared as a substring, so the rest of the message may change without breaking the case.
    const char* logged;  // a piece of the failure message
};

// GoogleTest finds this overload through the argument's type and prints the case's name instead of
// its raw bytes.
void PrintTo(const RefusedCase& test, std::ostream* out)
{
    *out << test.name;
}

class RegisterProductRefusedTest : public RegisterProductTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RegisterProductRefusedTest, FailsTheStepAndWritesNothing)
{
    const RefusedCase& test = GetParam();
    std::vector<std::wstring> arguments = test.arguments;
    // A table row cannot change a property, so this marker asks for it: the host property is
    // emptied and the code column too. The code then comes from its property, and the missing host
    // is the one thing wrong.
    if (arguments.size() > kProductCode && arguments[kProductCode] == L"<host missing>") {
        properties.SetProperty(kHostProgramProperty, L"");
        arguments[kProductCode] = L"";
    }
    StepObjects step = Make(kRegisterProduct, arguments);
    EXPECT_EQ(step.status, kStatusBadArguments);
    EXPECT_TRUE(step.commands.empty());
    // An ASSERT, because the next line takes front() of the matching messages, which needs at
    // least one.
    ASSERT_EQ(log.CountCode(code::kArguments), 1) << log.Dump();
    EXPECT_NE(log.WithCode(code::kArguments).front().text.find(test.logged), std::string::npos) << log.Dump();
    EXPECT_EQ(ValuesOf(HKEY_CURRENT_USER, kUninstallKey + code), Rows{"<absent>"});
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RegisterProductRefusedTest,
    testing::Values(
        RefusedCase{"UnknownScope", {L"HKCU", L"", L"Tool", L"", L"", L"", L"", L"", L""}, "not a valid scope"},
        // A payload registers only itself: another code would overwrite, and
        // its uninstall delete, another product's entry; one that climbs
        // or quotes would name another key or word.
        RefusedCase{"AnotherProductsCode", {L"user", L"{OTHER-PRODUCT}", L"Tool", L"", L"", L"", L"", L"", L""},
                    "is not the payload's own"},
        RefusedCase{"CodeClimbingOut", {L"user", L"..\\..\\Run", L"Tool", L"", L"", L"", L"", L"", L""},
                    "is not the payload's own"},
        RefusedCase{"CodeWithQuote", {L"user", L"a\" --other", L"Tool", L"", L"", L"", L"", L"", L""},
                    "is not the payload's own"},
        RefusedCase{"NoDisplayName", {L"user", L"", L"", L"", L"", L"", L"", L"", L""}, "display name is empty"},
        RefusedCase{"SizeNotANumber", {L"user", L"", L"Tool", L"", L"", L"", L"2 MB", L"", L""}, "size in KB"},
        RefusedCase{"RelativeLocation", {L"user", L"", L"Tool", L"", L"", L"Tool", L"", L"", L""}, "not absolute"},
        RefusedCase{"NoHostProgram", {L"user", L"<host missing>", L"Tool", L"", L"", L"", L"", L"", L""},
                    "TEVHostPath does not name the host program"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

} // namespace
