#include "archive/zip_handlers.h"

#include "archive/archive_support.h"
#include "archive/entry_reader.h"
#include "archive/file_functions.h"
#include "common/strings.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

using namespace archive_internal;

namespace {

// Attributes CreateFileW may give a new file. Archives made on other systems
// keep a mode in the upper half, which must not turn into open flags such as
// FILE_FLAG_DELETE_ON_CLOSE or FILE_FLAG_OVERLAPPED.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE
    | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Large sequential writes: under Wine each write is a call to the server.
constexpr uint32_t kWriteBytes = 16 * kChunkSize;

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

// Removes the file of an entry that failed unless it was kept: whatever
// was written of it must not pass for the entry.
class PartialFile {
public:
    PartialFile(FileHandle& file, std::wstring path) : file(file), path(std::move(path)) {}
    ~PartialFile()
    {
        if (kept)
            return;
        LastErrorKept error;
        file.reset();
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void keep() { kept = true; }

private:
    FileHandle& file;
    std::wstring path;
    bool kept = false;
};

std::wstring Quoted(const std::string& entry)
{
    return L"'" + Utf8ToWide(entry) + L"'";
}

std::wstring Hex(uint32_t value)
{
    wchar_t text[9] = {};
    std::swprintf(text, std::size(text), L"%08X", static_cast<unsigned>(value));
    return text;
}

// The reading failures of an entry, worded for the message that reports them.
std::wstring EntrySentence(UnzipFailure failure, const std::wstring& entry, const EntryReader& reader)
{
    switch (failure) {
    case UnzipFailure::DamagedHeader: return L"The local header of entry " + entry + L" is damaged.";
    case UnzipFailure::UnsupportedMethod:
        return L"Entry " + entry + L" is compressed with a method other than stored or deflate.";
    case UnzipFailure::MissingPassword: return L"Entry " + entry + L" is encrypted and no key was given.";
    case UnzipFailure::WrongPassword: return L"Entry " + entry + L" is encrypted with another key (wrong password).";
    case UnzipFailure::Truncated: return L"The archive is truncated: it ends inside the data of entry " + entry + L".";
    case UnzipFailure::DamagedData: return L"The compressed data of entry " + entry + L" is damaged.";
    case UnzipFailure::SizeMismatch:
        return L"Entry " + entry + L" gave " + std::to_wstring(reader.producedBytes())
            + (reader.producedBytes() > reader.declaredBytes() ? L" bytes or more" : L" bytes")
            + L" where its header declares " + std::to_wstring(reader.declaredBytes()) + L".";
    case UnzipFailure::ChecksumMismatch:
        return L"Entry " + entry + L" does not match its CRC-32 (" + Hex(reader.declaredCrc()) + L" declared, "
            + Hex(reader.producedCrc()) + L" found).";
    default: return L"Entry " + entry + L" cannot be extracted.";
    }
}

// One wrong key in 256 passes the check byte and shows as damaged data.
std::wstring EntryReason(UnzipFailure failure, const std::wstring& entry, const EntryReader& reader)
{
    std::wstring sentence = EntrySentence(failure, entry, reader);
    if (reader.isEncrypted()
        && (failure == UnzipFailure::DamagedData || failure == UnzipFailure::SizeMismatch
            || failure == UnzipFailure::ChecksumMismatch))
        sentence += L" It is encrypted: a wrong key can show so too.";
    return sentence;
}

DWORD EntryError(UnzipFailure failure)
{
    switch (failure) {
    case UnzipFailure::UnsupportedMethod: return ERROR_NOT_SUPPORTED;
    case UnzipFailure::MissingPassword:
    case UnzipFailure::WrongPassword: return ERROR_INVALID_PASSWORD;
    case UnzipFailure::Truncated: return ERROR_HANDLE_EOF;
    case UnzipFailure::ChecksumMismatch: return ERROR_CRC;
    case UnzipFailure::System: return 0;
    default: return ERROR_FILE_CORRUPT;
    }
}

// Creation and last-write time from the entry's local DOS time; the last
// access time stays.
void SetEntryTimes(HANDLE file, uint32_t dosDate)
{
    FILETIME local;
    FILETIME utc;
    if (DosDateTimeToFileTime(HIWORD(dosDate), LOWORD(dosDate), &local) && LocalFileTimeToFileTime(&local, &utc))
        SetFileTime(file, &utc, nullptr, &utc);
}

// minizip cannot open an archive without entries, which is nothing but an
// end record of 22 bytes.
bool IsEndRecordAlone(const std::wstring& path)
{
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size{};
    char signature[4] = {};
    DWORD read = 0;
    return file.valid() && GetFileSizeEx(file.get(), &size) && size.QuadPart == 22
        && ReadFile(file.get(), signature, sizeof signature, &read, nullptr) && read == sizeof signature
        && std::memcmp(signature, "PK\x05\x06", sizeof signature) == 0;
}

} // namespace

UnzipHandler::UnzipHandler() : callback(ContinueAlways), inflateBuffers(std::make_unique<InflateBuffers>()) {}

UnzipHandler::~UnzipHandler()
{
    close();
}

void UnzipHandler::setCallback(ZipProgressCallback newCallback, void* context)
{
    callback = newCallback != nullptr ? newCallback : ContinueAlways;
    progress.context = context;
}

bool UnzipHandler::fail(UnzipFailure kind, DWORD error, const std::wstring& text)
{
    failure = kind;
    failureText = text;
    if (error != 0)
        SetLastError(error);
    return false;
}

bool UnzipHandler::failEntry(UnzipFailure kind, DWORD error, const std::string& entry, const std::wstring& sentence)
{
    if (kind == UnzipFailure::NameClimbs || kind == UnzipFailure::DeviceName || kind == UnzipFailure::AlternateStream
        || kind == UnzipFailure::NameTooLong)
        refusedEntry = entry;
    return fail(kind, error, sentence);
}

bool UnzipHandler::open(const std::wstring& archivePath)
{
    close();
    totalSize = 0;
    knownFolders.clear();
    refusedEntry.clear();
    failure = UnzipFailure::None;
    failureText.clear();
    if (archivePath.empty())
        return fail(UnzipFailure::Missing, ERROR_FILE_NOT_FOUND, L"No archive was named.");
    const size_t dot = archivePath.rfind(L'.');
    const size_t destinationLength = dot == std::wstring::npos ? archivePath.size() : dot;
    if (destinationLength >= std::size(defaultDestination))
        return fail(UnzipFailure::NameTooLong, ERROR_FILENAME_EXCED_RANGE, L"The archive's path is too long.");
    zlib_filefunc_def functions = WideFileFunctions();
    archive = unzOpen2(reinterpret_cast<const char*>(archivePath.c_str()), &functions);
    if (archive == nullptr) {
        if (GetFileAttributesW(archivePath.c_str()) == INVALID_FILE_ATTRIBUTES)
            return fail(UnzipFailure::Missing, 0, L"The archive does not exist.");
        if (IsEndRecordAlone(archivePath))
            return fail(UnzipFailure::Empty, ERROR_FILE_CORRUPT, L"The archive holds no entries.");
        return fail(UnzipFailure::NotAnArchive, ERROR_FILE_CORRUPT,
                    L"The archive is truncated or is not a zip archive: its central directory cannot be found.");
    }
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

namespace {

// minizip reads an entry count of 0xFFFF as "more than fit the field" and
// walks on until a record does not follow; that is the end of such a list.
bool EndOfOverfullList(uint64_t declaredEntries, uint64_t walked, int answer)
{
    return declaredEntries == 0xffff && walked >= 0xffff && answer == UNZ_BADZIPFILE;
}

} // namespace

// Any answer but the end of the list is a damaged list, never its end:
// taken for the end, it would drop the entries after it unseen.
bool UnzipHandler::nextEntry(uint64_t declaredEntries, uint64_t walked, bool& atEnd)
{
    const int answer = unzGoToNextFile(Archive(archive));
    atEnd = answer == UNZ_END_OF_LIST_OF_FILE || EndOfOverfullList(declaredEntries, walked, answer);
    if (atEnd || answer == UNZ_OK)
        return true;
    return fail(UnzipFailure::EntryList, ERROR_FILE_CORRUPT,
                L"The archive is truncated or its central directory is damaged: entry " + std::to_wstring(walked + 1)
                    + L" of " + std::to_wstring(declaredEntries) + L" cannot be read.");
}

bool UnzipHandler::extractAllEntries(const wchar_t* destinationFolder)
{
    if (archive == nullptr)
        return false;
    const wchar_t* destination = destinationFolder != nullptr ? destinationFolder : defaultDestination;
    if (!ensureFolder(destination))
        return fail(UnzipFailure::System, 0, L"The destination folder cannot be created.");
    unz_global_info global{};
    if (unzGetGlobalInfo(Archive(archive), &global) != UNZ_OK)
        return fail(UnzipFailure::NotAnArchive, ERROR_FILE_CORRUPT, L"The archive's end record cannot be read.");
    if (global.number_entry == 0)
        return fail(UnzipFailure::Empty, ERROR_FILE_CORRUPT, L"The archive holds no entries.");
    if (unzGoToFirstFile(Archive(archive)) != UNZ_OK)
        return fail(UnzipFailure::EntryList, ERROR_FILE_CORRUPT,
                    L"The archive is truncated or its central directory is damaged: the first entry cannot be read.");
    for (uLong walked = 1;; ++walked) {
        if (!extractCurrentEntry(destination))
            return false;
        bool atEnd = false;
        if (!nextEntry(global.number_entry, walked, atEnd))
            return false;
        if (atEnd)
            return true;
    }
}

bool UnzipHandler::extractCurrentEntry(const wchar_t* destinationFolder)
{
    if (archive == nullptr)
        return false;
    const std::wstring destination = destinationFolder != nullptr ? destinationFolder : defaultDestination;
    if (!ensureFolder(destination))
        return fail(UnzipFailure::System, 0, L"The destination folder cannot be created.");
    ZipEntryInfo info;
    unz_file_info64 sizes{};
    if (!getCurrentEntryInfo(info)) {
        if (GetLastError() == ERROR_FILENAME_EXCED_RANGE)
            return fail(UnzipFailure::NameTooLong, ERROR_FILENAME_EXCED_RANGE,
                        L"An entry is refused: its name is longer than " + std::to_wstring(kMaxNameBytes)
                            + L" bytes.");
        return fail(UnzipFailure::EntryList, ERROR_FILE_CORRUPT, L"An entry of the central directory cannot be read.");
    }
    if (unzGetCurrentFileInfo64(Archive(archive), &sizes, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return fail(UnzipFailure::EntryList, ERROR_FILE_CORRUPT, L"An entry of the central directory cannot be read.");
    // Folders appear only as the parents of files.
    if (info.isFolder)
        return true;

    const std::string entryName = info.name;
    const std::wstring entry = Quoted(entryName);
    const std::wstring name = Utf8ToWide(info.name);
    std::wstring target = destination;
    if (target.back() != L'\\')
        target += L'\\';
    target += name;
    switch (CheckEntryName(name)) {
    case EntryNameProblem::Climbs:
        return failEntry(UnzipFailure::NameClimbs, ERROR_INVALID_NAME, entryName,
                         L"Entry " + entry + L" is refused: its name climbs out of the destination.");
    case EntryNameProblem::DeviceName:
        return failEntry(UnzipFailure::DeviceName, ERROR_INVALID_NAME, entryName,
                         L"Entry " + entry + L" is refused: its name is a device name.");
    case EntryNameProblem::AlternateStream:
        return failEntry(UnzipFailure::AlternateStream, ERROR_INVALID_NAME, entryName,
                         L"Entry " + entry + L" is refused: its name names an alternate data stream.");
    case EntryNameProblem::None: break;
    }
    if (!ResolvesBelow(target, destination))
        return failEntry(UnzipFailure::NameClimbs, ERROR_INVALID_NAME, entryName,
                         L"Entry " + entry + L" is refused: its name climbs out of the destination.");
    if (target.size() > kMaxPathLength)
        return failEntry(UnzipFailure::NameTooLong, ERROR_FILENAME_EXCED_RANGE, entryName,
                         L"Entry " + entry + L" is refused: its path in the destination would be longer than "
                             + std::to_wstring(kMaxPathLength) + L" characters.");
    const std::wstring parent = target.substr(0, target.rfind(L'\\'));
    if (!ensureFolder(parent))
        return fail(UnzipFailure::System, 0, L"The folders of entry " + entry + L" cannot be created.");

    const DWORD attributes = info.externalAttributes & kSettableAttributes;
    FileHandle file(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr));
    // A folder found before may have been removed since: made again once.
    if (!file.valid() && GetLastError() == ERROR_PATH_NOT_FOUND) {
        knownFolders.clear();
        if (ensureFolder(parent))
            file.reset(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr));
    }
    if (!file.valid())
        return fail(UnzipFailure::System, 0, L"The file of entry " + entry + L" cannot be created.");
    PartialFile partial(file, target);
    EntryReader reader(Archive(archive), *inflateBuffers);
    auto failReading = [&](UnzipFailure kind) { return fail(kind, EntryError(kind), EntryReason(kind, entry, reader)); };
    if (const UnzipFailure opened = reader.open(sizes, password); opened != UnzipFailure::None)
        return failReading(opened);

    if (!output)
        output = std::make_unique_for_overwrite<uint8_t[]>(kWriteBytes);
    uint32_t pending = 0;
    auto writePending = [&] {
        DWORD written = 0;
        if (pending == 0)
            return true;
        if (!WriteFile(file.get(), output.get(), pending, &written, nullptr) || written != pending) {
            if (written != pending && GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        pending = 0;
        return true;
    };
    progress.state = 2;
    for (;;) {
        uint32_t read = 0;
        if (const UnzipFailure failed = reader.read(output.get() + pending, kChunkSize, read);
            failed != UnzipFailure::None)
            return failReading(failed);
        pending += read;
        if ((read == 0 || pending + kChunkSize > kWriteBytes) && !writePending())
            return fail(UnzipFailure::System, 0, L"The file of entry " + entry + L" cannot be written.");
        if (read == 0)
            break;
        progress.bytes = static_cast<int32_t>(read);
        if (callback(&progress) != 0)
            return fail(UnzipFailure::Cancelled, 0, L"The extraction was cancelled.");
    }
    if (const UnzipFailure checked = reader.finish(); checked != UnzipFailure::None)
        return failReading(checked);
    SetEntryTimes(file.get(), info.dosDate);
    partial.keep();
    return true;
}

bool UnzipHandler::ensureFolder(const std::wstring& folder)
{
    if (knownFolders.count(folder) != 0)
        return true;
    if (!CreateDirectoryTree(folder))
        return false;
    knownFolders.insert(folder);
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

bool UnzipHandler::sumFileSizes(uint64_t& total)
{
    total = 0;
    if (archive == nullptr)
        return false;
    unz_global_info global{};
    if (unzGetGlobalInfo(Archive(archive), &global) != UNZ_OK)
        return fail(UnzipFailure::NotAnArchive, ERROR_FILE_CORRUPT, L"The archive's end record cannot be read.");
    if (global.number_entry == 0)
        return true;
    if (unzGoToFirstFile(Archive(archive)) != UNZ_OK)
        return fail(UnzipFailure::EntryList, ERROR_FILE_CORRUPT,
                    L"The archive is truncated or its central directory is damaged: the first entry cannot be read.");
    for (uLong walked = 1;; ++walked) {
        unz_file_info64 raw{};
        char name[kMaxNameBytes + 1] = {};
        if (unzGetCurrentFileInfo64(Archive(archive), &raw, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
            return fail(UnzipFailure::EntryList, ERROR_FILE_CORRUPT,
                        L"The archive is truncated or its central directory is damaged: entry " + std::to_wstring(walked) + L" cannot be read.");
        const size_t length = raw.size_filename < sizeof name ? raw.size_filename : 0;
        const bool folder = length > 0 && (name[length - 1] == '/' || name[length - 1] == '\\');
        if (!folder)
            total += raw.uncompressed_size;
        bool atEnd = false;
        if (!nextEntry(global.number_entry, walked, atEnd))
            return false;
        if (atEnd)
            return true;
    }
}
