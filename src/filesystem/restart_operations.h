#pragma once

// The system's list of what it does at its next start: the REG_MULTI_SZ
// value PendingFileRenameOperations of
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager, as MoveFileExW
// (MOVEFILE_DELAY_UNTIL_REBOOT) writes it. It holds pairs of strings: the
// path in the kernel's form ("\??\C:\x", "\??\UNC\server\share\x"), then
// the new path in that form, prefixed with "!" when it may replace what is
// there, or an empty string for a deletion. The system carries the pairs
// out in order and removes the value.
//
// Windows keeps a second list (PendingFileRenameOperations2) for renames
// it makes itself; MoveFileExW never writes there, and it is left alone.

#include <windows.h>

#include <string>
#include <vector>

struct RestartOperation {
    std::wstring path;
    std::wstring newPath;  // empty: a deletion
    bool replaces = false;
};

// The list as it stands; empty when there is none. False with the
// system's code in `error` when it cannot be read or is not a list.
bool ReadRestartOperations(std::vector<RestartOperation>& operations, DWORD& error);

// What the running operation scheduled itself, noted as the command
// libraries name each schedule before they make it (TEVJournalRecordChange,
// whether a journal is kept or not). The operation ends with a restart
// required when any of it is still on the list: a schedule that a rollback
// or a later step took back off the list does not count, and one noted but
// never made is not there.
void ForgetNotedRestartOperations();
void NoteRestartOperation(const std::wstring& path, const std::wstring& newPath);
bool NotedRestartOperationsLeft();

// Takes every rename of `path` to `newPath` (empty: every deletion of
// `path`) off the list, paths compared without regard to letter case; the
// value goes when nothing is left in it. 0, or the system's error code.
DWORD CancelRestartOperation(const std::wstring& path, const std::wstring& newPath);
