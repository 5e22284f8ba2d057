#pragma once

#include <cstdint>
#include <string>

// How a command ID is bound to its library, from the CommandLib table.
struct CommandLibraryEntry {
    std::string libraryFile;  // library name + ".dll"
    int32_t number = 0;       // passed to the library's GetCommandObject
};
