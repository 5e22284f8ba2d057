#include "archive/zip_handlers.h"

#include "archive/archive_support.h"
#include "archive/file_functions.h"
#include "common/strings.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

using namespace archive_internal;

namespace {

constexpr uint32_t kEncryptedFlag = 1;
// Attributes CreateFileW may give a new file. Archives made on other systems
// keep a mode in the upper half, which must not turn into open flags such as
// FILE_FLAG_DELETE_ON_CLOSE or FILE_FLAG_OVERLAPPED.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE
    | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

int32_t ContinueAlways(ZipProgress*)
{
    return 0;
}

unzFile Archive(void* archive)
{
    return static_cast<unzFile>(archive);
}

bool CreateDirectoryTree(const std::wstring& path)
{
    if (path.empty())
        return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const size_t cut = path.rfind(L'\\');
    if (cut != std::wstring::npos && !CreateDirectoryTree(path.substr(0, cut)))
        return false;
    return CreateDirectoryW(path.c_str(), nullptr) != FALSE;
}

std::wstring FullPath(const std::wstring& path)
{
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return {};
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size)
        return {};
    full.resize(length);
    return full;
}

// The name test already refuses what could climb; this catches whatever
// else the system's own path rules would resolve outside the destination.
bool ResolvesBelow(const std::wstring& target, const std::wstring& destination)
{
    const std::wstring full = FullPath(target);
    std::wstring root = FullPath(destination);
    if (full.empty() || root.empty())
        return false;
    if (root.back() != L'\\')
        root += L'\\';
    return full.size() > root.size() && StartsWithFolder(full, root);
}

// The data of the current entry. minizip decrypts whenever it is given a
// password, so the key goes only to entries that are encrypted; a wrong key
// shows as damaged data or a checksum mismatch when the entry is closed.
class EntryReader {
public:
    explicit EntryReader(unzFile archive) : archive(archive) {}
    ~EntryReader()
    {
        if (opened) {
            LastErrorKept kept;
            unzCloseCurrentFile(archive);
        }
    }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    bool open(const ZipEntryInfo& info, const char* password)
    {
        const bool encrypted = (info.flags & kEncryptedFlag) != 0;
        if (encrypted && password == nullptr)
            return false;
        opened = unzOpenCurrentFilePassword(archive, encrypted ? password : nullptr) == UNZ_OK;
        return opened;
    }

    // The number of bytes placed in `buffer`, 0 at the end, negative on failure.
    int read(uint8_t* buffer, unsigned size) { return unzReadCurrentFile(archive, buffer, size); }

    // False when the data did not match its checksum.
    bool close()
    {
        opened = false;
        return unzCloseCurrentFile(archive) == UNZ_OK;
    }

private:
    unzFile archive;
    bool opened = false;
};

// Creation and last-write time from the entry's local DOS time; the last
// access time stays.
void SetEntryTimes(HANDLE file, uint32_t dosDate)
{
    FILETIME local;
    FILETIME utc;
    if (DosDateTimeToFileTime(HIWORD(dosDate), LOWORD(dosDate), &local) && LocalFileTimeToFileTime(&local, &utc))
        SetFileTime(file, &utc, nullptr, &utc);
}

} // namespace

UnzipHandler::UnzipHandler() : callback(ContinueAlways) {}

UnzipHandler::~UnzipHandler()
{
    close();
}

void UnzipHandler::setCallback(ZipProgressCallback newCallback, void* context)
{
    callback = newCallback != nullptr ? newCallback : ContinueAlways;
    progress.context = context;
}

bool UnzipHandler::open(const std::wstring& archivePath)
{
    close();
    totalSize = 0;
    refusedEntry.clear();
    if (archivePath.empty())
        return false;
    const size_t dot = archivePath.rfind(L'.');
    const size_t destinationLength = dot == std::wstring::npos ? archivePath.size() : dot;
    if (destinationLength >= std::size(defaultDestination)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    zlib_filefunc_def functions = WideFileFunctions();
    archive = unzOpen2(reinterpret_cast<const char*>(archivePath.c_str()), &functions);
    if (archive == nullptr)
        return false;
    archivePath.copy(defaultDestination, destinationLength);
    defaultDestination[destinationLength] = L'\0';
    return true;
}

void UnzipHandler::close()
{
    if (archive == nullptr)
        return;
    LastErrorKept kept;
    unzCloseCurrentFile(Archive(archive));
    unzClose(Archive(archive));
    archive = nullptr;
}

bool UnzipHandler::extractArchive(const std::wstring& archivePath, const wchar_t* destinationFolder)
{
    close();
    if (!open(archivePath))
        return false;
    const bool extracted = extractAllEntries(destinationFolder != nullptr ? destinationFolder : defaultDestination);
    close();
    return extracted;
}

bool UnzipHandler::extractAllEntries(const wchar_t* destinationFolder)
{
    if (archive == nullptr)
        return false;
    const wchar_t* destination = destinationFolder != nullptr ? destinationFolder : defaultDestination;
    if (!CreateDirectoryTree(destination))
        return false;
    unz_global_info global{};
    if (unzGetGlobalInfo(Archive(archive), &global) != UNZ_OK || global.number_entry == 0)
        return false;
    if (unzGoToFirstFile(Archive(archive)) != UNZ_OK)
        return false;
    do {
        if (!extractCurrentEntry(destination))
            return false;
    } while (unzGoToNextFile(Archive(archive)) == UNZ_OK);
    return true;
}

bool UnzipHandler::extractCurrentEntry(const wchar_t* destinationFolder)
{
    if (archive == nullptr)
        return false;
    const std::wstring destination = destinationFolder != nullptr ? destinationFolder : defaultDestination;
    if (!CreateDirectoryTree(destination))
        return false;
    ZipEntryInfo info;
    if (!getCurrentEntryInfo(info))
        return false;
    // Folders appear only as the parents of files.
    if (info.isFolder)
        return true;

    const std::wstring name = Utf8ToWide(info.name);
    std::wstring target = destination;
    if (target.back() != L'\\')
        target += L'\\';
    target += name;
    if (!StaysBelow(name) || !ResolvesBelow(target, destination)) {
        refusedEntry = info.name;
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    if (target.size() > kMaxPathLength) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (!CreateDirectoryTree(target.substr(0, target.rfind(L'\\'))))
        return false;

    FileHandle file(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                info.externalAttributes & kSettableAttributes, nullptr));
    if (!file.valid())
        return false;
    EntryReader reader(Archive(archive));
    if (!reader.open(info, password))
        return false;

    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
    progress.state = 2;
    for (;;) {
        const int read = reader.read(buffer.get(), kChunkSize);
        if (read == 0)
            break;
        if (read < 0)
            return false;
        DWORD written = 0;
        if (!WriteFile(file.get(), buffer.get(), static_cast<DWORD>(read), &written, nullptr)
            || written != static_cast<DWORD>(read))
            return false;
        progress.bytes = read;
        if (callback(&progress) != 0)
            return false;
    }
    if (!reader.close())
        return false;
    SetEntryTimes(file.get(), info.dosDate);
    return true;
}

bool UnzipHandler::getCurrentEntryInfo(ZipEntryInfo& info)
{
    info = {};
    if (archive == nullptr)
        return false;
    unz_file_info raw{};
    if (unzGetCurrentFileInfo(Archive(archive), &raw, info.name, sizeof info.name, nullptr, 0, info.comment,
                              sizeof info.comment)
        != UNZ_OK)
        return false;
    // minizip leaves a name that fills the buffer unterminated.
    if (raw.size_filename >= sizeof info.name) {
        info = {};
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (raw.size_file_comment >= sizeof info.comment)
        info.comment[sizeof info.comment - 1] = '\0';
    info.versionMadeBy = raw.version;
    info.versionNeeded = raw.version_needed;
    info.flags = raw.flag;
    info.compressionMethod = raw.compression_method;
    info.dosDate = raw.dosDate;
    info.crc = raw.crc;
    info.compressedSize = raw.compressed_size;
    info.uncompressedSize = raw.uncompressed_size;
    info.internalAttributes = raw.internal_fa;
    info.externalAttributes = raw.external_fa;
    const size_t length = std::strlen(info.name);
    std::replace(info.name, info.name + length, '/', '\\');
    info.isFolder = length > 0 && info.name[length - 1] == '\\';
    return true;
}

uint64_t UnzipHandler::totalUncompressedSize()
{
    if (totalSize != 0 || archive == nullptr)
        return totalSize;
    unz_global_info global{};
    if (unzGetGlobalInfo(Archive(archive), &global) != UNZ_OK || unzGoToFirstFile(Archive(archive)) != UNZ_OK)
        return 0;
    uint64_t sum = 0;
    for (uLong entry = 0; entry < global.number_entry; ++entry) {
        unz_file_info64 raw{};
        if (unzGetCurrentFileInfo64(Archive(archive), &raw, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        sum += raw.uncompressed_size;
        if (unzGoToNextFile(Archive(archive)) != UNZ_OK)
            break;
    }
    totalSize = sum;
    return totalSize;
}

uint64_t UnzipHandler::archiveUncompressedSize(const std::wstring& archivePath)
{
    UnzipHandler handler;
    return handler.open(archivePath) ? handler.totalUncompressedSize() : 0;
}
