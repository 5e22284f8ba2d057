/*
 * Exercises the commands that create, delete and install folders by comparing whole trees as text.
 * TreeOf turns a folder into rows, with a slash after a folder's name and the content after a
 * file's name, so one comparison catches missing, extra and changed entries. Single commands come
 * from One; Make expands a folder installation into a list of commands, which are performed in
 * order and rolled back in reverse. Failing commands must leave the tree as it was and log one
 * coded message.
 */
#include "std_library.h"

#include "messages.h"

#include "common/strings.h"
#include "support/folder_link.h"

using namespace stdcommands;

namespace {

using Rows = std::vector<std::string>;

// Builds the quoted form expected in undo rows, doubling each single quote: it's becomes 'it''s'.
// Going byte by byte is sound, since in UTF-8 the quote byte never occurs inside a longer
// character.
std::string Sql(const std::wstring& text)
{
    std::string quoted = "'";
    for (const char c : WideToUtf8(text)) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted + "'";
}

// A small tree with nested folders, an empty one, binary and read-only files.
void WriteTree(const std::wstring& root)
{
    // CreateDirectoryW makes one level at a time, so parents stand before children. The empty
    // entry makes the root itself, whose own parent must already exist.
    for (const wchar_t* relative : {L"", L"\\empty", L"\\sub", L"\\sub\\deeper"})
        ASSERT_TRUE(CreateDirectoryW((root + relative).c_str(), nullptr));
    WriteTextFile(root + L"\\a.txt", std::string("a\0\r\n", 4));
    // The capital letter tells orderings apart: by character code B.txt would come before a.txt,
    // while the installation test expects it after.
    WriteTextFile(root + L"\\B.txt", "B");
    WriteTextFile(root + L"\\sub\\b.txt", "sub b");
    WriteTextFile(root + L"\\sub\\deeper\\c.bin", std::string("\xff\x00\x01", 3));
    // Set once the content is written, because a read-only file refuses to be opened for writing.
    ASSERT_TRUE(SetFileAttributesW((root + L"\\sub\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY));
}

// Restores the current directory a test changed.
class CurrentDirectory {
public:
    CurrentDirectory()
    {
        wchar_t path[MAX_PATH];
        // GetCurrentDirectoryW returns the length without the closing NUL, and the call fills the
        // buffer before assign reads it.
        saved.assign(path, GetCurrentDirectoryW(MAX_PATH, path));
    }
    // Runs before the fixture is torn down, since locals of a test go first. Windows does not
    // remove a folder that is a process's current directory.
    ~CurrentDirectory() { SetCurrentDirectoryW(saved.c_str()); }

private:
    std::wstring saved;
};

// ---- CreateDirectory -----------------------------------------------------

class CreateDirectoryTest : public StdCommandsTest {};

// Three folders are missing, so there are three undo rows with the deepest first: each folder is
// empty of the others by the time its own row is reached.
TEST_F(CreateDirectoryTest, CreatesEveryMissingFolderAndRollbackRemovesThemDeepestFirst)
{
    const std::wstring deepest = Path(L"a\\b\\c");
    auto command = One(kCreateDirectory, {deepest});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_EQ(TreeOf(Path(L"a")), (Rows{"b/", "b\\c/"}));
    EXPECT_EQ(UndoRows(*command), (Rows{"DeleteDirectory|" + Sql(deepest) + ",'4'",
                                         "DeleteDirectory|" + Sql(Path(L"a\\b")) + ",'4'",
                                         "DeleteDirectory|" + Sql(Path(L"a")) + ",'4'"}));

    ASSERT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_EQ(TreeOf(folder.Path()), Rows{});
}

TEST_F(CreateDirectoryTest, AnExistingFolderIsNeitherCreatedNorUndone)
{
    auto command = One(kCreateDirectory, {folder.Path()});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    // The list starts with a foreign row, so the size check shows that the call neither adds to
    // the list nor clears it.
    std::list<UninstallDBQuery> rows{{"Earlier", "'x'"}};
    EXPECT_FALSE(command->GetUnistallDBQueryString(rows));
    EXPECT_EQ(rows.size(), 1u);
    ASSERT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_TRUE(FileExists(folder.Path()));
}

// The inner folder b is empty and goes, while a now holds a file the command did not make and
// stays. That counts as a successful rollback with a message, not as a failure.
TEST_F(CreateDirectoryTest, RollbackLeavesAFolderSomeoneElsePutThingsIn)
{
    auto command = One(kCreateDirectory, {Path(L"a\\b")});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    WriteTextFile(Path(L"a\\theirs.txt"), "theirs");

    EXPECT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_EQ(TreeOf(Path(L"a")), Rows{"theirs.txt|theirs"});
    EXPECT_TRUE(log.Contains(Formatted(text::kFolderNotRemoved, Path(L"a").c_str(), L""))) << log.Dump();
}

// The last path fails halfway: the folder "new" can be made, but a name of 300 characters exceeds
// the 255 that Windows file systems allow for one component. Since the tree must then hold just
// the first file, Perform has to remove what it made itself, without a call to Rollback.
TEST_F(CreateDirectoryTest, FailuresLeaveNothingCreated)
{
    WriteTextFile(Path(L"file"), "in the way");
    const struct {
        const char* name;
        std::wstring path;
    } cases[] = {
        {"a file where a folder above should be", Path(L"file\\sub")},
        {"a file at the path", Path(L"file")},
        {"a name too long, below a folder it made first", Path(L"new\\" + std::wstring(300, L'x'))},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto command = One(kCreateDirectory, {test.path});
        ASSERT_TRUE(command);
        log.messages.clear();
        EXPECT_FALSE(command->Perform());
        EXPECT_EQ(log.CountCode(code::kFolder), 1) << log.Dump();
        EXPECT_EQ(TreeOf(folder.Path()), Rows{"file|in the way"});
    }
}

// ---- DeleteDirectory -----------------------------------------------------

struct DeleteDirectoryCase {
    const char* name;
    // A set of bits, passed to the command as a decimal number; 0 asks for the removal of an empty
    // folder.
    uint32_t recursive;
    bool withContent;
    bool succeeds;
    // Whether the target is gone after Perform, kept apart from the result that Perform returns.
    bool deleted;
};

void PrintTo(const DeleteDirectoryCase& test, std::ostream* out)
{
    *out << test.name;
}

class DeleteDirectoryTest : public StdCommandsTest, public testing::WithParamInterface<DeleteDirectoryCase> {};

TEST_P(DeleteDirectoryTest, DeletesAsTheBitsSayAndRollbackPutsItAllBack)
{
    const DeleteDirectoryCase& test = GetParam();
    const std::wstring target = Path(L"target");
    if (test.withContent)
        WriteTree(target);
    else
        ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    // Taken of the whole test folder, not just the target, so anything left beside the target
    // shows up too.
    const Rows before = TreeOf(folder.Path());

    auto command = One(kDeleteDirectory, {target, std::to_wstring(test.recursive)});
    ASSERT_TRUE(command);
    EXPECT_EQ(command->Perform(), test.succeeds) << log.Dump();
    EXPECT_EQ(FileExists(target), !test.deleted);
    EXPECT_EQ(log.CountCode(code::kFolder), test.succeeds ? 0 : 1) << log.Dump();
    // Checked before any rollback: a failed deletion must not have removed part of the tree.
    if (!test.succeeds || !test.deleted) {
        EXPECT_EQ(TreeOf(folder.Path()), before);
    }
    // Rollback is called after a success alone; a failed Perform has to leave nothing to undo.
    if (test.succeeds) {
        EXPECT_TRUE(command->Rollback()) << log.Dump();
    }
    EXPECT_EQ(TreeOf(folder.Path()), before);
}

// A folder with content goes only when kDeleteDirectoryWithContent is set. kDeleteDirectoryOwnRow
// by itself still fails on it, and combining the two bits succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteDirectoryTest,
    testing::Values(DeleteDirectoryCase{"EmptyFolder", 0, false, true, true},
                    DeleteDirectoryCase{"FolderWithContentFails", 0, true, false, false},
                    DeleteDirectoryCase{"WithContent", kDeleteDirectoryWithContent, true, true, true},
                    DeleteDirectoryCase{"OwnRowEmptyFolder", kDeleteDirectoryOwnRow, false, true, true},
                    // Failing records the folder for a later try.
                    DeleteDirectoryCase{"OwnRowFolderWithContentFails", kDeleteDirectoryOwnRow, true, false, false},
                    DeleteDirectoryCase{"OwnRowWithContent", kDeleteDirectoryWithContent | kDeleteDirectoryOwnRow,
                                        true, true, true}),
    [](const testing::TestParamInfo<DeleteDirectoryCase>& info) { return info.param.name; });

class DeleteDirectoryCornerTest : public StdCommandsTest {};

// The same argument gives opposite results: a missing folder is already the wanted outcome and
// succeeds, while a file at the path is an error and stays untouched.
TEST_F(DeleteDirectoryCornerTest, AMissingFolderIsNothingToDoAndAFileIsNoFolder)
{
    auto missing = One(kDeleteDirectory, {Path(L"never"), L"1"});
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->Perform()) << log.Dump();
    EXPECT_TRUE(missing->Rollback()) << log.Dump();
    EXPECT_FALSE(FileExists(Path(L"never")));

    WriteTextFile(Path(L"file"), "file");
    auto file = One(kDeleteDirectory, {Path(L"file"), L"1"});
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->Perform());
    EXPECT_EQ(log.CountCode(code::kFolder), 1) << log.Dump();
    EXPECT_EQ(ReadFileBytes(Path(L"file")), "file");
}

TEST_F(DeleteDirectoryCornerTest, AFolderInUseAsCurrentDirectoryFails)
{
    ASSERT_TRUE(CreateDirectoryW(Path(L"in use").c_str(), nullptr));
    // Must be constructed before the directory changes, as it saves the one that is current at
    // that moment.
    CurrentDirectory restore;
    ASSERT_TRUE(SetCurrentDirectoryW(Path(L"in use").c_str()));

    auto command = One(kDeleteDirectory, {Path(L"in use"), L"0"});
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->Perform());
    EXPECT_EQ(log.CountCode(code::kFolder), 1) << log.Dump();
    EXPECT_TRUE(FileExists(Path(L"in use")));
}

TEST_F(DeleteDirectoryCornerTest, AFolderHoldingAFileOpenWithoutDeleteSharingFails)
{
    if (IsWine())
        GTEST_SKIP() << "Wine moves a folder that holds an open file; Windows refuses";
    WriteTree(Path(L"target"));
    const Rows before = TreeOf(folder.Path());
    // The open file sits two levels below the target, so the refusal has to come from deep in the
    // tree and still leave the levels above in place.
    HeldFile held(Path(L"target\\sub\\deeper\\c.bin"), FILE_SHARE_READ);
    ASSERT_TRUE(held.IsOpen());

    auto command = One(kDeleteDirectory, {Path(L"target"), L"1"});
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->Perform());
    EXPECT_EQ(log.CountCode(code::kFolder), 1) << log.Dump();
    EXPECT_EQ(TreeOf(folder.Path()), before);
}

// ---- InstallFolder -------------------------------------------------------

class InstallFolderTest : public StdCommandsTest {};

// Within a folder, its files come before its subfolders, and a folder comes before anything inside
// it. The parent "out" does not exist either, so the first CreateDirectory makes two levels, and
// its rollback has to remove both.
TEST_F(InstallFolderTest, MakesFoldersBeforeTheirFilesAndRollsBackToNothing)
{
    const std::wstring source = Path(L"source");
    const std::wstring target = Path(L"out\\target");
    WriteTree(source);

    StepObjects step = Make(kInstallFolder, {source, target, L"0"});
    ASSERT_EQ(step.status, kStatusOk) << log.Dump();
    Rows names;
    for (TEVCommand* command : step.commands)
        names.push_back(command->GetCommandName());
    const std::string t = WideToUtf8(target);
    EXPECT_EQ(names, (Rows{"CreateDirectory " + t, "InstallFile " + t + "\\a.txt", "InstallFile " + t + "\\B.txt",
                           "CreateDirectory " + t + "\\empty", "CreateDirectory " + t + "\\sub",
                           "InstallFile " + t + "\\sub\\b.txt", "CreateDirectory " + t + "\\sub\\deeper",
                           "InstallFile " + t + "\\sub\\deeper\\c.bin"}));

    for (TEVCommand* command : step.commands)
        ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_EQ(TreeOf(target), TreeOf(source));
    // Reverse order matters: files must leave before the command that made their folder is undone,
    // because that rollback keeps a folder that still has content.
    for (auto command = step.commands.rbegin(); command != step.commands.rend(); ++command)
        EXPECT_TRUE((*command)->Rollback()) << log.Dump();
    EXPECT_EQ(TreeOf(Path(L"out")), Rows{"<absent>"});
}

TEST_F(InstallFolderTest, MoveModeMovesTheFilesAndRollbackMovesThemBack)
{
    const std::wstring source = Path(L"source");
    const std::wstring target = Path(L"target");
    WriteTree(source);
    const Rows before = TreeOf(source);

    StepObjects step = Make(kInstallFolder, {source, target, L"1"});
    ASSERT_EQ(step.status, kStatusOk) << log.Dump();
    for (TEVCommand* command : step.commands)
        ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_EQ(TreeOf(target), before);
    // Only files are moved. The three source folders stay behind empty, which gives the rollback a
    // place to move the files back to.
    EXPECT_EQ(TreeOf(source), (Rows{"empty/", "sub/", "sub\\deeper/"}));

    for (auto command = step.commands.rbegin(); command != step.commands.rend(); ++command)
        EXPECT_TRUE((*command)->Rollback()) << log.Dump();
    EXPECT_EQ(TreeOf(source), before);
    EXPECT_FALSE(FileExists(target));
}

// The failure is found while the commands are being made, so it appears in the status and the list
// stays empty; there is nothing to perform.
TEST_F(InstallFolderTest, AMissingSourceMakesNoObjects)
{
    StepObjects step = Make(kInstallFolder, {Path(L"missing"), Path(L"target"), L"0"});
    EXPECT_EQ(step.status, kStatusSourceUnreadable);
    EXPECT_TRUE(step.commands.empty());
    EXPECT_EQ(log.CountCode(code::kFolder), 1) << log.Dump();
}

// The link leads to a full tree outside the source; following it would install files that do not
// belong to the folder. Skipping it is logged but does not fail the step.
TEST_F(InstallFolderTest, ALinkToAnotherFolderIsNotEntered)
{
    const std::wstring source = Path(L"source");
    WriteTree(source);
    WriteTree(Path(L"elsewhere"));
    const std::wstring link = source + L"\\link";
    const FolderLink planted(link, Path(L"elsewhere"));
    if (!planted.Made())
        GTEST_SKIP() << "no folder link can be made here";

    StepObjects step = Make(kInstallFolder, {source, Path(L"target"), L"0"});
    ASSERT_EQ(step.status, kStatusOk) << log.Dump();
    // Command names carry the full target path, so this search relies on the test folder's own
    // path not containing "link".
    for (TEVCommand* command : step.commands)
        EXPECT_EQ(command->GetCommandName().find("link"), std::string::npos) << command->GetCommandName();
    EXPECT_TRUE(log.Contains(Formatted(text::kLinkSkipped, link.c_str()))) << log.Dump();
}

} // namespace
