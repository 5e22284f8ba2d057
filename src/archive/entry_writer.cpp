#include "archive/entry_writer.h"

#include "archive/archive_support.h"

#include <zlib.h>

#include <cstdio>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace archive_internal {

namespace {

// Removes the file of an entry that failed unless it was kept: whatever
// was written of it must not pass for the entry.
class PartialFile {
public:
    PartialFile(FileHandle& file, std::wstring path) : file(file), path(std::move(path)) {}
    ~PartialFile()
    {
        if (kept)
            return;
        // The clean-up calls below may set a last error of their own, and the caller still wants
        // the one of the failure.
        LastErrorKept error;
        // The handle was opened without sharing, so the file cannot be deleted while it is open.
        file.reset();
        // The plan may have made the file read-only, and DeleteFileW refuses such a file.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void keep() { kept = true; }

private:
    // The handle belongs to WriteEntry, which declares it before this guard, so it is still there
    // when the destructor closes it.
    FileHandle& file;
    std::wstring path;
    bool kept = false;
};

std::wstring Hex(uint32_t value)
{
    // Eight digits and the terminator: 0x1F gives "0000001F".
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
        return L"Entry " + entry + L" is compressed with a method other than stored, deflate or zstd.";
    case UnzipFailure::MissingPassword: return L"Entry " + entry + L" is encrypted and no key was given.";
    case UnzipFailure::WrongPassword: return L"Entry " + entry + L" is encrypted with another key (wrong password).";
    case UnzipFailure::Truncated: return L"The archive is truncated: it ends inside the data of entry " + entry + L".";
    case UnzipFailure::DamagedData: return L"The compressed data of entry " + entry + L" is damaged.";
    case UnzipFailure::WrongDictionary:
        return reader.hasDictionary()
            ? L"Entry " + entry + L" was compressed with another zstd dictionary than the archive's."
            : L"Entry " + entry + L" was compressed with a zstd dictionary that the archive does not hold.";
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
        && (failure == UnzipFailure::DamagedData || failure == UnzipFailure::WrongDictionary
            || failure == UnzipFailure::SizeMismatch
            || failure == UnzipFailure::ChecksumMismatch))
        sentence += L" It is encrypted: a wrong key can show so too.";
    return sentence;
}

// A result of 0 makes Failed() take the thread's last error, which for System is the only one that
// tells the cause. Kinds without a closer code, such as SizeMismatch, become ERROR_FILE_CORRUPT.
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
// access time stays. False when the time cannot be set: a file installed
// from the entry would carry the moment of the extraction as its own. A
// DOS time that names no moment leaves the file the time of its writing.
bool SetEntryTimes(HANDLE file, uint32_t dosDate)
{
    FILETIME local;
    FILETIME utc;
    if (!DosDateTimeToFileTime(HIWORD(dosDate), LOWORD(dosDate), &local) || !LocalFileTimeToFileTime(&local, &utc))
        return true;
    return SetFileTime(file, &utc, nullptr, &utc) != FALSE;
}

// Writes the blocks of one large entry and sums their CRC-32 on a thread of
// its own, so that inflating the next block overlaps with both. Blocks are
// written in the order they are handed over; at most kBlocks are held.
//
//   free --block()/hand()--> handed --writer: WriteFile, crc32--> free
//
// A failed write stops the writer; the next hand() or finish() tells.
class BlockWriter {
public:
    // One block is being filled while up to two wait or are being written.
    static constexpr uint32_t kBlocks = 3;

    explicit BlockWriter(HANDLE file) : file(file)
    {
        for (auto& block : blocks)
            block = std::make_unique_for_overwrite<uint8_t[]>(kWriteBytes);
        thread = std::thread([this] { write(); });
    }
    ~BlockWriter() { stop(); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Needs no lock: only the calling thread changes `handed`, and hand() returned true only once
    // this slot was free. With 4 handed and 2 written, slots 2 and 0 are taken and 4 % 3 gives
    // slot 1.
    uint8_t* block() { return blocks[handed % kBlocks].get(); }

    // False once a write failed, with its error as the last error.
    bool hand(uint32_t bytes)
    {
        AcquireSRWLockExclusive(&lock);
        sizes[handed % kBlocks] = bytes;
        ++handed;
        WakeConditionVariable(&changed);
        // Waits until the next slot is free, so block() can be used at once. True does not mean
        // that this block is on disk: a failure still to come shows in a later hand() or in
        // finish().
        while (handed - written >= kBlocks && !failed)
            SleepConditionVariableSRW(&changed, &lock, INFINITE, 0);
        const bool ok = !failed;
        ReleaseSRWLockExclusive(&lock);
        if (!ok)
            SetLastError(error);
        return ok;
    }

    // Waits for every block; false when a write failed.
    bool finish(uint32_t& crc)
    {
        stop();
        // The writer thread has been joined, so its results can be read without the lock.
        crc = sum;
        if (failed)
            SetLastError(error);
        return !failed;
    }

private:
    void write()
    {
        AcquireSRWLockExclusive(&lock);
        for (;;) {
            while (written == handed && !closing)
                SleepConditionVariableSRW(&changed, &lock, INFINITE, 0);
            // Closing alone does not end the loop: blocks already handed over are written first,
            // unless a write failed.
            if (written == handed || failed)
                break;
            const uint8_t* bytes = blocks[written % kBlocks].get();
            const uint32_t size = sizes[written % kBlocks];
            // Released for the slow part, so that the other thread can go on. The slot cannot be
            // refilled meanwhile, because `written` is raised only afterwards.
            ReleaseSRWLockExclusive(&lock);
            DWORD done = 0;
            const bool ok = WriteFile(file, bytes, size, &done, nullptr) && done == size;
            // A short write may count as a success and leave no error; a failure must not be
            // reported with error 0.
            if (!ok && done != size && GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_WRITE_FAULT);
            const DWORD lastError = GetLastError();
            if (ok)
                sum = static_cast<uint32_t>(crc32(sum, bytes, size));
            AcquireSRWLockExclusive(&lock);
            if (!ok) {
                failed = true;
                error = lastError;
            }
            ++written;
            // Waking one thread is enough: the writer sleeps only when no block is held, the other
            // only when all are, so they never sleep at the same time.
            WakeConditionVariable(&changed);
        }
        ReleaseSRWLockExclusive(&lock);
    }

    void stop()
    {
        // finish() has already joined the thread when the destructor gets here.
        if (!thread.joinable())
            return;
        AcquireSRWLockExclusive(&lock);
        closing = true;
        WakeAllConditionVariable(&changed);
        ReleaseSRWLockExclusive(&lock);
        LastErrorKept kept;
        thread.join();
    }

    HANDLE file;
    std::unique_ptr<uint8_t[]> blocks[kBlocks];
    uint32_t sizes[kBlocks] = {};
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    uint64_t handed = 0;
    uint64_t written = 0;
    bool closing = false;
    bool failed = false;
    // The last error belongs to one thread, so the writer's is carried over here and set again by
    // hand() or finish().
    DWORD error = 0;
    uint32_t sum = static_cast<uint32_t>(crc32(0, nullptr, 0));
    std::thread thread;
};

// Below this an entry is written by the thread that inflates it: a thread
// of its own costs more than it saves.
constexpr uint64_t kOverlapBytes = 4 * kWriteBytes;

// An error of 0 stands for the thread's last error at the failure.
EntryOutcome Failed(UnzipFailure failure, DWORD error, std::wstring text)
{
    EntryOutcome outcome;
    outcome.failure = failure;
    outcome.error = error != 0 ? error : GetLastError();
    outcome.text = std::move(text);
    return outcome;
}

} // namespace

EntryOutcome WriteEntry(unzFile archive, EntryBuffers& buffers, const EntryPlan& plan, const char* password,
                        DWORD disposition, ChunkSink sink, void* sinkContext)
{
    FileHandle file(CreateFileW(plan.target.c_str(), GENERIC_WRITE, 0, nullptr, disposition, plan.attributes, nullptr));
    if (!file.valid()) {
        EntryOutcome outcome =
            Failed(UnzipFailure::System, 0, L"The file of entry " + plan.entry + L" cannot be created.");
        outcome.created = false;
        return outcome;
    }
    PartialFile partial(file, plan.target);
    EntryReader reader(archive, buffers.inflate);
    auto failReading = [&](UnzipFailure kind) { return Failed(kind, EntryError(kind), EntryReason(kind, plan.entry, reader)); };
    if (const UnzipFailure opened = reader.open(plan.sizes, password); opened != UnzipFailure::None)
        return failReading(opened);

    // A thread that cannot be had leaves the writing here.
    std::unique_ptr<BlockWriter> writer;
    if (plan.sizes.uncompressed_size >= kOverlapBytes) {
        try {
            writer = std::make_unique<BlockWriter>(file.get());
            reader.leaveCrc();
        } catch (const std::system_error&) {
            writer.reset();
        } catch (const std::bad_alloc&) {
            writer.reset();
        }
    }
    if (!writer && !buffers.output)
        buffers.output = std::make_unique_for_overwrite<uint8_t[]>(kWriteBytes);
    uint8_t* output = writer ? writer->block() : buffers.output.get();
    uint32_t pending = 0;
    auto writePending = [&] {
        if (pending == 0)
            return true;
        if (writer) {
            if (!writer->hand(pending))
                return false;
            output = writer->block();
            pending = 0;
            return true;
        }
        DWORD written = 0;
        if (!WriteFile(file.get(), output, pending, &written, nullptr) || written != pending) {
            if (written != pending && GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        pending = 0;
        return true;
    };
    auto failWriting = [&] { return Failed(UnzipFailure::System, 0, L"The file of entry " + plan.entry + L" cannot be written."); };
    for (;;) {
        uint32_t read = 0;
        if (const UnzipFailure failed = reader.read(output + pending, kChunkSize, read); failed != UnzipFailure::None)
            return failReading(failed);
        pending += read;
        if ((read == 0 || pending + kChunkSize > kWriteBytes) && !writePending())
            return failWriting();
        if (read == 0)
            break;
        if (!sink(sinkContext, read))
            return Failed(UnzipFailure::Cancelled, 0, L"The extraction was cancelled.");
    }
    if (writer) {
        uint32_t crc = 0;
        if (!writer->finish(crc))
            return failWriting();
        reader.setCrc(crc);
    }
    if (const UnzipFailure checked = reader.finish(); checked != UnzipFailure::None)
        return failReading(checked);
    if (!SetEntryTimes(file.get(), plan.dosDate))
        return Failed(UnzipFailure::System, 0, L"The time of entry " + plan.entry + L" cannot be set.");
    partial.keep();
    return {};
}

} // namespace archive_internal
