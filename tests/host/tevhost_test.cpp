// tevhost.exe end to end: real payloads, the exit code, what it printed,
// its log file and what it left on the machine.

#include "host_fixture.h"

#include "common/strings.h"

#include "support/probe_payload.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

namespace {

// Each test builds a payload from probe steps, runs tevhost.exe on it as a process of its own, and
// checks the exit code, the printed lines, the log and the uninstall database. The helpers here
// turn that output into something comparable: regular expressions for the summary and the log
// lines, a list of progress values and single properties from the database. Many tests run tevhost
// several times, and the order matters, since each run starts from what the one before left
// installed.
std::string Escaped(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement $& stands for the matched character, so each special one gets a
    // backslash: C:\x.log becomes C:\\x\.log. Paths are full of backslashes and dots, which would
    // otherwise act as pattern syntax.
    return std::regex_replace(text, special, R"(\$&)");
}

// The summary line tevhost ends with.
std::regex Summary(const std::string& operation, const std::wstring& target, const std::string& outcome,
                   int exitCode, const std::wstring& log)
{
    // Only the duration is a pattern, with two decimals as in "in 0.12 s"; the rest is escaped and
    // must match to the letter, including the exit code and the log path.
    return std::regex(Escaped(operation + " of " + WideToUtf8(target) + " " + outcome) + R"( in \d+\.\d\d s )"
                      + Escaped("(exit code " + std::to_string(exitCode) + "). Log: " + WideToUtf8(log)));
}

// The groups are the time, the level and the text. Lines of the engine carry a digit as their
// level, those of the host itself the word tevhost.
const std::regex kLogLine(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[(\d|tevhost)\] (.*))");

std::vector<int> ProgressShown(const std::vector<std::string>& lines)
{
    std::vector<int> shown;
    for (const std::string& line : lines) {
        // With 0 as the position, rfind tests only the start of the line. The prefix has 10
        // characters, and stoi stops at the first character that is no digit, so whatever follows
        // the number does no harm.
        if (line.rfind("Progress: ", 0) == 0)
            shown.push_back(std::stoi(line.substr(10)));
    }
    return shown;
}

// SqlText makes the name a quoted SQL literal. The tests use this to read back what an install
// recorded for the later uninstall.
std::string PropertyOf(const std::wstring& database, const std::string& name)
{
    return QueryText(database, "SELECT propertyValue FROM Property WHERE propertyName=" + SqlText(name));
}

class HostRunTest : public HostFixture {};

} // namespace

TEST_F(HostRunTest, InstallsAndThenUninstallsByCode)
{
    const std::wstring payload = MakePayload(ProbeStep(1, "A") + ProbeStep(2, "B"));
    const HostResult install = Run(InstallArguments(payload));
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;

    const std::vector<std::string> lines = install.OutLines();
    ASSERT_GE(lines.size(), 2u) << install.out;
    EXPECT_EQ(lines.front(), "Install of " + WideToUtf8(payload) + " started.");
    EXPECT_TRUE(std::regex_match(lines.back(), Summary("Install", payload, "succeeded", 0, LogPath()))) << lines.back();
    const std::vector<int> progress = ProgressShown(lines);
    ASSERT_FALSE(progress.empty()) << install.out;
    // Sorted and without equal neighbours together mean strictly rising: 10, 20, 20 would pass the
    // first check and fail the second.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end()) << "a tenth printed twice";
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(install.err, "");
    // The uninstall below names only the code, with neither the payload's path nor a target
    // folder, so these two recorded values are checked first.
    EXPECT_EQ(PropertyOf(UninstallDatabase(), "veltoCode"), WideToUtf8(code));
    EXPECT_EQ(PropertyOf(UninstallDatabase(), "INSTALLDIR"), WideToUtf8(folder / L"target"));

    const std::wstring uninstallLog = folder / L"uninstall.log";
    const HostResult uninstall = Run({L"uninstall", L"--code", code, L"--log", uninstallLog});
    ASSERT_EQ(uninstall.exitCode, 0u) << uninstall.out << uninstall.err;
    // The summary names what the command line named, here the code and not the payload's path.
    EXPECT_TRUE(std::regex_match(uninstall.OutLines().back(), Summary("Uninstall", code, "succeeded", 0, uninstallLog)))
        << uninstall.out;
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

TEST_F(HostRunTest, PayloadCodeThatIsAPathFromThePayloadExitsWith1603)
{
    // The last argument is the code stored in the payload itself. The command line is an ordinary
    // one, so the refusal has to come from reading the payload.
    const std::wstring payload = MakePayload(ProbeStep(1, "A"), L"payload", L"..\\..\\Victim");
    const HostResult result = Run(InstallArguments(payload));
    EXPECT_EQ(result.exitCode, 1603u) << result.out << result.err;
    EXPECT_TRUE(Contains(result.OutLines(),
                         "[1] DW070: The payload code '..\\..\\Victim' is refused: it holds the character \\"))
        << result.out;
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

TEST_F(HostRunTest, FailingStepRollsBackAndExitsWith1603)
{
    // A succeeds before B fails, so there is a finished step to roll back.
    const std::wstring payload = MakePayload(ProbeStep(1, "A") + ProbeStep(2, "B", {.perform = "fail"}));
    const HostResult result = Run(InstallArguments(payload));
    EXPECT_EQ(result.exitCode, 1603u) << result.out << result.err;

    const std::vector<std::string> lines = result.OutLines();
    EXPECT_TRUE(Contains(lines, "[3] DW063: Command B failed.(Seq 2)")) << result.out;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), Summary("Install", payload, "failed", 1603, LogPath()))) << lines.back();
    EXPECT_FALSE(FileExists(UninstallDatabase()));

    // Every line of the log carries its time and level; engine messages
    // carry the code prefix directly before their text.
    const std::vector<std::string> log = LogLines();
    ASSERT_FALSE(log.empty());
    bool failureLogged = false;
    for (const std::string& line : log) {
        std::smatch parts;
        // This is an ASSERT because the groups are read right after it, and they are only filled
        // when the line matched.
        ASSERT_TRUE(std::regex_match(line, parts, kLogLine)) << line;
        // The flag stays set once the message was found. Level and text are compared separately,
        // so the same text at another level does not count.
        failureLogged = failureLogged || (parts[2] == "3" && parts[3] == "DW063: Command B failed.(Seq 2)");
    }
    EXPECT_TRUE(failureLogged) << result.out;
    std::smatch parts;
    // The match keeps iterators into the string it was run on, so it is run on the element of log,
    // which outlives it.
    ASSERT_TRUE(std::regex_match(log.back(), parts, kLogLine));
    EXPECT_TRUE(std::regex_match(parts[3].str(), Summary("Install", payload, "failed", 1603, LogPath())));
}

// What a program reading a fleet's logs gets: each line one JSON object of
// the same fields, in this grammar, with the same messages as the text log.
TEST_F(HostRunTest, AJsonLogIsOneObjectPerLine)
{
    const std::wstring payload = MakePayload(ProbeStep(1, "A") + ProbeStep(2, "B", {.perform = "fail"}));
    const HostResult result = Run(InstallArguments(payload, {L"--log-format", L"json"}));
    EXPECT_EQ(result.exitCode, 1603u) << result.out << result.err;

    // The groups are source, level, code, step and text. The text may hold any character except a
    // quote, a backslash or a control character, or else one of the JSON escapes, so a message
    // that was not escaped fails to match.
    static const std::regex object(
        R"j(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","source":"(engine|tevhost)",)j"
        R"j("level":(null|[1-5]),"code":(null|"[A-Z]{2}\d{3}"),"step":(null|\d+),)j"
        R"j("text":"((?:[^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u[0-9a-f]{4})*)"(,"suppressed":true)?\})j");
    const std::vector<std::string> lines = LogLines();
    ASSERT_GT(lines.size(), 3u);
    bool failure = false;
    for (const std::string& line : lines) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, object)) << line;
        // The code group includes its quotation marks, because the alternative to it is a bare
        // null; hence the escaped quotes here. The code has its own field, so the text begins
        // without the "DW063: " of the text log.
        failure = failure
            || (parts[1] == "engine" && parts[2] == "3" && parts[3] == "\"DW063\"" && parts[4] == "2"
                && parts[5] == "Command B failed.(Seq 2)");
    }
    EXPECT_TRUE(failure) << "no object for the failed step";
    // The last line is the host's own, which has no engine level and so carries null.
    EXPECT_NE(lines.back().find(R"j("source":"tevhost","level":null)j"), std::string::npos) << lines.back();
}

TEST_F(HostRunTest, WritesTheLogToTheTemporaryFolderByDefault)
{
    // HostProcess is used directly because the log's name contains the process id. Nothing is
    // installed under the code, and the exit code is checked only to show that the host started.
    HostProcess host({L"uninstall", L"--code", code}, folder / L"stderr.txt");
    const HostResult result = host.Finish();
    ASSERT_NE(result.exitCode, kNotStarted);
    const std::string summary = result.OutLines().empty() ? "" : result.OutLines().back();
    const size_t at = summary.find(". Log: ");
    ASSERT_NE(at, std::string::npos) << result.out;
    // The separator ". Log: " has 7 characters, so the path starts 7 after its position and runs
    // to the end of the line.
    const std::string log = summary.substr(at + 7);

    wchar_t temp[MAX_PATH + 1];
    // GetTempPathW returns the length without the terminating zero, and the path ends in a
    // backslash, so the file name's pattern can follow it directly.
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    const std::regex expected(Escaped(WideToUtf8(std::wstring(temp, length))) + R"(tevhost-\d{8}-\d{6}-)"
                              + std::to_string(host.Id()) + R"(\.log)");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    const std::vector<std::string> lines = ReadLines(Utf8ToWide(log));
    ASSERT_FALSE(lines.empty()) << log;
    // The log line has the time and source in front of the summary, so the summary is searched for
    // and not compared with the whole line.
    EXPECT_NE(lines.back().find(summary), std::string::npos) << lines.back();
    // This file lies outside the test's folder, so the test removes it itself.
    DeleteFileW(Utf8ToWide(log).c_str());
}

TEST_F(HostRunTest, LogFileThatCannotBeOpenedStopsBeforeTheEngineWith1622)
{
    const std::wstring payload = MakePayload(ProbeStep(1, "A"));
    std::vector<std::wstring> arguments = InstallArguments(payload);
    // This relies on InstallArguments ending with the log path. The folder in the new path does
    // not exist, so the file cannot be created.
    arguments.back() = folder / L"no such folder\\host.log";
    const HostResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 1622u);
    // Even the "started" line must be missing, which shows that the host gave up before it began
    // the operation.
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.ErrLines().empty());
    // Only the start of the line is compared, so text after the path is allowed.
    EXPECT_EQ(result.ErrLines().front().rfind("tevhost: cannot open the log file " + WideToUtf8(arguments.back()), 0),
              0u)
        << result.err;
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

TEST_F(HostRunTest, UpgradeCodesAreUninstalledInTheOrderGiven)
{
    const std::wstring first = code + L"-OLD1";
    const std::wstring second = code + L"-OLD2";
    for (const std::wstring& old : {first, second}) {
        // These codes are made up here in addition to the fixture's own, so traces of an earlier
        // run are removed before each install.
        RemoveTraces(old);
        const std::wstring payload = MakePayload(ProbeStep(1, "A"), old, old);
        ASSERT_EQ(Run(InstallArguments(payload)).exitCode, 0u);
        ASSERT_TRUE(FileExists(UninstallDatabase(old)));
    }

    const std::wstring payload = MakePayload(ProbeStep(1, "A"));
    // The order is the reverse of the one they were installed in, so going by age or by name would
    // fail the test. The two spellings of the option, with a space and with =, are mixed to show
    // that they share one order.
    const HostResult result = Run(InstallArguments(payload, {L"--upgrade", second, L"--upgrade=" + first}));
    ASSERT_EQ(result.exitCode, 0u) << result.out << result.err;
    EXPECT_FALSE(FileExists(UninstallDatabase(first)));
    EXPECT_FALSE(FileExists(UninstallDatabase(second)));
    EXPECT_TRUE(FileExists(UninstallDatabase()));

    const std::vector<std::string> log = LogLines();
    const auto mentioning = [&](const std::wstring& old) {
        return std::find_if(log.begin(), log.end(), [&](const std::string& line) {
            // The space after the code makes sure that the whole code is matched and not just the
            // beginning of a longer one.
            return line.find("Uninstalling " + WideToUtf8(old) + " ") != std::string::npos;
        });
    };
    // Both must be found before the positions are compared: if the line for the first code were
    // missing, its end() would lie behind the other and the comparison would pass wrongly.
    ASSERT_NE(mentioning(second), log.end());
    ASSERT_NE(mentioning(first), log.end());
    EXPECT_LT(mentioning(second), mentioning(first));
}

// A payload names the older payloads it replaces (its upgrade codes): an
// install upgrades the installed one without being told, and the older
// payload's install is then a downgrade. Version 2 used to install beside
// version 1, whose uninstall then deleted what version 2 needed.
TEST_F(HostRunTest, AnInstallUpgradesWhatThePayloadReplacesAndRefusesToGoBack)
{
    const std::wstring older = code + L"-V1";
    RemoveTraces(older);
    const std::wstring version1 = MakePayload(ProbeStep(1, "A"), L"version1", older);
    ASSERT_EQ(Run(InstallArguments(version1)).exitCode, 0u);
    // The list is separated by semicolons, and it also names a code that is not installed, which
    // must not keep the install from succeeding.
    const std::wstring version2 = MakePayload(
        ProbeStep(1, "A") + "INSERT INTO Property VALUES ('UpgradeCodes', '" + WideToUtf8(older) + ";NOT-INSTALLED');",
        L"version2");

    const HostResult upgrade = Run(InstallArguments(version2));
    ASSERT_EQ(upgrade.exitCode, 0u) << upgrade.out << upgrade.err;
    EXPECT_NE(upgrade.out.find("The installed payload " + WideToUtf8(older) + " is upgraded"), std::string::npos)
        << upgrade.out;
    EXPECT_FALSE(FileExists(UninstallDatabase(older)));
    EXPECT_TRUE(FileExists(UninstallDatabase()));

    // The older payload is no longer installed at this point, so the refusal must come from the
    // newer one that replaced it.
    const HostResult downgrade = Run(InstallArguments(version1));
    EXPECT_EQ(downgrade.exitCode, 1638u) << downgrade.out << downgrade.err;
    EXPECT_NE(downgrade.out.find("installing this older payload would be a downgrade"), std::string::npos)
        << downgrade.out;
    EXPECT_FALSE(FileExists(UninstallDatabase(older)));

    const HostResult allowed = Run(InstallArguments(version1, {L"--allow-downgrade"}));
    EXPECT_EQ(allowed.exitCode, 0u) << allowed.out << allowed.err;
    EXPECT_TRUE(FileExists(UninstallDatabase(older)));
    EXPECT_TRUE(FileExists(UninstallDatabase())) << "the newer payload stays";
    // The key carries the older code, which this test made up, and it is machine-wide, so it is
    // deleted here.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"Software\\TEV\\Upgrades\\" + older).c_str());
}

TEST_F(HostRunTest, ThePayloadsPropertyDefaultsHoldUnlessTheCommandLineSetsThem)
{
    // Each failing step runs only when its property lacks the payload's
    // default: an empty default, a text, and a row naming a property whose
    // value is the host's own choice, which the payload cannot make.
    const std::wstring payload = MakePayload(
        "INSERT INTO Property VALUES ('EMPTY', ''), ('CHANNEL', 'stable'), ('installMode', 'Uninstall');"
        "INSERT INTO Condition VALUES (1, '[EMPTY]', '!=', '', 0, ''), (2, '[CHANNEL]', '!=', 'stable', 0, '');"
        + ProbeStep(1, "A") + ProbeStep(2, "EmptyGiven", {.perform = "fail", .condition = 1})
        + ProbeStep(3, "ChannelChanged", {.perform = "fail", .condition = 2}));

    const HostResult defaults = Run(InstallArguments(payload));
    ASSERT_EQ(defaults.exitCode, 0u) << defaults.out << defaults.err;
    EXPECT_TRUE(FileExists(UninstallDatabase())) << "installed, whatever the payload's installMode row says";
    // The payload has to be uninstalled first, because installing an installed one ends with 1638
    // and would never reach the conditions.
    ASSERT_EQ(Run({L"uninstall", L"--code", code, L"--log", folder / L"uninstall.log"}).exitCode, 0u);

    // Now 'beta' differs from 'stable', so step 3 runs and fails. The message names it and not
    // step 2, whose property is still empty.
    const HostResult given = Run(InstallArguments(payload, {L"CHANNEL=beta"}));
    EXPECT_EQ(given.exitCode, 1603u) << given.out << given.err;
    EXPECT_TRUE(Contains(given.OutLines(), "[3] DW063: Command ChannelChanged failed.(Seq 3)")) << given.out;
}

TEST_F(HostRunTest, CacheThenInstallFromCacheNeedsNoAssetArchive)
{
    const std::wstring payload = MakePayload(ProbeStep(1, "A"));
    const std::wstring cacheLog = folder / L"cache.log";
    const HostResult cache = Run({L"cache", payload, L"INSTALLDIR=" + folder / L"target", L"--log", cacheLog});
    ASSERT_EQ(cache.exitCode, 0u) << cache.out << cache.err;
    EXPECT_TRUE(std::regex_match(cache.OutLines().back(), Summary("Cache", payload, "succeeded", 0, cacheLog)));
    EXPECT_FALSE(FileExists(UninstallDatabase())) << "a caching run installs nothing";

    // With the archive gone from the payload, the next install can succeed only with what the
    // caching run stored.
    ASSERT_TRUE(DeleteFileW((payload + L"\\probe.zip").c_str()));
    // The cache is found by the payload's code, which only the host can tell.
    const HostResult install = Run(InstallArguments(payload, {L"--from-cache", L"veltoCode=" + code}));
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    EXPECT_TRUE(
        std::regex_match(install.OutLines().back(), Summary("Install from cache", payload, "succeeded", 0, LogPath())));
    EXPECT_TRUE(FileExists(UninstallDatabase()));

    // The install used up the cache; without it the archive is missed.
    ASSERT_EQ(Run({L"uninstall", L"--code", code}).exitCode, 0u);
    EXPECT_EQ(Run(InstallArguments(payload, {L"--from-cache", L"veltoCode=" + code})).exitCode, 1603u);
    EXPECT_EQ(Run(InstallArguments(payload)).exitCode, 1603u);
}

namespace {

struct VerbosityCase {
    const char* name;
    // The words added to the command line, none for the default.
    std::vector<std::wstring> option;
    int shown;  // the highest level on the console
};

// GoogleTest prints a parameter through this function when it finds one; without it the output
// would show the raw bytes of the structure.
void PrintTo(const VerbosityCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostVerbosityTest : public HostFixture, public testing::WithParamInterface<VerbosityCase> {};

} // namespace

// Levels 2 to 5 all occur: a rollback that fails (2), a failed command and
// a command's own message (3), the sequence's start and end (4), detail (5).
TEST_P(HostVerbosityTest, ConsoleShowsLevelsUpToTheVerbosityAndTheLogShowsAll)
{
    // The UPDATE must follow the first ProbeStep, which inserts the row it changes. B then fails,
    // which makes A roll back, and that rollback fails in turn.
    const std::wstring payload = MakePayload(ProbeStep(1, "A", {.rollback = "fail"})
                                             + "UPDATE Probe SET message='probe says' WHERE sequenceNum=1;"
                                             + ProbeStep(2, "B", {.perform = "fail"}));
    const HostResult result = Run(InstallArguments(payload, GetParam().option));
    ASSERT_EQ(result.exitCode, 1603u) << result.out << result.err;

    std::vector<std::string> console;
    // Only the engine's lines start with a digit in brackets, so the progress lines, the start and
    // the summary are left out of the comparison.
    const std::regex engineLine(R"(\[(\d)\] .*)");
    for (const std::string& line : result.OutLines()) {
        std::smatch parts;
        if (std::regex_match(line, parts, engineLine)) {
            EXPECT_LE(std::stoi(parts[1]), GetParam().shown) << line;
            console.push_back(line);
        }
    }

    std::set<int> levelsLogged;
    std::vector<std::string> expected;
    std::string log;
    for (const std::string& line : LogLines()) {
        log += line + "\n";
        std::smatch parts;
        // The host's own lines have no number as level, and stoi would throw on the word tevhost.
        if (!std::regex_match(line, parts, kLogLine) || parts[2] == "tevhost")
            continue;
        const int level = std::stoi(parts[2]);
        levelsLogged.insert(level);
        // What the console should show is worked out from the log of the same run, so the
        // comparison at the end covers the texts and their order as well as the levels.
        if (level <= GetParam().shown)
            expected.push_back("[" + parts[2].str() + "] " + parts[3].str());
    }
    // If one of these levels did not occur, the console check could pass without having tested
    // where the line is drawn.
    EXPECT_EQ(levelsLogged, (std::set<int>{2, 3, 4, 5})) << log;
    EXPECT_EQ(console, expected);
}

// The cases also cover the ways to write the option: as two words, with = and in capitals. The
// payload produces nothing at level 1, so the case One expects no engine line at all. The names
// become part of the test names, where only letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(Cases, HostVerbosityTest, testing::Values(
    VerbosityCase{"Default", {}, 3},
    VerbosityCase{"One", {L"--verbosity", L"1"}, 1},
    VerbosityCase{"Two", {L"--verbosity=2"}, 2},
    VerbosityCase{"Four", {L"--verbosity", L"4"}, 4},
    VerbosityCase{"Five", {L"--VERBOSITY", L"5"}, 5}),
    [](const testing::TestParamInfo<VerbosityCase>& info) { return std::string(info.param.name); });

namespace {

std::string ReadFileText(const std::wstring& path)
{
    // Binary mode keeps line ends as they are, so two reads compare byte for byte. A file that
    // cannot be opened gives an empty text.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// Nothing is installed under the code: tevhost says so by its code, as
// msiexec does for an unknown product, and runs no uninstall.
TEST_F(HostRunTest, UninstallOfACodeThatIsNotInstalledExits1605NamingTheCode)
{
    const HostResult uninstall = Run({L"uninstall", L"--code", code, L"--log", LogPath()});
    EXPECT_EQ(uninstall.exitCode, 1605u) << uninstall.out << uninstall.err;
    EXPECT_TRUE(Contains(uninstall.OutLines(), "No payload with the code " + WideToUtf8(code)
                                                   + " is installed: it has no uninstall database."))
        << uninstall.out;
    // This line says "was not run" and has no duration, so it is compared as plain text and not
    // through Summary.
    EXPECT_EQ(uninstall.OutLines().back(), "Uninstall of " + WideToUtf8(code) + " was not run (exit code 1605). Log: "
                                               + WideToUtf8(LogPath()));
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

// A second install would replace the first one's uninstall database, and a
// later uninstall would leave the first one's files behind.
TEST_F(HostRunTest, InstallOfAnInstalledPayloadExits1638WithAHint)
{
    const std::wstring payload = MakePayload(ProbeStep(1, "A"));
    ASSERT_EQ(Run(InstallArguments(payload)).exitCode, 0u);
    // The rows are ordered so that they can be compared with those read after the refused install,
    // which must have left the database as it was.
    const std::vector<std::string> recorded = QueryRows(UninstallDatabase(), "SELECT * FROM Property ORDER BY 1");

    const HostResult again = Run(InstallArguments(payload));
    EXPECT_EQ(again.exitCode, 1638u) << again.out << again.err;
    EXPECT_TRUE(Contains(again.OutLines(), "The payload " + WideToUtf8(code) + " is installed already. Run \"tevhost "
                                               "reinstall\" to install it again, or \"tevhost uninstall --code "
                                               + WideToUtf8(code) + "\" first."))
        << again.out;
    EXPECT_EQ(QueryRows(UninstallDatabase(), "SELECT * FROM Property ORDER BY 1"), recorded);
    // The way out that the message names has to work from this same state.
    EXPECT_EQ(Run({L"reinstall", payload, L"--log", LogPath()}).exitCode, 0u);
}

// Opening the log replaces its file: inside the payload that would be its
// Install.db or an asset.
TEST_F(HostRunTest, LogInsideThePayloadIsRefused)
{
    const std::wstring payload = MakePayload(ProbeStep(1, "A"));
    const std::string database = ReadFileText(payload + L"\\Install.db");
    // This is plain text and not an archive, so the refusal expected for it cannot depend on
    // opening the file.
    WriteTextFile(folder / L"payload.zip", "a payload file");
    // The cases vary how the log path is written: the file itself, other letter case, a subfolder
    // that does not exist yet with a trailing backslash on the payload, and a detour through "..".
    // The last one also names the payload as a .zip file beside the folder.
    for (const std::vector<std::wstring>& arguments : std::vector<std::vector<std::wstring>>{
             {L"install", payload, L"--log", payload + L"\\Install.db"},
             {L"install", payload, L"--log", payload + L"\\PROBE.ZIP"},
             {L"install", payload + L"\\", L"--log", payload + L"\\sub\\new.log"},
             {L"uninstall", payload, L"--log", payload + L"\\Install.db"},
             {L"install", folder / L"payload.zip", L"--log", payload + L"\\..\\payload\\Install.db"}}) {
        // The trace reads the words 1 and 3, so each list must keep the payload second and the log
        // path fourth.
        SCOPED_TRACE(WideToUtf8(arguments[1] + L" --log " + arguments[3]));
        const HostResult refused = Run(arguments);
        EXPECT_EQ(refused.exitCode, 87u) << refused.out << refused.err;
        EXPECT_NE(refused.err.find("lies inside the payload"), std::string::npos) << refused.err;
        // The bytes were read before the loop, so a log that was opened and then refused would
        // show up here as a changed or emptied database.
        EXPECT_EQ(ReadFileText(payload + L"\\Install.db"), database);
    }
}
