/*
 * Checks the path class and the free path functions by comparing the text they store or return
 * with an exact expectation. Tables of cases run through one test body per operation, while single
 * tests cover null input, failures and values that come from the running system. Tests of relative
 * paths share a fixture that switches the current directory of the whole process. Several tests
 * start from a marker text, so that an operation which fails to write its result, or writes one
 * when it should not, shows up. Where a case hands the constructor two trailing separators, the
 * object still holds one.
 */
#include "filesystem/path.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <ostream>
#include <string>

namespace {

// Runs the test with a temporary folder as the current directory, so that
// relative paths have a known base.
class CurrentDirectoryTest : public testing::Test {
protected:
    void SetUp() override
    {
        wchar_t previous[MAX_PATH] = {};
        ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
        saved = previous;
        ASSERT_TRUE(SetCurrentDirectoryW(folder.Path().c_str()));
    }
    // This runs before the fixture's members are destroyed, so the process has already left the
    // folder when the member goes away. Windows does not remove a directory that is the current
    // one of a process.
    void TearDown() override { SetCurrentDirectoryW(saved.c_str()); }

    // The expectation with "{cwd}" standing for the current directory.
    std::wstring Expand(const std::wstring& text) const
    {
        // Only the first placeholder is replaced, and 5 is its length. With the folder at C:\t,
        // {cwd}\x becomes C:\t\x; a text without the placeholder comes back unchanged.
        std::wstring result = text;
        const size_t at = result.find(L"{cwd}");
        if (at != std::wstring::npos)
            result.replace(at, 5, folder.Path());
        return result;
    }

    TempFolder folder;
    std::wstring saved;
};

// One row of the tables whose tests need just an input and an expected text. The name becomes part
// of the test's name, so it must be unique within its table and hold only letters, digits and
// underscores.
struct TextCase {
    const char* name;
    const wchar_t* input;
    const wchar_t* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const TextCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

std::string CaseName(const testing::TestParamInfo<TextCase>& info)
{
    return info.param.name;
}

class PathConstructorTest : public testing::TestWithParam<TextCase> {};

TEST_P(PathConstructorTest, RemovesExactlyOneTrailingSeparator)
{
    // The string and the pointer go to separate constructors, and both have to trim alike.
    EXPECT_EQ(FileSystemPath(std::wstring(GetParam().input)).GetPath(), GetParam().expected);
    EXPECT_EQ(FileSystemPath(GetParam().input).GetPath(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathConstructorTest, testing::Values(
    TextCase{"backslash", L"C:\\a\\", L"C:\\a"},
    TextCase{"forward_slash", L"C:\\a/", L"C:\\a"},
    TextCase{"none", L"C:\\a", L"C:\\a"},
    TextCase{"drive_root", L"C:\\", L"C:"},
    TextCase{"two_separators", L"C:\\a\\\\", L"C:\\a\\"},
    TextCase{"lone_backslash", L"\\", L"\\"},
    TextCase{"lone_slash", L"/", L"/"},
    TextCase{"share", L"\\\\srv\\share\\", L"\\\\srv\\share"},
    TextCase{"empty", L"", L""}),
    CaseName);

TEST(FileSystemPathConstruction, NarrowTextIsUtf8AndNullIsEmpty)
{
    // The literal is split before the e because a hexadecimal escape takes in every hex digit
    // after it, so \x9fe would be read as one number. The bytes c3 bc and c3 9f are the UTF-8
    // forms of U+00FC and U+00DF.
    const FileSystemPath path(std::string("C:\\Gr\xc3\xbc\xc3\x9f" "e\\"));
    EXPECT_EQ(path.GetPath(), L"C:\\Gr\u00fc\u00dfe");
    EXPECT_EQ(path.GetNarrowPath(), "C:\\Gr\xc3\xbc\xc3\x9f" "e");
    // The cast selects the wide pointer constructor, which has to accept null.
    EXPECT_TRUE(FileSystemPath(static_cast<const wchar_t*>(nullptr)).IsEmpty());
}

TEST(FileSystemPathConstruction, AssignmentKeepsTheTrailingSeparatorOfTheSource)
{
    // Only constructors trim; a copy keeps what the source holds.
    const FileSystemPath doubled(L"C:\\a\\\\");
    FileSystemPath copy;
    copy = doubled;
    EXPECT_EQ(copy.GetPath(), L"C:\\a\\");
}

class PathParentTest : public testing::TestWithParam<TextCase> {};

TEST_P(PathParentTest, IsThePathWithoutItsFinalComponent)
{
    const FileSystemPath path(GetParam().input);
    // The marker must be overwritten even where a path is its own parent, as with C: or the empty
    // text.
    FileSystemPath parent(L"unrelated");
    // The overload that fills an argument returns that same object, and the one without arguments
    // must agree with it.
    EXPECT_EQ(&path.GetParent(parent), &parent);
    EXPECT_EQ(parent.GetPath(), GetParam().expected);
    EXPECT_EQ(path.GetParent().GetPath(), GetParam().expected);
}

// A path with nothing to cut off is its own parent, as C: and file.txt show. The separator goes
// together with the component, except in \a, where it is the root and stays.
INSTANTIATE_TEST_SUITE_P(Cases, PathParentTest, testing::Values(
    TextCase{"two_levels", L"C:\\a\\b", L"C:\\a"},
    TextCase{"file", L"C:\\a\\b.txt", L"C:\\a"},
    TextCase{"below_root", L"C:\\a", L"C:"},
    TextCase{"drive", L"C:", L"C:"},
    TextCase{"bare_name", L"file.txt", L"file.txt"},
    TextCase{"share_folder", L"\\\\srv\\share\\dir", L"\\\\srv\\share"},
    TextCase{"rooted", L"\\a", L"\\"},
    TextCase{"forward_slashes", L"C:/a/b", L"C:/a"},
    // The final component of C:\a\ is a\, so the parent is the drive.
    TextCase{"trailing_separator_kept", L"C:\\a\\\\", L"C:"},
    TextCase{"empty", L"", L""}),
    CaseName);

class FileNameTest : public testing::TestWithParam<TextCase> {};

TEST_P(FileNameTest, IsTheFinalComponent)
{
    EXPECT_EQ(FileSystemPath(GetParam().input).GetFileName(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileNameTest, testing::Values(
    TextCase{"file", L"C:\\a\\b.txt", L"b.txt"},
    TextCase{"after_slash", L"C:\\a/b", L"b"},
    TextCase{"after_colon", L"C:b", L"b"},
    TextCase{"drive", L"C:", L"C:"},
    TextCase{"bare_name", L"file.txt", L"file.txt"},
    TextCase{"share", L"\\\\srv\\share", L"share"},
    TextCase{"trailing_separator_kept", L"C:\\a\\\\", L"a\\"}),
    CaseName);

class PathExtensionTest : public testing::TestWithParam<TextCase> {};

// The result includes the dot. The search must not reach back past the last separator, or C:\a.b\c
// would answer .b\c instead of nothing.
TEST_P(PathExtensionTest, IsTheLastDotOfTheFinalComponent)
{
    const FileSystemPath path(GetParam().input);
    EXPECT_EQ(path.GetExtension(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathExtensionTest, testing::Values(
    TextCase{"simple", L"C:\\a\\c.txt", L".txt"},
    TextCase{"double", L"C:\\a\\b.tar.gz", L".gz"},
    TextCase{"dot_in_folder_only", L"C:\\a.b\\c", L""},
    TextCase{"none", L"C:\\a\\c", L""},
    TextCase{"empty", L"", L""}),
    CaseName);

TEST(FileSystemPathExtension, NarrowExtensionIsUtf8)
{
    EXPECT_EQ(FileSystemPath(L"C:\\a\\b.t\u00e4r").GetNarrowExtension(), ".t\xc3\xa4r");
}

struct RenameCase {
    const char* name;
    const wchar_t* path;
    const wchar_t* extension;
    const wchar_t* expected;
};

void PrintTo(const RenameCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

class PathRenameExtensionTest : public testing::TestWithParam<RenameCase> {};

// The new extension is passed with its dot, and a name that has none yet gets it added at the end.
TEST_P(PathRenameExtensionTest, ReplacesOrAddsTheExtension)
{
    FileSystemPath path(GetParam().path);
    EXPECT_TRUE(path.RenameExtension(GetParam().extension));
    EXPECT_EQ(path.GetPath(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathRenameExtensionTest, testing::Values(
    RenameCase{"replaced", L"C:\\a\\b.txt", L".log", L"C:\\a\\b.log"},
    RenameCase{"last_only", L"C:\\a\\b.tar.gz", L".bz2", L"C:\\a\\b.tar.bz2"},
    RenameCase{"added", L"C:\\a\\b", L".log", L"C:\\a\\b.log"},
    RenameCase{"folder_dot_untouched", L"C:\\a.b\\c", L".x", L"C:\\a.b\\c.x"}),
    [](const testing::TestParamInfo<RenameCase>& info) { return std::string(info.param.name); });

TEST(FileSystemPathRenameExtension, ResultBeyondMaxPathFailsAndKeepsThePath)
{
    // Fits MAX_PATH before the rename, not after it.
    const std::wstring nearLimit = L"C:\\" + std::wstring(MAX_PATH - 10, L'a') + L".txt";
    // With MAX_PATH at 260 this text has 3 + 250 + 4 = 257 characters. The new extension has 16
    // characters against the old 4, which makes 253 + 16 = 269.
    FileSystemPath path(nearLimit);
    EXPECT_FALSE(path.RenameExtension(L".longerextension"));
    EXPECT_EQ(path.GetPath(), nearLimit);

    // Does not fit the rename buffer at all.
    const std::wstring tooLong = L"C:\\" + std::wstring(2 * MAX_PATH, L'a') + L".txt";
    // Here the path alone has 3 + 520 + 4 = 527 characters, so the call has to fail although the
    // new extension is no longer than the old one.
    FileSystemPath longPath(tooLong);
    EXPECT_FALSE(longPath.RenameExtension(L".log"));
    EXPECT_EQ(longPath.GetPath(), tooLong);
}

struct AppendCase {
    const char* name;
    const wchar_t* path;
    const wchar_t* component;
    const wchar_t* expected;
};

void PrintTo(const AppendCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

class PathAppendTest : public testing::TestWithParam<AppendCase> {};

TEST_P(PathAppendTest, JoinsWithOneBackslash)
{
    FileSystemPath path(GetParam().path);
    // Append returns the path itself, so calls can be chained.
    EXPECT_EQ(&path.Append(std::wstring(GetParam().component)), &path);
    EXPECT_EQ(path.GetPath(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathAppendTest, testing::Values(
    AppendCase{"plain", L"C:\\a", L"b", L"C:\\a\\b"},
    AppendCase{"leading_backslash", L"C:\\a", L"\\b", L"C:\\a\\b"},
    // The stored text is C:\a\ (one of the two separators is trimmed).
    AppendCase{"trailing_and_leading", L"C:\\a\\\\", L"\\b", L"C:\\a\\b"},
    AppendCase{"drive", L"C:", L"veltoTemp\\backup", L"C:\\veltoTemp\\backup"},
    AppendCase{"leading_slash", L"C:\\a", L"/b", L"C:\\a\\/b"},
    AppendCase{"component_trailing_separator_kept", L"C:\\a", L"b\\", L"C:\\a\\b\\"},
    AppendCase{"empty_component", L"C:\\a\\\\", L"", L"C:\\a\\"}),
    [](const testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

TEST(FileSystemPathAppend, PathComponentIsTrimmedByItsConstructor)
{
    FileSystemPath path(L"C:\\a");
    path.Append(FileSystemPath(L"b\\"));
    EXPECT_EQ(path.GetPath(), L"C:\\a\\b");
    // A null component is treated like an empty one.
    path.Append(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(path.GetPath(), L"C:\\a\\b");
}

using FileSystemPathAppendToEmpty = CurrentDirectoryTest;

TEST_F(FileSystemPathAppendToEmpty, StartsFromTheCurrentDirectory)
{
    FileSystemPath path;
    path.Append(L"Install.db");
    EXPECT_EQ(path.GetPath(), folder.Path() + L"\\Install.db");

    // The current directory is taken before the empty component is seen.
    FileSystemPath nothing;
    nothing.Append(L"");
    EXPECT_EQ(nothing.GetPath(), folder.Path());
}

struct DiffersCase {
    const char* name;
    const wchar_t* first;
    const wchar_t* second;
    bool differs;
};

void PrintTo(const DiffersCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

class PathDiffersFromTest : public testing::TestWithParam<DiffersCase> {};

// Both directions are checked because the answer must not depend on which path is asked.
TEST_P(PathDiffersFromTest, IgnoresLetterCaseOnly)
{
    const FileSystemPath first(GetParam().first);
    const FileSystemPath second(GetParam().second);
    EXPECT_EQ(first.DiffersFrom(second), GetParam().differs);
    EXPECT_EQ(second.DiffersFrom(first), GetParam().differs);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathDiffersFromTest, testing::Values(
    DiffersCase{"same", L"C:\\Temp", L"C:\\Temp", false},
    DiffersCase{"case_only", L"C:\\Program Files", L"c:\\PROGRAM FILES", false},
    DiffersCase{"trimmed_separator", L"C:\\Temp\\", L"c:\\temp", false},
    DiffersCase{"longer", L"C:\\Temp", L"C:\\Temp2", true},
    DiffersCase{"other_separator", L"C:\\a\\b", L"C:\\a/b", true},
    DiffersCase{"empty", L"", L"C:", true},
    DiffersCase{"both_empty", L"", L"", false},
    DiffersCase{"sharp_s_against_double_s", L"C:\\Stra\u00dfe", L"C:\\STRASSE", true},
    DiffersCase{"accented_capitals", L"C:\\\u00c9t\u00e9", L"C:\\\u00e9T\u00c9", false}),
    [](const testing::TestParamInfo<DiffersCase>& info) { return std::string(info.param.name); });

struct SamePathCase {
    const char* name;
    const wchar_t* first;
    const wchar_t* second;
    int order;  // of the first's key against the second's: 0 for one path
};

void PrintTo(const SamePathCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

class SamePathTest : public testing::TestWithParam<SamePathCase> {};

// The comparison of two strings promises only the sign of its result, not its size. Both 5 and 1
// become 1 here, and -3 becomes -1, so the table can state the order as -1, 0 or 1.
int Sign(int value)
{
    return (value > 0) - (value < 0);
}

// Sets and maps of paths use the key, single checks SamePath: the two must
// never disagree, or a path found one way is missed the other.
TEST_P(SamePathTest, KeyAgreesWithTheFileSystemsRule)
{
    const std::wstring first = GetParam().first;
    const std::wstring second = GetParam().second;
    EXPECT_EQ(SamePath(first, second), GetParam().order == 0);
    EXPECT_EQ(SamePath(second, first), GetParam().order == 0);
    // A key order of 0 in the table has to go with SamePath answering true, which the lines above
    // check from both sides.
    EXPECT_EQ(Sign(PathKey(first).compare(PathKey(second))), GetParam().order);
    // Folding replaces characters one for one. A rule that turned U+00DF into SS would make the
    // key longer than the text.
    EXPECT_EQ(PathKey(first).size(), first.size());
}

// The keys of a_b and aB are A_B and AB: the underscore is 0x5F and B is 0x42, so the first is
// greater. Lower-case keys would compare 0x5F with 0x62 and turn the order round. The backslash,
// 0x5C, likewise sorts after the slash, 0x2F.
INSTANTIATE_TEST_SUITE_P(Cases, SamePathTest, testing::Values(
    SamePathCase{"same", L"C:\\Temp", L"C:\\Temp", 0},
    SamePathCase{"case_only", L"C:\\Program Files", L"c:\\PROGRAM FILES", 0},
    SamePathCase{"both_empty", L"", L"", 0},
    // A language's rules would take these for one name; the file system
    // does not.
    SamePathCase{"sharp_s_against_double_s", L"Stra\u00dfe", L"STRASSE", 1},
    SamePathCase{"composed_against_combining", L"caf\u00e9", L"cafe\u0301", 1},
    // And these for two, where the file system sees one.
    SamePathCase{"accented_capitals", L"\u00c9t\u00e9", L"\u00e9T\u00c9", 0},
    SamePathCase{"greek", L"\u03a3\u03bf\u03c6\u03af\u03b1", L"\u03c3\u039f\u03a6\u038a\u0391", 0},
    SamePathCase{"cyrillic", L"\u0444\u0430\u0439\u043b", L"\u0424\u0410\u0419\u041b", 0},
    // Upper case decides the order: an underscore sorts after the letters.
    SamePathCase{"underscore_after_letters", L"a_b", L"aB", 1},
    SamePathCase{"separators_not_folded", L"C:\\a\\b", L"C:\\a/b", 1},
    SamePathCase{"trailing_separator_kept", L"C:\\Temp\\", L"C:\\Temp", 1},
    SamePathCase{"prefix", L"C:\\Temp", L"C:\\Temp2", -1}),
    [](const testing::TestParamInfo<SamePathCase>& info) { return std::string(info.param.name); });

// The parameter comes in through WithParamInterface because TestWithParam would bring a second
// testing::Test base beside the one of the fixture.
class PathMakeAbsoluteTest : public CurrentDirectoryTest, public testing::WithParamInterface<TextCase> {};

TEST_P(PathMakeAbsoluteTest, JoinsRelativeTextsAndKeepsRoots)
{
    EXPECT_EQ(MakeAbsolute(GetParam().input), Expand(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, PathMakeAbsoluteTest, testing::Values(
    TextCase{"drive_root", L"C:\\", L"C:\\"},
    TextCase{"drive", L"C:", L"C:"},
    TextCase{"folder_trailing", L"C:\\a\\", L"C:\\a"},
    TextCase{"folder_two_trailing", L"C:\\a\\\\", L"C:\\a\\"},
    TextCase{"folder", L"C:\\a\\b", L"C:\\a\\b"},
    TextCase{"share_root", L"\\\\srv\\share\\", L"\\\\srv\\share"},
    TextCase{"share_folder", L"\\\\srv\\share\\x\\", L"\\\\srv\\share\\x"},
    TextCase{"rooted_without_drive", L"\\a\\", L"\\a"},
    TextCase{"lone_backslash", L"\\", L"\\"},
    TextCase{"relative_trailing", L"x\\", L"{cwd}\\x"},
    TextCase{"relative_not_folded", L"..\\x", L"{cwd}\\..\\x"},
    TextCase{"relative_leading_slash", L"/x", L"{cwd}\\/x"},
    TextCase{"empty", L"", L"{cwd}"}),
    CaseName);

using CurrentDirectoryPath = CurrentDirectoryTest;

TEST_F(CurrentDirectoryPath, IsTheProcessDirectoryWithoutTrailingBackslash)
{
    EXPECT_EQ(GetCurrentDirectoryPath().GetPath(), folder.Path());
    // At a drive root Windows reports the directory with its backslash, so this is where the
    // trimming shows. TearDown restores the directory afterwards.
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
    EXPECT_EQ(GetCurrentDirectoryPath().GetPath(), L"C:");
}

TEST(TempDirectoryPath, IsTheTemporaryFolderWithoutTrailingBackslash)
{
    wchar_t expected[MAX_PATH + 1] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, expected), 0u);
    std::wstring text = expected;
    // The system function ends its answer with a backslash. Checking that first makes sure the
    // next line removes a separator and not a letter of the folder's name.
    ASSERT_EQ(text.back(), L'\\');
    text.pop_back();

    FileSystemPath path;
    ASSERT_TRUE(GetTempDirectoryPath(path));
    EXPECT_EQ(path.GetPath(), text);
}

TEST(TempDirectoryPath, FolderBeyondMaxPathFailsAndKeepsThePath)
{
    // An environment variable holds at most 32767 characters, so this buffer takes any value and
    // its terminator.
    wchar_t saved[32768] = {};
    const DWORD savedLength = GetEnvironmentVariableW(L"TMP", saved, 32768);
    // GetTempPathW looks at TMP before other variables, so this value of 3 + 520 = 523 characters
    // decides its answer.
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", (L"C:\\" + std::wstring(2 * MAX_PATH, L't')).c_str()));

    FileSystemPath path(L"C:\\unchanged");
    // The answer is kept and judged only after TMP is restored, so a failing check cannot leave
    // the long value to later tests. Passing null on restoring removes a variable that was not set
    // before.
    const bool answer = GetTempDirectoryPath(path);
    SetEnvironmentVariableW(L"TMP", savedLength != 0 ? saved : nullptr);

    EXPECT_FALSE(answer);
    EXPECT_EQ(path.GetPath(), L"C:\\unchanged");
}

TEST(ModuleFilePath, IsTheFileOfTheModuleHoldingTheEngineCode)
{
    // Linked statically, the engine code lives in the test program itself.
    wchar_t program[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
    // DiffersFrom ignores letter case, so the two ways of asking for the file may spell it
    // differently.
    EXPECT_FALSE(GetModuleFilePath().DiffersFrom(FileSystemPath(program)));
}

std::wstring CommonFilesFolder()
{
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, SHGFP_TYPE_CURRENT, folder)))
        return {};
    // Going through the path class removes a trailing separator, which brings the folder into the
    // form the resolved texts are compared in.
    return FileSystemPath(folder).GetPath();
}

TEST(PathFromTokenString, ResolvesCommonWithoutTrailingSeparator)
{
    const std::wstring common = CommonFilesFolder();
    // Without this check, a failed lookup of the folder would turn the expectations below into
    // comparisons with an empty text.
    ASSERT_FALSE(common.empty());

    FileSystemPath path;
    ASSERT_TRUE(PathFromTokenString("[Common]", path));
    EXPECT_EQ(path.GetPath(), common);
    ASSERT_TRUE(PathFromTokenString("[Common]\\Velto\\", path));
    EXPECT_EQ(path.GetPath(), common + L"\\Velto");
}

TEST(PathFromTokenString, EmptyTextFailsAndKeepsThePath)
{
    FileSystemPath path(L"C:\\unchanged");
    EXPECT_FALSE(PathFromTokenString("", path));
    EXPECT_EQ(path.GetPath(), L"C:\\unchanged");
}

using AbsolutePathFromTokensTest = CurrentDirectoryTest;

TEST_F(AbsolutePathFromTokensTest, ResolvesThenMakesAbsolute)
{
    std::wstring path;
    ASSERT_TRUE(AbsolutePathFromTokens(L"[Common]\\Velto\\", path));
    EXPECT_EQ(path, CommonFilesFolder() + L"\\Velto");
    ASSERT_TRUE(AbsolutePathFromTokens(L"sub\\", path));
    // A text without a token is joined to the current directory, and its trailing separator is
    // gone as well.
    EXPECT_EQ(path, folder.Path() + L"\\sub");

    // A failed call must leave the caller's text alone, so a marker replaces the earlier result
    // first.
    path = L"unchanged";
    EXPECT_FALSE(AbsolutePathFromTokens(L"", path));
    EXPECT_EQ(path, L"unchanged");
}

TEST(PathToBackslashes, ReplacesEverySlash)
{
    EXPECT_EQ(ToBackslashes(L"C:/a/b"), L"C:\\a\\b");
    // The two leading slashes of a share and the one at the end are replaced too, and no separator
    // is merged or dropped.
    EXPECT_EQ(ToBackslashes(L"//srv/share\\x/"), L"\\\\srv\\share\\x\\");
    EXPECT_EQ(ToBackslashes(L""), L"");
}

} // namespace
