/*
 * Checks that installing a patch packs its files folder into a zip archive beside it, and that
 * uninstalling unpacks it again. The fixture builds the folder with a nested file and a small
 * payload before each test, and Patch() supplies the properties that make a run a patch. One test
 * goes through a full operation and ExtractAssets, while the others also call ArchivePatchFiles
 * and RestorePatchFiles directly, the former after SetDeterminedProperties. In the failing cases,
 * what the step started from, folder or archive, must still be there afterwards.
 */
#include "assets/asset_fixture.h"

#include "logging/messages.h"

#include "support/formatted.h"

namespace {

// Prepares a patch folder named after the code below the install folder, which is where the engine
// looks for it on both install and uninstall.
class PatchTest : public AssetTest {
protected:
    std::wstring installDir;
    std::wstring patchFolder;

    void SetUp() override
    {
        // The base has to run first, since the paths below are built from what the base fixture
        // provides.
        AssetTest::SetUp();
        installDir = folder / L"app";
        patchFolder = installDir + L"\\Velto\\VeltoPatchFiles\\" + code;
        std::filesystem::create_directories(std::filesystem::path(patchFolder + L"\\sub"));
        WriteTextFile(patchFolder + L"\\one.txt", "one");
        // A file in a subfolder, so that the round trip also shows whether relative paths are
        // kept.
        WriteTextFile(patchFolder + L"\\sub\\two.txt", std::string(100000, 't'));
        WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
        Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);");
    }

    // Starts from the ordinary properties and adds the patch ones. The mode is the only difference
    // between the install and the uninstall side.
    PropertyMap Patch(const std::wstring& mode = L"Install") const
    {
        PropertyMap properties = Properties();
        // The value is empty on purpose of the format: the presence of the property marks a patch,
        // as the test that erases it shows.
        properties[L"patchPayload"] = L"";
        properties[L"INSTALLDIR"] = installDir;
        properties[L"installMode"] = mode;
        return properties;
    }
};

} // namespace

TEST_F(PatchTest, InstallPacksTheFolderAndUninstallUnpacksIt)
{
    // The zip takes the folder's place: once the operation has succeeded, the folder is gone and
    // only the archive remains.
    ASSERT_TRUE(Operation(Patch())) << log.Dump();
    EXPECT_FALSE(FileExists(patchFolder));
    EXPECT_TRUE(FileExists(patchFolder + L".zip"));

    std::wstring uninstall;
    ASSERT_TRUE(MakeUninstallDatabasePath(code, uninstall));
    // The uninstall engine is given the code where the install engines get the payload folder.
    TEVEngineWin engine(&controller, log, code, Patch(L"Uninstall"));
    bool extracted = false;
    // On an uninstall this call also restores the patch files, and removes the archive after
    // unpacking it.
    EXPECT_TRUE(engine.ExtractAssets(extracted)) << log.Dump();
    EXPECT_EQ(ReadFile(patchFolder + L"\\one.txt"), "one");
    EXPECT_EQ(ReadFile(patchFolder + L"\\sub\\two.txt"), std::string(100000, 't'));
    EXPECT_FALSE(FileExists(patchFolder + L".zip"));
}

TEST_F(PatchTest, OnlyAPatchInstallNotFromTheCacheZips)
{
    PropertyMap plain = Patch();
    // Without this property the run is an ordinary install, so the folder must stay as it is.
    plain.erase(L"patchPayload");
    ASSERT_TRUE(Operation(plain)) << log.Dump();
    EXPECT_TRUE(FileExists(patchFolder));
    EXPECT_FALSE(FileExists(patchFolder + L".zip"));

    // The first half left the folder untouched, so it can serve again. This time the run is a
    // patch, but from the cache, and ArchivePatchFiles must answer true without doing anything.
    TEVEngineWin fromCache(&controller, log, folder.Path(), Patch(), {});
    fromCache.properties.SetProperty(L"installFromCache", L"1");
    fromCache.SetDeterminedProperties();
    EXPECT_TRUE(fromCache.ArchivePatchFiles());
    EXPECT_TRUE(FileExists(patchFolder));
}

TEST_F(PatchTest, CodeWithADotNamesTheArchiveAlikeOnBothSides)
{
    // The archive's name loses what follows the dot, so {A.1} gives {A.zip and not {A.1}.zip.
    // Uninstall must derive the same name, or it would not find the archive that install wrote.
    const std::wstring dotted = installDir + L"\\Velto\\VeltoPatchFiles\\{A.1}";
    std::filesystem::create_directories(std::filesystem::path(dotted));
    WriteTextFile(dotted + L"\\f.txt", "f");
    PropertyMap properties = Patch();
    properties[L"veltoCode"] = L"{A.1}";
    TEVEngineWin install(&controller, log, folder.Path(), properties, {});
    install.SetDeterminedProperties();
    EXPECT_TRUE(install.ArchivePatchFiles()) << log.Dump();
    EXPECT_TRUE(FileExists(installDir + L"\\Velto\\VeltoPatchFiles\\{A.zip"));

    properties[L"installMode"] = L"Uninstall";
    TEVEngineWin uninstall(&controller, log, L"{A.1}", properties);
    EXPECT_TRUE(uninstall.RestorePatchFiles()) << log.Dump();
    EXPECT_EQ(ReadFile(dotted + L"\\f.txt"), "f");
}

TEST_F(PatchTest, UnreadableFileKeepsTheFolder)
{
    // Opened without sharing, so the engine cannot read one.txt while this handle is open and the
    // packing fails.
    const HANDLE held = CreateFileW((patchFolder + L"\\one.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    TEVEngineWin engine(&controller, log, folder.Path(), Patch(), {});
    engine.SetDeterminedProperties();
    EXPECT_FALSE(engine.ArchivePatchFiles());
    // Closed before the assertion, which could otherwise end the test with the file still locked.
    CloseHandle(held);
    ASSERT_EQ(log.CountCode("DS003"), 1) << log.Dump();
    // The empty second argument leaves the reason out, so this is only the beginning of the
    // message and is compared as a prefix.
    const std::string notZipped = "DS003: " + Formatted(text::kPatchNotZipped, patchFolder.c_str(), L"");
    EXPECT_EQ(log.WithCode("DS003")[0].text.rfind(notZipped, 0), 0u);
    // The folder may be removed only after a complete archive exists. After a failure the files
    // must remain, and no partial zip may be left either.
    EXPECT_EQ(ReadFile(patchFolder + L"\\sub\\two.txt"), std::string(100000, 't'));
    EXPECT_FALSE(FileExists(patchFolder + L".zip"));
}

TEST_F(PatchTest, EmptyFolderZipsButCannotBeUnpacked)
{
    // Removed and made anew to get rid of the fixture's files and subfolder.
    std::filesystem::remove_all(std::filesystem::path(patchFolder));
    std::filesystem::create_directories(std::filesystem::path(patchFolder));
    TEVEngineWin install(&controller, log, folder.Path(), Patch(), {});
    install.SetDeterminedProperties();
    // An empty folder is no error on install: it becomes an archive without entries and is removed
    // like any other.
    EXPECT_TRUE(install.ArchivePatchFiles()) << log.Dump();
    EXPECT_FALSE(FileExists(patchFolder));

    TEVEngineWin uninstall(&controller, log, code, Patch(L"Uninstall"));
    // On the way back, an archive without entries counts as corrupt, so the restore fails and
    // leaves the archive where it is.
    EXPECT_FALSE(uninstall.RestorePatchFiles());
    ASSERT_EQ(log.CountCode("DS003"), 1) << log.Dump();
    EXPECT_NE(log.WithCode("DS003")[0].text.find(Opening(text::kPatchCorrupt)), std::string::npos);
    EXPECT_NE(log.WithCode("DS003")[0].text.find("The archive holds no entries."), std::string::npos);
    EXPECT_TRUE(FileExists(patchFolder + L".zip"));
}

TEST_F(PatchTest, TerminationDuringZippingKeepsTheFolder)
{
    // With 0 here the controller's answer ends the packing, which must be logged as cancelled
    // together with a single DS003.
    controller.continueAnswersLeft = 0;
    TEVEngineWin engine(&controller, log, folder.Path(), Patch(), {});
    engine.SetDeterminedProperties();
    EXPECT_FALSE(engine.ArchivePatchFiles());
    EXPECT_TRUE(log.Contains(text::kPatchCancelled));
    EXPECT_EQ(log.CountCode("DS003"), 1);
    EXPECT_TRUE(FileExists(patchFolder + L"\\one.txt"));
    EXPECT_FALSE(FileExists(patchFolder + L".zip"));
}
