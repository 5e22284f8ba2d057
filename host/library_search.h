#pragma once

// Where the host's process looks for a library loaded by name alone.

#include <windows.h>

// Called first thing in the host's entry point. A host may run from a folder
// anyone writes (a download folder, a shared setup folder), beside DLLs it
// never shipped: from here on a library loaded by name alone, by the host,
// the engine, a command library or the system on their behalf, comes from
// the system folder only, never from the program's folder, the current
// folder or PATH. Libraries of our own are loaded by their full path; what
// the program imports was loaded before this ran, from beside it.
inline void RestrictLibrarySearch()
{
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
