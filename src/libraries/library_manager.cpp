/*
 * Keeps one registry of command libraries for the process and hands out the addresses of their
 * procedures. A name goes through findLibrary first, which tries the search directories in list
 * order and registers the first hit; getProcedure then loads the registered file and answers
 * repeated requests from the entry's cache. Both work on the same map, so a name that was not
 * found before gives getProcedure nothing to load. After releaseAll, neither a reference from
 * instance() nor a procedure address may be used.
 */
#include "libraries/library_manager.h"

#include "common/module.h"
#include "common/strings.h"

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <direct.h>
#include <io.h>
#include <memory>
#include <optional>

namespace {

constexpr size_t PathBufferLength = 1024;
constexpr size_t DriveLength = 3;
constexpr size_t DirectoryLength = 256;
constexpr size_t JoinedLength = 260;

// Released explicitly at detach, before static destruction runs, so the
// destructor of the registry never has to free libraries itself.
std::unique_ptr<LibraryManager> registry;

std::optional<std::wstring> FullPath(const std::wstring& path)
{
    wchar_t buffer[PathBufferLength];
    if (_wfullpath(buffer, path.c_str(), PathBufferLength) == nullptr)
        return std::nullopt;
    return std::wstring(buffer);
}

std::optional<std::wstring> EngineDirectory()
{
    wchar_t moduleName[PathBufferLength];
    const DWORD length = GetModuleFileNameW(EngineModule(), moduleName, PathBufferLength);
    // A name that fills the buffer has been cut short.
    if (length == 0 || length >= PathBufferLength)
        return std::nullopt;
    const std::optional<std::wstring> full = FullPath(moduleName);
    if (!full)
        return std::nullopt;

    // Some runtimes end the process on a part too long for its buffer;
    // refuse such a name here instead.
    const size_t driveLength = full->size() >= 2 && (*full)[1] == L':' ? 2 : 0;
    const size_t lastSeparator = full->find_last_of(L"\\/");
    if (lastSeparator != std::wstring::npos && lastSeparator + 1 - driveLength >= DirectoryLength)
        return std::nullopt;

    wchar_t drive[DriveLength];
    wchar_t directory[DirectoryLength];
    if (_wsplitpath_s(full->c_str(), drive, DriveLength, directory, DirectoryLength, nullptr, 0, nullptr, 0) != 0)
        return std::nullopt;
    // Two characters of drive, at most 255 of directory and the terminator make 258, which fits.
    wchar_t joined[JoinedLength];
    if (wcscpy_s(joined, JoinedLength, drive) != 0 || wcscat_s(joined, JoinedLength, directory) != 0)
        return std::nullopt;

    // A drive root keeps its backslash: "C:" alone would name the drive's
    // current directory.
    std::wstring result(joined);
    if (result.size() > 3 && result.back() == L'\\')
        result.pop_back();
    return result;
}

std::optional<std::wstring> CurrentDirectory()
{
    wchar_t buffer[PathBufferLength];
    if (_wgetcwd(buffer, static_cast<int>(PathBufferLength)) == nullptr)
        return std::nullopt;
    return std::wstring(buffer);
}

} // namespace

LibraryManager& LibraryManager::instance()
{
    if (!registry) {
        // Uses new because the private constructor is out of reach for std::make_unique.
        registry.reset(new LibraryManager());
        registry->Initialise();
    }
    return *registry;
}

void LibraryManager::Initialise()
{
    // The order decides which copy of a library wins: the engine's directory is searched before
    // the current one. Both must be listed before the probe below, which searches them. A
    // directory that cannot be determined is skipped.
    if (const std::optional<std::wstring> engineDirectory = EngineDirectory())
        addSearchDirectory(WideToUtf8(*engineDirectory));
    if (const std::optional<std::wstring> currentDirectory = CurrentDirectory())
        addSearchDirectory(WideToUtf8(*currentDirectory));
    if (!tevLibraryFound)
        tevLibraryFound = findLibrary("TEV.dll");
}

void LibraryManager::releaseAll()
{
    if (!registry)
        return;
    for (auto& [name, entry] : registry->libraries) {
        if (entry.handle != nullptr && FreeLibrary(entry.handle)) {
            entry.handle = nullptr;
            // The cached addresses point into the freed module, so they go together with its
            // handle.
            entry.procedures.clear();
        }
    }
    registry->searchDirectories.clear();
    registry->libraries.clear();
    registry.reset();
}

void LibraryManager::addSearchDirectory(const std::string& directory)
{
    const std::optional<std::wstring> full = FullPath(Utf8ToWide(directory));
    if (!full)
        return;
    const std::string absolute = WideToUtf8(*full);
    // Compares the exact text, so C:\Tool and c:\tool are listed as two directories.
    if (std::find(searchDirectories.begin(), searchDirectories.end(), absolute) == searchDirectories.end())
        searchDirectories.push_back(absolute);
}

bool LibraryManager::isPlainName(const std::string& fileName)
{
    // Two adjacent dots anywhere refuse the name, so a..b.dll fails too. The colon rules out drive
    // forms such as C:TEV.dll.
    return !fileName.empty() && fileName.find_first_of("\\/:") == std::string::npos
        && fileName.find("..") == std::string::npos;
}

bool LibraryManager::findLibrary(const std::string& fileName)
{
    if (!isPlainName(fileName))
        return false;
    // A registered name keeps its first location even when directories are added later. A miss is
    // not recorded, so the next request searches again.
    if (const auto known = libraries.find(fileName); known != libraries.end()) {
        ++known->second.requestCount;
        return true;
    }
    for (const std::string& directory : searchDirectories) {
        const std::wstring candidate = Utf8ToWide(directory + "\\" + fileName);
        if (_waccess_s(candidate.c_str(), 0) != 0)
            continue;
        const std::optional<std::wstring> full = FullPath(candidate);
        if (!full)
            continue;
        LibraryEntry entry;
        entry.directory = directory;
        entry.fullPath = WideToUtf8(*full);
        libraries.emplace(fileName, std::move(entry));
        return true;
    }
    return false;
}

FARPROC LibraryManager::getProcedure(const std::string& fileName, const std::string& procedureName)
{
    const auto found = libraries.find(fileName);
    if (found == libraries.end())
        return nullptr;
    LibraryEntry& entry = found->second;

    if (entry.handle == nullptr) {
        const std::optional<std::wstring> full = FullPath(Utf8ToWide(entry.fullPath));
        if (!full)
            return nullptr;
        // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR requires an absolute path, as it takes the folder for
        // dependencies from it.
        entry.handle =
            LoadLibraryExW(full->c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        if (entry.handle == nullptr)
            return nullptr;
    }

    if (const auto cached = entry.procedures.find(procedureName);
        cached != entry.procedures.end() && cached->second != nullptr)
        return cached->second;

    const FARPROC address = GetProcAddress(entry.handle, procedureName.c_str());
    if (address != nullptr)
        entry.procedures[procedureName] = address;
    return address;
}
