/*
 * Drives a zip handler against archives that each test writes into a temporary folder, then
 * inspects the files, the failure code and text, and often the Windows last error that the run
 * leaves. Most checks follow one path: a fixture call or a raw writer produces Test.zip, the
 * handler extracts it into Out beside it, and the resulting tree is compared with an expected
 * list. Case tables feed the parameterized tests, so one body serves many archives. Damaged
 * archives are made either by declaring false sizes and checksums while writing, or by patching
 * the bytes of a finished file. Handler settings such as password and callback have to be in place
 * before the extraction starts.
 */
#include "archive/zip_handlers.h"

#include "archive_fixture.h"
#include "common/strings.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace archive_test;

namespace {

// Works on its own copy of the name. Tests need this form for target paths and also for comparison
// with the handler's report, which gives a refused "../evil.txt" as "..\evil.txt".
std::string Backslashed(std::string name)
{
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// Resolves ".." and relative parts as Windows would, without needing the file to exist. An empty
// result stands for failure.
std::wstring FullPath(const std::wstring& path)
{
    wchar_t full[MAX_PATH * 2];
    const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH * 2, full, nullptr);
    // When the buffer is too small, GetFullPathNameW returns the size it needs instead of the
    // length written, so a length of 520 or more must not be used to read from the buffer.
    return length == 0 || length >= MAX_PATH * 2 ? std::wstring() : std::wstring(full, length);
}

// GoogleTest builds a new fixture for each test, so settings and files don't carry over between
// tests. The handler is declared after the folder and is therefore destroyed before it.
class UnzipTest : public testing::Test {
protected:
    std::wstring ArchivePath() const { return temp / L"Test.zip"; }
    std::wstring Destination() const { return temp / L"Out"; }
    std::wstring Target(const std::string& name) const { return Destination() + L"\\" + Utf8ToWide(Backslashed(name)); }

    // Writes the archive anew at the same path on each call and reuses the one handler. A test
    // that calls it twice thereby checks what state the handler keeps between two archives.
    bool Extract(const std::vector<TestEntry>& entries)
    {
        WriteArchive(ArchivePath(), entries);
        return unzip.extractArchive(ArchivePath(), Destination().c_str());
    }

    TempFolder temp;
    UnzipHandler unzip;
};

// The description also becomes part of the test's name, so it must be unique within its table and
// hold just letters, digits and underscores. The same goes for the other case tables here.
struct LayoutCase {
    const char* description;
    std::vector<TestEntry> entries;
    std::vector<std::wstring> tree;  // what the destination holds afterwards
};

// GoogleTest finds this overload through the argument's namespace and prints the description in
// its messages instead of the raw bytes of the struct.
void PrintTo(const LayoutCase& layout, std::ostream* out)
{
    *out << layout.description;
}

class UnzipLayout : public UnzipTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(UnzipLayout, PlacesFilesBelowTheDestination)
{
    // An assertion rather than an expectation: without a successful extraction the comparisons
    // below would only repeat the same failure.
    ASSERT_TRUE(Extract(GetParam().entries));
    EXPECT_EQ(ListTree(Destination()), GetParam().tree);
    for (const TestEntry& entry : GetParam().entries) {
        // Folder entries carry no content to compare. The test for '/' is enough because the table
        // has no folder entry that ends with a backslash.
        if (!entry.name.ends_with('/')) {
            EXPECT_EQ(ReadBytes(Target(entry.name)), entry.content) << entry.name;
        }
    }
}

// A folder entry alone leaves an empty tree: folders are expected to appear with the files in
// them, not by themselves. The UTF-8 literal is split after \x9F because a hex escape takes in as
// many hex digits as follow, and the "e" of the name would become part of it.
INSTANTIATE_TEST_SUITE_P(
    Names, UnzipLayout,
    testing::Values(
        LayoutCase{"slash_separators", {{.name = "Sub/File.txt", .content = "abc"}}, {L"Sub\\", L"Sub\\File.txt"}},
        LayoutCase{"backslash_separators",
                   {{.name = "Sub\\Deeper\\File.txt", .content = "abc"}},
                   {L"Sub\\", L"Sub\\Deeper\\", L"Sub\\Deeper\\File.txt"}},
        LayoutCase{"folder_entry_alone", {{.name = "Empty/"}}, {}},
        LayoutCase{"folder_entry_before_its_file",
                   {{.name = "Sub/"}, {.name = "Sub/a.txt", .content = "a"}},
                   {L"Sub\\", L"Sub\\a.txt"}},
        LayoutCase{"dots_that_do_not_climb",
                   {{.name = ".hidden", .content = "h"}, {.name = "..data/v1..2.txt", .content = "v"}},
                   {L"..data\\", L"..data\\v1..2.txt", L".hidden"}},
        LayoutCase{"utf8_name",
                   {{.name = "Gr\xC3\xBC\xC3\x9F"
                             "e/\xE6\x97\xA5\xE6\x9C\xAC.txt",
                     .content = "j"}},
                   {L"Gr\u00FC\u00DFe\\", L"Gr\u00FC\u00DFe\\\u65E5\u672C.txt"}},
        LayoutCase{"empty_file", {{.name = "empty.txt"}}, {L"empty.txt"}}),
    [](const auto& info) { return std::string(info.param.description); });

// zstd entries (zip's method 93) beside deflated and stored ones: one frame,
// several frames and a skippable frame after them, as tevpack writes them,
// and an empty one.
TEST_F(UnzipTest, DecodesZstdEntriesFrameAfterFrame)
{
    // The loop stops at the first length of 300000 or more, which takes five frames when each
    // holds 65536 bytes of content. The modulus makes the line numbers start again after 976, so
    // the text compresses well without being one repeated line.
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "line " + std::to_string(i % 977) + " of a zstd entry\r\n";
    // A decoder has to step over a skippable frame. If its 24 bytes reached the output, many.txt
    // would differ from the text.
    const std::string table = SkippableFrame(std::string(24, '\x01'));
    // The columns are name, data as stored in the archive, declared uncompressed size, CRC-32 and
    // method. "one frame" is 9 bytes long, hence the 9. The last entry has the zstd method but no
    // data at all, not even an empty frame, and must still extract as an empty file.
    WriteRawArchive(ArchivePath(), {{"one.txt", Zstded("one frame", 1 << 20), 9, Crc("one frame"), kZstdMethod},
                                    {"many.txt", Zstded(text, 65536, table), text.size(), Crc(text), kZstdMethod},
                                    {"deflated.txt", Deflated(text), text.size(), Crc(text), Z_DEFLATED},
                                    {"empty.txt", "", 0, Crc(""), kZstdMethod}});
    ASSERT_TRUE(unzip.extractArchive(ArchivePath(), Destination().c_str())) << WideToUtf8(unzip.lastFailureText());
    EXPECT_EQ(ReadBytes(Target("one.txt")), "one frame");
    EXPECT_EQ(ReadBytes(Target("many.txt")), text);
    EXPECT_EQ(ReadBytes(Target("deflated.txt")), text);
    EXPECT_EQ(ReadBytes(Target("empty.txt")), "");
}

TEST_F(UnzipTest, ReplacesAFileAtTheTarget)
{
    MakeFolders(temp.Path(), {L"Out"});
    // The old content must be longer than the new one to show whether the file is cut. Overwriting
    // just the first three characters would leave "newolder and longer content".
    WriteTextFile(Target("File.txt"), "an older and longer content");
    ASSERT_TRUE(Extract({{.name = "File.txt", .content = "new"}}));
    EXPECT_EQ(ReadBytes(Target("File.txt")), "new");
}

TEST_F(UnzipTest, FailsOnAReadOnlyTarget)
{
    if (!ReadOnlyFilesResistReplacement())
        GTEST_SKIP() << "Wine lets root replace a read-only file with CREATE_ALWAYS";
    MakeFolders(temp.Path(), {L"Out"});
    WriteTextFile(Target("File.txt"), "old");
    SetFileAttributesW(Target("File.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(Extract({{.name = "File.txt", .content = "new"}}));
    // Failing is not enough: the handler must neither empty nor remove the file that it could not
    // replace.
    EXPECT_EQ(ReadBytes(Target("File.txt")), "old");
}

// 2019-11-23 14:37:58 local time, as the file system keeps it.
FILETIME EntryTime()
{
    // The third field is the day of the week, which SystemTimeToFileTime ignores, so 0 does for
    // any date. The seconds are even because DOS times count in steps of two: 58 is kept as 29 and
    // comes back unchanged.
    const SYSTEMTIME local = {2019, 11, 0, 23, 14, 37, 58, 0};
    FILETIME localTime;
    FILETIME utc{};
    // LocalFileTimeToFileTime applies the daylight saving state in force now, not the one of the
    // given date. The tests compare for exact equality, so the handler has to convert by the same
    // rule; another one could be an hour off.
    if (!SystemTimeToFileTime(&local, &localTime) || !LocalFileTimeToFileTime(&localTime, &utc))
        ADD_FAILURE() << "no file time";
    return utc;
}

// Wine on Linux derives the creation time from the file's other times, so a
// creation time left alone could look set there.
bool CreationTimeIsKeptApart()
{
    // Sets nothing but the last-write time of a new file to 2019 and looks whether the creation
    // time followed. If it did, or if the attributes can't be read, the result is false and the
    // creation time test is skipped.
    const TempFolder folder;
    const std::wstring probe = folder / L"probe.txt";
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    const FILETIME past = EntryTime();
    // The two null arguments leave creation and last access time alone; only the last-write time
    // changes.
    SetFileTime(file, nullptr, nullptr, &past);
    CloseHandle(file);
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(probe.c_str(), GetFileExInfoStandard, &data)
        && CompareFileTime(&data.ftCreationTime, &past) != 0;
}

TEST_F(UnzipTest, GivesExtractedFilesTheEntryTimeAsLastWriteTime)
{
    ASSERT_TRUE(Extract({{.name = "File.txt", .content = "x", .dosDate = DosDate(2019, 11, 23, 14, 37, 58)}}));
    const FILETIME expected = EntryTime();
    const FILETIME written = LastWriteTime(Target("File.txt"));
    // CompareFileTime gives 0 for equal times, so this allows no tolerance at all.
    EXPECT_EQ(CompareFileTime(&written, &expected), 0);
}

TEST_F(UnzipTest, GivesExtractedFilesTheEntryTimeAsCreationTime)
{
    if (!CreationTimeIsKeptApart())
        GTEST_SKIP() << "Wine derives the creation time from the last-write time";
    ASSERT_TRUE(Extract({{.name = "File.txt", .content = "x", .dosDate = DosDate(2019, 11, 23, 14, 37, 58)}}));
    const FILETIME expected = EntryTime();
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(Target("File.txt").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(CompareFileTime(&data.ftCreationTime, &expected), 0);
}

// The attributes go into the archive as they are, while readOnly tells what the extracted file
// must show.
struct AttributeCase {
    const char* description;
    uint32_t externalAttributes;
    bool readOnly;
};

void PrintTo(const AttributeCase& attributes, std::ostream* out)
{
    *out << attributes.description;
}

class UnzipAttributes : public UnzipTest, public testing::WithParamInterface<AttributeCase> {};

// Archives made on Unix keep a file mode in the upper half of the external
// attributes; as open flags its bits would mean, for example, delete on close.
TEST_P(UnzipAttributes, BecomeFileAttributesButNeverOpenFlags)
{
    ASSERT_TRUE(Extract({{.name = "File.txt", .content = "data", .externalAttributes = GetParam().externalAttributes}}));
    // Must come before the attribute check: for a missing file GetFileAttributesW returns a value
    // with all bits set, which would look like a read-only file.
    ASSERT_TRUE(FileExists(Target("File.txt")));
    EXPECT_EQ(ReadBytes(Target("File.txt")), "data");
    const DWORD attributes = GetFileAttributesW(Target("File.txt").c_str());
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, GetParam().readOnly);
}

// Octal 0102644 is 0x85A4, so the shift gives 0x85A40000. The setgid bit 0x0400 lands on
// 0x04000000, which is FILE_FLAG_DELETE_ON_CLOSE: passed on to CreateFileW, it would make the file
// vanish once closed. The last case has a lower half of zero, so no Windows attribute is set.
INSTANTIATE_TEST_SUITE_P(
    Origins, UnzipAttributes,
    testing::Values(AttributeCase{"windows_archive", FILE_ATTRIBUTE_ARCHIVE, false},
                    AttributeCase{"windows_read_only", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, true},
                    AttributeCase{"unix_mode_with_setgid", (0102644u << 16) | FILE_ATTRIBUTE_ARCHIVE, false},
                    AttributeCase{"unix_executable", 0100755u << 16, false}),
    [](const auto& info) { return std::string(info.param.description); });

// Both paths are relative to the temporary folder.
struct DefaultDestinationCase {
    const char* description;
    std::wstring archive;
    std::wstring destination;
};

void PrintTo(const DefaultDestinationCase& destination, std::ostream* out)
{
    *out << destination.description;
}

class UnzipDefaultDestination : public UnzipTest, public testing::WithParamInterface<DefaultDestinationCase> {};

TEST_P(UnzipDefaultDestination, IsTheArchivePathCutAtItsLastDot)
{
    const std::wstring archive = temp / GetParam().archive;
    // Creates the folder that holds the archive: "X" for "X\Data.zip" and "Dir.v2" for
    // "Dir.v2\Archive". Each case needs a backslash in its path; without one, substr would return
    // the whole name and a folder would stand where the archive belongs.
    MakeFolders(temp.Path(), {GetParam().archive.substr(0, GetParam().archive.rfind(L'\\'))});
    WriteArchive(archive, {{.name = "File.txt", .content = "x"}});
    // A null destination asks the handler to derive the folder from the archive's own path.
    ASSERT_TRUE(unzip.extractArchive(archive, nullptr));
    EXPECT_EQ(ReadBytes(temp / (GetParam().destination + L"\\File.txt")), "x");
}

// In the second case the archive has no extension, so the last dot is the one in the folder name.
// Cutting there turns "Dir.v2\Archive" into "Dir", a sibling of the archive's folder.
INSTANTIATE_TEST_SUITE_P(Paths, UnzipDefaultDestination,
                         testing::Values(DefaultDestinationCase{"extension", L"X\\Data.zip", L"X\\Data"},
                                         DefaultDestinationCase{"dot_in_a_folder_name", L"Dir.v2\\Archive", L"Dir"}),
                         [](const auto& info) { return std::string(info.param.description); });

TEST_F(UnzipTest, ReportsEveryChunkWithTheCallersContext)
{
    ProgressRecorder recorder;
    // The recorder's address is the context that comes back with each call, so the recorder has to
    // live until the extraction is over.
    unzip.setCallback(ProgressRecorder::Callback, &recorder);
    ASSERT_TRUE(Extract({{.name = "Big.bin", .content = Pattern(2 * 65536 + 100)}, {.name = "Small.txt", .content = "0123456789"}}));
    // Chunks hold at most 65536 bytes and do not run across entries: 131172 bytes give 65536,
    // 65536 and 100, and the small file adds its own chunk of 10.
    EXPECT_EQ(recorder.chunks, (std::vector<int32_t>{65536, 65536, 100, 10}));
    // With parentheses this is four elements of value 2, one for each chunk above.
    EXPECT_EQ(recorder.states, std::vector<int32_t>(4, 2));
}

TEST_F(UnzipTest, StopsAfterTheChunkWhoseCallbackCancels)
{
    // The count starts at 1, so the very first chunk cancels and just one is recorded.
    ProgressRecorder recorder{.cancelAt = 1};
    unzip.setCallback(ProgressRecorder::Callback, &recorder);
    EXPECT_FALSE(Extract({{.name = "Big.bin", .content = Pattern(2 * 65536 + 100)}, {.name = "After.txt", .content = "a"}}));
    // Braces make a vector with the single element 65536; parentheses would make 65536 zeros.
    EXPECT_EQ(recorder.chunks, std::vector<int32_t>{65536});
    // Closing the entry and the archive must not hide why it stopped.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(unzip.lastFailure(), UnzipFailure::Cancelled);
    EXPECT_FALSE(FileExists(Target("Big.bin"))) << "one chunk of it must not pass for the file";
    EXPECT_FALSE(FileExists(Target("After.txt")));
}

// A null handlerKey means that the handler is given no password.
struct PasswordCase {
    const char* description;
    int method;
    const char* archiveKey;  // null: the entry is not encrypted
    const char* handlerKey;
    bool extracts;
};

void PrintTo(const PasswordCase& password, std::ostream* out)
{
    *out << password.description;
}

class UnzipPassword : public UnzipTest, public testing::WithParamInterface<PasswordCase> {};

TEST_P(UnzipPassword, OpensEncryptedEntriesOnlyWithTheirKey)
{
    // More than two chunks of 65536 bytes (65536 + 65536 + 18928), so decryption has to carry on
    // correctly across chunk borders.
    const std::string content = Pattern(150000);
    unzip.password = GetParam().handlerKey;
    EXPECT_EQ(Extract({{.name = "Secret.bin", .content = content, .password = GetParam().archiveKey,
                        .method = GetParam().method}}),
              GetParam().extracts);
    // For a failing case the table asks for no more than the refusal; what remains on disk is
    // checked by the entry fault tests.
    if (GetParam().extracts) {
        EXPECT_EQ(ReadBytes(Target("Secret.bin")), content);
    }
}

// Stored data has no structure that a wrong key could break, so the refusal there can't rest on a
// decoder error as it might with deflate. The last case makes sure that a password set on the
// handler does not get in the way of a plain entry.
INSTANTIATE_TEST_SUITE_P(
    Keys, UnzipPassword,
    testing::Values(PasswordCase{"deflated_right_key", Z_DEFLATED, "Key-A.1", "Key-A.1", true},
                    PasswordCase{"deflated_wrong_key", Z_DEFLATED, "Key-A.1", "Key-A.2", false},
                    PasswordCase{"deflated_no_key", Z_DEFLATED, "Key-A.1", nullptr, false},
                    PasswordCase{"stored_right_key", 0, "Key-A.1", "Key-A.1", true},
                    PasswordCase{"stored_wrong_key", 0, "Key-A.1", "wrong", false},
                    PasswordCase{"plain_entry_with_a_key", Z_DEFLATED, nullptr, "Key-A.1", true}),
    [](const auto& info) { return std::string(info.param.description); });

TEST_F(UnzipTest, SumsTheUncompressedSizesOfAllEntries)
{
    WriteArchive(ArchivePath(), {{.name = "a.txt", .content = std::string(10, 'a')},
                                 {.name = "empty.txt"},
                                 {.name = "Sub/"},
                                 {.name = "Sub/big.bin", .content = Pattern(70000)}});
    // The static function needs no open handler. All three ways of counting must agree on 10 + 0 +
    // 0 + 70000 = 70010.
    EXPECT_EQ(UnzipHandler::archiveUncompressedSize(ArchivePath()), 70010u);

    ASSERT_TRUE(unzip.open(ArchivePath()));
    EXPECT_EQ(unzip.totalUncompressedSize(), 70010u);
    uint64_t files = 0;
    EXPECT_TRUE(unzip.sumFileSizes(files));
    EXPECT_EQ(files, 70010u);
    // Counting walks the entries; extraction starts again from the first.
    EXPECT_TRUE(unzip.extractAllEntries(Destination().c_str()));
    // The comparison depends on order: "Sub" comes ahead of "a.txt" although it was added later.
    EXPECT_EQ(ListTree(Destination()), (std::vector<std::wstring>{L"Sub\\", L"Sub\\big.bin", L"a.txt", L"empty.txt"}));
}

// Both cases give 0, so a caller can't tell a missing archive from an empty one by this number.
// The failure code after an extraction does tell them apart.
TEST_F(UnzipTest, CountsNothingWithoutEntriesOrWithoutAnArchive)
{
    WriteArchive(ArchivePath(), {});
    EXPECT_EQ(UnzipHandler::archiveUncompressedSize(ArchivePath()), 0u);
    EXPECT_EQ(UnzipHandler::archiveUncompressedSize(temp / L"Missing.zip"), 0u);
}

// The same handler is used twice, so the reason of the second run must replace that of the first.
TEST_F(UnzipTest, FailsWithoutEntriesOrWithoutAnArchive)
{
    EXPECT_FALSE(unzip.extractArchive(temp / L"Missing.zip", Destination().c_str()));
    EXPECT_EQ(unzip.lastFailure(), UnzipFailure::Missing);
    EXPECT_FALSE(FileExists(Destination()));
    WriteArchive(ArchivePath(), {});
    EXPECT_FALSE(unzip.extractArchive(ArchivePath(), Destination().c_str()));
    EXPECT_EQ(unzip.lastFailure(), UnzipFailure::Empty);
}

// The damage function changes the bytes of a complete, valid archive in memory. Several reasons
// are listed where the same damage may come to light at different stages.
struct DamageCase {
    const char* description;
    int method;
    std::function<void(std::string&)> damage;
    std::vector<UnzipFailure> reasons;  // any of them
};

void PrintTo(const DamageCase& damage, std::ostream* out)
{
    *out << damage.description;
}

class UnzipDamagedArchive : public UnzipTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(UnzipDamagedArchive, FailsToExtract)
{
    WriteArchive(ArchivePath(), {{.name = "File.bin", .content = Pattern(100000), .method = GetParam().method}});
    std::string bytes = ReadBytes(ArchivePath());
    GetParam().damage(bytes);
    WriteBytes(ArchivePath(), bytes);
    EXPECT_FALSE(unzip.extractArchive(ArchivePath(), Destination().c_str()));
    EXPECT_NE(std::find(GetParam().reasons.begin(), GetParam().reasons.end(), unzip.lastFailure()),
              GetParam().reasons.end())
        << static_cast<int>(unzip.lastFailure()) << " " << WideToUtf8(unzip.lastFailureText());
    // Whatever the reason, there must be a text that can be shown to a user.
    EXPECT_FALSE(unzip.lastFailureText().empty());
    EXPECT_EQ(ListTree(Destination()), std::vector<std::wstring>{}) << "no partial file";
}

// The data of the only entry begins after its 30-byte local header and its name.
constexpr size_t kDataOffset = 30 + 8;

// Changes 16 bytes, at offsets 1038 to 1053. The mask isn't zero, so each of them really differs
// afterwards. The entry's data must be longer than 1015 bytes, or the change would reach the
// records behind it.
void FlipDataBytes(std::string& bytes)
{
    for (size_t i = kDataOffset + 1000; i < kDataOffset + 1016; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
}

// Without an archive comment the end record has 22 bytes. Cutting 10 keeps its signature and entry
// counts but loses the directory's size and offset, hence two possible reasons. Changed deflate
// data may fail to decode, give another length, or give the right length with wrong bytes. Stored
// data keeps its length, so the checksum alone can notice.
INSTANTIATE_TEST_SUITE_P(
    Damage, UnzipDamagedArchive,
    testing::Values(DamageCase{"truncated_to_half", Z_DEFLATED, [](std::string& b) { b.resize(b.size() / 2); },
                               {UnzipFailure::NotAnArchive}},
                    DamageCase{"end_record_cut", Z_DEFLATED, [](std::string& b) { b.resize(b.size() - 10); },
                               {UnzipFailure::NotAnArchive, UnzipFailure::EntryList}},
                    DamageCase{"deflated_data_changed", Z_DEFLATED, FlipDataBytes,
                               {UnzipFailure::DamagedData, UnzipFailure::SizeMismatch, UnzipFailure::ChecksumMismatch}},
                    DamageCase{"stored_data_changed", 0, FlipDataBytes, {UnzipFailure::ChecksumMismatch}},
                    DamageCase{"not_an_archive", Z_DEFLATED, [](std::string& b) { b = "just some text\r\n"; },
                               {UnzipFailure::NotAnArchive}}),
    [](const auto& info) { return std::string(info.param.description); });

struct EscapeCase {
    const char* description;
    std::string name;
    // Applies to the cases that name no reason of their own.
    UnzipFailure reason = UnzipFailure::NameClimbs;
};

void PrintTo(const EscapeCase& escape, std::ostream* out)
{
    *out << escape.description;
}

class UnzipEscapingEntry : public UnzipTest, public testing::WithParamInterface<EscapeCase> {};

TEST_P(UnzipEscapingEntry, IsRefusedAndNamedWithNothingWrittenOutside)
{
    const std::string& name = GetParam().name;
    // The entry before the refused one must be extracted and the one after it must not: the
    // handler works in order and stops at the refusal.
    WriteArchive(ArchivePath(), {{.name = "first.txt", .content = "1"},
                                 {.name = name, .content = "evil"},
                                 {.name = "last.txt", .content = "3"}});
    // Clears any earlier value, so that the error read right after the extraction is the one the
    // handler left.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(unzip.extractArchive(ArchivePath(), Destination().c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(unzip.lastRefusedEntry(), Backslashed(name));
    EXPECT_EQ(unzip.lastFailure(), GetParam().reason);
    EXPECT_NE(unzip.lastFailureText().find(Utf8ToWide(Backslashed(name))), std::wstring::npos);

    // Lists the whole temporary folder and not just Out, because "..\evil.txt" joined to the
    // destination would land beside Test.zip.
    EXPECT_EQ(ListTree(temp.Path()), (std::vector<std::wstring>{L"Out\\", L"Out\\first.txt", L"Test.zip"}));
    const std::wstring wideName = Utf8ToWide(Backslashed(name));
    // Device and stream names do not resolve to ordinary files elsewhere, so the probes are
    // limited to climbing names. A name with two leading backslashes is left out because looking
    // for it would address a network share.
    if (GetParam().reason == UnzipFailure::NameClimbs && !wideName.starts_with(L"\\\\")) {
        EXPECT_FALSE(FileExists(FullPath(wideName))) << "relative to the current folder";
        EXPECT_FALSE(FileExists(FullPath(Destination() + L"\\" + wideName))) << "joined to the destination";
    }
}

// "a/../../evil.txt" goes down one level and up two, ending one above the destination. A colon
// after a single leading letter counts as a drive, while later ones mean a stream. Device names
// are matched in any part of the path, whatever their case, and despite an extension or a space
// before it, as in "Com1 .log".
INSTANTIATE_TEST_SUITE_P(Names, UnzipEscapingEntry,
                         testing::Values(EscapeCase{"parent", "..\\evil.txt"},
                                         EscapeCase{"parent_with_slash", "../evil.txt"},
                                         EscapeCase{"climbing_out_of_a_folder", "a/../../evil.txt"},
                                         EscapeCase{"drive_relative", "C:evil.txt"},
                                         EscapeCase{"rooted", "\\evil.txt"},
                                         EscapeCase{"unc", "\\\\srv\\share\\evil.txt"},
                                         EscapeCase{"device", "CON", UnzipFailure::DeviceName},
                                         EscapeCase{"device_with_extension", "sub/nul.txt", UnzipFailure::DeviceName},
                                         EscapeCase{"device_as_folder", "Com1 .log/x.txt", UnzipFailure::DeviceName},
                                         EscapeCase{"printer_port", "lpt9", UnzipFailure::DeviceName},
                                         EscapeCase{"stream", "file.txt:hidden", UnzipFailure::AlternateStream},
                                         EscapeCase{"stream_of_a_folder", "dir:s/x.txt", UnzipFailure::AlternateStream}),
                         [](const auto& info) { return std::string(info.param.description); });

TEST_F(UnzipTest, ForgetsARefusedEntryWithTheNextArchive)
{
    // Needed as a starting point: the last check proves something only if a refused entry was
    // recorded before.
    ASSERT_FALSE(Extract({{.name = "../evil.txt", .content = "evil"}}));
    ASSERT_EQ(unzip.lastRefusedEntry(), "..\\evil.txt");
    EXPECT_TRUE(Extract({{.name = "good.txt", .content = "good"}}));
    EXPECT_EQ(unzip.lastRefusedEntry(), "");
}

// A targetLength other than 0 is the length of the complete target path, without the terminator.
struct LengthCase {
    const char* description;
    size_t targetLength;  // 0: whatever the name gives
    std::string name;
    bool extracts;
};

void PrintTo(const LengthCase& length, std::ostream* out)
{
    *out << length.description;
}

class UnzipPathLength : public UnzipTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(UnzipPathLength, BeyondTheBuffersFailsCleanly)
{
    const std::string& name = GetParam().name;
    std::wstring destination = Destination();
    if (GetParam().targetLength != 0) {
        // What remains for the destination after the separator and the name. A name of 20
        // characters leaves 259 - 1 - 20 = 238, or 239 for a target of 260. Subtracting bytes from
        // characters works because the names in those cases are ASCII.
        const size_t length = GetParam().targetLength - 1 - name.size();
        // Leaves room for a separator and at least one "d". With a longer temporary path the
        // subtraction in the next step would wrap around to a huge count.
        ASSERT_GT(length, destination.size() + 1);
        destination += L"\\" + std::wstring(length - destination.size() - 1, L'd');
        ASSERT_EQ(destination.size(), length);
    }
    WriteArchive(ArchivePath(), {{.name = name, .content = "x"}});
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(unzip.extractArchive(ArchivePath(), destination.c_str()), GetParam().extracts);
    if (GetParam().extracts) {
        EXPECT_EQ(ReadBytes(destination + L"\\" + Utf8ToWide(Backslashed(name))), "x");
    } else {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
        EXPECT_EQ(unzip.lastFailure(), UnzipFailure::NameTooLong);
        EXPECT_EQ(ListTree(destination), std::vector<std::wstring>{});
    }
}

// 259 characters and the terminator fill MAX_PATH exactly, so 260 is the first length to fail. The
// other two cases show a separate limit that counts the UTF-8 bytes of the name, however short the
// path is in characters.
INSTANTIATE_TEST_SUITE_P(Limits, UnzipPathLength,
                         testing::Values(LengthCase{"target_of_259_characters", 259, std::string(16, 'n') + ".txt", true},
                                         LengthCase{"target_of_260_characters", 260, std::string(16, 'n') + ".txt", false},
                                         LengthCase{"name_of_259_bytes", 0, LongUtf8Name(259), true},
                                         LengthCase{"name_of_260_bytes", 0, LongUtf8Name(260), false}),
                         [](const auto& info) { return std::string(info.param.description); });

// Offsets into the only (or first) entry's records.
constexpr size_t kLocalMethod = 8;
// The central record has one more two-byte field in front, so the same values lie two bytes
// further on than in the local header: method 8 and 10, compressed size 18 and 20.
constexpr size_t kCentralMethod = 10;
constexpr size_t kLocalCompressedSize = 18;
constexpr size_t kCentralCompressedSize = 20;
constexpr size_t kCentralExtraLength = 30;

// Writes the lowest byte first, as zip records require: 0x00ffffff becomes ff ff ff 00. The string
// is not extended, so at + 3 must lie inside it.
void Put32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Finds the first directory record by its signature, searching from the start, so the entry data
// in front must not contain the same four bytes. It throws because adding a field offset to npos
// would wrap around to a small, valid-looking index.
size_t CentralRecord(const std::string& bytes)
{
    const size_t at = bytes.find("PK\x01\x02");
    if (at == std::string::npos)
        throw std::runtime_error("no central directory");
    return at;
}

// The write function creates the complete archive at the given path. The last two members have
// defaults, so most cases leave them out: no file remains, and no password is set.
struct EntryFaultCase {
    const char* description;
    std::function<void(const std::wstring& archive)> write;
    UnzipFailure reason;
    DWORD error;
    const wchar_t* says;              // part of the failure's sentence
    std::vector<std::wstring> tree{};  // what the destination holds afterwards
    const char* key = nullptr;
};

void PrintTo(const EntryFaultCase& fault, std::ostream* out)
{
    *out << fault.description;
}

class UnzipEntryFault : public UnzipTest, public testing::WithParamInterface<EntryFaultCase> {};

// Each fault has a reason of its own, and no file of the failed entry stays
// as if it were whole.
TEST_P(UnzipEntryFault, FailsWithItsReasonAndLeavesNoPartialFile)
{
    GetParam().write(ArchivePath());
    unzip.password = GetParam().key;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(unzip.extractArchive(ArchivePath(), Destination().c_str()));
    // Read before the other checks, whose own calls might change the last error.
    EXPECT_EQ(GetLastError(), GetParam().error);
    EXPECT_EQ(unzip.lastFailure(), GetParam().reason);
    EXPECT_NE(unzip.lastFailureText().find(GetParam().says), std::wstring::npos) << WideToUtf8(unzip.lastFailureText());
    EXPECT_EQ(ListTree(Destination()), GetParam().tree);
}

// The lambdas below capture nothing and read this when their test runs.
const std::string kData = Pattern(20000, 7);

// In the first case the checksum fits the 20000 bytes that really come out, so nothing but the
// declared 20109 can give the fault away. The password case writes an empty tree just to reach the
// key behind it.
INSTANTIATE_TEST_SUITE_P(
    Faults, UnzipEntryFault,
    testing::Values(
        EntryFaultCase{"deflate_stream_ends_before_the_declared_size",
                       [](const std::wstring& a) { WriteRawArchive(a, {{"File.bin", Deflated(kData), 20109, Crc(kData)}}); },
                       UnzipFailure::SizeMismatch, ERROR_FILE_CORRUPT,
                       L"gave 20000 bytes where its header declares 20109"},
        EntryFaultCase{"deflate_stream_goes_on_past_the_declared_size",
                       [](const std::wstring& a) {
                           // The checksum is that of the first 83 bytes, so a handler that stopped
                           // at the declared size would find everything in order. It has to notice
                           // that the stream has more to give.
                           WriteRawArchive(a, {{"File.bin", Deflated(kData), 83, Crc(kData.substr(0, 83))}});
                       },
                       UnzipFailure::SizeMismatch, ERROR_FILE_CORRUPT, L"bytes or more where its header declares 83"},
        EntryFaultCase{"stored_data_longer_than_declared",
                       [](const std::wstring& a) {
                           // The same trap without a decoder: the first 100 stored bytes match the
                           // checksum, but 20000 are there.
                           WriteRawArchive(a, {{"File.bin", kData, 100, Crc(kData.substr(0, 100)), 0}});
                       },
                       UnzipFailure::SizeMismatch, ERROR_FILE_CORRUPT, L"where its header declares 100"},
        EntryFaultCase{"crc_differs",
                       [](const std::wstring& a) {
                           // Flipping one bit of the checksum is enough, and with the size correct
                           // no other check can fire first.
                           WriteRawArchive(a, {{"File.bin", Deflated(kData), kData.size(), Crc(kData) ^ 1}});
                       },
                       UnzipFailure::ChecksumMismatch, ERROR_CRC, L"does not match its CRC-32"},
        EntryFaultCase{"wrong_password",
                       [](const std::wstring& a) {
                           WriteArchive(a, {{.name = "File.bin", .content = kData, .password = "Right1"}});
                       },
                       UnzipFailure::WrongPassword, ERROR_INVALID_PASSWORD, L"wrong password", {}, "Wrong2"},
        EntryFaultCase{"archive_ends_inside_the_data",
                       [](const std::wstring& a) {
                           WriteArchive(a, {{.name = "File.bin", .content = kData}});
                           std::string bytes = ReadBytes(a);
                           // Declares 16777215 compressed bytes, far more than the file holds.
                           // Both records get the same value so that the fault is the missing data
                           // and not a contradiction between them.
                           Put32(bytes, kLocalCompressedSize, 0x00ffffff);
                           Put32(bytes, CentralRecord(bytes) + kCentralCompressedSize, 0x00ffffff);
                           WriteBytes(a, bytes);
                       },
                       UnzipFailure::Truncated, ERROR_HANDLE_EOF, L"truncated"},
        EntryFaultCase{"zstd_data_ends_inside_a_frame",
                       [](const std::wstring& a) {
                           const std::string frames = Zstded(kData, 1000);
                           // Loses the last three bytes of the final frame, while size and
                           // checksum still describe the whole content. Output from earlier frames
                           // may already exist by then, and it must not remain.
                           WriteRawArchive(a, {{"File.bin", frames.substr(0, frames.size() - 3), kData.size(),
                                                Crc(kData), kZstdMethod}});
                       },
                       UnzipFailure::DamagedData, ERROR_FILE_CORRUPT, L"damaged"},
        EntryFaultCase{"zstd_frame_damaged",
                       [](const std::wstring& a) {
                           std::string frames = Zstded(kData, 1000);
                           // Changes two neighbouring bytes in the middle. The declared size and
                           // checksum stay those of the intact data, yet the expected reason is
                           // damaged data, not a checksum mismatch.
                           frames[frames.size() / 2] = static_cast<char>(frames[frames.size() / 2] ^ 0x5a);
                           frames[frames.size() / 2 + 1] = static_cast<char>(frames[frames.size() / 2 + 1] ^ 0x33);
                           WriteRawArchive(a, {{"File.bin", frames, kData.size(), Crc(kData), kZstdMethod}});
                       },
                       UnzipFailure::DamagedData, ERROR_FILE_CORRUPT, L"damaged"},
        EntryFaultCase{"unsupported_method",
                       [](const std::wstring& a) {
                           WriteRawArchive(a, {{"File.bin", kData, kData.size(), Crc(kData), 0}});
                           std::string bytes = ReadBytes(a);
                           // Patches the method in both records so that they agree. One byte is
                           // enough, as the entry was written with method 0 and the upper byte is
                           // zero already.
                           bytes[kLocalMethod] = bytes[CentralRecord(bytes) + kCentralMethod] = 14;
                           WriteBytes(a, bytes);
                       },
                       UnzipFailure::UnsupportedMethod, ERROR_NOT_SUPPORTED, L"method other than stored, deflate or zstd"},
        // A bad extra-field length in the first record misplaces the second.
        EntryFaultCase{"central_directory_damaged_after_the_first_entry",
                       [](const std::wstring& a) {
                           WriteArchive(a, {{.name = "First.txt", .content = "1"}, {.name = "File.bin", .content = kData}});
                           std::string bytes = ReadBytes(a);
                           // Makes the first record seem longer than it is, so the reader looks
                           // for the second one at the wrong place. The first entry itself is
                           // still readable, which is why First.txt is expected to remain.
                           bytes[CentralRecord(bytes) + kCentralExtraLength] = 7;
                           WriteBytes(a, bytes);
                       },
                       UnzipFailure::EntryList, ERROR_FILE_CORRUPT, L"entry 2 of 2 cannot be read", {L"First.txt"}}),
    [](const auto& info) { return std::string(info.param.description); });

TEST_F(UnzipTest, SumOfFileSizesFailsOnADamagedEntryList)
{
    WriteArchive(ArchivePath(), {{.name = "a.txt", .content = "a"}, {.name = "b.txt", .content = "bb"}});
    std::string bytes = ReadBytes(ArchivePath());
    bytes[CentralRecord(bytes) + kCentralExtraLength] = 7;
    WriteBytes(ArchivePath(), bytes);
    // Opening must still succeed: the damage shows when the walk moves on to the second entry.
    ASSERT_TRUE(unzip.open(ArchivePath()));
    uint64_t total = 0;
    EXPECT_FALSE(unzip.sumFileSizes(total));
    EXPECT_EQ(unzip.lastFailure(), UnzipFailure::EntryList);
}

TEST_F(UnzipTest, SumOfFileSizesReadsSixtyFourBitSizes)
{
    // The data is one compressed byte, but the header declares 2^50, which does not fit into 32
    // bits. That is fine here because the sum uses declared sizes and nothing is extracted. The
    // folder declares 4096 bytes that must not be counted, so the total is 2^50 + 3.
    WriteRawArchive(ArchivePath(), {{"Huge.bin", Deflated("x"), uint64_t{1} << 50, Crc("x")},
                                    {"Dir/", "", 4096, 0, 0},
                                    {"Small.bin", "abc", 3, Crc("abc"), 0}});
    ASSERT_TRUE(unzip.open(ArchivePath()));
    uint64_t total = 0;
    EXPECT_TRUE(unzip.sumFileSizes(total));
    EXPECT_EQ(total, (uint64_t{1} << 50) + 3) << "folder entries hold nothing";
}

} // namespace
