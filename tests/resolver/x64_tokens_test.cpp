/*
 * Tests how a 32-bit engine learns the 64-bit system's folders by running a separate resolver and
 * reading the file it writes into X64TokenMap. One group runs the real resolver beside this
 * program, in this process. The other places a test resolver in a private copy, starts an
 * InPrivateFolder test there through RunInCopy, and judges the result from the child's report, the
 * recorded starts and what is left in the temporary folder. The map is shared by the whole process
 * and is loaded only while empty, so the fixtures clear it around each test.
 */
#include "common/strings.h"
#include "engine/tev_engine.h"
#include "filesystem/path.h"
#include "logging/messages.h"
#include "properties/folder_tokens.h"
#include "properties/x64_tokens.h"
#include "tev/property.h"

#include "private_program_folder.h"

#include "support/recording_log.h"
#include "support/temp_folder.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// Carries the full path of the real resolver to the child, which copies it beside itself halfway
// through its test.
constexpr wchar_t kLateResolverVariable[] = L"TEV_LATE_RESOLVER";

// What the 64-bit system calls its program folders; a WOW64 process sees
// the 32-bit ones through the shell.
std::wstring X64ProgramFiles()
{
    return Variable(L"ProgramW6432");
}

std::wstring X64CommonFiles()
{
    return Variable(L"CommonProgramW6432");
}

std::wstring LocalFolder(int csidl)
{
    std::wstring path;
    // The marker cannot equal a real path, so a failed shell call shows up as a readable mismatch
    // in the equality checks.
    return GetShellFolder(csidl, path) ? path : L"<shell gave no folder>";
}

std::string MissingFolderMessage(const std::wstring& name)
{
    return std::string("DW062: ") + text::kNoFolderForTokenPrefix + WideToUtf8(name);
}

// The process-wide map outlives every engine; each test starts and ends empty.
class ClearsX64Map : public testing::Test {
protected:
    // An override in a derived fixture replaces this one, so it has to call it, or entries from an
    // earlier test would keep the resolver from running.
    void SetUp() override { X64TokenMap().clear(); }
    void TearDown() override { X64TokenMap().clear(); }
};

// ---------------------------------------------------------------------------
// The real resolver beside the engine, run in this process.

class ResolverBesideTheEngine : public ClearsX64Map {
protected:
    void SetUp() override
    {
        ClearsX64Map::SetUp();
        if (!RunsUnderWow64())
            GTEST_SKIP() << "the resolver runs only for a 32-bit process on 64-bit Windows";
        ASSERT_TRUE(FileExists(BinFolder() + L"\\" + kResolverName));
        ASSERT_FALSE(X64ProgramFiles().empty());
        // If both views gave the same folder, the tests could not tell a 64-bit answer from a
        // local one.
        ASSERT_NE(X64ProgramFiles(), LocalFolder(CSIDL_PROGRAM_FILES));
        ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
        // Set only once the folder exists, and after the skip, so a skipped test leaves the
        // environment untouched.
        tmpVariable.emplace(L"TMP", temp);
        tempVariable.emplace(L"TEMP", temp);
    }

    std::wstring OutputFile() const { return temp + L"\\" + kOutputFileName; }

    // The order of the members matters: temp is built from folder, and since members are destroyed
    // in reverse, TMP and TEMP are restored before the folder they point to is removed.
    TempFolder folder;
    // Blanks, two of them in a row: the path is passed unquoted to the resolver.
    std::wstring temp = folder / L"tmp  with blanks";
    std::optional<ScopedVariable> tmpVariable;
    std::optional<ScopedVariable> tempVariable;
};

TEST_F(ResolverBesideTheEngine, X64PayloadGetsTheSixtyFourBitFoldersWhileKeldHomeStaysLocal)
{
    RecordingLog log;
    RecordingController controller;
    TEVEngineWin x64(&controller, log, L"C:\\payload", PropertyMap{}, {});
    // The processor flag must be set before SetDeterminedProperties, which chooses the folders by
    // it.
    x64.is64BitProcessor = true;
    EXPECT_TRUE(x64.SetDeterminedProperties());

    EXPECT_EQ(x64.properties.GetProperty(L"ProgramFiles"), X64ProgramFiles());
    EXPECT_EQ(x64.properties.GetProperty(L"VeltoProgramFiles"), X64ProgramFiles() + L"\\Velto");
    EXPECT_EQ(x64.properties.GetProperty(L"Common"), X64CommonFiles());
    EXPECT_EQ(x64.properties.GetProperty(L"VeltoCommon"), X64CommonFiles() + L"\\Velto");
    // This one is expected from the local, 32-bit view even for a 64-bit payload.
    EXPECT_EQ(x64.properties.GetProperty(L"_KELDHome"), LocalFolder(CSIDL_PROGRAM_FILES_COMMON) + L"\\Velto");
    EXPECT_EQ(log.CountCode("DW062"), 0) << log.Dump();

    // The first engine has already filled the process-wide map; an engine without the flag must
    // still answer with the local folders.
    TEVEngineWin x86(&controller, log, L"C:\\payload", PropertyMap{}, {});
    EXPECT_TRUE(x86.SetDeterminedProperties());
    EXPECT_EQ(x86.properties.GetProperty(L"ProgramFiles"), LocalFolder(CSIDL_PROGRAM_FILES));
    EXPECT_EQ(x86.properties.GetProperty(L"Common"), LocalFolder(CSIDL_PROGRAM_FILES_COMMON));
}

TEST_F(ResolverBesideTheEngine, ResolverWritesEveryTableFolderAsTheSixtyFourBitShellSeesIt)
{
    ASSERT_TRUE(LoadX64Tokens());

    const PropertyMap& map = X64TokenMap();
    // Equal sizes, together with finding every table row below, rule out extra entries in the map.
    EXPECT_EQ(map.size(), FolderTokenTable().size());
    for (const FolderTokenEntry& row : FolderTokenTable()) {
        SCOPED_TRACE(WideToUtf8(row.token));
        const auto found = map.find(row.token);
        // Fatal, because the checks below dereference the iterator.
        ASSERT_NE(found, map.end());
        // Only the program folders differ between the two views.
        if (row.csidl == CSIDL_PROGRAM_FILES)
            EXPECT_EQ(found->second, X64ProgramFiles());
        else if (row.csidl == CSIDL_PROGRAM_FILES_COMMON)
            EXPECT_EQ(found->second, X64CommonFiles());
        else
            EXPECT_EQ(found->second, LocalFolder(row.csidl));
    }
}

TEST_F(ResolverBesideTheEngine, OutputFileIsDeletedAndAFilledMapIsNotRefilled)
{
    ASSERT_TRUE(LoadX64Tokens());
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(temp)));

    // Another run would put the entry back.
    X64TokenMap().erase(L"[ProgramFiles]");
    EXPECT_TRUE(LoadX64Tokens());
    // The map still holds other entries, so the second load answers true without starting the
    // resolver, and the erased entry stays away.
    EXPECT_EQ(X64TokenMap().count(L"[ProgramFiles]"), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(temp)));
}

TEST_F(ResolverBesideTheEngine, ResolverExitsWithZeroOnlyWhenItWroteTheFile)
{
    const std::wstring resolver = L"\"" + BinFolder() + L"\\" + kResolverName + L"\"";

    // The path goes unquoted although it holds blanks; the resolver has to take the rest of its
    // command line as one path.
    EXPECT_EQ(RunProcess(resolver + L" " + OutputFile(), folder.Path()), 0u);
    // No byte-order mark: the first record starts the file.
    EXPECT_TRUE(ReadUtf16File(OutputFile()).starts_with(L"[VeltoCommon]="));

    // The division binds tighter than the plus, so the path is joined first and then appended. Its
    // folder does not exist, so the file cannot be created.
    const std::optional<DWORD> unwritable = RunProcess(resolver + L" " + folder / L"missing\\x.tmp", folder.Path());
    // Separates a resolver that failed to start or hung from one that ended with an error code.
    ASSERT_TRUE(unwritable.has_value());
    EXPECT_NE(*unwritable, 0u);
    const std::optional<DWORD> withoutPath = RunProcess(resolver, folder.Path());
    ASSERT_TRUE(withoutPath.has_value());
    EXPECT_NE(*withoutPath, 0u);
}

TEST(ResolverLocation, DeniedResolverIsUsedAfterAcquiringPermission)
{
    GTEST_SKIP() << "Wine run as root never makes PathFileExistsW fail with ERROR_ACCESS_DENIED";
}

// ---------------------------------------------------------------------------
// Cases run in a private copy of the program folder.

struct FileCase {
    // Used unchanged as the test's name, so it may hold only letters, digits and underscores and
    // must be unique.
    const char* name;
    std::optional<std::wstring> output;  // none: the resolver writes no file
    // Empty when no usable record is expected; the test then also expects both loads to answer
    // false and the resolver to start twice.
    PropertyMap expected;
};

void PrintTo(const FileCase& c, std::ostream* out)
{
    *out << c.name;
}

// PrivateProgramFolder already derives from testing::Test, so only the parameter interface is
// added; TestWithParam would bring in a second Test base.
class OutputFileFormat : public PrivateProgramFolder, public testing::WithParamInterface<FileCase> {};

const std::wstring kExample = L"[ProgramFiles]=C:\\Program Files{|}[Common]=C:\\Program Files\\Common Files";
const PropertyMap kExampleMap = {{L"[ProgramFiles]", L"C:\\Program Files"},
                                 {L"[Common]", L"C:\\Program Files\\Common Files"}};

// The file is read in pieces of 127 units; a zero unit ends only its own.
std::wstring ZeroUnitInTheFirstPiece()
{
    // The record takes 13 units, the zero is the 14th, and 113 x's fill the piece to 127, so "{|}"
    // opens the second piece. Cut at its zero, the first piece gives "[Common]=C:\c" and the
    // second continues with the delimiter: two clean records. If the zero ended the whole read,
    // [ProgramFiles] would be lost; if it ended nothing, the x's would land in the value.
    std::wstring text = L"[Common]=C:\\c";
    text += L'\0';
    text.resize(127, L'x');
    return text + L"{|}[ProgramFiles]=C:\\p";
}

std::string ReadBytes(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// The start's output file: the resolver's quoted path, one blank, then a file
// of the fixed name in a folder of its own below the temporary folder, gone
// once the run is over.
void PrivateProgramFolder::ExpectOutputInAFolderOfItsOwn(const std::wstring& start, const std::wstring& folder) const
{
    const std::wstring prefix = CommandLine(folder, temp + L"\\");
    // Fatal, because the position computed next is valid only if the start begins with this
    // prefix.
    ASSERT_EQ(start.rfind(prefix, 0), 0u) << WideToUtf8(start);
    // Steps back over the temporary path and its backslash, so that file holds the full output
    // path and not just the part below temp.
    const std::wstring file = start.substr(prefix.size() - temp.size() - 1);
    const std::filesystem::path path(file);
    EXPECT_EQ(path.filename().wstring(), kOutputFileName);
    // Two parents up must be temp itself: exactly one folder lies between it and the file.
    EXPECT_EQ(path.parent_path().parent_path().wstring(), temp);
    EXPECT_FALSE(std::filesystem::exists(path.parent_path())) << WideToUtf8(file);
}

TEST_P(OutputFileFormat, MapHoldsTheUsableRecords)
{
    const FileCase& c = GetParam();
    PlaceTestResolver(program, c.output);

    ASSERT_TRUE(RunInCopy("LoadTwice", temp));

    const Report report = ReadReport();
    EXPECT_EQ(report.map, c.expected);
    EXPECT_EQ(report.firstAnswer, !c.expected.empty());
    EXPECT_EQ(report.secondAnswer, !c.expected.empty());
    // A map left empty makes the next load start the resolver again.
    const std::vector<std::wstring> starts = Starts(program);
    EXPECT_EQ(starts.size(), c.expected.empty() ? 2u : 1u);
    // With an empty map there are two starts, and each must have used and removed a folder of its
    // own.
    for (const std::wstring& start : starts)
        ExpectOutputInAFolderOfItsOwn(start, program);
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(temp)));
}

// A record counts only with exactly one equals sign: "[ProgramFiles]=C:\a=b" is dropped whole, as
// are "[Common]" and an empty piece. An empty key or an empty value is kept, so "=C:\nokey" is
// stored under the empty name. A delimiter at the end adds nothing, and for a repeated key the
// first value stays.
INSTANTIATE_TEST_SUITE_P(Cases, OutputFileFormat, testing::Values(
    FileCase{"Example", kExample, kExampleMap},
    FileCase{"FinalDelimiter", kExample + L"{|}", kExampleMap},
    FileCase{"ValueHoldingEquals", L"[ProgramFiles]=C:\\a=b{|}[Common]=C:\\c", {{L"[Common]", L"C:\\c"}}},
    FileCase{"ByteOrderMarkBecomesPartOfTheFirstKey", L"\xFEFF" + kExample,
             {{L"\xFEFF[ProgramFiles]", L"C:\\Program Files"}, {L"[Common]", L"C:\\Program Files\\Common Files"}}},
    FileCase{"FirstRecordOfAKeyWins", L"[Common]=C:\\first{|}[Common]=C:\\second", {{L"[Common]", L"C:\\first"}}},
    FileCase{"EmptyPiecesAndRecords", L"[Common]{|}{|}=C:\\nokey{|}[ProgramFiles]=",
             {{L"", L"C:\\nokey"}, {L"[ProgramFiles]", L""}}},
    FileCase{"ZeroUnitEndsItsPiece", ZeroUnitInTheFirstPiece(),
             {{L"[Common]", L"C:\\c"}, {L"[ProgramFiles]", L"C:\\p"}}},
    FileCase{"EmptyFile", L"", {}},
    FileCase{"NoFile", std::nullopt, {}}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST_F(PrivateProgramFolder, ResolverBesideTheEngineComesBeforeTheLibrariesFolder)
{
    PlaceTestResolver(program, L"[ProgramFiles]=beside");
    PlaceTestResolver(Libraries(), L"[ProgramFiles]=libraries");

    ASSERT_TRUE(RunInCopy("LoadTwice", temp));

    // The two resolvers give different values, so the map shows whose file was read, and the
    // starts below show that the other did not run at all.
    EXPECT_EQ(ReadReport().map, (PropertyMap{{L"[ProgramFiles]", L"beside"}}));
    EXPECT_EQ(Starts(program).size(), 1u);
    EXPECT_TRUE(Starts(Libraries()).empty());
}

TEST_F(PrivateProgramFolder, ResolverOnlyInTheLibrariesFolderIsRunFromThere)
{
    PlaceTestResolver(Libraries(), L"[ProgramFiles]=libraries");

    ASSERT_TRUE(RunInCopy("LoadTwice", temp));

    EXPECT_EQ(ReadReport().map, (PropertyMap{{L"[ProgramFiles]", L"libraries"}}));
    const std::vector<std::wstring> starts = Starts(Libraries());
    ASSERT_EQ(starts.size(), 1u);
    // Also checks that the command line names the resolver by its path in the libraries folder.
    ExpectOutputInAFolderOfItsOwn(starts[0], Libraries());
}

// Without a temporary folder there is no folder of its own to write in.
TEST_F(PrivateProgramFolder, UnreadableTemporaryFolderStartsNoResolver)
{
    PlaceTestResolver(program, L"[ProgramFiles]=C:\\p");

    // With 303 units the path is longer than MAX_PATH, so no usable temporary folder can be had
    // from it.
    ASSERT_TRUE(RunInCopy("LoadTwice", L"C:\\" + std::wstring(300, L't')));

    // The false answer alone would also fit a resolver that ran and wrote nothing; the empty list
    // of starts excludes that.
    EXPECT_FALSE(ReadReport().firstAnswer);
    EXPECT_TRUE(Starts(program).empty());
}

// Another process of the user may put a file, or a link, where a fixed name
// in the temporary folder would be: it is neither read nor written through.
TEST_F(PrivateProgramFolder, FileAtAFixedNameInTheTemporaryFolderIsNeitherReadNorWritten)
{
    PlaceTestResolver(program, L"[ProgramFiles]=C:\\resolved");
    // Differs from the resolver's own answer, so reading the planted file would show in the map
    // and writing to it would show in its bytes.
    const std::string planted = Utf16Bytes(L"[ProgramFiles]=C:\\planted");
    WriteTextFile(OutputFile(), planted);

    ASSERT_TRUE(RunInCopy("LoadTwice", temp));

    EXPECT_EQ(ReadReport().map, (PropertyMap{{L"[ProgramFiles]", L"C:\\resolved"}}));
    EXPECT_EQ(ReadBytes(OutputFile()), planted);
}

TEST_F(PrivateProgramFolder, WithoutAResolverEveryTableTokenFailsAndTheNextResolutionTriesAgain)
{
    // Where an earlier version of the engine wrote; never read, never replaced.
    const std::string stale = Utf16Bytes(L"[ProgramFiles]=C:\\stale");
    WriteTextFile(OutputFile(), stale);

    // The path is taken here because in the child BinFolder() is the copy's folder, which has no
    // resolver. The checks on tokens and messages are made inside the child; this side sees only
    // whether it passed.
    ASSERT_TRUE(RunInCopy("NoResolverUntilOneIsPlaced", temp,
                          {{kLateResolverVariable, BinFolder() + L"\\" + kResolverName}}));

    EXPECT_EQ(ReadBytes(OutputFile()), stale);
}

// ---------------------------------------------------------------------------
// Run only in the private copy, started by the tests above.

namespace {

class InPrivateFolder : public ClearsX64Map {
protected:
    void SetUp() override
    {
        // In an ordinary run of the whole program these tests are skipped; RunInCopy sets the
        // variable for the child.
        if (Variable(kChildVariable).empty())
            GTEST_SKIP() << "runs only in a private copy of the program folder";
        ClearsX64Map::SetUp();
    }
};

} // namespace

TEST_F(InPrivateFolder, LoadTwice)
{
    // The report has one line for each answer, 1 or 0, and then one "key, tab, value" line for
    // each map entry, the form ReadReport parses. The map is written after both loads, so it shows
    // the state the second one left.
    std::wstring report = LoadX64Tokens() ? L"1\n" : L"0\n";
    report += LoadX64Tokens() ? L"1\n" : L"0\n";
    for (const auto& [key, value] : X64TokenMap())
        report += key + L"\t" + value + L"\n";
    WriteTextFile(GetModuleFilePath().GetParent().GetPath() + L"\\" + kReportName, Utf16Bytes(report));
}

TEST_F(InPrivateFolder, NoResolverUntilOneIsPlaced)
{
    FileSystemPath temp;
    ASSERT_TRUE(GetTempDirectoryPath(temp));
    const std::wstring staleFile = temp.GetPath() + L"\\" + kOutputFileName;
    // Confirms that the stale file lies in the folder the engine itself will get as temporary;
    // otherwise its being ignored would prove nothing.
    ASSERT_TRUE(FileExists(staleFile));

    RecordingLog log;
    RecordingController controller;
    TEVEngineWin engine(&controller, log, L"C:\\payload", PropertyMap{}, {});
    engine.is64BitProcessor = true;
    EXPECT_TRUE(engine.SetDeterminedProperties());

    // Fixes the number of messages, while the loop below checks which names they mention, so both
    // need a look when the folder names change.
    EXPECT_EQ(log.CountCode("DW062"), 18) << log.Dump();
    for (const std::wstring& name : DeterminedFolderTokenNames()) {
        SCOPED_TRACE(WideToUtf8(name));
        // Comes from the local shell, so it resolves without the resolver.
        if (name != L"_KELDHome") {
            EXPECT_EQ(engine.properties.GetProperty(name), kUndeterminedFolder);
            EXPECT_TRUE(log.Contains(MissingFolderMessage(name)));
        } else {
            EXPECT_EQ(engine.properties.GetProperty(name), LocalFolder(CSIDL_PROGRAM_FILES_COMMON) + L"\\Velto");
        }
    }
    // A failed load leaves nothing behind, and that is what lets the resolution below try again.
    EXPECT_TRUE(X64TokenMap().empty());
    EXPECT_TRUE(FileExists(staleFile));

    const std::wstring beside = GetModuleFilePath().GetParent().GetPath() + L"\\" + kResolverName;
    // From here on a resolver stands beside the program, in the same process that has just failed
    // to find one.
    ASSERT_TRUE(CopyFileW(Variable(kLateResolverVariable).c_str(), beside.c_str(), TRUE));
    std::wstring result;
    // Needs a fresh load to succeed. The text behind the token is kept, so the result is the
    // 64-bit program folder followed by "\x".
    EXPECT_TRUE(ResolveFolderToken(L"[ProgramFiles]\\x", result, false));
    EXPECT_EQ(result, X64ProgramFiles() + L"\\x");
}
