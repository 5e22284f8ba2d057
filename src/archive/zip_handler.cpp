#include "archive/zip_handlers.h"

#include "archive/archive_support.h"
#include "archive/file_functions.h"
#include "common/strings.h"
#include "filesystem/folder_listing.h"

#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <memory>
#include <vector>

using namespace archive_internal;

namespace {

int32_t ContinueAlways(ZipProgress*)
{
    return 0;
}

zipFile Archive(void* archive)
{
    return static_cast<zipFile>(archive);
}

bool HasDrive(const std::wstring& path)
{
    return path.find(L':') != std::wstring::npos;
}

std::wstring Join(const std::wstring& folder, const wchar_t* name)
{
    if (!folder.empty() && folder.back() == L'\\')
        return folder + name;
    return folder + L'\\' + name;
}

bool CountInto(const std::wstring& folderPath, FolderCounts& counts)
{
    FolderListing listing(Join(folderPath, L"*"));
    if (!listing.IsOpen())
        return false;
    for (; listing.HasEntry(); listing.Next()) {
        const WIN32_FIND_DATAW& entry = listing.Entry();
        if (listing.EntryIsFolder()) {
            if (listing.EntryIsLink())
                continue;
            ++counts.folders;
            CountInto(Join(folderPath, entry.cFileName), counts);
        } else {
            ++counts.files;
            counts.bytes += (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
        }
    }
    return true;
}

bool TooLong()
{
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
}

// A path outside the archive's folder, or a name our own extraction would refuse.
bool Refused()
{
    SetLastError(ERROR_INVALID_NAME);
    return false;
}

} // namespace

class ZipHandler::Deflater {
public:
    Deflater() = default;
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // A stream ready for a new entry; null when zlib lacks memory.
    z_stream* begin();
    uint8_t* input() { return inputBytes.get(); }
    uint8_t* output() { return outputBytes.get(); }

private:
    z_stream stream{};
    bool ready = false;
    std::unique_ptr<uint8_t[]> inputBytes = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
    std::unique_ptr<uint8_t[]> outputBytes = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
};

ZipHandler::Deflater::~Deflater()
{
    if (ready)
        deflateEnd(&stream);
}

z_stream* ZipHandler::Deflater::begin()
{
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    if (ready)
        return deflateReset(&stream) == Z_OK ? &stream : nullptr;
    // What minizip itself sets up for a deflated entry.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    ready = true;
    return &stream;
}

ZipHandler::ZipHandler() : callback(ContinueAlways) {}

ZipHandler::~ZipHandler()
{
    if (archive != nullptr)
        close();
}

void ZipHandler::setCallback(ZipProgressCallback newCallback, void* context)
{
    callback = newCallback != nullptr ? newCallback : ContinueAlways;
    progress.context = context;
}

bool ZipHandler::open(const std::wstring& zipPath)
{
    if (archive != nullptr)
        close();
    baseFolder[0] = L'\0';
    if (zipPath.empty())
        return false;
    wchar_t fullPath[MAX_PATH];
    const DWORD length = GetFullPathNameW(zipPath.c_str(), MAX_PATH, fullPath, nullptr);
    if (length == 0)
        return false;
    if (length > kMaxPathLength)
        return TooLong();
    // Each part is shorter than the whole, so the buffers always suffice.
    wchar_t drive[MAX_PATH];
    wchar_t directory[MAX_PATH];
    if (_wsplitpath_s(fullPath, drive, MAX_PATH, directory, MAX_PATH, nullptr, 0, nullptr, 0) != 0)
        return false;
    zlib_filefunc_def functions = WideFileFunctions();
    archive = zipOpen2(reinterpret_cast<const char*>(fullPath), APPEND_STATUS_CREATE, nullptr, &functions);
    if (archive == nullptr)
        return false;
    const std::wstring base = std::wstring(drive) + directory;
    base.copy(baseFolder, base.size());
    baseFolder[base.size()] = L'\0';
    return true;
}

bool ZipHandler::close()
{
    if (archive == nullptr)
        return false;
    const DWORD error = GetLastError();
    const bool closed = zipClose(Archive(archive), nullptr) == ZIP_OK;
    archive = nullptr;
    if (closed)
        SetLastError(error);
    return closed;
}

bool ZipHandler::addFile(const std::wstring& filePath)
{
    return addListedFile(filePath, nullptr);
}

bool ZipHandler::addListedFile(const std::wstring& filePath, const WIN32_FIND_DATAW* listed)
{
    if (archive == nullptr)
        return false;
    if (filePath.starts_with(L"..\\"))
        return Refused();
    std::wstring fullPath;
    std::wstring name;
    if (HasDrive(filePath)) {
        if (!StartsWithFolder(filePath, baseFolder))
            return Refused();
        fullPath = filePath;
        name = filePath.substr(std::wcslen(baseFolder));
    } else {
        fullPath = baseFolder + filePath;
        name = filePath.starts_with(L".\\") ? filePath.substr(2) : filePath;
    }
    if (fullPath.size() > kMaxPathLength)
        return TooLong();
    if (!StaysBelow(name))
        return Refused();
    const std::string entryName = WideToUtf8(name);
    if (entryName.empty())
        return false;
    if (entryName.size() > kMaxNameBytes)
        return TooLong();

    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (listed != nullptr) {
        attributes.dwFileAttributes = listed->dwFileAttributes;
        attributes.ftLastWriteTime = listed->ftLastWriteTime;
    } else if (!GetFileAttributesExW(fullPath.c_str(), GetFileExInfoStandard, &attributes)) {
        return false;
    }
    FILETIME localTime;
    SYSTEMTIME time;
    if (!FileTimeToLocalFileTime(&attributes.ftLastWriteTime, &localTime) || !FileTimeToSystemTime(&localTime, &time))
        return false;
    zip_fileinfo entry{};
    entry.tmz_date.tm_sec = time.wSecond;
    entry.tmz_date.tm_min = time.wMinute;
    entry.tmz_date.tm_hour = time.wHour;
    entry.tmz_date.tm_mday = time.wDay;
    entry.tmz_date.tm_mon = time.wMonth - 1;
    entry.tmz_date.tm_year = time.wYear;
    entry.dosDate = 0;  // minizip computes it from the fields above
    entry.internal_fa = 0;
    entry.external_fa = attributes.dwFileAttributes;

    FileHandle file(CreateFileW(fullPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                nullptr));
    if (!file.valid())
        return false;
    // Deflated here, on a stream kept for the handler's life, and handed to
    // minizip as raw data; the same calls on the same chunks as minizip's
    // own give the same bytes. minizip marks an entry as text in its
    // internal attributes when zlib found text, which zlib tells only with
    // its first block: the entry is opened then, the output held till then.
    if (!deflater)
        deflater = std::make_unique<Deflater>();
    z_stream* stream = deflater->begin();
    if (stream == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    uLong crc = crc32(0, Z_NULL, 0);
    uLong size = 0;
    bool opened = false;
    std::vector<uint8_t> held;
    auto openEntry = [&] {
        entry.internal_fa = stream->data_type == Z_TEXT ? 1 : 0;
        if (zipOpenNewFileInZip2(Archive(archive), entryName.c_str(), &entry, nullptr, 0, nullptr, 0, nullptr,
                                 Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1)
            != ZIP_OK)
            return false;
        opened = true;
        return held.empty()
            || zipWriteInFileInZip(Archive(archive), held.data(), static_cast<unsigned>(held.size())) == ZIP_OK;
    };
    auto deflateInto = [&](int flush) {
        int answer = Z_OK;
        do {
            stream->next_out = deflater->output();
            stream->avail_out = kChunkSize;
            answer = deflate(stream, flush);
            if (answer == Z_STREAM_ERROR)
                return false;
            const unsigned produced = kChunkSize - stream->avail_out;
            if (!opened)
                held.insert(held.end(), deflater->output(), deflater->output() + produced);
            else if (produced != 0 && zipWriteInFileInZip(Archive(archive), deflater->output(), produced) != ZIP_OK)
                return false;
            if (!opened && (stream->data_type != Z_UNKNOWN || answer == Z_STREAM_END) && !openEntry())
                return false;
        } while (stream->avail_out == 0 || (flush == Z_FINISH && answer != Z_STREAM_END));
        return true;
    };

    progress.state = 2;
    bool copied = true;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), deflater->input(), kChunkSize, &read, nullptr)) {
            copied = false;
            break;
        }
        if (read == 0) {
            copied = deflateInto(Z_FINISH);
            break;
        }
        // A file gives less than asked only at its end: no read more to learn it.
        const bool last = read < kChunkSize;
        crc = crc32(crc, deflater->input(), read);
        size += read;
        stream->next_in = deflater->input();
        stream->avail_in = read;
        if (!deflateInto(Z_NO_FLUSH)) {
            copied = false;
            break;
        }
        progress.bytes = static_cast<int32_t>(read);
        if (callback(&progress) != 0) {
            copied = false;
            break;
        }
        if (last) {
            copied = deflateInto(Z_FINISH);
            break;
        }
    }
    if (!copied) {
        LastErrorKept kept;
        if (opened)
            zipCloseFileInZipRaw(Archive(archive), size, crc);
        return false;
    }
    return opened && zipCloseFileInZipRaw(Archive(archive), size, crc) == ZIP_OK;
}

bool ZipHandler::addFolder(const std::wstring& folderPath)
{
    if (archive == nullptr)
        return false;
    const std::wstring fullPath = HasDrive(folderPath) ? folderPath : baseFolder + folderPath;
    if (!StartsWithFolder(fullPath, baseFolder))
        return Refused();
    if (fullPath.size() > kMaxPathLength)
        return TooLong();
    for (FolderListing listing(Join(fullPath, L"*.*")); listing.HasEntry(); listing.Next()) {
        const std::wstring child = Join(fullPath, listing.Entry().cFileName);
        if (listing.EntryIsFolder()) {
            if (!listing.EntryIsLink() && !addFolder(child))
                return false;
        } else if (!addListedFile(child, &listing.Entry())) {
            return false;
        }
    }
    return true;
}

bool ZipHandler::zipFolder(const std::wstring& folderPath)
{
    if (folderPath.empty())
        return false;
    // Within this length every part fits its buffer.
    if (folderPath.size() > kMaxPathLength)
        return TooLong();
    wchar_t drive[MAX_PATH];
    wchar_t directory[MAX_PATH];
    wchar_t name[MAX_PATH];
    if (_wsplitpath_s(folderPath.c_str(), drive, MAX_PATH, directory, MAX_PATH, name, MAX_PATH, nullptr, 0) != 0)
        return false;
    if (!open(std::wstring(drive) + directory + name + L".zip"))
        return false;
    const bool added = addFolder(folderPath);
    const bool closed = close();
    return added && closed;
}

bool countFolder(const std::wstring& folderPath, FolderCounts& counts)
{
    counts = {};
    return CountInto(folderPath, counts);
}
