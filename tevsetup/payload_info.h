#pragma once

// What the wizard shows of a payload before anything runs: read from its
// Install.db directly, read-only, so that looking changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PayloadInfo {
    std::wstring name;        // ProductName
    std::wstring version;     // ProductVersion
    std::wstring code;        // veltoCode
    std::wstring installDir;  // INSTALLDIR as stored, tokens and all
    std::optional<uint64_t> totalSize;  // TotalSize: the bytes the assets hold
    // The installed payloads this one replaces (of those its UpgradeCodes
    // name), as a person knows them: "Name version", or the code.
    std::vector<std::wstring> upgrades;
};

// The payload at `location`: a folder holding Install.db, or a payload file
// beside it. False when there is no Install.db or it cannot be read.
bool ReadPayloadInfo(const std::wstring& location, PayloadInfo& info);

// Why the payload at `location` cannot be installed from, as SQLite tells
// it: its Install.db is missing, cannot be opened or fails SQLite's quick
// check (a truncated or overwritten file). Empty when it is sound.
std::wstring PayloadDamage(const std::wstring& location);

// `text` with the common folder tokens ([ProgramFiles], [UserLocalAppData]
// ...) replaced by their folders; none when a token remains that only the
// engine can settle.
std::optional<std::wstring> ExpandFolderTokens(const std::wstring& text);

// The bytes free on the volume of `folder` (or of its nearest parent that
// exists); none when the system cannot tell.
std::optional<uint64_t> FreeBytesFor(const std::wstring& folder);

// What is wrong with `folder` as an installation folder that the system
// can tell before anything is made: a drive that does not exist, or a
// character no file name may hold. Empty when neither.
std::wstring FolderFault(const std::wstring& folder);

// "1.4 MB", "12.0 GB".
std::wstring SizeText(uint64_t bytes);
