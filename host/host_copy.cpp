#include "host_copy.h"

#include "copy_folder_security.h"
#include "files.h"
#include "install_database.h"
#include "operation.h"
#include "text.h"

#include "tev/handles.h"
#include "tev/payload_code.h"

#include <sqlite3.h>
#include <windows.h>
#include <psapi.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>

namespace {

// Below the common files folder this is [VeltoCommon]\Installers\hosts,
// beside the engine's journal and uninstall databases.
constexpr wchar_t kRootBelowBase[] = L"\\Velto\\Installers\\hosts";
// The engine starts it on a 64-bit system to learn the 64-bit folders.
constexpr wchar_t kTokenResolver[] = L"TokenResolverx64.exe";
// RegisterProduct's number in the standard library.
constexpr int kRegisterProductNumber = 8;

std::wstring NameOf(const std::wstring& path)
{
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

std::wstring ModulePath(HMODULE module)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Each missing folder from the drive down; false leaves GetLastError.
bool MakeFolders(const std::wstring& folder)
{
    if (IsFolder(folder))
        return true;
    const std::wstring parent = FolderOf(folder);
    if (parent.size() < folder.size() && parent.size() > 2 && !MakeFolders(parent))
        return false;
    return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

struct SqliteFree {
    void operator()(char* text) const { sqlite3_free(text); }
};

void AddLibraries(const ReadOnlyDatabase& database, std::vector<std::wstring>& libraries)
{
    for (const std::wstring& library : database.Column("SELECT DISTINCT library FROM CommandLib")) {
        const std::wstring file = library + L".dll";
        const bool known = std::any_of(libraries.begin(), libraries.end(),
                                       [&](const std::wstring& other) { return SamePath(other, file); });
        if (!library.empty() && library.find_first_of(L"\\/:") == std::wstring::npos && !known)
            libraries.push_back(file);
    }
}

// A library as the engine finds it: beside the engine, else in the current folder.
std::wstring FindLibrary(const std::wstring& engineFolder, const std::wstring& file)
{
    wchar_t current[MAX_PATH * 4];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, current);
    for (const std::wstring& folder : {engineFolder, std::wstring(current, length < MAX_PATH * 4 ? length : 0)}) {
        if (!folder.empty() && Exists(folder + L"\\" + file))
            return folder + L"\\" + file;
    }
    return {};
}

// The modules loaded from the program's or the engine's folder: the host,
// the engine and the runtime they share. System libraries are not copied.
std::vector<std::wstring> OwnModules(const std::wstring& programFolder, const std::wstring& engineFolder)
{
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    while (EnumProcessModules(GetCurrentProcess(), modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                              &needed)
           && needed > modules.size() * sizeof(HMODULE))
        modules.resize(needed / sizeof(HMODULE));
    modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
    std::vector<std::wstring> files;
    for (HMODULE module : modules) {
        const std::wstring path = ModulePath(module);
        const std::wstring folder = FolderOf(path);
        if (!path.empty() && (SamePath(folder, programFolder) || SamePath(folder, engineFolder)))
            files.push_back(path);
    }
    return files;
}

// What a removal could not delete at once.
struct Leftovers {
    std::wstring aside;  // where files in use were moved to; empty until one was
    int scheduled = 0;   // files and folders deleted at the next start of the system
    int left = 0;        // neither deleted nor scheduled
};

bool Schedule(const std::wstring& path, Leftovers& leftovers)
{
    if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        ++leftovers.scheduled;
        return true;
    }
    ++leftovers.left;
    return false;
}

// Deletes `path` now. A file in use (the running program and what it
// loaded) is first moved aside, to a folder of its own that only the
// restart deletes: a deletion scheduled at the copy's own path would take
// the files of a copy that a new install makes there before the restart.
void Delete(const std::wstring& path, bool folder, const std::wstring& asideFolder, Leftovers& leftovers)
{
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))
        return;
    if (!folder) {
        if (leftovers.aside.empty() && MakeFolders(asideFolder))
            leftovers.aside = asideFolder;
        const std::wstring moved = leftovers.aside + L"\\" + NameOf(path);
        if (!leftovers.aside.empty() && MoveFileExW(path.c_str(), moved.c_str(), 0)) {
            Schedule(moved, leftovers);
            return;
        }
    }
    Schedule(path, leftovers);
}

// The folder's files first, then the folder: the system's restart carries
// out the scheduled deletions in the order given.
void DeleteTree(const std::wstring& folder, const std::wstring& asideFolder, Leftovers& leftovers)
{
    WIN32_FIND_DATAW found;
    const tev::FindHandle find = tev::OwnFindHandle(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (find) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            // A link is removed, never followed.
            if (isFolder && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
                DeleteTree(path, asideFolder, leftovers);
            else
                Delete(path, isFolder, asideFolder, leftovers);
        } while (FindNextFileW(find.get(), &found));
    }
    Delete(folder, true, asideFolder, leftovers);
}

std::wstring HostCopyRoot(bool perMachine)
{
    const std::wstring base = ShellFolder(perMachine ? CSIDL_PROGRAM_FILES_COMMON : CSIDL_LOCAL_APPDATA);
    return base.empty() ? base : base + kRootBelowBase;
}

// What can go of `folder` now; what is still in use stays for the restart.
void DeleteWhatCan(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    const tev::FindHandle find = tev::OwnFindHandle(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (find) {
        do {
            const std::wstring name = found.cFileName;
            const std::wstring path = folder + L"\\" + name;
            if (name == L"." || name == L"..")
                continue;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                DeleteWhatCan(path);
                continue;
            }
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                RemoveDirectoryW(path.c_str());
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find.get(), &found));
    }
    RemoveDirectoryW(folder.c_str());
}

} // namespace

bool ReadProductRegistration(const std::wstring& payloadLocation, ProductRegistration& registration)
{
    ReadOnlyDatabase database;
    if (!database.Open(InstallDatabaseOf(payloadLocation)))
        return false;
    // The command tables are named by command ID: find the IDs that run
    // RegisterProduct in some step.
    const std::string registrations =
        "SELECT command FROM CommandLib WHERE library = 'TEVStdCommands' COLLATE NOCASE AND number = "
        + std::to_string(kRegisterProductNumber) + " AND command IN (SELECT command FROM ExecuteSeq)";
    bool anyForMachine = false;
    for (const std::wstring& command : database.Column(registrations.c_str())) {
        const std::unique_ptr<char, SqliteFree> rows(sqlite3_mprintf("SELECT * FROM \"%w\"", Utf8(command).c_str()));
        // Column 0 is sequenceNum, column 1 the scope.
        for (const std::wstring& scope : database.Column(rows.get(), 1)) {
            registration.registers = true;
            if (Lower(scope) != L"user")
                anyForMachine = true;
        }
    }
    registration.perMachine = anyForMachine || !registration.registers;
    AddLibraries(database, registration.libraries);
    return true;
}

std::wstring HostCopyFolder(const std::wstring& code, bool perMachine)
{
    const std::wstring root = HostCopyRoot(perMachine);
    return root.empty() ? root : root + L"\\" + code;
}

std::wstring MakeHostCopy(const std::wstring& code, const ProductRegistration& registration,
                          std::wstring templatePath, HostLog& log, std::string& failure)
{
    const std::wstring folder = PayloadCodeFault(code).empty() ? HostCopyFolder(code, registration.perMachine) : L"";
    const std::wstring program = OwnProgramPath();
    const std::wstring bin = folder + L"\\bin";
    auto failed = [&](const std::string& what, DWORD error) {
        failure = "Cannot make the uninstaller's copy in " + Utf8(folder) + ": " + what + ": " + SystemErrorText(error);
        return std::wstring();
    };
    if (folder.empty())
        return failed("no folder for the code " + Utf8(code), ERROR_PATH_NOT_FOUND);
    // Run from the copy itself: it is what the registration names already.
    if (SamePath(FolderOf(program), bin))
        return program;

    const std::wstring engineFolder = FolderOf(ModulePath(GetModuleHandleW(L"TEVEngine.dll")));
    // Where the engine looks when no property names one: two levels above its file.
    if (!Exists(templatePath))
        templatePath = FolderOf(engineFolder) + L"\\uninstall\\Uninstall.db";
    std::vector<std::wstring> files = OwnModules(FolderOf(program), engineFolder);
    if (Exists(engineFolder + L"\\" + kTokenResolver))
        files.push_back(engineFolder + L"\\" + kTokenResolver);
    std::vector<std::wstring> libraries = registration.libraries;
    if (ReadOnlyDatabase database; database.Open(templatePath))
        AddLibraries(database, libraries);
    for (const std::wstring& library : libraries) {
        const std::wstring found = FindLibrary(engineFolder, library);
        const bool loaded = std::any_of(files.begin(), files.end(),
                                        [&](const std::wstring& file) { return SamePath(NameOf(file), library); });
        // One the engine cannot find fails the install, which says why.
        if (!found.empty() && !loaded)
            files.push_back(found);
    }

    if (!MakeFolders(folder))
        return failed("cannot create the folder", GetLastError());
    // Before anything is copied in, so that every file inherits it.
    if (const DWORD error = ProtectCopyFolder(folder, !registration.perMachine); error != ERROR_SUCCESS)
        return failed("cannot set its access list", error);
    for (const std::wstring& sub : {bin, folder + L"\\uninstall"}) {
        if (!MakeFolders(sub))
            return failed("cannot create " + Utf8(sub), GetLastError());
    }
    for (const std::wstring& file : files) {
        if (!CopyFileW(file.c_str(), (bin + L"\\" + NameOf(file)).c_str(), FALSE))
            return failed("cannot copy " + Utf8(file), GetLastError());
    }
    if (Exists(templatePath)
        && !CopyFileW(templatePath.c_str(), (folder + L"\\uninstall\\Uninstall.db").c_str(), FALSE))
        return failed("cannot copy the uninstall template " + Utf8(templatePath), GetLastError());
    const std::wstring copy = bin + L"\\" + NameOf(program);
    log.FileNote("The product's uninstaller is the copy " + Utf8(copy) + ".");
    return copy;
}

std::wstring ExistingHostCopy(const std::wstring& code)
{
    if (!PayloadCodeFault(code).empty())
        return {};
    const std::wstring name = NameOf(OwnProgramPath());
    for (const bool perMachine : {true, false}) {
        const std::wstring folder = HostCopyFolder(code, perMachine);
        if (!folder.empty() && Exists(folder + L"\\bin\\" + name))
            return folder + L"\\bin\\" + name;
    }
    return {};
}

void ClearRemovedCopies()
{
    for (const bool perMachine : {true, false}) {
        const std::wstring root = HostCopyRoot(perMachine);
        if (!root.empty() && IsFolder(root + L"-removed"))
            DeleteWhatCan(root + L"-removed");
    }
}

void RemoveHostCopy(const std::wstring& code, HostLog& log)
{
    if (!PayloadCodeFault(code).empty())
        return;
    for (const bool perMachine : {true, false}) {
        const std::wstring folder = HostCopyFolder(code, perMachine);
        if (folder.empty() || !IsFolder(folder))
            continue;
        const std::wstring aside = HostCopyRoot(perMachine) + L"-removed\\" + code + L"." +
                                   std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount64());
        Leftovers leftovers;
        DeleteTree(folder, aside, leftovers);
        if (!leftovers.aside.empty())
            Schedule(leftovers.aside, leftovers);
        if (leftovers.left > 0)
            log.Note("The uninstaller's copy " + Utf8(folder) + " keeps " + std::to_string(leftovers.left)
                     + " file(s) that can be neither deleted nor scheduled for deletion.");
        else if (!leftovers.aside.empty())
            log.FileNote("Removed the uninstaller's copy " + Utf8(folder) + "; the files in use were moved to "
                         + Utf8(leftovers.aside) + ", deleted at the next start of the system.");
        else if (leftovers.scheduled > 0)
            log.FileNote("The uninstaller's copy " + Utf8(folder) + " is deleted at the next start of the system.");
        else
            log.FileNote("Removed the uninstaller's copy " + Utf8(folder) + ".");
    }
}
