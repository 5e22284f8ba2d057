/*
 * Installs, replaces and deletes real files through the library's commands and checks that a
 * rollback gives back the bytes, the attributes and the last write time. A command is built with
 * One; Perform moves what stood at the path aside into a backup, and then either Rollback puts it
 * back or Commit leaves it for CleanupBackupFolders. The tests learn where a backup lies from the
 * recorded log, so they depend on the wording of that message. Later tests disturb the backups
 * between these calls, with another operation's clean-up, a planted link, a foreign owner or
 * changed content, and expect a refusal that leaves the user's files alone.
 */
#include "std_library.h"

#include "messages.h"

#include "common/strings.h"
#include "filesystem/file_operations.h"
#include "moved_aside.h"

#include "support/folder_link.h"
#include "support/owners.h"
#include "support/spare_journalled_backups.h"

#include <filesystem>

using namespace stdcommands;

namespace {

// Bytes that a text-mode copy or a truncation at a NUL would change.
const std::string kOldBytes("old\0\r\n\xff\x01 content", 16);
// The length is given because a string made from the pointer alone would end at the first NUL,
// here after five characters.
const std::string kNewBytes("new\r\n\0\x7f bytes of the source", 28);

struct FileState {
    std::string bytes;
    // The value that stands for a missing file. Two states of missing files are equal, so a test
    // can compare before and after without asking whether the file existed.
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    FILETIME written{};

    // The last write time is compared too, so a file that was rewritten with the same bytes does
    // not pass for the original. FILETIME has no comparison operator of its own.
    bool operator==(const FileState& other) const
    {
        return bytes == other.bytes && attributes == other.attributes
            && CompareFileTime(&written, &other.written) == 0;
    }
};

std::ostream& operator<<(std::ostream& out, const FileState& state)
{
    return out << "{" << testing::PrintToString(state.bytes) << ", attributes " << state.attributes << "}";
}

FileState StateOf(const std::wstring& path)
{
    FileState state;
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A path with nothing there gives the default state and is no error.
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return state;
    state.bytes = ReadFileBytes(path);
    state.attributes = data.dwFileAttributes;
    state.written = data.ftLastWriteTime;
    return state;
}

// A file with old bytes, read-only, written a while ago.
void WriteOldFile(const std::wstring& path)
{
    WriteTextFile(path, kOldBytes);
    const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A fixed time in the past: a file that was copied back or written anew would carry the
    // current time and fail the comparison. It is set after the bytes, because writing them would
    // stamp the file again, and read-only comes last.
    FILETIME earlier{0x12345000, 0x01d00000};
    SetFileTime(file, nullptr, nullptr, &earlier);
    CloseHandle(file);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
}

// The backup path a command logged when it moved `path` aside.
std::wstring LoggedBackupOf(const RecordingLog& log, const std::wstring& path)
{
    // Everything after this prefix is taken as the backup path, so a logger that adds text to its
    // messages would spoil the result. The first match wins.
    const std::string prefix = "Moved " + WideToUtf8(path) + " to ";
    for (const LoggedMessage& message : log.messages) {
        if (message.text.rfind(prefix, 0) == 0)
            return Utf8ToWide(message.text.substr(prefix.size()));
    }
    // Callers assert that the result is not empty before they use it as a path.
    return {};
}

// A fresh folder on a volume other than the temporary folder's: under Wine
// the memory file system at /dev/shm, on Windows another fixed drive.
class OtherVolumeFolder {
public:
    // Tries the candidates in order and keeps the first in which a folder can be made. If none
    // will do, `path` stays empty and the test skips.
    OtherVolumeFolder()
    {
        wchar_t temp[MAX_PATH + 1];
        wchar_t tempVolume[MAX_PATH + 1];
        if (!GetTempPathW(MAX_PATH + 1, temp) || !GetVolumePathNameW(temp, tempVolume, MAX_PATH + 1))
            return;
        std::vector<std::wstring> candidates;
        if (IsWine())
            candidates.push_back(L"Z:\\dev\\shm\\");
        for (wchar_t drive = L'C'; drive <= L'Z'; ++drive) {
            const std::wstring root{drive, L':', L'\\'};
            if (GetDriveTypeW(root.c_str()) == DRIVE_FIXED)
                candidates.push_back(root);
        }
        for (const std::wstring& candidate : candidates) {
            wchar_t volume[MAX_PATH + 1];
            // GetVolumePathNameW gives back the root of the volume a path lies on. If it returns
            // the candidate unchanged, the candidate is such a root; a plain folder would give a
            // shorter path. The second check leaves out the volume of the temporary folder.
            if (!GetVolumePathNameW(candidate.c_str(), volume, MAX_PATH + 1) || candidate != volume
                || _wcsicmp(volume, tempVolume) == 0)
                continue;
            const std::wstring folder = candidate + L"tevtest-" + TestUniqueName();
            // Making the folder also shows that the volume can be written to.
            if (CreateDirectoryW(folder.c_str(), nullptr)) {
                path = folder;
                return;
            }
        }
    }
    ~OtherVolumeFolder()
    {
        if (path.empty())
            return;
        // With an error code remove_all reports failures there and does not throw them, which a
        // destructor could not let out.
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(path), ignored);
    }

    std::wstring path;
};

// ---- InstallFile ---------------------------------------------------------

struct InstallCase {
    const char* name;
    InstallMode mode;
    bool targetExists;
};

void PrintTo(const InstallCase& test, std::ostream* out)
{
    *out << test.name;
}

class InstallFileTest : public StdCommandsTest, public testing::WithParamInterface<InstallCase> {};

TEST_P(InstallFileTest, InstallsAndRollbackPutsBackWhatWasThere)
{
    const InstallCase& test = GetParam();
    const std::wstring source = Path(L"source.bin");
    // The quote shows in the undo row doubled.
    const std::wstring target = Path(L"it's.bin");
    WriteTextFile(source, kNewBytes);
    if (test.targetExists)
        WriteOldFile(target);
    const FileState sourceBefore = StateOf(source);
    // For a target that does not exist this is the state of a missing file, so the rollback must
    // leave nothing behind at that path.
    const FileState targetBefore = StateOf(target);

    auto command = One(kInstallFile, {source, target, std::to_wstring(test.mode)});
    ASSERT_TRUE(command);
    FileSystemPath named;
    EXPECT_TRUE(command->GetTargetFileName(named));
    EXPECT_EQ(named.GetPath(), target);
    // The undo row is the same whether or not a file was there before: the uninstall deletes the
    // installed file and does not bring back an older one.
    EXPECT_EQ(UndoRows(*command), std::vector<std::string>{"DeleteFile|'" + WideToUtf8(folder / L"it''s.bin") + "'"});

    ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_EQ(ReadFileBytes(target), kNewBytes);
    // A copy leaves the source in place and a move takes it away.
    EXPECT_EQ(FileExists(source), test.mode == kInstallCopy);

    ASSERT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_EQ(StateOf(target), targetBefore);
    // After a move the source has to return with its old time and attributes, not just its bytes.
    EXPECT_EQ(StateOf(source), sourceBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallFileTest,
                         testing::Values(InstallCase{"CopyToNewTarget", kInstallCopy, false},
                                         InstallCase{"CopyOverExistingReadOnlyTarget", kInstallCopy, true},
                                         InstallCase{"MoveToNewTarget", kInstallMove, false},
                                         InstallCase{"MoveOverExistingReadOnlyTarget", kInstallMove, true}),
                         [](const testing::TestParamInfo<InstallCase>& info) { return info.param.name; });

class InstallFileFailureTest : public StdCommandsTest {};

TEST_F(InstallFileFailureTest, FailuresLeaveTargetAndSourceAsTheyWere)
{
    // A target held open is no failure: it is replaced at the next start
    // (in_use_test.cpp).
    enum Setup { kTargetFolderMissing, kTargetIsFolder, kSourceMissing, kSourceHeldOpenForMove };
    struct Case {
        const char* name;
        Setup setup;
        InstallMode mode;
    };
    const Case cases[] = {
        {"folder of the target missing", kTargetFolderMissing, kInstallCopy},
        {"folder where the target would go", kTargetIsFolder, kInstallCopy},
        {"source missing", kSourceMissing, kInstallCopy},
        {"source held open, to be moved over a target", kSourceHeldOpenForMove, kInstallMove},
    };
    // The cases share one test folder, so each gets its own file names and cannot meet what an
    // earlier one left.
    int index = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::wstring source = Path(L"source" + std::to_wstring(index) + L".bin");
        std::wstring target = Path(L"target" + std::to_wstring(index) + L".bin");
        ++index;
        if (test.setup != kSourceMissing)
            WriteTextFile(source, kNewBytes);
        // With a file already at the target, the failing move has something to put back.
        if (test.setup == kSourceHeldOpenForMove)
            WriteTextFile(target, kOldBytes);
        if (test.setup == kTargetIsFolder) {
            ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
        }
        // Changed only after the other setups, so nothing is created at this path. The step must
        // not make the missing folder either, which is checked last.
        if (test.setup == kTargetFolderMissing)
            target = Path(L"missing\\target.bin");
        const FileState sourceBefore = StateOf(source);
        const FileState targetBefore = StateOf(target);
        // Sharing for reading only keeps others from renaming or deleting the open file, and a
        // move needs one of them. This matters for the case that holds the source.
        HeldFile held(test.setup == kSourceHeldOpenForMove ? source : target, FILE_SHARE_READ);

        auto command = One(kInstallFile, {source, target, std::to_wstring(test.mode)});
        ASSERT_TRUE(command);
        log.messages.clear();
        EXPECT_FALSE(command->Perform());
        EXPECT_EQ(log.CountCode(code::kFile), 1) << log.Dump();
        // The step reports its own failure once; a message under kRestore would mean that putting
        // the old state back had failed as well.
        EXPECT_EQ(log.CountCode(code::kRestore), 0) << log.Dump();
        EXPECT_EQ(StateOf(target), targetBefore);
        EXPECT_EQ(StateOf(source), sourceBefore);
        EXPECT_FALSE(FileExists(Path(L"missing")));
    }
}

TEST_F(InstallFileFailureTest, MoveToAnotherVolumeCopiesAndLeavesTheSource)
{
    OtherVolumeFolder other;
    if (other.path.empty())
        GTEST_SKIP() << "no second writable volume here";
    const std::wstring source = Path(L"source.bin");
    const std::wstring target = other.path + L"\\target.bin";
    WriteTextFile(source, kNewBytes);

    auto command = One(kInstallFile, {source, target, L"1"});
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_EQ(ReadFileBytes(target), kNewBytes);
    // A rename cannot cross volumes, so the file is copied. The source was never touched, and the
    // rollback only has to remove the target.
    EXPECT_EQ(ReadFileBytes(source), kNewBytes);

    ASSERT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_FALSE(FileExists(target));
    EXPECT_EQ(ReadFileBytes(source), kNewBytes);
}

// ---- DeleteFile ----------------------------------------------------------

class DeleteFileTest : public StdCommandsTest {};

TEST_F(DeleteFileTest, DeletesAndRollbackPutsTheFileBackAsItWas)
{
    const std::wstring path = Path(L"doomed.bin");
    WriteOldFile(path);
    const FileState before = StateOf(path);

    auto command = One(kDeleteFile, {path});
    ASSERT_TRUE(command);
    // A deletion gives no undo row, so an uninstall will not bring the file back; only a rollback
    // does.
    EXPECT_TRUE(UndoRows(*command).empty());
    ASSERT_TRUE(command->Perform()) << log.Dump();
    EXPECT_FALSE(FileExists(path));

    ASSERT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_EQ(StateOf(path), before);
}

TEST_F(DeleteFileTest, MissingFileIsNothingToDo)
{
    auto command = One(kDeleteFile, {Path(L"never.txt")});
    ASSERT_TRUE(command);
    EXPECT_TRUE(command->Perform()) << log.Dump();
    // With nothing moved aside the rollback has nothing to put back. It must still succeed and
    // must not create an empty file.
    EXPECT_TRUE(command->Rollback()) << log.Dump();
    EXPECT_FALSE(FileExists(Path(L"never.txt")));
}

// Held without delete sharing, it is deleted at the next start
// (in_use_test.cpp).
TEST_F(DeleteFileTest, AFileHeldOpenWithDeleteSharingIsDeletedAtOnce)
{
    const std::wstring path = Path(L"held.txt");
    WriteTextFile(path, kOldBytes);
    {
        // FILE_SHARE_DELETE lets others rename or delete the file while this handle is open. The
        // rollback runs inside the block too, so it has to work while the file is held.
        HeldFile held(path, FILE_SHARE_READ | FILE_SHARE_DELETE);
        ASSERT_TRUE(held.IsOpen());
        auto command = One(kDeleteFile, {path});
        ASSERT_TRUE(command);
        log.messages.clear();
        EXPECT_TRUE(command->Perform());
        EXPECT_FALSE(FileExists(path));
        EXPECT_EQ(log.CountCode(code::kFile), 0) << log.Dump();
        EXPECT_TRUE(command->Rollback()) << log.Dump();
    }
    EXPECT_EQ(ReadFileBytes(path), kOldBytes);
}

TEST_F(DeleteFileTest, AFolderAtThePathFails)
{
    ASSERT_TRUE(CreateDirectoryW(Path(L"folder").c_str(), nullptr));
    auto command = One(kDeleteFile, {Path(L"folder")});
    ASSERT_TRUE(command);
    // The path exists but is no file. The step must fail, neither removing the folder nor treating
    // the path as already gone.
    EXPECT_FALSE(command->Perform());
    EXPECT_EQ(log.CountCode(code::kFile), 1) << log.Dump();
    EXPECT_TRUE(FileExists(Path(L"folder")));
}

// ---- The backup folder ---------------------------------------------------

// Another operation ending empties the same backup folder; what a pending
// rollback needs survives it, and a commit lets the clean-up take it.
class BackupFolderTest : public StdCommandsTest {};

TEST_F(BackupFolderTest, AnotherOperationsCleanUpTakesNothingARollbackNeeds)
{
    const std::wstring file = Path(L"file.bin");
    const std::wstring replaced = Path(L"replaced.bin");
    const std::wstring tree = Path(L"tree");
    WriteOldFile(file);
    WriteOldFile(replaced);
    WriteTextFile(Path(L"source.bin"), kNewBytes);
    ASSERT_TRUE(CreateDirectoryW(tree.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((tree + L"\\inner").c_str(), nullptr));
    WriteTextFile(tree + L"\\inner\\deep.bin", kOldBytes);
    const FileState fileBefore = StateOf(file);
    const FileState replacedBefore = StateOf(replaced);

    // Another operation that began before these commands ran.
    BackupSnapshot another;
    // Taken before the commands run, so their backups are newer than the snapshot and look to the
    // clean-up like files of the other operation.
    another.Take(FileSystemPath(folder.Path()));
    SpareJournalledBackups(another);
    std::vector<std::unique_ptr<TEVCommand>> commands;
    commands.push_back(One(kDeleteFile, {file}));
    commands.push_back(One(kInstallFile, {Path(L"source.bin"), replaced, L"0"}));
    commands.push_back(One(kDeleteDirectory, {tree, std::to_wstring(kDeleteDirectoryWithContent)}));
    for (auto& command : commands) {
        ASSERT_TRUE(command);
        ASSERT_TRUE(command->Perform()) << log.Dump();
    }

    // Runs while all three rollbacks are still pending, which is the moment when a backup could be
    // lost.
    CleanupBackupFolders(another);

    // Undone in the reverse order, as an operation does it, because a later step may build on what
    // an earlier one left.
    for (auto command = commands.rbegin(); command != commands.rend(); ++command)
        EXPECT_TRUE((*command)->Rollback()) << log.Dump();
    EXPECT_EQ(StateOf(file), fileBefore);
    EXPECT_EQ(StateOf(replaced), replacedBefore);
    EXPECT_EQ(ReadFileBytes(tree + L"\\inner\\deep.bin"), kOldBytes);
}

TEST_F(BackupFolderTest, CommittedDeletionsAreLeftToTheCleanUpEvenWhenReadOnly)
{
    // A volume of the test's own: once committed, a backup is any ending
    // operation's to remove, and the tests beside this one end theirs in
    // the backup folder of the volume the test folder is on.
    ASSERT_TRUE(CreateDirectoryW(Path(L"volume").c_str(), nullptr));
    // A drive letter mapped to a folder has that folder as its root, so the backup folder at the
    // root of the volume lies inside the test folder.
    const MappedDrive mapped(Path(L"volume"));
    if (mapped.Drive().empty())
        GTEST_SKIP() << "no drive letter can be mapped to a test folder here, to give the test a backup folder of its own";
    const std::wstring file = mapped.Drive() + L"\\file.bin";
    const std::wstring tree = mapped.Drive() + L"\\tree";
    WriteOldFile(file);
    ASSERT_TRUE(CreateDirectoryW(tree.c_str(), nullptr));
    WriteOldFile(tree + L"\\inner.bin");
    // The folder itself is read-only as well as the file in it, so the clean-up has to cope with
    // both.
    ASSERT_TRUE(SetFileAttributesW(tree.c_str(), FILE_ATTRIBUTE_READONLY));
    BackupSnapshot before;
    // Taken before the deletions, so that their backups do not belong to what was there already.
    before.Take(FileSystemPath(mapped.Drive() + L"\\"));
    SpareJournalledBackups(before);
    auto deleteFile = One(kDeleteFile, {file});
    auto deleteTree = One(kDeleteDirectory, {tree, std::to_wstring(kDeleteDirectoryWithContent)});
    ASSERT_TRUE(deleteFile && deleteTree);
    ASSERT_TRUE(deleteFile->Perform()) << log.Dump();
    ASSERT_TRUE(deleteTree->Perform()) << log.Dump();
    const std::wstring fileBackup = LoggedBackupOf(log, file);
    const std::wstring treeBackup = LoggedBackupOf(log, tree);
    ASSERT_FALSE(fileBackup.empty() || treeBackup.empty()) << log.Dump();
    // Backups go below veltoTemp at the root of the volume the file is on, so moving a file aside
    // stays within one volume.
    ASSERT_EQ(fileBackup.rfind(mapped.Drive() + L"\\veltoTemp\\", 0), 0u) << WideToUtf8(fileBackup);

    EXPECT_TRUE(deleteFile->Commit());
    EXPECT_TRUE(deleteTree->Commit());
    // Commit only gives the backups up; they are still whole until the clean-up runs.
    EXPECT_EQ(ReadFileBytes(fileBackup), kOldBytes);
    EXPECT_EQ(ReadFileBytes(treeBackup + L"\\inner.bin"), kOldBytes);
    CleanupBackupFolders(before);
    EXPECT_FALSE(FileExists(fileBackup));
    EXPECT_FALSE(FileExists(treeBackup));
    EXPECT_FALSE(FileExists(file));
    EXPECT_FALSE(FileExists(tree));
}

// Any user may make veltoTemp at a volume root before an elevated run; what
// is moved aside must never travel through a link planted there.
TEST_F(BackupFolderTest, APlantedLinkOnTheWayFailsTheDeletionAndLeavesBothSides)
{
    ASSERT_TRUE(CreateDirectoryW(Path(L"drive").c_str(), nullptr));
    const MappedDrive mapped(Path(L"drive"));
    if (mapped.Drive().empty())
        GTEST_SKIP() << "no drive letter can be mapped to a test folder here";
    const std::wstring drive = mapped.Drive();
    // Plants the link first at the inner folder and then at the outer one, since either would lead
    // a backup to another place.
    for (const std::wstring planted : {L"\\veltoTemp\\backup", L"\\veltoTemp"}) {
        SCOPED_TRACE(WideToUtf8(planted));
        log.messages.clear();
        // Clears what the earlier round left, so the second link can take the name veltoTemp.
        std::filesystem::remove_all(std::filesystem::path(drive + L"\\veltoTemp"));
        // For the inner link the outer folder has to be a real one; for the outer link the name
        // must be free.
        if (planted != L"\\veltoTemp") {
            ASSERT_TRUE(CreateDirectoryW((drive + L"\\veltoTemp").c_str(), nullptr));
        }
        // The length of the planted path tells the two rounds apart: \veltoTemp\backup has 17
        // characters and \veltoTemp has 10, so the folders are victim17 and victim10.
        const std::wstring victim = Path(L"victim" + std::to_wstring(planted.size()));
        ASSERT_TRUE(CreateDirectoryW(victim.c_str(), nullptr));
        const FolderLink link(drive + planted, victim);
        if (!link.Made())
            GTEST_SKIP() << "no symbolic link to a folder can be made here";
        const std::wstring doomed = drive + L"\\doomed.bin";
        WriteOldFile(doomed);

        auto command = One(kDeleteFile, {doomed});
        ASSERT_TRUE(command);
        EXPECT_FALSE(command->Perform());
        ASSERT_EQ(log.CountCode(code::kFile), 1) << log.Dump();
        EXPECT_NE(log.WithCode(code::kFile)[0].text.find(
                      "Error " + std::to_string(kBackupFolderIsLink) + " the backup folder veltoTemp\\backup at the "
                      "root of the volume is a link to another place"),
                  std::string::npos) << log.Dump();
        EXPECT_EQ(ReadFileBytes(doomed), kOldBytes);
        EXPECT_EQ(TreeOf(victim), std::vector<std::string>{}) << "nothing is made behind the link";
        // DeleteFileW refuses a read-only file, so the attribute goes first. The next round writes
        // a file of the same name.
        SetFileAttributesW(doomed.c_str(), FILE_ATTRIBUTE_NORMAL);
        ASSERT_TRUE(DeleteFileW(doomed.c_str()));
    }
}

// A backup folder that someone else made could be changed by them before a
// rollback puts what it holds back: nothing is moved into it.
TEST_F(BackupFolderTest, ABackupFolderOfAnotherOwnerFailsTheDeletionAndIsNamed)
{
    ASSERT_TRUE(CreateDirectoryW(Path(L"drive").c_str(), nullptr));
    const MappedDrive mapped(Path(L"drive"));
    if (mapped.Drive().empty())
        GTEST_SKIP() << "no drive letter can be mapped to a test folder here";
    const std::wstring veltoTemp = mapped.Drive() + L"\\veltoTemp";
    ASSERT_TRUE(CreateDirectoryW(veltoTemp.c_str(), nullptr));
    // The folder is real and not a link, so its owner is the one thing left to refuse. Giving a
    // folder away needs rights that the account may lack, hence the skip.
    if (!GiveToAnotherOwner(veltoTemp))
        GTEST_SKIP() << "no other owner can be given to a folder here";
    const std::wstring doomed = mapped.Drive() + L"\\doomed.bin";
    WriteOldFile(doomed);

    auto command = One(kDeleteFile, {doomed});
    ASSERT_TRUE(command);
    EXPECT_FALSE(command->Perform());
    ASSERT_EQ(log.CountCode(code::kFile), 1) << log.Dump();
    EXPECT_NE(log.WithCode(code::kFile)[0].text.find("the folder " + WideToUtf8(veltoTemp)
                                                     + " belongs to neither SYSTEM nor Administrators"),
              std::string::npos)
        << log.Dump();
    EXPECT_EQ(ReadFileBytes(doomed), kOldBytes);
    // The check comes before anything is made, so not even an empty backup folder appears inside.
    EXPECT_EQ(TreeOf(veltoTemp), std::vector<std::string>{});
    SetFileAttributesW(doomed.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(doomed.c_str());
}

} // namespace

namespace {

// Anyone who can open a held backup by its name may still write to it; a
// rollback puts back only what it moved aside, and goes on with the rest.
enum class Tamper { kGrown, kWrittenOverKeepingItsSize, kTimeChanged };

struct TamperCase {
    const char* name;
    Tamper tamper;
};

void PrintTo(const TamperCase& test, std::ostream* out)
{
    *out << test.name;
}

void TamperWith(const std::wstring& path, Tamper tamper)
{
    // The backup is read-only, as its original was: whoever may write to it
    // may clear that first (only root under Wine writes without it). It is
    // set again, so that only what is tampered with differs.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << GetLastError();
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) << GetLastError();
    // Shares everything, because the open would fail if another open handle had an access that is
    // not shared here.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    if (tamper == Tamper::kGrown) {
        // Appending takes the 16 bytes to 20, so the size alone gives the change away.
        SetFilePointer(file, 0, nullptr, FILE_END);
        EXPECT_TRUE(WriteFile(file, "more", 4, &written, nullptr));
    } else if (tamper == Tamper::kWrittenOverKeepingItsSize) {
        // Writes 16 bytes over the old 16. The size stays the same, so a check of the size alone
        // would miss it.
        const std::string other(kOldBytes.size(), 'x');
        EXPECT_TRUE(WriteFile(file, other.data(), static_cast<DWORD>(other.size()), &written, nullptr));
    } else {
        // Bytes and size stay as they were; only the time moves, to one later than WriteOldFile
        // sets.
        FILETIME later{0x12345000, 0x01d10000};
        EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &later));
    }
    CloseHandle(file);
    EXPECT_TRUE(SetFileAttributesW(path.c_str(), attributes)) << GetLastError();
}

class ChangedBackupTest : public StdCommandsTest, public testing::WithParamInterface<TamperCase> {};

TEST_P(ChangedBackupTest, IsNotPutBackAndTheOtherBackupsAre)
{
    const std::wstring first = Path(L"first.bin");
    const std::wstring second = Path(L"second.bin");
    WriteOldFile(first);
    WriteOldFile(second);
    WriteTextFile(Path(L"source1.bin"), kNewBytes);
    WriteTextFile(Path(L"source2.bin"), kNewBytes);
    const FileState secondBefore = StateOf(second);
    auto replaceFirst = One(kInstallFile, {Path(L"source1.bin"), first, L"0"});
    auto replaceSecond = One(kInstallFile, {Path(L"source2.bin"), second, L"0"});
    ASSERT_TRUE(replaceFirst && replaceSecond);
    ASSERT_TRUE(replaceFirst->Perform()) << log.Dump();
    ASSERT_TRUE(replaceSecond->Perform()) << log.Dump();
    // Read from the log after both steps have run; the path in the message tells the two backups
    // apart.
    const std::wstring backup = LoggedBackupOf(log, first);
    ASSERT_FALSE(backup.empty()) << log.Dump();

    TamperWith(backup, GetParam().tamper);

    // The later step is rolled back first, and its untouched backup goes back as usual.
    EXPECT_TRUE(replaceSecond->Rollback()) << log.Dump();
    // Returns false although the installed file is removed, because the original could not be put
    // back.
    EXPECT_FALSE(replaceFirst->Rollback());
    const auto refused = log.WithCode(code::kRestore);
    ASSERT_EQ(refused.size(), 1u) << log.Dump();
    // The message has to name both the file and its backup, so that someone can look at the backup
    // and decide by hand.
    EXPECT_NE(refused[0].text.find(WideToUtf8(first)), std::string::npos) << refused[0].text;
    EXPECT_NE(refused[0].text.find(WideToUtf8(backup)), std::string::npos) << refused[0].text;
    EXPECT_EQ(StateOf(second), secondBefore);
    EXPECT_FALSE(FileExists(first)) << "what was installed goes; nothing is put in its place";
    // The refused backup is kept, as it may be the last copy of the user's file.
    EXPECT_TRUE(FileExists(backup));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedBackupTest,
                         testing::Values(TamperCase{"Grown", Tamper::kGrown},
                                         TamperCase{"WrittenOverKeepingItsSize", Tamper::kWrittenOverKeepingItsSize},
                                         TamperCase{"LastWriteTimeChanged", Tamper::kTimeChanged}),
                         [](const testing::TestParamInfo<TamperCase>& info) { return info.param.name; });

} // namespace
