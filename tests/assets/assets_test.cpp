/*
 * Checks how the engine turns the rows of the Assets table into extracted files: which folder
 * property a row's flags select, where the key of a protected archive comes from, and how size,
 * progress, cancelling and failures are reported. Most tests write zip files and an Install.db,
 * build an engine over that folder and call ExtractAssets, then read the files, properties and log
 * codes left behind. Tests that depend on the clean-up at the end run the whole operation instead.
 */
#include "assets/asset_fixture.h"

#include "archive/archive_fixture.h"
#include "logging/messages.h"

#include "support/formatted.h"

namespace {

// Bit 0 of flags selects kind 1 (TEV_ASSETS1) over kind 2 (TEV_ASSETS2), and bit 1 marks the
// archive as protected. So 3 is a protected kind-1 archive, and 0 a plain one of kind 2.
struct FlagCase {
    const char* name;
    int flags;
    const wchar_t* property;
    bool protectedArchive;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FlagCase.
// Without it a failing case is printed as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* out)
{
    *out << c.name;
}

// AssetTest already brings testing::Test, so only the parameter interface is added to make
// GetParam available.
class AssetFlagsTest : public AssetTest, public testing::WithParamInterface<FlagCase> {};

} // namespace

TEST_P(AssetFlagsTest, KindAndProtectionComeFromTheFlags)
{
    const FlagCase& c = GetParam();
    // Builds the expected key by hand instead of asking GetAssetKey, so the test does not depend
    // on the code it checks. The cast matters because std::isalnum is undefined for negative char
    // values.
    std::string letters;
    for (char ch : WideToUtf8(code))
        if (std::isalnum(static_cast<unsigned char>(ch)))
            letters += ch;
    // A null key writes the archive without protection.
    WriteZipFixture(folder / L"data.zip", {{"bin/app.txt", "payload data"}}, c.protectedArchive ? letters.c_str() : nullptr);
    Payload("INSERT INTO Assets VALUES ('data.zip', 12, " + std::to_string(c.flags) + ");");

    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    engine.SetDeterminedProperties();
    bool extracted = false;
    EXPECT_TRUE(engine.ExtractAssets(extracted)) << log.Dump();
    EXPECT_TRUE(extracted);
    const std::wstring assets = engine.properties.GetProperty(c.property);
    // Both kinds are expected in the same folder here; what differs between them is the property
    // that holds its path.
    EXPECT_EQ(assets, AssetFolder());
    EXPECT_EQ(ReadFile(assets + L"\\bin\\app.txt"), "payload data");
    EXPECT_TRUE(log.Contains(Formatted(text::kAssetsExtracted, 1)));
}

// The last argument names each case. gtest needs these names to be unique and made of letters,
// digits and underscores, so a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, AssetFlagsTest, testing::Values(
    FlagCase{"plain_kind_two", 0, L"TEV_ASSETS2", false},
    FlagCase{"kind_one", 1, L"TEV_ASSETS1", false},
    FlagCase{"protected_kind_two", 2, L"TEV_ASSETS2", true},
    FlagCase{"protected_kind_one", 3, L"TEV_ASSETS1", true}),
    [](const testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

TEST_F(AssetTest, RowsOfOneKindShareOneFolder)
{
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    WriteZipFixture(folder / L"b.zip", {{"sub/b.txt", "B"}});
    // Both rows have flags 0, so both archives are of kind 2.
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0); INSERT INTO Assets VALUES ('b.zip', 1, 0);");
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    bool extracted = false;
    EXPECT_TRUE(engine.ExtractAssets(extracted)) << log.Dump();
    // The number logged is not the number of archives: two rows of one kind still give 1.
    EXPECT_TRUE(log.Contains(Formatted(text::kAssetsExtracted, 1)));
    EXPECT_EQ(ReadFile(AssetFolder() + L"\\a.txt"), "A");
    EXPECT_EQ(ReadFile(AssetFolder() + L"\\sub\\b.txt"), "B");
}

TEST_F(AssetTest, ExtractedAssetsAreRemovedAfterTheOperation)
{
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    // The probe step leaves a journal entry, which shows that the sequence really ran before the
    // folder was found gone.
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);" + ProbeStep(1, "A"));
    EXPECT_TRUE(Operation()) << log.Dump();
    EXPECT_EQ(JournalEntries("perform"), std::vector<std::string>{"perform A 1"});
    EXPECT_FALSE(FileExists(AssetFolder()));
}

TEST_F(AssetTest, PayloadWithoutAssetsFails)
{
    // The Assets table exists but has no rows. ExtractAssets then returns false and still sets
    // extracted to true, so the flag alone does not tell a caller that extraction succeeded.
    Payload("");
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    bool extracted = false;
    EXPECT_FALSE(engine.ExtractAssets(extracted));
    EXPECT_TRUE(extracted);
    EXPECT_TRUE(log.Contains(Formatted(text::kAssetsExtracted, 0)));
}

// The steps are SQL appended to the Assets rows, extra holds properties for the operation, and
// succeeds is the result expected from it.
struct GivenFolderCase {
    const char* name;
    std::string steps;
    PropertyMap extra;
    bool succeeds;
};

void PrintTo(const GivenFolderCase& c, std::ostream* out)
{
    *out << c.name;
}

class GivenAssetFolderTest : public AssetTest, public testing::WithParamInterface<GivenFolderCase> {};

// Asset folders named by a host are neither extracted into nor deleted at
// the end, whether the operation fails or succeeds.
TEST_P(GivenAssetFolderTest, IsNeitherUsedNorDeleted)
{
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    // The same archive is listed once as kind 2 (flags 0) and once as kind 1 (flags 1), so the
    // engine has a reason to use either folder property.
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0); INSERT INTO Assets VALUES ('a.zip', 1, 1);"
            + GetParam().steps);
    PropertyMap properties = GetParam().extra;
    std::vector<std::wstring> given;
    // Each of the three properties gets an existing folder with one file in it, so both a deletion
    // and an unwanted extraction would show.
    for (const wchar_t* name : {L"TEV_ASSETS", L"TEV_ASSETS1", L"TEV_ASSETS2"}) {
        given.push_back(folder / (std::wstring(L"given-") + name));
        CreateDirectoryW(given.back().c_str(), nullptr);
        WriteTextFile(given.back() + L"\\keep.txt", "keep");
        properties[name] = given.back();
    }
    EXPECT_EQ(Operation(properties), GetParam().succeeds) << log.Dump();
    // The whole tree is compared: a missing keep.txt fails the test, and so does an added a.txt.
    for (const std::wstring& kept : given)
        EXPECT_EQ(archive_test::ListTree(kept), std::vector<std::wstring>{L"keep.txt"}) << WideToUtf8(kept);
    EXPECT_FALSE(FileExists(AssetFolder())) << "the engine's own folder is removed";
}

// The cases end the operation at different points: before extraction, because no cache exists for
// this code; inside the sequence, because the step is told to fail; and after a full run.
INSTANTIATE_TEST_SUITE_P(Cases, GivenAssetFolderTest, testing::Values(
    GivenFolderCase{"failing_before_extraction", "", {{L"installFromCache", L"1"}}, false},
    GivenFolderCase{"failing_in_the_sequence", ProbeStep(1, "A", {.perform = "fail"}), {}, false},
    GivenFolderCase{"succeeding", ProbeStep(1, "A"), {}, true}),
    [](const testing::TestParamInfo<GivenFolderCase>& info) { return std::string(info.param.name); });

TEST_F(AssetTest, GivenAssetPropertyIsReplacedByTheEngineFolder)
{
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);");
    PropertyMap properties = Properties();
    // This folder is never created. The property must end up naming the engine's own folder, and
    // a.txt must be there.
    properties[L"TEV_ASSETS2"] = folder / L"given";
    TEVEngineWin engine(&controller, log, folder.Path(), properties, {});
    engine.SetDeterminedProperties();
    bool extracted = false;
    EXPECT_TRUE(engine.ExtractAssets(extracted)) << log.Dump();
    EXPECT_TRUE(log.Contains(Formatted(text::kAssetsExtracted, 1)));
    EXPECT_EQ(engine.properties.GetProperty(L"TEV_ASSETS2"), AssetFolder());
    EXPECT_EQ(ReadFile(AssetFolder() + L"\\a.txt"), "A");
}

TEST_F(AssetTest, ProtectedAssetNeedsTheKeyOfThePayloadCode)
{
    WriteZipFixture(folder / L"secret.zip", {{"s.txt", "secret"}}, "WrongKey");
    // Flags 2 means protected and kind 2. The archive was written with a key that does not match
    // the payload code, so extraction must fail with a single DS003 at level 1.
    Payload("INSERT INTO Assets VALUES ('secret.zip', 6, 2);");
    {
        TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
        bool extracted = false;
        EXPECT_FALSE(engine.ExtractAssets(extracted));
        ASSERT_EQ(log.CountCode("DS003"), 1) << log.Dump();
        EXPECT_EQ(log.WithCode("DS003")[0].level, 1);
    }
    // Without this the DS003 of the first engine would still be counted below, where none is
    // expected.
    log.messages.clear();
    {
        PropertyMap properties = Properties();
        // With no code there is nothing to derive a key from. That is reported as DW008 and DS002,
        // and not as the DS003 that a wrong key gives.
        properties.erase(L"veltoCode");
        TEVEngineWin engine(&controller, log, folder.Path(), properties, {});
        bool extracted = false;
        EXPECT_FALSE(engine.ExtractAssets(extracted));
        ASSERT_EQ(log.CountCode("DW008"), 1) << log.Dump();
        EXPECT_EQ(log.WithCode("DW008")[0].text, std::string("DW008: ") + text::kPayloadCodeUndefined);
        EXPECT_EQ(log.WithCode("DS002")[0].text, std::string("DS002: ") + text::kAssetKeyMissing);
        EXPECT_EQ(log.CountCode("DS003"), 0);
    }
}

// The code that gives the key may stand only in Install.db, and a protected
// archive may be the first row: the key is taken after the code is read.
TEST_F(AssetTest, ProtectedFirstRowTakesItsKeyFromTheCodeInInstallDb)
{
    std::string letters;
    for (char ch : WideToUtf8(code))
        if (std::isalnum(static_cast<unsigned char>(ch)))
            letters += ch;
    WriteZipFixture(folder / L"secret.zip", {{"s.txt", "secret"}}, letters.c_str());
    // The plain archive comes second, so the test also shows that extraction goes on after a
    // protected row.
    WriteZipFixture(folder / L"plain.zip", {{"p.txt", "plain"}});
    Payload("INSERT INTO Property VALUES ('veltoCode', '" + WideToUtf8(code) + "');"
            "INSERT INTO Assets VALUES ('secret.zip', 6, 2); INSERT INTO Assets VALUES ('plain.zip', 5, 0);");
    PropertyMap properties = Properties();
    // Properties() supplies the code as a host would; erasing it leaves the Property row in
    // Install.db as the source.
    properties.erase(L"veltoCode");
    TEVEngineWin engine(&controller, log, folder.Path(), properties, {});
    engine.SetDeterminedProperties();
    bool extracted = false;
    EXPECT_TRUE(engine.ExtractAssets(extracted)) << log.Dump();
    EXPECT_EQ(ReadFile(AssetFolder() + L"\\s.txt"), "secret");
    EXPECT_EQ(ReadFile(AssetFolder() + L"\\p.txt"), "plain");
    EXPECT_EQ(log.CountCode("DW008"), 0) << log.Dump();
}

TEST_F(AssetTest, KeyIsTheCodesLettersAndDigits)
{
    // Braces, hyphen, space, underscore and the accented letter are dropped, while case and order
    // are kept: {Ab-12 xé_9} becomes Ab12x9.
    TEVEngineWin engine(&controller, log, folder.Path(), PropertyMap{{L"veltoCode", L"{Ab-12 x\u00e9_9}"}}, {});
    EXPECT_EQ(engine.GetAssetKey(), "Ab12x9");
}

TEST_F(AssetTest, TotalSizeComesFromThePropertyOrTheAssetSizes)
{
    // Leading space is skipped and reading stops at the first character that is no digit, so '
    // 1000xyz' counts as 1000. The property also wins over the asset size of 5. Neither archive in
    // this test is ever written, as the total is taken from the database.
    Payload("INSERT INTO Property VALUES ('TotalSize', ' 1000xyz');"
            "INSERT INTO Assets VALUES ('a.zip', 5, 0);");
    {
        // The inner scope ends this engine before Payload replaces Install.db, which Windows would
        // refuse while a handle to the file were still open without delete sharing.
        TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
        EXPECT_EQ(engine.GetTotalAssetSize(), 1000u);
    }
    Payload("INSERT INTO Assets VALUES ('a.zip', 5, 0); INSERT INTO Assets VALUES ('b.zip', 7, 0);");
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    // With no TotalSize the sizes of the rows are added, 5 + 7 = 12, and DS007 is logged at level
    // 3. The log is not cleared in between, so the count of one also shows that the first engine
    // logged none.
    EXPECT_EQ(engine.GetTotalAssetSize(), 12u);
    ASSERT_EQ(log.CountCode("DS007"), 1);
    EXPECT_EQ(log.WithCode("DS007")[0].level, 3);
}

TEST_F(AssetTest, ProgressStopsAtTheRangeEndWhenTotalSizeIsTooSmall)
{
    WriteZipFixture(folder / L"big.zip", {{"big.bin", std::string(200000, 'x')}});
    // The 200000 bytes of the entry run far past a total of 1000. The position is held at the
    // total, which maps to 70, the end of the extraction range, and the same value is not reported
    // again.
    Payload("INSERT INTO Property VALUES ('TotalSize', '1000'); INSERT INTO Assets VALUES ('big.zip', 1, 0);");
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    bool extracted = false;
    EXPECT_TRUE(engine.ExtractAssets(extracted)) << log.Dump();
    ASSERT_FALSE(controller.progress.empty());
    EXPECT_DOUBLE_EQ(controller.progress.back(), 70.0);
    EXPECT_EQ(controller.progress.size(), 1u) << "positions past the total are the total";
}

TEST_F(AssetTest, InstallFromCacheExtractsNothingHere)
{
    // The archive a.zip is never written, so an attempt to extract it would fail.
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);");
    PropertyMap properties = Properties();
    properties[L"installFromCache"] = L"1";
    TEVEngineWin engine(&controller, log, folder.Path(), properties, {});
    // Starts as true to prove that ExtractAssets sets it to false itself. The result is still
    // true, since having nothing to extract is no failure here.
    bool extracted = true;
    EXPECT_TRUE(engine.ExtractAssets(extracted));
    EXPECT_FALSE(extracted);
}

TEST_F(AssetTest, TerminationDuringExtractionFails)
{
    WriteZipFixture(folder / L"big.zip", {{"big.bin", std::string(200000, 'x')}});
    Payload("INSERT INTO Assets VALUES ('big.zip', 200000, 0);");
    // The controller has no more answers to continue with, so the engine is told to stop the first
    // time it asks.
    controller.continueAnswersLeft = 0;
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    bool extracted = false;
    EXPECT_FALSE(engine.ExtractAssets(extracted));
    EXPECT_TRUE(log.Contains(text::kAssetsCancelled));
    ASSERT_EQ(log.CountCode("DS003"), 1) << log.Dump();
    const std::string text = log.WithCode("DS003")[0].text;
    // A cancel shares the code DS003 with a damaged archive, so the text has to tell them apart:
    // find gives npos when the words are absent.
    EXPECT_EQ(text.find("Re-download"), std::string::npos) << "a cancel is no damaged package: " << text;
    EXPECT_NE(text.find("cancelled"), std::string::npos) << text;
}

TEST_F(AssetTest, EntryLeadingOutsideTheDestinationIsRefused)
{
    WriteZipFixture(folder / L"evil.zip", {{"ok.txt", "fine"}, {"../../escaped.txt", "evil"}});
    Payload("INSERT INTO Assets VALUES ('evil.zip', 8, 0);");
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    bool extracted = false;
    EXPECT_FALSE(engine.ExtractAssets(extracted));
    ASSERT_EQ(log.CountCode("DS003"), 1) << log.Dump();
    // The entry was written with forward slashes, but the message names it with backslashes.
    EXPECT_NE(log.WithCode("DS003")[0].text.find("..\\..\\escaped.txt"), std::string::npos) << log.Dump();
    const std::wstring assets = AssetFolder();
    // Two steps up from the asset folder is where ../../escaped.txt would have landed, so that is
    // the place to look for it.
    const std::wstring parent = assets.substr(0, assets.find_last_of(L'\\'));
    EXPECT_FALSE(FileExists(parent.substr(0, parent.find_last_of(L'\\')) + L"\\escaped.txt"));
}

// The volume of an empty installation folder cannot be known: a kind-1
// asset then ends the operation.
TEST_F(AssetTest, KindOneWithoutInstallationFolderEndsTheOperation)
{
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 1);");
    // Operation lays the empty value over the default INSTALLDIR. Flags 1 in the row above make
    // the asset kind 1, which needs that folder.
    EXPECT_FALSE(Operation({{L"INSTALLDIR", L""}}));
    ASSERT_EQ(log.CountCode("DS005"), 1) << log.Dump();
    EXPECT_NE(log.WithCode("DS005")[0].text.find(text::kInstallDirEmpty), std::string::npos);
    EXPECT_EQ(log.CountCode("DW013"), 0) << log.Dump();
    // The controller records one finish even though the operation failed.
    EXPECT_EQ(controller.finished, 1);
}

// Without a payload code the asset folder would be the one that holds every
// payload's assets and caches; the clean-up at the end would then empty it.
TEST_F(AssetTest, NoPayloadCodeLeavesOtherPayloadsAssetsAlone)
{
    const std::wstring shared = AssetFolder().substr(0, AssetFolder().find_last_of(L'\\'));
    // The neighbour's name is built from this test's code, so it cannot be mistaken for the folder
    // of a real payload. RemoveLeftovers does not cover it, hence the removal at the end.
    const std::wstring other = shared + L"\\" + code + L"-OTHER";
    std::filesystem::create_directories(std::filesystem::path(other));
    WriteTextFile(other + L"\\keep.txt", "keep");
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);" + ProbeStep(1, "A"));

    PropertyMap properties = Properties();
    properties.erase(L"veltoCode");
    // Operation would put the veltoCode back, so the engine's entry point is called directly.
    EXPECT_FALSE(TEVEngineDoPayloadOperation(controller, log, folder.Path(), properties, {}));
    EXPECT_EQ(log.CountCode("DW008"), 1) << log.Dump();
    EXPECT_EQ(ReadFile(other + L"\\keep.txt"), "keep");
    // With an empty code the archive would have been extracted straight into the shared folder.
    EXPECT_FALSE(FileExists(shared + L"\\a.txt"));
    std::filesystem::remove_all(std::filesystem::path(other));
}
