// A small install killed at every point where the engine may die, then
// "tevhost recover": the machine must be as it was before the install when
// the kill came before the commit point (the uninstall database moved into
// place), and as a completed install leaves it after that point.

#include "common/strings.h"
#include "engine/operation_lock.h"
#include "filesystem/path.h"
#include "journal/journal.h"

#include "host_fixture.h"
#include "support/machine_snapshot.h"
#include "support/owners.h"
#include "support/probe_payload.h"
#include "support/test_names.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Differs from the 0 and 1603 that the tests expect of a run that ends by itself, so this exit
// code tells a host that died at the kill point from one that finished or failed.
constexpr DWORD kKilled = 0x4B;  // the exit code of a kill point
// An environment variable of the test process, set just before a run and cleared right after,
// because a host started later would otherwise die at the same point. Its value is a kind of point
// and a count, as in "perform:8".
constexpr wchar_t kKillSwitch[] = L"TEV_TEST_ONLY_TERMINATE_PROCESS_AT";

// Eight steps, and the counts in the kill cases rest on that number: "perform:8", "commit:8" and
// "rollback:8" each name the last one. Step 3 needs the folder that step 1 makes. Steps 2, 4, 5
// and 7 touch what MakeMachineBefore put there, so undoing them means restoring; steps 1, 3, 6 and
// 8 make new things, which must vanish. [INSTALLDIR] and [REGKEY] come from the command line that
// Install builds.
constexpr char kSchema[] = R"sql(
CREATE TABLE CreateDirectory (sequenceNum INTEGER, path TEXT);
CREATE TABLE InstallFile (sequenceNum INTEGER, source TEXT, target TEXT, mode INTEGER);
CREATE TABLE DeleteFile (sequenceNum INTEGER, path TEXT);
CREATE TABLE RegistryWrite (sequenceNum INTEGER, root TEXT, key TEXT, name TEXT, type TEXT, value TEXT);
INSERT INTO CommandLib VALUES ('CreateDirectory', 'TEVStdCommands', 1);
INSERT INTO CommandLib VALUES ('InstallFile', 'TEVStdCommands', 2);
INSERT INTO CommandLib VALUES ('DeleteFile', 'TEVStdCommands', 4);
INSERT INTO CommandLib VALUES ('RegistryWrite', 'TEVStdCommands', 6);
INSERT INTO ExecuteSeq VALUES (1, 'CreateDirectory', 0);
INSERT INTO CreateDirectory VALUES (1, '[INSTALLDIR]\new\nested\deep');
INSERT INTO ExecuteSeq VALUES (2, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (2, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\existing.txt', 0);
INSERT INTO ExecuteSeq VALUES (3, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (3, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\new\nested\deep\fresh.txt', 0);
INSERT INTO ExecuteSeq VALUES (4, 'DeleteFile', 0);
INSERT INTO DeleteFile VALUES (4, '[INSTALLDIR]\keep\old.dat');
INSERT INTO ExecuteSeq VALUES (5, 'RegistryWrite', 0);
INSERT INTO RegistryWrite VALUES (5, 'HKCU', '[REGKEY]', 'Old', 'REG_SZ', 'new value');
INSERT INTO ExecuteSeq VALUES (6, 'RegistryWrite', 0);
INSERT INTO RegistryWrite VALUES (6, 'HKCU', '[REGKEY]\Sub\Deeper', 'Fresh', 'REG_DWORD', '7');
INSERT INTO ExecuteSeq VALUES (7, 'RegistryWrite', 0);
INSERT INTO RegistryWrite VALUES (7, 'HKCU', '[REGKEY]', 'Count', 'REG_DWORD', '9');
INSERT INTO ExecuteSeq VALUES (8, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (8, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\new\second.txt', 0);
)sql";

// A ninth step that fails, so that the engine rolls the eight back.
constexpr char kFailingStep[] = R"sql(
INSERT INTO ExecuteSeq VALUES (9, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (9, '[INSTALLDIR]\no such file', '[INSTALLDIR]\never.txt', 0);
)sql";

// One place to die and the outcome it must lead to. `completed` picks the expected state: false
// compares with the machine before the install, true with a reference install that ran to its end.
struct KillCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // The count is one-based and must be reachable: with "perform:9" the eight-step payload would
    // run through, and the test would stop at its check for kKilled.
    const char* killAt;        // in the install
    bool failing;              // with the step that fails
    bool completed;            // the kill came after the commit point
    // Null means that a single recovery, not interrupted, does the whole work.
    const char* recoveryKill;  // in a first recovery, killed there too
};

// GoogleTest prints a parameter through this operator. Without it a failure would show the raw
// bytes of the struct, which are mostly pointers.
std::ostream& operator<<(std::ostream& out, const KillCase& c)
{
    return out << c.name;
}

// Gives each test a registry key of its own beside the base's folder and code, and the helpers
// that the kill tests share: prepare a machine, photograph it, install, recover.
class KillFixture : public HostFixture {
protected:
    // The base goes first because the key's name is built from `code`. The tree is deleted before
    // the test too, in case an earlier run ended before its TearDown; the result is ignored since
    // the key is normally absent.
    void SetUp() override
    {
        HostFixture::SetUp();
        registryKey = L"Software\\TEVTests\\" + code;
        RegDeleteTreeW(HKEY_CURRENT_USER, registryKey.c_str());
    }
    // The switch is cleared here as well, so that a test that ends early cannot pass it on to the
    // next one in this process. RegDeleteKeyW refuses a key that has subkeys, so the shared parent
    // goes only when no other test's key is left in it.
    void TearDown() override
    {
        SetEnvironmentVariableW(kKillSwitch, nullptr);
        RegDeleteTreeW(HKEY_CURRENT_USER, registryKey.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\TEVTests");
        HostFixture::TearDown();
    }

    // What the install finds: a read-only file with known bytes and an old
    // time that it replaces, one that it deletes, registry values it writes
    // over.
    void MakeMachineBefore(const std::wstring& installDir, const std::wstring& key)
    {
        // create_directories returns true only when it made something, so this also requires that
        // the folder was not there yet: call this once for each `installDir`.
        ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(installDir + L"\\keep")));
        const std::wstring existing = installDir + L"\\existing.txt";
        WriteTextFile(existing, "the bytes that were there\r\n");
        // The length is given because the bytes start with a zero; taken as a C string the text
        // would be empty. The six bytes are 0, 1, 2, 'o', 'l', 'd'.
        WriteTextFile(installDir + L"\\keep\\old.dat", std::string("\0\1\2old", 6));
        // The order matters: the bytes are written first, since writing would move the time set
        // here, and the read-only attribute comes last, since it would refuse the writing.
        // FILE_WRITE_ATTRIBUTES is all that SetFileTime needs.
        HANDLE file = CreateFileW(existing.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        FILETIME old{0x2A3B4C00, 0x01D5E000};
        ASSERT_TRUE(SetFileTime(file, &old, &old, &old));
        CloseHandle(file);
        ASSERT_TRUE(SetFileAttributesW(existing.c_str(), FILE_ATTRIBUTE_READONLY));
        HKEY opened = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened,
                                  nullptr),
                  ERROR_SUCCESS);
        const wchar_t oldValue[] = L"old value";
        // The size is in bytes and includes the terminating null, as REG_SZ data should: nine
        // characters and the null make 20 bytes.
        RegSetValueExW(opened, L"Old", 0, REG_SZ, reinterpret_cast<const BYTE*>(oldValue), sizeof oldValue);
        const DWORD count = 3;
        // Stored as REG_BINARY although step 7 writes the same value as REG_DWORD, so a rollback
        // has to bring back the type along with the data.
        RegSetValueExW(opened, L"Count", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&count), sizeof count);
        RegCloseKey(opened);
    }

    // The state as names and descriptions, to be compared with ==. Files are named relative to
    // `installDir` (as "\existing.txt") and registry entries under the fixed prefix "KEY", so that
    // a reference install in another folder and under another key can give an equal map.
    std::map<std::string, std::string> Snapshot(const std::wstring& installDir, const std::wstring& key,
                                                 const std::wstring& payloadCode)
    {
        std::map<std::string, std::string> state;
        SnapshotFiles(installDir, L"", state);
        SnapshotKey(HKEY_CURRENT_USER, key, "KEY", state);
        const std::wstring database = UninstallDatabase(payloadCode);
        // Just the presence is recorded, not the content: the database of a reference install
        // belongs to another code.
        state["uninstall database"] = FileExists(database) ? "present" : "absent";
        // A file written on the way there, or SQLite's own journal of it.
        std::string beside;
        for (const wchar_t* suffix : {L".new", L".new-journal", L".new-wal", L".new-shm", L"-journal"})
            if (FileExists(database + suffix))
                beside += WideToUtf8(suffix) + " ";
        // Entered even when empty, so that a leftover shows as a difference in this entry. With
        // two files left the value would be ".new .new-journal ", in the order of the list above.
        state["beside the uninstall database"] = beside;
        return state;
    }

    // Logs to LogPath(), where BackupOf later looks up the backups. The kill switch is left to the
    // caller, so the same call serves reference installs and killed ones.
    HostResult Install(const std::wstring& payload, const std::wstring& installDir, const std::wstring& key)
    {
        return Run({L"install", payload, L"INSTALLDIR=" + installDir, L"REGKEY=" + key, L"--log", LogPath()});
    }

    // `killAt` null runs the recovery to its end: SetEnvironmentVariableW with a null value
    // removes the variable. The log is a separate file, which keeps the install's own log apart.
    // No code is passed, since the command itself finds what was left.
    HostResult Recover(const char* killAt)
    {
        SetEnvironmentVariableW(kKillSwitch, killAt == nullptr ? nullptr : Utf8ToWide(killAt).c_str());
        HostResult result = Run({L"recover", L"--log", folder / L"recover.log"});
        SetEnvironmentVariableW(kKillSwitch, nullptr);
        return result;
    }

    // Without the root, which is HKEY_CURRENT_USER throughout. A reference key is this name with
    // "-REF" added, hence a sibling and not a subkey, and neither snapshot contains the other.
    std::wstring registryKey;
};

// HostFixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second testing::Test.
class KillRecoveryTest : public KillFixture, public testing::WithParamInterface<KillCase> {};

// Fixes the expected state first, then installs with the kill switch on, recovers once or twice
// and compares the whole machine state. The reference install must run before the switch is set,
// or it would die as well.
TEST_P(KillRecoveryTest, RecoveryLeavesTheStateBeforeOrAfterTheCommitPoint)
{
    const KillCase& c = GetParam();
    const std::string steps = std::string(kSchema) + (c.failing ? kFailingStep : "");

    // The state a completed install leaves, from an install of the same
    // payload under another code, folder and key.
    std::map<std::string, std::string> expected;
    if (c.completed) {
        const std::wstring referenceCode = code + L"-REF";
        // Clears what an earlier run may have left under the second code, and has it cleared again
        // when the test ends; the fixture by itself looks after `code` alone.
        RemoveTraces(referenceCode);
        const std::wstring dir = folder / L"reference";
        const std::wstring key = registryKey + L"-REF";
        MakeMachineBefore(dir, key);
        const HostResult reference = Install(MakePayload(steps, L"reference-payload", referenceCode), dir, key);
        ASSERT_EQ(reference.exitCode, 0u) << reference.out;
        expected = Snapshot(dir, key, referenceCode);
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    }

    const std::wstring installDir = folder / L"target";
    MakeMachineBefore(installDir, registryKey);
    // Taken after the machine is prepared and before the install starts. This is the state that a
    // kill before the commit point must lead back to.
    if (!c.completed)
        expected = Snapshot(installDir, registryKey, code);
    const std::wstring payload = MakePayload(steps);

    SetEnvironmentVariableW(kKillSwitch, Utf8ToWide(c.killAt).c_str());
    const HostResult killed = Install(payload, installDir, registryKey);
    SetEnvironmentVariableW(kKillSwitch, nullptr);
    // Without this check a kill point that is never reached would go unnoticed: the install would
    // complete, and the comparison below would be about something else.
    ASSERT_EQ(killed.exitCode, kKilled) << "the kill point was reached\n" << killed.out;

    // The first recovery is itself cut off, which leaves a half-undone or half-completed
    // operation. The second must carry on from there and reach the same state as a recovery in one
    // go.
    if (c.recoveryKill != nullptr) {
        const HostResult first = Recover(c.recoveryKill);
        // Another test's operation may have recovered it first.
        EXPECT_TRUE(first.exitCode == kKilled || first.exitCode == 0) << first.out;
    }
    const HostResult recovered = Recover(nullptr);
    EXPECT_EQ(recovered.exitCode, 0u) << recovered.out;
    EXPECT_EQ(Snapshot(installDir, registryKey, code), expected) << recovered.out;
}

// The points follow the course of an operation: up to "uninstall-db" the outcome is the old
// machine, from "commit:1" on the new one. The rollback points need `failing`, because only a step
// that fails makes the engine roll back during the install.
INSTANTIATE_TEST_SUITE_P(Points, KillRecoveryTest, testing::Values(
    KillCase{"AfterTheFirstPerform", "perform:1", false, false, nullptr},
    KillCase{"AfterTheSecondPerform", "perform:2", false, false, nullptr},
    KillCase{"AfterTheThirdPerform", "perform:3", false, false, nullptr},
    KillCase{"AfterTheFourthPerform", "perform:4", false, false, nullptr},
    KillCase{"AfterTheFifthPerform", "perform:5", false, false, nullptr},
    KillCase{"AfterTheSixthPerform", "perform:6", false, false, nullptr},
    KillCase{"AfterTheSeventhPerform", "perform:7", false, false, nullptr},
    KillCase{"AfterTheLastPerform", "perform:8", false, false, nullptr},
    KillCase{"DuringExtraction", "extract:1", false, false, nullptr},
    KillCase{"InsideTheUninstallDatabaseTransaction", "uninstall-rows:2", false, false, nullptr},
    KillCase{"DuringTheUninstallDatabaseWrite", "uninstall-db:1", false, false, nullptr},
    KillCase{"AfterTheFirstCommit", "commit:1", false, true, nullptr},
    KillCase{"AfterTheFifthCommit", "commit:5", false, true, nullptr},
    KillCase{"AfterTheLastCommit", "commit:8", false, true, nullptr},
    KillCase{"AfterTheFirstRollback", "rollback:1", true, false, nullptr},
    KillCase{"AfterTheFourthRollback", "rollback:4", true, false, nullptr},
    KillCase{"AfterTheLastRollback", "rollback:8", true, false, nullptr},
    KillCase{"DuringRecoveryOfARollback", "perform:8", false, false, "recovery:3"},
    KillCase{"DuringRecoveryOfACompletion", "commit:2", false, true, "recovery:1"}),
    [](const testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// What a user changed in a backup while the install was dead is never put
// back by the recovery; the rest of the rollback still happens.
enum class Tamper { kGrown, kWrittenOverKeepingItsSize, kLastWriteTimeChanged, kReplacedByATwin };

// One way to change the backup; the rest of the test is the same for each.
struct TamperCase {
    const char* name;
    Tamper tamper;
};

std::ostream& operator<<(std::ostream& out, const TamperCase& c)
{
    return out << c.name;
}

// Changes one backup file in the chosen way while keeping as much of the rest as it can, so that
// each case puts a different trait to the test: size, content, last write time or the identity of
// the file.
void TamperWith(const std::wstring& path, Tamper tamper)
{
    FILETIME written{};
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    // Read before anything is written, since the twin must carry this time to pass for the file it
    // replaces.
    written = data.ftLastWriteTime;
    const std::string bytes = ReadFileBytes(path);
    // The file was read-only when it was moved aside. Opening it for GENERIC_WRITE and deleting it
    // would both be refused with that attribute on.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Made while the original is still there, so that it cannot be given
    // the original's index, then put in its place.
    const std::wstring twin = path + L".twin";
    // OPEN_ALWAYS fits both uses: it creates the twin, and it opens an existing backup without
    // emptying it. CREATE_ALWAYS would cut the backup to nothing and spoil the cases that keep its
    // bytes or size.
    const HANDLE file = CreateFileW((tamper == Tamper::kReplacedByATwin ? twin : path).c_str(), GENERIC_WRITE, 0,
                                    nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    if (tamper == Tamper::kGrown) {
        // A fresh handle stands at the start of the file, so without this move the four bytes
        // would overwrite the beginning and the size would stay the same.
        SetFilePointer(file, 0, nullptr, FILE_END);
        WriteFile(file, "more", 4, &done, nullptr);
    } else if (tamper == Tamper::kWrittenOverKeepingItsSize) {
        // As many bytes as before, each an 'x': a check of the size alone would not see the
        // change.
        const std::string other(bytes.size(), 'x');
        WriteFile(file, other.data(), static_cast<DWORD>(other.size()), &done, nullptr);
    } else if (tamper == Tamper::kLastWriteTimeChanged) {
        // The low half comes first in a FILETIME. The high half is 0x10000 above the one in
        // MakeMachineBefore, about 326 days later; bytes and size stay as they were.
        FILETIME later{0x2A3B4C00, 0x01D6E000};
        SetFileTime(file, nullptr, nullptr, &later);
    } else {
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
        // Set after the write, which would otherwise leave the current time. The twin then agrees
        // in bytes, size and last write time and differs in its file index.
        SetFileTime(file, nullptr, nullptr, &written);
    }
    CloseHandle(file);
    if (tamper == Tamper::kReplacedByATwin) {
        // MoveFileW fails when the target exists, so the old file has to go first.
        ASSERT_TRUE(DeleteFileW(path.c_str()));
        ASSERT_TRUE(MoveFileW(twin.c_str(), path.c_str()));
    }
}

class BackupFixture : public KillFixture {
protected:
    // Where the install logged that it moved `path` aside.
    std::wstring BackupOf(const std::wstring& path) const
    {
        // The wording must match the engine's log line exactly; if that line changes, BackupOf
        // finds nothing and the tests stop at their check for an empty path.
        const std::string prefix = "Moved " + WideToUtf8(path) + " to ";
        for (const std::string& line : LogLines()) {
            const size_t at = line.find(prefix);
            if (at == std::string::npos)
                continue;
            std::string backup = line.substr(at + prefix.size());
            // Keeps the text up to the first '(' or, when there is none, to the end of the line:
            // find then returns npos, which substr takes as "everything". The first matching line
            // of the log wins.
            return Utf8ToWide(backup.substr(0, backup.find('(')));
        }
        return {};
    }
};

class ChangedBackupRecoveryTest : public BackupFixture, public testing::WithParamInterface<TamperCase> {};

// Kills the install after its last step, when the backup of existing.txt exists and nothing is
// committed, changes that backup and recovers. The recovery must report a failure, leave the
// backup alone and still undo the other steps.
TEST_P(ChangedBackupRecoveryTest, IsNotPutBackAndTheRestIsUndone)
{
    const std::wstring installDir = folder / L"target";
    MakeMachineBefore(installDir, registryKey);
    std::map<std::string, std::string> expected = Snapshot(installDir, registryKey, code);
    SetEnvironmentVariableW(kKillSwitch, L"perform:8");
    const HostResult killed = Install(MakePayload(kSchema), installDir, registryKey);
    SetEnvironmentVariableW(kKillSwitch, nullptr);
    ASSERT_EQ(killed.exitCode, kKilled) << killed.out;
    const std::wstring existing = installDir + L"\\existing.txt";
    const std::wstring backup = BackupOf(existing);
    ASSERT_FALSE(backup.empty()) << testing::PrintToString(LogLines());

    TamperWith(backup, GetParam().tamper);
    // Read after the change, to show later that the recovery neither altered the backup nor put it
    // in place.
    const std::string tampered = ReadFileBytes(backup);

    const HostResult recovered = Recover(nullptr);
    // 1603 is Windows' ERROR_INSTALL_FAILURE: one refused step makes the whole recovery count as
    // failed, even though the others were undone.
    EXPECT_EQ(recovered.exitCode, 1603u) << recovered.out;
    EXPECT_NE(recovered.out.find("refused to put '" + WideToUtf8(existing) + "' back from '" + WideToUtf8(backup)
                                 + "'"),
              std::string::npos)
        << recovered.out;
    EXPECT_EQ(ReadFileBytes(backup), tampered) << "the backup is kept as it is";
    EXPECT_NE(ReadFileBytes(existing), tampered);
    std::map<std::string, std::string> after = Snapshot(installDir, registryKey, code);
    // This one file cannot be as before, so it is taken out of both maps. What remains, including
    // old.dat, the registry values and the absent uninstall database, must match in full.
    after.erase("\\existing.txt");
    expected.erase("\\existing.txt");
    EXPECT_EQ(after, expected) << recovered.out;

    // The journal that names the refused step stays for a later recovery;
    // this test's own lock scope holds it.
    const std::wstring journals = journal::JournalFolder();
    // Removed by hand, as a later recovery in this scope would meet the refused step again and
    // could not say that nothing was left.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(journals)))
        std::filesystem::remove(entry.path());
    RemoveDirectoryW(journals.c_str());
    SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(backup.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedBackupRecoveryTest, testing::Values(
    TamperCase{"Grown", Tamper::kGrown},
    TamperCase{"WrittenOverKeepingItsSize", Tamper::kWrittenOverKeepingItsSize},
    TamperCase{"LastWriteTimeChanged", Tamper::kLastWriteTimeChanged},
    TamperCase{"ReplacedByATwin", Tamper::kReplacedByATwin}),
    [](const testing::TestParamInfo<TamperCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Each folder that keeps what an elevated operation reads back later grants
// nothing to anyone but SYSTEM, Administrators and its owner; those that go
// at an operation's end are looked at while a killed install left them.
class EngineFolderTest : public BackupFixture {};

// Stops an install after its last step, so that backups, journal and temporary folder are all
// still on disk, and reads who has access to each. The folder of the uninstall databases is looked
// at after a completed install.
TEST_F(EngineFolderTest, EveryFolderTheEngineReadsBackFromIsItsOwn)
{
    std::wstring common;
    ASSERT_TRUE(AbsolutePathFromTokens(L"[VeltoCommon]", common));
    const std::wstring installers = common + L"\\Installers";
    const std::wstring installDir = folder / L"target";
    MakeMachineBefore(installDir, registryKey);
    SetEnvironmentVariableW(kKillSwitch, L"perform:8");
    const HostResult killed = Install(MakePayload(kSchema), installDir, registryKey);
    SetEnvironmentVariableW(kKillSwitch, nullptr);
    ASSERT_EQ(killed.exitCode, kKilled) << killed.out;
    const std::wstring backup = BackupOf(installDir + L"\\existing.txt");
    ASSERT_FALSE(backup.empty());
    // Climbs from the backup file one folder at a time. For a backup R\a\b\f the bucket is R\a\b
    // and `backups` is R\a; the list below adds R, so all three levels are covered.
    const std::wstring bucket = backup.substr(0, backup.rfind(L'\\'));
    const std::wstring backups = bucket.substr(0, bucket.rfind(L'\\'));
    std::wstring journals = installers + L"\\journal";
    // With a lock scope the journals lie one folder deeper, and both levels are checked. Without
    // one, `journals` stays the same as the plain journal folder, which is then looked at twice.
    if (const std::wstring scope = OperationLock::Scope(); !scope.empty())
        journals += L"\\" + scope;
    for (const std::wstring& kept : {backups.substr(0, backups.rfind(L'\\')), backups, bucket, installers,
                                     installers + L"\\journal", journals, installers + L"\\veltoTemp",
                                     installers + L"\\veltoTemp\\" + code}) {
        // Names the folder in a failure message; the loop would otherwise not tell which of the
        // eight was at fault.
        SCOPED_TRACE(WideToUtf8(kept));
        EXPECT_EQ(OthersGranted(kept), std::vector<std::string>{});
    }
    // Must come after the loop, because it clears away what the loop inspects. It also puts back
    // the machine that the next install starts from, as MakeMachineBefore cannot run twice on one
    // folder.
    EXPECT_EQ(Recover(nullptr).exitCode, 0u);

    ASSERT_EQ(Install(MakePayload(kSchema), installDir, registryKey).exitCode, 0u);
    EXPECT_EQ(OthersGranted(installers + L"\\uninstall"), std::vector<std::string>{});
}

} // namespace

namespace {

class RecoverCommandTest : public HostFixture {};

TEST_F(RecoverCommandTest, SaysWhenNothingWasLeft)
{
    const HostResult result = Run({L"recover", L"--log", LogPath()});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_TRUE(Contains(result.OutLines(), "Nothing was left to recover.")) << result.out;
}

// The probe's library does not declare that it journals, so the recovery can only name the step
// that ran and fail. The kill after step 1 means that step 2 never ran.
TEST_F(RecoverCommandTest, NamesTheStepsOfALibraryThatKeepsNoJournalAndFails)
{
    const std::wstring payload = MakePayload(ProbeStep(1, "A") + ProbeStep(2, "B"));
    SetEnvironmentVariableW(kKillSwitch, L"perform:1");
    const HostResult killed = Run(InstallArguments(payload));
    SetEnvironmentVariableW(kKillSwitch, nullptr);
    ASSERT_EQ(killed.exitCode, kKilled) << killed.out;

    // Unlike a refused backup, which keeps its journal, this failure is reported once and the
    // journal is dropped, since trying again could not undo more.
    const HostResult result = Run({L"recover", L"--log", folder / L"recover.log"});
    EXPECT_EQ(result.exitCode, 1603u) << result.out;
    EXPECT_NE(result.out.find("Could not be undone: step 1 (A) ran a command of a library that does not declare "
                              "that it journals its changes"),
              std::string::npos)
        << result.out;
    // Named once: the journal is gone.
    EXPECT_TRUE(Contains(Run({L"recover", L"--log", LogPath()}).OutLines(), "Nothing was left to recover."));
}

} // namespace

namespace {

// As KillCase, but for an uninstall: `completed` false means that the installed product must be
// back, true that it must be gone.
struct UninstallKillCase {
    const char* name;
    const char* killAt;
    bool completed;  // after the commit point: the uninstall is finished
};

std::ostream& operator<<(std::ostream& out, const UninstallKillCase& c)
{
    return out << c.name;
}

// The same install, uninstalled by code and killed: after recovery the
// product is whole and removable, or gone; never half.
class UninstallKillTest : public KillFixture, public testing::WithParamInterface<UninstallKillCase> {
protected:
    // The state that a full uninstall leaves. It is measured and not assumed equal to the machine
    // before the install, because existing.txt and the values Old and Count stay as the install
    // wrote them.
    std::map<std::string, std::string> InstallAndUninstall(const std::wstring& dir, const std::wstring& key,
                                                           const std::wstring& payloadCode)
    {
        MakeMachineBefore(dir, key);
        // EXPECT and not ASSERT, since GoogleTest's ASSERT macros can only be used in functions
        // that return void. The code is part of the payload folder's name, which keeps it apart
        // from the test's own "payload".
        EXPECT_EQ(Install(MakePayload(kSchema, L"payload-" + payloadCode, payloadCode), dir, key).exitCode, 0u);
        EXPECT_EQ(Uninstall(payloadCode).exitCode, 0u);
        return Snapshot(dir, key, payloadCode);
    }

    HostResult Uninstall(const std::wstring& payloadCode)
    {
        // Only the code is passed: folder and key must come from what the install recorded.
        return Run({L"uninstall", L"--code", payloadCode, L"--log", LogPath()});
    }
};

// Measures both permitted end states, "uninstalled" on a reference and "installed" on the target,
// then kills an uninstall of the target and recovers. The result must equal exactly one of them,
// chosen by the kill point.
TEST_P(UninstallKillTest, RecoveryLeavesTheProductWholeOrGone)
{
    const UninstallKillCase& c = GetParam();
    const std::wstring referenceCode = code + L"-REF";
    RemoveTraces(referenceCode);
    const std::wstring referenceKey = registryKey + L"-REF";
    const auto uninstalled = InstallAndUninstall(folder / L"reference", referenceKey, referenceCode);
    RegDeleteTreeW(HKEY_CURRENT_USER, referenceKey.c_str());

    const std::wstring installDir = folder / L"target";
    MakeMachineBefore(installDir, registryKey);
    ASSERT_EQ(Install(MakePayload(kSchema), installDir, registryKey).exitCode, 0u);
    const auto installed = Snapshot(installDir, registryKey, code);

    SetEnvironmentVariableW(kKillSwitch, Utf8ToWide(c.killAt).c_str());
    const HostResult killed = Uninstall(code);
    SetEnvironmentVariableW(kKillSwitch, nullptr);
    ASSERT_EQ(killed.exitCode, kKilled) << killed.out;
    const HostResult recovered = Recover(nullptr);
    EXPECT_EQ(recovered.exitCode, 0u) << recovered.out;
    EXPECT_EQ(Snapshot(installDir, registryKey, code), c.completed ? uninstalled : installed) << recovered.out;

    // Looking the same is not enough for a product that was brought back: a second uninstall must
    // also work and end where the reference did.
    if (!c.completed) {
        const HostResult again = Uninstall(code);
        EXPECT_EQ(again.exitCode, 0u) << again.out;
        EXPECT_EQ(Snapshot(installDir, registryKey, code), uninstalled);
    }
}

// The uninstall has eight steps like the install, so "perform:8" falls after the last one and
// still before the commit point.
INSTANTIATE_TEST_SUITE_P(Points, UninstallKillTest, testing::Values(
    UninstallKillCase{"AfterTheFirstPerform", "perform:1", false},
    UninstallKillCase{"AfterTheFourthPerform", "perform:4", false},
    UninstallKillCase{"AfterTheLastPerform", "perform:8", false},
    UninstallKillCase{"AfterTheFirstCommit", "commit:1", true}),
    [](const testing::TestParamInfo<UninstallKillCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Version 2 of the small install: a folder and a file of its own, a file
// where version 1 had one, registry values of its own and over version 1's.
constexpr char kVersion2Schema[] = R"sql(
CREATE TABLE CreateDirectory (sequenceNum INTEGER, path TEXT);
CREATE TABLE InstallFile (sequenceNum INTEGER, source TEXT, target TEXT, mode INTEGER);
CREATE TABLE RegistryWrite (sequenceNum INTEGER, root TEXT, key TEXT, name TEXT, type TEXT, value TEXT);
INSERT INTO CommandLib VALUES ('CreateDirectory', 'TEVStdCommands', 1);
INSERT INTO CommandLib VALUES ('InstallFile', 'TEVStdCommands', 2);
INSERT INTO CommandLib VALUES ('RegistryWrite', 'TEVStdCommands', 6);
INSERT INTO ExecuteSeq VALUES (1, 'CreateDirectory', 0);
INSERT INTO CreateDirectory VALUES (1, '[INSTALLDIR]\v2\bin');
INSERT INTO ExecuteSeq VALUES (2, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (2, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\v2\bin\app.txt', 0);
INSERT INTO ExecuteSeq VALUES (3, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (3, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\existing.txt', 0);
INSERT INTO ExecuteSeq VALUES (4, 'RegistryWrite', 0);
INSERT INTO RegistryWrite VALUES (4, 'HKCU', '[REGKEY]', 'Version', 'REG_SZ', '2');
INSERT INTO ExecuteSeq VALUES (5, 'RegistryWrite', 0);
INSERT INTO RegistryWrite VALUES (5, 'HKCU', '[REGKEY]\Sub\Deeper', 'Fresh', 'REG_DWORD', '8');
)sql";

// A sixth step of version 2 that fails, so that the engine rolls back
// version 2's five and version 1's uninstall.
constexpr char kVersion2FailingStep[] = R"sql(
INSERT INTO ExecuteSeq VALUES (6, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (6, '[INSTALLDIR]\no such file', '[INSTALLDIR]\never.txt', 0);
)sql";

// Version 1's uninstall runs eight steps (what was there before version 1,
// existing.txt and the values Old and Count, it leaves), version 2's
// install five after them: perform:1 to perform:8 fall in the uninstall,
// perform:9 to perform:13 in the install.
struct UpgradeKillCase {
    const char* name;
    // The count runs on through both parts of the upgrade: "perform:12" is the fourth step of
    // version 2, as 12 - 8 = 4.
    const char* killAt;
    bool failing;              // version 2 with the step that fails
    bool completed;            // the kill came after the commit point
    const char* recoveryKill;  // in a first recovery, killed there too
};

std::ostream& operator<<(std::ostream& out, const UpgradeKillCase& c)
{
    return out << c.name;
}

// Version 1 installed, then upgraded to version 2 and killed: after
// recovery the machine holds version 1, whole and removable, or version 2
// as a completed upgrade leaves it.
class UpgradeKillTest : public KillFixture, public testing::WithParamInterface<UpgradeKillCase> {
protected:
    // Adds the old version's database to the snapshot of the new one, under a name without the
    // code so that reference and target compare equal. With version 1 in place the new database is
    // absent and the old one present.
    std::map<std::string, std::string> UpgradeSnapshot(const std::wstring& dir, const std::wstring& key,
                                                        const std::wstring& oldCode, const std::wstring& newCode)
    {
        std::map<std::string, std::string> state = Snapshot(dir, key, newCode);
        state["version 1 uninstall database"] = FileExists(UninstallDatabase(oldCode)) ? "present" : "absent";
        return state;
    }

    // Both versions get the same folder and key; `oldCode` after --upgrade names the product to be
    // removed in the same operation.
    HostResult Upgrade(const std::wstring& payload, const std::wstring& dir, const std::wstring& key,
                       const std::wstring& oldCode)
    {
        return Run({L"install", payload, L"INSTALLDIR=" + dir, L"REGKEY=" + key, L"--upgrade", oldCode, L"--log",
                    LogPath()});
    }

    HostResult Uninstall(const std::wstring& payloadCode)
    {
        return Run({L"uninstall", L"--code", payloadCode, L"--log", LogPath()});
    }

    // Version 1 installed in `dir` under `oldCode`, on the machine the
    // install finds.
    void InstallVersion1(const std::wstring& dir, const std::wstring& key, const std::wstring& oldCode)
    {
        // Also has the traces removed at the end of the test, so callers need to do this only for
        // the code of version 2.
        RemoveTraces(oldCode);
        MakeMachineBefore(dir, key);
        const HostResult installed = Install(MakePayload(kSchema, L"payload-" + oldCode, oldCode), dir, key);
        ASSERT_EQ(installed.exitCode, 0u) << installed.out;
    }
};

// Kills an upgrade that spans version 1's uninstall and version 2's install. Both count as one
// operation, so a kill at any point before the commit must bring version 1 back, even when its
// uninstall had already run through.
TEST_P(UpgradeKillTest, RecoveryLeavesVersion1WholeOrTheCompletedUpgrade)
{
    const UpgradeKillCase& c = GetParam();
    const std::string version2 = std::string(kVersion2Schema) + (c.failing ? kVersion2FailingStep : "");
    const std::wstring referenceKey = registryKey + L"-REF";

    // The end state to expect, from the same steps under other codes, folder
    // and key: a completed upgrade, or version 1 installed and then
    // uninstalled.
    std::map<std::string, std::string> expected;
    // Filled only for a kill before the commit point, where the test goes on to uninstall the
    // version 1 that was brought back.
    std::map<std::string, std::string> version1Removed;
    {
        const std::wstring oldCode = code + L"-REF1";
        const std::wstring newCode = code + L"-REF2";
        RemoveTraces(newCode);
        const std::wstring dir = folder / L"reference";
        // An ASSERT inside the helper ends only the helper; this macro ends the test too, before
        // it compares against a reference that was not set up.
        ASSERT_NO_FATAL_FAILURE(InstallVersion1(dir, referenceKey, oldCode));
        if (c.completed) {
            const HostResult upgraded = Upgrade(MakePayload(version2, L"reference-v2", newCode), dir, referenceKey,
                                                oldCode);
            ASSERT_EQ(upgraded.exitCode, 0u) << upgraded.out;
            expected = UpgradeSnapshot(dir, referenceKey, oldCode, newCode);
        } else {
            const HostResult uninstalled = Uninstall(oldCode);
            ASSERT_EQ(uninstalled.exitCode, 0u) << uninstalled.out;
            // `newCode` was never installed here, so its database counts as absent, just as that
            // of version 2 must be after a rollback on the target.
            version1Removed = UpgradeSnapshot(dir, referenceKey, oldCode, newCode);
        }
        RegDeleteTreeW(HKEY_CURRENT_USER, referenceKey.c_str());
    }

    const std::wstring oldCode = code + L"-V1";
    const std::wstring installDir = folder / L"target";
    ASSERT_NO_FATAL_FAILURE(InstallVersion1(installDir, registryKey, oldCode));
    // Version 1 is installed and the upgrade not yet begun: the state to return to.
    if (!c.completed)
        expected = UpgradeSnapshot(installDir, registryKey, oldCode, code);
    // Version 2 takes the test's own code, which the fixture cleans up; version 1 uses the "-V1"
    // one, which InstallVersion1 registers for removal.
    const std::wstring payload = MakePayload(version2, L"payload-v2", code);

    SetEnvironmentVariableW(kKillSwitch, Utf8ToWide(c.killAt).c_str());
    const HostResult killed = Upgrade(payload, installDir, registryKey, oldCode);
    SetEnvironmentVariableW(kKillSwitch, nullptr);
    ASSERT_EQ(killed.exitCode, kKilled) << "the kill point was reached\n" << killed.out;

    if (c.recoveryKill != nullptr) {
        const HostResult first = Recover(c.recoveryKill);
        // Another test's operation may have recovered it first.
        EXPECT_TRUE(first.exitCode == kKilled || first.exitCode == 0) << first.out;
    }
    const HostResult recovered = Recover(nullptr);
    EXPECT_EQ(recovered.exitCode, 0u) << recovered.out;
    EXPECT_EQ(UpgradeSnapshot(installDir, registryKey, oldCode, code), expected) << recovered.out;

    // Proves that the restored version 1 can still be uninstalled, which needs its database and
    // files in working order and not merely present.
    if (!c.completed) {
        const HostResult removed = Uninstall(oldCode);
        EXPECT_EQ(removed.exitCode, 0u) << removed.out;
        EXPECT_EQ(UpgradeSnapshot(installDir, registryKey, oldCode, code), version1Removed);
    }
}

// Counts go up to 13, eight uninstall steps and five install steps. Rollback runs backwards:
// "rollback:5" has undone version 2's five steps, "rollback:6" is the first undone step of version
// 1's uninstall, and "rollback:13" the last.
INSTANTIATE_TEST_SUITE_P(Points, UpgradeKillTest, testing::Values(
    UpgradeKillCase{"DuringExtraction", "extract:1", false, false, nullptr},
    UpgradeKillCase{"AfterTheFirstUninstallStep", "perform:1", false, false, nullptr},
    UpgradeKillCase{"AfterTheFifthUninstallStep", "perform:5", false, false, nullptr},
    UpgradeKillCase{"AfterTheLastUninstallStep", "perform:8", false, false, nullptr},
    UpgradeKillCase{"AfterTheFirstInstallStep", "perform:9", false, false, nullptr},
    UpgradeKillCase{"AfterTheLastInstallStep", "perform:13", false, false, nullptr},
    UpgradeKillCase{"InsideTheUninstallDatabaseTransaction", "uninstall-rows:3", false, false, nullptr},
    UpgradeKillCase{"DuringTheUninstallDatabaseWrite", "uninstall-db:1", false, false, nullptr},
    UpgradeKillCase{"AfterTheFirstCommit", "commit:1", false, true, nullptr},
    UpgradeKillCase{"AfterTheTenthCommit", "commit:10", false, true, nullptr},
    UpgradeKillCase{"AfterTheLastCommit", "commit:13", false, true, nullptr},
    UpgradeKillCase{"AfterTheFirstRollback", "rollback:1", true, false, nullptr},
    UpgradeKillCase{"AfterTheLastInstallRollback", "rollback:5", true, false, nullptr},
    UpgradeKillCase{"AfterTheFirstUninstallRollback", "rollback:6", true, false, nullptr},
    UpgradeKillCase{"AfterTheLastRollback", "rollback:13", true, false, nullptr},
    UpgradeKillCase{"DuringRecoveryOfARollback", "perform:12", false, false, "recovery:3"},
    UpgradeKillCase{"DuringRecoveryOfACompletion", "commit:3", false, true, "recovery:1"}),
    [](const testing::TestParamInfo<UpgradeKillCase>& info) { return std::string(info.param.name); });

} // namespace
