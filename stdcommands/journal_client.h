#pragma once

// This library's side of the engine's journal (tev/change_journal.h):
// each change is handed to the engine before it is made. Every function
// answers true when the change may be made (the entry is on the disk, or
// the engine keeps no journal) and false with the system's code in `error`
// when the entry could not be written: the change must then not be made.

#include "registry_commands.h"
#include "registry_values.h"

#include <string>

namespace stdcommands {

bool JournalFileCreated(const std::wstring& path, unsigned long& error);
bool JournalFolderCreated(const std::wstring& path, unsigned long& error);
// `object`: this library's open handle to `path`, through which the engine
// reads what identifies it.
bool JournalMovedAside(const std::wstring& path, const std::wstring& backup, HANDLE object, unsigned long& error);
// `old` is the value as it is now; null when there is none.
bool JournalRegistryValue(const RegistryRoot& root, const std::wstring& key, const std::wstring& name,
                          const RegistryValue* old, unsigned long& error);
// The rename of `path` to `newPath` (empty: its deletion) at the system's
// next start, about to be scheduled.
bool JournalRestartScheduled(const std::wstring& path, const std::wstring& newPath, unsigned long& error);
// The rename of `path` to `newPath` (empty: its deletion) at the next start,
// about to be taken back.
bool JournalRestartTakenBack(const std::wstring& path, const std::wstring& newPath, unsigned long& error);
// What no recovery can undo, named for its report.
bool JournalUnrecoverable(const std::wstring& what, unsigned long& error);
bool JournalRegistryKeyCreated(const RegistryRoot& root, const std::wstring& key, unsigned long& error);
// The key and, below it, every value and subkey of `snapshot`.
bool JournalRegistryTree(const RegistryRoot& root, const std::wstring& key, const RegistryKeySnapshot& snapshot,
                         unsigned long& error);

} // namespace stdcommands
