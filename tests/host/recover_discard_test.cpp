// "tevhost recover --discard" removes every backup that no journal names, on
// every fixed drive. It runs alone: other tests' killed operations and
// planted orphans lie in the same machine-wide backup folders.

#include "common/strings.h"
#include "journal/journal.h"

#include "host_fixture.h"
#include "support/folder_link.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

class RecoverDiscardTest : public HostFixture {};

TEST_F(RecoverDiscardTest, RemovesBackupsNoJournalNamesAndNothingALinkLeadsTo)
{
    const std::wstring backup = L"C:\\veltoTemp\\backup";
    CreateDirectoryW(L"C:\\veltoTemp", nullptr);
    CreateDirectoryW(backup.c_str(), nullptr);
    const std::wstring file = backup + L"\\{A0000000-0000-0000-0000-00000000D15C}";
    const std::wstring tree = backup + L"\\{B0000000-0000-0000-0000-00000000D15C}";
    WriteTextFile(file, "an original nobody will put back");
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateDirectoryW(tree.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((tree + L"\\inner").c_str(), nullptr));
    WriteTextFile(tree + L"\\inner\\deep.txt", "deep");
    // Planted by someone else: what it leads to is not a backup.
    ASSERT_TRUE(CreateDirectoryW((folder / L"elsewhere").c_str(), nullptr));
    WriteTextFile(folder / L"elsewhere\\precious.txt", "precious");
    const FolderLink link(backup + L"\\{C0000000-0000-0000-0000-00000000D15C}", folder / L"elsewhere");

    const HostResult listed = Run({L"recover", L"--log", LogPath()});
    EXPECT_EQ(listed.exitCode, 0u) << listed.out;
    EXPECT_NE(listed.out.find(WideToUtf8(file)), std::string::npos) << listed.out;
    EXPECT_TRUE(FileExists(file));

    // The link is neither followed nor taken for a backup: it stays, named,
    // and the run that was asked to discard everything fails.
    const HostResult discarded = Run({L"recover", L"--discard", L"--log", folder / L"discard.log"});
    EXPECT_EQ(discarded.exitCode, 1603u) << discarded.out;
    EXPECT_NE(discarded.out.find("cannot discard the backup '" + WideToUtf8(backup) + "\\{C0000000"), std::string::npos)
        << discarded.out;
    EXPECT_FALSE(FileExists(file));
    EXPECT_FALSE(FileExists(tree));
    EXPECT_TRUE(FileExists(folder / L"elsewhere\\precious.txt"));

    const HostResult after = Run({L"recover", L"--log", folder / L"after.log"});
    EXPECT_EQ(after.out.find(WideToUtf8(file)), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find(WideToUtf8(tree)), std::string::npos) << after.out;
}

// A hard link planted in the backup folder shares its attributes with the
// file it names: discarding it once made that file writable. What cannot be
// discarded is a failure, not a success with a list.
TEST_F(RecoverDiscardTest, AHardLinkIsNotMadeWritableAndWhatStaysFailsTheRun)
{
    const std::wstring backup = L"C:\\veltoTemp\\backup";
    CreateDirectoryW(L"C:\\veltoTemp", nullptr);
    CreateDirectoryW(backup.c_str(), nullptr);
    const std::wstring victim = folder / L"read-only.txt";
    WriteTextFile(victim, "stays read-only");
    ASSERT_TRUE(SetFileAttributesW(victim.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::wstring planted = backup + L"\\{D0000000-0000-0000-0000-00000000D15C}";
    if (!CreateHardLinkW(planted.c_str(), victim.c_str(), nullptr))
        GTEST_SKIP() << "no hard link can be made here: " << GetLastError();

    const HostResult discarded = Run({L"recover", L"--discard", L"--log", LogPath()});
    const DWORD attributes = GetFileAttributesW(victim.c_str());
    SetFileAttributesW(planted.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(planted.c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "the linked file was made writable";
    EXPECT_EQ(discarded.exitCode, 1603u) << discarded.out;
    EXPECT_NE(discarded.out.find("cannot discard the backup '" + WideToUtf8(planted)), std::string::npos)
        << discarded.out;
    SetFileAttributesW(victim.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(RecoverDiscardTest, KeepsEveryBackupWhileAJournalThatCannotBeReadIsLeft)
{
    // The journal may be the one that names the backup.
    CreateDirectoryW(L"C:\\veltoTemp", nullptr);
    CreateDirectoryW(L"C:\\veltoTemp\\backup", nullptr);
    const std::wstring file = L"C:\\veltoTemp\\backup\\{D0000000-0000-0000-0000-00000000D15C}";
    WriteTextFile(file, "an original that only an unreadable journal may name");
    const std::wstring journals = journal::JournalFolder();
    ASSERT_FALSE(journals.empty());
    const std::wstring planted = journals + L"\\00000000000000000000-oversized.journal";
    HANDLE oversized =
        CreateFileW(planted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(oversized, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = static_cast<long long>(journal::kMaxJournalBytes) + 1;
    const bool sized = SetFilePointerEx(oversized, size, nullptr, FILE_BEGIN) && SetEndOfFile(oversized);
    CloseHandle(oversized);
    ASSERT_TRUE(sized);

    const HostResult kept = Run({L"recover", L"--discard", L"--log", LogPath()});
    EXPECT_EQ(kept.exitCode, 1603u) << kept.out;
    EXPECT_TRUE(FileExists(file));

    ASSERT_TRUE(DeleteFileW(planted.c_str()));
    const HostResult discarded = Run({L"recover", L"--discard", L"--log", folder / L"discard.log"});
    EXPECT_EQ(discarded.exitCode, 0u) << discarded.out;
    EXPECT_FALSE(FileExists(file));
}

} // namespace
