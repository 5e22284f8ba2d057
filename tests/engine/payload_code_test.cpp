// Payload codes are names: a code that would make a path is refused before
// anything is made, extracted or deleted under it.

#include "assets/asset_fixture.h"

#include "properties/folder_tokens.h"

#include <filesystem>

namespace {

// Says where a case plants its climbing code: in the properties handed to the engine, in the
// payload's Property table, or in the list of upgrade codes.
enum class Source { Property, Database, UpgradeCode };

struct HostileCodeCase {
    const char* name;
    Source source;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failure messages
// instead of its raw bytes.
void PrintTo(const HostileCodeCase& c, std::ostream* out)
{
    *out << c.name;
}

// A folder beside [VeltoCommon]\Installers that a code climbing out of the
// asset folder "...\Installers\veltoTemp\<code>" would reach.
class HostileCodeTest : public AssetTest, public testing::WithParamInterface<HostileCodeCase> {
protected:
    void SetUp() override
    {
        AssetTest::SetUp();
        std::wstring common;
        ASSERT_TRUE(ResolveFolderToken(L"[VeltoCommon]", common, true));
        victimName = code + L"-victim";
        victim = common + L"\\" + victimName;
        std::filesystem::create_directories(std::filesystem::path(victim));
        WriteTextFile(victim + L"\\keep.txt", "not the engine's");
    }

    void TearDown() override
    {
        // The error_code overload keeps a failed deletion from throwing, so the base class's
        // TearDown is still reached.
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(victim), ignored);
        AssetTest::TearDown();
    }

    std::wstring victimName;
    std::wstring victim;
};

TEST_P(HostileCodeTest, ClimbingCodeFailsTheInstallAndLeavesWhatItNames)
{
    // Used as the last part of the asset folder, this gives ...\Installers\veltoTemp\..\..\name,
    // which is [VeltoCommon]\name, the victim: the first .. undoes veltoTemp, the second
    // Installers.
    const std::wstring hostile = L"..\\..\\" + victimName;
    WriteZipFixture(folder / L"data.zip", {{"app.txt", "payload data"}});
    // Only one source holds the climbing code in each case. For the other two this row carries the
    // usual code, so a refusal can be owed only to the place under test.
    const std::string code8 = WideToUtf8(GetParam().source == Source::Database ? hostile : code);
    Payload("INSERT INTO Assets VALUES ('data.zip', 12, 0);"
            "INSERT INTO Property VALUES ('veltoCode', '" + code8 + "');" + ProbeStep(1, "A"));

    PropertyMap properties = Properties();
    std::vector<std::wstring> upgradeCodes;
    switch (GetParam().source) {
    case Source::Property: properties[L"veltoCode"] = hostile; break;
    // With the property gone, the row in the Property table is left to supply the code.
    case Source::Database: properties.erase(L"veltoCode"); break;
    case Source::UpgradeCode: upgradeCodes.push_back(hostile); break;
    }
    EXPECT_FALSE(TEVEngineDoPayloadOperation(controller, log, folder.Path(), properties, upgradeCodes));

    ASSERT_EQ(log.CountCode("DW070"), 1) << log.Dump();
    EXPECT_NE(log.WithCode("DW070")[0].text.find("'" + WideToUtf8(hostile) + "' is refused: it holds the character \\"),
              std::string::npos) << log.Dump();
    EXPECT_EQ(ReadFile(victim + L"\\keep.txt"), "not the engine's");
    EXPECT_FALSE(FileExists(victim + L"\\app.txt"));
    // In the upgrade case the payload's own code is the usual one, and still its asset folder must
    // not appear: the upgrade codes have to be checked before extraction starts.
    EXPECT_FALSE(FileExists(AssetFolder())) << "nothing is extracted";
    EXPECT_TRUE(Journal().empty()) << "no step runs";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileCodeTest, testing::Values(
    HostileCodeCase{"FromTheProperties", Source::Property},
    HostileCodeCase{"FromTheDatabase", Source::Database},
    HostileCodeCase{"AsUpgradeCode", Source::UpgradeCode}),
    [](const testing::TestParamInfo<HostileCodeCase>& info) { return std::string(info.param.name); });

TEST_F(AssetTest, CommonUninstallCodeIsRefusedForAnInstall)
{
    WriteZipFixture(folder / L"data.zip", {{"app.txt", "payload data"}});
    Payload("INSERT INTO Assets VALUES ('data.zip', 12, 0);" + ProbeStep(1, "A"));
    // This code is a valid file name, but it belongs to the database that collects deletions put
    // off by other uninstalls, so no payload may be installed under it.
    EXPECT_FALSE(Operation({{L"veltoCode", L"CommonUninstall"}}));
    ASSERT_EQ(log.CountCode("DW070"), 1) << log.Dump();
    EXPECT_TRUE(log.Contains("'CommonUninstall' is refused: it names the common uninstall database")) << log.Dump();
    EXPECT_TRUE(Journal().empty());
}

TEST(SecondExport, RefusesACodeThatIsNoFileName)
{
    RecordingLog log;
    RecordingController controller;
    // Two dots hold no backslash, so the refusal of that character can't catch them; they have to
    // be refused as a name.
    EXPECT_FALSE(TEVEngineDoPayloadOperation2(controller, log, L"..", {}));
    ASSERT_EQ(log.CountCode("DW070"), 1) << log.Dump();
    EXPECT_TRUE(log.Contains("The payload code '..' is refused")) << log.Dump();
    EXPECT_EQ(log.CountCode("DB001"), 0) << "no uninstall database is looked for: " << log.Dump();
    EXPECT_EQ(controller.finished, 1);
}

// What the clean-up deletes lies below the folder that owns it, whatever a
// property says.
TEST_F(AssetTest, CleanupDeletesOnlyAFolderBelowVeltoTemp)
{
    const std::wstring outside = folder / L"outside";
    const std::wstring climbing = AssetFolder() + L"\\..";
    ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
    WriteTextFile(outside + L"\\keep.txt", "keep");
    MakeAssetFolder();
    WriteTextFile(AssetFolder() + L"\\other-payload.txt", "keep");

    PropertyMap properties = Properties();
    properties[L"TEV_ASSETS1"] = outside;
    properties[L"TEV_ASSETS2"] = climbing;
    TEVEngineWin engine(&controller, log, folder.Path(), properties, {});
    engine.SetDeterminedProperties();
    engine.CleanupAssets(false);
    EXPECT_EQ(ReadFile(outside + L"\\keep.txt"), "keep");
    EXPECT_EQ(ReadFile(AssetFolder() + L"\\other-payload.txt"), "keep");
}

TEST_F(AssetTest, PatchFolderOutsideThePatchFilesFolderIsNeitherPackedNorDeleted)
{
    const std::wstring velto = folder / L"target\\Velto";
    std::filesystem::create_directories(std::filesystem::path(velto + L"\\VeltoPatchFiles"));
    std::filesystem::create_directories(std::filesystem::path(velto + L"\\Other"));
    WriteTextFile(velto + L"\\Other\\keep.txt", "keep");

    PropertyMap properties = Properties();
    // Joined to VeltoPatchFiles this gives Velto\VeltoPatchFiles\..\Other, that is Velto\Other, an
    // existing folder with a file that could be packed and deleted.
    properties[L"veltoCode"] = L"..\\Other";
    properties[L"patchPayload"] = L"";
    TEVEngineWin engine(&controller, log, folder.Path(), properties, {});
    engine.SetDeterminedProperties();
    EXPECT_FALSE(engine.ArchivePatchFiles());
    EXPECT_EQ(ReadFile(velto + L"\\Other\\keep.txt"), "keep");
    EXPECT_FALSE(FileExists(velto + L"\\Other.zip"));
}

} // namespace
