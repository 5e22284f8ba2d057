/*
 * Writes a shell link to disk as a command that can be performed, rolled back and committed.
 * DoPerform checks the path, moves an existing file aside, journals the new file and only then
 * calls WriteShortcut, which does the COM work and names the call that failed. `created` and
 * `replaced` carry the state over to DoRollback, which deletes the link before it puts the old
 * file back; DoCommit releases the old file instead.
 */
#include "shortcut_commands.h"

#include "file_system.h"
#include "journal_client.h"
#include "messages.h"
#include "text.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <cwchar>
#include <memory>

namespace stdcommands {

namespace {

constexpr char kCreateShortcutName[] = "CreateShortcut";
constexpr char kDeleteFileTable[] = "DeleteFile";

// COM for the calling thread, for as long as the shortcut is written. A
// thread that has COM already in another model keeps it, and the shell
// link works in either.
class ComScope {
public:
    ComScope() : result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    // Only a successful CoInitializeEx is balanced. S_FALSE, for a thread already initialised in
    // this model, is a success and counts too; RPC_E_CHANGED_MODE is a failure and must not be
    // undone here.
    ~ComScope()
    {
        if (SUCCEEDED(result))
            CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT result;
};

// Lets unique_ptr give up a COM reference through Release instead of delete.
template <typename Interface>
struct ComRelease {
    void operator()(Interface* object) const { object->Release(); }
};
template <typename Interface>
using ComPointer = std::unique_ptr<Interface, ComRelease<Interface>>;

// 0x80070005 has the Win32 facility and code 5, so it reads as error 5; 0x80040154 has another
// facility and is printed as hexadecimal.
std::wstring ResultText(HRESULT result)
{
    // A Win32 error inside the result reads best as that error.
    if (HRESULT_FACILITY(result) == FACILITY_WIN32)
        return ErrorText(HRESULT_CODE(result));
    wchar_t text[32];
    std::swprintf(text, 32, L"Result 0x%08lx", static_cast<unsigned long>(result));
    return text;
}

} // namespace

// The base class is initialised first, while `shortcut` still holds its text; only then is it
// moved into `path`.
CreateShortcutCommand::CreateShortcutCommand(LogAppender& logger, std::wstring shortcut, ShortcutSettings settings)
    : StdCommand(logger, kCreateShortcutName, shortcut), path(std::move(shortcut)), settings(std::move(settings))
{
}

// Adds one row for the DeleteFile table, with the shortcut's path as its SQL text.
bool CreateShortcutCommand::GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries)
{
    std::string values;
    TEVAppendSqlText(values, path);
    queries.push_back({kDeleteFileTable, values});
    return true;
}

bool CreateShortcutCommand::GetTargetFileName(FileSystemPath& target) const
{
    target = FileSystemPath(path);
    return true;
}

long CreateShortcutCommand::WriteShortcut(const char*& failedCall) const
{
    // Declared before the COM pointers so that it is destroyed after them: the interfaces have to
    // be released before CoUninitialize.
    const ComScope com;
    IShellLinkW* rawLink = nullptr;
    failedCall = "CoCreateInstance(ShellLink)";
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                      reinterpret_cast<void**>(&rawLink));
    if (FAILED(result))
        return result;
    const ComPointer<IShellLinkW> link(rawLink);
    struct Setting {
        const char* call;
        HRESULT result;
    };
    // The braced list makes all five calls, in order, before the loop looks at any result. The
    // first failure in that order is the one reported, even if later calls failed too.
    for (const Setting& setting : {
             Setting{"SetPath", link->SetPath(settings.target.c_str())},
             Setting{"SetArguments", link->SetArguments(settings.arguments.c_str())},
             Setting{"SetWorkingDirectory", link->SetWorkingDirectory(settings.workingFolder.c_str())},
             Setting{"SetIconLocation", link->SetIconLocation(settings.icon.c_str(), settings.iconIndex)},
             Setting{"SetDescription", link->SetDescription(settings.description.c_str())},
         }) {
        if (FAILED(setting.result)) {
            failedCall = setting.call;
            return setting.result;
        }
    }
    IPersistFile* rawFile = nullptr;
    failedCall = "QueryInterface(IPersistFile)";
    result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&rawFile));
    if (FAILED(result))
        return result;
    // A second reference to the same object, released separately from `link`.
    const ComPointer<IPersistFile> file(rawFile);
    failedCall = "IPersistFile::Save";
    return file->Save(path.c_str(), TRUE);
}

bool CreateShortcutCommand::DoPerform()
{
    // Cleared first, so that a refusal below leaves DoRollback no file of this command to delete.
    created = false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (IsFolder(attributes)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kTargetIsFolder, path.c_str());
        return false;
    }
    // Checked before anything is moved or journalled, so this refusal leaves the disk untouched.
    const std::wstring folder = FileSystemPath(path).GetParent().GetPath();
    if (!IsFolder(GetFileAttributesW(folder.c_str()))) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kShortcutNoFolder, path.c_str(),
                                      folder.c_str());
        return false;
    }
    // `attributes` dates from before the move; a valid value means a file stands at the path and
    // has to make room.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        unsigned long error = 0;
        if (!replaced.MoveAside(path, error)) {
            GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kMoveAsideFailed, path.c_str(),
                                          replaced.FailureText(error).c_str());
            return false;
        }
        GetLogger().LogFormatWide(level::kDetail, text::kMovedAside, path.c_str(), replaced.BackupPath().c_str());
    }
    // Journalled before the file exists, so that a recovery knows of it even if the write is cut
    // short. When this fails, the old file returns at once.
    if (unsigned long error = 0; !JournalFileCreated(path, error)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kJournalFailed, path.c_str(),
                                      ErrorText(error).c_str());
        PutBackReplaced();
        return false;
    }
    const char* failedCall = "";
    const HRESULT result = WriteShortcut(failedCall);
    if (FAILED(result)) {
        // A save that broke off may have left part of the file.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        // The result is not checked, since the save may have written nothing. This comes before
        // PutBackReplaced because the old file returns to the same path.
        DeleteFileW(path.c_str());
        GetLogger().LogCodeFormatWide(level::kFailed, code::kFile, text::kShortcutFailed, path.c_str(),
                                      Wide(failedCall).c_str(), ResultText(result).c_str());
        PutBackReplaced();
        return false;
    }
    created = true;
    GetLogger().LogFormatWide(level::kDetail, text::kShortcutCreated, path.c_str(), settings.target.c_str());
    return true;
}

bool CreateShortcutCommand::DoRollback()
{
    if (created) {
        // DeleteFileW refuses a read-only file, so the attributes are reset first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        // A link that is already gone counts as removed. Any other failure stops here with
        // `created` still set, and the old file is not put back over the link.
        if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
            GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kRemoveFailed, path.c_str(),
                                          LastErrorText().c_str());
            return false;
        }
        // Without this, a second rollback would delete the file that PutBackReplaced has just
        // returned.
        created = false;
    }
    return PutBackReplaced();
}

bool CreateShortcutCommand::DoCommit()
{
    replaced.Release();
    return true;
}

// Also runs when nothing was moved aside, as after a failed journal entry for a new path, so
// Restore has to accept that case. DoPerform ignores the answer because it fails anyway.
bool CreateShortcutCommand::PutBackReplaced()
{
    unsigned long error = 0;
    if (replaced.Restore(error))
        return true;
    GetLogger().LogCodeFormatWide(level::kRollback, code::kRestore, text::kRestoreFailed, path.c_str(),
                                  replaced.FailureText(error).c_str());
    return false;
}

} // namespace stdcommands
