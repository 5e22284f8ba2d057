#pragma once

#include "registry_values.h"

#include "tev/library.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stdcommands {

// The entry of an installed product in the system's list of programs.
struct ProductEntry {
    RegistryRoot root;              // HKLM for the machine, HKCU for the user
    std::wstring code;              // the payload code: the entry's key name
    std::wstring displayName;
    std::wstring version;           // empty values are not written
    std::wstring publisher;
    std::wstring installLocation;
    std::optional<uint32_t> estimatedSizeKb;
    std::wstring icon;
    std::wstring helpLink;
    std::wstring hostProgram;       // the program that uninstalls by code
    // Values found there are another installer's: put back at the uninstall.
    bool restoresWhatWasThere = true;
};

// The key below Software\...\Uninstall for `code`, or empty after logging
// why a code cannot name one.
std::wstring ProductEntryKey(LogAppender& logger, const std::wstring& code);

// One registry write per value of the entry, the key's owner first.
void MakeProductEntryCommands(LogAppender& logger, const ProductEntry& entry, std::vector<TEVCommand*>& commands);

// The sizes of the files in `folder` and below it, in KB rounded up, as the
// system's list of programs shows them (EstimatedSize); links are not
// followed. None when the folder cannot be listed.
std::optional<uint32_t> FolderSizeKb(const std::wstring& folder);

// The command line that uninstalls the payload `code` with `hostProgram`.
std::wstring UninstallCommandLine(const std::wstring& hostProgram, const std::wstring& code, bool quiet);

} // namespace stdcommands
