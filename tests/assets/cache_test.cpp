/*
 * Follows a payload through its cache: a run with cachePayload extracts the assets and leaves them
 * with a copy of Install.db, and a later run with installFromCache works from that folder and
 * deletes it. The cache is the engine's own asset folder, so both runs must use the same payload
 * code. Other tests cover a missing or incomplete cache and caching runs that fail, and one checks
 * that an uninstall leaves asset folders alone.
 */
#include "assets/asset_fixture.h"

#include "common/strings.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"

TEST_F(AssetTest, CachingRunLeavesTheCacheAndAnInstallFromItConsumesIt)
{
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);" + ProbeStep(1, "A"));
    const std::wstring cache = AssetFolder();

    EXPECT_TRUE(Operation({{L"cachePayload", L"1"}})) << log.Dump();
    EXPECT_TRUE(JournalEntries("perform").empty()) << "a caching run runs no sequence";
    EXPECT_EQ(ReadFile(cache + L"\\a.txt"), "A");
    EXPECT_TRUE(FileExists(cache + L"\\Install.db"));
    // The path is kept for the end of the test: the uninstall database must be absent after
    // caching and present after the install.
    std::wstring uninstall;
    ASSERT_TRUE(MakeUninstallDatabasePath(code, uninstall));
    EXPECT_FALSE(FileExists(uninstall)) << "a caching run writes no uninstall database";

    // The host's payload folder is gone; the cache is enough.
    DeleteFileW((folder / L"Install.db").c_str());
    // With both files gone, the second run can succeed only from the copies in the cache.
    DeleteFileW((folder / L"a.zip").c_str());
    EXPECT_TRUE(Operation({{L"installFromCache", L"1"}})) << log.Dump();
    EXPECT_EQ(JournalEntries("perform"), std::vector<std::string>{"perform A 1"});
    EXPECT_FALSE(FileExists(cache)) << "the install from the cache deletes it";
    EXPECT_TRUE(FileExists(uninstall));
}

TEST_F(AssetTest, InstallFromCacheTwoRunsNoSequenceAndStillDeletesTheCache)
{
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);" + ProbeStep(1, "A"));
    ASSERT_TRUE(Operation({{L"cachePayload", L"1"}})) << log.Dump();
    // The value 2 drops the cache without installing: the run succeeds and the folder goes, but
    // the probe step leaves no journal entry.
    EXPECT_TRUE(Operation({{L"installFromCache", L"2"}})) << log.Dump();
    EXPECT_TRUE(JournalEntries("perform").empty());
    EXPECT_FALSE(FileExists(AssetFolder()));
}

TEST_F(AssetTest, InstallFromCacheFollowsTheCachedPayload)
{
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    Payload("INSERT INTO Property VALUES ('TotalSize', '77'); INSERT INTO Assets VALUES ('a.zip', 1, 0);");
    ASSERT_TRUE(Operation({{L"cachePayload", L"1"}})) << log.Dump();

    PropertyMap properties = Properties();
    properties[L"installFromCache"] = L"1";
    // The folder given here does not exist, so whatever the engine learns about the payload must
    // come from the cached Install.db.
    TEVEngineWin engine(&controller, log, folder / L"elsewhere", properties, {});
    engine.SetDeterminedProperties();
    // Moves the engine over to the cache: the payload path and both properties name the cache
    // folder, and the total becomes the 77 stored as TotalSize there.
    EXPECT_TRUE(engine.PrepareInstallFromCache());
    EXPECT_EQ(engine.payloadPath, AssetFolder());
    EXPECT_EQ(engine.properties.GetProperty(L"TEV_PAYLOAD"), AssetFolder());
    EXPECT_EQ(engine.properties.GetProperty(L"TEV_ASSETS"), AssetFolder());
    EXPECT_EQ(engine.totalAssetSize, 77u);
}

TEST_F(AssetTest, InstallFromCacheWithoutCacheFailsBeforeAnything)
{
    // A usable Install.db lies in the folder given, yet the run fails: with no cache folder at
    // all, the engine does not fall back to it.
    Payload(ProbeStep(1, "A"));
    EXPECT_FALSE(Operation({{L"installFromCache", L"1"}}));
    EXPECT_TRUE(JournalEntries("perform").empty());
}

TEST_F(AssetTest, CacheFolderWithoutDatabaseKeepsThePayloadGiven)
{
    // Made the way the engine makes it: the tests beside this one remove the
    // shared veltoTemp folder whenever they find it empty.
    ASSERT_TRUE(EnsureFolder(FileSystemPath(AssetFolder())));
    PropertyMap properties = Properties();
    properties[L"installFromCache"] = L"1";
    TEVEngineWin engine(&controller, log, folder.Path(), properties, {});
    engine.SetDeterminedProperties();
    // An existing but empty cache folder is no error, unlike a missing one. The payload path stays
    // as given, while TEV_ASSETS2 already points at the cache folder.
    EXPECT_TRUE(engine.PrepareInstallFromCache());
    EXPECT_EQ(engine.payloadPath, folder.Path());
    EXPECT_EQ(engine.properties.GetProperty(L"TEV_ASSETS2"), AssetFolder());
}

// The copy of Install.db cannot be made when a folder stands in its place:
// the run fails and its extracted assets are deleted.
TEST_F(AssetTest, CachingRunWhoseCopyFailsDeletesItsAssets)
{
    // The entry Install.db/blocker.txt makes extraction itself create a folder named Install.db,
    // exactly where the copy has to go.
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}, {"Install.db/blocker.txt", "x"}});
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);");
    EXPECT_FALSE(Operation({{L"cachePayload", L"1"}}));
    ASSERT_EQ(log.CountCode("DF027"), 1) << log.Dump();
    EXPECT_EQ(log.WithCode("DF027")[0].level, 2);
    EXPECT_FALSE(FileExists(AssetFolder() + L"\\a.txt"));
}

// A second archive that is not there: what the first one gave is no cache,
// in an Install as in a Reinstall, and the run says it failed.
TEST_F(AssetTest, CachingRunWhoseExtractionFailsLeavesNoCache)
{
    for (const wchar_t* mode : {L"Install", L"Reinstall"}) {
        SCOPED_TRACE("installMode " + WideToUtf8(mode));
        // Written anew in each pass, as is Install.db, so both modes start from the same payload.
        // b.zip is never written, so extraction fails after a.zip has been unpacked.
        WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
        Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0); INSERT INTO Assets VALUES ('b.zip', 1, 0);");
        EXPECT_FALSE(Operation({{L"cachePayload", L"1"}, {L"installMode", mode}})) << log.Dump();
        EXPECT_FALSE(FileExists(AssetFolder() + L"\\a.txt"));
        EXPECT_FALSE(FileExists(AssetFolder() + L"\\Install.db"));
    }
}

TEST_F(AssetTest, UninstallNeverDeletesAssetFolders)
{
    const std::wstring assets = folder / L"kept";
    CreateDirectoryW(assets.c_str(), nullptr);
    WriteTextFile(assets + L"\\x.txt", "x");
    // This constructor takes the payload code where the others take a folder, and no further
    // argument after the properties. CleanupAssets must then report success and leave the folder
    // named by TEV_ASSETS1 untouched.
    TEVEngineWin engine(&controller, log, code, PropertyMap{{L"TEV_ASSETS1", assets}});
    EXPECT_TRUE(engine.CleanupAssets(false));
    EXPECT_TRUE(FileExists(assets + L"\\x.txt"));
}
