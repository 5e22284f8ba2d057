/*
 * Checks how the engine turns folder tokens into paths, both through SetDeterminedProperties on an
 * engine and through direct calls of ResolveFolderToken. Local folders are compared with what the
 * Windows shell returns to this process; 64-bit folders come from the process-wide map that
 * X64TokenMap returns. Tests that depend on the contents of that map use a fixture that resets it
 * around each test. Host properties are passed to the engine's constructor and take part when
 * SetDeterminedProperties runs, so everything a test wants considered has to be set before that
 * call.
 */
#include "common/strings.h"
#include "engine/tev_engine.h"
#include "logging/messages.h"
#include "properties/folder_tokens.h"
#include "properties/x64_tokens.h"

#include "support/recording_log.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What the shell of this process gives for `csidl`, without a trailing
// backslash: the oracle the engine's values are compared against.
std::wstring ShellFolderOf(int csidl)
{
    wchar_t buffer[MAX_PATH] = {};
    // On failure the result is a text that cannot be a Windows path, so a comparison with it fails
    // visibly instead of matching an empty value.
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer)))
        return L"<shell gave no folder>";
    std::wstring path = buffer;
    // The emptiness check has to come first, because back() on an empty string is undefined.
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return path;
}

// The answer depends on the bitness of this process: on 64-bit Windows a 32-bit process gets the
// x86 folder.
std::wstring Common()
{
    return ShellFolderOf(CSIDL_PROGRAM_FILES_COMMON);
}

std::wstring ProgramFiles()
{
    return ShellFolderOf(CSIDL_PROGRAM_FILES);
}

std::wstring VeltoCommon()
{
    return Common() + L"\\Velto";
}

struct ExpectedFolder {
    const wchar_t* name;
    // A function rather than a string, so the shell is asked when a test compares the value.
    std::function<std::wstring()> value;
};

// Every determined folder property of a 32-bit payload, as the shell of
// this process gives it.
const std::vector<ExpectedFolder>& ExpectedLocalFolders()
{
    // There are 19 rows, and the counts in the tests below rest on that number. Utilities repeats
    // Common, and _KELDHome repeats VeltoCommon. StartMenuSubFolder keeps its inner token because
    // it is filled only when the host supplies a property of that name.
    static const std::vector<ExpectedFolder> folders = {
        {L"VeltoCommon", VeltoCommon},
        {L"VeltoProgramFiles", [] { return ProgramFiles() + L"\\Velto"; }},
        {L"Common", Common},
        {L"ProgramFiles", ProgramFiles},
        {L"SharedApplicationData", [] { return ShellFolderOf(CSIDL_COMMON_APPDATA); }},
        {L"SharedDocuments", [] { return ShellFolderOf(CSIDL_COMMON_DOCUMENTS); }},
        {L"Utilities", Common},
        {L"StartMenu", [] { return ShellFolderOf(CSIDL_COMMON_PROGRAMS); }},
        {L"StartMenuSubFolder", [] { return ShellFolderOf(CSIDL_COMMON_PROGRAMS) + L"\\[StartMenuProgramsSubFolder]"; }},
        {L"FontsFolder", [] { return ShellFolderOf(CSIDL_FONTS); }},
        {L"System32Folder", [] { return ShellFolderOf(CSIDL_SYSTEM); }},
        {L"UserRoamingAppData", [] { return ShellFolderOf(CSIDL_APPDATA); }},
        {L"UserHome", [] { return ShellFolderOf(CSIDL_PROFILE); }},
        {L"UserDocuments", [] { return ShellFolderOf(CSIDL_PERSONAL); }},
        {L"UserLocalAppData", [] { return ShellFolderOf(CSIDL_LOCAL_APPDATA); }},
        {L"UserFavorites", [] { return ShellFolderOf(CSIDL_FAVORITES); }},
        {L"UserPictures", [] { return ShellFolderOf(CSIDL_MYPICTURES); }},
        {L"UserTemplates", [] { return ShellFolderOf(CSIDL_TEMPLATES); }},
        {L"_KELDHome", VeltoCommon},
    };
    return folders;
}

// Gives the complete logged line with the token's brackets left off, for example "DW062: Unable to
// locate folder for token ProgramFiles".
std::string MissingFolderMessage(const std::wstring& name)
{
    return std::string("DW062: ") + text::kNoFolderForTokenPrefix + WideToUtf8(name);
}

// The process-wide 64-bit map outlives every engine; a test that fills it
// must leave it empty for the next. An entry that names no table token keeps
// the resolver beside this program from running, so the map holds no table
// folder unless a test puts one there.
class X64MapTest : public testing::Test {
protected:
    void SetUp() override
    {
        X64TokenMap().clear();
        X64TokenMap().insert({L"[NotATableToken]", L"C:\\unused"});
    }
    // Runs after a failed assertion too, so entries a test inserted do not reach the next one.
    void TearDown() override { X64TokenMap().clear(); }
};

} // namespace

TEST(DeterminedProperties, ThirtyTwoBitPayloadGetsEveryFolderLanguageAndLocation)
{
    RecordingLog log;
    RecordingController controller;
    // With this five-argument form the third argument is the payload location, which comes back as
    // TEV_PAYLOAD below.
    TEVEngineWin engine(&controller, log, L"C:\\payload", PropertyMap{}, {});

    EXPECT_TRUE(engine.SetDeterminedProperties());

    for (const ExpectedFolder& folder : ExpectedLocalFolders()) {
        SCOPED_TRACE(WideToUtf8(folder.name));
        std::wstring value;
        // LookupProperty tells a missing property from an empty one, and the assertion ends the
        // test before a missing value is compared.
        ASSERT_TRUE(engine.properties.LookupProperty(folder.name, value));
        EXPECT_EQ(value, folder.value());
    }
    EXPECT_EQ(engine.properties.GetProperty(L"installLanguage"), L"en_US");
    EXPECT_EQ(engine.properties.GetProperty(L"TEV_PAYLOAD"), L"C:\\payload");
    // The 19 folders plus installLanguage and TEV_PAYLOAD make 21. The total catches a property
    // that is set without being listed here.
    EXPECT_EQ(engine.properties.GetAllProperties().size(), ExpectedLocalFolders().size() + 2);

    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.front().level, 5);
    EXPECT_EQ(log.messages.front().text, text::kSettingDeterminedProperties);
    EXPECT_EQ(log.CountCode("DW062"), 0) << log.Dump();
}

TEST(DeterminedProperties, SecondExportSetsNoPayloadLocation)
{
    RecordingLog log;
    RecordingController controller;
    // The four-argument form takes a code in the place of the location, so TEV_PAYLOAD must be
    // absent, not merely empty.
    TEVEngineWin engine(&controller, log, L"CODE", PropertyMap{});

    EXPECT_TRUE(engine.SetDeterminedProperties());

    std::wstring value;
    EXPECT_FALSE(engine.properties.LookupProperty(L"TEV_PAYLOAD", value));
    EXPECT_EQ(engine.properties.GetProperty(L"installLanguage"), L"en_US");
    EXPECT_EQ(engine.properties.GetProperty(L"ProgramFiles"), ProgramFiles());
}

TEST(DeterminedProperties, DocumentsFolderLosesTheShellsTrailingBackslash)
{
    std::wstring folder;
    ASSERT_TRUE(GetShellFolder(CSIDL_PERSONAL, folder));
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), L'\\');
    EXPECT_EQ(folder, ShellFolderOf(CSIDL_PERSONAL));

    RecordingLog log;
    RecordingController controller;
    TEVEngineWin engine(&controller, log, L"C:\\payload", PropertyMap{}, {});
    engine.SetDeterminedProperties();
    const std::wstring documents = engine.properties.GetProperty(L"UserDocuments");
    ASSERT_FALSE(documents.empty());
    EXPECT_NE(documents.back(), L'\\');
}

TEST(DeterminedProperties, HostValuesStayAndHostValuesAreExpanded)
{
    RecordingLog log;
    RecordingController controller;
    // An empty ProgramFiles still counts as set by the host and is kept. X names two folders to
    // show that expansion uses the final properties, whether they came from the host or were
    // determined.
    TEVEngineWin engine(&controller, log, L"C:\\payload",
                        PropertyMap{{L"ProgramFiles", L""},
                                    {L"UserHome", L"D:\\Home"},
                                    {L"installLanguage", L"de_DE"},
                                    {L"X", L"[ProgramFiles]|[VeltoProgramFiles]\\y"}},
                        {});

    EXPECT_TRUE(engine.SetDeterminedProperties());

    std::wstring value = L"untouched";
    ASSERT_TRUE(engine.properties.LookupProperty(L"ProgramFiles", value));
    EXPECT_EQ(value, L"");
    EXPECT_EQ(engine.properties.GetProperty(L"UserHome"), L"D:\\Home");
    EXPECT_EQ(engine.properties.GetProperty(L"installLanguage"), L"de_DE");
    // The sub-folder row asks the shell itself, not the host's ProgramFiles.
    EXPECT_EQ(engine.properties.GetProperty(L"VeltoProgramFiles"), ProgramFiles() + L"\\Velto");
    // [ProgramFiles] becomes the host's empty value and leaves just the bar, while
    // [VeltoProgramFiles] becomes the determined folder.
    EXPECT_EQ(engine.properties.GetProperty(L"X"), L"|" + ProgramFiles() + L"\\Velto\\y");
}

TEST(DeterminedProperties, EmptyHostLanguageIsReplaced)
{
    RecordingLog log;
    RecordingController controller;
    // Unlike a folder property, an empty language counts as not set and gets the default.
    TEVEngineWin engine(&controller, log, L"C:\\payload", PropertyMap{{L"installLanguage", L""}}, {});
    engine.SetDeterminedProperties();
    EXPECT_EQ(engine.properties.GetProperty(L"installLanguage"), L"en_US");
}

TEST(DeterminedProperties, StartMenuSubFolderTakesTheHostsSubFolderName)
{
    RecordingLog log;
    RecordingController controller;
    TEVEngineWin engine(&controller, log, L"C:\\payload",
                        PropertyMap{{L"StartMenuProgramsSubFolder", L"Velto Tools"}}, {});
    // The determined value first contains [StartMenuProgramsSubFolder]; the host property then
    // replaces that token, while StartMenu stays the bare folder.
    engine.SetDeterminedProperties();
    EXPECT_EQ(engine.properties.GetProperty(L"StartMenuSubFolder"), ShellFolderOf(CSIDL_COMMON_PROGRAMS) + L"\\Velto Tools");
    EXPECT_EQ(engine.properties.GetProperty(L"StartMenu"), ShellFolderOf(CSIDL_COMMON_PROGRAMS));
}

namespace {

struct ResolveCase {
    const char* name;
    std::wstring text;
    // True resolves tokens through the shell, false through the 64-bit map, except where the text
    // names [_KELDHome].
    bool useLocalSources;
    // The expected return value. Unknown tokens still give true, whereas an empty text gives
    // false.
    bool answer;
    std::function<std::wstring()> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ResolveCase& c, std::ostream* out)
{
    *out << c.name;
}

class ResolveFolderTokenTest : public testing::TestWithParam<ResolveCase> {};

} // namespace

TEST_P(ResolveFolderTokenTest, Resolves)
{
    // Starts with a leftover value to prove that the output is overwritten even when the call
    // returns false.
    std::wstring result = L"stale";
    EXPECT_EQ(ResolveFolderToken(GetParam().text, result, GetParam().useLocalSources), GetParam().answer);
    EXPECT_EQ(result, GetParam().expected());
}

// Each table token is replaced once, so in "[ProgramFiles]\[ProgramFiles]" the second one stays as
// text. Matching is case-sensitive. A text containing [_KELDHome] is resolved locally as a whole
// even with the flag false, which is why [ProgramFiles] beside it gives the shell's folder and not
// a map entry. The case names become part of the test names, so they must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ResolveFolderTokenTest, testing::Values(
    ResolveCase{"OnlyFirstOccurrence", L"[ProgramFiles]\\[ProgramFiles]", true, true,
        [] { return ProgramFiles() + L"\\[ProgramFiles]"; }},
    ResolveCase{"TwoTokens", L"[Common]\\x\\[ProgramFiles]", true, true,
        [] { return Common() + L"\\x\\" + ProgramFiles(); }},
    ResolveCase{"UnknownTokenPasses", L"[Foo]\\bar", true, true, [] { return std::wstring(L"[Foo]\\bar"); }},
    ResolveCase{"UnknownTokenPassesTheX64Map", L"[Foo]\\bar", false, true,
        [] { return std::wstring(L"[Foo]\\bar"); }},
    ResolveCase{"CaseMatters", L"[programfiles]", true, true, [] { return std::wstring(L"[programfiles]"); }},
    ResolveCase{"EmptyText", L"", true, false, [] { return std::wstring(); }},
    ResolveCase{"EmptyTextX64", L"", false, false, [] { return std::wstring(); }},
    ResolveCase{"SubFolderStaysAToken", L"[StartMenuSubFolder]", true, true,
        [] { return ShellFolderOf(CSIDL_COMMON_PROGRAMS) + L"\\[StartMenuProgramsSubFolder]"; }},
    ResolveCase{"KeldHomeIsLocal", L"[_KELDHome]", false, true, VeltoCommon},
    ResolveCase{"KeldHomeMakesTheWholeTextLocal", L"[_KELDHome]|[ProgramFiles]", false, true,
        [] { return VeltoCommon() + L"|" + ProgramFiles(); }},
    ResolveCase{"OnlyFirstKeldHome", L"[_KELDHome]|[_KELDHome]", true, true,
        [] { return VeltoCommon() + L"|[_KELDHome]"; }}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.name); });

TEST(ShellFolder, UnavailableFolderEmptiesTheTextThatNamesIt)
{
    const FolderTokenEntry bad{L"[Bad]", 0x7F, L"sub"};
    std::wstring path;
    EXPECT_FALSE(GetShellFolder(bad.csidl, path));
    // A failed lookup empties the whole text, not just the token: the surrounding "a\" and "\b"
    // are lost as well. The next text does not contain this row's token and comes back unchanged.
    EXPECT_EQ(bad.ResolveWithShell(L"a\\[Bad]\\b"), L"");
    EXPECT_EQ(bad.ResolveWithShell(L"a\\[Other]\\b"), L"a\\[Other]\\b");
}

TEST_F(X64MapTest, EmptyMapGivesEveryTableTokenAnErrorAndItsOwnMessage)
{
    RecordingLog log;
    RecordingController controller;
    TEVEngineWin engine(&controller, log, L"C:\\payload", PropertyMap{}, {});
    // Has to be set before the call below, which then takes the folders from the map instead of
    // the shell.
    engine.is64BitProcessor = true;

    // Folders that cannot be determined do not make the call fail; they are logged and given a
    // placeholder value.
    EXPECT_TRUE(engine.SetDeterminedProperties());

    // Collecting the texts in a set, together with the count of 18, proves that each folder is
    // reported exactly once: 18 messages, and 18 different names found among them.
    std::set<std::string> messages;
    for (const LoggedMessage& message : log.WithCode("DW062")) {
        EXPECT_EQ(message.level, 3) << message.text;
        messages.insert(message.text);
    }
    // All 19 rows except _KELDHome, which is resolved locally and needs no map entry.
    EXPECT_EQ(log.CountCode("DW062"), 18) << log.Dump();
    for (const ExpectedFolder& folder : ExpectedLocalFolders()) {
        const std::wstring name = folder.name;
        SCOPED_TRACE(WideToUtf8(name));
        if (name == L"_KELDHome") {
            EXPECT_EQ(engine.properties.GetProperty(name), VeltoCommon());
            EXPECT_EQ(messages.count(MissingFolderMessage(name)), 0u);
        } else {
            EXPECT_EQ(engine.properties.GetProperty(name), kUndeterminedFolder);
            EXPECT_EQ(messages.count(MissingFolderMessage(name)), 1u);
        }
    }

    std::wstring result = L"stale";
    // The direct call reports the same gap by returning false and clearing the output, without a
    // placeholder.
    EXPECT_FALSE(ResolveFolderToken(L"a\\[ProgramFiles]", result, false));
    EXPECT_EQ(result, L"");
}

TEST_F(X64MapTest, HostFolderIsNotDeterminedAgain)
{
    RecordingLog log;
    RecordingController controller;
    TEVEngineWin engine(&controller, log, L"C:\\payload", PropertyMap{{L"ProgramFiles", L""}}, {});
    engine.is64BitProcessor = true;

    engine.SetDeterminedProperties();

    EXPECT_EQ(engine.properties.GetProperty(L"ProgramFiles"), L"");
    EXPECT_FALSE(log.Contains(MissingFolderMessage(L"ProgramFiles"))) << log.Dump();
    // One fewer than the 18 of an empty map, because a host value, even an empty one, skips the
    // lookup and its message.
    EXPECT_EQ(log.CountCode("DW062"), 17);
}

TEST_F(X64MapTest, HostValueNamingAnUndeterminedFolderRaises)
{
    RecordingLog log;
    RecordingController controller;
    TEVEngineWin engine(&controller, log, L"C:\\payload", PropertyMap{{L"X", L"[ProgramFiles]\\y"}}, {});
    engine.is64BitProcessor = true;

    try {
        // Folders are determined first and host values expanded afterwards. X then meets the
        // placeholder for ProgramFiles, and that raises the error; a placeholder nobody refers to
        // does no more than log.
        engine.SetDeterminedProperties();
        FAIL() << "no error raised";
    } catch (const std::runtime_error& error) {
        // The exception carries the same text as the log line but without the "DW062: " code.
        EXPECT_EQ(std::string(error.what()), text::kNoFolderForTokenPrefix + std::string("ProgramFiles"));
    }
    // The full count shows that every missing folder had been logged before the exception was
    // raised.
    EXPECT_EQ(log.CountCode("DW062"), 18);
}

TEST_F(X64MapTest, FilledMapGivesTheX64Folder)
{
    // The map holds each row's shell folder; rows with a sub-folder append it.
    X64TokenMap().insert({L"[ProgramFiles]", L"C:\\Program Files"});
    // The sub-folder is not part of the entry: "C:\Program Files" here gives "C:\Program
    // Files\Velto" below, and an entry already ending in Velto would get it twice.
    X64TokenMap().insert({L"[VeltoProgramFiles]", L"C:\\Program Files"});
    X64TokenMap().insert({L"[VeltoCommon]", L"C:\\Program Files\\Common Files"});
    RecordingLog log;
    RecordingController controller;
    TEVEngineWin engine(&controller, log, L"C:\\payload", PropertyMap{{L"X", L"[ProgramFiles]\\y"}}, {});
    engine.is64BitProcessor = true;

    EXPECT_TRUE(engine.SetDeterminedProperties());

    EXPECT_EQ(engine.properties.GetProperty(L"ProgramFiles"), L"C:\\Program Files");
    EXPECT_EQ(engine.properties.GetProperty(L"VeltoProgramFiles"), L"C:\\Program Files\\Velto");
    EXPECT_EQ(engine.properties.GetProperty(L"X"), L"C:\\Program Files\\y");
    EXPECT_EQ(engine.properties.GetProperty(L"Common"), kUndeterminedFolder);
    EXPECT_EQ(engine.properties.GetProperty(L"VeltoCommon"), L"C:\\Program Files\\Common Files\\Velto");
    EXPECT_EQ(engine.properties.GetProperty(L"_KELDHome"), VeltoCommon());
    // Three of the 18 rows that depend on the map are filled, which leaves 15 messages.
    EXPECT_EQ(log.CountCode("DW062"), 15) << log.Dump();

    // A row that fails empties the whole text, whatever rows resolved before.
    std::wstring result;
    // [ProgramFiles] is in the map and [Common] is not, so the first replacement is discarded
    // along with the rest of the text.
    EXPECT_FALSE(ResolveFolderToken(L"[ProgramFiles]\\[Common]", result, false));
    EXPECT_EQ(result, L"");
}
