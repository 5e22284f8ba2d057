// tevhost's command line: what reaches the engine for a good one, exit code
// 87 with a reason and the usage for a bad one, and the help.

#include "command_line.h"

#include "host_fixture.h"

#include "common/strings.h"

#include "support/probe_payload.h"

#include <gtest/gtest.h>

namespace {

// One command line and all that parsing it must yield. The arguments begin at the verb, without a
// program name. The test compares each expected field in full, so a row also states what must stay
// empty, such as the code of an install.
struct GoodCase {
    const char* name;
    std::vector<std::wstring> arguments;
    // The whole map is compared, so a property too many fails a row just as a missing one does. It
    // therefore includes what the host adds itself: installMode from the verb, installFromCache
    // from --from-cache and cachePayload from the verb cache.
    PropertyMap engineProperties;
    std::wstring payload;
    std::wstring code;
    std::vector<std::wstring> upgradeCodes;
    // Rows without --verbosity expect 3, which pins the default level.
    int verbosity;
    std::wstring logFile;
    std::string operation;
    // Last and defaulted, so that rows without --wait can leave it out and expect 0, no waiting.
    // -1 stands for --wait without a number, a wait without limit.
    int32_t waitSeconds = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GoodCase. Failures then show the case's name instead of the raw bytes of the struct.
void PrintTo(const GoodCase& c, std::ostream* os)
{
    *os << c.name;
}

// Needs no HostFixture: the parser is called in this process and no tevhost is started.
class HostCommandLineTest : public testing::TestWithParam<GoodCase> {};

} // namespace

// Checks both the parsed command and the two values derived from it, EngineProperties and
// OperationName, since those are where a verb and its options are turned into what the engine and
// the messages get.
TEST_P(HostCommandLineTest, GivesTheEngineWhatWasAskedFor)
{
    const GoodCase& c = GetParam();
    const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
    // Has to be an ASSERT: after a refusal or a help request the command holds nothing worth
    // comparing, and the parser's error explains the failure better than a row of mismatches.
    ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::Run) << parsed.error;
    EXPECT_EQ(EngineProperties(parsed.command), c.engineProperties);
    EXPECT_EQ(parsed.command.payload, c.payload);
    EXPECT_EQ(parsed.command.code, c.code);
    EXPECT_EQ(parsed.command.upgradeCodes, c.upgradeCodes);
    EXPECT_EQ(parsed.command.verbosity, c.verbosity);
    EXPECT_EQ(parsed.command.logFile, c.logFile);
    EXPECT_EQ(OperationName(parsed.command), c.operation);
    EXPECT_EQ(parsed.command.waitSeconds, c.waitSeconds);
}

// A property splits at its first equals sign: B=x=y gives B the value x=y, and EMPTY= gives an
// empty value instead of being dropped. C:\a=b\p stays a payload because C:\a is no property name.
// Repeated --upgrade codes keep their order on the command line, OLD-2 before OLD-1. The seconds
// are read as decimal, so 0030 is 30, and 2147483647 is the largest value an int32_t holds. The
// case names become part of the test names, so they must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, HostCommandLineTest, testing::Values(
    GoodCase{"Install", {L"install", L"C:\\p", L"INSTALLDIR=C:\\Tool", L"B=x=y", L"EMPTY="},
             {{L"installMode", L"Install"}, {L"INSTALLDIR", L"C:\\Tool"}, {L"B", L"x=y"}, {L"EMPTY", L""}},
             L"C:\\p", L"", {}, 3, L"", "Install"},
    GoodCase{"PropertiesBeforeThePayloadAndTheLaterValueWins", {L"install", L"A=1", L"A=2", L"C:\\p"},
             {{L"installMode", L"Install"}, {L"A", L"2"}}, L"C:\\p", L"", {}, 3, L"", "Install"},
    GoodCase{"PayloadPathHoldingAnEqualsSign", {L"install", L"C:\\a=b\\p", L"_x.y=1"},
             {{L"installMode", L"Install"}, {L"_x.y", L"1"}}, L"C:\\a=b\\p", L"", {}, 3, L"", "Install"},
    GoodCase{"OptionsInAnyCaseAndBothForms",
             {L"INSTALL", L"--UPGRADE=OLD-2", L"C:\\p", L"--upgrade", L"OLD-1", L"--Verbosity", L"5",
              L"--log=C:\\l.log", L"--From-Cache"},
             {{L"installMode", L"Install"}, {L"installFromCache", L"1"}}, L"C:\\p", L"", {L"OLD-2", L"OLD-1"}, 5,
             L"C:\\l.log", "Install from cache"},
    GoodCase{"Reinstall", {L"reinstall", L"C:\\p", L"--from-cache", L"INSTALLDIR_Changed=1"},
             {{L"installMode", L"Reinstall"}, {L"installFromCache", L"1"}, {L"INSTALLDIR_Changed", L"1"}}, L"C:\\p",
             L"", {}, 3, L"", "Reinstall from cache"},
    GoodCase{"UninstallFolder", {L"uninstall", L"C:\\p", L"--verbosity", L"1"}, {{L"installMode", L"Uninstall"}},
             L"C:\\p", L"", {}, 1, L"", "Uninstall"},
    GoodCase{"UninstallByCode", {L"uninstall", L"--code", L"TOOL-2", L"INSTALLDIR_Changed=1"},
             {{L"installMode", L"Uninstall"}, {L"INSTALLDIR_Changed", L"1"}}, L"", L"TOOL-2", {}, 3, L"",
             "Uninstall"},
    GoodCase{"Cache", {L"cache", L"C:\\p"}, {{L"installMode", L"Install"}, {L"cachePayload", L"1"}}, L"C:\\p", L"",
             {}, 3, L"", "Cache"},
    // Only digits after --wait are its seconds: a payload there is the payload.
    GoodCase{"WaitWithoutLimitBeforeThePayload", {L"install", L"--wait", L"C:\\p"}, {{L"installMode", L"Install"}},
             L"C:\\p", L"", {}, 3, L"", "Install", -1},
    GoodCase{"WaitSeconds", {L"uninstall", L"--code", L"TOOL-2", L"--WAIT", L"0030"}, {{L"installMode", L"Uninstall"}},
             L"", L"TOOL-2", {}, 3, L"", "Uninstall", 30},
    GoodCase{"WaitLongest", {L"cache", L"C:\\p", L"--wait=2147483647"},
             {{L"installMode", L"Install"}, {L"cachePayload", L"1"}}, L"C:\\p", L"", {}, 3, L"", "Cache", 2147483647},
    GoodCase{"WaitNone", {L"reinstall", L"--wait=0", L"C:\\p"}, {{L"installMode", L"Reinstall"}}, L"C:\\p", L"", {},
             3, L"", "Reinstall", 0}),
    [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

namespace {

// "<payload>" in the arguments stands for a real payload followed by its
// INSTALLDIR and --log, so that a command line taken wrongly for a good one
// would install it.
struct BadCase {
    const char* name;
    std::vector<std::wstring> arguments;
    // The exact text after "tevhost: " on the first line of the error output, without that prefix.
    std::string reason;
};

// Overloads for the case types can stand side by side here, since each takes a different struct.
void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Adds only the parameter to HostFixture. TestWithParam would bring in testing::Test a second
// time, beside the one the fixture already derives from, and make its members ambiguous.
class HostBadCommandLineTest : public HostFixture, public testing::WithParamInterface<BadCase> {};

} // namespace

// Runs the real program, because the exit code, the split between the two output streams and the
// absence of side effects cannot be seen from the parser alone.
TEST_P(HostBadCommandLineTest, ExitsWith87GivingTheReasonAndTheUsage)
{
    // Made for each row, also for those without the placeholder, which then simply do not use it.
    const std::wstring payload = MakePayload(ProbeStep(1, "A"));
    std::vector<std::wstring> arguments;
    for (const std::wstring& argument : GetParam().arguments) {
        // One placeholder grows into four arguments, the last of them a --log. That is why
        // LogTwice names --log only once in its row: install, <payload>, --log, other.log reaches
        // the host with --log=... from here and then the row's own, which is the second.
        if (argument == L"<payload>") {
            // The slash binds tighter than the plus, so the target path is joined first and then
            // put behind INSTALLDIR=.
            arguments.insert(arguments.end(), {payload, L"INSTALLDIR=" + folder / L"target",
                                               L"UninstallDBTemplatePath=" + ProbeUninstallTemplate(),
                                               L"--log=" + LogPath()});
        } else {
            arguments.push_back(argument);
        }
    }

    const HostResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 87u) << result.out << result.err;
    const std::vector<std::string> lines = result.ErrLines();
    // Guards lines[0] and lines[1] below: with less output, indexing would run past the end of the
    // vector.
    ASSERT_GE(lines.size(), 2u) << result.err;
    // Compared as a whole line, so a change to the wording of a reason in the host must be made in
    // the table too.
    EXPECT_EQ(lines[0], "tevhost: " + GetParam().reason);
    EXPECT_EQ(lines[1], "Usage:");
    // One line of the usage is enough to show that the text was printed. The row for uninstall by
    // code is expected whichever verb was at fault.
    EXPECT_NE(result.err.find("  tevhost uninstall --code CODE"), std::string::npos) << result.err;
    // The reason and the usage belong to the error stream alone; standard output stays empty.
    EXPECT_EQ(result.out, "");
    // A refusal has to come before anything is touched. Where the placeholder supplied a --log,
    // even a log file opened too early shows up here, and an uninstall database would show that
    // the install had run.
    EXPECT_FALSE(FileExists(LogPath()));
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostBadCommandLineTest, testing::Values(
    BadCase{"Nothing", {}, "no verb given"},
    BadCase{"UnknownLogFormat", {L"install", L"<payload>", L"--log-format", L"xml"},
            "--log-format needs text or json, not 'xml'"},
    BadCase{"LogFormatTwice", {L"install", L"<payload>", L"--log-format=json", L"--log-format", L"text"},
            "--log-format is given twice"},
    BadCase{"UnknownVerb", {L"deploy", L"<payload>"}, "unknown verb 'deploy'"},
    BadCase{"OptionBeforeTheVerb", {L"--verbosity", L"4", L"install", L"<payload>"},
            "the verb comes first: install, reinstall, uninstall or cache"},
    BadCase{"NoPayload", {L"install"}, "install needs a payload folder or file"},
    BadCase{"CacheWithoutPayload", {L"cache", L"--verbosity", L"2"}, "cache needs a payload folder or file"},
    BadCase{"TwoPayloads", {L"install", L"<payload>", L"C:\\other"}, "unexpected argument 'C:\\other'"},
    BadCase{"BadPropertyNameBeforeThePayload", {L"install", L"1ST=x", L"<payload>"},
            "'1ST=x' is not a NAME=VALUE property: a NAME begins with a letter or '_' and holds letters, digits, "
            "'_' and '.'"},
    BadCase{"ModeAsProperty", {L"install", L"<payload>", L"installMode=Uninstall"},
            "the property installMode is the host's: the verb sets it (install, reinstall, uninstall)"},
    BadCase{"CachingAsProperty", {L"install", L"<payload>", L"cachePayload=1"},
            "the property cachePayload is the host's: use the verb cache"},
    BadCase{"FromCacheAsProperty", {L"install", L"<payload>", L"installFromCache=1"},
            "the property installFromCache is the host's: use --from-cache"},
    BadCase{"HostProgramAsProperty", {L"install", L"<payload>", L"TEVHostPath=C:\\other.exe"},
            "the property TEVHostPath is the host's: tevhost names its uninstaller's copy in it"},
    BadCase{"UnknownOption", {L"install", L"<payload>", L"--quiet"}, "unknown option '--quiet'"},
    BadCase{"SingleDashOptionBeforeThePayload", {L"install", L"-q", L"<payload>"}, "unknown option '-q'"},
    BadCase{"VerbosityZero", {L"install", L"<payload>", L"--verbosity", L"0"},
            "--verbosity needs a level from 1 to 5, not '0'"},
    BadCase{"VerbositySix", {L"install", L"<payload>", L"--verbosity=6"},
            "--verbosity needs a level from 1 to 5, not '6'"},
    BadCase{"VerbosityMissing", {L"install", L"<payload>", L"--verbosity"}, "--verbosity needs a level from 1 to 5"},
    BadCase{"VerbosityTwice", {L"install", L"<payload>", L"--verbosity", L"2", L"--verbosity", L"3"},
            "--verbosity is given twice"},
    BadCase{"LogWithoutFile", {L"install", L"--log", L"--verbosity", L"2"}, "--log needs a file name"},
    BadCase{"LogTwice", {L"install", L"<payload>", L"--log", L"other.log"}, "--log is given twice"},
    BadCase{"UpgradeWithoutCode", {L"install", L"<payload>", L"--upgrade="}, "--upgrade needs a payload code"},
    BadCase{"UpgradeOnReinstall", {L"reinstall", L"<payload>", L"--upgrade", L"OLD"},
            "--upgrade is for install only"},
    BadCase{"FromCacheOnCache", {L"cache", L"<payload>", L"--from-cache"},
            "--from-cache is for install and reinstall only"},
    BadCase{"FromCacheWithValue", {L"install", L"<payload>", L"--from-cache=1"}, "--from-cache takes no value"},
    BadCase{"CodeOnInstall", {L"install", L"<payload>", L"--code", L"X"}, "--code is for uninstall only"},
    BadCase{"CodeWithoutValue", {L"uninstall", L"--code"}, "--code needs a payload code"},
    BadCase{"UninstallWithFolderAndCode", {L"uninstall", L"<payload>", L"--code", L"X"},
            "uninstall takes a payload folder or --code CODE, not both"},
    BadCase{"UninstallWithNeither", {L"uninstall"}, "uninstall needs a payload folder or --code CODE"},
    BadCase{"WaitForWords", {L"install", L"<payload>", L"--wait=soon"},
            "--wait takes a whole number of seconds up to 2147483647, not 'soon'"},
    BadCase{"WaitEmpty", {L"install", L"<payload>", L"--wait="},
            "--wait takes a whole number of seconds up to 2147483647, not ''"},
    BadCase{"WaitLongerThanTheLockCan", {L"install", L"<payload>", L"--wait=2147483648"},
            "--wait takes a whole number of seconds up to 2147483647, not '2147483648'"},
    BadCase{"WaitTwice", {L"install", L"--wait", L"<payload>", L"--wait", L"5"}, "--wait is given twice"},
    BadCase{"HelpOnNoVerb", {L"help", L"deploy"}, "no help on 'deploy': not a verb"},
    // Codes become file and folder names of the engine.
    BadCase{"CodeClimbingOut", {L"uninstall", L"--code", L".."},
            "--code '..' is not a payload code: it names a folder ('.' or '..'), not a payload"},
    BadCase{"UpgradeCodeWithASeparator", {L"install", L"<payload>", L"--upgrade", L"..\\..\\Victim"},
            "--upgrade '..\\..\\Victim' is not a payload code: it holds the character \\"},
    BadCase{"UpgradeCodeNamingADevice", {L"install", L"<payload>", L"--upgrade=nul.txt"},
            "--upgrade 'nul.txt' is not a payload code: it is the name of a device"},
    BadCase{"CodePropertyWithADriveColon", {L"install", L"<payload>", L"veltoCode=C:Victim"},
            "veltoCode 'C:Victim' is not a payload code: it holds the character :"},
    BadCase{"EmptyCodeProperty", {L"install", L"<payload>", L"veltoCode="},
            "veltoCode '' is not a payload code: it is empty"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

namespace {

struct HelpCase {
    const char* name;
    std::vector<std::wstring> arguments;
    // Searched for anywhere in the output, in addition to kEverywhere, so the order and the text
    // between them are free.
    std::vector<std::string> mentions;
};

void PrintTo(const HelpCase& c, std::ostream* os)
{
    *os << c.name;
}

// Built like HostBadCommandLineTest, as the help too is checked on the running program.
class HostHelpTest : public HostFixture, public testing::WithParamInterface<HelpCase> {};

// What each help text must contain, whether for the whole program or for a single verb. A new
// verb's help has to carry these as well.
const std::vector<std::string> kEverywhere{
    "--verbosity N", "--log FILE", "NAME=VALUE", "never moves backwards", "Ctrl-C", "1602", "1603", "87"};

} // namespace

// Asking for help counts as success: exit code 0, the text on standard output and nothing on the
// error stream, the reverse of a bad command line.
TEST_P(HostHelpTest, ExplainsWithAnExampleAndExitsWith0)
{
    const HostResult result = Run(GetParam().arguments);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.err, "");
    // A copy, because the shared list is const and the row's own texts are appended to it.
    std::vector<std::string> mentions = kEverywhere;
    mentions.insert(mentions.end(), GetParam().mentions.begin(), GetParam().mentions.end());
    // EXPECT goes on after a miss, so one run names all the texts that are lacking.
    for (const std::string& text : mentions)
        EXPECT_NE(result.out.find(text), std::string::npos) << "no '" << text << "' in\n" << result.out;
    // The help for uninstall or install must not start the operation whose verb stands beside it.
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

// The spacing tells the two kinds of help apart: the program's lists verbs in columns, "tevhost
// install   PAYLOAD" with three spaces, while a verb's own usage has one. Help wins over other
// mistakes, so install --bogus -h explains install and does not complain about --bogus. It can be
// asked for as an option after the verb or as help followed by the verb.
INSTANTIATE_TEST_SUITE_P(Cases, HostHelpTest, testing::Values(
    HelpCase{"Program", {L"--help"},
             {"tevhost install   PAYLOAD", "tevhost reinstall PAYLOAD", "tevhost uninstall PAYLOAD-FOLDER",
              "tevhost uninstall --code CODE", "tevhost cache     PAYLOAD", "--upgrade CODE", "--from-cache",
              "Examples:\n  tevhost install "}},
    HelpCase{"ProgramByQuestionMark", {L"/?"}, {"tevhost install   PAYLOAD", "Examples:\n"}},
    HelpCase{"Install", {L"install", L"--help"},
             {"Usage:\n  tevhost install PAYLOAD", "--upgrade CODE", "--from-cache", "Example:\n  tevhost install "}},
    HelpCase{"InstallWithOtherArgumentsWrong", {L"install", L"--bogus", L"-h"},
             {"Usage:\n  tevhost install PAYLOAD"}},
    HelpCase{"Reinstall", {L"help", L"reinstall"},
             {"Usage:\n  tevhost reinstall PAYLOAD", "INSTALLDIR_Changed", "Example:\n  tevhost reinstall "}},
    HelpCase{"Uninstall", {L"uninstall", L"--help"},
             {"tevhost uninstall PAYLOAD-FOLDER", "tevhost uninstall --code CODE", "Example:\n  tevhost uninstall "}},
    HelpCase{"Cache", {L"cache", L"--help"}, {"Usage:\n  tevhost cache PAYLOAD", "Example:\n  tevhost cache "}}),
    [](const testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });
