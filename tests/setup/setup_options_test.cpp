// tevsetup's command line: the UI level and the test switches taken out,
// the verb and the payload beside the program filled in, the rest as
// tevhost reads it.

#include "setup_options.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

// Passed to the parser as an argument, so the cases depend neither on where the test program lies
// nor on a real folder; no test here creates it.
const std::wstring kBeside = L"C:\\Setup\\payload";

// Rows fill this by position, so a new member belongs at the end with a default, or every row has
// to change.
struct OptionsCase {
    const char* name;
    std::vector<std::wstring> arguments;
    std::wstring beside;  // the payload beside the program; empty: none
    ParsedCommandLine::Outcome outcome;
    // Compared for every outcome, errors and help included.
    UiLevel ui;
    // Compared only when the outcome is Run; in error and help rows it merely fills the position.
    Verb verb;
    // Also compared only for Run. Empty is a real expectation there: an uninstall by code names no
    // payload.
    std::wstring payload;
    // Left empty, the error text is not checked; the default lets rows without an expected error
    // omit it.
    std::string errorPart{};  // a piece of the error
};

// GoogleTest finds this through the argument's namespace, so it must stay beside OptionsCase.
// Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const OptionsCase& c, std::ostream* os)
{
    *os << c.name;
}

using Outcome = ParsedCommandLine::Outcome;

class SetupOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(SetupOptionsTest, ReadsTheCommandLine)
{
    const OptionsCase& c = GetParam();
    const SetupOptions options = ParseSetupCommandLine(c.arguments, c.beside);
    // Stops the case here, since the remaining values say little once the outcome is wrong; the
    // parser's own error is printed as the likely reason.
    ASSERT_EQ(options.parsed.outcome, c.outcome) << options.parsed.error;
    // Stands outside the Run branch because a refused line has a level too: "/quiet" with
    // "/passive" must give an error and still be Quiet.
    EXPECT_EQ(options.ui, c.ui);
    if (c.outcome == Outcome::Run) {
        EXPECT_EQ(options.parsed.command.verb, c.verb);
        EXPECT_EQ(options.parsed.command.payload, c.payload);
    }
    // A piece is enough, so the wording around it may change without breaking the case.
    if (!c.errorPart.empty()) {
        EXPECT_NE(options.parsed.error.find(c.errorPart), std::string::npos) << options.parsed.error;
    }
}

// The rows also fix which setting wins: "--verbosity 1" on an uninstall gives Quiet, the same line
// with "/passive" gives Passive, and a reinstall with "--verbosity 4" stays Full. The lambda turns
// each row's name into part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupOptionsTest,
    testing::Values(
        OptionsCase{"NothingInstallsThePayloadBeside", {}, kBeside, Outcome::Run, UiLevel::Full, Verb::Install, kBeside},
        OptionsCase{"NothingBesideAndNoneNamed", {}, L"", Outcome::Error, UiLevel::Full, Verb::Install, L"",
                    "needs a payload"},
        OptionsCase{"QuietAnywhereWithProperties", {L"INSTALLDIR=C:\\X", L"/QUIET"}, kBeside, Outcome::Run,
                    UiLevel::Quiet, Verb::Install, kBeside},
        OptionsCase{"PassiveWithANamedPayload", {L"/passive", L"D:\\Other"}, kBeside, Outcome::Run, UiLevel::Passive,
                    Verb::Install, L"D:\\Other"},
        OptionsCase{"ShortFormsOfTheLevels", {L"/qn"}, kBeside, Outcome::Run, UiLevel::Quiet, Verb::Install, kBeside},
        // Refused without a box that waits for somebody's OK.
        OptionsCase{"TwoLevelsAreRefusedQuietly", {L"/quiet", L"/passive"}, kBeside, Outcome::Error, UiLevel::Quiet,
                    Verb::Install, L"", "one UI level"},
        OptionsCase{"ReinstallTakesThePayloadBeside", {L"reinstall", L"--verbosity", L"4"}, kBeside, Outcome::Run,
                    UiLevel::Full, Verb::Reinstall, kBeside},
        // An uninstall's folder holds Uninstall.db, never the payload beside.
        OptionsCase{"UninstallWithoutCodeOrFolder", {L"uninstall"}, kBeside, Outcome::Error, UiLevel::Full,
                    Verb::Uninstall, L"", "--code"},
        OptionsCase{"UninstallByCode", {L"/passive", L"uninstall", L"--code", L"{7E1A0001-HELLO}"}, kBeside,
                    Outcome::Run, UiLevel::Passive, Verb::Uninstall, L""},
        // The system's list of programs runs the registered quiet line as written.
        OptionsCase{"TheRegisteredQuietUninstallLineIsQuiet",
                    {L"uninstall", L"--code", L"{7E1A0001-HELLO}", L"--verbosity", L"1"}, kBeside, Outcome::Run,
                    UiLevel::Quiet, Verb::Uninstall, L""},
        OptionsCase{"AGivenLevelOutranksTheVerbosity",
                    {L"/passive", L"uninstall", L"--code", L"{7E1A0001-HELLO}", L"--verbosity", L"1"}, kBeside,
                    Outcome::Run, UiLevel::Passive, Verb::Uninstall, L""},
        OptionsCase{"ASecondPayloadKeepsItsError", {L"A:\\One", L"B:\\Two"}, kBeside, Outcome::Error, UiLevel::Full,
                    Verb::Install, L"", "unexpected argument"},
        OptionsCase{"TevhostErrorsComeThrough", {L"--verbosity", L"9"}, kBeside, Outcome::Error, UiLevel::Full,
                    Verb::Install, L"", "--verbosity"},
        OptionsCase{"TheTestSwitchesAreTakenOut", {L"--texts", L"C:\\t.txt", L"--pause-at", L"50"}, kBeside,
                    Outcome::Run, UiLevel::Full, Verb::Install, kBeside},
        OptionsCase{"PauseNeedsAPercentage", {L"--pause-at", L"half"}, kBeside, Outcome::Error, UiLevel::Full,
                    Verb::Install, L"", "--pause-at"},
        OptionsCase{"TheLanguageIsGermanOrEnglish", {L"--ui-language", L"fr"}, kBeside, Outcome::Error,
                    UiLevel::Full, Verb::Install, L"", "--ui-language"},
        OptionsCase{"HelpIsHelp", {L"/?"}, kBeside, Outcome::Help, UiLevel::Full, Verb::Install, L""},
        OptionsCase{"HelpAnywhereIsHelp", {L"uninstall", L"--log", L"C:\\l.txt", L"/?"}, kBeside, Outcome::Help,
                    UiLevel::Full, Verb::Install, L""}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

TEST(SetupOptions, TestSwitchesKeepTheirValues)
{
    const SetupOptions options =
        ParseSetupCommandLine({L"--texts", L"C:\\t.txt", L"--pause-at", L"50", L"--ui-language", L"DE"}, kBeside);
    EXPECT_EQ(options.textsFile, L"C:\\t.txt");
    // "DE" is given in capitals, so this also shows that the language is matched without regard to
    // case.
    EXPECT_EQ(options.uiLanguage, LANG_GERMAN);
    // Must hold before the next line reads the value, as dereferencing an empty optional is
    // undefined.
    ASSERT_TRUE(options.pauseAt.has_value());
    EXPECT_EQ(*options.pauseAt, 50);
    // Six arguments go in and two come out: the three switches leave together with their values,
    // then the verb and the payload are filled in, in that order.
    EXPECT_EQ(options.arguments, (std::vector<std::wstring>{L"install", kBeside}));
}

TEST(SetupOptions, ThePauseMayWaitForTheCommitPoint)
{
    const SetupOptions options = ParseSetupCommandLine({L"--pause-at", L"commit"}, kBeside);
    ASSERT_EQ(options.parsed.outcome, Outcome::Run) << options.parsed.error;
    // An optional without a value equals no plain value, so this fails by itself when no pause was
    // read.
    EXPECT_EQ(options.pauseAt, kPauseAtCommit);
}

// One folder passes through three states, and each check relies on the files made before it; the
// steps cannot be reordered.
TEST(SetupOptions, ThePayloadBesideIsTheSubfolderOrTheFolderThatHoldsInstallDb)
{
    TempFolder folder;
    EXPECT_EQ(PayloadBesideProgram(folder.Path()), L"");
    // An empty file will do, since only its presence decides here.
    WriteTextFile(folder / L"Install.db", "");
    EXPECT_EQ(PayloadBesideProgram(folder.Path()), folder.Path());
    // The subfolder has to exist before a file can be written into it.
    CreateDirectoryW((folder / L"payload").c_str(), nullptr);
    WriteTextFile(folder / L"payload\\Install.db", "");
    // Both places now hold an Install.db, so this shows that the subfolder comes before the folder
    // itself.
    EXPECT_EQ(PayloadBesideProgram(folder.Path()), folder / L"payload");
}

} // namespace
