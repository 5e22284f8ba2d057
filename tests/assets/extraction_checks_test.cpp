// What extraction checks before and while it writes: the archive's faults
// named in the message, the free space of each volume, an asset folder
// found in place, and a common folder that cannot be found.

#include "assets/asset_fixture.h"

#include "archive/archive_fixture.h"
#include "filesystem/path.h"
#include "logging/messages.h"

#include "support/formatted.h"

#include <functional>

using namespace archive_test;

namespace {

// One archive fault and the message it must cause. The write function builds a damaged or refused
// archive, flags goes into the Assets row, and reason must appear somewhere in the DS003 text.
struct FaultCase {
    const char* name;
    // Receives the path the archive must have and the letters and digits of the code. A case that
    // has no use for the second leaves it unnamed or discards it.
    std::function<void(const std::wstring& archive, const std::string& key)> write;
    // Pasted unchanged into the third column of the Assets row: 2 for the archive with an
    // encrypted entry, 0 for the others.
    int flags;
    const char* reason;  // what the message says after the error
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

// Adds the case parameter to the asset fixture, so each fault runs with a fresh fixture of its
// own.
class ArchiveFaultTest : public AssetTest, public testing::WithParamInterface<FaultCase> {};

// The length 109 is repeated as a literal in the Assets row and in the stream_ends_early case, in
// its header size and in its expected text. Change them together.
const std::string kContent = Pattern(109, 3);

// Rewrites a finished archive in place. The callback gets the whole file as bytes and may change
// its length as well as its content, which is how an archive is cut short.
void Damage(const std::wstring& archive, const std::function<void(std::string&)>& change)
{
    // The bytes are held in memory, so the file is read completely before it is written again
    // under the same path.
    std::string bytes = ReadBytes(archive);
    change(bytes);
    WriteBytes(archive, bytes);
}

} // namespace

TEST_P(ArchiveFaultTest, IsReportedWithAReasonOfItsOwn)
{
    // Keeps only the letters and digits of the code, so a code such as {AB-12} would give AB12.
    // The cast in the loop matters because std::isalnum is undefined for negative char values,
    // which bytes of a UTF-8 sequence can be.
    std::string key;
    for (char ch : WideToUtf8(code))
        if (std::isalnum(static_cast<unsigned char>(ch)))
            key += ch;
    GetParam().write(folder / L"a.zip", key);
    // The row gives 109 for every case, even where the archive holds something else, such as the
    // 5000 bytes of the truncated one. The expected reasons therefore have to come from reading
    // the archive.
    Payload("INSERT INTO Assets VALUES ('a.zip', 109, " + std::to_string(GetParam().flags) + ");");
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    bool extracted = false;
    EXPECT_FALSE(engine.ExtractAssets(extracted));
    // An assertion and not an expectation, because the next line takes the first DS003 message and
    // there must be one.
    ASSERT_EQ(log.CountCode("DS003"), 1) << log.Dump();
    const LoggedMessage message = log.WithCode("DS003")[0];
    EXPECT_EQ(message.level, 1);
    // Calling rfind with position 0 can only match at the start, so this asks whether the text
    // begins with the code and the fixed opening of the message.
    EXPECT_EQ(message.text.rfind("DS003: " + Opening(text::kAssetsCorrupt), 0), 0u) << message.text;
    EXPECT_NE(message.text.find(GetParam().reason), std::string::npos) << message.text;
    // A fault found in the archive's content need not have a system error behind it, and the
    // message must not then claim an error numbered 0.
    EXPECT_EQ(message.text.find("Error 0 )"), std::string::npos) << message.text;
    // A wrong checksum or a short stream shows only after the entry's data has been unpacked, so
    // by then something may have been written. The tree must still be empty after the failure.
    EXPECT_EQ(ListTree(AssetFolder()), std::vector<std::wstring>{}) << "no partial file";
}

// The case names are used directly as test names, so they may hold only letters, digits and
// underscores. Each lambda leaves the archive intact except for the one property under test, so
// that no other check can answer first.
INSTANTIATE_TEST_SUITE_P(Faults, ArchiveFaultTest, testing::Values(
    FaultCase{"truncated_archive",
              [](const std::wstring& a, const std::string&) {
                  // The content only has to be long enough to cut. A zip archive keeps its entry
                  // list at the end, so dropping the second half of the file takes the list away.
                  WriteArchive(a, {{.name = "a.bin", .content = Pattern(5000)}});
                  Damage(a, [](std::string& b) { b.resize(b.size() / 2); });
              },
              0, "The archive is truncated or is not a zip archive"},
    FaultCase{"crc_mismatch",
              [](const std::wstring& a, const std::string&) {
                  // Flipping a single bit guarantees a checksum that differs from the true one,
                  // while the stream and the declared size stay right. Only the CRC comparison can
                  // then fail.
                  WriteRawArchive(a, {{"a.bin", Deflated(kContent), kContent.size(), Crc(kContent) ^ 0x100}});
              },
              0, "Entry 'a.bin' does not match its CRC-32"},
    FaultCase{"wrong_password",
              [](const std::wstring& a, const std::string& key) {
                  // The entry is properly encrypted, but with a password that is not the key
                  // derived from the code. The 2 below goes into the row as its flags.
                  WriteArchive(a, {{.name = "a.bin", .content = kContent, .password = "NotTheKey"}});
                  (void)key;
              },
              2, "Entry 'a.bin' is encrypted with another key (wrong password)"},
    FaultCase{"stream_ends_early",
              [](const std::wstring& a, const std::string&) {
                  // The stream is a complete deflate stream of the first 83 bytes, so unpacking
                  // ends without an error. The header still declares 109 bytes and the CRC of the
                  // whole content, and the length is what must be reported.
                  WriteRawArchive(a, {{"a.bin", Deflated(kContent.substr(0, 83)), 109, Crc(kContent)}});
              },
              0, "Entry 'a.bin' gave 83 bytes where its header declares 109"},
    FaultCase{"entry_list_damaged",
              [](const std::wstring& a, const std::string&) {
                  // Two entries are needed, since damage to the first record of the list shows
                  // when the reader looks for the second.
                  WriteArchive(a, {{.name = "a.bin", .content = "a"}, {.name = "b.bin", .content = "b"}});
                  // Byte 30 of a central directory record is the low byte of its extra field
                  // length. With 7 there in the first record, the reader skips to the wrong place
                  // and finds no valid record for the second entry.
                  Damage(a, [](std::string& b) { b[b.find("PK\x01\x02") + 30] = 7; });
              },
              0, "entry 2 of 2 cannot be read"},
    FaultCase{"climbing_name",
              [](const std::wstring& a, const std::string&) { WriteArchive(a, {{.name = "../../up.txt", .content = "x"}}); },
              0, "Entry '..\\..\\up.txt' is refused: its name climbs out of the destination"},
    FaultCase{"device_name",
              [](const std::wstring& a, const std::string&) { WriteArchive(a, {{.name = "bin/aux.dll", .content = "x"}}); },
              0, "Entry 'bin\\aux.dll' is refused: its name is a device name"},
    FaultCase{"alternate_stream",
              [](const std::wstring& a, const std::string&) { WriteArchive(a, {{.name = "a.txt:x", .content = "x"}}); },
              0, "Entry 'a.txt:x' is refused: its name names an alternate data stream"},
    FaultCase{"path_too_long",
              [](const std::wstring& a, const std::string&) {
                  // Folder and file name have 120 characters each, which a single path component
                  // may have. With the separator they make 241, and the destination folder in
                  // front takes the path past 259.
                  WriteArchive(a, {{.name = std::string(120, 'd') + "/" + std::string(120, 'f'), .content = "x"}});
              },
              0, "is refused: its path in the destination would be longer than 259 characters"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// An archive that declares more than the volume holds is not begun, and
// neither is any other asset going to that volume.
TEST_F(AssetTest, AssetsThatDoNotFitTheirVolumeAreNotExtracted)
{
    // The second argument of GetDiskFreeSpaceExW receives the bytes available to the calling user,
    // which a quota can make smaller than the free bytes of the volume.
    ULARGE_INTEGER available{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &available, nullptr, nullptr));
    // Each alone would fit; together they do not.
    const uint64_t share = available.QuadPart / 10 * 6;
    // This one would fit and comes first in the table. If space were checked only as each archive
    // is reached, small.txt would already be written when the shortage is found.
    WriteZipFixture(folder / L"small.zip", {{"small.txt", "S"}});
    // Only the header claims the large size, while the stream holds a single byte, so the test
    // needs no real space. With 100 GB free, each archive declares 60 GB and both together 120 GB.
    WriteRawArchive(folder / L"one.zip", {{"one.bin", Deflated("1"), share, Crc("1")}});
    WriteRawArchive(folder / L"two.zip", {{"two.bin", Deflated("2"), share, Crc("2")}});
    // The rows say 1 for each archive, so the figure expected below can only come from the sizes
    // in the archive headers.
    Payload("INSERT INTO Assets VALUES ('small.zip', 1, 0); INSERT INTO Assets VALUES ('one.zip', 1, 0);"
            "INSERT INTO Assets VALUES ('two.zip', 1, 1);");
    // The free space was measured on C:, so the calculation holds only if the asset folder is
    // there too.
    ASSERT_EQ(AssetFolder().rfind(L"C:\\", 0), 0u);

    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    engine.SetDeterminedProperties();
    bool extracted = false;
    EXPECT_FALSE(engine.ExtractAssets(extracted));
    ASSERT_EQ(log.CountCode("DF040"), 1) << log.Dump();
    const LoggedMessage message = log.WithCode("DF040")[0];
    EXPECT_EQ(message.level, 1);
    // Rounds up to whole megabytes: 1048576 bytes give 1, and one byte more gives 2.
    const std::string needed = std::to_string((2 * share + 1024 * 1024 - 1) / (1024 * 1024));
    EXPECT_EQ(message.text.rfind("DF040: " + WideToUtf8(text::kNotEnoughSpacePrefix) + needed + " MB on C:, ", 0), 0u)
        << message.text;
    // The number before these words is left open, because free space can change between the
    // measurement above and the engine's own.
    EXPECT_TRUE(message.text.ends_with(" MB free.")) << message.text;
    // A lack of space is reported under its own code and not also as a fault of an archive.
    EXPECT_EQ(log.CountCode("DS003"), 0);
    EXPECT_FALSE(FileExists(AssetFolder() + L"\\small.txt"));
}

// The plan is the first to read the Assets rows (with the total size a
// property, nothing sums them before): a damaged table stops the run there,
// with its report, before anything is written.
TEST_F(AssetTest, AnAssetsTableThatCannotBeReadIsReported)
{
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    Payload("INSERT INTO Property VALUES ('TotalSize', '1'); INSERT INTO Assets VALUES ('a.zip', 1, 0);");
    CorruptTable(folder / L"Install.db", "Assets");
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    engine.SetDeterminedProperties();
    bool extracted = false;
    EXPECT_FALSE(engine.ExtractAssets(extracted));
    ASSERT_EQ(log.CountCode("DB008"), 1) << log.Dump();
    EXPECT_EQ(log.WithCode("DB008")[0].text, std::string("DB008: ") + text::kAssetsNotRead);
    EXPECT_FALSE(FileExists(AssetFolder() + L"\\a.txt"));
}

TEST_F(AssetTest, AnAssetFolderFoundInPlaceIsRemovedFirst)
{
    MakeAssetFolder();
    WriteTreeFile(AssetFolder(), L"planted.dll", "planted");
    WriteTreeFile(AssetFolder(), L"bin\\app.txt", "planted");
    WriteZipFixture(folder / L"a.zip", {{"bin/a.txt", "A"}});
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);");
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    engine.SetDeterminedProperties();
    bool extracted = false;
    EXPECT_TRUE(engine.ExtractAssets(extracted)) << log.Dump();
    EXPECT_EQ(ListTree(AssetFolder()), (std::vector<std::wstring>{L"bin\\", L"bin\\a.txt"}));
}

TEST_F(AssetTest, AnAssetFolderThatCannotBeEmptiedIsNotUsed)
{
    MakeAssetFolder();
    WriteTreeFile(AssetFolder(), L"held.dll", "planted");
    const HANDLE held = CreateFileW((AssetFolder() + L"\\held.dll").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);");
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    engine.SetDeterminedProperties();
    bool extracted = false;
    EXPECT_FALSE(engine.ExtractAssets(extracted));
    CloseHandle(held);
    ASSERT_EQ(log.CountCode("DF016"), 1) << log.Dump();
    EXPECT_NE(log.WithCode("DF016")[0].text.find(Opening(text::kAssetFolderNotEmptied)), std::string::npos);
    EXPECT_FALSE(FileExists(AssetFolder() + L"\\a.txt"));
    EXPECT_TRUE(engine.properties.GetProperty(L"TEV_ASSETS2").empty());
}

TEST_F(AssetTest, AnAssetFolderThatIsALinkIsNeitherUsedNorEmptied)
{
    const std::wstring victim = folder / L"victim";
    WriteTreeFile(victim, L"precious.txt", "precious");
    const std::wstring assets = AssetFolder();
    // Only the parent is created, because the link itself has to take the place of the asset
    // folder.
    std::filesystem::create_directories(std::filesystem::path(assets).parent_path());
    const FolderLink link(assets, victim);
    // Whether a link can be made depends on the system and the file system, so the test is skipped
    // there and does not fail.
    if (!link.Made())
        GTEST_SKIP() << "no folder link can be made here";
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);");
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    engine.SetDeterminedProperties();
    bool extracted = false;
    EXPECT_FALSE(engine.ExtractAssets(extracted));
    EXPECT_EQ(log.CountCode("DF070"), 1) << log.Dump();
    // The link's target must keep its file and gain none: emptying through the link would lose
    // precious.txt, and extracting through it would add a.txt.
    EXPECT_EQ(ListTree(victim), std::vector<std::wstring>{L"precious.txt"});
}

// A host that points the payload at the asset folder itself must not lose
// the payload to the emptying.
TEST_F(AssetTest, AnAssetFolderHoldingThePayloadIsNotEmptied)
{
    const std::wstring assets = AssetFolder();
    std::filesystem::create_directories(std::filesystem::path(assets));
    WriteZipFixture(assets + L"\\a.zip", {{"a.txt", "A"}});
    // The second argument puts the database into the asset folder as well, so both the database
    // and the archive would be lost if the folder were emptied.
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);", assets);
    {
        // The inner block ends the engine's life before the files are checked, so the result
        // covers its teardown too.
        TEVEngineWin engine(&controller, log, assets, Properties(), {});
        engine.SetDeterminedProperties();
        bool extracted = false;
        EXPECT_FALSE(engine.ExtractAssets(extracted));
    }
    ASSERT_EQ(log.CountCode("DF016"), 1) << log.Dump();
    // The message has to name the folder, since the same code DF016 also reports a folder that
    // could not be emptied.
    EXPECT_NE(log.WithCode("DF016")[0].text.find(Formatted(text::kAssetFolderHoldsPayload, assets.c_str())),
              std::string::npos)
        << log.Dump();
    EXPECT_TRUE(FileExists(assets + L"\\Install.db"));
    EXPECT_TRUE(FileExists(assets + L"\\a.zip"));
}

namespace {

// Points HKEY_LOCAL_MACHINE of this process at an empty key of its own,
// where the common program files folder is one that does not exist.
class CommonFolderHidden {
public:
    // Builds the replacement key under HKEY_CURRENT_USER, which needs no administrator rights. If
    // a key cannot be created it returns with overridden still false, so Hidden() answers false
    // and the destructor leaves the predefined key alone.
    explicit CommonFolderHidden(const std::wstring& name) : name(L"Software\\TEV-tests\\" + name)
    {
        HKEY versions = nullptr;
        const std::wstring path = this->name + L"\\Software\\Microsoft\\Windows\\CurrentVersion";
        // The keys are volatile, so they vanish at the latest when the user's registry hive is
        // unloaded, even if the process dies before the destructor runs.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, this->name.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &root, nullptr)
                != ERROR_SUCCESS
            || RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, &versions, nullptr)
                != ERROR_SUCCESS)
            return;
        // An array and not a pointer, so that sizeof gives the size in bytes including the
        // terminating null, which a REG_SZ value should be stored with.
        const wchar_t missing[] = L"C:\\TEV-no-such-folder";
        for (const wchar_t* value : {L"CommonFilesDir", L"CommonFilesDir (x86)"})
            RegSetValueExW(versions, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(missing), sizeof missing);
        RegCloseKey(versions);
        // From here on, whatever this process opens below HKEY_LOCAL_MACHINE is looked up below
        // root. The override holds for the whole process, not just this thread.
        overridden = RegOverridePredefKey(HKEY_LOCAL_MACHINE, root) == ERROR_SUCCESS;
    }
    ~CommonFolderHidden()
    {
        // The override has to go first, or HKEY_LOCAL_MACHINE would go on pointing at a key that
        // is about to be deleted. The handle is closed next, and only then is the tree removed by
        // name.
        if (overridden)
            RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        if (root != nullptr)
            RegCloseKey(root);
        RegDeleteTreeW(HKEY_CURRENT_USER, name.c_str());
    }
    // A copy would close the same handle twice and end the override while the other object still
    // counts on it.
    CommonFolderHidden(const CommonFolderHidden&) = delete;
    CommonFolderHidden& operator=(const CommonFolderHidden&) = delete;

    // Tests the effect and not just the registry call: the override may succeed while the folder
    // is still found by another way.
    bool Hidden() const
    {
        std::wstring common;
        return overridden && !AbsolutePathFromTokens(L"[VeltoCommon]", common);
    }

private:
    // Path below HKEY_CURRENT_USER, kept because the destructor deletes the tree by name.
    std::wstring name;
    HKEY root = nullptr;
    // True only once the override is in force, so the destructor does not reset what was never
    // set.
    bool overridden = false;
};

} // namespace

TEST_F(AssetTest, WithoutTheCommonFolderNothingIsExtracted)
{
    WriteZipFixture(folder / L"a.zip", {{"a.txt", "A"}});
    Payload("INSERT INTO Assets VALUES ('a.zip', 1, 0);");
    // An empty folder to serve as current directory. If the missing common folder were taken as an
    // empty string, the resulting relative path would put files here, where the last check would
    // find them.
    const std::wstring current = folder / L"current";
    CreateDirectoryW(current.c_str(), nullptr);
    PropertyMap fromCache = Properties();
    fromCache[L"installFromCache"] = L"1";
    // Both engines are made before the registry is redirected, so only the two calls under test
    // run without the common folder.
    TEVEngineWin engine(&controller, log, folder.Path(), Properties(), {});
    TEVEngineWin cacheEngine(&controller, log, folder.Path(), fromCache, {});
    {
        // Lives until the end of the block, so the checks after it run with the real
        // HKEY_LOCAL_MACHINE again.
        const CommonFolderHidden hidden(code);
        if (!hidden.Hidden())
            GTEST_SKIP() << "the shell finds the common folder in spite of the registry";
        wchar_t before[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, before);
        SetCurrentDirectoryW(current.c_str());
        bool extracted = false;
        EXPECT_FALSE(engine.ExtractAssets(extracted));
        ASSERT_EQ(log.CountCode("DW062"), 1) << log.Dump();
        EXPECT_FALSE(cacheEngine.PrepareInstallFromCache());
        // The current directory belongs to the whole process, and Windows does not delete a folder
        // that is the current directory of a process.
        SetCurrentDirectoryW(before);
    }
    EXPECT_EQ(log.WithCode("DW062")[0].level, 1);
    EXPECT_EQ(log.CountCode("DW062"), 2) << "one for the extraction, one for the cache: " << log.Dump();
    EXPECT_EQ(ListTree(current), std::vector<std::wstring>{});
}
