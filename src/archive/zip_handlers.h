#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace archive_internal {
struct EntryBuffers;
struct EntryPlan;
class ZstdDictionary;
}

// Zip archives over minizip, with UTF-16 paths, UTF-8 entry names,
// backslashes as separators inside the archive, and data moved in chunks of
// 65536 bytes. After every chunk the progress callback may cancel. Extracted
// data reaches the file in writes of up to 1 MiB, through buffers kept for
// the handler's life. Zipping deflates on up to eight threads besides the
// caller's, which live for one call and never call back; the archive is
// the same, byte for byte, on any number of them. extractAllEntries writes
// several entries at once on worker threads (see entry_pool.h), and the
// frames of a large zstd entry on threads of their own (frame_decoder.h); the
// callback still runs on the calling thread, chunk by chunk in archive
// order. Nothing here logs; callers report failures, reading the system's
// last error (a cancelling callback sets ERROR_CANCELLED) and the unzip
// handler's reason (lastFailure, lastFailureText). Paths longer than 259
// characters and entry names longer than 259 UTF-8 bytes fail with
// ERROR_FILENAME_EXCED_RANGE.

// What the progress callback is told.
struct ZipProgress {
    int32_t state = 0;        // 2 while data is moving
    int32_t bytes = 0;        // size of the chunk just written (unzip) or read (zip)
    void* context = nullptr;  // the caller's
};

// 0 goes on; anything else cancels.
using ZipProgressCallback = int32_t (*)(ZipProgress* progress);

struct ZipEntryInfo {
    char name[260];           // UTF-8, "/" turned into "\"
    char comment[255];
    uint32_t versionMadeBy;
    uint32_t versionNeeded;
    uint32_t flags;
    uint32_t compressionMethod;
    uint32_t dosDate;
    uint32_t crc;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    uint32_t internalAttributes;
    uint32_t externalAttributes;
    bool isFolder;
};

// Why the last extraction failed, for the caller's message.
enum class UnzipFailure {
    None,
    Missing,            // the archive file does not exist
    NotAnArchive,       // truncated or not a zip archive: no central directory
    Empty,              // no entries
    EntryList,          // an entry of the central directory cannot be read
    DamagedHeader,      // an entry's local header is damaged
    UnsupportedMethod,  // neither stored, deflated nor zstd
    MissingPassword,
    WrongPassword,
    Truncated,          // the archive ends inside an entry's data
    DamagedData,        // the compressed data cannot be decoded
    SizeMismatch,       // more or fewer bytes than the entry declares
    ChecksumMismatch,
    NameClimbs,         // the name leads outside the destination
    DeviceName,
    AlternateStream,
    NameTooLong,
    Cancelled,
    System,             // a folder or file could not be made or written: see the last error
    WrongDictionary,    // a zstd entry needs a dictionary other than the archive's, or one it lacks
};

struct FolderCounts {
    uint32_t files = 0;
    uint32_t folders = 0;
    uint64_t bytes = 0;
};

class UnzipHandler {
public:
    UnzipHandler();
    virtual ~UnzipHandler();
    UnzipHandler(const UnzipHandler&) = delete;
    UnzipHandler& operator=(const UnzipHandler&) = delete;

    bool open(const std::wstring& archivePath);
    void close();
    // Into `destinationFolder`, or the archive's path without its extension when null.
    bool extractArchive(const std::wstring& archivePath, const wchar_t* destinationFolder);
    bool extractAllEntries(const wchar_t* destinationFolder);
    // Refuses an entry whose name would lead outside the destination or name
    // a device or a stream. Accepts an entry only when it gave exactly its
    // declared size and its CRC-32 matches; a failed entry's file is removed.
    bool extractCurrentEntry(const wchar_t* destinationFolder);
    bool getCurrentEntryInfo(ZipEntryInfo& info);
    uint64_t totalUncompressedSize();
    static uint64_t archiveUncompressedSize(const std::wstring& archivePath);
    // The declared uncompressed size of the open archive's files; false, with
    // a failure, when its list of entries cannot be read to the end.
    bool sumFileSizes(uint64_t& total);

    void setCallback(ZipProgressCallback callback, void* context);
    // The most threads that write entries at once; 0 (the default) leaves it
    // to the number of cores and the memory free, 1 keeps to the calling thread.
    void setThreadLimit(unsigned limit) { threadLimit = limit; }
    // Key of the traditional zip encryption; not owned; null for none.
    const char* password = nullptr;

    // The UTF-8 name (separators as backslashes) of the entry that the last
    // extraction refused for its name: ERROR_INVALID_NAME when it would lie
    // outside the destination or names a device or a stream,
    // ERROR_FILENAME_EXCED_RANGE when it is too long; empty when none was
    // refused since the last open.
    const std::string& lastRefusedEntry() const { return refusedEntry; }

    // What went wrong since the last open, and a sentence that says so with
    // the entry's name; None and empty after a success.
    UnzipFailure lastFailure() const { return failure; }
    const std::wstring& lastFailureText() const { return failureText; }

private:
    // Records the failure; sets the last error to `error` unless it is 0.
    bool fail(UnzipFailure kind, DWORD error, const std::wstring& text);
    bool failEntry(UnzipFailure kind, DWORD error, const std::string& entry, const std::wstring& sentence);
    // Moves past the `walked`-th entry of a list that declares `declaredEntries`.
    bool nextEntry(uint64_t declaredEntries, uint64_t walked, bool& atEnd);

    // Folders known to exist since the archive was opened, so that each is
    // looked at once, not again for every entry.
    // `made`, when given, gets the folders this call created, parents first.
    bool ensureFolder(const std::wstring& folder, std::vector<std::wstring>* made = nullptr);
    // The checks and the target of the current entry; `isFolder` for an
    // entry that makes nothing. The target's folder is not made here.
    bool planEntry(const std::wstring& destination, archive_internal::EntryPlan& plan, bool& isFolder);
    bool extractOneByOne(const wchar_t* destination, uint64_t declaredEntries);
    bool extractInParallel(const wchar_t* destination, uint64_t declaredEntries, unsigned workers);
    class ParallelExtraction;  // the walk and its jobs' order (unzip_handler.cpp)
    static bool ReportChunk(void* handler, uint32_t bytes);
    // Reads the archive's zstd dictionary entry, where it has one, once per
    // archive opened; the current entry stays where it was.
    bool loadDictionary();

    void* archive = nullptr;
    uint64_t totalSize = 0;
    ZipProgress progress;
    ZipProgressCallback callback;
    wchar_t defaultDestination[261] = {};
    std::set<std::wstring> knownFolders;
    std::unique_ptr<archive_internal::EntryBuffers> buffers;
    std::unique_ptr<archive_internal::ZstdDictionary> dictionary;
    bool dictionaryLoaded = false;
    unsigned threadLimit = 0;
    std::wstring openedPath;  // for the workers' own handles
    std::string refusedEntry;
    UnzipFailure failure = UnzipFailure::None;
    std::wstring failureText;
    DWORD readFailure = 0;  // the file functions' first failed call
};

class ZipHandler {
public:
    ZipHandler();
    virtual ~ZipHandler();
    ZipHandler(const ZipHandler&) = delete;
    ZipHandler& operator=(const ZipHandler&) = delete;

    bool open(const std::wstring& zipPath);
    bool addFile(const std::wstring& filePath);
    // Never enters a link to another folder (a reparse point).
    bool addFolder(const std::wstring& folderPath);
    bool close();
    // Packs the folder into "<folder without extension>.zip" beside it.
    bool zipFolder(const std::wstring& folderPath);

    void setCallback(ZipProgressCallback callback, void* context);

private:
    // Deflates on other threads and writes in order; lives for one call of
    // addFile, addFolder or zipFolder, and so do its threads.
    class Writer;

    bool inOneCall(const std::function<bool()>& add);
    // addFolder's walk, and a file it meets: each hands the data on to the
    // writer, which may not have written it yet.
    bool addTree(const std::wstring& folderPath);
    // With what a folder listing already told of the file, when there is one.
    bool addListedFile(const std::wstring& filePath, const WIN32_FIND_DATAW* listed);
    // The file's path and its entry's name, both checked; the last error says why not.
    bool entryPaths(const std::wstring& filePath, std::wstring& fullPath, std::string& entryName) const;

    void* archive = nullptr;
    wchar_t baseFolder[261] = {};
    ZipProgress progress;
    ZipProgressCallback callback;
    std::unique_ptr<Writer> writer;
};

// Counts files, folders and bytes of a folder tree; false when nothing can
// be listed. Never enters a reparse point.
bool countFolder(const std::wstring& folderPath, FolderCounts& counts);
