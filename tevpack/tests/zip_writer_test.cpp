/*
 * Writes archives with tevpack's zip writer, to a string or to a file, and checks them by reading
 * them back. minizip reads the directory, the encryption and the deflated or stored content;
 * entries of method 93 are taken out raw and decoded with the zstd library. The archives go into
 * the folder that Workspace sets up for each test. The asserts come before the steps that depend
 * on them, since a handle, offset or size is of use only once the check before it held.
 */
#include "zip_writer.h"

#include "workspace.h"

#include <unzip.h>
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>

namespace {

// An entry from memory.
tevpack::ZipEntry Entry(std::string name, std::string data)
{
    // The file and size fields keep their defaults here; the entry past 4 GB is the one that sets
    // them, to be read from disk.
    tevpack::ZipEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    return entry;
}

class ZipWriterTest : public Workspace {
protected:
    // Every entry of the archive as minizip reads it: name, flags, content.
    struct Read {
        std::string name;
        unsigned long flag = 0;
        unsigned long method = 0;
        std::string data;
    };
    // Walks the archive in its own order and returns what it found even when reading fails, so a
    // caller has to look at `ok` too. It is false when the archive does not open, or when an entry
    // fails to open, gives too few bytes or misses its CRC. A null password reads the entries as
    // plain.
    std::vector<Read> ReadBack(const std::string& archive, const char* password, bool& ok)
    {
        Write("a.zip", archive);
        std::vector<Read> entries;
        ok = false;
        unzFile zip = unzOpen64((root / "a.zip").string().c_str());
        if (!zip)
            return entries;
        ok = true;
        for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
            unz_file_info64 info{};
            char name[256];
            unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
            Read entry{name, info.flag, info.compression_method, std::string(info.uncompressed_size, '\0')};
            // Once one entry has failed, the short circuit opens no further ones, and `ok` stays
            // false to the end.
            ok = ok && unzOpenCurrentFilePassword(zip, password) == UNZ_OK;
            const int got = entry.data.empty() ? 0 : unzReadCurrentFile(zip, entry.data.data(), entry.data.size());
            // The length is compared first because minizip checks the CRC on closing only when the
            // whole entry has been read; a short read would otherwise close without an error.
            ok = ok && got == static_cast<int>(entry.data.size()) && unzCloseCurrentFile(zip) == UNZ_OK;
            entries.push_back(entry);
        }
        unzClose(zip);
        return entries;
    }
};

TEST_F(ZipWriterTest, EntriesComeBackSortedWhateverTheirMethod)
{
    // The entries are passed as b, a, c and expected as a, b, c. Between them they cover an empty
    // entry, one that deflates well and one whose name holds UTF-8 bytes.
    std::string error;
    const std::string archive = tevpack::WriteZip(
        {Entry("b/big.txt", std::string(10000, 'x')), Entry("a/empty", ""), Entry("c/\xc3\xa9t\xc3\xa9.txt", "summer")}, "", error);
    ASSERT_FALSE(archive.empty()) << error;
    bool ok = false;
    const auto entries = ReadBack(archive, nullptr, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a/empty");
    EXPECT_EQ(entries[0].method, 0u) << "nothing to deflate";
    EXPECT_EQ(entries[1].data, std::string(10000, 'x'));
    EXPECT_EQ(entries[1].method, 8u);
    EXPECT_EQ(entries[2].data, "summer");
    // Bit 11 of the general purpose flags says that the name is UTF-8. The plain ASCII name below
    // must leave it clear.
    EXPECT_EQ(entries[2].flag & (1u << 11), 1u << 11) << "a name outside ASCII is marked UTF-8";
    EXPECT_EQ(entries[1].flag & (1u << 11), 0u);
}

TEST_F(ZipWriterTest, EncryptedEntriesNeedTheirPassword)
{
    std::string error;
    const std::string archive =
        tevpack::WriteZip({Entry("x.txt", "protected content, long enough to deflate: aaaaaaaaaaaaaaaa"), Entry("e", "")},
                          "Key1", error);
    bool ok = false;
    auto entries = ReadBack(archive, "Key1", ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(entries.size(), 2u);
    // Sorting puts "e" before "x.txt", so the entry with content is at index 1 although it was
    // passed first.
    EXPECT_EQ(entries[1].data, "protected content, long enough to deflate: aaaaaaaaaaaaaaaa");
    EXPECT_EQ(entries[1].flag & 1u, 1u);
    // A wrong password, and below it none at all, must surface as a failed open, read or CRC
    // check, which ReadBack folds into `ok`.
    ReadBack(archive, "Key2", ok);
    EXPECT_FALSE(ok);
    ReadBack(archive, nullptr, ok);
    EXPECT_FALSE(ok);
}

// More entries than the 16 bits of the plain end record count, and an
// entry past 4 GB (a sparse file, streamed, never whole in memory): the
// 64-bit extension, as minizip (the engine's reader) reads it.
TEST_F(ZipWriterTest, ManyEntriesAndLargeOnesUseTheSixtyFourBitExtension)
{
    // The plain end record counts up to 65535 entries, so 70000 cannot fit. Every thousandth entry
    // holds its own number as text and the rest are empty: "f69000", past the 16-bit limit, must
    // give the five bytes "69000".
    std::vector<tevpack::ZipEntry> many;
    for (int i = 0; i < 70000; ++i)
        many.push_back(Entry("f" + std::to_string(i), i % 1000 == 0 ? std::to_string(i) : ""));
    std::string error;
    const std::filesystem::path manyZip = root / "many.zip";
    ASSERT_TRUE(tevpack::WriteZipFile(many, "", manyZip, error)) << error;
    unzFile zip = unzOpen64(manyZip.string().c_str());
    ASSERT_NE(zip, nullptr);
    unz_global_info64 global{};
    ASSERT_EQ(unzGetGlobalInfo64(zip, &global), UNZ_OK);
    EXPECT_EQ(global.number_entry, 70000u);
    ASSERT_EQ(unzLocateFile(zip, "f69000", 1), UNZ_OK);
    // Zeroed and longer than the content, so that the five bytes read end in a null and can be
    // turned into a string.
    char data[16] = {};
    ASSERT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    EXPECT_EQ(unzReadCurrentFile(zip, data, sizeof data), 5);
    EXPECT_EQ(std::string(data), "69000");
    unzCloseCurrentFile(zip);
    unzClose(zip);

    // 5 GiB and 3 bytes is 5368709123, beyond the 4294967295 that a 32-bit size field can hold.
    // The odd 3 bytes keep the length from being a multiple of the read buffer.
    const uint64_t large = (5ull << 30) + 3;
    const std::filesystem::path sparse = root / "sparse.bin";
    { std::ofstream(sparse, std::ios::binary) << "head"; }
    // The stream above is a temporary in its own block, closed before this line. Growing the file
    // fills it with zeros, so "head" is its only other content.
    std::filesystem::resize_file(sparse, large);
    tevpack::ZipEntry big;
    big.name = "big.bin";
    big.file = sparse;
    big.size = large;
    const std::filesystem::path bigZip = root / "big.zip";
    ASSERT_TRUE(tevpack::WriteZipFile({big, Entry("small.txt", "small")}, "", bigZip, error)) << error;
    zip = unzOpen64(bigZip.string().c_str());
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(unzLocateFile(zip, "big.bin", 1), UNZ_OK);
    unz_file_info64 info{};
    ASSERT_EQ(unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
    EXPECT_EQ(info.uncompressed_size, large);
    ASSERT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    // A result of 0 is the end of the entry and a negative one an error. Both end the loop, and
    // the total below tells them apart, as an error leaves it short.
    for (int got; (got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0;) {
        if (total == 0) {
            EXPECT_EQ(std::string(buffer.data(), 4), "head");
        }
        total += static_cast<uint64_t>(got);
    }
    EXPECT_EQ(total, large);
    EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << "the CRC matches";
    // This entry sorts after the large one, so finding and reading it shows that the directory is
    // still followed correctly past a 64-bit size.
    ASSERT_EQ(unzLocateFile(zip, "small.txt", 1), UNZ_OK);
    ASSERT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    EXPECT_EQ(unzReadCurrentFile(zip, data, sizeof data), 5);
    unzCloseCurrentFile(zip);
    unzClose(zip);
}

TEST_F(ZipWriterTest, SameEntriesGiveSameBytesInAnyOrder)
{
    // Both calls use a password, so the encryption header has to come out the same too: anything
    // drawn afresh for each call would make the archives differ. Another password must change the
    // bytes.
    std::string error;
    EXPECT_EQ(tevpack::WriteZip({Entry("a", "1"), Entry("b", "2")}, "k", error),
              tevpack::WriteZip({Entry("b", "2"), Entry("a", "1")}, "k", error));
    EXPECT_NE(tevpack::WriteZip({Entry("a", "1")}, "k", error), tevpack::WriteZip({Entry("a", "1")}, "j", error));
}

} // namespace

namespace {

// Reads four bytes, lowest first, by starting at the highest: 28 B5 2F FD gives 0xFD2FB528. The
// cast to uint8_t keeps a byte above 0x7F from being sign-extended over the others. The caller
// makes sure that `at` + 4 lies within the string.
uint32_t Le32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

} // namespace

// tevpack's own frames and window reach a repeat 12 MiB back, where
// frames of 4 MiB or zstd's usual window for the level would see nothing
// to match and store the entry.
TEST_F(ZipWriterTest, ZstdFramesMatchRepeatsMegabytesApart)
{
    // 12 MiB from a fixed generator, the same in every run. The top byte of the seed is used
    // because the low bits of such a generator repeat after short periods. The data does not
    // compress by itself, so any saving must come from the second copy.
    std::string noise(12u << 20, '\0');
    uint32_t seed = 11;
    for (char& c : noise) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    tevpack::Compression zstd;
    zstd.method = tevpack::Compression::Method::Zstd;
    zstd.zstdLevel = 3;
    std::string error;
    Write("repeat.zip", tevpack::WriteZip({Entry("twice.bin", noise + noise)}, "", error, zstd));
    ASSERT_EQ(error, "");
    unzFile zip = unzOpen64((root / "repeat.zip").string().c_str());
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(unzGoToFirstFile(zip), UNZ_OK);
    unz_file_info64 info{};
    ASSERT_EQ(unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
    unzClose(zip);
    EXPECT_EQ(info.compression_method, 93u);
    // The limit is one copy plus a 64th of it: 12582912 + 196608 = 12779520 bytes. Without the
    // distant match the entry would need about twice as much.
    EXPECT_LT(info.compressed_size, noise.size() + (noise.size() >> 6)) << "the second copy is one match";
}

// The raw data of each entry, in archive order, by name.
std::vector<std::pair<std::string, std::string>> RawEntries(const std::filesystem::path& path)
{
    // The last argument of unzOpenCurrentFile2 asks for the raw bytes, still compressed. An
    // archive that does not open gives an empty list, and an entry that does not open ends the
    // list early, so the number of entries tells whether all were read. No password is passed, so
    // this is for plain archives.
    std::vector<std::pair<std::string, std::string>> entries;
    unzFile zip = unzOpen64(path.string().c_str());
    if (zip == nullptr)
        return entries;
    for (int at = unzGoToFirstFile(zip); at == UNZ_OK; at = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        char name[256] = {};
        int method = 0, level = 0;
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK
            || unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK)
            break;
        std::string raw(info.compressed_size, '\0');
        const int got = unzReadCurrentFile(zip, raw.data(), static_cast<unsigned>(raw.size()));
        unzCloseCurrentFile(zip);
        // A read error keeps the entry under its name, with empty data.
        raw.resize(got < 0 ? 0 : static_cast<size_t>(got));
        entries.emplace_back(name, raw);
    }
    unzClose(zip);
    return entries;
}

// Eight small files or more share a dictionary trained on them, the
// archive's first entry; each of them names it and decodes with it alone;
// a file too large for it goes without. Seven small files get none.
TEST_F(ZipWriterTest, SmallZstdFilesShareADictionaryOfTheirOwn)
{
    tevpack::Compression zstd;
    zstd.method = tevpack::Compression::Method::Zstd;
    zstd.zstdLevel = 3;
    std::vector<tevpack::ZipEntry> entries;
    for (int i = 0; i < 40; ++i) {
        std::string text;
        for (int line = 0; text.size() < 3000; ++line)
            text += "setting " + std::to_string((i * 31 + line * 7) % 97) + " = value " + std::to_string(line % 13) + "\n";
        entries.push_back(Entry("small/file" + std::to_string(i) + ".ini", text));
    }
    std::string big;
    // Runs until the text is at least one byte over the limit for files that use the dictionary.
    // The product wraps at 32 bits, which scatters the numbers: i = 2 gives 1013904226 and so
    // "record 73812".
    for (uint32_t i = 0; big.size() < tevpack::kDictionaryFileBytes + 1; ++i)
        big += "record " + std::to_string(i * 2654435761u % 100003) + "\n";
    entries.push_back(Entry("big.txt", big));

    std::string error;
    Write("dictionary.zip", tevpack::WriteZip(entries, "", error, zstd));
    ASSERT_EQ(error, "");
    const auto raw = RawEntries(root / "dictionary.zip");
    ASSERT_EQ(raw.size(), entries.size() + 1);
    ASSERT_EQ(raw.front().first, tevpack::kZstdDictionaryEntry);
    // Compressed like any entry, or stored where that is not smaller.
    std::string dictionary = raw.front().second;
    // This is the number a zstd frame starts with. A trained dictionary starts with another one,
    // so the first four bytes tell the compressed form from the stored one.
    if (Le32(dictionary, 0) == 0xFD2FB528u) {
        // Room for the largest dictionary expected; a longer one makes the decompression fail. The
        // string is then cut to the real size, as the dictionary is passed on by its length.
        dictionary.assign(tevpack::kDictionaryBytes, '\0');
        const size_t size =
            ZSTD_decompress(dictionary.data(), dictionary.size(), raw.front().second.data(), raw.front().second.size());
        ASSERT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
        dictionary.resize(size);
    }
    const unsigned id = ZDICT_getDictID(dictionary.data(), dictionary.size());
    // Zero means that zstd does not recognise the bytes as a dictionary with an ID.
    ASSERT_NE(id, 0u);

    ZSTD_DCtx* context = ZSTD_createDCtx();
    for (const tevpack::ZipEntry& entry : entries) {
        SCOPED_TRACE(entry.name);
        // Looked up by name, since the archive is sorted: "small/file10.ini" comes before
        // "small/file2.ini" there, but not in `entries`.
        const auto found = std::find_if(raw.begin(), raw.end(), [&](const auto& r) { return r.first == entry.name; });
        ASSERT_NE(found, raw.end());
        const std::string& data = found->second;
        // A frame that names no dictionary reports 0, which is what the file over the limit must
        // give.
        EXPECT_EQ(ZSTD_getDictID_fromFrame(data.data(), data.size()), entry.name == "big.txt" ? 0u : id);
        std::string content(entry.data.size(), '\0');
        const size_t decoded = ZSTD_decompress_usingDict(context, content.data(), content.size(), data.data(),
                                                         data.size(), dictionary.data(), dictionary.size());
        ASSERT_FALSE(ZSTD_isError(decoded)) << ZSTD_getErrorName(decoded);
        EXPECT_TRUE(content == entry.data);
    }
    ZSTD_freeDCtx(context);

    // Keeps one small file fewer than a dictionary needs. The large file was added last and drops
    // out as well.
    entries.resize(tevpack::kDictionarySamples - 1);
    Write("few.zip", tevpack::WriteZip(entries, "", error, zstd));
    ASSERT_EQ(error, "");
    for (const auto& [name, data] : RawEntries(root / "few.zip"))
        EXPECT_NE(name, tevpack::kZstdDictionaryEntry);
}

// zstd entries: independent frames of at most the frame size each (4 MiB here), their
// table in a skippable frame at the end (zstd's seekable format) when there
// are several, stored
// when zstd does not make them smaller, encrypted like any other entry.
TEST_F(ZipWriterTest, ZstdEntriesAreFramesWithTheirTableAndDecodeToTheirContent)
{
    // At least 9437189 bytes, so frames of 4 MiB cut it into two full ones and a rest of a little
    // over 1 MiB: three in all.
    std::string big;
    for (uint32_t i = 0; big.size() < 9 * (1u << 20) + 5; ++i)
        big += "record " + std::to_string(i * 2654435761u % 100003) + " of a larger file\n";
    std::string noise(65536, '\0');
    for (size_t i = 0, seed = 7; i < noise.size(); ++i, seed = seed * 1103515245 + 12345)
        noise[i] = static_cast<char>(seed >> 16);
    // One entry for each case: several frames, noise that does not shrink, a single byte for which
    // a frame would be larger than the content, and a run that fits one frame.
    const std::vector<tevpack::ZipEntry> entries = {Entry("big.txt", big), Entry("noise.bin", noise),
                                                    Entry("one.txt", "x"), Entry("small.txt", std::string(5000, 's'))};
    tevpack::Compression zstd;
    zstd.method = tevpack::Compression::Method::Zstd;
    zstd.zstdLevel = 3;
    zstd.zstdFrameBytes = 4u << 20;
    for (const std::string password : {"", "Key1"}) {
        SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
        std::string error;
        Write("z.zip", tevpack::WriteZip(entries, password, error, zstd));
        ASSERT_EQ(error, "");
        unzFile zip = unzOpen64((root / "z.zip").string().c_str());
        ASSERT_NE(zip, nullptr);
        for (const tevpack::ZipEntry& entry : entries) {
            SCOPED_TRACE(entry.name);
            ASSERT_EQ(unzLocateFile(zip, entry.name.c_str(), 1), UNZ_OK);
            unz_file_info64 info{};
            ASSERT_EQ(unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
            const bool compressed = entry.name == "big.txt" || entry.name == "small.txt";
            EXPECT_EQ(info.compression_method, compressed ? 93u : 0u);
            // The version needed is written as ten times its number: 6.3 for zstd, 2.0 for the
            // stored entries.
            EXPECT_EQ(info.version_needed, compressed ? 63u : 20u);
            int method = 0, level = 0;
            ASSERT_EQ(unzOpenCurrentFile3(zip, &method, &level, 1, password.empty() ? nullptr : password.c_str()),
                      UNZ_OK);
            // minizip decrypts a raw read too, and passes over the 12 bytes of
            // the encryption header.
            std::string raw(info.compressed_size - (password.empty() ? 0 : 12), '\0');
            const int got = unzReadCurrentFile(zip, raw.data(), static_cast<unsigned>(raw.size()));
            unzCloseCurrentFile(zip);
            ASSERT_GE(got, 0);
            raw.resize(static_cast<size_t>(got));
            if (!compressed) {
                EXPECT_EQ(raw, entry.data);
                continue;
            }
            // The spare byte lets a result one byte too long decode and then fail the comparison.
            // ZSTD_decompress runs through all frames in turn and passes over skippable ones, so
            // the table adds nothing to the content.
            std::string content(entry.data.size() + 1, '\0');
            const size_t decoded = ZSTD_decompress(content.data(), content.size(), raw.data(), raw.size());
            ASSERT_FALSE(ZSTD_isError(decoded)) << ZSTD_getErrorName(decoded);
            content.resize(decoded);
            EXPECT_EQ(content, entry.data);

            // One frame has no table; several, a frame per 4 MiB of content
            // and their sizes adding up.
            if (entry.name != "big.txt") {
                // The first frame spans the whole entry, so neither a second frame nor a table
                // follows it.
                EXPECT_EQ(ZSTD_findFrameCompressedSize(raw.data(), raw.size()), raw.size());
                continue;
            }
            // The smallest table frame is 17 bytes: 8 of skippable frame header and 9 of footer.
            // The footer holds the frame count in four bytes, one descriptor byte and the closing
            // number in four, hence the offsets 9 and 4 from the end.
            ASSERT_GE(raw.size(), 17u);
            EXPECT_EQ(Le32(raw, raw.size() - 4), 0x8F92EAB1u);
            const uint32_t frames = Le32(raw, raw.size() - 9);
            EXPECT_EQ(frames, 3u);
            // Each frame has 8 bytes in the table, its compressed size and then its content size.
            // For three frames that makes 8 + 24 + 9 = 41 bytes.
            const size_t tableFrame = 8 + frames * 8 + 9;
            ASSERT_GE(raw.size(), tableFrame);
            const size_t table = raw.size() - tableFrame;
            EXPECT_EQ(Le32(raw, table), 0x184D2A5Eu);
            uint64_t compressedSum = 0, contentSum = 0;
            for (uint32_t f = 0; f < frames; ++f) {
                const uint32_t frameBytes = Le32(raw, table + 8 + f * 8);
                // The sum so far is where this frame starts, so each size in the table is checked
                // against the frame really found there.
                EXPECT_EQ(ZSTD_findFrameCompressedSize(raw.data() + compressedSum, raw.size() - compressedSum),
                          frameBytes);
                compressedSum += frameBytes;
                contentSum += Le32(raw, table + 12 + f * 8);
            }
            // The frames must end exactly where the table begins, with no gap between them.
            EXPECT_EQ(compressedSum, table);
            EXPECT_EQ(contentSum, entry.data.size());
        }
        unzClose(zip);
    }
}
