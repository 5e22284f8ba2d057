// The journal's format, and the replay of a journal left by an operation
// that died, on journals written here by hand.

#include "common/strings.h"
#include "filesystem/path.h"
#include "journal/journal.h"
#include "journal/recovery.h"

#include "journal/moved_identity.h"

#include "support/owners.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"
#include "support/test_names.h"
#include "spared_backups.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using journal::Entry;

// Checks that journal lines survive encoding and decoding, and that replaying a journal either
// undoes an operation or finishes one that had passed its commit point. The fixture's Recover
// writes a begin entry and the given entries to a file and hands it to RecoverJournalFile. Replay
// tests first lay out files and registry keys as the dead operation would have left them, then
// recover, then look at the disk, the registry, the outcome and the log. Tests that loop over
// cases reset the shared outcome before each recovery.
std::string ReadBytes(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(JournalFormat, FieldsComeBackAsTheyWereWritten)
{
    // An entry without fields and one with a single empty field must stay apart. The last row
    // holds a tab and a line feed, which the format uses as separators, a backslash before a t,
    // which must not come back as a tab, and characters outside ASCII.
    const std::vector<std::vector<std::wstring>> cases = {
        {},
        {L""},
        {L"C:\\Program Files\\Tool\\a.txt", L"C:\\veltoTemp\\backup\\{1}"},
        {L"tab\there", L"line\nbreak", L"back\\slash\\t", L"\x00e9t\x00e9 \x6587"},
    };
    for (const auto& fields : cases) {
        const std::string line = journal::EncodeEntry({journal::kMoved, fields});
        ASSERT_EQ(line.back(), '\n');
        // The first line feed found has to be the closing one, so the one inside the field
        // "line\nbreak" must have been escaped.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per entry";
        Entry decoded;
        // DecodeEntry takes a line without its line feed, so the last byte is cut off first.
        ASSERT_TRUE(journal::DecodeEntry(line.substr(0, line.size() - 1), decoded));
        EXPECT_EQ(decoded.kind, journal::kMoved);
        EXPECT_EQ(decoded.fields, fields);
    }
    // In turn: an empty line, a backslash with nothing after it, an \x escape without its digits,
    // and a line with no kind before the tab.
    Entry ignored;
    for (const char* damaged : {"", "moved\\", "moved\\x", "\tpath"})
        EXPECT_FALSE(journal::DecodeEntry(damaged, ignored)) << damaged;
}

TEST(JournalFormat, ALineCutOffOrDamagedIsDroppedAndTheOthersKept)
{
    TempFolder folder;
    const std::wstring path = folder / L"cut.journal";
    const std::string whole = journal::EncodeEntry({journal::kBegin, {L"install of X"}})
        + "file\\q\n" + journal::EncodeEntry({journal::kFile, {L"C:\\a"}});
    // The first six bytes of the last entry are "file", a tab and "C". That would decode as a file
    // entry for the path "C", so the missing line feed is what must mark it as cut off.
    WriteTextFile(path, whole + journal::EncodeEntry({journal::kFile, {L"C:\\b"}}).substr(0, 6));
    std::vector<Entry> entries;
    ASSERT_TRUE(journal::ReadJournal(path, entries));
    // What remains is the begin entry and the one for C:\a: a damaged line in the middle does not
    // end the reading of this journal.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, journal::kBegin);
    EXPECT_EQ(entries[1].fields, std::vector<std::wstring>{L"C:\\a"});
}

// A journal as an operation that died would leave it, and the machine it
// names, in a folder of the test's own.
constexpr DWORD kTheirs = 7;

class ReplayTest : public testing::Test {
protected:
    void SetUp() override
    {
        key = L"Software\\TEVTests\\" + TestPayloadCode("JOURNAL-");
        // Cleared here as well as in TearDown, so that values left under this name by a run that
        // was cut short cannot be taken for the recovery's work.
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    }
    void TearDown() override
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        std::error_code ignored;
        // The error_code overload keeps a failed delete from throwing out of the teardown.
        std::filesystem::remove_all(std::filesystem::path(backups), ignored);
    }

    // A recovery moves back only what lies in a backup folder, and publishes
    // only what lies in the uninstall folder: places of the test's own there.
    std::wstring Backup(const std::wstring& name)
    {
        // Makes the folder but not the file, so that a test can name a backup that does not exist.
        std::filesystem::create_directories(std::filesystem::path(backups));
        return backups + L"\\" + name;
    }
    std::wstring UninstallDatabase(const std::wstring& name) const
    {
        std::wstring common;
        AbsolutePathFromTokens(L"[VeltoCommon]", common);
        std::filesystem::create_directories(std::filesystem::path(common + L"\\Installers\\uninstall"));
        // The uninstall folder is shared, so the last part of the test's key goes in front of the
        // name: with a key ending in \X, code.db becomes X-code.db.
        return common + L"\\Installers\\uninstall\\" + key.substr(key.rfind(L'\\') + 1) + L"-" + name;
    }

    bool Recover(const std::vector<Entry>& entries)
    {
        // The begin entry has no format field and no scope entry follows, so these journals are in
        // the older format, which does not tie paths to the operation's folders. The answer is
        // true when the journal has been dealt with and deleted, and false when it is kept.
        std::string text = journal::EncodeEntry({journal::kBegin, {L"install of TEST"}});
        for (const Entry& entry : entries)
            text += journal::EncodeEntry(entry);
        WriteTextFile(journalPath, text);
        return RecoverJournalFile(log, journalPath, outcome);
    }

    // Registry entries name their root by the handle's value in decimal. Windows defines
    // HKEY_CURRENT_USER through a signed 32-bit number, so this is 2147483649 in a 32-bit build
    // and, sign-extended, 18446744071562067969 in a 64-bit one.
    std::wstring Root() const { return std::to_wstring(reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_USER)); }

    std::wstring Value(const wchar_t* name) const
    {
        wchar_t data[256];
        DWORD size = sizeof data;
        // A value that is no string, or is too long for the buffer, also makes the call fail and
        // so reads as absent.
        if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
            return L"<absent>";
        return data;
    }

    // Members are initialised in the order they stand here: folder has to come before journalPath,
    // and backups before spared, which are built from them.
    TempFolder folder;
    std::wstring journalPath = folder / L"op.journal";
    std::wstring key;
    std::wstring backups = L"C:\\veltoTemp\\backup\\" + TestPayloadCode("JOURNAL-");
    const SparedBackups spared{backups};
    RecordingLog log;
    RecoveryOutcome outcome;
};

TEST_F(ReplayTest, BeforeTheCommitPointTheOriginalComesBackAndWhatWasMadeGoes)
{
    const std::wstring original = folder / L"app.txt", backup = Backup(L"backup-1");
    const std::wstring made = folder / L"new", madeFile = folder / L"new\\fresh.txt";
    // The original, moved aside with its attributes; the new file in its place.
    WriteTextFile(backup, "original bytes");
    // Set after the bytes are written, since a read-only file could not be opened for writing. The
    // backup is the moved file itself, so the attribute has to come back with it.
    ASSERT_TRUE(SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_READONLY));
    WriteTextFile(original, "new bytes");
    ASSERT_TRUE(CreateDirectoryW(made.c_str(), nullptr));
    WriteTextFile(madeFile, "x");

    // The entries stand in the order of the work and have to be undone from the last to the first.
    // That way fresh.txt goes before its folder, which could not be removed while it held a file,
    // and the new app.txt goes before the original takes its name.
    ASSERT_TRUE(Recover({{journal::kMoved, {original, backup}},
                         {journal::kFile, {original}},
                         {journal::kFolder, {made}},
                         {journal::kFile, {madeFile}},
                         // Never begun: nothing was made.
                         {journal::kFile, {folder / L"never.txt"}}}))
        << log.Dump();
    EXPECT_EQ(ReadBytes(original), "original bytes");
    EXPECT_EQ(GetFileAttributesW(original.c_str()) & FILE_ATTRIBUTE_READONLY, DWORD(FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(FileExists(backup));
    EXPECT_FALSE(FileExists(made));
    EXPECT_FALSE(FileExists(journalPath));
    // One for the whole operation, although five entries follow the begin entry.
    EXPECT_EQ(outcome.rolledBack, 1);
    EXPECT_TRUE(outcome.failures.empty());
}

TEST_F(ReplayTest, AnOriginalAlreadyPutBackIsNotTakenForWhatWasMade)
{
    // The operation's own rollback had put it back when the process died.
    const std::wstring original = folder / L"app.txt";
    WriteTextFile(original, "original bytes");
    // Taken alone, the file entry says to delete app.txt. The missing backup shows that the
    // original is already back under that name, and deleting it would lose the last copy.
    ASSERT_TRUE(Recover({{journal::kMoved, {original, Backup(L"backup-gone")}}, {journal::kFile, {original}}}));
    EXPECT_EQ(ReadBytes(original), "original bytes");
}

TEST_F(ReplayTest, RegistryValuesGetTheirOldTypeAndDataOrGo)
{
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    // The sizeof below counts the closing null, as the size of a REG_SZ value should: four wide
    // characters, eight bytes.
    const wchar_t written[] = L"new";
    RegSetValueExW(opened, L"Old", 0, REG_SZ, reinterpret_cast<const BYTE*>(written), sizeof written);
    RegSetValueExW(opened, L"Added", 0, REG_SZ, reinterpret_cast<const BYTE*>(written), sizeof written);
    RegCloseKey(opened);
    const wchar_t old[] = L"old";
    // After the name come whether the value existed before, its old type and its old data in hex.
    // "Old" has a 1 and gets type and data back; "Added" has a 0, so undoing it means deleting it.
    // Sub was not created here, and an entry that finds nothing to remove must not fail the
    // recovery.
    ASSERT_TRUE(Recover({{journal::kValue, {Root(), key, L"Old", L"1", std::to_wstring(REG_SZ),
                                            journal::ToHex(old, sizeof old)}},
                         {journal::kValue, {Root(), key, L"Added", L"0", L"0", L""}},
                         {journal::kKeyCreated, {Root(), key + L"\\Sub"}}}))
        << log.Dump();
    EXPECT_EQ(Value(L"Old"), L"old");
    EXPECT_EQ(Value(L"Added"), L"<absent>");
}

TEST_F(ReplayTest, AKeyThatWasMadeGoesUnlessAnotherProgramPutSomethingInIt)
{
    // Made by the operation: Empty, Shared (another program has added a
    // subkey since) and Valued (another program has written a value).
    for (const wchar_t* made : {L"\\Empty", L"\\Shared\\Theirs", L"\\Valued"}) {
        HKEY opened = nullptr;
        // RegCreateKeyExW also makes the missing keys on the way, so \Shared\Theirs creates
        // \Shared too. The journal below names \Shared alone, which leaves Theirs as the other
        // program's.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (key + made).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &opened, nullptr),
                  ERROR_SUCCESS);
        if (std::wstring(made) == L"\\Valued")
            RegSetValueExW(opened, L"Theirs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kTheirs), sizeof kTheirs);
        RegCloseKey(opened);
    }
    ASSERT_TRUE(Recover({{journal::kKeyCreated, {Root(), key + L"\\Empty"}},
                         {journal::kKeyCreated, {Root(), key + L"\\Shared"}},
                         {journal::kKeyCreated, {Root(), key + L"\\Valued"}}}))
        << log.Dump();
    auto exists = [&](const wchar_t* subkey) {
        HKEY opened = nullptr;
        const bool found = RegOpenKeyExW(HKEY_CURRENT_USER, (key + subkey).c_str(), 0, KEY_READ, &opened) == ERROR_SUCCESS;
        if (found)
            RegCloseKey(opened);
        return found;
    };
    EXPECT_FALSE(exists(L"\\Empty"));
    EXPECT_TRUE(exists(L"\\Shared\\Theirs"));
    EXPECT_TRUE(exists(L"\\Valued"));
    // Leaving a key that holds someone else's data counts as done, not as a failure.
    EXPECT_TRUE(outcome.failures.empty());
}

TEST_F(ReplayTest, PastTheCommitPointTheBackupsGoAndTheInstallStays)
{
    struct Case {
        const char* name;
        bool commitEntry;
        bool published;  // the new uninstall database was moved into place
        bool completed;
    };
    // The publish entry stands in all three journals, so it proves nothing by itself. In the
    // second case the database lies under its final name, and that counts as the commit although
    // no commit entry was written; in the third it still has its .new name, and the install is
    // rolled back.
    for (const Case& c : {Case{"commit entry", true, true, true}, Case{"moved database", false, true, true},
                          Case{"database not yet moved", false, false, false}}) {
        SCOPED_TRACE(c.name);
        const std::wstring original = folder / L"app.txt", backup = Backup(L"backup-1");
        const std::wstring fresh = UninstallDatabase(L"code.db.new"), database = UninstallDatabase(L"code.db");
        WriteTextFile(backup, "original");
        WriteTextFile(original, "installed");
        // Both names are cleared first, because a database left from another case or run would
        // change which side of the move the recovery sees.
        DeleteFileW(fresh.c_str());
        DeleteFileW(database.c_str());
        WriteTextFile(c.published ? database : fresh, "db");
        std::vector<Entry> entries = {{journal::kMoved, {original, backup}},
                                      {journal::kFile, {original}},
                                      {journal::kFile, {fresh}},
                                      {journal::kPublish, {fresh, database}}};
        if (c.commitEntry)
            entries.push_back({journal::kCommitPoint, {}});
        outcome = {};
        ASSERT_TRUE(Recover(entries)) << log.Dump();
        EXPECT_EQ(ReadBytes(original), c.completed ? "installed" : "original");
        // The backup is gone in all three cases, but for two reasons: past the commit point it is
        // deleted, before it the file is moved back to app.txt.
        EXPECT_FALSE(FileExists(backup));
        EXPECT_FALSE(FileExists(fresh));
        EXPECT_EQ(outcome.completed, c.completed ? 1 : 0);
        DeleteFileW(database.c_str());
    }
}

// An asset folder goes whichever way the recovery goes; a cache goes only
// with a run that was not kept: half a cache would be taken for whole.
TEST_F(ReplayTest, AnAssetFolderGoesAndACacheStaysOnlyWithItsRun)
{
    struct Case {
        const char* kind;
        bool commitPoint;
        bool stays;
    };
    // Made directly below C:\veltoTemp and not in the test's temporary folder, because a recovery
    // does not accept just any folder as scratch.
    const std::wstring assets = L"C:\\veltoTemp\\" + TestPayloadCode("JOURNAL-ASSETS-");
    for (const Case& c : {Case{journal::kScratch, false, false}, Case{journal::kScratch, true, false},
                          Case{journal::kCache, false, false}, Case{journal::kCache, true, true}}) {
        SCOPED_TRACE(std::string(c.kind) + (c.commitPoint ? " past the commit point" : " before it"));
        std::filesystem::create_directories(std::filesystem::path(assets));
        WriteTextFile(assets + L"\\probe.txt", "extracted");
        std::vector<Entry> entries = {{c.kind, {assets}}};
        if (c.commitPoint)
            entries.push_back({journal::kCommitPoint, {}});
        outcome = {};
        ASSERT_TRUE(Recover(entries)) << log.Dump();
        EXPECT_EQ(FileExists(assets + L"\\probe.txt"), c.stays);
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(assets), ignored);
    }
}

TEST_F(ReplayTest, WhatNoRecoveryCanUndoIsNamedAndTheJournalStillGoes)
{
    // True although two failures are listed: a later recovery could do no more about them, so
    // keeping the journal would only repeat the report.
    ASSERT_TRUE(Recover({{journal::kUndone, {L"4", L"Probe"}}, {journal::kUnrecoverable, {L"the program C:\\setup.exe"}}}));
    ASSERT_EQ(outcome.failures.size(), 2u);
    // Failures are listed from the end of the journal: the program, entered second, comes first,
    // and step 4 comes after it.
    EXPECT_NE(outcome.failures[0].find(L"C:\\setup.exe"), std::wstring::npos);
    EXPECT_NE(outcome.failures[1].find(L"step 4 (Probe)"), std::wstring::npos);
    EXPECT_EQ(log.CountCode("DW094"), 2);
    EXPECT_FALSE(FileExists(journalPath));
}

TEST_F(ReplayTest, AStepThatCannotBeDoneKeepsTheJournalForTheNextRecovery)
{
    // Something else, which no entry names, sits in the folder that was made.
    const std::wstring original = folder / L"app.txt", backup = Backup(L"backup-1");
    WriteTextFile(backup, "original");
    ASSERT_TRUE(CreateDirectoryW(original.c_str(), nullptr));
    WriteTextFile(original + L"\\someone else's.txt", "x");
    // The folder in the way is not empty, so the original cannot get its name back. With the
    // journal and the backup both kept, a later recovery can still do it once the folder is
    // cleared.
    EXPECT_FALSE(Recover({{journal::kMoved, {original, backup}}}));
    EXPECT_TRUE(FileExists(journalPath));
    EXPECT_TRUE(FileExists(backup));
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_NE(outcome.failures[0].find(original), std::wstring::npos);
}

// A journal someone else wrote would choose what the recovery undoes: it
// is not read, and stays for someone to look at.
TEST_F(ReplayTest, AJournalOfAnotherOwnerIsReportedAndKept)
{
    const std::wstring original = folder / L"app.txt", backup = folder / L"backup-1";
    WriteTextFile(backup, "someone else's bytes");
    // Written here and not through Recover, because the owner has to change between the writing
    // and the recovery.
    WriteTextFile(journalPath, journal::EncodeEntry({journal::kBegin, {L"install of TEST"}})
                                   + journal::EncodeEntry({journal::kMoved, {original, backup}}));
    // Giving a file to another owner takes a privilege that the account running the tests may
    // lack, so the test is skipped then and not failed.
    if (!GiveToAnotherOwner(journalPath))
        GTEST_SKIP() << "no other owner can be given to a file here";
    EXPECT_FALSE(RecoverJournalFile(log, journalPath, outcome));
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_NE(outcome.failures[0].find(L"cannot read the journal '" + journalPath + L"'"), std::wstring::npos);
    EXPECT_EQ(log.CountCode("DW094"), 1) << log.Dump();
    EXPECT_TRUE(FileExists(journalPath));
    EXPECT_FALSE(FileExists(original));
    EXPECT_TRUE(FileExists(backup));
}

// A "moved" entry names what was moved; an old one of two fields is put
// back as before.
TEST_F(ReplayTest, ABackupIsPutBackOnlyWhenItIsWhatWasMoved)
{
    struct Case {
        const char* name;
        bool recorded;
        std::string changedTo;  // empty: left alone
        bool putBack;
    };
    // With a recorded identity, a changed backup is refused. Without one the recovery has nothing
    // to compare with, so the same change goes unnoticed and the file is moved back.
    for (const Case& c : {Case{"recorded, unchanged", true, "", true},
                          Case{"recorded, changed", true, "other bytes", false},
                          Case{"not recorded, changed", false, "other bytes", true}}) {
        SCOPED_TRACE(c.name);
        const std::wstring original = folder / L"app.txt", backup = Backup(L"backup-1");
        // The first case leaves app.txt in place, and the next one needs that name free.
        DeleteFileW(original.c_str());
        WriteTextFile(backup, "original");
        std::vector<std::wstring> fields = {original, backup};
        if (c.recorded) {
            MovedIdentity identity;
            // Read while the backup still holds "original". After the change below it would record
            // the changed file, and the second case would look unchanged.
            ASSERT_TRUE(ReadMovedIdentity(backup, true, identity));
            const std::vector<std::wstring> more = MovedIdentityFields(identity);
            fields.insert(fields.end(), more.begin(), more.end());
        }
        if (!c.changedTo.empty())
            WriteTextFile(backup, c.changedTo);
        outcome = {};
        EXPECT_EQ(Recover({{journal::kMoved, fields}}), c.putBack) << log.Dump();
        EXPECT_EQ(FileExists(original), c.putBack);
        EXPECT_EQ(FileExists(backup), !c.putBack);
        if (!c.putBack) {
            ASSERT_EQ(outcome.failures.size(), 1u);
            EXPECT_NE(outcome.failures[0].find(L"'" + original + L"' back from '" + backup + L"'"),
                      std::wstring::npos);
        }
        // A refused backup stays where it is, so the test removes it.
        DeleteFileW(backup.c_str());
    }
}

} // namespace
