#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tevpack {

// One entry: its content from memory (`data`) or read from `file` in
// chunks, never whole, so that an asset of any size needs little memory.
struct ZipEntry {
    std::string name;                  // "/"-separated, UTF-8
    std::string data;                  // when `file` is empty
    std::filesystem::path file;
    uint64_t size = 0;                 // of `file` when planned: a file that changed since fails
    uint32_t dosDateTime = 0x00210000;  // (date << 16) | time; default 1980-01-01 00:00
};

// A source file's last write time as a zip stores it: in UTC, so that the
// bytes do not depend on the build machine's time zone, no later than
// `latest` when given (SOURCE_DATE_EPOCH), and within the format's range
// 1980 to 2107, with its 2-second steps.
uint32_t DosDateTime(std::time_t time, std::optional<std::time_t> latest);

// Archives whose bytes depend only on their entries and password: entries
// in byte order of their names, with the times they carry, no extra fields
// but the 64-bit ones where needed, deflate at level 9 (stored when that is
// not smaller), or zstd when asked (below). With a password, every entry gets the traditional zip
// encryption; the twelve bytes that open an encrypted entry, random in
// other tools, are derived from the entry itself, which keeps the archive
// reproducible and reveals no more than the entry's CRC, which the format
// stores in plain anyway. An entry or archive past 4 GB, or more than 65,534
// entries, is written with the format's 64-bit extension (zip64).

// How entries are compressed: deflate at level 9, which every zip tool
// reads, or zstd (zip's method 93) at `zstdLevel`, which the engine reads
// and decodes faster. zstd data is a series of independent frames of
// zstdFrameBytes of content each (so that a reader may decode them on
// several threads), followed, when there are several, by a skippable
// frame with their table in zstd's published seekable format. Either way
// an entry that does not get smaller is stored.
//
// A frame matches only within itself: its size is the trade between the
// ratio and the number of threads one file decodes on. Frames of 64 MiB
// with a window as large (and long-distance matching, which finds repeats
// that far back quickly) keep repeats megabytes apart, which 4 MiB frames
// cut off, and still give a file of 256 MiB four frames. The engine holds
// a whole frame per worker, so it accepts no larger window.
//
// Small files compress badly one by one: each starts with nothing to match.
// Where an archive has at least kDictionarySamples files of at most
// kDictionaryFileBytes, a zstd dictionary of up to kDictionaryBytes is
// trained on them (zstd's own trainer), stored as the archive's first entry,
// kZstdDictionaryEntry, and each of those files is compressed with it; its
// frames name the dictionary by its ID. Every entry stays readable alone,
// given the dictionary, and the archive stays a well-formed zip that other
// tools list and check by CRC (the dictionary entry is an entry like the
// others). Larger files gain nothing from it and go without.
inline constexpr uint64_t kZstdFrameBytes = uint64_t{64} << 20;
inline constexpr int kZstdWindowLog = 26;
inline constexpr char kZstdDictionaryEntry[] = ".zstd-dictionary";
inline constexpr size_t kDictionaryBytes = 112 << 10;
inline constexpr uint64_t kDictionaryFileBytes = 128 << 10;
inline constexpr size_t kDictionarySamples = 8;
struct Compression {
    enum class Method { Deflate, Zstd };
    Method method = Method::Deflate;
    int zstdLevel = 19;
    uint64_t zstdFrameBytes = kZstdFrameBytes;  // smaller only in tests, whose data is small
    bool zstdDictionary = true;
};

// Writes the archive into the file `out`; false with `error` when a source
// cannot be read or changed, or `out` cannot be written.
bool WriteZipFile(std::vector<ZipEntry> entries, const std::string& password, const std::filesystem::path& out,
                  std::string& error, const Compression& compression = {});

// The same archive in memory; empty with `error` on failure.
std::string WriteZip(std::vector<ZipEntry> entries, const std::string& password, std::string& error,
                     const Compression& compression = {});

} // namespace tevpack
