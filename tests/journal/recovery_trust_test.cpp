// What a recovery refuses to act on: journals that name what their own
// operation cannot have done, journals too large or damaged to be read
// whole, and the escapes that keep every field as it was written.

#include "common/strings.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "tev/api.h"
#include "tev/change_journal.h"

#include "support/folder_link.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"
#include "support/test_names.h"
#include "spared_backups.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

// The engine's export, linked in here from its static core.
extern "C" TEV_API int32_t TEVJournalRecordChange(const TEVJournalChange* change);

namespace {

using journal::Entry;

// Checks what a recovery must refuse, and that it still undoes what an operation really did. The
// escape tests pass fields through EncodeEntry and DecodeEntry. The fixture lays out an install
// folder and a victim folder, writes a journal whose scope is the install folder, runs
// RecoverJournalFile and then compares the files' bytes. The last tests start from the writing
// side: Journal and TEVJournalRecordChange have to turn down an entry that a later recovery would
// not accept.
std::string ReadBytes(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Looks for a part of a text, so that the tests depend on the words that matter and not on whole
// messages. An empty list gives false, so expecting a match also demands that a failure was
// reported.
bool Contains(const std::vector<std::wstring>& texts, const std::wstring& part)
{
    for (const std::wstring& text : texts)
        if (text.find(part) != std::wstring::npos)
            return true;
    return false;
}

// Serves as the message of a failed expectation, so that a mismatch shows what the recovery did
// report.
std::wstring Shown(const std::vector<std::wstring>& texts)
{
    std::wstring all;
    for (const std::wstring& text : texts)
        all += text + L"\n";
    return all;
}

TEST(JournalEscapes, EveryUnitComesBackAsItWasWrittenOnALineOfItsOwn)
{
    std::vector<std::wstring> fields;
    // Thirty-two fields, one for each character from NUL to 0x1F, with a letter on both sides so
    // that trimming at either end would show. They are joined as strings because a NUL inside a
    // literal would cut it off.
    for (wchar_t c = 0; c < 0x20; ++c)
        fields.push_back(std::wstring(L"a") + c + L"b");
    fields.push_back(L"del\x007f");
    fields.push_back(L"\\x41 \\u0041 \\");  // escapes' look-alikes stay text
    // Surrogates: a lone high one, a lone low one, the two the wrong way
    // round, one cut off at the end, and a proper pair.
    fields.push_back(std::wstring(L"h") + wchar_t(0xD800) + L"x");
    // A lone surrogate has no valid UTF-8 form, and a plain conversion would lose it, so it
    // depends on an escape to come back.
    fields.push_back(std::wstring(L"l") + wchar_t(0xDFFF));
    fields.push_back(std::wstring(1, wchar_t(0xDC00)) + wchar_t(0xD800));
    fields.push_back(std::wstring(L"end") + wchar_t(0xDBFF));
    // D83D and DE00 together are the one character U+1F600, unlike the halves above. FFFF is no
    // character at all but has to come back as well.
    fields.push_back(std::wstring(L"pair") + wchar_t(0xD83D) + wchar_t(0xDE00) + wchar_t(0xFFFF));
    for (const std::wstring& field : fields) {
        const std::string line = journal::EncodeEntry({journal::kValue, {field}});
        ASSERT_EQ(line.back(), '\n');
        // Stops one short of the end, which leaves out the closing line feed.
        for (size_t at = 0; at + 1 < line.size(); ++at) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would fail the test against 0x20, although they are ordinary UTF-8. The tab is let
            // through because it separates the fields.
            const auto byte = static_cast<unsigned char>(line[at]);
            EXPECT_TRUE(byte == '\t' || (byte >= 0x20 && byte != 0x7F)) << "byte " << at << " of " << line;
        }
        Entry decoded;
        ASSERT_TRUE(journal::DecodeEntry(line.substr(0, line.size() - 1), decoded)) << line;
        EXPECT_EQ(decoded.fields, std::vector<std::wstring>{field}) << line;
    }
}

TEST(JournalEscapes, WhatNoWriterMakesIsDamage)
{
    Entry ignored;
    for (const char* damaged : {"file\tC:\\a\\x4", "file\tC:\\a\\x41", "file\tC:\\a\\u0041", "file\tC:\\a\\uD80",
                                "file\tC:\\a\r", "file\tC:\\a\x01", "file\tC:\\\xC3", "file\tC:\\\xC0\xAF",
                                "file\tC:\\\xED\xA0\x80", "file\tC:\\\xF5\x80\x80\x80"})
        EXPECT_FALSE(journal::DecodeEntry(damaged, ignored)) << damaged;
    // The format before escaped only backslash, tab and line feed.
    Entry old;
    // The last argument asks for the older format, in which a raw carriage return and a raw 0x01
    // are data. Fields are counted after the kind, so 0 is the root, 1 the key and 2 the value's
    // name.
    ASSERT_TRUE(journal::DecodeEntry("value\t2147483649\tKey\tna\rme\x01", old, true));
    EXPECT_EQ(old.fields[2], L"na\rme\x01");
}

// An install folder, a victim's folder outside it, and a journal folder,
// all the test's own.
class PlantedJournalTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(std::filesystem::path(install));
        // This also makes the victim folder itself, so its own file can be written next.
        std::filesystem::create_directories(std::filesystem::path(victim + L"\\tree2\\deeper"));
        WriteTextFile(victimFile, "the victim's bytes");
        WriteTextFile(victim + L"\\tree2\\deeper\\kept.txt", "kept");
        WriteTextFile(install + L"\\app.txt", "installed");
        std::filesystem::create_directories(std::filesystem::path(backups));
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The backup folder is not part of the test's temporary folder, so it has to be removed
        // separately.
        std::filesystem::remove_all(std::filesystem::path(backups), ignored);
    }

    // A journal of the current format, or of the old one without a scope.
    bool Recover(const std::vector<Entry>& entries, bool scoped = true)
    {
        // Failures name entries by their place in the journal. With a scope, begin is entry 1 and
        // scope entry 2, so the first entry passed in is number 3; in the old format it is number
        // 2.
        std::string text = scoped ? journal::EncodeEntry({journal::kBegin, {L"install of TEST", journal::kFormat}})
                                        + journal::EncodeEntry({journal::kScope, {install}})
                                  : journal::EncodeEntry({journal::kBegin, {L"install of TEST"}});
        for (const Entry& entry : entries)
            text += journal::EncodeEntry(entry);
        WriteTextFile(journalPath, text);
        return RecoverJournalFile(log, journalPath, outcome);
    }

    void ExpectVictimUntouched()
    {
        // ReadBytes gives an empty string for a file that is gone, so these comparisons catch a
        // deletion as well as a change. The installed app.txt is checked too, because a refused
        // move must not first have removed the file it was meant to replace.
        EXPECT_EQ(ReadBytes(victimFile), "the victim's bytes");
        EXPECT_EQ(ReadBytes(victim + L"\\tree2\\deeper\\kept.txt"), "kept");
        EXPECT_EQ(ReadBytes(install + L"\\app.txt"), "installed");
    }

    // The paths below are built from folder, victimFile from victim, and spared from backups.
    // Members are initialised in the order they stand, so that order has to stay.
    TempFolder folder;
    std::wstring install = folder / L"install";
    std::wstring victim = folder / L"victim";
    std::wstring victimFile = victim + L"\\important.txt";
    // The volume's backup folder, a subfolder of the test's own.
    std::wstring backups = L"C:\\veltoTemp\\backup\\" + TestPayloadCode("TRUST-");
    const SparedBackups spared{backups};
    std::wstring journalPath = folder / L"planted.journal";
    RecordingLog log;
    RecoveryOutcome outcome;
};

TEST_F(PlantedJournalTest, AnEntryItsOperationCannotHaveWrittenIsNamedAndNothingIsDone)
{
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::wstring named;  // in the failure
    };
    // A Windows call that takes a null-terminated path would stop at the NUL and act on
    // important.txt, while the whole string names something else.
    const std::wstring withNul = victimFile + L'\0' + L".not this";
    // The climbing path begins with the install folder's own name, so comparing the beginnings of
    // paths would accept it. Rows with a commit point reach the other half of the recovery, where
    // backups and asset folders are deleted instead of moved back. Root 12 is no predefined key,
    // while 2147483649 is 0x80000001, HKEY_CURRENT_USER, so those rows must fail for their key or
    // data. The data "zz" is not hex.
    const std::vector<Case> cases = {
        {"relative path", {{journal::kFile, {L"victim\\important.txt"}}}, L"entry 3 (file)"},
        {"climbing out", {{journal::kFile, {install + L"\\..\\victim\\important.txt"}}}, L"not an absolute, normalised"},
        {"a NUL in the path", {{journal::kFile, {withNul}}}, L"entry 3 (file)"},
        {"a carriage return in the path", {{journal::kFile, {victimFile + L"\r"}}}, L"entry 3 (file)"},
        {"a path outside", {{journal::kFile, {victimFile}}}, L"lies outside the folders of the operation"},
        {"a folder outside", {{journal::kFolder, {victim + L"\\tree2"}}}, L"lies outside"},
        {"a backup outside the backup folder", {{journal::kMoved, {install + L"\\app.txt", victimFile}}},
         L"does not lie in a backup folder"},
        {"the backup folder itself", {{journal::kMoved, {install + L"\\app.txt", L"C:\\veltoTemp\\backup"}}},
         L"does not lie in a backup folder"},
        {"a moved entry without its backup", {{journal::kMoved, {install + L"\\app.txt"}}}, L"names no backup"},
        {"a foreign tree as backup past the commit point",
         {{journal::kMoved, {install + L"\\old", victim + L"\\tree2"}}, {journal::kCommitPoint, {}}},
         L"does not lie in a backup folder"},
        {"a foreign tree as scratch past the commit point",
         {{journal::kScratch, {victim + L"\\tree2"}}, {journal::kCommitPoint, {}}}, L"not an asset folder"},
        {"the backup folder as scratch", {{journal::kScratch, {L"C:\\veltoTemp\\backup"}}, {journal::kCommitPoint, {}}},
         L"not an asset folder"},
        {"a foreign file queued for deletion", {{journal::kDeleteAfter, {victimFile}}, {journal::kCommitPoint, {}}},
         L"not an uninstall database"},
        {"a registry root that is no predefined key", {{journal::kKeyCreated, {L"12", L"Software\\X"}}},
         L"not one of the predefined keys"},
        {"a registry key with an empty part",
         {{journal::kValue, {L"2147483649", L"Software\\\\X", L"n", L"0", L"0", L""}}}, L"is not a key path"},
        {"a registry value's damaged old state",
         {{journal::kValue, {L"2147483649", L"Software\\X", L"n", L"1", L"1", L"zz"}}}, L"is damaged"},
        {"an entry of an unknown kind", {{"remove-tree", {victim}}}, L"kind is not known"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outcome = {};
        EXPECT_FALSE(Recover(c.entries));
        EXPECT_TRUE(FileExists(journalPath)) << "kept for a later recovery";
        EXPECT_TRUE(Contains(outcome.failures, c.named)) << Shown(outcome.failures);
        // The folders are set up once for all cases, so the check runs after each one, and the
        // trace then names the case that did the damage.
        ExpectVictimUntouched();
    }
    // The old format has no scope, but climbs and backups are judged alike.
    outcome = {};
    // The backup is refused here for where it lies, as there is no scope to measure it against.
    EXPECT_FALSE(Recover({{journal::kMoved, {install + L"\\app.txt", victimFile}}}, false));
    EXPECT_TRUE(Contains(outcome.failures, L"entry 2 (moved)")) << Shown(outcome.failures);
    ExpectVictimUntouched();
}

TEST_F(PlantedJournalTest, APathReachedThroughALinkIsNotActedOn)
{
    // An ordinary user's own folder below the install folder, replaced by a
    // link to the victim's after the operation died.
    const std::wstring linked = install + L"\\bin";
    // By its text, install\bin\important.txt lies within the scope. Only a look at the folders on
    // the way shows that it leads to the victim's important.txt.
    FolderLink link(linked, victim);
    if (!link.Made())
        GTEST_SKIP() << "no folder link can be planted on this system";
    // The old format has no scope, so the check for links must not depend on one.
    for (const bool scoped : {true, false}) {
        SCOPED_TRACE(scoped ? "current format" : "old format");
        outcome = {};
        // The entries read as if the operation had made bin and then a file in it. Undone without
        // the check, they would delete the victim's file through the link.
        EXPECT_FALSE(Recover({{journal::kFolder, {linked}}, {journal::kFile, {linked + L"\\important.txt"}}}, scoped));
        EXPECT_TRUE(Contains(outcome.failures, L"is reached through the link '" + linked + L"'"))
            << Shown(outcome.failures);
        EXPECT_TRUE(FileExists(journalPath));
        ExpectVictimUntouched();
    }
}

TEST_F(PlantedJournalTest, WhatTheOperationDidIsStillUndoneInBothFormats)
{
    // The old format: a raw carriage return in a value name was data.
    const std::wstring key = L"Software\\TEVTests\\" + TestPayloadCode("TRUST-");
    const std::wstring original = install + L"\\app.txt", backup = backups + L"\\{backup-1}";
    for (const bool scoped : {true, false}) {
        SCOPED_TRACE(scoped ? "current format" : "old format");
        // Written anew in each round, because the recovery of the first round moves the backup
        // away.
        WriteTextFile(backup, "original bytes");
        WriteTextFile(original, "new bytes");
        HKEY opened = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened,
                                  nullptr),
                  ERROR_SUCCESS);
        const wchar_t written[] = L"new";
        RegSetValueExW(opened, L"na\rme", 0, REG_SZ, reinterpret_cast<const BYTE*>(written), sizeof written);
        RegCloseKey(opened);
        const wchar_t old[] = L"old";
        // The 1 says that the value existed before, so undoing it writes the old type and data
        // back over "new" instead of deleting the value.
        const Entry value{journal::kValue, {std::to_wstring(reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_USER)), key,
                                            L"na\rme", L"1", std::to_wstring(REG_SZ), journal::ToHex(old, sizeof old)}};
        outcome = {};
        if (scoped) {
            EXPECT_TRUE(Recover({{journal::kMoved, {original, backup}}, {journal::kFile, {original}}, value}))
                << Shown(outcome.failures);
        } else {
            // Written as the old writer wrote it: the carriage return raw.
            std::string text = journal::EncodeEntry({journal::kBegin, {L"install of TEST"}})
                + journal::EncodeEntry({journal::kMoved, {original, backup}})
                + journal::EncodeEntry({journal::kFile, {original}});
            std::string line = journal::EncodeEntry(value);
            // The encoder writes the carriage return as the four characters \x0d, which are
            // replaced by the one raw byte. If they were not there, find would give npos and
            // replace would throw, so the test cannot go on with a wrong line.
            line.replace(line.find("\\x0d"), 4, "\r");
            // Written directly, because Recover would encode the value's name in the current way.
            WriteTextFile(journalPath, text + line);
            EXPECT_TRUE(RecoverJournalFile(log, journalPath, outcome)) << Shown(outcome.failures);
        }
        EXPECT_EQ(ReadBytes(original), "original bytes");
        EXPECT_FALSE(FileExists(backup));
        EXPECT_FALSE(FileExists(journalPath));
        wchar_t data[16];
        DWORD size = sizeof data;
        EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"na\rme", RRF_RT_REG_SZ, nullptr, data, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::wstring(data), L"old");
    }
    // The recovery puts the value back but leaves the key, as no entry says that the operation
    // created it.
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

TEST_F(PlantedJournalTest, ADamagedLineBeforeTheLastKeepsTheJournalAndTouchesNothing)
{
    // The lost line is the one that says where the replaced file went.
    const std::wstring original = install + L"\\app.txt", backup = backups + L"\\{backup-2}";
    WriteTextFile(backup, "original bytes");
    std::string damaged = journal::EncodeEntry({journal::kMoved, {original, backup}});
    // The tab after the kind becomes \q, which is no known escape. The line keeps its line feed,
    // so it counts as damaged and not as the cut-off end that a dying process leaves.
    damaged.replace(damaged.find('\t'), 1, "\\q");
    WriteTextFile(journalPath, journal::EncodeEntry({journal::kBegin, {L"install of TEST", journal::kFormat}})
                                   + journal::EncodeEntry({journal::kScope, {install}}) + damaged
                                   + journal::EncodeEntry({journal::kFile, {original}}));
    EXPECT_FALSE(RecoverJournalFile(log, journalPath, outcome));
    EXPECT_TRUE(Contains(outcome.failures, L"line 3 cannot be decoded")) << Shown(outcome.failures);
    EXPECT_TRUE(FileExists(journalPath));
    // Had the damaged line been dropped and the rest replayed, the file entry would have deleted
    // app.txt, with nothing left to say that the original lies in the backup.
    EXPECT_EQ(ReadBytes(original), "installed");
    EXPECT_EQ(ReadBytes(backup), "original bytes");
}

// A file of `size` bytes whose first bytes are `start` and which holds no
// line feed after them; sparse where the file system allows.
void WriteLargeFile(const std::wstring& path, const std::string& start, long long size, const std::string& end)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    DWORD ignored = 0;
    // The answer is ignored because a refusal changes nothing in the content: the file then just
    // takes up its full size on disk.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    ASSERT_TRUE(WriteFile(file, start.data(), static_cast<DWORD>(start.size()), &written, nullptr));
    LARGE_INTEGER at;
    // The end is placed so that the file has exactly `size` bytes: with a size of 1000 and an end
    // of one byte, it is written at 999. The gap before it reads as zeros, which holds no line
    // feed.
    at.QuadPart = size - static_cast<long long>(end.size());
    ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(WriteFile(file, end.data(), static_cast<DWORD>(end.size()), &written, nullptr));
    CloseHandle(file);
}

TEST_F(PlantedJournalTest, AJournalTooLargeOrALineTooLongIsReportedUnreadableAndKept)
{
    const std::string begin = journal::EncodeEntry({journal::kBegin, {L"install of TEST", journal::kFormat}});
    struct Case {
        const char* name;
        long long size;
        const wchar_t* named;
    };
    for (const Case& c : {Case{"a journal beyond the bound", static_cast<long long>(journal::kMaxJournalBytes) + 4096,
                               L"more than a journal may"},
                          Case{"a line beyond the bound", static_cast<long long>(journal::kMaxLineBytes) + 4096,
                               L"its line 2 is longer than"}}) {
        SCOPED_TRACE(c.name);
        // An ASSERT inside the helper returns from the helper alone. This wrapper ends the test as
        // well, so that no recovery runs on a half-written file.
        ASSERT_NO_FATAL_FAILURE(WriteLargeFile(journalPath, begin, c.size, "\n"));
        outcome = {};
        EXPECT_FALSE(RecoverJournalFile(log, journalPath, outcome));
        EXPECT_TRUE(Contains(outcome.failures, L"cannot read the journal")) << Shown(outcome.failures);
        EXPECT_TRUE(Contains(outcome.failures, c.named)) << Shown(outcome.failures);
        EXPECT_TRUE(FileExists(journalPath));
        std::vector<Entry> entries;
        std::wstring problem;
        EXPECT_FALSE(journal::ReadJournal(journalPath, entries, &problem));
        // The begin line could have been decoded, but a journal that cannot be read whole gives no
        // entries at all.
        EXPECT_TRUE(entries.empty());
    }
}

TEST(JournalWriter, RefusesAnEntryThatAReaderWouldRefuse)
{
    TempFolder folder;
    journal::Journal written;
    ASSERT_EQ(written.Create(folder.Path(), L"install of TEST"), 0u);
    // Two of these together pass the bound whether it is even or odd: a bound of 10 gives 6 + 6 =
    // 12, and one of 9 gives 5 + 5 = 10. The other fields come on top.
    const std::wstring longData(journal::kMaxLineBytes / 2 + 1, L'a');
    EXPECT_EQ(written.Append({journal::kValue, {L"2147483649", L"Software\\X", L"n", L"1", L"3", longData + longData}}),
              DWORD(ERROR_FILE_TOO_LARGE));
    // A path outside every scope so far comes with the folder that holds it.
    EXPECT_EQ(written.Append({journal::kFile, {folder / L"a.txt"}}), 0u);
    // The append before has already entered this folder as a scope. Naming it again succeeds but
    // adds no second entry.
    EXPECT_EQ(written.Append({journal::kScope, {folder.Path()}}), 0u);
    const std::wstring path = written.Path();
    written.Close();
    std::vector<Entry> entries;
    std::wstring problem;
    ASSERT_TRUE(journal::ReadJournal(path, entries, &problem));
    EXPECT_EQ(problem, L"");
    // The refused entry must have left nothing behind either, or it would be counted here.
    ASSERT_EQ(entries.size(), 3u) << "begin, one scope, the file";
    EXPECT_TRUE(journal::IsScopedJournal(entries));
    EXPECT_EQ(entries[1].kind, journal::kScope);
    EXPECT_EQ(entries[1].fields, std::vector<std::wstring>{folder.Path()});
    DeleteFileW(path.c_str());
}

TEST(JournalWriter, ARecordedChangeThatARecoveryWouldRefuseIsRefusedBeforeItIsMade)
{
    TempFolder folder;
    journal::Journal written;
    ASSERT_EQ(written.Create(folder.Path(), L"install of TEST"), 0u);
    // TEVJournalRecordChange is given the change but no journal; it writes to the one set here.
    journal::SetCurrentJournal(&written);
    const std::wstring sound = folder / L"a.txt", backup = L"C:\\veltoTemp\\backup\\{1}";
    struct Case {
        const char* name;
        int32_t kind;
        const wchar_t* path;
        const wchar_t* backup;
        uint32_t root;
        int32_t answer;
    };
    // The root is passed as 32 bits, so a 64-bit build cuts off the sign extension:
    // 0xFFFFFFFF80000001 becomes 0x80000001.
    const uint32_t user = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_USER));
    const int32_t refused = ERROR_INVALID_PARAMETER;
    // The three sound rows stand among the refused ones, which shows that the check does not turn
    // everything down and that a refusal leaves the journal usable. The test creates none of the
    // files, folders or keys it names, as a change is recorded before it is made.
    for (const Case& c : {Case{"a sound file", TEVJournalFileCreated, sound.c_str(), nullptr, 0, TEVJournalWritten},
                          Case{"a relative file", TEVJournalFileCreated, L"a.txt", nullptr, 0, refused},
                          Case{"a climbing folder", TEVJournalFolderCreated, L"C:\\a\\..\\b", nullptr, 0, refused},
                          Case{"a relative backup", TEVJournalMovedAside, sound.c_str(), L"{1}", 0, refused},
                          Case{"a sound move", TEVJournalMovedAside, sound.c_str(), backup.c_str(), 0,
                               TEVJournalWritten},
                          Case{"a key of no predefined root", TEVJournalRegistryKeyCreated, L"Software\\X", nullptr, 12,
                               refused},
                          Case{"a key with an empty part", TEVJournalRegistryKeyCreated, L"Software\\\\X", nullptr,
                               user, refused},
                          Case{"a sound key", TEVJournalRegistryKeyCreated, L"Software\\X", nullptr, user,
                               TEVJournalWritten}}) {
        SCOPED_TRACE(c.name);
        // The braces set the fields that no case fills to zero.
        TEVJournalChange change{};
        change.size = sizeof change;
        change.kind = c.kind;
        change.path = c.path;
        change.backup = c.backup;
        change.root = c.root;
        EXPECT_EQ(TEVJournalRecordChange(&change), c.answer);
    }
    // The current journal is a plain pointer to a local object, so it has to be cleared before
    // that object goes out of scope.
    journal::SetCurrentJournal(nullptr);
    const std::wstring path = written.Path();
    written.Close();
    DeleteFileW(path.c_str());
}

} // namespace
