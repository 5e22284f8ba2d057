// The engine's own folders are never used through a link that someone
// planted where the engine would make them.

#include "assets/asset_fixture.h"

#include "support/folder_link.h"
#include "support/formatted.h"
#include "support/owners.h"

#include "logging/messages.h"

#include <filesystem>

namespace {

struct PlantedCase {
    const char* name;
    PropertyMap properties;
};

void PrintTo(const PlantedCase& c, std::ostream* out)
{
    *out << c.name;
}

class PlantedAssetFolderTest : public AssetTest, public testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedAssetFolderTest, FailsWithoutTouchingWhatTheLinkPointsTo)
{
    WriteZipFixture(folder / L"data.zip", {{"app.txt", "payload data"}});
    Payload("INSERT INTO Assets VALUES ('data.zip', 12, 0);" + ProbeStep(1, "A"));
    const std::wstring victim = folder / L"victim";
    ASSERT_TRUE(CreateDirectoryW(victim.c_str(), nullptr));
    WriteTextFile(victim + L"\\Install.db", "not the engine's");
    const std::wstring assets = AssetFolder();
    std::filesystem::create_directories(std::filesystem::path(assets).parent_path());
    const FolderLink link(assets, victim);
    if (!link.Made())
        GTEST_SKIP() << "no symbolic link to a folder can be made here";

    EXPECT_FALSE(Operation(GetParam().properties));
    ASSERT_GE(log.CountCode("DF070"), 1) << log.Dump();
    EXPECT_TRUE(log.Contains("'" + WideToUtf8(assets) + "' is a link to another place")) << log.Dump();
    EXPECT_EQ(ReadFile(victim + L"\\Install.db"), "not the engine's");
    EXPECT_FALSE(FileExists(victim + L"\\app.txt"));
    EXPECT_TRUE(IsFolderLink(assets));
    EXPECT_TRUE(Journal().empty()) << "no step runs";
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedAssetFolderTest, testing::Values(
    PlantedCase{"Install", {}},
    PlantedCase{"Caching", {{L"cachePayload", L"1"}}},
    PlantedCase{"InstallFromCache", {{L"installFromCache", L"1"}}}),
    [](const testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });

// Kind-1 assets go to "veltoTemp" at the root of the install volume, which
// any user may make before an elevated install.
TEST_F(AssetTest, PlantedVeltoTempOnTheInstallVolumeFailsTheInstall)
{
    ASSERT_TRUE(CreateDirectoryW((folder / L"drive").c_str(), nullptr));
    const MappedDrive mapped(folder / L"drive");
    if (mapped.Drive().empty())
        GTEST_SKIP() << "no drive letter can be mapped to a test folder here";
    const std::wstring victim = folder / L"victim";
    ASSERT_TRUE(CreateDirectoryW(victim.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((victim + L"\\" + code).c_str(), nullptr));
    WriteTextFile(victim + L"\\" + code + L"\\keep.txt", "not the engine's");
    const FolderLink link(mapped.Drive() + L"\\veltoTemp", victim);
    if (!link.Made())
        GTEST_SKIP() << "no symbolic link to a folder can be made here";

    WriteZipFixture(folder / L"data.zip", {{"app.txt", "payload data"}});
    Payload("INSERT INTO Assets VALUES ('data.zip', 12, 1);" + ProbeStep(1, "A"));
    EXPECT_FALSE(Operation({{L"INSTALLDIR", mapped.Drive() + L"\\App"}}));
    // The extraction refuses the folder, and the backup clean-up at the end
    // leaves that volume alone.
    const auto refused = log.WithCode("DF070");
    ASSERT_EQ(refused.size(), 2u) << log.Dump();
    const std::string link8 = "'" + WideToUtf8(mapped.Drive() + L"\\veltoTemp") + "' is a link to another place";
    EXPECT_NE(refused[0].text.find("is not used: " + link8), std::string::npos) << log.Dump();
    const std::wstring veltoTemp = mapped.Drive() + L"\\veltoTemp";
    EXPECT_NE(refused[1].text.find(Formatted(text::kBackupFolderIsLink, veltoTemp.c_str())), std::string::npos)
        << log.Dump();
    EXPECT_EQ(ReadFile(victim + L"\\" + code + L"\\keep.txt"), "not the engine's");
    EXPECT_FALSE(FileExists(victim + L"\\" + code + L"\\app.txt"));
    EXPECT_TRUE(Journal().empty());
}

// What an operation that was killed moved aside may be the only copy left of
// what it replaced: the next operation keeps it and says so.
TEST_F(AssetTest, WhatAnInterruptedOperationLeftInTheBackupFolderSurvivesTheNext)
{
    ASSERT_TRUE(CreateDirectoryW((folder / L"drive").c_str(), nullptr));
    const MappedDrive mapped(folder / L"drive");
    if (mapped.Drive().empty())
        GTEST_SKIP() << "no drive letter can be mapped to a test folder here";
    const std::wstring backup = mapped.Drive() + L"\\veltoTemp\\backup";
    std::filesystem::create_directories(std::filesystem::path(backup + L"\\{orphan}"));
    WriteTextFile(backup + L"\\{orphan}\\original.txt", "the user's only copy");

    WriteZipFixture(folder / L"data.zip", {{"app.txt", "payload data"}});
    Payload("INSERT INTO Assets VALUES ('data.zip', 12, 0);" + ProbeStep(1, "A"));
    EXPECT_TRUE(Operation({{L"INSTALLDIR", mapped.Drive() + L"\\App"}})) << log.Dump();
    EXPECT_EQ(ReadFile(backup + L"\\{orphan}\\original.txt"), "the user's only copy");
    // Other tests may leave what they kill on the machine's own volume.
    int namingThisOne = 0;
    for (const auto& message : log.WithCode("DF071"))
        namingThisOne += message.text.find(Formatted(text::kBackupFolderKept, backup.c_str())) != std::string::npos;
    EXPECT_EQ(namingThisOne, 1) << log.Dump();
}

// Any user may make veltoTemp at the root of the install volume before an
// elevated install. Made by them, it is refused; of a trusted owner but open
// to others, it is given the engine's own access list first.
TEST_F(AssetTest, AVeltoTempSomeoneElseMadeIsRefusedAndOneOpenToOthersIsClosed)
{
    ASSERT_TRUE(CreateDirectoryW((folder / L"drive").c_str(), nullptr));
    const MappedDrive mapped(folder / L"drive");
    if (mapped.Drive().empty())
        GTEST_SKIP() << "no drive letter can be mapped to a test folder here";
    const std::wstring veltoTemp = mapped.Drive() + L"\\veltoTemp";
    WriteZipFixture(folder / L"data.zip", {{"app.txt", "payload data"}});
    Payload("INSERT INTO Assets VALUES ('data.zip', 12, 1);" + ProbeStep(1, "A"));

    ASSERT_TRUE(CreateDirectoryW(veltoTemp.c_str(), nullptr));
    ASSERT_TRUE(GrantEveryoneWrite(veltoTemp));
    // Something of its own keeps it there after the operation.
    WriteTextFile(veltoTemp + L"\\kept.txt", "kept");
    EXPECT_TRUE(Operation({{L"INSTALLDIR", mapped.Drive() + L"\\App"}})) << log.Dump();
    EXPECT_EQ(OthersGranted(veltoTemp), std::vector<std::string>{});
    std::filesystem::remove_all(std::filesystem::path(veltoTemp));

    ASSERT_TRUE(CreateDirectoryW(veltoTemp.c_str(), nullptr));
    WriteTextFile(veltoTemp + L"\\planted.txt", "someone else's");
    if (!GiveToAnotherOwner(veltoTemp))
        GTEST_SKIP() << "no other owner can be given to a folder here";
    log.messages.clear();
    Journal().clear();
    EXPECT_FALSE(Operation({{L"INSTALLDIR", mapped.Drive() + L"\\App"}}));
    ASSERT_EQ(log.CountCode("DF072"), 1) << log.Dump();
    EXPECT_NE(log.WithCode("DF072")[0].text.find(Formatted(text::kFolderNotTrusted, veltoTemp.c_str())),
              std::string::npos)
        << log.Dump();
    EXPECT_TRUE(Journal().empty()) << "no step runs";
    EXPECT_EQ(ReadFile(veltoTemp + L"\\planted.txt"), "someone else's");
    EXPECT_FALSE(FileExists(veltoTemp + L"\\" + code));
}

} // namespace
