#pragma once

// TEVStdCommands.dll, the standard command library.
//
// A payload binds a command ID to it with a CommandLib row: library
// "TEVStdCommands" and one of the numbers below. The command's table holds,
// after sequenceNum, the argument columns listed with each command, in that
// order; further columns are ignored. Every argument may hold [Name] tokens,
// which the library expands from the operation's properties when the step
// runs; the rows of an uninstall database (kTEVUndoRowsProperty "1", see
// tev/library.h) are taken as written, since they hold what the install
// expanded or read from the machine. Paths must be absolute. Numbers (mode, recursive, flag) are decimal;
// an empty one is 0; a bit not defined here makes the step fail.
//
// Every command can be rolled back to exactly what was there. What a
// command deletes or replaces is moved, under a name of its own, into the
// folder "veltoTemp\backup" at the root of its volume; at the end of every
// operation the engine removes from it what that operation put there, and
// keeps what an operation that did not end left (it may be the only copy of
// what that operation replaced). A file that a running program holds open
// without delete sharing cannot be moved: InstallFile then writes the new
// file beside it ("<target>.<8 hex digits>.tevnew") and DeleteFile leaves
// it, and each schedules the replacement or the deletion for the machine's
// next start (MoveFileExW, MOVEFILE_DELAY_UNTIL_REBOOT); so does
// DeleteDirectory for a payload's own folder (kDeleteDirectoryOwnRow) that
// holds nothing else. The step succeeds, and the operation ends with a
// restart required (TEVEngineRestartRequired, tev/engine.h); a rollback
// takes the schedule back (tev/restart_operations.h). A deletion scheduled
// so, by any operation, is taken back by an InstallFile or CreateDirectory
// that puts something at its path; so is a waiting replacement by an
// InstallFile of its target, whose waiting file goes once the step is kept.
// Any other file or folder that cannot be
// moved (a folder in use) fails the step and is left as it is. Read-only
// files are replaced and deleted. A deletion, and
// a rollback, of a path below the install folder (INSTALLDIR) fails when a
// link (a junction or symbolic link) lies on the way to it from there: it
// would act on what the link leads to.
//
// Every change (a file, folder or registry key made; a file or folder moved
// aside, with where to; a registry value written or deleted, with its old
// type and data) is written to the engine's journal before it is made, so
// that when the process dies in the middle of an operation the next one
// (or "tevhost recover") undoes it, or finishes it after the commit point.
// A program that RunProgram or UninstallProgram runs is named there too:
// what it did no recovery can undo, and a recovery reports that. A step
// whose journal entry cannot be written fails and changes nothing.
//
// What several payloads install alike is shared: a file or folder
// (InstallFile, InstallFolder, CreateDirectory), a registry value
// (RegistryWrite; not the values of RegisterProduct, which are the
// payload's own) and an element that EnvironmentVariable appends or
// prepends (not a set). Each such item has the list of the payloads
// (veltoCode) that installed it, below the key Software\TEV\Shared of HKCU
// for what lies in HKCU (the user's environment too) and of HKLM for the
// rest: in the subkey "Paths" (the value named by the path), "Registry" (by
// root, key and name, as "HKCU\Software\X\\Version") or "Lists"
// ("PATH=C:\x"), a REG_MULTI_SZ of the codes. An item that another payload
// installed too stays until the last payload on its list lets go of it: the
// deletions DeleteFile, DeleteDirectory, RegistryDeleteV2 (of a value) and
// EnvironmentUndo (of an element) take their payload off the list, and
// delete the item only when no other payload is left on it. So a deletion
// never removes what a list names for another payload (a step of another
// payload's install, a retry from the common uninstall database); the last
// payload leaves the list also when its deletion fails, so that the retry
// deletes the item. An item that was there before any payload installed it
// (present, with no list) is replaced or left as the step says, but gets no
// list and no undo row: no uninstall removes it. A payload removed without
// the engine stays on its lists, so what it shared stays until its value
// below Software\TEV\Shared is deleted. The lists are changed as any
// registry value is: journalled first, and put back by a rollback. Keys are
// not counted: a key's undo row leaves a key that still holds something.
// Without a veltoCode nothing is counted.
//
// Undo rows go into the uninstall database's tables "DeleteFile" (path),
// "DeleteDirectory" (path, recursive), "RegistryDeleteV2" (root, key,
// name, flag), "EnvironmentUndo", "UninstallProgram" and "RegistryRestore"
// (their columns below), whose CommandLib rows bind them to this library with the numbers
// below; their values are SQL text literals.

#include <cstdint>

namespace stdcommands {

enum StdCommandNumber : int32_t {
    // (path): creates the folder and every missing folder above it; an
    // existing folder is success. A rollback removes the folders it created,
    // deepest first, leaving those that hold something by then. Undo rows: a
    // DeleteDirectory row with kDeleteDirectoryOwnRow for each folder it
    // created, deepest first, and for the folder when it was there and
    // another payload shares it.
    kCreateDirectory = 1,
    // (source, target, mode): installs the file source as the file target,
    // whose folder must exist. A file already at target is replaced; a
    // rollback brings it back. Undo row: DeleteFile of target, unless the
    // file was there before any payload installed it.
    kInstallFile = 2,
    // (source, target, mode): installs the tree below the folder source into
    // the folder target: one CreateDirectory per folder and one InstallFile
    // per file, each folder before what it holds. Links to other folders
    // (reparse points) in the tree are skipped.
    kInstallFolder = 3,
    // (path): deletes the file; a missing file is success. A file that
    // another payload shares stays.
    kDeleteFile = 4,
    // (path, recursive): deletes the folder; a missing folder is success. A
    // folder that another payload shares stays.
    kDeleteDirectory = 5,
    // (root, key, name, type, value): writes a registry value, creating the
    // missing keys. A rollback restores the old type and data, or removes
    // the value and the keys it created. Undo rows: a RegistryDeleteV2 row
    // of the value with kRegistryDeleteOwnRow (and kRegistryDeleteDefaultValue
    // for the default value), unless the value was there before any payload
    // wrote it, then one for each key it created, deepest first.
    kRegistryWrite = 6,
    // (root, key, name, flag): deletes a registry value, or with an empty
    // name a key with its values; a missing value or key is success. A
    // rollback writes back every value and subkey deleted (not their access
    // lists). A value that another payload shares stays.
    kRegistryDeleteV2 = 7,
    // (scope, code, name, version, publisher, location, size, icon, help):
    // the product's entry in the system's list of installed programs, the
    // key Software\Microsoft\Windows\CurrentVersion\Uninstall\<code> of
    // HKLM (scope "machine") or HKCU ("user"), as a 32-bit process sees it.
    // The code is the payload's own, veltoCode: an empty column means it,
    // and any other code fails the step (a payload registers only itself).
    // It writes DisplayName (name, required), DisplayVersion,
    // Publisher, InstallLocation, EstimatedSize (size: decimal KB, REG_DWORD;
    // when empty, the sizes of the files below location as the step runs),
    // DisplayIcon (icon) and HelpLink (help), each only when not empty;
    // UninstallString and QuietUninstallString, the host program that the
    // property kHostProgramProperty names followed by "uninstall --code
    // <code>" (the quiet one with "--verbosity 1"), without which the step
    // fails; and NoModify = NoRepair = 1. Each value is a RegistryWrite: a
    // rollback restores what was there; undo rows as RegistryWrite's, and one
    // more that removes the entry's key once empty, also when it was there
    // before the install. A value that was there before the install (not
    // before a reinstall, property installMode "Reinstall": that entry is
    // the payload's own) gets a RegistryRestore row instead of its
    // deletion, so that an entry another installer left under the code is
    // whole again after the uninstall.
    kRegisterProduct = 8,
    // (scope, name, value, action, separator): changes a variable of the
    // user's ("user", HKCU\Environment) or the machine's ("machine")
    // environment. action "set" (also when empty) gives it the value;
    // "append" and "prepend" add the value as one element of a list whose
    // elements the separator (default ";") divides, such as PATH: once only,
    // an element equal in any letter case counts as there already and
    // nothing changes; the separator goes between the old text and the new
    // element unless the variable is empty or absent. The registry type stays
    // as it was (REG_EXPAND_SZ keeps its %VAR% references); a new variable
    // is REG_EXPAND_SZ when its value holds a '%', else REG_SZ. Running
    // programs are told through WM_SETTINGCHANGE "Environment", once when
    // the last changing step of the operation is committed or rolled back,
    // waited for at most 2 seconds. A rollback
    // restores the exact old type and data, or the absence. Undo row: an
    // EnvironmentUndo row, only when the step changed something or the
    // element it found is shared with another payload.
    kEnvironmentVariable = 9,
    // (scope, name, action, value, separator, previous, flag): the undo row
    // of EnvironmentVariable, taken as written (no token expansion). After
    // an append it removes the last element equal to value in any letter
    // case, after a prepend the first, leaving every other element, also
    // those added later; after a set it restores previous (or, with
    // kEnvironmentWasAbsent, removes the variable) when the variable still
    // holds value, and else leaves it. A list left empty is removed when
    // kEnvironmentWasAbsent. An element that another payload shares stays.
    // A rollback restores what was there.
    kEnvironmentUndo = 10,
    // (path, target, arguments, folder, icon, index, description): writes
    // the shortcut (shell link) path, which must end with ".lnk" and whose
    // folder must exist, to the absolute path target, with the command-line
    // arguments, the working folder (empty or absolute), the icon (empty or
    // absolute) and its index (decimal, may be negative) and the
    // description. A file already at path is replaced; a rollback removes
    // the shortcut and brings that file back. Undo row: DeleteFile of path.
    kCreateShortcut = 11,
    // (program, arguments, folder, when, rollback program, rollback
    // arguments, exit codes, timeout, hidden): runs the program file
    // (absolute) and waits for its end; a ".bat" or ".cmd" script runs
    // through the system's cmd.exe (/d /e:on /v:off). arguments are
    // separated by kMultiStringSeparator, each expanded on its own and
    // handed over as exactly one argument (quoted as CommandLineToArgvW
    // reads it back; for a script, as cmd reads it, so that the script sees
    // it as one %N and nothing in it runs anything; a script's argument
    // with a line break or NUL fails the step); an empty column is none. The
    // working folder is folder (absolute) or the program's own. What the
    // program writes to its standard output and error goes to the log at
    // level 5, a line longer than 2,048 bytes cut with a note; its input is
    // empty. What the program started ends with it while it runs, and both
    // end when the process running the operation dies. The step fails when the program cannot
    // start, ends with an exit code not in exit codes (decimal, separated by
    // ",", default "0"), runs longer than timeout seconds (default 600, 0 no
    // limit) or the host asks to stop; the last two end the program and
    // everything it started. hidden 1 shows no window. when: "install"
    // (also empty) runs it now, "uninstall" at the uninstall only, "both"
    // at both. A rollback of a program that ran runs the rollback program,
    // when given, with its arguments and the same folder, exit codes,
    // timeout and window, to its end; a program whose step failed counts as
    // not run, and its rollback program does not run. Undo row (when "uninstall" or "both"):
    // an UninstallProgram row with the same program, arguments, folder,
    // exit codes, timeout and window.
    kRunProgram = 12,
    // (program, arguments, folder, exit codes, timeout, hidden): the undo
    // row of RunProgram, taken as written (no token expansion), run as
    // RunProgram runs its program. Nothing to roll back.
    kUninstallProgram = 13,
    // (root, key, name, type, data): the undo row of RegisterProduct for a
    // value of the entry that was there before the install (not before a
    // reinstall, whose entry is the payload's own): writes the value back
    // with its type (decimal) and data (hexadecimal bytes), taken as
    // written, so that an entry another installer left is whole again
    // after the uninstall. A rollback restores what was there.
    kRegistryRestore = 14,
};

// Argument columns, counted after sequenceNum.
enum CreateDirectoryColumn : uint32_t { kCreateDirectoryPath };
enum InstallColumn : uint32_t { kInstallSource, kInstallTarget, kInstallMode };  // InstallFile, InstallFolder
enum DeleteFileColumn : uint32_t { kDeleteFilePath };
enum DeleteDirectoryColumn : uint32_t { kDeleteDirectoryPath, kDeleteDirectoryRecursive };
enum RegistryWriteColumn : uint32_t { kWriteRoot, kWriteKey, kWriteName, kWriteType, kWriteValue };
enum RegistryDeleteColumn : uint32_t { kDeleteRoot, kDeleteKey, kDeleteName, kDeleteFlag };
enum RegistryRestoreColumn : uint32_t { kRestoreRoot, kRestoreKey, kRestoreName, kRestoreType, kRestoreData };
enum RegisterProductColumn : uint32_t {
    kProductScope, kProductCode, kProductName, kProductVersion, kProductPublisher,
    kProductLocation, kProductSize, kProductIcon, kProductHelp,
};

enum EnvironmentVariableColumn : uint32_t {
    kEnvironmentScope, kEnvironmentName, kEnvironmentValue, kEnvironmentAction, kEnvironmentSeparator,
};
enum EnvironmentUndoColumn : uint32_t {
    kUndoScope, kUndoName, kUndoAction, kUndoValue, kUndoSeparator, kUndoPrevious, kUndoFlag,
};

enum CreateShortcutColumn : uint32_t {
    kShortcutPath, kShortcutTarget, kShortcutArguments, kShortcutFolder, kShortcutIcon, kShortcutIconIndex,
    kShortcutDescription,
};

enum RunProgramColumn : uint32_t {
    kRunProgramPath, kRunProgramArguments, kRunProgramFolder, kRunProgramWhen, kRunProgramRollback,
    kRunProgramRollbackArguments, kRunProgramExitCodes, kRunProgramTimeout, kRunProgramHidden,
};
enum UninstallProgramColumn : uint32_t {
    kUninstallProgramPath, kUninstallProgramArguments, kUninstallProgramFolder, kUninstallProgramExitCodes,
    kUninstallProgramTimeout, kUninstallProgramHidden,
};

// Bits of flag (EnvironmentUndo).
// The variable did not exist before the install.
inline constexpr uint32_t kEnvironmentWasAbsent = 1;

// The property in which the host names the program that the uninstall
// command of RegisterProduct runs: tevhost and tevsetup name the copy of
// themselves they made in the engine's protected folders for the product.
inline constexpr wchar_t kHostProgramProperty[] = L"TEVHostPath";

// mode of InstallFile and InstallFolder.
enum InstallMode : uint32_t {
    kInstallCopy = 0,
    // Moves the source when it lies on the target's volume (a rollback moves
    // it back), else copies it and leaves the source.
    kInstallMove = 1,
};

// Bits of recursive (DeleteDirectory).
// With content: removes the folder with everything in it; links inside are
// removed, never followed. Without it only an empty folder is removed, and a
// folder that holds something fails the step.
inline constexpr uint32_t kDeleteDirectoryWithContent = 1;
// The row of a payload's own uninstall database: the folder is one that
// payload's install created. Without kDeleteDirectoryWithContent, a folder
// that still holds something (a file held open, the user's own files) fails
// the step like any other, so that the engine records the row in the common
// uninstall database and the folder is tried again later, while it is not
// empty. The engine clears this bit when it moves the row there.
inline constexpr uint32_t kDeleteDirectoryOwnRow = 4;

// Bits of flag (RegistryDeleteV2).
// With an empty name: deletes the key with all its subkeys. Without it a key
// that has subkeys fails the step, unless kRegistryDeleteOwnRow.
inline constexpr uint32_t kRegistryDeleteSubkeys = 1;
// The name names a value even when empty: an empty name is then the key's
// default value, not the key.
inline constexpr uint32_t kRegistryDeleteDefaultValue = 2;
// The row of a payload's own uninstall database: the value or key is one
// that payload's install wrote. A key deletion without kRegistryDeleteSubkeys
// then leaves a key that still holds values or subkeys in place; the step
// succeeds. Cleared by the engine as kDeleteDirectoryOwnRow is.
inline constexpr uint32_t kRegistryDeleteOwnRow = 4;

// Registry roots: "HKLM", "HKCU", "HKCR", "HKU" or their long names
// ("HKEY_LOCAL_MACHINE" ...), in any letter case. Keys are seen as a 32-bit
// process sees them. The key must not be empty.
//
// Types of RegistryWrite and how value is written for each:
//   REG_SZ, REG_EXPAND_SZ  the text as it is ("%VAR%" stays for Windows);
//   REG_DWORD, REG_QWORD   a number: decimal, or hexadecimal after "0x";
//   REG_MULTI_SZ           strings separated by kMultiStringSeparator; each
//                          is expanded on its own; empty strings are dropped;
//   REG_BINARY             bytes as pairs of hexadecimal digits ("0aff10");
//                          an empty value is zero bytes.
// An empty name is the key's default value.
inline constexpr wchar_t kMultiStringSeparator[] = L"[~]";

// Answers of GetCommandObject; each failure is logged with its reason.
enum StdCommandStatus : int32_t {
    kStatusOk = 0,
    kStatusUnknownCommand = 1,    // the number names no command
    kStatusBadArguments = 2,      // a column is missing or does not parse
    kStatusTokenError = 3,        // a token cannot be expanded
    kStatusSourceUnreadable = 4,  // InstallFolder: the source tree cannot be listed
    kStatusNoLogger = 5,          // GetCommandObject was given no logger
};

} // namespace stdcommands
