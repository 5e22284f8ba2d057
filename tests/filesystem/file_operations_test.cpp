/*
 * Drives the file and folder helpers and the backup clean-up against real folders made for one
 * test at a time, and judges them by what is left on disk, by return values and by the last error
 * code. Folder walks are checked through a recorder that stores the callbacks and can answer them,
 * so a test both sees and steers the walk. The clean-up tests run on a drive letter mapped to a
 * test folder, because that code works at volume roots. There the snapshot has to be taken before
 * the backups that count as the operation's own are written. Where the system or Wine lacks a
 * feature, such as folder links or mounted volumes, the test skips itself.
 */
#include "filesystem/file_operations.h"

#include "common/strings.h"
#include "filesystem/permissions.h"
#include "support/folder_link.h"
#include "support/temp_folder.h"
#include "support/spare_journalled_backups.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// A path whose attributes cannot be read answers false. INVALID_FILE_ATTRIBUTES has all bits set,
// so without the first comparison a missing file would pass the bit test and count as read-only.
bool IsReadOnly(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// CreateDirectoryW makes one level at a time, so a parent has to stand before its children in the
// list. A failed assertion ends this helper but not the test that called it.
void MakeFolders(const TempFolder& folder, const std::vector<std::wstring>& relatives)
{
    for (const std::wstring& relative : relatives)
        ASSERT_TRUE(CreateDirectoryW((folder / relative).c_str(), nullptr)) << "cannot create " << folder.Utf8(relative);
}

// The text is written first, since a file that is already read-only refuses to be opened for
// writing.
void MakeReadOnlyFile(const std::wstring& path)
{
    WriteTextFile(path, "read-only");
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
}

TEST(Exists, AnswersForFilesAndFolders)
{
    TempFolder folder;
    WriteTextFile(folder / L"file.txt", "x");
    EXPECT_TRUE(Exists(FileSystemPath(folder / L"file.txt")));
    EXPECT_TRUE(Exists(FileSystemPath(folder.Path())));
    EXPECT_FALSE(Exists(FileSystemPath(folder / L"missing")));
}

struct BelowCase {
    const char* name;
    std::wstring path;
    std::wstring owner;
    bool below;
};

// GoogleTest finds this overload by the type of the parameter and prints the case name in its
// messages instead of the raw bytes of the struct. The other PrintTo functions here serve the same
// end.
void PrintTo(const BelowCase& c, std::ostream* out)
{
    *out << c.name;
}

class LiesStrictlyBelowTest : public testing::TestWithParam<BelowCase> {};

TEST_P(LiesStrictlyBelowTest, OnlyWhatRemainsBelowAfterResolvingTheName)
{
    EXPECT_EQ(LiesStrictlyBelow(FileSystemPath(GetParam().path), FileSystemPath(GetParam().owner)), GetParam().below);
}

// The path comes first, then the owner it is measured against. "C:\veltoTemp\..\..\Victim"
// resolves to C:\Victim, as a climb above the root stays at the root. "C:\veltoTempOther\x" shares
// its first 12 characters with the owner, so a bare comparison of beginnings would wrongly accept
// it. The case names become part of the test names and so have to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, LiesStrictlyBelowTest, testing::Values(
    BelowCase{"Child", L"C:\\veltoTemp\\code", L"C:\\veltoTemp", true},
    BelowCase{"OtherLetterCaseAndTrailingSeparator", L"c:\\VELTOTEMP\\code\\", L"C:\\veltoTemp\\", true},
    BelowCase{"BelowARoot", L"C:\\veltoTemp", L"C:\\", true},
    BelowCase{"TheOwnerItself", L"C:\\veltoTemp\\", L"C:\\veltoTemp", false},
    BelowCase{"ClimbsToTheOwner", L"C:\\veltoTemp\\code\\..", L"C:\\veltoTemp", false},
    BelowCase{"ClimbsOut", L"C:\\veltoTemp\\..\\..\\Victim", L"C:\\veltoTemp", false},
    BelowCase{"SameBeginning", L"C:\\veltoTempOther\\x", L"C:\\veltoTemp", false},
    BelowCase{"Elsewhere", L"D:\\veltoTemp\\code", L"C:\\veltoTemp", false},
    BelowCase{"EmptyOwner", L"C:\\veltoTemp\\code", L"", false}),
    [](const testing::TestParamInfo<BelowCase>& info) { return std::string(info.param.name); });

TEST(FindLinkOnTheWay, NamesTheFirstLinkFromTheTopDown)
{
    TempFolder folder;
    MakeFolders(folder, {L"elsewhere", L"elsewhere\\b", L"top"});
    const FolderLink link(folder / L"top\\a", folder / L"elsewhere");
    if (!link.Made())
        GTEST_SKIP() << "no symbolic link to a folder can be made here";
    const FileSystemPath top(folder / L"top");

    // The answer is the path of the link itself, not of its target. The last part, c, exists
    // nowhere, so the tail of the path need not exist for the link to be found.
    EXPECT_EQ(FindLinkOnTheWay(top, FileSystemPath(folder / L"top\\a\\b\\c")), folder / L"top\\a");
    EXPECT_EQ(FindLinkOnTheWay(top, FileSystemPath(folder / L"top\\a")), folder / L"top\\a");
    // Not below the top: checked from the volume root, which finds it too.
    EXPECT_EQ(FindLinkOnTheWay(FileSystemPath(folder / L"other"), FileSystemPath(folder / L"top\\a\\b")),
              folder / L"top\\a");
    // A link at the top itself counts.
    EXPECT_EQ(FindLinkOnTheWay(FileSystemPath(folder / L"top\\a"), FileSystemPath(folder / L"top\\a\\b")),
              folder / L"top\\a");
    // An empty answer means that no link was met; a missing folder on the way is no error.
    EXPECT_EQ(FindLinkOnTheWay(top, FileSystemPath(folder / L"top\\missing\\deeper")), L"");
    EXPECT_EQ(FindLinkOnTheWay(top, top), L"");
    // The folder b is reached here by its real name. That a link elsewhere also leads to it does
    // not matter, for what counts is the way the path takes.
    EXPECT_EQ(FindLinkOnTheWay(FileSystemPath(folder / L"elsewhere"), FileSystemPath(folder / L"elsewhere\\b")), L"");
}

// The unique name of the volume `mountPoint` (with its trailing separator) is.
std::wstring VolumeNameAt(const std::wstring& mountPoint)
{
    wchar_t name[64] = {};
    return GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), name, 64) ? name : L"";
}

// A junction at the empty folder `at` whose target is `target` in the
// system's own form ("\??\..." with a trailing separator), as any user who
// may write the folder can make one.
bool MakeJunction(const std::wstring& at, const std::wstring& target)
{
    // Backup semantics are what lets CreateFileW open a folder at all. The reparse flag opens the
    // folder itself rather than following a link that may already be there, and write access is
    // needed to set the reparse data.
    const HANDLE folder = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    // The mount-point layout: tag, data length, reserved; then the offsets and
    // lengths of the target and the shown name, and both, each terminated.
    const size_t targetBytes = target.size() * sizeof(wchar_t);
    // The 16 fixed bytes are followed by the target, its terminator, an empty shown name and its
    // terminator. The zero fill supplies both terminators and the fields not written below. A
    // target of 10 characters takes 20 bytes, which makes a buffer of 40.
    std::vector<uint8_t> buffer(16 + targetBytes + 2 * sizeof(wchar_t), 0);
    // Stores the low byte first, as the structure expects. Values above 65535 do not fit and would
    // lose their upper bits.
    const auto put16 = [&](size_t at16, size_t value) {
        buffer[at16] = static_cast<uint8_t>(value);
        buffer[at16 + 1] = static_cast<uint8_t>(value >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, sizeof tag);
    // The data length leaves out the first 8 bytes, which are the tag, this length and the
    // reserved field: 32 for a buffer of 40.
    put16(4, buffer.size() - 8);
    // The target's offset at byte 8 stays 0, and its length does not count the terminator. The
    // shown name starts behind that terminator, at 22 for a target of 20 bytes, and its length at
    // byte 14 stays 0.
    put16(10, targetBytes);
    put16(12, targetBytes + sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, target.data(), targetBytes);
    DWORD returned = 0;
    const bool made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &returned, nullptr);
    CloseHandle(folder);
    return made;
}

// Only an administrator mounts a volume, and the folder shows all of it from
// its root: the engine's folders may lie there.
TEST(FindLinkOnTheWay, PassesAFolderWhereAnotherVolumeIsMounted)
{
    TempFolder folder;
    MakeFolders(folder, {L"top", L"top\\mounted"});
    const std::wstring own = VolumeNameAt(L"C:\\");
    std::wstring other;
    wchar_t name[64] = {};
    const HANDLE volumes = FindFirstVolumeW(name, 64);
    if (volumes != INVALID_HANDLE_VALUE) {
        do {
            if (own != name && GetDriveTypeW(name) == DRIVE_FIXED)
                other = name;
        } while (other.empty() && FindNextVolumeW(volumes, name, 64));
        FindVolumeClose(volumes);
    }
    // SetVolumeMountPointW and DeleteVolumeMountPointW both require the trailing separator.
    const std::wstring mountPoint = folder / L"top\\mounted\\";
    if (other.empty() || !SetVolumeMountPointW(mountPoint.c_str(), other.c_str()))
        GTEST_SKIP() << "no volume can be mounted in a folder here (Wine has no folder mount points)";
    // Unmounted before any check can end the test: the folder's removal
    // would empty the volume.
    const FileSystemPath top(folder / L"top");
    const std::wstring below = FindLinkOnTheWay(top, FileSystemPath(folder / L"top\\mounted\\Installers\\x"));
    const std::wstring from = FindLinkOnTheWay(FileSystemPath(folder / L"top\\mounted"),
                                               FileSystemPath(folder / L"top\\mounted\\x"));
    ASSERT_TRUE(DeleteVolumeMountPointW(mountPoint.c_str())) << GetLastError();
    EXPECT_EQ(below, L"");
    EXPECT_EQ(from, L"");
}

// Aimed at its own volume's root, a junction would show the whole volume
// again below a folder anyone may write, as any other junction does.
TEST(FindLinkOnTheWay, NamesAJunctionToTheRootOfItsOwnVolume)
{
    TempFolder folder;
    MakeFolders(folder, {L"top", L"top\\again"});
    const std::wstring own = VolumeNameAt(L"C:\\");
    ASSERT_EQ(own.rfind(L"\\\\?\\", 0), 0u) << WideToUtf8(own);
    if (!MakeJunction(folder / L"top\\again", L"\\??\\" + own.substr(4)))
        GTEST_SKIP() << "no junction can be made here (Wine cannot set a reparse point)";
    const std::wstring found = FindLinkOnTheWay(FileSystemPath(folder / L"top"),
                                                FileSystemPath(folder / L"top\\again\\Windows"));
    // RemoveDirectoryW on a junction deletes the junction and leaves what it points to alone. It
    // goes before the result is checked, so that nothing walks through it into the whole volume
    // when the test folder is removed.
    ASSERT_TRUE(RemoveDirectoryW((folder / L"top\\again").c_str())) << GetLastError();
    EXPECT_EQ(found, folder / L"top\\again");
}

struct RemoveFileCase {
    const char* name;
    uint32_t flags;
    bool removed;
};

void PrintTo(const RemoveFileCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

class RemoveReadOnlyFileTest : public testing::TestWithParam<RemoveFileCase> {};

TEST_P(RemoveReadOnlyFileTest, OnlyResetAttributesFlagRemovesIt)
{
    TempFolder folder;
    const std::wstring file = folder / L"readonly.txt";
    MakeReadOnlyFile(file);
    // Of the four cases this holds for the one with the permission flag alone. It tries
    // AcquirePermission on a second file, so the file under test stays untouched. If that call
    // already clears the read-only attribute, the expected refusal cannot be observed here.
    if ((GetParam().flags & AcquirePermissionFlag) != 0 && !GetParam().removed) {
        const std::wstring probe = folder / L"probe.txt";
        MakeReadOnlyFile(probe);
        AcquirePermission(probe.c_str());
        if (!IsReadOnly(probe))
            GTEST_SKIP() << "Wine turns the access list into mode bits, which clears the read-only attribute";
    }

    // The return value and the disk are checked separately, so a call that reports success but
    // leaves the file, or the reverse, is caught.
    EXPECT_EQ(RemoveFile(FileSystemPath(file), GetParam().flags), GetParam().removed);
    EXPECT_EQ(FileExists(file), !GetParam().removed);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveReadOnlyFileTest, testing::Values(
    RemoveFileCase{"no_flags", 0, false},
    RemoveFileCase{"reset_attributes", ResetAttributesFlag, true},
    // Permission is not what refuses the deletion of a read-only file.
    RemoveFileCase{"acquire_permission_only", AcquirePermissionFlag, false},
    RemoveFileCase{"both_flags", ResetAttributesFlag | AcquirePermissionFlag, true}),
    [](const testing::TestParamInfo<RemoveFileCase>& info) { return std::string(info.param.name); });

TEST(RemoveFile, RemovesAWritableFileAndFailsForAMissingOne)
{
    TempFolder folder;
    const std::wstring file = folder / L"file.txt";
    WriteTextFile(file, "x");
    EXPECT_TRUE(RemoveFile(FileSystemPath(file), 0));
    EXPECT_FALSE(FileExists(file));
    // The file is gone by now. Removing a missing file is a failure, and asking for the attributes
    // to be reset does not turn it into a success.
    EXPECT_FALSE(RemoveFile(FileSystemPath(file), 0));
    EXPECT_FALSE(RemoveFile(FileSystemPath(file), ResetAttributesFlag));
}

TEST(CreateFolder, CreatesEveryMissingLevelInOneCall)
{
    TempFolder folder;
    EXPECT_TRUE(CreateFolder(FileSystemPath(folder / L"a\\b\\c")));
    // The code is read straight after the call, before FileExists can make system calls of its own
    // that might change it. Success is expected to leave a last error of zero.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(FileExists(folder / L"a\\b\\c"));
}

TEST(CreateFolder, FailsForAnExistingFolderAndLeavesTheCode)
{
    TempFolder folder;
    MakeFolders(folder, {L"a"});
    // Cleared first, so that the code found below must come from CreateFolder and not from an
    // earlier call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CreateFolder(FileSystemPath(folder / L"a")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST(CreateFolder, LeavesTheSystemCodeOfAFailureAsLastError)
{
    // The folder creation takes full paths only.
    EXPECT_FALSE(CreateFolder(FileSystemPath(L"tev-relative\\folder")));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    // A refused relative name must not leave a part of itself behind in the current folder.
    EXPECT_FALSE(FileExists(L"tev-relative"));
}

TEST(EnsureFolder, CreatesTheMissingFoldersBelowAnExistingOne)
{
    TempFolder folder;
    MakeFolders(folder, {L"a"});
    EXPECT_TRUE(EnsureFolder(FileSystemPath(folder / L"a\\b\\c")));
    EXPECT_TRUE(FileExists(folder / L"a\\b"));
    EXPECT_TRUE(FileExists(folder / L"a\\b\\c"));
    // A folder that already exists counts as success here, whereas CreateFolder fails for it with
    // ERROR_ALREADY_EXISTS.
    EXPECT_TRUE(EnsureFolder(FileSystemPath(folder / L"a\\b\\c")));
}

// What other operations' clean-ups do to the shared veltoTemp folder: they
// remove it whenever they find it empty, here up to three times while one
// folder inside it is made.
TEST(EnsureFolder, MakesAParentAgainThatIsRemovedMeanwhile)
{
    TempFolder folder;
    const std::wstring shared = folder / L"veltoTemp";
    std::atomic<bool> stop{false};
    std::atomic<int> removalsLeft{0};
    // A removal is counted only when it succeeds, and it fails as long as the folder holds
    // something. A removal under way when the round sets the counter to 0 can leave it at -1,
    // which the test for more than 0 still reads as none left.
    std::thread remover([&] {
        while (!stop) {
            if (removalsLeft > 0 && RemoveDirectoryW(shared.c_str()))
                --removalsLeft;
        }
    });
    // Failures are counted and checked after the join. An assertion that left the function earlier
    // would destroy a thread that is still joinable, which ends the whole program.
    int failures = 0;
    for (int round = 0; round < 200; ++round) {
        const std::wstring own = shared + L"\\code";
        // Allowing three successful removals bounds the disturbance, so EnsureFolder has to
        // outlast three of them in a round rather than an endless run. Once code exists the parent
        // is no longer empty and cannot be removed, which is why the check for it just below is
        // stable.
        removalsLeft = 3;
        if (!EnsureFolder(FileSystemPath(own)) || !FileExists(own))
            ++failures;
        removalsLeft = 0;
        // The inner folder goes first, because its parent can be removed only when empty. The next
        // round then starts with neither of them. The results are ignored, as the other thread may
        // have removed the parent already.
        RemoveDirectoryW(own.c_str());
        RemoveDirectoryW(shared.c_str());
    }
    // The flag has to be set before the join, or the thread would loop on and the join would never
    // return.
    stop = true;
    remover.join();
    EXPECT_EQ(failures, 0);
}

// Clean-ups of operations side by side try to remove the shared folders
// they found empty; a folder that is not empty must stay listable for the
// others meanwhile (under Wine a removal attempt alone hides it).
TEST(RemoveFolderIfEmpty, LeavesAFolderThatHoldsSomethingListableForOthers)
{
    TempFolder folder;
    const std::wstring shared = folder / L"backup";
    ASSERT_TRUE(CreateDirectoryW(shared.c_str(), nullptr));
    WriteTextFile(shared + L"\\held.txt", "held");
    std::atomic<bool> stop{false};
    std::atomic<int> removed{0};
    // No assertion in this thread: the test framework is built without thread support.
    std::thread remover([&] {
        while (!stop)
            if (RemoveFolderIfEmpty(FileSystemPath(shared)))
                ++removed;
    });
    int hidden = 0;
    DWORD firstError = ERROR_SUCCESS;
    for (int round = 0; round < 2000; ++round) {
        WIN32_FIND_DATAW data;
        // The folder exists throughout and holds a file, so a listing always has something to
        // find. A failure here therefore means that the folder was hidden for a moment.
        const HANDLE find = FindFirstFileW((shared + L"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) {
            // The old value of the counter decides, so the error code is kept from the first
            // failure and later ones do not overwrite it.
            if (hidden++ == 0)
                firstError = GetLastError();
        } else {
            FindClose(find);
        }
    }
    stop = true;
    remover.join();
    EXPECT_EQ(hidden, 0) << "the first failed listing: error " << firstError;
    EXPECT_EQ(removed, 0);

    // With the thread ended and the file gone, the same call has to remove the folder. Without
    // this step, a function that refuses everything would pass the test.
    ASSERT_TRUE(DeleteFileW((shared + L"\\held.txt").c_str()));
    EXPECT_TRUE(RemoveFolderIfEmpty(FileSystemPath(shared)));
    EXPECT_FALSE(FileExists(shared));
}

TEST(EnsureFolder, FailsBelowAFile)
{
    TempFolder folder;
    WriteTextFile(folder / L"file.txt", "x");
    // The file stands where a parent folder would be needed. The call has to fail, and not try for
    // a parent without end as it may when one is merely missing.
    EXPECT_FALSE(EnsureFolder(FileSystemPath(folder / L"file.txt\\sub\\deeper")));
    EXPECT_FALSE(FileExists(folder / L"file.txt\\sub"));
}

TEST(RemoveFolder, RemovesOnlyAnEmptyFolder)
{
    TempFolder folder;
    MakeFolders(folder, {L"empty", L"full"});
    WriteTextFile(folder / L"full\\file.txt", "x");

    EXPECT_TRUE(RemoveFolder(FileSystemPath(folder / L"empty"), 0));
    EXPECT_FALSE(FileExists(folder / L"empty"));
    // The permission flag widens access but does not empty a folder. The system's code for the
    // refusal must still be the last error when the call returns.
    EXPECT_FALSE(RemoveFolder(FileSystemPath(folder / L"full"), AcquirePermissionFlag));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(FileExists(folder / L"full\\file.txt"));
    EXPECT_FALSE(RemoveFolder(FileSystemPath(folder / L"missing"), 0));
}

TEST(RemoveFolder, ReadOnlyFolderIsMadeNormalButNotRemovedWithoutPermissionFlag)
{
    TempFolder folder;
    const std::wstring target = folder / L"readonly";
    MakeFolders(folder, {L"readonly"});
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    if (!IsReadOnly(target))
        GTEST_SKIP() << "Wine keeps no read-only attribute on folders";

    // Without the permission flag the call is expected to fail and yet to clear the read-only
    // attribute on the way. The second call then works on a folder that is already normal, and
    // removes it.
    const bool removed = RemoveFolder(FileSystemPath(target), 0);
    if (removed)
        GTEST_SKIP() << "Wine removes a read-only folder at once";
    EXPECT_TRUE(FileExists(target));
    EXPECT_FALSE(IsReadOnly(target));
    EXPECT_TRUE(RemoveFolder(FileSystemPath(target), AcquirePermissionFlag));
    EXPECT_FALSE(FileExists(target));
}

TEST(RemoveFolderTree, LeavesReadOnlyFilesAndTheFoldersHoldingThem)
{
    TempFolder folder;
    MakeFolders(folder, {L"root", L"root\\clean", L"root\\clean\\inner", L"root\\kept", L"root\\kept\\deeper"});
    WriteTextFile(folder / L"root\\a.txt", "a");
    WriteTextFile(folder / L"root\\clean\\x.txt", "x");
    WriteTextFile(folder / L"root\\clean\\inner\\y.txt", "y");
    WriteTextFile(folder / L"root\\kept\\b.txt", "b");
    MakeReadOnlyFile(folder / L"root\\kept\\deeper\\readonly.txt");
    MakeReadOnlyFile(folder / L"root\\readonly.txt");

    // One file that cannot be deleted makes the result false but does not stop the rest. The
    // folder clean vanishes with all below it and b.txt goes too, while kept and deeper stay
    // because the read-only file lies beneath them.
    EXPECT_FALSE(RemoveFolderTree(FileSystemPath(folder / L"root"), 0));
    EXPECT_FALSE(FileExists(folder / L"root\\a.txt"));
    EXPECT_FALSE(FileExists(folder / L"root\\clean"));
    EXPECT_FALSE(FileExists(folder / L"root\\kept\\b.txt"));
    EXPECT_TRUE(FileExists(folder / L"root\\kept\\deeper\\readonly.txt"));
    EXPECT_TRUE(FileExists(folder / L"root\\readonly.txt"));

    // The flag lets the read-only files left by the first call go, and the folders with them. A
    // third call finds no root and reports failure, so a missing tree is not a success.
    EXPECT_TRUE(RemoveFolderTree(FileSystemPath(folder / L"root"), ResetAttributesFlag));
    EXPECT_FALSE(FileExists(folder / L"root"));
    EXPECT_FALSE(RemoveFolderTree(FileSystemPath(folder / L"root"), 0));
}

TEST(RemoveFolderTree, NeverEntersALinkToAnotherFolder)
{
    TempFolder folder;
    MakeFolders(folder, {L"target", L"tree"});
    WriteTextFile(folder / L"target\\keep.txt", "keep");
    WriteTextFile(folder / L"tree\\file.txt", "x");
    const FolderLink link(folder / L"tree\\link", folder / L"target");
    if (!link.Made())
        GTEST_SKIP() << "no symbolic link to a folder can be made here";

    // The link has to be removed as an entry of the tree before the tree can go. Its target is
    // checked first and in both branches, as that file must survive however the link is treated.
    const bool removed = RemoveFolderTree(FileSystemPath(folder / L"tree"), ResetAttributesFlag);
    EXPECT_TRUE(FileExists(folder / L"target\\keep.txt"));
    EXPECT_FALSE(FileExists(folder / L"tree\\file.txt"));
    if (link.IsUnixLink()) {
        // A Unix link cannot be removed through the Windows side.
        EXPECT_FALSE(removed);
        EXPECT_TRUE(IsFolderLink(folder / L"tree\\link"));
    } else {
        EXPECT_TRUE(removed);
        EXPECT_FALSE(FileExists(folder / L"tree"));
    }
}

struct WalkCall {
    std::wstring path;  // below the walked folder; empty for the folder itself
    uint32_t kind;

    // Orders by path and then by kind, so a folder's entry and its done-call are two elements of a
    // set. It compares the same two fields as the equality below, which keeps sets and searches in
    // agreement.
    bool operator<(const WalkCall& other) const
    {
        return std::tie(path, kind) < std::tie(other.path, other.kind);
    }
    bool operator==(const WalkCall& other) const = default;
};

// std::hex stays set on a stream, so std::dec puts it back for whatever is printed next.
void PrintTo(const WalkCall& call, std::ostream* out)
{
    *out << "{" << testing::PrintToString(call.path) << ", 0x" << std::hex << call.kind << std::dec << "}";
}

// Records every callback and answers what `answer` says (0 by default).
struct WalkRecorder {
    // The full path of the walked folder without a trailing separator. It has to be set before the
    // walk, since the callback cuts it from the paths it records.
    std::wstring base;
    std::vector<WalkCall> calls;
    // Receives the call just recorded and its position, counted from 0. What it returns goes back
    // to the walk as the callback's answer.
    std::function<int32_t(const WalkCall&, size_t index)> answer;

    // Static, so that it can be passed as a plain function pointer; the recorder itself travels in
    // the context argument, which must therefore point to a WalkRecorder.
    static int32_t Callback(const FileSystemPath& entry, uint32_t kind, void* context)
    {
        auto* self = static_cast<WalkRecorder*>(context);
        std::wstring path = entry.GetPath();
        // Cuts the base and the separator behind it: root\sub\b.txt becomes sub\b.txt. For the
        // walked folder itself there is no separator to cut, and the path becomes empty. A path
        // that does not start with the base is kept whole.
        if (path.compare(0, self->base.size(), self->base) == 0)
            path.erase(0, std::min(path.size(), self->base.size() + 1));
        // Recorded before it is answered, so a call that stops the walk still appears as the last
        // one in the list.
        self->calls.push_back({path, kind});
        return self->answer ? self->answer(self->calls.back(), self->calls.size() - 1) : 0;
    }
};

//   root\a.txt
//   root\sub\b.txt
//   root\sub\deep\c.txt
//   root\other\           (empty)
class WalkFolderTest : public testing::Test {
protected:
    void SetUp() override
    {
        MakeFolders(folder, {L"root", L"root\\sub", L"root\\sub\\deep", L"root\\other"});
        WriteTextFile(folder / L"root\\a.txt", "a");
        WriteTextFile(folder / L"root\\sub\\b.txt", "b");
        WriteTextFile(folder / L"root\\sub\\deep\\c.txt", "c");
        recorder.base = folder / L"root";
    }

    int32_t Walk(uint32_t flags)
    {
        return WalkFolder(FileSystemPath(folder / L"root"), &WalkRecorder::Callback, &recorder, flags);
    }

    // A set drops order and duplicates. Siblings may be listed in either order, so tests compare
    // sets, and those that care about repeated calls compare the number of calls as well.
    std::set<WalkCall> CallSet() const { return {recorder.calls.begin(), recorder.calls.end()}; }

    TempFolder folder;
    WalkRecorder recorder;
};

// Differs from 0, 1 and 2, with which the callbacks here let the walk go on, end it or keep it out
// of a folder. Seen as a walk's result, it must have come from the callback.
constexpr int32_t kFinalAnswer = 42;

TEST_F(WalkFolderTest, RecursesDepthFirstAndEndsWithTheWalkedFolder)
{
    // The special answer is given for the last call alone, so finding it as the result shows that
    // a full walk returns what the walked folder's done-call answered.
    recorder.answer = [](const WalkCall& call, size_t) {
        return call.path.empty() && call.kind == WalkFolderDone ? kFinalAnswer : 0;
    };
    EXPECT_EQ(Walk(RecurseFlag), kFinalAnswer);

    const std::set<WalkCall> expected = {
        {L"a.txt", WalkFileEntry},
        {L"sub", WalkFolderEntry},
        {L"sub\\b.txt", WalkFileEntry},
        {L"sub\\deep", WalkFolderEntry},
        {L"sub\\deep\\c.txt", WalkFileEntry},
        {L"sub\\deep", WalkFolderDone},
        {L"sub", WalkFolderDone},
        {L"other", WalkFolderEntry},
        {L"other", WalkFolderDone},
        {L"", WalkFolderDone},
    };
    // Equal sizes together with equal sets prove that no call came twice. The search for a
    // done-call below relies on that.
    ASSERT_EQ(recorder.calls.size(), expected.size());
    EXPECT_EQ(CallSet(), expected);
    EXPECT_EQ(recorder.calls.back(), (WalkCall{L"", WalkFolderDone}));

    // Between a folder's entry and its done-entry lies exactly what is below it.
    const auto& calls = recorder.calls;
    for (size_t open = 0; open < calls.size(); ++open) {
        if (calls[open].kind != WalkFolderEntry)
            continue;
        // The separator keeps the folder itself and siblings with the same beginning out of the
        // match. If sub is opened at index 1 and closed at 6, exactly the calls 2 to 5 must start
        // with "sub\".
        const std::wstring prefix = calls[open].path + L"\\";
        const auto done = std::find(calls.begin(), calls.end(), WalkCall{calls[open].path, WalkFolderDone});
        ASSERT_NE(done, calls.end());
        const size_t close = static_cast<size_t>(done - calls.begin());
        for (size_t index = 0; index < calls.size(); ++index) {
            const bool below = calls[index].path.compare(0, prefix.size(), prefix) == 0;
            EXPECT_EQ(below, index > open && index < close) << testing::PrintToString(calls[index]);
        }
    }
}

TEST_F(WalkFolderTest, WithoutRecurseFlagStaysInTheWalkedFolder)
{
    Walk(0);
    // Subfolders are still reported as entries but get no done-call, as they were not entered. The
    // walked folder does get its own.
    const std::set<WalkCall> expected = {
        {L"a.txt", WalkFileEntry},
        {L"sub", WalkFolderEntry},
        {L"other", WalkFolderEntry},
        {L"", WalkFolderDone},
    };
    ASSERT_EQ(recorder.calls.size(), expected.size());
    EXPECT_EQ(CallSet(), expected);
    EXPECT_EQ(recorder.calls.back(), (WalkCall{L"", WalkFolderDone}));
}

TEST_F(WalkFolderTest, AnswerTwoKeepsTheWalkOutOfThatFolder)
{
    // A folder that is kept out has no done-call either, and nothing below it is reported. Its
    // sibling is still entered, and the walk still ends with the answer for the walked folder.
    recorder.answer = [](const WalkCall& call, size_t) {
        if (call.path == L"sub" && call.kind == WalkFolderEntry)
            return 2;
        return call.path.empty() ? kFinalAnswer : 0;
    };
    EXPECT_EQ(Walk(RecurseFlag), kFinalAnswer);
    const std::set<WalkCall> expected = {
        {L"a.txt", WalkFileEntry},
        {L"sub", WalkFolderEntry},
        {L"other", WalkFolderEntry},
        {L"other", WalkFolderDone},
        {L"", WalkFolderDone},
    };
    EXPECT_EQ(CallSet(), expected);
}

struct StopCase {
    const char* name;
    std::function<bool(const WalkCall&, size_t index)> stopsAt;
};

void PrintTo(const StopCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

// Takes the folder tree and recorder from the fixture and adds only the parameter, which
// WithParamInterface allows without a second test base class.
class WalkFolderStopTest : public WalkFolderTest, public testing::WithParamInterface<StopCase> {};

TEST_P(WalkFolderStopTest, AnswerOneEndsTheWholeWalkAtOnce)
{
    const StopCase& stop = GetParam();
    recorder.answer = [&stop](const WalkCall& call, size_t index) { return stop.stopsAt(call, index) ? 1 : 0; };
    EXPECT_EQ(Walk(RecurseFlag), 1);
    ASSERT_FALSE(recorder.calls.empty());
    // The last recorded call has to be the one that answered 1, so no callback followed it. The
    // count below shows that even the done-call of the walked folder, with its empty path, is left
    // out.
    EXPECT_TRUE(GetParam().stopsAt(recorder.calls.back(), recorder.calls.size() - 1));
    EXPECT_EQ(std::count_if(recorder.calls.begin(), recorder.calls.end(),
                            [](const WalkCall& call) { return call.path.empty(); }),
              0);
}

// The walk is stopped at its very first call, at a file two folders down and at a done-call, so
// the answer has to pass up through nested levels and count for both kinds of folder call.
INSTANTIATE_TEST_SUITE_P(Cases, WalkFolderStopTest, testing::Values(
    StopCase{"first_entry", [](const WalkCall&, size_t index) { return index == 0; }},
    StopCase{"deepest_file", [](const WalkCall& call, size_t) { return call.path == L"sub\\deep\\c.txt"; }},
    StopCase{"sub_folder_done",
             [](const WalkCall& call, size_t) { return call.path == L"sub" && call.kind == WalkFolderDone; }}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(WalkFolderTest, FolderThatCannotBeListedAnswersZeroWithoutCallback)
{
    // Were the callback reached, its answer of 42 could show up as the result, while an untouched
    // walk gives 0. Both a missing folder and a path that names a file are tried.
    recorder.answer = [](const WalkCall&, size_t) { return kFinalAnswer; };
    EXPECT_EQ(WalkFolder(FileSystemPath(folder / L"missing"), &WalkRecorder::Callback, &recorder, RecurseFlag), 0);
    EXPECT_EQ(WalkFolder(FileSystemPath(folder / L"root\\a.txt"), &WalkRecorder::Callback, &recorder, RecurseFlag), 0);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(WalkFolderTest, ReportsALinkAsAFolderWithoutEnteringIt)
{
    MakeFolders(folder, {L"target"});
    WriteTextFile(folder / L"target\\keep.txt", "keep");
    const FolderLink link(folder / L"root\\link", folder / L"target");
    if (!link.Made())
        GTEST_SKIP() << "no symbolic link to a folder can be made here";

    // No answer is set, so each callback gets 0, which lets the walk enter ordinary folders. That
    // the link is not entered is thus the walk's own doing.
    Walk(RecurseFlag);
    const std::set<WalkCall> calls = CallSet();
    EXPECT_EQ(calls.count({L"link", WalkFolderEntry}), 1u);
    EXPECT_EQ(calls.count({L"link", WalkFolderDone}), 0u);
    EXPECT_EQ(calls.count({L"link\\keep.txt", WalkFileEntry}), 0u);
}

TEST(GetLastErrorText, CodeZeroIsThePrefixAlone)
{
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetLastErrorText(), L"Error 0 ");
}

TEST(GetLastErrorText, SystemMessageFollowsWithoutLineEnd)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    const std::wstring text = GetLastErrorText();
    EXPECT_EQ(text.rfind(L"Error 2 ", 0), 0u) << testing::PrintToString(text);
    // The prefix "Error 2 " is 8 characters long, so more than 8 means that a system message
    // follows it. The message's wording depends on the system's language and is not compared.
    EXPECT_GT(text.size(), 8u);
    // Calling back() on an empty string is undefined, so the test has to end here if there is no
    // text.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), L'\n');
    EXPECT_NE(text.back(), L'\r');
}

TEST(GetLastErrorText, CodeWithoutSystemMessageIsThePrefixAlone)
{
    // Bit 29 marks a code as an application's own: the system has no text for it.
    SetLastError(0x20000001);
    // 0x20000001 is 536870912 + 1. With no message to append, the text keeps the space at the end
    // of the prefix.
    EXPECT_EQ(GetLastErrorText(), L"Error 536870913 ");
    // Codes are unsigned: one with the top bit set is no negative number.
    SetLastError(0xE0000001);
    // Read as a signed number, 0xE0000001 would be printed as -536870911.
    EXPECT_EQ(GetLastErrorText(), L"Error 3758096385 ");
}

// Gives each test a volume root of its own by mapping a drive letter to a test folder. The install
// folder is \Program\App on it, so the backups belong in \veltoTemp\backup on the same drive. The
// snapshot is taken while that folder is still empty, which makes a.txt and sub the operation's
// own.
class CleanupBackupFoldersTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreateDirectoryW((folder / L"drive").c_str(), nullptr));
        mapped = std::make_unique<MappedDrive>(folder / L"drive");
        if (mapped->Drive().empty())
            GTEST_SKIP() << "no drive letter can be mapped to a test folder here";
        drive = mapped->Drive();
        for (const wchar_t* relative : {L"\\veltoTemp", L"\\veltoTemp\\backup", L"\\Program", L"\\Program\\App"})
            ASSERT_TRUE(CreateDirectoryW((drive + relative).c_str(), nullptr));
        // What follows the snapshot is this operation's.
        snapshot.Take(FileSystemPath(drive + L"\\Program\\App"));
        SpareJournalledBackups(snapshot);
        ASSERT_TRUE(CreateDirectoryW((drive + L"\\veltoTemp\\backup\\sub").c_str(), nullptr));
        WriteTextFile(drive + L"\\veltoTemp\\backup\\a.txt", "a");
        WriteTextFile(drive + L"\\veltoTemp\\backup\\sub\\b.txt", "b");
    }

    void TearDown() override
    {
        // The current folder has to leave the mapped drive before the mapping is dropped. The
        // saved path is empty unless EnterFolder ran, and then there is nothing to restore.
        if (!savedDirectory.empty())
            SetCurrentDirectoryW(savedDirectory.c_str());
        mapped.reset();
    }

    // Meant for one call in a test: a second one would save the folder entered by the first, and
    // the original would not be restored.
    void EnterFolder(const std::wstring& path)
    {
        wchar_t current[MAX_PATH] = {};
        ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, current), 0u);
        savedDirectory = current;
        ASSERT_TRUE(SetCurrentDirectoryW(path.c_str()));
    }

    TempFolder folder;
    std::unique_ptr<MappedDrive> mapped;
    std::wstring drive;
    std::wstring savedDirectory;
    BackupSnapshot snapshot;
};

TEST_F(CleanupBackupFoldersTest, RemovesTheBackupFolderAndAnEmptyVeltoTempAtTheInstallRoot)
{
    CleanupBackupFolders(snapshot);
    EXPECT_FALSE(FileExists(drive + L"\\veltoTemp"));
    EXPECT_TRUE(FileExists(drive + L"\\Program\\App"));
}

TEST_F(CleanupBackupFoldersTest, KeepsVeltoTempThatHoldsMore)
{
    WriteTextFile(drive + L"\\veltoTemp\\other.txt", "other");
    CleanupBackupFolders(snapshot);
    EXPECT_FALSE(FileExists(drive + L"\\veltoTemp\\backup"));
    EXPECT_TRUE(FileExists(drive + L"\\veltoTemp\\other.txt"));
}

// A host usually runs in a folder on the install volume: the volume's root
// must not be read as that folder, which would leave every backup in place.
TEST_F(CleanupBackupFoldersTest, RemovesTheBackupFolderWhileTheCurrentFolderIsOnThatVolume)
{
    EnterFolder(drive + L"\\Program");
    std::vector<std::wstring> skipped;
    CleanupBackupFolders(snapshot, &skipped);
    EXPECT_FALSE(FileExists(drive + L"\\veltoTemp\\backup"));
    // The message is built only when the check fails, that is when the list has an element, so
    // front() is never asked of an empty list.
    EXPECT_TRUE(skipped.empty()) << WideToUtf8(skipped.front());
    // A drive letter without a separator means the current folder on that drive, here \Program.
    // The root must keep its separator when it is compared, or veltoTemp would not count as lying
    // below it.
    EXPECT_TRUE(LiesStrictlyBelow(FileSystemPath(drive + L"\\veltoTemp"), FileSystemPath(drive + L"\\")));
}

// Any user may make veltoTemp at a volume root before an elevated run.
TEST_F(CleanupBackupFoldersTest, LeavesAPlantedLinkAndWhatItLinksTo)
{
    for (const wchar_t* planted : {L"\\veltoTemp\\backup", L"\\veltoTemp"}) {
        SCOPED_TRACE(WideToUtf8(planted));
        // Clears the folders from SetUp in the first round and the planted link in the second.
        // remove_all deletes a link itself and does not follow it, so the first victim is left
        // alone.
        std::filesystem::remove_all(std::filesystem::path(drive + L"\\veltoTemp"));
        ASSERT_TRUE(CreateDirectoryW((drive + L"\\veltoTemp").c_str(), nullptr));
        // The length of the planted path keeps the two victims apart: victim17 for
        // \veltoTemp\backup and victim10 for \veltoTemp.
        const std::wstring victim = folder / (L"victim" + std::to_wstring(std::wcslen(planted)));
        ASSERT_TRUE(CreateDirectoryW(victim.c_str(), nullptr));
        // With veltoTemp itself as the link, \veltoTemp\backup leads to this folder. It looks like
        // a real backup folder, so its file would be lost if the clean-up checked the last part of
        // the path alone.
        ASSERT_TRUE(CreateDirectoryW((victim + L"\\backup").c_str(), nullptr));
        WriteTextFile(victim + L"\\keep.txt", "keep");
        WriteTextFile(victim + L"\\backup\\keep.txt", "keep");
        // A link needs a free name. For the deeper case veltoTemp stays as a real folder, and its
        // backup is free because it was just made anew.
        if (std::wstring(planted) == L"\\veltoTemp") {
            ASSERT_TRUE(RemoveDirectoryW((drive + L"\\veltoTemp").c_str()));
        }
        const FolderLink link(drive + planted, victim);
        if (!link.Made())
            GTEST_SKIP() << "no symbolic link to a folder can be made here";

        std::vector<std::wstring> skipped;
        CleanupBackupFolders(snapshot, &skipped);
        EXPECT_TRUE(FileExists(victim + L"\\keep.txt"));
        EXPECT_TRUE(FileExists(victim + L"\\backup\\keep.txt"));
        EXPECT_TRUE(IsFolderLink(drive + planted));
        EXPECT_NE(std::find(skipped.begin(), skipped.end(), drive + planted), skipped.end());
    }
}

TEST_F(CleanupBackupFoldersTest, InstallFolderWithoutRootRemovesNothing)
{
    // Were the install folder made absolute, it would land on the mapped drive.
    EnterFolder(drive + L"\\Program\\App");
    // Neither an empty path nor a relative one names a volume, so this snapshot gives the clean-up
    // no install root to work at. The fixture's own snapshot is left unused on purpose, as it
    // would allow the removal.
    BackupSnapshot relative;
    relative.Take(FileSystemPath());
    relative.Take(FileSystemPath(L"setup\\x"));
    SpareJournalledBackups(relative);
    CleanupBackupFolders(relative);
    EXPECT_TRUE(FileExists(drive + L"\\veltoTemp\\backup\\sub\\b.txt"));
}

// A killed operation's moved-aside originals may be the only copy left of
// what it replaced: a later operation removes only what it put there itself.
TEST_F(CleanupBackupFoldersTest, KeepsWhatWasThereBeforeTheOperation)
{
    // Taken after SetUp wrote a.txt and sub, so to this snapshot they are older content, although
    // the fixture's snapshot would count them as its own.
    BackupSnapshot later;
    later.Take(FileSystemPath(drive + L"\\Program\\App"));
    SpareJournalledBackups(later);
    ASSERT_TRUE(CreateDirectoryW((drive + L"\\veltoTemp\\backup\\{new}").c_str(), nullptr));
    WriteTextFile(drive + L"\\veltoTemp\\backup\\{new}\\c.txt", "c");
    WriteTextFile(drive + L"\\veltoTemp\\backup\\d.txt", "d");

    // The two lists report different things: skipped stays empty as nothing was refused, while
    // kept names the backup folder that stays because of older content, once and not once for each
    // entry.
    std::vector<std::wstring> skipped;
    std::vector<std::wstring> kept;
    CleanupBackupFolders(later, &skipped, &kept);
    EXPECT_TRUE(FileExists(drive + L"\\veltoTemp\\backup\\a.txt"));
    EXPECT_TRUE(FileExists(drive + L"\\veltoTemp\\backup\\sub\\b.txt"));
    EXPECT_FALSE(FileExists(drive + L"\\veltoTemp\\backup\\{new}"));
    EXPECT_FALSE(FileExists(drive + L"\\veltoTemp\\backup\\d.txt"));
    EXPECT_TRUE(skipped.empty());
    // Other tests may leave what they kill on the Common folder's volume.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), drive + L"\\veltoTemp\\backup"), 1);
}

// Another operation's clean-up trying to remove the backup folder makes a
// listing of it fail for a moment; what the journal names goes all the same.
TEST_F(CleanupBackupFoldersTest, RemovesWhatTheJournalNamesWhenTheFolderCannotBeListed)
{
    const std::wstring backup = drive + L"\\veltoTemp\\backup";
    WriteTextFile(backup + L"\\theirs.txt", "theirs");
    // The paths in ownOnly are held in lower case, so names have to be lowered before they go in
    // or they would not match. CharLowerBuffW changes the copy in place.
    auto lowered = [](std::wstring path) {
        CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
        return path;
    };
    // Only the folder sub is named, not the file in it, yet the whole folder has to go. The file
    // theirs.txt also came after the snapshot, but it is not named and must stay.
    snapshot.ownOnly = std::set<std::wstring>{lowered(backup + L"\\a.txt"), lowered(backup + L"\\sub")};
    {
        // No sharing at all: nobody can list the folder while this is open.
        const HANDLE held = CreateFileW(backup.c_str(), FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        WIN32_FIND_DATAW data;
        // Makes sure that listing really fails under this handle, or the test would pass without
        // touching the case it is for. Both handles are closed before the skip, which leaves the
        // function at once.
        const HANDLE find = FindFirstFileW((backup + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            FindClose(find);
            CloseHandle(held);
            GTEST_SKIP() << "a folder held without sharing can still be listed here";
        }
        CleanupBackupFolders(snapshot);
        CloseHandle(held);
    }
    EXPECT_FALSE(FileExists(backup + L"\\a.txt"));
    EXPECT_FALSE(FileExists(backup + L"\\sub"));
    EXPECT_TRUE(FileExists(backup + L"\\theirs.txt"));
}

// Backups lie one level down, in subfolders named by hexadecimal digits: of
// two (older versions) and of more (an operation past 256 subfolders) alike.
TEST_F(CleanupBackupFoldersTest, LooksIntoTheSubfoldersOfBackups)
{
    const std::wstring backup = drive + L"\\veltoTemp\\backup";
    // The rounds share one backup folder. In the second, what is left in AB from the first is
    // older content to the new snapshot. CD is made again each time, which works only if the
    // clean-up before removed it.
    for (const std::wstring bucket : {L"AB", L"1A3"}) {
        SCOPED_TRACE(WideToUtf8(bucket));
        const std::wstring inside = backup + L"\\" + bucket;
        ASSERT_TRUE(CreateDirectoryW(inside.c_str(), nullptr));
        WriteTextFile(inside + L"\\{old}", "old");
        BackupSnapshot later;
        later.Take(FileSystemPath(drive + L"\\Program\\App"));
        SpareJournalledBackups(later);
        WriteTextFile(inside + L"\\{new}", "new");
        ASSERT_TRUE(CreateDirectoryW((backup + L"\\CD").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW((backup + L"\\CD\\{tree}").c_str(), nullptr));
        WriteTextFile(backup + L"\\CD\\{tree}\\x.txt", "x");

        std::vector<std::wstring> kept;
        CleanupBackupFolders(later, nullptr, &kept);
        // A subfolder with something older in it loses just the new entry and stays. CD was made
        // after the snapshot, so it goes with the folder {tree} and the file inside.
        EXPECT_TRUE(FileExists(inside + L"\\{old}"));
        EXPECT_FALSE(FileExists(inside + L"\\{new}"));
        EXPECT_FALSE(FileExists(backup + L"\\CD"));
        EXPECT_EQ(std::count(kept.begin(), kept.end(), backup), 1);
    }
}

// Both letter cases count as hexadecimal digits. One digit, nine digits, a letter beyond F or
// braces rule a name out, and so does a file. A folder that is also a reparse point is refused
// despite a fitting name, so a link is not taken for a subfolder of backups.
TEST(IsBackupBucket, TakesTwoToEightHexDigitsOfAFolder)
{
    const struct {
        const wchar_t* name;
        uint32_t attributes;
        bool bucket;
    } cases[] = {
        {L"00", FILE_ATTRIBUTE_DIRECTORY, true},
        {L"aF", FILE_ATTRIBUTE_DIRECTORY, true},
        {L"1A3", FILE_ATTRIBUTE_DIRECTORY, true},
        {L"FFFFFFFF", FILE_ATTRIBUTE_DIRECTORY, true},
        {L"A", FILE_ATTRIBUTE_DIRECTORY, false},
        {L"123456789", FILE_ATTRIBUTE_DIRECTORY, false},
        {L"AG", FILE_ATTRIBUTE_DIRECTORY, false},
        {L"{1A}", FILE_ATTRIBUTE_DIRECTORY, false},
        {L"AB", FILE_ATTRIBUTE_NORMAL, false},
        {L"AB", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, false},
    };
    for (const auto& each : cases)
        EXPECT_EQ(IsBackupBucket(each.name, each.attributes), each.bucket) << WideToUtf8(each.name);
}

TEST_F(CleanupBackupFoldersTest, TakesFromTheSubfoldersOnlyWhatTheJournalNames)
{
    const std::wstring backup = drive + L"\\veltoTemp\\backup";
    BackupSnapshot later;
    later.Take(FileSystemPath(drive + L"\\Program\\App"));
    SpareJournalledBackups(later);
    ASSERT_TRUE(CreateDirectoryW((backup + L"\\0F").c_str(), nullptr));
    WriteTextFile(backup + L"\\0F\\{mine}", "mine");
    WriteTextFile(backup + L"\\0F\\{theirs}", "theirs");
    std::wstring mine = backup + L"\\0F\\{mine}";
    CharLowerBuffW(mine.data(), static_cast<DWORD>(mine.size()));
    later.ownOnly = std::set<std::wstring>{mine};

    CleanupBackupFolders(later);
    EXPECT_FALSE(FileExists(backup + L"\\0F\\{mine}"));
    EXPECT_TRUE(FileExists(backup + L"\\0F\\{theirs}"));
}

// An uninstall's thousands of backups go on several threads: every one of
// them, files and folders, and the subfolders they emptied.
TEST_F(CleanupBackupFoldersTest, RemovesEveryOneOfManyOwnBackups)
{
    const std::wstring backup = drive + L"\\veltoTemp\\backup";
    BackupSnapshot later;
    later.Take(FileSystemPath(drive + L"\\Program\\App"));
    SpareJournalledBackups(later);
    std::set<std::wstring> own;
    constexpr int kBackups = 1000;
    for (int index = 0; index < kBackups; ++index) {
        wchar_t bucket[8];
        // 64 backups share a subfolder: indexes 0 to 63 go to 00, and 960 to 999 fill the last
        // one, 0F, with 40. The subfolder is made at its first index, so the indexes have to run
        // upwards.
        std::swprintf(bucket, 8, L"%02X", index / 64);
        const std::wstring folder = backup + L"\\" + bucket;
        if (index % 64 == 0) {
            ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        }
        std::wstring path = folder + L"\\{" + std::to_wstring(index) + L"}";
        // Ten of the thousand, 0 to 900 in steps of 100, are folders. Only the folder's path is
        // put in the set, so the file inside has to go with it.
        if (index % 100 == 0) {
            ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
            WriteTextFile(path + L"\\inside.txt", "inside");
        } else {
            WriteTextFile(path, "x");
        }
        CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
        own.insert(path);
    }
    later.ownOnly = std::move(own);

    CleanupBackupFolders(later);
    // Visits the same 16 subfolders: 15 * 64 is 960 and below 1000, while 16 * 64 is 1024. The
    // subfolders are not in the set themselves and must go because they were emptied.
    for (int bucket = 0; bucket * 64 < kBackups; ++bucket) {
        wchar_t name[8];
        std::swprintf(name, 8, L"%02X", bucket);
        EXPECT_FALSE(FileExists(backup + L"\\" + name)) << WideToUtf8(name);
    }
    // What was there before the operation stays.
    EXPECT_TRUE(FileExists(backup + L"\\a.txt"));
}

} // namespace
