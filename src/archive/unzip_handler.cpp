#include "archive/zip_handlers.h"

#include "archive/archive_support.h"
#include "archive/entry_pool.h"
#include "archive/entry_reader.h"
#include "archive/entry_writer.h"
#include "archive/file_functions.h"
#include "common/strings.h"
#include "filesystem/path.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

using namespace archive_internal;

namespace {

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

bool CreateDirectoryTree(const std::wstring& path, std::vector<std::wstring>* made)
{
    if (path.empty())
        return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const size_t cut = path.rfind(L'\\');
    if (cut != std::wstring::npos && !CreateDirectoryTree(path.substr(0, cut), made))
        return false;
    if (!CreateDirectoryW(path.c_str(), nullptr))
        return false;
    if (made != nullptr)
        made->push_back(path);
    return true;
}

std::wstring ParentOf(const std::wstring& target)
{
    return target.substr(0, target.rfind(L'\\'));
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

std::wstring Quoted(const std::string& entry)
{
    return L"'" + Utf8ToWide(entry) + L"'";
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

UnzipHandler::UnzipHandler() : callback(ContinueAlways), buffers(std::make_unique<EntryBuffers>()) {}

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
    readFailure = 0;
    zlib_filefunc_def functions = WideFileFunctions(&readFailure);
    archive = unzOpen2(reinterpret_cast<const char*>(archivePath.c_str()), &functions);
    if (archive == nullptr) {
        if (GetFileAttributesW(archivePath.c_str()) == INVALID_FILE_ATTRIBUTES)
            return fail(UnzipFailure::Missing, 0, L"The archive does not exist.");
        // A file that cannot be read is not a damaged one.
        if (readFailure != 0)
            return fail(UnzipFailure::System, readFailure, L"The archive cannot be read.");
        if (IsEndRecordAlone(archivePath))
            return fail(UnzipFailure::Empty, ERROR_FILE_CORRUPT, L"The archive holds no entries.");
        return fail(UnzipFailure::NotAnArchive, ERROR_FILE_CORRUPT,
                    L"The archive is truncated or is not a zip archive: its central directory cannot be found.");
    }
    archivePath.copy(defaultDestination, destinationLength);
    defaultDestination[destinationLength] = L'\0';
    openedPath = archivePath;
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
    buffers->inflate.dictionary = nullptr;
    dictionary.reset();
    dictionaryLoaded = false;
}

// An entry of that name is a dictionary only when it holds one: zstd's
// dictionaries begin with their own magic number. Anything else of that
// name is a file like any other.
bool UnzipHandler::loadDictionary()
{
    if (dictionaryLoaded)
        return true;
    dictionaryLoaded = true;
    unz64_file_pos current{};
    const bool hasCurrent = unzGetFilePos64(Archive(archive), &current) == UNZ_OK;
    auto restore = [&] { return !hasCurrent || unzGoToFilePos64(Archive(archive), &current) == UNZ_OK; };
    unz_file_info64 info{};
    unz64_file_pos position{};
    if (unzLocateFile(Archive(archive), kZstdDictionaryEntry, 1) != UNZ_OK
        || unzGetCurrentFileInfo64(Archive(archive), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK
        || info.uncompressed_size > kMaxDictionaryBytes || info.uncompressed_size < 8
        || unzGetFilePos64(Archive(archive), &position) != UNZ_OK) {
        if (!restore())
            return fail(UnzipFailure::EntryList, ERROR_FILE_CORRUPT, L"An entry of the central directory cannot be read.");
        return true;
    }
    // A byte more than declared: data that goes on shows.
    std::string bytes(static_cast<size_t>(info.uncompressed_size) + 1, '\0');
    UnzipFailure failed = UnzipFailure::None;
    {
        EntryReader reader(Archive(archive), buffers->inflate);
        failed = reader.open(info, password);
        for (size_t at = 0; failed == UnzipFailure::None;) {
            uint32_t got = 0;
            const uint32_t room = static_cast<uint32_t>(std::min<size_t>(kChunkSize, bytes.size() - at));
            failed = reader.read(reinterpret_cast<uint8_t*>(bytes.data()) + at, room, got);
            at += got;
            if (failed == UnzipFailure::None && got == 0)
                failed = reader.finish();
            if (got == 0)
                break;
        }
    }
    bytes.pop_back();
    if (failed != UnzipFailure::None) {
        const DWORD error = failed == UnzipFailure::System ? GetLastError() : ERROR_FILE_CORRUPT;
        return fail(failed, error,
                    L"The archive's zstd dictionary (entry " + Quoted(kZstdDictionaryEntry) + L") cannot be read.");
    }
    if (bytes.size() >= 4 && static_cast<uint8_t>(bytes[0]) == 0x37 && static_cast<uint8_t>(bytes[1]) == 0xA4
        && static_cast<uint8_t>(bytes[2]) == 0x30 && static_cast<uint8_t>(bytes[3]) == 0xEC) {
        ZSTD_DDict* digested = ZSTD_createDDict(bytes.data(), bytes.size());
        if (digested == nullptr)
            return fail(UnzipFailure::System, ERROR_NOT_ENOUGH_MEMORY, L"The archive's zstd dictionary cannot be digested.");
        dictionary = std::make_unique<ZstdDictionary>(digested, position);
        buffers->inflate.dictionary = digested;
    }
    if (!restore())
        return fail(UnzipFailure::EntryList, ERROR_FILE_CORRUPT, L"An entry of the central directory cannot be read.");
    return true;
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
    if (!loadDictionary())
        return false;
    unsigned workers = openedPath.empty() ? 0 : EntryPool::WorkerCount(global.number_entry);
    if (threadLimit != 0)
        workers = std::min(workers, threadLimit);
    if (workers >= 2)
        return extractInParallel(destination, global.number_entry, workers);
    return extractOneByOne(destination, global.number_entry);
}

// From the current entry on.
bool UnzipHandler::extractOneByOne(const wchar_t* destination, uint64_t declaredEntries)
{
    for (uLong walked = 1;; ++walked) {
        if (!extractCurrentEntry(destination))
            return false;
        bool atEnd = false;
        if (!nextEntry(declaredEntries, walked, atEnd))
            return false;
        if (atEnd)
            return true;
    }
}

namespace {

// How many file entries the walk may hand out before the one whose
// progress is being reported: enough to keep every worker busy while one
// large entry holds the head.
constexpr size_t kJobsAhead = 64;

// The name under which the system finds a path: the letter case aside, and
// each part without the dots and blanks that end it, which opening a file
// drops. Two targets of one key are one file.
std::wstring FileKey(const std::wstring& path)
{
    std::wstring key;
    key.reserve(path.size());
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(path.find(L'\\', start), path.size());
        size_t kept = end;
        while (kept > start && (path[kept - 1] == L'.' || path[kept - 1] == L' '))
            --kept;
        // "." and ".." never reach here: a name with them is refused first.
        key.append(path, start, kept - start);
        if (end == path.size())
            break;
        key += L'\\';
        start = end + 1;
    }
    return PathKey(std::move(key));
}

// A part with a tilde may be the short name of another entry's file: such
// a target waits for every job before it, and every job after it waits.
bool MayBeAShortName(const std::wstring& path, size_t destinationLength)
{
    return path.find(L'~', destinationLength) != std::wstring::npos;
}

// Whether the target, or a folder on its way below the destination, is the
// file of a job handed out before: one after another, that job would have
// finished first. Keys of targets that may be short names are kept with
// a lone tilde beside them.
bool MeetsHandedOut(const std::multiset<std::wstring>& handedOut, const std::wstring& target,
                    size_t destinationLength)
{
    if (handedOut.empty())
        return false;
    if (MayBeAShortName(target, destinationLength) || handedOut.count(L"~") != 0)
        return true;
    for (std::wstring path = target; path.size() > destinationLength; path = ParentOf(path))
        if (handedOut.count(FileKey(path)) != 0)
            return true;
    return false;
}

void HandOut(std::multiset<std::wstring>& handedOut, const std::wstring& target, size_t destinationLength)
{
    handedOut.insert(FileKey(target));
    if (MayBeAShortName(target, destinationLength))
        handedOut.insert(L"~");
}

void TakeBack(std::multiset<std::wstring>& handedOut, const std::wstring& target, size_t destinationLength)
{
    const auto one = [&](const std::wstring& key) {
        const auto found = handedOut.find(key);
        if (found != handedOut.end())
            handedOut.erase(found);
    };
    one(FileKey(target));
    if (MayBeAShortName(target, destinationLength))
        one(L"~");
}

} // namespace

// The calling thread walks the central directory, checks each entry and
// makes its folders, and hands each file entry to the pool; it reports the
// jobs' chunks to the callback in archive order, so the callback sees the
// same sizes in the same order as in a walk on one thread, and a cancel or
// a failure ends the extraction at the same entry, with the same answer.
// What the workers wrote beyond that entry is removed again, and so are
// the folders made for it: the caller finds what one thread would have
// left. A target that exists already is replaced only in order.
//
// Jobs are numbered in archive order; `head` is the first not yet reported
// whole. The walk runs ahead of it by at most kJobsAhead jobs, and waits
// for it where an entry meets the target of a job handed out before.
class UnzipHandler::ParallelExtraction {
public:
    ParallelExtraction(UnzipHandler& handler, EntryPool& pool, const wchar_t* destination, uint64_t declaredEntries)
        : handler(handler), pool(pool), destination(destination), destinationLength(std::wcslen(destination)),
          declaredEntries(declaredEntries)
    {
    }

    bool Run()
    {
        handler.progress.state = 2;
        for (;;) {
            bool waits = false;
            while (walking && !waits && jobs - head < kJobsAhead && !pool.stopping())
                waits = !WalkOne();
            if (head == jobs) {
                if (walking)
                    continue;
                return EndOfWalk();
            }
            const EntryPool::Progress job = pool.await(head, seen);
            if (!ReportChunks(job))
                return Undo();
            if (const std::optional<bool> ended = SettleHead(job.state))
                return *ended;
        }
    }

private:
    void StopWalking()
    {
        walking = false;
        walkEnd = {true, handler.failure, handler.failureText, handler.refusedEntry, GetLastError()};
    }

    // False when the entry must wait until every job before it is done.
    bool WalkOne()
    {
        EntryPlan plan;
        bool isFolder = false;
        if (!handler.planEntry(destination, plan, isFolder)) {
            StopWalking();
            return true;
        }
        if (!isFolder) {
            if (MeetsHandedOut(handedOut, plan.target, destinationLength)) {
                if (head < jobs)
                    return false;
                handedOut.clear();
            }
            std::vector<std::wstring> made;
            const bool madeAll = handler.ensureFolder(ParentOf(plan.target), &made);
            for (std::wstring& folder : made)
                madeFolders.emplace_back(jobs, std::move(folder));
            if (!madeAll) {
                handler.fail(UnzipFailure::System, 0, L"The folders of entry " + plan.entry + L" cannot be created.");
                StopWalking();
                return true;
            }
            HandOut(handedOut, plan.target, destinationLength);
            pool.add(std::move(plan));
            ++jobs;
        }
        bool atEnd = false;
        if (!handler.nextEntry(declaredEntries, walked, atEnd)) {
            StopWalking();
            return true;
        }
        ++walked;
        walking = !atEnd;
        return true;
    }

    // Every job is done and the walk has ended: its own end is the answer.
    bool EndOfWalk()
    {
        pool.finish();
        if (!walkEnd.failed)
            return true;
        handler.failure = walkEnd.failure;
        handler.failureText = walkEnd.text;
        handler.refusedEntry = walkEnd.refused;
        SetLastError(walkEnd.error);
        return false;
    }

    // The head job's chunks not reported yet; false when the callback cancels.
    bool ReportChunks(const EntryPool::Progress& job)
    {
        for (; seen < job.chunks; ++seen) {
            handler.progress.bytes = static_cast<int32_t>(
                seen + 1 < job.chunks ? kChunkSize : job.bytes - uint64_t{seen} * kChunkSize);
            if (handler.callback(&handler.progress) != 0) {
                pool.stopFrom(head);
                handler.fail(UnzipFailure::Cancelled, 0, L"The extraction was cancelled.");
                return false;
            }
        }
        return true;
    }

    // What the head job's state means: the extraction's answer when it ends
    // here, none when it goes on (with the next job or this one again).
    std::optional<bool> SettleHead(EntryPool::State state)
    {
        switch (state) {
        case EntryPool::State::Done:
            // A later entry of the same name finds this file there and
            // replaces it in order.
            TakeBack(handedOut, pool.plan(head).target, destinationLength);
            pool.release(head);
            ++head;
            seen = 0;
            return std::nullopt;
        case EntryPool::State::NotCreated: {
            // As one thread would: a folder that went missing is made
            // again once, and a file that is there is replaced.
            const EntryOutcome& outcome = pool.outcome(head);
            if (outcome.error == ERROR_PATH_NOT_FOUND) {
                handler.knownFolders.clear();
                if (!handler.ensureFolder(ParentOf(pool.plan(head).target))) {
                    handler.fail(UnzipFailure::System, 0, outcome.text);
                    return Undo();
                }
            }
            pool.redo(head);
            return std::nullopt;
        }
        case EntryPool::State::Failed: {
            const EntryOutcome& outcome = pool.outcome(head);
            handler.refusedEntry.clear();
            handler.fail(outcome.failure, outcome.error, outcome.text);
            return Undo();
        }
        case EntryPool::State::Stopped:
            handler.fail(UnzipFailure::Cancelled, ERROR_CANCELLED, L"The extraction was cancelled.");
            return Undo();
        default: return std::nullopt;
        }
    }

    // After a cancel or a failed job: nothing from the head job on stays.
    bool Undo()
    {
        LastErrorKept kept;
        pool.finish();
        pool.removeFrom(head);
        for (auto made = madeFolders.rbegin(); made != madeFolders.rend(); ++made)
            if (made->first > head)
                RemoveDirectoryW(made->second.c_str());
        handler.knownFolders.clear();
        return false;
    }

    UnzipHandler& handler;
    EntryPool& pool;
    const wchar_t* destination;
    const size_t destinationLength;
    const uint64_t declaredEntries;
    std::multiset<std::wstring> handedOut;
    // Folders the walk made, each with the index of the job it made it for.
    std::vector<std::pair<size_t, std::wstring>> madeFolders;
    size_t jobs = 0;
    size_t head = 0;    // the first job not yet reported whole
    uint32_t seen = 0;  // chunks of the head job reported
    bool walking = true;
    struct {
        bool failed = false;
        UnzipFailure failure = UnzipFailure::None;
        std::wstring text;
        std::string refused;
        DWORD error = 0;
    } walkEnd;
    uLong walked = 1;
};

bool UnzipHandler::extractInParallel(const wchar_t* destination, uint64_t declaredEntries, unsigned workers)
{
    EntryPool pool(openedPath, password, workers, dictionary ? dictionary->get() : nullptr);
    if (pool.size() < 2) {
        pool.finish();
        return extractOneByOne(destination, declaredEntries);
    }
    return ParallelExtraction(*this, pool, destination, declaredEntries).Run();
}

bool UnzipHandler::ReportChunk(void* handler, uint32_t bytes)
{
    auto& self = *static_cast<UnzipHandler*>(handler);
    self.progress.bytes = static_cast<int32_t>(bytes);
    return self.callback(&self.progress) == 0;
}

bool UnzipHandler::planEntry(const std::wstring& destination, EntryPlan& plan, bool& isFolder)
{
    ZipEntryInfo info;
    isFolder = false;
    if (!getCurrentEntryInfo(info)) {
        if (GetLastError() == ERROR_FILENAME_EXCED_RANGE)
            return fail(UnzipFailure::NameTooLong, ERROR_FILENAME_EXCED_RANGE,
                        L"An entry is refused: its name is longer than " + std::to_wstring(kMaxNameBytes)
                            + L" bytes.");
        return fail(UnzipFailure::EntryList, ERROR_FILE_CORRUPT, L"An entry of the central directory cannot be read.");
    }
    if (unzGetCurrentFileInfo64(Archive(archive), &plan.sizes, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK
        || unzGetFilePos64(Archive(archive), &plan.position) != UNZ_OK)
        return fail(UnzipFailure::EntryList, ERROR_FILE_CORRUPT, L"An entry of the central directory cannot be read.");
    // Folders appear only as the parents of files; the dictionary is the
    // archive's, not a file of it.
    if (info.isFolder || (dictionary && dictionary->isAt(plan.position))) {
        isFolder = true;
        return true;
    }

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
    plan.entry = entry;
    plan.target = std::move(target);
    plan.attributes = info.externalAttributes & kSettableAttributes;
    plan.dosDate = info.dosDate;
    return true;
}

bool UnzipHandler::extractCurrentEntry(const wchar_t* destinationFolder)
{
    if (archive == nullptr)
        return false;
    const std::wstring destination = destinationFolder != nullptr ? destinationFolder : defaultDestination;
    if (!ensureFolder(destination))
        return fail(UnzipFailure::System, 0, L"The destination folder cannot be created.");
    if (!loadDictionary())
        return false;
    EntryPlan plan;
    bool isFolder = false;
    if (!planEntry(destination, plan, isFolder))
        return false;
    if (isFolder)
        return true;
    const std::wstring parent = ParentOf(plan.target);
    if (!ensureFolder(parent))
        return fail(UnzipFailure::System, 0, L"The folders of entry " + plan.entry + L" cannot be created.");

    progress.state = 2;
    EntryOutcome outcome = WriteEntry(Archive(archive), *buffers, plan, password, CREATE_ALWAYS, ReportChunk, this);
    // A folder found before may have been removed since: made again once.
    if (!outcome.created && outcome.error == ERROR_PATH_NOT_FOUND) {
        knownFolders.clear();
        if (ensureFolder(parent))
            outcome = WriteEntry(Archive(archive), *buffers, plan, password, CREATE_ALWAYS, ReportChunk, this);
        else
            outcome.error = GetLastError();
    }
    if (outcome.failure != UnzipFailure::None)
        return fail(outcome.failure, outcome.error, outcome.text);
    return true;
}

bool UnzipHandler::ensureFolder(const std::wstring& folder, std::vector<std::wstring>* made)
{
    if (knownFolders.count(folder) != 0)
        return true;
    if (!CreateDirectoryTree(folder, made))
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
