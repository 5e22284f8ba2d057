/*
 * Turns an asset description into real zip bytes, and maps zip bytes back to the offsets of their
 * header fields, names and compressed data. Building goes through minizip and a scratch file on
 * disk, which is read back and then deleted. Parsing needs only the bytes: it finds the end
 * record, follows it to the central directory, and from each entry there jumps to the local
 * header.
 */
#include "zip_bytes.h"

#include "files.h"

#include <windows.h>
#include <zip.h>
#include <zlib.h>

namespace {

// Little-endian, as zip stores its numbers: the bytes 50 4B 05 06 read with width 4 give
// 0x06054b50. The caller must make sure that at + width stays within bytes.
uint32_t Read(const std::string& bytes, size_t at, int width)
{
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

} // namespace

bool BuildZip(const AssetSpec& asset, const std::string& password, const std::wstring& scratch, std::string& bytes)
{
    DeleteFileW(scratch.c_str());
    zipFile zip = zipOpen(Narrow(scratch).c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return false;
    // A null key makes minizip store the entries unencrypted.
    const char* key = (asset.flags & 2) ? password.c_str() : nullptr;
    bool ok = true;
    for (const ZipEntrySpec& entry : asset.entries) {
        zip_fileinfo info{};
        // Fixed at 12:00:00 on 15 June 2024 (months count from 0), so the stamp does not depend on
        // the clock.
        info.tmz_date = {0, 0, 12, 15, 5, 2024};
        // Computed up front because minizip needs the checksum for the encryption header, before
        // it sees any content.
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                                static_cast<uInt>(entry.content.size()));
        // Once a step fails, the remaining entries are skipped.
        ok = ok
            && zipOpenNewFileInZip3(zip, entry.name.c_str(), &info,
                                    entry.extraLocal.empty() ? nullptr : entry.extraLocal.data(),
                                    static_cast<uInt>(entry.extraLocal.size()),
                                    entry.extraCentral.empty() ? nullptr : entry.extraCentral.data(),
                                    static_cast<uInt>(entry.extraCentral.size()), nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, key,
                                    key ? crc : 0)
                == ZIP_OK
            && zipWriteInFileInZip(zip, entry.content.data(), static_cast<unsigned>(entry.content.size())) == ZIP_OK
            && zipCloseFileInZip(zip) == ZIP_OK;
    }
    // The close stands left of && so that it runs even after a failure; the file has to be
    // complete and released before it is read back and deleted.
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    ok = ReadBytes(scratch, bytes) && ok;
    DeleteFileW(scratch.c_str());
    return ok;
}

// On false, layout keeps whatever was recorded before the failing check.
bool ParseZip(const std::string& bytes, ZipLayout& layout)
{
    layout = ZipLayout{};
    if (bytes.size() < 22)
        return false;
    // 22 bytes is the end record without a comment. With a 5-byte comment the scan steps back five
    // times.
    size_t eocd = bytes.size() - 22;
    while (Read(bytes, eocd, 4) != 0x06054b50) {
        // Tested before the decrement, since the unsigned offset would wrap below 0.
        if (eocd == 0)
            return false;
        --eocd;
    }
    const auto field = [&](const std::string& name, size_t offset, uint32_t width) {
        layout.fields.push_back({name, static_cast<uint32_t>(offset), width});
    };
    field("eocd.disk", eocd + 4, 2);
    field("eocd.cddisk", eocd + 6, 2);
    field("eocd.diskcount", eocd + 8, 2);
    field("eocd.count", eocd + 10, 2);
    field("eocd.cdsize", eocd + 12, 4);
    field("eocd.cdoffset", eocd + 16, 4);
    field("eocd.commentlength", eocd + 20, 2);
    const uint32_t count = Read(bytes, eocd + 10, 2);
    size_t central = Read(bytes, eocd + 16, 4);
    for (uint32_t i = 0; i < count; ++i) {
        // The size test comes first, so the reads stay inside the 46-byte fixed header.
        if (central + 46 > bytes.size() || Read(bytes, central, 4) != 0x02014b50)
            return false;
        const std::string c = "central" + std::to_string(i) + ".";
        const char* names[] = {"madeby", "version", "flags", "method", "time", "date"};
        for (int n = 0; n < 6; ++n)
            field(c + names[n], central + 4 + 2 * n, 2);
        field(c + "crc", central + 16, 4);
        field(c + "csize", central + 20, 4);
        field(c + "usize", central + 24, 4);
        field(c + "nlen", central + 28, 2);
        field(c + "xlen", central + 30, 2);
        field(c + "clen", central + 32, 2);
        field(c + "disk", central + 34, 2);
        field(c + "iattr", central + 36, 2);
        field(c + "eattr", central + 38, 4);
        field(c + "offset", central + 42, 4);
        const uint32_t nlen = Read(bytes, central + 28, 2), xlen = Read(bytes, central + 30, 2),
                       clen = Read(bytes, central + 32, 2);
        layout.names.push_back({static_cast<uint32_t>(central + 46), nlen});

        const size_t local = Read(bytes, central + 42, 4);
        if (local + 30 > bytes.size() || Read(bytes, local, 4) != 0x04034b50)
            return false;
        const std::string l = "local" + std::to_string(i) + ".";
        const char* localNames[] = {"version", "flags", "method", "time", "date"};
        for (int n = 0; n < 5; ++n)
            field(l + localNames[n], local + 4 + 2 * n, 2);
        field(l + "crc", local + 14, 4);
        field(l + "csize", local + 18, 4);
        field(l + "usize", local + 22, 4);
        field(l + "nlen", local + 26, 2);
        field(l + "xlen", local + 28, 2);
        // Lengths are read again here because the local extra field may differ from the central
        // one. With local = 0, a 5-byte name and 4 extra bytes, data starts at 39.
        const uint32_t localNlen = Read(bytes, local + 26, 2), localXlen = Read(bytes, local + 28, 2);
        layout.names.push_back({static_cast<uint32_t>(local + 30), localNlen});
        layout.data.push_back(
            {static_cast<uint32_t>(local + 30 + localNlen + localXlen), Read(bytes, central + 20, 4)});
        central += 46 + nlen + xlen + clen;
    }
    return true;
}
