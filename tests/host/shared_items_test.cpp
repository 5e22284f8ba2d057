// Two payloads that install the same file, folder, registry value or list
// element, through tevhost end to end: what both installed stays until the
// second uninstall, and what was there before either stays after both.

#include "host_fixture.h"

#include "common/strings.h"
#include "filesystem/restart_operations.h"

#include "support/probe_payload.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Builds payloads as SQL text, installs them under two codes into one folder, uninstalls them in
// varying order and looks at the file, the list variable and the registry value after each step. A
// payload starts with kTables, which creates the command tables, and Step then adds rows to them.
// Which payloads share an item is kept in registry stores below Software\TEV\Shared, which outlast
// each tevhost process, so the fixture clears the test's entries at the end. The last tests cover
// a file in use and operations killed half-way.
constexpr char kTables[] = R"sql(
CREATE TABLE CreateDirectory (sequenceNum INTEGER, path TEXT);
INSERT INTO CommandLib VALUES ('CreateDirectory', 'TEVStdCommands', 1);
CREATE TABLE InstallFile (sequenceNum INTEGER, source TEXT, target TEXT, mode TEXT);
INSERT INTO CommandLib VALUES ('InstallFile', 'TEVStdCommands', 2);
CREATE TABLE RegistryWrite (sequenceNum INTEGER, root TEXT, key TEXT, name TEXT, type TEXT, value TEXT);
INSERT INTO CommandLib VALUES ('RegistryWrite', 'TEVStdCommands', 6);
CREATE TABLE EnvironmentVariable (sequenceNum INTEGER, scope TEXT, name TEXT, value TEXT, action TEXT, separator TEXT);
INSERT INTO CommandLib VALUES ('EnvironmentVariable', 'TEVStdCommands', 9);
)sql";

// The result goes into a value list without quotes round it, while literal text beside it brings
// its own.
std::string Sql(const std::wstring& text)
{
    return SqlText(WideToUtf8(text));
}

// The command's name is also its table's name, and the number joins the two rows. Step(1,
// "CreateDirectory", "'x'") gives a row (1, 'CreateDirectory', 0) in ExecuteSeq and a row (1, 'x')
// in CreateDirectory. The values go in unchanged, so the caller quotes them.
std::string Step(int sequence, const std::string& command, const std::string& values)
{
    const std::string n = std::to_string(sequence);
    return "INSERT INTO ExecuteSeq VALUES (" + n + ", '" + command + "', 0);INSERT INTO " + command + " VALUES (" + n
        + ", " + values + ");";
}

// Reads the user's stored variable from the registry, because this process's own environment
// doesn't show what a tevhost process changed there. A variable that is empty gives "" and one
// that is missing gives "<absent>", and the tests tell the two apart.
std::wstring Variable(const std::wstring& name)
{
    wchar_t data[2048] = {};
    // One character is held back from the 2048, so the zeroed last one ends the string whatever
    // was read.
    DWORD size = sizeof data - sizeof(wchar_t);
    // Both string types are accepted and %NAME% parts stay unexpanded, so elements compare as they
    // are stored.
    if (RegGetValueW(HKEY_CURRENT_USER, L"Environment", name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, data, &size)
        != ERROR_SUCCESS)
        return L"<absent>";
    return data;
}

// Only REG_SZ counts: a value of another type, or one too long for the buffer, reads as "<absent>"
// too.
std::wstring Value(const std::wstring& key, const wchar_t* name)
{
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return L"<absent>";
    return data;
}

// The first line is enough, since the files Product writes hold a single one. A file without lines
// can't be told from a missing one.
std::string Content(const std::wstring& path)
{
    const std::vector<std::string> lines = ReadLines(path);
    return lines.empty() ? "<absent>" : lines.front();
}

class SharedItemsTest : public HostFixture {
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        // The second code contains the first, so a search for code finds the entries of both
        // payloads.
        second = code + L"-2";
        RemoveTraces(second);
        variable = L"TEV_" + code;
        key = L"Software\\TEVTests\\" + code;
        bin = folder / L"target\\bin";
        // An element left by an earlier run would still be in the list the payloads append to, and
        // change what the tests read.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", variable.c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    }
    void TearDown() override
    {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", variable.c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        // Needed after a passed test as well: AnotherPayloadsDeletionLeavesWhatAListNames ends
        // with version 1 still installed.
        ForgetLists();
        HostFixture::TearDown();
    }

    // Version `version` of the product (its code: the test's for 1, the
    // second for 2): bin\7za.exe, bin on the list variable, a version value.
    std::wstring Product(int version, const std::string& more = "")
    {
        // Both versions write the same target file, list element and value name. Only the file's
        // content and the value's data, "v1" or "v2", tell which version was there last. Steps 1
        // to 4 are taken, so the steps in `more` start at 5.
        const std::wstring name = L"v" + std::to_wstring(version);
        const std::wstring source = folder / (name + L"-7za.exe");
        WriteTextFile(source, "7za " + WideToUtf8(name));
        const std::string steps = std::string(kTables)
            + Step(1, "CreateDirectory", "'[INSTALLDIR]\\bin'")
            + Step(2, "InstallFile", Sql(source) + ", '[INSTALLDIR]\\bin\\7za.exe', ''")
            + Step(3, "EnvironmentVariable", "'user', " + Sql(variable) + ", '[INSTALLDIR]\\bin', 'append', ''")
            + Step(4, "RegistryWrite", "'HKCU', " + Sql(key) + ", 'Version', 'REG_SZ', " + Sql(name))
            + more;
        return MakePayload(steps, L"payload-" + name, version == 1 ? code : second);
    }

    HostResult Install(const std::wstring& payload) const
    {
        // Each payload gets the same INSTALLDIR, which is what makes '[INSTALLDIR]\bin' one shared
        // folder.
        return Run({L"install", payload, L"INSTALLDIR=" + folder / L"target", L"--log", LogPath()});
    }
    HostResult Uninstall(const std::wstring& payloadCode) const
    {
        // Names the payload by its code alone, so the uninstall must rely on what the install
        // recorded.
        return Run({L"uninstall", L"--code", payloadCode, L"--log", folder / L"uninstall.log"});
    }

    // The lists a failed test may leave: those of the test's folder,
    // variable and key.
    void ForgetLists() const
    {
        // Paths are listed for the whole machine, the other two kinds for the user. A store that
        // can't be opened, as when nothing has created it, is passed over.
        for (const auto& [root, kind] : {std::pair{HKEY_LOCAL_MACHINE, L"Paths"}, std::pair{HKEY_CURRENT_USER, L"Lists"},
                                         std::pair{HKEY_CURRENT_USER, L"Registry"}}) {
            HKEY opened = nullptr;
            const std::wstring store = std::wstring(L"Software\\TEV\\Shared\\") + kind;
            if (RegOpenKeyExW(root, store.c_str(), 0, KEY_READ | KEY_SET_VALUE, &opened) != ERROR_SUCCESS)
                continue;
            // Lists collects all names before the first deletion. Deleting during the enumeration
            // would shift the indexes and skip values.
            for (const std::wstring& name : Lists(opened)) {
                if (name.find(code) != std::wstring::npos)
                    RegDeleteValueW(opened, name.c_str());
            }
            RegCloseKey(opened);
        }
    }

    static std::vector<std::wstring> Lists(HKEY store)
    {
        std::vector<std::wstring> names;
        // Room for the longest value name the registry allows, 16383 characters, and its
        // terminator.
        wchar_t name[16384];
        for (DWORD index = 0;; ++index) {
            // The call overwrites length with the length of the name it found, so it is set again
            // each round. Otherwise a short name would leave too little room for a longer one
            // after it.
            DWORD length = 16384;
            if (RegEnumValueW(store, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            names.emplace_back(name, length);
        }
        return names;
    }

    std::wstring second;
    std::wstring variable;  // a list variable of the test's own, like PATH
    std::wstring key;
    std::wstring bin;
};

TEST_F(SharedItemsTest, AnElementTwoPayloadsAppendStaysUntilTheSecondIsUninstalled)
{
    // The same steps go into both payloads, which then differ only in their code.
    const std::string append = std::string(kTables)
        + Step(1, "EnvironmentVariable", "'user', " + Sql(variable) + ", 'C:\\Shared\\bin', 'append', ''");
    // Either may be uninstalled first.
    for (const bool firstGoesFirst : {true, false}) {
        SCOPED_TRACE(firstGoesFirst ? "the first installed goes first" : "the second installed goes first");
        ASSERT_EQ(Install(MakePayload(append, L"first")).exitCode, 0u);
        ASSERT_EQ(Install(MakePayload(append, L"second", second)).exitCode, 0u);
        // Two appends of one element leave it in the list once.
        EXPECT_EQ(Variable(variable), L"C:\\Shared\\bin");

        ASSERT_EQ(Uninstall(firstGoesFirst ? code : second).exitCode, 0u);
        EXPECT_EQ(Variable(variable), L"C:\\Shared\\bin");
        ASSERT_EQ(Uninstall(firstGoesFirst ? second : code).exitCode, 0u);
        EXPECT_EQ(Variable(variable).find(L"Shared"), std::wstring::npos) << WideToUtf8(Variable(variable));
        // The second round has to start without the variable, as the first did.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", variable.c_str());
    }
}

TEST_F(SharedItemsTest, VersionTwoBesideVersionOneKeepsWhatItNeedsWhenVersionOneGoes)
{
    const std::wstring v1 = Product(1), v2 = Product(2);
    ASSERT_EQ(Install(v1).exitCode, 0u);
    const HostResult installed = Install(v2);
    ASSERT_EQ(installed.exitCode, 0u) << installed.out << installed.err;
    // The later install replaced the file, and the uninstall of version 1 below must not bring
    // "7za v1" back.
    EXPECT_EQ(Content(bin + L"\\7za.exe"), "7za v2");

    const HostResult first = Uninstall(code);
    ASSERT_EQ(first.exitCode, 0u) << first.out << first.err;
    EXPECT_EQ(Content(bin + L"\\7za.exe"), "7za v2");
    // The whole variable is compared, so a doubled element would fail here too.
    EXPECT_EQ(Variable(variable), bin);
    EXPECT_EQ(Value(key, L"Version"), L"v2");
    EXPECT_TRUE(FileExists(UninstallDatabase(second)));

    const HostResult last = Uninstall(second);
    ASSERT_EQ(last.exitCode, 0u) << last.out << last.err;
    EXPECT_FALSE(FileExists(bin));
    // Empty, not absent: version 2 found the variable already there, so its uninstall takes out
    // the element and leaves the variable.
    EXPECT_EQ(Variable(variable), L"");
    EXPECT_EQ(Value(key, L"Version"), L"<absent>");
}

TEST_F(SharedItemsTest, WhatWasThereBeforeEitherPayloadStaysAfterBoth)
{
    // The size is in bytes with the terminator, here five characters and so 10 bytes.
    RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Home", REG_SZ, L"mine", sizeof L"mine");
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Environment", variable.c_str(), REG_SZ, L"C:\\Mine", sizeof L"C:\\Mine");
    const std::string theirs =
        Step(5, "RegistryWrite", "'HKCU', " + Sql(key) + ", 'Home', 'REG_SZ', 'theirs'")
        + Step(6, "EnvironmentVariable", "'user', " + Sql(variable) + ", 'C:\\Mine', 'append', ''");
    ASSERT_EQ(Install(Product(1, theirs)).exitCode, 0u);
    ASSERT_EQ(Install(Product(2, theirs)).exitCode, 0u);
    // C:\Mine was there already, so step 6 adds no second one. Step 3 put bin behind it, joined by
    // ';' although the separator column is empty.
    EXPECT_EQ(Variable(variable), L"C:\\Mine;" + bin);

    ASSERT_EQ(Uninstall(code).exitCode, 0u);
    ASSERT_EQ(Uninstall(second).exitCode, 0u);
    // The value stays because it was there before, but with the data the payloads wrote: it isn't
    // set back to "mine".
    EXPECT_EQ(Value(key, L"Home"), L"theirs");
    EXPECT_EQ(Variable(variable), L"C:\\Mine");
    EXPECT_EQ(Value(key, L"Version"), L"<absent>");
    EXPECT_FALSE(FileExists(bin));
}

TEST_F(SharedItemsTest, AFailedInstallTakesBackItsShare)
{
    ASSERT_EQ(Install(Product(1)).exitCode, 0u);
    // Version 2 fails at its last step: its rollback takes it off the lists.
    const std::string failing = Step(5, "InstallFile", Sql(folder / L"missing.exe") + ", '[INSTALLDIR]\\x.exe', ''");
    // No missing.exe is ever written, so step 5 fails when steps 1 to 4 have already joined
    // version 2 to the shared items.
    ASSERT_NE(Install(Product(2, failing)).exitCode, 0u);
    // The rollback also brought back the file that version 2 had replaced.
    EXPECT_EQ(Content(bin + L"\\7za.exe"), "7za v1");

    ASSERT_EQ(Uninstall(code).exitCode, 0u);
    EXPECT_FALSE(FileExists(bin));
    // Version 1 made the variable, and no other payload shares it now.
    EXPECT_EQ(Variable(variable), L"<absent>");
    EXPECT_EQ(Value(key, L"Version"), L"<absent>");
}

TEST_F(SharedItemsTest, AReinstallCountsOnce)
{
    const std::wstring v1 = Product(1);
    ASSERT_EQ(Install(v1).exitCode, 0u);
    ASSERT_EQ(Run({L"reinstall", v1, L"--log", folder / L"reinstall.log"}).exitCode, 0u);
    // Had the reinstall counted as a second share, this one uninstall would leave the file and the
    // value behind.
    ASSERT_EQ(Uninstall(code).exitCode, 0u);
    EXPECT_FALSE(FileExists(bin));
    EXPECT_EQ(Value(key, L"Version"), L"<absent>");
}

TEST_F(SharedItemsTest, AnotherPayloadsDeletionLeavesWhatAListNames)
{
    ASSERT_EQ(Install(Product(1)).exitCode, 0u);
    // kTables has no DeleteFile table, so this payload brings its own. Its INSTALLDIR is the same,
    // so its path names the file that version 1 installed.
    const std::string deletion = std::string(kTables)
        + "CREATE TABLE DeleteFile (sequenceNum INTEGER, path TEXT);"
          "INSERT INTO CommandLib VALUES ('DeleteFile', 'TEVStdCommands', 4);"
        + Step(1, "DeleteFile", "'[INSTALLDIR]\\bin\\7za.exe'");
    const HostResult other = Install(MakePayload(deletion, L"deleting", second));
    // Leaving a listed file alone is no error: the deleting payload still installs.
    ASSERT_EQ(other.exitCode, 0u) << other.out << other.err;
    EXPECT_EQ(Content(bin + L"\\7za.exe"), "7za v1");
}

// The last payload's deletion of a file held open waits for the machine's
// next start; the payload is off the list all the same, so that the
// deletion then takes a file no payload shares.
TEST_F(SharedItemsTest, ALastDeletionOfAFileInUseWaitsForTheNextStart)
{
    ASSERT_EQ(Install(Product(1)).exitCode, 0u);
    ASSERT_EQ(Install(Product(2)).exitCode, 0u);
    // Leaves version 2 as the last payload on the file's list, so its uninstall is the one that
    // must delete the file.
    ASSERT_EQ(Uninstall(code).exitCode, 0u);
    const std::wstring held = bin + L"\\7za.exe";
    // Without FILE_SHARE_DELETE no other process can delete the file while this handle is open.
    HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const HostResult uninstall = Uninstall(second);
    CloseHandle(file);
    // 3010 is Windows' code for a success that needs a restart.
    EXPECT_EQ(uninstall.exitCode, 3010u) << uninstall.out << uninstall.err;
    EXPECT_TRUE(FileExists(held));
    std::vector<RestartOperation> scheduled;
    DWORD error = 0;
    ASSERT_TRUE(ReadRestartOperations(scheduled, error));
    // An empty new path marks a deletion rather than a move. Paths compare without regard to case,
    // and exactly one entry may match.
    EXPECT_EQ(std::count_if(scheduled.begin(), scheduled.end(),
                            [&](const RestartOperation& each) {
                                return each.newPath.empty()
                                    && CompareStringOrdinal(each.path.c_str(), -1, held.c_str(), -1, TRUE)
                                           == CSTR_EQUAL;
                            }),
              1);
    // The store names its values by full path. With no buffers the call asks only whether the
    // value exists.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\TEV\\Shared\\Paths", held.c_str(), RRF_RT_ANY, nullptr,
                           nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    // Left for no restart of the test machine to carry out.
    EXPECT_EQ(CancelRestartOperation(held, L""), 0u);
    // The folders that held the file are cancelled too, from the inside out.
    EXPECT_EQ(CancelRestartOperation(bin, L""), 0u);
    EXPECT_EQ(CancelRestartOperation(folder / L"target", L""), 0u);
}

// A kill before the commit point, then "tevhost recover": the journal puts
// the lists back with everything else.
struct KillCase {
    // Becomes part of the GoogleTest name, so it may hold only letters and digits.
    const char* name;
    bool inUninstall;  // killed in version 1's uninstall, else in version 2's install
    const wchar_t* killAt;  // once the file's list has changed
};

class SharedItemsKillTest : public SharedItemsTest, public testing::WithParamInterface<KillCase> {};

TEST_P(SharedItemsKillTest, RecoveryPutsTheListsBack)
{
    // Both cases start from version 1. Version 2 is installed beforehand only when version 1's
    // uninstall is the operation to be killed.
    ASSERT_EQ(Install(Product(1)).exitCode, 0u);
    const std::wstring v2 = Product(2);
    if (GetParam().inUninstall) {
        ASSERT_EQ(Install(v2).exitCode, 0u);
    }
    SetEnvironmentVariableW(L"TEV_TEST_ONLY_TERMINATE_PROCESS_AT", GetParam().killAt);
    const HostResult killed = GetParam().inUninstall ? Uninstall(code) : Install(v2);
    // Cleared before the recovery, which must run to its end.
    SetEnvironmentVariableW(L"TEV_TEST_ONLY_TERMINATE_PROCESS_AT", nullptr);
    // The kill point's exit code. Any other means that the operation never got there and the test
    // would show nothing.
    ASSERT_EQ(killed.exitCode, 0x4Bu) << killed.out << killed.err;
    const HostResult recovered = Run({L"recover", L"--log", folder / L"recover.log"});
    ASSERT_EQ(recovered.exitCode, 0u) << recovered.out << recovered.err;

    // As before the killed operation: version 1's uninstall, and version
    // 2's when it is installed, leave nothing.
    ASSERT_EQ(Uninstall(code).exitCode, 0u);
    // Here the killed uninstall was undone, so version 1 had its share again and giving it up
    // leaves version 2's file. In the other case version 2's share was undone, and version 1's
    // uninstall was already the last.
    if (GetParam().inUninstall) {
        EXPECT_EQ(Content(bin + L"\\7za.exe"), "7za v2");
        ASSERT_EQ(Uninstall(second).exitCode, 0u);
    }
    EXPECT_FALSE(FileExists(bin));
    // Accepts an empty variable as well as a missing one, as long as the element is gone.
    EXPECT_EQ(Variable(variable).find(L"bin"), std::wstring::npos) << WideToUtf8(Variable(variable));
    EXPECT_EQ(Value(key, L"Version"), L"<absent>");
}

// Step 2 of the install writes the file, so "perform:3" comes after the file's list has changed.
INSTANTIATE_TEST_SUITE_P(Kills, SharedItemsKillTest,
                         testing::Values(KillCase{"InTheSecondInstall", false, L"perform:3"},
                                         KillCase{"InTheFirstUninstall", true, L"perform:4"}),
                         [](const testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

} // namespace
