// RunProgram and its undo row UninstallProgram, running TEVTestProgram.exe:
// its arguments as it receives them, what it writes, its exit code, its
// end by a timeout or a cancel, and the programs of a rollback and an
// uninstall.

#include "std_library.h"

#include "messages.h"

#include "common/strings.h"
#include "libraries/library_manager.h"

#include "support/probe_payload.h"
#include "support/under_wine.h"

#include <filesystem>

using namespace stdcommands;

namespace {

using Rows = std::vector<std::string>;

// The same path is the program column of the steps and, through ProgramOutput's default argument,
// the prefix by which its log lines are found, so both must come from here.
std::wstring TestProgram()
{
    return ProgramFolder() + L"\\TEVTestProgram.exe";
}

// Passes the controller through the function the DLL exports, because the library keeps its own
// pointer. The module is not freed here, so it stays loaded, with the pointer it was given, from
// SetUp to TearDown.
void SetLibraryController(TEVController* controller)
{
    const HMODULE library = LoadLibraryW((ProgramFolder() + L"\\TEVStdCommands.dll").c_str());
    ASSERT_NE(library, nullptr);
    const auto set = ProcedureAs<SetTEVControllerFunction>(GetProcAddress(library, "SetTEVController"));
    ASSERT_NE(set, nullptr);
    set(controller);
}

// The lines the program wrote, as the log holds them at detail level.
Rows ProgramOutput(const RecordingLog& log, const std::wstring& program = TestProgram())
{
    // A logged line starts with the program's full path. Cutting that off leaves ": text" for
    // standard output and " (error output): text" for standard error, the forms the tests compare
    // with.
    const std::string prefix = WideToUtf8(program);
    Rows lines;
    for (const LoggedMessage& message : log.messages) {
        // rfind with position 0 can only match at the start, so a message that merely mentions the
        // path further on is left out.
        if (message.level == 5 && message.text.rfind(prefix, 0) == 0)
            lines.push_back(message.text.substr(prefix.size()));
    }
    return lines;
}

// Runs the steps with a controller the test can steer. Setup points INSTALLDIR at a folder with a
// blank in its name, so an argument or working folder built from it also tests the quoting.
class RunProgramTest : public StdCommandsTest {
protected:
    void SetUp() override
    {
        // The property must be set before a test makes its step, since the tests expect
        // [INSTALLDIR] in the columns to be replaced by this path.
        properties.SetProperty(L"INSTALLDIR", folder / L"Tool dir");
        ASSERT_TRUE(CreateDirectoryW(Path(L"Tool dir").c_str(), nullptr));
        SetLibraryController(&controller);
    }
    // The controller is a member of the fixture and dies after TearDown, while the DLL stays
    // loaded. Clearing the pointer first keeps the library from holding one to a destroyed object.
    void TearDown() override { SetLibraryController(nullptr); }

    // RunProgram of the test program with `arguments` and the later columns.
    std::unique_ptr<TEVCommand> Run(const std::wstring& arguments, const std::wstring& when = L"",
                                    const std::wstring& rollback = L"", const std::wstring& rollbackArguments = L"",
                                    const std::wstring& codes = L"", const std::wstring& timeout = L"",
                                    const std::wstring& folderColumn = L"")
    {
        // The columns are program, arguments, folder, when, rollback program, rollback arguments,
        // exit codes, timeout and hidden. The folder is the last parameter but the third column,
        // so keep the two orders apart when adding one.
        return One(kRunProgram, {TestProgram(), arguments, folderColumn, when, rollback, rollbackArguments, codes,
                                 timeout, L"1"});
    }

    RecordingController controller;
};

TEST_F(RunProgramTest, EachArgumentArrivesAsOneArgumentExactlyAsWritten)
{
    // The quoting rules' hard cases: blanks, tabs, quotes, backslashes
    // before a quote and at the end, an empty argument, and what would be
    // a shell's operators.
    auto command = Run(L"args[~]plain[~]two words[~][~]say \"hi\"[~]C:\\end\\[~]a\\\\\"b[~]tab\there"
                       L"[~][INSTALLDIR]\\x[~]& del *.* | more > out[~]%PATH%");
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    // The program numbers its arguments from 1 and "args" is itself the first, so "plain" is arg2
    // and the nothing between the two adjacent [~] is arg4. The later arguments match no
    // instruction, so the program passes over them after printing.
    EXPECT_EQ(ProgramOutput(log),
              (Rows{": arg1=args", ": arg2=plain", ": arg3=two words", ": arg4=", ": arg5=say \"hi\"",
                    ": arg6=C:\\end\\", ": arg7=a\\\\\"b", ": arg8=tab\there",
                    ": arg9=" + WideToUtf8(Path(L"Tool dir")) + "\\x", ": arg10=& del *.* | more > out",
                    ": arg11=%PATH%"}));
}

TEST_F(RunProgramTest, OutputAndErrorsGoToTheLogAndTheInputIsEmpty)
{
    // The stdin instruction reads until the end of the input. It can only report 0 and let cwd
    // follow if the input ends at once; an input left open would keep the program waiting.
    auto command = Run(L"out:hello world[~]err:something odd[~]stdin[~]cwd", L"", L"", L"", L"", L"",
                       L"[INSTALLDIR]");
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    // Each stream in its order; the two may interleave either way.
    Rows output, errors;
    // The conditional yields a reference to one of the two vectors, so the line is added to the
    // real list and not to a copy.
    for (const std::string& line : ProgramOutput(log))
        (line.rfind(" (error output): ", 0) == 0 ? errors : output).push_back(line);
    EXPECT_EQ(output, (Rows{": hello world", ": stdin=0", ": cwd=" + WideToUtf8(Path(L"Tool dir"))}));
    EXPECT_EQ(errors, Rows{" (error output): something odd"});
    // An empty "when" column runs the program at the install only, so nothing is left for an
    // uninstall to do.
    EXPECT_EQ(UndoRows(*command), Rows{});
}

TEST_F(RunProgramTest, WithoutAFolderItRunsInItsOwn)
{
    // With the folder column empty the working folder is expected to be the one that holds the
    // program, not the test's current folder.
    auto command = Run(L"cwd");
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_EQ(ProgramOutput(log), (Rows{": cwd=" + WideToUtf8(ProgramFolder())}));
}

struct ExitCase {
    const char* name;
    const wchar_t* exitCode;
    // Empty accepts 0 alone. A list replaces that default and does not add to it: "1,2" makes the
    // exit code 0 a failure.
    const wchar_t* accepted;
    bool succeeds;
};

// GoogleTest finds this overload through the parameter's namespace and names the case in its
// messages, where it would otherwise print the bytes of the struct.
void PrintTo(const ExitCase& test, std::ostream* out)
{
    *out << test.name;
}

class RunProgramExitTest : public RunProgramTest, public testing::WithParamInterface<ExitCase> {};

TEST_P(RunProgramExitTest, FailsTheStepOnAnExitCodeNotAccepted)
{
    const ExitCase& test = GetParam();
    // The explicit wstring is needed because both operands would otherwise be plain pointers,
    // which cannot be added.
    auto command = Run(std::wstring(L"exit:") + test.exitCode, L"", L"", L"", test.accepted);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->Perform(), test.succeeds) << log.Dump();
    EXPECT_EQ(log.CountCode(code::kProgram), test.succeeds ? 0 : 1) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RunProgramExitTest,
    testing::Values(ExitCase{"ZeroByDefault", L"0", L"", true}, ExitCase{"OtherByDefault", L"1", L"", false},
                    ExitCase{"OneOfAList", L"3010", L"0,3010", true}, ExitCase{"NotInTheList", L"0", L"1,2", false}),
    [](const testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

TEST_F(RunProgramTest, TheTimeoutEndsTheProgramAndWhatItStarted)
{
    const std::wstring marker = Path(L"child ran.txt");
    // The child is started first and would touch the marker after 3 seconds, while its parent
    // sleeps for 60. The timeout of 1 second therefore falls when both are still running.
    auto command = Run(L"child:3000:" + marker + L"[~]sleep:60000", L"", L"", L"", L"", L"1");
    ASSERT_TRUE(command);
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(command->Perform());
    // The bound lies far above the 1 second timeout, to allow for a slow machine, and far below
    // the 60 second sleep, so a program that ran to its own end cannot pass.
    EXPECT_LT(GetTickCount64() - start, 30000u) << "the program was not ended";
    EXPECT_EQ(log.CountCode(code::kProgram), 1) << log.Dump();
    // Perform took at least the 1 second of the timeout, so after these 4 seconds some 5 have
    // passed. A surviving child would have written its marker at about 3.
    Sleep(4000);
    EXPECT_FALSE(FileExists(marker)) << "the program's child outlived it";
}

TEST_F(RunProgramTest, ACancelReachesARunningProgram)
{
    // Three questions are answered with "go on" and the fourth with "stop". The count of 4 checked
    // below also shows that the controller is not asked again after it has said stop.
    controller.continueAnswersLeft = 3;
    auto command = Run(L"sleep:60000");
    ASSERT_TRUE(command);
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(command->Perform());
    EXPECT_LT(GetTickCount64() - start, 30000u) << "the program was not ended";
    EXPECT_EQ(controller.continueQuestions, 4);
    ASSERT_EQ(log.CountCode(code::kProgram), 1) << log.Dump();
    // A timeout is logged under the same code, so only the text tells that the cancel was what
    // ended the program.
    EXPECT_NE(log.WithCode(code::kProgram).front().text.find("cancelled"), std::string::npos) << log.Dump();
}

// A program that writes without end and without a line break once kept the
// runner reading, deaf to the timeout and the controller.
struct FloodCase {
    const char* name;
    const wchar_t* timeout;
    int continueAnswers;  // before the controller asks to stop; -1: never
    const char* ending;   // in the failure's text
};

class RunProgramFloodTest : public RunProgramTest, public testing::WithParamInterface<FloodCase> {};

TEST_P(RunProgramFloodTest, EndsTheProgramWhateverItWrites)
{
    const FloodCase& c = GetParam();
    // Each case leaves one way to end: the timeout case has a controller that never stops it, and
    // the cancel case has an empty timeout column.
    controller.continueAnswersLeft = c.continueAnswers;
    auto command = Run(L"flood", L"", L"", L"", L"", c.timeout);
    ASSERT_TRUE(command);
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(command->Perform());
    EXPECT_LT(GetTickCount64() - start, 30000u) << "the program was not ended";
    ASSERT_EQ(log.CountCode(code::kProgram), 1) << log.Dump();
    EXPECT_NE(log.WithCode(code::kProgram).front().text.find(c.ending), std::string::npos) << log.Dump();
    const Rows lines = ProgramOutput(log);
    // Without this check the loop below would pass on an empty list, and output that was never
    // logged would go unnoticed.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
        EXPECT_EQ(line, ": " + std::string(2048, 'x') + " [the line is longer than 2048 bytes: the rest of it is "
                                                       "not logged]");
}

INSTANTIATE_TEST_SUITE_P(Endings, RunProgramFloodTest, testing::Values(
    FloodCase{"Timeout", L"1", -1, "longer than 1 seconds"},
    FloodCase{"Cancel", L"", 3, "cancelled"}),
    [](const testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

TEST_F(RunProgramTest, ALineLongerThanTheBoundIsLoggedCutAndTheNextWhole)
{
    // The lengths stand on both sides of the bound, the line break not counted: 2048 is logged
    // whole, 2049 is the first to be cut, and 100000 is far beyond. The final "after" shows that
    // logging resumes at the next line break.
    auto command = Run(L"line:2048[~]line:2049[~]line:100000[~]out:after");
    ASSERT_TRUE(command);
    EXPECT_TRUE(command->Perform()) << log.Dump();
    const std::string cut = ": " + std::string(2048, 'y') + " [the line is longer than 2048 bytes: the rest of it "
                                                            "is not logged]";
    const Rows lines = ProgramOutput(log);
    EXPECT_EQ(lines, (Rows{": " + std::string(2048, 'y'), cut, cut, ": after"}));
}

// Wine's cmd reads % in its own way: it collapses %% and expands an
// undefined %NAME% to nothing, where Windows' cmd leaves both as written.
constexpr char kWinePercentReason[] = "Wine's cmd expands % by other rules than Windows' cmd";

// A script runs through cmd.exe, which reads & | < > ^ ( ) % ! and quotes by
// rules of its own: each argument arrives as one %N, and nothing else runs.
struct ScriptCase {
    const char* name;
    const wchar_t* argument;
    const char* received;  // as the script's %1 shows it
    // Marks the cases whose expected text holds only for Windows' cmd; they are skipped under
    // Wine.
    bool percent = false;
};

class RunScriptTest : public RunProgramTest, public testing::WithParamInterface<ScriptCase> {
protected:
    // A script that shows its first two arguments as it received them.
    std::wstring MakeScript(const std::wstring& folderName)
    {
        const std::wstring folder = Path(L"Tool dir") + L"\\" + folderName;
        std::filesystem::create_directories(std::filesystem::path(folder));
        const std::wstring script = folder + L"\\show.cmd";
        // The script prints %1 with the quotes cmd leaves on it, and the brackets mark where each
        // argument begins and ends. Echo is off so that the commands themselves do not appear
        // among the output lines.
        WriteTextFile(script, "@echo off\r\necho [%1]\r\necho [%2]\r\n");
        return script;
    }
};

TEST_P(RunScriptTest, EachArgumentArrivesAsOneAndRunsNothingElse)
{
    const ScriptCase& c = GetParam();
    if (c.percent && UnderWine())
        GTEST_SKIP() << kWinePercentReason;
    const std::wstring script = MakeScript(L"scripts");
    // The second argument "end" shows that the first did not spill over: unquoted, a;b,c=d would
    // be split by cmd and %2 would be "b".
    auto command = One(kRunProgram, {script, std::wstring(c.argument) + L"[~]end", L"", L"", L"", L"", L"", L"",
                                     L"1"});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    // The log names the script, not cmd.exe, so its path must be given as the prefix. The
    // comparison is exact, so an extra line from a second command such as hostname would fail it.
    EXPECT_EQ(ProgramOutput(log, script), (Rows{std::string(": [") + c.received + "]", ": [end]"})) << log.Dump();
}

// The expected texts keep the quotes: a plain word and one with a letter outside ASCII arrive
// bare, the others quoted. Within quotes a quote is doubled, so say "hi" & x becomes "say ""hi"" &
// x", and a backslash at the end is doubled before the closing quote.
INSTANTIATE_TEST_SUITE_P(Arguments, RunScriptTest, testing::Values(
    ScriptCase{"Plain", L"plain", "plain"},
    ScriptCase{"Blank", L"two words", "\"two words\""},
    ScriptCase{"Empty", L"", "\"\""},
    ScriptCase{"Ampersand", L"C:\\R&D", "\"C:\\R&D\""},
    ScriptCase{"AnotherCommand", L"a&hostname&b", "\"a&hostname&b\""},
    ScriptCase{"PipeAndRedirections", L"x|more>out<in", "\"x|more>out<in\""},
    ScriptCase{"Carets", L"^x^", "\"^x^\""},
    ScriptCase{"Bangs", L"!PATH!", "\"!PATH!\""},
    ScriptCase{"Parentheses", L"(a) )", "\"(a) )\""},
    ScriptCase{"SingleQuote", L"it's", "\"it's\""},
    ScriptCase{"BatchDelimiters", L"a;b,c=d", "\"a;b,c=d\""},
    ScriptCase{"Quotes", L"say \"hi\" & x", "\"say \"\"hi\"\" & x\""},
    ScriptCase{"TrailingBackslash", L"C:\\dir\\", "\"C:\\dir\\\\\""},
    ScriptCase{"NonAscii", L"\u00fcber", "\u00fcber"},
    ScriptCase{"Percent", L"%PATH%", "\"%PATH%\"", true},
    ScriptCase{"PercentAndAmpersand", L"%x%&hostname", "\"%x%&hostname\"", true}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// A script in a folder whose name cmd would read: the path is quoted as an
// argument is.
struct ScriptFolderCase {
    const char* name;
    const wchar_t* folder;
    bool percent = false;
};

class RunScriptInFolderTest : public RunProgramTest, public testing::WithParamInterface<ScriptFolderCase> {};

TEST_P(RunScriptInFolderTest, RunsTheScriptAndNothingElse)
{
    const ScriptFolderCase& c = GetParam();
    if (c.percent && UnderWine())
        GTEST_SKIP() << kWinePercentReason;
    const std::wstring folder = Path(L"Tool dir") + L"\\" + c.folder;
    // create_directories returns true only when it made a folder, so this also asserts that the
    // folder was not there before.
    ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(folder)));
    const std::wstring script = folder + L"\\ran.cmd";
    WriteTextFile(script, "@echo off\r\necho ran\r\n");
    auto command = One(kRunProgram, {script, L"", L"", L"", L"", L"", L"", L"", L"1"});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    // The script can write only "ran", so a part of the folder's name run as a command would show
    // as a further or a different line.
    EXPECT_EQ(ProgramOutput(log, script), Rows{": ran"}) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Folders, RunScriptInFolderTest, testing::Values(
    ScriptFolderCase{"Ampersand", L"R&D"},
    ScriptFolderCase{"AnotherCommand", L"a&hostname&b"},
    ScriptFolderCase{"Caret", L"up^"},
    ScriptFolderCase{"Bangs", L"!x!"},
    ScriptFolderCase{"Parentheses", L"Tools (x86)"},
    ScriptFolderCase{"SingleQuote", L"it's"},
    ScriptFolderCase{"NonAscii", L"\u00dcbung \u00df"},
    ScriptFolderCase{"Percent", L"%PATH%", true}),
    [](const testing::TestParamInfo<ScriptFolderCase>& info) { return std::string(info.param.name); });

TEST_F(RunProgramTest, ARollbackRunsTheRollbackProgramOnlyAfterTheProgramRan)
{
    const std::wstring marker = Path(L"rolled back.txt");
    auto command = Run(L"exit:0", L"install", TestProgram(), L"touch:" + marker + L"[~][INSTALLDIR]");
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    // Checked between Perform and Rollback, so that a rollback program started too early is not
    // taken for one that ran at its time.
    EXPECT_FALSE(FileExists(marker));
    ASSERT_TRUE(command->Rollback()) << log.Dump();
    // The touch instruction writes the program's own command line, so this compares the quoting
    // itself: the marker's name and the folder both contain a blank and are quoted.
    EXPECT_EQ(ReadFileBytes(marker), "\"" + WideToUtf8(TestProgram()) + "\" \"touch:" + WideToUtf8(marker) + "\" \""
                                         + WideToUtf8(Path(L"Tool dir")) + "\"");

    // The second half expects no marker, so the one left by the first rollback has to go.
    DeleteFileW(marker.c_str());
    // With "uninstall" Perform succeeds without starting the program, and Rollback then has to
    // succeed without starting the rollback program either.
    auto later = Run(L"exit:0", L"uninstall", TestProgram(), L"touch:" + marker);
    ASSERT_TRUE(later);
    ASSERT_TRUE(later->Perform()) << log.Dump();
    ASSERT_TRUE(later->Rollback()) << log.Dump();
    EXPECT_FALSE(FileExists(marker)) << "a rollback ran for a program that never ran";
}

TEST_F(RunProgramTest, AFailingRollbackProgramFailsTheRollback)
{
    auto command = Run(L"exit:0", L"", TestProgram(), L"exit:5");
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_FALSE(command->Rollback());
    // The program itself ended with the accepted code 0, so the one message counted here comes
    // from the rollback program's exit code 5.
    EXPECT_EQ(log.CountCode(code::kProgram), 1) << log.Dump();
}

TEST_F(RunProgramTest, TheUninstallProgramIsTheUndoRowAndRunsAsWritten)
{
    const std::wstring marker = Path(L"uninstalled.txt");
    auto install = Run(L"touch:" + marker + L"[~][INSTALLDIR]", L"uninstall", L"", L"", L"0,7", L"30");
    ASSERT_TRUE(install);
    ASSERT_TRUE(install->Perform()) << log.Dump();
    EXPECT_FALSE(FileExists(marker)) << "the program ran at the install";
    const std::string program = WideToUtf8(TestProgram());
    // The stored arguments have [INSTALLDIR] already replaced, since the undo row is taken as
    // written later, but keep [~] as the separator between them.
    const std::string arguments = "touch:" + WideToUtf8(marker) + "[~]" + WideToUtf8(Path(L"Tool dir"));
    // The row keeps the program, arguments, folder, exit codes, timeout and hidden columns. "When"
    // and the two rollback columns have no place in it, so its layout differs from that of
    // RunProgram.
    EXPECT_EQ(UndoRows(*install), Rows{"UninstallProgram|'" + program + "','" + arguments + "','','0,7','30','1'"});

    // Taken as written: a bracket in the stored row stays.
    auto uninstall = One(kUninstallProgram, {TestProgram(), L"touch:" + marker + L"[~][NotAToken]", L"", L"0,7",
                                             L"30", L"1"});
    ASSERT_TRUE(uninstall);
    ASSERT_TRUE(uninstall->Perform()) << log.Dump();
    // The [~] still separates the arguments although no other bracket is replaced. Neither
    // argument is quoted here, unlike the marker with a blank in the rollback test.
    EXPECT_EQ(ReadFileBytes(marker), "\"" + program + "\" touch:" + WideToUtf8(marker) + " [NotAToken]");
    EXPECT_TRUE(uninstall->Rollback());
}

TEST_F(RunProgramTest, BothRunsNowAndLeavesTheUndoRow)
{
    auto command = Run(L"out:now", L"Both");
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_EQ(ProgramOutput(log), Rows{": now"});
    // Only the number of rows is checked; what such a row contains is compared in the uninstall
    // test above.
    EXPECT_EQ(UndoRows(*command).size(), 1u);
}

TEST_F(RunProgramTest, AProgramThatCannotStartFailsTheStep)
{
    // The path is absolute and its folder exists, so the step is made without complaint and fails
    // only in Perform, under the program code and not the arguments code.
    auto command = One(kRunProgram, {Path(L"Tool dir\\missing.exe"), L"", L"", L"", L"", L"", L"", L"", L""});
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->Perform());
    EXPECT_EQ(log.CountCode(code::kProgram), 1) << log.Dump();
}

struct BadProgramCase {
    const char* name;
    // The nine columns in the order that Run fills them. Each case spoils one column and leaves
    // the others valid or empty, so the refusal can be traced to it.
    std::vector<std::wstring> arguments;
};

void PrintTo(const BadProgramCase& test, std::ostream* out)
{
    *out << test.name;
}

class RunProgramArgumentsTest : public RunProgramTest, public testing::WithParamInterface<BadProgramCase> {};

TEST_P(RunProgramArgumentsTest, RefusesTheStep)
{
    // Make is used here because One is for steps that must succeed. A refusal has to come before
    // any object exists, with the status, an empty list and a single message to show for it.
    StepObjects step = Make(kRunProgram, GetParam().arguments);
    EXPECT_EQ(step.status, kStatusBadArguments);
    EXPECT_TRUE(step.commands.empty());
    EXPECT_EQ(log.CountCode(code::kArguments), 1) << log.Dump();
}

// Nothing is started in these cases, so the paths need not exist. The script cases vary the ending
// (.bat, .CMD, .cmd) and put the line break in a first argument, a later one and a rollback
// argument.
INSTANTIATE_TEST_SUITE_P(
    Columns, RunProgramArgumentsTest,
    testing::Values(
        BadProgramCase{"RelativeProgram", {L"tool.exe", L"", L"", L"", L"", L"", L"", L"", L""}},
        // cmd.exe ends a command line at a line break.
        BadProgramCase{"ScriptArgumentWithALineFeed", {L"C:\\Tool\\setup.bat", L"a\nb", L"", L"", L"", L"", L"", L"", L""}},
        BadProgramCase{"ScriptArgumentWithACarriageReturn",
                       {L"C:\\Tool\\SETUP.CMD", L"ok[~]a\rb", L"", L"", L"", L"", L"", L"", L""}},
        BadProgramCase{"RollbackScriptArgumentWithALineFeed",
                       {L"C:\\Tool\\t.exe", L"", L"", L"", L"C:\\undo.cmd", L"x\ny", L"", L"", L""}},
        BadProgramCase{"UnknownWhen", {L"C:\\Tool\\t.exe", L"", L"", L"later", L"", L"", L"", L"", L""}},
        BadProgramCase{"ExitCodeNotANumber", {L"C:\\Tool\\t.exe", L"", L"", L"", L"", L"", L"0,x", L"", L""}},
        BadProgramCase{"TimeoutNotANumber", {L"C:\\Tool\\t.exe", L"", L"", L"", L"", L"", L"", L"1m", L""}},
        BadProgramCase{"HiddenNotABit", {L"C:\\Tool\\t.exe", L"", L"", L"", L"", L"", L"", L"", L"2"}},
        BadProgramCase{"RelativeFolder", {L"C:\\Tool\\t.exe", L"", L"Tool", L"", L"", L"", L"", L"", L""}}),
    [](const testing::TestParamInfo<BadProgramCase>& info) { return info.param.name; });

} // namespace
