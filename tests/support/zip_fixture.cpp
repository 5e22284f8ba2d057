/*
 * Writes a zip archive through minizip, each entry compressed in one piece from memory.
 */
#include "support/zip_fixture.h"

#include "common/strings.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

void WriteZipFixture(const std::wstring& path, const std::vector<ZipFixtureEntry>& entries, const char* password)
{
    zipFile zip = zipOpen(WideToUtf8(path).c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr) << "cannot create " << WideToUtf8(path);
    for (const ZipFixtureEntry& entry : entries) {
        zip_fileinfo info{};
        // A fixed time keeps the entries independent of the clock; months count from 0, so 5 is
        // June.
        info.tmz_date = {0, 0, 12, 15, 5, 2024};
        // The traditional encryption puts check bytes taken from the CRC ahead of the data, so the
        // CRC must be known before the entry is opened.
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                                static_cast<uInt>(entry.content.size()));
        // Negative window bits select raw deflate without the zlib header, as the zip format
        // requires.
        ASSERT_EQ(zipOpenNewFileInZip3(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                       password, password ? crc : 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, entry.content.data(), static_cast<unsigned>(entry.content.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}
