#include "archive/zip_handlers.h"

#include "archive/archive_support.h"
#include "archive/block_deflate.h"
#include "archive/file_functions.h"
#include "common/strings.h"
#include "filesystem/folder_listing.h"

#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <cwchar>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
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

// Entries leave this thread as blocks (see block_deflate.h) and come back
// deflated in the order they left, to be written here: minizip and the
// archive are touched by this thread only, and so is the callback.
class ZipHandler::Writer {
public:
    explicit Writer(zipFile archive) : archive(archive), pool(DeflateWorkers()) {}
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // An empty job to fill, once the oldest are written to make room; null
    // when writing one failed.
    DeflateJob* take();
    // A job taken and not submitted, on a failure.
    void giveBack(DeflateJob* job) { pool.release(job); }
    // `first` opens the entry, `last` ends it.
    void submit(DeflateJob* job, const std::string& name, const zip_fileinfo& info, bool first, bool last);
    // Writes everything submitted; at the first failure drops the rest.
    bool writeAll();
    // After a failure of this thread, whose last error it keeps: what was
    // submitted before is still written, as it would have been without the
    // workers, and an entry left open is closed. An earlier failure met on
    // the way is the one reported.
    bool failed();

    uint8_t* chunk() { return chunkBytes.get(); }
    std::vector<uint8_t> dictionary;

private:
    struct Part {
        std::string name;
        zip_fileinfo info;
        bool first;
        bool last;
    };

    bool writeNext();
    void drop();
    void closeEntry();

    zipFile archive;
    DeflatePool pool;
    std::deque<Part> parts;  // one per submitted job, in the same order
    bool entryOpen = false;
    uLong entryCrc = 0;
    uLong entrySize = 0;
    std::unique_ptr<uint8_t[]> chunkBytes = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
};

ZipHandler::Writer::~Writer()
{
    closeEntry();
}

DeflateJob* ZipHandler::Writer::take()
{
    for (;;) {
        if (DeflateJob* job = pool.take())
            return job;
        if (!writeNext()) {
            drop();
            return nullptr;
        }
    }
}

void ZipHandler::Writer::submit(DeflateJob* job, const std::string& name, const zip_fileinfo& info, bool first,
                                bool last)
{
    job->last = last;
    parts.push_back({first ? name : std::string(), info, first, last});
    pool.submit(job);
}

bool ZipHandler::Writer::writeNext()
{
    DeflateJob* job = pool.next();
    Part part = std::move(parts.front());
    parts.pop_front();
    bool ok = job->error == ERROR_SUCCESS;
    if (!ok)
        SetLastError(job->error);
    if (ok && part.first) {
        // minizip marks an entry as text in its internal attributes when
        // zlib found text in the first deflate block.
        part.info.internal_fa = job->dataType == Z_TEXT ? 1 : 0;
        ok = zipOpenNewFileInZip2(archive, part.name.c_str(), &part.info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 1)
            == ZIP_OK;
        entryOpen = ok;
        entryCrc = crc32(0, Z_NULL, 0);
        entrySize = 0;
    }
    if (ok && !job->output.empty())
        ok = zipWriteInFileInZip(archive, job->output.data(), static_cast<unsigned>(job->output.size())) == ZIP_OK;
    if (ok) {
        entryCrc = crc32_combine(entryCrc, job->crc, static_cast<z_off_t>(job->dataBytes()));
        entrySize += job->dataBytes();
    }
    pool.release(job);
    if (ok && part.last) {
        entryOpen = false;
        ok = zipCloseFileInZipRaw(archive, entrySize, entryCrc) == ZIP_OK;
    }
    return ok;
}

bool ZipHandler::Writer::writeAll()
{
    while (!pool.idle()) {
        if (!writeNext()) {
            drop();
            return false;
        }
    }
    return true;
}

bool ZipHandler::Writer::failed()
{
    const DWORD error = GetLastError();
    if (!writeAll())
        return false;
    closeEntry();
    SetLastError(error);
    return false;
}

void ZipHandler::Writer::drop()
{
    LastErrorKept kept;
    pool.drop();
    parts.clear();
    closeEntry();
}

void ZipHandler::Writer::closeEntry()
{
    if (!entryOpen)
        return;
    LastErrorKept kept;
    entryOpen = false;
    zipCloseFileInZipRaw(archive, entrySize, entryCrc);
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
    return inOneCall([&] { return addListedFile(filePath, nullptr); });
}

bool ZipHandler::inOneCall(const std::function<bool()>& add)
{
    if (archive == nullptr)
        return false;
    bool added = false;
    try {
        writer = std::make_unique<Writer>(Archive(archive));
        added = add() ? writer->writeAll() : writer->failed();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    // No worker outlives the call.
    LastErrorKept kept;
    writer.reset();
    return added;
}

namespace {

// The entry's time (local, as zip tools show it) and attributes, from the
// folder listing when there is one.
bool EntryInfoOf(const std::wstring& fullPath, const WIN32_FIND_DATAW* listed, zip_fileinfo& entry)
{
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
    entry = {};
    entry.tmz_date.tm_sec = time.wSecond;
    entry.tmz_date.tm_min = time.wMinute;
    entry.tmz_date.tm_hour = time.wHour;
    entry.tmz_date.tm_mday = time.wDay;
    entry.tmz_date.tm_mon = time.wMonth - 1;
    entry.tmz_date.tm_year = time.wYear;
    entry.dosDate = 0;  // minizip computes it from the fields above
    entry.internal_fa = 0;
    entry.external_fa = attributes.dwFileAttributes;
    return true;
}

} // namespace

bool ZipHandler::entryPaths(const std::wstring& filePath, std::wstring& fullPath, std::string& entryName) const
{
    if (filePath.starts_with(L"..\\"))
        return Refused();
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
    entryName = WideToUtf8(name);
    if (entryName.empty())
        return false;
    if (entryName.size() > kMaxNameBytes)
        return TooLong();
    return true;
}

bool ZipHandler::addListedFile(const std::wstring& filePath, const WIN32_FIND_DATAW* listed)
{
    if (archive == nullptr)
        return false;
    std::wstring fullPath;
    std::string entryName;
    zip_fileinfo entry;
    if (!entryPaths(filePath, fullPath, entryName) || !EntryInfoOf(fullPath, listed, entry))
        return false;
    FileHandle file(CreateFileW(fullPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                nullptr));
    if (!file.valid())
        return false;
    // Read here in chunks, each told to the callback as it comes, and cut
    // into blocks for the workers.
    progress.state = 2;
    DeflateJob* job = writer->take();
    if (job == nullptr)
        return false;
    job->input.clear();
    job->dictionary = 0;
    bool first = true;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), writer->chunk(), kChunkSize, &read, nullptr)) {
            writer->giveBack(job);
            return false;
        }
        // A full block is known not to be the last only once more data came.
        if (read != 0 && job->dataBytes() == kBlockBytes) {
            writer->dictionary.assign(job->input.end() - kDictionaryBytes, job->input.end());
            writer->submit(job, entryName, entry, first, false);
            first = false;
            job = writer->take();
            if (job == nullptr)
                return false;
            job->input.reserve(kDictionaryBytes + kBlockBytes);
            job->input.assign(writer->dictionary.begin(), writer->dictionary.end());
            job->dictionary = kDictionaryBytes;
        }
        job->input.insert(job->input.end(), writer->chunk(), writer->chunk() + read);
        if (read == 0)
            break;
        progress.bytes = static_cast<int32_t>(read);
        if (callback(&progress) != 0) {
            writer->giveBack(job);
            return false;
        }
        // A file gives less than asked only at its end: no read more to learn it.
        if (read < kChunkSize)
            break;
    }
    writer->submit(job, entryName, entry, first, true);
    return true;
}

bool ZipHandler::addFolder(const std::wstring& folderPath)
{
    return inOneCall([&] { return addTree(folderPath); });
}

bool ZipHandler::addTree(const std::wstring& folderPath)
{
    const std::wstring fullPath = HasDrive(folderPath) ? folderPath : baseFolder + folderPath;
    if (!StartsWithFolder(fullPath, baseFolder))
        return Refused();
    if (fullPath.size() > kMaxPathLength)
        return TooLong();
    for (FolderListing listing(Join(fullPath, L"*.*")); listing.HasEntry(); listing.Next()) {
        const std::wstring child = Join(fullPath, listing.Entry().cFileName);
        if (listing.EntryIsFolder()) {
            if (!listing.EntryIsLink() && !addTree(child))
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
    const std::wstring archivePath = std::wstring(drive) + directory + name + L".zip";
    if (!open(archivePath))
        return false;
    const bool added = addFolder(folderPath);
    const bool closed = close();
    if (added && closed)
        return true;
    // What was written before the failure closes as a well-formed archive,
    // its last entry cut short under a checksum of what it holds: unpacked
    // later it would pass for the whole folder and overwrite good files.
    const LastErrorKept kept;
    DeleteFileW(archivePath.c_str());
    return false;
}

bool countFolder(const std::wstring& folderPath, FolderCounts& counts)
{
    counts = {};
    return CountInto(folderPath, counts);
}
