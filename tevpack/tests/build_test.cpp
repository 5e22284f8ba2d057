/*
 * Exercises the payload compiler from manifest text to finished output: a test writes source files
 * into its workspace, feeds a manifest to Build or Compile, then looks at the messages, the rows
 * of Install.db or the asset archives. Build returns the messages as text, so an empty string
 * stands for success, and its optional second argument names the output folder. Error cases and
 * output folder overlaps run as parameterised tables, the rest as single tests. Expected line
 * numbers, columns and sequence numbers depend on the exact text of MinimalManifest, so a change
 * there shifts many of them.
 */
#include "workspace.h"

#include <unzip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace {

// One faulty manifest and the error it must give. The cases share one source tree, so a case
// differs from the others only in its manifest.
struct ErrorCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits only, as GoogleTest requires.
    const char* name;
    std::string manifest;
    const char* expected;  // the first message starts with it
};

// Workspace already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ManifestErrorTest : public Workspace, public ::testing::WithParamInterface<ErrorCase> {};

// The minimal manifest with another code line (line 4) and more in [payload].
std::string WithCodeLine(const std::string& line)
{
    std::string manifest = MinimalManifest();
    manifest.replace(manifest.find("code = \"{T-1}\""), 14, line);
    return manifest;
}

// One more file, installed from files/other/tool.txt with `to` on line 17
// and `as` (when given) on line 18.
std::string OneMoreFile(const std::string& to, const std::string& as = "")
{
    return MinimalManifest("[[files]]\nsource = \"files/other/tool.txt\"\nto = '" + to + "'\n"
                           + (as.empty() ? "" : "as = '" + as + "'\n") + "asset = \"app\"\n");
}

// Positions are line:column, counted from 1 in the manifest's raw text, so an escaped backslash
// takes two columns. In to = "[INSTALLDIR]\\[NoSuch]" the quote is column 6, [INSTALLDIR] fills 7
// to 18, the two backslashes are 19 and 20, and the error points at 21. Something that is absent
// has no place of its own: a missing step column is reported at the step's header, a missing
// [payload] at 1:1.
const ErrorCase kErrorCases[] = {
    {"SyntaxError", "[payload]\nname = \"x\nversion = \"1\"\n", "m.toml:2:"},
    {"DefaultOfAHostChosenProperty",
     [] {
         std::string manifest = MinimalManifest();
         return manifest.insert(manifest.find("[install]"), "installMode = \"Uninstall\"\n");
     }(),
     "m.toml:7:15: error: 'installMode' is chosen by the host for each operation"},
    {"UnknownCompression",
     [] {
         std::string manifest = MinimalManifest();
         return manifest.insert(manifest.find("[[files]]"), "compression = \"lzma\"\n");
     }(),
     "m.toml:11:15: error: compression must be \"deflate\""},
    {"LevelWithDeflate",
     [] {
         std::string manifest = MinimalManifest();
         return manifest.insert(manifest.find("[[files]]"), "level = 9\n");
     }(),
     "m.toml:11:9: error: 'level' is for compression = \"zstd\""},
    {"ZstdLevelOutOfRange",
     [] {
         std::string manifest = MinimalManifest();
         return manifest.insert(manifest.find("[[files]]"), "compression = \"zstd\"\nlevel = 22\n");
     }(),
     "m.toml:12:9: error: 'level' must be a whole number from 1 to 19"},
    {"NoPayloadTable", "[properties]\nA = \"\"\n", "m.toml:1:1: error: the manifest needs a [payload] table"},
    {"MissingCode", "[payload]\nname = \"x\"\nversion = \"1\"\n", "m.toml:1:1: error: [payload] needs 'code'"},
    {"UnknownTopLevelKey", MinimalManifest("[shortcuts]\n"), "m.toml:15:1: error: unknown key 'shortcuts'"},
    {"UnknownTokenInTarget",
     MinimalManifest("[[files]]\nsource = \"files/tool.txt\"\nto = \"[INSTALLDIR]\\\\[NoSuch]\"\nasset = \"app\"\n"),
     "m.toml:17:21: error: [NoSuch] names no property"},
    {"UnknownNameInCondition",
     MinimalManifest("[[registry]]\nroot = \"HKCU\"\nkey = \"K\"\nvalue = \"1\"\ncondition = 'A == \"1\" && B == "
                     "\"2\"'\n"),
     "m.toml:19:14: error: 'A' names no property"},
    {"ConditionSyntax",
     MinimalManifest("[[registry]]\nroot = \"HKCU\"\nkey = \"K\"\nvalue = \"1\"\ncondition = 'INSTALLDIR = "
                     "\"1\"'\n"),
     "m.toml:19:25: error: condition: a single = is no comparison"},
    {"ConditionNotAChain",
     MinimalManifest("[[registry]]\nroot = \"HKCU\"\nkey = \"K\"\nvalue = \"1\"\ncondition = '(INSTALLDIR == "
                     "\"a\" || INSTALLDIR == \"b\") && (INSTALLDIR == \"c\" || INSTALLDIR == \"d\")'\n"),
     "m.toml:19:58: error: condition: a condition can hold only one bracketed group"},
    {"SourceMissing", MinimalManifest("[[files]]\nsource = \"files/none\"\nto = \"[INSTALLDIR]\"\nasset = \"app\"\n"),
     "m.toml:16:10: error: 'files/none' does not exist"},
    {"GlobMatchesNothing",
     MinimalManifest("[[files]]\nsource = \"files\"\ninclude = [\"**/*.dll\"]\nto = \"[INSTALLDIR]\\\\x\"\n"
                     "asset = \"app\"\n"),
     "m.toml:17:11: error: pattern '**/*.dll' matches no file in 'files'"},
    {"TwoFilesForOneTarget",
     MinimalManifest("[[files]]\nsource = \"files/other/tool.txt\"\nto = \"[INSTALLDIR]\"\nasset = \"app\"\n"),
     "m.toml:15:1: error: two files for the target '[INSTALLDIR]\\tool.txt': this one and the one of line 11"},
    {"TargetsDifferInLetterCaseOnly",
     MinimalManifest("[[files]]\nsource = \"files/other/tool.txt\"\nto = \"[installdir]\"\nasset = \"app\"\n"),
     "m.toml:17:7: error: [installdir] names no property"},
    {"RelativeTarget", MinimalManifest("[[files]]\nsource = \"files/other\"\nto = \"Tool\"\nasset = \"app\"\n"),
     "m.toml:17:6: error: target folder 'Tool' is not absolute"},
    {"UndeclaredAsset",
     MinimalManifest("[[files]]\nsource = \"files/other\"\nto = \"[INSTALLDIR]\\\\o\"\nasset = \"extras\"\n"),
     "m.toml:18:9: error: no asset 'extras'"},
    {"UnknownCommand", MinimalManifest("[[steps]]\ncommand = \"PinToTaskbar\"\n"),
     "m.toml:16:11: error: no command 'PinToTaskbar'"},
    {"StepMissesColumn", MinimalManifest("[[steps]]\ncommand = \"DeleteFile\"\n"),
     "m.toml:15:1: error: step DeleteFile needs 'path'"},
    // Only the columns with a default may be left out.
    {"RegistrationWithoutName", MinimalManifest("[[steps]]\ncommand = \"RegisterProduct\"\nscope = \"user\"\n"),
     "m.toml:15:1: error: step RegisterProduct needs 'name'"},
    {"StepWithUnknownColumn",
     MinimalManifest("[[steps]]\ncommand = \"DeleteFile\"\npath = \"[INSTALLDIR]\\\\old\"\nforce = true\n"),
     "m.toml:18:9: error: unknown key 'force' in step DeleteFile"},
    {"RegistryType",
     MinimalManifest("[[registry]]\nroot = \"HKCU\"\nkey = \"K\"\ntype = \"REG_STRING\"\nvalue = \"1\"\n"),
     "m.toml:18:8: error: type must be one of"},
    {"ComputedProperty", "[payload]\nname = \"x\"\nversion = \"1\"\ncode = \"c\"\n[properties]\nTotalSize = \"1\"\n",
     "m.toml:6:13: error: 'TotalSize' is set by tevpack"},
    {"NoFiles", "[payload]\nname = \"x\"\nversion = \"1\"\ncode = \"c\"\n",
     "m.toml:1:1: error: the payload installs no file"},
    {"ProtectedWithoutKey",
     "[payload]\nname = \"x\"\nversion = \"1\"\ncode = \"{-}\"\n[assets.a]\nprotected = true\n",
     "m.toml:5:1: error: a protected asset needs a payload code with ASCII letters or digits"},
    // What the engine or Windows would refuse at install time.
    {"CodeIsADevice", WithCodeLine("code = \"CON\""),
     "m.toml:4:8: error: the payload code names the uninstall database's file, and cannot be 'CON': it is the "
     "name of a device"},
    {"CodeEndsWithADot", WithCodeLine("code = \"x.\""), "m.toml:4:8: error: the payload code names the"},
    {"CodeTooLong", WithCodeLine("code = \"" + std::string(201, 'c') + "\""),
     "m.toml:4:8: error: the payload code names the uninstall database's file, and cannot be"},
    {"UpgradeCodeIsADevice", WithCodeLine("code = \"{T-1}\"\nupgrades = [\"nul.txt\"]"),
     "m.toml:5:13: error: the upgrade code 'nul.txt' cannot be a payload code: it is the name of a device"},
    {"UpgradeCodeEndsWithABlank", WithCodeLine("code = \"{T-1}\"\nupgrades = [\"a b \"]"),
     "m.toml:5:13: error: the upgrade code 'a b ' cannot be a payload code: it ends with a dot or a blank"},
    {"TargetFolderClimbs", OneMoreFile("[INSTALLDIR]\\..\\x"),
     "m.toml:17:6: error: the target folder '[INSTALLDIR]\\..\\x' cannot be installed: its part '..' climbs"},
    {"NameClimbs", OneMoreFile("[INSTALLDIR]", "../evil.txt"),
     "m.toml:18:6: error: the name '..\\evil.txt' cannot be installed: its part '..' climbs"},
    {"NameWithAStar", OneMoreFile("[INSTALLDIR]", "a*b.txt"),
     "m.toml:18:6: error: the name 'a*b.txt' cannot be installed: its part 'a*b.txt' cannot be a Windows file "
     "name: it holds the character *"},
    {"NameWithAColon", OneMoreFile("[INSTALLDIR]", "a:stream"), "m.toml:18:6: error: the name 'a:stream'"},
    {"NameOfADevice", OneMoreFile("[INSTALLDIR]\\sub", "com1.log"),
     "m.toml:18:6: error: the name 'com1.log' cannot be installed: its part 'com1.log' cannot be a Windows file "
     "name: it is the name of a device"},
    {"FolderOfADevice", OneMoreFile("[INSTALLDIR]\\CON"), "m.toml:17:6: error: the target folder"},
    // Windows drops it: "trail." and "trail" would be one file.
    {"NameEndingWithADot", OneMoreFile("[INSTALLDIR]", "trail."),
     "m.toml:18:6: error: the name 'trail.' cannot be installed: its part 'trail.' cannot be a Windows file name: "
     "it ends with a dot or a blank"},
    {"NameEndingWithABlank", OneMoreFile("[INSTALLDIR]", "x "), "m.toml:18:6: error: the name 'x '"},
    {"SourceFileNamedAsWindowsCannot",
     MinimalManifest("[[files]]\nsource = \"files/odd\"\nto = \"[INSTALLDIR]\\\\odd\"\nasset = \"app\"\n"),
     "m.toml:16:10: error: the file "},
    // Only what lies in the manifest's folder, or a root it names, is packed.
    {"SourceOutsideTheFolder",
     MinimalManifest("[[files]]\nsource = \"/etc/passwd\"\nto = \"[INSTALLDIR]\\\\x\"\nasset = \"app\"\n"),
     "m.toml:16:10: error: '/etc/passwd' lies outside the manifest's folder (as /etc/passwd); name its folder in "
     "[sources] roots"},
    {"SourceThroughALinkOutOfTheFolder",
     MinimalManifest("[[files]]\nsource = \"files/etc-link/passwd\"\nto = \"[INSTALLDIR]\\\\x\"\n"
                     "asset = \"app\"\n"),
     "m.toml:16:10: error: 'files/etc-link/passwd' lies outside the manifest's folder"},
    {"SourceIsALink",
     MinimalManifest("[[files]]\nsource = \"files/link\"\nto = \"[INSTALLDIR]\\\\x\"\nasset = \"app\"\n"),
     "m.toml:16:10: error: 'files/link' is a link; tevpack packs files and folders, not links"},
    {"RootThatIsNoFolder", MinimalManifest("[sources]\nroots = [\"nowhere\"]\n"),
     "m.toml:16:10: error: a root must name an existing folder"},
    {"LibraryCommandClashesWithStandard",
     MinimalManifest("[libraries.Acme]\nDeleteFile = { number = 1, columns = [\"path\"] }\n"),
     "m.toml:16:14: error: command Acme.DeleteFile: the command ID must be a name"},
};

// Builds each faulty manifest over the same tree and wants the expected text at the very start of
// the messages, so an unrelated error reported earlier fails the case too.
TEST_P(ManifestErrorTest, ReportsWhereAndWritesNothing)
{
    // The file the minimal manifest itself installs. The one in files/other has the same name,
    // which lets TwoFilesForOneTarget send both to [INSTALLDIR]\tool.txt.
    Write("files/tool.txt", "tool\n");
    Write("files/other/tool.txt", "other\n");
    // A question mark is legal in a Linux file name but not in a Windows one, so this file can
    // exist here and still must be refused as a target.
    Write("files/odd/what?.txt", "odd\n");
    // The link's text is relative to the folder that holds it, so it leads to files/tool.txt. Its
    // target is inside the workspace, and the case therefore fails for being a link, not for where
    // it points.
    std::filesystem::create_symlink("tool.txt", root / "files/link");
    // Here the link is a folder in the middle of the source path: files/etc-link/passwd looks
    // local by its spelling, and only resolving the path shows that it leaves the manifest's
    // folder.
    std::filesystem::create_directory_symlink("/etc", root / "files/etc-link");
    const std::string messages = Build(GetParam().manifest);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // expected texts may then stop before wording that a case does not care about.
    EXPECT_EQ(messages.rfind(GetParam().expected, 0), 0u) << messages;
    EXPECT_FALSE(std::filesystem::exists(root / "out"));
    // The folder .out.tevpack-new beside the output must not be left behind either; looking at out
    // alone would miss a half-finished build.
    EXPECT_FALSE(std::filesystem::exists(root / ".out.tevpack-new"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ManifestErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return info.param.name; });

// Adds nothing to Workspace; it gives the single tests a suite name of their own.
class BuildTest : public Workspace {};

// Follows one manifest with every kind of step into the database. Sequence numbers go up by 10 in
// a fixed order: folders, files, registry values, then the explicit steps, whatever conditions
// they carry.
TEST_F(BuildTest, FilesBecomeFoldersAndInstallStepsInOrder)
{
    Write("files/app/tool.exe", "exe");
    Write("files/app/tool.pdb", "pdb");
    Write("files/app/lib/z.dll", "z");
    Write("files/app/lib/plugins/a.dll", "aa");
    Write("files/docs/readme.txt", "read me");
    const std::string manifest = R"(
[payload]
name = "Tool"
version = "2.1"
code = "{T-2}"
upgrades = ["{T-1}", "{T-0}"]
[properties]
INSTALLDIR = "[ProgramFiles]\\Tool"
EXTRAS = ""
[install]
folders = ["[INSTALLDIR]", "[StartMenu]\\Tool"]
[assets.app]
kind = "install-volume"
[assets.docs]
protected = true
[[files]]
source = "files/app"
include = ["**", "!**/*.pdb"]
to = "[INSTALLDIR]"
asset = "app"
[[files]]
source = "files/docs/readme.txt"
to = "[StartMenu]\\Tool"
as = "Read me.txt"
asset = "docs"
condition = 'EXTRAS == "1"'
[[registry]]
root = "HKCU"
key = "Software\\Tool"
name = "Path"
value = "[INSTALLDIR]"
condition = 'EXTRAS == "1"'
[[steps]]
command = "DeleteDirectory"
path = "[INSTALLDIR]\\cache"
recursive = 1
)";
    ASSERT_EQ(Build(manifest), "");
    // The two declared folders come first, then the ones that only the files need. A parent must
    // precede its child, so lib is 30 and lib\plugins is 40; [INSTALLDIR], already declared, is
    // not created twice. Condition 0 means unconditional.
    EXPECT_EQ(Rows("SELECT e.sequenceNum, e.command, e.condition, c.path FROM ExecuteSeq e JOIN CreateDirectory c "
                   "USING (sequenceNum) ORDER BY 1"),
              (std::vector<std::string>{"10|CreateDirectory|0|[INSTALLDIR]", "20|CreateDirectory|0|[StartMenu]\\Tool",
                                        "30|CreateDirectory|0|[INSTALLDIR]\\lib",
                                        "40|CreateDirectory|0|[INSTALLDIR]\\lib\\plugins"}));
    // The number shows twice because i.* repeats the joined column. The path inside an asset is
    // the target with the brackets of its property removed, and the "as" name replaces readme.txt
    // in source and target alike. TEV_ASSETS1 and TEV_ASSETS2 follow the order of the assets in
    // the manifest.
    EXPECT_EQ(Rows("SELECT e.sequenceNum, e.condition, i.* FROM ExecuteSeq e JOIN InstallFile i USING (sequenceNum) "
                   "ORDER BY 1"),
              (std::vector<std::string>{
                  "50|0|50|[TEV_ASSETS1]\\INSTALLDIR\\lib\\plugins\\a.dll|[INSTALLDIR]\\lib\\plugins\\a.dll|1",
                  "60|0|60|[TEV_ASSETS1]\\INSTALLDIR\\lib\\z.dll|[INSTALLDIR]\\lib\\z.dll|1",
                  "70|0|70|[TEV_ASSETS1]\\INSTALLDIR\\tool.exe|[INSTALLDIR]\\tool.exe|1",
                  "80|1|80|[TEV_ASSETS2]\\StartMenu\\Tool\\Read me.txt|[StartMenu]\\Tool\\Read me.txt|0"}));
    // The manifest gives no type, so REG_SZ is the default that must be filled in.
    EXPECT_EQ(Rows("SELECT * FROM RegistryWrite"), std::vector<std::string>{"90|HKCU|Software\\Tool|Path|REG_SZ|[INSTALLDIR]"});
    EXPECT_EQ(Rows("SELECT * FROM DeleteDirectory"), std::vector<std::string>{"100|[INSTALLDIR]\\cache|1"});
    // Both conditional steps share one condition row.
    EXPECT_EQ(Rows("SELECT * FROM Condition"), std::vector<std::string>{"1|[EXTRAS]|==|1|0|"});
    // One row for each command in use, however many steps use it: the four CreateDirectory steps
    // give a single row, and commands the payload does not need are left out.
    EXPECT_EQ(Rows("SELECT * FROM CommandLib ORDER BY command"),
              (std::vector<std::string>{"CreateDirectory|TEVStdCommands|1", "DeleteDirectory|TEVStdCommands|5",
                                        "InstallFile|TEVStdCommands|2", "RegistryWrite|TEVStdCommands|6"}));
    // The second column is the content's size in bytes: 3 + 1 + 2 = 6 for tool.exe, z.dll and
    // a.dll, and 7 for "read me".
    EXPECT_EQ(Rows("SELECT * FROM Assets"), (std::vector<std::string>{"app.zip|6|1", "docs.zip|7|2"}));
    // TotalSize is the sum over both assets, 6 + 7 = 13. The rows come in the order TotalSize,
    // UpgradeCodes, veltoCode; the upgrade codes keep their manifest order and are joined by a
    // semicolon, and veltoCode holds the payload's code.
    EXPECT_EQ(Rows("SELECT propertyValue FROM Property WHERE propertyName IN ('TotalSize', 'veltoCode', "
                   "'UpgradeCodes') ORDER BY propertyName"),
              (std::vector<std::string>{"13", "{T-1};{T-0}", "{T-2}"}));
}

// A condition is stored as linked rows: a comparison, the number of the next row, and the operator
// that joins the two. Next row 0 ends the chain.
TEST_F(BuildTest, ConditionsBecomeChainsOfRows)
{
    Write("files/tool.txt", "tool\n");
    ASSERT_EQ(Build(MinimalManifest(R"(
[[registry]]
root = "HKCU"
key = "K"
value = "1"
condition = '!(INSTALLDIR == "a") && (ProcessorFamily == "x64" || INSTALLDIR >= "2")'
[[registry]]
root = "HKCU"
key = "K2"
value = "1"
condition = 'ProcessorFamily == "x64"'
)")),
              "");
    // The negation is folded into the comparison, so !(x == "a") is stored as !=. Rows separates
    // fields with the same character that || is made of, so "3|||" reads as next row 3 and
    // operator ||. The second condition equals row 2 alone but cannot reuse it, since row 2
    // continues to row 3; it gets row 4.
    EXPECT_EQ(Rows("SELECT * FROM Condition"),
              (std::vector<std::string>{"1|[INSTALLDIR]|!=|a|2|&&", "2|[ProcessorFamily]|==|x64|3|||",
                                        "3|[INSTALLDIR]|>=|2|0|", "4|[ProcessorFamily]|==|x64|0|"}));
    // A step refers to the first row of its chain, hence 1 and 4.
    EXPECT_EQ(Rows("SELECT condition FROM ExecuteSeq WHERE command = 'RegistryWrite' ORDER BY sequenceNum"),
              (std::vector<std::string>{"1", "4"}));
}

// A library declared in the manifest brings a command with its own number and columns; the step is
// then written to a table named after the command, like a standard one.
TEST_F(BuildTest, StepsOfDeclaredLibraries)
{
    Write("files/tool.txt", "tool\n");
    ASSERT_EQ(Build(MinimalManifest(R"(
[libraries.AcmeCommands]
PinToTaskbar = { number = 3, columns = ["target", "pin", "icon"] }
[[steps]]
command = "PinToTaskbar"
target = "[INSTALLDIR]\\tool.txt"
pin = "Tool"
icon = 0
)")),
              "");
    EXPECT_EQ(Rows("SELECT * FROM CommandLib WHERE command = 'PinToTaskbar'"),
              std::vector<std::string>{"PinToTaskbar|AcmeCommands|3"});
    // The columns come in the declared order after the sequence number. That number is 30 because
    // the minimal manifest's own folder and file steps take 10 and 20.
    EXPECT_EQ(Rows("SELECT * FROM PinToTaskbar"),
              std::vector<std::string>{"30|[INSTALLDIR]\\tool.txt|Tool|0"});
}

TEST_F(BuildTest, ColumnsWithADefaultMayBeLeftOut)
{
    Write("files/tool.txt", "tool\n");
    ASSERT_EQ(Build(MinimalManifest(R"(
[[steps]]
command = "RunProgram"
program = "[INSTALLDIR]\\tool.exe"
timeout = 30
hidden = true
)")),
              "");
    EXPECT_EQ(Rows("SELECT * FROM CommandLib WHERE command = 'RunProgram'"),
              std::vector<std::string>{"RunProgram|TEVStdCommands|12"});
    // The left-out columns between program and timeout are written as empty values, so the later
    // ones keep their places, and the boolean true is stored as 1.
    EXPECT_EQ(Rows("SELECT * FROM RunProgram"), std::vector<std::string>{"30|[INSTALLDIR]\\tool.exe|||||||30|1"});
}

TEST_F(BuildTest, WarnsOfTargetsOutsideTheInstallFolders)
{
    Write("files/tool.txt", "tool\n");
    std::vector<std::string> messages;
    // Compile succeeds although there is a message: a warning must not stop the build. The test
    // needs the messages of a successful run, so it calls Compile and not Build.
    ASSERT_TRUE(Compile(MinimalManifest("[[files]]\nsource = \"files/tool.txt\"\nto = \"[UserDocuments]\"\n"
                                        "asset = \"app\"\n")
                            + "",
                        messages));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("m.toml:17:6: warning: '[UserDocuments]' lies outside every folder", 0), 0u) << messages[0];

    // A default is the host's to give: it is written, and no warning is due.
    messages.clear();
    std::string manifest = MinimalManifest();
    // Goes in before [install] and so joins the properties. One default has a value and one is
    // empty, to show that neither is dropped or warned about.
    manifest.insert(manifest.find("[install]"), "EXTRAS = \"1\"\nNONE = \"\"\n");
    ASSERT_TRUE(Compile(manifest, messages));
    EXPECT_EQ(messages, std::vector<std::string>{});
    ASSERT_EQ(Build(manifest), "");
    // Sorted by value, so the empty default of NONE comes before the "1" of EXTRAS. Two rows prove
    // that an empty default is still written as a row.
    EXPECT_EQ(Rows("SELECT propertyValue FROM Property WHERE propertyName IN ('EXTRAS', 'NONE') ORDER BY 1"),
              (std::vector<std::string>{"", "1"}));
}

// Builds the same manifest into two folders and compares whole files, with a plain and a protected
// asset, so that encryption is held to the same rule as compression.
TEST_F(BuildTest, TwoBuildsGiveIdenticalBytes)
{
    // A long run of one letter shrinks well, while the single byte in c.txt cannot get smaller,
    // which gives the archive entries of both sorts.
    Write("files/app/a.txt", std::string(5000, 'a'));
    Write("files/app/b/c.txt", "c");
    Write("files/docs/d.txt", "d");
    const std::string manifest = MinimalManifest("[assets.docs]\nprotected = true\n[[files]]\nsource = \"files/docs\"\n"
                                                 "to = \"[INSTALLDIR]\\\\docs\"\nasset = \"docs\"\n"
                                                 "[[files]]\nsource = \"files/app\"\nto = \"[INSTALLDIR]\"\n"
                                                 "asset = \"app\"\n");
    Write("files/tool.txt", "tool\n");
    // As reproducible builds do: no time later than SOURCE_DATE_EPOCH, so
    // sources checked out at another time give the same bytes.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    ASSERT_EQ(Build(manifest, "one"), "");
    // Both the old and the new time are later than the limit of 1700000000, so both are clamped to
    // the same value and the change must not show.
    std::filesystem::last_write_time(root / "files/app/a.txt", std::filesystem::file_time_type::clock::now());
    ASSERT_EQ(Build(manifest, "two"), "");
    // The variable belongs to the whole process; left set, it would clamp the times in tests that
    // run later.
    unsetenv("SOURCE_DATE_EPOCH");
    for (const char* file : {"Install.db", "app.zip", "docs.zip"})
        EXPECT_EQ(Read(root / "one" / file), Read(root / "two" / file)) << file;
}

// Installed files carry their sources' times (UTC, in the format's 2-second
// steps), no later than SOURCE_DATE_EPOCH; they all carried 1980-01-01.
TEST_F(BuildTest, EntriesCarryTheSourcesTimesClampedToSourceDateEpoch)
{
    Write("files/tool.txt", "tool\n");
    Write("files/old.txt", "old\n");
    // 2020-05-06 07:08:11 UTC and 2023-11-14 22:13:20 UTC.
    const auto at = [](long long seconds) {
        // The file clock may count from another epoch than Unix time, so the seconds are converted
        // through the system clock and not used as they are.
        return std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    };
    std::filesystem::last_write_time(root / "files/old.txt", at(1588748891));
    // One day past the limit set below, so this file must come out with the limit itself, while
    // old.txt, from 2020, keeps its own time.
    std::filesystem::last_write_time(root / "files/tool.txt", at(1700000000 + 86400));
    const std::string manifest =
        MinimalManifest("[[files]]\nsource = \"files/old.txt\"\nto = \"[INSTALLDIR]\"\nasset = \"app\"\n");
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    ASSERT_EQ(Build(manifest), "");
    unsetenv("SOURCE_DATE_EPOCH");
    std::map<std::string, tm_unz> times;
    unzFile archive = unzOpen64((root / "out/app.zip").string().c_str());
    ASSERT_NE(archive, nullptr);
    // Any result but UNZ_OK ends the loop, an error as well as the end of the list, so the count
    // of entries is checked afterwards.
    for (int rc = unzGoToFirstFile(archive); rc == UNZ_OK; rc = unzGoToNextFile(archive)) {
        unz_file_info64 info{};
        char name[256];
        unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        times[name] = info.tmu_date;
    }
    unzClose(archive);
    // minizip counts months from 0 but gives the full year, unlike the standard tm, so only the
    // month is adjusted. Nothing is padded: May is "5".
    auto shown = [](const tm_unz& t) {
        return std::to_string(t.tm_year) + "-" + std::to_string(t.tm_mon + 1) + "-" + std::to_string(t.tm_mday) + " "
             + std::to_string(t.tm_hour) + ":" + std::to_string(t.tm_min) + ":" + std::to_string(t.tm_sec);
    };
    // Must come before the lookups: operator[] on the map would silently add a zeroed time for a
    // name that is not there.
    ASSERT_EQ(times.size(), 2u);
    // The format keeps seconds halved, so 11 is stored as 5 and reads back as 10. The limit's 20
    // seconds are even and survive unchanged.
    EXPECT_EQ(shown(times["INSTALLDIR/old.txt"]), "2020-5-6 7:8:10");
    EXPECT_EQ(shown(times["INSTALLDIR/tool.txt"]), "2023-11-14 22:13:20");
}

// The engine reads protected assets with minizip and the key made of the
// payload code's letters and digits; so does this test.
TEST_F(BuildTest, ProtectedAssetOpensWithTheKeyOfThePayloadCode)
{
    Write("files/tool.txt", "tool\n");
    Write("files/secret.txt", "the secret text");
    std::string manifest = MinimalManifest("[[files]]\nsource = \"files/secret.txt\"\nto = \"[INSTALLDIR]\"\n"
                                           "asset = \"vault\"\n");
    manifest.insert(manifest.find("[[files]]"), "[assets.vault]\nprotected = true\n");
    ASSERT_EQ(Build(manifest), "");

    unzFile archive = unzOpen64((root / "out/vault.zip").string().c_str());
    ASSERT_NE(archive, nullptr);
    // The 1 asks for a case-sensitive match. The entry stays current through the loop, which opens
    // and closes it once for each key.
    ASSERT_EQ(unzLocateFile(archive, "INSTALLDIR/secret.txt", 1), UNZ_OK);
    // From the code {T-1} the key keeps T and 1 and drops the braces and the dash. The other two
    // show that letter case counts and that the raw code is not the key.
    for (const char* key : {"T1", "t1", "{T-1}"}) {
        char buffer[64] = {};
        // Opening succeeds with a wrong key too: minizip does not check the password here, and the
        // mistake shows only in reading or closing.
        ASSERT_EQ(unzOpenCurrentFilePassword(archive, key), UNZ_OK);
        // The buffer is larger than the 15 bytes of text, so one call reads the whole entry. That
        // matters for the close, which compares the CRC only when everything has been read.
        const int read = unzReadCurrentFile(archive, buffer, sizeof buffer);
        const int closed = unzCloseCurrentFile(archive);
        if (std::string(key) == "T1") {
            // A failed read returns a negative number, which as a string length would turn into a
            // huge one; it is taken as 0 instead.
            EXPECT_EQ(std::string(buffer, read > 0 ? read : 0), "the secret text");
            EXPECT_EQ(closed, UNZ_OK);
        } else {
            // Wrongly decrypted data may either fail to decode, giving a negative count, or decode
            // to garbage that the CRC check at closing reports, so one of the two is enough.
            EXPECT_TRUE(read < 0 || closed != UNZ_OK) << key << " opened it";
        }
    }
    unzClose(archive);
}

// Goes through a good build, a failing one and a good one over the same output folder, which must
// be either untouched or wholly new.
TEST_F(BuildTest, OutputIsReplacedOnlyByASuccessfulBuild)
{
    Write("files/tool.txt", "tool\n");
    ASSERT_EQ(Build(MinimalManifest()), "");
    const std::string before = Read(root / "out/Install.db");
    // A file the build did not make: it tells a replaced folder from one that was merely written
    // into.
    Write("out/stale.txt", "from an older build");

    // Fails because DeleteFile lacks its path, at a time when a valid payload already stands in
    // the output folder.
    EXPECT_NE(Build(MinimalManifest("[[steps]]\ncommand = \"DeleteFile\"\n")), "");
    EXPECT_EQ(Read(root / "out/Install.db"), before);
    EXPECT_TRUE(std::filesystem::exists(root / "out/stale.txt"));

    ASSERT_EQ(Build(MinimalManifest("[[steps]]\ncommand = \"DeleteFile\"\npath = \"[INSTALLDIR]\\\\x\"\n")), "");
    EXPECT_NE(Read(root / "out/Install.db"), before);
    EXPECT_FALSE(std::filesystem::exists(root / "out/stale.txt"));
    // The folder .out.tevpack-old beside the output must be gone after a successful replacement.
    EXPECT_FALSE(std::filesystem::exists(root / ".out.tevpack-old"));
}

// The folder exists but has no Install.db, so the build must refuse it and keep its content, even
// though the manifest is sound.
TEST_F(BuildTest, AFolderThatIsNoPayloadIsNotReplaced)
{
    Write("files/tool.txt", "tool\n");
    Write("out/precious.txt", "keep me");
    EXPECT_NE(Build(MinimalManifest()).find("not replacing a folder that is not a payload"), std::string::npos);
    EXPECT_EQ(Read(root / "out/precious.txt"), "keep me");
}

// An output folder over what the build reads used to be replaced whole by
// the payload, the manifest and the sources with it (an Install.db in it,
// even an empty file, was enough to pass for a payload).
struct OverlapCase {
    const char* name;
    const char* source;  // as the manifest names it
    const char* out;
    // Looked for anywhere in the messages, not only at their start as in ErrorCase.
    const char* refused;
};

class OutputOverlapTest : public Workspace, public testing::WithParamInterface<OverlapCase> {};

// Points the output at folders that hold, are, or lie within what the build reads, and checks
// afterwards that the manifest and the source survived.
TEST_P(OutputOverlapTest, RefusesAndWritesNothing)
{
    const OverlapCase& c = GetParam();
    Write("files/tool.txt", "tool\n");
    // With an Install.db in both folders neither can be refused merely for not being a payload, so
    // the refusal has to come from the overlap check.
    Write("Install.db", "");
    Write("files/Install.db", "");
    std::string manifest = MinimalManifest();
    // The 16 covers files/tool.txt and its two quotes; the quotes are put back around the case's
    // source.
    manifest.replace(manifest.find("\"files/tool.txt\""), 16, std::string("\"") + c.source + "\"");
    // The second Build only supplies the failure text; GoogleTest evaluates what follows << only
    // when the check fails.
    EXPECT_NE(Build(manifest, c.out).find(c.refused), std::string::npos) << Build(manifest, c.out);
    EXPECT_TRUE(std::filesystem::exists(root / "m.toml"));
    EXPECT_EQ(Read(root / "files/tool.txt"), "tool\n");
    EXPECT_FALSE(std::filesystem::exists(root / "files/out"));
}

// Several cases name the same folder in different spellings, such as "." and "./", or a detour
// through "..", so comparing the paths as written would not be enough. An output inside a source
// folder has its own message: nothing is overwritten there, but a later build could pack the
// payload as a source.
INSTANTIATE_TEST_SUITE_P(Folders, OutputOverlapTest, testing::Values(
    OverlapCase{"TheManifestsFolder", "files/tool.txt", ".", "which the build reads"},
    OverlapCase{"TheManifestsFolderWithATrailingSeparator", "files/tool.txt", "./", "which the build reads"},
    OverlapCase{"TheSourcesFolder", "files/tool.txt", "files", "which the build reads"},
    OverlapCase{"ASourceFolderItself", "files", "files", "which the build reads"},
    OverlapCase{"InsideASourceFolder", "files", "files/out", "lies inside the source folder"},
    OverlapCase{"ThroughDotDot", "files", "files/../files/out", "lies inside the source folder"}),
    [](const testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

// The same /etc/passwd that SourceOutsideTheFolder refuses is accepted once its folder is listed
// in roots. The test relies on that file being readable on the build machine.
TEST_F(BuildTest, ASourceBelowANamedRootBuilds)
{
    Write("files/tool.txt", "tool\n");
    EXPECT_EQ(Build(MinimalManifest("[sources]\nroots = [\"/etc\"]\n[[files]]\nsource = \"/etc/passwd\"\n"
                                    "to = \"[INSTALLDIR]\\\\etc\"\nasset = \"app\"\n")),
              "");
}

TEST_F(BuildTest, AnOutputFolderBesideTheSourcesBuilds)
{
    Write("files/tool.txt", "tool\n");
    // The name begins with "files" but is a sibling of that folder, so a check that compared paths
    // as plain text prefixes would refuse it wrongly.
    EXPECT_EQ(Build(MinimalManifest(), "files-out"), "");
    // The parent folder out does not exist yet, so the build has to create it as well.
    EXPECT_EQ(Build(MinimalManifest(), "out/deeper"), "");
}

} // namespace

namespace {

// The complete example of the manifest's documentation builds as printed.
TEST_F(BuildTest, TheDocumentedExampleBuilds)
{
    const std::string page = Read(std::filesystem::path(TEVPACK_DOCS_DIR) / "manifest.md");
    // Takes the first toml block of the page only. The opening fence with its line break is 8
    // characters long, which is the 8 skipped in the search for the end and in cutting out the
    // text.
    const size_t start = page.find("```toml\n");
    ASSERT_NE(start, std::string::npos);
    const size_t end = page.find("```\n", start + 8);
    ASSERT_NE(end, std::string::npos);
    // These must match the sources the example names. Each file holds its own path as content, and
    // tool.pdb is there to be left out: it is missing from the expected targets.
    for (const char* file : {"build/release/bin/tool.exe", "build/release/bin/tool.pdb", "build/release/plugins/a.dll",
                             "docs/manual.pdf", "samples/one.txt"})
        Write(file, file);
    ASSERT_EQ(Build(page.substr(start + 8, end - start - 8)), "");
    EXPECT_EQ(Rows("SELECT target FROM InstallFile ORDER BY sequenceNum"),
              (std::vector<std::string>{"[INSTALLDIR]\\bin\\tool.exe", "[INSTALLDIR]\\plugins\\a.dll",
                                        "[StartMenu]\\Acme Tool\\Acme Tool manual.pdf",
                                        "[INSTALLDIR]\\samples\\one.txt"}));
}

} // namespace

namespace {

// A manifest written on Windows reads the same on Linux.
TEST_F(BuildTest, BackslashesInSourcesPatternsAndNamesReadAsSlashes)
{
    Write("files/tool.txt", "tool\n");
    Write("files/sub/a.txt", "a");
    ASSERT_EQ(Build(MinimalManifest("[[files]]\nsource = 'files\\sub\\a.txt'\nto = '[INSTALLDIR]'\n"
                                    "as = 'more/b.txt'\nasset = \"app\"\n"
                                    "[[files]]\nsource = 'files'\ninclude = ['sub\\*.txt']\nto = '[INSTALLDIR]\\c'\n"
                                    "asset = \"app\"\n")),
              "");
    // A slash in "as" makes a subfolder, more\b.txt. The pattern is matched relative to the source
    // folder and the target keeps that relative path, so sub\a.txt lands in c\sub, while
    // files/tool.txt, which is not below sub, is not installed a second time.
    EXPECT_EQ(Rows("SELECT target FROM InstallFile ORDER BY sequenceNum"),
              (std::vector<std::string>{"[INSTALLDIR]\\tool.txt", "[INSTALLDIR]\\more\\b.txt",
                                        "[INSTALLDIR]\\c\\sub\\a.txt"}));
}

} // namespace
