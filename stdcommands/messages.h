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
inline constexpr char kProgram[] = "DP101";          // a program cannot be run, fails, or is ended
} // namespace code

namespace level {
inline constexpr int kRollback = 2;  // the machine is left other than it was
inline constexpr int kFailed = 3;    // the step failed; nothing of it is left
inline constexpr int kLeft = 4;      // something was left in place on purpose
inline constexpr int kNote = 4;      // what a step started and how it ended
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
inline constexpr wchar_t kReplacedAtRestart[] =
    L"%ls is in use by %ls: the new file waits beside it as %ls and replaces it when the machine starts next";
inline constexpr wchar_t kReplaceAtRestartFailed[] =
    L"Cannot replace %ls, which is in use by %ls, at the next start either: %ls";
inline constexpr wchar_t kDeletedAtRestart[] = L"%ls is in use by %ls: it is deleted when the machine starts next";
inline constexpr wchar_t kFolderDeletedAtRestart[] =
    L"%ls holds only files deleted when the machine starts next: it is deleted then too";
inline constexpr wchar_t kCancelAtRestartFailed[] =
    L"Cannot take back what was scheduled for %ls at the next start: %ls";
inline constexpr wchar_t kTakeBackFailed[] =
    L"Cannot take back the deletion of %ls at the next start, which would take what is put there now: %ls";
inline constexpr wchar_t kPutBackFailed[] = L"Cannot schedule the deletion of %ls at the next start again: %ls";
inline constexpr wchar_t kTakeBackReplacementFailed[] =
    L"Cannot take back the replacement of %ls at the next start, which would put an older file over what is put "
    L"there now: %ls";
inline constexpr wchar_t kPutBackReplacementFailed[] =
    L"Cannot schedule the replacement of %ls by %ls at the next start again: %ls";
inline constexpr wchar_t kReplacementTakenBack[] =
    L"%ls: its replacement by %ls at the next start is taken back, since a newer file is put there now";
inline constexpr wchar_t kUnnamedProgram[] = L"a running program";

inline constexpr wchar_t kAlreadyGone[] = L"%ls does not exist; nothing to delete";
inline constexpr wchar_t kRegistryWritten[] = L"Wrote the registry value %ls";
inline constexpr wchar_t kRegistryDeleted[] = L"Deleted the registry value %ls";
inline constexpr wchar_t kRegistryKeyDeleted[] = L"Deleted the registry key %ls";
inline constexpr wchar_t kEnvironmentSet[] = L"Set the environment variable %ls to '%ls'";
inline constexpr wchar_t kEnvironmentRemoved[] = L"Removed the environment variable %ls";
inline constexpr wchar_t kDeleteFileFailed[] = L"Cannot delete the file %ls: %ls";
inline constexpr wchar_t kDeleteFileIsFolder[] = L"Cannot delete the file %ls: it is a folder";
inline constexpr wchar_t kDeleteFolderFailed[] = L"Cannot delete the folder %ls: %ls";
inline constexpr wchar_t kDeleteFolderIsFile[] = L"Cannot delete the folder %ls: it is a file";
inline constexpr wchar_t kDeleteRoot[] = L"Cannot delete the folder %ls: it is the root of a volume";
inline constexpr wchar_t kFolderNotEmpty[] = L"Cannot delete the folder %ls: it is not empty";

inline constexpr wchar_t kRestoreFailed[] = L"Cannot restore %ls: %ls";
inline constexpr wchar_t kLinkOnTheWay[] = L"Cannot change %ls: %ls, below the install folder, is a link to another place";
inline constexpr wchar_t kRemoveFailed[] = L"Cannot remove %ls: %ls";

inline constexpr wchar_t kRegistryKeyFailed[] = L"Cannot create the registry key %ls: %ls";
inline constexpr wchar_t kRegistryWriteFailed[] = L"Cannot write the registry value '%ls' of %ls: %ls";
inline constexpr wchar_t kRegistryDeleteFailed[] = L"Cannot delete %ls: %ls";
inline constexpr wchar_t kRegistryKeyHasSubkeys[] = L"Cannot delete the registry key %ls: it has subkeys";
inline constexpr wchar_t kRegistryKeyLeft[] = L"Left the registry key %ls in place: it is not empty";
inline constexpr wchar_t kRegistryRestoreFailed[] = L"Cannot restore %ls: %ls";

inline constexpr wchar_t kProductCodeRefused[] = L"RegisterProduct: the code '%ls' is refused: %ls";
inline constexpr wchar_t kProductCodeNotOwn[] =
    L"RegisterProduct: the code '%ls' is not the payload's own ('%ls'): a payload registers only itself";
inline constexpr wchar_t kNoHostProgram[] =
    L"RegisterProduct: the property %ls does not name the host program, so no uninstall command can be written";
inline constexpr wchar_t kNoDisplayName[] = L"RegisterProduct: the display name is empty";

inline constexpr wchar_t kEnvironmentKeyFailed[] = L"Cannot open the %ls environment: %ls";
inline constexpr wchar_t kEnvironmentReadFailed[] = L"Cannot read the environment variable %ls: %ls";
inline constexpr wchar_t kEnvironmentNotText[] =
    L"Cannot change the environment variable %ls: it is not a text (registry type %lu)";
inline constexpr wchar_t kEnvironmentWriteFailed[] = L"Cannot change the environment variable %ls: %ls";
inline constexpr wchar_t kEnvironmentRestoreFailed[] = L"Cannot restore the environment variable %ls: %ls";
inline constexpr wchar_t kEnvironmentHolds[] = L"The environment variable %ls holds '%ls' already";
inline constexpr wchar_t kEnvironmentElementGone[] =
    L"The environment variable %ls no longer holds '%ls'; nothing to remove";
inline constexpr wchar_t kEnvironmentChangedSince[] =
    L"Left the environment variable %ls as it is: it was changed after the install";
inline constexpr wchar_t kEnvironmentBadName[] = L"%ls: '%ls' cannot name an environment variable";
inline constexpr wchar_t kEnvironmentBadElement[] =
    L"%ls: '%ls' cannot be one element of a list separated by '%ls'";
inline constexpr wchar_t kEnvironmentNamesItself[] =
    L"%ls: the value '%ls' names the variable %ls itself, which the system cannot expand";
inline constexpr wchar_t kEnvironmentTooLong[] =
    L"Cannot change the environment variable %ls: it would be %lu characters long, and a variable holds at most %lu";

inline constexpr wchar_t kSharedRead[] = L"Cannot read which payloads share %ls: %ls";
inline constexpr wchar_t kSharedWrite[] = L"Cannot change which payloads share %ls: %ls";
inline constexpr wchar_t kSharedRestore[] = L"Cannot restore which payloads share %ls: %ls";
inline constexpr wchar_t kSharedKept[] = L"Left %ls in place: another payload still needs it: %ls";
inline constexpr wchar_t kSharedBefore[] =
    L"%ls was there before any payload installed it: no uninstall removes it";

inline constexpr wchar_t kShortcutNoFolder[] = L"Cannot create the shortcut %ls: the folder %ls does not exist";
inline constexpr wchar_t kShortcutFailed[] = L"Cannot create the shortcut %ls: %ls failed: %ls";
inline constexpr wchar_t kShortcutCreated[] = L"Created the shortcut %ls to %ls";
inline constexpr wchar_t kNotAShortcut[] = L"%ls: the path '%ls' does not end with .lnk";

inline constexpr wchar_t kProgramStarting[] = L"Running %ls";
inline constexpr wchar_t kProgramOutput[] = L"%ls: %ls";
inline constexpr wchar_t kProgramErrors[] = L"%ls (error output): %ls";
// Behind the logged part of a line that was too long.
inline constexpr wchar_t kProgramLineCut[] = L" [the line is longer than %lu bytes: the rest of it is not logged]";
inline constexpr wchar_t kProgramEnded[] = L"%ls ended with the exit code %lu";
inline constexpr wchar_t kProgramNotStarted[] = L"Cannot run %ls: %ls";
inline constexpr wchar_t kProgramFailed[] = L"%ls ended with the exit code %lu, which the step does not accept";
inline constexpr wchar_t kProgramTimedOut[] = L"Ended %ls: it ran longer than %lu seconds";
inline constexpr wchar_t kProgramCancelled[] = L"Ended %ls: the operation is being cancelled";
inline constexpr wchar_t kProgramAtUninstall[] = L"%ls runs when the payload is uninstalled";
inline constexpr wchar_t kScriptArgumentRefused[] =
    L"%ls: argument %lu of the script %ls holds a line break or a NUL, which cmd.exe cannot pass to a script";
} // namespace text

} // namespace stdcommands
