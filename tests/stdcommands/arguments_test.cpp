/*
 * Checks how the step library turns a command number and its argument strings into command
 * objects, and how it refuses the ones it cannot use. The tests build steps through the fixture's
 * Make and One or call the library's exported function directly, then compare the status, the list
 * of commands and the recorded log. The refusals checked here leave the command list empty. The
 * log belongs to the fixture, so the loops over tables clear it before each case; otherwise the
 * count of one message would add up over the rows.
 */
#include "std_library.h"

#include "messages.h"

#include "common/strings.h"
#include "libraries/library_manager.h"
#include "logging/engine_log_filter.h"
#include "support/probe_payload.h"

using namespace stdcommands;

namespace {

class ArgumentsTest : public StdCommandsTest {};

TEST_F(ArgumentsTest, EveryCommandNeedsAllItsColumns)
{
    const struct {
        StdCommandNumber number;
        size_t columns;
    } cases[] = {
        {kCreateDirectory, 1}, {kInstallFile, 3},      {kInstallFolder, 3},    {kDeleteFile, 1},
        {kDeleteDirectory, 2}, {kRegistryWrite, 5},    {kRegistryDeleteV2, 4},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.number);
        log.messages.clear();
        // Passes one value fewer than the command needs: kRegistryWrite gets 4 of its 5, and
        // kCreateDirectory gets an empty vector.
        StepObjects step = Make(test.number, std::vector<std::wstring>(test.columns - 1, folder.Path()));
        EXPECT_EQ(step.status, kStatusBadArguments);
        EXPECT_TRUE(step.commands.empty());
        EXPECT_EQ(log.CountCode(code::kArguments), 1) << log.Dump();
    }
}

TEST_F(ArgumentsTest, AnUnknownNumberMakesNothing)
{
    // Takes values on both sides of the known range: 0 and -1 below it, kRegistryRestore + 1 and
    // 1000 above it.
    for (const int32_t number : {0, kRegistryRestore + 1, 1000, -1}) {
        SCOPED_TRACE(number);
        log.messages.clear();
        StepObjects step = Make(static_cast<StdCommandNumber>(number), {folder.Path(), L"", L"", L"", L""});
        EXPECT_EQ(step.status, kStatusUnknownCommand);
        EXPECT_TRUE(step.commands.empty());
        EXPECT_EQ(log.CountCode(code::kArguments), 1) << log.Dump();
    }
}

TEST_F(ArgumentsTest, ValuesThatCannotBeUsedMakeNothing)
{
    const std::wstring file = Path(L"file.txt");
    // Each row spoils one value, so the refusal can be laid to that value. In "recursive bit 8"
    // the argument 12 is 8 + 4, which adds an unknown bit to a flag that is accepted alone.
    // C:file.txt names a drive but no root, so it would depend on the current folder of that
    // drive.
    const struct {
        const char* name;
        StdCommandNumber number;
        std::vector<std::wstring> arguments;
    } cases[] = {
        {"relative path", kCreateDirectory, {L"relative\\folder"}},
        {"path on the current drive only", kDeleteFile, {L"C:file.txt"}},
        {"relative target", kInstallFile, {file, L"target.txt", L"0"}},
        {"mode 2", kInstallFile, {file, file, L"2"}},
        {"mode not a number", kInstallFolder, {file, file, L"copy"}},
        {"recursive bit 2", kDeleteDirectory, {file, L"2"}},
        {"recursive bit 8", kDeleteDirectory, {file, L"12"}},
        {"unknown root", kRegistryWrite, {L"HKXX", L"Software\\x", L"n", L"REG_SZ", L"v"}},
        {"unknown type", kRegistryWrite, {L"HKCU", L"Software\\x", L"n", L"REG_LINK", L"v"}},
        {"no key to write in", kRegistryWrite, {L"HKCU", L"\\", L"n", L"REG_SZ", L"v"}},
        {"no key to delete, only the root", kRegistryDeleteV2, {L"HKCU", L"", L"", L"1"}},
        {"flag bit 8", kRegistryDeleteV2, {L"HKCU", L"Software\\x", L"n", L"8"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        log.messages.clear();
        StepObjects step = Make(test.number, test.arguments);
        EXPECT_EQ(step.status, kStatusBadArguments);
        EXPECT_TRUE(step.commands.empty());
        EXPECT_EQ(log.CountCode(code::kArguments), 1) << log.Dump();
    }
}

TEST_F(ArgumentsTest, TokensAreExpandedAndPathsFolded)
{
    properties.SetProperty(L"INSTALLDIR", folder.Path());
    properties.SetProperty(L"TEV_ASSETS2", folder / L"assets");
    const std::string root = WideToUtf8(folder.Path());

    // The token becomes the folder, "x\.." cancels out and the trailing backslash is dropped,
    // which leaves the folder followed by \y.
    auto create = One(kCreateDirectory, {L"[INSTALLDIR]\\x\\..\\y\\"});
    ASSERT_TRUE(create);
    EXPECT_EQ(create->GetCommandName(), "CreateDirectory " + root + "\\y");

    auto install = One(kInstallFile, {L"[TEV_ASSETS2]\\bin\\app.exe", L"[INSTALLDIR]/bin/app.exe", L"0"});
    ASSERT_TRUE(install);
    // The target can be asked for before Perform, so no asset has to exist; its forward slashes
    // come back as backslashes.
    FileSystemPath target;
    ASSERT_TRUE(install->GetTargetFileName(target));
    EXPECT_EQ(target.GetNarrowPath(), root + "\\bin\\app.exe");
}

TEST_F(ArgumentsTest, AnUndeterminedFolderTokenFailsTheStep)
{
    // The property is set, but its value marks a folder that could not be found out. The step must
    // fail instead of putting that marker into a path.
    properties.SetProperty(L"ProgramFiles", kUndeterminedFolder);
    StepObjects step = Make(kCreateDirectory, {L"[ProgramFiles]\\App"});
    EXPECT_EQ(step.status, kStatusTokenError);
    EXPECT_TRUE(step.commands.empty());
    ASSERT_EQ(log.CountCode(code::kTokens), 1) << log.Dump();
    EXPECT_TRUE(log.Contains("ProgramFiles")) << log.Dump();
}

TEST_F(ArgumentsTest, MessagesGoThroughTheLoggerOfTheStep)
{
    EngineLogFilter filter(&log, 12);
    std::vector<std::wstring> arguments{Path(L"never.txt")};
    std::vector<TEVCommand*> commands;
    ASSERT_EQ(StdGetCommandObject()(kDeleteFile, arguments, &filter, &properties, commands), kStatusOk);
    ASSERT_EQ(commands.size(), 1u);
    // The library hands out raw pointers that the caller owns. The command is declared after the
    // filter it logs through, so it is destroyed first.
    std::unique_ptr<TEVCommand> command(commands.front());
    EXPECT_TRUE(command->Perform());
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back().text, Formatted(text::kAlreadyGone, Path(L"never.txt").c_str()) + "(Seq 12)");
}

// The library outlives every operation, and the logger SetLogger gave lives
// only as long as its operation: a step without a logger of its own must
// not fall back to it.
TEST_F(ArgumentsTest, WithoutALoggerTheStepMakesNothingWhateverSetLoggerGave)
{
    ASSERT_NE(StdGetCommandObject(), nullptr);
    // GetModuleHandleW does not load anything, so the library must already be in the process here.
    const HMODULE library = GetModuleHandleW(L"TEVStdCommands.dll");
    const auto setLogger = ProcedureAs<SetLoggerFunction>(GetProcAddress(library, "SetLogger"));
    ASSERT_NE(setLogger, nullptr);
    EXPECT_NE(GetProcAddress(library, "SetTEVController"), nullptr);
    {
        // This logger is gone at the closing brace, and the library is not called again before it
        // gets another one.
        RecordingLog earlierOperation;
        setLogger(&earlierOperation);
    }
    setLogger(&log);
    // A relative path would give kStatusBadArguments if a logger were there, so kStatusNoLogger
    // shows that the logger is checked first.
    std::vector<std::wstring> arguments{L"relative"};
    std::vector<TEVCommand*> commands;
    EXPECT_EQ(StdGetCommandObject()(kCreateDirectory, arguments, nullptr, &properties, commands), kStatusNoLogger);
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

} // namespace
