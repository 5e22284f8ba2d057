/*
 * Writes archives in memory and reads them back with minizip, an independent reader, to check
 * names, flags, methods and content. ReadBack stores the archive in the test's folder and folds
 * the result of its reading steps into one flag, which the password test uses to tell a right key
 * from a wrong or absent one.
 */
#include "zip_writer.h"

#include "workspace.h"

#include <unzip.h>

#include <fstream>

namespace {

class ZipWriterTest : public Workspace {
protected:
    // Every entry of the archive as minizip reads it: name, flags, content.
    struct Read {
        std::string name;
        unsigned long flag = 0;
        unsigned long method = 0;
        std::string data;
    };
    // A null password reads without one. ok turns false when the archive can't be opened or an
    // entry fails, and stays false for the remaining entries.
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
            // The buffer gets its full size here because minizip writes straight into it; an empty
            // entry skips the read.
            Read entry{name, info.flag, info.compression_method, std::string(info.uncompressed_size, '\0')};
            ok = ok && unzOpenCurrentFilePassword(zip, password) == UNZ_OK;
            const int got = entry.data.empty() ? 0 : unzReadCurrentFile(zip, entry.data.data(), entry.data.size());
            // Once an entry is read to its end, closing it also compares the checksum, so wrongly
            // decrypted content is caught even if its length fits.
            ok = ok && got == static_cast<int>(entry.data.size()) && unzCloseCurrentFile(zip) == UNZ_OK;
            entries.push_back(entry);
        }
        unzClose(zip);
        return entries;
    }
};

// The entries are passed as b, a, c and must come back as a, b, c. Method 0 is stored and 8 is
// deflated; flag bit 11 marks a UTF-8 name.
TEST_F(ZipWriterTest, EntriesComeBackSortedWhateverTheirMethod)
{
    std::string error;
    const std::string archive = tevpack::WriteZip(
        {{"b/big.txt", std::string(10000, 'x')}, {"a/empty", ""}, {"c/\xc3\xa9t\xc3\xa9.txt", "summer"}}, "", error);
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
    EXPECT_EQ(entries[2].flag & (1u << 11), 1u << 11) << "a name outside ASCII is marked UTF-8";
    EXPECT_EQ(entries[1].flag & (1u << 11), 0u);
}

TEST_F(ZipWriterTest, EncryptedEntriesNeedTheirPassword)
{
    std::string error;
    const std::string archive =
        tevpack::WriteZip({{"x.txt", "protected content, long enough to deflate: aaaaaaaaaaaaaaaa"}, {"e", ""}},
                          "Key1", error);
    bool ok = false;
    auto entries = ReadBack(archive, "Key1", ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(entries.size(), 2u);
    // Sorting puts "e" before "x.txt", so the text is entry 1. Flag bit 0 marks an encrypted
    // entry.
    EXPECT_EQ(entries[1].data, "protected content, long enough to deflate: aaaaaaaaaaaaaaaa");
    EXPECT_EQ(entries[1].flag & 1u, 1u);
    ReadBack(archive, "Key2", ok);
    EXPECT_FALSE(ok);
    ReadBack(archive, nullptr, ok);
    EXPECT_FALSE(ok);
}

// Equal bytes for equal input mean that neither the clock nor chance may enter the archive, not
// even through the encryption; only a different password changes it.
TEST_F(ZipWriterTest, SameEntriesGiveSameBytesInAnyOrder)
{
    std::string error;
    EXPECT_EQ(tevpack::WriteZip({{"a", "1"}, {"b", "2"}}, "k", error), tevpack::WriteZip({{"b", "2"}, {"a", "1"}}, "k", error));
    EXPECT_NE(tevpack::WriteZip({{"a", "1"}}, "k", error), tevpack::WriteZip({{"a", "1"}}, "j", error));
}

} // namespace
