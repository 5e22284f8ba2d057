#pragma once

#include <string>
#include <vector>

// One well-known folder by the token that strings use for it.
struct FolderTokenEntry {
    std::wstring token;      // with brackets: "[ProgramFiles]"
    int csidl;               // the shell's folder identifier
    std::wstring subFolder;  // appended after a backslash; usually empty

    // `text` with the first occurrence of `token` replaced by the folder,
    // or empty when the token occurs and its folder is not available.
    std::wstring ResolveWithShell(const std::wstring& text) const;
    std::wstring ResolveWithX64Map(const std::wstring& text) const;
};

// The eighteen table rows, in resolution order; built when the library is
// loaded and never changed.
const std::vector<FolderTokenEntry>& FolderTokenTable();

// The names (without brackets) the engine determines, in their order:
// the table's eighteen tokens and "_KELDHome".
const std::vector<std::wstring>& DeterminedFolderTokenNames();

// Replaces each table token's first occurrence in `text` by its folder,
// from the engine's own shell or from the 64-bit map. "[_KELDHome]" is
// resolved as "[VeltoCommon]" from the local shell. True when `result` is
// not empty; tokens the table does not name pass through.
bool ResolveFolderToken(std::wstring text, std::wstring& result, bool useLocalSources);

// The folder of `csidl` without a trailing backslash.
bool GetShellFolder(int csidl, std::wstring& path);
