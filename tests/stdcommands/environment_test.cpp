// EnvironmentVariable and its undo row EnvironmentUndo on a variable of the
// user's environment of each test's own.

#include "std_library.h"

#include "messages.h"

#include "common/strings.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using namespace stdcommands;

namespace {

using Rows = std::vector<std::string>;

// The key below HKEY_CURRENT_USER in which Windows keeps the user's persistent environment
// variables.
constexpr wchar_t kUserEnvironment[] = L"Environment";

// A variable's type and text, as the registry holds it.
struct Variable {
    DWORD type = REG_SZ;
    std::wstring text;
    // The type counts as much as the text: a REG_EXPAND_SZ value written back as REG_SZ would no
    // longer have its %names% expanded.
    bool operator==(const Variable&) const = default;
};

// googletest finds PrintTo by the namespace of its argument, so it has to stand beside Variable.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Variable& variable, std::ostream* out)
{
    *out << variable.type << ":" << WideToUtf8(variable.text);
}

// Returns no value when the variable is absent, which the tests keep apart from a variable with
// empty text.
std::optional<Variable> ReadVariable(const std::wstring& name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserEnvironment, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    // The buffer is larger than the longest variable the tests write. The size handed over leaves
    // out the last element, so the data ends in a NUL even if the registry holds none.
    std::vector<wchar_t> data(40000, L'\0');
    DWORD type = 0, size = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
    const LSTATUS status =
        RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    // Going through c_str() cuts the text at its first NUL, so the stored terminator does not
    // become part of it.
    return Variable{type, std::wstring(data.data(), size / sizeof(wchar_t)).c_str()};
}

void WriteVariable(const std::wstring& name, const Variable& variable)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kUserEnvironment, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating NUL, as the registry expects for text:
    // "same" is written as 5 characters, 10 bytes.
    EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, variable.type, reinterpret_cast<const BYTE*>(variable.text.c_str()),
                             static_cast<DWORD>((variable.text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class EnvironmentTest : public StdCommandsTest {
protected:
    void SetUp() override
    {
        // The name differs for each test, so the tests never write to a variable that the user
        // really has.
        name = L"TEV_TEST_" + TestUniqueName();
        properties.SetProperty(L"INSTALLDIR", L"C:\\Tool");
    }
    // Removing a variable that is already gone does no harm, since the result is ignored. One test
    // relies on this and calls TearDown itself to start again without the variable.
    void TearDown() override
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserEnvironment, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, name.c_str());
            RegCloseKey(key);
        }
    }

    std::wstring name;
};

// ---- EnvironmentVariable ---------------------------------------------------

struct ChangeCase {
    const char* name;
    // No value means that the variable does not exist before the step, and the rollback then has
    // to remove it again.
    std::optional<Variable> before;
    const wchar_t* value;
    // Upper and lower case make no difference, as the rows with SET and Append show, and an empty
    // action works as set.
    const wchar_t* action;
    // An empty separator stands for a semicolon.
    const wchar_t* separator;
    std::optional<Variable> after;
};

void PrintTo(const ChangeCase& test, std::ostream* out)
{
    *out << test.name;
}

class EnvironmentChangeTest : public EnvironmentTest, public testing::WithParamInterface<ChangeCase> {};

TEST_P(EnvironmentChangeTest, ChangesTheVariableAndRollbackRestoresItExactly)
{
    const ChangeCase& test = GetParam();
    if (test.before)
        WriteVariable(name, *test.before);
    auto command = One(kEnvironmentVariable, {L"user", name, test.value, test.action, test.separator});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_EQ(ReadVariable(name), test.after);
    // An undo row exactly when the step changed something.
    EXPECT_EQ(UndoRows(*command).size(), test.after == test.before ? 0u : 1u);

    // Every row is rolled back, also those where the step changed nothing, and the type has to
    // come back along with the text.
    ASSERT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_EQ(ReadVariable(name), test.before);
}

// Appending compares whole elements without regard to case: c:\tool\BIN counts as C:\Tool\bin, so
// nothing is added, while C:\Tool\bin2 does not count. Empty elements are kept: "C:\B;" gets a
// separator and the new element, which gives "C:\B;;C:\Tool\bin". An existing variable keeps its
// type; a new one becomes REG_EXPAND_SZ when its value names a variable such as %SystemRoot%, and
// REG_SZ otherwise.
INSTANTIATE_TEST_SUITE_P(
    Actions, EnvironmentChangeTest,
    testing::Values(
        ChangeCase{"SetNew", std::nullopt, L"[INSTALLDIR]", L"set", L"", Variable{REG_SZ, L"C:\\Tool"}},
        ChangeCase{"SetNewNamingAVariableExpands", std::nullopt, L"%SystemRoot%\\x", L"", L"",
                   Variable{REG_EXPAND_SZ, L"%SystemRoot%\\x"}},
        ChangeCase{"SetKeepsTheType", Variable{REG_EXPAND_SZ, L"%OLD%"}, L"new", L"SET", L"",
                   Variable{REG_EXPAND_SZ, L"new"}},
        ChangeCase{"SetSameValue", Variable{REG_SZ, L"same"}, L"same", L"set", L"", Variable{REG_SZ, L"same"}},
        ChangeCase{"AppendToAbsent", std::nullopt, L"[INSTALLDIR]\\bin", L"append", L"",
                   Variable{REG_SZ, L"C:\\Tool\\bin"}},
        ChangeCase{"AppendToEmpty", Variable{REG_SZ, L""}, L"C:\\Tool\\bin", L"append", L"",
                   Variable{REG_SZ, L"C:\\Tool\\bin"}},
        ChangeCase{"AppendKeepsExpandSz", Variable{REG_EXPAND_SZ, L"%SystemRoot%;C:\\B"}, L"C:\\Tool\\bin",
                   L"Append", L";", Variable{REG_EXPAND_SZ, L"%SystemRoot%;C:\\B;C:\\Tool\\bin"}},
        ChangeCase{"AppendAfterATrailingSeparator", Variable{REG_SZ, L"C:\\B;"}, L"C:\\Tool\\bin", L"append", L"",
                   Variable{REG_SZ, L"C:\\B;;C:\\Tool\\bin"}},
        ChangeCase{"AppendPresentInAnotherCase", Variable{REG_SZ, L"C:\\B;c:\\tool\\BIN;C:\\D"}, L"C:\\Tool\\bin",
                   L"append", L"", Variable{REG_SZ, L"C:\\B;c:\\tool\\BIN;C:\\D"}},
        ChangeCase{"AppendPartOfAnElementIsNotPresent", Variable{REG_SZ, L"C:\\Tool\\bin2"}, L"C:\\Tool\\bin",
                   L"append", L"", Variable{REG_SZ, L"C:\\Tool\\bin2;C:\\Tool\\bin"}},
        ChangeCase{"PrependWithItsOwnSeparator", Variable{REG_SZ, L"a:b"}, L"c", L"prepend", L":",
                   Variable{REG_SZ, L"c:a:b"}}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST_F(EnvironmentTest, UndoRowRecordsWhatTheStepDidAndWhatWasThere)
{
    // The apostrophe is there to show that the undo row doubles it, as an SQL literal needs.
    WriteVariable(name, {REG_SZ, L"it's old"});
    auto command = One(kEnvironmentVariable, {L"user", name, L"new", L"set", L""});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    // The columns are scope, name, action, value, separator, previous text and a flag. The
    // separator is written out as a semicolon although the step left it empty, and the flag 0 says
    // that the variable existed before.
    EXPECT_EQ(UndoRows(*command), Rows{"EnvironmentUndo|'user','" + WideToUtf8(name) + "','set','new',';','it''s old','0'"});
    ASSERT_TRUE(command->Rollback()) << log.Dump();

    // The rollback has just put the old text back. This removes the variable, so that the append
    // below has to create it.
    TearDown();
    auto append = One(kEnvironmentVariable, {L"user", name, L"C:\\x", L"append", L""});
    ASSERT_TRUE(append);
    ASSERT_TRUE(append->Perform()) << log.Dump();
    // The previous text is empty here, as it would be for an empty variable. The flag 1 is what
    // tells the undo that the variable was absent and has to be deleted.
    EXPECT_EQ(UndoRows(*append), Rows{"EnvironmentUndo|'user','" + WideToUtf8(name) + "','append','C:\\x',';','','1'"});
    ASSERT_TRUE(append->Rollback()) << log.Dump();
}

TEST_F(EnvironmentTest, TheStepAndItsUndoEachSayWhatTheyChanged)
{
    auto append = One(kEnvironmentVariable, {L"user", name, L"C:\\x", L"append", L""});
    ASSERT_TRUE(append);
    ASSERT_TRUE(append->Perform()) << log.Dump();
    const std::string subject = "user " + WideToUtf8(name);
    EXPECT_TRUE(log.Contains("Set the environment variable " + subject + " to 'C:\\x'")) << log.Dump();

    // These are the arguments that the undo row of the append above would carry. C:\x is the one
    // element left and the flag is 1, so the variable goes and the message says "Removed" instead
    // of "Set".
    auto undo = One(kEnvironmentUndo, {L"user", name, L"append", L"C:\\x", L";", L"", L"1"});
    ASSERT_TRUE(undo);
    ASSERT_TRUE(undo->Perform()) << log.Dump();
    EXPECT_TRUE(log.Contains("Removed the environment variable " + subject)) << log.Dump();
}

TEST_F(EnvironmentTest, AVariableThatIsNoTextIsLeftAlone)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kUserEnvironment, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    // A number stored as REG_DWORD has no elements to append to, so the step has to fail and keep
    // both the type and the data.
    const DWORD number = 5;
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);
    auto command = One(kEnvironmentVariable, {L"user", name, L"x", L"append", L""});
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->Perform());
    EXPECT_EQ(log.CountCode(code::kRegistry), 1) << log.Dump();
    // ReadVariable takes the four bytes of the number as two characters, 5 and 0, and stops at the
    // 0. The expected text is built in the same way.
    EXPECT_EQ(ReadVariable(name), (Variable{REG_DWORD, std::wstring(reinterpret_cast<const wchar_t*>(&number), 2).c_str()}));
}

// The system keeps at most 32,767 characters of a variable, its NUL
// included: a longer one was written, and programs saw it cut.
TEST_F(EnvironmentTest, AValueLongerThanAVariableHoldsFailsTheStep)
{
    // 32,766 characters and the NUL make up the limit of 32,767. The variable starts with 32,760,
    // so there is room for six more: the separator and seven letters make 32,768 and fail, while
    // the separator and five letters make exactly 32,766 and fit.
    const std::wstring longest(32766, L'a');
    WriteVariable(name, {REG_SZ, longest.substr(0, 32760)});
    auto command = One(kEnvironmentVariable, {L"user", name, L"bbbbbbb", L"append", L""});
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->Perform());
    EXPECT_EQ(log.CountCode(code::kRegistry), 1) << log.Dump();
    // The step must fail before it writes, not cut the value short.
    EXPECT_EQ(ReadVariable(name), (Variable{REG_SZ, longest.substr(0, 32760)}));

    auto fits = One(kEnvironmentVariable, {L"user", name, L"bbbbb", L"append", L""});
    ASSERT_TRUE(fits);
    EXPECT_TRUE(fits->Perform()) << log.Dump();
    EXPECT_EQ(ReadVariable(name), (Variable{REG_SZ, longest.substr(0, 32760) + L";bbbbb"}));
    EXPECT_TRUE(fits->Rollback());
}

// The window thread counts and the test thread reads, hence the atomic.
std::atomic<int> announcements{0};
// How long each listening window takes to answer; 0 at once.
std::atomic<DWORD> answerMilliseconds{0};

// Other settings are broadcast with the same message, so the text behind lParam decides whether it
// counts. The count goes up before the sleep, so a slow window is counted as soon as it hears the
// message and not when it answers.
LRESULT CALLBACK CountAnnouncements(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_SETTINGCHANGE && lParam != 0
        && std::wstring(reinterpret_cast<const wchar_t*>(lParam)) == L"Environment") {
        ++announcements;
        Sleep(answerMilliseconds);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Top-level windows on a thread of their own that count the announcements
// they hear; none where no window can be made (Wine without an X display).
class Listeners {
public:
    explicit Listeners(int count)
    {
        announcements = 0;
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = CountAnnouncements;
        windowClass.lpszClassName = L"TEVEnvironmentListener";
        windowClass.hInstance = GetModuleHandleW(nullptr);
        // The result is not checked: the class stays registered until the process ends, so a
        // second Listeners object finds it there with the same window procedure.
        RegisterClassW(&windowClass);
        std::atomic<bool> ready{false};
        // The windows are created on this thread because Windows delivers a window's messages to
        // the thread that made it. `ready` is a local captured by reference, which holds only
        // because the constructor waits for it and the thread does not touch it afterwards.
        thread = std::thread([&, count] {
            threadId = GetCurrentThreadId();
            std::vector<HWND> windows;
            for (int i = 0; i < count; ++i) {
                if (HWND window = CreateWindowExW(0, L"TEVEnvironmentListener", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                                  nullptr, GetModuleHandleW(nullptr), nullptr))
                    windows.push_back(window);
            }
            // Set before `ready`, so Created() gives its final answer once the constructor
            // returns.
            created = !windows.empty();
            ready = true;
            MSG message;
            // Without a window the loop is skipped and the thread ends by itself. Otherwise it
            // runs until WM_QUIT makes GetMessageW return 0.
            while (created && GetMessageW(&message, nullptr, 0, 0) > 0)
                DispatchMessageW(&message);
            // A window can be destroyed only by the thread that created it, so this cannot move to
            // the destructor.
            for (HWND window : windows)
                DestroyWindow(window);
        });
        while (!ready)
            Sleep(1);
    }
    ~Listeners()
    {
        // WM_QUIT has to be posted before the join, or the thread would wait in GetMessageW for
        // ever.
        PostThreadMessageW(threadId, WM_QUIT, 0, 0);
        thread.join();
        // The delay is global, so it is set back for the tests that follow.
        answerMilliseconds = 0;
    }

    bool Created() const { return created; }

private:
    // Assigned in the constructor's body, when threadId and created already have their starting
    // values.
    std::thread thread;
    std::atomic<DWORD> threadId{0};
    std::atomic<bool> created{false};
};

constexpr char kNoWindows[] = "no top-level window can be created here to listen for the broadcast";

// Programs that keep the environment of their start hear of the change:
// once for all the steps of an operation, when the last of them is done.
TEST_F(EnvironmentTest, AChangeIsAnnouncedToTheRunningPrograms)
{
    // Made before the first step, so that no announcement is missed; the constructor also sets the
    // count to 0.
    const Listeners listeners(1);
    if (!listeners.Created())
        GTEST_SKIP() << kNoWindows;

    // TearDown knows only `name`, so this second variable is removed at the end of the test.
    const std::wstring other = name + L"_OTHER";
    auto first = One(kEnvironmentVariable, {L"user", name, L"x", L"set", L""});
    auto second = One(kEnvironmentVariable, {L"user", other, L"y", L"set", L""});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->Perform()) << log.Dump();
    ASSERT_TRUE(second->Perform()) << log.Dump();
    ASSERT_TRUE(first->Commit());
    // The second step has been performed but not yet ended, so the first commit stays silent. The
    // second commit ends the last open step and sends the one announcement for both.
    EXPECT_EQ(announcements, 0);
    ASSERT_TRUE(second->Commit());
    EXPECT_EQ(announcements, 1);

    auto rolledBack = One(kEnvironmentVariable, {L"user", name, L"z", L"set", L""});
    ASSERT_TRUE(rolledBack);
    ASSERT_TRUE(rolledBack->Perform()) << log.Dump();
    // Performing alone announces nothing. The rollback ends the step and changes the variable once
    // more, so it has to be announced like a commit.
    EXPECT_EQ(announcements, 1);
    ASSERT_TRUE(rolledBack->Rollback()) << log.Dump();
    EXPECT_EQ(announcements, 2);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kUserEnvironment, other.c_str());
}

// Windows that answer slowly, each within the second it is given, held
// the step for as many seconds as there were windows.
TEST_F(EnvironmentTest, SlowWindowsDoNotHoldTheStep)
{
    // Set before the windows exist, so each of them is slow from its first message.
    answerMilliseconds = 800;
    // One thread serves all ten windows, so their answers come one after another: 10 times 0.8
    // seconds is 8 seconds. Waiting for each would break the limit of 5 seconds below.
    const Listeners listeners(10);
    if (!listeners.Created())
        GTEST_SKIP() << kNoWindows;
    auto command = One(kEnvironmentVariable, {L"user", name, L"x", L"set", L""});
    ASSERT_TRUE(command);
    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(command->Perform()) << log.Dump();
    ASSERT_TRUE(command->Commit());
    EXPECT_LT(GetTickCount64() - start, 5000u) << "the broadcast held the step";
    // The step may go on before each window has answered, so the exact count is open and only one
    // announcement is certain to be asked for.
    EXPECT_GE(announcements, 1);
}

// ---- EnvironmentUndo -------------------------------------------------------

struct UndoCase {
    const char* name;
    std::optional<Variable> before;
    // The fields follow the undo row's columns, with the action before the value, which is the
    // other way round from ChangeCase.
    const wchar_t* action;
    const wchar_t* value;
    // Matters for set, which puts this text back; the append and prepend rows leave it empty.
    const wchar_t* previous;
    // 1 when the install created the variable, 0 when it was there before.
    const wchar_t* flag;
    std::optional<Variable> after;
};

void PrintTo(const UndoCase& test, std::ostream* out)
{
    *out << test.name;
}

class EnvironmentUndoTest : public EnvironmentTest, public testing::WithParamInterface<UndoCase> {};

TEST_P(EnvironmentUndoTest, TakesOutWhatTheInstallAddedAndRollbackPutsItBack)
{
    const UndoCase& test = GetParam();
    if (test.before)
        WriteVariable(name, *test.before);
    // The separator is given as a semicolon in each case, because an undo row carries the one that
    // was really used.
    auto command = One(kEnvironmentUndo, {L"user", name, test.action, test.value, L";", test.previous, test.flag});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_EQ(ReadVariable(name), test.after);
    ASSERT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_EQ(ReadVariable(name), test.before);
}

// Append takes out the last equal element and prepend the first, ignoring case: "a;C:\X;b;c:\x;d"
// becomes "a;C:\X;b;d". The empty element in "a;;C:\X" stays, which leaves "a;". When nothing
// remains, the flag decides between deleting the variable (1) and leaving it empty (0). Undoing a
// set acts only while the text is still the one the install wrote, and it puts "%OLD%;[x]" back
// literally, without expanding the brackets as a token.
INSTANTIATE_TEST_SUITE_P(
    Rows, EnvironmentUndoTest,
    testing::Values(
        // Elements added around it since the install stay.
        UndoCase{"AppendRemovesTheLastEqualElement", Variable{REG_EXPAND_SZ, L"a;C:\\X;b;c:\\x;d"}, L"append",
                 L"C:\\X", L"", L"0", Variable{REG_EXPAND_SZ, L"a;C:\\X;b;d"}},
        UndoCase{"PrependRemovesTheFirstEqualElement", Variable{REG_SZ, L"a;c:\\x;b;C:\\X"}, L"prepend", L"C:\\X",
                 L"", L"0", Variable{REG_SZ, L"a;b;C:\\X"}},
        UndoCase{"AppendKeepsEmptyElementsOfOthers", Variable{REG_SZ, L"a;;C:\\X"}, L"append", L"C:\\X", L"", L"0",
                 Variable{REG_SZ, L"a;"}},
        UndoCase{"ElementGoneAlready", Variable{REG_SZ, L"a;b"}, L"append", L"C:\\X", L"", L"0",
                 Variable{REG_SZ, L"a;b"}},
        UndoCase{"AnElementOnlyContainingItStays", Variable{REG_SZ, L"C:\\X\\sub"}, L"append", L"C:\\X", L"", L"0",
                 Variable{REG_SZ, L"C:\\X\\sub"}},
        UndoCase{"LastElementOfAVariableItCreated", Variable{REG_SZ, L"C:\\X"}, L"append", L"C:\\X", L"", L"1",
                 std::nullopt},
        UndoCase{"LastElementOfAVariableThatWasEmpty", Variable{REG_SZ, L"C:\\X"}, L"append", L"C:\\X", L"", L"0",
                 Variable{REG_SZ, L""}},
        UndoCase{"VariableGone", std::nullopt, L"append", L"C:\\X", L"", L"1", std::nullopt},
        UndoCase{"SetRestoresThePreviousValue", Variable{REG_EXPAND_SZ, L"new"}, L"set", L"new", L"%OLD%;[x]", L"0",
                 Variable{REG_EXPAND_SZ, L"%OLD%;[x]"}},
        UndoCase{"SetOfAVariableItCreated", Variable{REG_SZ, L"new"}, L"set", L"new", L"", L"1", std::nullopt},
        UndoCase{"SetChangedSinceIsLeft", Variable{REG_SZ, L"someone else's"}, L"set", L"new", L"old", L"0",
                 Variable{REG_SZ, L"someone else's"}}),
    [](const testing::TestParamInfo<UndoCase>& info) { return info.param.name; });

// ---- Arguments -------------------------------------------------------------

struct BadEnvironmentCase {
    const char* name;
    StdCommandNumber number;
    std::vector<std::wstring> arguments;
};

void PrintTo(const BadEnvironmentCase& test, std::ostream* out)
{
    *out << test.name;
}

class EnvironmentArgumentsTest : public EnvironmentTest, public testing::WithParamInterface<BadEnvironmentCase> {};

TEST_P(EnvironmentArgumentsTest, RefusesTheStep)
{
    const BadEnvironmentCase& test = GetParam();
    // Some rows name PATH itself. Make only builds the step and no command comes back, so the
    // user's PATH is never written.
    StepObjects step = Make(test.number, test.arguments);
    EXPECT_EQ(step.status, kStatusBadArguments);
    EXPECT_TRUE(step.commands.empty());
    EXPECT_EQ(log.CountCode(code::kArguments), 1) << log.Dump();
}

// An equals sign ends the name in an environment block, so it cannot be part of one. The check for
// a variable that names itself ignores case, as Windows does with variable names: %pATH% in the
// value of Path is refused.
INSTANTIATE_TEST_SUITE_P(
    Columns, EnvironmentArgumentsTest,
    testing::Values(
        BadEnvironmentCase{"UnknownScope", kEnvironmentVariable, {L"HKCU", L"PATH", L"x", L"set", L""}},
        BadEnvironmentCase{"EmptyName", kEnvironmentVariable, {L"user", L"", L"x", L"set", L""}},
        BadEnvironmentCase{"NameWithEquals", kEnvironmentVariable, {L"user", L"A=B", L"x", L"set", L""}},
        BadEnvironmentCase{"UnknownAction", kEnvironmentVariable, {L"user", L"PATH", L"x", L"remove", L""}},
        BadEnvironmentCase{"AppendNothing", kEnvironmentVariable, {L"user", L"PATH", L"", L"append", L""}},
        // Two elements would be added, and the undo could take out only one.
        BadEnvironmentCase{"AppendTwoElements", kEnvironmentVariable, {L"user", L"PATH", L"a;b", L"append", L""}},
        BadEnvironmentCase{"UndoUnknownFlag", kEnvironmentUndo, {L"user", L"PATH", L"append", L"x", L";", L"", L"2"}},
        // The system does not expand a variable into itself.
        BadEnvironmentCase{"AppendsItself", kEnvironmentVariable, {L"user", L"PATH", L"%PATH%", L"append", L""}},
        BadEnvironmentCase{"SetNamesItself", kEnvironmentVariable, {L"user", L"Path", L"C:\\x;%pATH%", L"set", L""}}),
    [](const testing::TestParamInfo<BadEnvironmentCase>& info) { return info.param.name; });

} // namespace
