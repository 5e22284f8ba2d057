/*
 * Exercises the functions that create a folder with restricted write access, or repair an existing
 * one, on real folders. The table puts something at the target path, makes the call and reads the
 * owner and the grants back, so the result is judged by what the folder holds and not just by the
 * returned code. Further tests look at the exact descriptor and at a chain of levels under a
 * mapped drive. Set-ups that the machine does not allow skip the test.
 */
#include "filesystem/protected_folder.h"

#include "common/strings.h"

#include "support/folder_link.h"
#include "support/owners.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// What stands at the path before the call; it also decides which checks follow a refusal.
enum class Before { kNothing, kPlainFolder, kEveryoneMayWrite, kAnotherOwner, kFile, kLink };

struct FolderCase {
    const char* name;
    Before before;
    // Zero means the folder is ready; other values are a Windows error or one of the engine's own
    // codes.
    DWORD answer;
};

void PrintTo(const FolderCase& test, std::ostream* out)
{
    *out << test.name;
}

class ProtectedFolderTest : public testing::TestWithParam<FolderCase> {
protected:
    TempFolder folder;
};

TEST_P(ProtectedFolderTest, IsMadeMendedOrRefused)
{
    const FolderCase& test = GetParam();
    const std::wstring path = folder / L"kept";
    const std::wstring victim = folder / L"victim";
    ASSERT_TRUE(CreateDirectoryW(victim.c_str(), nullptr));
    // Declared outside the switch, so that the link object lives until the last check.
    std::unique_ptr<FolderLink> link;
    switch (test.before) {
    case Before::kNothing: break;
    case Before::kPlainFolder: ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)); break;
    case Before::kEveryoneMayWrite:
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        ASSERT_TRUE(GrantEveryoneWrite(path));
        // Confirms that the grant took effect; otherwise there would be nothing to mend and the
        // case would pass for no reason.
        ASSERT_FALSE(DescriptorOf(path).writers.empty());
        break;
    case Before::kAnotherOwner:
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        if (!GiveToAnotherOwner(path))
            GTEST_SKIP() << "no other owner can be given to a folder here";
        break;
    case Before::kFile: WriteTextFile(path, "a file"); break;
    case Before::kLink:
        link = std::make_unique<FolderLink>(path, victim);
        if (!link->Made())
            GTEST_SKIP() << "no symbolic link to a folder can be made here";
        break;
    }
    // Read after the set-up and before the call, so that only the call's own changes can show.
    const ReadDescriptor victimBefore = DescriptorOf(victim);
    const std::string ownerBefore = DescriptorOf(path).owner;

    EXPECT_EQ(EnsureProtectedFolder(path), test.answer);

    if (test.answer == 0) {
        EXPECT_EQ(OthersGranted(path), std::vector<std::string>{});
        EXPECT_TRUE(IsOwnedByTrustedOwner(path));
    } else if (test.before == Before::kAnotherOwner) {
        EXPECT_EQ(DescriptorOf(path).owner, ownerBefore) << "left as it is";
        EXPECT_FALSE(IsOwnedByTrustedOwner(path));
    }
    EXPECT_EQ(DescriptorOf(victim).granted, victimBefore.granted) << "what a link leads to is never changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtectedFolderTest, testing::Values(
    FolderCase{"Missing", Before::kNothing, 0},
    FolderCase{"MadeWithoutADescriptor", Before::kPlainFolder, 0},
    FolderCase{"EveryoneMayWrite", Before::kEveryoneMayWrite, 0},
    FolderCase{"OfAnotherOwner", Before::kAnotherOwner, kFolderOwnerNotTrusted},
    FolderCase{"AFileInItsPlace", Before::kFile, static_cast<DWORD>(ERROR_ALREADY_EXISTS)},
    FolderCase{"ALinkInItsPlace", Before::kLink, kFolderIsLink}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

class ProtectedDescriptorTest : public testing::Test {
protected:
    TempFolder folder;
};

TEST_F(ProtectedDescriptorTest, IsOwnedByAdministratorsAndInheritsNothing)
{
    if (!KeepsGivenDescriptors(folder.Path()))
        GTEST_SKIP() << "this system keeps neither the owner nor the protection of a descriptor it is given (Wine)";
    // A new folder and an existing one have to end with the same descriptor.
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "mended" : "made");
        const std::wstring path = folder / (existed ? L"mended" : L"made");
        if (existed) {
            ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        }
        ASSERT_EQ(EnsureProtectedFolder(path), 0u);
        const ReadDescriptor read = DescriptorOf(path);
        EXPECT_EQ(read.owner, kAdministratorsSid);
        EXPECT_TRUE(read.isProtected);
        EXPECT_EQ(read.granted, (std::vector<std::string>{kSystemSid, kAdministratorsSid}));
        // What is made inside inherits that, and only that.
        WriteTextFile(path + L"\\inside.txt", "x");
        EXPECT_EQ(OthersGranted(path + L"\\inside.txt"), std::vector<std::string>{});
    }
}

TEST_F(ProtectedDescriptorTest, EngineFolderProtectsEveryLevelBelowTheVolumeRoot)
{
    ASSERT_TRUE(CreateDirectoryW((folder / L"drive").c_str(), nullptr));
    // The drive letter puts the folder named top directly below a volume root, while its contents
    // stay inside the test folder.
    const MappedDrive mapped(folder / L"drive");
    if (mapped.Drive().empty())
        GTEST_SKIP() << "no drive letter can be mapped to a test folder here";
    const std::wstring top = mapped.Drive() + L"\\veltoTemp";
    ASSERT_TRUE(CreateDirectoryW(top.c_str(), nullptr));
    ASSERT_TRUE(GrantEveryoneWrite(top));
    // The two lower levels do not exist yet and the top one is writable by everyone, so a single
    // call has to mend one level and make two.
    const std::wstring deep = top + L"\\middle\\deep";
    std::wstring failed;
    ASSERT_EQ(EnsureEngineFolder(FileSystemPath(deep), failed), 0u) << WideToUtf8(failed);
    for (const std::wstring& level : {top, top + L"\\middle", deep}) {
        SCOPED_TRACE(WideToUtf8(level));
        EXPECT_EQ(OthersGranted(level), std::vector<std::string>{});
    }

    const std::wstring planted = top + L"\\planted";
    ASSERT_TRUE(CreateDirectoryW(planted.c_str(), nullptr));
    if (!GiveToAnotherOwner(planted))
        GTEST_SKIP() << "no other owner can be given to a folder here";
    // The refusal has to come at the planted level, which is reported in the second argument, and
    // nothing may be made below it.
    EXPECT_EQ(EnsureEngineFolder(FileSystemPath(planted + L"\\inner"), failed), kFolderOwnerNotTrusted);
    EXPECT_EQ(failed, planted);
    EXPECT_FALSE(FileExists(planted + L"\\inner"));
}

} // namespace
