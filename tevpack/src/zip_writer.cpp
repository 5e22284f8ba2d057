/*
 * Builds a zip archive in memory. WriteZip sorts the entries and, for each, takes the CRC,
 * compresses, encrypts if there is a password, and appends a local header with the data. Meanwhile
 * it collects the central directory in a second string, which goes behind the last entry and is
 * followed by the end record. Nothing here reads a clock or a random source, so equal input gives
 * equal bytes.
 */
#include "zip_writer.h"

#include <algorithm>
#include <array>
#include <limits>

#include <zlib.h>

namespace tevpack {
namespace {

// The year since 1980 starts at bit 9, the month at bit 5, the day at bit 0. Month and day count
// from 1, so this is 33, not 0.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kVersion = 20;                      // 2.0: deflate, encryption
constexpr uint16_t kFlagEncrypted = 1;
constexpr uint16_t kFlagUtf8 = 1 << 11;

void Put16(std::string& out, uint32_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

// Zip numbers are little-endian: 0x04034b50 comes out as the bytes 50 4b 03 04, which begin with
// "PK".
void Put32(std::string& out, uint32_t value)
{
    Put16(out, value & 0xffff);
    Put16(out, value >> 16);
}

uint32_t Crc(const std::string& data)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t done = 0;
    while (done < data.size()) {
        // zlib takes the length as a uInt, so larger data is fed in pieces of at most 1 GB.
        const uInt chunk = static_cast<uInt>(std::min<size_t>(data.size() - done, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done), chunk);
        done += chunk;
    }
    return static_cast<uint32_t>(crc);
}

bool Deflate(const std::string& data, std::string& out)
{
    z_stream stream{};
    // Negative window bits ask for raw deflate without zlib's own header and checksum, as zip
    // requires.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // With room for the worst case, a single deflate call can finish; any status but Z_STREAM_END
    // counts as failure, and WriteZip then stores the data.
    out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END;
}

// The traditional zip encryption's three keys.
class Cipher {
public:
    explicit Cipher(const std::string& password)
    {
        for (char c : password)
            Update(static_cast<uint8_t>(c));
    }
    uint8_t Encrypt(uint8_t plain)
    {
        // With `temp` at most 0xffff the product below fits 32 bits. The mask comes from the keys
        // before they take in the plain byte, because a reader knows that byte only after
        // unmasking it.
        const uint32_t temp = (keys[2] | 2) & 0xffff;
        const uint8_t mask = static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
        Update(plain);
        return plain ^ mask;
    }

private:
    std::array<uint32_t, 3> keys{0x12345678u, 0x23456789u, 0x34567890u};
    // One table step of the CRC, without the inversions that crc32() applies before and after.
    static uint32_t CrcByte(uint32_t crc, uint8_t byte)
    {
        static const z_crc_t* table = get_crc_table();
        return table[(crc ^ byte) & 0xff] ^ (crc >> 8);
    }
    void Update(uint8_t c)
    {
        // The order matters: each key is computed from the new value of the one before it.
        keys[0] = CrcByte(keys[0], c);
        keys[1] = (keys[1] + (keys[0] & 0xff)) * 134775813u + 1;
        keys[2] = CrcByte(keys[2], static_cast<uint8_t>(keys[1] >> 24));
    }
};

std::string Encrypt(const std::string& name, uint32_t crc, const std::string& body, const std::string& password)
{
    // Eleven filler bytes from the entry's name and CRC, then the check byte
    // the reader compares: the CRC's high byte.
    std::string header;
    // Hashing the name along with the CRC lets entries of equal content start from different
    // seeds.
    uint32_t seed = Crc(name + std::string(reinterpret_cast<const char*>(&crc), sizeof crc));
    for (int i = 0; i < 11; ++i) {
        seed = seed * 1103515245u + 12345u;
        header += static_cast<char>((seed >> 16) & 0xff);
    }
    header += static_cast<char>(crc >> 24);
    // The keys start afresh for each entry, so entries can be read independently. They run through
    // the header first, and the result is 12 bytes longer than `body`.
    Cipher cipher(password);
    std::string out;
    out.reserve(header.size() + body.size());
    for (char c : header + body)
        out += static_cast<char>(cipher.Encrypt(static_cast<uint8_t>(c)));
    return out;
}

} // namespace

std::string WriteZip(std::vector<ZipEntry> entries, const std::string& password, std::string& error)
{
    std::sort(entries.begin(), entries.end(), [](const ZipEntry& a, const ZipEntry& b) { return a.name < b.name; });
    // A count of 0xffff is the mark of the 64-bit extension, so 65534 is the highest usable one.
    if (entries.size() >= 0xffff) {
        error = "an asset holds more than 65534 files";
        return {};
    }
    std::string archive;
    std::string directory;
    for (const ZipEntry& entry : entries) {
        constexpr size_t kLimit = std::numeric_limits<uint32_t>::max() - 64;
        // Checked before the entry is appended, so its size and its offset both fit the 32-bit
        // fields below.
        if (entry.data.size() >= kLimit || archive.size() >= kLimit) {
            error = "'" + entry.name + "' does not fit an asset of at most 4 GB";
            return {};
        }
        const uint32_t crc = Crc(entry.data);
        std::string body;
        uint16_t method = 8;
        // An empty file deflates to 2 bytes, which is not less than 0, so it is stored.
        if (!Deflate(entry.data, body) || body.size() >= entry.data.size()) {
            body = entry.data;
            method = 0;
        }
        uint16_t flags = 0;
        if (std::any_of(entry.name.begin(), entry.name.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; }))
            flags |= kFlagUtf8;
        if (!password.empty()) {
            flags |= kFlagEncrypted;
            // Compression comes first, since encrypted bytes hardly shrink. The CRC remains that
            // of the plain data.
            body = Encrypt(entry.name, crc, body, password);
        }
        // Taken before the local header is appended, because the directory must point at that
        // header.
        const uint32_t offset = static_cast<uint32_t>(archive.size());

        Put32(archive, 0x04034b50);
        Put16(archive, kVersion);
        Put16(archive, flags);
        Put16(archive, method);
        Put16(archive, kDosTime);
        Put16(archive, kDosDate);
        Put32(archive, crc);
        // The packed size includes the 12 bytes that encryption puts in front.
        Put32(archive, static_cast<uint32_t>(body.size()));
        Put32(archive, static_cast<uint32_t>(entry.data.size()));
        Put16(archive, static_cast<uint32_t>(entry.name.size()));
        Put16(archive, 0);
        archive += entry.name;
        archive += body;

        // The directory repeats the local header's values; readers find entries through it, so the
        // two must agree.
        Put32(directory, 0x02014b50);
        Put16(directory, kVersion);  // made by MS-DOS: attributes are DOS ones
        Put16(directory, kVersion);
        Put16(directory, flags);
        Put16(directory, method);
        Put16(directory, kDosTime);
        Put16(directory, kDosDate);
        Put32(directory, crc);
        Put32(directory, static_cast<uint32_t>(body.size()));
        Put32(directory, static_cast<uint32_t>(entry.data.size()));
        Put16(directory, static_cast<uint32_t>(entry.name.size()));
        Put16(directory, 0);  // extra
        Put16(directory, 0);  // comment
        Put16(directory, 0);  // disk
        Put16(directory, 0);  // internal attributes
        Put32(directory, 0);  // external attributes: a normal file
        Put32(directory, offset);
        directory += entry.name;
    }
    const uint32_t directoryOffset = static_cast<uint32_t>(archive.size());
    archive += directory;
    // The end record: two disk numbers, the entry count for this disk and in total, the
    // directory's size and offset, and an empty comment.
    Put32(archive, 0x06054b50);
    Put16(archive, 0);
    Put16(archive, 0);
    Put16(archive, static_cast<uint32_t>(entries.size()));
    Put16(archive, static_cast<uint32_t>(entries.size()));
    Put32(archive, static_cast<uint32_t>(directory.size()));
    Put32(archive, directoryOffset);
    Put16(archive, 0);
    return archive;
}

} // namespace tevpack
