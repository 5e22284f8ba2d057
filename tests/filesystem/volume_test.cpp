/*
 * Checks that FileSystemVolume finds the drive or share root of a child path when it is built and
 * answers it through GetRoot. One table holds paths with a root, a second one paths for which the
 * constructor has to throw, and both use the same row type. The single tests cover the longest
 * share root that fits the fixed buffer, and what copies and moved-from objects hold.
 */
#include "filesystem/volume.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

// Owns its texts, unlike a row of plain pointers, because some of them are built from computed
// lengths. The table of failing paths leaves root empty, and its test does not read it.
struct RootCase {
    const char* name;
    std::wstring childPath;
    std::wstring root;
};

void PrintTo(const RootCase& tableCase, std::ostream* out)
{
    *out << tableCase.name;
}

class VolumeRootTest : public testing::TestWithParam<RootCase> {};

TEST_P(VolumeRootTest, GetRootAnswersTheRootAsMakeAbsoluteGivesIt)
{
    const FileSystemVolume volume(GetParam().childPath);
    std::wstring root = L"unchanged";
    ASSERT_TRUE(volume.GetRoot(root));
    EXPECT_EQ(root, GetParam().root);
}

// Drive roots are answered with a trailing backslash, even for D: without one, and share roots
// without it.
INSTANTIATE_TEST_SUITE_P(Cases, VolumeRootTest, testing::Values(
    RootCase{"drive_folder", L"C:\\Program Files\\Velto", L"C:\\"},
    RootCase{"drive_folder_trailing", L"C:\\Program Files\\Velto\\", L"C:\\"},
    RootCase{"drive_root", L"C:\\", L"C:\\"},
    RootCase{"drive_trimmed", L"D:", L"D:\\"},
    RootCase{"share_file", L"\\\\srv\\share\\dir\\file", L"\\\\srv\\share"},
    RootCase{"share_itself", L"\\\\srv\\share", L"\\\\srv\\share"},
    // Only the root has to fit the root buffer, not the child path.
    RootCase{"long_child", L"C:\\" + std::wstring(3 * MAX_PATH, L'x') + L"\\file", L"C:\\"}),
    [](const testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

class VolumeWithoutRootTest : public testing::TestWithParam<RootCase> {};

TEST_P(VolumeWithoutRootTest, ConstructorRaisesTheRuntimeError)
{
    // Written out in place of EXPECT_THROW because the message is checked too. FAIL is reached
    // only if the constructor returns normally.
    try {
        const FileSystemVolume volume(GetParam().childPath);
        FAIL() << "no error raised";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to get root from inChildPath");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VolumeWithoutRootTest, testing::Values(
    RootCase{"empty", L"", L""},
    RootCase{"relative", L"setup\\x", L""},
    RootCase{"bare_name", L"file.txt", L""},
    // \\<150 units>\<150 units>\ cannot be held in the 260-unit root buffer.
    RootCase{"share_root_too_long",
             L"\\\\" + std::wstring(150, L's') + L"\\" + std::wstring(150, L'h') + L"\\dir", L""},
    // Exactly the buffer with its backslash but without room for the terminator.
    RootCase{"share_root_one_unit_too_long",
             L"\\\\srv\\" + std::wstring(MAX_PATH - 7, L'h'), L""}),
    [](const testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

TEST(FileSystemVolume, LongestShareRootThatFitsIsKept)
{
    // Root plus backslash plus terminator fill the buffer exactly.
    const std::wstring share = L"\\\\srv\\" + std::wstring(MAX_PATH - 8, L'h');
    // One unit less than the failing row: 6 + 252 = 258, plus backslash and terminator, is exactly
    // 260.
    const FileSystemVolume volume(share + L"\\dir");
    std::wstring root;
    ASSERT_TRUE(volume.GetRoot(root));
    EXPECT_EQ(root, share);
}

TEST(FileSystemVolume, CopiesKeepTheRootAfterTheOriginalIsGone)
{
    auto original = std::make_unique<FileSystemVolume>(L"\\\\srv\\share\\dir");
    const FileSystemVolume copy(*original);
    FileSystemVolume assigned(L"C:\\");
    assigned = *original;
    original.reset();

    std::wstring root;
    ASSERT_TRUE(copy.GetRoot(root));
    EXPECT_EQ(root, L"\\\\srv\\share");
    ASSERT_TRUE(assigned.GetRoot(root));
    EXPECT_EQ(root, L"\\\\srv\\share");
}

TEST(FileSystemVolume, MovedFromVolumeHoldsNoRoot)
{
    FileSystemVolume first(L"C:\\a");
    const FileSystemVolume second(std::move(first));
    std::wstring root = L"unchanged";
    // The root has gone to the second volume, so GetRoot answers false and leaves the output text
    // as it was.
    EXPECT_FALSE(first.GetRoot(root));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(root, L"unchanged");
    ASSERT_TRUE(second.GetRoot(root));
    EXPECT_EQ(root, L"C:\\");
}

} // namespace
