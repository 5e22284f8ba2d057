#pragma once

// Archives written by the tests themselves with minizip, listings of
// archives and folder trees, and the Unix side of Wine for the native tools.

#include "archive/zip_handlers.h"
#include "support/folder_link.h"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace archive_test {

// A local time in DOS form: the date in the high word, the time in the low one.
constexpr uint32_t DosDate(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second)
{
    return ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | (second / 2);
}

inline constexpr uint32_t kEntryDosDate = DosDate(2019, 11, 23, 14, 37, 58);

struct TestEntry {
    std::string name;  // as stored; a trailing "/" makes a folder entry
    std::string content{};
    const char* password = nullptr;  // traditional encryption when set
    int method = Z_DEFLATED;         // or 0, stored
    uint32_t externalAttributes = FILE_ATTRIBUTE_ARCHIVE;
    uint32_t dosDate = kEntryDosDate;
};

// Records what the progress callback is told; answers 1 (cancel, with
// ERROR_CANCELLED as a caller's callback sets it) from call `cancelAt` on.
struct ProgressRecorder {
    size_t cancelAt = 0;  // 0: never
    std::vector<int32_t> chunks{};
    std::vector<int32_t> states{};

    static int32_t Callback(ZipProgress* progress);
};

// False on Wine as root, where CREATE_ALWAYS replaces a read-only file.
bool ReadOnlyFilesResistReplacement();

// Encrypted entries get the same encryption header on every run.
void WriteArchive(const std::wstring& path, const std::vector<TestEntry>& entries);
void WriteArchive(const std::wstring& path, const std::vector<TestEntry>& entries, bool fixedHeaders);

// Zip's method number of zstd data.
inline constexpr int kZstdMethod = 93;

// An entry written as given, so that its header can declare what its data
// does not hold: the data is stored as is (deflated already, for method 8;
// zstd frames for kZstdMethod).
struct RawEntry {
    std::string name;
    std::string data;
    uint64_t declaredSize;
    uint32_t declaredCrc;
    int method = Z_DEFLATED;
};

void WriteRawArchive(const std::wstring& path, const std::vector<RawEntry>& entries);
// A raw deflate stream of `content`, as zip entries hold it.
std::string Deflated(const std::string& content);
uint32_t Crc(const std::string& content);
// `content` as zstd frames of at most `frameSize` bytes each, one after the
// other, followed by `trailer` (a skippable frame, say), as zip's method 93
// holds it.
std::string Zstded(const std::string& content, size_t frameSize, const std::string& trailer = "");
// A skippable zstd frame holding `payload`.
std::string SkippableFrame(const std::string& payload);

// Every entry's information, in archive order, read straight with minizip.
std::vector<ZipEntryInfo> ListArchive(const std::wstring& path);
std::vector<std::string> EntryNames(const std::wstring& path);

// Relative paths below `root`, sorted; folders end in a backslash.
std::vector<std::wstring> ListTree(const std::wstring& root);

// A relative name of `bytes` UTF-8 bytes (at least 257) in two-byte
// characters, so that paths stay short, and in two components, each below
// the 255 bytes a Unix file name may have.
std::string LongUtf8Name(size_t bytes);

std::string ReadBytes(const std::wstring& path);
void WriteBytes(const std::wstring& path, const std::string& bytes);
// Deterministic content that deflate shrinks only partly.
std::string Pattern(size_t size, unsigned seed = 1);
// Writes the file, creating the folders on its way below `root`.
void WriteTreeFile(const std::wstring& root, const std::wstring& relative, const std::string& content);
void MakeFolders(const std::wstring& base, const std::vector<std::wstring>& relatives);
FILETIME LastWriteTime(const std::wstring& path);

// The Unix side of Wine, reached through its Z: drive. Wine starts a Unix
// program without a process handle to wait on, so commands run in the shell
// and report their exit status through a file.
class UnixSide {
public:
    UnixSide();
    bool Available() const { return wine.Available() && hasShell; }
    // Empty when the path has no Unix name.
    std::string UnixName(const std::wstring& path) const { return wine.UnixName(path); }
    // The exit status of `script` run by /bin/sh; none when it cannot be run.
    std::optional<int> Run(const std::string& script) const;

private:
    WineUnixSide wine;
    bool hasShell = false;
};


} // namespace archive_test
