#pragma once

#include <windows.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>

// The process-wide registry of command libraries. A library is first found
// (a file of that name exists in a search directory: registered, not loaded)
// and loaded by absolute path at the first request for one of its
// procedures. Libraries stay loaded until the engine library is detached.
// Text is UTF-8 throughout; it becomes UTF-16 only at each system call.
// Writes no log: callers report what it answers.
//
//   not created --instance()--> created (search directories fixed)
//   entry: registered (handle null) --getProcedure, load ok--> loaded
//          a failed load leaves it registered; the next request retries
//   created --releaseAll() at process detach--> released
// A procedure address as the function type it has; the detour through a
// plain function pointer keeps the compiler from warning about the cast.
template <typename Function>
Function ProcedureAs(FARPROC procedure)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(procedure));
}

class LibraryManager {
public:
    struct LibraryEntry {
        std::string directory;
        std::string fullPath;
        HMODULE handle = nullptr;
        std::map<std::string, FARPROC> procedures;  // only non-null addresses
        uint32_t requestCount = 1;
    };

    // Created on first use with the engine's own directory and the current
    // directory as search directories, and the "TEV.dll" probe.
    static LibraryManager& instance();
    // Frees every loaded library and destroys the registry.
    static void releaseAll();

    // A name with no folder in it: no "\\", "/", ":" or "..", so that it
    // cannot reach beyond the search directories.
    static bool isPlainName(const std::string& fileName);
    // True when `fileName` (a name with extension, not a path) is registered,
    // by an earlier search or by this one. Does not load it; false without a
    // search for a name that is not plain.
    bool findLibrary(const std::string& fileName);
    // The procedure's address, loading the library first; null for a name
    // never found, a library that cannot be loaded or a missing procedure.
    // The library's own dependencies come from its folder and the system's,
    // never from the current directory.
    FARPROC getProcedure(const std::string& fileName, const std::string& procedureName);
    void addSearchDirectory(const std::string& directory);

    const std::list<std::string>& SearchDirectories() const { return searchDirectories; }
    const std::map<std::string, LibraryEntry>& Libraries() const { return libraries; }
    bool TevLibraryFound() const { return tevLibraryFound; }

private:
    LibraryManager() = default;
    void Initialise();

    std::map<std::string, LibraryEntry> libraries;
    std::list<std::string> searchDirectories;
    bool tevLibraryFound = false;
};
