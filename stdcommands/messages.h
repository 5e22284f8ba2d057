#pragma once

// Message codes and fixed texts of the standard command library. Areas as
// the engine's: S payload content, F files and folders; R the registry.
// Wide formats take their texts as "%ls".

namespace stdcommands {

namespace code {
inline constexpr char kArguments[] = "DS101";        // a step's columns cannot be used
inline constexpr char kTokens[] = "DS102";           // a token cannot be expanded
inline constexpr char kFolder[] = "DF101";           // a folder cannot be created, listed or deleted
inline constexpr char kFile[] = "DF102";             // a file cannot be installed or deleted
inline constexpr char kRestore[] = "DF103";          // a rollback cannot put files or folders back
inline constexpr char kRegistry[] = "DR101";         // a registry value or key cannot be written or deleted
inline constexpr char kRegistryRestore[] = "DR102";  // a rollback cannot put the registry back
} // namespace code

namespace level {
inline constexpr int kRollback = 2;  // the machine is left other than it was
inline constexpr int kFailed = 3;    // the step failed; nothing of it is left
inline constexpr int kLeft = 4;      // something was left in place on purpose
inline constexpr int kDetail = 5;
} // namespace level

namespace text {
inline constexpr char kUnknownCommand[] = "No command of TEVStdCommands has the number %d";
inline constexpr char kTooFewColumns[] = "%s needs %u argument columns; the step has %u";
inline constexpr char kTokenError[] = "%s: %s";
inline constexpr wchar_t kNotAbsolute[] = L"%ls: the path '%ls' is not absolute";
inline constexpr wchar_t kBadValue[] = L"%ls: '%ls' is not a valid %ls";

inline constexpr wchar_t kNotAFolder[] = L"Cannot create the folder %ls: a file is in the way";
inline constexpr wchar_t kCreateFolderFailed[] = L"Cannot create the folder %ls: %ls";
inline constexpr wchar_t kFolderCreated[] = L"Created the folder %ls";
inline constexpr wchar_t kFolderNotRemoved[] = L"Left the folder %ls in place: %ls";
inline constexpr wchar_t kHoldsSomething[] = L"it is not empty";
inline constexpr wchar_t kSourceNotAFolder[] = L"Cannot install the folder %ls: it is not a folder";
inline constexpr wchar_t kListFolderFailed[] = L"Cannot list the folder %ls: %ls";
inline constexpr wchar_t kLinkSkipped[] = L"Skipped %ls: it links to another folder";

inline constexpr wchar_t kSourceMissing[] = L"Cannot install %ls: the source %ls is not a file";
inline constexpr wchar_t kTargetIsFolder[] = L"Cannot install %ls: a folder is in the way";
inline constexpr wchar_t kJournalFailed[] = L"Cannot change %ls: its journal entry cannot be written: %ls";
inline constexpr wchar_t kMoveAsideFailed[] = L"Cannot replace %ls: %ls";
inline constexpr wchar_t kInstallFailed[] = L"Cannot install %ls from %ls: %ls";
inline constexpr wchar_t kInstalled[] = L"Installed %ls from %ls (%ls)";
inline constexpr wchar_t kMovedAside[] = L"Moved %ls to %ls";

inline constexpr wchar_t kAlreadyGone[] = L"%ls does not exist; nothing to delete";
inline constexpr wchar_t kDeleteFileFailed[] = L"Cannot delete the file %ls: %ls";
inline constexpr wchar_t kDeleteFileIsFolder[] = L"Cannot delete the file %ls: it is a folder";
inline constexpr wchar_t kDeleteFolderFailed[] = L"Cannot delete the folder %ls: %ls";
inline constexpr wchar_t kDeleteFolderIsFile[] = L"Cannot delete the folder %ls: it is a file";
inline constexpr wchar_t kDeleteRoot[] = L"Cannot delete the folder %ls: it is the root of a volume";
inline constexpr wchar_t kFolderNotEmpty[] = L"Cannot delete the folder %ls: it is not empty";

inline constexpr wchar_t kRestoreFailed[] = L"Cannot restore %ls: %ls";
inline constexpr wchar_t kRemoveFailed[] = L"Cannot remove %ls: %ls";

inline constexpr wchar_t kRegistryKeyFailed[] = L"Cannot create the registry key %ls: %ls";
inline constexpr wchar_t kRegistryWriteFailed[] = L"Cannot write the registry value '%ls' of %ls: %ls";
inline constexpr wchar_t kRegistryDeleteFailed[] = L"Cannot delete %ls: %ls";
inline constexpr wchar_t kRegistryKeyHasSubkeys[] = L"Cannot delete the registry key %ls: it has subkeys";
inline constexpr wchar_t kRegistryKeyLeft[] = L"Left the registry key %ls in place: it is not empty";
inline constexpr wchar_t kRegistryRestoreFailed[] = L"Cannot restore %ls: %ls";
} // namespace text

} // namespace stdcommands
