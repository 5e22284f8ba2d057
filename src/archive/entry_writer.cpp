#include "archive/entry_writer.h"

#include "archive/archive_support.h"

#include <cstdio>
#include <iterator>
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

    if (!buffers.output)
        buffers.output = std::make_unique_for_overwrite<uint8_t[]>(kWriteBytes);
    uint8_t* const output = buffers.output.get();
    uint32_t pending = 0;
    auto writePending = [&] {
        DWORD written = 0;
        if (pending == 0)
            return true;
        if (!WriteFile(file.get(), output, pending, &written, nullptr) || written != pending) {
            if (written != pending && GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        pending = 0;
        return true;
    };
    for (;;) {
        uint32_t read = 0;
        if (const UnzipFailure failed = reader.read(output + pending, kChunkSize, read); failed != UnzipFailure::None)
            return failReading(failed);
        pending += read;
        if ((read == 0 || pending + kChunkSize > kWriteBytes) && !writePending())
            return Failed(UnzipFailure::System, 0, L"The file of entry " + plan.entry + L" cannot be written.");
        if (read == 0)
            break;
        if (!sink(sinkContext, read))
            return Failed(UnzipFailure::Cancelled, 0, L"The extraction was cancelled.");
    }
    if (const UnzipFailure checked = reader.finish(); checked != UnzipFailure::None)
        return failReading(checked);
    SetEntryTimes(file.get(), plan.dosDate);
    partial.keep();
    return {};
}

} // namespace archive_internal
