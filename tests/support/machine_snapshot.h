#pragma once

// What a test compares to tell whether an operation left the machine as it
// was or as a completed operation leaves it: every folder and file below a
// root (attributes, last write time, bytes) and every key and value below
// a registry key, each under a name relative to where the listing began.

#include <windows.h>

#include <map>
#include <string>

using MachineSnapshot = std::map<std::string, std::string>;

std::string ReadFileBytes(const std::wstring& path);

// The files and folders below `root` + `relative`, as "\name" and "\folder\".
void SnapshotFiles(const std::wstring& root, const std::wstring& relative, MachineSnapshot& into);

// The key `name` below `parent` with its values and subkeys, shown as
// "HKCU\" + `shown`.
void SnapshotKey(HKEY parent, const std::wstring& name, const std::string& shown, MachineSnapshot& into);
