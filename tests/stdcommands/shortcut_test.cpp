// CreateShortcut: the shortcut read back through the shell's own
// IShellLinkW, a replaced file brought back by the rollback, and the
// columns it refuses.

#include "std_library.h"

#include "messages.h"

#include "common/strings.h"

#include "support/shortcut_reader.h"

using namespace stdcommands;

namespace {

using Rows = std::vector<std::string>;

// Only Menu exists on disk. INSTALLDIR points at a Tool folder that is never created, so the steps
// that succeed here also show that a shortcut's target need not exist.
class CreateShortcutTest : public StdCommandsTest {
protected:
    void SetUp() override
    {
        properties.SetProperty(L"INSTALLDIR", folder / L"Tool");
        // A fatal failure in SetUp keeps gtest from running the test body.
        ASSERT_TRUE(CreateDirectoryW((folder / L"Menu").c_str(), nullptr));
    }
};

TEST_F(CreateShortcutTest, WritesEveryFieldAndRollbackRemovesIt)
{
    // The columns are path, target, arguments, working folder, icon file, icon index and
    // description. The ".." steps back out of Tool, so the path must come out as Menu\Tool.lnk
    // under the test folder.
    auto command = One(kCreateShortcut, {L"[INSTALLDIR]\\..\\Menu\\Tool.lnk", L"[INSTALLDIR]\\tool.exe",
                                         L"--open \"my file.txt\"", L"[INSTALLDIR]", L"[INSTALLDIR]\\tool.ico", L"-2",
                                         L"Starts [INSTALLDIR]\\tool.exe"});
    ASSERT_TRUE(command);
    const std::wstring path = Path(L"Menu\\Tool.lnk");
    // Read before Perform, so the object must already know the resolved path when it is created.
    EXPECT_EQ(UndoRows(*command), Rows{"DeleteFile|'" + WideToUtf8(path) + "'"});
    ASSERT_TRUE(command->Perform()) << log.Dump();

    Shortcut shortcut;
    ASSERT_TRUE(ReadShortcut(path, shortcut));
    const std::wstring tool = Path(L"Tool");
    // Shortcut keeps the icon index last, after the description, while the step's columns have
    // them the other way round.
    EXPECT_EQ(shortcut, (Shortcut{tool + L"\\tool.exe", L"--open \"my file.txt\"", tool, tool + L"\\tool.ico",
                                  L"Starts " + tool + L"\\tool.exe", -2}));

    ASSERT_TRUE(command->Rollback()) << log.Dump();
    // An empty list means that Menu is still there with nothing in it; a removed Menu would give
    // "<absent>".
    EXPECT_EQ(TreeOf(Path(L"Menu")), Rows{});
}

TEST_F(CreateShortcutTest, AFileAtThePathIsReplacedAndRollbackBringsItBack)
{
    WriteTextFile(Path(L"Menu\\Tool.lnk"), "the old shortcut");
    SetFileAttributesW(Path(L"Menu\\Tool.lnk").c_str(), FILE_ATTRIBUTE_READONLY);
    // Holds the one row "Tool.lnk|the old shortcut+readonly", so the comparison after the rollback
    // covers the bytes as well as the attribute.
    const Rows before = TreeOf(Path(L"Menu"));
    auto command = One(kCreateShortcut, {Path(L"Menu\\Tool.lnk"), Path(L"Tool\\tool.exe"), L"", L"", L"", L"", L""});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    Shortcut shortcut;
    ASSERT_TRUE(ReadShortcut(Path(L"Menu\\Tool.lnk"), shortcut));
    EXPECT_EQ(shortcut.target, Path(L"Tool\\tool.exe"));
    EXPECT_EQ(shortcut.arguments, L"");

    ASSERT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_EQ(TreeOf(Path(L"Menu")), before);
    // Windows refuses to delete a read-only file, and the rollback has just restored that
    // attribute.
    SetFileAttributesW(Path(L"Menu\\Tool.lnk").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(CreateShortcutTest, AMissingFolderFailsTheStepAndLeavesNothing)
{
    auto command = One(kCreateShortcut, {Path(L"Nowhere\\Tool.lnk"), Path(L"Tool\\tool.exe"), L"", L"", L"", L"", L""});
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->Perform());
    EXPECT_EQ(log.CountCode(code::kFile), 1) << log.Dump();
    // The step must not create the parent folder on its way to failing.
    EXPECT_FALSE(FileExists(Path(L"Nowhere")));
}

TEST_F(CreateShortcutTest, AFolderInTheWayFailsTheStepAndStays)
{
    ASSERT_TRUE(CreateDirectoryW(Path(L"Menu\\Tool.lnk").c_str(), nullptr));
    auto command = One(kCreateShortcut, {Path(L"Menu\\Tool.lnk"), Path(L"Tool\\tool.exe"), L"", L"", L"", L"", L""});
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->Perform());
    EXPECT_EQ(log.CountCode(code::kFile), 1) << log.Dump();
    // The trailing slash shows that the entry is still a folder, and the single row that it is
    // still empty.
    EXPECT_EQ(TreeOf(Path(L"Menu")), Rows{"Tool.lnk/"});
}

struct BadShortcutCase {
    const char* name;
    std::vector<std::wstring> arguments;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadShortcutCase.
void PrintTo(const BadShortcutCase& test, std::ostream* out)
{
    *out << test.name;
}

class CreateShortcutArgumentsTest : public CreateShortcutTest, public testing::WithParamInterface<BadShortcutCase> {};

TEST_P(CreateShortcutArgumentsTest, RefusesTheStep)
{
    StepObjects step = Make(kCreateShortcut, GetParam().arguments);
    EXPECT_EQ(step.status, kStatusBadArguments);
    EXPECT_TRUE(step.commands.empty());
    EXPECT_EQ(log.CountCode(code::kArguments), 1) << log.Dump();
}

// Each case spoils one thing in an otherwise valid row. The name becomes part of the test's name,
// so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Columns, CreateShortcutArgumentsTest,
    testing::Values(
        BadShortcutCase{"NotALnk", {L"C:\\Menu\\Tool.exe", L"C:\\Tool\\tool.exe", L"", L"", L"", L"", L""}},
        BadShortcutCase{"RelativePath", {L"Menu\\Tool.lnk", L"C:\\Tool\\tool.exe", L"", L"", L"", L"", L""}},
        BadShortcutCase{"RelativeTarget", {L"C:\\Menu\\Tool.lnk", L"tool.exe", L"", L"", L"", L"", L""}},
        BadShortcutCase{"RelativeFolder", {L"C:\\Menu\\Tool.lnk", L"C:\\Tool\\tool.exe", L"", L"Tool", L"", L"", L""}},
        BadShortcutCase{"IconIndexNotANumber", {L"C:\\Menu\\Tool.lnk", L"C:\\Tool\\tool.exe", L"", L"", L"", L"x", L""}},
        BadShortcutCase{"TooFewColumns", {L"C:\\Menu\\Tool.lnk", L"C:\\Tool\\tool.exe"}}),
    [](const testing::TestParamInfo<BadShortcutCase>& info) { return info.param.name; });

} // namespace
