// A folder below the install folder that someone replaced by a link to
// another place: the deletions and moves of an uninstall and of a rollback
// stop at the link instead of acting on what it leads to.

#include "std_library.h"

#include "messages.h"

#include "support/folder_link.h"

#include <filesystem>
#include <functional>

using namespace stdcommands;

namespace {

class LinkBelowInstallTest : public StdCommandsTest {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(std::filesystem::path(install));
        std::filesystem::create_directories(std::filesystem::path(victim + L"\\sub\\empty"));
        WriteTextFile(victim + L"\\old.dat", "the victim's bytes");
        WriteTextFile(victim + L"\\sub\\kept.txt", "kept");
        WriteTextFile(Path(L"source.txt"), "new bytes");
        properties.SetProperty(L"INSTALLDIR", install);
    }

    std::wstring install = Path(L"install");
    std::wstring victim = Path(L"victim");
};

TEST_F(LinkBelowInstallTest, NothingBehindTheLinkIsDeletedOrMoved)
{
    struct Case {
        const char* name;
        StdCommandNumber number;
        std::vector<std::wstring> arguments;
        bool performedFirst;  // the link comes between perform and rollback
    };
    const std::wstring bin = install + L"\\bin";
    const std::vector<Case> cases = {
        {"a file deleted", kDeleteFile, {bin + L"\\old.dat"}, false},
        {"a folder deleted", kDeleteDirectory, {bin + L"\\sub", L"1"}, false},
        {"an installed file rolled back", kInstallFile, {Path(L"source.txt"), bin + L"\\old.dat", L"0"}, true},
        {"a made folder rolled back", kCreateDirectory, {bin + L"\\sub\\empty"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.messages.clear();
        std::filesystem::remove_all(std::filesystem::path(bin));
        auto command = One(c.number, c.arguments);
        ASSERT_TRUE(command);
        std::wstring aside;
        if (c.performedFirst) {
            ASSERT_TRUE(CreateDirectoryW(bin.c_str(), nullptr));
            ASSERT_TRUE(command->Perform()) << log.Dump();
            aside = install + L"\\bin-aside";
            std::filesystem::remove_all(std::filesystem::path(aside));
            ASSERT_TRUE(MoveFileW(bin.c_str(), aside.c_str()));
        }
        {
            const FolderLink link(bin, victim);
            if (!link.Made())
                GTEST_SKIP() << "no folder link can be made here";
            EXPECT_FALSE(c.performedFirst ? command->Rollback() : command->Perform());
            EXPECT_TRUE(log.Contains(Formatted(text::kLinkOnTheWay, c.arguments[c.arguments.size() > 2 ? 1 : 0].c_str(),
                                               bin.c_str())))
                << log.Dump();
            EXPECT_EQ(ReadFileBytes(victim + L"\\old.dat"), "the victim's bytes");
            EXPECT_EQ(ReadFileBytes(victim + L"\\sub\\kept.txt"), "kept");
            EXPECT_TRUE(FileExists(victim + L"\\sub\\empty"));
        }
        if (c.performedFirst) {
            // The link gone and the folder back, the rollback goes through.
            ASSERT_TRUE(MoveFileW(aside.c_str(), bin.c_str()));
            EXPECT_TRUE(command->Rollback()) << log.Dump();
        }
    }
}

} // namespace
