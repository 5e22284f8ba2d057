#include "moved_aside.h"

#include "file_system.h"
#include "journal_client.h"
#include "text.h"

#include "tev/path.h"
#include "tev/protected_folder.h"

#include <windows.h>
#include <objbase.h>
#include <winternl.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <vector>

namespace stdcommands {

namespace {

constexpr wchar_t kBackupParent[] = L"veltoTemp";
constexpr wchar_t kBackupFolder[] = L"backup";
// Another operation may remove the empty backup folder between our making
// it and moving into it.
constexpr int kMoveAttempts = 3;
// A folder as well as a file; a link, not what it links to.
constexpr DWORD kOpenItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// The rename below hands the name to the kernel as it is, and older systems
// take only its own form there.
std::wstring KernelPath(const std::wstring& path)
{
    if (path.rfind(L"\\\\", 0) == 0)
        return L"\\??\\UNC\\" + path.substr(2);
    return L"\\??\\" + path;
}

bool RenameOpenObject(HANDLE handle, const std::wstring& newPath)
{
    const std::wstring name = KernelPath(newPath);
    const size_t nameBytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, name.data(), nameBytes);
    return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != FALSE;
}

// The backup folders, made or found as the engine makes its own folders:
// writable by administrators alone. A planted link there, which would carry
// what is moved aside and later the engine's clean-up to wherever it
// points, is answered as kBackupFolderIsLink; a folder someone else made as
// kBackupFolderNotTrusted.
//
// Each is judged once while this process keeps a backup: from its judgement
// until the last backup is put back or let go, it is held open without
// delete sharing, so that no one can remove or replace it meanwhile, and
// judging it again for every file moved aside would cost more than the move.
class JudgedFolders {
public:
    static JudgedFolders& Get()
    {
        static JudgedFolders folders;
        return folders;
    }

    bool Ensure(const std::wstring& path)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        const std::wstring key = PathKey(path);
        if (held.count(key) != 0)
            return true;
        // Held first: what is judged is then what stays there.
        tev::FileHandle folder = Open(path);
        const uint32_t error = TEVEnsureProtectedFolder(path.c_str());
        if (error != 0) {
            SetLastError(error);
            return false;
        }
        if (!folder)
            folder = Open(path);
        if (folder)
            held[key] = std::move(folder);
        return true;
    }

    void BackupHeld()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        ++backups;
    }

    // Once none is held, the folders may go with the engine's clean-up.
    void BackupLetGo(bool wasHeld)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        if (wasHeld && backups > 0)
            --backups;
        if (backups == 0)
            held.clear();
    }

private:
    static tev::FileHandle Open(const std::wstring& path)
    {
        return tev::OwnFileHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, kOpenItself, nullptr));
    }

    std::mutex mutex;
    std::map<std::wstring, tev::FileHandle> held;
    int backups = 0;
};

bool EnsureFolder(const std::wstring& path)
{
    return JudgedFolders::Get().Ensure(path);
}

MovedAside::Shown ShownBy(HANDLE handle)
{
    MovedAside::Shown shown;
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
        || !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
        return shown;
    shown.read = true;
    shown.folder = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    shown.written = basic.LastWriteTime.QuadPart;
    shown.size = shown.folder ? 0 : standard.EndOfFile.QuadPart;
    return shown;
}

// The object's index on its volume: one query, where the full information
// would also ask for the volume's serial number.
bool ReadIndex(HANDLE object, unsigned long long& index)
{
    struct InternalInformation {
        LARGE_INTEGER indexNumber;
    } information{};
    constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
    IO_STATUS_BLOCK status{};
    if (!NT_SUCCESS(NtQueryInformationFile(object, &status, &information, sizeof information, kFileInternalInformation)))
        return false;
    index = static_cast<unsigned long long>(information.indexNumber.QuadPart);
    return true;
}

// The backups this process holds open, against kHeldOpenAtMost: a place is
// taken for the move and kept while the handle stays open.
class OpenBackups {
public:
    static bool TakePlace()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        if (open >= MovedAside::kHeldOpenAtMost)
            return false;
        ++open;
        return true;
    }

    // Past the bound, for a backup that cannot be told again once closed.
    static void TakePlaceAnyway()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        ++open;
    }

    static void GivePlaceBack()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        if (open > 0)
            --open;
    }

private:
    static inline std::mutex mutex;
    static inline int open = 0;
};

bool UniqueName(std::wstring& name)
{
    GUID guid;
    wchar_t text[40];
    if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, text, 40) == 0)
        return false;
    name = text;
    return true;
}

// A rename into a folder costs more the more the folder holds (under Wine
// each new name is looked for in all of it): the process's backups fill
// one subfolder after another, kBackupsPerBucket each, so that none grows
// with the size of the operation. Spread by a name's digits instead, 256
// subfolders held about 390 each at 100,000 files, and 2,000 files made
// all 256 of them.
constexpr unsigned kBackupsPerBucket = 64;

std::wstring NextBucket()
{
    static std::atomic<unsigned> moved{0};
    wchar_t name[16];
    std::swprintf(name, 16, L"%02X", moved.fetch_add(1) / kBackupsPerBucket);
    return name;
}

// Read-only files and folders would outlast the engine's clean-up, which
// removes what it finds as it is. Links are cleared, never followed.
void MakeRemovable(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        const DWORD cleared = attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
        SetFileAttributesW(path.c_str(), cleared == 0 ? FILE_ATTRIBUTE_NORMAL : cleared);
    }
    if (!IsFolder(attributes) || IsLink(attributes))
        return;
    std::vector<WIN32_FIND_DATAW> entries;
    ListFolder(path, entries);
    for (const WIN32_FIND_DATAW& entry : entries)
        MakeRemovable(path + L"\\" + entry.cFileName);
}

} // namespace

MovedAside::~MovedAside()
{
    if (handle)
        OpenBackups::GivePlaceBack();
    if (IsHeld())
        JudgedFolders::Get().BackupLetGo(true);
}

bool MovedAside::MoveAside(const std::wstring& path, unsigned long& error)
{
    // The folders judged on the way are not held for a move that fails.
    struct LetGoUnlessHeld {
        ~LetGoUnlessHeld() { JudgedFolders::Get().BackupLetGo(false); }
    } letGo;
    tev::FileHandle object =
        tev::OwnFileHandle(CreateFileW(path.c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, kOpenItself, nullptr));
    if (!object) {
        error = GetLastError();
        return false;
    }
    // The volume of the folder that holds it: where a rename can take it.
    const std::wstring root = VolumeOfEntriesIn(ParentOf(path));
    std::wstring name;
    if (root.empty() || !UniqueName(name)) {
        error = GetLastError();
        return false;
    }
    std::wstring parent = root;
    if (parent.empty() || parent.back() != L'\\')
        parent += L'\\';
    parent += kBackupParent;
    const std::wstring folder = parent + L"\\" + kBackupFolder;
    const std::wstring bucket = folder + L"\\" + NextBucket();
    const std::wstring target = bucket + L"\\" + name;

    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        // Each level is looked at before anything is made inside it.
        error = 0;
        const std::wstring* const levels[] = {&parent, &folder, &bucket};
        for (const std::wstring* level : levels) {
            if (EnsureFolder(*level))
                continue;
            error = GetLastError();
            refused = *level;
            break;
        }
        if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED)
            continue;
        if (error != 0)
            return false;
        // Named in the journal first: a recovery finds the original there.
        if (!JournalMovedAside(path, target, object.get(), error))
            return false;
        if (RenameOpenObject(object.get(), target)) {
            JudgedFolders::Get().BackupHeld();
            original = path;
            backup = target;
            // The basic information only: the full one also asks for the
            // volume's serial number, which costs more than the move.
            shown = ShownBy(object.get());
            // Without its index a closed backup could not be told from
            // another put in its place: then it stays open all the same.
            const bool placed = OpenBackups::TakePlace();
            if (!placed && shown.read && ReadIndex(object.get(), index)) {
                closedAside = true;
                return true;
            }
            if (!placed)
                OpenBackups::TakePlaceAnyway();
            handle = std::move(object);
            // Reading without read sharing keeps others from listing it;
            // someone else watching the folder makes that fail, and the
            // content stays unguarded.
            if (shown.folder)
                listingGuard = tev::OwnFileHandle(CreateFileW(target.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_DELETE,
                                                              nullptr, OPEN_EXISTING, kOpenItself, nullptr));
            return true;
        }
        error = GetLastError();
        if (error != ERROR_PATH_NOT_FOUND)
            return false;
    }
    return false;
}

bool MovedAside::Restore(unsigned long& error)
{
    if (closedAside)
        return RestoreClosed(error);
    if (!handle)
        return true;
    // Others may still write to a file through its name: put back only
    // what was moved here.
    if (shown.read && ShownBy(handle.get()) != shown) {
        error = kBackupChanged;
        return false;
    }
    listingGuard.reset();
    if (!RenameOpenObject(handle.get(), original)) {
        error = GetLastError();
        return false;
    }
    handle.reset();
    OpenBackups::GivePlaceBack();
    JudgedFolders::Get().BackupLetGo(true);
    return true;
}

bool MovedAside::RestoreClosed(unsigned long& error)
{
    // Opened as the move opened it, so that from here on nobody else can
    // remove or rename it; then it must still be the object moved there.
    const tev::FileHandle object =
        tev::OwnFileHandle(CreateFileW(backup.c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, kOpenItself, nullptr));
    if (!object) {
        const DWORD opening = GetLastError();
        // Gone, or another object in its place: not what was moved aside.
        error = opening == ERROR_FILE_NOT_FOUND || opening == ERROR_PATH_NOT_FOUND ? kBackupChanged : opening;
        return false;
    }
    unsigned long long now = 0;
    if (!ReadIndex(object.get(), now) || now != index || ShownBy(object.get()) != shown) {
        error = kBackupChanged;
        return false;
    }
    if (!RenameOpenObject(object.get(), original)) {
        error = GetLastError();
        return false;
    }
    closedAside = false;
    JudgedFolders::Get().BackupLetGo(true);
    return true;
}

std::wstring MovedAside::FailureText(unsigned long error) const
{
    const std::wstring code = L"Error " + std::to_wstring(error) + L" ";
    if (error == kBackupChanged)
        return code + L"its backup " + backup + L" was changed after it was moved there: it is not put back";
    if (error == kBackupFolderNotTrusted)
        return code + L"the folder " + refused + L" belongs to neither SYSTEM nor Administrators: nothing is kept "
            + L"there";
    return ErrorText(error);
}

void MovedAside::Release()
{
    const bool held = IsHeld();
    listingGuard.reset();
    // Listing a folder may need sharing that the held handle denies.
    if (handle)
        OpenBackups::GivePlaceBack();
    handle.reset();
    closedAside = false;
    if (held) {
        MakeRemovable(backup);
        JudgedFolders::Get().BackupLetGo(true);
    }
}

} // namespace stdcommands
