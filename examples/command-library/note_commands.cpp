/*
 * Performs two changes to text files and, as commands of their own, the two that undo them later.
 * WriteNote creates a file and AppendLine lengthens one; each hands over an undo row that names
 * RemoveNote or TrimNote with the values it needs. Within the same run DoRollback takes a change
 * back from what DoPerform left in the object, so DoPerform has to come first. The undo commands
 * accept that the file is already gone. The helpers at the top report failure by their result, and
 * the commands write the log.
 */
#include "note_commands.h"

#include "tev/change_journal.h"
#include "tev/handles.h"

#include <windows.h>

#include <utility>

namespace sample {

namespace {

using tev::FileHandle;

// Others may read the file while it is open here, but not write to it.
FileHandle OpenFile(const std::wstring& path, DWORD access, DWORD disposition)
{
    return tev::OwnFileHandle(
        CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The first call measures, the second converts. The length is passed explicitly, so the result
// holds no extra terminator. Empty text returns early because WideCharToMultiByte fails on a
// length of zero.
std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr,
                        nullptr);
    return utf8;
}

// A short write counts as a failure, even when WriteFile itself reports success.
bool WriteAll(HANDLE file, const std::string& bytes)
{
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
        && written == bytes.size();
}

// The end of the file is set at the file pointer, so the handle needs write access. A size beyond
// the end would lengthen the file, which is why TrimNote compares the sizes first.
bool CutTo(HANDLE file, int64_t size)
{
    LARGE_INTEGER at;
    at.QuadPart = size;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// Tells the engine's journal that `path` is about to be made, so that a
// recovery after a crash deletes it. An engine without a journal answers
// TEVJournalNotKept, and the change goes ahead.
bool JournalFileCreated(const std::wstring& path, DWORD& error)
{
    TEVJournalChange change{};
    change.kind = TEVJournalFileCreated;
    change.path = path.c_str();
    const int32_t answer = TEVRecordJournalChange(change);
    if (answer == TEVJournalWritten || answer == TEVJournalNotKept)
        return true;
    // Any other answer is passed on as the error code that the caller logs.
    error = static_cast<DWORD>(answer);
    return false;
}

} // namespace

WriteNote::WriteNote(LogAppender& logger, std::wstring path, std::wstring text)
    : TEVCommand(logger), path(std::move(path)), text(std::move(text))
{
}

bool WriteNote::GetUnistallDBQueryString(std::string& table, std::string& values)
{
    table = "RemoveNote";
    TEVAppendSqlText(values, path);
    return true;
}

bool WriteNote::GetTargetFileName(FileSystemPath& target) const
{
    target = FileSystemPath(path);
    return true;
}

// The order matters: the journal learns of the file before it exists, and `created` is set only
// once this command has made it. When the journal refuses, no file is touched.
bool WriteNote::DoPerform()
{
    DWORD error = 0;
    if (!JournalFileCreated(path, error)) {
        GetLogger().LogCodeFormatWide(TEVLevelCommand, kFileCode,
                                      L"Cannot write the note %ls: the journal refused (%lu)", path.c_str(), error);
        return false;
    }
    // CREATE_NEW: a note never replaces a file that was there before.
    const FileHandle file = OpenFile(path, GENERIC_WRITE, CREATE_NEW);
    if (!file) {
        GetLogger().LogCodeFormatWide(TEVLevelCommand, kFileCode, L"Cannot create the note %ls (error %lu)",
                                      path.c_str(), GetLastError());
        return false;
    }
    // Set before the text is written, so that DoRollback also removes a note whose writing failed
    // halfway. If CREATE_NEW failed because the file was there, it stays unset and that file is
    // kept.
    created = true;
    if (!WriteAll(file.get(), Utf8(text))) {
        GetLogger().LogCodeFormatWide(TEVLevelCommand, kFileCode, L"Cannot write the note %ls (error %lu)",
                                      path.c_str(), GetLastError());
        return false;
    }
    GetLogger().LogFormatWide(TEVLevelDetail, L"Wrote the note %ls", path.c_str());
    return true;
}

bool WriteNote::DoRollback()
{
    if (!created)
        return true;
    // Cleared first, so a second call does nothing. A note that is already gone counts as rolled
    // back.
    created = false;
    return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

AppendLine::AppendLine(LogAppender& logger, std::wstring path, std::wstring line)
    : TEVCommand(logger), path(std::move(path)), line(std::move(line))
{
}

// The size comes from DoPerform, so the row is right only after that has run. A note of 120 bytes
// gives its path and '120', the size to which TrimNote cuts it back.
bool AppendLine::GetUnistallDBQueryString(std::string& table, std::string& values)
{
    table = "TrimNote";
    TEVAppendSqlText(values, path);
    TEVAppendSqlText(values, std::to_wstring(sizeBefore));
    return true;
}

bool AppendLine::DoPerform()
{
    const FileHandle file = OpenFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.get(), &size)) {
        GetLogger().LogCodeFormatWide(TEVLevelCommand, kFileCode, L"Cannot open the note %ls (error %lu)",
                                      path.c_str(), GetLastError());
        return false;
    }
    // Recorded before the first byte is added, as both the rollback and the undo row depend on it.
    sizeBefore = size.QuadPart;
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(file.get(), end, nullptr, FILE_END) || !WriteAll(file.get(), Utf8(line + L"\r\n"))) {
        GetLogger().LogCodeFormatWide(TEVLevelCommand, kFileCode, L"Cannot append to the note %ls (error %lu)",
                                      path.c_str(), GetLastError());
        // Removes whatever part of the line was written. It comes after the log call, since it
        // could change the error that GetLastError returns.
        CutTo(file.get(), sizeBefore);
        return false;
    }
    return true;
}

bool AppendLine::DoRollback()
{
    // A negative size means that DoPerform never got as far as measuring the note, so there is
    // nothing to cut.
    if (sizeBefore < 0)
        return true;
    const FileHandle file = OpenFile(path, GENERIC_WRITE, OPEN_EXISTING);
    // Appending "hi" to 120 bytes makes 124 with the line end; this cuts the file to 120 again.
    return file && CutTo(file.get(), sizeBefore);
}

RemoveNote::RemoveNote(LogAppender& logger, std::wstring path) : TEVCommand(logger), path(std::move(path)) {}

bool RemoveNote::DoPerform()
{
    // A missing file or folder is the state wanted, so it counts as success.
    if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
        return true;
    GetLogger().LogCodeFormatWide(TEVLevelCommand, kFileCode, L"Cannot remove the note %ls (error %lu)", path.c_str(),
                                  GetLastError());
    return false;
}

TrimNote::TrimNote(LogAppender& logger, std::wstring path, int64_t size)
    : TEVCommand(logger), path(std::move(path)), size(size)
{
}

bool TrimNote::DoPerform()
{
    const FileHandle file = OpenFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    // With the note or its folder gone there is nothing left to trim, which is a success.
    if (!file)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    LARGE_INTEGER now;
    // A note that is already as short as it was, or shorter, stays as it is; cutting would pad it
    // up to `size`.
    if (GetFileSizeEx(file.get(), &now) && now.QuadPart <= size)
        return true;
    if (CutTo(file.get(), size))
        return true;
    GetLogger().LogCodeFormatWide(TEVLevelCommand, kFileCode, L"Cannot cut the note %ls back (error %lu)", path.c_str(),
                                  GetLastError());
    return false;
}

} // namespace sample
