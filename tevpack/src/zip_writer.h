#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tevpack {

struct ZipEntry {
    std::string name;  // "/"-separated, UTF-8
    std::string data;
};

// A zip archive whose bytes depend only on its entries and password:
// entries in byte order of their names, every time 1980-01-01 00:00, no
// extra fields, deflate at level 9 (stored when that is not smaller). With
// a password, every entry gets the traditional zip encryption; the twelve
// bytes that open an encrypted entry, random in other tools, are derived
// from the entry itself, which keeps the archive reproducible and reveals no
// more than the entry's CRC, which the format stores in plain anyway.
// Answers an empty string and sets `error` when an entry is too large for
// a zip without its 64-bit extension.
std::string WriteZip(std::vector<ZipEntry> entries, const std::string& password, std::string& error);

} // namespace tevpack
